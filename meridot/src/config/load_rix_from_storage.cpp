// The configuration load itself: everything the directory store holds is
// read first, then split against the object model and applied kind by kind
// under the model's lock, and this server's own object is set on at the end.

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/config/store_split.h"
#include "meridot/message_ids.h"
#include "meridot/ring_predicate.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kWhere[] = "[VelixServer::CLoadZemConfigurationActivity::LoadRixFromStorage] ";

std::set<SmartPtr<Rix::CRixObject>> Identities(Rix::ObjectList const& objects)
{
    return {objects.begin(), objects.end()};
}

template <class Record>
StoreSplit<Record> Split(std::vector<Record>&& records, Rix::ObjectList const& model,
                         MatchKey (*objectKey)(SmartPtr<Rix::CRixObject> const&))
{
    return SplitByPresence(std::move(records), model, [](Record const& r) { return MatchKeyOf(r); }, objectKey);
}

StoreSplit<std::unique_ptr<Yarrick2::ICryptoKey>> Split(std::vector<std::unique_ptr<Yarrick2::ICryptoKey>>&& keys,
                                                        Rix::ObjectList const& model)
{
    return SplitByPresence(
        std::move(keys), model, [](std::unique_ptr<Yarrick2::ICryptoKey> const& k) { return MatchKeyOf(*k); },
        CryptoKeyMatchKey);
}

// "domain\account" of the forest administrators group; empty when the
// store names none or its account does not resolve to a name.
std::wstring ForestAdminsName(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sid)
{
    if (sid.empty())
        return {};
    try {
        std::wstring account, domain;
        qe::CSid(sid).GetNames(account, domain);
        return account.empty() ? std::wstring() : domain + L"\\" + account;
    } catch (EGeneric const& e) {
        // One unknown group must not stop every load.
        CActivityHelper::WriteTraceEx(provider, kWhere, e);
        return {};
    }
}

} // namespace

