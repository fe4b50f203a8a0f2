#pragma once
// Services of the running server that the activities call: the federation
// synchronisation, the notice that effective policies changed, the commands
// sent to child servers and agents, the timers of event-log collection and
// archiving, the cache of user-activity files and the transport locator for
// extensions. The operations keep their slot order.

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/runtime_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "qe/timer_scheduler.h"
#include "rix/object_key.h"

namespace Rix {
class CRixObject;
} // namespace Rix

namespace Halcyra {

struct IFdSyncService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "struct Halcyra::IFdSyncService";

    // Starts a run now unless another run holds the synchronisation guard.
    virtual void Synchronize(Rix::CObjectKey const& server, std::int32_t mode) = 0;
    virtual void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers) = 0;
};

struct IZemPolicyNotifyService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "struct Halcyra::IZemPolicyNotifyService";

    // (class name, id) pairs of servers or containers whose effective
    // policies changed; an empty list does nothing.
    virtual void NotifyPolicyChanged(std::vector<std::pair<std::wstring, std::wstring>> const& owners) = 0;
    virtual void NotifyPolicyChanged(std::wstring const& className, std::wstring const& id) = 0;
};

struct IServerCommandService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "struct Halcyra::IServerCommandService";

    // The targets learn the domain's new public keys.
    virtual void NotifyChangeCryptoKey(std::list<SmartPtr<Rix::CRixObject>> const& targets) = 0;
};

// The event-log collection timetable: the first list's timers collect this
// server's own logs, the second's those of the agent whose key each timer
// carries. Both lists empty (or a runtime that is not running) stop the
// timers; otherwise they replace the timetable.
struct ICollectEventLogSchedulerService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "struct Halcyra::ICollectEventLogSchedulerService";

    virtual void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& serverTimers,
                             std::list<qe::timer::CTimerScheduler::TimerInfo> const& agentTimers) = 0;
};

// The event-log archive timetable, alike with one list.
struct IBackupEventLogSchedulerService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "struct Halcyra::IBackupEventLogSchedulerService";

    virtual void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers) = 0;
};

// The files of recent user-activity logs, by UA id, so that a report need not
// fetch them again while they live.
struct IUaFilesHelper : virtual SmartPtrObj {
    // The paths found, in the order of the ids asked for.
    virtual std::list<std::wstring> const& GetFiles() const = 0;
};

struct IUaCasheService : virtual qe::IService {
    static constexpr char const TypeName[] = "struct Halcyra::IUaCasheService";

    // An id already held keeps its earlier path.
    virtual void AddUaFile(std::wstring const& uaId, std::wstring const& path) = 0;
    virtual SmartPtr<IUaFilesHelper> GetUaFiles(std::wstring const& uaId) = 0;
    // Empty when any id is not held.
    virtual SmartPtr<IUaFilesHelper> GetUaFiles(std::vector<std::wstring> const& uaIds) = 0;
};

// Gives extensions the transport service locator.
struct IExtraLocatorService : virtual qe::IService {
    static constexpr char const TypeName[] = "struct Halcyra::IExtraLocatorService";

    virtual SmartPtr<qe::IServiceLocator> GetLocator() = 0;
};

} // namespace Halcyra
