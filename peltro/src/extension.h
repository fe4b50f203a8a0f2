#pragma once
// The web extension's state and entries: admission of each request into a
// bounded count of slots, a pool job that hands the body to the server
// through the gate and writes the answer back, the long-poll thread for
// answers the gate postpones, the repeat queue for NEEDTIME answers, and the
// watcher that tears the extension down when the web service stops.
//
// The process has one of these behind the library's exports; tests make
// their own.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/thread_pool.h"
#include "platform/isapi.h"
#include "repeat_queue.h"
#include "servicehost/zem_gate.h"
#include "settings.h"

namespace peltro {

struct Options {
    // The clock of the repeat schedule, in milliseconds.
    std::function<ULONGLONG()> ticks;
    DWORD repeatPeriodMs = 1000;    // between passes of the repeat queue
    DWORD watchPeriodMs = 1000;     // between looks at the web service
    DWORD waitErrorPauseMs = 1000;  // after a failed long-poll answer
    int poolQueueLimit = 0;         // jobs that may wait in the pool; 0: the pool's own
};

// The admission semaphore, closed when the last holder lets go: the jobs that
// give a slot back may end after the extension is torn down.
class AdmissionSlots {
public:
    explicit AdmissionSlots(HANDLE semaphore) : m_semaphore(semaphore) {}
    ~AdmissionSlots();
    AdmissionSlots(AdmissionSlots const&) = delete;
    AdmissionSlots& operator=(AdmissionSlots const&) = delete;
    HANDLE Handle() const { return m_semaphore; }

private:
    HANDLE m_semaphore;
};

class CExtension {
public:
    explicit CExtension(Options options = {});
    // Tears down what is still up and waits for every thread.
    ~CExtension();
    CExtension(CExtension const&) = delete;
    CExtension& operator=(CExtension const&) = delete;

    BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
    DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
    BOOL TerminateExtension(DWORD flags);

    // The body of one request's job (first send or re-send).
    void ExtensionThreadProc(EXTENSION_CONTROL_BLOCK* ecb);

    // What the tests look at.
    Settings CurrentSettings();
    std::size_t OpenRequests();
    std::shared_ptr<RepeatQueue> Queue();
    // Requests waiting for an admission slot now.
    int AdmissionWaiters() const { return m_admissionWaiters.load(); }

private:
    bool RequeueRequest(EXTENSION_CONTROL_BLOCK* ecb);
    void ResendFailed(EXTENSION_CONTROL_BLOCK* ecb);
    // Takes the request out of the open ones; only the caller that gets true
    // may answer it, so that each request is completed once. A request that
    // was never open (open false) is the caller's alone.
    bool Claim(EXTENSION_CONTROL_BLOCK* ecb, bool open);
    void WaitLastEventThreadProc();
    void W3SvcWatchThreadProc();
    IZEMTransportSink* AcquireGate();
    std::shared_ptr<AdmissionSlots> Slots();

    Options const m_options;
    LONG m_lInitCount = 0;
    BOOL m_bInitResult = FALSE;
    bool m_bInitTried = false;
    std::atomic<bool> m_bTerminating{false};
    std::atomic<int> m_admissionWaiters{0};
    TCriticalSection m_csInit;
    TCriticalSection m_csEcb;
    std::set<EXTENSION_CONTROL_BLOCK*> m_setEcb;
    Settings m_settings;

    std::mutex m_sharedLock; // the pointers below, read by jobs
    std::shared_ptr<AdmissionSlots> m_slots;
    IZEMTransportSink* m_pIZEMTransportSink = nullptr;
    std::shared_ptr<RepeatQueue> m_spRepeatQueue;

    SmartPtr<IThreadPool> m_spPool;
    std::mutex m_waitStartLock; // orders the long poll's start and its stop
    bool m_bWaitStopped = false;
    std::thread m_waitLastEventThread;
    std::thread m_w3SvcWatchThread;
    TEvent m_evStop{true, false};
    // Cuts short the long poll's pause after an error.
    TEvent m_evWaitStop{true, false};
    // Wakes requests that wait for a slot when the extension goes.
    TEvent m_evClosing{true, false};
};

} // namespace peltro
