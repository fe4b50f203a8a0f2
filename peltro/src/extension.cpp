#include "extension.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "ko/lock.h"
#include "ko/strings.h"
#include "platform/access_token.h"
#include "platform/catch_all.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/prog_id.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/task_memory.h"
#include "platform/wait.h"
#include "request_body.h"
#include "trace.h"

namespace peltro {

namespace {

constexpr char kDescription[] = "ZEMP ISAPI Extension";
constexpr wchar_t kGateProgId[] = L"HalcyraGate.ZemGate";
constexpr DWORD kServerAbort = 1235; // ERROR_REQUEST_ABORTED

// Holds one reference to the gate for a scope.
class GateRef {
public:
    explicit GateRef(IZEMTransportSink* gate) : m_gate(gate) {}
    ~GateRef()
    {
        if (m_gate != nullptr) {
            m_gate->Release();
        }
    }
    GateRef(GateRef const&) = delete;
    GateRef& operator=(GateRef const&) = delete;
    IZEMTransportSink* operator->() const { return m_gate; }
    explicit operator bool() const { return m_gate != nullptr; }

private:
    IZEMTransportSink* m_gate;
};

// The thread impersonates the caller for the scope only.
class Impersonation {
public:
    explicit Impersonation(HANDLE token) : m_active(ImpersonateLoggedOnUser(token) != FALSE)
    {
        m_error = m_active ? 0 : GetLastError();
    }
    ~Impersonation()
    {
        if (m_active) {
            RevertToSelf();
        }
    }
    Impersonation(Impersonation const&) = delete;
    Impersonation& operator=(Impersonation const&) = delete;
    bool Active() const { return m_active; }
    DWORD Error() const { return m_error; }
    void Revert()
    {
        if (m_active) {
            RevertToSelf();
            m_active = false;
        }
    }

private:
    bool m_active;
    DWORD m_error = 0;
};

std::uint64_t Key(EXTENSION_CONTROL_BLOCK* ecb) { return reinterpret_cast<std::uint64_t>(ecb); }

void DoneWithSession(EXTENSION_CONTROL_BLOCK* ecb, wchar_t const* who)
{
    if (ecb->ServerSupportFunction == nullptr) {
        Trace(true, L"%ls: lpEcb->ServerSupportFunction is NULL!", who);
        return;
    }
    DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
}

void SendCustomError(EXTENSION_CONTROL_BLOCK* ecb, char const* status, DWORD code, wchar_t const* who)
{
    if (ecb->ServerSupportFunction == nullptr) {
        Trace(true, L"%ls: lpEcb->ServerSupportFunction is NULL!", who);
        return;
    }
    HSE_CUSTOM_ERROR_INFO info{};
    info.pszStatus = const_cast<char*>(status);
    info.uHttpSubError = static_cast<USHORT>(code & 0xFFFF);
    info.fAsync = FALSE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_CUSTOM_ERROR, &info, nullptr, nullptr);
}

// "200 OK" with the answer as the body; an empty content type is answered
// as text/plain.
void SendAnswer(EXTENSION_CONTROL_BLOCK* ecb, BYTE* data, DWORD size, wchar_t const* who)
{
    char const* const type =
        ecb->lpszContentType != nullptr && ecb->lpszContentType[0] != 0 ? ecb->lpszContentType : "text/plain";
    // The header text on the wire: "Content-Length: %lu\r\nContent-type: %s\r\n..."
    int const length = std::snprintf(nullptr, 0,
                                     "Content-Length: %u\r\nContent-type: %s\r\nPragma: no-cache\r\nExpires: "
                                     "0\r\nCache-Control: no-cache\r\n\r\n",
                                     size, type);
    std::vector<char> header(static_cast<std::size_t>(length) + 1);
    std::snprintf(header.data(), header.size(),
                  "Content-Length: %u\r\nContent-type: %s\r\nPragma: no-cache\r\nExpires: 0\r\nCache-Control: "
                  "no-cache\r\n\r\n",
                  size, type);
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.cchStatus = 6;
    info.pszHeader = header.data();
    info.cchHeader = static_cast<DWORD>(length);
    info.fKeepConn = TRUE;
    if (ecb->ServerSupportFunction == nullptr) {
        Trace(true, L"%ls: lpEcb->ServerSupportFunction is NULL!", who);
    } else {
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
    }
    if (ecb->WriteClient == nullptr) {
        Trace(true, L"%ls: lpEcb->WriteClient is NULL!", who);
    } else {
        DWORD written = size;
        ecb->WriteClient(ecb->ConnID, data, &written, HSE_IO_SYNC);
    }
}

// One request's job: it owns the admission slot its request took, if any.
class CProxy : public virtual SmartPtrObj {
public:
    CProxy(CExtension& extension, std::shared_ptr<AdmissionSlots> slots, bool ownsSlot)
        : m_extension(extension), m_slots(std::move(slots)), m_ownsSlot(ownsSlot)
    {
    }
    ~CProxy() override
    {
        if (m_ownsSlot && m_slots) {
            ReleaseSemaphore(m_slots->Handle(), 1, nullptr);
        }
    }
    void ExtensionThreadProc(EXTENSION_CONTROL_BLOCK* ecb) { m_extension.ExtensionThreadProc(ecb); }

private:
    CExtension& m_extension;
    std::shared_ptr<AdmissionSlots> m_slots;
    bool const m_ownsSlot;
};

class CProxyJob : public IThreadJob {
public:
    CProxyJob(SmartPtr<CProxy> proxy, EXTENSION_CONTROL_BLOCK* ecb) : m_proxy(std::move(proxy)), m_ecb(ecb) {}
    // A first send that the pool drops unrun (at the teardown) ends its
    // session, so that the server can let the request go; it was never open,
    // so nobody else answers it. A re-sent request is open: the unload
    // answers it.
    ~CProxyJob() override
    {
        if (m_firstSendQueued && !m_ran) {
            try {
                DoneWithSession(m_ecb, L"TerminateExtension");
            } VELIX_CATCH_EVERYTHING {
            }
        }
    }
    void Run(SmartPtr<IThreadContext> const&) override
    {
        m_ran = true;
        m_proxy->ExtensionThreadProc(m_ecb);
    }
    // Called once the pool has taken the first send of a request.
    void MarkFirstSendQueued() { m_firstSendQueued = true; }

private:
    SmartPtr<CProxy> m_proxy;
    EXTENSION_CONTROL_BLOCK* m_ecb;
    std::atomic<bool> m_ran{false};
    std::atomic<bool> m_firstSendQueued{false};
};

ULONGLONG SystemTicks() { return GetTickCount64(); }

} // namespace

