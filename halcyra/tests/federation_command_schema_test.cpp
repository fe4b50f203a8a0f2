// "FederationCommand" on the workflow test host, through the server's own
// schema: client identification and the privilege check, then either forced
// synchronisation (its routing, the send to the servers and the completion)
// or the gateway command, the journal and the reply.
// The directory is a private slapd, the console encrypts the gateway's
// account with openssl for the server's certificate, and the partner's bind
// is tried with ldapsearch.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/runtime.h"
#include "full_server_script.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/conditions.h"
#include "meridot/federation_command_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/send_activities.h"
#include "meridot/write_session_action_activity.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "qe/base64.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/type_info.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/session.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/chain/relay_net.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/certificate_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/users_service.h"
#include "yarrick/endpoint_map.h"

namespace federation_command_schema_test {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::kDirectoryPort;
using halcyra_test::Narrow;
using halcyra_test::WideAscii;
using namespace VelixServer;
namespace fs = std::filesystem;

constexpr wchar_t kHost[] = L"dirsrv.fdcommand-schema.test";
constexpr wchar_t kSd[] = L"0f0f0f0f-7777-4777-8777-ffffffffffff";
constexpr wchar_t kCertificate[] = L"fdcommand-schema.alpha.test";
constexpr wchar_t kConsoleId[] = L"{C0C0C0C0-0000-4000-8000-0000000000F7}";

// The server's own schema and route.
HostOptions Options() { return HostOptions(); }

std::string Capture(std::string const& command, int& status)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    status = pipe ? ::pclose(pipe) : -1;
    return out;
}

