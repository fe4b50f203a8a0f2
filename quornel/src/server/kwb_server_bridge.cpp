#include "quornel/server/kwb_server.h"

#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "platform/catch_all.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "qe/async_delete_file_service.h"
#include "quornel/channel_factory.h"
#include "quornel/communication_manager.h"
#include "quornel/convert_message_reply_channel.h"
#include "quornel/converter_messages.h"
#include "quornel/envelope_namespace.h"
#include "quornel/guid_key.h"
#include "quornel/message_ids.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/request_channel.h"
#include "quornel/server/handle_smart_ptr.h"

namespace velix::network {

namespace {

using velix::messaging::HeaderKey;
using velix::messaging::IMessage;

char const kOpenPort[] = "velix::network::CHttpServerKWBService::CKWBBridge::OpenPort";
char const kSendReply[] = "velix::network::CHttpServerKWBService::CKWBBridge::SendReply";
char const kSend[] = "velix::network::CHttpServerKWBService::CKWBBridge::Send";
char const kOnRequest[] = "velix::network::CHttpServerKWBService::CKWBBridge::OnRequest";
char const kCheckState[] = "velix::network::CHttpServerChannelListener::CheckStateForThrowException";
char const kPop[] = "velix::network::CHttpServerChannelListener::PopRequestMessage";
char const kPortStart[] = "velix::network::CZempPacketServerPort::CZempPacketServerPort";

// Requests the server drops unanswered (their port closed, the service
// disposed) fail the client's HTTP request with this code.
constexpr DWORD kRequestAborted = 1235;    // ERROR_REQUEST_ABORTED
constexpr DWORD kInvalidData = 13;         // ERROR_INVALID_DATA
constexpr DWORD kInvalidClientAnswer = 12152; // ERROR_WINHTTP_INVALID_SERVER_RESPONSE

std::vector<BYTE> ReadAll(SmartPtr<velix::data::IReadStream> const& stream)
{
    std::vector<BYTE> bytes;
    BYTE buffer[65536];
    for (;;) {
        std::uint64_t const got = stream->Read(buffer, sizeof buffer);
        if (got == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// Two ports of the same name, whatever their instance ids and numbers.
bool SameName(CEndpointPort const& a, CEndpointPort const& b)
{
    CEndpointPort const left(a.GetName(), 0, L"");
    CEndpointPort const right(b.GetName(), 0, L"");
    return !(left < right) && !(right < left);
}

void TraceError(qe::CTraceObject const& trace, char const* context)
{
    try {
        throw;
    } catch (std::exception const& e) {
        trace.WriteTraceEx(context, e);
    } VELIX_CATCH_ALL {
        trace.WriteTrace(qe::ITraceService::Exception, "%s Exception\n%s\n", context, "unknown exception");
    }
}

class CKWBServerBridge;

// The listener of one open port: requests routed to the port wait here, in
// arrival order, until an acceptor takes each out as a reply channel.
class CHttpServerChannelListener final : public CCommunicationObject<IReplyChannelListener>,
                                         public qe::IDisposable,
                                         public CAsyncOperation {
public:
    CHttpServerChannelListener(SmartPtr<qe::IServiceLocator> const& spLocator, CKWBServerBridge* pBridge);

    SmartPtr<IReplyChannel> AcceptChannel() override { return EndAcceptChannel(BeginAcceptChannel()); }
    SmartPtr<IAsyncHandle> BeginAcceptChannel() override
    {
        return BeginAcceptChannel(AsyncCallback(), SmartPtr<SmartPtrObj>());
    }
    SmartPtr<IAsyncHandle> BeginAcceptChannel(AsyncCallback const& callback,
                                              SmartPtr<SmartPtrObj> const& state) override
    {
        TLock lock(GetLock());
        // A closed listener accepts again, one whose port closed never: an
        // acceptor coming back after the close gets the abort error at once.
        if (!m_disposed)
            m_closed = false;
        return BeginOperation(callback, state);
    }
    SmartPtr<IReplyChannel> EndAcceptChannel(SmartPtr<IAsyncHandle> const& spAsyncHandle) override;

    // False when the listener is closed: the caller then answers the request.
    bool Push(std::wstring const& taskId, qe::CGuid const& session, SmartPtr<IMessage> const& spRequest)
    {
        {
            TLock lock(GetLock());
            if (m_closed || m_disposed)
                return false;
            m_queue.push_back(Queued{taskId, session, spRequest});
            if (m_queue.size() == 1)
                SetCompleted();
        }
        m_invoker.Invoke();
        return true;
    }

    // Drops what waits, then lets go of the locator and the bridge. Marked
    // disposed before the queue closes: an acceptor coming back in between
    // would otherwise open the listener again and wait for ever.
    void Dispose() override
    {
        {
            TLock lock(GetLock());
            m_disposed = true;
        }
        CloseQueue();
        SmartPtr<SmartPtrObj> hold;
        TLock lock(GetLock());
        m_spLocator = SmartPtr<qe::IServiceLocator>();
        hold = std::move(m_spBridgeHold);
        lock.Unlock();
    }

protected:
    void OnClose() override { CloseQueue(); }
    void OnCloseIfOpened() override { CloseQueue(); }

private:
    struct Queued {
        std::wstring taskId;
        qe::CGuid session;
        SmartPtr<IMessage> request;
    };

    void CloseQueue();

    qe::CTraceObject m_trace;
    bool m_closed = false;
    bool m_disposed = false;
    std::deque<Queued> m_queue;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    CKWBServerBridge* const m_pBridge;
    SmartPtr<SmartPtrObj> m_spBridgeHold;
};

// The reply channel of one request a client sent. Closed before it replied,
// it ends the client's exchange at once with the abort the front answers an
// unanswered request with; the client would otherwise wait for its own
// time-out. Until it has replied it keeps the bridge that holds its request.
class CHttpServerReplyChannel final : public CHttpClientReplyChannel {
public:
    CHttpServerReplyChannel(std::wstring const& taskId, SmartPtr<IMessage> const& spRequest,
                            SmartPtr<qe::IServiceLocator> const& spLocator, CKWBServerBridge* pBridge,
                            SmartPtr<SmartPtrObj> bridgeHold, qe::CGuid const& session);

    using CHttpClientReplyChannel::BeginReply;
    SmartPtr<IAsyncHandle> BeginReply(SmartPtr<IMessage> const& spReply, AsyncCallback const& callback,
                                      SmartPtr<SmartPtrObj> const& state) override;

    void Close() override;
    void CloseStrict() override;
    void CloseIfOpened() override;

private:
    // Lets go of the bridge once the request has its answer.
    void Release();
    void AbandonIfClosed();

    std::wstring const m_serverTaskId;
    CKWBServerBridge* const m_pBridge;
    SmartPtr<SmartPtrObj> m_spBridgeHold;
};

// The session factories: the agent's factory over the bridge's transport
// face, which also keeps the bridge alive for as long as a session holds it.
class CHttpServerChannelFactory final : public CHttpClientChannelFactory {
public:
    CHttpServerChannelFactory(CSessionParameters const& parameters, zemclienttransport::IKWBClientTransport* pTransport,
                              SmartPtr<qe::IServiceLocator> const& spLocator, SmartPtr<SmartPtrObj> hold)
        : CHttpClientChannelFactory(parameters, pTransport, spLocator), m_hold(std::move(hold))
    {
    }

private:
    SmartPtr<SmartPtrObj> m_hold;
};

// Both faces of the server's KWB service and the packet layer's sink. To the
// channels it shows the face of a client transport: a reply goes out as the
// one answer of its request's packet, a server request as an event for the
// client's poll.
class CKWBServerBridge final : public IKWBListener,
                               public IKWBRequestFactory,
                               public qe::IDisposable,
                               public zemclienttransport::IKWBClientTransport,
                               public server::IZempServerSink {
public:
    explicit CKWBServerBridge(SmartPtr<qe::IServiceLocator> const& spLocator)
        : m_trace(spLocator, nullptr), m_spLocator(spLocator)
    {
    }

    ~CKWBServerBridge() override
    {
        try {
            Dispose();
        } VELIX_CATCH_EVERYTHING {
        }
    }

    void Attach(std::unique_ptr<IKWBPacketPort> port) { m_port = std::move(port); }

    // ------------------------------------------------------------ listener

    SmartPtr<IReplyChannelListener> OpenPort(CEndpointPort const& port) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_disposed)
            qe::Guard::ThrowNullPointerException(L"m_spLocator", QE_THROW_PLACE(kOpenPort));
        if (m_ports.count(port) != 0)
            qe::Guard::ThrowArgumentException(L"port", LoadResourceString(velix::msg::PortAlreadyOpen),
                                              QE_THROW_PLACE(kOpenPort));
        SmartPtr<CHttpServerChannelListener> const listener(new CHttpServerChannelListener(m_spLocator, this));
        m_ports.emplace(port, listener);
        return SmartPtr<IReplyChannelListener>(listener.get());
    }

    void ClosePort(CEndpointPort const& port) override
    {
        SmartPtr<CHttpServerChannelListener> listener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const found = m_ports.find(port);
            if (found == m_ports.end())
                return;
            listener = std::move(found->second);
            m_ports.erase(found);
        }
        Shut(listener);
    }

    void TerminateZempSession(qe::CGuid const& zempSession) override
    {
        if (!m_port->TerminateSession(zempSession))
            m_trace.WriteTrace(qe::ITraceService::Information,
                               "[velix::network::CHttpServerKWBService::CKWBBridge::TerminateZempSession] no session "
                               "%ls\n",
                               zempSession.toString().c_str());
    }

    // ------------------------------------------------------------ request factory

    SmartPtr<IRequestChannelFactory> CreateRequestChannelFactory(CSessionParameters const& parameters) override
    {
        std::uint64_t const limit = static_cast<std::uint32_t>(
            CHttpClientRequestChannel::WaitLimitOf(parameters.GetCommunicationTimeout()));
        SmartPtr<qe::IServiceLocator> locator;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            *m_limits.Insert(CGuidKey(parameters.GetSessionGuid()), limit).first = limit;
            locator = m_spLocator;
        }
        return SmartPtr<IRequestChannelFactory>(new CHttpServerChannelFactory(
            parameters, this, locator, SmartPtr<SmartPtrObj>(static_cast<IKWBListener*>(this))));
    }

