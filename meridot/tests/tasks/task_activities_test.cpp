// The task activities on the real task manager over a private PostgreSQL
// database (passes never run, so no item starts), with accounts encrypted
// by the openssl tool for the server's own certificate, decrypted by the
// real certificate service and sealed into the real encrypted-data store.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "dorvel/connection_manager.h"
#include "drumlet/runtime.h"
#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "log_schema.h"
#include "golden_files.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/message_ids.h"
#include "meridot/task_activities.h"
#include "meridot_test_support.h"
#include "outside_tools.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/session.h"
#include "runtime_outputs.h"
#include "saffen/rix_service.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "saffen/zem_task.h"
#include "quornel/message_headers.h"
#include "server_info_fake.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/certificate_service.h"
#include "tiberan/gost_crypto_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CApplyZemTasksActivity;
using VelixServer::CApplyZemTasksErrorActivity;
using VelixServer::CGetZemTasksInfoActivity;
using VelixServer::CPrepareZemTaskEventActivity;
using VelixServer::CTaskManagerService;
using VelixServer::ITaskManagerService;
using VelixServer::ITrackingService;
using Record = SmartPtr<ITrackingService::CSessionActionInfo>;
namespace msg = VelixServer::msg;

// Shared by the session node that SetUp inserts into m_rix, by the requests and by the SessionId
// input of the workflows. The user name and SID below reach the journal through that node, as the
// requests carry neither.
std::wstring const kSession = L"{7A5C0000-0000-4000-8000-00000000A001}";
std::wstring const kUserSid = L"S-1-5-21-71-72-73-500";
std::wstring const kUserName = L"ALPHA\\admin";
std::wstring const kCertificate = L"Brelmont Certificate Crypt";
// 2026-03-01 10:00:00 UTC.
constexpr long long kNow = 1772359200LL;

// Runs the command through the system shell with both output streams dropped. 0 means success; a
// failure shows as a nonzero status without the tool's own message.
int Shell(std::string const& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Puts the server's temporary folder at C:\tmp\, which is /c/tmp under the test's machine root,
// the folder that TempFiles lists.
class CTaskServerInfo : public CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return L"C:\\tmp\\"; }
};

// No pass runs in these tests: an item handed out is a fault.
class CNoExecutor : public Halcyra::IZemTaskExecutorService {
public:
    void Execute(SmartPtr<Halcyra::IZemTaskContext>, std::uint32_t) override { NotInTheTest("an item run"); }
};

std::string Utf8(std::wstring const& text) { return quornel_test::Utf8(text); }

// Puts real services around the four activities. Two locators are in play: m_taskLocator holds
// what the task manager is built over (pool, executor, store), while the runtime holds what the
// activities look up; the store object is in both. Tests go in through Apply, List or RunToEnd and
// check the outcome through TaskRows, Identity, the journal and the trace. A test that edits the
// tables with Sql calls StartTasks before its next request, so that the service works from the
// edited rows.
class TaskActivities : public MeridotRuntime {
protected:
    // One database serves the whole suite, so rows outlive a test and SetUp has to delete them.
    static void SetUpTestSuite() { s_db = std::make_unique<dorvel_test::LogSchemaDatabase>(); }
    static void TearDownTestSuite() { s_db.reset(); }

    void SetUp() override
    {
        MeridotRuntime::SetUp();
        // Attachments are written to out, Receive is given in, and the list document lands in tmp.
        for (char const* folder : {"/c/in", "/c/out", "/c/tmp"})
            std::filesystem::create_directories(m_root.Path() + folder);
        // History and items go before the tasks whose ids they carry.
        Sql("delete from dbo.taskhistory; delete from dbo.taskitems; delete from dbo.task;");

        testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_taskLocator, 2, dbc::ServerTypeMSSQL, as_wstring(cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), as_wstring(cluster.SocketFolder()),
                                              as_wstring(s_db->Name()));
        m_pool->Connect();
        m_taskLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_taskLocator->Add(typeid(Halcyra::IZemTaskExecutorService), SmartPtr<qe::IService>(new CNoExecutor));
        m_taskLocator->Add(typeid(VelixServer::IStorageEncryptedDataService), SmartPtr<qe::IService>(m_storage));
        // Comes after the three Add calls, because the task manager is built over m_taskLocator
        // and started at once, so the pool, executor and store have to be there.
        StartTasks();

        m_certificates->CreateCertificate(kCertificate, L"Brelmont Ltd.", L"", 3);
        // The certificate comes out in DER form and openssl converts it to PEM, the file that
        // Encrypted names as recipient. The same m_certificates object is registered with the
        // runtime below, so what openssl encrypts here can be decrypted by the activity.
        quornel_test::WriteFile(Path("server.der"), Bytes(m_certificates->GetCertificate(kCertificate)));
        ASSERT_EQ(0, Shell("openssl x509 -inform DER -in " + Path("server.der") + " -out " + Path("server.pem")));