class FederationCommandSchema : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fdcmds.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(halcyra_test::ServerSeed(kSd), m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));
        m_directory = SmartPtr<CYarrickServiceCore>(new CYarrickServiceCore(
            halcyra_test::ServiceLocatorOf(m_host), false, kHost, 0, 0, kDirectoryPort, 0, L""));
        Velix::CVelixRuntime& runtime = m_host.Runtime();
        runtime.AddService(qe::TypeInfo(typeid(IYarrickService)),
                           SmartPtr<qe::IService>(SmartPtr<IYarrickService>(m_directory)));
        runtime.AddService(qe::TypeInfo(typeid(IVtServerObjectsService)),
                           SmartPtr<qe::IService>(SmartPtr<IVtServerObjectsService>(m_directory)));
        // The accounts' identities go to this directory, the console's secrets
        // are opened with this certificate.
        runtime.RemoveService(qe::TypeInfo(typeid(Tiberan::IUsersService)));
        runtime.AddService(qe::TypeInfo(typeid(Tiberan::IUsersService)),
                           SmartPtr<qe::IService>(new Tiberan::CUsersService(kHost, kDirectoryPort, 0, L"")));
        runtime.RemoveService(qe::TypeInfo(typeid(Tiberan::IGostCryptoService)));
        runtime.AddService(qe::TypeInfo(typeid(Tiberan::IGostCryptoService)),
                           SmartPtr<qe::IService>(new Tiberan::CGostCryptoService()));
        runtime.RemoveService(qe::TypeInfo(typeid(Tiberan::ITeCryptService)));
        runtime.AddService(qe::TypeInfo(typeid(Tiberan::ITeCryptService)),
                           SmartPtr<qe::IService>(new Tiberan::TeCryptService()));
        SmartPtr<Tiberan::CCertificateService> const certificates(new Tiberan::CCertificateService(nullptr));
        certificates->CreateCertificate(kCertificate, L"Brelmont Ltd.", L"", 3);
        runtime.RemoveService(qe::TypeInfo(typeid(Tiberan::ICertificateService)));
        runtime.AddService(qe::TypeInfo(typeid(Tiberan::ICertificateService)), SmartPtr<qe::IService>(certificates));
        std::vector<unsigned char> const der = certificates->GetCertificate(kCertificate);
        std::ofstream(m_folder + "/server.der", std::ios::binary)
            .write(reinterpret_cast<char const*>(der.data()), static_cast<std::streamsize>(der.size()));
        ASSERT_EQ(0, std::system(("openssl x509 -inform DER -in " + m_folder + "/server.der -out " + m_folder +
                                  "/server.pem")
                                     .c_str()));

        m_console = m_host.AddConsole(L"TamselAdministration", kConsoleId);
        m_session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, m_session);
        SmartPtr<CSession> const session(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
        session->SetUserName(L"ALPHA\\gatekeeper");
        session->SetUserSid(m_host.DomainSid() + L"-2007");
        // Gateway commands need 0x8, forced synchronisation 0x4.
        session->SetAccessMask(0xC);
    }

    void TearDown() override
    {
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    std::wstring Encrypted(std::wstring const& text)
    {
        std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
        std::ofstream(m_folder + "/plain", std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(0, std::system(("openssl cms -encrypt -binary -aes256 -outform DER -in " + m_folder +
                                  "/plain -out " + m_folder + "/cms -recip " + m_folder +
                                  "/server.pem -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256")
                                     .c_str()));
        std::ifstream in(m_folder + "/cms", std::ios::binary);
        std::vector<unsigned char> const der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string const encoded = qe::base64::Encode(der);
        return std::wstring(encoded.begin(), encoded.end());
    }

    xml::pdocument Command(std::wstring const& command, std::wstring const& gateways)
    {
        ClientRequest request;
        request.action = L"FederationCommand";
        request.sessionId = m_session;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"console.alpha.test";
        request.fromId = kConsoleId;
        request.token = CWorkflowHost::Token(m_host.DomainSid() + L"-2007", {});
        request.body = L"<FederationCommand><Command>" + command + L"</Command><Gateways>" + gateways +
                       L"</Gateways></FederationCommand>";
        ClientReply const reply = m_host.Request(request);
        EXPECT_TRUE(reply.answered);
        EXPECT_EQ(L"FederationCommand.Response", reply.action) << Narrow(reply.body);
        xml::pdocument document;
        EXPECT_TRUE(document.put_xml_text(reply.body)) << Narrow(reply.body);
        return document;
    }

    // "event|template|result" of the console session's journal, one a line.
    std::string Entries() const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(m_session) + "' order by a.sessionactionid");
    }

    int Bind(std::string const& account, std::string const& password)
    {
        int status = 0;
        Capture("ldapsearch -LLL -x -H '" + m_slapd->Ldapi() + "' -D 'cn=" + account +
                    ",cn=Gateway Accounts,o=Vantorel Federation' -w '" + password +
                    "' -b 'o=Vantorel Federation' -s base dn >/dev/null 2>&1",
                status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    CWorkflowHost m_host{Options()};
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<CYarrickServiceCore> m_directory;
    Rix::CObjectKey m_console = Rix::g_NullKey;
    std::wstring m_session;
};

TEST_F(FederationCommandSchema, AddAndDeleteGatewayWithItsAccount)
{
    xml::pdocument const added =
        Command(L"AddGateway", L"<Gateway><Id>gwS</Id><Name>Schema gate</Name><Partner>S-1-5-21-9-9-9-1000</Partner>"
                               L"<User>" + Encrypted(L"GwSchema") + L"</User><Password>" + Encrypted(L"S3cret pw") +
                                   L"</Password></Gateway>");
    xml::pnode const answer = added.get_node(L"/FederationCommand.Response/Gateways/Gateway");
    ASSERT_TRUE(answer.valid());
    EXPECT_EQ(L"Ok", answer.get_attribute(L"responseCode").get_text().wstr()) << Narrow(answer.get_xml_text());
    ASSERT_TRUE(answer.get_node(L"GatewayFile").valid());
    EXPECT_FALSE(answer.get_node(L"GatewayFile").get_text().wstr().empty());
    EXPECT_EQ(0, Bind("GwSchema", "S3cret pw"));

    // Federation loading makes the model's gateway; the owner check reads it.
    SmartPtr<Gateway> const gateway(new Gateway(L"gwS", 3));
    gateway->SetServerId(m_host.SelfKey().GetInstanceID());
    SmartPtr<Rix::CRixObject> node(gateway);
    m_host.Model()->Insert(node);
    xml::pdocument const deleted = Command(L"DeleteGateway", L"<Gateway><Id>gwS</Id></Gateway>");
    EXPECT_EQ(L"Ok", deleted.get_node(L"//Gateway/@responseCode").get_text().wstr());
    EXPECT_EQ(49, Bind("GwSchema", "S3cret pw"));
    EXPECT_EQ("", m_slapd->Search("CN=Gates,o=Vantorel Federation", "(cn=gwS)", "1.1", "one"));
}

// A gateway of this server is synchronised here through its named events;
// one the model does not know goes to a server that does not exist, whose
// send fails.
TEST_F(FederationCommandSchema, ForcedSynchronisationHereAndToAnUnknownGateway)
{
    SmartPtr<Gateway> const gateway(new Gateway(L"own", 3));
    gateway->SetServerId(m_host.SelfKey().GetInstanceID());
    SmartPtr<Rix::CRixObject> node(gateway);
    m_host.Model()->Insert(node);
    HANDLE const full = CreateEventW(nullptr, FALSE, FALSE, kFdSyncFullEvent);
    HANDLE const partial = CreateEventW(nullptr, FALSE, FALSE, kFdSyncPartialEvent);
    xml::pdocument const reply = Command(L"ForceSynchronization",
                                         L"<Gateway><Id>nowhere</Id><FullSyncSchedule/></Gateway>"
                                         L"<Gateway><Id>own</Id><PartialSyncSchedule/></Gateway>");
    xml::pnodelist const answers = reply >> xml::nodelist(L"/FederationCommand.Response/Gateways/Gateway");
    ASSERT_EQ(2, answers.length()) << Narrow(reply.get_xml_text());
    EXPECT_EQ(L"nowhere", answers.item(0).get_node(L"Id").get_text().wstr());
    EXPECT_EQ(L"Error", answers.item(0).get_attribute(L"responseCode").get_text().wstr());
    EXPECT_EQ(L"own", answers.item(1).get_node(L"Id").get_text().wstr());
    EXPECT_EQ(L"OK", answers.item(1).get_attribute(L"responseCode").get_text().wstr());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(partial, 0));
    EXPECT_NE(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(full, 0));
    CloseHandle(full);
    CloseHandle(partial);
}

