// A partner gate's records into the object model: servers, agents, security
// domains, directory containers and server policies. An object of this
// hierarchy or of another gateway is never overwritten; every object written
// carries the id of the gateway it came through.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/load_federation_activity.h"
#include "meridot/ring_predicate.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/distinguished_name.h"
#include "rixserver/federation.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

// The server-trust-account flag of the directory's account control.
constexpr std::uint32_t kApplyFederatedObjectsServerTrustAccount = 0x2000;

Rix::CObjectKey ApplyFederatedObjectsServerKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Server", L"Vantorel", id); }
Rix::CObjectKey ApplyFederatedObjectsAgentKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Service", L"Vantorel", id); }
Rix::CObjectKey ApplyFederatedObjectsDomainKey(std::wstring const& id)
{
    return Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", id);
}
Rix::CObjectKey ApplyFederatedObjectsGatewayKey(std::wstring const& id) { return Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id); }

Rix::CObjectKey ParentOf(Yarrick2::CServerInfo const& record)
{
    return record.parentId.IsEmpty() ? Rix::g_NullKey : ApplyFederatedObjectsServerKey(record.parentId.toString());
}

// The directory path above the record's own name; a record without one
// (its computer account was not found) has none.
std::wstring ContainerPath(std::wstring const& ldapPath)
{
    return ldapPath.empty() ? std::wstring() : strlower(CZemDistinguishedName(ldapPath).GetParentPath(1));
}

template <class Record>
std::uint64_t Walk(std::shared_ptr<Yarrick2::IEnumerator<Record>> const& source,
                   std::vector<Yarrick2::IFdStrategy<Record>*> const& strategies, std::function<bool(Record const&)> apply)
{
    Yarrick2::FdAccumulator<Record> accumulator(source, strategies);
    accumulator.Reset();
    std::uint64_t count = 0;
    while (accumulator.MoveNext())
        if (apply(accumulator.Current()))
            ++count;
    return count;
}

} // namespace

void CLoadFederationActivity::Reject(wchar_t const* format, std::wstring const& id, Yarrick2::IGate const& gate,
                                     std::wstring const& existingGateway)
{
    SmartPtr<qe::ITraceService> const trace(m_provider->Get(typeid(qe::ITraceService)));
    if (!trace)
        return;
    SmartPtr<Gateway> const existing =
        existingGateway.empty() ? SmartPtr<Gateway>() : smart_cast<Gateway>(m_rix->TrySelect(ApplyFederatedObjectsGatewayKey(existingGateway)));
    std::wstring const existingName = existing ? existing->GetName() : std::wstring(L"-");
    std::wstring const gateName = gate.GetInfo().name;
    std::wstring const gateId = gate.GetId();
    trace->WriteTrace(qe::ITraceService::Warning, format, id.c_str(), gateName.c_str(), gateId.c_str(),
                      existingName.c_str(), existingGateway.c_str());
}

std::uint64_t CLoadFederationActivity::ApplyChanged(std::shared_ptr<ServerChanges> const& servers, std::int64_t& usn,
                                                    Yarrick2::IGate const& gate, Yarrick2::DomainRefList const& domains,
                                                    Containers& containers)
{
    using Record = Yarrick2::FdObject<Yarrick2::CServerInfo>;
    Yarrick2::ContainerAccStrategy<Record> gather(domains, containers);
    Yarrick2::MaxUsnStrategy<Record> max(usn);
    RingPredicate ring(m_provider);
    std::uint64_t const count = Walk<Record>(servers, {&gather, &max}, [&](Record const& r) {
        ApplyObject(gate, r.record, ring);
        return true;
    });
    containers = gather.GetContainers();
    usn = max.GetMaxUsn();
    return count;
}

std::uint64_t CLoadFederationActivity::ApplyChangedServices(std::shared_ptr<ServerChanges> const& agents,
                                                            std::int64_t& usn, Yarrick2::IGate const& gate,
                                                            Yarrick2::DomainRefList const& domains,
                                                            Containers& containers)
{
    using Record = Yarrick2::FdObject<Yarrick2::CServiceInfo>;
    Yarrick2::ContainerAccStrategy<Record> gather(domains, containers);
    Yarrick2::MaxUsnStrategy<Record> max(usn);
    std::uint64_t const count = Walk<Record>(agents, {&gather, &max}, [&](Record const& r) {
        ApplyService(gate, r.record);
        return true;
    });
    containers = gather.GetContainers();
    usn = max.GetMaxUsn();
    return count;
}

std::uint64_t CLoadFederationActivity::ApplyChanged(std::shared_ptr<DomainChanges> const& domains, std::int64_t& usn,
                                                    Yarrick2::IGate const& gate,
                                                    Yarrick2::DomainRefList const& references, Containers& containers,
                                                    std::int64_t from)
{
    using Record = Yarrick2::CFdDomain;
    Yarrick2::ContainerAccStrategy<Record> gather(references, containers);
    Yarrick2::MaxUsnStrategy<Record> max(usn);
    std::uint64_t const count = Walk<Record>(domains, {&gather, &max}, [&](Record const& domain) {
        if (domain.usn <= from)
            return false;
        ApplyObject(gate, domain);
        return true;
    });
    containers = gather.GetContainers();
    usn = max.GetMaxUsn();
    return count;
}

