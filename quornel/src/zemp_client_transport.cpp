// The packet client transport. Every path that sends goes through
// InternalSendTaskAsynchronous; every call of the owner's listener and every
// wait happens with m_lock released. Lock order: a request's lock, the HTTP
// transport's lock, then m_lock; so nothing here calls into the HTTP
// transport while it holds m_lock. A frame goes to the HTTP transport from
// the thread that makes it due (the owner's Push, a receive job's next
// frame) once m_lock is let go; the send pool serves the threads that
// decide under m_lock.

#include "quornel/zemp_client_transport.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <optional>
#include <type_traits>
#include <vector>

#include "ko/lock.h"
#include "platform/catch_all.h"
#include "platform/clock.h"
#include "platform/com_guid.h"
#include "platform/last_error.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"

namespace zemclienttransport {

namespace {

std::wstring GuidText(GUID const& id) { return qe::CGuid(id).toString(); }

char const* Bool(bool value) { return value ? "true" : "false"; }

template <class... A>
SmartPtr<IThreadJob> Job(CZempClientTransport* object, void (CZempClientTransport::*member)(A...),
                         std::type_identity_t<A>... args)
{
    return SmartPtr<IThreadJob>(new TThreadJob_MemberCall<CZempClientTransport, A...>(object, member, args...));
}

// A reply's body as it was when a composite took the reply over. The owner
// hears at once that the reply has been taken (and ends it, dropping its
// files), while the composite goes out only with the last awaited reply.
class CTakenBody final : public IZempStream {
public:
    explicit CTakenBody(std::vector<std::uint8_t> content) : m_content(std::move(content)) {}

    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override
    {
        std::size_t const n = std::min<std::size_t>(count, m_content.size() - m_pos);
        if (n != 0)
            std::memcpy(buffer, m_content.data() + m_pos, n);
        m_pos += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t Write(std::uint8_t const*, std::uint32_t) override { return 0; }
    std::uint64_t GetSize() override { return m_content.size(); }
    std::uint64_t GetPos() override { return m_pos; }
    void SetPos(std::uint64_t position) override { m_pos = std::min<std::size_t>(position, m_content.size()); }
    bool IsWriteable() override { return false; }
    bool IsValid() override { return true; }
    std::uint8_t* GetBuffer() override { return m_content.empty() ? nullptr : m_content.data(); }
    void Dispose() override {}

private:
    std::vector<std::uint8_t> m_content;
    std::size_t m_pos = 0;
};

// Reads the task's body whole into a body of its own.
void TakeBody(IZempTask& task)
{
    SmartPtr<IZempStream> const stream = task.GetStream();
    if (!stream)
        return;
    std::vector<std::uint8_t> content;
    std::uint64_t const size = stream->GetSize();
    std::uint64_t const from = stream->GetPos();
    if (size > from)
        content.reserve(static_cast<std::size_t>(size - from));
    std::vector<std::uint8_t> chunk(64 * 1024);
    while (std::uint32_t const got = stream->Read(chunk.data(), static_cast<std::uint32_t>(chunk.size())))
        content.insert(content.end(), chunk.begin(), chunk.begin() + got);
    task.SetStream(SmartPtr<IZempStream>(new CTakenBody(std::move(content))));
    stream->Dispose();
}

[[noreturn]] void ThrowNotOpen(char const* function)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::TransportNotOpen),
                                              QE_THROW_PLACE(function));
}

} // namespace

// ---------------------------------------------------------------- composites

void CZempClientTransport::CMultiTaskSender::RegisterPart(qe::CGuid const& compositeId, qe::CGuid const& partId)
{
    if (!m_mapPartToComposite.emplace(partId, compositeId).second)
        return;
    auto const it = m_mapComposites.find(compositeId);
    if (it != m_mapComposites.end())
        ++it->second.m_nRemaining;
    else
        m_mapComposites[compositeId].m_nRemaining = 1;
}

SmartPtr<IZempTask> CZempClientTransport::CMultiTaskSender::FormTask(SmartPtr<IZempTask> const& task)
{
    auto const part = m_mapPartToComposite.find(qe::CGuid(task->GetTaskId()));
    if (part == m_mapPartToComposite.end())
        return task;
    qe::CGuid const compositeId = part->second;
    m_mapPartToComposite.erase(part);
    auto const it = m_mapComposites.find(compositeId);
    if (it == m_mapComposites.end())
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::UnknownCompositeTask),
                                                  compositeId.toString(),
                                                  QE_THROW_PLACE("CZempClientTransport::CMultiTaskSender::FormTask"));
    Composite& composite = it->second;
    if (!composite.m_spMultiTask) {
        composite.m_spMultiTask = SmartPtr<IZempMultiTask>(new CZempMultiTask(m_pStreamFactory, ZEMP_VERSION));
        composite.m_spMultiTask->SetTaskId(compositeId.GetGuid());
        composite.m_spMultiTask->SetType(ZEMP_PACKET_MULTIREQUEST);
        composite.m_spMultiTask->SetCommandId(ZEMP_COMMAND_MESSAGE);
        composite.m_spMultiTask->SetDataType(ZEMP_DATA_NONE);
    }
    composite.m_spMultiTask->PushTask(task);
    if (--composite.m_nRemaining > 0)
        return nullptr;
    SmartPtr<IZempTask> const whole(composite.m_spMultiTask);
    m_mapComposites.erase(it);
    return whole;
}

