// The server's notices to the monitoring consoles and its configuration load,
// on a started server: its real runtime, main locator and task contexts, with
// the notice and load schemas replaced by a recording root. The task-event
// document is read back with xmllint.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "install_data.h"
#include "drumlet/composite_activity.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "halcyra.h"
#include "ko/strings.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "quornel/message.h"
#include "recording_trace.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "seed_writer.h"
#include "server_events.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "toys.h"
#include "wait_until.h"
#include "yarrick/endpoint_map.h"

namespace {

namespace fs = std::filesystem;
using Halcyra::CHalcyra;
using TaskManager = VelixServer::ITaskManagerService;
using halcyra_test::kDirectoryPort;
using halcyra_test::kInstall;
using halcyra_test::WaitUntil;

// ---- the task-event document -------------------------------------------------

class XmlFile {
public:
    // The stream is a temporary, so the file is flushed and closed when the statement ends, before
    // xmllint opens it. Binary mode keeps the UTF-8 bytes as converted.
    XmlFile(std::string path, std::wstring const& xml) : m_path(std::move(path))
    {
        std::ofstream(m_path, std::ios::binary) << as_string(xml, static_cast<int>(CP_UTF8));
    }
    // What xmllint reads at the expression.
    std::string XPath(std::string const& expression) const
    {
        // The expression is put between single quotes for the shell, so it may hold double quotes
        // but no single ones. A bare path that matches nothing makes xmllint exit with an error,
        // so callers ask through count(), string(), name() or concat(), which give a result even
        // for a missing node. Because of 2>&1 a failure message ends up in the returned text and
        // in the test's output.
        int status = 0;
        std::string out = quornel_test::Run(
            "xmllint --xpath '" + expression + "' " + quornel_test::Quoted(m_path) + " 2>&1", status);
        EXPECT_EQ(0, status) << expression << ": " << out;
        // xmllint ends its answer with a line break. Just one is cut off, so an empty attribute
        // comes back as an empty string.
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

private:
    std::string m_path;
};

// The level is the raw number as the task manager holds it: the tests below see 1 written as
// "warning" and 3 as "critical", and 5 refused.
TaskManager::CItemHistory HistoryRecord(std::wstring date, std::uint32_t level, std::wstring text)
{
    TaskManager::CItemHistory record;
    record.dateText = std::move(date);
    record.level = level;
    record.description = std::move(text);
    return record;
}

// The two times lie 60 seconds apart and match kStartDate and kEnd. Tests overwrite single fields
// afterwards when a case needs another value.
TaskManager::CItemInfo ItemInfo(std::wstring id, std::uint32_t status)
{
    TaskManager::CItemInfo item;
    item.objectId = std::move(id);
    item.status = status;
    item.dateRunning = _time_t(1700000000LL);
    item.dateEnding = _time_t(1700000060LL);
    item.timeMarker = 7;
    return item;
}

// The time marker is the largest 32-bit unsigned value, so a document that formatted it as a
// signed number would show -1 instead of 4294967295.
TaskManager::CTaskInfo Task(std::wstring id, std::uint32_t status, std::list<TaskManager::CItemInfo> items = {})
{
    TaskManager::CTaskInfo task;
    task.id = std::move(id);
    task.status = status;
    task.owner = L"S-1-5-21-1-500";
    task.dateRunning = _time_t(1700000000LL);
    task.dateEnding = _time_t(1700000060LL);
    task.timeMarker = 4294967295u;
    task.items = std::move(items);
    return task;
}

// 1700000000 seconds are 19675 days, which end at 2023-11-14, and 80000 seconds more, which are
// 22:13:20. The document is expected in UTC with milliseconds, whatever the time zone of the
// machine.
constexpr char kStartDate[] = "2023-11-14T22:13:20.000Z";
constexpr char kEnd[] = "2023-11-14T22:14:20.000Z";

class TaskEventDocument : public ::testing::Test {
protected:
    // Gives each test its own folder for the XML files.
    platform::ScopedMachineRoot m_root;
};

TEST_F(TaskEventDocument, TasksItemsAndHistoryAsTheConsolesReadThem)
{
    // One case is one document: the tasks and the period go in, and the expressions are then asked
    // one by one of the same file.
    struct Case {
        char const* name;
        std::list<TaskManager::CTaskInfo> tasks;
        std::uint32_t period;
        std::vector<std::pair<std::string, std::string>> expected; // XPath, result
    };
    // Builds a failed task around the given failure text, so that the two cases differ only in
    // whether that text parses as XML.
    auto failedTask = [](std::wstring failure) {
        TaskManager::CTaskInfo task = Task(L"{F}", TaskManager::Failed);
        task.failure = std::move(failure);
        return task;
    };
    TaskManager::CTaskInfo canceled = Task(L"{C}", TaskManager::Canceled);
    canceled.canceledBy = L"S-1-5-21-1-501";
    // The item's status is given as a plain 1, which the case expects as "running". The zero start
    // time set next must leave the attribute present but empty, and not turn into a date in 1970.
    TaskManager::CTaskInfo notStarted = Task(L"{Z}", TaskManager::Running, {ItemInfo(L"S-1-5-21-1-1001", 1)});
    notStarted.dateRunning = _time_t(0LL);
    // The last activity uses the same second as the start time, so kStartDate serves as its
    // expected text too. The two history records have different levels and texts, which lets the
    // case check their order.
    TaskManager::CItemInfo idle = ItemInfo(L"S-1-5-21-1-1002", TaskManager::Idle);
    idle.lastActivity = _time_t(1700000000LL);
    idle.history = {HistoryRecord(L"2023-11-14 22:13", 1, L"no answer"),
                    HistoryRecord(L"2023-11-14 22:14", 3, L"gone")};
    // This failure text has no XML declaration, while the failed task's text has one; both must
    // end up as an Error element below Failed.
    TaskManager::CItemInfo failedItem = ItemInfo(L"S-1-5-21-1-1003", TaskManager::Failed);
    failedItem.failure = L"<Error code=\"5\"/>";
    TaskManager::CItemInfo canceledItem = ItemInfo(L"S-1-5-21-1-1004", TaskManager::Canceled);
    canceledItem.canceledBy = L"S-1-5-21-1-502";

    // A position added to these paths counts within the parent element: the item path with [2] is
    // the second item of one task, the task path with [2] the second task. Without a position,
    // string() takes the first match in document order.
    std::string const task = "/ZemTaskEvent/Tasks/Task";
    std::string const item = task + "/TaskItems/TaskItem";
    // The period is in milliseconds and is cut to whole seconds, so 1999 must give "1", not "2".
    // The concat() expression pins the order in which a task's attributes are written. The counts
    // over child elements show that a task without items gets no TaskItems element, while an item
    // without history still gets an empty History.
    Case const cases[] = {
        {"empty list", {}, 0, {{"count(/*)", "1"}, {"count(/ZemTaskEvent/*)", "1"}, {"count(/ZemTaskEvent/Tasks/node())", "0"}}},
        {"canceled with its canceller, no items",
         {canceled},
         0,
         {{"concat(name(" + task + "/@*[1]),\",\",name(" + task + "/@*[2]),\",\",name(" + task + "/@*[3]),\",\",name(" +
               task + "/@*[4]),\",\",name(" + task + "/@*[5]),\",\",name(" + task + "/@*[6]))",
           "id,status,dateRunning,dateEnding,owner,timeMarker"},
          {"string(" + task + "/@id)", "{C}"},
          {"string(" + task + "/@status)", "canceled"},
          {"string(" + task + "/@dateRunning)", kStartDate},
          {"string(" + task + "/@dateEnding)", kEnd},
          {"string(" + task + "/@owner)", "S-1-5-21-1-500"},
          {"string(" + task + "/@timeMarker)", "4294967295"},
          {"string(" + task + "/Canceled/@owner)", "S-1-5-21-1-501"},
          {"count(" + task + "/*)", "1"}}},
        {"failed with an XML error: its element copied",
         {failedTask(L"<?xml version=\"1.0\"?><Error code=\"5\"><Text>denied</Text></Error>")},
         0,
         {{"string(" + task + "/@status)", "failed"},
          {"string(" + task + "/Failed/Error/@code)", "5"},
          {"string(" + task + "/Failed/Error/Text)", "denied"},
          {"count(" + task + "/Failed/node())", "1"},
          {"count(" + task + "/TaskItems)", "0"}}},
        {"failed with a text that is not XML: Failed stays empty",
         {failedTask(L"access denied <")},
         0,
         {{"count(" + task + "/Failed)", "1"}, {"count(" + task + "/Failed/node())", "0"}}},
        {"a zero run time is an empty attribute; an item without history keeps History",
         {notStarted},
         0,
         {{"count(" + task + "/@dateRunning)", "1"},
          {"string(" + task + "/@dateRunning)", ""},
          {"string(" + item + "/@objectId)", "S-1-5-21-1-1001"},
          {"string(" + item + "/@status)", "running"},
          {"string(" + item + "/@timeMarker)", "7"},
          {"count(" + item + "/*)", "1"},
          {"count(" + item + "/History/node())", "0"}}},
        {"an idle item: repeat period in whole seconds, history in order",
         {Task(L"{I}", TaskManager::Running, {idle})},
         1999,
         {{"string(" + item + "/Info/Idle/@subStatus)", "notReady"},
          {"string(" + item + "/Info/Idle/@lastActivity)", kStartDate},
          {"string(" + item + "/Info/Idle/@repeatPeriod)", "1"},
          {"count(" + item + "/History/Record)", "2"},
          {"string(" + item + "/History/Record[1]/Date)", "2023-11-14 22:13"},
          {"string(" + item + "/History/Record[1]/Level)", "warning"},
          {"string(" + item + "/History/Record[1]/Message)", "no answer"},
          {"string(" + item + "/History/Record[2]/Level)", "critical"},
          {"name(" + item + "/*[1])", "Info"},
          {"name(" + item + "/*[2])", "History"}}},
        {"items in order, failed and canceled ones with their outcome",
         {Task(L"{M}", TaskManager::Completed, {failedItem, canceledItem}), canceled},
         0,
         {{"string(" + task + "[1]/@status)", "completed"},
          {"string(" + task + "[2]/@id)", "{C}"},
          {"string(" + item + "[1]/Failed/Error/@code)", "5"},
          {"string(" + item + "[2]/@status)", "canceled"},
          {"string(" + item + "[2]/Canceled/@owner)", "S-1-5-21-1-502"},
          {"count(" + task + "[1]/Failed)", "0"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name; opening the stream truncates the file, so nothing of the
        // previous case is left in it.
        XmlFile const file(m_root.Path() + "/event.xml",
                           Halcyra::BuildTaskEventDocument(c.tasks, c.period).get_xml_text());
        for (auto const& [expression, result] : c.expected) {
            EXPECT_EQ(result, file.XPath(expression)) << expression;
        }
    }
}

TEST_F(TaskEventDocument, AnUnknownStatusOrLevelRefusesTheWholeEvent)
{
    // The three strings are compared whole with what the exception carries, so they must follow
    // the server's wording to the letter.
    struct Case {
        char const* name;
        std::list<TaskManager::CTaskInfo> tasks;
        std::wstring argument;
        std::wstring description;
        std::string function;
    };
    TaskManager::CItemInfo loud = ItemInfo(L"S-1-5-21-1-1001", TaskManager::Running);
    loud.history = {HistoryRecord(L"d", 0, L"fine"), HistoryRecord(L"d", 5, L"too loud")};
    // Task and item status are expected to fail in the same function, so a single name serves both
    // cases. The history level has a converter of its own.
    std::string const status = "VelixServer::GetStatusName";
    Case const cases[] = {
        {"task status 5", {Task(L"{A}", 1), Task(L"{B}", 5)}, L"status", L"Unknows status code", status},
        {"item status 9", {Task(L"{A}", 1, {ItemInfo(L"x", 9)})}, L"status", L"Unknows status code", status},
        {"history level 5",
         {Task(L"{A}", 1, {loud})},
         L"Message Level",
         L"Unknows message level",
         "Halcyra::CHalcyra::OnUpdateTasks::CTaskHelper::FormatLevel"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first case a valid task comes before the bad one, yet no partial document may be
        // returned: the exception has to leave the builder. ADD_FAILURE is reached only when
        // nothing was thrown.
        try {
            Halcyra::BuildTaskEventDocument(c.tasks, 1000);
            ADD_FAILURE() << "built";
        } catch (EGeneric const& e) {
            EXPECT_EQ(c.argument, e.get_value(qe::Guard::Param_ArgumentName).as_wstring());
            EXPECT_EQ(c.description, e.get_value(qe::Guard::Param_Description).as_wstring());
            EXPECT_EQ(c.function, static_cast<std::string>(e.get_value("SourceFunction")));
        }
    }
}

// ---- on a started server -------------------------------------------------------

// What a recording root saw of its instance's properties.
struct Notice {
    // The root activity's own name. It equals the schema's name because RecordingSchema gives both
    // the same text.
    std::wstring schema;
    // Holds an entry for each property in RootProperties, also for those without a value, so tests
    // can use at() with these names without it throwing.
    Velix::TPropertyMap values;

    // Gives "-" both for a missing entry and for one without a value, which keeps these apart from
    // a property set to an empty string.
    std::wstring Text(wchar_t const* name) const
    {
        auto const found = values.find(name);
        return found != values.end() && found->second.has_value() ? found->second.as_wstring() : L"-";
    }
    // Returns a null pointer when the instance got no message, so callers check the result before
    // they read headers or body.
    SmartPtr<velix::messaging::IMessage> Message() const
    {
        auto const found = values.find(L"Message");
        return found != values.end() && found->second.has_value()
                   ? value_cast<SmartPtr<velix::messaging::IMessage>>(found->second)
                   : SmartPtr<velix::messaging::IMessage>();
    }
};

// Shared between the test and the recording roots: SetUp adds it to the runtime as a service, the
// roots write to it while their instances run, and the test reads it from its own thread. Hence
// the lock around each access.
class CNoticeLog : public qe::IService {
public:
    void Add(Notice notice)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_notices.push_back(std::move(notice));
    }
    // Returns a copy, so the caller can go through the notices without the lock while further
    // roots add theirs.
    std::vector<Notice> Copy() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_notices;
    }
    // Waits for at least this many notices and returns all there are, so a surplus shows up in the
    // caller's size check. A time-out is a non-fatal failure and may return fewer, which is why
    // callers assert the size before they index. The lock must not be held here: Copy takes it,
    // and the mutex is not recursive.
    std::vector<Notice> Wait(std::size_t count) const
    {
        EXPECT_TRUE(WaitUntil([&] { return Copy().size() >= count; })) << "notices: " << Copy().size();
        return Copy();
    }

private:
    mutable std::mutex m_lock;
    std::vector<Notice> m_notices;
};

// The property descriptors are made once per process and shared by all recording roots; C++ makes
// the first call safe against concurrent ones. The order of the names matters: CNoticeRoot takes
// "Exception" by its index 4.
std::vector<SmartPtr<Velix::CDependencyProperty>> const& RootProperties()
{
    static std::vector<SmartPtr<Velix::CDependencyProperty>> const properties = [] {
        std::vector<SmartPtr<Velix::CDependencyProperty>> made;
        for (wchar_t const* name :
             {L"ObjectClass", L"ObjectType", L"Message", L"BlackListSessions", L"Exception", L"ServerKey"}) {
            made.push_back(Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata, false));
        }
        return made;
    }();
    return properties;
}

// The root of the test's stand-in schemas: logs its properties, then ends.
class CNoticeRoot : public Velix::CSequenceActivity {
public:
    // Registers the shared descriptors on this instance; Execute reads back the same set.
    CNoticeRoot() : CSequenceActivity(1)
    {
        for (auto const& property : RootProperties()) {
            RegisterProperty(property);
        }
    }
    // The notice is logged before the sequence runs to its end. A notice in the log therefore does
    // not mean that its instance has completed, and tests call WaitContextsGone before they count
    // completions.
    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override
    {
        Notice notice{GetName(), {}};
        for (auto const& property : RootProperties()) {
            notice.values[property->GetName()] = GetValue(property);
        }
        // The log is found through the execution context by its type, under which SetUp registered
        // it with the runtime. The root is built by a factory and so has no other link to the
        // fixture.
        SmartPtr<CNoticeLog>(context->Get(typeid(CNoticeLog)))->Add(std::move(notice));
        // The failing stand-ins end with an exception in their output.
        if (GetName() == L"EventsLostDatabase") {
            // Index 4 is "Exception". Nothing is thrown: the instance ends normally and only
            // carries the exception as a value, which the server's completion handler then finds.
            SetValue(RootProperties()[4], _value_t(SmartPtr<qe::CExceptionHolder>(
                                              new qe::CExceptionHolder(qe::Guard::CDBConnectionLostException()))));
        } else if (GetName() == L"EventsOtherFailure") {
            // The same property with a different exception type, to show that the type decides and
            // not the mere presence of an exception.
            SetValue(RootProperties()[4],
                     _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(
                         qe::Guard::CInvalidOperationException(L"probe", L"not the database")))));
        }
        return CSequenceActivity::Execute(context);
    }
};

class ServerEvents : public ::testing::Test {
protected:
    // The order counts: the domain, the install folder and the configuration must be in place
    // before Start, and a derived fixture must have filled m_directory before it calls this.
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        fs::create_directories(platform::HostPathFromWindows(kInstall));
        halcyra_test::CopyInstallData(kInstall);
        // The check time-out of 7 set here is the number that the task-update test expects back as
        // the repeat period. m_directory is inserted as ready XML and stays empty unless a derived
        // fixture fills it.
        quornel_test::WriteFile(platform::HostPathFromWindows(std::wstring(kInstall) + L"ServerConfig.xml"),
                                "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
                                "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>" +
                                    m_directory +
                                    "<System><DelayStart>3600</DelayStart><StartPause>0</StartPause>"
                                    "<ZemTasksCheckTimeout>7</ZemTasksCheckTimeout></System>"
                                    "</Properties></ServerConfiguration>\n");
        // The server traces into the fixture's recorder, so tests can count its messages, also
        // after the server has stopped.
        m_server = SmartPtr<CHalcyra>(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        // The server has schemas of some of these names: the stand-ins go
        // in before them. Until their root's factory is added (AddSchemas)
        // none of them can start.
        std::vector<std::pair<std::wstring, SmartPtr<Velix::CSchema>>> standIns;
        for (std::wstring const& name : kHandlerSchemas)
            standIns.emplace_back(name, RecordingSchema(name));
        m_server->SetSchemaStandIns(std::move(standIns));
        m_server->Start(kInstall);
        m_runtime = m_server->GetRuntime();
        // Adding the log after Start is early enough, because no recording root can run before
        // AddSchemas registers its factory.
        m_runtime->AddService(typeid(CNoticeLog), SmartPtr<qe::IService>(m_log));
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion ended SetUp early, and then there may be no server
        // yet. After the lost-database test this is the second Stop on the same server, so Stop
        // must bear being repeated.
        if (m_server) {
            m_server->Stop();
        }
    }

