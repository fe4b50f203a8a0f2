#include "quornel/kwb_client_transport.h"

#include <exception>
#include <utility>

#include "ko/exceptions.h"
#include "ko/handle.h"
#include "ko/lock.h"
#include "platform/catch_all.h"
#include "platform/com_guid.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/csp_container.h"
#include "quornel/kwb_client_transport_factory.h"
#include "quornel/message_codec.h"
#include "quornel/quornel_streams.h"
#include "quornel/zemp_header.h"

namespace zemclienttransport {

namespace {

char const kConstructor[] = "zemclienttransport::CKWBClientTransport::CKWBClientTransport";
char const kSend[] = "zemclienttransport::CKWBClientTransport::Send";
char const kSendReply[] = "zemclienttransport::CKWBClientTransport::SendReply";

constexpr std::uint16_t kCommandMessage = 15;
constexpr std::uint16_t kCommandOpenSession = 16;
constexpr std::uint16_t kCommandCloseSession = 17;
constexpr std::uint16_t kTypeRequest = 0;
constexpr std::uint16_t kTypeEvent = 1;

// The code a waiting channel gets when the transport itself goes.
constexpr std::uint32_t kCancelled = 12017; // ERROR_WINHTTP_OPERATION_CANCELLED
// The code a waiting channel gets when its answer cannot be decoded.
constexpr std::uint32_t kInvalidResponse = 12152; // ERROR_WINHTTP_INVALID_SERVER_RESPONSE

qe::CGuid NewTaskId(char const* function)
{
    GUID id{};
    if (FAILED(::CoCreateGuid(&id)))
        qe::Guard::ThrowSystemException(static_cast<int>(::GetLastError()), QE_THROW_PLACE(function));
    return qe::CGuid(id);
}

} // namespace

CKWBClientTransport::CKWBClientTransport(std::wstring const& clientKind, std::wstring const& server,
                                         velix::network::Logon const& logon, std::wstring const& requestPath,
                                         SmartPtr<qe::IServiceLocator> const& spLocator)
    : m_trace(spLocator, nullptr), m_clientKind(clientKind), m_server(server), m_requestPath(requestPath),
      m_logon(logon)
{
    if (!spLocator)
        qe::Guard::ThrowNullArgumentException(L"spLocator", QE_THROW_PLACE(kConstructor));
    if (!spLocator->IsContains(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))))
        qe::Guard::ThrowServiceNotFoundException(L"ICommunicationManagerService", QE_THROW_PLACE(kConstructor));
    m_spManagerService = spLocator->Get<velix::network::ICommunicationManagerService>();
    SmartPtr<velix::network::ICommunicationManager> const manager = m_spManagerService->GetCommunicationManager();
    m_spConnectionEvent = SmartPtr<velix::network::IKWBConnectionEvent>(
        dynamic_cast<velix::network::IKWBConnectionEvent*>(manager.get()));
    if (!m_spConnectionEvent)
        qe::Guard::ThrowNullArgumentException(L"m_spConnectionEvent", QE_THROW_PLACE(kConstructor));

    if (spLocator->IsContains(qe::TypeInfo(typeid(IWinHttpRequestFactory))))
        m_spWinHttpRequestFactory = spLocator->Get<IWinHttpRequestFactory>();
    else
        m_spWinHttpRequestFactory = SmartPtr<IWinHttpRequestFactory>(new WinHttpRequestFactory);

    m_transportRef.m_pTransport = this;
    m_transportRef.m_spLocator = spLocator;
    m_spReach = std::make_shared<CTransportReach>(this);
    m_transportRef.m_spReach = m_spReach;
    m_spListener = SmartPtr<CKWBClientListener>(new CKWBClientListener(spLocator, this, m_spReach));
    m_transportTrace = qe::CTraceObject(spLocator, L"ClientTransport");
    m_httpTrace = qe::CTraceObject(spLocator, L"Fennick");

    TLock lock(m_lock);
    if (!m_spZempTransport) {
        SmartPtr<CZempClientTransport> transport(
            new CZempClientTransport(this, m_spWinHttpRequestFactory, m_transportTrace.GetTraceService(),
                                     m_httpTrace.GetTraceService(), kMaxSendingTasks));
        ZempTransportSettings settings;
        settings.moduleName = L"Fennick.dll";
        settings.clientKind = m_clientKind;
        settings.server = m_server;
        settings.logon = m_logon;
        settings.requestPath = m_requestPath;
        settings.httpMethod = L"POST";
        settings.port = 443;
        settings.secure = true;
        settings.m_TimeExamination = 3000;
        settings.m_MaxTotalThreads = 5;
        settings.m_MinIdleThreads = 5;
        transport->Open(&settings);
        m_spZempTransport = transport;
    }
}

