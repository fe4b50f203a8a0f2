// A console's report on the real runtime: the request as it arrives with its
// attached request document, the real loader bringing in the test report
// data source (meridot/tests/plugins), the real merge service, and the
// agents' replies as the sending activity leaves them. The background file
// deletion is a recorder: what reaches it is what is checked.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "caught.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "meridot/report_activities.h"
#include "meridot_test_support.h"
#include "message_helpers.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "platform/scoped_machine_root.h"
#include "qe/async_delete_file_service.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/data_streams.h"
#include "quornel/message_headers.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/task_context.h"
#include "rixserver/zem_service.h"
#include "runtime_outputs.h"
#include "saffen/merge_service.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "server_info_fake.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CAbortReportActivity;
using VelixServer::CBeginBuildReportActivity;
using VelixServer::CBuildReportActivity;
using VelixServer::CBuildReportCompleteActivity;
using VelixServer::CBuildServerReportActivity;
using ReportRecord = VelixServer::CSendMessage2ClientsActivity::COperationContext;
using ReportActionInfo = VelixServer::ITrackingService::CSessionActionInfo;
using ReportObjectList = std::list<SmartPtr<SmartPtrObj>>;

// The prefix ends in a dash so that a relative id can be put straight behind it: kReportDomain +
// L"500" is the SID of a user, kReportDomain + L"1" that of an agent. Users and agents share the
// prefix, so the numbers must not overlap.
std::wstring const kReportDomain = L"S-1-5-21-70-80-90-";
// BuildModel gives this session to user 500 and the next one to user 501. Abort tests depend on
// the two sessions belonging to different SIDs.
std::wstring const kReportSession = L"{C0000000-0000-4000-8000-00000000AB01}";
std::wstring const kReportOtherSession = L"{C0000000-0000-4000-8000-00000000AB02}";

// Class and type repeat the attributes of the Agent elements in the request documents, and the
// name is the full SID. ReportAgent(L"2") is therefore the same agent as one named in a request by
// the CSID ending in -2.
Rix::CObjectKey ReportAgent(std::wstring const& rid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", kReportDomain + rid); }

// The names under which values pass between the activities of a schema and under which a test
// reads them afterwards. A name used as the first half of a link in SetUp belongs in this list.
// RequestFiles and ResultFiles are two names because two activities in one schema both have a
// TempFiles property, and a shared name would mix their lists.
std::vector<std::wstring> const kReportRootNames = {
    L"Message",      L"Exception",     L"ReportType",   L"Agents",       L"BeginInfo",  L"ServerReportType",
    L"ReportDll",    L"RequestFile",   L"Balance",      L"ServicesList", L"ServiceMessage", L"FormatSetting",
    L"RequestFiles", L"ResultFile",    L"ResultFiles",  L"ActionInfo",   L"AbortInfo",  L"Results",
    L"FileName"};

// The root of the test schemas. It does no work of its own: it holds the properties that the child
// activities link to, takes a test's inputs such as Message, and still has the results when the
// instance ends.
class CReportRoot : public Velix::CSequenceActivity {
public:
    CReportRoot() : CSequenceActivity(2)
    {
        for (auto const& property : Properties())
            RegisterProperty(property);
    }
    // The list is a function-local static, so the names are registered once, on first use, however
    // many roots are created later. Its initialization is thread-safe by the language, which
    // matters when several threads start schemas.
    static std::vector<SmartPtr<Velix::CDependencyProperty>> const& Properties()
    {
        static std::vector<SmartPtr<Velix::CDependencyProperty>> const list = [] {
            std::vector<SmartPtr<Velix::CDependencyProperty>> made;
            for (auto const& name : kReportRootNames)
                made.push_back(Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata, false));
            return made;
        }();
        return list;
    }
};

// Supplies the settings the activities ask the server for. The values are picked to be
// recognisable in the results: the balance of 5 comes out as Balance, and the directory's name, DN
// and LocalPort come out as attributes of the LDAPServer element.
class CReportServerInfo : public CServerInfoFake {
public:
    CReportServerInfo()
    {
        // The setting object is filled by its own reader from XML. Port and LocalPort differ on
        // purpose, 389 against 50389, so that a test can tell which of the two ended up in the
        // request.
        xml::pdocument document;
        document.put_xml_text(
            L"<ServerConfiguration><Properties><DirectoryService><Name>dc1.alpha.test</Name>"
            L"<DomainDN>DC=alpha,DC=test</DomainDN><Port>389</Port><LocalPort>50389</LocalPort>"
            L"<UseSSLConnection>false</UseSSLConnection><PollTime>60</PollTime><FederationPollTime>60"
            L"</FederationPollTime><GlobalCatalogSync>5</GlobalCatalogSync><SchemaMasterCheckPeriod>3"
            L"</SchemaMasterCheckPeriod></DirectoryService></Properties></ServerConfiguration>");
        m_directory.ReadSettings(document);
    }
    ULONG GetReportBalanceParameter() override { return 5; }
    // No closing separator: the report files still land inside the folder.
    std::wstring GetTempDirectory() override { return L"C:\\tmp"; }
    // Hands out a reference to the member, so this object has to outlive its users. The fixture
    // holds it in m_info as well as in the runtime.
    Halcyra::setting::CDirectoryServiceSetting& GetDirectoryServiceSetting() override { return m_directory; }

private:
    Halcyra::setting::CDirectoryServiceSetting m_directory;
};

// Stands in for the deletion service and keeps the paths in the order they arrive. Nothing is
// removed from disk, so a file can still be read after it has been handed over.
class CDeleteRecorder : public qe::IAsyncDeleteFileService {
public:
    void PushFileForDelete(std::wstring path) override
    {
        // A report can end on a thread of the data source while the test thread reads the list, so
        // both sides take the lock.
        std::lock_guard lock(m_lock);
        m_files.push_back(std::move(path));
    }
    void ForceDeleteTempFiles(std::wstring) override {}
    std::vector<std::wstring> Files()
    {
        // The copy is made under the lock, and the caller can walk it while further paths arrive.
        // The list is not cleared between the cases of one test, so the newest path is the last
        // one.
        std::lock_guard lock(m_lock);
        return m_files;
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_files;
};

// The test data source's own exports, for waiting on its builds. The
// module is looked up without a reference of the test's own, so that only
// the server's load keeps it in the process.
struct TestReportProbe {
    // F is the function pointer type of the export and has to match it exactly, since the cast
    // checks nothing. Null means that the module is not loaded yet or has no such export, and the
    // two cases look the same to the caller.
    template <class F>
    static F Get(char const* name)
    {
        HMODULE const module = GetModuleHandleW(L"VtTestReport.dll");
        return module == nullptr ? nullptr : reinterpret_cast<F>(GetProcAddress(module, name));
    }
    // The server loads the module on the report's own thread: a test that
    // waits for the first build may look before the load.
    template <class F>
    static F Await(char const* name)
    {
        // Looks first and checks the clock afterwards, so an export that is already there is
        // returned without a sleep. After a minute it gives up with null instead of hanging the
        // test run.
        auto const end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            if (F const found = Get<F>(name))
                return found;
            if (std::chrono::steady_clock::now() > end)
                return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(1)); // between looks
        }
    }
    // The count is a running total of the library and not one per report. A caller reads Started()
    // before it starts a report and waits for that value plus one. False also covers a module that
    // did not load in time.
    static bool WaitStarted(int count)
    {
        auto const wait = Await<bool (*)(int, int)>("VtTestReportWaitStarted");
        return wait != nullptr && wait(count, 60000);
    }
    static bool WaitEnded(int count)
    {
        auto const wait = Await<bool (*)(int, int)>("VtTestReportWaitEnded");
        return wait != nullptr && wait(count, 60000);
    }
    // Zero while the module is not loaded, so the value works as a baseline even before the first
    // report: 0 + 1 is then the first build.
    static int Started()
    {
        auto const started = Get<int (*)()>("VtTestReportStarted");
        return started ? started() : 0;
    }
    // Calls the export without a check, so a report must have loaded the module earlier in the
    // process. The same goes for CloseGate.
    static void SetWaits(int releaseMs, int abortMs) { Get<void (*)(int, int)>("VtTestReportSetWaits")(releaseMs, abortMs); }
    // Does nothing without the module, because TearDown calls it after each test, including those
    // that load no library.
    static void OpenGate()
    {
        if (auto const open = Get<void (*)()>("VtTestReportOpenGate"))
            open();
    }
    static void CloseGate() { Get<void (*)()>("VtTestReportCloseGate")(); }
};