    // The schemas the handlers start, as the recording root.
    inline static std::vector<std::wstring> const kHandlerSchemas{L"ZemRepositoryChanged", L"LoadConfiguration",
                                                                  L"GetChildServerConfiguration"};
    static SmartPtr<Velix::CSchema> RecordingSchema(std::wstring const& name)
    {
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(name);
        // The first name selects the activity class through the factory locator, the second
        // becomes the activity's own name, by which the recording root tells which schema it runs
        // for.
        schema->SetRootNode(drumlet_test::Node(L"EventsNoticeRoot", name));
        return schema;
    }
    // The recording root, and recording schemas of names the server does
    // not have; without names, a check that the handlers' stand-ins are the
    // ones the server runs.
    void AddSchemas(std::vector<std::wstring> const& names = {})
    {
        ASSERT_TRUE(m_runtime->GetActivityFactoryLocatorService()->Add(
            L"EventsNoticeRoot", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CNoticeRoot>)));
        for (std::wstring const& name : names)
            ASSERT_TRUE(m_runtime->GetInstanceSchemaLocatorService()->Add(name, RecordingSchema(name)))
                << as_string(name);
        if (!names.empty())
            return;
        for (std::wstring const& name : kHandlerSchemas) {
            SmartPtr<Velix::CSchema> const held = m_runtime->GetInstanceSchemaLocatorService()->Find(name);
            ASSERT_TRUE(held) << as_string(name);
            EXPECT_EQ(L"EventsNoticeRoot", held->GetRootNode()->GetActivityName()) << as_string(name);
        }
    }

