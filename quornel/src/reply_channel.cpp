#include "quornel/reply_channel.h"

#include <exception>
#include <utility>

#include "ko/exceptions.h"
#include "ko/lock.h"
#include "ko/type_name.h"
#include "platform/catch_all.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/convert_message_reply_channel.h"
#include "quornel/converter_messages.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_codec.h"
#include "quornel/message_ids.h"
#include "quornel/request_channel.h"

namespace velix::network {

namespace {

ko::type_name_registration<IReplyChannel> const kReplyChannelName("struct velix::network::IReplyChannel");
ko::type_name_registration<IReplyChannelListener> const kListenerName("struct velix::network::IReplyChannelListener");

bool Present(velix::messaging::IMessageHeaders const& headers, wchar_t const* name)
{
    return static_cast<bool>(headers.FindHeader(velix::messaging::HeaderKey(name, velix::messaging::EnvelopeNamespace)));
}

SmartPtr<ICommunicationManagerService> ManagerService(SmartPtr<qe::IServiceLocator> const& spLocator)
{
    if (!spLocator)
        qe::Guard::ThrowNullArgumentException(
            L"spLocator", QE_THROW_PLACE("velix::network::CHttpClientReplyChannel::CHttpClientReplyChannel"));
    return spLocator->Get<ICommunicationManagerService>();
}

zemclienttransport::IKWBClientTransport* Required(zemclienttransport::IKWBClientTransport* pTransport)
{
    if (!pTransport)
        qe::Guard::ThrowNullArgumentException(
            L"pTransport", QE_THROW_PLACE("velix::network::CHttpClientReplyChannel::CHttpClientReplyChannel"));
    return pTransport;
}

// What a reply gets when its transport has gone, as a channel the transport
// still held would.
constexpr std::uint32_t kTransportGone = 12017; // ERROR_WINHTTP_OPERATION_CANCELLED

void TraceCallbackError(qe::CTraceObject const& trace, char const* context)
{
    try {
        throw;
    } catch (std::exception const& e) {
        trace.WriteTraceEx(context, e);
    } VELIX_CATCH_ALL {
        trace.WriteTrace(qe::ITraceService::Exception, "%s Exception\n%s\n", context, "unknown exception");
    }
}

} // namespace

// ---------------------------------------------------------------- reply channel

CHttpClientReplyChannel::CHttpClientReplyChannel(std::wstring const& taskId,
                                                 SmartPtr<velix::messaging::IMessage> const& spRequest,
                                                 SmartPtr<qe::IServiceLocator> const& spLocator,
                                                 zemclienttransport::IKWBClientTransport* pTransport,
                                                 qe::CGuid const& sessionGuid)
    : CHttpClientReplyChannel(taskId, spRequest, spLocator, pTransport, sessionGuid, kReplyWaitLimit)
{
}

CHttpClientReplyChannel::CHttpClientReplyChannel(std::wstring const& taskId,
                                                 SmartPtr<velix::messaging::IMessage> const& spRequest,
                                                 SmartPtr<qe::IServiceLocator> const& spLocator,
                                                 zemclienttransport::IKWBClientTransport* pTransport,
                                                 qe::CGuid const& sessionGuid, std::int32_t waitLimit)
    : CAsyncOperation(waitLimit), m_trace(spLocator, nullptr), m_taskId(taskId), m_spRequest(spRequest),
      m_spCommunicationManagerService(ManagerService(spLocator)), m_pTransport(Required(pTransport)),
      m_transportError(0), m_sessionGuid(sessionGuid)
{
}

CHttpClientReplyChannel::CHttpClientReplyChannel(std::wstring const& taskId,
                                                 SmartPtr<velix::messaging::IMessage> const& spRequest,
                                                 SmartPtr<qe::IServiceLocator> const& spLocator,
                                                 std::shared_ptr<zemclienttransport::CTransportReach> spReach,
                                                 qe::CGuid const& sessionGuid)
    : CAsyncOperation(kReplyWaitLimit), m_trace(spLocator, nullptr), m_taskId(taskId), m_spRequest(spRequest),
      m_spCommunicationManagerService(ManagerService(spLocator)), m_pTransport(nullptr),
      m_spReach(std::move(spReach)), m_transportError(0), m_sessionGuid(sessionGuid)
{
    if (!m_spReach)
        qe::Guard::ThrowNullArgumentException(
            L"spReach", QE_THROW_PLACE("velix::network::CHttpClientReplyChannel::CHttpClientReplyChannel"));
}

CHttpClientReplyChannel::~CHttpClientReplyChannel() = default;

SmartPtr<IRequestContext> CHttpClientReplyChannel::ReceiveRequest()
{
    return EndReceiveRequest(BeginReceiveRequest());
}

SmartPtr<IAsyncHandle> CHttpClientReplyChannel::BeginReceiveRequest()
{
    return BeginReceiveRequest(AsyncCallback(), SmartPtr<SmartPtrObj>());
}

SmartPtr<IAsyncHandle> CHttpClientReplyChannel::BeginReceiveRequest(AsyncCallback const& callback,
                                                                    SmartPtr<SmartPtrObj> const&)
{
    if (!callback.IsEmpty()) {
        try {
            AsyncCallback(callback).Invoke(SmartPtr<IAsyncHandle>());
        } catch (qe::Guard::CEmptyDelegateException const&) {
            // Its handlers went meanwhile: nothing to tell.
        }
    }
    return SmartPtr<IAsyncHandle>();
}

SmartPtr<IRequestContext> CHttpClientReplyChannel::EndReceiveRequest(SmartPtr<IAsyncHandle> const&)
{
    return SmartPtr<IRequestContext>(static_cast<IRequestContext*>(this));
}

SmartPtr<velix::messaging::IMessage> CHttpClientReplyChannel::GetRequestMessage()
{
    TLock lock(GetLock());
    return m_spRequest;
}

void CHttpClientReplyChannel::SetSystemHeaders(SmartPtr<velix::messaging::IMessage> const& spRequest,
                                               SmartPtr<velix::messaging::IMessage> const& spReply)
{
    if (!spRequest || !spReply)
        qe::Guard::ThrowNullArgumentException(
            L"spInMessage или spOutMessage",
            QE_THROW_PLACE("velix::network::CHttpClientReplyChannel::SetSystemHeaders"));
    SmartPtr<velix::messaging::IMessageHeaders> const requestHeaders = spRequest->GetHeaders();
    SmartPtr<velix::messaging::IMessageHeaders> const headers = spReply->GetHeaders();
    auto const& in = requestHeaders->GetWellKnownHeaders();
    auto& out = headers->GetWellKnownHeaders();
    if (!Present(*headers, L"vq:To"))
        out.SetTo(in.GetFrom());
    if (!Present(*headers, L"vq:From"))
        out.SetFrom(in.GetTo());
    if (!Present(*headers, L"vq:SessionID"))
        out.SetSessionID(in.GetSessionID());
    if (!Present(*headers, L"vq:MessageId"))
        out.SetMessageID(qe::CGuid().toString());
    if (!Present(*headers, L"vq:RelatesTo"))
        out.SetRelatesTo(in.GetMessageID());
    if (!Present(*headers, L"vq:TaskID") && Present(*requestHeaders, L"vq:TaskID"))
        out.SetTaskID(in.GetTaskID());
}

void CHttpClientReplyChannel::Reply(SmartPtr<velix::messaging::IMessage> const& spReply)
{
    EndReply(BeginReply(spReply));
}

SmartPtr<IAsyncHandle> CHttpClientReplyChannel::BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply)
{
    return BeginReply(spReply, AsyncCallback(), SmartPtr<SmartPtrObj>());
}

