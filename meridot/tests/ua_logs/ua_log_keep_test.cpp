// The keep that runs before an agent's alert batch is answered, on the real
// runtime with the real alert-log service over a private PostgreSQL
// database, then the intake that loads what it kept on the service's worker
// threads. The answer promises the batch stored, so the keep reads it first
// with its load's own checks, as the records of the request's sender: a
// batch the load would refuse or count otherwise is refused with the
// exception the answer then carries, and nothing of it is kept, stored or
// journaled; a good batch is kept and stored, its journal record counting
// the records it holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "event_log_fixture.h"
#include "halcyra/server_services.h"
#include "meridot/activity_helper.h"
#include "meridot/ua_log_activities.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/system_folders.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "server_info_fake.h"
#include "tiberan/ua_log_service.h"

namespace meridot_test {
namespace {

namespace fs = std::filesystem;

// The consoles' notices and the cache are the server module's; the intake
// only hands them over.
class CNoticeSink : public Halcyra::IUaNoticeDispatchService {
public:
    void DispatchUaNotice(Rix::CObjectKey const&, std::wstring const&, std::uint32_t,
                          SmartPtr<VelixServer::CZemObject::CUaCounters const> const&, std::uint32_t,
                          std::vector<UaInfoItem> const&, std::list<std::wstring> const&) override
    {
    }
    void Dispose() override {}
};

class CCacheSink : public Halcyra::IUaCasheService {
public:
    void AddUaFile(std::wstring const&, std::wstring const&) override {}
    SmartPtr<Halcyra::IUaFilesHelper> GetUaFiles(std::wstring const&) override { return {}; }
    SmartPtr<Halcyra::IUaFilesHelper> GetUaFiles(std::vector<std::wstring> const&) override { return {}; }
    void Dispose() override {}
};

// What the keep left for the answer: its failure, whether it kept the batch.
struct KeepOutcome {
    SmartPtr<qe::CExceptionHolder> exception;
    bool kept = false;
};

class CKeepOutcome : public CActivity {
public:
    static SmartPtr<CDependencyProperty> const& Property(wchar_t const* name)
    {
        static SmartPtr<CDependencyProperty> const exception =
            CDependencyProperty::Register(L"Exception", new CValuePropertyMetadata, false);
        static SmartPtr<CDependencyProperty> const kept =
            CDependencyProperty::Register(L"Kept", new CValuePropertyMetadata, false);
        return std::wstring(name) == L"Kept" ? kept : exception;
    }
    CKeepOutcome() : CActivity(1)
    {
        RegisterProperty(Property(L"Exception"));
        RegisterProperty(Property(L"Kept"));
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        KeepOutcome outcome;
        outcome.exception = HeldIn(GetValue(Property(L"Exception")));
        _value_t const kept = GetValue(Property(L"Kept"));
        outcome.kept = kept.has_value() && kept.as_bool();
        std::lock_guard guard(s_lock);
        s_last = outcome;
        return Closed;
    }
    static void Forget()
    {
        std::lock_guard guard(s_lock);
        s_last = KeepOutcome();
    }
    static KeepOutcome Last()
    {
        std::lock_guard guard(s_lock);
        return s_last;
    }

private:
    static inline std::mutex s_lock;
    static inline KeepOutcome s_last;
};

// Runs between the keep (and its answer) and the intake, to fail what comes
// after the answer: the intake, by taking away the file it reads, or the
// request itself, before the intake runs.
class CAfterAnswer : public CActivity {
public:
    enum EMode { Nothing, TakeTheFile, FailTheRequest };
    static SmartPtr<CDependencyProperty> const& MessageProperty()
    {
        static SmartPtr<CDependencyProperty> const message =
            CDependencyProperty::Register(L"Message", new CValuePropertyMetadata, false);
        return message;
    }
    CAfterAnswer() : CActivity(1) { RegisterProperty(MessageProperty()); }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        EMode const mode = s_mode.load();
        if (mode == TakeTheFile) {
            auto const message = value_cast<SmartPtr<messaging::IMessage>>(GetValue(MessageProperty()));
            std::filesystem::remove(platform::HostPathFromWindows(
                VelixServer::CActivityHelper::GetAttachmentFileName(message, L"/PutUALog/Reference")));
        } else if (mode == FailTheRequest) {
            qe::Guard::ThrowInvalidOperationException(L"the request fails after its answer",
                                                      QE_THROW_PLACE("meridot_test::CAfterAnswer::Execute"));
        }
        return Closed;
    }
    static inline std::atomic<EMode> s_mode{Nothing};
};

// Every field the intake reads, in the agent's short names.
std::string const kSchema = "<F n=\"tg\" t=\"2\" d=\"Time generated\"/><F n=\"eid\" t=\"1\" d=\"Event ID\"/>"
                            "<F n=\"sn\" t=\"0\" d=\"Source name\"/><F n=\"o\" t=\"1\" d=\"Order\"/>"
                            "<F n=\"tl\" t=\"1\" d=\"Threat level\"/><F n=\"c\" t=\"1\" d=\"Category\"/>";

std::string AlertRecord(int order, std::string const& eventId = "", std::string const& time = "")
{
    return "<R><V i=\"0\">" + (time.empty() ? "2026-01-01T00:00:0" + std::to_string(order % 10) + ".000Z" : time) +
           "</V><V i=\"1\">" + (eventId.empty() ? std::to_string(4625 + order) : eventId) +
           "</V><V i=\"2\">Audit</V><V i=\"3\">" + std::to_string(order) + "</V><V i=\"4\">1</V><V i=\"5\">2</V></R>";
}

std::string AlertSet(std::string const& attributes, int records)
{
    std::string set = "<EventLogRecords" + attributes + ">";
    for (int i = 0; i < records; ++i)
        set += AlertRecord(i);
    return set + "</EventLogRecords>";
}

class UaLogKeep : public EventLogFixture {
protected:
    void SetUp() override
    {
        EventLogFixture::SetUp();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        SmartPtr<qe::CNtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
        // The intake makes the message it passes up with it.
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_alerts = SmartPtr<VelixServer::CVelixUaLogService>(new VelixServer::CVelixUaLogService(m_dbLocator));
        runtime->AddService(typeid(VelixServer::IVelixUaLogService), SmartPtr<qe::IService>(m_alerts.get()));
        runtime->AddService(typeid(Tiberan::IUaLogService),
                            SmartPtr<qe::IService>(new Tiberan::CUaLogService(m_dbLocator)));
        runtime->AddService(typeid(Halcyra::IUaCasheService), SmartPtr<qe::IService>(new CCacheSink));
        runtime->AddService(typeid(Halcyra::IUaNoticeDispatchService), SmartPtr<qe::IService>(new CNoticeSink));
        SmartPtr<CServerInfoFake> const server(new CServerInfoFake);
        server->SetSelfSessionId(kOwnSession);
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));