AdmissionSlots::~AdmissionSlots() { CloseHandle(m_semaphore); }

CExtension::CExtension(Options options) : m_options(std::move(options)) {}

CExtension::~CExtension()
{
    for (;;) {
        LONG count = 0;
        {
            TLock lock(m_csInit);
            count = m_lInitCount;
        }
        if (count <= 0) {
            break;
        }
        TerminateExtension(0);
    }
    m_evStop.Set();
    // A watcher that tore the extension down itself is still to be joined.
    if (m_w3SvcWatchThread.joinable()) {
        m_w3SvcWatchThread.join();
    }
    if (m_waitLastEventThread.joinable()) {
        m_waitLastEventThread.join();
    }
}

BOOL CExtension::GetExtensionVersion(HSE_VERSION_INFO* version)
{
    if (version != nullptr) {
        version->dwExtensionVersion = 0x00010000;
        std::memcpy(version->lpszExtensionDesc, kDescription, sizeof kDescription);
    }
    TLock lock(m_csInit);
    Trace(false, L"GetExtensionVersion(): g_lInitCount = %d", m_lInitCount);
    LONG const before = m_lInitCount++;
    // A failed first initialisation is final for the loaded library.
    if (before > 0 || (m_bInitTried && !m_bInitResult)) {
        return m_bInitResult;
    }
    m_bInitTried = true;
    m_bInitResult = FALSE;

    m_settings = ReadSettings();
    Trace(false, L"GetExtensionVersion(dwMaxThreads = %d, dwQueueTimeout = %d, dwQueueSize = %d)",
          m_settings.ISAPIThreadsPool, m_settings.ISAPIQueueTimeout, m_settings.ISAPIQueueSize);

    HANDLE const semaphore = CreateSemaphoreW(nullptr, static_cast<LONG>(m_settings.ISAPIQueueSize),
                                              static_cast<LONG>(m_settings.ISAPIQueueSize), nullptr);
    if (semaphore == nullptr) {
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> shared(m_sharedLock);
        m_slots = std::make_shared<AdmissionSlots>(semaphore);
    }

    try {
        ko::CoInitializeEx apartment;
        CLSID clsid{};
        HRESULT hr = CLSIDFromProgID(kGateProgId, &clsid);
        if (FAILED(hr)) {
            Trace(true, L"ExtensionThreadProc->CLSIDFromProgID error code = %d [0x%0.8X]", hr, hr);
            return FALSE;
        }
        void* object = nullptr;
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IZEMTransportSink, &object);
        if (FAILED(hr) || object == nullptr) {
            Trace(true, L"ExtensionThreadProc->CoCreateInstance error code = %d [0x%0.8X]", hr, hr);
            return FALSE;
        }
        {
            std::lock_guard<std::mutex> shared(m_sharedLock);
            m_pIZEMTransportSink = static_cast<IZEMTransportSink*>(object);
        }
        int const threads = static_cast<int>(m_settings.ISAPIThreadsPool);
        if (m_options.poolQueueLimit > 0) {
            // A smaller queue than the pool's own; the teardown ends its
            // workers before it lets the pool go, as the pool's front would.
            auto* pool = new TThreadPool(threads, threads);
            pool->SetQueueLimit(m_options.poolQueueLimit);
            m_spPool = SmartPtr<IThreadPool>(static_cast<IThreadPool*>(pool));
        } else {
            m_spPool = CreateNewThreadPool(threads, threads);
        }
        auto queue = std::make_shared<RepeatQueue>(
            [this](EXTENSION_CONTROL_BLOCK* ecb) { return RequeueRequest(ecb); },
            [this](EXTENSION_CONTROL_BLOCK* ecb) { ResendFailed(ecb); },
            m_options.ticks ? m_options.ticks : RepeatQueue::Ticks(&SystemTicks), m_options.repeatPeriodMs);
        std::lock_guard<std::mutex> shared(m_sharedLock);
        m_spRepeatQueue = std::move(queue);
    } catch (std::exception const& e) {
        Trace(true, L"CreateNewThreadPool ended with an error: %hs", e.what());
        return FALSE;
    } VELIX_CATCH_ALL {
        return FALSE;
    }

    // Threads of an earlier life that have ended already.
    if (m_waitLastEventThread.joinable()) {
        m_waitLastEventThread.join();
    }
    if (m_w3SvcWatchThread.joinable()) {
        m_w3SvcWatchThread.join();
    }
    m_bWaitStopped = false;
    try {
        m_waitLastEventThread = std::thread([this] { WaitLastEventThreadProc(); });
    } catch (std::system_error const&) {
        Trace(true, L"GetExtensionVersion->_beginthread(WaitLastEventThreadProc) return INVALID_HANDLE_VALUE");
    }
    try {
        m_w3SvcWatchThread = std::thread([this] { W3SvcWatchThreadProc(); });
    } catch (std::system_error const&) {
        Trace(true, L"GetExtensionVersion->_beginthread(WaitLastEventThreadProc) return INVALID_HANDLE_VALUE");
    }
    m_bInitResult = TRUE;
    return TRUE;
}

