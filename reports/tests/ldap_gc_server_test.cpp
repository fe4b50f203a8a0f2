// The agent's global-catalog lookup against the test program's slapd
// (ldap_directory_env.h), whose configuration holds the domain's controllers.
// Each test has a machine root of its own with the domain joined, whose
// controllers are mapped to a socket that counts and drops connections
// unless the test has them answer from the directory.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap_directory_env.h"
#include "ldaphelper/ad_domain_service.h"
#include "ldaphelper/exceptions.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace {

// Both the report plug-ins and the agent have a record of this name.
using GcServerInfo = LdapHelper::agent::CGcServerInfo;

constexpr wchar_t kDomainKey[] = L"SOFTWARE\\Velix\\Platform\\Domain";
constexpr wchar_t kEndpoints[] = L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints";
constexpr wchar_t kStoreKey[] = L"Software\\Dunmarrow\\Vantorel 5\\LDS";

// Takes raw bytes and their type, so tests can store values that are malformed on purpose. A
// failed ASSERT leaves only this helper; the calling test goes on.
void gc_set_value(wchar_t const* path, wchar_t const* name, DWORD type, std::vector<std::uint8_t> const& data)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    RegCloseKey(key);
}

// Without the terminator the value holds just the characters: "gc1" takes 6 bytes instead of 8.
std::vector<std::uint8_t> gc_text(std::wstring const& text, bool terminated = true)
{
    std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(text);
    if (terminated)
        data.insert(data.end(), {0, 0});
    return data;
}

std::vector<std::uint8_t> gc_dword(DWORD value)
{
    std::vector<std::uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    return data;
}

void gc_set_text(wchar_t const* path, wchar_t const* name, std::wstring const& value)
{
    gc_set_value(path, name, REG_SZ, gc_text(value));
}

std::string gc_ldapi(std::string const& path)
{
    std::string url = "ldapi://";
    for (char c : path)
        url += c == '/' ? std::string("%2F") : std::string(1, c);
    return url;
}

// A local socket that takes every connection and closes it at once, so that
// a bind to it fails quickly, and counts them.
class RefusingController {
public:
    RefusingController()
    {
        char pattern[] = "/tmp/gcr.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_folder = pattern;
        m_path = m_folder + "/s";
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure starts zeroed and one byte is held back, so the path stays terminated. The
        // folder lies directly under /tmp because sun_path has room for only about a hundred
        // bytes.
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 16) != 0)
            throw std::runtime_error("the refusing socket cannot listen");
        // The read end is polled beside the listening socket, which lets the destructor wake a
        // thread that would otherwise block without limit.
        if (::pipe(m_stop) != 0)
            throw std::runtime_error("pipe failed");
        // Started last, since Serve uses the listening socket and the pipe as soon as it runs.
        m_thread = std::thread([this] { Serve(); });
    }

    ~RefusingController()
    {
        char const stop = 1;
        (void)!::write(m_stop[1], &stop, 1);
        // The descriptors are closed only after the thread has ended, as it may still be polling
        // them. The socket file is unlinked before the folder, because rmdir needs it empty.
        m_thread.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
        ::close(m_fd);
        ::unlink(m_path.c_str());
        ::rmdir(m_folder.c_str());
    }

    // The thread holds this object's address and the destructor closes the descriptors, so a copy
    // would share both.
    RefusingController(RefusingController const&) = delete;
    RefusingController& operator=(RefusingController const&) = delete;

    std::wstring Url() const { return ldap_test::Widen(gc_ldapi(m_path)); }
    int Connections() const { return m_connections.load(); }

private:
    void Serve()
    {
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            // An interrupted poll is simply tried again.
            if (::poll(p, 2, -1) <= 0)
                continue;
            // The stop signal is looked at before the socket, so connections still in the queue do
            // not delay the end.
            if (p[1].revents != 0)
                return;
            int const client = ::accept(m_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            // Counted before the close. When the client notices the dropped connection, the test
            // already sees it in the count.
            ++m_connections;
            ::close(client);
        }
    }

    std::string m_folder;
    std::string m_path;
    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// The domain's controllers as the configuration holds them, walked by name:
// gone (a global catalog that refuses binds), nodns (a global catalog
// without a DNS name), nogc (no global catalog; the one DsBind reaches) and
// ready (options 5: a global catalog among other bits).
std::string gc_sites_ldif()
{
    // The entries are added from the top down, as each needs its parent to exist.
    std::string const sites = std::string("CN=Sites,CN=Configuration,") + ldap_test::kDomain;
    std::string const servers = "CN=Servers,CN=Default-First-Site-Name," + sites;
    std::string out;
    // Writes one LDIF change record. The rest ends with its own line break, so the one added here
    // makes the blank line that separates records.
    auto add = [&out](std::string const& dn, std::string const& rest) {
        out += "dn: " + dn + "\nchangetype: add\n" + rest + "\n";
    };
    add(sites, "objectClass: container\ncn: Sites\n");
    add("CN=Default-First-Site-Name," + sites, "objectClass: container\ncn: Default-First-Site-Name\n");
    add(servers, "objectClass: container\ncn: Servers\n");
    struct Controller {
        char const* cn;
        char const* dns;
        char const* options;
    } const controllers[] = {
        {"GONE", "gone.dom.example", "1"},
        {"NODNS", nullptr, "1"},
        {"NOGC", "nogc.dom.example", "0"},
        {"READY", "ready.dom.example", "5"},
    };
    // Each controller becomes two entries: the server with its DNS name, and below it the settings
    // entry whose options tell whether it is a global catalog. The lowest bit decides, so 5 (4 +
    // 1) counts as well as 1.
    for (Controller const& c : controllers) {
        std::string const dn = std::string("CN=") + c.cn + "," + servers;
        // For a controller without a DNS name the attribute is left out altogether, not written
        // empty.
        add(dn, std::string("objectClass: server\ncn: ") + c.cn + "\n" +
                    (c.dns ? std::string("dNSHostName: ") + c.dns + "\n" : std::string()));
        add("CN=NTDS Settings," + dn, std::string("objectClass: nTDSDSA\ncn: NTDS Settings\noptions: ") +
                                          c.options + "\n");
    }
    return out;
}

class GcServer : public ::testing::Test {
public:
    // A machine root in the domain, each of whose controllers refuses; with
    // the directory, nogc and ready answer from it.
    void SetUp() override
    {
        if (m_directory) {
            // Started first: the directory's machine root is the program's.
            static bool const seeded = [] {
                // Done once for the program, because the server outlives each test and would
                // refuse to add the same entries again.
                ldap_test::Env().Server().Modify(gc_sites_ldif());
                return true;
            }();
            (void)seeded;
        }
        // The old root gives the variable back before the new one is made.
        m_machine.reset();
        m_machine = std::make_unique<platform::ScopedMachineRoot>();
        gc_set_text(kDomainKey, L"Name", L"DOM");
        gc_set_text(kDomainKey, L"DnsName", L"dom.example");
        // This controller answers for the domain but is no global catalog, so listing the
        // controllers and choosing a catalog lead to different hosts.
        gc_set_text(kDomainKey, L"DomainController", L"nogc.dom.example");
        // Every host is first mapped to the refusing socket. With the directory, two of these
        // values are then overwritten, which leaves gone as the one that refuses.
        for (wchar_t const* host : {L"nogc.dom.example", L"ready.dom.example", L"gone.dom.example"})
            Map(host, m_refusing.Url());
        if (m_directory) {
            std::wstring const live = ldap_test::Widen(ldap_test::Env().Server().Ldapi());
            for (wchar_t const* host : {L"nogc.dom.example", L"ready.dom.example"})
                Map(host, live);
        }
    }

    // Also called by hand at the end of a case in the loops below. The call gtest makes afterwards
    // finds the pointer empty and does nothing.
    void TearDown() override { m_machine.reset(); }

    // Writing the same host again replaces its earlier mapping, which lets a test redirect one
    // controller after SetUp.
    static void Map(std::wstring const& host, std::wstring const& url)
    {
        gc_set_text(kEndpoints, (host + L":389").c_str(), url);
    }

    // Sets the server that the locator names first when it is asked for a global catalog.
    static void Locate(std::wstring const& globalCatalog) { gc_set_text(kDomainKey, L"GlobalCatalog", globalCatalog); }

    // The directory store's key with its three values.
    static void Store(std::wstring const& name, DWORD port, DWORD sslPort)
    {
        gc_set_text(kStoreKey, L"gcName", name);
        gc_set_value(kStoreKey, L"gcPort", REG_DWORD, gc_dword(port));
        gc_set_value(kStoreKey, L"gcSSLPort", REG_DWORD, gc_dword(sslPort));
    }

    // Read by SetUp, so it has to be set in a constructor; gtest calls SetUp only after the
    // fixture has been constructed.
    bool m_directory = false;
    // Counts over the whole test, across repeated SetUp calls. Tests with several cases therefore
    // compare differences and not totals.
    RefusingController m_refusing;
    std::unique_ptr<platform::ScopedMachineRoot> m_machine;
};

