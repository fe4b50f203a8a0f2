// The registry of the server's clients on the database's client registry.
//
// Layout in the registry: a security subsystem is a subsystem row whose state
// is its XML text (kind 0); a component is a subsystem row with its version
// and component state (kind 1), its states are the blocks of the first kind
// and its configurations the blocks of the second kind. The product record
// is the client's version text.

#include "saffen/client_info_service.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "dorvel/client.h"
#include "dorvel/connection_manager.h"
#include "dorvel/object_creator.h"
#include "qe/locator.h"

namespace VelixServer {

namespace {

using TClientId = IClientInfoService::CClientId;

std::wstring ClientInfoText(_bstr_t const& value) { return !value ? std::wstring() : value.wstr(); }

// The registry keeps instance ids upper-cased; they are SID texts, so ASCII.
bool SameInstanceId(std::wstring const& a, std::wstring const& b)
{
    auto const upper = [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; };
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

// One connection of the pool for one operation; it goes back (rolling back
// what was not committed) however the operation ends.
class CRegistryCall {
public:
    explicit CRegistryCall(SmartPtr<qe::IServiceLocator> const& locator)
        : m_connection(locator->Get<Dorvel::IDBConnectionManagerService>()->GrabFreeConnection())
    {
    }

    Dorvel::IClient& Registry()
    {
        if (!m_registry)
            m_registry = m_connection->GetDBObjectCreator()->GetClient();
        return *m_registry;
    }
    void Begin() { m_connection->StartTransaction(); }
    void Commit() { m_connection->Commit(); }

    // The client's id; a client not registered yet is registered now.
    ULONG ClientId(TClientId const& client)
    {
        return Registry().AddClient(client.clientClass, client.clientType, client.id, std::wstring(), false);
    }

private:
    Dorvel::CScopedDBConnection m_connection;
    SmartPtr<Dorvel::IClient> m_registry;
};

// Runs the work on one connection; a failure is traced under the operation's
// prefix and leaves unchanged (a lost database as Dorvel raised it).
template <class Work>
auto Run(qe::CTraceObject const& trace, SmartPtr<qe::IServiceLocator> const& locator, char const* prefix,
         Work&& work)
{
    try {
        CRegistryCall call(locator);
        return work(call);
    } catch (std::exception const& e) {
        trace.WriteTraceEx(prefix, e);
        throw;
    }
}

// The writes of one client's row, in one transaction with its registration.
template <class Work>
void RunOnClient(qe::CTraceObject const& trace, SmartPtr<qe::IServiceLocator> const& locator, char const* prefix,
                 TClientId const& client, Work&& work)
{
    Run(trace, locator, prefix, [&](CRegistryCall& call) {
        call.Begin();
        ULONG const id = call.ClientId(client);
        work(call.Registry(), id);
        call.Commit();
    });
}

class CClientSecurityWriter final : public IClientSecurityWriter, private qe::CTraceObject {
public:
    CClientSecurityWriter(SmartPtr<qe::IServiceLocator> locator, SmartPtr<qe::ITraceService> trace, TClientId client)
        : qe::CTraceObject(std::move(trace)), m_locator(std::move(locator)), m_client(std::move(client))
    {
    }

    void RemoveItem(std::wstring const& name) override
    {
        Record([=](Dorvel::IClient& r, ULONG id) { r.DeleteSubsystem(id, name); });
    }
    void RemoveState(std::wstring const& component, std::wstring const& state) override
    {
        Record([=](Dorvel::IClient& r, ULONG id) { r.DeleteSubsystemBlock1(id, component, state); });
    }
    void RemoveConfiguration(std::wstring const& component, std::wstring const& configuration) override
    {
        Record([=](Dorvel::IClient& r, ULONG id) { r.DeleteSubsystemBlock2(id, component, configuration); });
    }
    void SetSubsystem(std::wstring const& name, std::wstring const& xml) override
    {
        Record([=](Dorvel::IClient& r, ULONG id) { r.UpdateVtSubsystem(id, name, xml); });
    }
    void SetComponent(std::wstring const& name, std::wstring const& version,
                      std::wstring const& componentState) override
    {
        Record([=](Dorvel::IClient& r, ULONG id) { r.UpdateSubsystem(id, name, version, componentState); });
    }
    void SetState(std::wstring const& component, std::wstring const& state, std::wstring const& value) override
    {
        Record([=](Dorvel::IClient& r, ULONG id) { r.UpdateSubsystemBlock1(id, component, state, value); });
    }
    void SetConfiguration(std::wstring const& component, std::wstring const& configuration,
                          std::wstring const& value) override
    {
        Record([=](Dorvel::IClient& r, ULONG id) { r.UpdateSubsystemBlock2(id, component, configuration, value); });
    }
    void Rollback() override
    {
        std::lock_guard lock(m_lock);
        m_changes.clear();
    }
    void Commit() override
    {
        // Held across the database work, so that two commits of one writer
        // cannot write the same records twice.
        std::lock_guard lock(m_lock);
        if (m_changes.empty())
            return;
        RunOnClient(*this, m_locator, "[VelixServer::CClientSecurityWriter::Commit] ", m_client,
                    [&](Dorvel::IClient& registry, ULONG id) {
                        for (auto const& change : m_changes)
                            change(registry, id);
                    });
        m_changes.clear();
    }

private:
    using TChange = std::function<void(Dorvel::IClient&, ULONG)>;

    void Record(TChange change)
    {
        std::lock_guard lock(m_lock);
        m_changes.push_back(std::move(change));
    }

    SmartPtr<qe::IServiceLocator> const m_locator;
    TClientId const m_client;
    std::mutex m_lock;
    std::vector<TChange> m_changes;
};

class CClientPolicyManager final : public IClientPolicyManager, private qe::CTraceObject {
public:
    CClientPolicyManager(SmartPtr<qe::IServiceLocator> locator, SmartPtr<qe::ITraceService> trace, TClientId client)
        : qe::CTraceObject(std::move(trace)), m_locator(std::move(locator)), m_client(std::move(client))
    {
    }

    std::wstring GetPolicy(std::wstring const& policyType) override
    {
        std::lock_guard lock(m_lock);
        if (auto const set = m_changes.find(policyType); set != m_changes.end())
            return set->second;
        if (!m_stored)
            m_stored = ReadStored();
        auto const stored = m_stored->find(policyType);
        return stored == m_stored->end() ? std::wstring() : stored->second;
    }
    void SetPolicy(std::wstring const& policyType, std::wstring const& policy) override
    {
        std::lock_guard lock(m_lock);
        m_changes[policyType] = policy;
    }
    bool IsChanged() override
    {
        std::lock_guard lock(m_lock);
        return !m_changes.empty();
    }
    void Save() override
    {
        std::lock_guard lock(m_lock);
        if (m_changes.empty())
            return;
        RunOnClient(*this, m_locator, "[VelixServer::CClientPolicyManager::Save] ", m_client,
                    [&](Dorvel::IClient& registry, ULONG id) {
                        for (auto const& [type, policy] : m_changes)
                            registry.UpdatePolicy(id, type, policy);
                    });
        if (m_stored) {
            for (auto const& [type, policy] : m_changes)
                (*m_stored)[type] = policy;
        }
        m_changes.clear();
    }

private:
    using TPolicies = std::map<std::wstring, std::wstring>;

    TPolicies ReadStored() const
    {
        return Run(*this, m_locator, "[VelixServer::CClientPolicyManager::GetPolicy] ", [&](CRegistryCall& call) {
            TPolicies policies;
            for (auto const& info : call.Registry().GetClients(m_client.clientClass, m_client.clientType, true)) {
                if (!SameInstanceId(ClientInfoText(info.m_msid), m_client.id))
                    continue;
                for (auto const& [type, policy] : info.m_policies)
                    policies[ClientInfoText(type)] = ClientInfoText(policy);
            }
            return policies;
        });
    }

    SmartPtr<qe::IServiceLocator> const m_locator;
    TClientId const m_client;
    std::mutex m_lock;
    TPolicies m_changes;
    std::optional<TPolicies> m_stored;
};

IClientInfoService::CClientInfo ToClientInfo(Dorvel::IClient::CClientInfo const& stored)
{
    IClientInfoService::CClientInfo info;
    IClientInfoService::CProductInfo product;
    if (CClientInfoService::ParseProductRecord(ClientInfoText(stored.m_version), product)) {
        info.build = product.build;
        info.productFlags = product.productFlags;
        info.versionFlags = product.versionFlags;
    }
    info.lastActivity = stored.m_lastActivity;
    info.patchesXml = ClientInfoText(stored.m_patchInfo);
    for (auto const& [name, subsystem] : stored.m_subsystems) {
        IClientInfoService::CSubsystemInfo& out = info.subsystems.emplace_back();
        out.name = ClientInfoText(name);
        out.kind = subsystem->m_typeId;
        out.text = ClientInfoText(subsystem->m_state);
        out.version = ClientInfoText(subsystem->m_version);
        for (auto const& [block, data] : subsystem->m_blocks1)
            out.states.emplace_back(ClientInfoText(block), ClientInfoText(data));
        for (auto const& [block, data] : subsystem->m_blocks2)
            out.configurations.emplace_back(ClientInfoText(block), ClientInfoText(data));
    }
    for (auto const& [type, policy] : stored.m_policies)
        info.policies.emplace_back(ClientInfoText(type), ClientInfoText(policy));
    return info;
}

} // namespace

CClientInfoService::CClientInfoService(SmartPtr<qe::IServiceLocator> locator)
    : qe::CTraceObject(locator, L"Saffen"), m_locator(std::move(locator))
{
}

CClientInfoService::~CClientInfoService() = default;

IClientInfoService::TClients CClientInfoService::GetClients(std::wstring const& clientClass,
                                                            std::wstring const& clientType)
{
    return Run(*this, m_locator, "[VelixServer::CClientInfoService::GetClients] ", [&](CRegistryCall& call) {
        TClients clients;
        for (auto const& stored : call.Registry().GetClients(clientClass, clientType, true))
            clients.emplace_back(TClientId(ClientInfoText(stored.m_clientClass), ClientInfoText(stored.m_clientType), ClientInfoText(stored.m_msid)),
                                 ToClientInfo(stored));
        return clients;
    });
}

void CClientInfoService::RemoveClient(CClientId const& client)
{
    Run(*this, m_locator, "[VelixServer::CClientInfoService::RemoveClient] ", [&](CRegistryCall& call) {
        call.Registry().DeleteClient(client.clientClass, client.clientType, client.id);
    });
}

void CClientInfoService::RemoveClients(std::vector<CClientId> const& clients)
{
    if (clients.empty())
        return;
    Run(*this, m_locator, "[VelixServer::CClientInfoService::RemoveClients] ", [&](CRegistryCall& call) {
        call.Begin();
        for (CClientId const& client : clients)
            call.Registry().DeleteClient(client.clientClass, client.clientType, client.id);
        call.Commit();
    });
}

void CClientInfoService::SetProductInfo(CClientId const& client, CProductInfo const& product)
{
    RunOnClient(*this, m_locator, "[VelixServer::CClientInfoService::SetProductInfo] ", client,
                [&](Dorvel::IClient& registry, ULONG) {
                    registry.UpdateVersion(client.clientClass, client.clientType, client.id,
                                           FormatProductRecord(product));
                });
}

void CClientInfoService::SetLastActivity(CClientId const& client, _time_t lastActivity)
{
    RunOnClient(*this, m_locator, "[VelixServer::CClientInfoService::SetLastActivity] ", client,
                [&](Dorvel::IClient& registry, ULONG) {
                    registry.UpdateLastActivity(client.clientClass, client.clientType, client.id, lastActivity);
                });
}

void CClientInfoService::SetPatches(CClientId const& client, std::wstring const& patchesXml)
{
    RunOnClient(*this, m_locator, "[VelixServer::CClientInfoService::SetPatches] ", client,
                [&](Dorvel::IClient& registry, ULONG) {
                    registry.UpdatePatchInfo(client.clientClass, client.clientType, client.id, patchesXml);
                });
}

SmartPtr<IClientSecurityWriter> CClientInfoService::GetSecurityWriter(CClientId const& client)
{
    return SmartPtr<IClientSecurityWriter>(new CClientSecurityWriter(m_locator, GetTraceService(), client));
}

SmartPtr<IClientPolicyManager> CClientInfoService::GetPolicyManager(CClientId const& client)
{
    return SmartPtr<IClientPolicyManager>(new CClientPolicyManager(m_locator, GetTraceService(), client));
}

std::wstring CClientInfoService::FormatProductRecord(CProductInfo const& product)
{
    return std::to_wstring(product.build) + L";" + std::to_wstring(product.productFlags) + L";" +
           std::to_wstring(product.productType) + L";" + std::to_wstring(product.versionFlags) + L";" +
           std::to_wstring(product.version);
}

bool CClientInfoService::ParseProductRecord(std::wstring const& text, CProductInfo& product)
{
    DWORD numbers[5] = {};
    std::size_t at = 0;
    for (std::size_t n = 0; n < 5; ++n) {
        if (n > 0) {
            if (at >= text.size() || text[at] != L';')
                return false;
            ++at;
        }
        std::size_t const start = at;
        unsigned long long value = 0;
        while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && at - start < 10) {
            value = value * 10 + static_cast<unsigned long long>(text[at] - L'0');
            ++at;
        }
        if (at == start || value > 0xFFFFFFFFull || (at < text.size() && text[at] >= L'0' && text[at] <= L'9'))
            return false;
        numbers[n] = static_cast<DWORD>(value);
    }
    if (at != text.size())
        return false;
    product = CProductInfo{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4]};
    return true;
}

} // namespace VelixServer
