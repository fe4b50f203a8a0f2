// A child server's hierarchy state copied into this server's object model.

#include "meridot/config/zem_hierarchy_parse_activity.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/config/put_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "report_scope.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kZemHierarchyParseExecute[] = "[VelixServer::CZemHierarchyParseActivity::Execute] ";
char const kZemHierarchyParseMessages[] = "[VelixServer::CZemHierarchyParseActivity::Messages] ";
char const kApplyServices[] = "[VelixServer::CZemHierarchyParseActivity::ApplyServicesState] ";

struct Reply {
    SmartPtr<velix::messaging::IMessage> message;
    // The server the request went to, when the send knew it.
    std::optional<Rix::CObjectKey> target;
};

std::wstring ZemHierarchyParseAttribute(xml::pnode const& element, wchar_t const* name)
{
    return element.get_checked_attribute(name).get_text().wstr();
}

using report_scope::IsBelow;
static_assert(CZemHierarchyParseActivity::kMaxDepth == report_scope::kMaxDepth);

// A report speaks for the sender and what lies below it.
bool SpeaksFor(SmartPtr<Rix::IRix> const& rix, SmartPtr<CZemObject> const& sender,
               SmartPtr<Rix::CRixObject> const& object)
{
    return report_scope::SpeaksFor(rix, sender->GetKey(), object);
}

// The rule the report format has always had: this server keeps its own
// direct subordinates up to date itself.
bool Skipped(SmartPtr<CZemObject> const& sender, SmartPtr<CHalcyra> const& self,
             SmartPtr<Rix::CRixObject> const& object)
{
    return object->GetKey() != sender->GetKey() && object->GetParentKey() == self->GetKey();
}

std::vector<Reply> Replies(CZemHierarchyParseActivity& activity, SmartPtr<qe::IServiceProvider> const& provider)
{
    std::vector<Reply> replies;
    _value_t const single = activity.GetValue(CZemHierarchyParseActivity::m_dpMessage);
    // A bound "Message" decides alone, even when the reply it holds is null.
    if (single.has_value()) {
        if (SmartPtr<velix::messaging::IMessage> const message{ko::detail::value_object(single)})
            replies.push_back({message, std::nullopt});
        return replies;
    }
    _value_t const results = activity.GetValue(CZemHierarchyParseActivity::m_dpResults);
    if (!results.has_value())
        return replies;
    for (SmartPtr<SmartPtrObj> const& element : static_cast<std::list<SmartPtr<SmartPtrObj>>>(results)) {
        SmartPtr<CSendMessage2ClientsActivity::COperationContext> const context(element);
        _value_t const outcome = context->GetOutcome();
        if (!outcome.has_value())
            continue;
        SmartPtr<SmartPtrObj> object;
        try {
            object = ko::detail::value_object(outcome);
        } catch (EGeneric const&) {
            continue;
        }
        auto* const message = dynamic_cast<velix::messaging::IMessage*>(object.get());
        if (!message)
            continue;
        SmartPtr<velix::messaging::IMessage> const reply(message);
        if (velix::messaging::IsMessageException(reply)) {
            CActivityHelper::WriteTraceEx(provider, kZemHierarchyParseMessages, velix::messaging::ParseMessageException(reply));
            continue;
        }
        replies.push_back({reply, context->GetTarget()});
    }
    return replies;
}

} // namespace

wchar_t const* const CZemHierarchyParseActivity::m_name = L"ZemHierarchyParseActivity";

CZemHierarchyParseActivity::CZemHierarchyParseActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpResults);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
}

std::list<SmartPtr<velix::messaging::IMessage>>
CZemHierarchyParseActivity::Messages(SmartPtr<Velix::CActivityExecutionContext> context)
{
    std::list<SmartPtr<velix::messaging::IMessage>> messages;
    for (Reply const& reply : Replies(*this, SmartPtr<qe::IServiceProvider>(context)))
        messages.push_back(reply.message);
    return messages;
}

