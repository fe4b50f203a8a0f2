// The event-log intake on the real runtime: requests arrive as real envelopes
// whose log files the receiving side writes, the real loading service stores
// them in a private PostgreSQL database, and the rows are read back with
// psql. Covered: the journal record of a good intake and of a failed load,
// a file of another agent's records refused as a failed load,
// the lost database connection that fails the reply, failures before any
// load (among them references that name no received attachment), a request
// without logs, a pending exception, and the error activity's record.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "event_log_fixture.h"
#include "meridot/event_log_intake_activity.h"
#include "meridot/message_ids.h"
#include "qe/guard.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"

namespace {

using namespace meridot_test;
using VelixServer::CPutEventLogActivity;
using VelixServer::CPutEventLogErrorActivity;

std::wstring const kIntakeAgentSession = L"{A0000000-0000-4000-8000-000000000001}";
std::wstring const kServerSession = L"{B0000000-0000-4000-8000-000000000001}";
// Another registered agent, whose records the session's agent must not hand in.
std::wstring const kIntakeOtherAgentSid = L"S-1-5-21-200";

// What failed, in a word: the operation, the missing node, or the type.
std::wstring Kind(EGeneric const& e)
{
    for (char const* name : {"InvalidOperationName", "Node", "TypeName"}) {
        _value_t const v = e.get_value(name);
        if (v.has_value())
            return v.as_wstring();
    }
    return Wide(e.what());
}

// "event/template/result [p1|p2|...]".
std::wstring RecordText(Record const& record)
{
    if (!record)
        return L"(no record)";
    std::wstring text = std::to_wstring(record->eventCode) + L"/" + std::to_wstring(record->messageTemplate) + L"/" +
                        std::to_wstring(record->result) + L" [";
    bool first = true;
    for (std::wstring const& p : record->parameters) {
        text += (first ? L"" : L"|") + p;
        first = false;
    }
    return text + L"]";
}

class EventLogIntake : public EventLogFixture {
protected:
    void SetUp() override
    {
        EventLogFixture::SetUp();
        AddClient(7, kAgentSid);

        // The agent with criticality 5 and its session; a server's session
        // as a sender that is no agent.
        Rix::CObjectKey const server = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-1");
        Rix::CObjectKey const agent = Rix::MakeObjectKey(L"Service", L"Vantorel", kAgentSid);
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, server));
        Insert(new VelixServer::CZemService(server, agent, false))->SetCriticalityLevel(5);
        Insert(new VelixServer::CSession(agent, Rix::MakeObjectKey(L"Session", L"Logic", kIntakeAgentSession)));
        Insert(new VelixServer::CSession(server, Rix::MakeObjectKey(L"Session", L"Logic", kServerSession)));

        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(CPutEventLogActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CPutEventLogActivity>));
        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const identify = VelixServer::CGetClientInfoActivity::m_name;
        std::wstring const intake = CPutEventLogActivity::m_name;
        SmartPtr<CSchemaNode> intakeNode = Node(intake, intake);
        Linked(intakeNode, identify, L"ClientSessionId", L"SessionId");
        Linked(intakeNode, L"Root", L"Message", L"Message");
        SmartPtr<CSchemaNode> outcome = Node(L"Outcome", L"Outcome");
        for (wchar_t const* name : {L"Exception", L"SessionActionInfo", L"TempFiles"})
            Linked(outcome, intake, name, name);
        AddSchema(L"PutEventLog", Node(L"RequestRoot", L"Root",
                                       {Linked(Node(identify, identify), L"Root", L"Message", L"Message"),
                                        intakeNode, outcome}));
    }

    // The request as it arrives: its attachments are files the receiving
    // side wrote below C:\in.
    SmartPtr<messaging::IMessage> Arrive(std::wstring const& body, std::vector<Attachment> const& attachments,
                                         std::wstring const& sessionId = kIntakeAgentSession)
    {
        Request request;
        request.action = L"PutEventLog";
        request.body = body;
        request.sessionId = sessionId;
        request.fromId = kAgentSid;
        return Received(request, attachments);
    }

    Outcome Run(SmartPtr<messaging::IMessage> const& arrived)
    {
        drumlet_test::Ending const ending = RunToEnd(L"PutEventLog", {{L"Message", _value_t(arrived)}});
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
        return COutcome::Last();
    }
};

std::wstring EventLogs(std::vector<std::pair<std::wstring, std::wstring>> const& logs)
{
    std::wstring body = L"<PutEventLog><EventLogs>";
    for (auto const& [type, reference] : logs)
        body += L"<EventLog type=\"" + type + L"\"><Reference>" + reference + L"</Reference></EventLog>";
    return body + L"</EventLogs></PutEventLog>";
}

