// Who owns the federation's synchronisation, and its timetable.

#include "meridot/load_federation_activity.h"

#include <memory>
#include <string>
#include <utility>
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

using SyncTimers = std::list<qe::timer::CTimerScheduler::TimerInfo>;

SmartPtr<Halcyra::IFdSyncService> SyncService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<Halcyra::IFdSyncService>(CActivityHelper::GetService(provider, typeid(Halcyra::IFdSyncService)));
}

// Puts the federation's previous synchronisation owner back when a change
// of owner does not get to its end.
class OwnerUnlessDone {
public:
    OwnerUnlessDone(SmartPtr<Federation> const& federation, std::wstring previous)
        : m_federation(federation), m_previous(std::move(previous))
    {
    }
    ~OwnerUnlessDone()
    {
        if (!m_done)
            m_federation->SetSyncOwner(m_previous);
    }
    OwnerUnlessDone(OwnerUnlessDone const&) = delete;
    OwnerUnlessDone& operator=(OwnerUnlessDone const&) = delete;
    void Done() { m_done = true; }

private:
    SmartPtr<Federation> m_federation;
    std::wstring m_previous;
    bool m_done = false;
};

} // namespace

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
        // Only an owner that is still recorded makes the next load stop the
        // timetable: a failure below puts it back.
        OwnerUnlessDone restore(federation, previous);
        federation->SetSyncOwner(L"");
        CActivityHelper::WriteTrace(provider, L"VelixServer::CLoadFederationActivity::ChangeSelfGateOwner "
                                              L"Federation synchronization owner was CLEARED");
        SyncService(provider)->SetSchedule({});
        restore.Done();
        return;
    }
    Yarrick2::CGateInfo const info = gate->GetInfo();
    std::wstring const& owner = info.serverId;
    if (owner == previous)
        return;
    // The owner is rewritten only when it differs, so an owner recorded
    // without its timetable would never get one: a failure below puts the
    // old one back and the next load retries.
    OwnerUnlessDone restore(federation, previous);
    federation->SetSyncOwner(owner);
    {
        CActivityHelper::WriteTrace(provider,
                                    L"VelixServer::CLoadFederationActivity::ChangeSelfGateOwner Federation "
                                    L"synchronization owner was CHANGED from '%s' to '%s'",
                                    previous.c_str(), owner.c_str());
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
        Rix::CObjectKey const selfKey = self->GetKey();
        std::wstring const selfId = selfKey.GetInstanceID();
        if (strlower(owner) != strlower(selfId)) {
            restore.Done();
            return;
        }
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
    }
    restore.Done();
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