SmartPtr<IAsyncHandle> CHttpClientReplyChannel::BeginReply(SmartPtr<velix::messaging::IMessage> const& spReply,
                                                           AsyncCallback const& callback,
                                                           SmartPtr<SmartPtrObj> const& state)
{
    SmartPtr<velix::data::IReadStream> stream;
    SmartPtr<IAsyncHandle> handle;
    {
        TLock lock(GetLock());
        SetSystemHeaders(m_spRequest, spReply);
        stream = SmartPtr<velix::data::IReadStream>(
            m_spCommunicationManagerService->GetCommunicationManager()->GetEnvironment()->GetMessageEncoder()->Execute(
                spReply));
        handle = BeginOperation(callback, state);
    }
    // Sent without the lock: a transport that fails or completes the reply
    // at once runs the callback here, and the callback may take the lock of
    // a channel that takes this one after its own.
    try {
        std::uint16_t const command = GetCommandId(spReply->GetHeaders()->GetWellKnownHeaders().GetAction());
        SmartPtr<ITransportReplyChannel> const self(static_cast<ITransportReplyChannel*>(this));
        if (!m_spReach) {
            m_pTransport->SendReply(m_taskId, stream, self, command);
        } else if (zemclienttransport::CTransportReach::Use const transport = m_spReach->Enter()) {
            transport->SendReply(m_taskId, stream, self, command);
        } else {
            // The link that brought the request has been taken down.
            OnError(kTransportGone);
        }
    } catch (...) {
        // Nobody gets the handle, so nobody would end the operation: the
        // armed invoker must not keep the channel alive.
        m_invoker.Dispose();
        throw;
    }
    return handle;
}

