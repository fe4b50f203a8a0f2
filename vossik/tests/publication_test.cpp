// The certificate's publication in the directory store: the server's
// configuration as GetServerEnvironment reads it, and CertToAD and the
// synchronisation exports writing "ServerCertificate" into a private slapd,
// read back with ldapsearch.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iis/admin.h"
#include "ldif_values.h"
#include "library.h"
#include "library_root.h"
#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/cert_context.h"
#include "platform/computer_name.h"
#include "platform/environment.h"
#include "platform/host_path.h"
#include "platform/local_memory.h"
#include "platform/machine_root.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/sid.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "vossik/vossik.h"
#include "yarrick/endpoint_map.h"

namespace {

namespace fs = std::filesystem;
using PublishBytes = std::vector<BYTE>;

constexpr wchar_t kPublishServerKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server";
// Not a host that is resolved: SetUp maps this name and the port below to the private slapd's
// local socket, so LdsService and the endpoint must both use them.
constexpr wchar_t kPublishDirectoryHost[] = L"dirsrv.publish.test";
constexpr std::uint32_t kPublishDirectoryPort = 389;
// Appears in braces in the configuration's DomainDN and bare in the seeded security domain; the
// two must agree for the server objects to be found.
std::wstring const kPublishDomain = L"d0000000-0000-4000-8000-00000000c0de";
// A second server of the same security domain, named by its SID.
std::wstring const kOtherServer = L"S-1-5-21-7-7-7-3001";

// Reads in binary, so the CR LF line ends that the trace checks look for survive. A file that
// cannot be opened gives an empty string.
std::string PublishSlurp(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Registry strings are UTF-16 with a terminator, so the text is converted and two zero bytes are
// added. The type is a parameter so that an expandable string can be stored the same way.
void SetInstallDir(std::wstring const& value, DWORD type = REG_SZ)
{
    PublishBytes data = platform::ToUtf16LeBytes(value);
    data.insert(data.end(), {0, 0});
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPublishServerKey, L"VelixServerInstallDir", type, data.data(),
                              static_cast<DWORD>(data.size())),
              0);
}

// Puts the given text unparsed between the Properties tags, so a case can also pass broken XML.
// The second argument is the full path of the file, and each call replaces the file whole.
void WriteConfig(std::string const& directoryService, wchar_t const* folder = L"C:\\Srv\\ServerConfig.xml")
{
    std::string const host = platform::HostPathFromWindows(folder);
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
                                          << directoryService << "</Properties></ServerConfiguration>\n";
}

// The configuration of an LDS store on the private directory.
std::string LdsService(std::string const& extra = "<UseSSLConnection>false</UseSSLConnection>")
{
    // The array includes its terminating null, which the 1 taken off the end leaves out.
    std::string const host(std::begin(kPublishDirectoryHost), std::end(kPublishDirectoryHost) - 1);
    // Both port elements carry the same number, so whichever of them the library connects to leads
    // to the same endpoint.
    return "<DirectoryService type=\"LDS\"><Name>" + host + "</Name><DomainDN>DC={" +
           std::string(kPublishDomain.begin(), kPublishDomain.end()) + "},DC=Vantorel-GC</DomainDN><Port>" +
           std::to_string(kPublishDirectoryPort) + "</Port><LocalPort>" + std::to_string(kPublishDirectoryPort) +
           "</LocalPort>" + extra + "</DirectoryService>";
}

// A fresh machine root with the library's trace on and the product site's
// IIS configuration.
class PublicationRoot : public ::testing::Test {
protected:
    // Unlike the directory suite's SetUp, this leaves the install directory and ServerConfig.xml
    // unset, so a test begins with no server configuration.
    void SetUp() override
    {
        m_root.emplace();
        vossik_test::TraceLibraryToFile();
        vossik_test::WriteSiteConfiguration(VELIX_IIS_CONFIG);
    }
    void TearDown() override
    {
        // Unbinds while the root still holds the site configuration, then drops the root and has
        // the trace start over without it.
        vossik::CertDelFromIIS();
        m_root.reset();
        vossik::Trace().Reload();
    }
    static std::string Traces() { return PublishSlurp(platform::HostPathFromWindows(L"C:\\traces\\VtVossikDll.log")); }