CKWBClientTransport::~CKWBClientTransport()
{
    // A channel that sends or pings from now on is told the transport is
    // gone; one that is inside a call finishes first.
    m_spReach->Close();
    try {
        SmartPtr<CZempClientTransport> transport;
        {
            TLock lock(m_lock);
            transport = std::move(m_spZempTransport);
        }
        if (transport)
            transport->Close();
        transport = nullptr;
        if (m_spWinHttpRequestFactory)
            m_spWinHttpRequestFactory->Dispose();
    } catch (std::exception const& e) {
        m_trace.WriteTrace(qe::ITraceService::Warning,
                           "[zemclienttransport::CKWBClientTransport::~CKWBClientTransport] exception: %s\n", e.what());
    } VELIX_CATCH_EVERYTHING {
        m_trace.WriteTrace(qe::ITraceService::Warning,
                           "[zemclienttransport::CKWBClientTransport::~CKWBClientTransport] Unknown exception\n");
    }
    // The packet transport is closed: nothing reports any more, so a channel
    // still filed would wait out its whole time-out. Each is told once.
    std::map<qe::CGuid, SmartPtr<velix::network::ITransportRequestChannel>> requests;
    std::map<qe::CGuid, SmartPtr<velix::network::ITransportReplyChannel>> replies;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        replies.swap(m_replyChannels);
    }
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        requests.swap(m_requestChannels);
    }
    for (auto& [id, channel] : replies) {
        try {
            channel->OnError(kCancelled);
        } VELIX_CATCH_EVERYTHING {
        }
    }
    for (auto& [id, channel] : requests) {
        try {
            channel->OnError(kCancelled);
        } VELIX_CATCH_EVERYTHING {
        }
    }
}

SmartPtr<IZempClientTransport> CKWBClientTransport::PacketTransport()
{
    TLock lock(m_lock);
    return SmartPtr<IZempClientTransport>(m_spZempTransport.get());
}

SmartPtr<velix::network::ICommunicationManagerEnvironment> CKWBClientTransport::Environment()
{
    return m_spManagerService->GetCommunicationManager()->GetEnvironment();
}

// The channel is filed before the push, and the push is made outside the
// transport lock: the packet transport may answer it on another thread at
// once, and it calls back into this transport while holding its own lock.
void CKWBClientTransport::Send(SmartPtr<velix::data::IReadStream> const& spStream,
                               SmartPtr<velix::network::ITransportRequestChannel> const& spChannel,
                               std::uint16_t commandId)
{
    if (!spChannel)
        qe::Guard::ThrowNullArgumentException(L"spChannel", QE_THROW_PLACE(kSend));
    SmartPtr<IZempClientTransport> const transport = PacketTransport();
    qe::CGuid const taskId = NewTaskId(kSend);
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        m_requestChannels.emplace(taskId, spChannel);
    }
    try {
        SmartPtr<IZempStream> const body(new CQuornelReadStream(spStream));
        if (!transport)
            qe::Guard::ThrowNullPointerException(L"m_spZempTransport", QE_THROW_PLACE(kSend));
        transport->Push(spChannel->GetSessionId(), taskId, body, commandId, kDataTypeMessage);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_requestLock);
        m_requestChannels.erase(taskId);
        throw;
    }
}

