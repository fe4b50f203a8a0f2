// Install task items on a real task manager over a private PostgreSQL
// database: the request made for the agent, the agent's result and its
// installer's notifications; what reaches the item's state and history is
// read back with psql.

#include <cstdlib>
#include <functional>
#include <ctime>
#include <list>
#include <map>
#include <tuple>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "caught.h"
#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "log_schema.h"
#include "meridot/activity_helper.h"
#include "meridot/install_command_activity.h"
#include "meridot/install_complete_activity.h"
#include "meridot/install_notify_activity.h"
#include "meridot/install_result_activity.h"
#include "meridot/operation_context.h"
#include "meridot/send_activities.h"
#include "meridot_test_support.h"
#include "tracking_recorder.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/session.h"
#include "qe/guid.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/repository_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/yarrick_service.h"
#include "saffen/zem_task.h"
#include "server_info_fake.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/penlark_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CInstallCommandNotifyActivity;
using VelixServer::ITaskManagerService;
using History = CInstallCommandNotifyActivity::History;
using Notify = Exposed<CInstallCommandNotifyActivity>;
using ResultActivity = Exposed<VelixServer::CInstallCommandResultActivity>;
using Record = VelixServer::ITrackingService::CSessionActionInfo;
using Command = Exposed<VelixServer::CInstallCommandActivity>;
using StartRecord = Exposed<VelixServer::CInstallCommandSesionInfoActivity>;
using Complete = Exposed<VelixServer::CInstallCommandCompleteActivity>;
using SendRecord = VelixServer::CSendMessage2ClientsActivity::COperationContext;
// Agent A's session, in the model and (when a test opens it) the manager.
std::wstring const kSessionA = L"5e55101d-0000-4000-8000-110100000000";

// The request's leaf elements in document order as "path=text", below the root.
void Leaves(xml::pnode const& node, std::wstring const& path, std::vector<std::wstring>& out)
{
    // Recurses depth first, so a parent's leaves come out together and in document order. A
    // childless root has an empty path and adds nothing, which is why a command without
    // parameters, such as "repair", compares equal to an empty list.
    xml::pnodelist const children = node >> xml::nodelist(L"*");
    if (children.length() == 0 && !path.empty()) {
        out.push_back(path + L"=" + node.get_text().wstr());
        return;
    }
    for (LONG i = 0; i < children.length(); ++i) {
        // Siblings of one name give the same path and are told apart by their order alone: two
        // Patch elements both start with "Update/PatchList/Patch/". Comparing whole vectors
        // therefore checks the order as well as the text.
        xml::pnode const child = children.item(i);
        Leaves(child, path + (path.empty() ? L"" : L"/") + child.get_name().wstr(), out);
    }
}

// The last four digits matter beyond being unique: SessionKey builds the session's id from them.
// 1101 gives "5e55101d-0000-4000-8000-110100000000", which must stay equal to kSessionA, or agent
// A's session in the model and its session in the manager would no longer be the same one.
std::wstring const kItemAgentA = L"S-1-5-21-70-71-72-1101";
std::wstring const kItemAgentB = L"S-1-5-21-70-71-72-1102";
// Registered under another server.
std::wstring const kItemAgentC = L"S-1-5-21-70-71-72-1103";

// The date is declared last and has a default, so a notice written with four strings takes this
// date and one written with five sets its own. Notices of one request thus usually share a single
// time, which matters for the order in HistoryOf.
struct Notice {
    std::wstring phase, level, code, description;
    std::wstring date = L"2026-03-01T10:20:30.125Z";
};

// The texts go into the XML unescaped, so a test's strings must not hold markup characters unless
// it wants to change the structure. With no notices the result is a root element with only its
// context.
std::wstring Body(std::wstring const& task, std::vector<Notice> const& notices)
{
    std::wstring body = L"<InstallCommandNotify context=\"" + task + L"\">";
    for (Notice const& n : notices)
        body += L"<Notification><Phase>" + n.phase + L"</Phase><DateGenerated>" + n.date +
                L"</DateGenerated><Level>" + n.level + L"</Level><Code>" + n.code + L"</Code><Description>" +
                n.description + L"</Description></Notification>";
    return body + L"</InstallCommandNotify>";
}

// Calls the parser without the activity around it, so a refusal reaches the caller as an exception
// instead of ending up in the activity's exception property.
History Read(std::wstring const& body)
{
    xml::pdocument const document = ParseXml(body);
    return CInstallCommandNotifyActivity::ReadNotifications(document >> xml::node(L"/InstallCommandNotify"));
}

// Zone rules other than UTC for the time of one test.
class ForeignZone {
public:
    ForeignZone()
    {
        // The old value is copied into m_old before setenv, because the pointer getenv returns may
        // stop being valid once the environment changes. The flag keeps an unset TZ apart from one
        // set to nothing, so that the destructor restores exactly what was there.
        char const* old = std::getenv("TZ");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        setenv("TZ", "EST5EDT", 1);
        // The C library keeps the zone rules it has read; without this call the new TZ might not
        // count in the functions that convert local time.
        tzset();
    }
    ~ForeignZone()
    {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Phase names are compared with their case: "finished" becomes Completed, while "Finished" stays
// Running like "prepare" and "running". The zone object comes first so that it covers the parsing
// as well as the checks.
TEST(InstallNotifications, EachNotificationBecomesOneRecordInDocumentOrder)
{
    ForeignZone const zone;
    History const records = Read(Body(L"t", {{L"prepare", L"info", L"7", L"copying"},
                                             {L"running", L"warning", L"-12", L"slow disk"},
                                             {L"Finished", L"error", L"0", L"case differs"},
                                             {L"finished", L"critical", L"2147483647", L"done", L"1999-12-31T23:59:59Z"}}));
    // The last code, 2147483647, is the largest a signed 32-bit number holds. The next test sends
    // one more, 2147483648, and expects a refusal, so the two together fix the limit.
    struct Want {
        std::uint32_t status, level;
        std::int32_t code;
        std::wstring description;
    } const want[] = {
        {ITaskManagerService::Running, ITaskManagerService::Info, 7, L"copying"},
        {ITaskManagerService::Running, ITaskManagerService::Warning, -12, L"slow disk"},
        {ITaskManagerService::Running, ITaskManagerService::Error, 0, L"case differs"},
        {ITaskManagerService::Completed, ITaskManagerService::Critical, 2147483647, L"done"},
    };
    // This has to be an ASSERT: the loop below indexes the expected array by the number of
    // records, and a longer list would read past its end.
    ASSERT_EQ(std::size(want), records.size());
    std::size_t i = 0;
    for (auto const& record : records) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].status, record.status);
        EXPECT_EQ(want[i].level, record.level);
        EXPECT_EQ(want[i].code, record.code);
        EXPECT_EQ(want[i].description, record.description);
        EXPECT_EQ(0u, record.substatus);
        ++i;
    }
    // The agent's UTC times, whatever the server's zone; the text as sent.
    EXPECT_EQ(L"2026-03-01T10:20:30.125Z", records.front().dateText);
    // Under EST5EDT the first of March is five hours behind UTC, so reading the text as local time
    // would give 18000 seconds more, 1772378430. The second number is one second before
    // 2000-01-01T00:00:00Z, which is 946684800.
    EXPECT_EQ(1772360430LL, static_cast<long long>(records.front().date));
    EXPECT_EQ(946684799LL, static_cast<long long>(records.back().date));

    // A request without notifications is an empty list and no error. A date that cannot be read is
    // also tolerated: the record is kept and its date is merely not valid, in contrast to a bad
    // level or code, which refuses the whole list.
    EXPECT_TRUE(Read(L"<InstallCommandNotify context=\"t\"/>").empty());
    EXPECT_FALSE(Read(Body(L"t", {{L"running", L"info", L"1", L"d", L"yesterday"}})).front().date.valid());
}