    std::optional<platform::ScopedMachineRoot> m_root;
};

using ServerEnvironmentTable = PublicationRoot;

// Compares the structure after failures as well as successes, which pins down which fields are
// already filled when a later step fails.
TEST_F(ServerEnvironmentTable, TheDirectoryElementAsItIsRead)
{
    struct Case {
        char const* name;
        std::string service;
        DWORD status;
        vossik::ServerEnvironment expected;
    };
    // The port has a blank before it and a letter after it and is expected as 3890: leading blanks
    // are skipped and reading stops at the first character that is no digit.
    std::string const full = "<Name>lds1</Name><DomainDN>DC={x},DC=Vantorel-GC</DomainDN><Port> 3890x</Port>"
                             "<SSLPort>636</SSLPort><LocalPort>389</LocalPort><LocalSSLPort>6360</LocalSSLPort>";
    // The type is compared without regard to case, but "LDS " with a blank is no LDS: kind 0, with
    // only the SSL switch read. The switch is true for the word true in any case, not for 1.
    // Missing SSL ports read as 0. A missing LocalPort fails with the kind set and name and port
    // still empty, so those fields are handed over together; a missing switch fails after they
    // were.
    std::vector<Case> const cases = {
        {"all fields", "<DirectoryService type=\"LDS\">" + full + "<UseSSLConnection>TRUE</UseSSLConnection>"
                       "</DirectoryService>",
         0, {L"lds1", 3890, 636, 389, 6360, true, L"DC={x},DC=Vantorel-GC", 1}},
        {"lower-case type", "<DirectoryService type=\"lds\">" + full +
                            "<UseSSLConnection>false</UseSSLConnection></DirectoryService>",
         0, {L"lds1", 3890, 636, 389, 6360, false, L"DC={x},DC=Vantorel-GC", 1}},
        {"a blank after the type", "<DirectoryService type=\"LDS \">" + full +
                                   "<UseSSLConnection>True</UseSSLConnection></DirectoryService>",
         0, {L"", 0, 0, 0, 0, true, L"", 0}},
        {"1 is no true", "<DirectoryService type=\"LDS\">" + full + "<UseSSLConnection>1</UseSSLConnection>"
                         "</DirectoryService>",
         0, {L"lds1", 3890, 636, 389, 6360, false, L"DC={x},DC=Vantorel-GC", 1}},
        {"no SSL ports", "<DirectoryService type=\"LDS\"><Name>n</Name><DomainDN>d</DomainDN><Port>1</Port>"
                         "<LocalPort>2</LocalPort><UseSSLConnection>false</UseSSLConnection></DirectoryService>",
         0, {L"n", 1, 0, 2, 0, false, L"d", 1}},
        {"no local port", "<DirectoryService type=\"LDS\"><Name>n</Name><DomainDN>d</DomainDN><Port>1</Port>"
                          "<UseSSLConnection>true</UseSSLConnection></DirectoryService>",
         1, {L"", 0, 0, 0, 0, false, L"", 1}},
        {"no type", "<DirectoryService>" + full + "<UseSSLConnection>true</UseSSLConnection></DirectoryService>", 1,
         {}},
        {"no SSL switch", "<DirectoryService type=\"LDS\">" + full + "</DirectoryService>", 1,
         {L"lds1", 3890, 636, 389, 6360, false, L"DC={x},DC=Vantorel-GC", 1}},
        {"no directory element", "<Other/>", 1, {}},
        {"not XML", "<DirectoryService type=\"LDS\">", 1, {}},
    };
    // Two trailing backslashes, while WriteConfig puts the file at C:\Srv\ServerConfig.xml: the
    // path must be joined without minding them.
    SetInstallDir(L"C:\\Srv\\\\");
    for (Case const& c : cases) {
        WriteConfig(c.service);
        // A new structure for each case, so no field can keep a value from the case before.
        vossik::ServerEnvironment read;
        // Expectations, not assertions, so one wrong case does not hide the others; the name tells
        // them apart.
        EXPECT_EQ(vossik::GetServerEnvironment(&read), c.status) << c.name;
        EXPECT_EQ(read.kind, c.expected.kind) << c.name;
        EXPECT_EQ(read.serverName, c.expected.serverName) << c.name;
        EXPECT_EQ(read.domainDn, c.expected.domainDn) << c.name;
        EXPECT_EQ(read.port, c.expected.port) << c.name;
        EXPECT_EQ(read.sslPort, c.expected.sslPort) << c.name;
        EXPECT_EQ(read.localPort, c.expected.localPort) << c.name;
        EXPECT_EQ(read.localSslPort, c.expected.localSslPort) << c.name;
        EXPECT_EQ(read.useSsl, c.expected.useSsl) << c.name;
    }
    // Several cases fail with the same 1, so the trace shows which step it was: here the missing
    // LocalPort, below it the missing type attribute.
    EXPECT_NE(Traces().find("W> GetServerEnvironment GetIntFromNode LocalPort = 0x1\r\n"), std::string::npos);
    EXPECT_NE(Traces().find("W> GetServerEnvironment getNamedItem = 0x1\r\n"), std::string::npos);
}