SmartPtr<ReportActionInfo> ReportRecordOf(Velix::TPropertyMap const& map, std::wstring const& name)
{
    return ObjectOf<ReportActionInfo>(map, name);
}

// A missing output, an output without a value and an empty text all come back as the empty string.
// Tests use this to check that an activity left an output unset, without first looking for the
// name.
std::wstring ReportTextOf(Velix::TPropertyMap const& map, std::wstring const& name)
{
    auto const found = map.find(name);
    return found == map.end() || !found->second.has_value() ? std::wstring() : found->second.as_wstring();
}

// Follows the same rule as ReportTextOf: an output that was not set gives an empty list. The
// property holds a std::list, and the vector made from it allows indexing and a direct comparison.
std::vector<std::wstring> ReportListOf(Velix::TPropertyMap const& map, std::wstring const& name)
{
    auto const found = map.find(name);
    if (found == map.end() || !found->second.has_value())
        return {};
    auto const list = static_cast<std::list<std::wstring>>(found->second);
    return {list.begin(), list.end()};
}

std::string ReportFileText(std::wstring const& windowsPath)
{
    // The activities report Windows paths such as C:\tmp\x, which have to be mapped to the host's
    // file under the test's machine root. A file that cannot be opened gives an empty text, so the
    // search that follows fails instead of the read.
    std::ifstream in(platform::HostPathFromWindows(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns what the command writes to its standard output. The exit status is dropped, so a command
// that fails shows itself by output that differs from the expected text.
std::string ReportRun(std::string const& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        // fread returns 0 at the end of the output, which ends the loop. Longer output arrives in
        // pieces of up to 512 bytes, and n and not the buffer size is appended, since the last
        // piece is usually shorter.
        for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Puts the real services, a small model and four schemas into the base class's runtime. A test
// builds a request with Ask, runs a schema on it and then looks at the root's outputs, the task
// context, the trace or the recorded deletions.
class Reports : public MeridotRuntime {
protected:
    void SetUp() override
    {
        // The base comes first, because the lines below use the runtime it provides.
        MeridotRuntime::SetUp();
        // The three folders are the host side of C:\in, C:\out and C:\tmp: attachments of received
        // messages, attachments about to be sent, and the temp directory named by
        // CReportServerInfo.
        for (char const* folder : {"/c/in", "/c/out", "/c/tmp"})
            std::filesystem::create_directories(m_root.Path() + folder);
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        // VtTestReportNoExport.dll is on the list so that it passes the check and fails later, at
        // its missing export. Halmet.dll is left out so that the check itself refuses it. The two
        // failures can then be told apart by their error codes.
        CBuildServerReportActivity::SetAllowedLibraries({L"VtTestReport.dll", L"VtTestReportNoExport.dll"});
        // The trace service in place is taken out before m_trace goes in under the same type.
        // TraceCount reads m_trace, so without the exchange it would have no lines to count.
        runtime->RemoveService(typeid(qe::ITraceService));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        runtime->AddService(typeid(qe::INtSystemService),
                            SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_info));
        runtime->AddService(typeid(qe::IAsyncDeleteFileService), SmartPtr<qe::IService>(m_deleted));
        runtime->AddService(typeid(VelixServer::IMergeService),
                            SmartPtr<qe::IService>(new VelixServer::CMergeServiceCore(L"C:\\templates")));
        // Kept in a member because the service below is built on it and TearDown has to dispose of
        // it after the runtime has ended.
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                               L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        // The factories are added under the names that the schema nodes use as their type. A
        // schema can create an activity only through such an entry, so a new activity in a schema
        // needs one here too.
        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(L"ReportRoot", SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CReportRoot>));
        activities->Add(CBeginBuildReportActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CBeginBuildReportActivity>));
        activities->Add(CBuildReportActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CBuildReportActivity>));
        activities->Add(CBuildServerReportActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CBuildServerReportActivity>));
        activities->Add(CBuildReportCompleteActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CBuildReportCompleteActivity>));
        activities->Add(CAbortReportActivity::m_name,
                        SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CAbortReportActivity>));
        BuildModel();

        using Link = std::pair<wchar_t const*, wchar_t const*>;
        // Each pair names a property of the root and then the property of the activity bound to
        // it. The link serves both directions: Message reaches the activity from the root, and
        // SessionActionInfo comes back from it under the root's name.
        auto node = [](std::wstring const& type, std::vector<Link> const& links) {
            SmartPtr<Velix::CSchemaNode> made = drumlet_test::Node(type, type);
            for (auto const& [from, to] : links)
                drumlet_test::Linked(made, L"Root", from, to);
            return made;
        };
        // The record of the start goes to BeginInfo and not to ActionInfo. The server activity
        // later writes its own record to ActionInfo, and a test needs both, 280 from the start and
        // 282 or 283 from the end.
        SmartPtr<Velix::CSchemaNode> const begin =
            node(CBeginBuildReportActivity::m_name, {{L"Message", L"Message"}, {L"Exception", L"Exception"},
                                                     {L"ReportType", L"ReportType"}, {L"Agents", L"Agents"},
                                                     {L"BeginInfo", L"SessionActionInfo"}});
        // Leaves on the root what the next activity needs: ReportDll, RequestFile and
        // FormatSetting. ServicesList and ServiceMessage are filled for a report that goes to
        // agents and are checked there.
        SmartPtr<Velix::CSchemaNode> const build = node(
            CBuildReportActivity::m_name,
            {{L"Message", L"Message"}, {L"Exception", L"Exception"}, {L"ServerReportType", L"ServerReportType"},
             {L"ReportDll", L"ReportDll"}, {L"RequestFile", L"RequestReportFile"}, {L"Balance", L"ReportBalanceParameter"},
             {L"ServicesList", L"ServicesList"}, {L"ServiceMessage", L"ServiceMessage"},
             {L"FormatSetting", L"FormatSetting"}, {L"RequestFiles", L"TempFiles"}});
        // Reads ReportDll, RequestFile and FormatSetting from the same root properties that the
        // build activity has written, and it shares Exception with the activities before it.
        SmartPtr<Velix::CSchemaNode> const server = node(
            CBuildServerReportActivity::m_name,
            {{L"ReportDll", L"ReportDll"}, {L"RequestFile", L"RequestReportFile"}, {L"FormatSetting", L"FormatSetting"},
             {L"ResultFile", L"ResultFile"}, {L"ResultFiles", L"TempFiles"}, {L"Exception", L"Exception"},
             {L"ReportType", L"ReportType"}, {L"Message", L"Message"}, {L"ActionInfo", L"SessionActionInfo"},
             {L"AbortInfo", L"SessionAbortInfo"}});
        // The children run in this order, and the order matters: the server activity can load a
        // library only after the build activity has worked out its name and written the request
        // file.
        AddSchema(L"server", drumlet_test::Node(L"ReportRoot", L"Root", {begin, build, server}));
        // The same first two activities without the third. A test can look at the prepared
        // request, or at its refusal, with no library loaded and no thread to wait for.
        AddSchema(L"request", drumlet_test::Node(L"ReportRoot", L"Root",
                                                 {node(CBeginBuildReportActivity::m_name,
                                                       {{L"Message", L"Message"}, {L"Exception", L"Exception"},
                                                        {L"ReportType", L"ReportType"}, {L"Agents", L"Agents"},
                                                        {L"BeginInfo", L"SessionActionInfo"}}),
                                                  node(CBuildReportActivity::m_name,
                                                       {{L"Message", L"Message"}, {L"Exception", L"Exception"},
                                                        {L"ServerReportType", L"ServerReportType"},
                                                        {L"ReportDll", L"ReportDll"},
                                                        {L"RequestFile", L"RequestReportFile"},
                                                        {L"Balance", L"ReportBalanceParameter"},
                                                        {L"ServicesList", L"ServicesList"},
                                                        {L"ServiceMessage", L"ServiceMessage"},
                                                        {L"FormatSetting", L"FormatSetting"},
                                                        {L"RequestFiles", L"TempFiles"}})}));
        // Results comes in as an input here. The test supplies the list of agents' records that
        // the sending activity would have left behind.
        AddSchema(L"complete",
                  drumlet_test::Node(L"ReportRoot", L"Root",
                                     {node(CBuildReportCompleteActivity::m_name,
                                           {{L"FormatSetting", L"FormatSetting"}, {L"Results", L"Results"},
                                            {L"FileName", L"FileName"}, {L"ActionInfo", L"SessionActionInfo"},
                                            {L"AbortInfo", L"SessionAbortInfo"}, {L"ResultFiles", L"TempFiles"},
                                            {L"Exception", L"Exception"}, {L"ReportType", L"ReportType"},
                                            {L"Message", L"Message"}})}));
        // An abort has no result of its own apart from a possible exception. Its effect shows in
        // the ending of the report it reaches and in the trace.
        AddSchema(L"abort", drumlet_test::Node(L"ReportRoot", L"Root",
                                               {node(CAbortReportActivity::m_name,
                                                     {{L"Message", L"Message"}, {L"Exception", L"Exception"}})}));
    }
    void TearDown() override
    {
        // The gate opens first, so that a build still held inside the test library can finish and
        // does not outlast the runtime. The manager goes last because a service of the runtime is
        // built on it.
        m_probe.OpenGate();
        MeridotRuntime::TearDown();
        m_manager->Dispose();
    }

    // Returns the object under its own type, which the model's interface would lose. Tests keep
    // using that pointer: what an activity writes to the task context is read back through m_task,
    // and what a test sets there is seen by the activities.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // This server ("server.alpha.test") with the agents 1 to 3; two console
    // sessions of two users.
    void BuildModel()
    {
        // The key of this server is worked out with a locator of the fixture's own that holds just
        // the system service. It must be known before the agents are inserted, because m_self is
        // their parent key.
        SmartPtr<qe::IServiceProvider> const provider(new CLocatorProvider(m_locator));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_self = VelixServer::CActivityHelper::GetSelfServerKey(provider);
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, m_self))->SetHostName(L"server.alpha.test");
        // The host name follows the number, so agent 2 is pc2.alpha.test in the texts the tests
        // compare. There is no agent 9: tests use that number for an agent the model does not
        // know.
        for (std::wstring const rid : {L"1", L"2", L"3"})
            Insert(new VelixServer::CZemService(m_self, ReportAgent(rid), false))->SetHostName(L"pc" + rid + L".alpha.test");
        // The same class, type and id as the sender fields that Ask and AbortRequest fill in, so a
        // session found through a message belongs to the console that sent it.
        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"{CONSOLE}");
        for (auto const& [session, user] : {std::pair{kReportSession, std::wstring(L"500")}, std::pair{kReportOtherSession, std::wstring(L"501")}}) {
            SmartPtr<VelixServer::CSession> const made =
                Insert(new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", session)));
            made->SetUserName(L"ALPHA\\user" + user);
            made->SetUserSid(kReportDomain + user);
        }
    }

    // The console's request with its request document attached as a file,
    // and its report task context in the model.
    SmartPtr<messaging::IMessage> Ask(std::wstring const& body, std::string const& document,
                                      std::wstring const& session = kReportSession)
    {
        Request request;
        request.action = L"BuildReport";
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"console.alpha.test";
        request.fromId = L"{CONSOLE}";
        request.body = body;
        SmartPtr<messaging::IMessage> const composed = Compose(request);
        // The counter gives each request a file and a task of its own. It is raised here and used
        // again below, so the first request has the file r0 and the task task-1.
        std::string const name = "r" + std::to_string(m_files++);
        // The stream is a temporary and closes at the end of this statement. The document is
        // therefore fully on disk before the read stream of the next statement opens it.
        std::ofstream(m_root.Path() + "/c/out/" + name, std::ios::binary) << document;
        // The attachment's name req is the one the Reference element from Body points to. If the
        // two differed, the activity could not find the request document.
        composed->GetAttachments().Add(L"req", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                                                  L"C:\\out\\" + std::wstring(name.begin(), name.end()))));
        SmartPtr<messaging::IMessage> const arrived = Receive(composed, L"C:\\in\\");
        std::wstring const task = L"task-" + std::to_wstring(m_files);
        // The task id in the header and the name in the task context's key must be equal: this is
        // how an activity gets from the message to the context. It then writes the user's SID and
        // the server flag there.
        arrived->GetHeaders()->GetWellKnownHeaders().SetTaskID(task);
        // m_task follows the newest request. Contexts of earlier requests stay in the model, which
        // lets one test set up several reports, but a test has to finish with one context before
        // it calls Ask again.
        m_task = Insert(new VelixServer::CBuildReportTaskContext(
            Rix::g_NullKey, Rix::MakeObjectKey(L"TaskContext", L"TaskContext", task), L"BuildReport",
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        return arrived;
    }

    // The message names no report. What it aborts follows from the session, through the session's
    // user, so the session id is the one thing that varies.
    SmartPtr<messaging::IMessage> AbortRequest(std::wstring const& session)
    {
        Request request;
        request.action = L"AbortReport";
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"console.alpha.test";
        request.fromId = L"{CONSOLE}";
        request.body = L"<AbortReport/>";
        return Receive(Compose(request), L"C:\\in\\");
    }

    // The type ZQServer makes it a server report, and the subsystem's name plus .dll becomes the
    // library: VtTestReport gives VtTestReport.dll. The title must match the element inside Body.
    // The mode tells the test data source how its build is to end.
    static std::string ServerDocument(std::string const& name, std::string const& mode)
    {
        return "<Report><Header><Request type=\"ZQServer\"/><Subsystem name=\"" + name +
               "\" reportTitle=\"ResourceWS\" testMode=\"" + mode +
               "\"/></Header><Body><ResourceWS><Filter/></ResourceWS></Body></Report>";
    }
    // Without agents this is enough for a server report. For a report that goes to agents, the
    // caller passes an Agents element, which is placed behind the format settings.
    static std::wstring Body(std::wstring const& agents = L"")
    {
        return L"<BuildReport><Reference>req</Reference><FormatSettings><Format type=\"html\"/></FormatSettings>" +
               agents + L"</BuildReport>";
    }

    // Starts the server schema and tells its task context the instance.
    SmartPtr<Velix::CVelixInstance> StartServer(SmartPtr<messaging::IMessage> const& request)
    {
        // Returns as soon as the instance is running and does not wait for the report to end. An
        // abort finds the running report through the instance id stored in its task context. The
        // call belongs right after the Ask that made the request, while m_task is still that
        // request's context.
        SmartPtr<Velix::CVelixInstance> const instance = Run(L"server", {{L"Message", _value_t(request)}});
        m_task->SetInstanceID(instance->GetInstanceID());
        return instance;
    }

    // Waits until the abort schema has ended. That ending is counted by the probe like a report's,
    // so a test that waits by number has to add one for it.
    drumlet_test::Ending Abort(std::wstring const& session)
    {
        drumlet_test::Ending const end = RunToEnd(L"abort", {{L"Message", _value_t(AbortRequest(session))}});
        EXPECT_FALSE(end.terminated) << end.description;
        return end;
    }

    std::size_t TraceCount(std::wstring const& text)
    {
        // Counts lines that contain the text, once per line, in all categories. The trace grows
        // through the whole test, so a check of a repeated line has to compare with a count taken
        // earlier.
        std::size_t count = 0;
        for (auto const& [category, line] : m_trace->Lines())
            count += line.find(text) != std::wstring::npos ? 1 : 0;
        return count;
    }

    // Declared first and therefore destroyed last: the members below go away while the machine
    // root that paths and registry keys are resolved against still stands.
    platform::ScopedMachineRoot m_root;
    int m_files = 0;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CReportServerInfo> m_info{new CReportServerInfo};
    SmartPtr<CDeleteRecorder> m_deleted{new CDeleteRecorder};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<VelixServer::CBuildReportTaskContext> m_task;
    // A placeholder until BuildModel, called from SetUp, puts in the real key of this server.
    Rix::CObjectKey m_self = Rix::MakeObjectKey(L"-", L"-", L"-");
    TestReportProbe m_probe;
};

} // namespace