void CZempClientTransport::CMultiTaskSender::RemoveSession(GUID const& sessionId)
{
    for (auto it = m_mapComposites.begin(); it != m_mapComposites.end();) {
        SmartPtr<IZempMultiTask> const multi = it->second.m_spMultiTask;
        if (!multi || multi->GetSessionId() != sessionId) {
            ++it;
            continue;
        }
        qe::CGuid const id(multi->GetTaskId());
        for (auto part = m_mapPartToComposite.begin(); part != m_mapPartToComposite.end();)
            part = part->second == id ? m_mapPartToComposite.erase(part) : std::next(part);
        it = m_mapComposites.erase(it);
    }
}

// ---------------------------------------------------------------- life

CZempClientTransport::CZempClientTransport(IZempListener* pListener,
                                           SmartPtr<IWinHttpRequestFactory> spWinHttpRequestFactory,
                                           SmartPtr<qe::ITraceService> trace, SmartPtr<qe::ITraceService> httpTrace,
                                           std::uint64_t maxSendingTasks, TickClock clock)
    : m_trace(std::move(trace)), m_nMaxSendingTasks(maxSendingTasks),
      m_spWinHttpRequestFactory(std::move(spWinHttpRequestFactory)), m_pListener(pListener),
      m_MultiTaskSender(pListener), m_httpTrace(std::move(httpTrace)), m_clock(std::move(clock))
{
    if (!m_pListener)
        qe::Guard::ThrowNullArgumentException(L"pListener",
                                              QE_THROW_PLACE("CZempClientTransport::CZempClientTransport"));
    if (!m_spWinHttpRequestFactory)
        qe::Guard::ThrowNullArgumentException(L"spWinHttpRequestFactory",
                                              QE_THROW_PLACE("CZempClientTransport::CZempClientTransport"));
}

CZempClientTransport::~CZempClientTransport()
{
    try {
        Close();
    } catch (std::exception const& e) {
        TraceA(qe::ITraceService::Exception, "[CZempClientTransport::~CZempClientTransport] exception: %s\n",
               e.what());
    } VELIX_CATCH_EVERYTHING {
        TraceA(qe::ITraceService::Exception, "[CZempClientTransport::~CZempClientTransport] Unknown exception\n");
    }
}

void CZempClientTransport::Trace(qe::ITraceService::_trc_category category, wchar_t const* format, ...)
{
    if (!m_trace)
        return;
    std::va_list args;
    va_start(args, format);
    m_trace->WriteTrace(category, format, args);
    va_end(args);
}

void CZempClientTransport::TraceA(qe::ITraceService::_trc_category category, char const* format, ...)
{
    if (!m_trace)
        return;
    std::va_list args;
    va_start(args, format);
    m_trace->WriteTrace(category, format, args);
    va_end(args);
}

std::uint64_t CZempClientTransport::Now() { return m_clock ? m_clock() : GetTickCount64(); }

void CZempClientTransport::Open(ZempTransportSettings const* pSettings)
{
    if (!pSettings)
        qe::Guard::ThrowNullArgumentException(L"pSettings", QE_THROW_PLACE("CZempClientTransport::Open"));
    Open(pSettings, SmartPtr<IAsyncClientTransport>(new CHttpClientTransport(
                        m_spWinHttpRequestFactory, pSettings->clientKind.c_str(), pSettings->server.c_str(),
                        pSettings->logon, pSettings->requestPath.c_str(), pSettings->httpMethod.c_str(), nullptr,
                        pSettings->secure, m_httpTrace)));
}

void CZempClientTransport::Open(ZempTransportSettings const* pSettings, SmartPtr<IAsyncClientTransport> http)
{
    if (!pSettings)
        qe::Guard::ThrowNullArgumentException(L"pSettings", QE_THROW_PLACE("CZempClientTransport::Open"));
    if (!http)
        qe::Guard::ThrowNullArgumentException(L"spHttpTransport", QE_THROW_PLACE("CZempClientTransport::Open"));
    std::unique_lock<std::mutex> serial(m_openClose);
    // Opened again: the earlier transport, threads and pools end first.
    if (m_threadWaitEvent.joinable() || m_threadPostponed.joinable()) {
        serial.unlock();
        Close();
        serial.lock();
    }

    std::exception_ptr failure;
    try {
        {
            TLock lock(m_lock);
            m_spHttpTransport = http;
            m_MaxTotalThreads = pSettings->m_MaxTotalThreads;
            m_MinIdleThreads = pSettings->m_MinIdleThreads;
            m_TimeExamination = pSettings->m_TimeExamination;
        }
        http->Open(this);
        Trace(qe::ITraceService::Information,
              L"InitTransport(): m_MaxTotalThreads(%d) m_MinIdleThreads(%d) m_TimeExamination(%d)",
              static_cast<int>(pSettings->m_MaxTotalThreads), static_cast<int>(pSettings->m_MinIdleThreads),
              static_cast<int>(pSettings->m_TimeExamination));
        m_evStop.ResetEvent();
        SmartPtr<IThreadPool> const sendPool = CreateNewThreadPool(static_cast<int>(pSettings->m_MaxTotalThreads),
                                                                   static_cast<int>(pSettings->m_MinIdleThreads));
        SmartPtr<IThreadPool> const receivePool = CreateNewThreadPool(
            static_cast<int>(pSettings->m_MaxTotalThreads), static_cast<int>(pSettings->m_MinIdleThreads));
        {
            TLock lock(m_lock);
            m_spSendPool = sendPool;
            m_spReceivePool = receivePool;
        }
        // Started without m_lock, so a Close after a failed start can join
        // whichever thread did start: none of them waits for the other.
        m_threadWaitEvent = std::thread(&CZempClientTransport::ThreadWaitEvent, this);
        m_threadPostponed = std::thread(&CZempClientTransport::ThreadPostponedTasks, this);
        m_bOpen.store(true);
    } VELIX_CATCH_ALL {
        failure = std::current_exception();
    }
    if (failure) {
        Trace(qe::ITraceService::Exception, L"CZempClientTransport::Open() failed");
        serial.unlock();
        Close();
        std::rethrow_exception(failure);
    }
}