// Takes the registry value through three states: absent, expandable, and of a type that is no
// string.
TEST_F(ServerEnvironmentTable, TheInstallDirectoryFromTheRegistry)
{
    vossik::ServerEnvironment read;
    // No value: nothing else is read.
    EXPECT_EQ(vossik::GetServerEnvironment(&read), 1u);
    EXPECT_EQ(Traces().find("GetServerEnvironment loadXML"), std::string::npos);
    // A null certificate of length 0 does no harm to this call, because the environment is read
    // first and its failure ends it.
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, nullptr, nullptr, 0), 1u);
    EXPECT_NE(Traces().find("W> CertToAD GetServerEnvironment = 0x1\r\n"), std::string::npos);

    // An expandable value is expanded before the file is looked for.
    WriteConfig(LdsService(), L"C:\\Expanded\\Srv\\ServerConfig.xml");
    // Set for the test process itself, since the library expands the value there; it is taken out
    // again below so that later tests do not meet it.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VOSSIK_PUBLISH_ROOT", L"C:\\Expanded"));
    SetInstallDir(L"%VOSSIK_PUBLISH_ROOT%\\Srv", REG_EXPAND_SZ);
    std::wstring directory;
    EXPECT_EQ(vossik::GetServerInstallPath(&directory), 0u);
    // The result has no trailing backslash, as none was stored.
    EXPECT_EQ(directory, L"C:\\Expanded\\Srv");
    EXPECT_EQ(vossik::GetServerEnvironment(&read), 0u);
    EXPECT_EQ(read.kind, 1u);
    EXPECT_EQ(read.serverName, kPublishDirectoryHost);
    SetEnvironmentVariableW(L"VOSSIK_PUBLISH_ROOT", nullptr);

    // A value of another type is refused.
    DWORD const number = 1;
    // Overwrites the string under the same name, so the value is present and only its type is
    // wrong.
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPublishServerKey, L"VelixServerInstallDir", REG_DWORD, &number, 4);
    EXPECT_EQ(vossik::GetServerInstallPath(&directory), static_cast<DWORD>(ERROR_INVALID_DATA));
}