        // This server, without a parent, and an agent of its own whose
        // session the journal knows.
        Rix::CObjectKey const self =
            Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString());
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, self));
        Insert(new VelixServer::CZemService(self, Rix::MakeObjectKey(L"Service", L"Vantorel", kAgentSid), false))
            ->SetHostName(L"pc1.alpha.test");
        AddClient(7, kAgentSid);
        Sql("insert into clientsession (clientid, uname, sessionguid) values (7, 'agent', '" +
            Narrow(Request().sessionId) + "')");

        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(VelixServer::CKeepUALogActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CKeepUALogActivity>));
        activities->Add(VelixServer::CPutUALogActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CPutUALogActivity>));
        activities->Add(L"KeepOutcome", SmartPtr<IActivityFactory>(new CActivityFactory<CKeepOutcome>));
        activities->Add(L"AfterAnswer", SmartPtr<IActivityFactory>(new CActivityFactory<CAfterAnswer>));
        CAfterAnswer::s_mode = CAfterAnswer::Nothing;

        // As the request's schema runs them: the keep before the answer,
        // the intake after it only for a kept batch.
        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const identify = VelixServer::CGetClientInfoActivity::m_name;
        std::wstring const keep = VelixServer::CKeepUALogActivity::m_name;
        std::wstring const intake = VelixServer::CPutUALogActivity::m_name;
        SmartPtr<CSchemaNode> keepNode = Node(keep, keep);
        Linked(keepNode, L"Root", L"Message", L"Message");
        Linked(keepNode, identify, L"Source", L"ServiceKey");
        Linked(keepNode, identify, L"ClientKey", L"ClientKey");
        Linked(keepNode, identify, L"ClientComputerName", L"ClientComputerName");
        Linked(keepNode, identify, L"ClientSessionId", L"SessionId");
        SmartPtr<CSchemaNode> intakeNode = Node(intake, intake);
        Linked(intakeNode, L"Root", L"Message", L"Message");
        Linked(intakeNode, identify, L"Source", L"ServiceKey");
        Linked(intakeNode, keep, L"UaId", L"KeptUaId");
        Linked(intakeNode, keep, L"Exception", L"Exception");
        SmartPtr<CSchemaNode> outcome = Node(L"KeepOutcome", L"KeepOutcome");
        Linked(outcome, keep, L"Exception", L"Exception");
        Linked(outcome, keep, L"Kept", L"Kept");
        SmartPtr<CSchemaNode> afterAnswer = Node(L"AfterAnswer", L"AfterAnswer");
        Linked(afterAnswer, L"Root", L"Message", L"Message");
        AddSchema(L"PutUALog", Node(L"RequestRoot", L"Root",
                                    {Linked(Node(identify, identify), L"Root", L"Message", L"Message"), keepNode,
                                     outcome, afterAnswer, intakeNode}));
    }
    void TearDown() override
    {
        EventLogFixture::TearDown();
        m_alerts->Stop();
        m_manager->Dispose();
    }

    KeepOutcome Run(std::wstring const& uaId, std::string const& schema, std::string const& sets,
                    bool requestEnds = true)
    {
        std::wstring const file = TextFile("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VelixEventLog version=\"1\">"
                                           "<DataSchema>" +
                                           schema + "</DataSchema>" + sets + "</VelixEventLog>");
        Request request;
        request.action = L"PutUALog";
        request.body = L"<PutUALog uaID=\"" + uaId + L"\"><Reference>ua</Reference></PutUALog>";
        request.fromId = kAgentSid;
        request.sourceClass = L"Service";
        request.sourceType = L"Vantorel";
        request.sourceId = kAgentSid;
        CKeepOutcome::Forget();
        drumlet_test::Ending const ending =
            RunToEnd(L"PutUALog", {{L"Message", _value_t(Received(request, {{L"ua", file}}))}});
        EXPECT_EQ(ending.terminated, !requestEnds) << Narrow(ending.description);
        return CKeepOutcome::Last();
    }

    // The copies the intake keeps until their batches are stored.
    static std::size_t KeptCopies(wchar_t const* folder = L"UaIntake")
    {
        std::string const spool = platform::HostPathFromWindows(
            platform::SystemFolderPath(platform::SystemFolder::ProgramData) + L"\\Velix\\Saffen\\" + folder);
        std::error_code error;
        std::size_t count = 0;
        for (auto it = fs::directory_iterator(spool, error); !error && it != fs::directory_iterator();
             it.increment(error))
            ++count;
        return count;
    }

    SmartPtr<network::ICommunicationManager> m_manager;
    SmartPtr<VelixServer::CVelixUaLogService> m_alerts;
};

