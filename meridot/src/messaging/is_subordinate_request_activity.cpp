#include "meridot/is_subordinate_request_activity.h"

#include <set>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kIsSubordinateRequestExecute[] = "VelixServer::CIsSubordinateRequestActivity::Execute";

SmartPtr<Velix::CDependencyProperty> RegisterIsSubordinateRequestProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

[[noreturn]] void IsSubordinateRequestRefuse(unsigned text)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(text), QE_THROW_PLACE(kIsSubordinateRequestExecute));
}

[[noreturn]] void RefuseAgents(unsigned text)
{
    qe::Guard::ThrowInvalidOperationException(L"CIsSubordinateRequestActivity",
                                              LoadResourceString(text) + LoadResourceString(msg::RoutingRefused),
                                              QE_THROW_PLACE(kIsSubordinateRequestExecute));
}

std::wstring IsSubordinateRequestText(xml::pnode const& node, wchar_t const* xpath) { return (node >> xml::node(xpath)).get_text().wstr(); }

SmartPtr<Rix::IRix> IsSubordinateRequestStore(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return model->GetRix();
}

// The server the request is about; the own key when it is about none.
Rix::CObjectKey Target(SmartPtr<qe::IServiceProvider> const& provider, xml::pdocument const& body,
                       std::wstring const& action, Rix::CObjectKey const& own)
{
    if (action == L"GetEventLog") {
        xml::pnode const server = body >> xml::node(L"/GetEventLog/Server");
        if (!server.valid() || !server.exist_attribute(L"class") || !server.exist_attribute(L"type") ||
            !server.exist_attribute(L"CSID"))
            IsSubordinateRequestRefuse(msg::EventLogServerMissing);
        return Rix::MakeObjectKey(IsSubordinateRequestText(server, L"@class"), IsSubordinateRequestText(server, L"@type"), IsSubordinateRequestText(server, L"@CSID"));
    }

    wchar_t const* agents = nullptr;
    if (action == L"InvokeCommand")
        agents = L"//InvokeCommand/Invoke/Agents/Agent";
    else if (action == L"CollectEventLog")
        agents = L"//CollectEventLog/Agents/Agent";
    else if (action == L"GetUADescription")
        agents = L"//GetUADescription/Agents/Agent";
    else if (action == L"GetServiceInfo")
        agents = L"//GetServiceInfo/Agent";
    if (agents) {
        xml::pnodelist nodes = body >> xml::nodelist(agents);
        if (nodes.length() == 0)
            IsSubordinateRequestRefuse(msg::AgentsMissing);
        SmartPtr<Rix::IRix> const rix = IsSubordinateRequestStore(provider);
        std::set<Rix::CObjectKey> parents;
        for (xml::pnode agent = nodes.nextnode(); agent.valid(); agent = nodes.nextnode()) {
            SmartPtr<Rix::CObjectKey> const key =
                Rix::MakePObjectKey(IsSubordinateRequestText(agent, L"@class"), IsSubordinateRequestText(agent, L"@type"), IsSubordinateRequestText(agent, L"@CSID"));
            SmartPtr<CZemService> const service(rix->Select(*key));
            Rix::CObjectKey const parent = service->GetParentKey();
            if (!(parent == Rix::g_NullKey))
                parents.insert(parent);
        }
        if (parents.empty())
            RefuseAgents(msg::AgentsWithoutServer);
        if (parents.size() > 1)
            RefuseAgents(msg::AgentsOfSeveralServers);
        return *parents.begin();
    }

    if (action == L"GetZemConfiguration") {
        xml::pnode const fields = body >> xml::node(L"//GetZemConfiguration/Selects/Select/Fields");
        if (!fields.valid() || (!fields.exist_node(L"Properties") && !fields.exist_node(L"Policies")))
            return own;
        xml::pnode const objects = body >> xml::node(L"//GetZemConfiguration/Selects/Select/Objects");
        if (!objects.valid())
            IsSubordinateRequestRefuse(msg::ConfigurationObjectsMissing);
        if (objects.get_checked_attribute(L"type").get_value().as_wstring() != L"services")
            return own;
        // The agent named last decides where the request is answered.
        xml::pnode const object = objects >> xml::node(L"Object[last()]");
        if (!object.valid())
            IsSubordinateRequestRefuse(msg::ConfigurationObjectsMissing);
        SmartPtr<Rix::CObjectKey> const key =
            Rix::MakePObjectKey(L"Service", L"Vantorel", object.get_value().as_wstring());
        SmartPtr<CZemService> const service(IsSubordinateRequestStore(provider)->Select(*key));
        return service->GetParentKey();
    }
    return own;
}

} // namespace