    // ------------------------------------------------------------ packet layer's sink

    void OnRequest(qe::CGuid const& session, server::CZempCaller caller, std::uint16_t commandId,
                   std::vector<BYTE> body, SmartPtr<server::IZempReply> reply) override
    {
        try {
            Route(session, std::move(caller), commandId, body, reply);
        } VELIX_CATCH_ALL {
            // The packet layer's thread: nothing may leave here, and the
            // client must not wait for an answer that will not come.
            TraceError(m_trace, "[velix::network::CHttpServerKWBService::CKWBBridge::OnRequest]");
            reply->Fail(kInvalidData);
        }
    }

    void OnSessionLost(qe::CGuid const& session) override
    {
        // Called with no lock of the packet layer held, and none taken here:
        // the manager closes the session, which reaches back into this bridge.
        try {
            SmartPtr<qe::IServiceLocator> const locator = Locator();
            if (!locator)
                return;
            SmartPtr<ICommunicationManager> const manager =
                locator->Get<ICommunicationManagerService>()->GetCommunicationManager();
            SmartPtr<IKWBConnectionEvent>(manager)->OnConnectionEvent(session);
        } VELIX_CATCH_ALL {
            TraceError(m_trace, "[velix::network::CHttpServerKWBService::CKWBBridge::OnSessionLost]");
        }
    }

