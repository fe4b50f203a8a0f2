#pragma once
// The packet client transport: it turns each message its owner pushes into a
// ZEMP task, sends it frame by frame over the asynchronous HTTP transport
// with at most a fixed number of bodies in flight, keeps one long poll open
// per pinged session, follows the server's frame and need-time answers,
// joins answers and hands every complete answer, server request or failure
// back to its owner.
//
// Locking: one lock guards the tables. Nothing waits or sleeps under it, and
// no call of the owner's listener is made while this transport holds it, so
// an owner may hold its own lock around Push and take it again in a
// listener callback.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "ko/thread_pool.h"
#include "qe/guid.h"
#include "qe/trace_service.h"
#include "quornel/client_timeouts.h"
#include "quornel/http_client_transport.h"
#include "quornel/logon.h"
#include "quornel/winhttp_request_factory.h"
#include "quornel/zemp_multi_task.h"
#include "quornel/zemp_task.h"

namespace zemclienttransport {

// What the owner fills and hands to Open. The module name and the port are
// not read: a send goes to its session's port, or 443.
struct ZempTransportSettings {
    std::wstring moduleName = L"Fennick.dll";
    std::wstring clientKind;
    std::wstring server;
    velix::network::Logon logon;
    std::wstring requestPath;
    std::wstring httpMethod = L"POST";
    std::uint16_t port = 443;
    bool secure = true;
    std::uint32_t m_TimeExamination = 3000;
    std::uint32_t m_MaxTotalThreads = 5;
    std::uint32_t m_MinIdleThreads = 5;
};

// The owner's side. None of these is called while the transport holds its lock.
struct IZempListener : IStreamFactory {
    // An answer or a server request is complete (a multi-event part by part).
    virtual void ProcessReceiveTask(SmartPtr<IZempTask> const& sentTask, SmartPtr<IZempTask> const& receivedTask) = 0;
    // A task failed; the packet is the sent task, or the frame that failed.
    virtual void ProcessTaskError(SmartPtr<IZempAbstractPacket> const& packet, std::uint32_t error) = 0;
    // The task of this id will not be sent on its own: a reply taken into a
    // composite, or a composite being sent.
    virtual void OnTaskComplete(qe::CGuid const& taskId) = 0;
};

struct IZempClientTransport : virtual SmartPtrObj {
    virtual void Open(ZempTransportSettings const* pSettings) = 0;
    virtual void Close() = 0;
    virtual void Push(GUID const& sessionId, GUID const& taskId, SmartPtr<IZempStream> const& stream,
                      std::uint16_t commandId, std::uint16_t dataType) = 0;
    virtual void StartPing(GUID const& sessionId) = 0;
    virtual void StopPing(GUID const& sessionId) = 0;
    virtual void SetSessionOptions(GUID const& sessionId, ClientTimeouts const& timeouts,
                                   std::vector<BYTE> const& serverCertificate, std::uint16_t remotePort) = 0;
    virtual void SetSessionListener(THandle const& event, GUID const& sessionId) = 0;
};

class CZempClientTransport : public IZempClientTransport, public IZempReceiver {
public:
    // Milliseconds of a monotonic clock; GetTickCount64 unless a test gives one.
    using TickClock = std::function<std::uint64_t()>;

    static constexpr std::uint32_t kCannotConnect = 12029;      // ERROR_WINHTTP_CANNOT_CONNECT
    static constexpr std::uint32_t kFrameNotAccepted = 0x80004004; // E_ABORT
    static constexpr std::uint32_t kWaitEventPause = 5000;
    static constexpr std::uint16_t kDefaultPort = 443;

    CZempClientTransport(IZempListener* pListener, SmartPtr<IWinHttpRequestFactory> spWinHttpRequestFactory,
                         SmartPtr<qe::ITraceService> trace, SmartPtr<qe::ITraceService> httpTrace,
                         std::uint64_t maxSendingTasks, TickClock clock = {});
    ~CZempClientTransport() override;
    CZempClientTransport(CZempClientTransport const&) = delete;
    CZempClientTransport& operator=(CZempClientTransport const&) = delete;