void CZempClientTransport::Close()
{
    Trace(qe::ITraceService::Information, L"Begin CZempClientTransport::Close()");
    std::lock_guard<std::mutex> serial(m_openClose);
    std::map<qe::CGuid, std::list<THandle>> events;
    {
        TLock lock(m_lock);
        events.swap(m_mapSessionEvents);
    }
    for (auto& session : events) {
        for (auto& handle : session.second) {
            try {
                if (!SetEvent(handle.GetHandle()))
                    qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                                    QE_THROW_PLACE("CZempClientTransport::Close"));
            } catch (std::exception const& e) {
                TraceA(qe::ITraceService::Information, "CZempClientTransport::Close Exception: %s", e.what());
            } VELIX_CATCH_ALL {
                Trace(qe::ITraceService::Information, L"CZempClientTransport::Close Unknown exception");
            }
        }
    }
    try {
        SmartPtr<IAsyncClientTransport> http;
        SmartPtr<IThreadPool> sendPool;
        SmartPtr<IThreadPool> receivePool;
        {
            TLock lock(m_lock);
            m_bOpen.store(false);
            m_evStop.SetEvent();
            http = std::move(m_spHttpTransport);
            sendPool = std::move(m_spSendPool);
            receivePool = std::move(m_spReceivePool);
        }
        // Everything that waits runs without m_lock.
        if (http)
            http->Close();
        {
            // No direct sending starts once m_bOpen is false.
            std::unique_lock count(m_directLock);
            m_directDone.wait(count, [this] { return m_directSends == 0; });
        }
        if (m_threadWaitEvent.joinable())
            m_threadWaitEvent.join();
        if (m_threadPostponed.joinable())
            m_threadPostponed.join();
        for (auto* pool : {&sendPool, &receivePool}) {
            if (!*pool)
                continue;
            (*pool)->CancelPendingJobs();
            (*pool)->WaitForJobsFinish(-1);
            (*pool)->KillAllThreads();
        }
    } VELIX_CATCH_ALL {
        Trace(qe::ITraceService::Exception, L"CZempClientTransport::Close fail");
    }
    Trace(qe::ITraceService::Information, L"End CZempClientTransport::Close()");
}

// ---------------------------------------------------------------- sessions

void CZempClientTransport::SetSessionOptions(GUID const& sessionId, ClientTimeouts const& timeouts,
                                             std::vector<BYTE> const& serverCertificate, std::uint16_t remotePort)
{
    TLock lock(m_lock);
    SmartPtr<CSessionOptions>& options = m_mapSessions[qe::CGuid(sessionId)];
    if (!options)
        options = SmartPtr<CSessionOptions>(new CSessionOptions);
    options->m_Timeouts = timeouts;
    options->m_vecServerCertificate = serverCertificate;
    options->m_wRemotePort = remotePort;
}

void CZempClientTransport::StartPing(GUID const& sessionId)
{
    TLock lock(m_lock);
    auto const it = m_mapSessions.find(qe::CGuid(sessionId));
    if (it == m_mapSessions.end())
        return;
    it->second->m_bPingRequested = true;
    m_evWaitEvent.SetEvent();
}

void CZempClientTransport::StopPing(GUID const& sessionId)
{
    TLock lock(m_lock);
    m_mapSessions.erase(qe::CGuid(sessionId));
    m_MultiTaskSender.RemoveSession(sessionId);
}

void CZempClientTransport::SetSessionListener(THandle const& event, GUID const& sessionId)
{
    THandle copy(event);
    TLock lock(m_lock);
    m_mapSessionEvents[qe::CGuid(sessionId)].push_back(std::move(copy));
}

ClientTimeouts CZempClientTransport::GetSessionTimeouts(GUID const& sessionId)
{
    TLock lock(m_lock);
    auto const it = m_mapSessions.find(qe::CGuid(sessionId));
    return it == m_mapSessions.end() ? ClientTimeouts{} : it->second->m_Timeouts;
}

// ---------------------------------------------------------------- sending

