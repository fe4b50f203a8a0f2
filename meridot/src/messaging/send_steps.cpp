#include "send_steps.h"


#include "drumlet/core_runtime.h"
#include "drumlet/queues.h"
#include "meridot/activity_helper.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/message_header.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "rixserver/session.h"

namespace VelixServer::send {

namespace {

char const kClientSession[] = "VelixServer::send::ClientSession";
char const kOpenChannel[] = "VelixServer::send::OpenClientChannel";
char const kEnqueue[] = "VelixServer::send::Enqueue";

SmartPtr<velix::messaging::IMessage> Copy(SmartPtr<velix::messaging::IMessage> const& message, bool keepOwnHeaders)
{
    velix::messaging::HeaderFilter headers;
    // An empty filter would accept every header: each copy gets one handler.
    if (keepOwnHeaders)
        headers.Add([](SmartPtr<velix::messaging::IMessageHeader> header) { return !header->IsSystemHeader(); });
    else
        headers.Add([](SmartPtr<velix::messaging::IMessageHeader>) { return false; });
    velix::messaging::IMessage::AttachmentFilter attachments;
    attachments.Add([](velix::messaging::CItemAttachmentImpl const&) { return true; });
    return message->Clone(headers, attachments);
}

} // namespace

SmartPtr<velix::network::ISession> SessionOf(SmartPtr<velix::network::ICommunicationManager> const& manager,
                                             qe::CGuid const& guid)
{
    return manager->GetSession(guid);
}

SmartPtr<velix::network::ISession> ClientSession(SmartPtr<Rix::IRix> const& store,
                                                 SmartPtr<velix::network::ICommunicationManager> const& manager,
                                                 Rix::CObjectKey const& key)
{
    SmartPtr<CSession> const object = CActivityHelper::GetObjectSession(store, key);
    SmartPtr<velix::network::ISession> session = SessionOf(manager, qe::CGuid(object->GetKey().GetInstanceID()));
    if (!session)
        qe::Guard::ThrowNullPointerException(L"spSession", QE_THROW_PLACE(kClientSession));
    return session;
}

SmartPtr<velix::network::IRequestChannel> OpenClientChannel(SmartPtr<velix::network::ISession> const& session)
{
    SmartPtr<velix::network::IRequestChannelFactory> const factory = session->GetRequestChannelFactory();
    if (!factory)
        qe::Guard::ThrowNullPointerException(L"spFactory", QE_THROW_PLACE(kOpenChannel));
    SmartPtr<velix::network::IRequestChannel> channel =
        factory->CreateChannel(velix::network::CEndpointPort(L"ZemClient", 443, L""));
    channel->Open();
    return channel;
}

SmartPtr<velix::messaging::IMessage> CopyForClient(SmartPtr<velix::messaging::IMessage> const& message)
{
    return Copy(message, true);
}

SmartPtr<velix::messaging::IMessage> BareCopy(SmartPtr<velix::messaging::IMessage> const& message)
{
    return Copy(message, false);
}

void Enqueue(Velix::CActivity const& activity, wchar_t const* queue, _value_t const& item)
{
    SmartPtr<Velix::ICoreRuntime> const core = activity.GetCoreRuntime();
    SmartPtr<Velix::IRuntimeQueuingService> const queuing(core->GetService(typeid(Velix::IRuntimeQueuingService)));
    if (!queuing)
        qe::Guard::ThrowNullPointerException(L"spQueuing", QE_THROW_PLACE(kEnqueue));
    queuing->EnqueueItem(core->GetInstanceId(), queue, item);
}

} // namespace VelixServer::send