void CLoadZemConfigurationActivity::LoadRixFromStorage(SmartPtr<qe::IServiceProvider> const& provider)
{
    qe::CTraceScope const scope(provider, L"[VelixServer::CLoadZemConfigurationActivity::LoadRixFromStorage] ");
    SmartPtr<IYarrickService> const storeService(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    std::shared_ptr<Yarrick2::IYarrick> const store = storeService->GetStore();
    SmartPtr<Halcyra::IZemPolicyNotifyService> const policyNotify(
        CActivityHelper::GetService(provider, typeid(Halcyra::IZemPolicyNotifyService)));

    // The store is read before the model's lock is taken.
    std::vector<Yarrick2::CDomainInfo> domains = store->GetDomains();
    std::vector<Yarrick2::CServerInfo> servers, lostServers;
    store->GetServers(servers, lostServers);
    std::vector<Yarrick2::CServiceInfo> agents, lostAgents;
    store->GetServices(agents, lostAgents);
    std::vector<Yarrick2::CContainerInfo> containers = store->GetContainers();
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> keys;
    for (std::unique_ptr<Yarrick2::ICryptoKey>& key : CActivityHelper::GetDomainKeys(store))
        keys.push_back(std::move(key));

    RebuildContainerPathMap(containers);
    TraceHierarchy(provider, domains, servers, lostServers, agents, lostAgents, containers, keys);

    SmartPtr<IRixService> const rixService(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const model = rixService->GetRix();
    SmartPtr<BadLinks> const badLinks = CleaningGhostReferences(provider, servers, agents);

    Rix::CObjectClass const serverClass = Rix::MakeObjectClass(L"Server");
    Rix::CObjectClass const agentClass = Rix::MakeObjectClass(L"Service");
    {
        TLock const lock(*model);
        ObjectFilter const intactOwn(ObjectFilter::Intact, ObjectFilter::Own);
        Rix::ObjectList const modelDomains = Select(model, Rix::MakeObjectClass(L"SecurityDomain"), DomainFilter(L""));
        Rix::ObjectList const serversBefore = Select(model, serverClass, intactOwn);
        Rix::ObjectList const agentsBefore = Select(model, agentClass, intactOwn);
        Rix::ObjectList const modelContainers =
            Select(model, Rix::MakeObjectClass(L"ActiveDirectory"), AdObjectFilter(L""));
        Rix::ObjectList const modelKeys = model->SelectChild(
            Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", store->GetSelfDomainId(1).toString()),
            Rix::MakeObjectType(L"CryptoKeyClass", L"CryptoKeyType"));

        // Corrupted objects of the own hierarchy are built anew by every load.
        ObjectFilter const corruptOwn(ObjectFilter::Corrupted, ObjectFilter::Own);
        Rix::ObjectList const corruptServers = Select(model, serverClass, corruptOwn);
        Delete(model, serverClass, corruptOwn);
        Rix::ObjectList const corruptAgents = Select(model, agentClass, corruptOwn);
        for (SmartPtr<Rix::CRixObject> const& agent : corruptAgents)
            model->Delete(agent->GetKey(), nullptr);

        StoreSplit<Yarrick2::CDomainInfo> const domainSplit = Split(std::move(domains), modelDomains, DomainMatchKey);
        std::wstring forestAdminsSid, forestAdminsName;
        if (!domainSplit.created.empty()) {
            forestAdminsSid = store->GetForestAdminsSid();
            forestAdminsName = ForestAdminsName(provider, forestAdminsSid);
        }
        StoreSplit<Yarrick2::CServerInfo> const serverSplit =
            Split(std::move(servers), serversBefore, MachineMatchKey);
        StoreSplit<Yarrick2::CServiceInfo> const agentSplit = Split(std::move(agents), agentsBefore, MachineMatchKey);
        StoreSplit<Yarrick2::CContainerInfo> const containerSplit =
            Split(std::move(containers), modelContainers, ContainerMatchKey);
        StoreSplit<std::unique_ptr<Yarrick2::ICryptoKey>> const keySplit = Split(std::move(keys), modelKeys);

        m_changedPolicyOwners.clear();

        // Every kind is described, so no short-circuit.
        std::wstring objectList;
        bool unchanged = DescribeChanges(domainSplit.deleted, domainSplit.created,
                                         LoadResourceString(msg::KindSecurityDomains), objectList);
        unchanged &= DescribeChanges(serverSplit.deleted, serverSplit.created, LoadResourceString(msg::KindServers),
                                     objectList);
        unchanged &= DescribeChanges(agentSplit.deleted, agentSplit.created, LoadResourceString(msg::KindAgents), objectList);
        unchanged &= DescribeChanges(containerSplit.deleted, containerSplit.created,
                                     LoadResourceString(msg::KindContainers), objectList);
        SetValue(m_dpObjectList, _value_t(objectList));
        SetValue(m_dpNeedWriteConfiguration, _value_t(unchanged));

        // Declared after the lock, so that its report is written while the lock is held.
        RingPredicate ring(provider);

        ApplyDeletedDomains(model, domainSplit.deleted);
        ApplyCreatedDomains(provider, model, domainSplit.created, forestAdminsSid, forestAdminsName, storeService);
        ApplyStableDomains(provider, storeService, model, domainSplit.stable);

        ApplyDeletedServers(provider, model, serverSplit.deleted, &ring);
        ApplyCreatedServers(provider, model, serverSplit.created, &ring);
        ApplyStableServers(provider, model, serverSplit.stable, &ring);
        ApplyLostServers(provider, model, lostServers);
        CheckSelfServer(provider);

        ApplyDeletedServices(provider, model, agentSplit.deleted);
        ApplyCreatedServices(provider, model, agentSplit.created);
        ApplyStableServices(provider, model, agentSplit.stable);
        ApplyLostServices(provider, model, lostAgents);
        WriteSessionActionCorrupt(provider, corruptServers, corruptAgents);

        ApplyDeletedAdObjects(model, containerSplit.deleted);
        ApplyCreatedAdObjects(provider, model, containerSplit.created);
        ApplyStableAdObjects(provider, model, containerSplit.stable);

        DeletedActiveKeyInfo const deletedKey = GetDeletedActiveKeyInfo(keySplit.deleted);
        ApplyDeletedCryptokeys(model, keySplit.deleted);
        ApplyCreatedCryptokeys(provider, store, model, keySplit.created);
        ApplyStableCryptokeys(provider, model, keySplit.stable);
        WriteSessionActionCryptokeys(provider, deletedKey, keySplit.created);

        SmartPtr<BadLinks> const pending = CActivityHelper::RestoreBadLinks(provider, badLinks);
        CActivityHelper::Federation(rixService)->SetBadLinks(pending);

        if (!domainSplit.deleted.empty() || !domainSplit.created.empty() ||
            Identities(serversBefore) != Identities(Select(model, serverClass, intactOwn)) ||
            Identities(agentsBefore) != Identities(Select(model, agentClass, intactOwn)) ||
            !containerSplit.deleted.empty() || !containerSplit.created.empty())
            m_hierarchyChanged = true;
        if (!keySplit.created.empty() || !keySplit.deleted.empty())
            m_cryptoKeysChanged = true;
        m_propertiesLoaded = true;
    }

    policyNotify->NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>>(
        m_changedPolicyOwners.begin(), m_changedPolicyOwners.end()));

    try {
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        CActivityHelper::SetServerState(model, self, self, 1);
        SetSelfServerInfo(self, provider);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kWhere, e);
        qe::Guard::ThrowInvalidOperationException(
            LoadResourceString(msg::OwnServerNotSet) + L".", LoadResourceString(msg::OwnServerNotSetDetail) + L".",
            QE_THROW_PLACE("VelixServer::CLoadZemConfigurationActivity::LoadRixFromStorage"));
    }
}

} // namespace VelixServer
