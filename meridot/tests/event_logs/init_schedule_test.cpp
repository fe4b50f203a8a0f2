// The event-log timetables built from a real object model and handed to
// scheduler services that drive the real timer scheduler as the server's
// do: which machines give timers, their periods and parameters, the stop
// when nothing is scheduled, and failures that leave the scheduler alone.

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "meridot/init_schedule_activities.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/nt_system_service.h"
#include "qe/timer_scheduler.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using qe::timer::CTimerScheduler;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CInitScheduleBackupActivity;
using VelixServer::CInitScheduleCollectActivity;
using VelixServer::CSchedule;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using Timers = std::list<CTimerScheduler::TimerInfo>;

std::wstring const kScheduleDomain = L"S-1-5-21-61-62-63-";

// "<key> <start> <period>" for each timer, with whether its handler is empty.
std::vector<std::wstring> DescribeTimers(Timers const& timers)
{
    std::vector<std::wstring> lines;
    for (auto const& timer : timers) {
        SmartPtr<Rix::CObjectKey> const key(timer.parameter);
        lines.push_back((key ? key->GetInstanceID() : L"-") + L" " +
                        std::to_wstring(static_cast<long long>(timer.start)) + L" " + std::to_wstring(timer.period) +
                        (timer.handler.IsEmpty() ? L"" : L" bound"));
    }
    return lines;
}

// The server's way with a timetable: nothing at all stops the timers;
// otherwise every entry gets the callback of its list, and the scheduler is
// stopped, given the joined lists and started again.
class CSchedulerCore {
public:
    ~CSchedulerCore() { m_scheduler.Stop(); }

    bool IsRunning() const { return m_scheduler.IsRunning(); }

protected:
    void Replace(std::vector<std::pair<Timers const*, void (CSchedulerCore::*)(SmartPtr<SmartPtrObj>)>> lists)
    {
        Timers all;
        for (auto const& [timers, callback] : lists)
            for (CTimerScheduler::TimerInfo timer : *timers) {
                timer.handler.Add(std::make_pair(this, callback));
                all.push_back(timer);
            }
        if (all.empty()) {
            m_scheduler.Stop();
            return;
        }
        m_scheduler.Stop();
        m_scheduler.SetTimers(all);
        m_scheduler.Start();
    }
    void OnServerTimer(SmartPtr<SmartPtrObj>) { ++m_fired; }
    void OnAgentTimer(SmartPtr<SmartPtrObj>) { ++m_fired; }

    CTimerScheduler m_scheduler;
    std::atomic<int> m_fired{0};
};

class CCollectScheduler : public Halcyra::ICollectEventLogSchedulerService, public CSchedulerCore {
public:
    void SetSchedule(Timers const& serverTimers, Timers const& agentTimers) override
    {
        {
            std::lock_guard lock(m_lock);
            m_calls.push_back({serverTimers, agentTimers});
        }
        Replace({{&serverTimers, &CCollectScheduler::OnServerTimer}, {&agentTimers, &CCollectScheduler::OnAgentTimer}});
    }
    std::vector<std::pair<Timers, Timers>> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<Timers, Timers>> m_calls;
};

class CBackupScheduler : public Halcyra::IBackupEventLogSchedulerService, public CSchedulerCore {
public:
    void SetSchedule(Timers const& timers) override
    {
        {
            std::lock_guard lock(m_lock);
            m_calls.push_back(timers);
        }
        Replace({{&timers, &CBackupScheduler::OnServerTimer}});
    }
    std::vector<Timers> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<Timers> m_calls;
};

// The activities' runs, without a workflow around them.
struct Collect : CInitScheduleCollectActivity {
    using CInitScheduleCollectActivity::Run;
};
struct Backup : CInitScheduleBackupActivity {
    using CInitScheduleBackupActivity::Run;
};

SmartPtr<CSchedule const> Weekly()
{
    return SmartPtr<CSchedule const>(
        new CSchedule(L"<CollectSchedule scheduleType='Weekly'><Week><Item day='Monday' hour='8' minute='30'/>"
                      L"<Item day='Wednesday' hour='12' minute='0'/><Item day='Saturday' hour='23' minute='45'/></Week>"
                      L"</CollectSchedule>"));
}