std::shared_ptr<AdmissionSlots> CExtension::Slots()
{
    std::lock_guard<std::mutex> shared(m_sharedLock);
    return m_slots;
}

std::shared_ptr<RepeatQueue> CExtension::Queue()
{
    std::lock_guard<std::mutex> shared(m_sharedLock);
    return m_spRepeatQueue;
}

IZEMTransportSink* CExtension::AcquireGate()
{
    std::lock_guard<std::mutex> shared(m_sharedLock);
    if (m_pIZEMTransportSink != nullptr) {
        m_pIZEMTransportSink->AddRef();
    }
    return m_pIZEMTransportSink;
}

Settings CExtension::CurrentSettings()
{
    TLock lock(m_csInit);
    return m_settings;
}

std::size_t CExtension::OpenRequests()
{
    TLock lock(m_csEcb);
    return m_setEcb.size();
}

DWORD CExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::shared_ptr<AdmissionSlots> slots = Slots();
    if (!slots || m_bTerminating) {
        return HSE_STATUS_ERROR;
    }
    // The closing event wakes a waiter before the extension goes.
    HANDLE const waits[2] = {slots->Handle(), m_evClosing};
    ++m_admissionWaiters;
    DWORD const wait = WaitForMultipleObjects(2, waits, FALSE, m_settings.ISAPIQueueTimeout);
    --m_admissionWaiters;
    if (wait == WAIT_TIMEOUT) {
        Trace(true, L"HttpExtensionProc timed out!");
        return HSE_STATUS_ERROR;
    }
    if (wait == WAIT_OBJECT_0 + 1) {
        return HSE_STATUS_ERROR;
    }
    Trace(false, L"ExtensionThreadProc(lpEcb = %p)", ecb);
    // The job owns the slot from here on, also when it is never queued.
    SmartPtr<CProxy> proxy(new CProxy(*this, slots, wait == WAIT_OBJECT_0));
    TLock lock(m_csInit);
    if (m_bTerminating || !m_spPool) {
        return HSE_STATUS_ERROR;
    }
    try {
        auto* const proxyJob = new CProxyJob(proxy, ecb);
        SmartPtr<IThreadJob> job(proxyJob);
        m_spPool->RunAnyJob(job);
        proxyJob->MarkFirstSendQueued();
    } VELIX_CATCH_ALL {
        Trace(true, L"m_spPool->RunJob throw exception!");
        return HSE_STATUS_ERROR;
    }
    return HSE_STATUS_PENDING;
}

