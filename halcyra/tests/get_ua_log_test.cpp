// "GetUADescription" end to end on the workflow test host: real request
// envelopes through the dispatcher into the schema "GetUALog", the server's
// real alert cache holding real alert files, the alert-log services writing
// the answer from those files or unloading it from a real PostgreSQL
// database; the reply's attachment read back as an alert file, and the
// server's temporary folder watched until the answer's file is gone.
//
// The cached files and the stored rows of a batch differ on purpose (event
// 111 in the cache, 222 in the database), so each answer shows where it came
// from.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halcyra.h"
#include "halcyra/server_services.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
namespace fs = std::filesystem;
using halcyra_test::Narrow;

std::wstring const kTemp = L"C:\\srvtemp\\";

// The shipped alert-file schema, from the install folder below the machine root.
SmartPtr<Tiberan::IDataSchema> ShippedUaSchema()
{
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\install"));
    std::filesystem::copy_file(std::filesystem::path(HALCYRA_INSTALL_DATA) / "UaDataSchema.xml",
                               platform::HostPathFromWindows(L"C:\\install\\UaDataSchema.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    return Tiberan::CXmlEventLogReader(L"C:\\install\\UaDataSchema.xml").GetDataSchema();
}

// The server as its start leaves it: the alert-file schema read from the
// install folder. The host's own server object reads none.
class CStartedServer final : public Halcyra::CHalcyra {
public:
    CStartedServer()
        : Halcyra::CHalcyra(nullptr),
          m_schema(ShippedUaSchema())
    {
    }
    SmartPtr<Tiberan::IDataSchema> GetUaDataSchema() override { return m_schema; }

private:
    SmartPtr<Tiberan::IDataSchema> const m_schema;
};

// One record set of an alert file: its batch and event ids.
struct Batch {
    std::wstring uaId;
    std::vector<int> eventIds;
};

// An alert file's record sets as "uaID:eid,eid", in file order.
std::vector<std::string> Sets(std::wstring const& file)
{
    Tiberan::CXmlEventLogReader const reader(file);
    SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
    std::int32_t const eid = schema->GetIndex(L"eid");
    auto const idOf = [](Tiberan::TRecordSetHeader const& set) {
        return set.HasAttribute(L"uaID") ? Narrow(set.GetAttribute(L"uaID")) : std::string();
    };
    std::map<std::string, std::string> events;
    auto const records = reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
    while (records->MoveNext()) {
        std::string& line = events[idOf(records->CurrentRecordSet())];
        line += (line.empty() ? "" : ",") + std::to_string(records->Current()->GetValue(eid).as_int());
    }
    std::vector<std::string> sets;
    for (auto const& set : reader.GetRecordSets())
        sets.push_back(idOf(set) + ":" + events[idOf(set)]);
    return sets;
}

class GetUaLog : public ::testing::Test {
protected:
    GetUaLog()
    {
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        m_host.Runtime().RemoveService(typeid(Halcyra::IServerInfoService));
        m_host.Runtime().AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server.get()));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>" + kTemp +
                              L"</TempDirectory></Properties></ServerConfiguration>");
        m_server->GetDirectorySetting().ReadSettings(settings);
        fs::create_directories(platform::HostPathFromWindows(kTemp));
        fs::create_directories(platform::HostPathFromWindows(L"C:\\cache"));
        fs::create_directories(platform::HostPathFromWindows(L"C:\\check"));
        m_cache = SmartPtr<Halcyra::IUaCasheService>(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IUaCasheService)));

        std::wstring const domain = m_host.DomainSid();
        m_agent = m_host.AddAgent(domain + L"-1007", L"pc7.alpha.test");
        m_agentSession = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_agent, m_agentSession);
        m_console = m_host.AddConsole(L"TamselMonitoring", kConsoleId);
        m_consoleSession = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, m_consoleSession);

        // The database holds A (event 222) and B (333); the cache holds A
        // (111) and C (131), each in a file of its own.
        std::string const sid = Narrow(m_agent.GetInstanceID());
        m_host.Psql("insert into dbo.client (clientclass, clienttype, msid) select 'Service', 'Vantorel', '" + sid +
                    "' where not exists (select 1 from dbo.client where msid = '" + sid + "')");
        std::string const client = "(select clientid from dbo.client where msid = '" + sid + "')";
        m_host.Psql("insert into dbo.ua (clientid, eventlogtype, logname, clientsid, timegenerated, eventid, "
                    "sourcename, threatlevel, uataskid) values "
                    "(" + client + ", 4, 'Vantorel', '" + sid + "', '2026-01-01 08:00:00', 222, 'Guard', 3, 'A'), "
                    "(" + client + ", 4, 'Vantorel', '" + sid + "', '2026-01-01 09:00:00', 333, 'Guard', 1, 'B')");
        m_cachedA = AlertFile(L"C:\\cache\\a.vtua", {{L"A", {111}}});
        m_cachedC = AlertFile(L"C:\\cache\\c.vtua", {{L"C", {131, 132}}});
        m_cache->AddUaFile(L"A", m_cachedA);
        m_cache->AddUaFile(L"C", m_cachedC);
    }

    // An alert file as the intake caches it: one set per batch.
    static std::wstring AlertFile(std::wstring const& path, std::vector<Batch> const& batches)
    {
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"tl", Tiberan::FieldInt32, L"Threat level"}}));
        Tiberan::CXmlEventLogWriter writer(path);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        for (Batch const& batch : batches) {
            SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
            set->BeginWriteHeader(L"count", std::to_wstring(batch.eventIds.size()));
            set->BeginWriteHeader(L"uaID", batch.uaId);
            for (int id : batch.eventIds)
                set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL)), _value_t(id),
                                                   _value_t(std::wstring(L"Guard")), _value_t(2)}));
            set->EndWriteHeader();
        }
        writer.EndWriteHeader();
        return path;
    }

    static std::string Content(std::wstring const& windowsPath)
    {
        std::ifstream in(platform::HostPathFromWindows(windowsPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A body asking, per agent element, for those ids of this server's agent.
    std::wstring Body(std::vector<std::vector<std::wstring>> const& agents) const
    {
        std::wstring body = L"<GetUADescription><Agents>";
        for (auto const& ids : agents) {
            body += L"<Agent CSID=\"" + m_agent.GetInstanceID() + L"\" type=\"Vantorel\" class=\"Service\"><UAIDs>";
            for (std::wstring const& id : ids)
                body += L"<UAID>" + id + L"</UAID>";
            body += L"</UAIDs></Agent>";
        }
        return body + L"</Agents></GetUADescription>";
    }

    ClientRequest FromConsole(std::wstring const& body) const
    {
        ClientRequest request;
        request.action = L"GetUADescription";
        request.sessionId = m_consoleSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromName = L"CONSOLE-7";
        request.fromId = kConsoleId;
        request.body = body;
        return request;
    }
    ClientRequest FromAgent(std::wstring const& body) const
    {
        ClientRequest request;
        request.action = L"GetUADescription";
        request.sessionId = m_agentSession;
        request.fromName = L"pc7.alpha.test";
        request.fromId = m_agent.GetInstanceID();
        request.body = body;
        return request;
    }

    // What one request got: its one reply, and the record sets of the "UA"
    // attachment; the instance has ended and the answer's file is gone.
    struct Answer {
        ClientReply reply;
        std::vector<std::string> sets;
    };
    Answer Run(ClientRequest const& request)
    {
        Answer answer;
        std::wstring const id = m_host.Send(request);
        answer.reply = m_host.WaitReply(id);
        halcyra_test::InstanceEnd const end = m_host.WaitRequestEnd(id);
        EXPECT_TRUE(end.ended && !end.terminated) << Narrow(end.description);
        m_host.WaitNoTaskContexts();
        EXPECT_TRUE(WaitTempFolder({})) << "the answer's file stays";
        EXPECT_EQ(1, m_host.WaitReply(id).replies);
        for (auto const& [name, bytes] : answer.reply.attachments) {
            if (name != L"UA")
                continue;
            std::wstring const copy = L"C:\\check\\" + qe::CGuid::Generate()->toString() + L".vtua";
            std::ofstream(platform::HostPathFromWindows(copy), std::ios::binary) << bytes;
            answer.sets = Sets(copy);
        }
        return answer;
    }

    static std::set<std::string> TempFolder()
    {
        std::set<std::string> names;
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(platform::HostPathFromWindows(kTemp), ignored))
            names.insert(entry.path().filename().string());
        return names;
    }
    // The deletion runs on the deleting service's thread: poll, with a cap.
    static bool WaitTempFolder(std::set<std::string> const& expected)
    {
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (TempFolder() != expected) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    static std::wstring TextAt(std::wstring const& body, wchar_t const* path)
    {
        xml::pdocument document;
        if (!document.put_xml_text(body))
            return L"";
        xml::pnode const node = document >> xml::node(path);
        return node.valid() ? node.get_text().wstr() : L"";
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000001}";
    CWorkflowHost m_host;
    SmartPtr<CStartedServer> m_server{new CStartedServer};
    SmartPtr<Halcyra::IUaCasheService> m_cache;
    Rix::CObjectKey m_agent = Rix::g_NullKey;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::wstring m_agentSession;
    std::wstring m_consoleSession;
    std::wstring m_cachedA;
    std::wstring m_cachedC;
};

// Whichever source answers, the reply has the one attachment "UA" and the
// body's only child "Reference" reads "UA"; the answer's file goes after the
// reply, the cached files stay.
TEST_F(GetUaLog, TheCacheAnswersWhenItHoldsEveryBatchOtherwiseTheDatabaseAnswersForAll)
{
    struct Case {
        char const* what;
        std::vector<std::vector<std::wstring>> agents;
        std::vector<std::string> sets;
    } const cases[] = {
        {"one cached batch", {{L"A"}}, {"A:111"}},
        {"cached batches under two agent elements", {{L"C"}, {L"A"}}, {"C:131,132", "A:111"}},
        {"a batch asked twice", {{L"A", L"A"}}, {"A:111"}},
        // Nothing asked is nothing missing: an empty answer from the cache.
        {"no UAID", {{}}, {":"}},
        {"no agents", {}, {":"}},
        // B is not cached: nothing comes from the cache, A too from the database.
        {"one batch not cached", {{L"A", L"B"}}, {"A:222", "B:333"}},
        {"one batch stored nowhere", {{L"C"}, {L"X"}}, {":"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Answer const answer = Run(FromConsole(Body(c.agents)));
        ASSERT_TRUE(answer.reply.answered);
        ASSERT_EQ(L"GetUADescription.Response", answer.reply.action) << Narrow(answer.reply.body);
        EXPECT_EQ(L"UA", TextAt(answer.reply.body, L"/GetUADescription.Response/Reference"));
        ASSERT_EQ(1u, answer.reply.attachments.size());
        EXPECT_EQ(L"UA", answer.reply.attachments.front().first);
        EXPECT_EQ(c.sets, answer.sets);
    }
    EXPECT_EQ((std::vector<std::string>{"A:111"}), Sets(m_cachedA));
    EXPECT_EQ((std::vector<std::string>{"C:131,132"}), Sets(m_cachedC));
}

// An agent reads no alert descriptions, cached or stored: the one reply is
// the refusal and no file is made.
TEST_F(GetUaLog, AnAgentsSessionIsRefused)
{
    for (wchar_t const* id : {L"A", L"B"}) {
        SCOPED_TRACE(Narrow(id));
        Answer const answer = Run(FromAgent(Body({{id}})));
        ASSERT_TRUE(answer.reply.answered);
        EXPECT_EQ(L"Exception", answer.reply.action);
        EXPECT_NE(std::wstring::npos, answer.reply.body.find(L"PrivilegeNotHeldException")) << Narrow(answer.reply.body);
        EXPECT_TRUE(answer.reply.attachments.empty());
    }
}

// The message id is the sender's: one that is a path is refused, and one
// that names a cached alert file in the temporary folder neither overwrites
// nor deletes it.
TEST_F(GetUaLog, TheMessageIdNeverNamesAnotherFile)
{
    std::wstring const cached = AlertFile(kTemp + L"batch.vtua", {{L"D", {141}}});
    m_cache->AddUaFile(L"D", cached);
    std::string const before = Content(cached);

    ClientRequest named = FromConsole(Body({{L"D"}}));
    named.messageId = L"batch";
    std::wstring const id = m_host.Send(named);
    ClientReply const reply = m_host.WaitReply(id);
    EXPECT_TRUE(m_host.WaitRequestEnd(id).ended);
    m_host.WaitNoTaskContexts();
    ASSERT_EQ(L"GetUADescription.Response", reply.action) << Narrow(reply.body);
    EXPECT_TRUE(WaitTempFolder({"batch.vtua"}));
    EXPECT_EQ(before, Content(cached));

    for (wchar_t const* path : {L"..\\escaped", L"C:evil"}) {
        SCOPED_TRACE(Narrow(path));
        ClientRequest unsafe = FromConsole(Body({{L"A"}}));
        unsafe.messageId = path;
        std::wstring const sent = m_host.Send(unsafe);
        ClientReply const refused = m_host.WaitReply(sent);
        EXPECT_TRUE(m_host.WaitRequestEnd(sent).ended);
        m_host.WaitNoTaskContexts();
        EXPECT_EQ(L"Exception", refused.action);
        EXPECT_NE(std::wstring::npos, refused.body.find(L"MessageId")) << Narrow(refused.body);
        EXPECT_EQ((std::set<std::string>{"batch.vtua"}), TempFolder());
    }
    EXPECT_FALSE(fs::exists(platform::HostPathFromWindows(L"C:\\srvtemp\\..\\escaped.vtua")));
}

} // namespace