// One periodic item: every interval of the unit from the start.
SmartPtr<CSchedule const> Every(long long interval, ULONG unit, long long start)
{
    SmartPtr<CSchedule> const schedule(new CSchedule);
    CSchedule::CItem item;
    item.m_interval = interval;
    item.m_unit = unit;
    item.m_start = _time_t(start);
    schedule->m_items.push_back(item);
    return SmartPtr<CSchedule const>(schedule);
}

class InitSchedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                         SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(Halcyra::ICollectEventLogSchedulerService), SmartPtr<qe::IService>(m_collect));
        m_locator->Add(typeid(Halcyra::IBackupEventLogSchedulerService), SmartPtr<qe::IService>(m_backup));
        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    SmartPtr<CZemService> Agent(std::wstring const& rid, Rix::CObjectKey const& parent,
                                SmartPtr<CSchedule const> const& schedule)
    {
        SmartPtr<CZemService> const agent =
            Insert(new CZemService(parent, Rix::MakeObjectKey(L"Service", L"Vantorel", kScheduleDomain + rid), false));
        agent->SetCollectSchedule(schedule);
        return agent;
    }

    std::wstring OwnId() const { return m_own->GetKey().GetInstanceID(); }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CCollectScheduler> m_collect{new CCollectScheduler};
    SmartPtr<CBackupScheduler> m_backup{new CBackupScheduler};
    SmartPtr<CHalcyra> m_own;
};

TEST_F(InitSchedule, OnlyTheServerAndItsOwnIntactAgentsGetCollectionTimers)
{
    m_own->SetCollectSchedule(Weekly());
    Agent(L"1001", m_own->GetKey(), Every(2, CSchedule::Hours, 1300000000));
    SmartPtr<CZemService> const corrupted = Agent(L"1002", m_own->GetKey(), Every(1, CSchedule::Hours, 1300000000));
    SmartPtr<CZemObject::CReasonCorrupt> const reasons(new CZemObject::CReasonCorrupt);
    reasons->m_reasons[L"CN=PC1002,DC=alpha,DC=test"].m_codes.insert(CZemObject::CReasonCorrupt::Lost);
    corrupted->SetReasonCorrupt(reasons);
    Agent(L"1003", m_own->GetKey(), Every(1, CSchedule::Hours, 1300000000))->SetGateway(L"gw-1");
    // Below a child server, and below another agent: not this server's to collect.
    SmartPtr<CHalcyra> const child =
        Insert(new CHalcyra(m_own->GetKey(), Rix::MakeObjectKey(L"Server", L"Vantorel", kScheduleDomain + L"2000")));
    child->SetCollectSchedule(Every(1, CSchedule::Days, 1300000000));
    Agent(L"1004", child->GetKey(), Every(1, CSchedule::Hours, 1300000000));
    SmartPtr<CZemService> const parent = Agent(L"1005", m_own->GetKey(), Every(30, CSchedule::Minutes, 1300000600));
    Agent(L"1006", parent->GetKey(), Every(1, CSchedule::Hours, 1300000000));
    // An intact agent without a schedule gives nothing either.
    Agent(L"1007", m_own->GetKey(), SmartPtr<CSchedule const>());

    CInitScheduleCollectActivity::Work(m_provider);

    auto const calls = m_collect->Calls();
    ASSERT_EQ(1u, calls.size());
    std::vector<std::wstring> server;
    SmartPtr<CSchedule const> const weekly = Weekly();
    for (CSchedule::CItem const& item : weekly->m_items)
        server.push_back(OwnId() + L" " + std::to_wstring(static_cast<long long>(item.m_start)) + L" 604800");
    ASSERT_EQ(3u, server.size());
    EXPECT_EQ(server, DescribeTimers(calls[0].first));
    std::vector<std::wstring> agents = DescribeTimers(calls[0].second);
    std::sort(agents.begin(), agents.end());
    EXPECT_EQ((std::vector<std::wstring>{kScheduleDomain + L"1001 1300000000 7200",
                                         kScheduleDomain + L"1005 1300000600 1800"}),
              agents);
    EXPECT_TRUE(m_collect->IsRunning());
    EXPECT_TRUE(m_backup->Calls().empty());
}