Velix::CActivity::EStatus CZemHierarchyParseActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CZemHierarchyParseActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CZemHierarchyParseActivity::Execute";
    try {
        _value_t const single = GetValue(m_dpMessage);
        if (single.has_value()) {
            SmartPtr<velix::messaging::IMessage> const message{ko::detail::value_object(single)};
            if (message && velix::messaging::IsMessageException(message))
                throw velix::messaging::ParseMessageException(message);
        }
        std::vector<Reply> const replies = Replies(*this, provider);
        if (replies.empty())
            return Closed;
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        SmartPtr<Rix::IRix> const rix = model->GetRix();
        TLock const lock(*rix);
        qe::CTraceScope const scope(provider, L"parse configuration under rix lock", qe::ITraceService::Information);
        for (Reply const& reply : replies) {
            ko::CoInitializeEx const com;
            SmartPtr<velix::network::CEndpointAddress> const from =
                reply.message->GetHeaders()->GetWellKnownHeaders().GetFrom();
            velix::network::CEndpointComponent const& component = from->GetComponent();
            Rix::CObjectKey const senderKey = Rix::MakeObjectKey(component.GetClass(), L"Vantorel", component.GetID());
            SmartPtr<CZemObject> const sender(rix->Select(senderKey));

            std::wstring const path = CActivityHelper::GetAttachmentFileName(reply.message, L"//Reference");
            // Each reply replaces the list: the schema deletes the file of the
            // one handled last. (Set directly: a counted pointer to this
            // activity must not be made here, the runtime owns it.)
            SetValue(m_dpTempFiles, _value_t(std::vector<std::wstring>{path}));
            xml::pdocument document;
            if (!document.load_xml(as_string(path, 0)))
                qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::HierarchyDocumentNotValid),
                                                          QE_THROW_PLACE(function));
            SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);

            // Only a server below this one reports, and only the one asked
            // when the send knew whom it asked.
            bool const isServer = dynamic_cast<CHalcyra*>(sender.get()) != nullptr;
            if (!isServer || sender->GetKey() == self->GetKey() || !IsBelow(rix, sender, self->GetKey())) {
                CActivityHelper::WriteTrace(provider,
                                            L"[VelixServer::CZemHierarchyParseActivity::Execute] Report of [%s] "
                                            L"ignored: the sender is not a server below this server",
                                            senderKey.toString().c_str());
                continue;
            }
            if (reply.target && *reply.target != senderKey) {
                CActivityHelper::WriteTrace(provider,
                                            L"[VelixServer::CZemHierarchyParseActivity::Execute] Report of [%s] "
                                            L"ignored: the request went to [%s]",
                                            senderKey.toString().c_str(), reply.target->toString().c_str());
                continue;
            }

            xml::pnodelist servers =
                document >> xml::nodelist(L"//ZemConfiguration/ZemObjects/ZemObject[@class=\"Server\"]");
            xml::pnodelist services =
                document >> xml::nodelist(L"//ZemConfiguration/ZemObjects/ZemObject[@class=\"Service\"]");
            xml::pnodelist domains = document >> xml::nodelist(L"//ZemConfiguration/SecurityDomains/SecurityDomain");
            ApplyServersState(provider, self, sender, rix, servers);
            ApplyServicesState(provider, self, sender, reply.message, rix, services);
            ApplySecurityDomainsState(provider, rix, domains);
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kZemHierarchyParseExecute, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

void CZemHierarchyParseActivity::ApplyServersState(SmartPtr<qe::IServiceProvider> const& provider,
                                                   SmartPtr<CHalcyra> const& self, SmartPtr<CZemObject> const& sender,
                                                   SmartPtr<Rix::IRix> const& rix, xml::pnodelist servers)
{
    for (xml::pnode element = servers.nextnode(); element.valid(); element = servers.nextnode()) {
        Rix::CObjectKey const key =
            Rix::MakeObjectKey(L"Server", ZemHierarchyParseAttribute(element, L"type"), ZemHierarchyParseAttribute(element, L"CSID"));
        try {
            SmartPtr<CHalcyra> const server(rix->Select(key));
            if (!SpeaksFor(rix, sender, server)) {
                CActivityHelper::WriteTrace(provider,
                                            L"[VelixServer::CZemHierarchyParseActivity::ApplyServersState] Server "
                                            L"[%s] state ignored: it is not below the reporting server [%s]",
                                            key.toString().c_str(), sender->GetKey().toString().c_str());
                continue;
            }
            if (Skipped(sender, self, server))
                continue;
            xml::pnode const state = element.get_checked_node(L"State");
            CActivityHelper::SetServerState(rix, server, self,
                                            ZemHierarchyParseAttribute(state, L"session") == L"on" ? CHalcyra::On : CHalcyra::Off);
            server->SetServerHealth(ZemHierarchyParseAttribute(state, L"serverHealth") == L"ok");
            server->SetServerHealthReason(ZemHierarchyParseAttribute(state, L"serverHealthReason"));
            server->SetLdsSsl(ZemHierarchyParseAttribute(element, L"ldsSsl") == L"true");
            if (xml::pnode const version = element >> xml::node(L"Version"); version.valid()) {
                ULONG const word = version.get_checked_attribute(L"version").get_value().as_ulong();
                ULONG const build = version.get_checked_attribute(L"build").get_value().as_ulong();
                server->SetProductInfo(
                    SmartPtr<CZemObject::CProductInfo>(new CZemObject::CProductInfo(build, word, 0, 0, 0, true)));
            }
            if (state.exist_attribute(L"dbHealth")) {
                CHalcyra::DbState::EHealthCode code = CHalcyra::DbState::Healthy;
                if (ZemHierarchyParseAttribute(state, L"dbHealth") != L"ok") {
                    // A server without a product record is taken as an old one,
                    // which sends no code.
                    SmartPtr<CZemObject::CProductInfo> const product = server->GetProductInfo();
                    ULONG const word = product ? product->m_version : 0;
                    code = word >= 0x60008
                               ? CHalcyra::DbState().DeserializeHealthCode(ZemHierarchyParseAttribute(state, L"dbHealthCode"))
                               : CHalcyra::DbState::DBFull;
                }
                server->SetDbState(code, ZemHierarchyParseAttribute(state, L"dbHealthReason"));
            }
            SmartPtr<CZemObject::CPatchesInfo> const patches(new CZemObject::CPatchesInfo());
            xml::pnodelist list = element >> xml::nodelist(L"Patches/Patch");
            for (xml::pnode patch = list.nextnode(); patch.valid(); patch = list.nextnode()) {
                CZemObject::CPatchesInfo::CPatch record;
                record.m_version = patch.get_checked_node(L"Version").get_value().as_ulong();
                record.m_build = patch.get_checked_node(L"Build").get_value().as_ulong();
                record.m_description = patch.get_checked_node(L"Description").get_text().wstr();
                record.m_severity = patch.get_checked_node(L"Severity").get_text().wstr();
                patches->m_patches.insert(record);
            }
            server->SetPatchesInfo(patches);
        } catch (EGeneric const&) {
            // A bad element ends its own unit only; what it applied stays.
        }
    }
}

