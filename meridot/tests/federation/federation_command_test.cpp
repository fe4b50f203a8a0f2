// The gateway commands against a private slapd (scripts/slapd-fixture) and
// the server's real services: gates written by the directory store and read
// back with ldapsearch, the local accounts of the account store, the
// server certificate that openssl encrypts the console's account for, and
// the gateway file read by an independent Python checker.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_user.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/federation_command_activities.h"
#include "meridot/operation_context.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/codepage.h"
#include "platform/scoped_machine_root.h"
#include "platform/handles.h"
#include "platform/sync.h"
#include "platform/utf16.h"
#include "platform/wait.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"
#include "saffen/tracking_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/certificate_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/users_service.h"
#include "trace_lines.h"
#include "yarrick/endpoint_map.h"

namespace federation_command_test {

using meridot_test::CLocatorProvider;
using ObjectList = std::list<SmartPtr<SmartPtrObj>>;
using Record = VelixServer::ITrackingService::CSessionActionInfo;

// The name under which SetUpTestSuite registers the private slapd for port 389. The directory
// service, the account store, the settings in CCommandServerInfo and the import script's command
// line use the same name, so a change here must be repeated in the settings XML and in the import
// test, which spell it out.
constexpr wchar_t kHost[] = L"dirsrv.fdcommand.test";
constexpr wchar_t kSd[] = L"0e0e0e0e-6666-4666-8666-eeeeeeeeeeee";
// Requests built by Run carry this id and SetUp inserts a session under it. That is how a command
// arrives at the user name and SID that open its journal entries.
constexpr wchar_t kSession[] = L"{5E55101D-0000-4000-8000-0000000000F1}";
constexpr wchar_t kCertificate[] = L"fdcommand.alpha.test";
constexpr wchar_t kAccount[] = L"GwPartner";
// Contains a space and a letter outside ASCII, so one value exercises shell quoting, the UTF-16LE
// form a console sends and the UTF-8 form that ldapsearch and the checker receive. A password of
// plain ASCII letters would pass even if one of these conversions were wrong.
constexpr wchar_t kPassword[] = L"Pa55 w\u00f6rd";

std::string Utf8(std::wstring const& text) { return as_string(text, CP_UTF8); }

// Returns the raw status of std::system, not an exit code. Callers may compare it with 0 but must
// not read other values from it directly.
int Shell(std::string const& command) { return std::system(command.c_str()); }

// Collects standard output only, which is why callers that want error text append 2>&1 to the
// command. The status is the wait status from pclose, or -1 when the pipe could not be opened;
// BindSearch shows how to turn it into an exit code.
std::string Capture(std::string const& command, int& status)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    if (!pipe) {
        status = -1;
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    // Reached only after the loop has read to the end of the output. Closing earlier could break
    // the pipe under a command that is still writing and change the status the tests judge.
    status = ::pclose(pipe);
    return out;
}

// The server as the commands ask it: the directory-service setting, the
// federation-operation counter, the balance bound.
class CCommandServerInfo : public meridot_test::CServerInfoFake {
public:
    CCommandServerInfo()
    {
        // These values come back in the assertions: Port 3890 and SSLPort 6360 are expected as the
        // partner ports of a new gate and in the gateway file, and UseSSLConnection as
        // PartnerSsl=true. LocalPort 389 is the port for which the slapd endpoint is registered.
        xml::pdocument document;
        document.put_xml_text(
            L"<ServerConfiguration><Properties><DirectoryService><Name>dirsrv.fdcommand.test</Name><DomainDN/>"
            L"<Port>3890</Port><LocalPort>389</LocalPort><SSLPort>6360</SSLPort><LocalSSLPort>0</LocalSSLPort>"
            L"<UseSSLConnection>true</UseSSLConnection><PollTime>60</PollTime><FederationPollTime>60</FederationPollTime>"
            L"<GlobalCatalogSync>10</GlobalCatalogSync><SchemaMasterCheckPeriod>5</SchemaMasterCheckPeriod>"
            L"</DirectoryService></Properties></ServerConfiguration>");
        m_directory.ReadSettings(document);
    }
    Halcyra::setting::CDirectoryServiceSetting& GetDirectoryServiceSetting() override { return m_directory; }
    // Begin and end move one counter up and down, while m_ended counts the ends alone. After one
    // finished command the tests expect m_operations 0 and m_ended 1, so a missing end and a
    // doubled end both show.
    LONG BeginFederationLoad() override { return ++m_operations; }
    LONG EndFederationLoad() override
    {
        ++m_ended;
        return --m_operations;
    }
    // An arbitrary value that the forced synchronisation has to hand on unchanged as its balancing
    // parameter; the test looks for this 4 in the activity's output.
    ULONG GetCollectBalanceParameter() override { return 4; }

