// The log services' workers: one result item per operation, from many
// threads at once, and an end that lets given work finish.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "../src/log_work.h"
#include "drumlet/queues.h"
#include "ko/value.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "saffen/log_services.h"

namespace {

using VelixServer::IOperationError;
using VelixServer::IOperationResult;
using VelixServer::detail::CLogWork;

// What the instance's queues received, by queue name; a queue named "gone"
// is no longer there.
class CGoneRefusingQueues : public Velix::IRuntimeQueuingService {
public:
    using Velix::IRuntimeQueuingService::EnqueueItem;
    void EnqueueItem(_GUID const&, std::wstring const& queueName, _value_t const& item) override
    {
        if (queueName == L"gone")
            qe::Guard::ThrowArgumentException(L"queueName", QE_THROW_PLACE("test"));
        std::lock_guard<std::mutex> guard(lock);
        items[queueName].push_back(value_cast<SmartPtr<IOperationResult>>(item));
    }
    std::mutex lock;
    std::map<std::wstring, std::vector<SmartPtr<IOperationResult>>> items;
};

class CWorkRuntime : public Velix::ICoreRuntime {
public:
    SmartPtr<qe::IService> GetService(qe::TypeInfo const& type) const override
    {
        return std::string(type.GetRawName()) == typeid(Velix::IRuntimeQueuingService).name() ? SmartPtr<qe::IService>(queues)
                                                                                       : nullptr;
    }
    _GUID GetInstanceId() const override { return {}; }
    SmartPtr<CGoneRefusingQueues> queues{new CGoneRefusingQueues};
};

TEST(LogWork, EveryPostFromManyThreadsGetsExactlyOneItemOfItsOutcome)
{
    SmartPtr<CWorkRuntime> const runtime(new CWorkRuntime);
    CLogWork work(qe::CTraceObject(), 3);
    constexpr int kThreads = 8;
    constexpr int kPosts = 50;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                work.Post(runtime.get(), t % 2 ? L"odd" : L"even", [&, i] {
                    int const now = ++running;
                    int seen = mostAtOnce.load();
                    while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
                    }
                    --running;
                    if (i % 5 == 0)
                        qe::Guard::ThrowInvalidOperationException(L"load", QE_THROW_PLACE("test"));
                    if (i % 7 == 0)
                        throw std::runtime_error("plain");
                });
        });
    for (auto& thread : threads)
        thread.join();
    work.WaitIdle();
    int failed = 0;
    std::size_t total = 0;
    for (auto const& [name, items] : runtime->queues->items) {
        total += items.size();
        for (auto const& item : items) {
            if (item->GetStatus() == IOperationResult::Succeeded)
                continue;
            ++failed;
            auto const error = SmartPtr<IOperationError>(item);
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->GetExceptionHolder()->IsInvalidOperationException() ||
                        error->GetError().get_value("Description").as_wstring() == L"plain");
        }
    }
    EXPECT_EQ(total, std::size_t{kThreads * kPosts});
    // i in 0..49: 10 multiples of 5, and 6 multiples of 7 that are not.
    EXPECT_EQ(failed, kThreads * 16);
    EXPECT_LE(mostAtOnce.load(), 3);
}

TEST(LogWork, AGoneQueueDropsTheItemAndEndLetsGivenWorkFinishThenRefuses)
{
    SmartPtr<CWorkRuntime> const runtime(new CWorkRuntime);
    CLogWork work(qe::CTraceObject(), 1);
    std::atomic<int> done{0};
    work.Post(runtime.get(), L"gone", [&] { ++done; });
    for (int i = 0; i < 20; ++i)
        work.Post(runtime.get(), L"q", [&] { ++done; });
    work.End();
    EXPECT_EQ(done.load(), 21);
    EXPECT_EQ(runtime->queues->items[L"q"].size(), 20u);
    EXPECT_THROW(work.Post(runtime.get(), L"q", [] {}), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(work.Post(nullptr, L"q", [] {}), qe::Guard::CNullArgumentException);
    work.End();
}

} // namespace