TEST_F(InitSchedule, AgentTimersFollowTheStoreAndEachScheduleInOrder)
{
    SmartPtr<CSchedule> const two(new CSchedule);
    for (long long start : {1300000900LL, 1300000100LL}) {
        CSchedule::CItem item;
        item.m_interval = 10;
        item.m_start = _time_t(start);
        two->m_items.push_back(item);
    }
    for (std::wstring const rid : {L"1103", L"1101", L"1102"})
        Agent(rid, m_own->GetKey(), SmartPtr<CSchedule const>(two));

    CInitScheduleCollectActivity::Work(m_provider);

    std::vector<std::wstring> expected;
    for (auto const& object : m_rix->SelectChild(m_own->GetKey(), Rix::MakeObjectType(L"Service", L"Vantorel")))
        for (wchar_t const* timing : {L" 1300000900 600", L" 1300000100 600"})
            expected.push_back(object->GetKey().GetInstanceID() + timing);
    ASSERT_EQ(1u, m_collect->Calls().size());
    EXPECT_EQ(expected, DescribeTimers(m_collect->Calls()[0].second));
    EXPECT_TRUE(m_collect->Calls()[0].first.empty());
}

TEST_F(InitSchedule, ScalesGiveTheirPeriodsInSeconds)
{
    struct Case {
        long long interval;
        ULONG unit;
        long long period;
    } const cases[] = {{5, CSchedule::Minutes, 300},
                       {5, CSchedule::Hours, 18000},
                       {5, CSchedule::Days, 432000},
                       {7, CSchedule::Days, 604800},
                       {5, 3, 0},
                       {5, 0xFFFFFFFF, 0}};
    for (Case const& c : cases) {
        m_own->SetBackupSchedule(Every(c.interval, c.unit, 1300000000));
        Timers timers;
        CInitScheduleBackupActivity::InitSchedule(m_own, timers);
        EXPECT_EQ(std::vector<std::wstring>{OwnId() + L" 1300000000 " + std::to_wstring(c.period)},
                  DescribeTimers(timers))
            << c.unit;
    }
}

TEST_F(InitSchedule, ArchiveTimersComeFromTheServersArchiveScheduleAlone)
{
    m_own->SetBackupSchedule(Weekly());
    m_own->SetCollectSchedule(Every(1, CSchedule::Hours, 1300000000));
    Agent(L"1201", m_own->GetKey(), Every(1, CSchedule::Hours, 1300000000));

    CInitScheduleBackupActivity::Work(m_provider);

    ASSERT_EQ(1u, m_backup->Calls().size());
    std::vector<std::wstring> const timers = DescribeTimers(m_backup->Calls()[0]);
    ASSERT_EQ(3u, timers.size());
    for (std::wstring const& timer : timers)
        EXPECT_EQ(0u, timer.rfind(OwnId() + L" ", 0)) << timer;
    EXPECT_TRUE(m_backup->IsRunning());
    EXPECT_TRUE(m_collect->Calls().empty());
}

TEST_F(InitSchedule, NothingScheduledStopsTheScheduler)
{
    m_own->SetCollectSchedule(Weekly());
    m_own->SetBackupSchedule(Weekly());
    CInitScheduleCollectActivity::Work(m_provider);
    CInitScheduleBackupActivity::Work(m_provider);
    ASSERT_TRUE(m_collect->IsRunning());
    ASSERT_TRUE(m_backup->IsRunning());

    // An empty schedule and none at all alike.
    m_own->SetCollectSchedule(SmartPtr<CSchedule const>(new CSchedule));
    m_own->SetBackupSchedule(SmartPtr<CSchedule const>());
    Agent(L"1301", m_own->GetKey(), SmartPtr<CSchedule const>(new CSchedule));
    CInitScheduleCollectActivity::Work(m_provider);
    CInitScheduleBackupActivity::Work(m_provider);

    ASSERT_EQ(2u, m_collect->Calls().size());
    EXPECT_TRUE(m_collect->Calls()[1].first.empty());
    EXPECT_TRUE(m_collect->Calls()[1].second.empty());
    EXPECT_FALSE(m_collect->IsRunning());
    ASSERT_EQ(2u, m_backup->Calls().size());
    EXPECT_TRUE(m_backup->Calls()[1].empty());
    EXPECT_FALSE(m_backup->IsRunning());
}