// A gateway owned by the server below goes down to that server, whose own
// forced synchronisation runs it through its named events; its answer comes
// back merged into the console's reply.
TEST_F(FederationCommandSchema, AChildsGatewayIsSynchronisedByTheChild)
{
    HostOptions options = Options();
    options.parent = &m_host;
    options.computerSid = m_host.DomainSid() + L"-1001";
    CWorkflowHost below(options);
    halcyra_test::CZempFront front(m_host);
    halcyra_test::CServerLink link(front, below);
    std::wstring const owner = below.SelfKey().GetInstanceID();
    for (CWorkflowHost* host : {&m_host, &below}) {
        SmartPtr<Gateway> const gateway(new Gateway(L"childs", 3));
        gateway->SetServerId(owner);
        // Where loading finds the gateway leads: the child's server.
        gateway->SetTargetServerKey(SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(below.SelfKey())));
        SmartPtr<Rix::CRixObject> node(gateway);
        host->Model()->Insert(node);
    }
    HANDLE const full = CreateEventW(nullptr, FALSE, FALSE, kFdSyncFullEvent);
    xml::pdocument const reply =
        Command(L"ForceSynchronization", L"<Gateway><Id>childs</Id><FullSyncSchedule/></Gateway>");
    xml::pnodelist const answers = reply >> xml::nodelist(L"/FederationCommand.Response/Gateways/Gateway");
    ASSERT_EQ(1, answers.length()) << Narrow(reply.get_xml_text());
    EXPECT_EQ(L"childs", answers.item(0).get_node(L"Id").get_text().wstr());
    EXPECT_EQ(L"OK", answers.item(0).get_attribute(L"responseCode").get_text().wstr())
        << Narrow(reply.get_xml_text());
    // The child was asked, and the event its run sets is set.
    std::vector<halcyra_test::CServerLink::Passed> const passed = link.PassedDown();
    ASSERT_EQ(1u, passed.size());
    EXPECT_EQ(L"FederationCommand", passed[0].action);
    EXPECT_NE(std::wstring::npos, passed[0].replyBody.find(L"childs")) << Narrow(passed[0].replyBody);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(full, 0));
    CloseHandle(full);
    front.Dispose();
}