std::uint64_t CLoadFederationActivity::ApplyChanged(std::shared_ptr<PolicyChanges> const& policies, std::int64_t& usn,
                                                    SmartPtr<Federation> const& federation)
{
    using Record = Yarrick2::FdObject<Yarrick2::PolicyTemplate>;
    Yarrick2::MaxUsnStrategy<Record> max(usn);
    std::uint64_t const count = Walk<Record>(policies, {&max}, [&](Record const& r) {
        std::wstring const& id = r.record.guid;
        CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyChanged Policy %s",
                                    id.c_str());
        Rix::CObjectKey const owner = federation->GetPolicyOwnerKey(id);
        SmartPtr<CHalcyra> const server = smart_cast<CHalcyra>(m_rix->TrySelect(owner));
        if (!server) {
            std::wstring const ownerId = owner.GetInstanceID();
            CActivityHelper::WriteTrace(m_provider,
                                        L"VelixServer::CLoadFederationActivity::ApplyChanged Server %s not found",
                                        ownerId.c_str());
            return false;
        }
        SmartPtr<CZemPolicyContainer> const held = server->GetPolicyContainer();
        SmartPtr<CZemPolicyContainer> const next(new CZemPolicyContainer());
        if (held)
            held->ForEach([&](CZemPolicyContainer::Key const&, SmartPtr<CZemPolicy> const& p) { next->Add(p); });
        next->Add(SmartPtr<CZemPolicy>(new CZemPolicy(r.record)));
        server->SetPolicyContainer(next);
        m_policyChanges.emplace_back(L"ZEM", server->GetKey().GetInstanceID());
        return true;
    });
    usn = max.GetMaxUsn();
    return count;
}

void CLoadFederationActivity::ApplyObject(Yarrick2::IGate const& gate, Yarrick2::CServerInfo const& record,
                                          RingPredicate& ring)
{
    CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyObject Server %s",
                                record.id.c_str());
    std::wstring const gateId = gate.GetId();
    Rix::CObjectKey const parent = ParentOf(record);
    Rix::CObjectKey const key = ApplyFederatedObjectsServerKey(record.id);
    SmartPtr<CHalcyra> server = smart_cast<CHalcyra>(m_rix->TrySelect(key));
    bool created = false;
    if (!server) {
        server = SmartPtr<CHalcyra>(new CHalcyra(parent, key));
        SmartPtr<Rix::CRixObject> node(server);
        m_rix->TryInsert(node, &ring);
        created = true;
        m_policyChanges.emplace_back(L"ZEM", record.id);
    } else if (server->GetGateway() != gateId) {
        Reject(L"[VelixServer::CLoadFederationActivity::ApplyObject] Duplicate server \"%s\" from the gateway "
               L"\"%s\"[%s] rejected (existing gateway \"%s\"[%s])",
               record.id, gate, server->GetGateway());
        return;
    } else if (server->GetParentKey() != parent || server->GetOrigParentKey() != parent) {
        server->SetParentKeyWithCheck(parent, &ring);
        m_policyChanges.emplace_back(L"ZEM", record.id);
    }
    // A server hung below an object from elsewhere is where the gateway leads.
    if (SmartPtr<CZemObject> const above = smart_cast<CZemObject>(m_rix->TrySelect(parent))) {
        if (above->GetGateway() != gateId) {
            if (SmartPtr<Gateway> const gateway = smart_cast<Gateway>(m_rix->TrySelect(ApplyFederatedObjectsGatewayKey(gateId))))
                gateway->SetTargetServerKey(SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(server->GetKey())));
        }
    }
    server->SetGateway(gateId);
    server->SetMajorVersion(record.majorVersion);
    server->SetMinorVersion(record.minorVersion);
    server->SetHostName(record.hostName);
    server->SetSecurityDomainId(record.securityDomainId);
    server->SetADPath(record.adPath);
    server->SetLDAPPath(record.ldapPath);
    server->SetIsDC((record.userAccountControl & kApplyFederatedObjectsServerTrustAccount) != 0);
    server->SetUserAccountControl(record.userAccountControl);
    server->SetADContainer(ContainerPath(record.ldapPath));
    server->SetProperties(ParseProperties(server, m_provider, record.properties, created));
}