SmartPtr<IZempTask> CZempClientTransport::CreateTask(GUID const& sessionId, GUID const& taskId,
                                                     SmartPtr<IZempStream> const& stream, std::uint16_t commandId,
                                                     std::uint16_t dataType)
{
    SmartPtr<IZempTask> const task(new CZempTask(stream, ZEMP_VERSION));
    task->SetType(ZEMP_PACKET_REQUEST);
    task->SetCommandId(commandId);
    task->SetDataType(dataType);
    task->SetSessionId(sessionId);
    task->SetTaskId(taskId);
    task->SetBodyFrameSize(static_cast<std::uint32_t>(GetSessionTimeouts(sessionId).transmissionBlockSize * 1024u));
    return task->IsValid() ? task : nullptr;
}

void CZempClientTransport::Push(GUID const& sessionId, GUID const& taskId, SmartPtr<IZempStream> const& stream,
                                std::uint16_t commandId, std::uint16_t dataType)
{
    try {
        if (!m_bOpen.load())
            ThrowNotOpen("CZempClientTransport::Push");
        SmartPtr<IZempTask> const task = CreateTask(sessionId, taskId, stream, commandId, dataType);
        if (!task)
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::TaskNotCreated),
                                                      QE_THROW_PLACE("CZempClientTransport::Push"));
        InternalSendTaskAsynchronous(task, true);
    } catch (std::exception const& e) {
        TraceA(qe::ITraceService::Exception, "[CZempClientTransport::Push] exception: %s\n", e.what());
        throw;
    } catch (...) {
        TraceA(qe::ITraceService::Exception, "[CZempClientTransport::Push] Unknown exception\n");
        throw;
    }
}

std::size_t CZempClientTransport::ActiveCountLocked()
{
    std::size_t active = 0;
    for (auto const& entry : m_mapSentTask)
        active += entry.second->HasStream() ? 1 : 0;
    return active;
}

std::size_t CZempClientTransport::ActiveTaskCount()
{
    TLock lock(m_lock);
    return ActiveCountLocked();
}

std::size_t CZempClientTransport::PendingTaskCount()
{
    TLock lock(m_lock);
    return m_queuePendingTasks.size();
}

void CZempClientTransport::ReportCompleted(std::vector<qe::CGuid> const& ids)
{
    for (auto const& id : ids)
        m_pListener->OnTaskComplete(id);
}

void CZempClientTransport::InternalSendTaskAsynchronous(SmartPtr<IZempTask> const& task, bool direct)
{
    if (!m_bOpen.load())
        ThrowNotOpen("CZempClientTransport::InternalSendTaskAsynchronous");
    bool part = false;
    {
        TLock lock(m_lock);
        part = m_MultiTaskSender.IsPart(qe::CGuid(task->GetTaskId()));
    }
    // Read before the owner is told the reply is taken, and without the
    // lock: the body may be a file that the owner removes once told.
    if (part)
        TakeBody(*task);
    SmartPtr<IZempTask> toSend;
    {
        TLock lock(m_lock);
        toSend = m_MultiTaskSender.FormTask(task);
    }
    // Outside the lock: the owner takes its own lock here.
    if (!toSend || toSend->GetType() == ZEMP_PACKET_MULTIREQUEST)
        m_pListener->OnTaskComplete(qe::CGuid(task->GetTaskId()));
    std::optional<SendJob> job;
    {
        TLock lock(m_lock);
        if (!toSend) {
            Trace(qe::ITraceService::Information,
                  L"CZempClientTransport::InternalSendTaskAsynchronous Composite task found for multi-event %s.",
                  GuidText(task->GetTaskId()).c_str());
            return;
        }
        // Pending tasks go first, so a newcomer never overtakes the queue.
        if (!toSend->HasStream() ||
            (m_queuePendingTasks.empty() && ActiveCountLocked() < m_nMaxSendingTasks)) {
            SendLocked(toSend, direct ? &job.emplace() : nullptr);
        } else {
            m_queuePendingTasks.push_back(toSend);
            Trace(qe::ITraceService::Information,
                  L"CZempClientTransport::InternalSendTaskAsynchronous Task %s sending pending",
                  GuidText(toSend->GetTaskId()).c_str());
        }
    }
    // A hand-off to the send pool costs a thread's wake-up on each frame;
    // the sending itself only starts the request, which goes on on the
    // HTTP session's threads.
    if (job)
        RunDirectSend(std::move(*job));
}

void CZempClientTransport::RunDirectSend(SendJob job)
{
    struct Done {
        CZempClientTransport& transport;
        ~Done()
        {
            std::lock_guard lock(transport.m_directLock);
            if (--transport.m_directSends == 0)
                transport.m_directDone.notify_all();
        }
    } const done{*this};
    ThreadSendTaskAsynchronous(std::move(job.task), std::move(job.transport), std::move(job.certificate),
                               job.timeouts, job.port);
}

