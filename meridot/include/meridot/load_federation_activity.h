#pragma once
// The load of the federation: the partner hierarchies' servers, agents,
// security domains, directory containers and server policies, as the
// directory store's gates publish them, copied into the object model with
// the id of the gateway they came through; what the store reports deleted
// goes; each gate keeps one gateway object. Which gateways were added,
// changed, removed or got new content is recorded for the consoles. Who
// owns the federation's synchronisation, and the timetable that follows
// from it, is settled here too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "meridot/config/parse_configuration_helper.h"
#include "platform/types.h"
#include "qe/timer_scheduler.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "yarrick/federation_objects.h"

namespace qe {
struct IServiceProvider;
}
namespace Yarrick2 {
class IFederation;
class IGate;
struct CGateInfo;
} // namespace Yarrick2

namespace VelixServer {

class CHalcyra;
class Federation;
class Gateway;
class RingPredicate;

// The gateways one load changed, by kind; only gateways of mode 2 are kept.
class ChangedGates : public virtual SmartPtrObj {
public:
    enum Kind { Added = 0, Updated = 1, Removed = 2, Content = 3 };

    void MarkAdded(std::wstring const& id, ULONG mode);
    void MarkUpdated(std::wstring const& id, ULONG mode);
    void MarkRemoved(std::wstring const& id, ULONG mode);
    // Not for a gateway added or removed in the same load.
    void MarkContentChanged(std::wstring const& id, ULONG mode);
    // With the mode of the gateway object; nothing when there is none.
    void MarkRemoved(std::wstring const& id, SmartPtr<Rix::IRix> const& model);
    // With the mode of the gateway object, 2 when there is none.
    void MarkContentChanged(std::wstring const& id, SmartPtr<Rix::IRix> const& model);

    std::set<std::wstring> const& Get(std::size_t kind) const { return m_sets.at(kind); }

private:
    std::array<std::set<std::wstring>, 4> m_sets;
};

// The highest update sequence number offered.
class MaxUsn {
public:
    explicit MaxUsn(std::int64_t value = 0) : m_value(value) {}
    void Update(std::int64_t usn)
    {
        if (usn > m_value)
            m_value = usn;
    }
    std::int64_t Get() const { return m_value; }

private:
    std::int64_t m_value;
};

// Accepts the objects of one model class that came through one gateway.
class DeleteFromGatewayPredicate : public Rix::IRix::IConstPredicate {
public:
    DeleteFromGatewayPredicate(std::wstring objectClass, std::wstring gatewayId)
        : m_class(std::move(objectClass)), m_gateway(std::move(gatewayId))
    {
    }
    bool Evaluate(SmartPtr<Rix::CRixObject const> object) const override;

private:
    std::wstring m_class;
    std::wstring m_gateway;
};

class CLoadFederationRootActivity : public Velix::CSequenceActivity {
public:
    static wchar_t const* const m_name; // "LoadFederationRootActivity"
    CLoadFederationRootActivity();
};

class CLoadFederationActivity : public Velix::CActivity, public CParseConfigurationHelper {
public:
    static wchar_t const* const m_name; // "LoadFederationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpException;
    // The agents this load created, in creation order.
    static SmartPtr<Velix::CDependencyProperty> const m_dpApplyServices;
    static SmartPtr<Velix::CDependencyProperty> const m_dpChangedGateways;

    using ServerChanges = Yarrick2::IEnumerator<Yarrick2::FdObject<Yarrick2::CServerInfo>>;
    using DomainChanges = Yarrick2::IEnumerator<Yarrick2::CFdDomain>;
    using PolicyChanges = Yarrick2::IEnumerator<Yarrick2::FdObject<Yarrick2::PolicyTemplate>>;
    using Containers = std::shared_ptr<Yarrick2::ContainerEnumerator>;

    CLoadFederationActivity();
    ~CLoadFederationActivity() override;

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Loads what changed since the model's federation number and closes. A
    // failure of the pass is held in "Exception"; what was applied before it
    // stays, and the federation number moves to what was reached. A gate
    // that fails (a partner that cannot be read) is traced and counted and
    // the others are loaded; the first such failure is held in "Exception"
    // once the pass is done. A missing
    // service before the pass reaches the caller. A pending lost database
    // connection in "Exception" makes it do nothing.
    EStatus ExecuteImpl(SmartPtr<qe::IServiceProvider> const& provider);
    // The gates the last run could not load.
    std::size_t FailedGates() const { return m_failedGates; }

