#include "quornel/request_channel.h"

#include <exception>
#include <utility>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "ko/type_name.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"

namespace velix::network {

namespace {

ko::type_name_registration<IRequestChannel> const kRequestChannelTypeName("struct velix::network::IRequestChannel");

wchar_t const kOpenSession[] = L"OpenSession";
wchar_t const kCloseSession[] = L"CloseSession";

// The certificate chain is not trusted; the server's certificate is invalid.
constexpr std::uint32_t kUntrustedRoot = 0x80090325;
constexpr std::uint32_t kInvalidCertificate = 12169;
// What a request begun after its transport has gone ends with.
constexpr std::uint32_t kRequestTransportGone = 12017; // ERROR_WINHTTP_OPERATION_CANCELLED

bool RequestHeaderPresent(velix::messaging::IMessageHeaders const& headers, wchar_t const* name)
{
    return static_cast<bool>(headers.FindHeader(velix::messaging::HeaderKey(name, velix::messaging::EnvelopeNamespace)));
}

SmartPtr<ICommunicationManagerService> RequestManagerService(SmartPtr<qe::IServiceLocator> const& spLocator)
{
    if (!spLocator)
        qe::Guard::ThrowNullArgumentException(
            L"spLocator", QE_THROW_PLACE("velix::network::CHttpClientRequestChannel::CHttpClientRequestChannel"));
    return spLocator->Get<ICommunicationManagerService>();
}

zemclienttransport::IKWBClientTransport* RequiredRequestTransport(zemclienttransport::IKWBClientTransport* pTransport)
{
    if (!pTransport)
        qe::Guard::ThrowNullArgumentException(
            L"pTransport", QE_THROW_PLACE("velix::network::CHttpClientRequestChannel::CHttpClientRequestChannel"));
    return pTransport;
}

} // namespace

std::uint16_t GetCommandId(std::wstring const& action)
{
    if (action == kOpenSession)
        return kCommandOpenSession;
    if (action == kCloseSession)
        return kCommandCloseSession;
    return kCommandOther;
}

zemclienttransport::ClientTimeouts MakeClientTimeouts(CCommunicationTimeout const& timeout)
{
    zemclienttransport::ClientTimeouts result;
    result.resolveTimeout = timeout.GetResolveTimeout();
    result.connectTimeout = timeout.GetConnectTimeout();
    result.sendTimeout = timeout.GetSendTimeout();
    result.receiveTimeout = timeout.GetClientPollingTimeout();
    result.transmissionBlockSize = timeout.GetTransmissionBlockSize();
    result.receiveBlockSize = timeout.GetReceiveBlockSize();
    return result;
}

std::int32_t CHttpClientRequestChannel::WaitLimitOf(CCommunicationTimeout const& timeout)
{
    // The setters keep the polling time-out within 1000 s, so the product fits.
    return static_cast<std::int32_t>(timeout.GetClientPollingTimeout() * 1000u * 5u);
}

CHttpClientRequestChannel::CHttpClientRequestChannel(CSessionParameters const& parameters, CEndpointPort const& port,
                                                     SmartPtr<qe::IServiceLocator> const& spLocator,
                                                     std::wstring const& taskId,
                                                     zemclienttransport::IKWBClientTransport* pTransport)
    : CHttpClientRequestChannel(parameters, port, spLocator, taskId, pTransport,
                                WaitLimitOf(parameters.GetCommunicationTimeout()))
{
}

CHttpClientRequestChannel::CHttpClientRequestChannel(CSessionParameters const& parameters, CEndpointPort const& port,
                                                     SmartPtr<qe::IServiceLocator> const& spLocator,
                                                     std::wstring const& taskId,
                                                     zemclienttransport::IKWBClientTransport* pTransport,
                                                     std::int32_t waitLimit)
    : CAsyncOperation(waitLimit), m_trace(spLocator, nullptr), m_parameters(parameters),
      m_spCommunicationManagerService(RequestManagerService(spLocator)), m_taskId(taskId), m_port(port),
      m_pTransport(RequiredRequestTransport(pTransport)), m_transportError(0)
{
}

CHttpClientRequestChannel::CHttpClientRequestChannel(CSessionParameters const& parameters, CEndpointPort const& port,
                                                     SmartPtr<qe::IServiceLocator> const& spLocator,
                                                     std::wstring const& taskId,
                                                     std::shared_ptr<zemclienttransport::CTransportReach> spReach)
    : CAsyncOperation(WaitLimitOf(parameters.GetCommunicationTimeout())), m_trace(spLocator, nullptr),
      m_parameters(parameters), m_spCommunicationManagerService(RequestManagerService(spLocator)), m_taskId(taskId),
      m_port(port), m_pTransport(nullptr), m_spReach(std::move(spReach)), m_transportError(0)
{
    if (!m_spReach)
        qe::Guard::ThrowNullArgumentException(
            L"spReach", QE_THROW_PLACE("velix::network::CHttpClientRequestChannel::CHttpClientRequestChannel"));
}

CHttpClientRequestChannel::~CHttpClientRequestChannel() = default;

template <class F>
bool CHttpClientRequestChannel::WithTransport(F&& f)
{
    if (!m_spReach) {
        f(*m_pTransport);
        return true;
    }
    // The transport's end waits while this call is inside it.
    if (zemclienttransport::CTransportReach::Use const transport = m_spReach->Enter()) {
        f(*transport.get());
        return true;
    }
    return false;
}

void CHttpClientRequestChannel::SetSystemHeaders(SmartPtr<velix::messaging::IMessage> const& spMessage)
{
    TLock lock(m_channelLock);
    if (!spMessage)
        qe::Guard::ThrowNullArgumentException(
            L"spMessage", QE_THROW_PLACE("velix::network::CHttpClientRequestChannel::SetSystemHeaders"));
    SmartPtr<velix::messaging::IMessageHeaders> const headers = spMessage->GetHeaders();
    auto& known = headers->GetWellKnownHeaders();
    if (!RequestHeaderPresent(*headers, L"vq:To")) {
        CEndpointAddress to(m_parameters.GetRemoteAddress());
        to.SetPort(m_port);
        known.SetTo(to);
    }
    if (!RequestHeaderPresent(*headers, L"vq:From"))
        known.SetFrom(m_parameters.GetLocalAddress());
    if (!RequestHeaderPresent(*headers, L"vq:SessionID"))
        known.SetSessionID(m_parameters.GetSessionGuid().toString());
    if (!RequestHeaderPresent(*headers, L"vq:MessageId"))
        known.SetMessageID(qe::CGuid().toString());
    if (!RequestHeaderPresent(*headers, L"vq:TaskID") && !m_taskId.empty())
        known.SetTaskID(m_taskId);
}

SmartPtr<velix::messaging::IMessage>
CHttpClientRequestChannel::Request(SmartPtr<velix::messaging::IMessage> const& spMessage)
{
    return EndRequest(BeginRequest(spMessage));
}

SmartPtr<IAsyncHandle> CHttpClientRequestChannel::BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage)
{
    return BeginRequest(spMessage, AsyncCallback(), SmartPtr<SmartPtrObj>());
}

