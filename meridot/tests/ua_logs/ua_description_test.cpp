// The database answer to "GetUADescription" on the real runtime: alert
// records of batches stored in a private PostgreSQL database, unloaded by
// the real alert-log service into the reply's file, read back with the
// event-log reader; and what is refused before any file is made: a message
// id that is no plain file name, an agent's session, a request that an
// earlier step failed already. The cache's answer runs end to end in the
// server module's tests, on the real cache.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "event_log_fixture.h"
#include "halcyra/server_info_service.h"
#include "meridot/ua_description_activities.h"
#include "platform/module.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "server_info_fake.h"
#include "tiberan/event_log_reader.h"

namespace meridot_test {
namespace {

using VelixServer::CGetUADescriptionActivity;
namespace fs = std::filesystem;

// The trailing separator belongs to the value: the test of the file's name puts the message id
// directly behind it.
std::wstring const kDescriptionTemp = L"C:\\srvtemp\\";
// The two sessions differ in their owner, an agent for this one and a console for the next; the
// request is answered for the console's only.
std::wstring const kDescribedAgentSession = L"{5E55101D-0000-4000-8000-0000000000A1}";
std::wstring const kDescribingConsoleSession = L"{5E55101D-0000-4000-8000-0000000000C1}";

// The server's temporary folder and the alert-file schema it read at start
// (the shipped one, beside the framework services library).
class CSchemaServerInfo : public CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return kDescriptionTemp; }
    // Null until SetSchema is called. SetUp provides the schema, and the last test takes it away
    // again to make the unload fail.
    SmartPtr<Tiberan::IDataSchema> GetUaDataSchema() override { return m_schema; }
    void SetSchema(SmartPtr<Tiberan::IDataSchema> schema) { m_schema = std::move(schema); }

private:
    SmartPtr<Tiberan::IDataSchema> m_schema;
};

// The request's earlier steps: the message and a failure they may have held.
class CDescriptionRoot : public CSequenceActivity {
public:
    // Run supplies values under these two property names, and the schema in SetUp links the
    // activity's InMessage and Exception to them, so both names must match in all three places.
    CDescriptionRoot() : CSequenceActivity(2)
    {
        RegisterProperty(CRequestRoot::MessageProperty());
        RegisterProperty(COutcome::Property(L"Exception"));
    }
};

std::wstring TypeOf(SmartPtr<qe::CExceptionHolder> const& held)
{
    // Empty text means no failure, while a question mark means a failure without a type name, so
    // the second cannot pass for success.
    if (!held)
        return L"";
    _value_t const type = held->GetException().get_value("TypeName");
    return type.has_value() ? type.as_wstring() : L"?";
}

// A file's record sets as "uaID:eid,eid".
std::vector<std::string> Sets(std::wstring const& file)
{
    // Event ids are grouped by the uaID of their record set, so several sets with one id join into
    // one entry. The map sorts by id; the separate vector keeps the order in which ids first
    // appear in the file. Events 11 and 12 of B1 give "B1:11,12".
    Tiberan::CXmlEventLogReader const reader(file);
    SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
    std::int32_t const eid = schema->GetIndex(L"eid");
    std::map<std::wstring, std::string> byId;
    std::vector<std::wstring> order;
    auto const records = reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
    while (records->MoveNext()) {
        std::wstring const id = records->CurrentRecordSet().GetAttribute(L"uaID");
        if (!byId.count(id))
            order.push_back(id);
        // Indexing creates an empty line for a new id, and so the comma is added only from the
        // second event on.
        std::string& line = byId[id];
        line += (line.empty() ? "" : ",") + std::to_string(records->Current()->GetValue(eid).as_int());
    }
    std::vector<std::string> sets;
    for (std::wstring const& id : order)
        sets.push_back(Narrow(id) + ":" + byId[id]);
    return sets;
}