void CKWBClientTransport::SendReply(std::wstring const& taskId, SmartPtr<velix::data::IReadStream> const& spStream,
                                    SmartPtr<velix::network::ITransportReplyChannel> const& spChannel,
                                    std::uint16_t commandId)
{
    if (!spChannel)
        qe::Guard::ThrowNullArgumentException(L"spChannel", QE_THROW_PLACE(kSendReply));
    SmartPtr<IZempClientTransport> const transport = PacketTransport();
    qe::CGuid const id(taskId);
    bool filed = false;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        filed = m_replyChannels.emplace(id, spChannel).second;
    }
    try {
        SmartPtr<IZempStream> const body(new CQuornelReadStream(spStream));
        if (!transport)
            qe::Guard::ThrowNullPointerException(L"m_spZempTransport", QE_THROW_PLACE(kSendReply));
        transport->Push(spChannel->GetSessionId(), id, body, commandId, kDataTypeMessage);
    } catch (...) {
        // An earlier reply filed under the same task keeps its entry.
        if (filed) {
            std::lock_guard<std::mutex> lock(m_replyLock);
            m_replyChannels.erase(id);
        }
        throw;
    }
}

void CKWBClientTransport::SetSessionOptions(qe::CGuid const& sessionGuid, ClientTimeouts const& timeouts,
                                            std::vector<std::uint8_t> const& serverData, std::uint16_t remotePort)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[zemclienttransport::CKWBClientTransport::SetSessionOptions] ");
    m_trace.WriteTrace(qe::ITraceService::Information, L"Remote Port: %d", int{remotePort});
    if (SmartPtr<IZempClientTransport> const transport = PacketTransport())
        transport->SetSessionOptions(sessionGuid, timeouts, serverData, remotePort);
}

void CKWBClientTransport::StartPing(qe::CGuid const& sessionGuid)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[zemclienttransport::CKWBClientTransport::StartPing] ");
    if (SmartPtr<IZempClientTransport> const transport = PacketTransport())
        transport->StartPing(sessionGuid);
}

void CKWBClientTransport::StopPing(qe::CGuid const& sessionGuid)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[zemclienttransport::CKWBClientTransport::StopPing] ");
    if (SmartPtr<IZempClientTransport> const transport = PacketTransport())
        transport->StopPing(sessionGuid);
}

void CKWBClientTransport::SetSessionListener(HANDLE event, qe::CGuid const& sessionGuid)
{
    // The caller keeps its handle; the packet transport keeps a duplicate.
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        qe::Guard::ThrowSystemException(static_cast<int>(::GetLastError()),
                                        QE_THROW_PLACE("zemclienttransport::CKWBClientTransport::SetSessionListener"));
    THandle const held(duplicate);
    if (SmartPtr<IZempClientTransport> const transport = PacketTransport())
        transport->SetSessionListener(held, sessionGuid);
}

SmartPtr<IKWBClientListener> CKWBClientTransport::GetListener()
{
    TLock lock(m_lock);
    return SmartPtr<IKWBClientListener>(m_spListener.get());
}

CKWBTransportContext CKWBClientTransport::GetTransport()
{
    TLock lock(m_lock);
    return m_transportRef;
}

SmartPtr<IZempStream> CKWBClientTransport::CreateReceiveStream()
{
    SmartPtr<velix::data::ICSPDemultiplexer> const demultiplexer =
        Environment()->GetCSPMultiplexerFactories()->CreateDemultiplexer();
    return SmartPtr<IZempStream>(new CQuornelWriteStream(demultiplexer));
}