// Runs the whole server schema for each kind of ending. An error the data source reports itself
// still gives a merged file with an Error entry and no exception. A library that cannot be used
// gives an exception and no file. Both are recorded as event 283, and success as 282.
TEST_F(Reports, ServerReportsEndAsTheDataSourceEndsAndEveryOutcomeClosesTheReport)
{
    // The codes are Windows system errors: 127 is ERROR_PROC_NOT_FOUND, for a library that loads
    // but lacks the export, and 5 is ERROR_ACCESS_DENIED, for one that is not on the allowed list.
    struct Case {
        char const* dll;
        char const* mode;
        std::uint32_t event;     // of the build record
        char const* response;    // of the server's entry; null: no merged file
        int code;                // of the system error held in Exception; 0: none
    } const cases[] = {
        {"VtTestReport", "ok", 282, "OK", 0},
        {"VtTestReport", "hresult", 283, "Error", 0},
        // A refused start brings no completion; the report still ends.
        {"VtTestReport", "refuse", 283, "Error", 0},
        {"VtTestReportNoExport", "ok", 283, nullptr, 127},
        // A library of the program's folder, but not on the allowed list.
        {"Halmet", "ok", 283, nullptr, 5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.dll) + " " + c.mode);
        // The probe collects endings over all cases. The count is taken before the start because a
        // report may end at once. With two earlier endings, the new one is number 3 and sits at
        // index 2.
        std::size_t const before = probe->Endings().size();
        StartServer(Ask(Body(), ServerDocument(c.dll, c.mode)));
        drumlet_test::Ending const end = probe->WaitEndings(before + 1).at(before);
        ASSERT_FALSE(end.terminated) << end.description;
        // The activity has marked the task context with the kind of report and its user. An abort
        // later selects reports by that SID.
        EXPECT_TRUE(m_task->IsServerReport());
        EXPECT_EQ(kReportDomain + L"500", m_task->GetUserSid());
        std::string const dll = c.dll;
        // The name is worked out before the library is checked, so it is set even in the cases
        // where the library is refused.
        EXPECT_EQ(std::wstring(dll.begin(), dll.end()) + L".dll", ReportTextOf(end.outputs, L"ReportDll"));
        SmartPtr<ReportActionInfo> const record = ReportRecordOf(end.outputs, L"ActionInfo");
        ASSERT_TRUE(record);
        EXPECT_EQ(c.event, record->eventCode);
        std::vector<std::wstring> const parameters(record->parameters.begin(), record->parameters.end());
        // Stops the case here if the record is short, because index 5 is read below.
        ASSERT_GE(parameters.size(), 6u);
        EXPECT_EQ(L"ALPHA\\user500", parameters[0]);
        EXPECT_EQ(LoadText(VelixServer::msg::ReportServerSource), parameters[5]);
        SmartPtr<qe::CExceptionHolder> const held = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        // A failure inside the data source is told by the entry in the merged file and leaves
        // Exception empty. It is filled only where the library could not be used at all.
        EXPECT_EQ(c.code != 0, held != nullptr);
        if (held) {
            EXPECT_EQ(c.code, held->GetException().get_value("Code").as_int());
        }
        SmartPtr<ReportActionInfo> const begin = ReportRecordOf(end.outputs, L"BeginInfo");
        ASSERT_TRUE(begin);
        EXPECT_EQ(280u, begin->eventCode);
        // In the record of the start the source is the last parameter, while in the record of the
        // build it stands at index 5.
        EXPECT_EQ(LoadText(VelixServer::msg::ReportServerSource), begin->parameters.back());
        std::wstring const merged = ReportTextOf(end.outputs, L"ResultFile");
        // With no merged file the case ends here. The checks below cut the last six characters off
        // the name, and for an empty name that position would wrap around.
        if (c.response == nullptr) {
            EXPECT_TRUE(merged.empty());
            continue;
        }
        // One separator between the folder and the file, whatever the folder ends with.
        EXPECT_EQ(0u, merged.rfind(L"C:\\tmp\\", 0)) << as_string(merged);
        EXPECT_EQ(std::wstring::npos, merged.find(L"\\\\"));
        EXPECT_EQ(L".vtrep", merged.substr(merged.size() - 6));
        // The merged file is the one temporary file left to whoever runs next. The data source's
        // own file is not in the list, since it has already been handed to the deletion service.
        EXPECT_EQ(std::vector<std::wstring>{merged}, ReportListOf(end.outputs, L"ResultFiles"));
        std::string const text = ReportFileText(merged);
        EXPECT_NE(std::string::npos, text.find("responseCode=\"" + std::string(c.response) + "\"")) << text;
        EXPECT_NE(std::string::npos, text.find("name=\"server.alpha.test\"")) << text;
        // Compares two truths: the data source's content must be in the merged file in mode ok and
        // must be absent from it in the other modes.
        EXPECT_EQ(std::string(c.mode) == "ok", text.find("<TestReport mode=\"ok\"/>") != std::string::npos) << text;
        // The data source's own file went to the background deletion.
        std::vector<std::wstring> const deleted = m_deleted->Files();
        // The recorder still holds the paths of earlier cases, so the file of this report is the
        // last one. The check for an empty list has to come before back() is used.
        ASSERT_FALSE(deleted.empty());
        EXPECT_NE(merged, deleted.back());
        EXPECT_EQ(L".vtrep", deleted.back().substr(deleted.back().size() - 6));
    }
}

