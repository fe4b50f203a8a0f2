// One pass of the federation load: the deletions the store reports, then
// each partner gate's changes since its gateway's loaded number, all under
// the object model's lock, with the server's count of federation operations
// raised for the whole pass.

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/load_federation_activity.h"
#include "meridot/message_ids.h"
#include "meridot/ring_predicate.h"
#include "platform/scoped_identity.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/federation.h"
#include "rixserver/gateway.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

constexpr char kExecuteImpl[] = "[VelixServer::CLoadFederationActivity::ExecuteImpl] ";
// Gates whose gateways are tracked for the consoles and checked against the
// own hierarchy; outbound gates (3) carry a server's subordination.
constexpr ULONG kImportedGate = 2;
constexpr ULONG kLoadFederationPassOutboundGate = 3;

SmartPtr<Velix::CDependencyProperty> RegisterLoadFederationPassProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

Rix::CObjectKey LoadFederationPassGatewayKey(std::wstring const& id) { return Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id); }

// Lowers the server's count of federation operations however the pass ends.
class FederationOperation {
public:
    explicit FederationOperation(SmartPtr<Halcyra::IServerInfoService> server) : m_server(std::move(server))
    {
        m_server->BeginFederationLoad();
    }
    ~FederationOperation() { m_server->EndFederationLoad(); }
    FederationOperation(FederationOperation const&) = delete;
    FederationOperation& operator=(FederationOperation const&) = delete;

private:
    SmartPtr<Halcyra::IServerInfoService> m_server;
};

// A standard exception held as the framework's: the operation's name and its text.
SmartPtr<qe::CExceptionHolder> Wrapped(std::exception const& e)
{
    try {
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::FederationSyncOperation),
                                                  named_value("Text", std::string(e.what())));
    } catch (EGeneric const& wrapped) {
        return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(wrapped));
    }
    return {};
}

std::wstring GatewayOf(SmartPtr<Rix::CRixObject> const& object)
{
    if (SmartPtr<CZemObject> const machine = smart_cast<CZemObject>(object))
        return machine->GetGateway();
    return {};
}

} // namespace

// ChangedGates

void ChangedGates::MarkAdded(std::wstring const& id, ULONG mode)
{
    if (mode != kImportedGate)
        return;
    m_sets[Added].insert(id);
    m_sets[Content].erase(id);
}

void ChangedGates::MarkUpdated(std::wstring const& id, ULONG mode)
{
    if (mode == kImportedGate)
        m_sets[Updated].insert(id);
}

void ChangedGates::MarkRemoved(std::wstring const& id, ULONG mode)
{
    if (mode != kImportedGate)
        return;
    m_sets[Removed].insert(id);
    m_sets[Content].erase(id);
}

void ChangedGates::MarkContentChanged(std::wstring const& id, ULONG mode)
{
    if (mode != kImportedGate || m_sets[Added].count(id) || m_sets[Removed].count(id))
        return;
    m_sets[Content].insert(id);
}

void ChangedGates::MarkRemoved(std::wstring const& id, SmartPtr<Rix::IRix> const& model)
{
    if (SmartPtr<Gateway> const gateway = smart_cast<Gateway>(model->TrySelect(LoadFederationPassGatewayKey(id))))
        MarkRemoved(id, gateway->GetMode());
}

void ChangedGates::MarkContentChanged(std::wstring const& id, SmartPtr<Rix::IRix> const& model)
{
    SmartPtr<Gateway> const gateway = smart_cast<Gateway>(model->TrySelect(LoadFederationPassGatewayKey(id)));
    MarkContentChanged(id, gateway ? gateway->GetMode() : kImportedGate);
}

bool DeleteFromGatewayPredicate::Evaluate(SmartPtr<Rix::CRixObject const> object) const
{
    if (!object || Rix::GetClassValue(object->GetKey()) != m_class)
        return false;
    SmartPtr<Rix::CRixObject> const mutableObject(const_cast<Rix::CRixObject*>(object.get()));
    std::wstring gateway;
    if (SmartPtr<CZemObject> const machine = smart_cast<CZemObject>(mutableObject))
        gateway = machine->GetGateway();
    else if (SmartPtr<CSecurityDomain> const domain = smart_cast<CSecurityDomain>(mutableObject))
        gateway = domain->GetGateway();
    else if (SmartPtr<CAdObject> const container = smart_cast<CAdObject>(mutableObject))
        gateway = container->GetGateway();
    else
        return false;
    return gateway == m_gateway;
}