    void OnSessionEnded(qe::CGuid const& session) override
    {
        std::vector<HANDLE> events;
        std::vector<SmartPtr<server::IZempReply>> replies;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const range = m_sessionEvents.equal_range(session);
            for (auto it = range.first; it != range.second; ++it)
                events.push_back(it->second);
            m_sessionEvents.erase(range.first, range.second);
            m_limits.Erase(CGuidKey(session));
            for (auto it = m_tasks.begin(); it != m_tasks.end();) {
                if (it->second.session == session) {
                    replies.push_back(std::move(it->second.reply));
                    it = m_tasks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        Signal(events);
    }

    // ------------------------------------------------------------ the channels' transport

    void Send(SmartPtr<velix::data::IReadStream> const& spStream,
              SmartPtr<ITransportRequestChannel> const& spChannel, std::uint16_t) override
    {
        qe::CGuid const session = spChannel->GetSessionId();
        std::uint64_t limit = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (std::uint64_t const* const found = m_limits.Find(CGuidKey(session)))
                limit = *found;
        }
        SmartPtr<ITransportRequestChannel> channel = spChannel;
        DWORD const error = m_port->QueueEvent(
            session, ReadAll(spStream),
            [this, channel](DWORD code, std::vector<BYTE> answer) { Answered(channel, code, answer); }, limit);
        if (error != 0)
            qe::Guard::ThrowTransportException(error, QE_THROW_PLACE(kSend));
    }

    void SendReply(std::wstring const& taskId, SmartPtr<velix::data::IReadStream> const& spStream,
                   SmartPtr<ITransportReplyChannel> const& spChannel, std::uint16_t commandId) override
    {
        SmartPtr<server::IZempReply> reply;
        std::uint16_t requestCommand = kCommandOther;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const found = m_tasks.find(taskId);
            if (found != m_tasks.end()) {
                reply = std::move(found->second.reply);
                requestCommand = found->second.command;
                m_tasks.erase(found);
            }
        }
        // A reply's action is the request's with ".Response" after it, which
        // maps to 15: the answer to an OpenSession or CloseSession keeps the
        // request's command, so that the packet layer ends a closed session.
        if (requestCommand == kCommandOpenSession || requestCommand == kCommandCloseSession)
            commandId = requestCommand;
        if (!reply)
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::RequestAlreadyAnswered),
                                                      QE_THROW_PLACE(kSendReply));
        // The channel completes once the client has the reply's last frame,
        // or fails when it never fetches it or its session ends first.
        // The done may come after this bridge is gone: it holds what it uses.
        SmartPtr<ITransportReplyChannel> const channel = spChannel;
        qe::CTraceObject const trace = m_trace;
        bool const taken = reply->Reply(ReadAll(spStream), commandId, [channel, trace](DWORD error) {
            try {
                if (error != 0)
                    channel->OnError(error);
                else
                    channel->OnComplete();
            } VELIX_CATCH_ALL {
                TraceError(trace, "[velix::network::CHttpServerKWBService::CKWBBridge::SendReply] done");
            }
        });
        if (!taken)
            spChannel->OnError(server::ZEMP_SERVER_ERROR_CONNECTION);
    }

    void SetSessionOptions(qe::CGuid const&, zemclienttransport::ClientTimeouts const&,
                           std::vector<std::uint8_t> const&, std::uint16_t) override
    {
    }
    // The client keeps its session alive by polling; the server pings nobody.
    void StartPing(qe::CGuid const&) override {}
    void StopPing(qe::CGuid const&) override {}

    void SetSessionListener(HANDLE event, qe::CGuid const& sessionGuid) override
    {
        HANDLE duplicate = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                               DUPLICATE_SAME_ACCESS))
            qe::Guard::ThrowSystemException(static_cast<int>(::GetLastError()),
                                            QE_THROW_PLACE("velix::network::CHttpServerKWBService::CKWBBridge::"
                                                           "SetSessionListener"));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessionEvents.emplace(sessionGuid, duplicate);
        }
        // Filed first and checked after: a session that ended meanwhile is
        // signalled here or by OnSessionEnded, never by neither.
        if (!IsDisposed() && m_port->HasSession(sessionGuid))
            return;
        std::vector<HANDLE> events;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const range = m_sessionEvents.equal_range(sessionGuid);
            for (auto it = range.first; it != range.second; ++it)
                events.push_back(it->second);
            m_sessionEvents.erase(range.first, range.second);
        }
        Signal(events);
    }

    SmartPtr<zemclienttransport::IKWBClientListener> GetListener() override
    {
        return SmartPtr<zemclienttransport::IKWBClientListener>();
    }

    zemclienttransport::CKWBTransportContext GetTransport() override
    {
        zemclienttransport::CKWBTransportContext context;
        context.m_pTransport = this;
        context.m_spLocator = Locator();
        return context;
    }

    // ------------------------------------------------------------ life

    void Dispose() override
    {
        std::map<CEndpointPort, SmartPtr<CHttpServerChannelListener>> ports;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_disposed)
                return;
            m_disposed = true;
            ports.swap(m_ports);
        }
        for (auto& [port, listener] : ports)
            Shut(listener);
        // Fails every waiting event (their channels hear it) and drops every
        // session (their events are signalled) before it returns.
        if (m_port)
            m_port->Dispose();
        std::map<std::wstring, Task> tasks;
        std::vector<HANDLE> events;
        SmartPtr<qe::IServiceLocator> locator;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            tasks.swap(m_tasks);
            for (auto& [session, event] : m_sessionEvents)
                events.push_back(event);
            m_sessionEvents.clear();
            locator = std::move(m_spLocator);
        }
        for (auto& [id, task] : tasks)
            task.reply->Fail(kRequestAborted);
        Signal(events);
    }

    // A queued request that nobody will accept or answer any more.
    void DropTask(std::wstring const& taskId, DWORD code = kRequestAborted)
    {
        SmartPtr<server::IZempReply> reply;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const found = m_tasks.find(taskId);
            if (found == m_tasks.end())
                return;
            reply = std::move(found->second.reply);
            m_tasks.erase(found);
        }
        reply->Fail(code);
    }