// A private slapd whose configuration store holds this computer and another
// as servers of one security domain, for the whole suite.
class DirectoryPublication : public PublicationRoot {
protected:
    // Runs once before the suite's tests. An assertion that fails here leaves s_slapd null, which
    // SetUp checks before each test.
    static void SetUpTestSuite()
    {
        // A member of a domain whose SID follows from its name: this
        // computer's account is the same in every test's machine root.
        platform::ScopedMachineRoot const root;
        // This join lasts only as long as the local root, to learn the SID that the seed needs.
        // SetUp joins the same domain again in each test's root and arrives at the same SID.
        ASSERT_EQ(platform::JoinDomain(L"ALPHA", L"alpha.test"), ERROR_SUCCESS);
        SmartPtr<qe::CNtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        s_self = new std::wstring(system->GetDomainComputerSID()->toString());
        // mkdtemp writes the final name into its argument, so this must be an array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vossik-pub.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_folder = new std::string(pattern);
        // Describes the directory's contents once; four writers below turn it into one LDIF file
        // for each database.
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", yarrick_test::Guid(1)}, {"dc=alpha,dc=test", yarrick_test::Guid(2)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", *s_self, yarrick_test::Guid(100), "srv.alpha.test",
                        532480, "", static_cast<unsigned>(::getuid())}};
        d.securityDomains = {
            {kPublishDomain, L"Alpha", L"Alpha", "dc=alpha,dc=test", L"", 1, L"", L"srv.alpha.test", L"", L"", 1}};
        // One record for this computer and one for the other server. Publication writes to objects
        // that are already there: a SID without a record fails, as a later test shows.
        d.records = {{true, kPublishDomain, *s_self, L"", 10}, {true, kPublishDomain, kOtherServer, L"", 11}};
        std::string const base = *s_folder + "/seed";
        // Each stream is a temporary that closes at the end of its statement, so the files are
        // complete before slapd is started on them.
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        std::ofstream(base + "-keys.ldif") << yarrick_test::KeysLdif(d);
        s_slapd = new yarrick_test::SlapdServer(d.domainSuffix, {{"domain", base + "-domain.ldif"},
                                                                 {"config", base + "-config.ldif"},
                                                                 {"federation", base + "-federation.ldif"},
                                                                 {"keys", base + "-keys.ldif"}});
    }
    // Also copes with a setup that stopped halfway: deleting null does nothing, and the folder is
    // removed only if it was made.
    static void TearDownTestSuite()
    {
        // The server goes first, as it was started on the files in the folder removed below.
        delete s_slapd;
        s_slapd = nullptr;
        if (s_folder) {
            int status = 0;
            yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(*s_folder), status);
        }
        delete s_folder;
        delete s_self;
        s_folder = nullptr;
        s_self = nullptr;
    }
    void SetUp() override
    {
        // Stops the test with a clear failure when the suite's server did not start, before a root
        // is made; TearDown copes with the empty optional.
        ASSERT_NE(s_slapd, nullptr);
        PublicationRoot::SetUp();
        // Gives this root the computer account whose SID was seeded. Without it a publication with
        // no SID would have no object to go to.
        ASSERT_EQ(platform::JoinDomain(L"ALPHA", L"alpha.test"), ERROR_SUCCESS);
        std::string const ldapi = s_slapd->Ldapi();
        // Sends connections for the configured name and port to the slapd's local socket, so
        // nothing depends on name resolution or a free port.
        ASSERT_EQ(Yarrick2::SetEndpoint(kPublishDirectoryHost, kPublishDirectoryPort,
                                        std::wstring(ldapi.begin(), ldapi.end())),
                  0);
        // Matches the folder of WriteConfig's default path, so the configuration written next is
        // the one the library finds.
        SetInstallDir(L"C:\\Srv\\");
        WriteConfig(LdsService());
    }

    // The stored "ServerCertificate" of a server, empty when it has none.
    static std::string Stored(std::wstring const& sid)
    {
        std::string const cn(sid.begin(), sid.end());
        // Asks slapd by its own search and not through the library, so a publication is confirmed
        // by an independent reader.
        auto const values = yarrick_test::FromLdif(
            s_slapd->Search("dc=Vantorel-GC", "(&(objectClass=yrkServer)(cn=" + cn + "))", "yrkServerCertificate"),
            "yrkServerCertificate");
        // Anything but exactly one value comes back as the count in angle brackets, <0> for none.
        // DER sequences start with the byte 0x30 and not with <, so no published value can be
        // mistaken for it.
        return values.size() == 1 ? values.begin()->second : std::string("<" + std::to_string(values.size()) + ">");
    }
    // A LocalAlloc copy of a SID, as a caller hands one over.
    static void* SidBlock(std::wstring const& text)
    {
        // The local SID object owns its own memory and goes at the end of the function, so the
        // caller gets a copy. The library frees that block, which is why no test does.
        qe::CSid const sid(text);
        DWORD const size = GetLengthSid(sid.GetSid());
        void* const block = LocalAlloc(LPTR, size);
        std::memcpy(block, sid.GetSid(), size);
        return block;
    }

    // Plain pointers, because they are filled once for the suite and must be released at a set
    // time in TearDownTestSuite, not at program exit.
    static inline std::wstring* s_self = nullptr;
    static inline std::string* s_folder = nullptr;
    static inline yarrick_test::SlapdServer* s_slapd = nullptr;
};