TEST(InstallNotifications, ABadNotificationRefusesTheWholeList)
{
    std::wstring const good = L"<Notification><Phase>running</Phase><DateGenerated>2026-03-01T10:20:30Z"
                              L"</DateGenerated><Level>info</Level><Code>1</Code><Description>d</Description>"
                              L"</Notification>";
    // An empty argument means that the case expects a refusal but does not say which argument it
    // names. This is so for the missing elements, while a bad level or code has to name its
    // element's path.
    struct Case {
        char const* what;
        std::wstring notification;
        std::wstring argument; // the argument error's name, when it is one
    } const cases[] = {
        {"a level differing in case", Body(L"", {{L"running", L"Critical", L"1", L"d"}}), L"Notification/Level"},
        {"an unknown level", Body(L"", {{L"running", L"fatal", L"1", L"d"}}), L"Notification/Level"},
        {"a code that is no number", Body(L"", {{L"running", L"info", L"x1", L"d"}}), L"Notification/Code"},
        {"a code with trailing text", Body(L"", {{L"running", L"info", L"12 ", L"d"}}), L"Notification/Code"},
        {"a code beyond 32 bits", Body(L"", {{L"running", L"info", L"2147483648", L"d"}}), L"Notification/Code"},
        {"no phase", L"<InstallCommandNotify><Notification><DateGenerated>2026-03-01T10:20:30Z</DateGenerated>"
                     L"<Level>info</Level><Code>1</Code><Description>d</Description></Notification>",
         L""},
        {"no description", L"<InstallCommandNotify><Notification><Phase>running</Phase><DateGenerated>2026-03-01"
                           L"</DateGenerated><Level>info</Level><Code>1</Code></Notification>",
         L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring body = c.notification;
        // The two cases written out by hand leave off the root's end tag, and it is added here;
        // those made by Body have it already. The good notification then goes in right after the
        // first '>', the end of the root's start tag, and so ahead of the bad one.
        if (body.find(L"</InstallCommandNotify>") == std::wstring::npos)
            body += L"</InstallCommandNotify>";
        // A good notification first: it is not kept either.
        body.insert(body.find(L'>') + 1, good);
        // The good notification was read before the bad one was met, so a reader that returned
        // what it had so far would give a list here instead of throwing.
        EGeneric const e = Caught([&] { Read(body); });
        if (!c.argument.empty()) {
            EXPECT_EQ(c.argument, Named(e, qe::Guard::Param_ArgumentName));
        }
    }
}

// Hands out the task manager's items and keeps them as a running workflow would.
class HeldItems final : public Halcyra::IZemTaskExecutorService {
public:
    // Keeps the context and returns without doing any work, so the item stays as the task manager
    // marked it, running, until the test drives it through RunCommand, RunComplete or a request
    // from the agent.
    void Execute(SmartPtr<Halcyra::IZemTaskContext> context, std::uint32_t) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.push_back(std::move(context));
    }
    void Release()
    {
        // TearDown calls this after the task manager is disposed, so that no context outlives the
        // services it came from by way of this list.
        std::lock_guard<std::mutex> lock(m_lock);
        m_held.clear();
    }
    SmartPtr<Halcyra::IZemTaskContext> Of(std::wstring const& task)
    {
        // Both ids are lowered before the comparison, since the stored form differs in case from
        // the one the tests write: the queries below look tasks up by upper(). The first match is
        // returned, and a null pointer when the task was not handed out.
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto const& context : m_held)
            if (strlower(context->GetTaskId()) == strlower(task))
                return context;
        return {};
    }

private:
    std::mutex m_lock;
    std::vector<SmartPtr<Halcyra::IZemTaskContext>> m_held;
};

// The repository's names as a test sets them: "install\<version>.<build>"
// and "patch\<version>.<build>" unless a package is given a name of its own.
class CScriptedRepository : public VelixServer::IRepositoryService {
public:
    void SetShare(std::wstring share)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_share = std::move(share);
    }
    void SetPath(std::uint32_t version, std::wstring path)
    {
        // The name is kept by version alone, so it answers for that version whatever the build and
        // whether an installation or a patch is asked for. It stays until it is set again or the
        // fixture goes.
        std::lock_guard<std::mutex> lock(m_lock);
        m_paths[version] = std::move(path);
    }
    std::wstring GetShareName() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_share;
    }
    std::wstring GetPackagePath(std::uint32_t type, std::uint32_t version, std::uint32_t build) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A name set by the test wins and is returned untouched, even a hostile one such as
        // "C:\Windows", since the checks under test belong to the caller. Otherwise a Patch of
        // version 65538 and build 3 is "patch\65538.3", and any other type gives
        // "install\65538.3".
        auto const named = m_paths.find(version);
        if (named != m_paths.end())
            return named->second;
        return std::wstring(type == Patch ? L"patch\\" : L"install\\") + std::to_wstring(version) + L"." +
               std::to_wstring(build);
    }
    std::wstring GetPatchPath(std::uint32_t version, std::uint32_t build) override
    {
        return GetPackagePath(Patch, version, build);
    }
    // These methods return a value or a reference but have no return statement, so NotInTheTest
    // must not come back to them. Code under test that starts to use one of them needs a real
    // answer scripted here.
    bool PreparePackage(CSoftwareId const&, std::uint32_t, std::uint32_t) override { NotInTheTest("PreparePackage"); }
    SoftwareList GetSoftwareList() override { NotInTheTest("GetSoftwareList"); }
    void AddSoftware(std::wstring const&, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::vector<std::wstring> const&) override
    {
        NotInTheTest("AddSoftware");
    }
    void RemoveSoftware(std::wstring const&, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        NotInTheTest("RemoveSoftware");
    }
    UpdateEvent& GetUpdateEvent() override { NotInTheTest("GetUpdateEvent"); }

private:
    std::mutex m_lock;
    std::wstring m_share = L"ZemRepository";
    std::map<std::uint32_t, std::wstring> m_paths;
};

// One database for the suite; every test its own task ids.
class InstallNotifyTasks : public ::testing::Test {
protected:
    // The suite owns the database through a plain pointer, because it has to outlive the fixture
    // objects, of which googletest makes a new one for each test. The rows do stay between tests,
    // and SetUp clears them.
    static void SetUpTestSuite() { s_db = new dorvel_test::LogSchemaDatabase; }
    static void TearDownTestSuite()
    {
        delete s_db;
        s_db = nullptr;
    }