class UaDescription : public EventLogFixture {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because the runtime and the database locator used below
        // come from it.
        EventLogFixture::SetUp();
        fs::create_directories(platform::HostPathFromWindows(kDescriptionTemp));
        // The shipped schema lies beside the framework services library.
        std::string const library =
            platform::ModuleHostPath(qe::ModuleOfAddress(reinterpret_cast<void const*>(&VelixServer::GetLogWorkerLimit)));
        fs::create_directories(platform::HostPathFromWindows(L"C:\\install"));
        // Cutting the library's path at its last slash leaves its folder. The copy gives the
        // schema a Windows path under the machine root, which is the form the reader is given on
        // the next line.
        fs::copy_file(library.substr(0, library.rfind('/')) + "/UaDataSchema.xml",
                      platform::HostPathFromWindows(L"C:\\install\\UaDataSchema.xml"));
        m_server->SetSchema(Tiberan::CXmlEventLogReader(L"C:\\install\\UaDataSchema.xml").GetDataSchema());
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_alerts = SmartPtr<VelixServer::CVelixUaLogService>(new VelixServer::CVelixUaLogService(m_dbLocator));
        // A new smart pointer is made from the raw one here and for the server below, so the
        // reference count has to live in the object itself; with separate counts it would be freed
        // twice.
        runtime->AddService(typeid(VelixServer::IVelixUaLogService), SmartPtr<qe::IService>(m_alerts.get()));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server.get()));

        // An agent with its open session, and a console's session.
        Rix::CObjectKey const agent = Rix::MakeObjectKey(L"Service", L"Vantorel", kAgentSid);
        Insert(new VelixServer::CZemService(Rix::g_NullKey, agent, false));
        // The session's first key is its owner, and here it is the key of the agent inserted just
        // before. This is what marks requests from this session as an agent's.
        Insert(new VelixServer::CSession(agent, Rix::MakeObjectKey(L"Session", L"Logic", kDescribedAgentSession)));
        Insert(new VelixServer::CSession(Rix::MakeObjectKey(L"Console", L"TamselMonitoring", kDescribingConsoleSession),
                                         Rix::MakeObjectKey(L"Session", L"Logic", kDescribingConsoleSession)));

        AddClient(7, kAgentSid);
        // The rows belong to client 7, added just above. Batch B1 has two events, 11 and 12, B2
        // has the single event 21, and B9 is there only to show that a batch nobody asks for stays
        // out of the file.
        Sql("insert into ua (clientid, eventlogtype, logname, clientsid, timegenerated, eventid, sourcename, "
            "threatlevel, uataskid) values "
            "(7, 4, 'Vantorel', 'S-1-5-21-100', '2026-01-01 08:00:00', 11, 'Guard', 3, 'B1'), "
            "(7, 4, 'Vantorel', 'S-1-5-21-100', '2026-01-01 08:00:01', 12, 'Guard', 3, 'B1'), "
            "(7, 4, 'Vantorel', 'S-1-5-21-100', '2026-01-01 09:00:00', 21, 'Guard', 1, 'B2'), "
            "(7, 4, 'Vantorel', 'S-1-5-21-100', '2026-01-01 10:00:00', 91, 'Guard', 1, 'B9')");

        // The schema names its activities by text, so a factory has to be registered under each
        // name before a run can create them.
        runtime->GetActivityFactoryLocatorService()->Add(
            CGetUADescriptionActivity::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<CGetUADescriptionActivity>));
        runtime->GetActivityFactoryLocatorService()->Add(
            L"DescriptionRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CDescriptionRoot>));
        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const stored = CGetUADescriptionActivity::m_name;
        SmartPtr<CSchemaNode> const node = Node(stored, stored);
        // Each link reads as target node, source activity, source property, target property: the
        // activity's InMessage is filled from the root's Message.
        Linked(node, L"Root", L"Message", L"InMessage");
        Linked(node, L"Root", L"Exception", L"Exception");
        SmartPtr<CSchemaNode> const outcome = Node(L"Outcome", L"Outcome");
        Linked(outcome, stored, L"Exception", L"Exception");
        Linked(outcome, stored, L"TempFiles", L"TempFiles");
        Linked(outcome, stored, L"OutMessage", L"Message");
        // The outcome node stands after the activity because it takes over the exception, the
        // temporary files and the reply that the activity leaves behind.
        AddSchema(L"GetUALog", Node(L"DescriptionRoot", L"Root", {node, outcome}));
    }
    void TearDown() override
    {
        // The members still hold the alert service and the communication manager after the base
        // has torn down, so both can be shut down explicitly afterwards.
        EventLogFixture::TearDown();
        m_alerts->Stop();
        m_manager->Dispose();
    }

    // The request as it arrives from the session, under that message id.
    static SmartPtr<messaging::IMessage> Arrive(std::wstring const& body, std::wstring const& messageId,
                                                std::wstring const& session = kDescribingConsoleSession)
    {
        Request request;
        request.action = L"GetUADescription";
        request.body = body;
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        // The sender is the console in every request, even when the session passed in is the
        // agent's. A refusal of that case therefore comes from the session and not from these
        // fields.
        request.fromId = kDescribingConsoleSession;
        SmartPtr<messaging::IMessage> const composed = Compose(request);
        // The id is set on the composed message, before it is received, so it reaches the activity
        // as it would from a sender, including ids that are no file names.
        composed->GetHeaders()->GetWellKnownHeaders().SetMessageID(messageId);
        return Receive(composed, L"C:\\in\\");
    }

    Outcome Run(SmartPtr<messaging::IMessage> const& arrived, SmartPtr<qe::CExceptionHolder> const& earlier = {})
    {
        TPropertyMap values{{L"Message", _value_t(arrived)}};
        // Without an earlier failure the property is left out altogether rather than set to an
        // empty holder.
        if (earlier)
            values.emplace(L"Exception", _value_t(earlier));
        drumlet_test::Ending const ending = RunToEnd(L"GetUALog", values);
        // Refused requests must end normally too: the activity hands its failure on as a property
        // and does not bring the whole sequence down.
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
        return COutcome::Last();
    }

    static std::vector<std::string> TempFolder()
    {
        std::vector<std::string> names;
        // The iterator throws when the folder is missing, so this relies on SetUp having created
        // it; an empty list really means an empty folder.
        for (auto const& entry : fs::directory_iterator(platform::HostPathFromWindows(kDescriptionTemp)))
            names.push_back(entry.path().filename().string());
        return names;
    }

    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<VelixServer::CVelixUaLogService> m_alerts;
    SmartPtr<CSchemaServerInfo> m_server{new CSchemaServerInfo};
};