// The machine's setting names the libraries a server report may load, in
// place of the built-in list; without it that list stands. A library the
// setting does not name is refused even when an earlier report loaded it.
TEST_F(Reports, TheMachinesReportLibrariesSettingDecidesWhichLibrariesAServerReportLoads)
{
    wchar_t const settingsKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server";
    // The order of the cases counts: the first two load VtTestReport.dll, and the later refusals
    // then show that a library already in the process gets no exemption. A type of 0 means that no
    // value is written at all.
    struct Case {
        char const* label;
        DWORD type;                          // 0: no value
        std::vector<std::wstring> names;     // each ends in a null; a REG_MULTI_SZ ends in one more
        std::vector<std::wstring> allowed;   // what is in force
        int code;                            // of the error of a report through VtTestReport; 0: none
        char const* traced;                  // part of the trace line; null: none
    } const cases[] = {
        {"no value", 0, {}, {L"vttestreport.dll", L"vttestreportnoexport.dll"}, 0, nullptr},
        {"named in another case", REG_MULTI_SZ, {L"Ferovin.dll", L"VTTESTREPORT.DLL"},
         {L"ferovin.dll", L"vttestreport.dll"}, 0, nullptr},
        // Loaded by the cases before, and still refused.
        {"not named", REG_MULTI_SZ, {L"Ferovin.dll"}, {L"ferovin.dll"}, 5, nullptr},
        {"empty list", REG_MULTI_SZ, {}, {}, 5, nullptr},
        {"paths left out", REG_MULTI_SZ,
         {L"..\\VtTestReport.dll", L"sub/VtTestReport.dll", L"C:VtTestReport.dll", L"Lusmere.dll"},
         {L"lusmere.dll"}, 5, "left out, not a plain file name: ..\\VtTestReport.dll, sub/VtTestReport.dll, C:"},
        {"a single text", REG_SZ, {L"Ferovin.dll"}, {L"vttestreport.dll", L"vttestreportnoexport.dll"}, 0,
         "not REG_MULTI_SZ; the built-in list stands"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, settingsKey, &key));
        // Removes what the case before has written. The result is not checked, because in the
        // first case there is no value to delete.
        RegDeleteValueW(key, L"ReportLibraries");
        if (c.type != 0) {
            // Builds the raw value with its terminators. One name as REG_MULTI_SZ is the name and
            // two nulls, as REG_SZ the name and one null, and an empty REG_MULTI_SZ is a single
            // null.
            std::wstring text;
            for (std::wstring const& name : c.names)
                text += name + L'\0';
            if (c.type == REG_MULTI_SZ)
                text += L'\0';
            // The registry stores UTF-16 units of two bytes, whatever the width of wchar_t on the
            // host. The size passed on is in bytes and includes the terminating nulls.
            std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
            EXPECT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"ReportLibraries", 0, c.type, bytes.data(),
                                                    static_cast<DWORD>(bytes.size())));
        }
        RegCloseKey(key);
        // The setting is read again on each call, so the value written just above is in force with
        // no restart. The names come back in lower case, which is why VTTESTREPORT.DLL matches in
        // the second case.
        EXPECT_EQ(c.allowed, CBuildServerReportActivity::GetAllowedLibraries());

        // Taken after the call above, which reads the setting as well and may trace the same line.
        // What is added from here on comes from the report alone.
        std::size_t const traced = c.traced == nullptr ? 0 : TraceCount(as_wstring(std::string(c.traced)));
        std::size_t const before = probe->Endings().size();
        StartServer(Ask(Body(), ServerDocument("VtTestReport", "ok")));
        drumlet_test::Ending const end = probe->WaitEndings(before + 1).at(before);
        ASSERT_FALSE(end.terminated) << end.description;
        SmartPtr<ReportActionInfo> const record = ReportRecordOf(end.outputs, L"ActionInfo");
        ASSERT_TRUE(record);
        EXPECT_EQ(c.code == 0 ? 282u : 283u, record->eventCode);
        SmartPtr<qe::CExceptionHolder> const held = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        // An assertion and not an expectation, because the branch below depends on it: a refused
        // library has an error and no file, a permitted one has a file and no error.
        ASSERT_EQ(c.code != 0, held != nullptr);
        if (held) {
            EXPECT_EQ(c.code, held->GetException().get_value("Code").as_int());
            EXPECT_TRUE(ReportTextOf(end.outputs, L"ResultFile").empty());
        } else {
            EXPECT_NE(std::string::npos, ReportFileText(ReportTextOf(end.outputs, L"ResultFile"))
                                             .find("<TestReport mode=\"ok\"/>"));
        }
        if (c.traced != nullptr) {
            // One report adds exactly one such line. For the paths case the expected text is only
            // the beginning of the list, and it is enough to show the refused names in the order
            // they were given.
            EXPECT_EQ(traced + 1, TraceCount(as_wstring(std::string(c.traced))));
        }
    }
}