    void SetUp() override
    {
        // Works on the machine state that m_root holds for this fixture. It comes first because
        // the server's own key, asked for further down, is that of this computer.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
        std::wstring password; // the cluster's superuser logs in without one
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 2, dbc::ServerTypeMSSQL, Wide(cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(cluster.SocketFolder()),
                                              Wide(s_db->Name()));
        m_pool->Connect();
        // A second smart pointer is made here from a raw one, as in the registrations below. That
        // works only because the reference count lives in the object itself; a pointer type with a
        // count of its own would destroy the object twice.
        m_dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_dbLocator->Add(typeid(Halcyra::IZemTaskExecutorService), SmartPtr<qe::IService>(m_executor.get()));
        // With manual passes the items are handed out when AddRunning calls RunPass, at a known
        // point of the test and on its thread. The callback for stored identities does nothing.
        VelixServer::CTaskManagerService::CScheduling scheduling;
        scheduling.manualPasses = true;
        scheduling.removeStoredIdentity = [](std::wstring const&) {};
        // Each test starts from no tasks: items of an earlier test's agents
        // would hold back the items of this one's.
        Sql("delete from dbo.taskhistory; delete from dbo.taskitems; delete from dbo.task;");
        // The task manager is given m_dbLocator, so the connection pool and the executor must be
        // registered there before this line. The rows of earlier tests must also be gone before
        // Start.
        m_tasks = SmartPtr<VelixServer::CTaskManagerService>(
            new VelixServer::CTaskManagerService(m_dbLocator, 10, 60, 600, scheduling));
        m_tasks->Start();

        // One object is registered under two interfaces. What an activity reports through the
        // notify interface therefore changes the same items that the manager interface hands out.
        m_locator->Add(typeid(ITaskManagerService), SmartPtr<qe::IService>(m_tasks.get()));
        m_locator->Add(typeid(VelixServer::ITaskNotifyService), SmartPtr<qe::IService>(m_tasks.get()));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server.get()));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace.get()));
        // The activities return this id as their client session, and Send and the journal checks
        // compare against it, so it has to be set before an activity runs.
        m_server->SetSelfSessionId(kOwnSession);
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        // The manager is made from m_locator once the trace, server info and system services are
        // in it, and is then registered in the same locator for the activities to find.
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_locator->Add(typeid(VelixServer::IRepositoryService), SmartPtr<qe::IService>(m_repository.get()));
        m_locator->Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(m_journal.get()));

        // The key is asked for through the helper rather than written out, so that the server in
        // the model has the key under which the code under test looks for itself.
        Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(m_provider);
        Rix::CObjectKey const other = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-70-71-72-2000");
        // The model is a small tree: this server at the root, the other server below it, agents A
        // and B below this server and agent C below the other. Each parent goes in before its
        // children. The host name given here is the one that appears in the packages' source
        // folders.
        SmartPtr<VelixServer::CHalcyra> const own(new VelixServer::CHalcyra(Rix::g_NullKey, self));
        own->SetHostName(L"srv1.alpha.test");
        Insert(own);
        Insert(SmartPtr<VelixServer::CHalcyra>(new VelixServer::CHalcyra(self, other)));
        for (auto const& [sid, host, parent] : {std::tuple{kItemAgentA, L"pc1101.alpha.test", self},
                                                std::tuple{kItemAgentB, L"pc1102.alpha.test", self},
                                                std::tuple{kItemAgentC, L"pc1103.alpha.test", other}}) {
            // The parent is what sets agent C apart. It has a host name and a session just like A,
            // so the refusal of its command in "f-other" can come only from its place under the
            // other server.
            SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(
                parent, Rix::MakeObjectKey(L"Service", L"Vantorel", sid), false));
            agent->SetHostName(host);
            Insert(agent);
        }
        // A and C are connected, B is not.
        for (std::wstring const& sid : {kItemAgentA, kItemAgentC})
            Insert(SmartPtr<VelixServer::CSession>(new VelixServer::CSession(
                Rix::MakeObjectKey(L"Service", L"Vantorel", sid),
                SessionKey(sid))));
        // The service wraps m_rix itself, so sessions and agents that a test deletes later are
        // gone for the activities too.
        m_locator->Add(typeid(VelixServer::IRixService),
                       SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
    }
    void TearDown() override
    {
        // The task manager is stopped first, while the executor, the pool and the locators it uses
        // still exist. The pool is disconnected last, after both locators have let go of their
        // services.
        m_tasks->Dispose();
        m_executor->Release();
        if (m_sessionA) {
            // The cast is to a reference, so a manager of another class would throw here instead
            // of passing unnoticed. OpenSessionA makes the same cast before it sets m_sessionA, so
            // a session that exists has passed it once.
            dynamic_cast<velix::network::CCommunicationManager&>(*m_manager).DetachSession(m_sessionA);
            m_sessionA->Dispose();
        }

        m_locator->RemoveAll();
        m_dbLocator->RemoveAll();
        m_pool->Disconnect();
    }

    // Widens each byte by itself, which is right for ASCII only. That is enough for the names and
    // paths of the test cluster.
    static std::wstring Wide(std::string const& s) { return std::wstring(s.begin(), s.end()); }

    template <class T>
    void Insert(SmartPtr<T> const& object)
    {
        // Insert takes a smart pointer to the base class, so the derived one is converted into a
        // named variable first. The template spares each caller that step.
        SmartPtr<Rix::CRixObject> node(object);
        m_rix->Insert(node);
    }

    // A task of the command for agent A, its item handed out (running).
    void AddRunning(std::wstring const& id, std::wstring const& command, std::wstring const& parameters = L"",
                    std::wstring const& object = kItemAgentA)
    {
        // The parameters are raw XML placed inside Invoke: "update" with an Update element gives
        // <Invoke command="update"><Update>...</Update></Invoke>. The task gets one item, which is
        // why the queries may select by the task id without naming the agent.
        ITaskManagerService::CTaskInfo task;
        task.id = id;
        task.name = L"task " + id;
        task.category = L"install";
        task.command = L"<Invoke command=\"" + command + L"\">" + parameters + L"</Invoke>";
        ITaskManagerService::CItemInfo item;
        item.objectId = object;
        item.name = L"pc";
        task.items.push_back(item);
        m_tasks->AddTask(L"S-1-5-21-70-71-72-500", task);
        // Nothing is handed out without this call, since the fixture turned automatic passes off.
        // It brings the item to HeldItems::Execute, and only then can RunCommand and RunComplete
        // find its context.
        m_tasks->RunPass();
        // An ASSERT inside a helper leaves just the helper. The test goes on after a failure here,
        // so later failures of the same case may only be consequences of this one.
        ASSERT_EQ("1", Sql("select status from dbo.taskitems where task_id = upper('" + Narrow(id) + "')"));
    }

    // The request as agent "from" sends it; the activity's failure, if any.
    SmartPtr<qe::CExceptionHolder> Send(std::wstring const& from, std::wstring const& body)
    {
        // The sender is given twice, as the message's origin and as the service key. The tests for
        // foreign items change both together, while the body still names the other agent's task.
        Notify activity;
        Request request;
        request.action = L"InstallCommandNotify";
        request.fromId = from;
        request.body = body;
        activity.SetValue(Notify::m_dpMessage, _value_t(Compose(request)));
        activity.SetValue(Notify::m_dpServiceKey, _value_t(SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(
                                                      Rix::MakeObjectKey(L"Service", L"Vantorel", from)))));
        activity.Run(m_provider);
        // The activity does not let its failure escape from Run but puts it into a property. The
        // property can also be without a value, hence the two checks before the cast.
        _value_t const held = activity.GetValue(Notify::m_dpException);
        if (held.has_value() && held.is_object())
            return value_cast<SmartPtr<qe::CExceptionHolder>>(held);
        // Looked at only when there was no failure. A null result from this method therefore means
        // both that the request was taken and that the session id was checked.
        _value_t const session = activity.GetValue(Notify::m_dpClientSessionId);
        EXPECT_EQ(kOwnSession, session.has_value() ? session.as_wstring() : L"");
        return {};
    }

    // The agent's result as agent "from" sends it; the activity's outputs.
    struct Outputs {
        // A null pointer or an empty session means that the activity left the property unset. The
        // tests tell a refused request from a failed installation by that.
        SmartPtr<qe::CExceptionHolder> exception;
        SmartPtr<Record> record;
        std::wstring session;
    };
    // In contrast to Send, all outputs are read even when there is an exception, because the two
    // can come together: an agent's "false" with its error gives a journal record and an
    // exception, while a request that is refused gives an exception and no record.
    Outputs SendResult(std::wstring const& from, std::wstring const& body)
    {
        ResultActivity activity;
        Request request;
        request.action = L"InstallCommandResult";
        request.fromId = from;
        request.body = body;
        activity.SetValue(ResultActivity::m_dpMessage, _value_t(Compose(request)));
        activity.SetValue(ResultActivity::m_dpServiceKey, _value_t(SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(
                                                      Rix::MakeObjectKey(L"Service", L"Vantorel", from)))));
        activity.Run(m_provider);
        Outputs out;
        _value_t const held = activity.GetValue(ResultActivity::m_dpException);
        if (held.has_value() && held.is_object())
            out.exception = value_cast<SmartPtr<qe::CExceptionHolder>>(held);
        _value_t const record = activity.GetValue(ResultActivity::m_dpSessionActionInfo);
        if (record.has_value() && record.is_object())
            out.record = value_cast<SmartPtr<Record>>(record);
        _value_t const session = activity.GetValue(ResultActivity::m_dpClientSessionId);
        if (session.has_value())
            out.session = session.as_wstring();
        return out;
    }

    // The command activity's outputs for the item's context as the task
    // manager handed it out.
    struct CommandOutputs {
        // The defaults are those of a run that sends nothing: no message, no targets and nothing
        // to write. An item that waits leaves all of them as they are.
        SmartPtr<qe::CExceptionHolder> exception;
        SmartPtr<velix::messaging::IMessage> message;
        std::list<SmartPtr<SmartPtrObj>> targets;
        LONG balance = 0;
        bool write = false;
    };
    CommandOutputs RunCommand(std::wstring const& task)
    {
        Command activity;
        // Null when the item was never handed out. The check after it only records the failure,
        // and the activity then runs with an empty context.
        SmartPtr<Halcyra::IZemTaskContext> const context = m_executor->Of(task);
        EXPECT_TRUE(context);
        activity.SetValue(Command::m_dpContext, _value_t(context));
        activity.Run(m_provider);
        CommandOutputs out;
        _value_t const held = activity.GetValue(Command::m_dpException);
        if (held.has_value() && held.is_object())
            out.exception = value_cast<SmartPtr<qe::CExceptionHolder>>(held);
        _value_t const message = activity.GetValue(Command::m_dpServiceMessage);
        if (message.has_value() && message.is_object())
            out.message = value_cast<SmartPtr<velix::messaging::IMessage>>(message);
        _value_t const targets = activity.GetValue(Command::m_dpServicesList);
        if (targets.has_value())
            out.targets = static_cast<std::list<SmartPtr<SmartPtrObj>>>(targets);
        _value_t const balance = activity.GetValue(Command::m_dpBalanceParameter);
        if (balance.has_value())
            out.balance = balance.as_int();
        // Read without a check, unlike the other outputs, so the property has to hold a boolean
        // after every run, also after a refusal and after a run that merely waits.
        out.write = activity.GetValue(Command::m_dpIsWriteCommand).as_bool();
        return out;
    }

    // The completion step for the item with the send step's records: none
    // for no record at all, an empty record for an answer that never came.
    void RunComplete(std::wstring const& task, std::vector<SmartPtr<SmartPtrObj>> const& answers)
    {
        Complete activity;
        activity.SetValue(Complete::m_dpContext, _value_t(m_executor->Of(task)));
        std::list<SmartPtr<SmartPtrObj>> records;
        // The kind of answer picks the slot: a message becomes the reply and an exception holder
        // the failure. A null pointer passes neither cast, so its record stays empty, which is how
        // an answer that never came looks to the completion step.
        for (auto const& answer : answers) {
            SmartPtr<SendRecord> const record(new SendRecord(Rix::MakeObjectKey(L"Service", L"Vantorel", kItemAgentA)));
            if (auto* reply = dynamic_cast<velix::messaging::IMessage*>(answer.get()))
                record->SetReply(SmartPtr<velix::messaging::IMessage>(reply));
            else if (auto* failure = dynamic_cast<qe::CExceptionHolder*>(answer.get()))
                record->SetException(SmartPtr<qe::CExceptionHolder>(failure));
            records.push_back(SmartPtr<SmartPtrObj>(record));
        }
        activity.SetValue(Complete::m_dpResults, _value_t(records));
        activity.Run(m_provider);
    }
    static SmartPtr<SmartPtrObj> Answer(std::wstring const& body)
    {
        Request request;
        request.action = L"InstallCommand.Response";
        request.fromId = kItemAgentA;
        request.body = body;
        return SmartPtr<SmartPtrObj>(Compose(request));
    }
    // Agent A's session as the communication manager lists a connected one.
    SmartPtr<velix::network::ISession> OpenSessionA()
    {
        // Attaching is done on the concrete class, hence the cast. The null result on another
        // class lets the test stop at its own ASSERT.
        auto* const manager = dynamic_cast<velix::network::CCommunicationManager*>(m_manager.get());
        if (manager == nullptr)
            return {};
        // The agent's address comes first and this server's second. The session is kept in
        // m_sessionA because TearDown has to detach and dispose it, whether or not the test closed
        // it.
        m_sessionA = m_manager->CreateSession(
            qe::CGuid(kSessionA),
            velix::network::CEndpointAddress(
                velix::network::CEndpointComponent(L"Service", L"Vantorel", L"pc1101.alpha.test", kItemAgentA)),
            velix::network::CEndpointAddress(velix::network::CEndpointComponent(L"Server", L"Vantorel",
                                                                                L"srv1.alpha.test", L"S-1-5-21-70-71-72-1000")));
        manager->AttachSession(m_sessionA);
        return m_sessionA;
    }
    static Rix::CObjectKey SessionKey(std::wstring const& sid)
    {
        // For an id ending in 1101 this gives "5e55101d-0000-4000-8000-110100000000". An id
        // shorter than four characters makes the subtraction wrap around, and substr then throws.
        return Rix::MakeObjectKey(L"Session", L"Logic",
                                  L"5e55101d-0000-4000-8000-" + sid.substr(sid.size() - 4) + L"00000000");
    }
    // The agent as the directory's reload drops it: its session, then itself.
    void RemoveAgent(std::wstring const& sid)
    {
        // Both lookups allow for an object that is already gone: agent B has no session at all,
        // and a test may have removed A's session itself or removed the same agent in an earlier
        // case.
        if (m_rix->TrySelect(SessionKey(sid)))
            m_rix->Delete(SessionKey(sid), nullptr);
        Rix::CObjectKey const agent = Rix::MakeObjectKey(L"Service", L"Vantorel", sid);
        if (m_rix->TrySelect(agent))
            m_rix->Delete(agent, nullptr);
    }
    std::string ContextOf(std::wstring const& task)
    {
        // A context that was never set and one that is blank both read as an empty text, so the
        // tests cannot tell them apart through this method.
        return Sql("select coalesce(item_context, '') from dbo.taskitems where task_id = upper('" + Narrow(task) + "')");
    }

    static std::string Narrow(std::wstring const& s) { return as_string(s); }

    std::string Sql(std::string const& sql)
    {
        // A statement that fails is recorded with its text, and whatever psql printed is still
        // returned. The trailing line ends are cut so that a single value can be compared
        // directly.
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(s_db->Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // "status|command_result" of agent A's item.
    std::string ItemState(std::wstring const& task)
    {
        // As the tests use the first part, 0 is an item waiting to be handed out, 1 running, 2
        // succeeded, 3 failed and 4 canceled. "2|" is thus a success without a result text. Many
        // checks cut the first two characters to leave out the text of a failure.
        return Sql("select status || '|' || coalesce(command_result, '') from dbo.taskitems where task_id = upper('" +
                   Narrow(task) + "')");
    }
    // "status/level/code/description" of the item's history, oldest first.
    std::string HistoryOf(std::wstring const& task)
    {
        // Rows with code 0 are left out, so a notice that should be seen here needs another code.
        // Notices sharing the default date are ordered by their code, which is why the cases
        // number them upwards. Without a matching row the aggregate is null and reads as an empty
        // text.
        return Sql("select string_agg(status || '/' || level || '/' || code || '/' || description, ';' order by "
                   "time_generated, code) from dbo.taskhistory where task_id = upper('" + Narrow(task) +
                   "') and code <> 0");
    }
    bool Traced(std::wstring const& text)
    {
        // Searches everything traced since the fixture was made, not just the last step. A test
        // that runs several cases must look for a text unique to the case or remember where the
        // case began.
        for (auto const& line : m_trace->Lines())
            if (line.second.find(text) != std::wstring::npos)
                return true;
        return false;
    }

    // The one member that tests share; all others are made anew for each test. Their order of
    // declaration counts, because initializers use earlier members: m_dbLocator needs m_sink, and
    // m_provider needs m_locator.
    static dorvel_test::LogSchemaDatabase* s_db;
    // This computer, joined to the test's domain, is the server.
    platform::ScopedMachineRoot m_root;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator = dorvel_test::LocatorWith(m_sink);
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<HeldItems> m_executor{new HeldItems};
    SmartPtr<VelixServer::CTaskManagerService> m_tasks;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<CServerInfoFake> m_server{new CServerInfoFake};
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<CScriptedRepository> m_repository{new CScriptedRepository};
    SmartPtr<CTrackingRecorder> m_journal{new CTrackingRecorder};
    // Null unless the test called OpenSessionA, and TearDown goes by that.
    SmartPtr<velix::network::ISession> m_sessionA;
};

dorvel_test::LogSchemaDatabase* InstallNotifyTasks::s_db = nullptr;

// What the notifications of one request do to a running item, per command.
TEST_F(InstallNotifyTasks, TheFirstEndingNotificationEndsTheItemAndAllGoToTheHistory)
{
    // The history strings are status/level/code/description. For "n-update", "1/1/2/w" is the
    // second notice: running, warning, code 2, text w. In "n-still" the phase "FINISHED" does not
    // end the item, since its case differs, and both notices are recorded as running.
    struct Case {
        std::wstring task, command;
        std::vector<Notice> notices;
        std::string state, history;
        bool deletes;
    } const cases[] = {
        {L"n-update", L"update",
         {{L"prepare", L"info", L"1", L"p"}, {L"running", L"warning", L"2", L"w"}, {L"finished", L"info", L"3", L"f"}},
         "2|", "1/0/1/p;1/1/2/w;2/0/3/f", false},
        {L"n-still", L"update", {{L"running", L"info", L"4", L"r"}, {L"FINISHED", L"info", L"5", L"r2"}}, "1|",
         "1/0/4/r;1/0/5/r2", false},
        // Critical counts before finished, and the records after it are kept.
        {L"n-install", L"install",
         {{L"finished", L"critical", L"6", L"disk full"}, {L"finished", L"info", L"7", L"late"}}, "3|", "", true},
        {L"n-uninstall", L"uninstall", {{L"finished", L"info", L"8", L"gone"}}, "2|", "2/0/8/gone", true},
        // A critical error of anything but a remote installation keeps the account.
        {L"n-repair", L"repair", {{L"running", L"critical", L"9", L"broken"}}, "3|", "1/3/9/broken", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.task));
        AddRunning(c.task, c.command);
        // Traces of the earlier cases stay in the list, and "n-install" already leaves a deletion
        // there. Only the lines after this point say whether the present case deleted the account.
        std::size_t const before = m_trace->Lines().size();
        EXPECT_FALSE(Send(kItemAgentA, Body(c.task, c.notices)));
        std::string const state = ItemState(c.task);
        EXPECT_EQ(c.state, state.substr(0, 2));
        if (c.state[0] == '3') {
            // The failure names the critical notification's text.
            EXPECT_NE(std::string::npos, state.find(Narrow(c.notices.front().description))) << state;
        }
        // "n-install" leaves its history empty in the table and is checked against the text below.
        // Its rows keep status 2 from the phase "finished", although the critical level made the
        // item itself fail with 3.
        if (!c.history.empty()) {
            EXPECT_EQ(c.history, HistoryOf(c.task));
        } else {
            EXPECT_EQ("2/3/6/disk full;2/0/7/late", HistoryOf(c.task));
        }
        bool deleted = false;
        auto const lines = m_trace->Lines();
        for (std::size_t i = before; i < lines.size(); ++i)
            deleted = deleted || lines[i].second.find(L"Delete ZEM service: '" + kItemAgentA) != std::wstring::npos;
        // An installation that ends critically and an uninstall that finishes both remove the
        // agent's account; the updates and the failed repair leave it.
        EXPECT_EQ(c.deletes, deleted);
    }
    // The test's locator has no account services: the deletion only traces.
    EXPECT_TRUE(Traced(L"[`anonymous-namespace'::DeleteZemService] Agent account not deleted from storage! Error: "));
}

