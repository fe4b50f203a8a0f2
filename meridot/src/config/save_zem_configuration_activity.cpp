// The configuration document's shared parts: gateways, security domains,
// directory containers, and the journal records of agent documents that did
// not parse.

#include "meridot/config/save_zem_configuration_activity.h"

#include <set>
#include <string>

#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "rix/object_key.h"
#include "rix/rix_object.h"
#include "rixserver/ad_object.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/security_domain.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

// A synchronising gateway; the others are not answered for.
constexpr ULONG kSynchronisingMode = 2;
// AddParsingErrors uses this number both as the event code and as the message template, so the two
// change together.
constexpr std::uint32_t kParsingErrorEvent = 616;

// Gives the model held by the service, which SaveGateways uses for the server tree; the gateways
// themselves come from the model passed to it.
SmartPtr<Rix::IRix> SaveZemConfigurationModel(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)))->GetRix();
}

// This server and every server below it, depth first. A parent chain may
// close on itself when a link changed without the ring check, so a server met
// twice ends its branch.
void CollectServers(SmartPtr<Rix::IRix> const& rix, SmartPtr<Rix::CRixObject> const& server,
                    std::set<std::wstring>& ids)
{
    // The set is both the result and the record of visited servers. With A above B and B above A,
    // the second visit to A inserts nothing and returns, leaving {A, B}.
    if (!ids.insert(server->GetKey().GetInstanceID()).second)
        return;
    for (SmartPtr<Rix::CRixObject> const& child : rix->SelectChild(server->GetKey(), Rix::CObjectClass(L"Server")))
        CollectServers(rix, child, ids);
}

// A stored schedule is a document with its own root; none is written as the
// element with "scheduleType" "None".
void SaveSchedule(xml::pnode& gateway, std::wstring const& stored, wchar_t const* emptyName)
{
    // The element name passed in is used for this empty case and as the error text; a stored
    // schedule keeps the name of its own root.
    if (stored.empty()) {
        xml::pnode none = gateway << xml::element(emptyName);
        none << xml::attribute(L"scheduleType") << L"None";
        return;
    }
    xml::pdocument const schedule(stored.c_str());
    xml::pnode const root = schedule.get_root();
    // Stored text that yields no root stops the whole answer with an exception, so a damaged
    // schedule is not reported as "None".
    if (!root.valid())
        qe::Guard::ThrowInvalidOperationException(
            std::wstring(emptyName),
            QE_THROW_PLACE("VelixServer::CSaveZemConfigurationActivity::SaveGateway"));
    gateway.append(root);
}

std::wstring Printable(std::wstring const& text) { return replace_np_chars(text, L'?'); }

} // namespace

// Writes the gateways of this server and the servers below it. The Gateways element is written
// even when no gateway qualifies, so a reader finds an empty list, not a missing one.
void CSaveZemConfigurationActivity::SaveGateways(SmartPtr<qe::IServiceProvider> const& provider,
                                                 SmartPtr<Rix::IRix> const& model, xml::pnode& parent)
{
    xml::pnode gateways = parent << xml::element(L"Gateways");
    std::set<std::wstring> servers;
    {
        // The lock covers just the walk of the tree and is released at the end of this block,
        // before any XML is built. The pointer is declared ahead of the lock so that the model
        // outlives it.
        SmartPtr<Rix::IRix> const rix = SaveZemConfigurationModel(provider);
        TLock const lock(*rix);
        CollectServers(rix, rix->Select(CActivityHelper::GetSelfServerKey(provider)), servers);
    }
    for (SmartPtr<Rix::CRixObject> const& object : model->Select(Rix::CObjectClass(L"GatewayClass"))) {
        SmartPtr<Gateway> const gateway(object);
        // Both conditions must hold: a gateway in mode 2 whose server lies outside the collected
        // set is skipped, and so is one in another mode on this very server.
        if (gateway->GetMode() != kSynchronisingMode || !servers.count(gateway->GetServerId()))
            continue;
        SaveGateway(gateway, gateways, L"info");
    }
}

// The caller chooses the action text; SaveGateways passes "info". Both schedules are written for
// every gateway, so an unset one appears as an element with "None" and is not left out.
void CSaveZemConfigurationActivity::SaveGateway(SmartPtr<Gateway> const& gateway, xml::pnode& parent,
                                                std::wstring const& action)
{
    xml::pnode element = parent << xml::element(L"Gateway");
    element << xml::attribute(L"action") << action;
    element << xml::attribute(L"id") << gateway->GetKey().GetInstanceID();
    element << xml::attribute(L"name") << gateway->GetName();
    element << xml::attribute(L"partner") << gateway->GetPartner();
    element << xml::attribute(L"serverId") << gateway->GetServerId();
    element << xml::attribute(L"user") << gateway->GetUser();
    element << xml::attribute(L"dateSync") << CActivityHelper::FormatDate(gateway->GetDateSync());
    SaveSchedule(element, gateway->GetFullSyncSchedule(), L"FullSyncSchedule");
    SaveSchedule(element, gateway->GetPartialSyncSchedule(), L"PartialSyncSchedule");
}