// The arguments are user, password, SID, bytes and length. Without a user the store is opened as
// this computer, and without a SID the value goes on this computer's own object.
TEST_F(DirectoryPublication, TheDerGoesOnTheServerObjectAsItsBytes)
{
    // Zero bytes and high bytes pass unchanged.
    PublishBytes const der = {0x30, 0x00, 0x82, 0xFF, 0x00, 0x0A, 0x7F};
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, nullptr, der.data(), static_cast<DWORD>(der.size())), 0u)
        << Traces();
    EXPECT_EQ(Stored(*s_self), std::string(der.begin(), der.end()));
    // The newline in front anchors the match to the start of a line, so the same text behind a W>
    // warning mark would not pass.
    EXPECT_NE(Traces().find("\nCertToAD SetServerProperty OK\r\n"), std::string::npos);

    // A given SID names the object; the block is freed (the leak check sees it).
    PublishBytes const other = {0x30, 0x03, 0x01, 0x02, 0x03};
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, SidBlock(kOtherServer), other.data(),
                               static_cast<DWORD>(other.size())),
              0u);
    EXPECT_EQ(Stored(kOtherServer), std::string(other.begin(), other.end()));
    // Publishing for the other server must leave this computer's value as it was.
    EXPECT_EQ(Stored(*s_self), std::string(der.begin(), der.end()));
}

