// The configuration load's apply steps for servers and agents: what the
// store holds goes into the model; a computer the store holds twice, or
// could deliver only as lost, is recorded as a corruption of the object.

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_helpers.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/distinguished_name.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/client_info_service.h"
#include "tiberan/penlark_service.h"

namespace VelixServer {

namespace {

// The server-trust-account flag of the directory's account control.
constexpr std::uint32_t kLoadApplyMachinesServerTrustAccount = 0x2000;

Rix::CObjectKey LoadApplyMachinesServerKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Server", L"Vantorel", id); }
Rix::CObjectKey LoadApplyMachinesAgentKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Service", L"Vantorel", id); }

Rix::CObjectKey ParentKey(Yarrick2::CServerInfo const& record)
{
    return record.parentId.IsEmpty() ? Rix::g_NullKey : LoadApplyMachinesServerKey(record.parentId.toString());
}

struct Kind {
    Rix::CObjectKey (*key)(std::wstring const&);
    std::wstring (*name)(std::wstring const&, std::wstring const&);
};
Kind const kServers{LoadApplyMachinesServerKey, MakeServerDN};
Kind const kAgents{LoadApplyMachinesAgentKey, MakeComputerDN};

void CloseSessionsOf(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                     SmartPtr<CZemObject> const& object)
{
    if (SmartPtr<CHalcyra> const server = smart_cast<CHalcyra>(object))
        CloseServerSessions(provider, model, server);
    else if (SmartPtr<CZemService> const agent = smart_cast<CZemService>(object))
        CloseServiceSessions(provider, model, agent);
}

// The record's key is taken: the object that holds it is marked duplicate
// under its own name (the first time only), and the rejected record's name
// gets code 2, with 1 as well for a lost record.
void MarkDuplicate(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model, Kind const& kind,
                   Yarrick2::CServerInfo const& record, bool lost)
{
    SmartPtr<CZemObject> const existing(model->Select(kind.key(record.id)));
    SmartPtr<CZemObject::CReasonCorrupt> const held = existing->GetReasonCorrupt();
    SmartPtr<CZemObject::CReasonCorrupt> const reasons(held ? new CZemObject::CReasonCorrupt(*held)
                                                            : new CZemObject::CReasonCorrupt);
    if (reasons->m_reasons.size() < 2) {
        std::wstring const domain = existing->GetSecurityDomainId();
        CZemObject::CReasonCorrupt::CReason& own =
            reasons->m_reasons[kind.name(existing->GetKey().GetInstanceID(), domain)];
        own.m_securityDomainId = domain;
        own.m_codes.insert(CZemObject::CReasonCorrupt::Duplicate);
        existing->SetReasonCorrupt(reasons);
        CloseSessionsOf(provider, model, existing);
    }
    CZemObject::CReasonCorrupt::CReason& rejected = reasons->m_reasons[kind.name(record.id, record.securityDomainId)];
    rejected.m_securityDomainId = record.securityDomainId;
    rejected.m_codes.insert(CZemObject::CReasonCorrupt::Duplicate);
    if (lost)
        rejected.m_codes.insert(CZemObject::CReasonCorrupt::Lost);
    existing->SetReasonCorrupt(reasons);
}

void LoadApplyMachinesFill(CZemObject& object, Yarrick2::CServerInfo const& record)
{
    object.SetMajorVersion(record.majorVersion);
    object.SetMinorVersion(record.minorVersion);
    object.SetHostName(record.hostName);
    object.SetSecurityDomainId(record.securityDomainId);
    object.SetADPath(record.adPath);
    object.SetLDAPPath(record.ldapPath);
    object.SetIsDC((record.userAccountControl & kLoadApplyMachinesServerTrustAccount) != 0);
    object.SetUserAccountControl(record.userAccountControl);
}

// Without the firewall product a placeholder is named by its SID.
std::wstring PlaceholderName(SmartPtr<Tiberan::IPenlarkService> const& penlark, std::wstring const& sid)
{
    return penlark ? penlark->GetComputerName(sid) : sid;
}

template <class Machine>
void ApplyLost(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model, Kind const& kind,
               std::vector<Yarrick2::CServerInfo> const& lost, wchar_t const* scopePrefix)
{
    qe::CTraceScope const scope(provider, scopePrefix);
    if (lost.empty())
        return;
    SmartPtr<Tiberan::IPenlarkService> const penlark(provider->Get(typeid(Tiberan::IPenlarkService)));
    if (!penlark)
        CActivityHelper::WriteTrace(provider, L"%sNo firewall product service: lost records are named by their SID.",
                                    scopePrefix);
    for (Yarrick2::CServerInfo const& record : lost) {
        SmartPtr<Machine> const object = [&] {
            if constexpr (std::is_same_v<Machine, CZemService>)
                return SmartPtr<Machine>(new CZemService(ParentKey(record), kind.key(record.id), false));
            else
                return SmartPtr<Machine>(new CHalcyra(ParentKey(record), kind.key(record.id)));
        }();
        object->SetSecurityDomainId(record.securityDomainId);
        object->SetHostName(PlaceholderName(penlark, record.id));
        SmartPtr<Rix::CRixObject> node(object);
        if (!model->TryInsert(node)) {
            MarkDuplicate(provider, model, kind, record, true);
            continue;
        }
        SmartPtr<CZemObject::CReasonCorrupt> const reasons(new CZemObject::CReasonCorrupt);
        CZemObject::CReasonCorrupt::CReason& own = reasons->m_reasons[kind.name(record.id, record.securityDomainId)];
        own.m_securityDomainId = record.securityDomainId;
        own.m_codes.insert(CZemObject::CReasonCorrupt::Lost);
        object->SetReasonCorrupt(reasons);
    }
}

} // namespace

void CLoadZemConfigurationActivity::ApplyDeletedServers(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<Rix::IRix> const& model,
                                                        Rix::ObjectList const& deleted, Rix::IInsertErrorStrategy* ring)
{
    for (SmartPtr<Rix::CRixObject> const& object : deleted) {
        CloseServerSessions(provider, model, SmartPtr<CHalcyra>(object));
        model->Delete(object->GetKey(), ring);
    }
}

void CLoadZemConfigurationActivity::ApplyCreatedServers(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<Rix::IRix> const& model,
                                                        std::vector<Yarrick2::CServerInfo> const& created,
                                                        Rix::IInsertErrorStrategy* ring)
{
    std::wstring const selfId = CActivityHelper::GetSelfServerKey(provider).GetInstanceID();
    for (Yarrick2::CServerInfo const& record : created) {
        SmartPtr<CHalcyra> const server(new CHalcyra(ParentKey(record), LoadApplyMachinesServerKey(record.id)));
        SmartPtr<Rix::CRixObject> node(server);
        if (!model->TryInsert(node, ring)) {
            MarkDuplicate(provider, model, kServers, record, false);
            continue;
        }
        LoadApplyMachinesFill(*server, record);
        server->SetADContainer(FindParentContainer(record.ldapPath).id);
        server->SetProperties(ParseProperties(server, provider, record.properties, true));
        if (record.id != selfId)
            continue;
        // This server itself: the product it runs, and its installed patches.
        server->SetProductInfo(SmartPtr<CZemObject::CProductInfo>(
            new CZemObject::CProductInfo(15891u << 16, (8u << 16) | 8u, 0, 0, 0, false)));
        try {
            server->SetPatchesInfo(CActivityHelper::GetSelfServerPatches());
        } catch (std::exception const& e) {
            CActivityHelper::WriteTraceEx(provider, "[VelixServer::CLoadZemConfigurationActivity::ApplyCreatedServers] ",
                                          e);
        }
    }
}

void CLoadZemConfigurationActivity::ApplyStableServers(SmartPtr<qe::IServiceProvider> const& provider,
                                                       SmartPtr<Rix::IRix> const& model,
                                                       std::vector<Yarrick2::CServerInfo> const& stable,
                                                       Rix::IInsertErrorStrategy* ring)
{
    if (stable.empty())
        return;
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    for (Yarrick2::CServerInfo const& record : stable) {
        SmartPtr<CHalcyra> const server(model->Select(LoadApplyMachinesServerKey(record.id)));
        Rix::CObjectKey const parent = ParentKey(record);
        // A parent taken away by a broken ring is not a move.
        if (parent != server->GetParentKey() && parent != server->GetOrigParentKey()) {
            bool const itself = server->GetKey() == self->GetKey();
            if (!itself)
                CloseServerSessions(provider, model, server);
            server->SetParentKeyWithCheck(parent, ring);
            if (itself) {
                SmartPtr<Halcyra::IServerInfoService> const info(
                    CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
                info->SignalSelfServerMoved();
            }
            m_changedPolicyOwners.emplace_back(L"ZEM", record.id);
            m_hierarchyChanged = true;
        }
        std::wstring const container = FindParentContainer(record.ldapPath).id;
        if (server->GetADContainer() != container)
            server->SetADContainer(container);
        server->SetMajorVersion(record.majorVersion);
        server->SetMinorVersion(record.minorVersion);
        server->SetHostName(record.hostName);
        server->SetProperties(ParseProperties(server, provider, record.properties, false));
        server->SetUserAccountControl(record.userAccountControl);
    }
}

void CLoadZemConfigurationActivity::ApplyLostServers(SmartPtr<qe::IServiceProvider> const& provider,
                                                     SmartPtr<Rix::IRix> const& model,
                                                     std::vector<Yarrick2::CServerInfo> const& lost)
{
    ApplyLost<CHalcyra>(provider, model, kServers, lost,
                        L"[VelixServer::CLoadZemConfigurationActivity::ApplyLostServers] ");
}

void CLoadZemConfigurationActivity::CheckSelfServer(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    SmartPtr<CZemObject::CReasonCorrupt> const reasons = self->GetReasonCorrupt();
    if (!self->IsCorrupted() || !reasons)
        return;
    bool lost = false;
    for (auto const& [name, reason] : reasons->m_reasons)
        lost = lost || reason.m_codes.count(CZemObject::CReasonCorrupt::Lost) != 0;
    SmartPtr<Halcyra::IServerInfoService> const info(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    info->SetHealthProblem(7, reasons->m_reasons.size() > 1);
    info->SetHealthProblem(8, lost);
}

void CLoadZemConfigurationActivity::ApplyDeletedServices(SmartPtr<qe::IServiceProvider> const& provider,
                                                         SmartPtr<Rix::IRix> const& model,
                                                         Rix::ObjectList const& deleted)
{
    if (deleted.empty())
        return;
    std::vector<IClientInfoService::CClientId> removed;
    for (SmartPtr<Rix::CRixObject> const& object : deleted) {
        CloseServiceSessions(provider, model, SmartPtr<CZemService>(object));
        Rix::CObjectKey const key = object->GetKey();
        model->Delete(key, nullptr);
        removed.emplace_back(key.GetObjectType().GetObjectClass().GetClassValue(), key.GetObjectType().GetTypeValue(),
                             key.GetInstanceID());
    }
    SmartPtr<IClientInfoService> const clients(CActivityHelper::GetService(provider, typeid(IClientInfoService)));
    clients->RemoveClients(removed);
}

void CLoadZemConfigurationActivity::ApplyCreatedServices(SmartPtr<qe::IServiceProvider> const& provider,
                                                         SmartPtr<Rix::IRix> const& model,
                                                         std::vector<Yarrick2::CServiceInfo> const& created)
{
    if (created.empty())
        return;
    SmartPtr<IClientInfoService> const clientInfo(CActivityHelper::GetService(provider, typeid(IClientInfoService)));
    IClientInfoService::TClients clients = clientInfo->GetClients(L"Service", L"Vantorel");
    std::stable_sort(clients.begin(), clients.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    Rix::CObjectKey const self = CActivityHelper::GetSelfServerKey(provider);
    SmartPtr<Halcyra::IServerInfoService> const info(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));

    for (Yarrick2::CServiceInfo const& record : created) {
        Rix::CObjectKey const parent = ParentKey(record);
        if (parent == self)
            m_uaStatisticsChanged = true;
        SmartPtr<CZemService> const agent(new CZemService(parent, LoadApplyMachinesAgentKey(record.id), false));
        SmartPtr<Rix::CRixObject> node(agent);
        if (!model->TryInsert(node)) {
            MarkDuplicate(provider, model, kAgents, record, false);
            continue;
        }
        LoadApplyMachinesFill(*agent, record);
        agent->SetProperties(ParseProperties(agent, provider, record.properties));
        agent->SetADContainer(FindParentContainer(record.ldapPath).id);
        bool patchesFailed = false;
        SetClientInfo(provider, agent, clients, patchesFailed);
        if (patchesFailed)
            CActivityHelper::WriteSessionAction(
                provider, ITrackingService::CSessionInfo{info->GetSelfSessionId()}, 616, 616, 1,
                CActivityHelper::GetXmlParsingErrorMessage(CActivityHelper::XmlParsingErrorObject, record.hostName));
    }
}

void CLoadZemConfigurationActivity::ApplyStableServices(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<Rix::IRix> const& model,
                                                        std::vector<Yarrick2::CServiceInfo> const& stable)
{
    Rix::CObjectKey const self = CActivityHelper::GetSelfServerKey(provider);
    for (Yarrick2::CServiceInfo const& record : stable) {
        SmartPtr<CZemService> const agent(model->Select(LoadApplyMachinesAgentKey(record.id)));
        Rix::CObjectKey const parent = ParentKey(record);
        if (parent != agent->GetParentKey()) {
            CloseServiceSessions(provider, model, agent);
            if (parent == self) {
                CActivityHelper::ClearServiceState(agent, 0, CZemService::SenderMarker);
                m_uaStatisticsChanged = true;
            }
            agent->SetParentKey(parent);
            agent->ResetMarkers();
            agent->SetUaCounters(SmartPtr<CZemObject::CUaCounters>(new CZemObject::CUaCounters));
            agent->SetUaMarker(0);
            m_changedPolicyOwners.emplace_back(L"ZEM", parent.GetInstanceID());
            m_hierarchyChanged = true;
        }
        Yarrick2::CContainerId const container = FindParentContainer(record.ldapPath);
        if (agent->GetADContainer() != container.id) {
            agent->SetADContainer(container.id);
            m_changedPolicyOwners.emplace_back(AdContainerTypeText(container.kind), container.id);
        }
        agent->SetProperties(ParseProperties(agent, provider, record.properties));
        agent->SetLDAPPath(record.ldapPath);
        agent->SetUserAccountControl(record.userAccountControl);
        agent->SetMinorVersion(record.minorVersion);
        agent->SetMajorVersion(record.majorVersion);
        agent->SetHostName(record.hostName);
    }
}

void CLoadZemConfigurationActivity::ApplyLostServices(SmartPtr<qe::IServiceProvider> const& provider,
                                                      SmartPtr<Rix::IRix> const& model,
                                                      std::vector<Yarrick2::CServiceInfo> const& lost)
{
    ApplyLost<CZemService>(provider, model, kAgents, lost,
                           L"[VelixServer::CLoadZemConfigurationActivity::ApplyLostServices] ");
}

} // namespace VelixServer