// Scheduler services that refuse the timetable.
[[noreturn]] void Refuse() { throw EGeneric(named_value("Text", std::string("scheduler refused"))); }
class CRefusingCollect : public Halcyra::ICollectEventLogSchedulerService {
public:
    void SetSchedule(Timers const&, Timers const&) override { Refuse(); }
};
class CRefusingBackup : public Halcyra::IBackupEventLogSchedulerService {
public:
    void SetSchedule(Timers const&) override { Refuse(); }
};

TEST_F(InitSchedule, AFailureIsOnlyTracedByTheActivitiesAndLeavesTheSchedulersAlone)
{
    m_own->SetCollectSchedule(Weekly());
    m_own->SetBackupSchedule(Weekly());
    CInitScheduleCollectActivity::Work(m_provider);
    CInitScheduleBackupActivity::Work(m_provider);

    struct Case {
        std::string what;
        std::function<void()> breakIt;
        std::function<void()> mendIt;
    };
    SmartPtr<qe::IService> const model = m_locator->Get(typeid(VelixServer::IRixService));
    SmartPtr<qe::IService> const system = m_locator->Get(typeid(qe::INtSystemService));
    auto const without = [this](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
        return Case{type.GetName(), [this, type] { m_locator->Remove(type); },
                    [this, type, service] { m_locator->Add(type, service); }};
    };
    std::vector<Case> const cases = {
        without(typeid(VelixServer::IRixService), model),
        without(typeid(qe::INtSystemService), system),
        {"no own server", [this] { m_rix->Delete(m_own->GetKey(), nullptr); },
         // The store disposed the old object: an equal one comes back.
         [this] {
             SmartPtr<CHalcyra> const again = Insert(new CHalcyra(Rix::g_NullKey, m_own->GetKey()));
             again->SetCollectSchedule(Weekly());
             again->SetBackupSchedule(Weekly());
             m_own = again;
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        c.breakIt();
        for (bool const collect : {true, false}) {
            std::size_t const before = m_trace->Lines().size();
            std::string text;
            try {
                collect ? CInitScheduleCollectActivity::Work(m_provider)
                        : CInitScheduleBackupActivity::Work(m_provider);
                ADD_FAILURE() << "Work went through";
            } catch (EGeneric const& e) {
                text = e.what();
            }
            EXPECT_EQ(Velix::CActivity::Closed, collect ? Collect().Run(m_provider) : Backup().Run(m_provider));
            auto const lines = m_trace->Lines();
            ASSERT_EQ(before + 1, lines.size());
            std::wstring const prefix = collect ? L"[VelixServer::CInitScheduleCollectActivity::Execute]  Exception: "
                                                : L"[VelixServer::CInitScheduleBackupActivity::Execute]  Exception: ";
            EXPECT_EQ(2, lines.back().first);
            EXPECT_EQ(prefix + as_wstring(text), lines.back().second);
        }
        c.mendIt();
        EXPECT_EQ(1u, m_collect->Calls().size());
        EXPECT_EQ(1u, m_backup->Calls().size());
        EXPECT_TRUE(m_collect->IsRunning());
        EXPECT_TRUE(m_backup->IsRunning());
    }

    // A scheduler service that fails passes its error on, and is traced alike.
    m_locator->Remove(typeid(Halcyra::ICollectEventLogSchedulerService));
    m_locator->Remove(typeid(Halcyra::IBackupEventLogSchedulerService));
    m_locator->Add(typeid(Halcyra::ICollectEventLogSchedulerService), SmartPtr<qe::IService>(new CRefusingCollect));
    m_locator->Add(typeid(Halcyra::IBackupEventLogSchedulerService), SmartPtr<qe::IService>(new CRefusingBackup));
    EXPECT_THROW(CInitScheduleCollectActivity::Work(m_provider), EGeneric);
    EXPECT_THROW(CInitScheduleBackupActivity::Work(m_provider), EGeneric);
    EXPECT_EQ(Velix::CActivity::Closed, Collect().Run(m_provider));
    EXPECT_EQ(Velix::CActivity::Closed, Backup().Run(m_provider));
    auto const lines = m_trace->Lines();
    ASSERT_LE(2u, lines.size());
    EXPECT_EQ(L"[VelixServer::CInitScheduleCollectActivity::Execute]  Exception: scheduler refused",
              lines[lines.size() - 2].second);
    EXPECT_EQ(L"[VelixServer::CInitScheduleBackupActivity::Execute]  Exception: scheduler refused",
              lines.back().second);
}

TEST_F(InitSchedule, WithoutATraceAFailingActivityStillEndsNormally)
{
    m_locator->Remove(typeid(qe::ITraceService));
    m_locator->Remove(typeid(VelixServer::IRixService));
    EXPECT_EQ(Velix::CActivity::Closed, Collect().Run(m_provider));
    EXPECT_EQ(Velix::CActivity::Closed, Backup().Run(m_provider));
}

// In a configuration schema, through the runtime's own services.
class InitScheduleInASchema : public MeridotRuntime {};

TEST_F(InitScheduleInASchema, BothActivitiesRunAndTheSchemaGoesOn)
{
    CInitScheduleCollectActivity const collect;
    CInitScheduleBackupActivity const backup;
    EXPECT_EQ(167u, collect.GetCode());
    EXPECT_EQ(169u, backup.GetCode());
    EXPECT_TRUE(collect.GetProperties().empty());
    EXPECT_TRUE(backup.GetProperties().empty());

    platform::ScopedMachineRoot const root;
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    SmartPtr<CCollectScheduler> const collector(new CCollectScheduler);
    SmartPtr<CBackupScheduler> const archiver(new CBackupScheduler);
    runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                          SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
    runtime->AddService(typeid(Halcyra::ICollectEventLogSchedulerService), SmartPtr<qe::IService>(collector));
    runtime->AddService(typeid(Halcyra::IBackupEventLogSchedulerService), SmartPtr<qe::IService>(archiver));
    SmartPtr<Rix::CRixObject> own(
        new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime))));
    SmartPtr<CHalcyra>(own)->SetBackupSchedule(Weekly());
    rix->Insert(own);
    auto const activities = runtime->GetActivityFactoryLocatorService();
    activities->Add(CInitScheduleCollectActivity::m_name,
                    SmartPtr<IActivityFactory>(new CActivityFactory<CInitScheduleCollectActivity>));
    activities->Add(CInitScheduleBackupActivity::m_name,
                    SmartPtr<IActivityFactory>(new CActivityFactory<CInitScheduleBackupActivity>));

    using drumlet_test::Node;
    AddSchema(L"LoadConfiguration", Node(L"Sequence", L"",
                                         {Node(L"InitScheduleCollectActivity", L"c"),
                                          Node(L"InitScheduleBackupActivity", L"b"), Node(L"Record", L"after")}));
    drumlet_test::Ending const ending = RunToEnd(L"LoadConfiguration");
    EXPECT_FALSE(ending.terminated) << ending.description;
    EXPECT_EQ(std::vector<std::wstring>{L"after:-"}, probe->LogCopy());
    ASSERT_EQ(1u, collector->Calls().size());
    EXPECT_FALSE(collector->IsRunning());
    ASSERT_EQ(1u, archiver->Calls().size());
    EXPECT_EQ(3u, archiver->Calls()[0].size());
    EXPECT_TRUE(archiver->IsRunning());
}

} // namespace