void CZempClientTransport::SendLocked(SmartPtr<IZempTask> const& task, SendJob* direct)
{
    if (!m_bOpen.load() || !m_spSendPool || !m_spHttpTransport)
        ThrowNotOpen("CZempClientTransport::InternalSendTaskAsynchronous");
    GUID const sessionId = task->GetSessionId();
    ClientTimeouts timeouts;
    std::uint16_t port = kDefaultPort;
    std::vector<BYTE> certificate;
    auto const session = m_mapSessions.find(qe::CGuid(sessionId));
    if (session != m_mapSessions.end()) {
        timeouts = session->second->m_Timeouts;
        port = session->second->m_wRemotePort;
        if (task->GetCommandId() == ZEMP_COMMAND_OPEN_SESSION)
            certificate = session->second->m_vecServerCertificate;
    }
    qe::CGuid const key(task->IsCommandIdEmpty() ? sessionId : task->GetTaskId());
    m_mapSentTask[key] = task;
    if (direct) {
        *direct = SendJob{task, m_spHttpTransport, std::move(certificate), timeouts, port};
        std::lock_guard count(m_directLock);
        ++m_directSends;
        return;
    }
    m_jobsQueued.fetch_add(1);
    try {
        m_spSendPool->RunAnyJob(Job(this, &CZempClientTransport::ThreadSendTaskAsynchronous, task,
                                    m_spHttpTransport, std::move(certificate), timeouts, port));
    } catch (...) {
        m_mapSentTask.erase(key);
        throw;
    }
}

std::vector<qe::CGuid> CZempClientTransport::ReleasePendingTasksLocked()
{
    std::vector<qe::CGuid> composites;
    std::uint64_t const active = ActiveCountLocked();
    std::uint64_t const room = active < m_nMaxSendingTasks ? m_nMaxSendingTasks - active : 0;
    std::uint64_t const n = std::min<std::uint64_t>(m_queuePendingTasks.size(), room);
    for (std::uint64_t i = 0; i < n; ++i) {
        SmartPtr<IZempTask> const task = m_queuePendingTasks.front();
        m_queuePendingTasks.pop_front();
        // A queued task has been through the composites already.
        SendLocked(task);
        if (task->GetType() == ZEMP_PACKET_MULTIREQUEST)
            composites.emplace_back(task->GetTaskId());
    }
    return composites;
}

void CZempClientTransport::ThreadSendTaskAsynchronous(SmartPtr<IZempTask> task,
                                                      SmartPtr<IAsyncClientTransport> transport,
                                                      std::vector<BYTE> certificate, ClientTimeouts timeouts,
                                                      std::uint16_t port)
{
    try {
        SmartPtr<IZempFrame> const frame = task->CreateNextFrame();
        transport->Send(frame, certificate, timeouts, port);
        return;
    } catch (std::exception const& e) {
        TraceA(qe::ITraceService::Exception, "CZempClientTransport::ThreadSendTaskAsynchronous Exception: %s",
               e.what());
    } VELIX_CATCH_ALL {
        TraceA(qe::ITraceService::Exception, "CZempClientTransport::ThreadSendTaskAsynchronous Unknown error");
    }
    try {
        std::vector<std::uint8_t> header;
        task->CopyHeaderToBuffer(header, 0);
        SmartPtr<IZempFrame> const frame(new CZempFrame(header, ZEMP_VERSION));
        frame->SetBodyFrameSize(0);
        frame->SetFrameOffset(0);
        frame->SetErrorTask();
        OnFrameReceiveError(frame, kCannotConnect);
    } VELIX_CATCH_ALL {
        TraceA(qe::ITraceService::Exception, "CZempClientTransport::ThreadSendTaskAsynchronous Unknown error");
    }
}

// ---------------------------------------------------------------- threads

void CZempClientTransport::ThreadWaitEvent()
{
    HANDLE const handles[2] = {m_evStop.GetHandle(), m_evWaitEvent.GetHandle()};
    for (;;) {
        std::vector<qe::CGuid> sessions;
        {
            TLock lock(m_lock);
            // Reset before the walk: a StartPing during the sends below wakes the next pass.
            m_evWaitEvent.ResetEvent();
            for (auto const& entry : m_mapSessions)
                if (entry.second->m_bPingRequested)
                    sessions.push_back(entry.first);
        }
        bool pause = false;
        for (auto const& session : sessions) {
            try {
                GUID id{};
                if (FAILED(CoCreateGuid(&id)))
                    qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                                    QE_THROW_PLACE("CZempClientTransport::ThreadWaitEvent"));
                try {
                    SmartPtr<IZempTask> const task =
                        CreateTask(session.GetGuid(), id, nullptr, ZEMP_COMMAND_NONE, ZEMP_DATA_NONE);
                    if (!task)
                        qe::Guard::ThrowInvalidOperationException(
                            LoadResourceString(velix::msg::TaskNotCreated),
                            QE_THROW_PLACE("CZempClientTransport::ThreadWaitEvent"));
                    {
                        // The flag is cleared only when this very pass still
                        // sees the session asking; StopPing may have run.
                        TLock lock(m_lock);
                        auto const it = m_mapSessions.find(session);
                        if (it == m_mapSessions.end() || !it->second->m_bPingRequested)
                            continue;
                        InternalSendTaskAsynchronous(task);
                        it->second->m_bPingRequested = false;
                    }
                    Trace(qe::ITraceService::Information, L"ThreadWaitEvent sent WaitEvent to session %s",
                          session.toString().c_str());
                } catch (std::exception const& e) {
                    TraceA(qe::ITraceService::Exception, "Error sending the signal WaitEvent to session %ls: %s",
                           session.toString().c_str(), e.what());
                    pause = true;
                } VELIX_CATCH_ALL {
                    TraceA(qe::ITraceService::Exception, "Unknown error sending signal WaitEvent to session %ls",
                           session.toString().c_str());
                    pause = true;
                }
            } catch (std::exception const& e) {
                TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadWaitEvent Exception: %s",
                       e.what());
            } VELIX_CATCH_ALL {
                TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadWaitEvent Unknown exception");
            }
        }
        // A failed session keeps its flag; the pause is taken without the
        // lock and ends at once on the stop.
        if (pause) {
            if (WaitForSingleObjectEx(m_evStop.GetHandle(), kWaitEventPause, TRUE) == WAIT_OBJECT_0)
                return;
            m_evWaitEvent.SetEvent();
        }
        DWORD const result = WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, TRUE);
        if (result == WAIT_OBJECT_0)
            return;
        if (result == WAIT_FAILED)
            qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                            QE_THROW_PLACE("CZempClientTransport::ThreadWaitEvent"));
    }
}