TEST_F(UaLogKeep, ABatchItsLoadWouldRefuseOrCountOtherwiseIsRefusedBeforeTheAnswer)
{
    std::string const own = " clientSid=\"" + Narrow(kAgentSid) + "\"";
    // The time field declared a text: the reader takes any text, the
    // database a time only.
    std::string textTime = kSchema;
    textTime.replace(textTime.find("t=\"2\""), 5, "t=\"0\"");
    // The order under a name no reader knows.
    std::string noOrder = kSchema;
    noOrder.replace(noOrder.find("n=\"o\""), 5, "n=\"x\"");
    struct {
        char const* what;
        std::string schema;
        std::string sets;
        char const* named;  // the failure's named value
        char const* saying; // and what it says
    } const cases[] = {
        {"records of another agent", kSchema, AlertSet(" count=\"2\" clientSid=\"S-1-5-21-200\"", 2), "Description",
         "not its sender"},
        {"a second set of another agent", kSchema,
         AlertSet(" count=\"1\"" + own, 1) + AlertSet(" clientSid=\"S-1-5-21-200\"", 1), "Description",
         "not its sender"},
        {"another class of client", kSchema, AlertSet(" clientClass=\"Server\"" + own, 1), "Description",
         "not its sender"},
        {"records of no agent", kSchema, AlertSet(" count=\"1\"", 1), "Description", "names no agent"},
        {"a value of the wrong form", kSchema,
         "<EventLogRecords" + own + ">" + AlertRecord(0) + AlertRecord(1, "abc") + "</EventLogRecords>", "Text",
         "not a decimal 32-bit number"},
        {"a value the database cannot take", textTime,
         "<EventLogRecords" + own + ">" + AlertRecord(0, "", "yesterday") + "</EventLogRecords>", "Text",
         "Bad cast"},
        {"a log of no name", kSchema, AlertSet(" logType=\"Setup\"" + own, 1), "Description", "not a log type"},
        {"fewer records than declared", kSchema, AlertSet(" count=\"3\"" + own, 2), "Description",
         "declares 3 records and holds 2"},
        // The store needs no order; the intake's notices do.
        {"no field the intake reads", noOrder, AlertSet(own, 1), "ArgumentName", "Order"},
        {"more records than declared", kSchema, AlertSet(" count=\"2\"" + own, 3), "Description",
         "declares 2 records and holds 3"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        KeepOutcome const outcome = Run(L"refused-" + std::to_wstring(++n), c.schema, c.sets);
        ASSERT_TRUE(outcome.exception);
        EXPECT_FALSE(outcome.kept);
        EGeneric const e = outcome.exception->GetException();
        _value_t const said = e.get_value(c.named);
        ASSERT_TRUE(said.has_value()) << c.named << ": " << e.what();
        EXPECT_NE(Narrow(said.as_wstring()).find(c.saying), std::string::npos) << Narrow(said.as_wstring());
        EXPECT_EQ(KeptCopies(), 0u);
    }
    EXPECT_EQ(Sql("select count(*) from ua"), "0");
    EXPECT_EQ(Sql("select count(*) from sessionaction"), "0");
}

TEST_F(UaLogKeep, AGoodBatchIsKeptAndStoredWithItsJournalRecordCountingItsRecords)
{
    std::string const own = " clientSid=\"" + Narrow(kAgentSid) + "\"";
    struct {
        char const* what;
        std::string sets;
        int records;
    } const cases[] = {
        {"one declared set", AlertSet(" count=\"3\"" + own, 3), 3},
        // The agent's SID in other letters is the agent's.
        {"sets without counts", AlertSet(" clientSid=\"s-1-5-21-100\"", 2) + AlertSet(own + " logType=\"3\"", 1), 3},
        {"an empty set", AlertSet(" count=\"0\"" + own, 0), 0},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const id = "good-" + std::to_string(++n);
        KeepOutcome const outcome = Run(Wide(id), kSchema, c.sets);
        EXPECT_FALSE(outcome.exception) << (outcome.exception ? outcome.exception->GetException().what() : "");
        EXPECT_TRUE(outcome.kept);
        EXPECT_EQ(Sql("select count(*) from ua where uataskid = '" + id + "'"), std::to_string(c.records));
        EXPECT_EQ(Sql("select count(*) from sessionaction where actioncode = 23 and actionparameters like "
                      "'%<p o=\"3\" t=\"\" v=\"" + id + "\"/><p o=\"4\" t=\"\" v=\"" + std::to_string(c.records) +
                      "\"/>%'"),
                  "1");
        // Stored: the copy is gone.
        EXPECT_EQ(KeptCopies(), 0u);
    }
}

// A batch answered is stored or refused while the server runs, never left
// for its next start: an intake that fails after the answer refuses the kept
// copy at once, and a request that ends before its intake ran has the copy
// loaded from the intake folder.
TEST_F(UaLogKeep, AKeptBatchIsRefusedOrStoredAtOnceWhenItsIntakeFailsOrNeverRuns)
{
    std::string const own = " clientSid=\"" + Narrow(kAgentSid) + "\"";

    CAfterAnswer::s_mode = CAfterAnswer::TakeTheFile;
    KeepOutcome outcome = Run(L"intake-fails", kSchema, AlertSet(" count=\"2\"" + own, 2));
    EXPECT_FALSE(outcome.exception);
    EXPECT_TRUE(outcome.kept);
    // Refused within the intake's own failure, before the request ended.
    EXPECT_EQ(KeptCopies(), 0u);
    EXPECT_EQ(KeptCopies(L"UaRefused"), 1u);
    EXPECT_EQ(Sql("select count(*) from ua"), "0");

    CAfterAnswer::s_mode = CAfterAnswer::FailTheRequest;
    outcome = Run(L"intake-never-runs", kSchema, AlertSet(" count=\"3\"" + own, 3), false);
    EXPECT_FALSE(outcome.exception);
    EXPECT_TRUE(outcome.kept);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Sql("select count(*) from ua where uataskid = 'intake-never-runs'") != "3" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Sql("select count(*) from ua where uataskid = 'intake-never-runs'"), "3");
    // With its journal record, as its intake would have had it written.
    EXPECT_EQ(Sql("select count(*) from sessionaction where actioncode = 23 and actionparameters like "
                  "'%<p o=\"3\" t=\"\" v=\"intake-never-runs\"/><p o=\"4\" t=\"\" v=\"3\"/>%'"),
              "1");
    while (KeptCopies() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(KeptCopies(), 0u);
    EXPECT_EQ(KeptCopies(L"UaRefused"), 1u);
}

} // namespace
} // namespace meridot_test