void CLoadFederationActivity::ApplyService(Yarrick2::IGate const& gate, Yarrick2::CServiceInfo const& record)
{
    CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyObject Service %s",
                                record.id.c_str());
    std::wstring const gateId = gate.GetId();
    Rix::CObjectKey const parent = ParentOf(record);
    Rix::CObjectKey const key = ApplyFederatedObjectsAgentKey(record.id);
    SmartPtr<CZemService> agent = smart_cast<CZemService>(m_rix->TrySelect(key));
    if (!agent) {
        agent = SmartPtr<CZemService>(new CZemService(parent, key, false));
        SmartPtr<Rix::CRixObject> node(agent);
        m_rix->Insert(node);
        m_createdServices.push_back(node);
    } else if (agent->GetGateway() != gateId) {
        Reject(L"[VelixServer::CLoadFederationActivity::ApplyObject] Duplicate service \"%s\" from the gateway "
               L"\"%s\"[%s] rejected (existing gateway \"%s\"[%s])",
               record.id, gate, agent->GetGateway());
        return;
    } else if (agent->GetParentKey() != parent) {
        agent->SetParentKey(parent);
    }
    agent->SetGateway(gateId);
    agent->SetMajorVersion(record.majorVersion);
    agent->SetMinorVersion(record.minorVersion);
    agent->SetHostName(record.hostName);
    agent->SetSecurityDomainId(record.securityDomainId);
    agent->SetADPath(record.adPath);
    agent->SetLDAPPath(record.ldapPath);
    agent->SetIsDC((record.userAccountControl & kApplyFederatedObjectsServerTrustAccount) != 0);
    agent->SetUserAccountControl(record.userAccountControl);
    agent->SetADContainer(ContainerPath(record.ldapPath));
    agent->SetProperties(ParseProperties(agent, m_provider, record.properties));
}

void CLoadFederationActivity::ApplyObject(Yarrick2::IGate const& gate, Yarrick2::CContainerInfo const& record)
{
    CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyObject AD Container %s",
                                record.id.id.c_str());
    std::wstring const gateId = gate.GetId();
    Rix::CObjectKey const parent = CreateAdObjectParentKey(m_provider, record);
    Rix::CObjectKey const key = MakeAdObjectKey(AdContainerTypeText(record.id.kind), record.id.id);
    SmartPtr<CAdObject> container = smart_cast<CAdObject>(m_rix->TrySelect(key));
    bool created = false;
    if (!container) {
        container = CreateAdObject(m_provider, record);
        SmartPtr<Rix::CRixObject> node(container);
        m_rix->Insert(node);
        created = true;
    } else if (container->GetGateway() != gateId) {
        Reject(L"[VelixServer::CLoadFederationActivity::ApplyObject] Duplicate container \"%s\" from the gateway "
               L"\"%s\"[%s] rejected (existing gateway \"%s\"[%s])",
               record.id.id, gate, container->GetGateway());
        return;
    } else if (container->GetParentKey() != parent) {
        container->SetParentKey(parent);
    }
    container->SetGateway(gateId);
    container->SetName(record.name);
    container->SetADPath(strlower(record.adPath));
    CAdObject::SecurityDomains domains;
    for (std::wstring const& id : record.securityDomainIds)
        domains.push_back(Yarrick2::CContainerId{id, 0});
    container->SetSecurityDomains(domains);
    SetContainerPolicies(container, record.policies, created);
    SetContainerPolicies(container, record.policies, true);
}

void CLoadFederationActivity::ApplyObject(Yarrick2::IGate const& gate, Yarrick2::CFdDomain const& record)
{
    CActivityHelper::WriteTrace(m_provider,
                                L"VelixServer::CLoadFederationActivity::ApplyObject Security Domain %s",
                                record.id.c_str());
    std::wstring const gateId = gate.GetId();
    Rix::CObjectKey const parent = record.parentId.IsEmpty() ? Rix::g_NullKey : ApplyFederatedObjectsDomainKey(record.parentId.toString());
    Rix::CObjectKey const key = ApplyFederatedObjectsDomainKey(record.id);
    SmartPtr<CSecurityDomain> domain = smart_cast<CSecurityDomain>(m_rix->TrySelect(key));
    if (!domain) {
        domain = SmartPtr<CSecurityDomain>(new CSecurityDomain(parent, key));
        SmartPtr<Rix::CRixObject> node(domain);
        m_rix->Insert(node);
    } else if (domain->GetGateway() != gateId) {
        Reject(L"[VelixServer::CLoadFederationActivity::ApplyObject] Duplicate security domain \"%s\" from the "
               L"gateway \"%s\"[%s] rejected (existing gateway \"%s\"[%s])",
               record.id, gate, domain->GetGateway());
        return;
    } else if (domain->GetParentKey() != parent) {
        domain->SetParentKey(parent);
    }
    domain->SetGateway(gateId);
    domain->SetAdProjection(record.adProjection);
    domain->SetName(record.name);
    domain->SetLDAPPath(record.ldapPath);
    domain->SetDescription(record.description);
    domain->SetAdmins(record.adminsGroupId);
    domain->SetAdminsName(record.adminsGroupName);
    domain->SetForestAdmins(L"");
    domain->SetForestAdminsName(L"");
    domain->SetOriginalName(record.name);
    domain->SetADContainer(record.ldapPath.empty() ? std::wstring()
                                                   : strlower(CZemDistinguishedName(record.ldapPath).GetPath()));
    domain->SetOriginalType(record.type == 1 ? L"Domain" : record.type == 2 ? L"OU" : L"Unknown");
}

} // namespace VelixServer