bool CExtension::RequeueRequest(EXTENSION_CONTROL_BLOCK* ecb)
{
    // A re-send takes no slot, so it gives none back.
    SmartPtr<CProxy> proxy(new CProxy(*this, Slots(), false));
    if (!m_spPool) {
        return false;
    }
    try {
        SmartPtr<IThreadJob> job(new CProxyJob(proxy, ecb));
        m_spPool->RunAnyJob(job);
    } catch (std::exception const& e) {
        Trace(true, L"RequeueRequest: %hs", e.what());
        return false;
    }
    return true;
}

void CExtension::ResendFailed(EXTENSION_CONTROL_BLOCK* ecb)
{
    if (Claim(ecb, true)) {
        SendCustomError(ecb, "500 Server Error", static_cast<DWORD>(E_FAIL), L"RequeueRequest");
        DoneWithSession(ecb, L"RequeueRequest");
    }
}

bool CExtension::Claim(EXTENSION_CONTROL_BLOCK* ecb, bool open)
{
    if (!open) {
        return true; // nobody else knows of it
    }
    std::shared_ptr<RepeatQueue> const queue = Queue();
    TLock lock(m_csEcb);
    if (queue) {
        queue->Remove(ecb);
    }
    auto const it = m_setEcb.find(ecb);
    if (it == m_setEcb.end()) {
        Trace(true, L"ExtensionThreadProc(): u64UserData(%I64u) is not found in g_setEcb", Key(ecb));
        return false;
    }
    Trace(false, L"ExtensionThreadProc(): g_setEcb.erase(%I64u)", Key(ecb));
    m_setEcb.erase(it);
    return true;
}