void CZempClientTransport::RecheckPostponedTasks() { m_evPostponed.SetEvent(); }

void CZempClientTransport::ThreadPostponedTasks()
{
    HANDLE const handles[2] = {m_evStop.GetHandle(), m_evPostponed.GetHandle()};
    for (;;) {
        std::uint32_t wait = 0xFFFFFFFFu;
        std::vector<SmartPtr<IZempTask>> due;
        {
            TLock lock(m_lock);
            m_evPostponed.ResetEvent();
            std::uint64_t const now = Now();
            for (auto it = m_listPostponedTasks.begin(); it != m_listPostponedTasks.end();) {
                if (now < it->due) {
                    std::uint64_t const left = it->due - now;
                    wait = std::min<std::uint64_t>(wait, static_cast<std::uint32_t>(left));
                    ++it;
                    continue;
                }
                due.push_back(it->task);
                it = m_listPostponedTasks.erase(it);
            }
        }
        for (auto const& task : due) {
            try {
                InternalSendTaskAsynchronous(task);
            } catch (std::exception const& e) {
                TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadPostponedTasks Exception: %s",
                       e.what());
                // Tried again in the next pass.
                TLock lock(m_lock);
                m_listPostponedTasks.push_back({Now(), task});
                wait = std::min<std::uint32_t>(wait, kWaitEventPause);
            } VELIX_CATCH_ALL {
                TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadPostponedTasks Unknown exception");
                TLock lock(m_lock);
                m_listPostponedTasks.push_back({Now(), task});
                wait = std::min<std::uint32_t>(wait, kWaitEventPause);
            }
        }
        m_postponedWait.store(wait);
        m_postponedPasses.fetch_add(1);
        DWORD const result = WaitForMultipleObjectsEx(2, handles, FALSE, wait, TRUE);
        if (result == WAIT_OBJECT_0)
            return;
        if (result == WAIT_FAILED)
            qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                            QE_THROW_PLACE("CZempClientTransport::ThreadPostponedTasks"));
    }
}

// ---------------------------------------------------------------- receiving

void CZempClientTransport::QueueReceiveJob(SmartPtr<IThreadJob> const& job)
{
    SmartPtr<IThreadPool> pool;
    {
        TLock lock(m_lock);
        pool = m_spReceivePool;
    }
    if (!pool) {
        Trace(qe::ITraceService::Information, L"CZempClientTransport The transport is closed; a result is dropped");
        return;
    }
    m_jobsQueued.fetch_add(1);
    pool->RunAnyJob(job);
}

bool CZempClientTransport::WaitForIdle(std::uint32_t milliseconds)
{
    SmartPtr<IThreadPool> sendPool;
    SmartPtr<IThreadPool> receivePool;
    {
        TLock lock(m_lock);
        sendPool = m_spSendPool;
        receivePool = m_spReceivePool;
    }
    if (!sendPool || !receivePool)
        return true;
    std::uint64_t const deadline = GetTickCount64() + milliseconds;
    // A job is only queued by a running one (or a caller), so both pools
    // idle with no job queued meanwhile means nothing is left to run.
    for (;;) {
        std::uint64_t const before = m_jobsQueued.load();
        std::uint64_t const now = GetTickCount64();
        int const left = now < deadline ? static_cast<int>(deadline - now) : 0;
        if (sendPool->WaitForJobsFinish(left) && receivePool->WaitForJobsFinish(left) &&
            m_jobsQueued.load() == before)
            return true;
        if (GetTickCount64() >= deadline)
            return false;
    }
}

void CZempClientTransport::OnFrameReceiveError(SmartPtr<IZempFrame> const& frame, std::uint32_t error)
{
    QueueReceiveJob(Job(this, &CZempClientTransport::ThreadFrameReceiveError, frame, error));
}

void CZempClientTransport::OnFrameReceived(SmartPtr<IZempFrame> const& frame)
{
    QueueReceiveJob(Job(this, &CZempClientTransport::ThreadFrameReceiver, frame));
}

void CZempClientTransport::OnSessionStrictClose(GUID const& sessionId)
{
    QueueReceiveJob(Job(this, &CZempClientTransport::SessionStrictClose, GUID(sessionId)));
}

SmartPtr<IZempTask> CZempClientTransport::CreateReceiveTask(SmartPtr<IZempFrame> const& frame)
{
    std::uint16_t const type = frame->GetType();
    if (type == ZEMP_PACKET_MULTIEVENT || type == ZEMP_PACKET_MULTIRESPONSE)
        return SmartPtr<IZempTask>(new CZempMultiTask(m_pListener, ZEMP_VERSION));
    return SmartPtr<IZempTask>(new CZempTask(m_pListener->CreateReceiveStream(), ZEMP_VERSION));
}