private:
    struct Task {
        qe::CGuid session;
        SmartPtr<server::IZempReply> reply;
        std::uint16_t command = kCommandOther;
    };

    bool IsDisposed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_disposed;
    }

    SmartPtr<qe::IServiceLocator> Locator()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_spLocator;
    }

    SmartPtr<ICommunicationManagerEnvironment> Environment()
    {
        SmartPtr<qe::IServiceLocator> const locator = Locator();
        if (!locator)
            qe::Guard::ThrowNullPointerException(L"m_spLocator", QE_THROW_PLACE(kOnRequest));
        return locator->Get<ICommunicationManagerService>()->GetCommunicationManager()->GetEnvironment();
    }

    static void Shut(SmartPtr<CHttpServerChannelListener> const& listener)
    {
        if (listener->GetState() == ICommunicationObject::Opened)
            listener->Close();
        listener->Dispose();
    }

    static void Signal(std::vector<HANDLE> const& events)
    {
        for (HANDLE event : events) {
            ::SetEvent(event);
            ::CloseHandle(event);
        }
    }

    SmartPtr<IMessage> Decode(std::vector<BYTE> const& bytes)
    {
        std::optional<EGeneric> unused;
        return Decode(bytes, unused);
    }

    // A request whose attached file this side cannot spool (the temporary
    // folder gone or closed to us) is still read as far as its envelope,
    // which comes first: its sender is then answered with that error instead
    // of a failed exchange that says nothing. Any other fault of the bytes
    // leaves as it came.
    SmartPtr<IMessage> Decode(std::vector<BYTE> const& bytes, std::optional<EGeneric>& spoolFailure)
    {
        SmartPtr<ICommunicationManagerEnvironment> const environment = Environment();
        SmartPtr<velix::data::ICSPDemultiplexer> const demultiplexer =
            environment->GetCSPMultiplexerFactories()->CreateDemultiplexer();
        try {
            demultiplexer->Write(bytes.data(), bytes.size());
        } catch (EGeneric const& e) {
            _value_t const type = e.get_value(qe::Guard::Param_TypeName);
            if (!type.has_value() || type.as_string() != qe::Guard::TypeName_SystemException)
                throw;
            std::exception_ptr const original = std::current_exception();
            SmartPtr<IMessage> request;
            try {
                request = environment->GetMessageDecoder()->Execute(demultiplexer);
            } catch (EGeneric const&) {
                std::rethrow_exception(original);
            }
            spoolFailure.emplace(e);
            return request;
        }
        return environment->GetMessageDecoder()->Execute(demultiplexer);
    }

    // Who sent the request is what the packet layer established, never what
    // the request says: the token header is ours, the session the packet's.
    static void SetCallerHeaders(SmartPtr<IMessage> const& request, qe::CGuid const& session,
                                 server::CZempCaller& caller)
    {
        SmartPtr<velix::messaging::IMessageHeaders> const headers = request->GetHeaders();
        HeaderKey const tokenKey(L"vq:UserToken", velix::messaging::EnvelopeNamespace);
        headers->Remove(tokenKey);
        SmartPtr<qe::CHandleSmartPtr> const token(new qe::CHandleSmartPtr(caller.ReleaseToken()));
        headers->Add(tokenKey, _value_t(token));
        auto& known = headers->GetWellKnownHeaders();
        bool same = false;
        if (headers->FindHeader(HeaderKey(L"vq:SessionID", velix::messaging::EnvelopeNamespace))) {
            try {
                same = qe::CGuid(known.GetSessionID()) == session;
            } catch (EGeneric const&) {
                same = false;
            }
        }
        if (!same)
            known.SetSessionID(session.toString());
    }

    SmartPtr<CHttpServerChannelListener> FindListener(CEndpointPort const& port)
    {
        auto const exact = m_ports.find(port);
        if (exact != m_ports.end())
            return exact->second;
        for (auto const& [open, listener] : m_ports) {
            if (SameName(open, port))
                return listener;
        }
        return SmartPtr<CHttpServerChannelListener>();
    }

    void Route(qe::CGuid const& session, server::CZempCaller caller, std::uint16_t commandId, std::vector<BYTE> const& body,
               SmartPtr<server::IZempReply> const& reply)
    {
        SmartPtr<IMessage> request;
        std::optional<EGeneric> spoolFailure;
        try {
            request = Decode(body, spoolFailure);
        } catch (EGeneric const& e) {
            m_trace.WriteTraceEx("[velix::network::CHttpServerKWBService::CKWBBridge::OnRequest] decode", e);
            reply->Fail(kInvalidData);
            return;
        }
        if (spoolFailure)
            m_trace.WriteTraceEx("[velix::network::CHttpServerKWBService::CKWBBridge::OnRequest] decode", *spoolFailure);
        // Each attached file was spooled into the temporary folder for this
        // request alone: it goes once the last holder of the request lets
        // go, whether the request was answered, failed or never accepted.
        ReleaseFileAttachments(*request, ConverterDeleteService(Locator()));
        SetCallerHeaders(request, session, caller);
        CEndpointPort port(L"", 0, L"");
        if (request->GetHeaders()->FindHeader(HeaderKey(L"vq:To", velix::messaging::EnvelopeNamespace))) {
            SmartPtr<CEndpointAddress> const to = request->GetHeaders()->GetWellKnownHeaders().GetTo();
            if (to)
                port = to->GetPort();
        }
        std::wstring const taskId = qe::CGuid().toString();
        SmartPtr<CHttpServerChannelListener> listener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_disposed) {
                reply->Fail(kRequestAborted);
                return;
            }
            listener = FindListener(port);
            m_tasks.emplace(taskId, Task{session, reply, commandId});
        }
        if (!spoolFailure && listener && listener->Push(taskId, session, request))
            return;
        try {
            if (spoolFailure)
                AnswerWithError(taskId, request, *spoolFailure);
            else
                AnswerUnknownPort(taskId, request, port);
        } VELIX_CATCH_ALL {
            TraceError(m_trace, "[velix::network::CHttpServerKWBService::CKWBBridge::OnRequest] unknown port");
            DropTask(taskId, kInvalidData);
        }
    }

    void AnswerUnknownPort(std::wstring const& taskId, SmartPtr<IMessage> const& request, CEndpointPort const& port)
    {
        try {
            qe::Guard::ThrowAbortOperationException(LoadResourceString(velix::msg::ServerRequestDelivery),
                                                    FormatResourceMessage(velix::msg::PortNotOpen, port.GetName()),
                                                    QE_THROW_PLACE(kOnRequest));
        } catch (EGeneric const& e) {
            AnswerWithError(taskId, request, e);
        }
    }

    // Answered here and now, addressed as the reply channels address every
    // reply. Not through a reply channel: that one would wait for the client
    // to fetch the answer, which only happens once this call has returned.
    void AnswerWithError(std::wstring const& taskId, SmartPtr<IMessage> const& request, EGeneric const& error)
    {
        SmartPtr<IMessage> const answer = velix::messaging::WithoutThrowPlace(
            velix::messaging::CreateExceptionMessage(request->GetVersion(), error));
        SmartPtr<velix::messaging::IMessageHeaders> const requestHeaders = request->GetHeaders();
        auto const& in = requestHeaders->GetWellKnownHeaders();
        auto& out = answer->GetHeaders()->GetWellKnownHeaders();
        if (requestHeaders->FindHeader(HeaderKey(L"vq:From", velix::messaging::EnvelopeNamespace)))
            out.SetTo(in.GetFrom());
        if (requestHeaders->FindHeader(HeaderKey(L"vq:To", velix::messaging::EnvelopeNamespace)))
            out.SetFrom(in.GetTo());
        out.SetSessionID(in.GetSessionID());
        out.SetMessageID(qe::CGuid().toString());
        if (requestHeaders->FindHeader(HeaderKey(L"vq:MessageId", velix::messaging::EnvelopeNamespace)))
            out.SetRelatesTo(in.GetMessageID());
        if (requestHeaders->FindHeader(HeaderKey(L"vq:TaskID", velix::messaging::EnvelopeNamespace)))
            out.SetTaskID(in.GetTaskID());
        SmartPtr<velix::data::IReadStream> const stream(Environment()->GetMessageEncoder()->Execute(answer));
        std::vector<BYTE> bytes = ReadAll(stream);
        SmartPtr<server::IZempReply> reply;
        std::uint16_t command = kCommandOther;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const found = m_tasks.find(taskId);
            if (found == m_tasks.end())
                return;
            reply = std::move(found->second.reply);
            if (found->second.command == kCommandOpenSession || found->second.command == kCommandCloseSession)
                command = found->second.command;
            m_tasks.erase(found);
        }
        reply->Reply(std::move(bytes), command);
    }

    void Answered(SmartPtr<ITransportRequestChannel> const& channel, DWORD code, std::vector<BYTE> const& answer)
    {
        // The packet layer's thread: nothing may leave here.
        try {
            if (code != 0) {
                channel->OnError(code);
                return;
            }
            SmartPtr<IMessage> reply;
            try {
                reply = Decode(answer);
            } catch (EGeneric const& e) {
                m_trace.WriteTraceEx("[velix::network::CHttpServerKWBService::CKWBBridge::Answered] decode", e);
                channel->OnError(kInvalidClientAnswer);
                return;
            }
            channel->OnResponse(reply);
        } VELIX_CATCH_ALL {
            TraceError(m_trace, "[velix::network::CHttpServerKWBService::CKWBBridge::Answered]");
        }
    }

    qe::CTraceObject m_trace;
    // Set once before the bridge is handed out; it outlives every call into it.
    std::unique_ptr<IKWBPacketPort> m_port;
    std::mutex m_mutex;
    bool m_disposed = false;
    SmartPtr<qe::IServiceLocator> m_spLocator;
    std::map<CEndpointPort, SmartPtr<CHttpServerChannelListener>> m_ports;
    std::map<std::wstring, Task> m_tasks;
    std::multimap<qe::CGuid, HANDLE> m_sessionEvents;
    // One entry per open session, tens of thousands on a busy server.
    CGuidMap<std::uint64_t> m_limits;
};