// An empty gatewayId asks for the local domains, which carry more detail than those of a gateway:
// the forest id, the schema master and, for this server's own domain, the crypto keys.
void CSaveZemConfigurationActivity::SaveSecurityDomains(SmartPtr<qe::IServiceProvider> const& provider,
                                                        xml::pnode& parent, std::wstring const& gatewayId)
{
    SmartPtr<IRixService> const service(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = service->GetRix();
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    // This server's own domain is looked up once before the loop, where its key decides the "self"
    // attribute and who receives the crypto keys.
    SmartPtr<CSecurityDomain> const own(
        rix->Select(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", self->GetSecurityDomainId())));
    xml::pnode list = parent << xml::element(L"SecurityDomains");
    bool const local = gatewayId.empty();
    for (SmartPtr<Rix::CRixObject> const& object :
         Select(rix, Rix::CObjectClass(L"SecurityDomain"), DomainFilter(gatewayId))) {
        SmartPtr<CSecurityDomain> const domain(object);
        Rix::CObjectKey const parentKey = domain->GetParentKey();
        xml::pnode element = list << xml::element(L"SecurityDomain");
        element << xml::attribute(L"id") << domain->GetKey().GetInstanceID();
        // A domain without a parent gets an empty attribute, so the null key's instance id does
        // not reach the document.
        element << xml::attribute(L"parentId")
                << (parentKey == Rix::g_NullKey ? std::wstring() : parentKey.GetInstanceID());
        element << xml::attribute(L"name") << Printable(domain->GetName());
        element << xml::attribute(L"ADContainer") << domain->GetADContainer();
        element << xml::attribute(L"LDAPPath") << Printable(domain->GetLDAPPath());
        element << xml::attribute(L"description") << Printable(domain->GetDescription());
        element << xml::attribute(L"vtSecurityDomainAdmins") << domain->GetAdmins();
        element << xml::attribute(L"vtSecurityDomainAdminsName") << domain->GetAdminsName();
        element << xml::attribute(L"vtForestSecurityDomainAdmins") << domain->GetForestAdmins();
        element << xml::attribute(L"vtForestSecurityDomainAdminsName") << domain->GetForestAdminsName();
        element << xml::attribute(L"originalType") << domain->GetOriginalType();
        element << xml::attribute(L"originalName") << Printable(domain->GetOriginalName());
        element << xml::attribute(L"adProjection") << domain->GetAdProjection();
        element << xml::attribute(L"gateway") << domain->GetGateway();
        element << xml::attribute(L"windowsTrustMode") << domain->GetWindowsTrustMode().GetName();
        bool const isOwn = domain->GetKey() == own->GetKey();
        element << xml::attribute(L"self") << (isOwn ? L"true" : L"false");
        // With a gatewayId given, the element ends here; everything below is written for the local
        // list alone.
        if (!local)
            continue;
        element << xml::attribute(L"vtForestId") << domain->GetForestId();
        std::wstring const master = domain->GetSchemaMaster();
        if (!master.empty()) {
            // Both host names are lowered before they are compared, so "DC01.Corp" matches a
            // server stored as "dc01.corp".
            std::wstring const wanted = strlower(master);
            for (SmartPtr<Rix::CRixObject> const& server : rix->Select(Rix::CObjectClass(L"Server"))) {
                if (strlower(SmartPtr<CHalcyra>(server)->GetHostName()) != wanted)
                    continue;
                // The element appears only when a server in the model has that host name. Sid
                // takes the server's instance id, while Name keeps the spelling stored in the
                // domain.
                xml::pnode schemaMaster = element << xml::element(L"SchemaMaster");
                schemaMaster << xml::element(L"Sid") << server->GetKey().GetInstanceID();
                schemaMaster << xml::element(L"Name") << master;
                // The first match ends the search, so a domain has at most one SchemaMaster even
                // if two servers share a host name.
                break;
            }
        }
        // Keys are attached to this server's own domain alone; the other domains in the list go
        // out without them.
        if (isOwn)
            CActivityHelper::SaveCryptoKeys(element, self, service);
    }
}

// Detail and policy types pass unchanged to the helper, which writes each container; an empty list
// of containers still leaves an AdObjects element.
void CSaveZemConfigurationActivity::SaveAdObjects(Rix::ObjectList const& containers, xml::pnode& parent,
                                                  EPolicyDetail detail, std::list<std::wstring> const& policyTypes)
{
    xml::pnode list = parent << xml::element(L"AdObjects");
    for (SmartPtr<Rix::CRixObject> const& container : containers)
        CActivityHelper::SaveAdObject(list, SmartPtr<CAdObject>(container), detail, policyTypes);
}

// Moves the collected errors into journal records, one for each error, appended after whatever the
// list already holds.
void CSaveZemConfigurationActivity::AddParsingErrors(SessionActionList& records,
                                                     std::list<CActivityHelper::EXmlParsingError>& errors,
                                                     std::wstring const& hostName)
{
    for (CActivityHelper::EXmlParsingError const error : errors) {
        SmartPtr<ITrackingService::CSessionActionInfo> const record(new ITrackingService::CSessionActionInfo);
        record->eventCode = kParsingErrorEvent;
        record->messageTemplate = kParsingErrorEvent;
        // The time is that of making the record, not of the failed parse, which the error list was
        // filled by earlier.
        record->time = _time_t::time();
        record->result = 1;
        record->parameters.push_back(CActivityHelper::GetXmlParsingErrorMessage(error, hostName));
        records.push_back(record);
    }
    // Emptying the caller's list keeps a second call from journalling the same errors again; it
    // comes last, so an exception in the loop leaves the errors in place.
    errors.clear();
}

} // namespace VelixServer