void CZempClientTransport::ThreadFrameReceiver(SmartPtr<IZempFrame> frame)
{
    try {
        bool const ping = frame->IsCommandIdEmpty() || frame->GetType() == ZEMP_PACKET_EVENT ||
                          frame->GetType() == ZEMP_PACKET_MULTIEVENT;
        SmartPtr<IZempTask> sent;
        SmartPtr<IZempTask> received;
        {
            TLock lock(m_lock);
            if (ping) {
                auto const it = m_mapSentTask.find(qe::CGuid(frame->GetSessionId()));
                if (it == m_mapSentTask.end()) {
                    Trace(qe::ITraceService::Exception,
                          L"CZempClientTransport::ThreadFrameReceiver Appropriate ping task not found in "
                          L"m_mapSentTask for SessionId = %s",
                          GuidText(frame->GetSessionId()).c_str());
                    return;
                }
                sent = it->second;
                sent->SetTaskId(frame->GetTaskId());
                m_mapSentTask.erase(it);
            } else {
                auto const it = m_mapSentTask.find(qe::CGuid(frame->GetTaskId()));
                if (it == m_mapSentTask.end()) {
                    Trace(qe::ITraceService::Exception,
                          L"CZempClientTransport::ThreadFrameReceiver Appropriate task not found in m_mapSentTask "
                          L"for TaskId = %s",
                          GuidText(frame->GetTaskId()).c_str());
                    return;
                }
                sent = it->second;
                m_mapSentTask.erase(it);
            }
            auto const part = m_mapReceivedTask.find(qe::CGuid(frame->GetTaskId()));
            if (part != m_mapReceivedTask.end()) {
                received = part->second;
                m_mapReceivedTask.erase(part);
            }
        }

        if (!frame->IsValid() || frame->IsErrorTask() || sent->GetSessionId() != frame->GetSessionId()) {
            TraceA(qe::ITraceService::Exception,
                   "CZempClientTransport::ThreadFrameReceiver Request processing completed with error IsValid(%s) "
                   "IsErrorTask(%s) SessionId(%ls) TaskId(%ls)",
                   Bool(frame->IsValid()), Bool(frame->IsErrorTask()), GuidText(frame->GetSessionId()).c_str(),
                   GuidText(frame->GetTaskId()).c_str());
            m_pListener->ProcessTaskError(sent, kFrameNotAccepted);
            return;
        }

        auto const releaseBody = [&] {
            std::vector<qe::CGuid> composites;
            if (sent->HasStream()) {
                TLock lock(m_lock);
                // Closed first, so the place it held is free for the pending ones.
                sent->CloseStream();
                composites = ReleasePendingTasksLocked();
            }
            ReportCompleted(composites);
        };

        std::uint16_t const type = frame->GetType();
        switch (type) {
        case ZEMP_PACKET_EVENT:
        case ZEMP_PACKET_RESPONSE:
        case ZEMP_PACKET_MULTIEVENT:
        case ZEMP_PACKET_MULTIRESPONSE: {
            releaseBody();
            try {
                // The frames of one answer must follow each other without a
                // gap or an overlap, and all carry the same full size.
                std::uint64_t const joined = received ? received->GetFrameOffset() : 0;
                if (frame->GetFrameOffset() != joined)
                    qe::Guard::ThrowInvalidOperationException(
                        FormatResourceMessage(velix::msg::FrameOffsetDoesNotContinue, frame->GetFrameOffset(), joined),
                        QE_THROW_PLACE("CZempClientTransport::ThreadFrameReceiver"));
                if (received && frame->GetBodyFullSize() != received->GetBodyFullSize())
                    qe::Guard::ThrowInvalidOperationException(
                        FormatResourceMessage(velix::msg::FrameFullSizeChanged, frame->GetBodyFullSize(),
                                              received->GetBodyFullSize()),
                        QE_THROW_PLACE("CZempClientTransport::ThreadFrameReceiver"));
                if (!received)
                    received = CreateReceiveTask(frame);
                received->AppendFrame(frame);
            } catch (std::exception const& e) {
                TraceA(qe::ITraceService::Exception, "CZempClientTransport::ThreadFrameReceiverException: %s",
                       e.what());
                frame->SetErrorTask();
                m_pListener->ProcessTaskError(frame, 0);
                throw;
            } VELIX_CATCH_ALL {
                TraceA(qe::ITraceService::Exception,
                       "CZempClientTransport::ThreadFrameReceiver The call spReceivedTask->AppendBody() completed "
                       "with error");
                frame->SetErrorTask();
                m_pListener->ProcessTaskError(frame, 0);
                throw;
            }
            if (frame->IsLastFrame()) {
                ProcessReceiveTask(sent, received);
                if (ping)
                    StartPing(sent->GetSessionId());
            } else {
                {
                    TLock lock(m_lock);
                    m_mapReceivedTask[qe::CGuid(received->GetTaskId())] = received;
                }
                sent->SetType(ZEMP_PACKET_FRAMEREQUEST);
                InternalSendTaskAsynchronous(sent, true);
            }
            break;
        }
        case ZEMP_PACKET_NEEDTIME: {
            releaseBody();
            sent->SetType(ZEMP_PACKET_ISREADY);
            TLock lock(m_lock);
            m_listPostponedTasks.push_back({Now() + m_TimeExamination, sent});
            m_evPostponed.SetEvent();
            break;
        }
        case ZEMP_PACKET_FRAMERESPONSE:
            InternalSendTaskAsynchronous(sent, true);
            break;
        default:
            Trace(qe::ITraceService::Exception,
                  L"CZempClientTransport::ThreadFrameReceiver The server sent an unexpected packet type = %u",
                  static_cast<unsigned>(type));
            sent->SetErrorTask();
            m_pListener->ProcessTaskError(sent, 0);
            break;
        }
    } catch (std::exception const& e) {
        TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadFrameReceiver Exception: %s", e.what());
    } VELIX_CATCH_ALL {
        TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadFrameReceiver Unknown exception");
    }
}

