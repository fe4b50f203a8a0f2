// An event to every console of a kind, posted without waiting.

#include <algorithm>
#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "meridot/activity_helper.h"
#include "meridot/send_activities.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "rix/rix_object.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"
#include "send_steps.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterSendEventsProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

char const kSendEventsExecute[] = "VelixServer::CSendEventsActivity::Execute";

} // namespace

wchar_t const* const CSendEventsActivity::m_name = L"SendEventsActivity";
SmartPtr<Velix::CDependencyProperty> const CSendEventsActivity::m_dpObjectClass = RegisterSendEventsProperty(L"ObjectClass");
SmartPtr<Velix::CDependencyProperty> const CSendEventsActivity::m_dpObjectType = RegisterSendEventsProperty(L"ObjectType");
SmartPtr<Velix::CDependencyProperty> const CSendEventsActivity::m_dpMessage = RegisterSendEventsProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CSendEventsActivity::m_dpBlackListSessions = RegisterSendEventsProperty(L"BlackListSessions");

CSendEventsActivity::CSendEventsActivity() : Velix::CActivity(23)
{
    RegisterProperty(m_dpObjectClass);
    RegisterProperty(m_dpObjectType);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpBlackListSessions);
}

Velix::CActivity::EStatus CSendEventsActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<velix::messaging::IMessage> const message = send::Object<velix::messaging::IMessage>(GetValue(m_dpMessage));
    if (!message)
        return Closed;
    std::wstring const objectClass = GetValue(m_dpObjectClass).as_wstring();
    std::wstring const objectType = GetValue(m_dpObjectType).as_wstring();
    _value_t const listed = GetValue(m_dpBlackListSessions);
    std::list<std::wstring> const blackList = listed.has_value() ? static_cast<std::list<std::wstring>>(listed)
                                                                 : std::list<std::wstring>();

    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IRixService> const rix(CActivityHelper::GetService(provider, typeid(IRixService)));
    Rix::ObjectList const addressees = rix->GetRix()->Select(Rix::MakeObjectType(objectClass, objectType));
    if (addressees.empty())
        return Closed;
    SmartPtr<velix::network::ICommunicationManager> const manager =
        SmartPtr<velix::network::ICommunicationManagerService>(
            CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)))
            ->GetCommunicationManager();
    SmartPtr<IPostMessageService> const post(CActivityHelper::GetService(provider, typeid(IPostMessageService)));

    for (SmartPtr<Rix::CRixObject> const& addressee : addressees) {
        try {
            std::wstring const id = addressee->GetKey().GetInstanceID();
            SmartPtr<velix::network::ISession> const session = send::SessionOf(manager, qe::CGuid(id));
            if (std::find(blackList.begin(), blackList.end(), id) != blackList.end())
                continue;
            post->Post(session, velix::network::CEndpointPort(L"ZemClient", 443, L""), send::BareCopy(message));
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, kSendEventsExecute, e);
        }
    }
    return Closed;
}

} // namespace VelixServer
