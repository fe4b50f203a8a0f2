// The end of an event-log collection on the real runtime: the fan-out's
// records hold replies that arrived as real envelopes with the files the
// receiving side wrote (or send failures, or nothing), the real loading
// service stores the logs in a private PostgreSQL database, and the rows are
// read back with psql. Covered: the merged reply in the order of the
// results, loads of several agents awaited to the last, replies without
// files, failed agents whose files stay unloaded, failed loads, a file of
// another agent's records refused, the lost
// database connection, a pending exception, and an answering agent gone from
// the model, whose failure leaves late load results undelivered.

#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "drumlet/queues.h"
#include "event_log_fixture.h"
#include "ko/xml.h"
#include "meridot/collect_complete_activity.h"
#include "meridot/operation_context.h"
#include "object_keys.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/merge_service.h"

namespace {

using namespace meridot_test;
using VelixServer::CCollectCompleteActivity;
using OperationRecord = VelixServer::CSendMessage2ClientsActivity::COperationContext;

std::wstring const kAgentA = kAgentSid;
std::wstring const kAgentB = L"S-1-5-21-200";
std::wstring const kAgentC = L"S-1-5-21-300";
std::wstring const kGone = L"S-1-5-21-999";

SmartPtr<CDependencyProperty> const& RootProperty(wchar_t const* name)
{
    static SmartPtr<CDependencyProperty> const results =
        CDependencyProperty::Register(L"Results", new CValuePropertyMetadata, false);
    static SmartPtr<CDependencyProperty> const exception =
        CDependencyProperty::Register(L"Exception", new CValuePropertyMetadata, false);
    return std::wstring(name) == L"Results" ? results : exception;
}

// The fan-out as the root stands for it: its "Results" and the instance's
// "Exception".
class CCollectRoot : public CSequenceActivity {
public:
    CCollectRoot() : CSequenceActivity(2)
    {
        RegisterProperty(RootProperty(L"Results"));
        RegisterProperty(RootProperty(L"Exception"));
    }
};

// Listens on the completion's queue before the completion does, so it sees
// every delivered item first and logs how many handlers the queue still had
// at that moment: 2 while the completion listens, 1 once it has stopped.
class CQueueObserver : public CActivity {
public:
    CQueueObserver() : CActivity(1) {}
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        SmartPtr<IInstanceQueuingService> const queuing(context->Get(typeid(IInstanceQueuingService)));
        queuing->CreateQueue(CCollectCompleteActivity::m_name)
            ->GetItemAvailableEvent()
            .Add(std::make_pair(this, &CQueueObserver::OnItem));
        return Closed;
    }
    void OnItem(SmartPtr<CActivityExecutionContext> context, CQueueEventArgs& args)
    {
        SmartPtr<IInstanceQueuingService> const queuing(context->Get(typeid(IInstanceQueuingService)));
        std::vector<SmartPtr<TQueueItemAvailableEvent::IDelegateHandler>> handlers;
        queuing->GetQueue(args.GetQueueName())->GetItemAvailableEvent().GetHandlers(handlers);
        drumlet_test::ProbeOf(*context)->Log(L"item:" + std::to_wstring(handlers.size()));
    }
};

struct LogOf {
    std::wstring type;
    std::wstring path;
};

EGeneric FailedOperation(wchar_t const* operation)
{
    try {
        qe::Guard::ThrowInvalidOperationException(operation, QE_THROW_PLACE("test"));
    } catch (EGeneric const& e) {
        return e;
    }
    return EGeneric();
}