        // The runtime's own trace service gives way to m_trace, so that a test can read the lines
        // the activities write.
        runtime->RemoveService(typeid(qe::ITraceService));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_info));
        runtime->AddService(typeid(Tiberan::ICertificateService), SmartPtr<qe::IService>(m_certificates));
        runtime->AddService(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(m_crypto));
        runtime->AddService(typeid(VelixServer::IStorageEncryptedDataService), SmartPtr<qe::IService>(m_storage));
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                               L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(CGetZemTasksInfoActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CGetZemTasksInfoActivity>));
        activities->Add(CApplyZemTasksActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CApplyZemTasksActivity>));
        activities->Add(CApplyZemTasksErrorActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CApplyZemTasksErrorActivity>));
        activities->Add(CPrepareZemTaskEventActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CPrepareZemTaskEventActivity>));
        using drumlet_test::Node;
        // Each schema is a single activity, so the schema name picks the activity and the outputs
        // of a run are its own.
        AddSchema(L"list", Node(CGetZemTasksInfoActivity::m_name));
        AddSchema(L"apply", Node(CApplyZemTasksActivity::m_name));
        AddSchema(L"refused", Node(CApplyZemTasksErrorActivity::m_name));
        AddSchema(L"event", Node(CPrepareZemTaskEventActivity::m_name));

        // The session is given a console key, but no console node is inserted for it.
        // TheEventGoesToEveryConsole relies on that when it expects an empty key list in its round
        // without consoles.
        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"{CONSOLE}");
        SmartPtr<VelixServer::CSession> const session(
            new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", kSession)));
        session->SetUserName(kUserName);
        session->SetUserSid(kUserSid);
        SmartPtr<Rix::CRixObject> node(session);
        m_rix->Insert(node);
    }
    void TearDown() override
    {
        // The runtime goes first, as its activities use the services below. The task manager is
        // disposed before the locator it was built over is emptied, and the pool is disconnected
        // last.
        MeridotRuntime::TearDown();
        m_manager->Dispose();
        m_tasks->Dispose();
        m_taskLocator->RemoveAll();
        m_pool->Disconnect();
    }

    // A new service over what the database holds now.
    void StartTasks()
    {
        // m_tasks is null on the first call, from SetUp. Later calls stop the running service
        // before a second one works on the same rows.
        if (m_tasks)
            m_tasks->Dispose();
        CTaskManagerService::CScheduling scheduling;
        // The clock stands still at kNow, so a time taken from it is the same in each run and can
        // be held in a golden file. With manualPasses set and no pass asked for, an added item
        // stays idle until a request or Sql changes it.
        scheduling.clock = [] { return _time_t(kNow); };
        scheduling.manualPasses = true;
        m_tasks = SmartPtr<CTaskManagerService>(new CTaskManagerService(m_taskLocator, 4, 60, 600, scheduling));
        m_tasks->Start();
        // The registration is swapped along with the object, so activities run from here on find
        // the new service and not the disposed one.
        runtime->RemoveService(typeid(ITaskManagerService));
        runtime->AddService(typeid(ITaskManagerService), SmartPtr<qe::IService>(m_tasks));
    }

    // A failed statement is reported with its text but does not end the test. The trailing line
    // breaks of the output are cut, so a single value compares equal to a plain literal and a
    // query without rows to an empty string.
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(s_db->Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // "id:status:object/status,..." of every task, from the database.
    std::string TaskRows()
    {
        // The left join keeps a task without items, and coalesce turns its missing list into an
        // empty text, as in "{X}:2:". A task with two idle items reads
        // "{A2}:0:S-1-5-21-1-1001/0,S-1-5-21-1-1002/0". Tasks and items are both sorted, so the
        // text can be compared whole.
        return Sql("select t.task_id || ':' || t.status || ':' || coalesce(string_agg(i.object_id || '/' || i.status, "
                   "',' order by i.object_id), '') from dbo.task t left join dbo.taskitems i on i.task_id = t.task_id "
                   "group by t.task_id, t.status order by t.task_id");
    }

    std::string Path(std::string const& name) const { return m_root.Path() + "/" + name; }
    static std::string Bytes(std::vector<unsigned char> const& data) { return std::string(data.begin(), data.end()); }

    // What a console sends: the text as UTF-16LE, encrypted by openssl for
    // the server's certificate, in base64.
    std::string Encrypted(std::string const& plain)
    {
        // The names plain and cms are reused by each call, so the result is read back before
        // another call can overwrite it. The -binary option makes openssl take the bytes as they
        // are, without changing line endings, which matters for UTF-16 data.
        quornel_test::WriteFile(Path("plain"), plain);
        EXPECT_EQ(0, Shell("openssl cms -encrypt -binary -aes256 -outform DER -in " + Path("plain") + " -out " +
                           Path("cms") + " -recip " + Path("server.pem") +
                           " -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256"));
        std::string const der = quornel_test::ReadFile(Path("cms"));
        return qe::base64::Encode(std::vector<unsigned char>(der.begin(), der.end()));
    }
    // Turns the text into its bytes first. Encrypted takes raw bytes, so that a test can also pass
    // an odd number of them, which no UTF-16 text would give.
    std::string EncryptedText(std::wstring const& text)
    {
        std::vector<unsigned char> const bytes = as_blob(text);
        return Encrypted(std::string(bytes.begin(), bytes.end()));
    }

    // Composes the message as the console would and passes it through Receive, so the activity
    // gets a received message and not the composed one. A null attachment gives a message with a
    // body alone.
    SmartPtr<messaging::IMessage> Request(std::wstring const& action, std::wstring const& body,
                                          std::string const* attachment)
    {
        meridot_test::Request request;
        request.action = action;
        request.sessionId = kSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"console.alpha.test";
        request.fromId = L"{CONSOLE}";
        request.body = body;
        SmartPtr<messaging::IMessage> const composed = Compose(request);
        if (attachment) {
            // m_files gives each attachment a fresh name, so a later request does not overwrite
            // the file of an earlier one. The file is written by its host path and opened by its
            // Windows path: a0 under /c/out is C:\out\a0.
            std::string const name = "a" + std::to_string(m_files++);
            quornel_test::WriteFile(m_root.Path() + "/c/out/" + name, *attachment);
            composed->GetAttachments().Add(L"tasks", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                                                         L"C:\\out\\" + as_wstring(name))));
        }
        return Receive(composed, L"C:\\in\\");
    }

    // The body only refers to the document: its Reference text "tasks" is the name under which
    // Request attaches it. A refused list does not terminate the run. The error comes back in the
    // Exception output, so callers look at Held to tell success from refusal.
    drumlet_test::Ending Apply(std::string const& document)
    {
        drumlet_test::Ending const end = RunToEnd(
            L"apply", {{L"SessionId", _value_t(kSession)},
                       {L"InMessage", _value_t(Request(L"ApplyZemTasks",
                                                       L"<ApplyZemTasks><Reference>tasks</Reference></ApplyZemTasks>",
                                                       &document))}});
        EXPECT_FALSE(end.terminated) << Utf8(end.description);
        return end;
    }

    // Passes no SessionId and no attachment, unlike Apply. The document itself is not in the
    // outputs, only its path, under ResponseFile.
    drumlet_test::Ending List()
    {
        drumlet_test::Ending const end =
            RunToEnd(L"list", {{L"Message", _value_t(Request(L"GetZemTasksInfo", L"<GetZemTasksInfo/>", nullptr))}});
        EXPECT_FALSE(end.terminated) << Utf8(end.description);
        return end;
    }

    // Takes the output in several forms: absent or without a value gives no records, a container
    // gives one for each element in order, and a lone record gives a list of one.
    static std::vector<Record> Journal(drumlet_test::Ending const& end)
    {
        std::vector<Record> records;
        auto const found = end.outputs.find(L"SessionActionInfo");
        if (found == end.outputs.end() || !found->second.has_value())
            return records;
        _value_t const& value = found->second;
        if (value.container()) {
            for (std::size_t i = 0; i < value.size(); ++i)
                records.push_back(value_cast<Record>(value[i]));
        } else {
            records.push_back(value_cast<Record>(value));
        }
        return records;
    }
    // "event|result|p1;p2;..." of each record.
    static std::vector<std::string> JournalText(drumlet_test::Ending const& end)
    {
        std::vector<std::string> lines;
        for (Record const& record : Journal(end)) {
            std::string line = std::to_string(record->eventCode) + "|" + std::to_string(record->result) + "|";
            // The separator goes before each parameter but the first, so an empty parameter keeps
            // its place: event 512, result 0 and the parameters a, empty and b give "512|0|a;;b".
            bool first = true;
            for (std::wstring const& parameter : record->parameters) {
                line += (first ? "" : ";") + Utf8(parameter);
                first = false;
            }
            lines.push_back(line);
        }
        return lines;
    }
    // Callers use the pointer as a flag: null means that the activity reported no error.
    static SmartPtr<qe::CExceptionHolder> Held(drumlet_test::Ending const& end)
    {
        return ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
    }

    // The identity stored under the name, as "domain|user|password"; "-" when none.
    std::string Identity(std::wstring const& name)
    {
        // An empty identity and a missing one read differently: a task added without an account
        // gives "||", while a name the store does not hold makes the retrieval throw and gives
        // "-". Another EGeneric from the retrieval would read "-" as well.
        try {
            qe::AuthIdentity const identity = VelixServer::CActivityHelper::RetrieveAuthIdentity(
                SmartPtr<Tiberan::IGostCryptoService>(m_crypto),
                SmartPtr<VelixServer::IStorageEncryptedDataService>(m_storage), name);
            qe::SecurePlainText<wchar_t> const plain = identity.SecuredPassword().GetPlainText();
            // A null Data is read as an empty password, since a wide string must not be built from
            // a null pointer.
            return Utf8(identity.DomainName()) + "|" + Utf8(identity.UserName()) + "|" +
                   Utf8(std::wstring(plain.Data() ? plain.Data() : L""));
        } catch (EGeneric const&) {
            return "-";
        }
    }

    // Counts lines, not hits within a line, over the whole trace of the test so far. To judge one
    // step, take the count before it and compare.
    std::size_t TraceCount(std::wstring const& text)
    {
        std::size_t count = 0;
        for (auto const& [category, line] : m_trace->Lines())
            count += line.find(text) != std::wstring::npos ? 1 : 0;
        return count;
    }

    std::vector<std::string> TempFiles()
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(m_root.Path() + "/c/tmp"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    static inline std::unique_ptr<dorvel_test::LogSchemaDatabase> s_db;
    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_taskLocator{new qe::CServiceLocator()};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<CTaskManagerService> m_tasks;
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CTaskServerInfo> m_info{new CTaskServerInfo};
    SmartPtr<Tiberan::CCertificateService> m_certificates{new Tiberan::CCertificateService(nullptr)};
    SmartPtr<Tiberan::CGostCryptoService> m_crypto{new Tiberan::CGostCryptoService()};
    SmartPtr<VelixServer::CStorageEncryptedDataService> m_storage{new VelixServer::CStorageEncryptedDataService()};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    int m_files = 0;
};

