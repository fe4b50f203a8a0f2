// What a server learns of the servers and agents below a child server: the
// child's change announcement (which may send a hierarchy request back and
// climbs on to the parent and the consoles), and the configuration request
// sent to each pending child after a load, whose reply is applied here.
//
// Both speak only for the child and what lies below it in this server's
// model. The announcement's sender is the client the receiving side bound
// the session to; the reply's child is the server the request went to, never
// the "From" the child wrote into it.

#include <string>
#include <utility>
#include <vector>

#include "drumlet/activity_bind.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/config/put_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "report_scope.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kChildAnnouncementExecute[] = "[VelixServer::CZemConfigurationChangedActivity::Execute] ";
char const kChildConfigurationParseExecute[] = "[VelixServer::CZemConfigurationParseActivity::Execute] ";
char const kChildConfigurationApplyServices[] = "[VelixServer::CZemConfigurationParseActivity::ApplyServicesState] ";

SmartPtr<velix::messaging::IMessagingFactories> ChildConfigurationFactories(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)));
    return service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
}

// Version, action and body; no addressing, session or task of the original.
SmartPtr<velix::messaging::IMessage> ChildConfigurationCopy(velix::messaging::IMessage const& message,
                                                            bool withAttachments)
{
    velix::messaging::HeaderFilter headers;
    headers.Add([](SmartPtr<velix::messaging::IMessageHeader>) { return false; });
    velix::messaging::IMessage::AttachmentFilter attachments;
    if (withAttachments)
        attachments.Add([](velix::messaging::CItemAttachmentImpl const&) { return true; });
    else
        attachments.Add([](velix::messaging::CItemAttachmentImpl const&) { return false; });
    return message.Clone(headers, attachments);
}

std::wstring ChildConfigurationAttribute(xml::pnode const& element, wchar_t const* name)
{
    return element.get_checked_attribute(name).get_text().wstr();
}

bool ChildConfigurationFlag(xml::pnode const& element, wchar_t const* path)
{
    xml::pnode const flag = element >> xml::node(path);
    return flag.valid() && flag.get_value().as_bool();
}

// The "From" address; null when the message has none.
SmartPtr<velix::network::CEndpointAddress> ChildConfigurationFrom(velix::messaging::IMessage const& message)
{
    try {
        return message.GetHeaders()->GetWellKnownHeaders().GetFrom();
    } catch (EGeneric const&) {
        return {};
    }
}

// A server below this one in the model; null for anything else, this server
// included.
SmartPtr<CHalcyra> ChildConfigurationServerBelow(SmartPtr<Rix::IRix> const& rix, SmartPtr<CHalcyra> const& self,
                                                 Rix::CObjectKey const& key)
{
    SmartPtr<CHalcyra> const server = smart_cast<CHalcyra>(rix->TrySelect(key));
    if (!server || server->GetKey() == self->GetKey() || !report_scope::IsBelow(rix, server, self->GetKey()))
        return {};
    return server;
}

// The rule the reply format has always had: this server keeps its own direct
// subordinates up to date itself.
bool ChildConfigurationSkipped(SmartPtr<CHalcyra> const& child, SmartPtr<CHalcyra> const& self,
                               SmartPtr<Rix::CRixObject> const& object)
{
    return object->GetKey() != child->GetKey() && object->GetParentKey() == self->GetKey();
}

} // namespace

// The change announcement ----------------------------------------------------

// Plain text elements: the document library would type them ("dt:dt") and
// declare its data-type namespace on the root.
std::wstring CZemConfigurationChangedActivity::CreateGetZemConfigBody()
{
    return L"<GetZemHierarchy><Scale>self</Scale><ForceReadPersistentStorage>false</ForceReadPersistentStorage>"
           L"<AcrossFederation>true</AcrossFederation></GetZemHierarchy>";
}