void CExtension::ExtensionThreadProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    if (ecb == nullptr) {
        return;
    }
    wchar_t const* const who = L"ExtensionThreadProc()";
    try {
        ko::CoInitializeEx apartment;
        // A re-sent request is open already: whoever completes it must take
        // it out of the open ones first.
        bool open = false;
        {
            TLock lock(m_csEcb);
            open = m_setEcb.count(ecb) != 0;
        }
        GateRef const gate(AcquireGate());
        if (!gate) {
            Trace(true, L"pIZEMTransportSink is NULL! ExtensionThreadProc() aborts");
            if (Claim(ecb, open)) {
                DoneWithSession(ecb, who);
            }
            return;
        }
        if (ecb->ServerSupportFunction == nullptr) {
            Trace(true, L"ExtensionThreadProc(): lpEcb->ServerSupportFunction is NULL!");
            return;
        }
        HANDLE token = nullptr;
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_IMPERSONATION_TOKEN, &token, nullptr, nullptr);
        Trace(false, L"ExtensionThreadProc->hToken = %p", token);

        std::shared_ptr<RepeatQueue> const queue = Queue();
        std::vector<BYTE> body;
        if (!(queue && queue->GetPacket(ecb, body)) && ecb->cbTotalBytes != 0) {
            DWORD const total = ecb->cbTotalBytes;
            Trace(false, L"ExtensionThreadProc->lpEcb->cbTotalBytes = %d", total);
            Trace(false, L"ExtensionThreadProc->lpEcb->cbAvailable = %d", ecb->cbAvailable);
            BodyRead const read = ReadRequestBody(ecb, body);
            DWORD const got = read.got;
            if (!read.whole) {
                Trace(true, L"Reading %u bytes from %u bytes, packet is lost", got, total);
                if (Claim(ecb, open)) {
                    DoneWithSession(ecb, who);
                }
                return;
            }
        }

        DWORD result = 0;
        BYTE* answerData = nullptr;
        DWORD answerSize = 0;
        {
            Impersonation caller(token);
            if (!caller.Active()) {
                result = caller.Error();
                Trace(true,
                      L"ExtensionThreadProc->pIZEMTransportSink->ImpersonateLoggedOnUser(hToken) error code = %u "
                      L"[0x%0.8X]",
                      result, result);
            } else {
                {
                    TLock lock(m_csEcb);
                    m_setEcb.insert(ecb);
                    open = true;
                    Trace(false, L"g_setEcb.size() = %u", static_cast<unsigned>(m_setEcb.size()));
                }
                Trace(false, L"InterchangePacket begin");
                result = gate->InterchangePacket(body.empty() ? nullptr : body.data(),
                                                 static_cast<DWORD>(body.size()), &answerData, &answerSize,
                                                 Key(ecb));
                if (result != 0 && result != ZEM_GATE_POSTPONED) {
                    Trace(true, L"ExtensionThreadProc->pIZEMTransportSink->InterchangePacket error code = %u [0x%0.8X]",
                          result, result);
                } else {
                    Trace(false, L"InterchangePacket end [result = %u]", result);
                }
                caller.Revert();
            }
        }
        PacketBuffer answer(answerData, answerSize);

        if (result == 0) {
            if (queue && queue->Postpone(ecb, answer)) {
                Trace(false, L"lpEcb[%p] postponed", ecb);
                return;
            }
            if (!Claim(ecb, open)) {
                return; // answered by the unload meanwhile
            }
            Trace(false,
                  L"ExtensionThreadProc->pIZEMTransportSink->InterchangePacket return pFromServerBuf = %p, "
                  L"uFromServerSize = %d",
                  answer.pData, answer.uSize);
            SendAnswer(ecb, answer.pData, answer.uSize, who);
            answer.Free();
            DoneWithSession(ecb, who);
        } else if (result == ZEM_GATE_POSTPONED) {
            answer.Free();
            // Its answer comes through WaitLastEvent; a packet kept for a
            // re-send would serve a later request on the same block.
            if (queue) {
                TLock lock(m_csEcb);
                queue->Remove(ecb);
            }
        } else {
            answer.Free();
            if (!Claim(ecb, open)) {
                return;
            }
            SendCustomError(ecb, result == kServerAbort ? "500 Server abort request" : "500 Server Error", result,
                            who);
            DoneWithSession(ecb, who);
        }
    } VELIX_CATCH_ALL {
        Trace(true, L"ExtensionThreadProc(): an exception ended the job for lpEcb[%p]", ecb);
    }
}

