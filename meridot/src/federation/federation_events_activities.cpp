// After a federation load: configuration requests for the ghost agents it
// brought, through the child server each is reached by, and the consoles'
// event of the gateways that changed.

#include "meridot/federation_events_activities.h"

#include <list>
#include <map>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/save_zem_configuration_activity.h"
#include "meridot/load_federation_activity.h"
#include "messaging/send_steps.h"
#include "qe/exception_holder.h"
#include "qe/guid.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/session.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterFederationEventsProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

using FederationEventsObjectList = std::list<SmartPtr<SmartPtrObj>>;

} // namespace

// UpdateGhostServiceActivity

wchar_t const* const UpdateGhostServiceActivity::m_name = L"UpdateGhostServiceActivity";
SmartPtr<Velix::CDependencyProperty> const UpdateGhostServiceActivity::m_dpServicesToCheck =
    RegisterFederationEventsProperty(L"ServicesToCheck");
SmartPtr<Velix::CDependencyProperty> const UpdateGhostServiceActivity::m_dpServers = RegisterFederationEventsProperty(L"Servers");
SmartPtr<Velix::CDependencyProperty> const UpdateGhostServiceActivity::m_dpMessages = RegisterFederationEventsProperty(L"Messages");
SmartPtr<Velix::CDependencyProperty> const UpdateGhostServiceActivity::m_dpBalancingParameter =
    RegisterFederationEventsProperty(L"BalancingParameter");
SmartPtr<Velix::CDependencyProperty> const UpdateGhostServiceActivity::m_dpException = RegisterFederationEventsProperty(L"Exception");

UpdateGhostServiceActivity::UpdateGhostServiceActivity() : Velix::CActivity(151)
{
    RegisterProperty(m_dpServicesToCheck);
    RegisterProperty(m_dpServers);
    RegisterProperty(m_dpMessages);
    RegisterProperty(m_dpBalancingParameter);
    RegisterProperty(m_dpException);
    SetValue(m_dpServicesToCheck, _value_t(FederationEventsObjectList()));
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus UpdateGhostServiceActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus UpdateGhostServiceActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    SetValue(m_dpBalancingParameter, _value_t(static_cast<ULONG>(server->GetCollectBalanceParameter())));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));

    _value_t const listed = GetValue(m_dpServicesToCheck);
    FederationEventsObjectList const agents = listed.has_value() ? static_cast<FederationEventsObjectList>(listed) : FederationEventsObjectList();
    AgentsByServer byParent;
    for (SmartPtr<SmartPtrObj> const& item : agents) {
        SmartPtr<Rix::CRixObject> const agent = smart_cast<Rix::CRixObject>(item);
        if (agent)
            byParent[agent->GetParentKey()].push_back(agent);
    }
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    AgentsByServer transit;
    for (auto const& [parent, group] : byParent) {
        SmartPtr<Rix::CObjectKey> const through =
            CActivityHelper::FindTransitServer(provider, SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(parent)));
        if (!through)
            continue;
        std::list<SmartPtr<Rix::CRixObject>>& list = transit[*through];
        for (SmartPtr<Rix::CRixObject> const& agent : group) {
            std::wstring const id = agent->GetKey().GetInstanceID();
            if (self->IsGhostService(id)) {
                self->RemoveGhostService(id);
                list.push_back(agent);
            }
        }
    }
    if (!transit.empty())
        CreateServersMessages(provider, transit);
    return Closed;
}

void UpdateGhostServiceActivity::CreateServersMessages(SmartPtr<qe::IServiceProvider> const& provider,
                                                       AgentsByServer const& transit)
{
    ko::CoInitializeEx const com;
    FederationEventsObjectList servers;
    FederationEventsObjectList messages;
    for (auto const& [key, agents] : transit) {
        if (agents.empty())
            continue;
        servers.push_back(SmartPtr<SmartPtrObj>(new Rix::CObjectKey(key)));
        xml::pdocument document;
        xml::pnode root = document << xml::element(L"GetZemConfiguration");
        xml::pnode scale = root << xml::element(L"Scale");
        scale << std::wstring(L"all");
        xml::pnode selects = root << xml::element(L"Selects");
        xml::pnode select = selects << xml::element(L"Select");
        xml::pnode objects = select << xml::element(L"Objects");
        objects << xml::attribute(L"type") << std::wstring(L"services");
        for (SmartPtr<Rix::CRixObject> const& agent : agents) {
            xml::pnode object = objects << xml::element(L"Object");
            object << agent->GetKey().GetInstanceID();
        }
        xml::pnode fields = select << xml::element(L"Fields");
        fields << xml::element(L"State");
        fields << xml::element(L"Properties");
        fields << xml::element(L"Policies");
        messages.push_back(
            SmartPtr<SmartPtrObj>(CActivityHelper::CreateMessage(provider, L"GetZemConfiguration", document)));
    }
    SetValue(m_dpServers, _value_t(servers));
    SetValue(m_dpMessages, _value_t(messages));
}