// The activities

wchar_t const* const CLoadFederationRootActivity::m_name = L"LoadFederationRootActivity";

CLoadFederationRootActivity::CLoadFederationRootActivity() : Velix::CSequenceActivity(147) {}

wchar_t const* const CLoadFederationActivity::m_name = L"LoadFederationActivity";
SmartPtr<Velix::CDependencyProperty> const CLoadFederationActivity::m_dpException = RegisterLoadFederationPassProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CLoadFederationActivity::m_dpApplyServices = RegisterLoadFederationPassProperty(L"ApplyServices");
SmartPtr<Velix::CDependencyProperty> const CLoadFederationActivity::m_dpChangedGateways =
    RegisterLoadFederationPassProperty(L"ChangedGateways");

CLoadFederationActivity::CLoadFederationActivity() : Velix::CActivity(149)
{
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpApplyServices);
    RegisterProperty(m_dpChangedGateways);
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
    SetValue(m_dpChangedGateways, _value_t(SmartPtr<ChangedGates>(new ChangedGates())));
}

CLoadFederationActivity::~CLoadFederationActivity() = default;

Velix::CActivity::EStatus CLoadFederationActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return ExecuteImpl(SmartPtr<qe::IServiceProvider>(context));
}

SmartPtr<ChangedGates> CLoadFederationActivity::Changed()
{
    _value_t const value = GetValue(m_dpChangedGateways);
    return value.has_value() ? value_cast<SmartPtr<ChangedGates>>(value) : SmartPtr<ChangedGates>();
}