CHttpServerChannelListener::CHttpServerChannelListener(SmartPtr<qe::IServiceLocator> const& spLocator,
                                                       CKWBServerBridge* pBridge)
    : CAsyncOperation(-1), m_trace(spLocator, nullptr), m_spLocator(spLocator), m_pBridge(pBridge),
      m_spBridgeHold(static_cast<IKWBListener*>(pBridge))
{
}

SmartPtr<IReplyChannel> CHttpServerChannelListener::EndAcceptChannel(SmartPtr<IAsyncHandle> const& spAsyncHandle)
{
    EndOperation(spAsyncHandle);
    TLock lock(GetLock());
    // A closed listener stays signalled: every other acceptor waiting on it
    // must wake and hear the close too.
    if (m_closed)
        qe::Guard::ThrowAbortOperationException(LoadResourceString(velix::msg::ListenerClosed),
                                                QE_THROW_PLACE(kCheckState));
    if (m_queue.empty()) {
        ResetCompleted();
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(velix::msg::RequestQueueEmpty),
                                                  QE_THROW_PLACE(kPop));
    }
    Queued const request = std::move(m_queue.front());
    m_queue.pop_front();
    if (m_queue.empty())
        ResetCompleted();
    SmartPtr<IReplyChannel> const channel(new CHttpServerReplyChannel(request.taskId, request.request, m_spLocator,
                                                                      m_pBridge, m_spBridgeHold, request.session));
    SmartPtr<IConverterMessages> const converter(new CZlibConverterMessages(m_spLocator, kConverterArchiverSize));
    return SmartPtr<IReplyChannel>(
        new CConvertMessageReplyChannel(channel, converter, ConverterDeleteService(m_spLocator)));
}