class GcDirectory : public GcServer {
public:
    GcDirectory() { m_directory = true; }
};

// Returns the message of the expected exception type; any other type passes through to gtest. If
// nothing is thrown, the test fails and gets an empty string.
std::string gc_failure(std::function<void()> const& call)
{
    try {
        call();
    } catch (LdapHelper::CExceptionHandler const& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return {};
}

std::wstring const kTest = L"LdapHelper::CAdDomainService::GetDcName Test [";
std::wstring const kReady = L"LdapHelper::CAdDomainService::GetDcName [";

TEST_F(GcDirectory, TheDomainsGlobalCatalogThatAcceptsABind)
{
    struct Case {
        wchar_t const* located;
        std::vector<std::wstring> traces;
        int refused; // binds the refusing socket saw
    } const cases[] = {
        {L"ready.dom.example",
         {kTest + L"ready.dom.example] for access....", kReady + L"ready.dom.example] ready for connection."},
         0},
        // The locator's server fails: it is named again while the list is
        // walked but not tried again; nogc is no global catalog and nodns
        // has no name to bind to.
        {L"gone.dom.example",
         {kTest + L"gone.dom.example] for access....", kTest + L"gone.dom.example] for access....",
          kTest + L"ready.dom.example] for access....", kReady + L"ready.dom.example] ready for connection."},
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(ldap_test::Narrow(c.located));
        Locate(c.located);
        int const before = m_refusing.Connections();
        ldap_test::LdapTraceRecorder traces;
        // The flag must not change the answer or the path to it, so both passes expect the same
        // traces.
        for (bool force : {false, true}) {
            traces.Clear();
            GcServerInfo const found = LdapHelper::get_GC_server(force);
            EXPECT_EQ(found.Server, L"ready.dom.example");
            // The standard global catalog ports are reported, although the trial bind went through
            // the mapping for port 389.
            EXPECT_EQ(found.Port, 3268);
            EXPECT_EQ(found.SSLPort, 3269);
            EXPECT_EQ(found.DomainDN, L"");
            std::vector<std::wstring> expected = c.traces;
            expected.push_back(L"get_GC_server: Server=ready.dom.example Port=3268 SSLPort=3269 DomainDN=");
            EXPECT_EQ(traces.Lines(), expected);
        }
        // Both passes of the inner loop bind anew, hence twice the number: for gone, one refused
        // bind each makes 2.
        EXPECT_EQ(m_refusing.Connections() - before, 2 * c.refused);
    }
}

TEST_F(GcDirectory, ControllerListKeepsOnlyGlobalCatalogsWhenAsked)
{
    LdapHelper::CAdDomainService service;
    // The controller without a DNS name is missing even from the full list, as there is nothing to
    // return for it.
    EXPECT_EQ(service.GetDcList(L"dom.example", false),
              (std::deque<std::wstring>{L"gone.dom.example", L"nogc.dom.example", L"ready.dom.example"}));
    // The short domain name is accepted like the DNS name, and nogc drops out because its options
    // are 0.
    EXPECT_EQ(service.GetDcList(L"DOM", true), (std::deque<std::wstring>{L"gone.dom.example", L"ready.dom.example"}));
    EXPECT_EQ(service.GetCurrentDomainName(), L"dom.example");
    EXPECT_TRUE(service.TestDcAccess(L"ready.dom.example"));
    // A name with two leading backslashes reaches the same server as the bare name.
    EXPECT_TRUE(service.TestDcAccess(L"\\\\ready.dom.example"));
    EXPECT_FALSE(service.TestDcAccess(L"gone.dom.example"));
}

TEST_F(GcDirectory, FailuresEndInTheHandlersException)
{
    struct Case {
        char const* what;
        std::function<void(GcDirectory&)> arrange;
        std::function<void()> call;
        std::string text;         // the exception's text up to ", File: "
        // The trace shows the code in hexadecimal where the exception shows it in decimal: 1355 is
        // 0000054B and 1722 is 000006BA.
        std::wstring lastTrace;   // the error line
        int refused;
    } const cases[] = {
        {"no global catalog answers",
         [](GcDirectory& t) {
             t.Locate(L"gone.dom.example");
             // With ready refusing as well, no global catalog is left. The two refused binds are
             // one to gone, tried when the locator names it, and one to ready from the list.
             gc_set_text(kEndpoints, L"ready.dom.example:389", t.m_refusing.Url());
         },
         [] { LdapHelper::get_GC_server(false); }, "GetCurrentDomainName: Element not found., Code: 1168",
         L"LdapHelper::CAdDomainService::GetDcName No available GC servers!", 2},
        // The locator's failure ends the search at once: no list is walked.
        {"the locator knows no such domain", [](GcDirectory&) {},
         [] { LdapHelper::CAdDomainService().GetFirstDc(L"other.example", false); },
         "DsGetDcName error: The specified domain either does not exist or could not be contacted., Code: 1355",
         L"LdapHelper::CAdDomainService::GetFirstDc DsGetDcName: 0000054B", 0},
        {"no domain at all", [](GcDirectory&) { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kDomainKey); },
         [] { LdapHelper::get_GC_server(true); },
         "DsGetDcName error: The specified domain either does not exist or could not be contacted., Code: 1355",
         L"LdapHelper::CAdDomainService::GetFirstDc DsGetDcName: 0000054B", 0},
        {"the domain's controller refuses the bind",
         [](GcDirectory& t) { t.Map(L"nogc.dom.example", t.m_refusing.Url()); },
         [] { LdapHelper::CAdDomainService().GetDcList(L"", true); },
         "DsBind error: , Code: 1722",
         L"LdapHelper::CAdDomainService::GetDcList DsBind: 000006BA", 1},
        {"the controller does not hold the domain", [](GcDirectory&) {},
         [] { LdapHelper::CAdDomainService().GetDcList(L"", true); },
         "DsGetDomainControllerInfo error: The specified domain either does not exist or could not be contacted., "
         "Code: 1355",
         L"LdapHelper::CAdDomainService::GetDcList DsGetDomainControllerInfo: 0000054B", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh machine root, so that a deleted key or changed mapping does not
        // reach the next one.
        SetUp();
            c.arrange(*this);
        int const before = m_refusing.Connections();
        // Installed after the case has been arranged, so it records only what the call itself
        // traces.
        ldap_test::LdapTraceRecorder traces;
        std::string const what = gc_failure(c.call);
        // The source file and line at the end are cut off, as they would tie the test to the
        // library's layout.
        EXPECT_EQ(what.substr(0, what.find(", File: ")), c.text);
        std::vector<std::wstring> const lines = traces.Lines();
        // Taking the last element of an empty list is undefined, so the test stops here if nothing
        // was traced.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.lastTrace);
        EXPECT_EQ(m_refusing.Connections() - before, c.refused);
        TearDown();
    }
}

TEST_F(GcServer, TheStoreKeyAnswersWithoutTheNetwork)
{
    // Every controller of the domain refuses: the answer comes from the key.
    Store(L"gc.store.example", 50389, 50636);
    ldap_test::LdapTraceRecorder traces;
    for (bool force : {false, true}) {
        traces.Clear();
        GcServerInfo const found = LdapHelper::get_GC_server(force);
        EXPECT_EQ(found.Server, L"gc.store.example");
        EXPECT_EQ(found.Port, 50389);
        EXPECT_EQ(found.SSLPort, 50636);
        // This fixed text shows where the answer came from: a lookup through the domain leaves the
        // field empty.
        EXPECT_EQ(found.DomainDN, L"Vantorel-GC");
        EXPECT_EQ(traces.Lines(), std::vector<std::wstring>{L"get_GC_server: Server=gc.store.example Port=50389 "
                                                            L"SSLPort=50636 DomainDN=Vantorel-GC"});
    }
    // Had the lookup tried any of the domain's controllers, the refusing socket would have counted
    // it.
    EXPECT_EQ(m_refusing.Connections(), 0);
}

TEST_F(GcServer, TheStoreKeysValuesAreCheckedAndNeverFallBack)
{
    // 260 characters are 520 bytes, exactly the buffer. With a terminator the value needs 522
    // bytes and fails with code 234; without one it fits and must come back whole.
    std::wstring const full(260, L'g');
    struct Case {
        char const* what;
        wchar_t const* name;  // the value to write
        // Type 0 means that the value is deleted instead of written.
        DWORD type;
        // Raw bytes allow broken text. The name with a terminator inside is built with its length
        // of 8, since a literal would end at the zero, and only "gc1" may come back.
        std::vector<std::uint8_t> data;
        std::wstring server;  // the answer, or empty when it fails
        std::string text;     // the failure up to ", File: "
    } const cases[] = {
        {"gcName missing", L"gcName", 0, {}, L"",
         "RegQueryValueEx error: The system cannot find the file specified., Code: 2"},
        {"gcPort missing", L"gcPort", 0, {}, L"",
         "RegQueryValueEx error: The system cannot find the file specified., Code: 2"},
        {"gcSSLPort missing", L"gcSSLPort", 0, {}, L"",
         "RegQueryValueEx error: The system cannot find the file specified., Code: 2"},
        {"gcName not text", L"gcName", REG_DWORD, gc_dword(7), L"", "RegQueryValueEx error: The data is invalid., Code: 13"},
        {"gcName longer than its buffer", L"gcName", REG_SZ, gc_text(full), L"",
         "RegQueryValueEx error: More data is available., Code: 234"},
        // 520 bytes without a terminator: the characters stored, no more.
        {"gcName filling its buffer unterminated", L"gcName", REG_SZ, gc_text(full, false), full, ""},
        {"gcName with a terminator inside", L"gcName", REG_SZ, gc_text(std::wstring(L"gc1\0junk", 8)), L"gc1", ""},
        {"gcName of one odd byte", L"gcName", REG_SZ, {0x41}, L"", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Writes three good values first, so that the one changed below is the sole cause of the
        // result.
        Store(L"gc.store.example", 50389, 50636);
        if (c.type == 0) {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, KEY_WRITE, &key), ERROR_SUCCESS);
            EXPECT_EQ(RegDeleteValueW(key, c.name), ERROR_SUCCESS);
            RegCloseKey(key);
        } else {
            gc_set_value(kStoreKey, c.name, c.type, c.data);
        }
        ldap_test::LdapTraceRecorder traces;
        // The failure text decides which way a case goes, not the server name: a value of one odd
        // byte succeeds with an empty name.
        if (c.text.empty()) {
            GcServerInfo const found = LdapHelper::get_GC_server(false);
            EXPECT_EQ(found.Server, c.server);
            EXPECT_EQ(found.DomainDN, L"Vantorel-GC");
        } else {
            std::string const what = gc_failure([] { LdapHelper::get_GC_server(false); });
            EXPECT_EQ(what.substr(0, what.find(", File: ")), c.text);
            // A single line means the lookup ended at the bad value and did not go on to ask the
            // domain.
            EXPECT_EQ(traces.Lines().size(), 1u);
            EXPECT_EQ(traces.Lines().front().rfind(L"get_GC_server::RegQueryValueEx: ", 0), 0u);
        }
        EXPECT_EQ(m_refusing.Connections(), 0);
        TearDown();
    }
}

TEST_F(GcServer, TheLocatorsAnswerLosesExactlyTwoCharacters)
{
    LdapHelper::CAdDomainService service;
    // The configured name must come back unchanged. Stripping all leading backslashes would spoil
    // the second case, and cutting without the locator's own prefix would leave nothing of "x".
    struct Case {
        wchar_t const* configured;
        wchar_t const* first;
    } const cases[] = {
        {L"ready.dom.example", L"ready.dom.example"},
        {L"\\\\ready.dom.example", L"\\\\ready.dom.example"},
        {L"x", L"x"},
    };
    for (Case const& c : cases) {
        Locate(c.configured);
        for (bool force : {false, true}) {
            // An empty domain name stands for the domain the machine has joined, so it gives the
            // same answer as the full name.
            EXPECT_EQ(service.GetFirstDc(L"", force), c.first);
            EXPECT_EQ(service.GetFirstDc(L"dom.example", force), c.first);
        }
    }
}

TEST(GcServerText, ErrorTextsEndWithoutLineBreaks)
{
    struct Case {
        DWORD code;
        char const* context;
        std::string text;
    } const cases[] = {
        {2, "RegOpenKeyEx error", "RegOpenKeyEx error: The system cannot find the file specified."},
        {1168, "GetCurrentDomainName", "GetCurrentDomainName: Element not found."},
        {0, "x", "x: The operation completed successfully."},
        // A code the system has no text for.
        {0x3FFF, "DsBind error", "DsBind error: "},
    };
    // The full stop of the system's text stays and only the line break goes. Code 0 is treated
    // like any other, and an unknown code leaves the context with its colon and space.
    for (Case const& c : cases)
        EXPECT_EQ(LdapHelper::FormatErrorText(c.code, c.context), c.text);
}

TEST_F(GcServer, LongDomainNamesAreReadWhole)
{
    // 308 characters, more than a DNS name may have, so a read into a buffer sized for valid names
    // would fail or cut it short.
    std::wstring const long_name = std::wstring(300, L'd') + L".example";
    gc_set_text(kDomainKey, L"DnsName", long_name);
    EXPECT_EQ(LdapHelper::CAdDomainService().GetCurrentDomainName(), long_name);
}

} // namespace