Velix::CActivity::EStatus CZemConfigurationChangedActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CZemConfigurationChangedActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CZemConfigurationChangedActivity::Execute";
    SmartPtr<velix::messaging::IMessagingFactories> const factories = ChildConfigurationFactories(provider);
    SmartPtr<velix::messaging::IMessage> const message =
        value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    try {
        if (!message)
            qe::Guard::ThrowInvalidOperationException(L"Message", QE_THROW_PLACE(function));
        ko::CoInitializeEx const com;
        xml::pdocument document;
        if (!document.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(L"xml::pdocument doc()", QE_THROW_PLACE(function));

        // Only a server below this one announces its part of the hierarchy:
        // anyone else would have this server pull and apply its hierarchy, and
        // the parent and the consoles hear of it.
        SmartPtr<velix::network::CEndpointAddress> const from = ChildConfigurationFrom(*message);
        Rix::CObjectKey sender = Rix::g_NullKey;
        if (from) {
            velix::network::CEndpointComponent const& component = from->GetComponent();
            sender = Rix::MakeObjectKey(component.GetClass(), L"Vantorel", component.GetID());
        }
        bool below = false;
        if (from && sender.GetObjectType().GetObjectClass().GetClassValue() == L"Server") {
            SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
            SmartPtr<Rix::IRix> const rix = model->GetRix();
            SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
            TLock const lock(*rix);
            below = static_cast<bool>(ChildConfigurationServerBelow(rix, self, sender));
        }
        if (!below) {
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CZemConfigurationChangedActivity::Execute] Announcement of "
                                        L"[%s] ignored: the sender is not a server below this server",
                                        from ? sender.toString().c_str() : L"-");
            return Closed;
        }

        xml::pnode const local = document >> xml::node(L"/ZemConfigurationChanged/@localChanged");
        if (local.valid() && local.get_value().as_bool())
            SetValue(m_dpLocalChanged, _value_t(true));
        if ((document >> xml::node(L"/ZemConfigurationChanged/Hierarchy")).valid())
            SetValue(m_dpChildServerMessage, _value_t(factories->CreateMessage(factories->GetMessageDefaultVersion(),
                                                                              L"GetZemHierarchy",
                                                                              CreateGetZemConfigBody())));
        SetValue(m_dpTamselMessage, _value_t(ChildConfigurationCopy(*message, false)));
        SetValue(m_dpParentServerMessage, _value_t(ChildConfigurationCopy(*message, false)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kChildAnnouncementExecute, e);
    }
    return Closed;
}

// The child-server configuration request ------------------------------------

std::wstring CGetChildServerConfigurationActivity::CreateGetZemConfigBody()
{
    return L"<GetZemConfiguration><Scale>self</Scale><State>true</State><Properties>false</Properties>"
           L"<Policies>true</Policies><ForceReadPersistentStorage>false</ForceReadPersistentStorage>"
           L"</GetZemConfiguration>";
}

void CGetChildServerConfigurationActivity::Prepare(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<velix::messaging::IMessagingFactories> const factories = ChildConfigurationFactories(provider);
    std::int32_t const version = factories->GetMessageDefaultVersion();
    SetValue(m_dpMessage, _value_t(factories->CreateMessage(version, L"GetZemConfiguration", CreateGetZemConfigBody())));
    SmartPtr<velix::messaging::IMessage> const announcement = factories->CreateMessage(
        version, L"ZemConfigurationChanged",
        std::wstring(L"<ZemConfigurationChanged reason=\"GetChildServerConfiguration\"><Hierarchy/>"
                     L"</ZemConfigurationChanged>"));
    SetValue(m_dpTamselMessage, _value_t(announcement));
    SetValue(m_dpParentServerMessage, _value_t(ChildConfigurationCopy(*announcement, true)));
}

Velix::CActivity::EStatus CGetChildServerConfigurationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Prepare(SmartPtr<qe::IServiceProvider>(context));
    return Velix::CSequenceActivity::Execute(std::move(context));
}

// The parse of the child's reply ---------------------------------------------