    void Open(ZempTransportSettings const* pSettings) override;
    // Opens over the given HTTP transport instead of a new HTTPS one.
    void Open(ZempTransportSettings const* pSettings, SmartPtr<IAsyncClientTransport> spHttpTransport);
    void Close() override;
    void Push(GUID const& sessionId, GUID const& taskId, SmartPtr<IZempStream> const& stream,
              std::uint16_t commandId, std::uint16_t dataType) override;
    void StartPing(GUID const& sessionId) override;
    void StopPing(GUID const& sessionId) override;
    void SetSessionOptions(GUID const& sessionId, ClientTimeouts const& timeouts,
                           std::vector<BYTE> const& serverCertificate, std::uint16_t remotePort) override;
    void SetSessionListener(THandle const& event, GUID const& sessionId) override;

    // IZempReceiver: each only queues a job on the receive pool.
    void OnFrameReceiveError(SmartPtr<IZempFrame> const& frame, std::uint32_t error) override;
    void OnFrameReceived(SmartPtr<IZempFrame> const& frame) override;
    void OnSessionStrictClose(GUID const& sessionId) override;

    ClientTimeouts GetSessionTimeouts(GUID const& sessionId);
    SmartPtr<IZempTask> CreateTask(GUID const& sessionId, GUID const& taskId, SmartPtr<IZempStream> const& stream,
                                   std::uint16_t commandId, std::uint16_t dataType);

    // For a clock that a test moved: the postponed tasks are looked at again now.
    void RecheckPostponedTasks();
    // The wait in milliseconds the postponed-tasks thread chose in its last
    // pass (0xFFFFFFFF: none due), and how many passes it made.
    std::uint32_t PostponedWait() const { return m_postponedWait.load(); }
    std::uint64_t PostponedPasses() const { return m_postponedPasses.load(); }
    // True once no send or receive job is queued or running, within about
    // the time given: the transport has done what it was handed so far.
    bool WaitForIdle(std::uint32_t milliseconds);
    // How many tasks with a body are in flight and how many wait for a place.
    std::size_t ActiveTaskCount();
    std::size_t PendingTaskCount();

private:
    struct CSessionOptions : virtual SmartPtrObj {
        bool m_bPingRequested = false;
        ClientTimeouts m_Timeouts;
        std::vector<BYTE> m_vecServerCertificate;
        std::uint16_t m_wRemotePort = kDefaultPort;
    };

    // Joins the replies to the parts of one received multi-event into one multi-task.
    class CMultiTaskSender {
    public:
        explicit CMultiTaskSender(IStreamFactory* pStreamFactory) : m_pStreamFactory(pStreamFactory) {}
        void RegisterPart(qe::CGuid const& compositeId, qe::CGuid const& partId);
        SmartPtr<IZempTask> FormTask(SmartPtr<IZempTask> const& task);
        // The task is a reply that a composite awaits.
        bool IsPart(qe::CGuid const& taskId) const { return m_mapPartToComposite.count(taskId) != 0; }
        void RemoveSession(GUID const& sessionId);

    private:
        struct Composite {
            SmartPtr<IZempMultiTask> m_spMultiTask;
            std::int32_t m_nRemaining = 0;
        };
        std::map<qe::CGuid, qe::CGuid> m_mapPartToComposite;
        std::map<qe::CGuid, Composite> m_mapComposites;
        IStreamFactory* m_pStreamFactory;
    };

    struct PostponedTask {
        std::uint64_t due;
        SmartPtr<IZempTask> task;
    };

    // What one frame's sending needs, taken under m_lock.
    struct SendJob {
        SmartPtr<IZempTask> task;
        SmartPtr<IAsyncClientTransport> transport;
        std::vector<BYTE> certificate;
        ClientTimeouts timeouts;
        std::uint16_t port = 0;
    };