// The file a gateway's creation hands out sets a scripts/full-server root up
// as its partner through scripts/gateway-import: the mode-2 gate appears in
// that root's directory with the account and the password encrypted; the
// file with one byte changed is refused.
TEST_F(FederationCommandSchema, AFullServerRootImportsTheFileAndRefusesAnAlteredOne)
{
    xml::pdocument const added =
        Command(L"AddGateway", L"<Gateway><Id>gwF</Id><Name>Full gate</Name><Partner>S-1-5-21-9-9-9-1000</Partner>"
                               L"<User>" + Encrypted(L"GwFull") + L"</User><Password>" + Encrypted(L"F8ll pw") +
                                   L"</Password></Gateway>");
    xml::pnode const file = added.get_node(L"//Gateway/GatewayFile");
    ASSERT_TRUE(file.valid()) << Narrow(added.get_xml_text());
    std::string const content = Narrow(file.get_text().wstr());
    std::string altered = content;
    altered[altered.size() / 3] = altered[altered.size() / 3] == 'A' ? 'B' : 'A';
    std::ofstream(m_folder + "/good.txt") << content;
    std::ofstream(m_folder + "/altered.txt") << altered;
    std::ofstream(m_folder + "/password") << "F8ll pw\n";

    // Under root the full server's database and directory run as nobody,
    // who must pass through to their folders.
    fs::permissions(m_folder, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    std::string const root = m_folder + "/full";
    std::string const bin = fs::path(SERVICEHOST_PROGRAM).parent_path().string();
    struct CStopAtEnd {
        std::string root;
        ~CStopAtEnd()
        {
            int status = 0;
            Capture(std::string(VELIX_FULL_SERVER_SCRIPT) + " stop " + root + " 2>&1", status);
        }
    } const stop{root};
    int status = 0;
    std::string const started =
        Capture(std::string(VELIX_FULL_SERVER_SCRIPT) + " start " + root + " --bin " + bin + " 2>&1", status);
    ASSERT_EQ(0, status) << started;
    std::map<std::string, std::string> fields = halcyra_test::Fields(started);
    auto const import = [&](std::string const& name, int& code) {
        return Capture(std::string(VELIX_GATEWAY_IMPORT_SCRIPT) + " " + root + " " + m_folder + "/" + name +
                           " --user GwFull --password-file " + m_folder + "/password --bin " + bin + " 2>&1",
                       code);
    };
    std::string out = import("altered.txt", status);
    EXPECT_NE(0, status) << out;
    EXPECT_NE(std::string::npos, out.find("refused")) << out;
    out = import("good.txt", status);
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("GATE=gwF\n", out);
    // Read as the directory's administrator of that root.
    std::string const gate = Capture("ldapsearch -LLL -x -H '" + fields["LDAPI"] + "' -D cn=admin,cn=fixture -y " + root +
                                     "/ldap/admin.pw -b 'CN=Gates,o=Vantorel Federation'"
                                     " -s one '(cn=gwF)' yrkGateMode yrkGateUser yrkGatePassword yrkPartner 2>&1",
                                     status);
    EXPECT_NE(std::string::npos, gate.find("yrkGateMode: 2")) << gate;
    EXPECT_NE(std::string::npos, gate.find("yrkGateUser: GwFull")) << gate;
    EXPECT_NE(std::string::npos, gate.find("yrkGatePassword:")) << gate;
    EXPECT_EQ(std::string::npos, gate.find("F8ll")) << gate;
}

// The gateway commands gateway by gateway: each gateway its own result and
// entry; a command of no kind fails every gateway and journals nothing;
// leaving a subscription needs no privilege and journals nothing.
TEST_F(FederationCommandSchema, GatewayCommandsOneByOne)
{
    // A gateway that another server owns.
    SmartPtr<Gateway> const foreign(new Gateway(L"gwForeign", 3));
    foreign->SetServerId(m_host.DomainSid() + L"-1990");
    SmartPtr<Rix::CRixObject> node(foreign);
    m_host.Model()->Insert(node);
    SmartPtr<CSession> const session(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", m_session)));
    std::wstring const notOwner = qe::LoadModuleString(
        qe::ModuleOfAddress(reinterpret_cast<void const*>(&CActivityHelper::Exception2XmlString)), 295);
    struct Case {
        char const* what;
        ULONG mask;
        std::wstring command, gateways;
        std::vector<std::wstring> codes;
        std::string entries; // added by this request
    } const cases[] = {
        {"a second gateway that fails", 0x8, L"AddGateway",
         L"<Gateway><Id>gwOne</Id><Name>One</Name><Partner>S-1-5-21-9-9-9-1000</Partner><User>" + Encrypted(L"GwOne") +
             L"</User><Password>" + Encrypted(L"One pw 1") + L"</Password></Gateway>"
             L"<Gateway><Id>gwTwo</Id><Name>Two</Name><Partner>S-1-5-21-9-9-9-1000</Partner><User>bm90IGNtcw==</User>"
             L"<Password>bm90IGNtcw==</Password></Gateway>",
         {L"Ok", L"Error"}, "620|620|0\n621|621|1"},
        {"a gateway this server does not own", 0x8, L"DeleteGateway", L"<Gateway><Id>gwForeign</Id></Gateway>",
         {L"Error"}, "625|625|1"},
        {"a command of no kind", 0x8, L"Rename", L"<Gateway><Id>gwOne</Id></Gateway><Gateway><Id>gwForeign</Id></Gateway>",
         {L"Error", L"Error"}, ""},
        {"leaving without any privilege", 0, L"Unsubscribe", L"<Gateway><Id>gwOne</Id></Gateway>", {L"Ok"}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        session->SetAccessMask(c.mask);
        std::string const before = Entries();
        xml::pdocument const reply = Command(c.command, c.gateways);
        xml::pnodelist const answers = reply >> xml::nodelist(L"/FederationCommand.Response/Gateways/Gateway");
        std::vector<std::wstring> codes;
        for (LONG i = 0; i < answers.length(); ++i)
            codes.push_back(answers.item(i).get_attribute(L"responseCode").get_text().wstr());
        EXPECT_EQ(c.codes, codes) << Narrow(reply.get_xml_text());
        m_host.WaitNoTaskContexts();
        std::string const after = Entries();
        EXPECT_EQ(c.entries, after.substr(std::min(after.size(), before.size() + (before.empty() ? 0 : 1))));
        if (c.command == L"AddGateway") {
            EXPECT_TRUE(answers.item(0).get_node(L"GatewayFile").valid());
            EXPECT_FALSE(answers.item(1).get_node(L"GatewayFile").valid());
        }
        if (c.command == L"DeleteGateway") {
            EXPECT_NE(std::wstring::npos, answers.item(0).get_xml_text().find(notOwner))
                << Narrow(answers.item(0).get_xml_text());
        }
    }
    // The foreign gateway stays in the model.
    EXPECT_TRUE(m_host.HasObject(foreign->GetKey()));
}

} // namespace federation_command_schema_test