// Runs the request schema, so the changed document can be read straight from the file the build
// activity wrote. In the model request the title's element already has a Filter child, which makes
// the position of the new element visible.
TEST_F(Reports, TheRequestOfAServerReportGetsTheDirectoryAsLastChildOfItsBodyElement)
{
    SmartPtr<messaging::IMessage> const request = Ask(Body(), ServerDocument("VtTestReport", "ok"));
    drumlet_test::Ending const end = RunToEnd(L"request", {{L"Message", _value_t(request)}});
    ASSERT_FALSE(end.terminated) << end.description;
    std::vector<std::wstring> const files = ReportListOf(end.outputs, L"RequestFiles");
    // The request file is the one temporary file of this step and is listed, so that a later step
    // can clear it away.
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(files[0], ReportTextOf(end.outputs, L"RequestFile"));
    // The settings are passed on with their outer element and unchanged, as they stood in the
    // console's body.
    EXPECT_EQ(L"<FormatSettings><Format type=\"html\"/></FormatSettings>", ReportTextOf(end.outputs, L"FormatSetting"));
    EXPECT_EQ(5u, end.outputs.at(L"Balance").as_ulong());
    // A separate XML parser reads the result. The script uses single quotes throughout, because it
    // is put between double quotes on the shell's command line. With -c the first argument after
    // the script is sys.argv[1].
    std::string const script =
        "import sys, xml.etree.ElementTree as E\n"
        "body = E.parse(sys.argv[1]).getroot().find('Body/ResourceWS')\n"
        "print(len(body.findall('LDAPServer')), body[-1].tag, list(body[-1].attrib.items()))\n";
    std::string const out =
        ReportRun("python3 -c \"" + script + "\" " + platform::HostPathFromWindows(files[0]));
    // One element, in last place, and its port is the LocalPort 50389 and not the Port 389. The
    // newline at the end comes from print.
    EXPECT_EQ("1 LDAPServer [('name', 'dc1.alpha.test'), ('dn', 'DC=alpha,DC=test'), ('port', '50389')]\n", out);
}