void CHttpClientReplyChannel::EndReply(SmartPtr<IAsyncHandle> const& spAsyncHandle)
{
    EndOperation(spAsyncHandle);
    TLock lock(GetLock());
    if (m_transportError != 0)
        qe::Guard::ThrowTransportException(m_transportError,
                                           QE_THROW_PLACE("velix::network::CHttpClientReplyChannel::EndReply"));
}

void CHttpClientReplyChannel::OnComplete()
{
    {
        TLock lock(GetLock());
        m_transportError = 0;
        SetCompleted();
    }
    InvokeCallback("[velix::network::CHttpClientReplyChannel::OnComplete] invoke");
}

void CHttpClientReplyChannel::OnError(std::uint32_t errorCode)
{
    {
        TLock lock(GetLock());
        m_transportError = errorCode;
        SetCompleted();
    }
    InvokeCallback("[velix::network::CHttpClientReplyChannel::OnError] invoke");
}

void CHttpClientReplyChannel::InvokeCallback(char const* context)
{
    // A transport thread is the caller: whatever left here would end the process.
    try {
        m_invoker.Invoke();
    } VELIX_CATCH_ALL {
        TraceCallbackError(m_trace, context);
    }
}

qe::CGuid CHttpClientReplyChannel::GetSessionId() { return m_sessionGuid; }

// ---------------------------------------------------------------- listener

CHttpClientChannelListener::CHttpClientChannelListener(SmartPtr<qe::IServiceLocator> const& spLocator,
                                                       zemclienttransport::IKWBClientTransport* pTransport,
                                                       std::shared_ptr<zemclienttransport::CTransportReach> spReach)
    : CAsyncOperation(-1), m_trace(spLocator, nullptr), m_closed(false), m_spLocator(spLocator),
      m_pTransport(pTransport), m_spReach(std::move(spReach))
{
}

CHttpClientChannelListener::~CHttpClientChannelListener() = default;

void CHttpClientChannelListener::OnRequest(std::wstring const& taskId,
                                           SmartPtr<velix::messaging::IMessage> const& spRequest)
{
    if (Enqueue(taskId, spRequest))
        NotifyAcceptor();
}

bool CHttpClientChannelListener::Enqueue(std::wstring const& taskId,
                                         SmartPtr<velix::messaging::IMessage> const& spRequest)
{
    // Refused here, not after an acceptor took it out: the reply channel
    // needs the session, and a request dequeued first would simply be lost.
    try {
        if (!spRequest)
            qe::Guard::ThrowNullArgumentException(
                L"spRequest", QE_THROW_PLACE("velix::network::CHttpClientChannelListener::OnRequest"));
        qe::CGuid const session(spRequest->GetHeaders()->GetWellKnownHeaders().GetSessionID());
        (void)session;
    } catch (std::exception const& e) {
        m_trace.WriteTraceEx("[velix::network::CHttpClientChannelListener::OnRequest] refused", e);
        return false;
    }
    TLock lock(GetLock());
    m_queue.emplace_back(taskId, spRequest);
    if (m_queue.size() == 1)
        SetCompleted();
    return true;
}