SmartPtr<IAsyncHandle> CHttpClientRequestChannel::BeginRequest(SmartPtr<velix::messaging::IMessage> const& spMessage,
                                                               AsyncCallback const& callback,
                                                               SmartPtr<SmartPtrObj> const& state)
{
    SmartPtr<velix::data::IReadStream> stream;
    std::wstring action;
    SmartPtr<IAsyncHandle> handle;
    qe::CGuid const session = m_parameters.GetSessionGuid();
    {
        TLock lock(m_channelLock);
        SetSystemHeaders(spMessage);
        stream = SmartPtr<velix::data::IReadStream>(
            m_spCommunicationManagerService->GetCommunicationManager()->GetEnvironment()->GetMessageEncoder()->Execute(
                spMessage));
        m_action = spMessage->GetHeaders()->GetWellKnownHeaders().GetAction();
        action = m_action;
        // A transport that has gone pings no more.
        if (action == kCloseSession)
            WithTransport([&](zemclienttransport::IKWBClientTransport& transport) { transport.StopPing(session); });
        handle = BeginOperation(callback, state);
    }
    // Sent without the lock: a transport that answers or fails the request
    // at once runs the callback here, and the callback may take the lock of
    // a channel that takes this one after its own.
    try {
        SmartPtr<ITransportRequestChannel> const self(static_cast<ITransportRequestChannel*>(this));
        bool const sent = WithTransport([&](zemclienttransport::IKWBClientTransport& transport) {
            if (action == kOpenSession) {
                transport.SetSessionOptions(session, MakeClientTimeouts(m_parameters.GetCommunicationTimeout()),
                                            m_parameters.GetServerData(),
                                            m_parameters.GetRemoteAddress().GetPort().GetPort());
                transport.Send(stream, self, kCommandOpenSession);
            } else {
                transport.Send(stream, self, GetCommandId(action));
            }
        });
        if (!sent) {
            // The link the channel was made for has been taken down.
            OnError(kRequestTransportGone);
        }
    } catch (...) {
        // The caller gets no handle, so nobody would ever end this operation:
        // the armed invoker must not keep the channel alive through it.
        m_invoker.Dispose();
        throw;
    }
    return handle;
}