class CollectComplete : public EventLogFixture {
protected:
    void SetUp() override
    {
        EventLogFixture::SetUp();
        AddClient(7, kAgentA);
        AddClient(8, kAgentB);
        AddClient(9, kAgentC);
        Rix::CObjectKey const server = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-1");
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, server));
        // Criticality raises each stored record's threat level (1).
        Insert(new VelixServer::CZemService(server, AgentKey(kAgentA), false))->SetCriticalityLevel(5);
        Insert(new VelixServer::CZemService(server, AgentKey(kAgentB), false))->SetCriticalityLevel(2);
        Insert(new VelixServer::CZemService(server, AgentKey(kAgentC), false));

        runtime->AddService(typeid(VelixServer::IMergeService),
                            SmartPtr<qe::IService>(new VelixServer::CMergeServiceCore(L"C:\\templates")));
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                               L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(CCollectCompleteActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CCollectCompleteActivity>));
        activities->Add(L"CollectRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CCollectRoot>));
        activities->Add(L"QueueObserver", SmartPtr<IActivityFactory>(new CActivityFactory<CQueueObserver>));
        AddSchema(L"Collect", Schema(false));
        // The same with an instance that stays alive after the completion
        // has closed, until the test closes its last step.
        AddSchema(L"CollectHeld", Schema(true));
    }
    void TearDown() override
    {
        EventLogFixture::TearDown();
        m_manager->Dispose();
    }

    static SmartPtr<CSchemaNode> Schema(bool held)
    {
        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const complete = CCollectCompleteActivity::m_name;
        SmartPtr<CSchemaNode> completeNode = Node(complete, complete);
        Linked(completeNode, L"Root", L"Results", L"Results");
        Linked(completeNode, L"Root", L"Exception", L"Exception");
        SmartPtr<CSchemaNode> outcome = Node(L"Outcome", L"Outcome");
        for (wchar_t const* name : {L"Exception", L"TempFiles", L"Message"})
            Linked(outcome, complete, name, name);
        std::vector<SmartPtr<CSchemaNode>> steps{Node(L"QueueObserver", L"Observer"), completeNode, outcome};
        if (held)
            steps.push_back(Node(L"Wait", L"Held"));
        return Node(L"CollectRoot", L"Root", steps);
    }

    // An agent's reply listing its logs, each as an attachment.
    SmartPtr<OperationRecord> Replied(std::wstring const& sid, std::vector<LogOf> const& logs)
    {
        std::wstring body = L"<CollectEventLog.Response><EventLogs>";
        std::vector<Attachment> attachments;
        for (LogOf const& log : logs) {
            std::wstring const name = L"log" + std::to_wstring(attachments.size());
            body += L"<EventLog type=\"" + log.type + L"\"><Reference>" + name + L"</Reference></EventLog>";
            attachments.push_back({name, log.path});
        }
        body += L"</EventLogs></CollectEventLog.Response>";
        Request request;
        request.action = L"CollectEventLog.Response";
        request.body = body;
        request.fromId = sid;
        SmartPtr<OperationRecord> const record(new OperationRecord(AgentKey(sid)));
        record->SetReply(Received(request, attachments));
        return record;
    }
    // An agent that answered with an exception reply, a log attached all the same.
    SmartPtr<OperationRecord> RepliedException(std::wstring const& sid, EGeneric const& failure,
                                               std::wstring const& attached)
    {
        SmartPtr<messaging::IMessage> const reply = velix::messaging::CreateExceptionMessage(3, failure);
        reply->GetAttachments().Add(
            L"log0", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(attached)));
        SmartPtr<OperationRecord> const record(new OperationRecord(AgentKey(sid)));
        record->SetReply(Receive(reply, L"C:\\in\\"));
        return record;
    }
    static SmartPtr<OperationRecord> SendFailed(std::wstring const& sid, EGeneric const& failure)
    {
        SmartPtr<OperationRecord> const record(new OperationRecord(AgentKey(sid)));
        record->SetException(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure)));
        return record;
    }
    static SmartPtr<OperationRecord> NotSent(std::wstring const& sid)
    {
        return SmartPtr<OperationRecord>(new OperationRecord(AgentKey(sid)));
    }

    static std::list<SmartPtr<SmartPtrObj>> Results(std::vector<SmartPtr<OperationRecord>> const& records)
    {
        std::list<SmartPtr<SmartPtrObj>> list;
        for (auto const& r : records)
            list.push_back(SmartPtr<SmartPtrObj>(r));
        return list;
    }

    Outcome Run(std::vector<SmartPtr<OperationRecord>> const& records, TPropertyMap extra = {})
    {
        extra[L"Results"] = _value_t(Results(records));
        drumlet_test::Ending const ending = RunToEnd(L"Collect", extra);
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
        return COutcome::Last();
    }

    // The received file behind a record's attachment.
    static std::wstring FileOf(SmartPtr<OperationRecord> const& record, std::wstring const& name)
    {
        return ReceivedFile(SmartPtr<messaging::IMessage>(record->GetResult()), name);
    }

    std::vector<std::wstring> ObserverLog() const
    {
        std::vector<std::wstring> items;
        for (std::wstring const& entry : probe->LogCopy())
            if (entry.rfind(L"item:", 0) == 0)
                items.push_back(entry);
        return items;
    }

    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