// An "add" element of the task list; the account attribute texts as given.
std::string AddTask(std::string const& id, std::vector<std::string> const& objects, std::string const& account = "",
                    std::string const& command = "<Invoke command=\"install\"><Install><Version>327681</Version><Build>655460</Build></Install></Invoke>")
{
    // The pieces are joined without escaping, so ids, objects and the account must already be
    // valid in XML. The id also forms the name: {F1} gives "Install {F1}", which the journal and
    // trace checks look for.
    std::string text = "<Task action=\"add\" id=\"" + id + "\" name=\"Install " + id +
                       "\" category=\"install\" description=\"d " + id + "\">" + command + "<TaskItems>";
    for (auto const& object : objects)
        text += "<TaskItem objectId=\"" + object + "\" name=\"pc " + object + "\"/>";
    text += "</TaskItems>" + account + "</Task>";
    return text;
}

std::string Tasks(std::string const& inner) { return "<Tasks version=\"1.0\">" + inner + "</Tasks>"; }

} // namespace

// ---- the task list document

TEST(TaskNames, StatusesAndLevelsAndTheCodesOutsideThem)
{
    // 0 and 4 are the ends of the status names, 0 and 3 those of the levels. The cases below use 5
    // and 4, the first codes past each upper end.
    EXPECT_STREQ(L"idle", VelixServer::GetStatusName(0));
    EXPECT_STREQ(L"canceled", VelixServer::GetStatusName(4));
    EXPECT_EQ(L"information", VelixServer::GetLevel(0));
    EXPECT_EQ(L"critical", VelixServer::GetLevel(3));
    struct Case {
        std::function<void()> call;
        std::wstring argument, description;
    } const cases[] = {
        {[] { VelixServer::GetStatusName(5); }, L"status", L"Unknows status code"},
        {[] { VelixServer::GetLevel(4); }, L"Message Level", L"Unknows message level"},
    };
    for (Case const& c : cases) {
        try {
            c.call();
            // Reached only if the call returns; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (EGeneric const& e) {
            EXPECT_EQ(c.argument, e.get_value(qe::Guard::Param_ArgumentName).as_wstring());
            EXPECT_EQ(c.description, e.get_value(qe::Guard::Param_Description).as_wstring());
        }
    }
}

