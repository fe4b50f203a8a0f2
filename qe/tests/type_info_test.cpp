#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qe/dummy_lock.h"
#include "qe/service.h"
#include "qe/type_info.h"

namespace {

struct IExample : qe::IService {};
struct Example final : IExample {
    int disposed = 0;
};

TEST(TypeInfo, DefaultKeysMatchNothingElse)
{
    qe::TypeInfo const a;
    qe::TypeInfo const b;
    EXPECT_STREQ(a.GetRawName(), b.GetRawName());
    EXPECT_EQ(&a.Get(), &b.Get());
    for (auto const* t : {&typeid(int), &typeid(void), &typeid(IExample), &typeid(qe::IService)})
        EXPECT_STRNE(a.GetRawName(), qe::TypeInfo(*t).GetRawName());
}

TEST(TypeInfo, NamesAndOrder)
{
    qe::TypeInfo const i(typeid(int));
    qe::TypeInfo const s(typeid(IExample));
    EXPECT_STREQ(i.GetName(), "int");
    EXPECT_EQ(std::string(s.GetName()).rfind("class ", 0), 0u);
    EXPECT_STREQ(s.GetRawName(), typeid(IExample).name());
    EXPECT_NE(i.Before(s), s.Before(i));
    qe::TypeInfo copy = i;
    copy = s;
    EXPECT_EQ(&copy.Get(), &typeid(IExample));
}

TEST(Services, EmptyDisposeAndDummyLocks)
{
    SmartPtr<IExample> service(new Example);
    service->Dispose();
    SmartPtr<qe::IDisposable> disposable = service;
    SmartPtr<SmartPtrObj> base = service;
    EXPECT_EQ(base->RefCount(), 3u); // one count through the virtual bases

    qe::CDummyLockObject lock;
    EXPECT_TRUE(lock.Lock(0));
    lock.Lock();
    lock.Unlock();
    qe::CDummyMultiLockObject multi;
    EXPECT_TRUE(multi.ReadLock(0));
    EXPECT_TRUE(multi.WriteLock(5));
    EXPECT_TRUE(multi.Lock(0));
    qe::CDummyMultiLockObject copy = multi;
    copy = multi;
}

} // namespace
