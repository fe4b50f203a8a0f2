// The channel dispatcher against a real workflow runtime, object model and
// reply channels: routing, the session test and its exemptions, priorities
// under the load limit, the running guards of archives and reports, the
// internal command of a lost session, the request counter and the trace.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "channel_dispatcher_core.h"
#include "dispatch_support.h"
#include "halcyra.h"
#include "message_ids.h"
#include "meridot/activity_helper.h"
#include "module_text.h"
#include "platform/account_store.h"
#include "platform/format.h"
#include "platform/scoped_machine_root.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "recording_trace.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "support/text_helpers.h"

namespace {

using namespace dispatch_test;
using drumlet_test::Node;
using Halcyra::CChannelDispatcherCore;
using halcyra_test::ModuleText;
using halcyra_test::NarrowAscii;

// The same id serves in SetUp's parent key and in the From fields of requests, so a test can send
// a sender that equals the parent or differs from it in one part only.
constexpr wchar_t kParentSid[] = L"S-1-5-21-9-9-9-1000";
// SetUp inserts a session under this id; the id ending in BB is never inserted, so requests naming
// it test the refusal and its exemptions.
constexpr wchar_t kKnownSession[] = L"{5E55101D-0000-4000-8000-0000000000AA}";
constexpr wchar_t kUnknownSession[] = L"{5E55101D-0000-4000-8000-0000000000BB}";
constexpr char kSecret[] = "Body-Secret-4711";

// An empty part is found in every text, so a case that leaves its second expected text empty
// passes that check.
bool Holds(std::wstring const& text, std::wstring const& part) { return text.find(part) != std::wstring::npos; }

// A GUID's text without its braces, as the GUID parser takes it.
std::wstring Bare(std::wstring const& text)
{
    // The size test comes first because front() on an empty string is undefined. Only the leading
    // brace is looked at and the last character is dropped with it: "{5E55-AA}" gives "5E55-AA",
    // while "{}" has size 2 and comes back unchanged.
    return text.size() > 2 && text.front() == L'{' ? text.substr(1, text.size() - 2) : text;
}

// SetUp builds the model, the services and the transport but no dispatcher: a test calls Make
// first, then Send, and collects the answer from m_transport by the message id that Send returned.
// Services live in two places, m_locator for the dispatcher and the channels and the runtime for
// the activities, and both must hold the same objects.
class Dispatcher : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        // The communication manager and the reply transport below are both given C:\tmp\, which is
        // this folder under the test's own machine root, so it has to exist before they are used.
        std::filesystem::create_directories(m_root.Path() + "/c/tmp");
        drumlet_test::RuntimeFixture::SetUp();
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_rix = Rix::CreateRix(SmartPtr<qe::IServiceLocator>(m_locator));
        Both(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        // The real server object for its guards; it also opens the counters.
        m_server = SmartPtr<Halcyra::CHalcyra>(new Halcyra::CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        Both(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        // Both is not used here because the runtime takes this service under its own category. The
        // object is still shared with m_locator, so the limit a test reads from m_highload is the
        // one in force for the runtime.
        runtime->AddService(typeid(IRuntimeService), CVelixRuntime::RuntimeHighloadServiceCategory,
                            SmartPtr<qe::IService>(m_highload));
        Both(typeid(IRuntimeHighloadService), SmartPtr<qe::IService>(m_highload));
        SmartPtr<qe::CNtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
        m_manager = network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(m_locator), L"C:\\tmp\\",
                                                        network::CCommunicationTimeout(60, 60, 60, 60, 1024, 1024,
                                                                                        180, 60));
        m_locator->Add(typeid(network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(network::CreateCommunicationManagerService(m_manager)));
        m_transport->SetFolder(L"C:\\tmp\\");

        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(L"TestRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CTestRoot>));
        activities->Add(L"Answer", SmartPtr<IActivityFactory>(new CActivityFactory<CAnswer>));

        // This server's own object, under its parent server, and one session.
        Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime));
        // The parent server is known by class, type and id together. The routing cases change one
        // of the three at a time and expect the exemption to fail.
        Rix::CObjectKey const parent = Rix::MakeObjectKey(L"Server", L"Vantorel", kParentSid);
        Insert(SmartPtr<Rix::CRixObject>(new VelixServer::CHalcyra(parent, self)));
        Insert(SmartPtr<Rix::CRixObject>(new Rix::CRixObject(
            Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001"))));
        SmartPtr<VelixServer::CSession> const session(new VelixServer::CSession(
            Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001"),
            Rix::MakeObjectKey(L"Session", L"Logic", kKnownSession)));
        // The archive and report rights the guarded routes ask for first.
        session->SetAccessMask(0x3);
        Insert(SmartPtr<Rix::CRixObject>(session));
    }

    void TearDown() override
    {
        // Activities held at the gate must be let go first, or their instances could not end while
        // the dispatcher and the runtime are taken down. The dispatcher goes before the runtime it
        // was built on, and the locator is disposed last.
        probe->Open();
        m_dispatcher = nullptr;
        drumlet_test::RuntimeFixture::TearDown();
        running = false;
        m_locator->Dispose();
    }

    // Registers one object on both sides, so that state such as a guard taken through the
    // dispatcher's locator is the same state an activity sees through the runtime.
    void Both(qe::TypeInfo const& type, SmartPtr<qe::IService> const& service)
    {
        m_locator->Add(type, service);
        runtime->AddService(type, service);
    }

    void Insert(SmartPtr<Rix::CRixObject> object) { m_rix->Insert(object); }

    // Every action of the table with a schema that answers at once; the
    // schemas named here instead do what the test needs.
    CChannelDispatcherCore& Make(std::int32_t loadLimit = 1000,
                                 std::map<std::wstring, SmartPtr<CSchemaNode>> special = {})
    {
        // A second call replaces the dispatcher of the first, so a reference returned earlier must
        // not be used after it, nor after m_dispatcher is reset.
        m_dispatcher = SmartPtr<CChannelDispatcherCore>(
            new CChannelDispatcherCore(runtime, SmartPtr<qe::IServiceLocator>(m_locator), loadLimit));
        CChannelDispatcherCore::RegisterRoutes(*m_dispatcher);
        for (wchar_t const* schema :
             {L"OpenSession", L"CloseSession", L"GetUALog", L"CreateArchive", L"BuildReport", L"GetEventLog",
              L"TerminateSession", L"GetChildServerConfiguration"}) {
            // The special map only replaces schemas of this list; an entry under another name is
            // ignored without notice. Keys are schema names, not actions: GetUADescription is
            // answered by the schema GetUALog. RestoreArchive is left out of the list, and the
            // test of the returned guard depends on that.
            auto const chosen = special.find(schema);
            AddSchema(schema, chosen != special.end() ? chosen->second
                                                      : Node(L"TestRoot", L"Root", {Node(L"Answer", schema)}));
        }
        return *m_dispatcher;
    }

    // Hands the request to the dispatcher and returns without waiting for the answer. The returned
    // message id is the key for WaitAnswer and HasAnswer.
    std::wstring Send(Request r, bool fromParentLink = false)
    {
        // A preset id is kept so that a test can collide with a context already in the model;
        // otherwise a fresh GUID keeps requests apart.
        std::wstring const id = r.messageId.empty() ? qe::CGuid::Generate()->toString() : r.messageId;
        SmartPtr<messaging::IMessage> const message = Compose(r, id);
        SmartPtr<network::IReplyChannel> const channel(new network::CHttpClientReplyChannel(
            qe::CGuid::Generate()->toString(), message, SmartPtr<qe::IServiceLocator>(m_locator), m_transport.get(),
            qe::CGuid(Bare(r.sessionId))));
        m_dispatcher->Dispatch(channel, fromParentLink);
        return id;
    }

    std::size_t TaskContexts() { return m_rix->Select(Rix::MakeObjectType(L"TaskContext", L"TaskContext")).size(); }
    // Contexts can outlive the answer for a moment, so this polls up to the guard time. The count
    // is read once more after the loop, which turns a context that stays behind into a failed
    // expectation instead of a hang.
    void WaitNoTaskContexts()
    {
        auto const until = std::chrono::steady_clock::now() + drumlet_test::kGuard;
        while (TaskContexts() != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(TaskContexts(), 0u);
    }

    // Declared first, so it is destroyed after the other members of this class, which were set up
    // on paths beneath it.
    platform::ScopedMachineRoot m_root;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<qe::CServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<Rix::IRix> m_rix;
    SmartPtr<Halcyra::CHalcyra> m_server;
    SmartPtr<RuntimeHighloadService> m_highload{new RuntimeHighloadService};
    SmartPtr<network::ICommunicationManager> m_manager;
    SmartPtr<CReplyTransport> m_transport{new CReplyTransport};
    SmartPtr<CChannelDispatcherCore> m_dispatcher;
};

TEST_F(Dispatcher, RoutingTableHasItsRowsRenamedSchemasAndExactActions)
{
    CChannelDispatcherCore& dispatcher = Make();
    struct Row {
        wchar_t const* action;
        wchar_t const* schema;
    };
    for (Row const row : {Row{L"OpenSession", L"OpenSession"}, Row{L"GetServerLogTemplates", L"GetServerLogTemplate"},
                          Row{L"GetUADescription", L"GetUALog"}, Row{L"ConfirmUAEvents", L"ConfirmUaEvent"},
                          Row{L"ApplyZemTasks", L"ApplyZemTask"}, Row{L"BuildReport", L"BuildReport"},
                          Row{L"GetCryptoKeys", L"GetCryptoKeys"}}) {
        // ASSERT ends the test here when a row is missing, before GetHandler is asked for an
        // action that is not in the table.
        ASSERT_TRUE(dispatcher.IsRegistered(row.action));
        EXPECT_EQ(dispatcher.GetHandler(row.action).GetSchemaName(), row.schema);
    }
    // GetUADescription is registered, so this shows that the lookup compares case exactly.
    EXPECT_FALSE(dispatcher.IsRegistered(L"getuadescription"));
    // A second registration keeps the first route.
    CChannelDispatcherCore::TaskContextCreator creator;
    creator.Add(&CChannelDispatcherCore::DefaultTaskContextCreator);
    dispatcher.RegisterHandler(L"OpenSession", L"Other", creator);
    EXPECT_EQ(dispatcher.GetHandler(L"OpenSession").GetSchemaName(), L"OpenSession");
    EXPECT_EQ(dispatcher.GetLoadLimit(), 1000);
}

TEST_F(Dispatcher, RequestsAreRoutedOrAnsweredWithTheirError)
{
    Make();
    struct Case {
        char const* name;
        Request request;
        std::wstring action;   // of the answer
        std::wstring contains; // in the answer's body
        bool parentLink = false; // came down the link to the parent
        std::wstring also = L"";  // in the answer's body as well
    };
    // The parent exemption needs four things at once: class Server, type Vantorel, the parent's id
    // and arrival over the parent link. With all four, GetEventLog is done although its session is
    // unknown; each of the last three rows breaks one of them and gets an exception that names the
    // unknown session.
    Case const cases[] = {
        {"open session without a session", {L"OpenSession", kUnknownSession}, L"Done", L"OpenSession"},
        {"unknown session", {L"CloseSession", kUnknownSession}, L"Exception",
         qe::FormatMessageInserts(ModuleText(Halcyra::msg::NoSession), {std::wstring(kUnknownSession)})},
        {"known session, renamed schema", {L"GetUADescription", kKnownSession}, L"Done", L"GetUALog"},
        {"action in another case", {L"getuadescription", kKnownSession}, L"Exception", L"i_refKey"},
        {"no such action", {L"NoSuchAction", kKnownSession}, L"Exception",
         qe::FormatMessageInserts(ModuleText(Halcyra::msg::NoSchemaForAction), {std::wstring(L"NoSuchAction")}), false,
         L"ArgumentException"},
        {"from the parent server", {L"GetEventLog", kUnknownSession, L"Server", L"Vantorel", kParentSid}, L"Done",
         L"GetEventLog", true},
        {"the parent's From through the front", {L"GetEventLog", kUnknownSession, L"Server", L"Vantorel", kParentSid},
         L"Exception", kUnknownSession},
        {"parent's id and type, other class", {L"GetEventLog", kUnknownSession, L"Console", L"Vantorel", kParentSid},
         L"Exception", kUnknownSession, true},
        {"parent's id and class, other type", {L"GetEventLog", kUnknownSession, L"Server", L"Other", kParentSid},
         L"Exception", kUnknownSession, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each answer is awaited before the next request goes out, so the cases do not overlap and
        // a failure belongs to the case named in the trace.
        Answer const answer = m_transport->WaitAnswer(Send(c.request, c.parentLink));
        EXPECT_EQ(answer.action, c.action);
        EXPECT_TRUE(Holds(answer.body, c.contains)) << NarrowAscii(answer.body);
        EXPECT_TRUE(Holds(answer.body, c.also)) << NarrowAscii(answer.body);
    }
    // Refused requests count here too: neither an exception nor a completed run may leave a
    // context in the model.
    WaitNoTaskContexts();
}

TEST_F(Dispatcher, UntilThisServersObjectIsLoadedEveryRequestIsRefused)
{
    Make();
    Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime));
    // Holds the object past its deletion, because its parent key is needed to build the
    // replacement.
    SmartPtr<Rix::CRixObject> const own = m_rix->Select(self);
    m_rix->Delete(self, nullptr);
    // OpenSession normally needs no session, so a refusal here comes from the missing server
    // object and not from the session test.
    EXPECT_EQ(m_transport->WaitAnswer(Send({L"OpenSession", kUnknownSession})).action, L"Exception");
    SmartPtr<Rix::CRixObject> back(new VelixServer::CHalcyra(own->GetParentKey(), self));
    m_rix->Insert(back);
    // The first request after the load fills the parent key; later ones use it.
    EXPECT_EQ(m_transport->WaitAnswer(Send({L"OpenSession", kUnknownSession})).action, L"Done");
    EXPECT_EQ(
        m_transport->WaitAnswer(Send({L"GetEventLog", kUnknownSession, L"Server", L"Vantorel", kParentSid}, true)).action,
        L"Done");
    WaitNoTaskContexts();
}

TEST_F(Dispatcher, ConsolesStartAtOnceWhileTheLoadLimitHoldsOthers)
{
    // With a limit of 1, a single instance stopped at Block uses up the whole allowance until the
    // probe is opened.
    Make(1, {{L"GetEventLog", Node(L"TestRoot", L"Root", {Node(L"Block", L"held"), Node(L"Answer", L"GetEventLog")})}});
    std::wstring const first = Send({L"GetEventLog", kKnownSession});
    // Without this wait the second request might start before the first and take the only place,
    // and the order the test rests on would be lost.
    probe->WaitAtGate(1);
    std::wstring const second = Send({L"GetUADescription", kKnownSession});
    // A console type is enough; a console class with another type is not.
    std::wstring const console = Send({L"GetUADescription", kKnownSession, L"Console", L"TamselAdministration"});
    // The gate is still shut, so this answer can only have come past the limit that the first
    // request fills.
    EXPECT_EQ(m_transport->WaitAnswer(console).action, L"Done");
    EXPECT_EQ(m_highload->GetLimit(), 1);
    EXPECT_FALSE(m_transport->HasAnswer(second));
    // The first instance now completes and frees its place, which lets the second start; both
    // answers must follow without further help.
    probe->Open();
    EXPECT_EQ(m_transport->WaitAnswer(first).action, L"Done");
    EXPECT_EQ(m_transport->WaitAnswer(second).action, L"Done");
    WaitNoTaskContexts();
}

struct GuardCase {
    char const* name;
    wchar_t const* action;
    wchar_t const* ending; // "Answer" completes the instance, "Throw" terminates it
    unsigned busy;
};

class Guards : public Dispatcher, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(Guards, OneRunAtATimeAndTheGuardComesBackWhenTheInstanceEnds)
{
    GuardCase const c = GetParam();
    // The action doubles as the schema name, which works because CreateArchive and BuildReport are
    // not renamed. A case with a renamed action would miss the map and run the plain schema, never
    // reaching the gate.
    Make(1000, {{c.action, Node(L"TestRoot", L"Root", {Node(L"Block", L"held"), Node(c.ending, c.action)})}});
    Request request{c.action, kKnownSession};
    request.taskId = L"{7A5C0000-0000-4000-8000-000000000001}";
    Send(request);
    // Once the instance stands at the gate its guard is certainly taken, so the next request meets
    // a running archive or report and not a race.
    probe->WaitAtGate(1);
    if (std::wstring(c.action) == L"BuildReport") {
        // Report activities find the context by the TaskID.
        EXPECT_TRUE(m_rix->TrySelect(Rix::MakeObjectKey(L"TaskContext", L"TaskContext", request.taskId)));
    }
    // The message id is fresh while the TaskID is the same, and the expected text is the busy
    // message, so a refusal for some other reason does not pass.
    Answer const refused = m_transport->WaitAnswer(Send(request));
    EXPECT_EQ(refused.action, L"Exception");
    EXPECT_TRUE(Holds(refused.body, ModuleText(c.busy))) << NarrowAscii(refused.body);
    probe->Open();
    // The guard comes back with the end of the instance, not with the answer, so the model must be
    // empty of contexts before the guard is tried again.
    WaitNoTaskContexts();
    if (std::wstring(c.ending) == L"Throw") {
        // The terminated run never answered; its guard is free all the same.
        EXPECT_EQ(m_trace->CountContaining("failed, command " + NarrowAscii(c.action) + " not executed"), 1u);
        // A successful begin proves the guard free and the end hands it back. Only the archive
        // guard is tried here, so a report case ending in Throw would need its own check.
        EXPECT_TRUE(m_server->TryBeginArchive());
        EXPECT_TRUE(m_server->EndArchive());
    } else {
        EXPECT_EQ(m_transport->WaitAnswer(Send(request)).action, L"Done") << "a new run passes the creator";
    }
    WaitNoTaskContexts();
}

INSTANTIATE_TEST_SUITE_P(Dispatcher, Guards,
                         ::testing::Values(GuardCase{"ArchiveCompletes", L"CreateArchive", L"Answer",
                                                     Halcyra::msg::ArchiveRunning},
                                           GuardCase{"ArchiveTerminates", L"CreateArchive", L"Throw",
                                                     Halcyra::msg::ArchiveRunning},
                                           GuardCase{"ReportCompletes", L"BuildReport", L"Answer",
                                                     Halcyra::msg::ReportRunning}),
                         [](auto const& info) { return std::string(info.param.name); });

// A caller without the route's right is refused before the guard is taken:
// a run of a caller who holds it is not kept waiting.
TEST_F(Dispatcher, AGuardedRouteRefusesACallerWithoutItsRightAndLeavesTheGuardFree)
{
    // CreateArchive fails with 0x1 although it runs with the fixture's 0x3, so it needs bit 0x2;
    // BuildReport is the reverse and needs bit 0x1. The row with 0 holds neither right.
    struct Case {
        wchar_t const* action;
        ULONG mask;
    } const cases[] = {{L"CreateArchive", 0x1}, {L"RestoreArchive", 0x1}, {L"BuildReport", 0x2}, {L"CreateArchive", 0}};
    Make();
    // The test relies on this being the object in the model itself, since the masks set on it
    // below must be seen by the dispatcher.
    SmartPtr<VelixServer::CSession> const session(m_rix->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", kKnownSession)));
    ASSERT_TRUE(session);
    for (Case const& c : cases) {
        SCOPED_TRACE(NarrowAscii(c.action));
        session->SetAccessMask(c.mask);
        Request request{c.action, kKnownSession};
        request.taskId = L"{7A5C0000-0000-4000-8000-0000000000D1}";
        Answer const refused = m_transport->WaitAnswer(Send(request));
        EXPECT_EQ(refused.action, L"Exception");
        EXPECT_TRUE(Holds(refused.body, L"PrivilegeNotHeldException")) << NarrowAscii(refused.body);
        // Both guards are tried after each refusal, whichever route was asked, and given back at
        // once so that the next round starts with them free.
        EXPECT_TRUE(m_server->TryBeginArchive());
        EXPECT_TRUE(m_server->EndArchive());
        EXPECT_TRUE(m_server->TryBeginReport());
        EXPECT_TRUE(m_server->EndReport());
        EXPECT_EQ(TaskContexts(), 0u);
    }
    // A session the model does not know is refused the same way.
    Request unknown{L"CreateArchive", kUnknownSession};
    EXPECT_EQ(m_transport->WaitAnswer(Send(unknown)).action, L"Exception");
    EXPECT_TRUE(m_server->TryBeginArchive());
    EXPECT_TRUE(m_server->EndArchive());
}

TEST_F(Dispatcher, AGuardTakenForARequestThatCannotStartIsGivenBack)
{
    Make();
    // A client-chosen MessageId that names a context already in the model.
    std::wstring const taken = L"{7A5C0000-0000-4000-8000-0000000000C1}";
    Insert(SmartPtr<Rix::CRixObject>(new VelixServer::CTaskContext(
        Rix::g_NullKey, Rix::MakeObjectKey(L"TaskContext", L"TaskContext", taken), L"x",
        SmartPtr<qe::IServiceLocator>(m_locator))));
    Request duplicate{L"CreateArchive", kKnownSession};
    // The context is inserted under the message id, so this request collides with the one placed
    // above after its guard has been taken.
    duplicate.messageId = taken;
    EXPECT_EQ(m_transport->WaitAnswer(Send(duplicate)).action, L"Exception");
    EXPECT_TRUE(m_server->TryBeginArchive()) << "the failed insert gave the guard back";
    EXPECT_TRUE(m_server->EndArchive());
    // "RestoreArchive" has no schema in this runtime: the instance cannot be
    // made after the context was inserted.
    EXPECT_EQ(m_transport->WaitAnswer(Send({L"RestoreArchive", kKnownSession})).action, L"Exception");
    EXPECT_TRUE(m_server->TryBeginArchive()) << "the abandoned context gave the guard back";
    EXPECT_TRUE(m_server->EndArchive());
    // No request owns the context placed by hand, so it is removed here. The count of 0 that
    // follows then also shows that the failed RestoreArchive left nothing behind.
    m_rix->Delete(Rix::MakeObjectKey(L"TaskContext", L"TaskContext", taken), nullptr);
    EXPECT_EQ(TaskContexts(), 0u);
}

TEST_F(Dispatcher, ALostSessionStartsTerminateSessionForItsOwner)
{
    Make();
    std::wstring const consoleSession = L"{5E55101D-0000-4000-8000-0000000000CC}";
    Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselMonitoring", L"console-1");
    // The session inserted next names this console as its parent. The known session belongs to a
    // service instead, so the two cover both kinds of owner.
    Insert(SmartPtr<Rix::CRixObject>(new Rix::CRixObject(Rix::g_NullKey, console)));
    Insert(SmartPtr<Rix::CRixObject>(
        new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", consoleSession))));
    qe::CTraceObject const traceObject{SmartPtr<qe::ITraceService>(m_trace)};
    Halcyra::TerminateLostSession(traceObject, runtime, SmartPtr<qe::IServiceLocator>(m_locator), kKnownSession);
    Halcyra::TerminateLostSession(traceObject, runtime, SmartPtr<qe::IServiceLocator>(m_locator), consoleSession);
    probe->WaitLog(2);
    std::vector<std::wstring> log = probe->LogCopy();
    // The two instances run independently and may log in either order. Sorting puts the session
    // ending in AA before the one ending in CC, as in the expected list.
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::wstring>{
                       L"TerminateSession session=" + std::wstring(kKnownSession) + L" client=S-1-5-21-1-2-3-1001",
                       L"TerminateSession session=" + consoleSession + L" client=console-1"}));
    EXPECT_EQ(m_trace->CountContaining("Removing session:" + NarrowAscii(kKnownSession) +
                                       " service or server:):S-1-5-21-1-2-3-1001"),
              1u);
    EXPECT_EQ(m_trace->CountContaining("Removing session:" + NarrowAscii(consoleSession) +
                                       " control center"),
              1u);
    // A session the model does not know starts nothing.
    Halcyra::TerminateLostSession(traceObject, runtime, SmartPtr<qe::IServiceLocator>(m_locator), kUnknownSession);
    WaitNoTaskContexts();
    // Still two after three calls: the unknown session started no command. The count is read after
    // the contexts are gone, when both runs have ended.
    EXPECT_EQ(m_trace->CountContaining("completed, command ZEM\\InternalCommand\\TerminateSession successfully"), 2u);
}

TEST_F(Dispatcher, ManyRequestsBringTheCounterBackAndTheTraceNeverHoldsABody)
{
    Make();
    EXPECT_EQ(ReadRequestCounter(), 0u);
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    std::vector<std::thread> senders;
    // Sized before the threads start, and each thread appends only to its own element, so the ids
    // need no lock.
    std::vector<std::vector<std::wstring>> ids(kThreads);
    std::string const secret = kSecret;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Of every five requests one has no route, one fails the session test and three
                // succeed. Over 4 threads of 250 that makes 200, 200 and 600, so the counter must
                // come down on the refusal paths as well as on the normal one.
                Request r{i % 5 == 0 ? L"NoSuchAction" : (i % 5 == 1 ? L"CloseSession" : L"GetUADescription"),
                          i % 5 == 1 ? kUnknownSession : kKnownSession};
                r.body = L"<Body>" + std::wstring(secret.begin(), secret.end()) + L"</Body>";
                ids[t].push_back(Send(r));
            }
        });
    for (auto& s : senders)
        s.join();
    m_transport->WaitAnswers(kThreads * kEach);
    WaitNoTaskContexts();
    // The last worker counts down just after its answer went out.
    auto const until = std::chrono::steady_clock::now() + drumlet_test::kGuard;
    while (ReadRequestCounter() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(ReadRequestCounter(), 0u);
    EXPECT_EQ(m_trace->CountContaining(secret), 0u);
    // One masked line for each of the 1000 requests shows that the messages really were traced, so
    // the zero above does not merely mean that nothing was written.
    EXPECT_EQ(m_trace->CountContaining("Content = *****"), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(m_trace->CountContaining("[Halcyra::CChannelDispatcherCore::ChannelHandler] Begin"),
              static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(Dispatcher, ARequestTheQueueRefusesIsAnsweredAndNotCounted)
{
    // With a limit of 0 the queue has no room even for the first request, so the busy answer does
    // not depend on how fast the workers are.
    Make().SetQueueLimit(0);
    Answer const answer = m_transport->WaitAnswer(Send({L"OpenSession", kUnknownSession}));
    EXPECT_EQ(answer.action, L"Exception");
    EXPECT_TRUE(Holds(answer.body, ModuleText(Halcyra::msg::ServerBusy)));
    EXPECT_EQ(ReadRequestCounter(), 0u);
    EXPECT_EQ(TaskContexts(), 0u);
}

// Passes every line on, and holds the worker that begins handling a request
// while its gate is shut.
class CGateTrace final : public qe::ITraceService {
public:
    explicit CGateTrace(SmartPtr<qe::ITraceService> next) : m_next(std::move(next)) {}
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override
    {
        std::va_list copy;
        // Formatting uses up a va_list, so it works on a copy and leaves the caller's list
        // untouched.
        va_copy(copy, args);
        std::wstring const text = platform::VFormatW(format, copy);
        va_end(copy);
        // The finished text goes on as an argument of "%s"; passed as the format itself, a percent
        // sign in it would be read as a conversion.
        m_next->WriteTrace(category, L"%s", text.c_str());
        // Only wide lines are examined, and the line is forwarded before the worker is held. The
        // wait releases the lock, so further workers can arrive and be counted; once the gate is
        // open the condition is true and nobody stops.
        if (text.find(L"ChannelHandler] Begin") != std::wstring::npos) {
            std::unique_lock lock(m_lock);
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return m_open; });
        }
    }
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // The list is an exact match for the va_list overload, so this call does not come back to
        // the variadic one.
        WriteTrace(category, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override
    {
        m_next->WriteTrace(category, "%s", platform::VFormatA(format, args).c_str());
    }
    void WriteTrace(_trc_category category, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(category, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    // The count never goes down, so this waits for that many arrivals in total, not for that many
    // workers held at this moment.
    void WaitHeld(int count)
    {
        std::unique_lock lock(m_lock);
        EXPECT_TRUE(m_changed.wait_for(lock, drumlet_test::kGuard, [&] { return m_held >= count; }));
    }
    void Open()
    {
        std::lock_guard lock(m_lock);
        // Set under the lock, so a worker that has just found the gate shut cannot miss the
        // notification before it sleeps. The gate never shuts again.
        m_open = true;
        m_changed.notify_all();
    }

private:
    SmartPtr<qe::ITraceService> m_next;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_held = 0;
    bool m_open = false;
};

TEST_F(Dispatcher, RequestsStillQueuedWhenTheDispatcherGoesAreAnsweredAndUncounted)
{
    // Needed for the schemas it adds to the runtime; the dispatcher it makes is replaced below by
    // one that traces through the gate.
    Make();
    SmartPtr<CGateTrace> const gate(new CGateTrace(SmartPtr<qe::ITraceService>(m_trace)));
    // The fixture's locator already holds the plain recording trace, so the gate needs a locator
    // of its own. The other services are shared with it, while Send still builds its channels with
    // m_locator.
    SmartPtr<qe::CServiceLocator> const locator(new qe::CServiceLocator);
    locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(gate));
    for (qe::TypeInfo const type : {qe::TypeInfo(typeid(VelixServer::IRixService)),
                                    qe::TypeInfo(typeid(Halcyra::IServerInfoService)),
                                    qe::TypeInfo(typeid(IRuntimeHighloadService))})
        locator->Add(type, m_locator->Get(type));
    m_dispatcher = SmartPtr<CChannelDispatcherCore>(
        new CChannelDispatcherCore(runtime, SmartPtr<qe::IServiceLocator>(locator), 1000));
    CChannelDispatcherCore::RegisterRoutes(*m_dispatcher);
    std::vector<std::wstring> ids;
    for (int i = 0; i < 8; ++i)
        ids.push_back(Send({L"OpenSession", kUnknownSession}));
    // All three workers are held; five requests wait in the queue.
    gate->WaitHeld(3);
    // Three held and five queued requests give 8: a request counts from the time it is queued, not
    // from when a worker takes it.
    EXPECT_EQ(ReadRequestCounter(), 8u);
    // Letting the dispatcher go has to wait for the held workers, and only this thread can open
    // the gate, so the release runs on another one. Until the join, m_dispatcher must not be
    // touched here.
    std::thread destroyer([&] { m_dispatcher = nullptr; });
    // These five answers arrive while the gate is shut, so they come from the shutdown itself and
    // not from a worker.
    m_transport->WaitAnswers(5);
    std::size_t stopping = 0;
    // HasAnswer is asked first because waiting for one of the three held requests would block
    // until the gate opens, which happens only further down.
    for (std::wstring const& id : ids)
        if (m_transport->HasAnswer(id))
            stopping += Holds(m_transport->WaitAnswer(id).body, ModuleText(Halcyra::msg::ServerStopping)) ? 1 : 0;
    EXPECT_EQ(stopping, 5u);
    gate->Open();
    destroyer.join();
    // The three held requests must be answered too once their workers go on; whether with a result
    // or an exception is left open.
    for (std::wstring const& id : ids)
        EXPECT_FALSE(m_transport->WaitAnswer(id).action.empty());
    EXPECT_EQ(ReadRequestCounter(), 0u);
    WaitNoTaskContexts();
    // TearDown disposes only m_locator, so this second locator is disposed here.
    locator->Dispose();
}

} // namespace