CHttpServerReplyChannel::CHttpServerReplyChannel(std::wstring const& taskId, SmartPtr<IMessage> const& spRequest,
                                                 SmartPtr<qe::IServiceLocator> const& spLocator,
                                                 CKWBServerBridge* pBridge, SmartPtr<SmartPtrObj> bridgeHold,
                                                 qe::CGuid const& session)
    : CHttpClientReplyChannel(taskId, spRequest, spLocator, pBridge, session), m_serverTaskId(taskId),
      m_pBridge(pBridge), m_spBridgeHold(std::move(bridgeHold))
{
}

SmartPtr<IAsyncHandle> CHttpServerReplyChannel::BeginReply(SmartPtr<IMessage> const& spReply,
                                                           AsyncCallback const& callback,
                                                           SmartPtr<SmartPtrObj> const& state)
{
    // Kept while the reply goes out, whatever closes the channel meanwhile.
    SmartPtr<SmartPtrObj> hold;
    {
        TLock lock(GetLock());
        hold = m_spBridgeHold;
    }
    // The reply leaves the machine: an exception in it names no place in
    // the server's code.
    SmartPtr<IAsyncHandle> handle =
        CHttpClientReplyChannel::BeginReply(velix::messaging::WithoutThrowPlace(spReply), callback, state);
    // The request has its answer and has left the bridge.
    Release();
    return handle;
}