void CKWBClientTransport::ProcessReceiveTask(SmartPtr<IZempTask> const& sentTask,
                                             SmartPtr<IZempTask> const& receivedTask)
{
    if (!receivedTask)
        return;
    std::uint16_t const command = receivedTask->GetCommandId();
    if (command != kCommandMessage && command != kCommandOpenSession && command != kCommandCloseSession)
        return;
    SmartPtr<velix::data::IMessageDecoder> const decoder = Environment()->GetMessageDecoder();
    qe::CGuid const sentId(sentTask ? sentTask->GetTaskId() : receivedTask->GetTaskId());
    qe::CGuid const receivedId(receivedTask->GetTaskId());
    SmartPtr<velix::network::ITransportReplyChannel> replyChannel;
    if (sentTask) {
        std::lock_guard<std::mutex> lock(m_replyLock);
        auto const found = m_replyChannels.find(sentId);
        if (found != m_replyChannels.end()) {
            replyChannel = std::move(found->second);
            m_replyChannels.erase(found);
        }
    }
    SmartPtr<velix::network::ITransportRequestChannel> requestChannel;
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        auto const found = m_requestChannels.find(receivedId);
        if (found != m_requestChannels.end())
            requestChannel = found->second;
    }
    if (replyChannel) {
        // The server took the agent's reply.
        replyChannel->OnComplete();
        return;
    }
    if (!requestChannel && receivedTask->GetType() != kTypeEvent)
        return;
    auto const forget = [&] {
        std::lock_guard<std::mutex> lock(m_requestLock);
        m_requestChannels.erase(sentId);
    };
    bool decoded = false;
    try {
        SmartPtr<CQuornelWriteStream> const stream(receivedTask->GetStream());
        SmartPtr<velix::data::ICSPDemultiplexer> const demultiplexer(stream->GetStream());
        SmartPtr<velix::messaging::IMessage> const message = decoder->Execute(demultiplexer);
        decoded = true;
        if (requestChannel) {
            try {
                requestChannel->OnResponse(message);
            } catch (EGeneric const& e) {
                m_trace.WriteTraceEx("[zemclienttransport::CKWBClientTransport::ProcessReceiveTask] ", e);
            }
        } else {
            SmartPtr<IKWBClientListener> const listener = GetListener();
            listener->PushRequest(receivedId.toString(), message);
        }
    } catch (...) {
        forget();
        // The packet transport only traces what leaves here, and the entry is
        // gone: unless told now, the channel would wait out its whole time-out.
        if (requestChannel && !decoded) {
            try {
                requestChannel->OnError(kInvalidResponse);
            } catch (EGeneric const& e) {
                m_trace.WriteTraceEx("[zemclienttransport::CKWBClientTransport::ProcessReceiveTask] ", e);
            }
        }
        throw;
    }
    forget();
}

void CKWBClientTransport::OnTaskComplete(qe::CGuid const& taskId)
{
    SmartPtr<velix::network::ITransportReplyChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        auto const found = m_replyChannels.find(taskId);
        if (found != m_replyChannels.end())
            channel = found->second;
    }
    if (channel)
        channel->OnComplete();
}

void CKWBClientTransport::ProcessTaskError(SmartPtr<IZempAbstractPacket> const& packet, std::uint32_t reported)
{
    if (!packet || (!packet->IsErrorTask() && reported == 0))
        return;
    // A failed task without a code (a frame that could not be joined, an
    // answer of an unexpected type) still fails: a channel told 0 would end
    // as if it had succeeded, with no reply.
    std::uint32_t const error = reported != 0 ? reported : kInvalidResponse;
    if (IsLostConnection(packet, error))
        return;
    SmartPtr<velix::network::ITransportRequestChannel> channel;
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        auto const found = m_requestChannels.find(qe::CGuid(packet->GetTaskId()));
        if (found != m_requestChannels.end())
            channel = found->second;
    }
    if (!channel)
        return;
    try {
        channel->OnError(error);
    } catch (EGeneric const& e) {
        m_trace.WriteTraceEx("[zemclienttransport::CKWBClientTransport::ProcessTaskError] ", e);
    }
}