// The document of tasks the real service holds, after the database was
// moved to each state as the agents' reports would move it, against the
// golden files; the file lives in the temporary folder and is listed for
// deletion.
TEST_F(TaskActivities, TheListDocumentOfEveryTaskState)
{
    // The text in adds goes through the activity, then sql changes the rows directly. Either may
    // be empty, and the golden file is the document expected after both.
    struct Case {
        char const* golden;
        std::string adds;
        std::string sql;
    } const cases[] = {
        {"tasks_empty.vttl", "", ""},
        {"tasks_completed.vttl", AddTask("{T1}", {"S-1-5-21-1-1001"}),
         // Items of a finished task are gone; the task stays.
         "update dbo.task set status = 2, date_running = '2026-03-01 10:00:00', date_ending = '2026-03-01 "
         "10:05:00.250'; delete from dbo.taskitems;"},
        {"tasks_idle_canceled_failed_history.vttl",
         AddTask("{T2}", {"S-1-5-21-1-1001", "S-1-5-21-1-1002", "S-1-5-21-1-1003"}),
         "update dbo.taskitems set status = 4, ending_sid = 'S-1-5-21-71-72-73-500', date_ending = "
         "'2026-03-01 10:01:00' where object_id = 'S-1-5-21-1-1002';"
         "update dbo.taskitems set status = 3, command_result = '<Error code=\"5\"><Text>denied</Text></Error>' "
         "where object_id = 'S-1-5-21-1-1003';"
         "insert into dbo.taskhistory values ('{T2}', 'S-1-5-21-1-1002', '2026-03-01 10:01:00', "
         "'01.03.2026 10:01:00', 4, 0, 2, 5, 'Canceled by the administrator');"},
        {"tasks_broken_command.vttl", AddTask("{T3}", {"S-1-5-21-1-1001"}), "update dbo.task set command = '';"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.golden);
        // Both steps are needed between cases: the delete empties the tables, and the restart
        // gives a service that does not hold the tasks of the case before.
        Sql("delete from dbo.taskhistory; delete from dbo.taskitems; delete from dbo.task;");
        StartTasks();
        if (!c.adds.empty()) {
            drumlet_test::Ending const added = Apply(Tasks(c.adds));
            // The message dereferences Held, which works because GoogleTest evaluates it only when
            // the check fails, and then there is an exception.
            ASSERT_FALSE(Held(added)) << Utf8(Held(added)->GetException().get_value("Text").as_wstring());
        }
        if (!c.sql.empty()) {
            Sql(c.sql);
            // The rows were changed without the service's part in it, so a new one has to read
            // them.
            StartTasks();
        }
        // Taken after the restart, so that List alone can add to it. This count takes in the
        // warning for whichever task, the check further down only the one for {T3}. Until {T3}
        // exists that second count is 0, so a warning about another task before List would fail
        // the check; in the last case it must be one more than this.
        std::size_t const warnings = TraceCount(L"is missing the description of the command");
        drumlet_test::Ending const end = List();
        ASSERT_FALSE(Held(end));
        std::wstring const path = end.outputs.at(L"ResponseFile").as_wstring();
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(0u, path.rfind(L"C:\\tmp\\", 0)) << Utf8(path);
        EXPECT_EQ(L".vttl", path.substr(path.size() - 5));
        auto const temp = static_cast<std::list<std::wstring>>(end.outputs.at(L"TempFiles"));
        EXPECT_EQ(std::list<std::wstring>{path}, temp);
        // The activity reports the server's Windows path; the test needs the file's place on the
        // host to read and remove it.
        std::string const host = platform::HostPathFromWindows(path);
        std::string const golden = GoldenPath(c.golden);
        // With the variable set, the golden file is first rewritten from the output, so the
        // comparison below then sets the output against its own copy. Only a run without the
        // variable tests the document.
        if (std::getenv("MERIDOT_UPDATE_GOLDEN"))
            quornel_test::WriteFile(golden, quornel_test::ReadFile(host));
        EXPECT_EQ(quornel_test::ReadFile(golden), quornel_test::ReadFile(host));
        CheckGoldenFile(c.golden);
        bool const broken = std::string(c.golden) == "tasks_broken_command.vttl";
        EXPECT_EQ(warnings + (broken ? 1u : 0u), TraceCount(L"For task [{T3}] is missing the description"));
        // The activity leaves the file in place and only names it in TempFiles, so the test
        // deletes it itself.
        std::filesystem::remove(host);
    }
}

// The period of idle items in whole seconds, from the service's own records.
TEST_F(TaskActivities, TheRepeatPeriodOfIdleItemsInSeconds)
{
    // One task with one idle item, so the node path below has a single match.
    ASSERT_FALSE(Held(Apply(Tasks(AddTask("{P1}", {"S-1-5-21-1-1001"})))));
    CGetZemTasksInfoActivity const activity;
    // The period goes in as milliseconds and the fraction is dropped, not rounded: 90500 gives 90,
    // and 999 gives 0.
    for (auto const& [period, seconds] : std::vector<std::pair<std::uint32_t, std::wstring>>{
             {90500u, L"90"}, {999u, L"0"}, {60000u, L"60"}}) {
        xml::pdocument const document = activity.CreateZemTasksXml(m_tasks->GetTasks(), period);
        EXPECT_EQ(seconds, document.get_checked_node(L"//TaskItem/Idle/Info/@repeatPeriod").get_text().wstr());
    }
}