// Only the sender's own item counts, however the body names the task.
TEST_F(InstallNotifyTasks, ARequestForAnItemTheSenderDoesNotHaveChangesNothing)
{
    AddRunning(L"n-foreign", L"install");
    // In the case of the unknown level the first notice is good and would end the item as a
    // success. The item still runs afterwards and has no history, so the whole list must be read
    // before any of it is applied.
    struct Case {
        char const* what;
        std::wstring from, body;
    } const cases[] = {
        {"another agent's critical notice", kItemAgentB, Body(L"n-foreign", {{L"running", L"critical", L"1", L"x"}})},
        {"an unknown task", kItemAgentA, Body(L"n-nowhere", {{L"finished", L"info", L"1", L"x"}})},
        {"an unknown level", kItemAgentA, Body(L"n-foreign", {{L"finished", L"info", L"1", L"x"}, {L"finished", L"Info", L"2", L"y"}})},
        {"no context", kItemAgentA, L"<InstallCommandNotify><Notification/></InstallCommandNotify>"},
        {"no root", kItemAgentA, L"<InstallCommand context=\"n-foreign\"/>"},
        {"not XML", kItemAgentA, L"<InstallCommandNotify"},
    };
    // The cases share one item on purpose: a change made by an earlier case would show up in all
    // the later ones.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Send(c.from, c.body));
        EXPECT_EQ("1|", ItemState(L"n-foreign"));
        EXPECT_EQ("", HistoryOf(L"n-foreign"));
    }
    EXPECT_FALSE(Traced(L"Delete ZEM service"));
}

