#include <atomic>
#include <exception>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ko/critical_section.h"
#include "ko/exceptions.h"
#include "ko/handle.h"
#include "qe/guard.h"
#include "quornel/async_operation.h"

namespace quornel_test {

using velix::AsyncCallback;
using velix::IAsyncHandle;
using velix::network::CAsyncOperation;

// One exchange as a channel runs it: the transport thread stores the result
// or the error under the exchange's lock, signals completion and runs the
// callback; End waits and hands out what was stored.
class CExchange : public CAsyncOperation {
public:
    explicit CExchange(std::int32_t limit) : CAsyncOperation(limit) {}

    SmartPtr<IAsyncHandle> Begin(AsyncCallback const& callback, SmartPtr<SmartPtrObj> const& state)
    {
        return BeginOperation(callback, state);
    }

    void Complete(std::wstring const& result)
    {
        {
            TLock lock(m_lock);
            m_result = result;
        }
        Report();
    }
    void Fail(EGeneric const& error)
    {
        {
            TLock lock(m_lock);
            m_error = std::make_exception_ptr(error);
        }
        Report();
    }

    std::wstring End(SmartPtr<IAsyncHandle> const& handle)
    {
        EndOperation(handle);
        TLock lock(m_lock);
        if (m_error)
            std::rethrow_exception(m_error);
        return m_result;
    }

    bool Stored()
    {
        TLock lock(m_lock);
        return !m_result.empty() || m_error;
    }

private:
    void Report()
    {
        SetCompleted();
        m_invoker.Invoke();
    }

    TCriticalSection m_lock;
    std::wstring m_result;
    std::exception_ptr m_error;
};

class CState : public SmartPtrObj {};

// The callback's side: how often it ran, on which thread, what End gave it.
struct Callback {
    std::atomic<int> runs{0};
    std::thread::id thread;
    std::wstring ended;
    bool storedFirst = false;
    bool stateReachableFromAnotherThread = false;
    bool endInside = true;

    void Done(SmartPtr<IAsyncHandle> handle)
    {
        ++runs;
        thread = std::this_thread::get_id();
        auto* exchange = dynamic_cast<CExchange*>(handle.get());
        storedFirst = exchange && exchange->Stored();
        // Another thread takes the invoker's lock: it must be free now.
        TEvent reached(true, false);
        std::thread other([&] {
            handle->GetAsyncState();
            reached.SetEvent();
        });
        // Only a held lock makes this wait long.
        stateReachableFromAnotherThread = reached.Signaled(10000);
        other.join();
        if (endInside && exchange)
            ended = exchange->End(handle);
    }

