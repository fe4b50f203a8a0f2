/*
 * Checks the gate and its transport step by step, mostly with one thread. The fixture attaches a
 * TestSink whose reply is chosen by the packet's first byte, and Exchange sends one packet through
 * the gate and frees what comes back. The tests cover the direct outcomes, the refusals, the queue
 * of postponed answers with its stop and restart, calls back into the transport from inside the
 * sink, the reference counts behind COM creation, and the transport's settings.
 */
#include <cstring>
#include <thread>

#include "gate_fixture.h"
#include "platform/task_memory.h"
#include "servicehost/zem_gate_object.h"

namespace gate_tests {
namespace {

constexpr wchar_t kUser[] = L"S-1-5-21-1000-2000-3000-1105";

// The transport is declared first because the sink and the gate keep references to it; members are
// destroyed in reverse order. The gate is on the heap and deletes itself when its last reference
// goes.
class Gate : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_transport.Advise(&m_sink), ERROR_SUCCESS); }
    void TearDown() override
    {
        // The result is not checked, since a test may already have detached the sink. The Release
        // after it must reach 0, so a reference leaked by any test shows up here.
        m_transport.Unadvise();
        EXPECT_EQ(m_gate->Release(), 0u);
    }

    // One exchange; the answer comes back as bytes and its memory is freed
    // as the web extension frees it, whatever the result.
    DWORD Exchange(Bytes const& request, Bytes* answer = nullptr, std::uint64_t key = 7)
    {
        BYTE* buffer = reinterpret_cast<BYTE*>(&m_transport); // must be overwritten
        DWORD size = 12345;
        // An empty request goes in as null with size 0, which the gate accepts as an empty packet.
        DWORD const result = m_gate->InterchangePacket(request.empty() ? nullptr : request.data(),
                                                       static_cast<DWORD>(request.size()), &buffer, &size, key);
        if (answer != nullptr) {
            answer->assign(buffer, buffer + (buffer != nullptr ? size : 0));
        }
        m_lastHadBuffer = buffer != nullptr;
        CoTaskMemFree(buffer);
        return result;
    }

    servicehost::CZempNetTransport m_transport;
    TestSink m_sink{m_transport};
    servicehost::CZemGate* m_gate = new servicehost::CZemGate(m_transport);
    bool m_lastHadBuffer = false;
};

// Each row sends one packet and names the expected result. "E" shows that a sink's own error code
// passes through unchanged, and "T" that an exception in the sink becomes an error code and does
// not leave the gate.
TEST_F(Gate, ExchangesGiveTheSinksOutcomeAndOnlyAnAnswerHasABuffer)
{
    Impersonating const caller(kUser);
    struct Case {
        std::string request;
        DWORD result;
        std::string answer;
    };
    for (Case const& c : {
             Case{"A packet", ERROR_SUCCESS, "A packet"},
             Case{"", ERROR_SUCCESS, ""},
             Case{"P", ZEM_GATE_POSTPONED, ""},
             Case{"E", 1234, ""},
             Case{"T", ERROR_INTERNAL_ERROR, ""},
         }) {
        Bytes answer;
        EXPECT_EQ(Exchange(ToBytes(c.request), &answer), c.result) << c.request;
        EXPECT_EQ(answer, ToBytes(c.answer)) << c.request;
        // An answer, even an empty one, is task memory the caller frees.
        EXPECT_EQ(m_lastHadBuffer, c.result == ERROR_SUCCESS) << c.request;
        // The thread impersonates the caller again afterwards.
        EXPECT_EQ(ImpersonatedUser(), kUser) << c.request;
    }
    std::lock_guard guard(m_sink.m_lock);
    // All five packets reached the sink, including those that ended in an error.
    ASSERT_EQ(m_sink.callerUsers.size(), 5u);
    for (std::size_t i = 0; i < m_sink.callerUsers.size(); ++i) {
        EXPECT_EQ(m_sink.callerUsers[i], kUser);             // the caller's token is handed on
        EXPECT_EQ(m_sink.impersonatedDuringCall[i], L"");    // but the sink runs as the host
        EXPECT_EQ(m_sink.keys[i], 7u);
    }
}