// An uninstall that the task already shows as ended deletes nothing again.
TEST_F(InstallNotifyTasks, AnEndedUninstallKeepsTheAccount)
{
    AddRunning(L"n-ended", L"uninstall");
    // Ends the item directly through the task manager, as another report would have done, so the
    // notification below arrives for an item that is already over. It is accepted without an
    // exception, but it neither changes the state nor starts the deletion.
    m_tasks->ItemSucceeded(L"n-ended", kItemAgentA);
    EXPECT_FALSE(Send(kItemAgentA, Body(L"n-ended", {{L"finished", L"info", L"1", L"again"}})));
    EXPECT_EQ("2|", ItemState(L"n-ended"));
    EXPECT_FALSE(Traced(L"Delete ZEM service"));
}

// The request for each command, as the agent receives it.
TEST_F(InstallNotifyTasks, TheTaskDocumentBecomesTheAgentsRequest)
{
    // Made up of the host name of this server in the model and the share name from the repository.
    // The package's folder is appended to it, followed by a closing backslash.
    std::wstring const source = L"\\\\srv1.alpha.test\\ZemRepository\\";
    // The second patch has Build before Version, so the values must be found by name and not by
    // position. The versions run downwards, which shows that Order follows the document: 65538
    // gets 1 and 65537 gets 2.
    std::wstring const patches = L"<PatchList><Patch><Version>65538</Version><Build>3</Build></Patch>"
                                 L"<Patch><Build>1</Build><Version>65537</Version></Patch></PatchList>";
    // In "c-update" the patch list stands beside Update in the task's document but inside it in
    // the request, between the source folder and the reboot timeout. The leaves are compared in
    // order, so a change in the order of the elements fails here.
    struct Case {
        std::wstring task, command, parameters;
        std::vector<std::wstring> leaves;
    } const cases[] = {
        {L"c-update", L"update",
         L"<Update><Version>327681</Version><Build>13107203</Build><RebootTimeout>600</RebootTimeout></Update>" + patches,
         {L"Update/SourceDir=" + source + L"install\\327681.13107203\\", L"Update/PatchList/Patch/Order=1",
          L"Update/PatchList/Patch/SourceDir=" + source + L"patch\\65538.3\\", L"Update/PatchList/Patch/Order=2",
          L"Update/PatchList/Patch/SourceDir=" + source + L"patch\\65537.1\\", L"Update/RebootTimeout=600"}},
        {L"c-plain", L"update", L"<Update><Version>1</Version><Build>2</Build></Update>",
         {L"Update/SourceDir=" + source + L"install\\1.2\\"}},
        {L"c-patch", L"installPatch", L"<InstallPatch>" + patches + L"</InstallPatch>",
         {L"InstallPatch/PatchList/Patch/Order=1", L"InstallPatch/PatchList/Patch/SourceDir=" + source + L"patch\\65538.3\\",
          L"InstallPatch/PatchList/Patch/Order=2", L"InstallPatch/PatchList/Patch/SourceDir=" + source + L"patch\\65537.1\\"}},
        {L"c-uninstall", L"uninstall", L"<Uninstall><RebootTimeout>600</RebootTimeout></Uninstall>",
         {L"Uninstall/RebootTimeout=600"}},
        {L"c-all", L"uninstallAllPatches", L"<UninstallAllPatches><RebootTimeout>5</RebootTimeout></UninstallAllPatches>",
         {L"UninstallAllPatches/RebootTimeout=5"}},
        {L"c-repair", L"repair", L"", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.task));
        AddRunning(c.task, c.command, c.parameters);
        CommandOutputs const out = RunCommand(c.task);
        EXPECT_FALSE(out.exception);
        // Has to stop the test, since the message is dereferenced below. The same goes for the
        // number of targets before front() and for the root before its attributes.
        ASSERT_TRUE(out.message);
        EXPECT_TRUE(out.write);
        EXPECT_EQ(1, out.balance);
        ASSERT_EQ(1u, out.targets.size());
        EXPECT_EQ(kItemAgentA, SmartPtr<Rix::CObjectKey>(out.targets.front())->GetInstanceID());
        EXPECT_EQ(L"InstallCommand", out.message->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument const body = ParseXml(out.message->GetBody());
        xml::pnode const root = body >> xml::node(L"/InstallCommand");
        ASSERT_TRUE(root.valid());
        EXPECT_EQ(c.command, root.get_checked_attribute(L"command").get_text().wstr());
        // The context carries the task's id to the agent, and the agent's notifications and its
        // result bring it back in their own context attribute. That is how they are matched to the
        // item.
        EXPECT_EQ(c.task, root.get_checked_attribute(L"context").get_text().wstr());
        std::vector<std::wstring> leaves;
        Leaves(root, L"", leaves);
        EXPECT_EQ(c.leaves, leaves);
        // Still running: the send step and the agent's answer decide.
        EXPECT_EQ("1|", ItemState(c.task));
    }
}