void CZemHierarchyParseActivity::ApplyServicesState(SmartPtr<qe::IServiceProvider> const& provider,
                                                    SmartPtr<CHalcyra> const& self, SmartPtr<CZemObject> const& sender,
                                                    SmartPtr<velix::messaging::IMessage> const& message,
                                                    SmartPtr<Rix::IRix> const& rix, xml::pnodelist services)
{
    for (xml::pnode element = services.nextnode(); element.valid(); element = services.nextnode()) {
        Rix::CObjectKey const key =
            Rix::MakeObjectKey(L"Service", ZemHierarchyParseAttribute(element, L"type"), ZemHierarchyParseAttribute(element, L"CSID"));
        try {
            SmartPtr<CZemService> const agent(rix->Select(key));
            if (!SpeaksFor(rix, sender, agent)) {
                CActivityHelper::WriteTrace(provider,
                                            L"[VelixServer::CZemHierarchyParseActivity::ApplyServicesState] Agent "
                                            L"[%s] state ignored: it is not below the reporting server [%s]",
                                            key.toString().c_str(), sender->GetKey().toString().c_str());
                continue;
            }
            std::wstring const reported = ZemHierarchyParseAttribute(element, L"parentId");
            std::wstring const parent = agent->GetParentKey().GetInstanceID();
            if (reported != parent) {
                CActivityHelper::WriteTrace(provider,
                                            L"Agent [%s] state ignored! The current connection server [%s]; the "
                                            L"connection server from the message [%s]",
                                            key.GetInstanceID().c_str(), parent.c_str(), reported.c_str());
                continue;
            }
            if (Skipped(sender, self, agent))
                continue;
            TLock const lock(*agent);
            CPutZemConfigurationActivity::GetState(element >> xml::node(L"State"), agent);
            CPutZemConfigurationActivity::GetStatistics(element >> xml::node(L"Statistics"), agent);
            CPutZemConfigurationActivity::GetUserSessions(element >> xml::node(L"UserSessions"), agent,
                                                          SmartPtr<qe::IServiceProvider>());
            CPutZemConfigurationActivity::GetSecuritySubsystemInfo(
                message, element >> xml::node(L"SecuritySubsystemInfo"), agent, provider, false);
            if (xml::pnode const change = element >> xml::node(L"HWChangeConfiguration"); change.valid())
                CPutZemConfigurationActivity::GetHWConfigurationChange(change, agent);
            CPutZemConfigurationActivity::GetProductInfo(element >> xml::node(L"Version"), agent,
                                                         SmartPtr<qe::IServiceProvider>());
            if (SmartPtr<Tiberan::CTraceSettings> const settings = CActivityHelper::LoadTraceSettings(element)) {
                xml::pnode const flag = element >> xml::node(L"TraceSettings/@rebootRequired");
                agent->SetTraceSettings(settings, flag.valid() && flag.get_value().as_bool());
            }
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(provider, kApplyServices, e);
        }
    }
}

void CZemHierarchyParseActivity::ApplySecurityDomainsState(SmartPtr<qe::IServiceProvider> const& provider,
                                                           SmartPtr<Rix::IRix> const& rix, xml::pnodelist domains)
{
    if (domains.length() == 0)
        return;
    std::wstring const own = CActivityHelper::GetSelfDomain(provider)->GetKey().GetInstanceID();
    for (xml::pnode element = domains.nextnode(); element.valid(); element = domains.nextnode()) {
        std::wstring const id = ZemHierarchyParseAttribute(element, L"id");
        if (id == own || !element.exist_attribute(L"windowsTrustMode"))
            continue;
        SmartPtr<CSecurityDomain> const domain(
            rix->Select(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", id)));
        CSecurityDomain::CWindowsTrustMode const mode(ZemHierarchyParseAttribute(element, L"windowsTrustMode"));
        if (mode.GetValue() != CSecurityDomain::CWindowsTrustMode::Unknown)
            domain->SetWindowsTrustMode(mode);
    }
}

} // namespace VelixServer
