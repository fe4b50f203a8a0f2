// Arbitrary "GetUADescription" bodies through the workflow test host: the
// dispatcher, the schema "GetUALog", the server's alert cache with real
// files, the alert-log services and the database. Whatever the body, the
// instance ends in bounded time, the client hears at most one reply, the
// server's temporary folder holds only what it held before (no answer's file
// stays), and the cached alert file that lies there is never touched. One
// host for the whole run: it starts a PostgreSQL cluster.
//
// Input: a selector byte, then the body, a byte a character; "$AGENT" in the
// body stands for the SID of this server's agent, whose batch "A" is cached
// and stored, and "B" stored only.
//   bit 0  from the agent's session, else from a console's
//   bit 1  a message id that names a copy of the cached file in the
//          temporary folder

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "halcyra.h"
#include "halcyra/server_services.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "rix/rix.h"
#include "support/workflow_host.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_schema.h"
#include "tiberan/event_log_writer.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;

std::wstring const kUaDescriptionTemp = L"C:\\srvtemp\\";
std::wstring const kUaDescriptionConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000001}";

[[noreturn]] void UaDescriptionFail(char const* what, std::wstring const& detail = L"")
{
    std::fprintf(stderr, "get_ua_description: %s %s\n", what, as_string(detail).c_str());
    std::abort();
}

// The shipped alert-file schema, from the install folder below the machine root.
SmartPtr<Tiberan::IDataSchema> ShippedUaSchema()
{
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\install"));
    std::filesystem::copy_file(std::filesystem::path(HALCYRA_INSTALL_DATA) / "UaDataSchema.xml",
                               platform::HostPathFromWindows(L"C:\\install\\UaDataSchema.xml"),
                               std::filesystem::copy_options::overwrite_existing);
    return Tiberan::CXmlEventLogReader(L"C:\\install\\UaDataSchema.xml").GetDataSchema();
}

// The server as its start leaves it, with the alert-file schema read.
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