void CHttpServerReplyChannel::Close()
{
    CHttpClientReplyChannel::Close();
    AbandonIfClosed();
}

void CHttpServerReplyChannel::CloseStrict()
{
    CHttpClientReplyChannel::CloseStrict();
    AbandonIfClosed();
}

void CHttpServerReplyChannel::CloseIfOpened()
{
    CHttpClientReplyChannel::CloseIfOpened();
    AbandonIfClosed();
}

void CHttpServerReplyChannel::Release()
{
    SmartPtr<SmartPtrObj> hold;
    {
        TLock lock(GetLock());
        hold = std::move(m_spBridgeHold);
    }
}

void CHttpServerReplyChannel::AbandonIfClosed()
{
    // Outside the channel's lock: failing the task calls into the packet layer.
    if (GetState() != ICommunicationObject::Closed)
        return;
    SmartPtr<SmartPtrObj> hold;
    {
        TLock lock(GetLock());
        hold = std::move(m_spBridgeHold);
    }
    if (hold)
        m_pBridge->DropTask(m_serverTaskId);
}

void CHttpServerChannelListener::CloseQueue()
{
    std::deque<Queued> dropped;
    SmartPtr<SmartPtrObj> hold;
    {
        TLock lock(GetLock());
        m_closed = true;
        dropped.swap(m_queue);
        SetCompleted();
        hold = m_spBridgeHold;
    }
    if (!hold)
        return;
    for (Queued const& request : dropped)
        m_pBridge->DropTask(request.taskId);
}

