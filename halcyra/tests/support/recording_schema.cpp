#include "recording_schema.h"

#include <condition_variable>
#include <mutex>

#include "drumlet/activity.h"
#include "drumlet/factories.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"

namespace halcyra_test {

_value_t const& RecordedRun::at(std::wstring const& name) const
{
    // Handed out by reference, so it has to live on after the call; a local value would leave the
    // caller with a dangling reference.
    static _value_t const none;
    auto const found = values.find(name);
    return found == values.end() ? none : found->second;
}

struct CRecorder::State {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<RecordedRun> runs;
    bool hold = false;
    bool fail = false;
};

CRecorder& CRecorder::Get()
{
    static CRecorder recorder;
    return recorder;
}

CRecorder::State& CRecorder::Shared()
{
    static State state;
    return state;
}

void CRecorder::Reset(bool hold)
{
    State& s = Shared();
    std::lock_guard lock(s.lock);
    s.runs.clear();
    s.hold = hold;
    s.fail = false;
    // Runs still held from before look at the gate again: with hold false they go on, with hold
    // true they go back to waiting.
    s.changed.notify_all();
}

void CRecorder::FailRuns()
{
    State& s = Shared();
    std::lock_guard lock(s.lock);
    s.fail = true;
}

void CRecorder::Open()
{
    State& s = Shared();
    std::lock_guard lock(s.lock);
    s.hold = false;
    s.changed.notify_all();
}

bool CRecorder::Run(RecordedRun run)
{
    State& s = Shared();
    std::unique_lock lock(s.lock);
    // Recorded before the gate, so WaitRuns can return while this run is still held, and a test
    // can look at the service with the run under way.
    s.runs.push_back(std::move(run));
    s.changed.notify_all();
    // The wait is capped and its result ignored: a gate that nobody opens delays a run by
    // kHostWait and then lets it through.
    s.changed.wait_for(lock, kHostWait, [&] { return !s.hold; });
    // Read after the gate, so FailRuns also reaches a run that is already recorded and still held.
    return s.fail;
}

std::vector<RecordedRun> CRecorder::WaitRuns(std::size_t count)
{
    State& s = Shared();
    std::unique_lock lock(s.lock);
    // On a timeout the shorter list is returned without a test failure, so the caller has to check
    // its size.
    s.changed.wait_for(lock, kHostWait, [&] { return s.runs.size() >= count; });
    return s.runs;
}

std::size_t CRecorder::Runs()
{
    State& s = Shared();
    std::lock_guard lock(s.lock);
    return s.runs.size();
}

std::vector<std::wstring> const& RecordedProperties()
{
    static std::vector<std::wstring> const names = {
        L"Message",      L"Exception",      L"ObjectKey",        L"ServicesList", L"MessagesList",
        L"Mode",         L"HalcyrasList",   L"AdContainersList", L"Context",      L"Flags"};
    return names;
}

namespace {

constexpr wchar_t kRecordActivity[] = L"HalcyraTest.Record";

// The one activity of every recording schema; the node's name is the
// schema's, so a run knows which schema it was.
class CRecordRoot : public Velix::CActivity {
public:
    CRecordRoot() : Velix::CActivity(1)
    {
        for (auto const& property : Properties())
            RegisterProperty(property);
    }
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext>) override
    {
        RecordedRun run{GetName(), {}};
        for (auto const& property : Properties())
            run.values[property->GetName()] = GetValue(property);
        // The run is in the record by the time this raises, so a failing run still counts in
        // WaitRuns and Runs.
        if (CRecorder::Get().Run(std::move(run)))
            throw EGeneric(named_value("Text", std::string("the recording schema fails here")));
        return Closed;
    }

private:
    static std::vector<SmartPtr<Velix::CDependencyProperty>> const& Properties()
    {
        // Registered once for the process; the activities all share these property objects, which
        // Execute uses as the keys for GetValue.
        static std::vector<SmartPtr<Velix::CDependencyProperty>> const properties = [] {
            std::vector<SmartPtr<Velix::CDependencyProperty>> list;
            for (std::wstring const& name : RecordedProperties())
                list.push_back(Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata, false));
            return list;
        }();
        return properties;
    }
};

} // namespace

void AddRecordingSchemas(HostOptions& options, std::vector<std::wstring> const& schemas)
{
    options.activities.emplace_back(kRecordActivity,
                                    SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CRecordRoot>));
    for (std::wstring const& schema : schemas) {
        SmartPtr<Velix::CSchemaNode> node(new Velix::CSchemaNode(kRecordActivity));
        node->AddAttribute(L"Name", _value_t(schema));
        options.schemas.emplace_back(schema, node);
    }
}

HostOptions Recording(std::vector<std::wstring> const& schemas)
{
    HostOptions options;
    // Without the journal the host creates no database, so the services that need one are not
    // registered either.
    options.journal = false;
    AddRecordingSchemas(options, schemas);
    return options;
}

SmartPtr<qe::IServiceLocator> ServiceLocatorOf(CWorkflowHost& host)
{
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    for (qe::TypeInfo const type : {qe::TypeInfo(typeid(qe::ITraceService)), qe::TypeInfo(typeid(qe::INtSystemService)),
                                    qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))})
        locator->Add(type, host.Runtime().Get(type));
    return locator;
}

qe::timer::CTimerScheduler::TimerInfo PastTimer(long long start, Rix::CObjectKey const& key)
{
    return qe::timer::CTimerScheduler::TimerInfo(_time_t(start), 0, qe::timer::CTimerScheduler::Handler(),
                                                 SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(key)));
}

qe::timer::CTimerScheduler::TimerInfo FutureTimer(Rix::CObjectKey const& key)
{
    return qe::timer::CTimerScheduler::TimerInfo(_time_t(4102444800LL), 3600, qe::timer::CTimerScheduler::Handler(),
                                                 SmartPtr<SmartPtrObj>(Rix::MakePObjectKey(key)));
}

SmartPtr<Halcyra::IServerInfoService> ServerOf(CWorkflowHost& host)
{
    return SmartPtr<Halcyra::IServerInfoService>(
        host.Runtime().Get(qe::TypeInfo(typeid(Halcyra::IServerInfoService))));
}

Rix::ObjectList TaskContextsBelow(CWorkflowHost& host, Rix::CObjectKey const& parent)
{
    return host.Model()->SelectChild(parent, Rix::MakeObjectType(L"TaskContext", L"TaskContext"));
}

} // namespace halcyra_test