// Each Agent of the merged reply as "CSID/type/class/responseCode", with the
// failed operation's name after an Error.
std::vector<std::wstring> ReplyAgents(SmartPtr<messaging::IMessage> const& reply)
{
    std::vector<std::wstring> agents;
    if (!reply) {
        agents.push_back(L"(no reply)");
        return agents;
    }
    EXPECT_EQ(L"CollectEventLog.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument document;
    if (!document.put_xml_text(reply->GetBody())) {
        agents.push_back(L"(not XML)");
        return agents;
    }
    xml::pnodelist const list = document >> xml::nodelist(L"/CollectEventLog.Response/ResponseAgents/*");
    for (LONG i = 0; i < list.length(); ++i) {
        xml::pnode const agent = list.item(i);
        std::wstring text = std::wstring(agent.get_name().wstr()) + L":";
        for (wchar_t const* name : {L"CSID", L"type", L"class", L"responseCode"})
            text += (name[0] == L'C' ? L"" : L"/") + std::wstring(agent.get_attribute(name).valid()
                                                                      ? agent.get_attribute(name).get_text().wstr()
                                                                      : L"-");
        if (xml::pnode const failed = agent.get_node(L"Exception/InvalidOperationName"); failed.valid())
            text += L"/" + std::wstring(failed.get_text().wstr());
        agents.push_back(text);
    }
    return agents;
}

std::wstring Ok(std::wstring const& sid) { return L"Agent:" + sid + L"/Vantorel/Service/OK"; }
std::wstring ErrorEntry(std::wstring const& sid, std::wstring const& operation)
{
    return L"Agent:" + sid + L"/Vantorel/Service/Error/" + operation;
}

TEST_F(CollectComplete, EveryFileOfEveryAgentIsLoadedBeforeItCloses)
{
    SmartPtr<OperationRecord> const a =
        Replied(kAgentA, {{L"Application", LogFile(L"Application", {1000})}, {L"Security", LogFile(L"3", {4625})}});
    SmartPtr<OperationRecord> const b = Replied(kAgentB, {{L"System", LogFile(L"System", {7036}, kAgentB)}});
    Outcome const outcome = Run({a, b});

    EXPECT_FALSE(outcome.exception) << (outcome.exception ? outcome.exception->GetException().what() : "");
    EXPECT_EQ((std::vector<std::wstring>{Ok(kAgentA), Ok(kAgentB)}), ReplyAgents(outcome.message));
    EXPECT_EQ((std::vector<std::wstring>{FileOf(a, L"log0"), FileOf(a, L"log1"), FileOf(b, L"log0")}),
              outcome.tempFiles);
    for (std::wstring const& file : outcome.tempFiles)
        EXPECT_EQ(0u, file.rfind(L"C:\\in\\", 0)) << Narrow(file);
    // Each agent's own criticality; every load had stored its rows before
    // the completion closed.
    EXPECT_EQ("Application:7/1000/6\nSecurity:7/4625/6\nSystem:8/7036/3", StoredEvents());
    // The completion still listened when the second and third results came.
    EXPECT_EQ((std::vector<std::wstring>{L"item:2", L"item:2", L"item:2"}), ObserverLog());
}

TEST_F(CollectComplete, RepliesWithoutFilesCloseAtOnce)
{
    Outcome const outcome = Run({Replied(kAgentA, {}), Replied(kAgentB, {})});
    EXPECT_FALSE(outcome.exception);
    EXPECT_EQ((std::vector<std::wstring>{Ok(kAgentA), Ok(kAgentB)}), ReplyAgents(outcome.message));
    EXPECT_TRUE(outcome.tempFiles.empty());
    EXPECT_TRUE(ObserverLog().empty());
}

TEST_F(CollectComplete, FailedAgentsAreErrorEntriesInResultOrderAndTheirFilesStay)
{
    std::wstring const unsent = LogFile(L"Application", {1001});
    SmartPtr<OperationRecord> const refused = RepliedException(kAgentA, FailedOperation(L"Refused"), unsent);
    SmartPtr<OperationRecord> const good = Replied(kAgentC, {{L"System", LogFile(L"System", {7040}, kAgentC)}});
    Outcome const outcome =
        Run({refused, SendFailed(kAgentB, FailedOperation(L"Unreachable")), NotSent(kGone), good});

    EXPECT_FALSE(outcome.exception);
    // The target never sent has no entry.
    EXPECT_EQ(
        (std::vector<std::wstring>{ErrorEntry(kAgentA, L"Refused"), ErrorEntry(kAgentB, L"Unreachable"), Ok(kAgentC)}),
        ReplyAgents(outcome.message));
    EXPECT_EQ(std::vector<std::wstring>{FileOf(good, L"log0")}, outcome.tempFiles);
    EXPECT_EQ("System:9/7040/1", StoredEvents());
}

TEST_F(CollectComplete, FilesThatDoNotLoadLeaveTheAgentOk)
{
    SmartPtr<OperationRecord> const a =
        Replied(kAgentA, {{L"System", TextFile("<broken")},
                          {L"System", TextFile("<VelixEventLog version=\"1\"><DataSchema>")}});
    Outcome const outcome = Run({a});
    EXPECT_FALSE(outcome.exception);
    EXPECT_EQ(std::vector<std::wstring>{Ok(kAgentA)}, ReplyAgents(outcome.message));
    EXPECT_EQ((std::vector<std::wstring>{FileOf(a, L"log0"), FileOf(a, L"log1")}), outcome.tempFiles);
    EXPECT_EQ("", StoredEvents());
    EXPECT_EQ((std::vector<std::wstring>{L"item:2", L"item:2"}), ObserverLog());
}

// A reply's files are the asked agent's: one naming another agent is
// refused (the agent stays OK; the service traces it), while that other
// agent's own file in its own reply is stored under it.
TEST_F(CollectComplete, AFileOfAnotherAgentsRecordsIsRefused)
{
    SmartPtr<OperationRecord> const a = Replied(
        kAgentA, {{L"System", LogFile(L"System", {7036})}, {L"System", LogFile(L"System", {7037}, kAgentB)}});
    SmartPtr<OperationRecord> const b = Replied(kAgentB, {{L"System", LogFile(L"System", {7038}, kAgentB)}});
    Outcome const outcome = Run({a, b});

    EXPECT_FALSE(outcome.exception) << (outcome.exception ? outcome.exception->GetException().what() : "");
    EXPECT_EQ((std::vector<std::wstring>{Ok(kAgentA), Ok(kAgentB)}), ReplyAgents(outcome.message));
    EXPECT_EQ("System:7/7036/6,8/7038/3", StoredEvents());
    EXPECT_EQ(3u, outcome.tempFiles.size());
    std::vector<std::wstring> const refused = m_sink->Containing(L"cannot be stored: the record set");
    ASSERT_EQ(1u, refused.size());
    EXPECT_NE(std::wstring::npos, refused[0].find(L"not its sender Service/Vantorel/" + kAgentA)) << Narrow(refused[0]);
}

TEST_F(CollectComplete, ALostDatabaseConnectionFailsTheCollection)
{
    SmartPtr<OperationRecord> const a = Replied(kAgentA, {{L"Application", LogFile(L"Application", {1002})}});
    // The pool still holds its connections when the server goes away.
    m_cluster.StopImmediate();
    Outcome const outcome = Run({a});
    m_cluster.Start();
    m_pool->Disconnect();
    m_pool->Connect();

    ASSERT_TRUE(outcome.exception);
    EXPECT_TRUE(outcome.exception->IsDBConnectionLostException()) << outcome.exception->GetException().what();
    EXPECT_EQ(std::vector<std::wstring>{Ok(kAgentA)}, ReplyAgents(outcome.message));
    EXPECT_EQ("", StoredEvents());
}

TEST_F(CollectComplete, APendingExceptionSetsNothing)
{
    SmartPtr<qe::CExceptionHolder> const pending(new qe::CExceptionHolder(FailedOperation(L"Earlier")));
    Outcome const outcome = Run({Replied(kAgentA, {{L"System", LogFile(L"System", {7041})}})},
                                {{L"Exception", _value_t(pending)}});
    EXPECT_EQ(pending.get(), outcome.exception.get());
    EXPECT_FALSE(outcome.message);
    EXPECT_FALSE(outcome.tempFilesSet);
    m_service->Stop();
    EXPECT_EQ("", StoredEvents());
}

TEST_F(CollectComplete, AnAgentGoneFromTheModelFailsAndLateResultsAreDropped)
{
    SmartPtr<OperationRecord> const a =
        Replied(kAgentA, {{L"System", LogFile(L"System", {7042})}, {L"System", LogFile(L"System", {7043})}});
    SmartPtr<OperationRecord> const gone = Replied(kGone, {{L"System", LogFile(L"System", {7044}, kGone)}});
    std::size_t const before = probe->Endings().size();
    std::size_t const outcomes = COutcome::All().size();
    drumlet_test::RuntimeFixture::Run(L"CollectHeld", {{L"Results", _value_t(Results({a, gone}))}});
    // The instance lives on after its outcome while the loads that had
    // started for the first agent end and report; what they delivered is
    // handled before the last step closes.
    SmartPtr<CActivityExecutionContext> const held = probe->WaitContext(0);
    ASSERT_TRUE(held);
    m_service->Stop();
    held->CloseActivity();
    drumlet_test::Ending const ending = probe->WaitEndings(before + 1).at(before);
    EXPECT_FALSE(ending.terminated) << Narrow(ending.description);

    std::vector<Outcome> const all = COutcome::All();
    ASSERT_EQ(outcomes + 1, all.size());
    Outcome const& outcome = all.back();
    ASSERT_TRUE(outcome.exception);
    _value_t const operation = outcome.exception->GetException().get_value("InvalidOperationName");
    EXPECT_EQ(L"No Object found", operation.has_value() ? operation.as_wstring() : L"-");
    EXPECT_FALSE(outcome.message);
    EXPECT_FALSE(outcome.tempFilesSet);

    auto const lines = m_trace->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(2, lines.back().first);
    EXPECT_EQ(0u, lines.back().second.rfind(L"[VelixServer::CCollectCompleteActivity::Execute]  exception\n", 0))
        << Narrow(lines.back().second);
    // The results of those loads found no queue to report into (or one
    // about to go): none reached a handler.
    EXPECT_TRUE(ObserverLog().empty());
    EXPECT_EQ("System:7/7042/6,7/7043/6", StoredEvents());
}

} // namespace