// Covers three outcomes: a server report with a path in its library name fails, another spelling
// of ZQServer is handled as a report for agents, and a proper agents' report gets a message ready
// to send.
TEST_F(Reports, ARequestThatNamesALibraryByPathOrACaseOfZQServerIsNoServerReport)
{
    // server is the expected kind of report, fails says whether Exception is set, and agentsText
    // is compared for reports that are not server reports. The agents are listed as 2, 9 and 1 to
    // show that the names keep the request's order and that the unknown 9 is left out of the text.
    struct Case {
        std::string type;
        std::string name;
        std::wstring agents;
        bool server;
        bool fails;
        std::wstring agentsText;
    } const cases[] = {
        {"ZQServer", "..\\VtTestReport", L"", true, true, L""},
        {"ZQServer", "C:VtTestReport", L"", true, true, L""},
        {"ZQServer", "sub/VtTestReport", L"", true, true, L""},
        // Not a server report: no agents named fails the request, the agents text is "0".
        {"zqserver", "VtTestReport", L"", false, true, L"0"},
        {"Clients", "x",
         L"<Agents><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + kReportDomain +
             L"2\"/><Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + kReportDomain + L"9\"/>"
             L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + kReportDomain + L"1\"/></Agents>",
         false, false, L"pc2.alpha.test, pc1.alpha.test"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type + " " + c.name);
        std::string const document = "<Report><Header><Request type=\"" + c.type + "\"/><Subsystem name=\"" + c.name +
                                     "\" reportTitle=\"ResourceWS\"/></Header><Body><ResourceWS/></Body></Report>";
        drumlet_test::Ending const end =
            RunToEnd(L"request", {{L"Message", _value_t(Ask(Body(c.agents), document))}});
        ASSERT_FALSE(end.terminated) << end.description;
        // The type is compared with regard to case: ZQServer is a server report and zqserver is
        // not.
        EXPECT_EQ(c.server, end.outputs.at(L"ServerReportType").as_bool());
        EXPECT_EQ(c.fails, ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception") != nullptr);
        // Empty in every row. For a refused path this matters most, since the next activity of the
        // server schema takes the library's name from here.
        EXPECT_TRUE(ReportTextOf(end.outputs, L"ReportDll").empty());
        if (!c.server) {
            EXPECT_EQ(c.agentsText, ReportTextOf(end.outputs, L"Agents"));
        }
        // A failed request has no message for the agents, so the checks below do not apply to it.
        if (c.fails)
            continue;
        SmartPtr<messaging::IMessage> const sent = ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage");
        ASSERT_TRUE(sent);
        EXPECT_EQ(L"BuildReport", sent->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument const body = ParseXml(sent->GetBody());
        // The request document travels on under a new reference. A GUID in text form has 36
        // characters, 32 digits and 4 dashes, and it is expected in lower case and different from
        // the console's req.
        std::wstring const reference = body.get_checked_node(L"/BuildReport/Reference").get_text().wstr();
        EXPECT_EQ(36u, reference.size());
        EXPECT_EQ(strlower(reference), reference);
        EXPECT_NE(L"req", reference);
        // The attachment must be stored under the very name written in the body, as that is how
        // the agent will look it up.
        SmartPtr<velix::data::IReadStream> const attached = sent->GetAttachments().GetAttachment(reference);
        ASSERT_TRUE(attached);
        // Three entries for the three agents named, the unknown one included, although the text of
        // names has just two.
        EXPECT_EQ(3u, static_cast<std::list<SmartPtr<SmartPtrObj>>>(end.outputs.at(L"ServicesList")).size());
    }
}

// The title is one element step of the body's path: a path, an expression
// or a name with a colon never reaches the document.
TEST(ReportTitles, OnlyAnElementNameStandsAsTheBodysStep)
{
    // Letters, also beyond ASCII, and the underscore may come first. Digits, dots and hyphens are
    // accepted from the second character on, so a.b-c1 passes while 1a and -a do not. The
    // remaining refused titles carry a character that has a meaning in a path expression.
    struct Case {
        wchar_t const* title;
        bool accepted;
    } const cases[] = {
        {L"ResourceWS", true}, {L"_x", true},   {L"a.b-c1", true},    {L"\u041e\u0442\u0447\u0451\u0442", true},
        {L"", false},          {L"a/b", false}, {L"a[1]", false},     {L"*", false},
        {L"a:b", false},       {L"1a", false},  {L"..", false},       {L"a or b", false},
        {L"-a", false},        {L"a|b", false}, {L"a\"b", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.accepted, CBuildReportActivity::IsReportTitleName(c.title)) << as_string(c.title);
}

// A server report whose title is no element name fails before the request
// is touched.
TEST_F(Reports, AServerReportWithATitleThatIsNoElementNameFails)
{
    // As a path the title would lead into ResourceWS and back up to Body, so the directory data
    // could land in a different element from the one named.
    std::string const document = "<Report><Header><Request type=\"ZQServer\"/><Subsystem name=\"VtTestReport\" "
                                 "reportTitle=\"ResourceWS/..\"/></Header><Body><ResourceWS/></Body></Report>";
    drumlet_test::Ending const end = RunToEnd(L"request", {{L"Message", _value_t(Ask(Body(L""), document))}});
    ASSERT_FALSE(end.terminated) << end.description;
    SmartPtr<qe::CExceptionHolder> const held = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
    ASSERT_TRUE(held);
    // The argument's name shows that the title check raised the error, and not a later step that
    // failed for another reason.
    EXPECT_EQ(L"reportTitle", held->GetException().get_value("ArgumentName").as_wstring());
}

// Two builds are interrupted. The slow one reacts to the abort, and the stubborn one goes on
// regardless. In both cases the report must end with the same entry and the same records.
TEST_F(Reports, AnAbortDuringTheBuildEndsTheReportWithAnAbortEntryAndItsRecord)
{
    // The stubborn build ignores the abort: the data source's own wait runs
    // out, and it completes the build itself.
    for (char const* mode : {"slow", "stubborn"}) {
        SCOPED_TRACE(mode);
        if (std::string(mode) == "stubborn") {
            // Loaded by the slow report before.
            m_probe.SetWaits(50, 50);
            // The closed gate keeps the stubborn build running until OpenGate below. The report
            // therefore has to end while its build is still inside the library.
            m_probe.CloseGate();
        }
        // Read before the start, so that the wait below is for this round's build and not for one
        // of the round before.
        int const started = m_probe.Started();
        std::size_t const before = probe->Endings().size();
        _GUID const id = StartServer(Ask(Body(), ServerDocument("VtTestReport", mode)))->GetInstanceID();
        // The abort is sent once the build is known to run. Sent earlier, it could arrive before
        // there was a build to interrupt, and the test would check something else.
        ASSERT_TRUE(m_probe.WaitStarted(started + 1));
        Abort(kReportSession);
        // Two endings are due, that of the abort schema and that of the report. Their order is not
        // fixed, so the report is looked up by its instance id among the endings added in this
        // round.
        std::vector<drumlet_test::Ending> const endings = probe->WaitEndings(before + 2);
        auto const report = std::find_if(endings.begin() + static_cast<std::ptrdiff_t>(before), endings.end(),
                                         [&](drumlet_test::Ending const& e) { return std::memcmp(&e.id, &id, sizeof id) == 0; });
        // Checked before the iterator is used, since a missing ending would leave it at end().
        ASSERT_NE(endings.end(), report);
        ASSERT_FALSE(report->terminated) << report->description;
        SmartPtr<ReportActionInfo> const aborted = ReportRecordOf(report->outputs, L"AbortInfo");
        ASSERT_TRUE(aborted);
        EXPECT_EQ(290u, aborted->eventCode);
        EXPECT_EQ(854u, aborted->messageTemplate);
        // An aborted build is still recorded as 282 and not as the failure 283. That it was
        // aborted is told by the separate record 290 and by the response code in the merged file.
        EXPECT_EQ(282u, ReportRecordOf(report->outputs, L"ActionInfo")->eventCode);
        EXPECT_NE(std::string::npos,
                  ReportFileText(ReportTextOf(report->outputs, L"ResultFile")).find("responseCode=\"Abort\""));
    }
    // The stubborn build still runs in the library after its report has
    // gone: the library is still there when it ends.
    m_probe.OpenGate();
    // Both numbers are totals. Once as many builds have ended as have started, the stubborn one is
    // among them.
    ASSERT_TRUE(m_probe.WaitEnded(m_probe.Started()));
    // The probe holds no reference, so a handle found here means that the server's own load is
    // still in force.
    EXPECT_NE(nullptr, GetModuleHandleW(L"VtTestReport.dll"));
}

// No report runs in this test. Each context gets an instance id that belongs to no instance, so
// every attempt to abort one leaves a "not found" line with its id, and the trace shows which
// reports were tried.
TEST_F(Reports, AnAbortGoesToTheReportsOfItsOwnUserAndAGoneOneIsTraced)
{
    // The first and third owner are the user who aborts, once with a server report and once
    // without. The SID must decide and not the kind of report. The last one has a SID that belongs
    // to no user of the model.
    struct Owner {
        std::wstring sid;
        bool server;
        _GUID id;
    } owners[] = {{kReportDomain + L"500", true, {}}, {kReportDomain + L"501", false, {}},
                  {kReportDomain + L"500", false, {}}, {L"-", true, {}}};
    for (Owner& owner : owners) {
        // Called for the task context it inserts. The message it returns is not run.
        Ask(Body(), ServerDocument("VtTestReport", "ok"));
        m_task->SetUserSid(owner.sid);
        m_task->SetServerReport(owner.server);
        owner.id = Velix::CVelixRuntime::CreateNewInstanceID();
        m_task->SetInstanceID(owner.id);
    }
    // Sent from user 500's session, so exactly the first and third report must be tried. A report
    // that is already gone is only traced and does not make the abort itself fail.
    drumlet_test::Ending const end = Abort(kReportSession);
    EXPECT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    // Each of the user's reports was tried, the others not.
    for (Owner const& owner : owners)
        EXPECT_EQ(owner.sid == kReportDomain + L"500" ? 1u : 0u,
                  TraceCount(L"Instance " + qe::CGuid(owner.id).toString() + L" not found"));
    // A console whose session the model does not know aborts nothing.
    Abort(L"{C0000000-0000-4000-8000-00000000AB09}");
    // The expectation reads as at most one line per report. For user 500 that is the line from the
    // first abort, so the second abort has added none.
    for (Owner const& owner : owners)
        EXPECT_GE(1u, TraceCount(L"Instance " + qe::CGuid(owner.id).toString() + L" not found"));
}

// Feeds ready-made agents' records to the completion activity. It checks three things: one entry
// per agent in the order of the records, the names of the aborted agents, and the list of
// temporary files.
TEST_F(Reports, AClientsReportMergesTheAgentsResultsInOrderAndNamesTheAbortedOnes)
{
    Request reply;
    reply.action = L"BuildReport.Response";
    reply.fromName = L"pc1.alpha.test";
    reply.fromId = kReportDomain + L"1";
    reply.body = L"<BuildReport.Response responseCode=\"OK\"><Reference>res</Reference></BuildReport.Response>";
    SmartPtr<messaging::IMessage> const composed = Compose(reply);
    std::ofstream(m_root.Path() + "/c/out/agent1", std::ios::binary) << "<AgentReport rows=\"2\"/>";
    composed->GetAttachments().Add(L"res", SmartPtr<velix::data::IReadStream>(
                                               velix::data::CreateFileReadStream(L"C:\\out\\agent1")));
    // Receiving the composed reply gives a message whose attachment lies in C:\in, as it would
    // after arriving from an agent.
    SmartPtr<messaging::IMessage> const ok = Receive(composed, L"C:\\in\\");
    // An answer with the action Exception in place of BuildReport.Response. It is expected to
    // become an Error entry, and the report as a whole still completes.
    SmartPtr<messaging::IMessage> const failed = messaging::CreateMessage(
        3, L"Exception", L"<Exception><TypeName>ArgumentException</TypeName></Exception>");
    // The same sender, with the body replaced by an Abort response that has no Reference, so this
    // reply contributes no file.
    Request abortReply = reply;
    abortReply.body = L"<BuildReport.Response responseCode=\"Abort\"/>";

    // Brings a record into the state it has once the sending is over. A null answer leaves it
    // completed without a reply, which the merge must treat as an aborted agent.
    auto record = [](std::wstring const& rid, SmartPtr<messaging::IMessage> const& answer) {
        SmartPtr<ReportRecord> const made(new ReportRecord(ReportAgent(rid)));
        if (answer)
            made->SetReply(answer);
        made->SetCompleted();
        return SmartPtr<SmartPtrObj>(made);
    };
    // files counts the merged report and the results received from agents. The first case has the
    // merged file and the attachment of pc1, so 2. In the second no agent sent a file, so 1.
    struct Case {
        ReportObjectList results;
        std::vector<std::string> codes;
        std::wstring abortedNames; // empty: no abort record
        std::size_t files;
    } const cases[] = {
        {{record(L"1", ok), record(L"2", nullptr), record(L"3", failed)}, {"OK", "Abort", "Error"}, L"pc2.alpha.test", 2},
        {{record(L"2", Compose(abortReply)), record(L"3", nullptr)}, {"Abort", "Abort"},
         L"pc2.alpha.test, pc3.alpha.test", 1},
        {{record(L"1", ok)}, {"OK"}, L"", 2},
    };
    SmartPtr<messaging::IMessage> const request = Ask(Body(), "<Report/>");
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.abortedNames));
        drumlet_test::Ending const end = RunToEnd(
            L"complete", {{L"Message", _value_t(request)}, {L"Results", _value_t(c.results)},
                          {L"FormatSetting", _value_t(std::wstring(L"<FormatSettings/>"))},
                          {L"ReportType", _value_t(std::wstring(L"Resources"))}});
        ASSERT_FALSE(end.terminated) << end.description;
        std::wstring const merged = ReportTextOf(end.outputs, L"FileName");
        std::vector<std::wstring> const temp = ReportListOf(end.outputs, L"ResultFiles");
        ASSERT_EQ(c.files, temp.size());
        // The merged report comes first in the list, before the files received from the agents.
        EXPECT_EQ(merged, temp[0]);
        std::string const text = ReportFileText(merged);
        // The search goes on behind the last match, so the codes have to appear in the order of
        // the records. The step of one makes a repeated code, as in Abort and Abort, match two
        // separate entries.
        std::size_t at = 0;
        for (std::string const& code : c.codes) {
            at = text.find("responseCode=\"" + code + "\"", at);
            ASSERT_NE(std::string::npos, at) << code << " in " << text;
            ++at;
        }
        SmartPtr<ReportActionInfo> const build = ReportRecordOf(end.outputs, L"ActionInfo");
        ASSERT_TRUE(build);
        // Single Error or Abort entries do not turn the build into a failure: the record stays 282
        // as long as the merge itself succeeds.
        EXPECT_EQ(282u, build->eventCode);
        SmartPtr<ReportActionInfo> const aborted = ReportRecordOf(end.outputs, L"AbortInfo");
        EXPECT_EQ(!c.abortedNames.empty(), aborted != nullptr);
        if (aborted) {
            EXPECT_EQ(290u, aborted->eventCode);
            // Agents that answered with Abort and agents that gave no answer are both named,
            // joined by a comma in the order of the records. The failed pc3 of the first case is
            // not among them.
            EXPECT_EQ(c.abortedNames, aborted->parameters.back());
        }
    }
    // An agent the model does not know fails the whole completion.
    drumlet_test::Ending const end = RunToEnd(
        L"complete", {{L"Message", _value_t(request)}, {L"Results", _value_t(ReportObjectList{record(L"9", ok)})},
                      {L"FormatSetting", _value_t(std::wstring(L"<FormatSettings/>"))}});
    EXPECT_TRUE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    // The failure is still recorded, as 283, so the report's end leaves an event even though there
    // is no merged file to name.
    EXPECT_EQ(283u, ReportRecordOf(end.outputs, L"ActionInfo")->eventCode);
    EXPECT_TRUE(ReportTextOf(end.outputs, L"FileName").empty());
}