// B2 is stored with the SID ending in 100 but asked for under the agent ending in 200, and still
// it comes back: the agent around an id does not narrow the search. The unknown id NONE adds
// nothing and is no error.
TEST_F(UaDescription, TheBatchesOfEveryAgentComeFromTheDatabaseInOneFileOfTheReply)
{
    // Ids under two agents, one of them stored under no batch; B9 is not asked for.
    Outcome const outcome = Run(Arrive(L"<GetUADescription><Agents>"
                                       L"<Agent CSID=\"S-1-5-21-100\" type=\"Vantorel\" class=\"Service\"><UAIDs>"
                                       L"<UAID>B1</UAID><UAID>NONE</UAID></UAIDs></Agent>"
                                       L"<Agent CSID=\"S-1-5-21-200\" type=\"Vantorel\" class=\"Service\"><UAIDs>"
                                       L"<UAID>B2</UAID></UAIDs></Agent></Agents></GetUADescription>",
                                       L"{0A000000-0000-4000-8000-000000000001}"));
    // Both checks stop the test, since the lines after them use the reply; the exception goes
    // first so that its type is shown.
    ASSERT_FALSE(outcome.exception) << TypeOf(outcome.exception);
    ASSERT_TRUE(outcome.message);
    EXPECT_EQ(L"GetUADescription.Response", outcome.message->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(outcome.message->GetBody()));
    EXPECT_EQ(L"UA", (body >> xml::node(L"/GetUADescription.Response/Reference")).get_text().wstr());
    // One child in all: the two agents do not get a reference each, and the id without a batch is
    // not mentioned.
    EXPECT_EQ(1, (body >> xml::nodelist(L"/GetUADescription.Response/*")).length());

    // The one temporary file is the attachment "UA", named after the request.
    ASSERT_EQ(1u, outcome.tempFiles.size());
    std::wstring const file = outcome.tempFiles.front();
    // Searching backwards from position 0 can only match at the very start, so the result is 0 for
    // the right prefix and npos otherwise.
    EXPECT_EQ(0u, file.rfind(kDescriptionTemp + L"{0A000000-0000-4000-8000-000000000001}.", 0)) << Narrow(file);
    EXPECT_EQ(L".vtua", file.substr(file.size() - 5));
    EXPECT_EQ(1u, outcome.message->GetAttachments().GetCount());
    // The attachment is backed by the very file in the list, not by a copy, so that file has to
    // remain until the reply has been sent.
    EXPECT_EQ(file, ReceivedFile(outcome.message, L"UA"));
    EXPECT_EQ((std::vector<std::string>{"B1:11,12", "B2:21"}), Sets(file));
}