    // Counts the task contexts currently in the server's object model; the tests use it as the
    // sign of instances still running.
    std::size_t TaskContexts() const
    {
        return m_server->GetObjectModel()->Select(Rix::MakeObjectType(L"TaskContext", L"TaskContext")).size();
    }
    // Every instance has ended and its context has left the model.
    void WaitContextsGone() const
    {
        // Instances end on runtime threads, so the count falls to zero some time after the last
        // notice was logged.
        EXPECT_TRUE(WaitUntil([&] { return TaskContexts() == 0; })) << TaskContexts() << " task contexts";
    }
    // Counts over the whole life of the fixture's trace, so a test expects the total of its
    // commands and not the number since the last call.
    std::size_t Completed(std::string const& command) const
    {
        return m_trace->CountContaining("completed, command " + command + " successfully executed");
    }

    // The DirectoryService element of the server's configuration. SetUp reads it once, when it
    // writes ServerConfig.xml.
    std::string m_directory;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    // Declared before the server and the runtime, so it is destroyed after both: members are
    // destroyed in reverse order.
    platform::ScopedMachineRoot m_root;
    SmartPtr<CHalcyra> m_server;
    SmartPtr<Velix::CVelixRuntime> m_runtime;
    SmartPtr<CNoticeLog> m_log{new CNoticeLog};
};

