// Binding and SID translation against a private slapd (scripts/slapd-fixture)
// that answers as a domain controller, reached over its local socket.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/ds_controllers.h"
#include "platform/ds_names.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace {

constexpr char kDomain[] = "DC=names,DC=test";
constexpr wchar_t kController[] = L"dc1.names.test";
constexpr wchar_t kDownController[] = L"down.names.test";

std::string Quote(std::string const& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Run(std::string const& command, int& status)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed: " + command);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int const rc = ::pclose(p);
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// The binary form of "S-1-5-21-<subs>": revision 1, authority 5, the
// sub-authorities little-endian.
std::string SidBytes(std::vector<std::uint32_t> const& subs)
{
    std::string out;
    out.push_back(1);
    out.push_back(static_cast<char>(subs.size() + 1));
    out.append(std::string("\0\0\0\0\0\x05", 6));
    std::vector<std::uint32_t> all{21};
    all.insert(all.end(), subs.begin(), subs.end());
    for (std::uint32_t s : all)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((s >> (8 * i)) & 0xFF));
    return out;
}

std::string Base64(std::string const& bytes)
{
    static char const table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t const v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                                std::uint8_t(bytes[i + 2]);
        for (int k = 3; k >= 0; --k)
            out.push_back(table[(v >> (6 * k)) & 0x3F]);
    }
    std::size_t const left = bytes.size() - i;
    if (left > 0) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        if (left == 2)
            v |= std::uint8_t(bytes[i + 1]) << 8;
        out.push_back(table[(v >> 18) & 0x3F]);
        out.push_back(table[(v >> 12) & 0x3F]);
        out.push_back(left == 2 ? table[(v >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

void MapEndpoint(std::wstring const& name, std::string const& url)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints", 0, nullptr, 0,
                        KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("the endpoint map cannot be written");
    std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(std::wstring(url.begin(), url.end()));
    data.push_back(0);
    data.push_back(0);
    LONG const set = RegSetValueExW(key, name.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    if (set != ERROR_SUCCESS)
        throw std::runtime_error("the endpoint map cannot be written");
}

std::string Computer(std::string const& cn, std::string const& sid)
{
    return "dn: CN=" + cn + ",CN=Computers," + kDomain + "\nobjectClass: computer\ncn: " + cn +
           "\nsAMAccountName: " + cn + "$\nobjectSid:: " + Base64(sid) + "\n\n";
}

// One slapd for the program, started when a test first needs it; the machine
// root maps the controllers' names.
class NamesDirectory {
public:
    static NamesDirectory& Get()
    {
        static NamesDirectory directory;
        return directory;
    }

    NamesDirectory(NamesDirectory const&) = delete;
    NamesDirectory& operator=(NamesDirectory const&) = delete;

    ~NamesDirectory()
    {
        int status = 0;
        Run(std::string(VELIX_SLAPD_FIXTURE) + " stop " + Quote(m_root) + " 2>&1", status);
    }

private:
    NamesDirectory()
    {
        m_machine = std::make_unique<platform::ScopedMachineRoot>();
        char pattern[] = "/tmp/dsn.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        m_root = pattern;
        std::ostringstream seed;
        seed << "dn: " << kDomain << "\nobjectClass: domainDNS\ndc: names\n\n";
        seed << "dn: CN=Computers," << kDomain << "\nobjectClass: container\ncn: Computers\n\n";
        // The account the local socket's peer acts as.
        seed << "dn: CN=DC1," << kDomain << "\nobjectClass: computer\nobjectClass: yrkPeer\ncn: DC1\n"
             << "sAMAccountName: DC1$\nyrkHostUid: " << ::getuid() << "\n\n";
        seed << Computer("WS1", SidBytes({11, 22, 33, 1104}));
        seed << Computer("WS2", SidBytes({11, 22, 33, 1105}));
        // Two entries that claim one SID.
        seed << Computer("TWINA", SidBytes({11, 22, 33, 1200}));
        seed << Computer("TWINB", SidBytes({11, 22, 33, 1200}));
        std::string const ldif = m_root + ".ldif";
        std::ofstream(ldif) << seed.str();
        int status = 0;
        std::string const output =
            Run(std::string(VELIX_SLAPD_FIXTURE) + " start " + Quote(m_root) + " --domain " + Quote(kDomain) +
                    " --seed domain=" + Quote(ldif) + " --local --domain-controller " + Quote(VELIX_DC_PLUGIN) +
                    " 2>&1",
                status);
        ::unlink(ldif.c_str());
        if (status != 0) {
            Run("rm -rf " + Quote(m_root), status);
            throw std::runtime_error("slapd-fixture start failed: " + output);
        }
        try {
            Configure(output);
        } catch (...) {
            Run(std::string(VELIX_SLAPD_FIXTURE) + " stop " + Quote(m_root) + " 2>&1", status);
            throw;
        }
    }

    void Configure(std::string const& output)
    {
        std::istringstream in(output);
        std::string line;
        std::string ldapi;
        while (std::getline(in, line))
            if (line.rfind("LDAPI=", 0) == 0)
                ldapi = line.substr(6);
        MapEndpoint(std::wstring(kController) + L":389", ldapi);
        // The controller DsGetDcNameW names for the joined domain.
        MapEndpoint(L"dc.names.test:389", ldapi);
        // A controller whose socket nobody listens on.
        std::string dead = "ldapi://";
        for (char c : m_root + "/none")
            dead += c == '/' ? std::string("%2F") : std::string(1, c);
        MapEndpoint(std::wstring(kDownController) + L":389", dead);
        if (platform::JoinDomain(L"NAMES", L"names.test") != ERROR_SUCCESS)
            throw std::runtime_error("the domain cannot be joined");
        // The controllers in the configuration, added once the fixture has
        // made its naming context.
        std::string const sites = m_root + ".sites.ldif";
        std::ofstream(sites) << Sites();
        int status = 0;
        std::string const seeded = Run(std::string(VELIX_SLAPD_FIXTURE) + " seed " + Quote(m_root) + " domain " +
                                           Quote(sites) + " 2>&1",
                                       status);
        ::unlink(sites.c_str());
        if (status != 0)
            throw std::runtime_error("the controllers cannot be added: " + seeded);
    }

    static std::string Sites()
    {
        std::string const configuration = std::string("CN=Configuration,") + kDomain;
        std::string const sites = "CN=Sites," + configuration;
        std::ostringstream out;
        out << "dn: " << sites << "\nobjectClass: container\ncn: Sites\n\n";
        for (char const* site : {"Default-First-Site-Name", "Branch"}) {
            out << "dn: CN=" << site << "," << sites << "\nobjectClass: container\ncn: " << site << "\n\n";
            out << "dn: CN=Servers,CN=" << site << "," << sites << "\nobjectClass: container\ncn: Servers\n\n";
        }
        struct Server {
            char const* cn;
            char const* site;
            char const* dns;     // null: none
            char const* options; // null: no NTDS Settings; "": settings without options
        } const servers[] = {
            {"DC", "Default-First-Site-Name", "dc.names.test", "1"},
            {"DC2", "Branch", "dc2.names.test", "0"},
            {"NOTDC", "Branch", "notdc.names.test", nullptr},
            {"DC3", "Default-First-Site-Name", "dc3.names.test", "5"},
            {"DC4", "Branch", nullptr, ""},
        };
        for (Server const& server : servers) {
            std::string const dn = std::string("CN=") + server.cn + ",CN=Servers,CN=" + server.site + "," + sites;
            out << "dn: " << dn << "\nobjectClass: server\ncn: " << server.cn << "\n";
            if (server.dns)
                out << "dNSHostName: " << server.dns << "\nserverReference: CN=" << server.cn << ",CN=Computers,"
                    << kDomain << "\n";
            out << "\n";
            if (server.options) {
                out << "dn: CN=NTDS Settings," << dn << "\nobjectClass: nTDSDSA\ncn: NTDS Settings\n";
                if (*server.options)
                    out << "options: " << server.options << "\n";
                out << "\n";
            }
        }
        return out.str();
    }

    std::unique_ptr<platform::ScopedMachineRoot> m_machine;
    std::string m_root;
};

class DsNamesTest : public ::testing::Test {
protected:
    void SetUp() override { NamesDirectory::Get(); }
};

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

struct Bound {
    HANDLE h = nullptr;
    ~Bound()
    {
        if (h)
            DsUnBindW(&h);
    }
};

struct CrackCase {
    wchar_t const* name;
    DWORD status;
    wchar_t const* dn; // null when nothing is found
};

TEST_F(DsNamesTest, SidsTranslateToDistinguishedNames)
{
    Bound b;
    ASSERT_EQ(DsBindW(L"\\\\dc1.names.test", nullptr, &b.h), ERROR_SUCCESS);
    ASSERT_NE(b.h, nullptr);

    CrackCase const cases[] = {
        {L"S-1-5-21-11-22-33-1104", DS_NAME_NO_ERROR, L"CN=WS1,CN=Computers,DC=names,DC=test"},
        {L"s-1-5-21-11-22-33-1105", DS_NAME_NO_ERROR, L"CN=WS2,CN=Computers,DC=names,DC=test"},
        {L"S-1-5-21-11-22-33-9999", DS_NAME_ERROR_NOT_FOUND, nullptr},
        // A prefix of a known SID is another SID.
        {L"S-1-5-21-11-22-33", DS_NAME_ERROR_NOT_FOUND, nullptr},
        {L"S-1-5-21-11-22-33-1200", DS_NAME_ERROR_NOT_UNIQUE, nullptr},
        {L"WS1", DS_NAME_ERROR_NOT_FOUND, nullptr},
        // Filter syntax in the name is never passed through.
        {L"*", DS_NAME_ERROR_NOT_FOUND, nullptr},
        {L"", DS_NAME_ERROR_NOT_FOUND, nullptr},
        {nullptr, DS_NAME_ERROR_NOT_FOUND, nullptr},
    };
    std::vector<wchar_t const*> names;
    for (CrackCase const& c : cases)
        names.push_back(c.name);
    DS_NAME_RESULTW* result = nullptr;
    ASSERT_EQ(DsCrackNamesW(b.h, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_FQDN_1779_NAME,
                            static_cast<DWORD>(names.size()), names.data(), &result),
              ERROR_SUCCESS);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->cItems, names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        DS_NAME_RESULT_ITEMW const& item = result->rItems[i];
        EXPECT_EQ(item.status, cases[i].status);
        if (cases[i].dn) {
            ASSERT_NE(item.pName, nullptr);
            // The directory may give the attribute types in either case.
            EXPECT_EQ(Lower(item.pName), Lower(cases[i].dn));
            ASSERT_NE(item.pDomain, nullptr);
            EXPECT_EQ(std::wstring(item.pDomain), L"names.test");
        } else {
            EXPECT_EQ(item.pName, nullptr);
            EXPECT_EQ(item.pDomain, nullptr);
        }
    }
    DsFreeNameResultW(result);
    DsFreeNameResultW(nullptr);
}

TEST_F(DsNamesTest, BindFindsTheDomainsControllerWhenNoneIsNamed)
{
    for (wchar_t const* domain : {static_cast<wchar_t const*>(nullptr), L"", L"names.test", L"NAMES"}) {
        Bound b;
        ASSERT_EQ(DsBindW(nullptr, domain, &b.h), ERROR_SUCCESS);
        wchar_t const* names[] = {L"S-1-5-21-11-22-33-1104"};
        DS_NAME_RESULTW* result = nullptr;
        ASSERT_EQ(DsCrackNamesW(b.h, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_FQDN_1779_NAME, 1, names,
                                &result),
                  ERROR_SUCCESS);
        ASSERT_EQ(result->cItems, 1u);
        EXPECT_EQ(result->rItems[0].status, static_cast<DWORD>(DS_NAME_NO_ERROR));
        DsFreeNameResultW(result);
    }
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(DsBindW(nullptr, L"other.test", &h), ERROR_NO_SUCH_DOMAIN);
    EXPECT_EQ(h, nullptr);
}

TEST_F(DsNamesTest, FailuresAreReportedAndLeaveNothingBound)
{
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(DsBindW(kDownController, nullptr, &h), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(DsBindW(kController, nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    Bound b;
    ASSERT_EQ(DsBindW(kController, nullptr, &b.h), ERROR_SUCCESS);
    wchar_t const* names[] = {L"S-1-5-21-11-22-33-1104"};
    DS_NAME_RESULTW* result = reinterpret_cast<DS_NAME_RESULTW*>(1);
    // Only SIDs to distinguished names are translated.
    EXPECT_EQ(DsCrackNamesW(b.h, DS_NAME_NO_FLAGS, DS_NT4_ACCOUNT_NAME, DS_FQDN_1779_NAME, 1, names, &result),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(DsCrackNamesW(b.h, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_NT4_ACCOUNT_NAME, 1, names,
                            &result),
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(DsCrackNamesW(b.h, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_FQDN_1779_NAME, 1, nullptr,
                            &result),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DsCrackNamesW(b.h, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_FQDN_1779_NAME, 1, names,
                            nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A released handle, or one never given, is refused rather than followed.
    HANDLE released = nullptr;
    ASSERT_EQ(DsBindW(kController, nullptr, &released), ERROR_SUCCESS);
    HANDLE const stale = released;
    ASSERT_EQ(DsUnBindW(&released), ERROR_SUCCESS);
    EXPECT_EQ(released, nullptr);
    HANDLE again = stale;
    EXPECT_EQ(DsUnBindW(&again), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DsCrackNamesW(stale, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_FQDN_1779_NAME, 1, names,
                            &result),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    int local = 0;
    EXPECT_EQ(DsCrackNamesW(&local, DS_NAME_NO_FLAGS, DS_SID_OR_SID_HISTORY_NAME, DS_FQDN_1779_NAME, 1, names,
                            &result),
              static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DsUnBindW(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

struct ControllerCase {
    wchar_t const* netbios;
    wchar_t const* dns; // null when the directory holds none
    wchar_t const* site;
    BOOL gc;
    BOOL pdc;
};

std::wstring Text(wchar_t const* text) { return text ? std::wstring(text) : std::wstring(L"(null)"); }

TEST_F(DsNamesTest, ControllersComeFromTheConfigurationWithTheirGlobalCatalogFlag)
{
    Bound b;
    ASSERT_EQ(DsBindW(kController, nullptr, &b.h), ERROR_SUCCESS);
    // A server without NTDS Settings is no controller; bit 1 of the
    // settings' options alone makes a global catalog. The order is the
    // directory's (slapd walks the tree by name).
    ControllerCase const expected[] = {
        {L"DC2", L"dc2.names.test", L"Branch", FALSE, FALSE},
        {L"DC4", nullptr, L"Branch", FALSE, FALSE},
        {L"DC", L"dc.names.test", L"Default-First-Site-Name", TRUE, TRUE},
        {L"DC3", L"dc3.names.test", L"Default-First-Site-Name", TRUE, FALSE},
    };
    for (wchar_t const* domain : {L"names.test", L"NAMES.TEST", L"NAMES"}) {
        DWORD count = 0;
        void* block = nullptr;
        ASSERT_EQ(DsGetDomainControllerInfoW(b.h, domain, 3, &count, &block), ERROR_SUCCESS) << Text(domain);
        ASSERT_EQ(count, std::size(expected));
        auto const* rows = static_cast<DS_DOMAIN_CONTROLLER_INFO_3W const*>(block);
        for (std::size_t i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            ControllerCase const& c = expected[i];
            DS_DOMAIN_CONTROLLER_INFO_3W const& row = rows[i];
            EXPECT_EQ(Text(row.NetbiosName), c.netbios);
            EXPECT_EQ(Text(row.DnsHostName), Text(c.dns));
            EXPECT_EQ(Text(row.SiteName), c.site);
            EXPECT_EQ(row.fIsGc, c.gc);
            EXPECT_EQ(row.fIsPdc, c.pdc);
            EXPECT_EQ(row.fDsEnabled, TRUE);
            std::wstring const server = L"cn=" + Lower(c.netbios) + L",cn=servers,cn=" + Lower(c.site) +
                                        L",cn=sites,cn=configuration,dc=names,dc=test";
            EXPECT_EQ(Lower(Text(row.ServerObjectName)), server);
            EXPECT_EQ(Lower(Text(row.NtdsDsaObjectName)), L"cn=ntds settings," + server);
            EXPECT_EQ(Lower(Text(row.SiteObjectName)), server.substr(server.find(L",cn=servers,") + 12));
            if (c.dns)
                EXPECT_EQ(Lower(Text(row.ComputerObjectName)),
                          L"cn=" + Lower(c.netbios) + L",cn=computers,dc=names,dc=test");
            else
                EXPECT_EQ(row.ComputerObjectName, nullptr);
        }
        DsFreeDomainControllerInfoW(3, count, block);
    }
    DsFreeDomainControllerInfoW(3, 0, nullptr);
}

TEST_F(DsNamesTest, ControllerInfoRefusesOtherDomainsLevelsAndHandles)
{
    Bound b;
    ASSERT_EQ(DsBindW(kController, nullptr, &b.h), ERROR_SUCCESS);
    struct Case {
        HANDLE h;
        wchar_t const* domain;
        DWORD level;
        DWORD error;
    };
    int local = 0;
    Case const cases[] = {
        {b.h, L"other.test", 3, ERROR_NO_SUCH_DOMAIN},
        {b.h, L"", 3, ERROR_NO_SUCH_DOMAIN},
        {b.h, L"names", 3, ERROR_SUCCESS},
        {b.h, L"names.test.", 3, ERROR_NO_SUCH_DOMAIN},
        {b.h, nullptr, 3, static_cast<DWORD>(ERROR_INVALID_PARAMETER)},
        {b.h, L"names.test", 1, static_cast<DWORD>(ERROR_NOT_SUPPORTED)},
        {b.h, L"names.test", 2, static_cast<DWORD>(ERROR_NOT_SUPPORTED)},
        {&local, L"names.test", 3, static_cast<DWORD>(ERROR_INVALID_HANDLE)},
        {nullptr, L"names.test", 3, static_cast<DWORD>(ERROR_INVALID_HANDLE)},
    };
    for (Case const& c : cases) {
        DWORD count = 7;
        void* block = reinterpret_cast<void*>(1);
        DWORD const rc = DsGetDomainControllerInfoW(c.h, c.domain, c.level, &count, &block);
        EXPECT_EQ(rc, c.error) << Text(c.domain) << " level " << c.level;
        if (rc == ERROR_SUCCESS) {
            EXPECT_EQ(count, 4u);
            DsFreeDomainControllerInfoW(3, count, block);
        } else {
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(block, nullptr);
        }
    }
    DWORD count = 0;
    EXPECT_EQ(DsGetDomainControllerInfoW(b.h, L"names.test", 3, &count, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