std::wstring Joined(std::set<std::wstring> const& texts)
{
    std::wstring out;
    for (std::wstring const& t : texts)
        out += (out.empty() ? L"" : L", ") + t;
    return out;
}

TEST_F(EventLogIntake, EveryLogIsLoadedAndTheJournalNamesItsTypesOnceInOrder)
{
    std::wstring const security1 = LogFile(L"Security", {4625, 4634});
    std::wstring const application = LogFile(L"Application", {1000});
    std::wstring const security2 = LogFile(L"3", {4720});
    SmartPtr<messaging::IMessage> const arrived =
        Arrive(EventLogs({{L"Security", L"s1"}, {L"Application", L"a"}, {L"Security", L"s2"}}),
               {{L"a", application}, {L"s1", security1}, {L"s2", security2}});
    Outcome const outcome = Run(arrived);

    EXPECT_FALSE(outcome.exception) << (outcome.exception ? outcome.exception->GetException().what() : "");
    // The agent's criticality (5) raises every record's threat level (1).
    EXPECT_EQ("Application:7/1000/6\nSecurity:7/4625/6,7/4634/6,7/4720/6", StoredEvents());
    EXPECT_EQ(L"25/825/0 [pc1.alpha.test|" + kAgentSid + L"|" + Joined({LoadText(167), LoadText(169)}) + L"]",
              RecordText(outcome.record));
    // The files the receiving side wrote, in document order, for the
    // schema's file deletion.
    std::vector<std::wstring> const received{ReceivedFile(arrived, L"s1"), ReceivedFile(arrived, L"a"),
                                             ReceivedFile(arrived, L"s2")};
    EXPECT_EQ(received, outcome.tempFiles);
    for (std::wstring const& file : outcome.tempFiles)
        EXPECT_EQ(0u, file.rfind(L"C:\\in\\", 0)) << Narrow(file);
}

TEST_F(EventLogIntake, AFailedLoadFailsOnlyTheJournalRecord)
{
    std::wstring const good = LogFile(L"System", {7036});
    std::wstring const broken = TextFile("<VelixEventLog version=\"1\"><DataSchema>");
    std::wstring const other = LogFile(L"System", {7040});
    Outcome const outcome =
        Run(Arrive(EventLogs({{L"System", L"g"}, {L"System", L"b"}, {L"System", L"o"}}),
                   {{L"g", good}, {L"b", broken}, {L"o", other}}));

    EXPECT_FALSE(outcome.exception);
    EXPECT_EQ("System:7/7036/6,7/7040/6", StoredEvents());
    ASSERT_TRUE(outcome.record);
    EXPECT_EQ(26u, outcome.record->eventCode);
    EXPECT_EQ(826u, outcome.record->messageTemplate);
    EXPECT_NE(0u, outcome.record->result);
    std::vector<std::wstring> const parameters(outcome.record->parameters.begin(), outcome.record->parameters.end());
    ASSERT_EQ(4u, parameters.size());
    EXPECT_EQ((std::vector<std::wstring>{L"pc1.alpha.test", kAgentSid, LoadText(168)}),
              std::vector<std::wstring>(parameters.begin(), parameters.begin() + 3));
    EXPECT_FALSE(parameters[3].empty());
    EXPECT_NE(L"-", parameters[3]);
}

// The session names the sender; a file whose records name another agent is
// refused whole and journaled as the failed load, and the sender's own file
// of the same request is stored.
TEST_F(EventLogIntake, AFileOfAnotherAgentsRecordsIsRefusedAndJournaled)
{
    AddClient(8, kIntakeOtherAgentSid);
    std::wstring const own = LogFile(L"System", {7036});
    std::wstring const others = LogFile(L"System", {7040}, kIntakeOtherAgentSid);
    Outcome const outcome =
        Run(Arrive(EventLogs({{L"System", L"own"}, {L"System", L"others"}}), {{L"own", own}, {L"others", others}}));

    EXPECT_FALSE(outcome.exception) << (outcome.exception ? outcome.exception->GetException().what() : "");
    EXPECT_EQ("System:7/7036/6", StoredEvents());
    ASSERT_TRUE(outcome.record);
    EXPECT_EQ(L"26/826/1", RecordText(outcome.record).substr(0, 8)) << Narrow(RecordText(outcome.record));
    std::vector<std::wstring> const parameters(outcome.record->parameters.begin(), outcome.record->parameters.end());
    ASSERT_EQ(4u, parameters.size());
    EXPECT_EQ((std::vector<std::wstring>{L"pc1.alpha.test", kAgentSid, LoadText(168)}),
              std::vector<std::wstring>(parameters.begin(), parameters.begin() + 3));
    EXPECT_NE(std::wstring::npos, parameters[3].find(L"S-1-5-21-200, not its sender Service/Vantorel/" + kAgentSid))
        << Narrow(parameters[3]);
    EXPECT_EQ(1u, m_sink->Containing(L"cannot be stored: the record set").size());
}