TEST_F(ServerEvents, ARepositoryChangeTellsTheMonitoringConsoles)
{
    // This has to come before the event, since without the root's factory the notice schema cannot
    // start.
    AddSchemas();
    m_server->OnUpdateRepository();
    std::vector<Notice> const notices = m_log->Wait(1);
    ASSERT_EQ(1u, notices.size());
    Notice const& notice = notices[0];
    EXPECT_EQ(L"ZemRepositoryChanged", notice.schema);
    EXPECT_EQ(L"Console", notice.Text(L"ObjectClass"));
    EXPECT_EQ(L"TamselMonitoring", notice.Text(L"ObjectType"));
    // An empty list is there, if without a value.
    _value_t const blackList = notice.values.at(L"BlackListSessions");
    // The value is a list with no elements, which differs from no list at all; the task event
    // below is expected to carry the latter.
    EXPECT_TRUE(blackList.container());
    EXPECT_EQ(0u, blackList.size());
    SmartPtr<velix::messaging::IMessage> const message = notice.Message();
    ASSERT_TRUE(message);
    // The action header names the kind of message, and the body is a single empty element of the
    // same name.
    EXPECT_EQ(L"ZemRepositoryChanged", message->GetHeaders()->GetWellKnownHeaders().GetAction());
    XmlFile const body(m_root.Path() + "/body.xml", message->GetBody());
    EXPECT_EQ("ZemRepositoryChanged", body.XPath("name(/*)"));
    EXPECT_EQ("0", body.XPath("count(/*/node())"));

    WaitContextsGone();
    EXPECT_EQ(1u, Completed("ZemRepositoryChanged"));
    // The prefix also matches this handler's exception line, so a count of one leaves no room for
    // a failure traced beside the normal message.
    EXPECT_EQ(1u, m_trace->CountStarting("Halcyra::CHalcyra::OnUpdateRepository"));
}