std::string Content(std::wstring const& windowsPath)
{
    std::ifstream in(platform::HostPathFromWindows(windowsPath), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> UaDescriptionTempFolder()
{
    std::set<std::string> names;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(platform::HostPathFromWindows(kUaDescriptionTemp), ignored))
        names.insert(entry.path().filename().string());
    return names;
}

struct UaDescriptionFixture {
    std::unique_ptr<CWorkflowHost> host;
    SmartPtr<CStartedServer> server{new CStartedServer};
    std::wstring agentSid;
    std::wstring agentSession;
    std::wstring consoleSession;
    std::wstring cached;
    std::string cachedContent;
    std::set<std::string> temp;
};

UaDescriptionFixture& TheUaDescriptionFixture()
{
    static UaDescriptionFixture* fixture = [] {
        auto* made = new UaDescriptionFixture;
        made->host = std::make_unique<CWorkflowHost>();
        CWorkflowHost& host = *made->host;
        host.Runtime().RemoveService(typeid(Halcyra::IServerInfoService));
        host.Runtime().AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(made->server.get()));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>" + kUaDescriptionTemp +
                              L"</TempDirectory></Properties></ServerConfiguration>");
        made->server->GetDirectorySetting().ReadSettings(settings);
        std::filesystem::create_directories(platform::HostPathFromWindows(kUaDescriptionTemp));

        Rix::CObjectKey const agent = host.AddAgent(host.DomainSid() + L"-1007", L"pc7.alpha.test");
        made->agentSid = agent.GetInstanceID();
        made->agentSession = qe::CGuid::Generate()->toString();
        host.AddSession(agent, made->agentSession);
        made->consoleSession = qe::CGuid::Generate()->toString();
        host.AddSession(host.AddConsole(L"TamselMonitoring", kUaDescriptionConsoleId), made->consoleSession);

        std::string const sid = as_string(made->agentSid);
        host.Psql("insert into dbo.client (clientclass, clienttype, msid) select 'Service', 'Vantorel', '" + sid +
                    "' where not exists (select 1 from dbo.client where msid = '" + sid + "')");
        host.Psql("insert into dbo.ua (clientid, eventlogtype, logname, clientsid, timegenerated, eventid, "
                  "sourcename, threatlevel, uataskid) select clientid, 4, 'Vantorel', msid, '2026-01-01 08:00:00', "
                  "e, 'Guard', 1, b from dbo.client, (values (222, 'A'), (333, 'B')) v(e, b) where msid = '" +
                  sid + "'");

        // Batch "A" cached in the temporary folder, where a message id could name it.
        made->cached = kUaDescriptionTemp + L"batch.vtua";
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"eid", Tiberan::FieldInt32, L"Event ID"}, {L"sn", Tiberan::FieldString, L"Source name"}}));
        {
            Tiberan::CXmlEventLogWriter writer(made->cached);
            writer.BeginWriteHeader();
            writer.GetSchemaElementWriter().WriteDataSchema(*schema);
            SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
            set->BeginWriteHeader(L"count", L"1");
            set->BeginWriteHeader(L"uaID", L"A");
            set->WriteRecord(Tiberan::TRecord({_value_t(111), _value_t(std::wstring(L"Guard"))}));
            set->EndWriteHeader();
            writer.EndWriteHeader();
        }
        made->cachedContent = Content(made->cached);
        SmartPtr<Halcyra::IUaCasheService> const cache(VelixServer::CActivityHelper::GetService(
            SmartPtr<qe::IServiceProvider>(&host.Runtime()), typeid(Halcyra::IUaCasheService)));
        cache->AddUaFile(L"A", made->cached);
        made->temp = UaDescriptionTempFolder();
        std::atexit([] {
            // On a thread of its own: the exiting thread's thread-local
            // converters, which the host's last traces use, are gone already.
            std::thread([] {
                delete fixture;
                testsupport::PgCluster::Get().Remove();
            }).join();
        });
        return made;
    }();
    return *fixture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    UaDescriptionFixture& f = TheUaDescriptionFixture();
    CWorkflowHost& host = *f.host;
    std::uint8_t const selector = data[0];
    std::wstring body;
    for (std::size_t i = 1; i < size; ++i)
        body.push_back(static_cast<wchar_t>(data[i]));
    for (std::size_t at; (at = body.find(L"$AGENT")) != std::wstring::npos;)
        body.replace(at, 6, f.agentSid);

    ClientRequest request;
    request.action = L"GetUADescription";
    request.body = body;
    if (selector & 1) {
        request.sessionId = f.agentSession;
        request.fromName = L"pc7.alpha.test";
        request.fromId = f.agentSid;
    } else {
        request.sessionId = f.consoleSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselMonitoring";
        request.fromName = L"CONSOLE-7";
        request.fromId = kUaDescriptionConsoleId;
    }
    // Each input's own id, since the host tells replies apart by it; the
    // file it names holds a copy of the cached batch.
    static unsigned inputs = 0;
    std::wstring named;
    if (selector & 2) {
        request.messageId = L"batch" + std::to_wstring(++inputs);
        named = kUaDescriptionTemp + request.messageId + L".vtua";
        std::ofstream(platform::HostPathFromWindows(named), std::ios::binary) << f.cachedContent;
    }

    std::wstring id;
    try {
        id = host.Send(request);
    } catch (EGeneric const&) {
        // An envelope the codec will not make never reaches the server.
        if (!named.empty())
            std::filesystem::remove(platform::HostPathFromWindows(named));
        return 0;
    }
    ClientReply const reply = host.WaitReply(id);
    if (!reply.answered && !reply.closed && !reply.failed)
        UaDescriptionFail("no reply and no close for", body);
    if (!host.WaitRequestEnd(id).ended)
        UaDescriptionFail("the instance did not end for", body);
    host.WaitNoTaskContexts();
    if (host.WaitReply(id).replies > 1)
        UaDescriptionFail("more than one reply for", body);
    if ((selector & 1) && reply.action != L"Exception")
        UaDescriptionFail("an agent was answered for", body);
    // The answer's file goes on the deleting service's thread: poll, with a cap.
    std::set<std::string> expected = f.temp;
    if (!named.empty())
        expected.insert(as_string(request.messageId) + ".vtua");
    auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
    while (UaDescriptionTempFolder() != expected) {
        if (std::chrono::steady_clock::now() >= until)
            UaDescriptionFail("a temporary file stays for", body);
        std::this_thread::yield();
    }
    if (Content(f.cached) != f.cachedContent || (!named.empty() && Content(named) != f.cachedContent))
        UaDescriptionFail("a file the answer does not own changed for", body);
    if (!named.empty())
        std::filesystem::remove(platform::HostPathFromWindows(named));
    return 0;
}
