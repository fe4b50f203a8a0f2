#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com.h"

namespace {

inline constexpr CLSID kClass{0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
inline constexpr IID IID_ITestThing{0x0FA0FDA9, 0xC5D2, 0x431E, {0x8E, 0x15, 0xDC, 0x4A, 0x11, 0x7A, 0x4D, 0x01}};

struct ITestThing : IUnknown {
    virtual int Value() = 0;

protected:
    ~ITestThing() = default;
};

// One object serves as class object and as the thing it makes, the way a
// local server hands out its single gate; references are counted so that
// the table's own can be seen.
class Thing final : public IClassFactory, public ITestThing {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
        } else if (iid == IID_ITestThing) {
            *object = static_cast<ITestThing*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; } // lives on the test's stack
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (outer != nullptr) {
            *object = nullptr;
            return CLASS_E_NOAGGREGATION;
        }
        return QueryInterface(iid, object);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    int Value() override { return 42; }

    std::atomic<ULONG> refs{0};
};

// A class object that is no factory.
class NotAFactory final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        *object = nullptr;
        if (iid == IID_IUnknown) {
            *object = this;
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
};

TEST(ComClassTable, ALocalServerCreationIsAnsweredFromTheTableUntilRevoked)
{
    Thing thing;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClass, static_cast<IClassFactory*>(&thing), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(thing.refs, 1u); // the table's reference

    DWORD second = 0;
    EXPECT_EQ(CoRegisterClassObject(kClass, static_cast<IClassFactory*>(&thing), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &second),
              CO_E_OBJISREG);
    EXPECT_EQ(thing.refs, 1u);

    ITestThing* made = nullptr;
    ASSERT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing, reinterpret_cast<void**>(&made)),
              S_OK);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->Value(), 42);
    made->Release();
    EXPECT_EQ(thing.refs, 1u); // nothing kept by the creation itself

    struct Case {
        CLSID clsid;
        IUnknown* outer;
        DWORD context;
        IID iid;
        HRESULT expected;
    };
    constexpr CLSID kOther{0x11223344, 0x5566, 0x7788, {0, 0, 0, 0, 0, 0, 0, 1}};
    for (Case const& c : {
             Case{kClass, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing, REGDB_E_CLASSNOTREG},
             Case{kOther, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing, CO_E_SERVER_EXEC_FAILURE},
             Case{kClass, static_cast<ITestThing*>(&thing), CLSCTX_LOCAL_SERVER, IID_ITestThing, CLASS_E_NOAGGREGATION},
             Case{kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IErrorInfo, E_NOINTERFACE},
         }) {
        void* object = &thing;
        EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &object), c.expected);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(thing.refs, 1u);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(thing.refs, 0u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing, &object),
              CO_E_SERVER_EXEC_FAILURE);
}

TEST(ComClassTable, RegistrationsOfOtherContextsAndNonFactoriesAreTold)
{
    Thing inproc;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kClass, static_cast<IClassFactory*>(&inproc), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing, &object),
              CO_E_SERVER_EXEC_FAILURE);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

    NotAFactory plain;
    ASSERT_EQ(CoRegisterClassObject(kClass, &plain, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing, &object), E_NOINTERFACE);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

    EXPECT_EQ(CoRegisterClassObject(kClass, nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing, nullptr), E_POINTER);
}

TEST(ComClassTable, CreationsRaceRegistrationAndRevocation)
{
    Thing thing;
    std::atomic<bool> done{false};
    std::atomic<int> made{0};
    std::vector<std::thread> creators;
    for (int t = 0; t < 6; ++t) {
        creators.emplace_back([&] {
            while (!done) {
                ITestThing* object = nullptr;
                HRESULT const hr = CoCreateInstance(kClass, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing,
                                                    reinterpret_cast<void**>(&object));
                if (hr == S_OK) {
                    EXPECT_EQ(object->Value(), 42);
                    object->Release();
                    ++made;
                } else {
                    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
                }
            }
        });
    }
    for (int round = 0; round < 300 || made == 0; ++round) {
        DWORD cookie = 0;
        ASSERT_EQ(CoRegisterClassObject(kClass, static_cast<IClassFactory*>(&thing), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        std::this_thread::yield();
        ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
    done = true;
    for (std::thread& creator : creators) {
        creator.join();
    }
    EXPECT_EQ(thing.refs, 0u);
}

TEST(ComGuidText, ClassTextsParseOrAreRefused)
{
    struct Case {
        wchar_t const* text;
        HRESULT expected;
    };
    for (Case const& c : {
             Case{L"{11223344-5566-7788-99AA-BBCCDDEEFF00}", S_OK},
             Case{L"{11223344-5566-7788-99aa-bbccddeeff00}", S_OK},
             Case{L"11223344-5566-7788-99AA-BBCCDDEEFF00", CO_E_CLASSSTRING},
             Case{L"{11223344-5566-7788-99AA-BBCCDDEEFF0}", CO_E_CLASSSTRING},
             Case{L"{11223344-5566-7788-99AA-BBCCDDEEFF0G}", CO_E_CLASSSTRING},
             Case{L"{11223344+5566-7788-99AA-BBCCDDEEFF00}", CO_E_CLASSSTRING},
             Case{L"{11223344-5566-7788-99AA-BBCCDDEEFF00}x", CO_E_CLASSSTRING},
             Case{L"", CO_E_CLASSSTRING},
         }) {
        CLSID clsid = GUID_NULL;
        EXPECT_EQ(CLSIDFromString(c.text, &clsid), c.expected) << static_cast<void const*>(c.text);
        if (c.expected == S_OK) {
            EXPECT_EQ(clsid, kClass);
        }
    }
    CLSID clsid;
    EXPECT_EQ(CLSIDFromString(nullptr, &clsid), E_INVALIDARG);
}

} // namespace
