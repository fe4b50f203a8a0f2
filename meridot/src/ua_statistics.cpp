/*
 * Brings the unconfirmed counts of this server's own agents in the object model up to date with
 * the confirm service. Each agent is matched by class, type and instance id, and is written only
 * if its counts differ and its marker is lower than this run's. The marker is taken before the
 * counts are read, so stored counts are not older than the marker beside them.
 */
#include "meridot/ua_statistics.h"

#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "qe/trace_service.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/ua_confirm_service.h"

namespace VelixServer {

namespace {

// Null against an empty list is equal, so an agent without counters is not touched for having
// none.
bool SameCounts(SmartPtr<CZemObject::CUaCounters> const& current, CZemObject::CUaCounters const& fresh)
{
    // No counters at all reads as none.
    if (!current) {
        return fresh.m_counts.empty();
    }
    return current->m_counts == fresh.m_counts;
}

} // namespace

// A null list refreshes without telling what changed; otherwise keys are appended, and the list is
// not cleared first.
void CUpdateUaStatistics::UpdateUaStatistics(SmartPtr<qe::IServiceProvider> const& provider, ChangedAgents* changed)
{
    SmartPtr<qe::ITraceService> const trace(provider->Get(typeid(qe::ITraceService)));
    qe::CTraceScope const scope(trace, L"[VelixServer::CUpdateUaStatistics::UpdateUaStatistics] ");

    SmartPtr<IUaConfirmService> const confirm(CActivityHelper::GetService(provider, typeid(IUaConfirmService)));
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);

    Rix::IRix::CConstPredicateHelper<ObjectFilter> const filter(ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own));
    Rix::ObjectList const agents =
        rix->SelectChild(self->GetKey(), Rix::MakeObjectType(L"Service", L"Vantorel"), &filter);

    ULONG const marker = CActivityHelper::GetUaMarker();
    IUaConfirmService::CAgentsUnconfirmedCounts const all = confirm->GetUnconfirmedCounts();

    for (SmartPtr<Rix::CRixObject> const& object : agents) {
        SmartPtr<CZemService> const agent(object);
        if (!agent) {
            continue;
        }
        Rix::CObjectKey const key = agent->GetKey();
        SmartPtr<CZemObject::CUaCounters> const fresh(new CZemObject::CUaCounters);
        auto const found = all.find({key.GetObjectType().GetObjectClass().GetClassValue(),
                                     key.GetObjectType().GetTypeValue(), key.GetInstanceID()});
        // Not found means nothing is unconfirmed for the agent: the empty list then replaces what
        // it had.
        if (found != all.end()) {
            for (auto const& [level, count] : found->second) {
                fresh->m_counts.emplace_back(level, count);
            }
        }
        // One lock spans test and writes; otherwise two runs could both pass the test and the
        // lower marker could land last.
        TLock const lock(*agent);
        if (agent->GetUaMarker() >= marker || SameCounts(agent->GetUaCounters(), *fresh)) {
            continue;
        }
        agent->SetUaMarker(marker);
        agent->SetUaCounters(fresh);
        if (changed != nullptr) {
            changed->push_back(Rix::MakePObjectKey(key));
        }
    }
}

} // namespace VelixServer