Velix::CActivity::EStatus CZemConfigurationParseActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    // Without a link of its own the child's key is the one the instance's
    // root was started with; an instance without that root leaves it empty,
    // and the reply is then ignored.
    if (!GetValue(m_dpServerKey).has_value()) {
        try {
            SetValue(m_dpServerKey, Velix::CActivityBind(CGetChildServerConfigurationActivity::m_name, L"ServerKey")
                                        .GetRuntimeValue(SmartPtr<Velix::CActivity>(this)));
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(SmartPtr<qe::IServiceProvider>(context), kChildConfigurationParseExecute, e);
        }
    }
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CZemConfigurationParseActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CZemConfigurationParseActivity::Execute";
    _value_t const value = GetValue(m_dpMessage);
    SmartPtr<velix::messaging::IMessage> const message =
        value.has_value() ? value_cast<SmartPtr<velix::messaging::IMessage>>(value) : SmartPtr<velix::messaging::IMessage>();
    if (!message)
        return Closed;
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    TLock const lock(*rix);
    try {
        // The child is the server the request went to; the reply must say it
        // comes from there, and that server must lie below this one.
        SmartPtr<Rix::CObjectKey> const asked = value_cast<SmartPtr<Rix::CObjectKey>>(GetValue(m_dpServerKey));
        if (!asked)
            qe::Guard::ThrowInvalidOperationException(L"ServerKey", QE_THROW_PLACE(function));
        SmartPtr<velix::network::CEndpointAddress> const from = ChildConfigurationFrom(*message);
        Rix::CObjectKey replier = Rix::g_NullKey;
        if (from) {
            velix::network::CEndpointComponent const& component = from->GetComponent();
            replier = Rix::MakeObjectKey(component.GetClass(), L"Vantorel", component.GetID());
        }
        if (!from || replier != *asked) {
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CZemConfigurationParseActivity::Execute] Reply of [%s] "
                                        L"ignored: the request went to [%s]",
                                        from ? replier.toString().c_str() : L"-", asked->toString().c_str());
            return Closed;
        }
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        SmartPtr<CHalcyra> const child = ChildConfigurationServerBelow(rix, self, *asked);
        if (!child) {
            rix->Select(*asked); // an unknown child fails as the store reports it
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CZemConfigurationParseActivity::Execute] Reply of [%s] "
                                        L"ignored: the sender is not a server below this server",
                                        asked->toString().c_str());
            return Closed;
        }

        ko::CoInitializeEx const com;
        // The path as the attachment has it: the schema deletes this file and
        // no other, also when it cannot be read.
        std::wstring const path = CActivityHelper::GetAttachmentFileName(message, L"//Reference");
        SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>{path}));
        // The document library takes ANSI paths; one that does not survive
        // the conversion would name another file.
        std::string const ansi = as_string(path, 0);
        xml::pdocument document;
        if (as_wstring(ansi, 0) != path || !document.load_xml(ansi))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::HierarchyDocumentNotValid),
                                                      QE_THROW_PLACE(function));

        xml::pnodelist const servers = document >> xml::nodelist(L"//ZemObjects/ZemObject[@class=\"Server\"]");
        xml::pnodelist const services = document >> xml::nodelist(L"//ZemObjects/ZemObject[@class=\"Service\"]");
        bool const serversApplied = ApplyServersState(self, child, rix, servers);
        bool const servicesApplied = ApplyServicesState(provider, self, child, rix, services);
        if (!serversApplied || !servicesApplied) {
            SmartPtr<Halcyra::IServerInfoService> const info(
                CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
            info->AddConfigurationRequest(asked);
            CActivityHelper::WriteTrace(provider, L"Adding server %s to list of servers that require configuration request",
                                        asked->GetInstanceID().c_str());
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kChildConfigurationParseExecute, e);
    }
    return Closed;
}

bool CZemConfigurationParseActivity::ApplyServersState(SmartPtr<CHalcyra> const& self, SmartPtr<CHalcyra> const& child,
                                                       SmartPtr<Rix::IRix> const& rix, xml::pnodelist servers)
{
    bool applied = true;
    for (xml::pnode element = servers.nextnode(); element.valid(); element = servers.nextnode()) {
        try {
            Rix::CObjectKey const key = Rix::MakeObjectKey(L"Server", ChildConfigurationAttribute(element, L"type"),
                                                           ChildConfigurationAttribute(element, L"CSID"));
            SmartPtr<CHalcyra> const server(rix->Select(key));
            // Beyond the child's reach (this server, its parent, a sibling's
            // branch) the child has nothing to say; asking again would not
            // change that.
            if (!report_scope::SpeaksFor(rix, child->GetKey(), server) || ChildConfigurationSkipped(child, self, server))
                continue;
            GetServerState(rix, element.get_checked_node(L"State"), server, self);
            GetServerProperties(element, server);
        } catch (EGeneric const&) {
            applied = false;
        }
    }
    return applied;
}

void CZemConfigurationParseActivity::GetServerState(SmartPtr<Rix::IRix> const& rix, xml::pnode const& state,
                                                    SmartPtr<CHalcyra> const& server, SmartPtr<CHalcyra> const& self)
{
    CActivityHelper::SetServerState(rix, server, self,
                                    ChildConfigurationAttribute(state, L"session") == L"on" ? CHalcyra::On : CHalcyra::Off);
    server->SetServerHealth(ChildConfigurationAttribute(state, L"serverHealth") == L"ok");
    server->SetServerHealthReason(ChildConfigurationAttribute(state, L"serverHealthReason"));
    if (!state.exist_attribute(L"dbHealth"))
        return;
    CHalcyra::DbState::EHealthCode code = CHalcyra::DbState::Healthy;
    if (ChildConfigurationAttribute(state, L"dbHealth") != L"ok") {
        // Servers before 6.0.8 report no code: their only failure was a full
        // database. A server without a product record counts as one of them.
        SmartPtr<CZemObject::CProductInfo> const product = server->GetProductInfo();
        ULONG const version = product ? product->m_version : 0;
        code = version < 0x60008
                   ? CHalcyra::DbState::DBFull
                   : CHalcyra::DbState().DeserializeHealthCode(ChildConfigurationAttribute(state, L"dbHealthCode"));
    }
    server->SetDbState(code, ChildConfigurationAttribute(state, L"dbHealthReason"));
}