// Every refusal fails the item before anything is sent; an agent without a
// session waits.
TEST_F(InstallNotifyTasks, ACommandThatCannotGoToTheAgentFailsOrWaits)
{
    // The last two fields may be left out: the share then has its usual name, and an empty path
    // makes the loop below use the plain folder "install\9.1".
    struct Case {
        std::wstring task, command, parameters, object;
        std::wstring argument; // the refusal's argument name; empty: the item waits
        std::wstring share = L"ZemRepository";
        std::wstring path;     // the package's folder as the repository gives it
    } const cases[] = {
        {L"f-nopatch", L"installPatch", L"<InstallPatch/>", kItemAgentA, L"PatchList/Patch"},
        {L"f-other", L"repair", L"", kItemAgentC, kItemAgentC},
        {L"f-up", L"update", L"<Update><Version>9</Version><Build>1</Build></Update>", kItemAgentA, L"PackagePath",
         L"ZemRepository", L"install\\..\\..\\Windows"},
        {L"f-drive", L"update", L"<Update><Version>9</Version><Build>1</Build></Update>", kItemAgentA, L"PackagePath",
         L"ZemRepository", L"C:\\Windows"},
        {L"f-edge", L"update", L"<Update><Version>9</Version><Build>1</Build></Update>", kItemAgentA, L"PackagePath",
         L"ZemRepository", L"install\\9.1\\"},
        {L"f-share", L"update", L"<Update><Version>9</Version><Build>1</Build></Update>", kItemAgentA, L"ShareName",
         L"Zem\\Repository"},
        {L"f-absent", L"update", L"<Update><Version>9</Version></Update>", kItemAgentA, L""},
        {L"f-number", L"update", L"<Update><Version>-1</Version><Build>1</Build></Update>", kItemAgentA, L""},
        {L"f-nosession", L"update", L"<Update><Version>9</Version><Build>1</Build></Update>", kItemAgentB, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.task));
        // The repository lives for the whole test, so both settings are made anew for each case;
        // otherwise the bad share of "f-share" would also spoil the cases after it.
        m_repository->SetShare(c.share);
        m_repository->SetPath(9, c.path.empty() ? L"install\\9.1" : c.path);
        AddRunning(c.task, c.command, c.parameters, c.object);
        CommandOutputs const out = RunCommand(c.task);
        EXPECT_FALSE(out.message);
        EXPECT_TRUE(out.targets.empty());
        // Decided by the agent and not by an empty argument: "f-absent" and "f-number" name no
        // argument either, yet they fail.
        bool const waits = c.object == kItemAgentB;
        // A refusal asks for the record to be written and hands over its exception, though there
        // is no message to send. An item that waits does neither and goes back to status 0, from
        // where a later pass can hand it out again.
        EXPECT_EQ(!waits, out.write);
        EXPECT_EQ(!waits, static_cast<bool>(out.exception));
        EXPECT_EQ(waits ? "0|" : "3|", ItemState(c.task).substr(0, 2));
        if (out.exception && !c.argument.empty()) {
            EXPECT_EQ(c.argument, Named(out.exception->GetException(), qe::Guard::Param_ArgumentName));
        }
    }
    EXPECT_TRUE(Traced(L"Computer [" + kItemAgentB + L"] not ready for [update] command in task [f-nosession]."));
}

// A run after the agent took the command never sends again: it waits while
// the agent is known, connected or not (an uninstall's agent answers
// "postponed" and reboots), and fails once the agent is gone.
TEST_F(InstallNotifyTasks, ARepeatedRunWaitsOrFailsButNeverSendsAgain)
{
    // The rows with a removed agent have to stay at the end. Agent B is not put back into the
    // model, so a row placed after them that expects B to be known would fail.
    struct Case {
        std::wstring task, command, object;
        bool gone; // the agent left the model after it took the command
        bool waits;
    } const cases[] = {
        {L"p-update", L"update", kItemAgentA, false, true},
        {L"p-offline", L"repair", kItemAgentB, false, true},
        {L"p-uninstall", L"uninstall", kItemAgentA, false, true},
        {L"p-between", L"uninstall", kItemAgentB, false, true},
        {L"p-gone", L"uninstall", kItemAgentB, true, false},
        {L"p-gone-update", L"update", kItemAgentB, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.task));
        AddRunning(c.task, c.command, L"", c.object);
        // Stands in for a first run that went through: "1" is the context the completion step
        // leaves on an item whose agent answered "postponed". The activity tells a repeated run
        // from a first one by it.
        m_executor->Of(c.task)->SetContext(L"1");
        if (c.gone)
            RemoveAgent(c.object);
        CommandOutputs const out = RunCommand(c.task);
        EXPECT_FALSE(out.message);
        // A known agent gives no exception even without a session, as with "p-offline". Only an
        // agent missing from the model turns the repeated run into a failure, with status 3
        // instead of 1.
        EXPECT_EQ(!c.waits, static_cast<bool>(out.exception));
        // A command the agent took stays running while it waits.
        EXPECT_EQ(c.waits ? "1|" : "3|", ItemState(c.task).substr(0, 2));
        EXPECT_EQ(c.waits, Traced(L"Computer [" + c.object + L"] not ready for [" + c.command + L"] command in task [" +
                                  c.task + L"]."));
    }
}

// The start record: 518, 525 for an uninstall, the failure 520 with its text.
TEST_F(InstallNotifyTasks, TheStartRecordNamesTheAgentTheVersionAndTheTask)
{
    // The expected texts split each number into its upper and lower 16 bits: 327681 is 5 * 65536 +
    // 1, thus "5.1", and 13107203 is 200 * 65536 + 3, thus "200.3". An uninstall has no version in
    // its document and shows "-".
    AddRunning(L"s-update", L"update", L"<Update><Version>327681</Version><Build>13107203</Build></Update>");
    AddRunning(L"s-uninstall", L"uninstall");
    // "s-update" appears twice with the same item. The exception handed to the activity is all
    // that differs, so it alone turns 518 into 520.
    struct Case {
        std::wstring task;
        bool failed;
        std::uint32_t code;
        std::wstring version;
    } const cases[] = {
        {L"s-update", false, 518, L"5.1.200.3"},
        {L"s-uninstall", false, 525, L"-"},
        {L"s-update", true, 520, L"5.1.200.3"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        StartRecord activity;
        activity.SetValue(StartRecord::m_dpContext, _value_t(m_executor->Of(c.task)));
        if (c.failed)
            activity.SetValue(StartRecord::m_dpException,
                              _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(
                                  EGeneric(named_value(qe::Guard::Param_ExceptionText, std::wstring(L"boom")))))));
        activity.Run(m_provider);
        EXPECT_EQ(kOwnSession, activity.GetValue(StartRecord::m_dpClientSessionId).as_wstring());
        SmartPtr<Record> const record =
            value_cast<SmartPtr<Record>>(activity.GetValue(StartRecord::m_dpSessionActionInfo));
        ASSERT_TRUE(record);
        EXPECT_EQ(c.code, record->eventCode);
        std::vector<std::wstring> const parameters(record->parameters.begin(), record->parameters.end());
        // Host name, agent id, version and task id are common to all these records; a failure adds
        // a fifth parameter. The first four are compared as a range, so the size has to be right
        // before that range is formed.
        ASSERT_EQ(c.failed ? 5u : 4u, parameters.size());
        // The extra parentheses keep the commas of the initializer list from being taken as
        // separators of the macro's arguments.
        EXPECT_EQ((std::vector<std::wstring>{L"pc1101.alpha.test", kItemAgentA, c.version, c.task}),
                  std::vector<std::wstring>(parameters.begin(), parameters.begin() + 4));
    }
}

// What the agent's direct answer does to its item.
TEST_F(InstallNotifyTasks, TheAgentsAnswerSettlesTheItemForNow)
{
    // This is the agent's own refusal, which arrives as a reply, so RunComplete puts it into the
    // reply slot. It ends the item as failed, with the agent's text in the result.
    SmartPtr<SmartPtrObj> const refused(velix::messaging::CreateExceptionMessage(
        velix::messaging::GetMessageDefaultVersion(),
        EGeneric(named_value(qe::Guard::Param_ExceptionText, std::wstring(L"disk full")))));
    // This is a failure to get an answer and goes into the exception slot. The item returns to
    // waiting with status 0, where a refusal by the agent would have ended it.
    SmartPtr<SmartPtrObj> const lost(new qe::CExceptionHolder(EGeneric(named_value("Text", std::string("timed out")))));
    // Only "postponed" leaves a context here, the "1" that keeps a later run from sending again.
    // "Completed" with a capital is not "completed" and fails the item, and so do a reply with
    // another root and a second record beside the first.
    struct Case {
        std::wstring task, command;
        std::vector<SmartPtr<SmartPtrObj>> answers;
        std::string state, context, failure;
    } const cases[] = {
        {L"a-none", L"update", {SmartPtr<SmartPtrObj>()}, "0|", "", ""},
        {L"a-lost", L"update", {lost}, "0|", "", ""},
        {L"a-refused", L"update", {refused}, "3|", "", "disk full"},
        {L"a-done", L"update", {Answer(L"<InstallCommand.Response result=\"completed\"/>")}, "2|", "", ""},
        {L"a-later", L"repair", {Answer(L"<InstallCommand.Response result=\"postponed\"/>")}, "1|", "1", ""},
        {L"a-case", L"update", {Answer(L"<InstallCommand.Response result=\"Completed\"/>")}, "3|", "",
         "neither"},
        {L"a-root", L"update", {Answer(L"<Response result=\"completed\"/>")}, "3|", "", "InstallCommand.Response"},
        {L"a-two", L"update",
         {Answer(L"<InstallCommand.Response result=\"completed\"/>"),
          Answer(L"<InstallCommand.Response result=\"completed\"/>")},
         "3|", "", "exactly one"},
        {L"a-gone", L"uninstall", {Answer(L"<InstallCommand.Response result=\"completed\"/>")}, "3|", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.task));
        AddRunning(c.task, c.command);
        RunComplete(c.task, c.answers);
        std::string const state = ItemState(c.task);
        EXPECT_EQ(c.state, state.substr(0, 2));
        // Checked for the failed items too: they must not keep the mark of a command that the
        // agent took.
        EXPECT_EQ(c.context, ContextOf(c.task));
        if (!c.failure.empty()) {
            EXPECT_NE(std::string::npos, state.find(c.failure)) << state;
        }
    }
    // The uninstall above had no session in the manager: it failed, and no
    // handler waits for a close.
    EXPECT_TRUE(m_journal->Calls().empty());
}

