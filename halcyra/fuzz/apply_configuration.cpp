// Arbitrary configuration documents attached to "ApplyZemConfiguration"
// through the workflow test host: the dispatcher, the schema, the privilege
// check, the apply with its store calls and the journal. Whatever the
// document, the instance ends in bounded time, the client hears at most one
// reply, no temporary file stays, and a refused change (an exception reply)
// leaves the directory's records as they were. One host for the whole run,
// with its private slapd and PostgreSQL cluster.
//
// Input: a selector byte, then the document, a byte a character; "$SELF",
// "$AGENT" and "$CHILD" in the document stand for the SIDs of this server,
// its agent and its child server.
//   bit 0  ignoreErrors="true"
//   bit 1  the request carries no user token
//
// A document that is no XML, or a request without the token, is refused
// before the first change.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "halcyra/server_info_service.h"
#include "halcyra/server_services.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/check_integrity_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/workflow_host.h"
#include "testsupport/pg_cluster.h"
#include "tiberan/penlark_service.h"
#include "yarrick/endpoint_map.h"
#include "zem_policy_notify_service.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;

constexpr wchar_t kDirectoryHost[] = L"dirsrv.fuzz.test";
constexpr std::uint32_t kDirectoryPort = 389;
std::wstring const kSecurityDomain = L"d0000000-0000-4000-8000-0000000000f1";
std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000f1}";
std::wstring const kTemp = L"C:\\tmp\\";
std::wstring const kDocument = L"C:\\out\\config.xml";

[[noreturn]] void Fail(char const* what, std::wstring const& detail = L"")
{
    std::fprintf(stderr, "apply_configuration: %s %s\n", what, as_string(detail).c_str());
    std::abort();
}

std::set<std::string> TempFolder()
{
    std::set<std::string> names;
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(platform::HostPathFromWindows(kTemp), ignored))
        names.insert(entry.path().filename().string());
    return names;
}

struct Fixture {
    std::unique_ptr<CWorkflowHost> host;
    std::string folder;
    std::unique_ptr<yarrick_test::SlapdServer> slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> directory;
    SmartPtr<VelixServer::CCheckIntegrityService> integrity;
    std::wstring self, agent, child, user, session;
    std::set<std::string> temp;

    // Every server and agent record of the partition, as ldapsearch lists them.
    std::string Records() const
    {
        return slapd->Search("DC={" + as_string(kSecurityDomain) + "},DC=Vantorel-GC",
                             "(|(objectClass=yrkServer)(objectClass=yrkService))",
                             "cn yrkParentId yrkMajorVersion yrkMinorVersion yrkPropertiesXml");
    }
};