bool CKWBClientTransport::IsLostConnection(SmartPtr<IZempAbstractPacket> const& packet, std::uint32_t error)
{
    qe::CGuid const sessionId(packet->GetSessionId());
    bool lost = false;
    if (packet->GetType() == kTypeRequest && packet->GetCommandId() == 0) {
        m_trace.WriteTrace(qe::ITraceService::Warning,
                           L"[zemclienttransport::CKWBClientTransport::IsLostConnection] Ping error %lu for session %s\n",
                           error, sessionId.toString().c_str());
        lost = true;
    } else {
        qe::CGuid const taskId(packet->GetTaskId());
        SmartPtr<velix::network::ITransportReplyChannel> reply;
        {
            std::lock_guard<std::mutex> lock(m_replyLock);
            auto const found = m_replyChannels.find(taskId);
            if (found != m_replyChannels.end())
                reply = found->second;
        }
        if (reply) {
            m_trace.WriteTrace(
                qe::ITraceService::Warning,
                L"[zemclienttransport::CKWBClientTransport::IsLostConnection] Server request %s responce error\n",
                taskId.toString().c_str());
            reply->OnError(error);
            lost = true;
        } else if (error == kServerError) {
            m_trace.WriteTrace(qe::ITraceService::Information,
                               "[zemclienttransport::CKWBClientTransport::IsLostConnection] The server is not available\n");
            lost = true;
        }
    }
    if (lost) {
        m_trace.WriteTrace(qe::ITraceService::Information,
                           "[zemclienttransport::CKWBClientTransport::IsLostConnection] Reconnect required\n");
        m_spConnectionEvent->OnConnectionEvent(sessionId);
        StopPing(sessionId);
        ClearAllChannels(sessionId, error);
    }
    return lost;
}

void CKWBClientTransport::ClearAllChannels(qe::CGuid const& sessionId, std::uint32_t error)
{
    qe::CTraceScope scope(m_trace.GetTraceService(), L"[zemclienttransport::CKWBClientTransport::ClearAllChannels] ");
    std::vector<SmartPtr<velix::network::ITransportReplyChannel>> replies;
    std::vector<SmartPtr<velix::network::ITransportRequestChannel>> requests;
    {
        std::lock_guard<std::mutex> lock(m_replyLock);
        for (auto it = m_replyChannels.begin(); it != m_replyChannels.end();) {
            if (qe::CGuid(it->second->GetSessionId()) == sessionId) {
                replies.push_back(it->second);
                it = m_replyChannels.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_requestLock);
        for (auto it = m_requestChannels.begin(); it != m_requestChannels.end();) {
            if (qe::CGuid(it->second->GetSessionId()) == sessionId) {
                requests.push_back(it->second);
                it = m_requestChannels.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto const& channel : replies)
        channel->OnError(error);
    for (auto const& channel : requests)
        channel->OnError(error);
}

std::size_t CKWBClientTransport::RequestChannelCount()
{
    std::lock_guard<std::mutex> lock(m_requestLock);
    return m_requestChannels.size();
}

std::size_t CKWBClientTransport::ReplyChannelCount()
{
    std::lock_guard<std::mutex> lock(m_replyLock);
    return m_replyChannels.size();
}

bool CKWBClientTransport::IsRequestChannelFiled(qe::CGuid const& taskId)
{
    std::lock_guard<std::mutex> lock(m_requestLock);
    return m_requestChannels.count(taskId) != 0;
}

} // namespace zemclienttransport

namespace zemclienttransport {

SmartPtr<IKWBClientTransport> CreateKWBClientTransport(std::wstring const& clientKind, std::wstring const& server,
                                                       std::wstring const& user,
                                                       qe::SecureBuf<wchar_t> const& password,
                                                       std::wstring const& domain, std::wstring const& requestPath,
                                                       SmartPtr<qe::IServiceLocator> const& spLocator)
{
    return SmartPtr<IKWBClientTransport>(new CKWBClientTransport(
        clientKind, server, velix::network::Logon(user, password, domain), requestPath, spLocator));
}

} // namespace zemclienttransport