Velix::CActivity::EStatus CLoadFederationActivity::ExecuteImpl(SmartPtr<qe::IServiceProvider> const& provider)
{
    _value_t const pending = GetValue(m_dpException);
    if (pending.has_value()) {
        SmartPtr<qe::CExceptionHolder> const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(pending);
        if (holder && holder->IsDBConnectionLostException())
            return Closed;
    }
    SmartPtr<ChangedGates> const changed = Changed();

    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    FederationOperation const operation(server);

    // The run's members hold the context, which holds this activity's
    // instance: they go when the run ends, however it ends.
    struct RunState {
        CLoadFederationActivity& self;
        ~RunState()
        {
            self.m_provider = SmartPtr<qe::IServiceProvider>();
            self.m_rix = SmartPtr<Rix::IRix>();
            self.m_federation.reset();
            self.m_ownServers.clear();
            self.m_createdServices.clear();
        }
    } const runState{*this};
    m_provider = provider;
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    m_rix = model->GetRix();
    SmartPtr<IYarrickService> const directory(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    m_federation = directory->GetStore()->GetFederation();
    // Reading a partner's copies and deletions makes the store number them
    // into this directory: those writes are the server's own.
    platform::ScopedServiceIdentity const identity;

    // Two first loads must not both insert the federation object.
    SmartPtr<Federation> const federation = [&] {
        TLock const lock(*m_rix);
        return CActivityHelper::Federation(model);
    }();
    MaxUsn maxUsn(static_cast<std::int64_t>(federation->GetLastUsn()));
    m_ownServers.clear();
    m_createdServices.clear();
    m_failedGates = 0;
    SmartPtr<qe::CExceptionHolder> firstFailure;

    try {
        m_policyChanges.clear();
        std::list<std::pair<std::wstring, std::wstring>> policies;
        {
            TLock const lock(*m_rix);
            RingPredicate ring(provider);
            ApplyDeleted(maxUsn, ring);
            std::vector<std::unique_ptr<Yarrick2::IGate>> gates =
                m_federation->EnumerateGates({static_cast<std::int32_t>(kImportedGate),
                                              static_cast<std::int32_t>(kLoadFederationPassOutboundGate)},
                                             0);
            // This server and every server below it, parents before children.
            m_ownServers.push_back(m_rix->Select(CActivityHelper::GetSelfServerKey(provider)));
            for (auto it = m_ownServers.begin(); it != m_ownServers.end(); ++it) {
                Rix::ObjectList const children = m_rix->SelectChild((*it)->GetKey(), Rix::CObjectClass(L"Server"));
                m_ownServers.insert(std::next(it), children.begin(), children.end());
            }
            // Each partner on its own: one that cannot be read now (its
            // directory down, its account refused) keeps its gateway's
            // loaded number and is read again at the next load, and the
            // others are loaded meanwhile.
            std::size_t failed = 0;
            for (std::unique_ptr<Yarrick2::IGate>& gate : gates) {
                try {
                    LoadGate(*gate, maxUsn, *changed, federation);
                } catch (EGeneric const& e) {
                    ++failed;
                    TraceGateFailure(*gate, e);
                    if (!firstFailure)
                        firstFailure = SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
                } catch (std::exception const& e) {
                    ++failed;
                    TraceGateFailure(*gate, e);
                    if (!firstFailure)
                        firstFailure = Wrapped(e);
                }
            }
            m_failedGates = failed;
            if (failed != 0)
                CActivityHelper::WriteTrace(provider,
                                            L"[VelixServer::CLoadFederationActivity::ExecuteImpl] %u of %u gateways "
                                            L"not loaded; they are read again at the next load",
                                            static_cast<unsigned>(failed), static_cast<unsigned>(gates.size()));
            ChangeSelfGateOwner(provider, federation, m_federation);
            // A model that was never loaded from storage has no list yet.
            if (SmartPtr<BadLinks> const links = federation->GetBadLinks())
                federation->SetBadLinks(CActivityHelper::RestoreBadLinks(provider, links));
        }
        SmartPtr<Halcyra::IZemPolicyNotifyService> const notify(
            CActivityHelper::GetService(provider, typeid(Halcyra::IZemPolicyNotifyService)));
        notify->NotifyPolicyChanged(m_policyChanges);
        std::list<SmartPtr<SmartPtrObj>> created;
        for (SmartPtr<Rix::CRixObject> const& agent : m_createdServices)
            created.push_back(SmartPtr<SmartPtrObj>(agent));
        SetValue(m_dpApplyServices, _value_t(created));
        // The run loaded the others, and still failed for the one.
        if (firstFailure)
            SetValue(m_dpException, _value_t(firstFailure));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kExecuteImpl, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kExecuteImpl, e);
        SetValue(m_dpException, _value_t(Wrapped(e)));
    }
    federation->SetLastUsn(static_cast<ULONGLONG>(maxUsn.Get()));
    return Closed;
}

void CLoadFederationActivity::LoadGate(Yarrick2::IGate& gate, MaxUsn& maxUsn, ChangedGates& changed,
                                       SmartPtr<Federation> const& federation)
{
    if (SkipGateway(gate, maxUsn))
        return;
    std::shared_ptr<Yarrick2::IGateStorage> const storage = gate.GetStorage();
    std::shared_ptr<DomainChanges> const domains = storage->EnumerateDomains(0);
    Yarrick2::DomainRefList references;
    domains->Reset();
    while (domains->MoveNext()) {
        Yarrick2::CFdDomain const domain = domains->Current();
        references.emplace_back(domain.id, domain.ldapPath);
    }
    std::wstring const id = gate.GetId();
    ULONG const mode = static_cast<ULONG>(gate.GetMode());
    SmartPtr<Gateway> gateway = smart_cast<Gateway>(m_rix->TrySelect(LoadFederationPassGatewayKey(id)));
    if (!gateway) {
        gateway = SmartPtr<Gateway>(new Gateway(id, mode));
        UpdateGateway(gateway, gate);
        SmartPtr<Rix::CRixObject> node(gateway);
        m_rix->Insert(node);
        changed.MarkAdded(id, mode);
        maxUsn.Update(gate.GetUsn());
    } else if (static_cast<std::int64_t>(gateway->GetGateUsn()) < gate.GetUsn()) {
        UpdateGateway(gateway, gate);
        changed.MarkUpdated(id, mode);
        maxUsn.Update(gate.GetUsn());
    }
    std::int64_t const from = static_cast<std::int64_t>(gateway->GetObjectsUsn());
    std::int64_t usn = from;
    std::uint64_t count = 0;
    Containers containers;
    count += ApplyChanged(storage->EnumerateServers(from), usn, gate, references, containers);
    count += ApplyChangedServices(storage->EnumerateServices(from), usn, gate, references, containers);
    count += ApplyChanged(domains, usn, gate, references, containers, from);
    count += ApplyChanged(storage->EnumeratePolicies(from), usn, federation);
    if (containers) {
        containers->Reset();
        while (containers->MoveNext())
            ApplyObject(gate, containers->Current());
    }
    gateway->SetObjectsUsn(static_cast<ULONGLONG>(usn));
    maxUsn.Update(usn);
    if (count != 0)
        changed.MarkContentChanged(id, mode);
}