// "completed" to an uninstall: the item ends when the agent's session closes.
TEST_F(InstallNotifyTasks, AnUninstallEndsWhenTheAgentsSessionCloses)
{
    // The session has to be attached before the agent's answer is handled, because the completion
    // step looks for it in the manager. Without one the same answer fails the item, as "a-gone"
    // shows above.
    SmartPtr<velix::network::ISession> const session = OpenSessionA();
    ASSERT_TRUE(session);
    AddRunning(L"u-open", L"uninstall");
    RunComplete(L"u-open", {Answer(L"<InstallCommand.Response result=\"completed\"/>")});
    // In contrast to an update, "completed" does not end an uninstall yet. The item keeps running,
    // and its context is set so that a further run does not send the command again.
    EXPECT_EQ("1|", ItemState(L"u-open"));
    EXPECT_EQ("1", ContextOf(L"u-open"));
    EXPECT_TRUE(m_journal->Calls().empty());

    // The state is read on the next line without any waiting, so the handler must have done its
    // work by the time this call returns. The test relies on the close being handled on the
    // calling thread.
    session->MarkClosed();
    EXPECT_EQ("2|", ItemState(L"u-open"));
    EXPECT_EQ((std::vector<std::wstring>{L"action " + kOwnSession + L" 526/526/0 [pc1101.alpha.test] [" + kItemAgentA +
                                         L"] [-] [u-open]"}),
              m_journal->Calls());
    EXPECT_TRUE(Traced(L"Deleting client " + kItemAgentA));
    // The test has no account services: the removal was tried and traced.
    EXPECT_TRUE(Traced(L"[`anonymous-namespace'::DeleteZemService] Agent account not deleted from storage! Error: "));
}

// An item that ended before the close is left as it is.
TEST_F(InstallNotifyTasks, AnUninstallCanceledBeforeTheCloseDeletesNothing)
{
    SmartPtr<velix::network::ISession> const session = OpenSessionA();
    ASSERT_TRUE(session);
    AddRunning(L"u-cancel", L"uninstall");
    RunComplete(L"u-cancel", {Answer(L"<InstallCommand.Response result=\"completed\"/>")});
    // Comes after the completion step, so the handler is already waiting for the close. It is not
    // withdrawn by the cancellation: it still runs, finds the item ended and leaves the account
    // and the journal alone.
    m_tasks->CancelTaskItem(L"S-1-5-21-70-71-72-500", L"u-cancel", kItemAgentA, L"no longer needed");
    session->MarkClosed();
    EXPECT_EQ("4|", ItemState(L"u-cancel").substr(0, 2));
    EXPECT_TRUE(m_journal->Calls().empty());
    EXPECT_TRUE(Traced(L"[`anonymous-namespace'::CTaskCompleteFunctor::OnSessionClosed]  Task canceled or ended\n"));
    EXPECT_FALSE(Traced(L"Agent account not deleted"));
}

// The session's close and the agent's result for the same item on two
// threads at once: the item ends once, as a success.
TEST_F(InstallNotifyTasks, TheCloseRacingTheResultEndsTheItemOnce)
{
    SmartPtr<velix::network::ISession> const session = OpenSessionA();
    ASSERT_TRUE(session);
    AddRunning(L"u-race", L"uninstall");
    RunComplete(L"u-race", {Answer(L"<InstallCommand.Response result=\"completed\"/>")});
    // Between this line and the join there must be no ASSERT or other early return, because
    // destroying a thread that can still be joined terminates the program. The join also keeps the
    // captured session alive for long enough.
    std::thread closer([&] { session->MarkClosed(); });
    SendResult(kItemAgentA, L"<InstallCommandResult context=\"u-race\" result=\"true\"/>");
    closer.join();
    EXPECT_EQ("2|", ItemState(L"u-race"));
    // Either side may win. If the close does, its handler writes one journal entry; if the agent's
    // result does, there is none, since SendResult only returns its record as an output. Two
    // entries would mean that the item ended twice.
    EXPECT_LE(m_journal->Calls().size(), 1u);
}

// A postponed uninstall across a gap in the agent's sessions (its reboot):
// the run in the gap waits, and the agent's later result ends the item as
// the success it reports.
TEST_F(InstallNotifyTasks, APostponedUninstallWaitsThroughTheAgentsRebootForItsResult)
{
    AddRunning(L"g-uninstall", L"uninstall");
    RunComplete(L"g-uninstall", {Answer(L"<InstallCommand.Response result=\"postponed\"/>")});
    ASSERT_EQ("1", ContextOf(L"g-uninstall"));
    // Removes just the session and keeps the agent in the model. That is the difference between an
    // agent that is rebooting, for which the run waits, and one that is gone, for which it would
    // fail.
    m_rix->Delete(SessionKey(kItemAgentA), nullptr);
    CommandOutputs const rerun = RunCommand(L"g-uninstall");
    EXPECT_FALSE(rerun.exception);
    EXPECT_FALSE(rerun.write);
    EXPECT_FALSE(rerun.message);
    EXPECT_EQ("1|", ItemState(L"g-uninstall"));

    // The agent's session is still missing from the model here, so taking the result depends on
    // the item and its sender and not on a session being present.
    Outputs const result = SendResult(kItemAgentA, L"<InstallCommandResult context=\"g-uninstall\" result=\"true\"/>");
    EXPECT_FALSE(result.exception);
    EXPECT_EQ("2|", ItemState(L"g-uninstall"));
    ASSERT_TRUE(result.record);
    EXPECT_EQ(526u, result.record->eventCode);
}

// The integrity list of a slow directory: while a removal waits, the rest
// of the server goes on (the test's "meanwhile"); then the removal fails.
class CSlowIntegrity final : public VelixServer::ICheckIntegrityService {
public:
    explicit CSlowIntegrity(std::function<void()> meanwhile) : m_meanwhile(std::move(meanwhile)) {}
    void AddComputer(qe::CSid const&) override { NotInTheTest("AddComputer"); }
    // Runs the callback on the caller's own thread, in the middle of the account's removal, and
    // throws afterwards. The removal thus fails at its first step, however well the callback went.
    void RemoveComputer(qe::CSid const&) override
    {
        m_meanwhile();
        throw EGeneric(named_value(qe::Guard::Param_ExceptionText, std::wstring(L"the directory is busy")));
    }
    void Dispose() override {}

private:
    std::function<void()> const m_meanwhile;
};

// Never reached: the integrity list's removal comes first and fails.
class CUnusedPenlark final : public Tiberan::IPenlarkService {
public:
    // Registered only so that the deletion can find the service. Any call ends in NotInTheTest,
    // which also shows when the order of the deletion's steps changes.
    void AddComputer(std::wstring const&, std::wstring const&) override { NotInTheTest("AddComputer"); }
    void RemoveComputer(std::wstring const&) override { NotInTheTest("RemoveComputer"); }
    bool IsConfigurationChanged() override { NotInTheTest("IsConfigurationChanged"); }
    bool IsUserSyncAllowed() override { NotInTheTest("IsUserSyncAllowed"); }
    std::wstring GetComputerName(std::wstring const&) override { NotInTheTest("GetComputerName"); }
    std::wstring GetConfiguration(std::vector<std::wstring> const&) override { NotInTheTest("GetConfiguration"); }
    void UpdateConfiguration(std::wstring const&) override { NotInTheTest("UpdateConfiguration"); }
    void RemoveItem(std::wstring const&) override { NotInTheTest("RemoveItem"); }
    void AllowUserSync(bool) override { NotInTheTest("AllowUserSync"); }
    void CreateAdministrator(std::wstring const&, qe::SecureBuf<wchar_t> const&) override
    {
        NotInTheTest("CreateAdministrator");
    }
    void RemoveComputerByName(std::wstring const&) override { NotInTheTest("RemoveComputerByName"); }
    void MoveComputer(std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        NotInTheTest("MoveComputer");
    }
    std::wstring GetLogTemplates() override { NotInTheTest("GetLogTemplates"); }
    void Dispose() override {}
};
class CUnusedServerObjects final : public VelixServer::IVtServerObjectsService {
public:
    // These two answer with an empty pointer instead of NotInTheTest, so the deletion may ask for
    // the objects without failing the test.
    std::shared_ptr<Yarrick2::IVtServerObjects> GetServerObjectsForKeys() override { return {}; }
    std::shared_ptr<Yarrick2::IVtServerObjects> GetServerObjects() override { return {}; }
    void Dispose() override {}
};