SmartPtr<velix::messaging::IMessage> CHttpClientRequestChannel::EndRequest(SmartPtr<IAsyncHandle> const& spAsyncHandle)
{
    EndOperation(spAsyncHandle);
    TLock lock(m_channelLock);
    if (m_transportError == kUntrustedRoot || m_transportError == kInvalidCertificate)
        qe::Guard::ThrowIncorrectCertificateException(
            QE_THROW_PLACE("velix::network::CHttpClientRequestChannel::EndRequest"));
    if (m_transportError != 0)
        qe::Guard::ThrowTransportException(m_transportError,
                                           QE_THROW_PLACE("velix::network::CHttpClientRequestChannel::EndRequest"));
    SmartPtr<velix::messaging::IMessage> reply = std::move(m_spReply);
    m_spReply = SmartPtr<velix::messaging::IMessage>();
    if (!reply)
        return reply;
    std::wstring const replyAction = reply->GetHeaders()->GetWellKnownHeaders().GetAction();
    if (m_action == kOpenSession && replyAction == velix::messaging::GetResponseActionName(kOpenSession))
        WithTransport([this](zemclienttransport::IKWBClientTransport& transport) {
            transport.StartPing(m_parameters.GetSessionGuid());
        });
    return reply;
}

void CHttpClientRequestChannel::OnResponse(SmartPtr<velix::messaging::IMessage> const& spReply)
{
    {
        TLock lock(m_channelLock);
        m_spReply = spReply;
        SetCompleted();
    }
    InvokeCallback("[velix::network::CHttpClientRequestChannel::OnResponse] invoke");
}

void CHttpClientRequestChannel::OnError(std::uint32_t errorCode)
{
    {
        TLock lock(m_channelLock);
        m_transportError = errorCode;
        SetCompleted();
    }
    InvokeCallback("[velix::network::CHttpClientRequestChannel::OnError] invoke");
}

void CHttpClientRequestChannel::InvokeCallback(char const* context)
{
    // The transport's thread is the caller: anything that left here would end
    // the process, so every error of the callback is traced and dropped.
    try {
        m_invoker.Invoke();
    } catch (std::exception const& e) {
        m_trace.WriteTraceEx(context, e);
    } VELIX_CATCH_ALL {
        m_trace.WriteTrace(qe::ITraceService::Exception, "%s Exception\n%s\n", context, "unknown exception");
    }
}

qe::CGuid CHttpClientRequestChannel::GetSessionId() { return m_parameters.GetSessionGuid(); }

} // namespace velix::network