    LONG m_operations = 0;
    LONG m_ended = 0;

private:
    Halcyra::setting::CDirectoryServiceSetting m_directory;
};

// Makes Run public and gives access to the dependency properties, so a test can play the workflow:
// set the message, run the activity, then read its outputs. In must come before Run, because the
// message is the activity's input.
class CCommand : public VelixServer::FederationCommandActivity {
public:
    using FederationCommandActivity::Run;
    void In(SmartPtr<velix::messaging::IMessage> const& message) { SetValue(m_dpMessage, _value_t(message)); }
    _value_t Out(SmartPtr<Velix::CDependencyProperty> const& property) { return GetValue(property); }
};

class CForce : public VelixServer::ForceSynchronizationActivity {
public:
    using ForceSynchronizationActivity::Run;
    void In(SmartPtr<velix::messaging::IMessage> const& message) { SetValue(m_dpMessage, _value_t(message)); }
    _value_t Out(SmartPtr<Velix::CDependencyProperty> const& property) { return GetValue(property); }
};

// The completing half of a forced synchronisation. Its In takes the property as well, because this
// activity is fed with the request, the results, the messages and the own gateway's element, each
// through a property of its own.
class CForceComplete : public VelixServer::ForceSynchronizationCompleteActivity {
public:
    using ForceSynchronizationCompleteActivity::Run;
    void In(SmartPtr<Velix::CDependencyProperty> const& property, _value_t const& value) { SetValue(property, value); }
    _value_t Out(SmartPtr<Velix::CDependencyProperty> const& property) { return GetValue(property); }
};

// A named event of this machine for the life of the test, as the server
// host makes them.
class CNamedEvent {
public:
    // The event is auto-reset and starts unset. A null handle from a failed creation is tolerated
    // by the destructor.
    explicit CNamedEvent(wchar_t const* name) : m_event(CreateEventW(nullptr, FALSE, FALSE, name)) {}
    ~CNamedEvent()
    {
        if (m_event)
            CloseHandle(m_event);
    }
    CNamedEvent(CNamedEvent const&) = delete;
    CNamedEvent& operator=(CNamedEvent const&) = delete;
    // Polls without waiting. Since the event resets itself when a wait succeeds, a true answer
    // uses the signal up and a second call would return false, so ask once per expected signal.
    bool IsSet() const { return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }

private:
    HANDLE m_event;
};

// What one run of the command activity left behind. With answered false there was no reply message
// and reply is still the null document, so check answered before reading nodes. A null failure
// means that the activity stored no exception.
struct Outcome {
    bool answered = false;
    xml::pdocument reply{nullptr};
    std::vector<SmartPtr<Record>> journal;
    SmartPtr<qe::CExceptionHolder> failure;
};

class FederationCommand : public ::testing::Test {
protected:
    // Builds what is costly and shared by the whole suite. The order matters: the machine root
    // comes first, the domain is joined before the computer's SID is read, and that SID goes into
    // the seed from which slapd starts. Failures throw, since no test could run without these
    // parts.
    static void SetUpTestSuite()
    {
        s_root = new platform::ScopedMachineRoot();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            throw std::runtime_error("JoinDomain failed");
        s_self = SmartPtr<qe::CNtSystemService>(
                     new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())))
                     ->GetDomainComputerSID()
                     ->toString();
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/merfdcmd.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
        // The computer entry and the federation record below it carry the SID just read from this
        // machine, because gates made by the tests are owned by s_self and the directory must know
        // that server.
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", s_self, yarrick_test::Guid(100), "srv.alpha.test",
                        532480, "", static_cast<unsigned>(::getuid())}};
        d.securityDomains = {{kSd, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1}};
        d.records = {{true, kSd, s_self, L"", 10}};
        std::string const base = s_folder + "/seed";
        // Each stream is a temporary that is closed at the end of its statement, so the three
        // files are complete on disk before SlapdServer is given their paths.
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        s_server = new yarrick_test::SlapdServer(d.domainSuffix, std::map<std::string, std::string>{
                                                                     {"domain", base + "-domain.ldif"},
                                                                     {"config", base + "-config.ldif"},
                                                                     {"federation", base + "-federation.ldif"}});
        std::string const ldapi = s_server->Ldapi();
        // Sends connections for the test host name and port 389 to the private server's ldapi
        // socket, so the name needs no DNS entry. Widening the URL character by character is
        // enough for ASCII text.
        Yarrick2::SetEndpoint(kHost, 389, std::wstring(ldapi.begin(), ldapi.end()));
        // Held through a pointer so that TearDownTestSuite decides when the service goes. A plain
        // static would live until the program ends, long after the machine root has been removed.
        s_certificates = new SmartPtr<Tiberan::CCertificateService>(new Tiberan::CCertificateService(nullptr));
        (*s_certificates)->CreateCertificate(kCertificate, L"Brelmont Ltd.", L"", 3);
        std::vector<unsigned char> const der = (*s_certificates)->GetCertificate(kCertificate);
        // The certificate leaves the service as DER and openssl rewrites it as PEM, the form
        // Encrypted passes as the recipient. The private key is not exported here; only the
        // certificate's public part is needed to encrypt.
        std::ofstream(s_folder + "/server.der", std::ios::binary).write(reinterpret_cast<char const*>(der.data()),
                                                                       static_cast<std::streamsize>(der.size()));
        if (Shell("openssl x509 -inform DER -in " + s_folder + "/server.der -out " + s_folder + "/server.pem") != 0)
            throw std::runtime_error("openssl x509 failed");
    }

    // Undoes the set-up in reverse: the certificate service and slapd go first and the machine
    // root last. Pointers are reset to null so that nothing stale remains in the statics.
    static void TearDownTestSuite()
    {
        delete s_certificates;
        s_certificates = nullptr;
        delete s_server;
        s_server = nullptr;
        Shell("rm -rf '" + s_folder + "'");
        delete s_root;
        s_root = nullptr;
    }

    // Gives each test its own locator, object model, session and services, while slapd, the
    // machine root and the certificate are shared. Whatever a test writes to the directory
    // therefore outlives it unless it is removed again.
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, kHost, 3890, 636, 389, 0, L""));
        m_locator->Add(typeid(VelixServer::IVtServerObjectsService),
                       SmartPtr<qe::IService>(SmartPtr<VelixServer::IVtServerObjectsService>(m_directory)));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_info));
        m_locator->Add(typeid(Tiberan::ICertificateService), SmartPtr<qe::IService>(*s_certificates));
        m_locator->Add(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(m_gost));
        m_locator->Add(typeid(Tiberan::ITeCryptService), SmartPtr<qe::IService>(m_crypt));
        m_locator->Add(typeid(Tiberan::IUsersService), SmartPtr<qe::IService>(m_users));
        // The manager is created from the locator and then registered in that same locator, so the
        // services above are already there when it is built. TearDown disposes it explicitly.
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

        // Model objects are inserted from parent to child. The server and the console hang below
        // the null key, and the session names the console's key as its parent.
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", s_self)))
            ->SetHostName(L"srv.alpha.test");
        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"c1");
        Insert(new Rix::CRixObject(Rix::g_NullKey, console));
        m_session = Insert(new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", kSession)));
        // The user name and this SID are the first two parameters in the expected journal entries.
        // RunBody attaches a token for the same SID, so session and token describe one user.
        m_session->SetUserName(L"ALPHA\\admin");
        m_session->SetUserSid(L"S-1-5-21-1-22-33-2001");
    }

    // The slapd database is shared, so a gate left behind would meet the next test. Ids are listed
    // when they are requested, not when a gate exists, hence the look-up before each delete: gw4,
    // for example, is refused and never becomes a gate. Only gates are removed here; accounts are
    // the test's own business.
    void TearDown() override
    {
        for (std::wstring const& id : m_gates)
            if (!GateLdif(id).empty())
                s_server->Modify("dn: cn=" + Utf8(id) + ",CN=Gates,o=Vantorel Federation\nchangetype: delete\n");
        if (m_manager)
            m_manager->Dispose();
        m_directory->Dispose();
    }

    // Puts the object into the model and returns a handle of its own type to the same object.
    // Callers can go on setting names, owners or targets after the insertion, and the commands
    // will see the changes.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // A model gateway as federation loading makes one.
    SmartPtr<VelixServer::Gateway> ModelGateway(std::wstring const& id, std::wstring const& owner, ULONG mode = 3)
    {
        // Adds to the object model only and writes nothing to the directory. The name starts with
        // "model " whereas AddElement uses "Gate ", so a journal entry reveals whether a command
        // took the name from the gate or from the model.
        SmartPtr<VelixServer::Gateway> const gateway = Insert(new VelixServer::Gateway(id, mode));
        gateway->SetServerId(owner);
        gateway->SetName(L"model " + id);
        return gateway;
    }

    // What a console sends: the text as UTF-16LE, encrypted by openssl for
    // the server's certificate, in base64.
    std::wstring Encrypted(std::wstring const& text)
    {
        // The text passes through fixed file names in the suite's folder, which each call
        // overwrites. That works because the calls run one after another; two at once would mix up
        // their data.
        std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
        std::ofstream(s_folder + "/plain", std::ios::binary)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The key of the CMS message is wrapped with RSA-OAEP using SHA-256, and the text itself
        // is encrypted with AES-256. An independent openssl on this side means the service is not
        // merely tested against its own encryption.
        EXPECT_EQ(0, Shell("openssl cms -encrypt -binary -aes256 -outform DER -in " + s_folder + "/plain -out " +
                           s_folder + "/cms -recip " + s_folder +
                           "/server.pem -keyopt rsa_padding_mode:oaep -keyopt rsa_oaep_md:sha256"));
        std::ifstream in(s_folder + "/cms", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::vector<unsigned char> const der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string const encoded = qe::base64::Encode(der);
        // Base64 text is pure ASCII, so each byte can be widened to a wchar_t without a
        // conversion.
        return std::wstring(encoded.begin(), encoded.end());
    }

    // Notes the id for TearDown before the command runs, so a gate is removed even if the test
    // stops at a failed assertion. The id goes into the XML unescaped and must therefore hold no
    // markup characters. The password is kPassword for every account.
    std::wstring AddElement(std::wstring const& id, std::wstring const& account = kAccount)
    {
        m_gates.push_back(id);
        return L"<Gateway><Id>" + id + L"</Id><Name>Gate " + id + L"</Name><Partner>S-1-5-21-9-9-9-1000</Partner><User>" +
               Encrypted(account) + L"</User><Password>" + Encrypted(kPassword) + L"</Password></Gateway>";
    }

    // Puts the command word and the gateway elements into a complete console request. The gateways
    // are pasted in as XML, and an empty string gives an empty list, which is a valid request of
    // its own.
    Outcome Run(std::wstring const& command, std::wstring const& gateways)
    {
        meridot_test::Request request;
        request.action = L"FederationCommand";
        request.sessionId = kSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.body = L"<FederationCommand><Command>" + command + L"</Command><Gateways>" + gateways +
                       L"</Gateways></FederationCommand>";
        return RunBody(meridot_test::Compose(request));
    }

    Outcome RunBody(SmartPtr<velix::messaging::IMessage> const& message)
    {
        // The console user's token, as the receiving transport attaches it.
        message->GetHeaders()->Add(
            meridot_test::EnvelopeKey(L"vq:UserToken"),
            _value_t(SmartPtr<qe::CHandleSmartPtr>(
                new qe::CHandleSmartPtr(meridot_test::TokenOf(L"S-1-5-21-1-22-33-2001", {})))));
        SmartPtr<CCommand> const activity(new CCommand());
        activity->In(message);
        activity->Run(m_provider);
        Outcome outcome;
        _value_t const out = activity->Out(CCommand::m_dpOutMessage);
        // The output property may hold no value, and a held object may still convert to a null
        // message; only a real message counts as answered. Both checks come before the headers or
        // the body are touched.
        if (out.has_value() && out.is_object()) {
            auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(out);
            if (reply) {
                outcome.answered = true;
                EXPECT_EQ(L"FederationCommand.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
                outcome.reply = meridot_test::ParseXml(reply->GetBody());
            }
        }
        _value_t const journal = activity->Out(CCommand::m_dpSessionActionInfo);
        // A run that journals nothing may leave this property without a value, and then the list
        // in the outcome simply stays empty. The cast is made only when there is something to
        // cast.
        if (journal.has_value())
            for (SmartPtr<SmartPtrObj> const& item : static_cast<ObjectList>(journal))
                outcome.journal.push_back(smart_cast<Record>(item));
        outcome.failure = value_cast<SmartPtr<qe::CExceptionHolder>>(activity->Out(CCommand::m_dpException));
        return outcome;
    }

    // Searches one level below the gates container by the id. The tests read an empty string as
    // proof that there is no gate, and otherwise look for single attribute lines in the text.
    static std::string GateLdif(std::wstring const& id)
    {
        return s_server->Search("CN=Gates,o=Vantorel Federation", "(cn=" + Utf8(id) + ")",
                                "yrkGateMode yrkGateName yrkGateServerId yrkGateUser yrkGatePassword yrkPartnerPort "
                                "yrkPartnerSslPort yrkPartnerWebPort yrkFullSyncSchedule yrkPartialSyncSchedule",
                                "one");
    }

    // The checker's reading of a file, or its reason for refusing it.
    static std::string CheckFile(std::wstring const& file, std::wstring const& account, int& status)
    {
        // The checker is a separate program, so it has to be given the same salt and iteration
        // count that the server's crypt service reports for parameter set 0. The account and the
        // password are passed beside the file, as a partner would receive them. Nonzero status
        // means refusal, with the reason in the returned text.
        std::ofstream(s_folder + "/gateway.txt") << Utf8(file);
        Tiberan::CTeCryptParameters const parameters = Tiberan::TeCryptService().GetParameters(0);
        std::string salt;
        // Room for two hexadecimal digits and the terminating zero. A byte of 0x0a becomes "0a",
        // so the leading zero is kept and the salt has two characters for each byte.
        char digits[3];
        for (unsigned char b : parameters.salt) {
            std::snprintf(digits, sizeof digits, "%02x", b);
            salt += digits;
        }
        return Capture(std::string("python3 ") + MERIDOT_GATEWAY_FILE_CHECK + " " + s_folder + "/gateway.txt '" +
                           Utf8(account) + "' '" + Utf8(kPassword) + "' " + salt + " " +
                           std::to_string(parameters.iterations) + " 2>&1",
                       status);
    }

    // ldapsearch bound as a gateway account's identity: its exit status and
    // what it found below the base.
    static int BindSearch(std::wstring const& account, std::wstring const& password, std::string const& base,
                          std::string& out)
    {
        // Binds with a simple password under the account's entry and lists the names one level
        // below the base. ldapsearch exits with the LDAP result code, so the caller can tell 0 for
        // success from 32 for no such object and 49 for invalid credentials. A process that did
        // not exit normally gives -1.
        int status = 0;
        out = Capture("ldapsearch -LLL -x -H '" + s_server->Ldapi() + "' -D 'cn=" + Utf8(account) +
                          ",cn=Gateway Accounts,o=Vantorel Federation' -w '" + Utf8(password) + "' -b '" + base +
                          "' -s one dn 2>&1",
                      status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static std::vector<std::wstring> Params(SmartPtr<Record> const& record)
    {
        return std::vector<std::wstring>(record->parameters.begin(), record->parameters.end());
    }

    // Raw pointers in static members, so that nothing is built before SetUpTestSuite or destroyed
    // before TearDownTestSuite has put the steps in order.
    static inline platform::ScopedMachineRoot* s_root = nullptr;
    static inline yarrick_test::SlapdServer* s_server = nullptr;
    static inline std::string s_folder;
    static inline std::wstring s_self;
    static inline SmartPtr<Tiberan::CCertificateService>* s_certificates = nullptr;

    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    // Must stay above m_provider, whose initialiser takes this locator; members are initialised in
    // the order of their declaration.
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<meridot_test::CTraceLines> m_trace{new meridot_test::CTraceLines()};
    SmartPtr<CCommandServerInfo> m_info{new CCommandServerInfo()};
    SmartPtr<Tiberan::CGostCryptoService> m_gost{new Tiberan::CGostCryptoService()};
    SmartPtr<Tiberan::TeCryptService> m_crypt{new Tiberan::TeCryptService()};
    SmartPtr<Tiberan::CUsersService> m_users{new Tiberan::CUsersService(kHost, 389, 0, L"")};
    SmartPtr<VelixServer::CSession> m_session;
    // Ids of gates that AddElement asked for and TearDown has to remove. Tests that delete their
    // gates themselves clear the list.
    std::vector<std::wstring> m_gates;
};

// The order is part of the expectation, since the enumerated rights are compared with this vector
// as a whole. One test also removes the last entry by its index to turn a gateway account into an
// ordinary one.
std::vector<std::wstring> const kDenyRights{L"SeDenyInteractiveLogonRight", L"SeDenyBatchLogonRight",
                                            L"SeDenyServiceLogonRight", L"SeDenyRemoteInteractiveLogonRight"};

TEST_F(FederationCommand, AddGatewayMakesGateAccountAndSignedFileThatDeleteTakesAway)
{
    Outcome const added = Run(L"AddGateway", AddElement(L"gw1"));
    ASSERT_TRUE(added.answered);
    // The federation operation must have been closed exactly once, with the counter back at 0.
    EXPECT_EQ(1, m_info->m_ended);
    EXPECT_EQ(0, m_info->m_operations);
    xml::pnode const answer = added.reply.get_node(L"/FederationCommand.Response/Gateways/Gateway");
    ASSERT_TRUE(answer.valid());
    EXPECT_EQ(L"AddGateway", added.reply.get_node(L"/FederationCommand.Response/Command").get_text().wstr());
    EXPECT_EQ(L"Ok", answer.get_attribute(L"responseCode").get_text().wstr()) << Utf8(answer.get_xml_text());
    EXPECT_EQ(L"gw1", answer.get_node(L"Id").get_text().wstr());

    // The gate as the directory holds it: made here, with the password
    // encrypted and the default schedules.
    std::string const ldif = GateLdif(L"gw1");
    EXPECT_NE(std::string::npos, ldif.find("yrkGateMode: 3")) << ldif;
    EXPECT_NE(std::string::npos, ldif.find("yrkGateServerId: " + Utf8(s_self))) << ldif;
    EXPECT_NE(std::string::npos, ldif.find("yrkGateUser: GwPartner")) << ldif;
    // The first two ports are those of the server settings, 3890 and 6360. The web port 443 does
    // not occur in the settings XML.
    EXPECT_NE(std::string::npos, ldif.find("yrkPartnerPort: 3890")) << ldif;
    EXPECT_NE(std::string::npos, ldif.find("yrkPartnerSslPort: 6360")) << ldif;
    EXPECT_NE(std::string::npos, ldif.find("yrkPartnerWebPort: 443")) << ldif;
    EXPECT_EQ(std::string::npos, ldif.find("Pa55")) << ldif;
    std::unique_ptr<Yarrick2::IGate> const gate = m_directory->GetServerObjects()->GetFederation()->FindGate(L"gw1");
    ASSERT_TRUE(gate);
    Yarrick2::CGateInfo const info = gate->GetInfo();
    {
        // The inner block limits the life of the decrypted buffer to this one comparison. The text
        // is taken with its length and not as a terminated string.
        auto const plain = m_gost->DecryptPassword(info.password).GetPlainText();
        EXPECT_EQ(std::wstring(kPassword), std::wstring(plain.Data(), plain.Length()));
    }
    EXPECT_EQ(L"<FullSyncSchedule scheduleType=\"None\"/>", info.fullSyncSchedule);
    xml::pdocument const partial = meridot_test::ParseXml(info.partialSyncSchedule);
    EXPECT_EQ(L"Periodic", partial.get_node(L"/PartialSyncSchedule/@scheduleType").get_text().wstr());
    EXPECT_EQ(L"Minutes", partial.get_node(L"/PartialSyncSchedule/Periodic/@intervalScale").get_text().wstr());
    EXPECT_EQ(L"5", partial.get_node(L"/PartialSyncSchedule/Periodic/@interval").get_text().wstr());

    // The account: the deny rights in order, the password the console sent.
    EXPECT_EQ(kDenyRights, m_users->EnumerateAccountRights(kAccount));
    std::wstring password = kPassword;
    EXPECT_TRUE(m_users->CheckPassword(kAccount, qe::SecureBuf<wchar_t>(password)));

    // The partner binds as the account and reads the federation database,
    // and nothing else of the directory.
    std::string found;
    // Status 0 shows that the account can bind and read below the federation base. Further down,
    // 32 for the domain base means that the bind worked but the entry is hidden, while 49 for the
    // wrong password means that the bind itself failed.
    EXPECT_EQ(0, BindSearch(kAccount, kPassword, "o=Vantorel Federation", found)) << found;
    EXPECT_NE(std::string::npos, found.find("cn=Gates")) << found;
    // The domain's entries are not even there for it.
    EXPECT_EQ(32, BindSearch(kAccount, kPassword, "dc=alpha,dc=test", found)) << found;
    EXPECT_EQ(std::string::npos, found.find("dn:")) << found;
    EXPECT_EQ(49, BindSearch(kAccount, L"wrong", "o=Vantorel Federation", found)) << found;

    // The file as a partner reads it, signed with the lower-cased account name.
    std::wstring const file = answer.get_node(L"GatewayFile").get_text().wstr();
    int status = 0;
    // The account was created as GwPartner, yet the signature has to match for gwpartner. Checking
    // the same file with another account below shows that the name really takes part in the
    // signature.
    std::string const read = CheckFile(file, L"gwpartner", status);
    EXPECT_EQ(0, status) << read;
    // The file is written from the partner's point of view: TargetServerId is the Partner value of
    // the request, and Partner and PartnerSid name this server. The whole output is compared, so
    // an extra, missing or reordered field fails too.
    EXPECT_EQ("Name=Gate gw1\nId=gw1\nTargetServerId=S-1-5-21-9-9-9-1000\nPartner=srv.alpha.test\nPartnerPort=3890\n"
              "PartnerSslPort=6360\nPartnerSsl=true\nPartnerSid=" + Utf8(s_self) +
                  "\nSyncToDn=\nSyncFromDn=\nPartnerHttpPort=443\nSign=ok\n",
              read);
    CheckFile(file, L"otheraccount", status);
    EXPECT_NE(0, status);

    ASSERT_EQ(1u, added.journal.size());
    EXPECT_EQ(620u, added.journal[0]->eventCode);
    std::vector<std::wstring> const params = Params(added.journal[0]);
    // The entry holds user, user SID, gateway id, name and partner, followed by the two schedules.
    // The full schedule is None and appears as text 181; the partial one is a sentence whose
    // wording is left open, so only its interval of 5 is looked for.
    ASSERT_EQ(7u, params.size());
    EXPECT_EQ((std::vector<std::wstring>{L"ALPHA\\admin", L"S-1-5-21-1-22-33-2001", L"gw1", L"Gate gw1",
                                         L"S-1-5-21-9-9-9-1000", meridot_test::LoadText(181)}),
              std::vector<std::wstring>(params.begin(), params.begin() + 6));
    EXPECT_NE(std::wstring::npos, params[6].find(L"5")) << Utf8(params[6]);

    // Asked for again by its owner, the file is the same.
    ModelGateway(L"gw1", strlower(s_self));
    Outcome const again = Run(L"CreateGatewayFile", L"<Gateway><Id>gw1</Id></Gateway>");
    xml::pnode const second = again.reply.get_node(L"/FederationCommand.Response/Gateways/Gateway");
    EXPECT_EQ(L"Ok", second.get_attribute(L"responseCode").get_text().wstr()) << Utf8(second.get_xml_text());
    // Creating the file again for an unchanged gate must give the same text character for
    // character, signature included.
    EXPECT_EQ(file, second.get_node(L"GatewayFile").get_text().wstr());
    ASSERT_EQ(1u, again.journal.size());
    EXPECT_EQ(618u, again.journal[0]->eventCode);
    EXPECT_EQ((std::vector<std::wstring>{L"ALPHA\\admin", L"S-1-5-21-1-22-33-2001", L"gw1", L"Gate gw1"}),
              Params(again.journal[0]));

    Outcome const deleted = Run(L"DeleteGateway", L"<Gateway><Id>gw1</Id></Gateway>");
    xml::pnode const third = deleted.reply.get_node(L"/FederationCommand.Response/Gateways/Gateway");
    EXPECT_EQ(L"Ok", third.get_attribute(L"responseCode").get_text().wstr()) << Utf8(third.get_xml_text());
    EXPECT_EQ("", GateLdif(L"gw1"));
    // Deleting the gateway takes its account along, and the failed bind below confirms that the
    // partner's access has ended with it.
    EXPECT_FALSE(m_users->IsUserExists(kAccount));
    EXPECT_EQ(49, BindSearch(kAccount, kPassword, "o=Vantorel Federation", found)) << found;
    ASSERT_EQ(1u, deleted.journal.size());
    EXPECT_EQ(624u, deleted.journal[0]->eventCode);
    EXPECT_EQ((std::vector<std::wstring>{L"ALPHA\\admin", L"S-1-5-21-1-22-33-2001", L"gw1", L"Gate gw1"}),
              Params(deleted.journal[0]));
    // The gate is gone already, so TearDown has nothing left to look for.
    m_gates.clear();
}

TEST_F(FederationCommand, OneFailingGatewayLeavesTheNextOne)
{
    Outcome const added = Run(L"AddGateway", AddElement(L"gw2", L"GwTwo"));
    ASSERT_TRUE(added.answered);
    ModelGateway(L"gw2", s_self);
    // The first names no gate; the second changes only its name.
    Outcome const updated = Run(L"UpdateGateway", L"<Gateway><Id>nowhere</Id><Name>x</Name></Gateway>"
                                                  L"<Gateway><Id>gw2</Id><Name>Renamed</Name></Gateway>");
    // Answers come in the order of the request, which lets the failed gateway be told from the
    // good one by position.
    xml::pnodelist const answers = updated.reply >> xml::nodelist(L"/FederationCommand.Response/Gateways/Gateway");
    ASSERT_EQ(2, answers.length());
    EXPECT_EQ(L"Error", answers.item(0).get_attribute(L"responseCode").get_text().wstr());
    EXPECT_TRUE(answers.item(0).get_node(L"Exception").valid());
    EXPECT_EQ(L"Ok", answers.item(1).get_attribute(L"responseCode").get_text().wstr());
    ASSERT_EQ(2u, updated.journal.size());
    // A failed update is journalled as 623 and a successful one as 622, one entry for each
    // gateway. A dash stands for a value that the request did not change, here the two schedules.
    EXPECT_EQ(623u, updated.journal[0]->eventCode);
    EXPECT_EQ(622u, updated.journal[1]->eventCode);
    EXPECT_EQ((std::vector<std::wstring>{L"ALPHA\\admin", L"S-1-5-21-1-22-33-2001", L"gw2", L"Renamed", L"-", L"-"}),
              Params(updated.journal[1]));
    EXPECT_NE(std::string::npos, GateLdif(L"gw2").find("yrkGateName: Renamed"));
    EXPECT_EQ(L"Renamed", smart_cast<VelixServer::Gateway>(
                              m_rix->Select(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", L"gw2")))
                              ->GetName());
    // The schedules stayed.
    std::unique_ptr<Yarrick2::IGate> const gate = m_directory->GetServerObjects()->GetFederation()->FindGate(L"gw2");
    EXPECT_EQ(L"<FullSyncSchedule scheduleType=\"None\"/>", gate->GetInfo().fullSyncSchedule);

    // A new schedule goes to the gate, the model and the entry.
    Outcome const scheduled = Run(
        L"UpdateGateway", L"<Gateway><Id>gw2</Id><FullSyncSchedule scheduleType=\"Periodic\"><Periodic "
                          L"startDate=\"2026-01-02T03:04:05Z\" intervalScale=\"Hours\" interval=\"7\"/>"
                          L"</FullSyncSchedule></Gateway>");
    // Now only the full schedule was sent, so the name at index 3 is the dash and the schedule at
    // index 4 mentions the interval of 7. The checks that follow read the change from the gate and
    // from the model separately, because the command has to keep both in step.
    ASSERT_EQ(1u, scheduled.journal.size());
    std::vector<std::wstring> const params = Params(scheduled.journal[0]);
    ASSERT_EQ(6u, params.size());
    EXPECT_EQ(L"-", params[3]);
    EXPECT_NE(std::wstring::npos, params[4].find(L"7")) << Utf8(params[4]);
    EXPECT_NE(std::wstring::npos, m_directory->GetServerObjects()
                                      ->GetFederation()
                                      ->FindGate(L"gw2")
                                      ->GetInfo()
                                      .fullSyncSchedule.find(L"intervalScale=\"Hours\""));
    EXPECT_NE(std::wstring::npos,
              smart_cast<VelixServer::Gateway>(
                  m_rix->Select(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", L"gw2")))
                  ->GetFullSyncSchedule()
                  .find(L"interval=\"7\""));

    // An account of the gateway's name that is no gateway account stays.
    m_users->RemoveAccountRights(L"GwTwo", {kDenyRights[3]});
    Outcome const deleted = Run(L"DeleteGateway", L"<Gateway><Id>gw2</Id></Gateway>");
    EXPECT_EQ(L"Ok", deleted.reply.get_node(L"//Gateway/@responseCode").get_text().wstr());
    EXPECT_EQ("", GateLdif(L"gw2"));
    EXPECT_TRUE(m_users->IsUserExists(L"GwTwo"));
    m_users->DeleteUser(L"GwTwo");
    m_gates.clear();
}

TEST_F(FederationCommand, RefusalsPerGateway)
{
    // Three situations for the table: a gateway owned by another server, one owned here without a
    // gate in the directory, and an id that is not in the model at all.
    ModelGateway(L"foreign", L"S-1-5-21-7-7-7-1000");
    SmartPtr<VelixServer::Gateway> const mine = ModelGateway(L"mine", s_self);
    struct Case {
        wchar_t const* command;
        wchar_t const* id;
        std::uint32_t event; // 0: no entry
        // A lower bound for the length of the entry, not its exact size. It also guards the
        // indexing below: the name at index 3 is read only in the case that promises 5 parameters.
        std::size_t parameters;
        wchar_t const* text; // in the exception's XML
    } const cases[] = {
        // Checked before the operation: only user, computer and the description.
        {L"CreateGatewayFile", L"foreign", 619, 3, L"CheckOwner"},
        {L"DeleteGateway", L"foreign", 625, 3, L"CheckOwner"},
        {L"CreateGatewayFile", L"missing", 619, 3, L"No Object found"},
        // Owned here but no gate: the model's name stands in.
        {L"DeleteGateway", L"mine", 625, 5, L"DeleteGateway"},
        {L"CreateGatewayFile", L"mine", 619, 4, L"CreateGatewayFile"},
        // Words are exact.
        {L"addgateway", L"mine", 0, 0, L"Exception"},
        {L"Frobnicate", L"mine", 0, 0, L"Exception"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Utf8(c.command) + " " + Utf8(c.id));
        Outcome const outcome = Run(c.command, std::wstring(L"<Gateway><Id>") + c.id + L"</Id></Gateway>");
        ASSERT_TRUE(outcome.answered);
        xml::pnode const answer = outcome.reply.get_node(L"/FederationCommand.Response/Gateways/Gateway");
        EXPECT_EQ(L"Error", answer.get_attribute(L"responseCode").get_text().wstr());
        EXPECT_NE(std::wstring::npos, answer.get_xml_text().find(c.text)) << Utf8(answer.get_xml_text());
        // A command word the server does not know is answered with an error for each gateway but
        // leaves no journal entry, so the remaining checks would have nothing to read.
        if (c.event == 0) {
            EXPECT_TRUE(outcome.journal.empty());
            continue;
        }
        ASSERT_EQ(1u, outcome.journal.size());
        EXPECT_EQ(c.event, outcome.journal[0]->eventCode);
        // Result 1 marks the entry as a failure, in addition to the event code that already
        // differs from the successful one.
        EXPECT_EQ(1u, outcome.journal[0]->result);
        std::vector<std::wstring> const params = Params(outcome.journal[0]);
        ASSERT_LE(c.parameters, params.size());
        EXPECT_EQ(L"ALPHA\\admin", params[0]);
        if (c.parameters == 5) {
            EXPECT_EQ(L"model mine", params[3]);
        }
    }
}

TEST_F(FederationCommand, UnsubscribeAndWholeRequestFailures)
{
    // Unsubscribing touches only the session's own list. No gate or model object exists for gw9,
    // and the command still succeeds without a journal entry.
    m_session->AddGateway(L"gw9");
    Outcome const dropped = Run(L"Unsubscribe", L"<Gateway><Id>gw9</Id></Gateway>");
    EXPECT_EQ(L"Ok", dropped.reply.get_node(L"//Gateway/@responseCode").get_text().wstr());
    EXPECT_FALSE(m_session->HasGateway(L"gw9"));
    EXPECT_TRUE(dropped.journal.empty());

    // An empty list is not an error: the reply still comes, with a Gateways element that has no
    // children.
    Outcome const none = Run(L"DeleteGateway", L"");
    ASSERT_TRUE(none.answered);
    EXPECT_TRUE(none.reply.get_node(L"/FederationCommand.Response/Gateways").valid());
    EXPECT_EQ(0, (none.reply >> xml::nodelist(L"//Gateway")).length());
    EXPECT_TRUE(none.journal.empty());

    // Not XML, no command, a gateway without its id: the whole request fails
    // and nothing is answered.
    for (std::wstring const body : {L"<FederationCommand><Command>", L"<FederationCommand/>",
                                    L"<FederationCommand><Command>DeleteGateway</Command><Gateways><Gateway/>"
                                    L"</Gateways></FederationCommand>"}) {
        meridot_test::Request request;
        request.action = L"FederationCommand";
        request.sessionId = kSession;
        request.body = body;
        Outcome const failed = RunBody(meridot_test::Compose(request));
        EXPECT_FALSE(failed.answered) << Utf8(body);
        ASSERT_TRUE(failed.failure) << Utf8(body);
        // Even when the request fails as a whole, no federation operation may be left open, or the
        // counter would stay above 0.
        EXPECT_EQ(0, m_info->m_operations);
    }
}

TEST_F(FederationCommand, AccountGoesWhenTheGateCannotBeMade)
{
    // The first gateway supplies both obstacles for the rest of the test: its id gw3 blocks a
    // second gate and its account GwThree blocks a second account.
    Outcome const first = Run(L"AddGateway", AddElement(L"gw3", L"GwThree"));
    EXPECT_EQ(L"Ok", first.reply.get_node(L"//Gateway/@responseCode").get_text().wstr());
    // The same id again, with a new account: the gate exists, the new account must not stay.
    Outcome const second = Run(L"AddGateway", AddElement(L"gw3", L"GwFour"));
    EXPECT_EQ(L"Error", second.reply.get_node(L"//Gateway/@responseCode").get_text().wstr());
    // The request named a fresh account, so the failed gate must not leave a usable login behind.
    EXPECT_FALSE(m_users->IsUserExists(L"GwFour"));
    ASSERT_EQ(1u, second.journal.size());
    EXPECT_EQ(621u, second.journal[0]->eventCode);
    // An account name that exists already is refused and the account left as it was.
    Outcome const third = Run(L"AddGateway", AddElement(L"gw4", L"GwThree"));
    EXPECT_EQ(L"Error", third.reply.get_node(L"//Gateway/@responseCode").get_text().wstr());
    // The refused request must not clean up an account it did not create. GwThree still belongs to
    // gw3 and keeps its full set of deny rights.
    EXPECT_EQ(kDenyRights, m_users->EnumerateAccountRights(L"GwThree"));
    EXPECT_EQ("", GateLdif(L"gw4"));
    // TearDown removes the gate gw3 but no accounts, so this one has to go here.
    m_users->DeleteUser(L"GwThree");
}

// The request for one gateway of this server (mixed-case owner), two
// reached through the child server, one known nowhere and one without a
// target; then the child's answer, the unreachable target's error and the
// own gateway's events.
TEST_F(FederationCommand, ForcedSynchronisationGoesToEachOwner)
{
    Rix::CObjectKey const self = Rix::MakeObjectKey(L"Server", L"Vantorel", s_self);
    // Builds sibling SIDs by replacing the last number of this server's own: S-1-5-21-1-2-3-1000
    // would give S-1-5-21-1-2-3-4100 and S-1-5-21-1-2-3-4200.
    std::wstring const childSid = s_self.substr(0, s_self.rfind(L'-')) + L"-4100";
    std::wstring const grandSid = s_self.substr(0, s_self.rfind(L'-')) + L"-4200";
    Rix::CObjectKey const child = Rix::MakeObjectKey(L"Server", L"Vantorel", childSid);
    Rix::CObjectKey const grand = Rix::MakeObjectKey(L"Server", L"Vantorel", grandSid);
    // A chain of three servers: this one, its child and the child's child. A gateway that targets
    // the last has to be sent to the child, the first step on the way.
    Insert(new VelixServer::CHalcyra(self, child));
    Insert(new VelixServer::CHalcyra(child, grand));
    std::wstring upper = s_self;
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(towupper(c));
    ModelGateway(L"own", upper)->SetName(L"Own gate");
    // Aims two levels down while the gateway near aims one level down. Both must end up in the
    // same message to the child.
    ModelGateway(L"deep", L"S-1-5-21-7-7-7-1000", 2)->SetTargetServerKey(Rix::MakePObjectKey(grand));
    ModelGateway(L"near", L"S-1-5-21-7-7-7-1000", 2)->SetTargetServerKey(Rix::MakePObjectKey(child));
    ModelGateway(L"untargeted", L"S-1-5-21-7-7-7-1000", 2);

    meridot_test::Request request;
    request.action = L"FederationCommand";
    request.sessionId = kSession;
    // The gateway own appears twice, first with the partial schedule alone and then with both. The
    // later element replaces the earlier one, which is why finding FullSyncSchedule in the own
    // element is enough to prove which was kept.
    request.body = L"<FederationCommand><Command>ForceSynchronization</Command><Gateways>"
                   L"<Gateway><Id>own</Id><PartialSyncSchedule/></Gateway>"
                   L"<Gateway><Id>deep</Id><FullSyncSchedule/></Gateway>"
                   L"<Gateway><Id>unknown</Id></Gateway>"
                   L"<Gateway><Id>near</Id><FullSyncSchedule/><PartialSyncSchedule/></Gateway>"
                   L"<Gateway><Id>untargeted</Id></Gateway>"
                   L"<Gateway><Id>own</Id><FullSyncSchedule/><PartialSyncSchedule/></Gateway>"
                   L"</Gateways></FederationCommand>";
    SmartPtr<velix::messaging::IMessage> const message = meridot_test::Compose(request);
    SmartPtr<CForce> const force(new CForce());
    force->In(message);
    force->Run(m_provider);
    EXPECT_FALSE(value_cast<SmartPtr<qe::CExceptionHolder>>(force->Out(CForce::m_dpException)));
    EXPECT_EQ(4u, static_cast<ULONG>(force->Out(CForce::m_dpBalancingParameter)));
    // The later gateway of this server's is the one synchronised.
    std::wstring const own = static_cast<std::wstring>(force->Out(CForce::m_dpSelfSynchronize));
    EXPECT_NE(std::wstring::npos, own.find(L"FullSyncSchedule")) << Utf8(own);

    // Servers and messages are parallel lists: the message at a position belongs to the key at the
    // same position. That is why one iterator is advanced beside the loop over the servers.
    ObjectList const servers = static_cast<ObjectList>(force->Out(CForce::m_dpServersList));
    ObjectList const messages = static_cast<ObjectList>(force->Out(CForce::m_dpMessagesList));
    ASSERT_EQ(2u, servers.size());
    ASSERT_EQ(2u, messages.size());
    std::map<std::wstring, std::vector<std::wstring>> sent;
    ObjectList results;
    auto message_at = messages.begin();
    for (SmartPtr<SmartPtrObj> const& item : servers) {
        Rix::CObjectKey const key = *smart_cast<Rix::CObjectKey>(item);
        auto const body = smart_cast<velix::messaging::IMessage>(*message_at++);
        EXPECT_EQ(L"FederationCommand", body->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument const document = meridot_test::ParseXml(body->GetBody());
        EXPECT_EQ(L"ForceSynchronization", document.get_node(L"/FederationCommand/Command").get_text().wstr());
        xml::pnodelist const ids = document >> xml::nodelist(L"/FederationCommand/Gateways/Gateway/Id");
        for (LONG i = 0; i < ids.length(); ++i)
            sent[key.GetInstanceID()].push_back(ids.item(i).get_text().wstr());
        // Stands in for the sending step between the two activities, which leaves one record per
        // target with either a reply or an exception. The child answers for deep and near, and the
        // other target fails as a whole.
        SmartPtr<VelixServer::CSendMessage2ClientsActivity::COperationContext> const record(
            new VelixServer::CSendMessage2ClientsActivity::COperationContext(key));
        if (key == child) {
            meridot_test::Request answer;
            answer.action = L"FederationCommand.Response";
            answer.body = L"<FederationCommand.Response><Command>ForceSynchronization</Command><Gateways>"
                          L"<Gateway responseCode=\"OK\"><Id>deep</Id></Gateway>"
                          L"<Gateway responseCode=\"Error\"><Id>near</Id>" +
                          VelixServer::CActivityHelper::Exception2XmlString(
                              EGeneric(named_value("Text", std::string("child could not")))) +
                          L"</Gateway></Gateways></FederationCommand.Response>";
            record->SetReply(meridot_test::Compose(answer));
        } else {
            record->SetException(SmartPtr<qe::CExceptionHolder>(
                new qe::CExceptionHolder(EGeneric(named_value("Text", std::string("no such target"))))));
        }
        results.push_back(SmartPtr<SmartPtrObj>(record));
    }
    EXPECT_EQ((std::vector<std::wstring>{L"deep", L"near"}), sent[childSid]);
    // Gateways without a route are not dropped but collected under the null key. They then fail
    // like an unreachable target and still get an answer of their own.
    EXPECT_EQ((std::vector<std::wstring>{L"unknown", L"untargeted"}), sent[Rix::g_NullKey.GetInstanceID()]);

    // Both events must exist before the completing activity runs, since it signals events by name
    // and does not create them; the next test shows the error when they are absent.
    CNamedEvent const full(VelixServer::kFdSyncFullEvent);
    CNamedEvent const partial(VelixServer::kFdSyncPartialEvent);
    SmartPtr<CForceComplete> const complete(new CForceComplete());
    complete->In(CForceComplete::m_dpInMessage, _value_t(message));
    // The results follow the order of the message list, because both come from the same loop over
    // the servers. Entries must not be reordered between the two activities.
    complete->In(CForceComplete::m_dpResults, _value_t(results));
    complete->In(CForceComplete::m_dpMessagesList, _value_t(messages));
    complete->In(CForceComplete::m_dpSelfSynchronize, _value_t(own));
    complete->Run(m_provider);
    EXPECT_FALSE(value_cast<SmartPtr<qe::CExceptionHolder>>(complete->Out(CForceComplete::m_dpException)));
    EXPECT_TRUE(full.IsSet());
    EXPECT_TRUE(partial.IsSet());

    auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(complete->Out(CForceComplete::m_dpOutMessage));
    ASSERT_TRUE(reply);
    xml::pdocument const document = meridot_test::ParseXml(reply->GetBody());
    xml::pnodelist const answers = document >> xml::nodelist(L"/FederationCommand.Response/Gateways/Gateway");
    std::map<std::wstring, std::wstring> codes;
    std::vector<std::wstring> order;
    for (LONG i = 0; i < answers.length(); ++i) {
        std::wstring const id = answers.item(i).get_node(L"Id").get_text().wstr();
        order.push_back(id);
        codes[id] = answers.item(i).get_attribute(L"responseCode").get_text().wstr();
    }
    // Six elements were requested but own was named twice, so there are five answers. The own
    // gateway comes last, after those gathered from other servers.
    ASSERT_EQ(5u, order.size());
    EXPECT_EQ(L"own", order.back());
    // Success is spelled OK here, unlike the Ok of the other commands, and the comparison is
    // exact.
    EXPECT_EQ(L"OK", codes[L"own"]);
    EXPECT_EQ(L"OK", codes[L"deep"]);
    EXPECT_EQ(L"Error", codes[L"near"]);
    EXPECT_EQ(L"Error", codes[L"unknown"]);
    EXPECT_EQ(L"Error", codes[L"untargeted"]);

    std::map<std::wstring, SmartPtr<Record>> journal;
    for (SmartPtr<SmartPtrObj> const& item : static_cast<ObjectList>(complete->Out(CForceComplete::m_dpSessionActionInfo))) {
        SmartPtr<Record> const record = smart_cast<Record>(item);
        // Keyed by the gateway id, the third parameter. A shorter entry makes at throw and the
        // test fail, and a duplicate id would shrink the map below the expected 5.
        journal[Params(record).at(2)] = record;
    }
    ASSERT_EQ(5u, journal.size());
    std::wstring const yes = meridot_test::LoadText(180);
    std::wstring const no = meridot_test::LoadText(181);
    EXPECT_EQ(626u, journal[L"own"]->eventCode);
    // The last two parameters say whether a full and a partial synchronisation were asked for: own
    // had both elements, so yes and yes, while deep sent only the full one and gets yes and no.
    EXPECT_EQ((std::vector<std::wstring>{L"ALPHA\\admin", L"S-1-5-21-1-22-33-2001", L"own", L"Own gate", yes, yes}),
              Params(journal[L"own"]));
    EXPECT_EQ(626u, journal[L"deep"]->eventCode);
    EXPECT_EQ((std::vector<std::wstring>{L"ALPHA\\admin", L"S-1-5-21-1-22-33-2001", L"deep", L"model deep", yes, no}),
              Params(journal[L"deep"]));
    EXPECT_EQ(627u, journal[L"near"]->eventCode);
    EXPECT_EQ(627u, journal[L"unknown"]->eventCode);
    // No model object has this id, so there is no name to report and the dash takes its place.
    EXPECT_EQ(L"-", Params(journal[L"unknown"]).at(3));
}

// Events that no one made answer "Error"; a full event set before the
// partial one failed stays set.
TEST_F(FederationCommand, ForcedSynchronisationWithoutEventsAnswersError)
{
    ModelGateway(L"own", s_self);
    struct Case {
        bool fullEvent;
        wchar_t const* gateway;
        wchar_t const* code;
        bool fullSet;
    } const cases[] = {
        {false, L"<Gateway><Id>own</Id><FullSyncSchedule/></Gateway>", L"Error", false},
        {true, L"<Gateway><Id>own</Id><FullSyncSchedule/><PartialSyncSchedule/></Gateway>", L"Error", true},
        {false, L"<Gateway><Id>own</Id></Gateway>", L"OK", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(Utf8(c.gateway));
        // Lives for one pass of the loop, so the event of the second case is closed again before
        // the third begins. The partial event is never created in this test.
        std::unique_ptr<CNamedEvent> const full(c.fullEvent ? new CNamedEvent(VelixServer::kFdSyncFullEvent) : nullptr);
        SmartPtr<CForceComplete> const complete(new CForceComplete());
        meridot_test::Request request;
        request.sessionId = kSession;
        // No results and no message list are set, as when no other server was involved. The reply
        // then has the own gateway as its single answer.
        complete->In(CForceComplete::m_dpInMessage, _value_t(meridot_test::Compose(request)));
        complete->In(CForceComplete::m_dpSelfSynchronize, _value_t(std::wstring(c.gateway)));
        complete->Run(m_provider);
        auto const reply = value_cast<SmartPtr<velix::messaging::IMessage>>(complete->Out(CForceComplete::m_dpOutMessage));
        ASSERT_TRUE(reply);
        xml::pdocument const document = meridot_test::ParseXml(reply->GetBody());
        EXPECT_EQ(c.code, document.get_node(L"//Gateway/@responseCode").get_text().wstr());
        if (full) {
            EXPECT_EQ(c.fullSet, full->IsSet());
        }
        ObjectList const journal = static_cast<ObjectList>(complete->Out(CForceComplete::m_dpSessionActionInfo));
        ASSERT_EQ(1u, journal.size());
        EXPECT_EQ(std::wstring(c.code) == L"OK" ? 626u : 627u, smart_cast<Record>(journal.front())->eventCode);
    }
}

// The partner side takes the file through scripts/gateway-import with the
// account and password handed apart from it: the mode-2 gate appears with
// the account and the password encrypted. A file with one byte changed and
// a wrong password are refused and leave no gate.
TEST_F(FederationCommand, ImportTakesTheFileAndRefusesAnAlteredOne)
{
    Outcome const added = Run(L"AddGateway", AddElement(L"gw5", L"GwFive"));
    std::wstring const file = added.reply.get_node(L"//Gateway/GatewayFile").get_text().wstr();
    ASSERT_FALSE(file.empty());
    // The partner's directory is this one: the gate made here makes room.
    ModelGateway(L"gw5", s_self);
    Run(L"DeleteGateway", L"<Gateway><Id>gw5</Id></Gateway>");
    ASSERT_EQ("", GateLdif(L"gw5"));

    std::string altered = Utf8(file);
    // Changes one character in the middle and keeps the length. The choice between A and B
    // guarantees a real change: an A becomes B, and anything else becomes A.
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    std::ofstream(s_folder + "/password") << Utf8(kPassword) << "\n";
    // The order of the cases matters. The two refusals come first and must leave no gate; the
    // accepted import comes last because its gate would make the later checks for an empty
    // directory fail.
    struct Case {
        std::string content;
        std::string password; // a file holding it
        bool taken;
    } const cases[] = {
        {altered, "password", false},
        {Utf8(file), "wrong", false},
        {Utf8(file), "password", true},
    };
    // Differs from the right password only in the o without its dots, so a tool that lost or
    // simplified the non-ASCII letter would wrongly accept it.
    std::ofstream(s_folder + "/wrong") << "Pa55 word\n";
    for (Case const& c : cases) {
        std::ofstream(s_folder + "/import.txt") << c.content;
        int status = 0;
        // The script works on the same machine root and the same directory name as the test, so
        // the gate it makes can be read back through the services here. The account and a file
        // with the password are handed over apart from the gateway file.
        std::string const out = Capture(std::string(MERIDOT_GATEWAY_IMPORT) + " " + s_root->Path() + " " + s_folder +
                                            "/import.txt --user GwFive --password-file " + s_folder + "/" +
                                            c.password + " --directory dirsrv.fdcommand.test:389 --bin " +
                                            MERIDOT_GATEWAY_IMPORT_BIN + " 2>&1",
                                        status);
        EXPECT_EQ(c.taken, status == 0) << out;
        if (!c.taken) {
            EXPECT_NE(std::string::npos, out.find("refused")) << out;
            EXPECT_EQ("", GateLdif(L"gw5"));
            continue;
        }
        // Error output is captured as well, so this exact comparison also demands that a
        // successful import prints nothing else.
        EXPECT_EQ("GATE=gw5\n", out);
        std::string const ldif = GateLdif(L"gw5");
        // The importing side makes a gate of mode 2, whereas AddGateway makes one of mode 3 for
        // the same id. Its id is still in m_gates, so TearDown removes it.
        EXPECT_NE(std::string::npos, ldif.find("yrkGateMode: 2")) << ldif;
        EXPECT_NE(std::string::npos, ldif.find("yrkGateUser: GwFive")) << ldif;
        EXPECT_NE(std::string::npos, ldif.find("yrkGatePassword:")) << ldif;
        EXPECT_NE(std::string::npos, ldif.find("yrkGateServerId: " + Utf8(s_self))) << ldif;
        std::unique_ptr<Yarrick2::IGate> const gate = m_directory->GetServerObjects()->GetFederation()->FindGate(L"gw5");
        ASSERT_TRUE(gate);
        Yarrick2::CGateInfo const info = gate->GetInfo();
        EXPECT_EQ(L"srv.alpha.test", info.partner);
        EXPECT_EQ(443u, info.partnerWebPort);
        // The password was encrypted by the import program in another process and is decrypted
        // here through this test's crypto service. The comparison covers the non-ASCII letter, so
        // it also proves the encoding on the way from the password file.
        auto const plain = m_gost->DecryptPassword(info.password).GetPlainText();
        EXPECT_EQ(std::wstring(kPassword), std::wstring(plain.Data(), plain.Length()));
    }
}

} // namespace federation_command_test