wchar_t const* const CIsSubordinateRequestActivity::m_name = L"IsSubordinateRequestActivity";

SmartPtr<Velix::CDependencyProperty> const CIsSubordinateRequestActivity::m_dpMessage = RegisterIsSubordinateRequestProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CIsSubordinateRequestActivity::m_dpChildServerMessage =
    RegisterIsSubordinateRequestProperty(L"ChildServerMessage");
SmartPtr<Velix::CDependencyProperty> const CIsSubordinateRequestActivity::m_dpChildServerKey =
    RegisterIsSubordinateRequestProperty(L"ChildServerKey");
SmartPtr<Velix::CDependencyProperty> const CIsSubordinateRequestActivity::m_dpException = RegisterIsSubordinateRequestProperty(L"Exception");

CIsSubordinateRequestActivity::CIsSubordinateRequestActivity() : Velix::CActivity(55)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpChildServerMessage);
    RegisterProperty(m_dpChildServerKey);
    RegisterProperty(m_dpException);
    SetValue(m_dpChildServerMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    SetValue(m_dpChildServerKey, _value_t(SmartPtr<Rix::CObjectKey>()));
}

Velix::CActivity::EStatus CIsSubordinateRequestActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (GetValue(m_dpException).has_value() && GetValue(m_dpException).is_object() &&
        ko::detail::value_const_object(GetValue(m_dpException)))
        return Closed;
    SmartPtr<qe::IServiceProvider> const provider(context);
    ko::CoInitializeEx const com;

    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    velix::messaging::HeaderFilter headers;
    headers.Add([](SmartPtr<velix::messaging::IMessageHeader> header) {
        std::wstring const name = header->GetName();
        return name == L"vq:UserSid" || name == L"vq:UserName";
    });
    velix::messaging::IMessage::AttachmentFilter attachments;
    SetValue(m_dpChildServerMessage, _value_t(message->Clone(headers, attachments)));

    try {
        xml::pdocument body;
        if (!body.put_xml_text(message->GetBody()))
            IsSubordinateRequestRefuse(msg::RoutedBodyNotValid);
        Rix::CObjectKey const own = CActivityHelper::GetSelfServer(provider)->GetKey();
        std::wstring const action = message->GetHeaders()->GetWellKnownHeaders().GetAction();
        Rix::CObjectKey const target = Target(provider, body, action, own);
        if (!(target == own))
            SetValue(m_dpChildServerKey, _value_t(GetNextChainServer(IsSubordinateRequestStore(provider), own, target)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CIsSubordinateRequestActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

SmartPtr<Rix::CObjectKey> CIsSubordinateRequestActivity::GetNextChainServer(SmartPtr<Rix::IRix> const& rix,
                                                                            Rix::CObjectKey const& own,
                                                                            Rix::CObjectKey const& target)
{
    std::set<Rix::CObjectKey> visited;
    Rix::CObjectKey current = target;
    for (;;) {
        // The root's parent is the null key; a ring never reaches it.
        if (current == Rix::g_NullKey || !visited.insert(current).second)
            qe::Guard::ThrowArgumentException(
                L"targetServerKey",
                LoadResourceString(msg::TargetServerNotBelow) + LoadResourceString(msg::RoutingRefused),
                QE_THROW_PLACE("VelixServer::CIsSubordinateRequestActivity::GetNextChainServer"));
        SmartPtr<CHalcyra> const server(rix->Select(current));
        Rix::CObjectKey const parent = server->GetParentKey();
        if (parent == own)
            return Rix::MakePObjectKey(server->GetKey());
        current = parent;
    }
}

} // namespace VelixServer