TEST_F(UaDescription, ARefusedRequestWritesNoFileAndGetsNoReply)
{
    // The body is well formed and B1 exists, so nothing but the id, the session or the earlier
    // failure can be the reason for a refusal.
    std::wstring const body = L"<GetUADescription><Agents><Agent><UAIDs><UAID>B1</UAID></UAIDs></Agent></Agents>"
                              L"</GetUADescription>";
    EGeneric earlier;
    earlier.put_value("TypeName", _value_t(std::wstring(L"EarlierFailure")));
    SmartPtr<qe::CExceptionHolder> const held(new qe::CExceptionHolder(earlier));
    struct Case {
        char const* what;
        std::wstring messageId;
        std::wstring session;
        SmartPtr<qe::CExceptionHolder> earlier;
        std::wstring type;
    };
    std::wstring const plain = L"{0A000000-0000-4000-8000-000000000002}";
    // The first six cases differ from a good request only in the message id. "C:evil" and "NUL"
    // contain no separator, so looking for slashes alone would let them through. The last two have
    // a usable id, which leaves the session or the earlier failure as the only cause.
    std::vector<Case> const cases = {
        {"a parent folder", L"..", kDescribingConsoleSession, {}, L"ArgumentException"},
        {"a path below", L"x\\..\\..\\evil", kDescribingConsoleSession, {}, L"ArgumentException"},
        {"a forward separator", L"a/b", kDescribingConsoleSession, {}, L"ArgumentException"},
        {"a drive", L"C:evil", kDescribingConsoleSession, {}, L"ArgumentException"},
        {"a device", L"NUL", kDescribingConsoleSession, {}, L"ArgumentException"},
        {"no message id", L"", kDescribingConsoleSession, {}, L"ArgumentException"},
        {"an agent's session", plain, kDescribedAgentSession, {}, L"PrivilegeNotHeldException"},
        {"a failure before", plain, kDescribingConsoleSession, held, L"EarlierFailure"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome const outcome = Run(Arrive(body, c.messageId, c.session), c.earlier);
        EXPECT_EQ(c.type, TypeOf(outcome.exception));
        if (c.earlier) {
            // The same holder must come back, so the first failure is neither wrapped nor replaced
            // by one of this activity's own.
            EXPECT_EQ(c.earlier.get(), outcome.exception.get());
        }
        EXPECT_FALSE(outcome.message);
        EXPECT_TRUE(outcome.tempFiles.empty());
        // The list of temporary files could be empty although a file was made, so the folder
        // itself is looked at. The cases share it, and a file left by one would also fail those
        // after it.
        EXPECT_TRUE(TempFolder().empty());
    }
}

TEST_F(UaDescription, AFailedUnloadIsTheAnswerAndTheActivityCloses)
{
    // The unload refuses a server without the alert-file schema.
    m_server->SetSchema(nullptr);
    Outcome const outcome = Run(Arrive(L"<GetUADescription><Agents><Agent><UAIDs><UAID>B1</UAID></UAIDs>"
                                       L"</Agent></Agents></GetUADescription>",
                                       L"{0A000000-0000-4000-8000-000000000003}"));
    // The unload's own error reaches the outcome as it is, and Run has already checked that the
    // sequence ended normally.
    EXPECT_EQ(L"NullArgumentException", TypeOf(outcome.exception));
    EXPECT_FALSE(outcome.message);
    // Still listed, so that the schema's deletion step removes whatever part was written.
    ASSERT_EQ(1u, outcome.tempFiles.size());
}

} // namespace
} // namespace meridot_test