void CExtension::WaitLastEventThreadProc()
{
    wchar_t const* const who = L"WaitLastEventThreadProc";
    try {
        ko::CoInitializeEx apartment;
        GateRef const gate(AcquireGate());
        if (!gate) {
            return;
        }
        {
            // A teardown that came first has stopped the waiting side
            // already: starting it again would leave this thread waiting.
            std::lock_guard<std::mutex> starting(m_waitStartLock);
            if (m_bWaitStopped) {
                return;
            }
            Trace(false, L"g_pIZEMTransportSink->StartWaitLastProcessing() before");
            gate->StartWaitLastProcessing();
            Trace(false, L"g_pIZEMTransportSink->StartWaitLastProcessing() after");
        }
        for (;;) {
            BYTE* data = nullptr;
            DWORD size = 0;
            std::uint64_t key = 0;
            DWORD const result = gate->WaitLastEvent(&data, &size, &key);
            PacketBuffer answer(data, size);
            Trace(false, L"g_pIZEMTransportSink->WaitLastEvent(..., u64UserData = %I64u)", key);
            if (result == ZEM_GATE_STOPPED) {
                break;
            }
            // The key names a request only while that request is open.
            EXTENSION_CONTROL_BLOCK* ecb = nullptr;
            {
                std::shared_ptr<RepeatQueue> const queue = Queue();
                TLock lock(m_csEcb);
                auto const it = m_setEcb.find(reinterpret_cast<EXTENSION_CONTROL_BLOCK*>(key));
                if (it != m_setEcb.end()) {
                    ecb = *it;
                    m_setEcb.erase(it);
                    if (queue) {
                        queue->Remove(ecb);
                    }
                    Trace(false, L"WaitLastEventThreadProc->g_setEcb.erase(%I64u)", key);
                }
            }
            if (ecb == nullptr && result == 0) {
                Trace(true, L"WaitLastEventThreadProc->lpEcb is not find in g_setEcb");
                continue;
            }
            if (result != 0) {
                Trace(true, L"WaitLastEventThreadProc->pIZEMTransportSink->WaitLastEvent error code = %u [0x%0.8X]",
                      result, result);
                if (ecb != nullptr && ecb->ServerSupportFunction != nullptr) {
                    SendCustomError(ecb, "500 Server Error", result, who);
                    DoneWithSession(ecb, who);
                }
                m_evWaitStop.WaitForSingleObject(m_options.waitErrorPauseMs, FALSE);
                continue;
            }
            Trace(false,
                  L"WaitLastEventThreadProc->pIZEMTransportSink->WaitLastEvent return lpEcb = %p, pFromServerBuf = "
                  L"%p, uFromServerSize = %d",
                  ecb, answer.pData, answer.uSize);
            SendAnswer(ecb, answer.pData, answer.uSize, who);
            answer.Free();
            DoneWithSession(ecb, who);
        }
    } VELIX_CATCH_ALL {
        Trace(true, L"WaitLastEventThreadProc: an exception ended the thread");
    }
}