    // direct: the calling thread holds none of the transports' locks and may
    // send the frame itself once m_lock is released, without a hand-off to
    // the send pool (the owner's Push, a receive job's next frame).
    void InternalSendTaskAsynchronous(SmartPtr<IZempTask> const& task, bool direct = false);
    // Under m_lock: stores the task as sent and queues its send job, or,
    // given direct, fills it for the caller to run after the lock.
    void SendLocked(SmartPtr<IZempTask> const& task, SendJob* direct = nullptr);
    // Runs a job SendLocked filled, with m_lock released.
    void RunDirectSend(SendJob job);
    // Under m_lock: moves pending tasks into free places; returns the ids
    // of composites sent, for OnTaskComplete once the lock is released.
    std::vector<qe::CGuid> ReleasePendingTasksLocked();
    void ReportCompleted(std::vector<qe::CGuid> const& ids);
    std::size_t ActiveCountLocked();

    void ThreadSendTaskAsynchronous(SmartPtr<IZempTask> task, SmartPtr<IAsyncClientTransport> transport,
                                    std::vector<BYTE> certificate, ClientTimeouts timeouts, std::uint16_t port);
    void ThreadWaitEvent();
    void ThreadPostponedTasks();
    void ThreadFrameReceiver(SmartPtr<IZempFrame> frame);
    void ThreadFrameReceiveError(SmartPtr<IZempFrame> frame, std::uint32_t error);
    void SessionStrictClose(GUID sessionId);
    SmartPtr<IZempTask> CreateReceiveTask(SmartPtr<IZempFrame> const& frame);
    void ProcessReceiveTask(SmartPtr<IZempTask> const& sentTask, SmartPtr<IZempTask> const& receivedTask);
    void QueueReceiveJob(SmartPtr<IThreadJob> const& job);
    std::uint64_t Now();
    void Trace(qe::ITraceService::_trc_category category, wchar_t const* format, ...);
    void TraceA(qe::ITraceService::_trc_category category, char const* format, ...);

    SmartPtr<qe::ITraceService> m_trace;
    TCriticalSection m_lock;
    // Serialises Open and Close; never taken by a callback or a job.
    std::mutex m_openClose;
    std::uint64_t m_nMaxSendingTasks;
    SmartPtr<IAsyncClientTransport> m_spHttpTransport;
    SmartPtr<IWinHttpRequestFactory> m_spWinHttpRequestFactory;
    IZempListener* m_pListener;
    SmartPtr<IThreadPool> m_spSendPool;
    SmartPtr<IThreadPool> m_spReceivePool;
    std::uint32_t m_MaxTotalThreads = 5;
    std::uint32_t m_MinIdleThreads = 5;
    std::map<qe::CGuid, SmartPtr<CSessionOptions>> m_mapSessions;
    std::uint64_t m_TimeExamination = 3000;
    std::map<qe::CGuid, SmartPtr<IZempTask>> m_mapSentTask;
    std::map<qe::CGuid, SmartPtr<IZempTask>> m_mapReceivedTask;
    CMultiTaskSender m_MultiTaskSender;
    std::list<PostponedTask> m_listPostponedTasks;
    std::deque<SmartPtr<IZempTask>> m_queuePendingTasks;
    std::map<qe::CGuid, std::list<THandle>> m_mapSessionEvents;
    TEvent m_evWaitEvent{true, false};
    TEvent m_evPostponed{true, false};
    TEvent m_evStop{true, false};
    std::atomic<bool> m_bOpen{false};
    std::thread m_threadWaitEvent;
    std::thread m_threadPostponed;
    SmartPtr<qe::ITraceService> m_httpTrace;
    TickClock m_clock;
    std::atomic<std::uint32_t> m_postponedWait{0xFFFFFFFFu};
    std::atomic<std::uint64_t> m_postponedPasses{0};
    std::atomic<std::uint64_t> m_jobsQueued{0};
    // Sends under way on their callers' threads; Close waits for them as it
    // waits for the send pool's jobs.
    std::mutex m_directLock;
    std::condition_variable m_directDone;
    std::size_t m_directSends = 0;
};

} // namespace zemclienttransport