// Several causes share status 5, so the trace is read to tell them apart. Each call gets a SID
// block of its own, because the library frees it on failure too.
TEST_F(DirectoryPublication, FailuresMapToTheirStatusesAndFreeTheSid)
{
    PublishBytes const der = {0x30, 0x01, 0x05};
    // A server the directory does not hold: the store's exception.
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, SidBlock(L"S-1-5-21-9-9-9-9"), der.data(), 3), 5u);
    EXPECT_NE(Traces().find("W> CertToAD = "), std::string::npos) << Traces();
    // A block that is no SID is refused before anything is opened.
    void* const junk = LocalAlloc(LPTR, 8);
    // The block is zero-filled, so its revision is 0, and a valid SID has revision 1.
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, junk, der.data(), 3), static_cast<DWORD>(ERROR_INVALID_SID));
    // The domain's own directory while this computer is a member of no
    // domain: no controller to write to, a failure and not a success.
    WriteConfig("<DirectoryService type=\"AD\"><UseSSLConnection>false</UseSSLConnection></DirectoryService>");
    // Left only for the next call and joined again right after it, since the calls that follow
    // expect a member computer.
    ASSERT_EQ(platform::LeaveDomain(), ERROR_SUCCESS);
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, SidBlock(kOtherServer), der.data(), 3), 5u);
    EXPECT_NE(Traces().find("no controller of this computer's domain"), std::string::npos) << Traces();
    ASSERT_EQ(platform::JoinDomain(L"ALPHA", L"alpha.test"), ERROR_SUCCESS);
    // The configuration unreadable: its status, the SID freed all the same.
    WriteConfig("<DirectoryService><Name>x</Name></DirectoryService>");
    // The element has no type attribute, which the configuration table above also expects to fail
    // with 1.
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, SidBlock(kOtherServer), der.data(), 3), 1u);
    // Generation modes that never reach the directory free it too.
    SYSTEMTIME const from{2025, 1, 3, 1, 0, 0, 0, 0}, to{2035, 1, 1, 1, 0, 0, 0, 0};
    // Three ways not to reach the directory: mode 0 failing at the file, mode 1 succeeding with a
    // binding, and mode 9 refused outright.
    EXPECT_EQ(GenCertAlg(L"", nullptr, nullptr, nullptr, &from, &to, L"C:\\no\\such\\x.der", SidBlock(kOtherServer),
                         0, 1),
              static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GenCertAlg(L"", nullptr, nullptr, nullptr, &from, &to, nullptr, SidBlock(kOtherServer), 1, 1), 0u);
    EXPECT_EQ(GenCertAlg(L"", nullptr, nullptr, nullptr, &from, &to, nullptr, SidBlock(kOtherServer), 9, 1), 1u);
}

// Uses kind 0, where the library finds the server through the computer's domain. The slapd is
// registered a second time, under the controller's name.
TEST_F(DirectoryPublication, TheDomainsOwnDirectoryIsReachedThroughItsController)
{
    // The directory kind names no server: the domain's controller is asked,
    // on its LDAP port; here the private slapd stands for it.
    std::string const ldapi = s_slapd->Ldapi();
    ASSERT_EQ(Yarrick2::SetEndpoint(L"dc.alpha.test", 389, std::wstring(ldapi.begin(), ldapi.end())), 0);
    // "LDS " with its blank takes the same path as AD, which is what kind 0 in the configuration
    // table means in practice.
    for (char const* type : {"AD", "LDS "}) {
        // The name and ports given here have no endpoint, so the publication can succeed only if
        // they are ignored.
        WriteConfig(std::string("<DirectoryService type=\"") + type +
                    "\"><Name>elsewhere.test</Name><Port>1</Port><LocalPort>1</LocalPort>"
                    "<UseSSLConnection>false</UseSSLConnection></DirectoryService>");
        // The last byte is the type's first letter, 0x41 for AD and 0x4C for LDS, so the value
        // left by the first round cannot pass for the second.
        PublishBytes const der = {0x30, 0x02, 0xAD, static_cast<BYTE>(type[0])};
        EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, nullptr, der.data(), static_cast<DWORD>(der.size())), 0u)
            << type << Traces();
        EXPECT_EQ(Stored(*s_self), std::string(der.begin(), der.end())) << type;
    }
    EXPECT_NE(Traces().find("GetServerEnvironment AD\r\n"), std::string::npos);
    // With TLS asked for, the controller's LDAPS port is the one looked up,
    // and a plain endpoint there is refused before anything is sent.
    ASSERT_EQ(Yarrick2::SetEndpoint(L"dc.alpha.test", 636, std::wstring(ldapi.begin(), ldapi.end())), 0);
    WriteConfig("<DirectoryService type=\"AD\"><UseSSLConnection>true</UseSSLConnection></DirectoryService>");
    PublishBytes const refused = {0x30, 0x01, 0x08};
    // The endpoint for port 636 is the same plain local socket, not an ldaps URL, so the call must
    // fail instead of going on without TLS.
    EXPECT_EQ(vossik::CertToAD(nullptr, nullptr, nullptr, refused.data(), 3), 5u);
    EXPECT_NE(Traces().find("not an ldaps URL"), std::string::npos) << Traces();
    // The stored value still starts with the bytes of the loop above, where the refused one has 01
    // second. The length is given because the text is compared as raw bytes.
    EXPECT_EQ(Stored(*s_self).substr(0, 3), std::string("\x30\x02\xAD", 3));
}