void CLoadFederationActivity::TraceGateFailure(Yarrick2::IGate const& gate, std::exception const& e)
{
    std::string const where = std::string(kExecuteImpl) + "Gateway \"" + as_string(gate.GetInfo().name, 65001) +
                              "\"[" + as_string(gate.GetId(), 65001) + "] not loaded:";
    CActivityHelper::WriteTraceEx(m_provider, where.c_str(), e);
}

bool CLoadFederationActivity::SkipGateway(Yarrick2::IGate& gate, MaxUsn& maxUsn)
{
    if (static_cast<ULONG>(gate.GetMode()) != kImportedGate)
        return false;
    std::wstring const serverId = gate.GetInfo().serverId;
    bool own = false;
    for (SmartPtr<Rix::CRixObject> const& server : m_ownServers)
        own = own || server->GetKey().GetInstanceID() == serverId;
    if (!own)
        return false;
    // This hierarchy's own objects: only the federation number moves past them.
    maxUsn.Update(gate.GetUsn());
    std::shared_ptr<Yarrick2::IGateStorage> const storage = gate.GetStorage();
    auto walk = [&](auto const& enumeration) {
        std::int64_t high = maxUsn.Get();
        enumeration->Reset();
        while (enumeration->MoveNext())
            high = std::max(high, Yarrick2::UsnOf(enumeration->Current()));
        maxUsn.Update(high);
    };
    walk(storage->EnumerateServers(maxUsn.Get()));
    walk(storage->EnumerateServices(maxUsn.Get()));
    walk(storage->EnumerateDomains(maxUsn.Get()));
    walk(storage->EnumeratePolicies(maxUsn.Get()));
    return true;
}

void CLoadFederationActivity::UpdateGateway(SmartPtr<Gateway> const& gateway, Yarrick2::IGate const& gate)
{
    Yarrick2::CGateInfo const info = gate.GetInfo();
    gateway->SetDateSync(_time_t(static_cast<long long>(gate.GetSyncState().time)));
    gateway->SetName(info.name);
    gateway->SetServerId(info.serverId);
    gateway->SetUser(info.user);
    gateway->SetPartner(info.partner);
    gateway->SetPartialSyncSchedule(info.partialSyncSchedule);
    gateway->SetFullSyncSchedule(info.fullSyncSchedule);
    gateway->SetGateUsn(static_cast<ULONGLONG>(gate.GetUsn()));
}

void CLoadFederationActivity::DeleteFederated(Rix::CObjectKey const& key, Rix::IInsertErrorStrategy* strategy)
{
    SmartPtr<Rix::CRixObject> const object = m_rix->TrySelect(key);
    if (!object)
        return;
    std::wstring gateway = GatewayOf(object);
    if (SmartPtr<CSecurityDomain> const domain = smart_cast<CSecurityDomain>(object))
        gateway = domain->GetGateway();
    // An object of this hierarchy never goes by a deletion record.
    if (gateway.empty())
        return;
    Changed()->MarkContentChanged(gateway, m_rix);
    m_rix->Delete(key, strategy);
}

