// One request to one client with its reply, and a message to the parent
// server that nobody waits for.

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/send_activities.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/trace_service.h"
#include "quornel/async_operation.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"
#include "send_steps.h"

namespace VelixServer {

using velix::messaging::IMessage;
using velix::network::IRequestChannel;

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterSendSingleProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

char const kChildExecute[] = "[VelixServer::CSendMessage2ChildClientActivity::Execute] ";
char const kParentExecute[] = "[VelixServer::CSendMessage2ParentServerActivity::Execute] ";

} // namespace

// ---------------------------------------------------------------- one client

wchar_t const* const CSendMessage2ChildClientActivity::m_name = L"SendMessage2ChildClientActivity";
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ChildClientActivity::m_dpClientKey = RegisterSendSingleProperty(L"ClientKey");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ChildClientActivity::m_dpSendMessage = RegisterSendSingleProperty(L"SendMessage");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ChildClientActivity::m_dpRecvMessage = RegisterSendSingleProperty(L"RecvMessage");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ChildClientActivity::m_dpException = RegisterSendSingleProperty(L"Exception");

CSendMessage2ChildClientActivity::CSendMessage2ChildClientActivity() : Velix::CActivity(139)
{
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpSendMessage);
    RegisterProperty(m_dpRecvMessage);
    SetValue(m_dpRecvMessage, _value_t(SmartPtr<IMessage>()));
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CSendMessage2ChildClientActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<Rix::CObjectKey> const key = send::Object<Rix::CObjectKey>(GetValue(m_dpClientKey));
    if (!key)
        return Closed;
    SmartPtr<IMessage> const message = send::Object<IMessage>(GetValue(m_dpSendMessage));
    if (!message)
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IRixService> const rix(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<velix::network::ICommunicationManager> const manager =
        SmartPtr<velix::network::ICommunicationManagerService>(
            CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)))
            ->GetCommunicationManager();
    SmartPtr<Velix::IInstanceQueuingService> const queuing(
        CActivityHelper::GetService(provider, typeid(Velix::IInstanceQueuingService)));
    auto const handler = std::make_pair(this, &CSendMessage2ChildClientActivity::OnNotificationsComplete);
    // Subscribed before the request goes out: its completion may come at once.
    queuing->CreateQueue(m_name)->GetItemAvailableEvent().Add(handler);
    SmartPtr<IRequestChannel> channel;
    try {
        channel = send::OpenClientChannel(send::ClientSession(rix->GetRix(), manager, *key));
        velix::AsyncCallback callback;
        callback.Add(std::make_pair(SmartPtr<CSendMessage2ChildClientActivity>(this),
                                    &CSendMessage2ChildClientActivity::OnNotificationCallBack));
        channel->BeginRequest(message, callback, SmartPtr<SmartPtrObj>(channel));
        return Executing;
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kChildExecute, e);
        if (!send::Object<qe::CExceptionHolder>(GetValue(m_dpException)))
            SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    // No completion will come: neither the handler nor the channel stays.
    if (queuing->QueueExists(m_name))
        queuing->GetQueue(m_name)->GetItemAvailableEvent().Remove(handler);
    queuing->DeleteQueue(m_name);
    if (channel) {
        try {
            channel->CloseIfOpened();
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, kChildExecute, e);
        }
    }
    return Closed;
}

void CSendMessage2ChildClientActivity::OnNotificationCallBack(SmartPtr<velix::IAsyncHandle> handle)
{
    try {
        SmartPtr<IRequestChannel> const channel(handle->GetAsyncState());
        try {
            SetValue(m_dpRecvMessage, _value_t(channel->EndRequest(handle)));
        } catch (EGeneric const& e) {
            if (!send::Object<qe::CExceptionHolder>(GetValue(m_dpException)))
                SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        }
        channel->Close();
    } catch (EGeneric const&) {
        // The reply or its failure is kept; a channel that will not close is not a reason to stay open.
    }
    send::Enqueue(*this, m_name, _value_t(0));
}

void CSendMessage2ChildClientActivity::OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                               Velix::CQueueEventArgs& args)
{
    SmartPtr<Velix::IInstanceQueuingService> const queuing(context->Get(typeid(Velix::IInstanceQueuingService)));
    queuing->GetQueue(args.GetQueueName())
        ->GetItemAvailableEvent()
        .Remove(std::make_pair(this, &CSendMessage2ChildClientActivity::OnNotificationsComplete));
    queuing->DeleteQueue(args.GetQueueName());
    context->CloseActivity();
}

// ---------------------------------------------------------------- the parent server

wchar_t const* const CSendMessage2ParentServerActivity::m_name = L"SendMessage2ParentServerActivity";
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ParentServerActivity::m_dpSendMessage = RegisterSendSingleProperty(L"SendMessage");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ParentServerActivity::m_dpRecvMessage = RegisterSendSingleProperty(L"RecvMessage");

CSendMessage2ParentServerActivity::CSendMessage2ParentServerActivity() : Velix::CActivity(141)
{
    RegisterProperty(m_dpSendMessage);
    RegisterProperty(m_dpRecvMessage);
    SetValue(m_dpRecvMessage, _value_t(SmartPtr<IMessage>()));
}

Velix::CActivity::EStatus CSendMessage2ParentServerActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<IMessage> const message = send::Object<IMessage>(GetValue(m_dpSendMessage));
    if (!message)
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SmartPtr<velix::network::ISession> const parent = server->GetParentSession();
    if (!parent) {
        SetValue(m_dpSendMessage, _value_t(SmartPtr<IMessage>()));
        return Closed;
    }
    try {
        SmartPtr<IPostMessageService> const post(CActivityHelper::GetService(provider, typeid(IPostMessageService)));
        post->Post(parent, velix::network::CEndpointPort(L"Halcyra", 443, L""), message);
        return Closed;
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kParentExecute, e);
    } VELIX_CATCH_ALL {
        SmartPtr<qe::ITraceService> const trace(context->Get(typeid(qe::ITraceService)));
        if (trace)
            trace->WriteTrace(qe::ITraceService::Exception,
                              L"VelixServer::CSendMessage2ParentServerActivity::Execute unknown exception");
    }
    SetValue(m_dpSendMessage, _value_t(SmartPtr<IMessage>()));
    return Closed;
}

} // namespace VelixServer