TEST_F(EventLogIntake, ALostDatabaseConnectionFailsTheReply)
{
    std::wstring const log = LogFile(L"Application", {1001});
    SmartPtr<messaging::IMessage> const arrived = Arrive(EventLogs({{L"Application", L"a"}}), {{L"a", log}});
    // The pool still holds its connections when the server goes away.
    m_cluster.StopImmediate();
    Outcome const outcome = Run(arrived);
    m_cluster.Start();
    m_pool->Disconnect();
    m_pool->Connect();

    ASSERT_TRUE(outcome.exception);
    EXPECT_TRUE(outcome.exception->IsDBConnectionLostException()) << outcome.exception->GetException().what();
    ASSERT_TRUE(outcome.record);
    EXPECT_EQ(26u, outcome.record->eventCode);
    EXPECT_EQ("", StoredEvents());
}

TEST_F(EventLogIntake, FailuresBeforeAnyLoadFailTheRequestAndLoadNothing)
{
    std::wstring const log = LogFile(L"Application", {1002});
    std::wstring const body = EventLogs({{L"Application", L"a"}});
    std::wstring const elsewhere = L"C:\\out\\elsewhere.xml";
    std::filesystem::copy_file(platform::HostPathFromWindows(log), platform::HostPathFromWindows(elsewhere));
    struct Case {
        char const* what;
        std::wstring body;
        std::vector<Attachment> attachments;
        std::wstring sessionId;
        std::wstring kind;
    } const cases[] = {
        {"a body that is no XML", L"<PutEventLog><EventLogs>", {{L"a", log}}, kIntakeAgentSession,
         L"xml::pdocument pDoc()"},
        // The first log is good, but nothing starts before all are read.
        {"a log without Reference",
         L"<PutEventLog><EventLogs><EventLog type=\"Application\"><Reference>a</Reference></EventLog>"
         L"<EventLog type=\"System\"/></EventLogs></PutEventLog>",
         {{L"a", log}}, kIntakeAgentSession, L"Reference"},
        {"a log without type", L"<PutEventLog><EventLogs><EventLog><Reference>a</Reference></EventLog></EventLogs>"
                               L"</PutEventLog>",
         {{L"a", log}}, kIntakeAgentSession, L"type"},
        // References resolve among the message's received attachments only:
        // the sender's own path, a path into the receiving folder, or a name
        // that is no attachment name none of them a file.
        {"a reference naming no attachment", EventLogs({{L"Application", L"b"}}), {{L"a", log}}, kIntakeAgentSession,
         L"GetAttachment"},
        {"a reference that is a path", EventLogs({{L"Application", elsewhere}}), {{L"a", log}}, kIntakeAgentSession,
         L"GetAttachment"},
        {"a reference climbing out", EventLogs({{L"Application", L"..\\out\\elsewhere.xml"}}), {{L"a", log}},
         kIntakeAgentSession, L"GetAttachment"},
        {"an unknown session", body, {{L"a", log}}, L"{D0000000-0000-4000-8000-000000000009}", L""},
        {"a sender that is no agent", body, {{L"a", log}}, kServerSession, L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const traced = m_trace->Lines().size();
        Outcome const outcome = Run(Arrive(c.body, c.attachments, c.sessionId));
        ASSERT_TRUE(outcome.exception);
        if (!c.kind.empty()) {
            EXPECT_EQ(c.kind, Kind(outcome.exception->GetException())) << outcome.exception->GetException().what();
        }
        EXPECT_EQ(L"26/826/1 [-|-|-|" +
                      velix::messaging::GetMessageExceptionDescription(outcome.exception->GetException()) + L"]",
                  RecordText(outcome.record));
        EXPECT_TRUE(outcome.tempFiles.empty());
        auto const lines = m_trace->Lines();
        ASSERT_LT(traced, lines.size());
        EXPECT_EQ(2, lines.back().first);
        EXPECT_EQ(0u, lines.back().second.rfind(L"[VelixServer::CPutEventLogActivity::Execute]  exception\n", 0))
            << Narrow(lines.back().second);
    }
    // Whatever had been started would have ended by now.
    m_service->Stop();
    EXPECT_EQ("", StoredEvents());
    EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(elsewhere)));
}