TEST_F(ServerEvents, ATaskUpdateSendsTheTaskEventWithTheServicePeriod)
{
    AddSchemas();
    // An empty update, then one idle item: the task manager's period is the
    // configured check time-out (7 s).
    m_server->OnUpdateTasks({});
    // Waiting here fixes the order of the log. Started back to back, the two instances could log
    // in either order, and notices[0] might be the one with the idle item.
    m_log->Wait(1);
    m_server->OnUpdateTasks({Task(L"{T}", TaskManager::Running, {ItemInfo(L"S-1-5-21-1-1001", TaskManager::Idle)})});
    std::vector<Notice> const notices = m_log->Wait(2);
    ASSERT_EQ(2u, notices.size());
    for (Notice const& notice : notices) {
        // Task events start the same schema as repository changes; only the action header and the
        // body tell the two apart.
        EXPECT_EQ(L"ZemRepositoryChanged", notice.schema);
        EXPECT_EQ(L"Console", notice.Text(L"ObjectClass"));
        EXPECT_EQ(L"TamselMonitoring", notice.Text(L"ObjectType"));
        EXPECT_FALSE(notice.values.at(L"BlackListSessions").container());
        ASSERT_TRUE(notice.Message());
        EXPECT_EQ(L"ZemTaskEvent", notice.Message()->GetHeaders()->GetWellKnownHeaders().GetAction());
    }
    XmlFile const empty(m_root.Path() + "/empty.xml", notices[0].Message()->GetBody());
    // An update without tasks is still sent, with an empty Tasks element.
    EXPECT_EQ("0", empty.XPath("count(/ZemTaskEvent/Tasks/node())"));
    XmlFile const idle(m_root.Path() + "/idle.xml", notices[1].Message()->GetBody());
    // The builder divides milliseconds down to seconds, so the configured 7 seconds must reach it
    // as 7000 to come out as "7".
    EXPECT_EQ("7", idle.XPath("string(/ZemTaskEvent/Tasks/Task/TaskItems/TaskItem/Info/Idle/@repeatPeriod)"));

    WaitContextsGone();
    EXPECT_EQ(2u, Completed("ZemTaskEvent"));
}