class CHttpServerKWBService final : public IKWBService {
public:
    explicit CHttpServerKWBService(SmartPtr<CKWBServerBridge> bridge) : m_spBridge(std::move(bridge)) {}
    // The bridge's open ports hold it: only a Dispose lets it go.
    ~CHttpServerKWBService() override
    {
        try {
            Dispose();
        } VELIX_CATCH_EVERYTHING {
        }
    }

    SmartPtr<IKWBListener> GetListener() override { return SmartPtr<IKWBListener>(Bridge().get()); }
    SmartPtr<IKWBRequestFactory> GetRequestFactory() override
    {
        return SmartPtr<IKWBRequestFactory>(Bridge().get());
    }

    void Dispose() override
    {
        SmartPtr<CKWBServerBridge> bridge;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bridge = std::move(m_spBridge);
        }
        if (bridge)
            bridge->Dispose();
    }

private:
    SmartPtr<CKWBServerBridge> Bridge()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_spBridge;
    }

    std::mutex m_mutex;
    SmartPtr<CKWBServerBridge> m_spBridge;
};

// The host transport's packet server under the bridge.
class CZempPacketServerPort final : public IKWBPacketPort {
public:
    CZempPacketServerPort(IZempNetTransport* transport, server::IZempServerSink* sink) : m_server(transport)
    {
        m_server.SetSink(sink);
        if (DWORD const error = m_server.Start())
            qe::Guard::ThrowSystemException(static_cast<int>(error), QE_THROW_PLACE(kPortStart));
    }
    ~CZempPacketServerPort() override { m_server.Dispose(); }

    bool TerminateSession(qe::CGuid const& session) override { return m_server.TerminateSession(session); }
    bool HasSession(qe::CGuid const& session) override { return m_server.HasSession(session); }
    DWORD QueueEvent(qe::CGuid const& session, std::vector<BYTE> request, server::ZempEventCompletion completion,
                     std::uint64_t limitMs) override
    {
        return m_server.QueueEvent(session, std::move(request), std::move(completion), limitMs);
    }
    void Dispose() override { m_server.Dispose(); }

private:
    server::CZempPacketServer m_server;
};

} // namespace

SmartPtr<IKWBService> CreateServerKWBService(KWBPacketPortFactory const& factory,
                                             SmartPtr<qe::IServiceLocator> const& spLocator)
{
    SmartPtr<CKWBServerBridge> const bridge(new CKWBServerBridge(spLocator));
    std::unique_ptr<IKWBPacketPort> port = factory(bridge.get());
    if (!port)
        qe::Guard::ThrowNullPointerException(L"m_port", QE_THROW_PLACE(kPortStart));
    bridge->Attach(std::move(port));
    return SmartPtr<IKWBService>(new CHttpServerKWBService(bridge));
}

SmartPtr<IKWBService> GetHttpServerKWBService(IZempNetTransport* transport,
                                              SmartPtr<qe::IServiceLocator> const& spLocator)
{
    if (!transport)
        qe::Guard::ThrowNullArgumentException(L"pTransport", QE_THROW_PLACE("velix::network::GetHttpServerKWBService"));
    return CreateServerKWBService(
        [transport](server::IZempServerSink* sink) {
            return std::unique_ptr<IKWBPacketPort>(new CZempPacketServerPort(transport, sink));
        },
        spLocator);
}

} // namespace velix::network
