#pragma once
// The federation synchronisation service: runs the synchronisation with the
// federation on its timetable or on demand. Not built yet: its operations
// raise the not-implemented error until they are.

#include "halcyra/server_services.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/trace_service.h"

namespace Halcyra {

class FdSyncService : public IFdSyncService {
public:
    explicit FdSyncService(SmartPtr<qe::IServiceLocator> locator);

    void Synchronize(Rix::CObjectKey const& server, std::int32_t mode) override;
    void SetSchedule(std::list<qe::timer::CTimerScheduler::TimerInfo> const& timers) override;

private:
    qe::CTraceObject m_trace;
    SmartPtr<qe::IServiceLocator> m_locator;
};

} // namespace Halcyra