void CZempClientTransport::ProcessReceiveTask(SmartPtr<IZempTask> const& sentTask,
                                              SmartPtr<IZempTask> const& receivedTask)
{
    std::uint16_t const type = receivedTask->GetType();
    if (type == ZEMP_PACKET_MULTIEVENT) {
        SmartPtr<IZempMultiTask> const multi(receivedTask);
        std::vector<SmartPtr<IZempTask>> parts;
        {
            TLock lock(m_lock);
            qe::CGuid const compositeId(multi->GetTaskId());
            while (SmartPtr<IZempTask> part = multi->PopTask()) {
                m_MultiTaskSender.RegisterPart(compositeId, qe::CGuid(part->GetTaskId()));
                Trace(qe::ITraceService::Information,
                      L"[CZempClientTransport::ProcessReceiveTask] Unpack from multitask (partId=%s)",
                      GuidText(part->GetTaskId()).c_str());
                parts.push_back(std::move(part));
            }
        }
        for (auto const& part : parts)
            m_pListener->ProcessReceiveTask(sentTask, part);
        return;
    }
    if (type == ZEMP_PACKET_MULTIRESPONSE) {
        SmartPtr<IZempMultiTask> const sentMulti(sentTask);
        SmartPtr<IZempMultiTask> const receivedMulti(receivedTask);
        SmartPtr<IZempTask> sentPart = sentMulti->PopTask();
        SmartPtr<IZempTask> receivedPart = receivedMulti->PopTask();
        while (sentPart || receivedPart) {
            m_pListener->ProcessReceiveTask(sentPart ? sentPart : SmartPtr<IZempTask>(sentMulti),
                                            receivedPart ? receivedPart : SmartPtr<IZempTask>(receivedMulti));
            if (receivedPart)
                Trace(qe::ITraceService::Information,
                      L"[CZempClientTransport::ProcessReceiveTask] Unpack from multitask (partId=%s)",
                      GuidText(receivedPart->GetTaskId()).c_str());
            sentPart = sentMulti->PopTask();
            receivedPart = receivedMulti->PopTask();
        }
        return;
    }
    m_pListener->ProcessReceiveTask(sentTask, receivedTask);
}

void CZempClientTransport::ThreadFrameReceiveError(SmartPtr<IZempFrame> frame, std::uint32_t error)
{
    try {
        {
            TLock lock(m_lock);
            auto const it = m_mapSentTask.find(qe::CGuid(frame->GetTaskId()));
            if (it != m_mapSentTask.end())
                m_mapSentTask.erase(it);
            else
                Trace(qe::ITraceService::Exception,
                      L"CZempClientTransport::ThreadFrameReceiveError Task not found in m_mapSentTask [TaskId=%s]",
                      GuidText(frame->GetTaskId()).c_str());
        }
        m_pListener->ProcessTaskError(frame, error);
    } catch (std::exception const& e) {
        TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadFrameReceiveError Exception: %s",
               e.what());
    } VELIX_CATCH_ALL {
        TraceA(qe::ITraceService::Information, "CZempClientTransport::ThreadFrameReceiveError Unknown exception");
    }
}

void CZempClientTransport::SessionStrictClose(GUID sessionId)
{
    // The HTTP transport reports a strict close once the session's last
    // outstanding request has ended, so none of its requests is left to
    // reset, and other sessions' requests are not this session's business.
    std::list<THandle> handles;
    {
        TLock lock(m_lock);
        auto const it = m_mapSessionEvents.find(qe::CGuid(sessionId));
        if (it == m_mapSessionEvents.end())
            return;
        handles.swap(it->second);
        m_mapSessionEvents.erase(it);
    }
    Trace(qe::ITraceService::Information, L"CZempClientTransport::SessionStrictClose session %s closed",
          GuidText(sessionId).c_str());
    for (auto& handle : handles) {
        try {
            if (!SetEvent(handle.GetHandle()))
                qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                                QE_THROW_PLACE("CZempClientTransport::SessionStrictClose"));
        } catch (std::exception const& e) {
            TraceA(qe::ITraceService::Information, "CZempClientTransport::SessionStrictClose Exception: %s",
                   e.what());
        } VELIX_CATCH_ALL {
            TraceA(qe::ITraceService::Information, "CZempClientTransport::SessionStrictClose Unknown exception");
        }
    }
}

} // namespace zemclienttransport
