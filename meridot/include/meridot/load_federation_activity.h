#pragma once
// The load of the federation gateways and the changes they carry into the
// object model. Only its first step exists: with no partner gateway in the
// directory store there is nothing to load; a store that holds one needs the
// federation load, which this server does not have yet. Who owns the
// federation's synchronisation, and the timetable that follows from it, is
// settled here too.

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/timer_scheduler.h"

namespace qe {
struct IServiceProvider;
}
namespace Yarrick2 {
class IFederation;
struct CGateInfo;
} // namespace Yarrick2

namespace VelixServer {

class CHalcyra;
class Federation;

class CLoadFederationActivity {
public:
    CLoadFederationActivity() = default;

    // Returns when the store has no imported (2) or outbound (3) gateway;
    // otherwise raises the not-implemented error "CLoadFederationActivity".
    // Errors of the store reach the caller.
    void ExecuteImpl(SmartPtr<qe::IServiceProvider> const& provider);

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
};

} // namespace VelixServer
