#include "meridot/load_federation_activity.h"

#include <memory>
#include <vector>

#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "meridot/activity_helper.h"
#include "qe/guard.h"
#include "rix/object_key.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

// The gate every store holds for this server itself (mode 1) says nothing
// about a federation; partners come in as imported or outbound gates.
constexpr std::int32_t kImportedGate = 2;
constexpr std::int32_t kOutboundGate = 3;

using SyncTimers = std::list<qe::timer::CTimerScheduler::TimerInfo>;

SmartPtr<Halcyra::IFdSyncService> SyncService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Halcyra::IFdSyncService>(CActivityHelper::GetService(provider, typeid(Halcyra::IFdSyncService)));
}

} // namespace

void CLoadFederationActivity::ExecuteImpl(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IYarrickService> const directory(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    std::shared_ptr<Yarrick2::IFederation> const federation = directory->GetStore()->GetFederation();
    if (federation->EnumerateGates({kImportedGate, kOutboundGate}, 0).empty()) {
        return;
    }
    qe::Guard::ThrowNotImplementedException(L"CLoadFederationActivity");
}

void CLoadFederationActivity::ChangeSelfGateOwner(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<Federation> const& federation,
                                                  std::shared_ptr<Yarrick2::IFederation> const& store)
{
    bool delayedStart = false;
    std::unique_ptr<Yarrick2::IGate> const gate = store->QuerySelfGate(delayedStart);
    std::wstring const previous = federation->GetSyncOwner();
    if (!gate) {
        if (previous.empty())
            return;
        federation->SetSyncOwner(L"");
        try {
            CActivityHelper::WriteTrace(provider, L"VelixServer::CLoadFederationActivity::ChangeSelfGateOwner "
                                                  L"Federation synchronization owner was CLEARED");
            SyncService(provider)->SetSchedule({});
        } catch (...) {
            // Only an owner that is still recorded makes the next load stop
            // the timetable.
            federation->SetSyncOwner(previous);
            throw;
        }
        return;
    }
    Yarrick2::CGateInfo const info = gate->GetInfo();
    std::wstring const& owner = info.serverId;
    if (owner == previous)
        return;
    federation->SetSyncOwner(owner);
    try {
        CActivityHelper::WriteTrace(provider,
                                    L"VelixServer::CLoadFederationActivity::ChangeSelfGateOwner Federation "
                                    L"synchronization owner was CHANGED from '%s' to '%s'",
                                    previous.c_str(), owner.c_str());
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        Rix::CObjectKey const selfKey = self->GetKey();
        std::wstring const selfId = selfKey.GetInstanceID();
        if (strlower(owner) != strlower(selfId))
            return;
        CActivityHelper::WriteTrace(
            provider,
            L"VelixServer::CLoadFederationActivity::ChangeSelfGateOwner Self server has been assigned as FdSyncOwner");
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        ULONG const pollTime = server->GetDirectoryServiceSetting().GetFederationPollTime();
        SyncTimers const timers = InitSyncTimes(info, self, selfId, delayedStart, pollTime, provider);
        SmartPtr<Halcyra::IFdSyncService> const sync = SyncService(provider);
        sync->SetSchedule(timers);
        if (!delayedStart)
            sync->Synchronize(selfKey, 0);
    } catch (...) {
        // The owner is rewritten only when it differs, so an owner recorded
        // without its timetable would never get one: the next load retries.
        federation->SetSyncOwner(previous);
        throw;
    }
}

SyncTimers CLoadFederationActivity::InitSyncTimes(Yarrick2::CGateInfo const& info, SmartPtr<CHalcyra> const& server,
                                                  std::wstring const& serverId, bool delayedStart, ULONG pollTime,
                                                  SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<SmartPtrObj> const parameter(new Rix::CObjectKey(server->GetKey()));
    SyncTimers timers;
    if (delayedStart) {
        std::uint64_t const delay = DelayedStart(serverId, pollTime);
        qe::timer::CTimerScheduler::TimerInfo timer;
        timer.start = _time_t(static_cast<long long>(_time_t::time()) + static_cast<long long>(delay / 1000));
        timer.period = 0;
        timer.parameter = parameter;
        timers.push_back(timer);
        CActivityHelper::WriteTrace(provider,
                                    L"VelixServer::CLoadFederationActivity::InitSyncTimesSelf gate sync delayed for "
                                    L"'%d' sec",
                                    static_cast<int>(delay / 1000));
    }
    CSchedule const schedule(info.fullSyncSchedule);
    for (CSchedule::CItem const& item : schedule.m_items) {
        qe::timer::CTimerScheduler::TimerInfo timer;
        timer.start = item.m_start;
        timer.period = item.GetPeriodSeconds();
        timer.parameter = parameter;
        timers.push_back(timer);
    }
    return timers;
}

std::uint64_t CLoadFederationActivity::DelayedStart(std::wstring const& serverId, ULONG pollTime)
{
    // FNV-1a over the UTF-16LE bytes, so that every server computes the same
    // delay for the same id.
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char const byte : as_blob(serverId)) {
        hash ^= byte;
        hash *= 1099511628211ULL;
    }
    std::uint64_t const spread = hash % 10007U;
    return static_cast<std::uint64_t>(pollTime) * 1000U * 10U * spread / 10007U;
}

} // namespace VelixServer