void CZemConfigurationParseActivity::GetServerProperties(xml::pnode const& element, SmartPtr<CHalcyra> const& server)
{
    struct Directory {
        wchar_t const* name;
        void (CHalcyra::*set)(std::wstring const&, bool);
    } const directories[] = {{L"TempDirectory", &CHalcyra::SetTempDirectory},
                             {L"ArchivesDirectory", &CHalcyra::SetArchivesDirectory},
                             {L"RepositoryDirectory", &CHalcyra::SetRepositoryDirectory}};
    for (Directory const& directory : directories) {
        xml::pnode const node = element >> xml::node(directory.name);
        if (node.valid())
            ((*server).*directory.set)(node.get_text().wstr(), ChildConfigurationFlag(node, L"@rebootRequired"));
    }
    if (SmartPtr<Tiberan::CTraceSettings> const settings = CActivityHelper::LoadTraceSettings(element))
        server->SetTraceSettings(settings, ChildConfigurationFlag(element, L"TraceSettings/@rebootRequired"));
}

bool CZemConfigurationParseActivity::ApplyServicesState(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<CHalcyra> const& self, SmartPtr<CHalcyra> const& child,
                                                        SmartPtr<Rix::IRix> const& rix, xml::pnodelist services)
{
    SmartPtr<velix::messaging::IMessage> const message =
        value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    bool applied = true;
    for (xml::pnode element = services.nextnode(); element.valid(); element = services.nextnode()) {
        try {
            Rix::CObjectKey const key = Rix::MakeObjectKey(L"Service", ChildConfigurationAttribute(element, L"type"),
                                                           ChildConfigurationAttribute(element, L"CSID"));
            SmartPtr<CZemService> const agent(rix->Select(key));
            std::wstring const reported = ChildConfigurationAttribute(element, L"parentId");
            std::wstring const parent = agent->GetParentKey().GetInstanceID();
            if (reported != parent) {
                CActivityHelper::WriteTrace(provider,
                                            L"Agent [%s] state ignored! The current connection server [%s]; the "
                                            L"connection server from the message [%s]",
                                            key.GetInstanceID().c_str(), parent.c_str(), reported.c_str());
                continue;
            }
            if (ChildConfigurationSkipped(child, self, agent))
                continue;
            if (!report_scope::SpeaksFor(rix, child->GetKey(), agent)) {
                CActivityHelper::WriteTrace(provider,
                                            L"[VelixServer::CZemConfigurationParseActivity::ApplyServicesState] Agent "
                                            L"[%s] state ignored: it is not below the child server [%s]",
                                            key.toString().c_str(), child->GetKey().toString().c_str());
                continue;
            }
            TLock const agentLock(*agent);
            CPutZemConfigurationActivity::GetState(element >> xml::node(L"State"), agent);
            CPutZemConfigurationActivity::GetStatistics(element >> xml::node(L"Statistics"), agent);
            // A child that leaves out the session list or the subsystems has
            // nothing new to say of them; it is no failure to ask again for.
            if (xml::pnode const sessions = element >> xml::node(L"UserSessions"); sessions.valid())
                CPutZemConfigurationActivity::GetUserSessions(sessions, agent, SmartPtr<qe::IServiceProvider>());
            if (xml::pnode const info = element >> xml::node(L"SecuritySubsystemInfo"); info.valid())
                CPutZemConfigurationActivity::GetSecuritySubsystemInfo(message, info, agent, provider, false);
            CPutZemConfigurationActivity::GetProductInfo(element >> xml::node(L"Version"), agent,
                                                         SmartPtr<qe::IServiceProvider>());
            xml::pnodelist const policies = element >> xml::nodelist(L"Policies");
            if (policies.length() > 0)
                GetPolicies(policies, agent);
            if (SmartPtr<Tiberan::CTraceSettings> const settings = CActivityHelper::LoadTraceSettings(element))
                agent->SetTraceSettings(settings, ChildConfigurationFlag(element, L"TraceSettings/@rebootRequired"));
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, kChildConfigurationApplyServices, e);
            applied = false;
        }
    }
    return applied;
}

void CZemConfigurationParseActivity::GetPolicies(xml::pnodelist policies, SmartPtr<CZemService> const& agent)
{
    SmartPtr<CPolicyManager> const manager = agent->GetPolicyManager();
    for (xml::pnode element = policies.nextnode(); element.valid(); element = policies.nextnode()) {
        xml::pnode const markerNode = element.get_checked_attribute(L"timeMarker");
        ULONG const marker = markerNode.get_value().as_ulong();
        std::wstring const type = ChildConfigurationAttribute(element, L"type");
        element.remove(markerNode);
        manager->SetPolicy(type, element.get_xml_text(), marker, CZemService::SenderMarker);
    }
}

} // namespace VelixServer