void CHttpClientChannelListener::NotifyAcceptor() { m_invoker.Invoke(); }

SmartPtr<IReplyChannel> CHttpClientChannelListener::AcceptChannel()
{
    return EndAcceptChannel(BeginAcceptChannel());
}

SmartPtr<IAsyncHandle> CHttpClientChannelListener::BeginAcceptChannel()
{
    return BeginAcceptChannel(AsyncCallback(), SmartPtr<SmartPtrObj>());
}

SmartPtr<IAsyncHandle> CHttpClientChannelListener::BeginAcceptChannel(AsyncCallback const& callback,
                                                                      SmartPtr<SmartPtrObj> const& state)
{
    TLock lock(GetLock());
    m_closed = false;
    return BeginOperation(callback, state);
}

void CHttpClientChannelListener::CheckStateForThrowException()
{
    if (m_closed)
        qe::Guard::ThrowAbortOperationException(
            LoadResourceString(velix::msg::ListenerClosed),
            QE_THROW_PLACE("velix::network::CHttpClientChannelListener::CheckStateForThrowException"));
}

std::pair<std::wstring, SmartPtr<velix::messaging::IMessage>> CHttpClientChannelListener::PopRequestMessage()
{
    if (m_queue.empty())
        qe::Guard::ThrowInvalidOperationException(
            LoadResourceString(velix::msg::RequestQueueEmpty),
            QE_THROW_PLACE("velix::network::CHttpClientChannelListener::PopRequestMessage"));
    auto request = std::move(m_queue.front());
    m_queue.pop_front();
    if (m_queue.empty())
        ResetCompleted();
    return request;
}

SmartPtr<IReplyChannel> CHttpClientChannelListener::EndAcceptChannel(SmartPtr<IAsyncHandle> const& spAsyncHandle)
{
    EndOperation(spAsyncHandle);
    TLock lock(GetLock());
    if (m_queue.empty())
        ResetCompleted();
    CheckStateForThrowException();
    auto const request = PopRequestMessage();
    qe::CGuid const session(request.second->GetHeaders()->GetWellKnownHeaders().GetSessionID());
    SmartPtr<IReplyChannel> const channel(
        m_spReach ? new CHttpClientReplyChannel(request.first, request.second, m_spLocator, m_spReach, session)
                  : new CHttpClientReplyChannel(request.first, request.second, m_spLocator, m_pTransport, session));
    SmartPtr<qe::IAsyncDeleteFileService> deleteService;
    if (m_spLocator && m_spLocator->IsContains(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService))))
        deleteService = m_spLocator->Get<qe::IAsyncDeleteFileService>();
    SmartPtr<IConverterMessages> const converter(new CZlibConverterMessages(m_spLocator, kConverterArchiverSize));
    return SmartPtr<IReplyChannel>(new CConvertMessageReplyChannel(channel, converter, deleteService));
}

void CHttpClientChannelListener::CloseQueue()
{
    TLock lock(GetLock());
    m_closed = true;
    m_queue.clear();
    SetCompleted();
}

void CHttpClientChannelListener::OnClose() { CloseQueue(); }
void CHttpClientChannelListener::OnCloseIfOpened() { CloseQueue(); }

void CHttpClientChannelListener::Dispose()
{
    TLock lock(GetLock());
    if (GetState() == ICommunicationObject::Opened) {
        try {
            CloseIfOpened();
        } catch (EGeneric const& e) {
            m_trace.WriteTraceEx("[velix::network::CHttpClientChannelListener::Dispose] ", e);
        }
    }
    m_spLocator = SmartPtr<qe::IServiceLocator>();
}

std::size_t CHttpClientChannelListener::Queued()
{
    TLock lock(GetLock());
    return m_queue.size();
}

} // namespace velix::network