// SendFederationEventsActivity

wchar_t const* const SendFederationEventsActivity::m_name = L"SendFederationEventsActivity";
SmartPtr<Velix::CDependencyProperty> const SendFederationEventsActivity::m_dpChangedGateways =
    RegisterFederationEventsProperty(L"ChangedGateways");

SendFederationEventsActivity::SendFederationEventsActivity() : Velix::CActivity(153)
{
    RegisterProperty(m_dpChangedGateways);
}

Velix::CActivity::EStatus SendFederationEventsActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus SendFederationEventsActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        Rix::ObjectList const consoles = rix->Select(Rix::MakeObjectType(L"Console", L"TamselMonitoring"));
        SmartPtr<velix::network::ICommunicationManager> const manager =
            SmartPtr<velix::network::ICommunicationManagerService>(
                CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)))
                ->GetCommunicationManager();
        SmartPtr<IPostMessageService> const post(CActivityHelper::GetService(provider, typeid(IPostMessageService)));
        for (SmartPtr<Rix::CRixObject> const& console : consoles) {
            try {
                SmartPtr<velix::network::ISession> const session =
                    send::SessionOf(manager, qe::CGuid(console->GetKey().GetInstanceID()));
                if (!session)
                    qe::Guard::ThrowNullPointerException(L"spSession",
                                                         QE_THROW_PLACE("VelixServer::SendFederationEventsActivity::Execute"));
                std::wstring const guid = session->GetSessionParameters().GetSessionGuid().toString();
                SmartPtr<CSession> const held(rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", guid)));
                SmartPtr<velix::messaging::IMessage> const message = CreateFederationEvent(provider, held);
                if (message)
                    post->Post(session, velix::network::CEndpointPort(L"ZemClient", 443, L""), message);
            } catch (EGeneric const& e) {
                CActivityHelper::WriteTraceEx(provider, "VelixServer::SendFederationEventsActivity::Execute", e);
            }
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::SendFederationEventsActivity::Execute] ", e);
    }
    return Closed;
}

SmartPtr<velix::messaging::IMessage>
SendFederationEventsActivity::CreateFederationEvent(SmartPtr<qe::IServiceProvider> const& provider,
                                                    SmartPtr<CSession> const& session)
{
    _value_t const value = GetValue(m_dpChangedGateways);
    SmartPtr<ChangedGates> const changed =
        value.has_value() ? value_cast<SmartPtr<ChangedGates>>(value) : SmartPtr<ChangedGates>();
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    ko::CoInitializeEx const com;
    xml::pdocument document;
    xml::pnode root = document << xml::element(L"ZemConfigurationChanged");
    root << xml::attribute(L"reason") << std::wstring(L"LoadFederation");
    xml::pnode gateways = root << xml::element(L"Gateways");
    if (!changed)
        return {};
    bool wrote = false;
    for (auto const& [kind, action] : {std::pair{ChangedGates::Added, L"added"}, std::pair{ChangedGates::Updated, L"updated"}}) {
        for (std::wstring const& id : changed->Get(kind)) {
            SmartPtr<Gateway> const gateway(rix->Select(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id)));
            CSaveZemConfigurationActivity::SaveGateway(gateway, gateways, action);
            wrote = true;
        }
    }
    for (std::wstring const& id : changed->Get(ChangedGates::Removed)) {
        SaveRemovedGateway(gateways, id);
        wrote = true;
    }
    for (std::wstring const& id : changed->Get(ChangedGates::Content)) {
        if (session && session->HasGateway(id)) {
            SaveContentGateway(gateways, id);
            wrote = true;
        }
    }
    if (!wrote)
        return {};
    return CActivityHelper::CreateMessage(provider, L"ZemConfigurationChanged", document);
}

void SendFederationEventsActivity::SaveRemovedGateway(xml::pnode& gateways, std::wstring const& id)
{
    xml::pnode gateway = gateways << xml::element(L"Gateway");
    gateway << xml::attribute(L"action") << std::wstring(L"removed");
    gateway << xml::attribute(L"id") << id;
}

void SendFederationEventsActivity::SaveContentGateway(xml::pnode& gateways, std::wstring const& id)
{
    xml::pnode gateway = gateways << xml::element(L"Gateway");
    gateway << xml::attribute(L"action") << std::wstring(L"content");
    gateway << xml::attribute(L"id") << id;
}

} // namespace VelixServer