// A user name counts only together with a password. The directory does not know this user, so
// success or refusal shows whether the name was sent.
TEST_F(DirectoryPublication, HalfALoginIsNotSent)
{
    PublishBytes const der = {0x30, 0x01, 0x06};
    // A user without a password: the store is opened as this computer.
    EXPECT_EQ(vossik::CertToAD(L"nobody", nullptr, nullptr, der.data(), 3), 0u) << Traces();
    // Success with an unknown user means that the name was left out and the computer's own access
    // was used.
    EXPECT_EQ(Stored(*s_self), std::string(der.begin(), der.end()));
    // Both halves: the bind as that user, which the directory refuses.
    PublishBytes const refused = {0x30, 0x01, 0x07};
    // The refused value differs from the stored one in its last byte, so the next check would
    // notice if it had been written after all.
    EXPECT_EQ(vossik::CertToAD(L"nobody", L"Secret-Pass-7", nullptr, refused.data(), 3), 5u);
    EXPECT_EQ(Stored(*s_self), std::string(der.begin(), der.end()));
    EXPECT_EQ(Traces().find("Secret-Pass-7"), std::string::npos);
}

// Synchronisation takes the certificate from the site's binding, not from its caller, so each step
// changes the binding first and then looks at the directory.
TEST_F(DirectoryPublication, SynchronisationPublishesTheBoundCertificate)
{
    // Nothing bound: the lookup's status, and the configuration is not read.
    DWORD const lookup = [] {
        // Takes the status from the lookup itself instead of writing it down, so the test demands
        // only that synchronisation passes it on.
        PCCERT_CONTEXT none = nullptr;
        return FindIISCertificateNew(&none);
    }();
    ASSERT_NE(lookup, 0u);
    // 1 is what an unreadable configuration returns. Ruling it out makes sure that the status
    // compared below comes from the lookup.
    ASSERT_NE(lookup, 1u);
    EXPECT_EQ(SyncCertificate(SidBlock(kOtherServer)), lookup);
    EXPECT_EQ(Traces().find("GetServerEnvironment IN"), std::string::npos);

    SYSTEMTIME const from{2025, 1, 3, 1, 0, 0, 0, 0}, to{2035, 1, 1, 1, 0, 0, 0, 0};
    // The DER of the certificate now bound, copied before its context is freed. When there is
    // none, the expectation has already failed and the empty string keeps the test from reading
    // through null.
    auto bound = [] {
        PCCERT_CONTEXT certificate = nullptr;
        EXPECT_EQ(FindIISCertificateNew(&certificate), 0u);
        if (!certificate)
            return std::string();
        std::string der(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
        CertFreeCertificateContext(certificate);
        return der;
    };
    // Mode 1 binds without publishing, so the directory gets this certificate only through the
    // synchronisation that follows.
    ASSERT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &from, &to, nullptr, nullptr, 1), 0u);
    std::string const first = bound();
    EXPECT_EQ(SyncCertificate(nullptr), 0u) << Traces();
    EXPECT_EQ(Stored(*s_self), first);
    // Rebound to a new certificate: the next synchronisation replaces it.
    ASSERT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &from, &to, nullptr, nullptr, 1), 0u);
    std::string const second = bound();
    // Guards the checks below: with equal certificates a stale value in the directory would pass
    // for a new one.
    ASSERT_NE(second, first);
    // Goes to the other server's object alone; this computer's object gets the second certificate
    // only with the call after the next check.
    EXPECT_EQ(SyncCertificateEx(nullptr, nullptr, SidBlock(kOtherServer)), 0u);
    EXPECT_EQ(Stored(kOtherServer), second);
    EXPECT_EQ(SyncCertificate(nullptr), 0u);
    EXPECT_EQ(Stored(*s_self), second);
    EXPECT_NE(Traces().find("\nSyncCertificateEx OK\r\n"), std::string::npos);

    // Mode 3 binds and publishes in one call.
    ASSERT_EQ(GenerateCertificate(L"", nullptr, nullptr, nullptr, &from, &to, nullptr, nullptr, 3), 0u) << Traces();
    // The binding is asked after the generation, so this compares the published value with the
    // newly bound certificate and not with the second one.
    EXPECT_EQ(Stored(*s_self), bound());
}