    AsyncCallback Delegate()
    {
        AsyncCallback callback;
        callback.Add(std::make_pair(this, &Callback::Done));
        return callback;
    }
};

TEST(AsyncOperation, BeginReturnsTheOperationAndTheCallbackRunsOnceAfterTheResult)
{
    SmartPtr<CExchange> const op(new CExchange(-1));
    SmartPtr<CState> const state(new CState);
    Callback callback;
    SmartPtr<IAsyncHandle> const handle = op->Begin(callback.Delegate(), state);
    EXPECT_EQ(static_cast<IAsyncHandle*>(op.get()), handle.get());
    EXPECT_EQ(static_cast<SmartPtrObj*>(state.get()), handle->GetAsyncState().get());
    EXPECT_EQ(0, callback.runs);

    std::thread transport([&] {
        op->Complete(L"reply");
        // A completion reported twice runs the callback once.
        op->Complete(L"reply");
    });
    std::thread::id const transportId = transport.get_id();
    transport.join();

    EXPECT_EQ(1, callback.runs);
    EXPECT_EQ(transportId, callback.thread);
    EXPECT_TRUE(callback.storedFirst);
    EXPECT_TRUE(callback.stateReachableFromAnotherThread);
    // End from inside the callback came back at once with the result.
    EXPECT_EQ(L"reply", callback.ended);
    // That End let go of the state.
    EXPECT_FALSE(op->GetAsyncState());
    EXPECT_EQ(1u, state->RefCount());
}

TEST(AsyncOperation, EndWaitsForACompletionStillToCome)
{
    SmartPtr<CExchange> const op(new CExchange(-1));
    SmartPtr<IAsyncHandle> const handle = op->Begin(AsyncCallback(), SmartPtr<SmartPtrObj>());
    TEvent ending(true, false);
    std::wstring got;
    std::thread caller([&] {
        ending.SetEvent();
        got = op->End(handle);
    });
    ASSERT_TRUE(ending.Signaled(-1));
    op->Complete(L"late reply");
    caller.join();
    EXPECT_EQ(L"late reply", got);
}

TEST(AsyncOperation, EndAfterCompletionTestsOnceAndRaisesTheStoredError)
{
    SmartPtr<CExchange> const op(new CExchange(0));
    SmartPtr<CState> const state(new CState);
    SmartPtr<IAsyncHandle> const handle = op->Begin(AsyncCallback(), state);
    op->Fail(EGeneric(named_value("Text", std::wstring(L"peer went away")), named_value("Code", 12029)));
    try {
        op->End(handle);
        ADD_FAILURE() << "nothing raised";
    } catch (EGeneric const& e) {
        EXPECT_EQ(L"peer went away", e.get_value("Text").as_wstring());
        EXPECT_EQ(12029, e.get_value("Code").as_int());
    }
    EXPECT_EQ(1u, state->RefCount());
}

TEST(AsyncOperation, ALimitOfZeroRaisesAtOnceAndStillDisarms)
{
    SmartPtr<CExchange> const op(new CExchange(0));
    SmartPtr<CState> const state(new CState);
    Callback callback;
    SmartPtr<IAsyncHandle> const handle = op->Begin(callback.Delegate(), state);
    try {
        op->End(handle);
        ADD_FAILURE() << "nothing raised";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(L"The operation did not complete in time.", e.get_value("InvalidOperationName").as_wstring());
        EXPECT_EQ("velix::network::CAsyncOperation::WaitCompleted", e.get_value("SourceFunction").as_string());
    }
    EXPECT_FALSE(op->GetAsyncState());
    EXPECT_EQ(1u, state->RefCount());
    // Disarmed: a completion after the failed End runs no callback.
    op->Complete(L"too late");
    EXPECT_EQ(0, callback.runs);
    // The wait itself raises the same way through the handle.
    SmartPtr<CExchange> const idle(new CExchange(0));
    EXPECT_THROW(idle->WaitCompleted(), qe::Guard::CInvalidOperationException);
}

TEST(AsyncOperation, AForeignHandleIsRefusedWithoutWaitingOrDisarming)
{
    // A limit of 0: had End waited first, it would report the time-out instead.
    SmartPtr<CExchange> const op(new CExchange(0));
    SmartPtr<CExchange> const other(new CExchange(-1));
    SmartPtr<CState> const state(new CState);
    Callback callback;
    callback.endInside = false;
    op->Begin(callback.Delegate(), state);
    for (SmartPtr<IAsyncHandle> const& foreign :
         {other->Begin(AsyncCallback(), SmartPtr<SmartPtrObj>()), SmartPtr<IAsyncHandle>()}) {
        try {
            op->End(foreign);
            ADD_FAILURE() << "nothing raised";
        } catch (qe::Guard::CArgumentException const& e) {
            EXPECT_EQ(L"spAsyncHandle", e.get_value("ArgumentName").as_wstring());
            EXPECT_EQ(L"The asynchronous handle does not belong to this operation.",
                      e.get_value("Description").as_wstring());
            EXPECT_EQ("velix::network::CAsyncOperation::EndOperation", e.get_value("SourceFunction").as_string());
        }
    }
    EXPECT_EQ(static_cast<SmartPtrObj*>(state.get()), op->GetAsyncState().get());
    op->Complete(L"reply");
    EXPECT_EQ(1, callback.runs);
    other->Complete(L"");
}

TEST(AsyncOperation, ACompletionBeforeBeginRunsNothingAndAResetWaitsAgain)
{
    SmartPtr<CExchange> const op(new CExchange(0));
    op->Complete(L"early");
    Callback callback;
    SmartPtr<IAsyncHandle> const handle = op->Begin(callback.Delegate(), SmartPtr<SmartPtrObj>());
    // The completion came before the callback was armed.
    EXPECT_EQ(0, callback.runs);
    EXPECT_EQ(L"early", op->End(handle));
    op->ResetCompleted();
    EXPECT_THROW(op->WaitCompleted(), qe::Guard::CInvalidOperationException);
}

// Many exchanges at once, each completed by several transport threads while
// callers End it: every End gets the result, no callback runs twice, and a
// callback that Ends its own operation runs exactly once.
TEST(AsyncOperation, EndRacesTheCompletionFromManyThreads)
{
    constexpr int kRounds = 40;
    constexpr int kCompleters = 3;
    constexpr int kEnders = 2;
    for (int round = 0; round < kRounds; ++round) {
        bool const endedByCallback = round % 2 == 0;
        SmartPtr<CExchange> const op(new CExchange(-1));
        SmartPtr<CState> const state(new CState);
        Callback callback;
        callback.endInside = endedByCallback;
        SmartPtr<IAsyncHandle> const handle = op->Begin(callback.Delegate(), state);

        std::latch start(kCompleters + kEnders);
        std::vector<std::thread> threads;
        std::vector<std::wstring> got(kEnders);
        for (int i = 0; i < kCompleters; ++i)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                op->Complete(L"reply");
            });
        if (!endedByCallback) {
            for (int i = 0; i < kEnders; ++i)
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    got[i] = op->End(handle);
                });
        } else {
            for (int i = 0; i < kEnders; ++i)
                start.count_down();
        }
        for (auto& t : threads)
            t.join();

        if (endedByCallback) {
            EXPECT_EQ(1, callback.runs);
            EXPECT_EQ(L"reply", callback.ended);
        } else {
            // An End may disarm the callback before the transport thread runs it.
            EXPECT_LE(callback.runs, 1);
            for (auto const& g : got)
                EXPECT_EQ(L"reply", g);
        }
        EXPECT_FALSE(op->GetAsyncState());
        EXPECT_EQ(1u, state->RefCount());
    }
}

} // namespace quornel_test