// Goes through the refusals in turn: no impersonation, bad arguments, a second sink, and no sink
// at all.
TEST_F(Gate, ExchangesWithoutCallerOrSinkOrOutValuesAreRefused)
{
    BYTE* buffer = nullptr;
    DWORD size = 0;
    // Not impersonating anyone: the sink never sees the packet.
    EXPECT_EQ(Exchange(ToBytes("A")), ERROR_NO_TOKEN);
    EXPECT_EQ(m_sink.calls, 0);

    Impersonating const caller(kUser);
    // Null is refused here only because the size says 4 bytes; the two calls after it have a valid
    // empty request and fail for their missing out-pointer.
    EXPECT_EQ(m_gate->InterchangePacket(nullptr, 4, &buffer, &size, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_gate->InterchangePacket(nullptr, 0, nullptr, &size, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_gate->InterchangePacket(nullptr, 0, &buffer, nullptr, 1), ERROR_INVALID_PARAMETER);

    // The place is taken even for the sink that already holds it, so a repeated Advise is an error
    // and not a no-op.
    EXPECT_EQ(m_transport.Advise(&m_sink), ERROR_ALREADY_ASSIGNED);
    TestSink other(m_transport);
    EXPECT_EQ(m_transport.Advise(&other), ERROR_ALREADY_ASSIGNED);
    EXPECT_EQ(m_transport.Advise(nullptr), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(m_transport.Unadvise(), ERROR_SUCCESS);
    EXPECT_EQ(Exchange(ToBytes("A")), ERROR_REQUEST_ABORTED);
    EXPECT_FALSE(m_lastHadBuffer);
    // The refused Advise calls left nothing behind: once the place is free, the other sink can
    // take it and gets the next packet.
    ASSERT_EQ(m_transport.Advise(&other), ERROR_SUCCESS);
    EXPECT_EQ(Exchange(ToBytes("A")), ERROR_SUCCESS);
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(ImpersonatedUser(), kUser);
}

// Queues four outcomes before anyone waits, reads them back in order, then stops and restarts the
// wait.
TEST_F(Gate, PostponedAnswersArriveInOrderUntilTheWaitIsStopped)
{
    ASSERT_EQ(m_gate->StartWaitLastProcessing(), ERROR_SUCCESS);
    // 3 MiB, to show that a large answer comes through whole.
    Bytes const big(3 * 1024 * 1024, 0x5A);
    // The temporary bytes are gone after this statement, yet the wait below must still find
    // "first", so Complete has to keep its own copy.
    ASSERT_EQ(m_transport.Complete(11, ToBytes("first").data(), 5), ERROR_SUCCESS);
    ASSERT_EQ(m_transport.Fail(12, 5), ERROR_SUCCESS);
    ASSERT_EQ(m_transport.Complete(13, nullptr, 0), ERROR_SUCCESS);
    ASSERT_EQ(m_transport.Complete(14, big.data(), static_cast<DWORD>(big.size())), ERROR_SUCCESS);
    // A failure needs a real error code. With ERROR_SUCCESS the waiter would take the event for an
    // empty answer. These refused calls must queue nothing, so key 15 is absent from the list
    // below.
    EXPECT_EQ(m_transport.Fail(15, ERROR_SUCCESS), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_transport.Fail(15, ZEMP_NET_POSTPONED), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(m_transport.Complete(15, nullptr, 3), ERROR_INVALID_PARAMETER);

    struct Expected {
        DWORD result;
        std::uint64_t key;
        Bytes answer;
        bool buffer;
    };
    // Key 12 failed and has no buffer, while key 13 is an empty answer and does have one; the
    // buffer and the result tell them apart, not the size.
    for (Expected const& e : {Expected{ERROR_SUCCESS, 11, ToBytes("first"), true}, Expected{5, 12, {}, false},
                              Expected{ERROR_SUCCESS, 13, {}, true}, Expected{ERROR_SUCCESS, 14, big, true}}) {
        BYTE* buffer = nullptr;
        DWORD size = 0;
        std::uint64_t key = 0;
        EXPECT_EQ(m_gate->WaitLastEvent(&buffer, &size, &key), e.result);
        EXPECT_EQ(key, e.key);
        EXPECT_EQ(buffer != nullptr, e.buffer) << e.key;
        EXPECT_EQ(Bytes(buffer, buffer + (buffer != nullptr ? size : 0)), e.answer) << e.key;
        CoTaskMemFree(buffer);
    }

    // A waiter on another thread is woken by the stop; what was queued is
    // dropped and the module is told its postponed keys are void.
    ASSERT_EQ(m_transport.Complete(16, nullptr, 0), ERROR_SUCCESS);
    BYTE* buffer = nullptr;
    DWORD size = 0;
    std::uint64_t key = 0;
    // Takes key 16 out again, so the queue is empty when the other thread starts to wait.
    ASSERT_EQ(m_gate->WaitLastEvent(&buffer, &size, &key), ERROR_SUCCESS);
    CoTaskMemFree(buffer);
    DWORD waited = 0;
    std::thread waiter([&] {
        BYTE* b = nullptr;
        DWORD s = 0;
        std::uint64_t k = 0;
        waited = m_gate->WaitLastEvent(&b, &s, &k);
        // Key 17 may win the race with the stop: its empty answer still
        // comes with a buffer. A stopped wait hands out none.
        if (waited == ERROR_SUCCESS) {
            EXPECT_EQ(k, 17u);
            EXPECT_NE(b, nullptr);
        } else {
            EXPECT_EQ(b, nullptr);
        }
        CoTaskMemFree(b);
    });
    ASSERT_EQ(m_transport.Complete(17, nullptr, 0), ERROR_SUCCESS); // may or may not reach the waiter
    m_gate->StopWaitLastProcessing();
    waiter.join();
    EXPECT_TRUE(waited == ZEM_GATE_STOPPED || waited == ERROR_SUCCESS);
    EXPECT_EQ(m_sink.stops, 1);
    // The stop lasts: a later wait returns at once instead of blocking, and new completions are
    // refused until the next start.
    EXPECT_EQ(m_gate->WaitLastEvent(&buffer, &size, &key), ZEM_GATE_STOPPED);
    EXPECT_EQ(m_transport.Complete(18, nullptr, 0), ERROR_REQUEST_ABORTED);
    EXPECT_EQ(m_transport.Fail(18, 5), ERROR_REQUEST_ABORTED);

    // Started again, answers flow again.
    m_gate->StartWaitLastProcessing();
    ASSERT_EQ(m_transport.Fail(19, 64), ERROR_SUCCESS);
    // The first event after the restart is key 19. Had key 17 still been queued at the stop and
    // survived it, it would come out here instead.
    EXPECT_EQ(m_gate->WaitLastEvent(&buffer, &size, &key), 64u);
    EXPECT_EQ(key, 19u);
    EXPECT_EQ(m_gate->WaitLastEvent(nullptr, &size, &key), ERROR_INVALID_PARAMETER);
}

// The sink calls back into the transport while its own packet is being delivered, which would hang
// if Deliver held a lock that Complete or Unadvise needs.
TEST_F(Gate, TheSinkMayCompleteAnotherKeyAndUnadviseFromInsideItsCall)
{
    Impersonating const caller(kUser);
    Bytes answer;
    // The packet has key 41, but its second byte makes the sink complete key 42. The exchange
    // itself returns "done", and the two packet bytes arrive separately through WaitLastEvent.
    ASSERT_EQ(Exchange(Bytes{'C', 42}, &answer, 41), ERROR_SUCCESS);
    EXPECT_EQ(answer, ToBytes("done"));
    BYTE* buffer = nullptr;
    DWORD size = 0;
    std::uint64_t key = 0;
    ASSERT_EQ(m_gate->WaitLastEvent(&buffer, &size, &key), ERROR_SUCCESS);
    EXPECT_EQ(key, 42u);
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{'C', 42}));
    CoTaskMemFree(buffer);

    // Unadvise normally waits for running calls, but here it must not wait for the very call it is
    // made from. The answer of that call is still delivered, and only later packets are refused.
    ASSERT_EQ(Exchange(ToBytes("U"), &answer), ERROR_SUCCESS);
    EXPECT_EQ(answer, ToBytes("gone"));
    EXPECT_EQ(Exchange(ToBytes("A")), ERROR_REQUEST_ABORTED);
}

// Both creations must give the fixture's own gate, and the reference counts must add up at each
// step.
TEST_F(Gate, TheGateIsOneObjectReachedThroughTheClassTable)
{
    DWORD cookie = 0;
    // The cast picks one of the gate's two interfaces, as each of them leads to IUnknown and a
    // plain conversion would be ambiguous.
    ASSERT_EQ(CoRegisterClassObject(servicehost::CLSID_ZemGate, static_cast<IZEMTransportSink*>(m_gate),
                                    CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    IZEMTransportSink* first = nullptr;
    IZEMTransportSink* second = nullptr;
    ASSERT_EQ(CoCreateInstance(servicehost::CLSID_ZemGate, nullptr, CLSCTX_LOCAL_SERVER, IID_IZEMTransportSink,
                               reinterpret_cast<void**>(&first)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(servicehost::CLSID_ZemGate, nullptr, CLSCTX_LOCAL_SERVER, IID_IZEMTransportSink,
                               reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, static_cast<IZEMTransportSink*>(m_gate));
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(servicehost::CLSID_ZemGate, nullptr, CLSCTX_LOCAL_SERVER, IID_IErrorInfo, &object),
              E_NOINTERFACE);
    // Four references are held before this: the fixture's, the registration's, `first` and
    // `second`. The failed creation above added none, so the releases leave 3 and then 2, and the
    // revoke takes the registration's.
    EXPECT_EQ(first->Release(), 3u);
    EXPECT_EQ(second->Release(), 2u);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    // Left: the fixture's own reference.
    EXPECT_EQ(m_gate->AddRef(), 2u);
    EXPECT_EQ(m_gate->Release(), 1u);
}

// Checks the defaults first, with a body limit of 16 MiB, then that chosen settings come back as
// given and that a message size set later, here 1048576 bytes, can be read back.
TEST(Transport, SettingsAndTheMessageSizeAreHandedOut)
{
    servicehost::CZempNetTransport defaults;
    ZempNetSettings const d = defaults.GetSettings();
    EXPECT_EQ(d.MaxBodyBytes, 16u * 1024 * 1024);
    EXPECT_EQ(d.AnonymousUser, L"IUSR");
    ZempNetSettings chosen;
    chosen.PollHoldMs = 5000;
    chosen.AnonymousUser = L"S-1-5-18";
    servicehost::CZempNetTransport transport(chosen);
    EXPECT_EQ(transport.GetSettings().PollHoldMs, 5000u);
    EXPECT_EQ(transport.GetSettings().AnonymousUser, L"S-1-5-18");
    transport.SetMaxMessageSize(1u << 20);
    EXPECT_EQ(transport.GetMaxMessageSize(), 1u << 20);
}

} // namespace
} // namespace gate_tests