void CExtension::W3SvcWatchThreadProc()
{
    try {
        while (m_evStop.WaitForSingleObject(m_options.watchPeriodMs, FALSE) == WAIT_TIMEOUT) {
            SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
            if (manager == nullptr) {
                continue;
            }
            SC_HANDLE const service = OpenServiceW(manager, L"W3SVC", SERVICE_QUERY_STATUS);
            if (service != nullptr) {
                SERVICE_STATUS_PROCESS status{};
                DWORD needed = 0;
                if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                         sizeof status, &needed) &&
                    status.dwCurrentState == SERVICE_STOP_PENDING) {
                    TerminateExtension(0);
                }
                CloseServiceHandle(service);
            }
            CloseServiceHandle(manager);
        }
    } VELIX_CATCH_ALL {
        Trace(true, L"W3SvcWatchThreadProc: an exception ended the thread");
    }
}

BOOL CExtension::TerminateExtension(DWORD)
{
    Trace(false, L"TerminateExtension begin");
    std::thread watcher;
    SmartPtr<IThreadPool> pool;
    {
        TLock lock(m_csInit);
        m_bTerminating = true;
        if (--m_lInitCount != 0) {
            Trace(false, L"TerminateExtension end");
            return TRUE;
        }
        try {
            ko::CoInitializeEx apartment;
            GateRef const gate(AcquireGate());
            {
                std::lock_guard<std::mutex> stopping(m_waitStartLock);
                m_bWaitStopped = true;
                if (gate) {
                    gate->StopWaitLastProcessing();
                }
            }
            m_evWaitStop.Set();
            std::shared_ptr<RepeatQueue> queue;
            {
                std::lock_guard<std::mutex> shared(m_sharedLock);
                queue = std::move(m_spRepeatQueue);
            }
            // Its thread ends now, whoever still holds the queue.
            if (queue) {
                queue->Stop();
            }
            queue.reset();

            Trace(false, L"Terminate pool threads begin");
            if (m_spPool) {
                m_spPool->CancelPendingJobs();
            }
            {
                TLock ecbLock(m_csEcb);
                for (EXTENSION_CONTROL_BLOCK* ecb : m_setEcb) {
                    SendCustomError(ecb, "500 ISAPI unload", 0, L"TerminateExtension");
                    DoneWithSession(ecb, L"TerminateExtension");
                }
                // Taken out: a job or the long poll that ends later finds it
                // gone and leaves it alone.
                m_setEcb.clear();
            }
            Trace(false, L"Terminate wait last begin");
            if (m_waitLastEventThread.joinable()) {
                m_waitLastEventThread.join();
            }
            Trace(false, L"Terminate wait last end");
        } VELIX_CATCH_ALL {
            Trace(true, L"TerminateExtension: an exception during the teardown");
        }
        IZEMTransportSink* gate = nullptr;
        {
            std::lock_guard<std::mutex> shared(m_sharedLock);
            gate = m_pIZEMTransportSink;
            m_pIZEMTransportSink = nullptr;
            m_slots.reset(); // the handle closes when the last job lets go
        }
        if (gate != nullptr) {
            gate->Release();
        }
        // Requests still waiting for a slot give up.
        m_evClosing.Set();
        m_evStop.Set();
        if (m_w3SvcWatchThread.joinable() && m_w3SvcWatchThread.get_id() != std::this_thread::get_id()) {
            watcher = std::move(m_w3SvcWatchThread);
        }
        pool = std::move(m_spPool);
    }
    // The watcher may itself be waiting for the lock in a call of its own:
    // it is awaited only once the lock is given up.
    if (watcher.joinable()) {
        watcher.join();
    }
    if (pool) {
        try {
            pool->WaitForJobsFinish(10000);
            pool->KillAllThreads();
        } VELIX_CATCH_ALL {
            Trace(true, L"TerminateExtension: the pool did not stop cleanly");
        }
        pool = SmartPtr<IThreadPool>();
    }
    Trace(false, L"Terminate pool threads end");
    Trace(false, L"TerminateExtension end");
    return TRUE;
}

} // namespace peltro
