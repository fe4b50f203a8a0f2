#pragma once
// Stand-ins for the schemas that the server's own services start and that
// are not built yet: a test registers them under the server's names on the
// workflow test host, and each run records the properties it was started
// with. A gate can hold the runs running, or make them fail, so that tests
// see a service's guards and refusals while a run is under way.
//
// Also the small helpers those service tests share: the main locator's
// services taken from the host, a service started by the host's runtime,
// timers, the server information service and the task contexts below a key.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "drumlet/runtime_services.h"
#include "halcyra/server_info_service.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "qe/locator.h"
#include "qe/timer_scheduler.h"
#include "qe/type_info.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "workflow_host.h"

namespace halcyra_test {

// The recorded properties of one run, and the name of its schema.
struct RecordedRun {
    std::wstring schema;
    std::map<std::wstring, _value_t> values;

    // A property the run had no value for reads as the empty value.
    _value_t const& at(std::wstring const& name) const;
};

class CRecorder {
public:
    static CRecorder& Get();

    // Forgets the runs; held: later runs wait until Open.
    void Reset(bool hold = false);
    // Later runs fail (the recording activity raises) once recorded.
    void FailRuns();
    void Open();

    // Called by the recording activity: true when the run is to fail.
    bool Run(RecordedRun run);
    // The runs so far, once there are that many (or after the host's wait).
    std::vector<RecordedRun> WaitRuns(std::size_t count);
    std::size_t Runs();

private:
    CRecorder() = default;
    struct State;
    State& Shared();
};

// Whatever a test leaves held is let go before its host ends.
struct OpenAtEnd {
    ~OpenAtEnd() { CRecorder::Get().Open(); }
};

// The properties the recording activity records: those the server's
// services start their internal commands with.
std::vector<std::wstring> const& RecordedProperties();

// Host options (no journal) with a recording schema under each name.
HostOptions Recording(std::vector<std::wstring> const& schemas);
// Adds recording schemas to options of the test's own.
void AddRecordingSchemas(HostOptions& options, std::vector<std::wstring> const& schemas);

// A locator with the host's trace, system and communication manager
// services, as the services table gives a server service its main locator.
SmartPtr<qe::IServiceLocator> ServiceLocatorOf(CWorkflowHost& host);

// A service made with that locator and started by the host's runtime.
template <class Service, class Interface>
SmartPtr<Service> Started(CWorkflowHost& host)
{
    SmartPtr<Service> const service(new Service(ServiceLocatorOf(host)));
    host.Runtime().AddService(qe::TypeInfo(typeid(Interface)), SmartPtr<qe::IService>(service));
    return service;
}

// A one-shot timer whose time has passed: it fires at once.
qe::timer::CTimerScheduler::TimerInfo PastTimer(long long start, Rix::CObjectKey const& key);
// Far ahead and recurring: armed, but it never fires in a test.
qe::timer::CTimerScheduler::TimerInfo FutureTimer(Rix::CObjectKey const& key);

SmartPtr<Halcyra::IServerInfoService> ServerOf(CWorkflowHost& host);
Rix::ObjectList TaskContextsBelow(CWorkflowHost& host, Rix::CObjectKey const& parent);

} // namespace halcyra_test