    // Follows the self gate's owner into the federation object. A cleared
    // owner stops this server's synchronisation timetable; this server
    // becoming the owner gets it one (and, unless the gate delays the start,
    // a partial run at once); a change to another server leaves the
    // timetable alone. Runs under the object-model lock of the load; a
    // failure reaches the caller with the federation object's owner as it
    // was, so that the next load tries again.
    static void ChangeSelfGateOwner(SmartPtr<qe::IServiceProvider> const& provider,
                                    SmartPtr<Federation> const& federation,
                                    std::shared_ptr<Yarrick2::IFederation> const& store);

    // The synchronisation timers of this server: with delayedStart a one-shot
    // timer DelayedStart from now first, then one per item of the gate's full
    // synchronisation schedule, each carrying a copy of the server's key.
    // The provider only carries the trace.
    static std::list<qe::timer::CTimerScheduler::TimerInfo>
    InitSyncTimes(Yarrick2::CGateInfo const& info, SmartPtr<CHalcyra> const& server, std::wstring const& serverId,
                  bool delayedStart, ULONG pollTime, SmartPtr<qe::IServiceProvider> const& provider = {});

    // Milliseconds, from 0 up to ten poll times (seconds), the same for the
    // same server id on every run, so that the owners of different
    // hierarchies do not all start together.
    static std::uint64_t DelayedStart(std::wstring const& serverId, ULONG pollTime);

    // The steps of one pass; the members below hold its state. Each
    // ApplyChanged walks its enumeration to the end, raises usn to the
    // highest number seen and returns the number of records counted.
    std::uint64_t ApplyChanged(std::shared_ptr<ServerChanges> const& servers, std::int64_t& usn,
                               Yarrick2::IGate const& gate, Yarrick2::DomainRefList const& domains,
                               Containers& containers);
    std::uint64_t ApplyChangedServices(std::shared_ptr<ServerChanges> const& agents, std::int64_t& usn,
                                       Yarrick2::IGate const& gate, Yarrick2::DomainRefList const& domains,
                                       Containers& containers);
    // Only domains above from are applied and counted.
    std::uint64_t ApplyChanged(std::shared_ptr<DomainChanges> const& domains, std::int64_t& usn,
                               Yarrick2::IGate const& gate, Yarrick2::DomainRefList const& references,
                               Containers& containers, std::int64_t from);
    std::uint64_t ApplyChanged(std::shared_ptr<PolicyChanges> const& policies, std::int64_t& usn,
                               SmartPtr<Federation> const& federation);

    void ApplyObject(Yarrick2::IGate const& gate, Yarrick2::CServerInfo const& server, RingPredicate& ring);
    void ApplyService(Yarrick2::IGate const& gate, Yarrick2::CServiceInfo const& agent);
    void ApplyObject(Yarrick2::IGate const& gate, Yarrick2::CContainerInfo const& container);
    void ApplyObject(Yarrick2::IGate const& gate, Yarrick2::CFdDomain const& domain);

    // One gate of the pass: its gateway object and the changes since its
    // loaded number.
    void LoadGate(Yarrick2::IGate& gate, MaxUsn& maxUsn, ChangedGates& changed,
                  SmartPtr<Federation> const& federation);
    bool SkipGateway(Yarrick2::IGate& gate, MaxUsn& maxUsn);
    static void UpdateGateway(SmartPtr<Gateway> const& gateway, Yarrick2::IGate const& gate);
    void ApplyDeleted(MaxUsn& maxUsn, RingPredicate& ring);
    void ProcessGateDeleted(Rix::CObjectKey const& gatewayKey);
    void ProcessServerDeleted(Rix::CObjectKey const& serverKey);

private:
    // Warns that a record collides with an object of this hierarchy or of
    // another gateway; the object stays as it is.
    void Reject(wchar_t const* format, std::wstring const& id, Yarrick2::IGate const& gate,
                std::wstring const& existingGateway);
    void DeleteFederated(Rix::CObjectKey const& key, Rix::IInsertErrorStrategy* strategy);
    void TraceGateFailure(Yarrick2::IGate const& gate, std::exception const& e);
    SmartPtr<ChangedGates> Changed();

    SmartPtr<qe::IServiceProvider> m_provider;
    SmartPtr<Rix::IRix> m_rix;
    std::shared_ptr<Yarrick2::IFederation> m_federation;
    std::list<SmartPtr<Rix::CRixObject>> m_ownServers;
    std::list<SmartPtr<Rix::CRixObject>> m_createdServices;
    std::vector<std::pair<std::wstring, std::wstring>> m_policyChanges;
    std::size_t m_failedGates = 0;
};

} // namespace VelixServer