// A status outside the table fails the request: the error names "status"
// and no file is left in the temporary folder.
TEST_F(TaskActivities, AnUnknownStatusFailsTheListAndLeavesNoFile)
{
    ASSERT_FALSE(Held(Apply(Tasks(AddTask("{T5}", {"S-1-5-21-1-1001"}) + AddTask("{T6}", {"S-1-5-21-1-1002"})))));
    // 5 is one past the last status that GetStatusName knows. Only the item of {T6} gets it while
    // {T5} stays valid, which shows that one bad item fails the whole list.
    Sql("update dbo.taskitems set status = 5 where object_id = 'S-1-5-21-1-1002';");
    StartTasks();
    drumlet_test::Ending const end = List();
    SmartPtr<qe::CExceptionHolder> const held = Held(end);
    ASSERT_TRUE(held);
    EXPECT_EQ(L"status", held->GetException().get_value(qe::Guard::Param_ArgumentName).as_wstring());
    // The output may be absent or be there without a value; either counts as no response.
    EXPECT_FALSE(end.outputs.count(L"ResponseFile") && end.outputs.at(L"ResponseFile").has_value());
    EXPECT_TRUE(TempFiles().empty());
}

// ---- applying changes


// Each request against the service's state read back from the database,
// the identity store and the journal entries.
TEST_F(TaskActivities, ChangesReachTheServiceTheStoreAndTheJournal)
{
    std::wstring const add = LoadText(msg::TaskActionAdd);
    std::wstring const remove = LoadText(msg::TaskActionRemove);
    std::wstring const cancelItems = LoadText(msg::TaskActionCancelItems);
    std::string const display = Utf8(VelixServer::GetCommandDisplayName(VelixServer::CCommandInfo(
        L"<Invoke command=\"install\"><Install><Version>327681</Version><Build>655460</Build></Install></Invoke>")));
    std::string const version = Utf8(VelixServer::GetCommandVersionText(VelixServer::CCommandInfo(
        L"<Invoke command=\"install\"><Install><Version>327681</Version><Build>655460</Build></Install></Invoke>")));
    // Each number packs two parts, the high 16 bits and the low: 327681 is 5 * 65536 + 1 and
    // 655460 is 10 * 65536 + 100, which gives 5.1 and 10.100. The literal pins the helper's result
    // before it goes into the expected entries.
    EXPECT_EQ("5.1.10.100", version);
    // Builds an expected line in the form of JournalText, with nine parameters: user, SID, action,
    // task id, category, task name, command, version and item count. The defaults, event 512 and
    // result 0, are those of a change that succeeded.
    auto const entry = [&](std::wstring const& action, std::string const& id, std::string const& count,
                           char const* event = "512", char const* result = "0") {
        return std::string(event) + "|" + result + "|" + Utf8(kUserName) + ";" + Utf8(kUserSid) + ";" +
               Utf8(action) + ";" + id + ";" + Utf8(LoadText(msg::TaskCategoryInstall)) + ";Install " + id + ";" +
               display + ";" + version + ";" + count;
    };
    // Runs openssl twice, once for each attribute, so even an account built here has to be
    // decrypted by the activity before its identity can match.
    auto const account = [&](std::wstring const& user, std::wstring const& password) {
        return "<ExecutionContext><Account user=\"" + EncryptedText(user) + "\" password=\"" +
               EncryptedText(password) + "\"/></ExecutionContext>";
    };

    struct Case {
        char const* name;
        std::string before;   // applied first, expected to succeed
        std::string request;
        // True when the request must end with an exception and without a reply.
        bool fails;
        std::string tasks;    // "id:status:object/status,..." from the database
        // Looked up by task id after the request; an id that is not listed is not checked.
        std::vector<std::pair<std::wstring, std::string>> identities;
        // The complete journal of the request, in order. The before step is a run of its own, so
        // its entries are not part of this.
        std::vector<std::string> journal;
    };
    // In the third case the request names {C2} first, yet the journal starts with {C1}. The item
    // marked info is not cancelled, so {C1} counts 2 of its 3 items. In the fourth the add has
    // taken effect before the remove of {NONE} fails, and {D1} still at status 0 shows that the
    // cancel was not carried out. The failure entry has a dash in each of the five fields that
    // describe a task, since none was found, and then the error's text.
    std::vector<Case> const cases = {
        {"two adds", "",
         Tasks(AddTask("{A1}", {"S-1-5-21-1-1001"}, account(L"ALPHA\\runner", L"pa55")) +
               AddTask("{A2}", {"S-1-5-21-1-1001", "S-1-5-21-1-1002"}, account(L"svc@beta.test", L"w0rd!"))),
         false, "{A1}:0:S-1-5-21-1-1001/0\n{A2}:0:S-1-5-21-1-1001/0,S-1-5-21-1-1002/0",
         {{L"{A1}", "ALPHA|runner|pa55"}, {L"{A2}", "beta|svc|w0rd!"}},
         {entry(add, "{A1}", "1"), entry(add, "{A2}", "2")}},
        {"an add without an account", "", Tasks(AddTask("{B1}", {"S-1-5-21-1-1001"})), false,
         "{B1}:0:S-1-5-21-1-1001/0", {{L"{B1}", "||"}}, {entry(add, "{B1}", "1")}},
        {"three item cancellations over two tasks",
         Tasks(AddTask("{C1}", {"S-1-5-21-1-1001", "S-1-5-21-1-1002", "S-1-5-21-1-1003"}) +
               AddTask("{C2}", {"S-1-5-21-1-1001", "S-1-5-21-1-1002"})),
         Tasks("<Task action=\"info\" id=\"{C2}\"><TaskItems><TaskItem action=\"cancel\" objectId=\"S-1-5-21-1-1002\"/>"
               "</TaskItems></Task><Task action=\"info\" id=\"{C1}\"><TaskItems>"
               "<TaskItem action=\"cancel\" objectId=\"S-1-5-21-1-1001\"/><TaskItem action=\"info\" objectId=\"S-1-5-21-1-1002\"/>"
               "<TaskItem action=\"cancel\" objectId=\"S-1-5-21-1-1003\"/></TaskItems></Task>"),
         false,
         // A task with an item ended runs on.
         "{C1}:1:S-1-5-21-1-1001/4,S-1-5-21-1-1002/0,S-1-5-21-1-1003/4\n{C2}:1:S-1-5-21-1-1001/0,S-1-5-21-1-1002/4",
         {},
         {entry(cancelItems, "{C1}", "2"), entry(cancelItems, "{C2}", "1")}},
        {"a failing remove leaves the adds and skips the cancel", "",
         Tasks(AddTask("{D1}", {"S-1-5-21-1-1001"}) + "<Task action=\"remove\" id=\"{NONE}\"/>" +
               "<Task action=\"cancel\" id=\"{D1}\"/>"),
         true, "{D1}:0:S-1-5-21-1-1001/0", {{L"{D1}", "||"}},
         {entry(add, "{D1}", "1"),
          "513|1|" + Utf8(kUserName) + ";" + Utf8(kUserSid) + ";" + Utf8(remove) + ";{NONE};-;-;-;-;-;"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Sql("delete from dbo.taskhistory; delete from dbo.taskitems; delete from dbo.task;");
        StartTasks();
        if (!c.before.empty()) {
            ASSERT_FALSE(Held(Apply(c.before)));
        }
        drumlet_test::Ending const end = Apply(c.request);
        EXPECT_EQ(c.fails, static_cast<bool>(Held(end)));
        SmartPtr<messaging::IMessage> const reply = ObjectOf<messaging::IMessage>(end.outputs, L"OutMessage");
        // Exactly one of the two comes out: a reply on success, an exception on failure.
        EXPECT_EQ(!c.fails, static_cast<bool>(reply));
        if (reply) {
            EXPECT_EQ(L"ApplyZemTasks.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        }
        EXPECT_EQ(c.tasks, TaskRows());
        for (auto const& [id, identity] : c.identities)
            EXPECT_EQ(identity, Identity(id)) << Utf8(id);
        std::vector<std::string> journal = JournalText(end);
        // A failure entry ends with the error's one text, which is the service's own.
        for (std::string& line : journal) {
            if (line.rfind("513|", 0) != 0)
                continue;
            // The search below starts at this last semicolon, so the words have to stand in the
            // final parameter. The cut keeps the semicolon itself, which is why the expected entry
            // ends with one.
            std::size_t const last = line.rfind(';');
            EXPECT_NE(std::string::npos, line.find("No task with the id", last)) << line;
            line = line.substr(0, last + 1);
        }
        EXPECT_EQ(c.journal, journal);
    }
}

// A refused list stores no account: the service rejects the second add of
// an id it holds, and the identities the request stored go again, the one
// already kept for the first task coming back.
TEST_F(TaskActivities, ARefusedAddLeavesNoIdentityOfItsOwn)
{
    auto const account = [&](std::wstring const& user) {
        return "<ExecutionContext><Account user=\"" + EncryptedText(user) + "\" password=\"\"/></ExecutionContext>";
    };
    // Accepted and stored, so the refused request below meets an older identity for {E1} that has
    // to survive.
    ASSERT_FALSE(Held(Apply(Tasks(AddTask("{E1}", {"S-1-5-21-1-1001"}, account(L"ALPHA\\first"))))));
    // {E2} is valid by itself and comes first, while {E1} is already held. The refusal covers
    // both: {E2} gets neither a row nor an identity, and {E1} keeps its one item 1001 and the
    // account first, not third.
    drumlet_test::Ending const end = Apply(Tasks(AddTask("{E2}", {"S-1-5-21-1-1001"}, account(L"ALPHA\\second")) +
                                                 AddTask("{E1}", {"S-1-5-21-1-1002"}, account(L"ALPHA\\third"))));
    ASSERT_TRUE(Held(end));
    EXPECT_EQ("{E1}:0:S-1-5-21-1-1001/0", TaskRows());
    EXPECT_EQ("-", Identity(L"{E2}"));
    EXPECT_EQ("ALPHA|first|", Identity(L"{E1}"));
    std::vector<std::string> const journal = JournalText(end);
    // One failure record for each add in the list, so {E2} has one too, although the duplicate was
    // {E1}.
    ASSERT_EQ(2u, journal.size());
    for (std::string const& line : journal)
        EXPECT_EQ(0u, line.rfind("513|1|", 0)) << line;
}

// The trace line of a request: the whole document with its account
// attributes masked, or only "*****" when the server hides names; never a
// decrypted account.
TEST_F(TaskActivities, TheTraceShowsNoAccount)
{
    // Encrypted once, outside the loop, so both rounds send the same document and the search for
    // the encrypted text has a fixed value to look for.
    std::string const user = EncryptedText(L"ALPHA\\runner");
    std::string const password = EncryptedText(L"s3cret-pass");
    std::string const request =
        Tasks(AddTask("{F1}", {"S-1-5-21-1-1001"},
                      "<ExecutionContext><Account user=\"" + user + "\" password=\"" + password + "\"/></ExecutionContext>"));
    for (bool const hide : {false, true}) {
        SCOPED_TRACE(hide ? "hidden" : "shown");
        // The second round adds {F1} again, which would be refused as a duplicate if the first
        // round's task were still held.
        Sql("delete from dbo.taskhistory; delete from dbo.taskitems; delete from dbo.task;");
        StartTasks();
        m_info->HideNames(hide);
        // m_trace keeps the lines of the earlier round too. That many entries are cut from the
        // front below, so each round judges its own lines.
        std::size_t const before = m_trace->Lines().size();
        ASSERT_FALSE(Held(Apply(request)));
        std::vector<std::wstring> lines;
        for (auto const& [category, line] : m_trace->Lines())
            lines.push_back(line);
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
        std::size_t requestLines = 0;
        for (std::wstring const& line : lines) {
            // These three checks run on each new line, whoever wrote it. The prefix test after
            // them only picks out the request line, whose form is then checked.
            EXPECT_EQ(std::wstring::npos, line.find(L"runner"));
            EXPECT_EQ(std::wstring::npos, line.find(L"s3cret"));
            EXPECT_EQ(std::wstring::npos, line.find(as_wstring(user.substr(0, 40))));
            if (line.rfind(L"CApplyZemTasksActivity: ", 0) != 0)
                continue;
            ++requestLines;
            if (hide) {
                EXPECT_EQ(L"CApplyZemTasksActivity: *****", line);
            } else {
                EXPECT_NE(std::wstring::npos, line.find(L"user=\"*****\" password=\"*****\""));
                EXPECT_NE(std::wstring::npos, line.find(L"Install {F1}"));
            }
        }
        // Fails on no request line as well as on two; with none, the checks on its form would not
        // have run at all.
        EXPECT_EQ(1u, requestLines);
    }
}

// What openssl encrypts comes back as the same account; a password of an
// odd number of bytes is refused rather than cut short, and the task is
// not added.
TEST_F(TaskActivities, AccountsEncryptedByOpensslDecrypt)
{
    // In the second case the domain is what stands between the at sign and the first dot: gamma
    // out of gamma.corp.test. In the fourth, three bytes cannot make whole UTF-16 units, and in
    // the fifth no dot follows the at sign; both are refused.
    struct Case {
        char const* name;
        std::string user, password;
        std::string identity; // "-" when the request is refused
    } const cases[] = {
        {"backslash", EncryptedText(L"BETA\\svc"), EncryptedText(L"p\u00e4ss w\u00f6rd"), "BETA|svc|p\u00e4ss w\u00f6rd"},
        {"at sign", EncryptedText(L"svc.task@gamma.corp.test"), EncryptedText(L"x"), "gamma|svc.task|x"},
        {"empty attributes", "", "", "||"},
        {"odd password bytes", EncryptedText(L"BETA\\svc"), Encrypted("abc"), "-"},
        {"at sign without a dot", EncryptedText(L"svc@gamma"), "", "-"},
    };
    // The tables are not cleared between cases, so each case gets an id of its own, {G1} to {G5},
    // and the query below is limited to it.
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const id = "{G" + std::to_string(++n) + "}";
        drumlet_test::Ending const end = Apply(Tasks(AddTask(
            id, {"S-1-5-21-1-1001"},
            "<ExecutionContext><Account user=\"" + c.user + "\" password=\"" + c.password + "\"/></ExecutionContext>")));
        EXPECT_EQ(c.identity == "-", static_cast<bool>(Held(end)));
        EXPECT_EQ(c.identity, Identity(as_wstring(id)));
        // A task that was not added gives no row, so the refused cases expect an empty text.
        EXPECT_EQ(c.identity == "-" ? "" : id + ":0:S-1-5-21-1-1001/0",
                  Sql("select t.task_id || ':' || t.status || ':' || i.object_id || '/' || i.status from dbo.task t "
                      "join dbo.taskitems i on i.task_id = t.task_id where t.task_id = '" + id + "'"));
    }
}

TEST(TaskAccountNames, SplitIntoUserAndDomain)
{
    struct Case {
        std::wstring full, user, domain;
    } const cases[] = {
        {L"ALPHA\\admin", L"admin", L"ALPHA"},
        {L"ALPHA\\sub\\admin", L"sub\\admin", L"ALPHA"},
        {L"admin@alpha.test", L"admin", L"alpha"},
        {L"a@b@corp.alpha.test", L"a@b", L"corp"},
        {L"admin", L"admin", L""},
    };
    for (Case const& c : cases) {
        // Both are filled beforehand, so the case without a domain shows that an empty one is
        // written and not merely left alone.
        std::wstring user = L"x";
        std::wstring domain = L"x";
        CApplyZemTasksActivity::ParseUserName(c.full, user, domain);
        EXPECT_EQ(c.user, user) << Utf8(c.full);
        EXPECT_EQ(c.domain, domain) << Utf8(c.full);
    }
    std::wstring user;
    std::wstring domain;
    try {
        // An at sign with no dot after it is refused rather than taken as a whole domain, and the
        // error carries the full name as its argument name.
        CApplyZemTasksActivity::ParseUserName(L"admin@alpha", user, domain);
        ADD_FAILURE() << "split";
    } catch (EGeneric const& e) {
        EXPECT_EQ(L"admin@alpha", e.get_value(qe::Guard::Param_ArgumentName).as_wstring());
        EXPECT_EQ(LoadText(msg::TaskAccountDomainMissing), e.get_value(qe::Guard::Param_Description).as_wstring());
    }
}

TEST(TaskJournalTexts, ActionsAndCategoriesCompareExactly)
{
    EXPECT_EQ(LoadText(msg::TaskActionAdd), CApplyZemTasksActivity::GetActionCommandDisplay(L"add"));
    EXPECT_EQ(LoadText(msg::TaskActionRemove), CApplyZemTasksActivity::GetActionCommandDisplay(L"remove"));
    EXPECT_EQ(LoadText(msg::TaskActionCancel), CApplyZemTasksActivity::GetActionCommandDisplay(L"cancel"));
    EXPECT_EQ(LoadText(msg::TaskActionCancelItems), CApplyZemTasksActivity::GetActionCommandDisplay(L"cancelTaskItems"));
    // The capital letter makes the word unknown, and an unknown action comes back as it was given.
    // The category Install below behaves the same way.
    EXPECT_EQ(L"Add", CApplyZemTasksActivity::GetActionCommandDisplay(L"Add"));
    EXPECT_EQ(LoadText(msg::TaskCategoryInstall), CApplyZemTasksActivity::GetCategoryDisplay(L"install"));
    EXPECT_EQ(L"Install", CApplyZemTasksActivity::GetCategoryDisplay(L"Install"));
}

// Removing and cancelling journal the task as it was: a remove of a task
// with two items counts 2; one item cancellation counts the one item.
TEST_F(TaskActivities, RemoveAndCancelJournalTheTaskBeforeTheChange)
{
    ASSERT_FALSE(Held(Apply(Tasks(AddTask("{H1}", {"S-1-5-21-1-1001", "S-1-5-21-1-1002"}) +
                                  AddTask("{H2}", {"S-1-5-21-1-1001"}) + AddTask("{H3}", {"S-1-5-21-1-1001"})))));
    // Three kinds of change in one request, each on a task of its own, so none can alter the count
    // of another.
    drumlet_test::Ending const end = Apply(
        Tasks("<Task action=\"remove\" id=\"{H1}\"/><Task action=\"cancel\" id=\"{H2}\"/>"
              "<Task action=\"info\" id=\"{H3}\"><TaskItems><TaskItem action=\"cancel\" objectId=\"S-1-5-21-1-1001\"/>"
              "</TaskItems></Task>"));
    ASSERT_FALSE(Held(end));
    // {H1} is gone from the table. Cancelling the only item of {H3} takes the task itself to
    // status 4, just as the cancel of {H2} does, whereas a task with idle items left goes to 1, as
    // {C1} does in ChangesReachTheServiceTheStoreAndTheJournal.
    EXPECT_EQ("{H2}:4:S-1-5-21-1-1001/4\n{H3}:4:S-1-5-21-1-1001/4", TaskRows());
    std::vector<Record> const journal = Journal(end);
    // An assertion and not an expectation, because the loop below indexes actions and counts,
    // which hold three entries each.
    ASSERT_EQ(3u, journal.size());
    std::vector<std::wstring> const actions = {LoadText(msg::TaskActionRemove), LoadText(msg::TaskActionCancel),
                                               LoadText(msg::TaskActionCancelItems)};
    std::vector<std::wstring> const counts = {L"2", L"1", L"1"};
    for (std::size_t i = 0; i < journal.size(); ++i) {
        std::vector<std::wstring> const p(journal[i]->parameters.begin(), journal[i]->parameters.end());
        // Checked before the indexing: position 1 is the SID, 2 the action and 8 the item count.
        ASSERT_EQ(9u, p.size());
        EXPECT_EQ(512u, journal[i]->eventCode);
        EXPECT_EQ(kUserSid, p[1]);
        EXPECT_EQ(actions[i], p[2]);
        EXPECT_EQ(counts[i], p[8]);
    }
    // The cancel's reason names the session's user.
    EXPECT_EQ(Utf8(LoadText(msg::TaskCancelReason) + L" [" + kUserName + L"]"),
              Sql("select description from dbo.taskhistory where task_id = '{H2}'"));
    // The cancelled task's row also names the session's user, by SID, as the one who ended it.
    EXPECT_EQ(Utf8(kUserSid), Sql("select ending_sid from dbo.task where task_id = '{H2}'"));
}

// A refused request is one failure record: the user and the error's text.
TEST_F(TaskActivities, ARefusedRequestIsOneFailureRecord)
{
    // Declared outside the try block, so the copy of the guard's own error outlives the handler
    // and can be wrapped as the workflow's input.
    EGeneric refused;
    try {
        qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE("test"));
    } catch (EGeneric const& e) {
        refused = e;
    }
    drumlet_test::Ending const end =
        RunToEnd(L"refused", {{L"SessionId", _value_t(kSession)},
                              {L"Exception", _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(refused)))}});
    std::vector<Record> const journal = Journal(end);
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(513u, journal[0]->eventCode);
    EXPECT_EQ(513u, journal[0]->messageTemplate);
    EXPECT_EQ(1u, journal[0]->result);
    // Just two parameters, in this order and without a SID or task fields, so event 513 has a
    // shorter form here than for a failed change, which carries ten.
    EXPECT_EQ((std::list<std::wstring>{kUserName, messaging::GetMessageExceptionDescription(refused)}),
              journal[0]->parameters);
}