TEST_F(ServerEvents, AnEventThatCannotBeSentIsTracedAndLeavesNothingBehind)
{
    // Level 5 is the one the document builder refuses, so this item makes the whole update fail
    // before anything is started.
    TaskManager::CItemInfo loud = ItemInfo(L"S-1-5-21-1-1001", TaskManager::Running);
    loud.history = {HistoryRecord(L"d", 5, L"too loud")};

    // Without the notice schema's class nothing can start; with it, a level
    // the consoles do not know still sends nothing.
    m_server->OnUpdateRepository();
    // The handlers trace their failures and do not pass them on; an exception escaping from either
    // call would end this test. The empty object model afterwards shows that a failed start leaves
    // no task context.
    EXPECT_EQ(1u, m_trace->CountStarting("Halcyra::CHalcyra::OnUpdateRepository exception: "));
    m_server->LoadRixFromStorage();
    EXPECT_EQ(1u, m_trace->CountStarting("LoadRixFromStorage exception: "));
    EXPECT_EQ(0u, TaskContexts());

    AddSchemas();
    m_server->OnUpdateTasks({Task(L"{A}", TaskManager::Running, {loud})});
    // The two earlier failures are in the same category, so the line is searched for by its prefix
    // and not taken by position. Calling rfind with position 0 tests whether the text starts with
    // the prefix.
    std::vector<std::string> const traced = m_trace->InCategory(qe::ITraceService::Exception);
    auto const line = std::find_if(traced.begin(), traced.end(), [](std::string const& l) {
        return l.rfind("Halcyra::CHalcyra::OnUpdateTasks exception: ", 0) == 0;
    });
    // The iterator is read in the next lines, so a missing line must stop the test here.
    ASSERT_NE(traced.end(), line);
    EXPECT_NE(std::string::npos, line->find("Unknows message level")) << *line;
    EXPECT_EQ('\n', line->back());
    // The next event is the first that reaches the consoles.
    m_server->OnUpdateTasks({});
    std::vector<Notice> const notices = m_log->Wait(1);
    WaitContextsGone();
    // Counted again after all contexts are gone: a late notice from one of the failed events would
    // raise the number above one.
    EXPECT_EQ(1u, m_log->Copy().size());
    EXPECT_EQ(1u, Completed("ZemTaskEvent"));
}