// The builds complete on the data source's threads while aborts arrive from others. Which side
// wins is left open. What is checked is that every report ends once and with a result file that
// fits one of the two outcomes.
TEST_F(Reports, CompletionsOnTheDataSourceThreadsRaceAbortsFromManyThreadsAndEachReportEndsOnce)
{
    constexpr int kRacing = 6;
    std::size_t const before = probe->Endings().size();
    // The abort messages are prepared before the first report starts. The threads then have
    // nothing to do but run the schema, which brings the aborts close to the completions.
    std::vector<SmartPtr<messaging::IMessage>> aborts;
    for (int i = 0; i < kRacing; ++i)
        aborts.push_back(AbortRequest(kReportSession));
    // Each request is started before the next one is made, because StartServer writes the instance
    // id into m_task, and m_task moves on with each Ask.
    std::vector<_GUID> ids;
    for (int i = 0; i < kRacing; ++i)
        ids.push_back(StartServer(Ask(Body(), ServerDocument("VtTestReport", "ok")))->GetInstanceID());
    // An abort is aimed at all of the user's reports and not at one, so a single report can be hit
    // by up to six aborts at the same time as its own completion.
    std::vector<std::thread> aborters;
    // Run only starts the schema, and the endings are gathered on the test thread below. The
    // message is captured by value, so each thread holds a reference of its own.
    for (SmartPtr<messaging::IMessage> const& abort : aborts)
        aborters.emplace_back([this, abort] { Run(L"abort", {{L"Message", _value_t(abort)}}); });
    for (std::thread& aborter : aborters)
        aborter.join();
    // Twelve endings are due, six reports and six aborts.
    std::vector<drumlet_test::Ending> const endings = probe->WaitEndings(before + 2 * kRacing);
    for (_GUID const& id : ids) {
        std::size_t count = 0;
        for (std::size_t i = before; i < endings.size(); ++i) {
            // The endings come in any order, and the aborts' endings are mixed in, so each report
            // is picked out by comparing the whole instance id.
            if (std::memcmp(&endings[i].id, &id, sizeof id) != 0)
                continue;
            ++count;
            ASSERT_FALSE(endings[i].terminated) << endings[i].description;
            std::string const text = ReportFileText(ReportTextOf(endings[i].outputs, L"ResultFile"));
            EXPECT_TRUE(text.find("responseCode=\"OK\"") != std::string::npos ||
                        text.find("responseCode=\"Abort\"") != std::string::npos)
                << text;
        }
        // Zero would mean that a report was lost between completion and abort, and two that both
        // sides had ended it.
        EXPECT_EQ(1u, count);
    }
}
