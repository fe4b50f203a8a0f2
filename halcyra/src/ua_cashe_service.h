#pragma once
// The cache of recent user-activity files: the path of the file each UA log
// was stored in, by UA id, for the activities that read the logs again. Two
// generations age on a timer of one life time: each tick the files of the
// old generation are handed to the deletion service and the current ones
// become old, so a file goes one to two life times after it came. While
// any reader holds files, a tick deletes nothing and only ages.

#include <map>
#include <string>
#include <vector>

#include "halcyra/server_services.h"
#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/locator.h"
#include "qe/timer_scheduler.h"
#include "qe/trace_service.h"

namespace Halcyra {

class CUaReaderCount;

class CUaCasheServiceCore : public IUaCasheService {
public:
    // The timer starts at once; a life time of 0 is refused, since it would
    // make the timer fire once and the files stay for good.
    CUaCasheServiceCore(SmartPtr<qe::IServiceLocator> locator, ULONG lifeTimeSeconds);
    ~CUaCasheServiceCore() override;

    void AddUaFile(std::wstring const& uaId, std::wstring const& path) override;
    SmartPtr<IUaFilesHelper> GetUaFiles(std::wstring const& uaId) override;
    SmartPtr<IUaFilesHelper> GetUaFiles(std::vector<std::wstring> const& uaIds) override;
    // Stops the timer; what the cache still holds is not deleted.
    void Dispose() override;

    // Seconds a file stays in the cache.
    ULONG GetLifeTime() const { return m_lifeTime; }
    bool IsScheduled() const { return m_scheduler->IsRunning(); }

    // One aging pass, what the timer runs every life time; tests drive it
    // instead of waiting.
    void timerCallback(SmartPtr<SmartPtrObj> parameter);

private:
    using Generation = std::map<std::wstring, std::wstring>;

    SmartPtr<qe::IServiceLocator> Locator() const;

    qe::CTraceObject m_trace;
    Generation m_current;
    // Also guards m_refused.
    TCriticalSection m_currentLock;
    // Paths that came for an id the current generation already had; they
    // age with the current files.
    std::vector<std::wstring> m_refused;
    Generation m_old;
    // Also guards m_displaced.
    TCriticalSection m_oldLock;
    // Paths no id lists any more (newer paths of ids the old generation
    // already held when a tick with readers merged them, refused paths of
    // the generation before); they go with the old generation's files.
    std::vector<std::wstring> m_displaced;
    // Shared with the helpers, which may outlive the cache.
    SmartPtr<CUaReaderCount> m_readers;
    ULONG m_lifeTime;
    SmartPtr<qe::timer::CTimerScheduler> m_scheduler;
    mutable TCriticalSection m_lock;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