Fixture& TheFixture()
{
    static Fixture* fixture = [] {
        auto* made = new Fixture;
        made->host = std::make_unique<CWorkflowHost>();
        CWorkflowHost& host = *made->host;
        SmartPtr<qe::IServiceProvider> const provider(&host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            VelixServer::CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>" + kTemp +
                              L"</TempDirectory></Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        std::filesystem::create_directories(platform::HostPathFromWindows(kTemp));
        std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\out"));

        std::wstring const domain = host.DomainSid();
        made->self = host.SelfKey().GetInstanceID();
        made->agent = domain + L"-1007";
        made->child = domain + L"-1011";
        made->user = domain + L"-2001";
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kSecurityDomain);
        unsigned guid = 107;
        for (std::wstring const& sid : {made->agent, domain + L"-1008", made->child}) {
            std::string const rid = as_string(sid.substr(sid.rfind(L'-') + 1));
            seed.computers.push_back({"cn=PC" + rid + ",cn=Computers,dc=alpha,dc=test", sid, yarrick_test::Guid(guid++),
                                      "pc" + rid + ".alpha.test", sid == made->child ? 532480u : 4096u, "", {}});
        }
        seed.records.push_back({false, kSecurityDomain, made->agent, made->self, 20});
        seed.records.push_back({true, kSecurityDomain, made->child, made->self, 21});
        char pattern[] = "/tmp/applyfuzz.XXXXXX";
        if (!::mkdtemp(pattern))
            Fail("no folder");
        made->folder = pattern;
        made->slapd = halcyra_test::StartSeededSlapd(seed, made->folder);
        std::string const ldapi = made->slapd->Ldapi();
        if (Yarrick2::SetEndpoint(kDirectoryHost, kDirectoryPort, std::wstring(ldapi.begin(), ldapi.end())) != 0)
            Fail("no endpoint");

        SmartPtr<qe::IServiceLocator> const locator = halcyra_test::ServiceLocatorOf(host);
        std::wstring const partition = L"DC={" + kSecurityDomain + L"},DC=Vantorel-GC";
        made->directory = SmartPtr<VelixServer::CYarrickServiceCore>(
            new VelixServer::CYarrickServiceCore(locator, false, kDirectoryHost, 0, 0, kDirectoryPort, 0, partition));
        made->integrity = SmartPtr<VelixServer::CCheckIntegrityService>(
            new VelixServer::CCheckIntegrityService(locator, false, kDirectoryHost, kDirectoryPort, 0, partition));
        std::wstring password = L"unused";
        auto const add = [&](std::type_info const& type, SmartPtr<qe::IService> const& service) {
            host.Runtime().AddService(qe::TypeInfo(type), service);
        };
        add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(made->directory));
        add(typeid(VelixServer::ICheckIntegrityService), SmartPtr<qe::IService>(made->integrity));
        add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(new Tiberan::CPenlarkService(
                                                  {L"localhost", L"ALPHA", L"fw", qe::SecureBuf<wchar_t>(password)},
                                                  L"C:\\Penlark")));
        add(typeid(Halcyra::IZemPolicyNotifyService),
            SmartPtr<qe::IService>(new Halcyra::CZemPolicyNotifyService(locator, 3600)));
        if (!host.WaitInstanceEnd(host.StartInternalCommand(L"LoadConfiguration", {})).ended)
            Fail("the load did not end");
        host.WaitNoTaskContexts();

        made->session = qe::CGuid::Generate()->toString();
        Rix::CObjectKey const console = host.AddConsole(L"TamselConfiguration", kConsoleId);
        host.AddSession(console, made->session);
        SmartPtr<VelixServer::CSession> const held(
            host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", made->session)));
        held->SetAccessMask(0xFFFF);
        held->SetUserName(L"operator");
        held->SetUserSid(made->user);
        made->temp = TempFolder();
        std::atexit([] {
            std::thread([] {
                fixture->directory->Dispose();
                fixture->integrity->Dispose();
                delete fixture->host.release();
                fixture->slapd.reset();
                std::filesystem::remove_all(fixture->folder);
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
    Fixture& f = TheFixture();
    CWorkflowHost& host = *f.host;
    std::uint8_t const selector = data[0];
    std::wstring document;
    for (std::size_t i = 1; i < size; ++i)
        document.push_back(static_cast<wchar_t>(data[i]));
    for (auto const& [name, sid] : {std::pair<std::wstring, std::wstring>{L"$SELF", f.self},
                                    {L"$AGENT", f.agent},
                                    {L"$CHILD", f.child}})
        for (std::size_t at; (at = document.find(name)) != std::wstring::npos;)
            document.replace(at, name.size(), sid);
    {
        std::ofstream out(platform::HostPathFromWindows(kDocument), std::ios::binary);
        out << as_string(document, 65001);
    }

    ClientRequest request;
    request.action = L"ApplyZemConfiguration";
    request.sessionId = f.session;
    request.fromClass = L"Console";
    request.fromType = L"TamselConfiguration";
    request.fromName = L"CONSOLE-1";
    request.fromId = kConsoleId;
    request.body = std::wstring(L"<ApplyZemConfiguration") + ((selector & 1) ? L" ignoreErrors=\"true\"" : L"") +
                   L"><Reference>config</Reference></ApplyZemConfiguration>";
    request.attachments = {{L"config", kDocument}};
    if (!(selector & 2))
        request.token = CWorkflowHost::Token(f.user, {});

    std::string const before = f.Records();
    std::wstring id;
    try {
        id = host.Send(request);
    } catch (EGeneric const&) {
        return 0;
    }
    ClientReply const reply = host.WaitReply(id);
    if (!reply.answered && !reply.closed && !reply.failed)
        Fail("no reply and no close for", document);
    if (!host.WaitRequestEnd(id).ended)
        Fail("the instance did not end for", document);
    host.WaitNoTaskContexts();
    if (host.WaitReply(id).replies > 1)
        Fail("more than one reply for", document);
    // Refused before its first step, nothing may be written: without the
    // user's token, or with a document that is no XML.
    xml::pdocument parsed;
    bool const wellFormed = parsed.put_xml_text(document) && parsed.get_root().valid();
    if (((selector & 2) || !wellFormed) && f.Records() != before) {
        std::fprintf(stderr, "BEFORE:\n%s\nAFTER:\n%s\nREPLY %s answered=%d\n", before.c_str(), f.Records().c_str(),
                     as_string(reply.action).c_str(), int(reply.answered));
        Fail("a refused change wrote to the directory for", document);
    }
    if (((selector & 2) || !wellFormed) && reply.answered && reply.action != L"Exception")
        Fail("a refused change was answered as done for", document);
    auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
    while (TempFolder() != f.temp) {
        if (std::chrono::steady_clock::now() >= until)
            Fail("a temporary file stays for", document);
        std::this_thread::yield();
    }
    return 0;
}