// The command runs as a separate process on this test's root. Exit code 1 stands for a failed
// library call, 2 for a request the command turns down itself.
TEST_F(DirectoryPublication, TheCommandPublishesAndSynchronises)
{
    auto bound = [] {
        PCCERT_CONTEXT certificate = nullptr;
        EXPECT_EQ(FindIISCertificateNew(&certificate), 0u);
        if (!certificate)
            return std::string();
        std::string der(certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
        CertFreeCertificateContext(certificate);
        return der;
    };
    // The root's path is quoted for the shell, and the variable makes the command use the
    // registry, stores and configuration that the fixture set up.
    std::string const command = "VELIX_ROOT=" + yarrick_test::Quote(platform::MachineRoot()) + " " VOSSIK_CERT " ";
    int status = -1;
    std::string out = yarrick_test::RunCommand(command + "generate --mode 3 --days 30 2>&1", status);
    // The whole output is compared, so any extra line or warning fails the test.
    EXPECT_EQ(out, "status 0x0\n");
    EXPECT_EQ(status, 0);
    std::string const der = bound();
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(Stored(*s_self), der);

    // The SID is passed as text, so the command has to turn it into the block that the export
    // takes over.
    out = yarrick_test::RunCommand(command + "sync --sid " + std::string(kOtherServer.begin(), kOtherServer.end()) +
                                       " 2>&1",
                                   status);
    EXPECT_EQ(out, "status 0x0\n");
    EXPECT_EQ(Stored(kOtherServer), der);

    // A password others may read is refused before anything is sent; one only
    // the owner reads is sent with the user, and the directory refuses the bind.
    std::string const file = m_root->Path() + "/directory.pw";
    std::ofstream(file) << "Wrong-Pass-9\n";
    ::chmod(file.c_str(), 0644);
    out = yarrick_test::RunCommand(command + "sync --user nobody --password-file " + yarrick_test::Quote(file) +
                                       " 2>&1",
                                   status);
    // With the file at mode 0644 the command names the mode it wants and exits with 2, so the
    // wrong password is never tried.
    EXPECT_NE(out.find("mode 0600"), std::string::npos) << out;
    EXPECT_EQ(status, 2);
    ::chmod(file.c_str(), 0600);
    out = yarrick_test::RunCommand(command + "sync --user nobody --password-file " + yarrick_test::Quote(file) +
                                       " 2>&1",
                                   status);
    // Now the password is read and sent: the status is the library's 5 for a refused bind, and the
    // exit code changes from 2 to 1.
    EXPECT_EQ(out, "status 0x5\n");
    EXPECT_EQ(status, 1);
    // The library ignores a user without a password, but the command treats it as a mistake in the
    // request.
    out = yarrick_test::RunCommand(command + "sync --user nobody 2>&1", status);
    EXPECT_EQ(status, 2);
    // Mode 1 never reaches the directory, so a SID has no use there and the command refuses the
    // combination.
    out = yarrick_test::RunCommand(command + "generate --mode 1 --sid S-1-5-18 2>&1", status);
    EXPECT_EQ(status, 2);
    // Checked last, after the run that did read the password, so the trace of that run is covered.
    EXPECT_EQ(Traces().find("Wrong-Pass-9"), std::string::npos);
}

} // namespace