void CLoadFederationActivity::ApplyDeleted(MaxUsn& maxUsn, RingPredicate& ring)
{
    if (maxUsn.Get() == 0) {
        CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyDeleted Initial loading "
                                                L"federation. Delete not needed.");
        return;
    }
    std::shared_ptr<Yarrick2::IEnumerator<Yarrick2::FdDeleted>> const deleted =
        m_federation->EnumerateDeleted(maxUsn.Get());
    TLock const lock(*m_rix);
    SmartPtr<ChangedGates> const changed = Changed();
    deleted->Reset();
    while (deleted->MoveNext()) {
        Yarrick2::FdDeleted const record = deleted->Current();
        maxUsn.Update(record.usn);
        wchar_t const* const id = record.id.c_str();
        switch (record.kind) {
        case 0:
            CActivityHelper::WriteTrace(m_provider,
                                        L"VelixServer::CLoadFederationActivity::ApplyDeleted Unknown object: %s", id);
            break;
        case 1: {
            CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyDeleted Gateway %s",
                                        id);
            changed->MarkRemoved(record.id, m_rix);
            ProcessGateDeleted(LoadFederationPassGatewayKey(record.id));
            if (m_rix->TrySelect(LoadFederationPassGatewayKey(record.id)))
                m_rix->Delete(LoadFederationPassGatewayKey(record.id), nullptr);
            DeleteFromGatewayPredicate const servers(L"Server", record.id);
            m_rix->Delete(Rix::CObjectClass(L"Server"), &servers, &ring);
            for (wchar_t const* objectClass : {L"Service", L"SecurityDomain", L"ActiveDirectory"}) {
                DeleteFromGatewayPredicate const predicate(objectClass, record.id);
                m_rix->Delete(Rix::CObjectClass(objectClass), &predicate, nullptr);
            }
            break;
        }
        case 2:
            CActivityHelper::WriteTrace(
                m_provider, L"VelixServer::CLoadFederationActivity::ApplyDeleted Security domain %s", id);
            DeleteFederated(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", record.id), nullptr);
            break;
        case 3: {
            CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyDeleted Server %s",
                                        id);
            Rix::CObjectKey const key = Rix::MakeObjectKey(L"Server", L"Vantorel", record.id);
            ProcessServerDeleted(key);
            DeleteFederated(key, &ring);
            break;
        }
        case 4:
            CActivityHelper::WriteTrace(m_provider, L"VelixServer::CLoadFederationActivity::ApplyDeleted Service %s",
                                        id);
            DeleteFederated(Rix::MakeObjectKey(L"Service", L"Vantorel", record.id), nullptr);
            break;
        case 5: {
            SmartPtr<Federation> const federation =
                CActivityHelper::Federation(SmartPtr<IRixService>(
                    CActivityHelper::GetService(m_provider, typeid(IRixService))));
            Rix::CObjectKey const owner = federation->GetPolicyOwnerKey(record.id);
            SmartPtr<CHalcyra> const server = smart_cast<CHalcyra>(m_rix->TrySelect(owner));
            if (!server)
                break;
            SmartPtr<CZemPolicyContainer> const held = server->GetPolicyContainer();
            if (!held)
                break;
            SmartPtr<CZemPolicyContainer> const kept(new CZemPolicyContainer());
            held->ForEach([&](CZemPolicyContainer::Key const&, SmartPtr<CZemPolicy> const& policy) {
                if (policy->m_guid != record.id)
                    kept->Add(policy);
            });
            server->SetPolicyContainer(kept);
            break;
        }
        default:
            break;
        }
    }
}

void CLoadFederationActivity::ProcessGateDeleted(Rix::CObjectKey const& gatewayKey)
{
    SmartPtr<Gateway> const gateway = smart_cast<Gateway>(m_rix->TrySelect(gatewayKey));
    if (!gateway || gateway->GetMode() != kLoadFederationPassOutboundGate)
        return;
    std::wstring const serverId = gateway->GetServerId();
    CActivityHelper::WriteTrace(m_provider,
                                L"VelixServer::CLoadFederationActivity::ProcessGateDeletedSubordination changed for "
                                L"'%s'. Force policy changed!",
                                serverId.c_str());
    m_policyChanges.emplace_back(L"ZEM", serverId);
}

void CLoadFederationActivity::ProcessServerDeleted(Rix::CObjectKey const& serverKey)
{
    for (SmartPtr<Rix::CRixObject> const& child :
         m_rix->SelectChild(serverKey, Rix::MakeObjectType(L"Server", L"Vantorel")))
        m_policyChanges.emplace_back(L"ZEM", child->GetKey().GetInstanceID());
}

} // namespace VelixServer