TEST_F(ServerEvents, TheConfigurationLoadStartsWaitingChildrenOnceItEndsWell)
{
    AddSchemas();
    // The request is queued before the load starts, so that the load finds a child waiting when it
    // ends.
    m_server->AddConfigurationRequest(Rix::MakePObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-1001"));
    m_server->LoadRixFromStorage();
    // The order of the two notices is certain without further waiting, because the second instance
    // is started only as a result of the first one's good end.
    std::vector<Notice> const notices = m_log->Wait(2);
    ASSERT_EQ(2u, notices.size());
    EXPECT_EQ(L"LoadConfiguration", notices[0].schema);
    // The load is started without any of the recorded properties, so the entries are present but
    // have no value.
    for (auto const& [name, value] : notices[0].values) {
        EXPECT_FALSE(value.has_value()) << as_string(name);
    }
    // The load's context asks the waiting child for its configuration.
    EXPECT_EQ(L"GetChildServerConfiguration", notices[1].schema);
    auto const key = value_cast<SmartPtr<Rix::CObjectKey>>(notices[1].values.at(L"ServerKey"));
    ASSERT_TRUE(key);
    EXPECT_EQ(L"S-1-5-21-9-1001", key->GetInstanceID());
    // Asking the child for its configuration uses up its request, so a later load would not find
    // it waiting.
    EXPECT_TRUE(m_server->GetConfigurationRequests(false).empty());

    WaitContextsGone();
    EXPECT_EQ(1u, m_trace->CountStarting("[Halcyra::CHalcyra::LoadRixFromStorage] Starts to download the configuration"));
    EXPECT_EQ(1u, Completed("ZEM\\InternalCommand\\LoadConfiguration"));
    // The child's command name in the trace differs from the name of the schema it starts,
    // GetChildServerConfiguration.
    EXPECT_EQ(1u, Completed("ZEM\\InternalCommand\\LoadChildConfiguration"));
}

TEST_F(ServerEvents, ManyThreadsRaiseEventsOnOneServer)
{
    AddSchemas();
    constexpr int kThreads = 8;
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes it while threads start.
        // The rest is captured by reference, which holds because all threads are joined before the
        // locals go out of scope.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Each thread alternates between the two events, and even and odd threads begin
                // with different ones. Ten rounds give five of each per thread, so eight threads
                // raise 40 repository changes and 40 task updates.
                if ((t + r) % 2 == 0) {
                    m_server->OnUpdateRepository();
                } else {
                    m_server->OnUpdateTasks({Task(L"{T" + std::to_wstring(t) + L"}", TaskManager::Completed)});
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::size_t const all = kThreads * kRounds;
    // Wait returns at 80 notices or more, so comparing the size also catches a surplus already
    // logged.
    EXPECT_EQ(all, m_log->Wait(all).size());
    WaitContextsGone();
    EXPECT_EQ(all / 2, Completed("ZemRepositoryChanged"));
    EXPECT_EQ(all / 2, Completed("ZemTaskEvent"));
    // The handlers swallow their exceptions, so a clash between threads would show only in the
    // trace.
    EXPECT_EQ(0u, m_trace->CountContaining("exception: "));
}

// The runtime's completion handler is the server's; a second handler after
// it tells the test that the server's has returned. It counts the test's
// own instances only: the server starts its own beside them (the notice of
// a lost database to the consoles).
class CEndings : public virtual SmartPtrObj {
public:
    // Must be called before the instance is started, or a quick end could pass uncounted.
    void Expect(_GUID const& id)
    {
        std::lock_guard lock(m_lock);
        m_ids.push_back(id);
    }
    // Called for every instance that completes in the runtime; those whose id was not announced
    // are passed over.
    void OnCompleted(SmartPtr<Velix::CVelixRuntime>, Velix::CInstanceCompletedEventArgs& args)
    {
        _GUID const ended = args.GetInstanceID();
        std::lock_guard lock(m_lock);
        for (_GUID const& id : m_ids)
            if (std::memcmp(&id, &ended, sizeof id) == 0) {
                ++m_count;
                return;
            }
    }
    // Atomic because the test polls it without taking the lock under which it is raised.
    std::atomic<int> m_count{0};

private:
    std::mutex m_lock;
    std::vector<_GUID> m_ids;
};

TEST_F(ServerEvents, AWorkflowThatLostTheDatabaseStartsTheDatabaseLossHandling)
{
    AddSchemas({L"EventsOtherFailure", L"EventsLostDatabase", L"EventsClean"});
    SmartPtr<CEndings> const endings(new CEndings);
    // Start hooked the server's handler. The configuration names no
    // database: once lost, it does not come back.
    m_runtime->GetInstanceCompletedEvent().Add(std::make_pair(endings.get(), &CEndings::OnCompleted));
    // The server must be healthy at the start, otherwise its later unhealthy state could not be
    // put down to the lost database.
    m_server->SetHealthProblem(1, false);
    ASSERT_TRUE(m_server->IsHealthy());
    constexpr char kLost[] = "[Halcyra::CHalcyra::HandleDbError] No connection to the database";

    // The id is chosen by the test and announced before Start, so that the ending can be matched
    // to it.
    auto const run = [&](std::wstring const& schema) {
        _GUID const id = Velix::CVelixRuntime::CreateNewInstanceID();
        endings->Expect(id);
        m_runtime->CreateInstance(Velix::EExecutionPriority::Normal, schema, {}, id)->Start();
    };
    // Another exception, and none at all, change nothing.
    run(L"EventsOtherFailure");
    run(L"EventsClean");
    // A count of 2 means that the server's handler has returned for both instances, so the checks
    // that nothing happened cannot come too early.
    EXPECT_TRUE(WaitUntil([&] { return endings->m_count == 2; }));
    EXPECT_EQ(0u, m_trace->CountStarting(kLost));
    EXPECT_TRUE(m_server->IsHealthy());

    // The lost database is waited out on the runtime thread, with the server
    // unhealthy meanwhile, until the database returns or the server stops.
    run(L"EventsLostDatabase");
    EXPECT_TRUE(WaitUntil([&] { return m_trace->CountStarting(kLost) == 1; }));
    EXPECT_TRUE(WaitUntil([&] { return !m_server->IsHealthy(); }));
    EXPECT_NE(std::wstring::npos, m_server->GetHealthReason().find(L"database")) << m_server->GetHealthReason();
    // Still 2 although the third instance has ended: the server's handler is waiting for the
    // database, and the test's handler gets its turn only after it.
    EXPECT_EQ(2, endings->m_count.load());
    // Stop ends that wait; the server's handler returns, and the test's handler then counts the
    // third ending.
    m_server->Stop();
    EXPECT_TRUE(WaitUntil([&] { return endings->m_count == 3; }));
}

// ---- the server's language in its directory record -------------------------------

constexpr wchar_t kEventsDirectoryHost[] = L"dirsrv.events.test";
// Used both in the seed and in the configured DomainDN, so that the server looks for its record in
// the security domain that was seeded.
std::wstring const kEventsSecurityDomain = L"d0000000-0000-4000-8000-0000000000f1";

// The server with its record on a private slapd, which its directory
// settings name.
class ServerLocale : public ServerEvents {
protected:
    void SetUp() override
    {
        // Joined before the seed is made, because ServerSeed puts the computer's domain SID into
        // the record. The base SetUp joins once more, and the record fits only as long as that SID
        // stays the same.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char pattern[] = "/tmp/evloc.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        yarrick_test::SeedDirectory const d = halcyra_test::ServerSeed(kEventsSecurityDomain);
        // Kept because Locale needs the record to build its DN, while the seed itself is gone
        // after SetUp.
        m_record = d.records.front();
        m_slapd = halcyra_test::StartSeededSlapd(d, m_folder);
        // Sends the configured host and port to slapd's local socket, so the test needs neither a
        // resolvable host name nor the real port 389.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kEventsDirectoryHost, kDirectoryPort, as_wstring(m_slapd->Ldapi())));
        // Host and port must be the pair just registered as an endpoint, and the text must be
        // complete before the base SetUp writes the configuration and starts the server.
        m_directory = "<DirectoryService><Name>" + as_string(kEventsDirectoryHost) + "</Name><LocalPort>" +
                      std::to_string(kDirectoryPort) + "</LocalPort><DomainDN>DC={" + as_string(kEventsSecurityDomain) +
                      "},DC=Vantorel-GC</DomainDN></DirectoryService>";
        ServerEvents::SetUp();
    }
    void TearDown() override
    {
        // The server goes first, while its directory still answers; then slapd, and last the
        // folder with the seed files it was started on.
        ServerEvents::TearDown();
        m_slapd.reset();
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(m_folder), status);
    }

    static void SetProductLocale(std::wstring const& name)
    {
        std::vector<std::uint8_t> value = platform::ToUtf16LeBytes(name);
        // A REG_SZ value is stored as UTF-16 with its terminating zero, and its size is given in
        // bytes: "ru-RU" takes 10 bytes and 2 more for the terminator, 12 in all.
        value.insert(value.end(), {0, 0});
        ASSERT_EQ(0, RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", REG_SZ,
                                     value.data(), static_cast<DWORD>(value.size())));
    }
    // "ZemLocale" of this server's record as ldapsearch reads it; "-" for none.
    std::string Locale() const
    {
        std::string const ldif = m_slapd->Search(yarrick_test::RecordDn(m_record), "(objectClass=*)", "yrkLocale", "base");
        std::string const key = "\nyrkLocale: ";
        // The line break put in front lets the key match on the first line too, and it keeps the
        // key from matching in the middle of a line.
        std::size_t const at = ("\n" + ldif).find(key);
        if (at == std::string::npos) {
            return "-";
        }
        // The position was found in the text with one extra character in front, hence the minus
        // one. For "yrkLocale: ru-RU" as the first line, at is 0 and the key has 12 characters, so
        // begin is 11, where "ru-RU" starts. If no line break follows, the length becomes huge and
        // substr takes the rest.
        std::size_t const begin = at + key.size() - 1;
        return ldif.substr(begin, ldif.find('\n', begin) - begin);
    }
    // Counts the writes that were tried, failed ones included, and not the calls to
    // SaveLocale2Lds, which trace a line of their own.
    std::size_t Attempts() const { return m_trace->CountStarting("[Halcyra::CHalcyra::SaveLocaleImpl] Begin "); }

    std::string m_folder;
    yarrick_test::SeedRecord m_record;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
};