// "completed" to an uninstall, and a slow directory while the closed
// session's handler removes the account: meanwhile the directory's reload
// drops the agent from the model and a run of the item, under way, meets it
// gone. The item ends once, as the success the agent reported, the journal
// names the agent's host, and the run that came too late reports nothing.
TEST_F(InstallNotifyTasks, AnUninstallEndsAsDoneWhileItsAccountIsSlowToGo)
{
    CommandOutputs meanwhile;
    bool ran = false;
    // The callback holds references to locals of this test and must not run after the test body
    // returns. It enters the model and the command activity from within the close handler, so a
    // lock held across the removal that those also need would block here. With the two services
    // below registered, the deletion gets as far as the removal, while in the other tests it stops
    // before.
    m_locator->Add(typeid(VelixServer::ICheckIntegrityService), SmartPtr<qe::IService>(new CSlowIntegrity([&] {
                       RemoveAgent(kItemAgentA);
                       meanwhile = RunCommand(L"u-slow");
                       ran = true;
                   })));
    m_locator->Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(new CUnusedPenlark));
    m_locator->Add(typeid(VelixServer::IVtServerObjectsService), SmartPtr<qe::IService>(new CUnusedServerObjects));
    SmartPtr<velix::network::ISession> const session = OpenSessionA();
    ASSERT_TRUE(session);
    AddRunning(L"u-slow", L"uninstall");
    RunComplete(L"u-slow", {Answer(L"<InstallCommand.Response result=\"completed\"/>")});
    ASSERT_EQ("1", ContextOf(L"u-slow"));

    // The agent's close: its session leaves the model, then the channel closes.
    m_rix->Delete(SessionKey(kItemAgentA), nullptr);
    // The callback runs inside this call, so the agent leaves the model and the item is run again
    // before the close is fully handled.
    session->MarkClosed();
    // Without this the checks on "meanwhile" would pass on its defaults even if the removal had
    // never been reached.
    ASSERT_TRUE(ran);
    EXPECT_EQ("2|", ItemState(L"u-slow"));
    // In the test of repeated runs, a marked item whose agent is gone fails. Here the same
    // situation must give nothing, which requires the handler to settle the item before it starts
    // on the account.
    EXPECT_FALSE(meanwhile.exception);
    EXPECT_FALSE(meanwhile.write);
    // The host name is still known although the agent has left the model by now, so it has to be
    // taken from there before the removal begins.
    EXPECT_EQ((std::vector<std::wstring>{L"action " + kOwnSession + L" 526/526/0 [pc1101.alpha.test] [" + kItemAgentA +
                                         L"] [-] [u-slow]"}),
              m_journal->Calls());
    // The failed removal is traced and nothing more: the item remains a success with status 2.
    EXPECT_TRUE(Traced(L"Error occurred while delete service account [" + kItemAgentA + L"] from storage"));
}

// The agent's own error, as its exception reply's body carries it.
std::wstring AgentError(std::wstring const& text)
{
    // Builds the error with the same messaging functions that make a real exception reply, so the
    // test follows their format and has no copy of it to maintain.
    EGeneric const error(named_value(qe::Guard::Param_ExceptionText, text));
    return velix::messaging::CreateExceptionMessage(velix::messaging::GetMessageDefaultVersion(), error)->GetBody();
}

std::wstring ResultBody(std::wstring const& task, std::wstring const& result, std::wstring const& inner = L"")
{
    // The inner part is placed as raw XML and the result goes in unchanged, which lets a test send
    // values such as "True" that differ only in case.
    return L"<InstallCommandResult context=\"" + task + L"\" result=\"" + result + L"\">" + inner +
           L"</InstallCommandResult>";
}

// "true" and nothing else succeeds; the record is the end's or the failure's.
TEST_F(InstallNotifyTasks, TheAgentsResultEndsItsItemWithTheJournalRecordOfTheEnd)
{
    std::wstring const update = L"<Update><Version>327681</Version><Build>13107203</Build></Update>";
    // An uninstall and the removal of all patches share the code 526, and each failure has 520
    // whatever the command. "r-case" sends "True", which counts as a failure, so it brings an
    // agent's error like "r-failed".
    struct Case {
        std::wstring task, command, parameters, result, inner;
        std::string state;
        std::uint32_t code;
        std::wstring version;
    } const cases[] = {
        {L"r-update", L"update", update, L"true", L"", "2|", 519, L"5.1.200.3"},
        {L"r-uninstall", L"uninstall", L"", L"true", L"", "2|", 526, L"-"},
        {L"r-patches", L"uninstallAllPatches", L"", L"true", L"", "2|", 526, L"-"},
        {L"r-failed", L"update", update, L"false", AgentError(L"MSI 1603"), "3|", 520, L"5.1.200.3"},
        {L"r-case", L"repair", L"", L"True", AgentError(L"not quite"), "3|", 520, L"-"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Narrow(c.task));
        AddRunning(c.task, c.command, c.parameters);
        Outputs const out = SendResult(kItemAgentA, ResultBody(c.task, c.result, c.inner));
        EXPECT_EQ(c.state, ItemState(c.task).substr(0, 2));
        ASSERT_TRUE(out.record);
        EXPECT_EQ(c.code, out.record->eventCode);
        EXPECT_EQ(c.code, out.record->messageTemplate);
        // The record's result is 1 for a failure and 0 for a success. A failure also has the fifth
        // parameter, and so the size checked below differs.
        EXPECT_EQ(c.code == 520 ? 1u : 0u, out.record->result);
        std::vector<std::wstring> const parameters(out.record->parameters.begin(), out.record->parameters.end());
        ASSERT_EQ(c.code == 520 ? 5u : 4u, parameters.size());
        EXPECT_EQ((std::vector<std::wstring>{L"pc1101.alpha.test", kItemAgentA, c.version, c.task}),
                  std::vector<std::wstring>(parameters.begin(), parameters.begin() + 4));
        EXPECT_EQ(kOwnSession, out.session);
        // A reported failure gives the record and the exception together. The exception is the
        // agent's own, which is why its text is compared with the one parsed back from the body
        // that was sent.
        EXPECT_EQ(c.code == 520, static_cast<bool>(out.exception));
        if (out.exception) {
            EXPECT_EQ(Named(velix::messaging::ParseMessageExceptionFromXml(c.inner), qe::Guard::Param_ExceptionText),
                      Named(out.exception->GetException(), qe::Guard::Param_ExceptionText));
        }
    }
}

// A failure without the agent's error still ends the item; a request that
// is not the sender's own leaves every item as it was.
TEST_F(InstallNotifyTasks, AResultThatCannotBeReadOrIsNotTheSendersChangesOnlyItsOwnItem)
{
    AddRunning(L"r-bare", L"update");
    // "false" without an error inside is the sender's own item but an incomplete report. The item
    // ends as failed, its text mentions the missing Exception, and there is neither a journal
    // record nor a session id.
    Outputs const bare = SendResult(kItemAgentA, ResultBody(L"r-bare", L"false"));
    EXPECT_EQ("3|", ItemState(L"r-bare").substr(0, 2));
    EXPECT_NE(std::string::npos, ItemState(L"r-bare").find("Exception")) << ItemState(L"r-bare");
    EXPECT_FALSE(bare.record);
    EXPECT_TRUE(bare.session.empty());

    AddRunning(L"r-other", L"install");
    // "no result" differs from the bare failure above: without the attribute nothing says how the
    // installation ended, so the request is refused and even the sender's own item goes on
    // running.
    struct Case {
        char const* what;
        std::wstring from, body;
    } const cases[] = {
        {"another agent's success", kItemAgentB, ResultBody(L"r-other", L"true")},
        {"another agent's failure", kItemAgentB, ResultBody(L"r-other", L"false", AgentError(L"x"))},
        {"an unknown task", kItemAgentA, ResultBody(L"r-nowhere", L"true")},
        {"no result", kItemAgentA, L"<InstallCommandResult context=\"r-other\"/>"},
        {"no root", kItemAgentA, L"<InstallCommand context=\"r-other\" result=\"true\"/>"},
        {"not XML", kItemAgentA, L"<InstallCommandResult"},
    };
    // All cases work against the one item "r-other", which has to be running after each of them,
    // so an effect of an earlier case cannot stay hidden.
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Outputs const out = SendResult(c.from, c.body);
        EXPECT_TRUE(out.exception);
        EXPECT_FALSE(out.record);
        EXPECT_EQ("1|", ItemState(L"r-other"));
    }
}

} // namespace