TEST_F(EventLogIntake, ManyIntakesAtOnceEachGetTheirOwnResults)
{
    // Instances run side by side on the runtime's threads while the
    // service's workers report into each one's queue.
    constexpr int kInstances = 12;
    constexpr int kLogs = 3;
    std::vector<SmartPtr<messaging::IMessage>> requests;
    for (int i = 0; i < kInstances; ++i) {
        std::vector<Attachment> attachments;
        std::vector<std::pair<std::wstring, std::wstring>> logs;
        for (int j = 0; j < kLogs; ++j) {
            std::wstring const name = L"l" + std::to_wstring(j);
            // Every third request carries one log that does not load.
            attachments.push_back({name, i % 3 == 0 && j == 1 ? TextFile("<broken")
                                                              : LogFile(L"System", {10000 + i * kLogs + j})});
            logs.emplace_back(L"System", name);
        }
        requests.push_back(Arrive(EventLogs(logs), attachments));
    }
    std::size_t const before = COutcome::All().size();
    for (auto const& request : requests)
        drumlet_test::RuntimeFixture::Run(L"PutEventLog", {{L"Message", _value_t(request)}});
    for (drumlet_test::Ending const& ending : probe->WaitEndings(kInstances))
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);

    std::vector<Outcome> const all = COutcome::All();
    ASSERT_EQ(before + kInstances, all.size());
    int failed = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
        EXPECT_FALSE(all[i].exception);
        ASSERT_TRUE(all[i].record);
        EXPECT_EQ(std::size_t{kLogs}, all[i].tempFiles.size());
        failed += all[i].record->eventCode == 26;
    }
    EXPECT_EQ(kInstances / 3, failed);
    EXPECT_EQ(std::to_string(kInstances * kLogs - kInstances / 3), Sql("select count(*) from eventlogrec"));
}

TEST_F(EventLogIntake, ARequestWithoutLogsClosesAtOnce)
{
    Outcome const outcome = Run(Arrive(L"<PutEventLog><EventLogs/></PutEventLog>", {}));
    EXPECT_FALSE(outcome.exception);
    EXPECT_EQ(L"25/825/0 [pc1.alpha.test|" + kAgentSid + L"|0]", RecordText(outcome.record));
    EXPECT_TRUE(outcome.tempFiles.empty());
}

EGeneric Refused()
{
    try {
        qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE("test"));
    } catch (EGeneric const& e) {
        return e;
    }
    return EGeneric();
}

TEST(EventLogIntakeRecords, APendingExceptionIsJournaledWithoutLoading)
{
    EGeneric const refused = Refused();
    std::wstring const description = velix::messaging::GetMessageExceptionDescription(refused);
    SmartPtr<qe::CExceptionHolder> const held(new qe::CExceptionHolder(refused));

    SmartPtr<CPutEventLogActivity> const intake(new CPutEventLogActivity);
    intake->SetValue(CPutEventLogActivity::m_dpException, _value_t(held));
    EXPECT_EQ(Velix::CActivity::Closed, intake->Execute(nullptr));
    EXPECT_EQ(L"26/826/1 [-|-|-|" + description + L"]",
              RecordText(value_cast<Record>(intake->GetValue(CPutEventLogActivity::m_dpSessionActionInfo))));
    EXPECT_FALSE(intake->GetValue(CPutEventLogActivity::m_dpTempFiles).has_value());

    struct Case {
        char const* what;
        _value_t computer, key;
        std::wstring expected;
    } const cases[] = {
        {"identified", _value_t(std::wstring(L"pc1.alpha.test")),
         _value_t(Rix::MakePObjectKey(L"Service", L"Vantorel", kAgentSid)),
         L"pc1.alpha.test|" + kAgentSid},
        {"not identified", _value_t(), _value_t(), L"-|-"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<CPutEventLogErrorActivity> const error(new CPutEventLogErrorActivity);
        error->SetValue(CPutEventLogErrorActivity::m_dpException, _value_t(held));
        if (c.computer.has_value())
            error->SetValue(CPutEventLogErrorActivity::m_dpComputerName, c.computer);
        if (c.key.has_value())
            error->SetValue(CPutEventLogErrorActivity::m_dpClientKey, c.key);
        EXPECT_EQ(Velix::CActivity::Closed, error->Execute(nullptr));
        EXPECT_EQ(L"26/826/1 [" + c.expected + L"|" + LoadText(VelixServer::msg::DefaultParameter) + L"|" +
                      description + L"]",
                  RecordText(value_cast<Record>(error->GetValue(CPutEventLogErrorActivity::m_dpSessionActionInfo))));
    }
}

} // namespace