// The notice: the exact body, and a copy of every console's key.
TEST_F(TaskActivities, TheEventGoesToEveryConsole)
{
    // The order matters: m_rix keeps the consoles of a round, so the round without any has to come
    // first.
    for (int consoles : {0, 3}) {
        SCOPED_TRACE(consoles);
        std::set<std::wstring> ids;
        for (int i = 0; i < consoles; ++i) {
            Rix::CObjectKey const key =
                Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"{C" + std::to_wstring(i) + L"}");
            SmartPtr<Rix::CRixObject> node(new VelixServer::CTamsel(Rix::g_NullKey, key));
            m_rix->Insert(node);
            ids.insert(key.GetInstanceID());
        }
        drumlet_test::Ending const end = RunToEnd(L"event", {{L"SessionId", _value_t(kSession)}});
        SmartPtr<messaging::IMessage> const event = ObjectOf<messaging::IMessage>(end.outputs, L"ZemTaskEvent");
        ASSERT_TRUE(event);
        EXPECT_EQ(L"ZemTaskEvent", event->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(L"<ZemTaskEvent><Tasks changed=\"all\"/></ZemTaskEvent>", event->GetBody());
        auto const keys = static_cast<std::list<SmartPtr<SmartPtrObj>>>(end.outputs.at(L"TamselKeys"));
        std::set<std::wstring> seen;
        // The list holds plain object pointers, so each is put into a value and cast back to the
        // key type before its class and id can be read.
        for (SmartPtr<SmartPtrObj> const& entry : keys) {
            auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(entry));
            EXPECT_EQ(L"Console", Rix::GetClassValue(*key));
            seen.insert(key->GetInstanceID());
        }
        EXPECT_EQ(ids, seen);
        // The set hides repeats, so the length is compared too: four keys with three different ids
        // would pass the check above and fail here.
        EXPECT_EQ(ids.size(), keys.size());
    }
}