TEST_F(ServerLocale, TheFirstLanguageIsWrittenOnceWhoeverAsksFirst)
{
    SetProductLocale(L"ru-RU");
    // Shows that the seed brings no language, so the value found later was written by the server.
    ASSERT_EQ("-", Locale());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Eight callers compete for the first write; a single attempt in the trace shows that the
        // others neither wrote beside it nor repeated it.
        threads.emplace_back([&] { m_server->SaveLocale2Lds(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ("ru-RU", Locale());
    EXPECT_EQ(1u, Attempts());

    // Later calls do nothing, whatever the language is by then.
    SetProductLocale(L"de-DE");
    m_server->SaveLocale2Lds();
    EXPECT_EQ("ru-RU", Locale());
    EXPECT_EQ(1u, Attempts());
    // Eight calls from the threads and one after them are traced as begun, against a single
    // attempt to write.
    EXPECT_EQ(9u, m_trace->CountStarting("[Halcyra::CHalcyra::SaveLocale2Lds] Begin "));
    EXPECT_EQ(0u, m_trace->CountContaining("SaveLocale2Lds] Error"));
}

TEST_F(ServerLocale, WithoutALanguageListEnglishIsWritten)
{
    // No product locale: the list cannot be built.
    m_server->SaveLocale2Lds();
    // The fallback is written in lower case, unlike the product locales in the other tests, and
    // the comparison is exact.
    EXPECT_EQ("en-us", Locale());
}

TEST_F(ServerLocale, AFailedWriteIsLeftToTheNextCall)
{
    SetProductLocale(L"fr-FR");
    // With slapd gone the write must fail; the call is expected to trace the error and return
    // without throwing.
    m_slapd->Kill();
    m_server->SaveLocale2Lds();
    std::vector<std::string> const errors = m_trace->InCategory(qe::ITraceService::Exception);
    EXPECT_EQ(1, std::count_if(errors.begin(), errors.end(), [](std::string const& line) {
                  return line.rfind("[Halcyra::CHalcyra::SaveLocale2Lds] Error: ", 0) == 0;
              }));

    m_slapd->Restart();
    m_server->SaveLocale2Lds();
    // The failed write did not mark the language as saved, so the second call tried again and
    // succeeded.
    EXPECT_EQ("fr-FR", Locale());
    m_server->SaveLocale2Lds();
    // One failed attempt and one good one; the third call found the language already saved and
    // tried nothing.
    EXPECT_EQ(2u, Attempts());
}

} // namespace
