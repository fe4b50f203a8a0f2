/*
 * Starts one slapd for the test process, seeds it from generated LDIF and writes the registry
 * values that lead directory sessions to it. The first Get() does all this: a temporary folder
 * receives a self-signed certificate and the seed, the server starts from them, and its URLs then
 * go under a fresh machine root. A gtest environment undoes it at the end of the run, the server
 * before the folder it uses. Sessions opened here go through those registry mappings, while Search
 * runs the ldapsearch program on the local socket. The trace recorder stands apart: it replaces
 * the layer's sink while it lives and gathers lines under a mutex.
 */
#include "ldap_directory_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ldaphelper/ldap_session.h"
#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

namespace ldap_test {

// The header only declares this type and so needs no platform include. The unique_ptr that owns it
// has to be destroyed where this definition is visible.
struct LdapDirectoryEnv::Machine {
    platform::ScopedMachineRoot root;
};

namespace {

bool g_ldap_env_started = false;

// Stops the server at the end of the program, when a test started it.
class LdapEnvironment : public ::testing::Environment {
public:
    void TearDown() override
    {
        // Get() would build the whole directory just to tear it down in a run where no test had
        // asked for it.
        if (g_ldap_env_started)
            LdapDirectoryEnv::Get().TearDown();
    }
};

::testing::Environment* const g_ldap_environment = ::testing::AddGlobalTestEnvironment(new LdapEnvironment);

void ldap_env_set_string(wchar_t const* path, wchar_t const* name, std::wstring const& value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("registry key not made");
    std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(value);
    // The UTF-16 terminator, which the size of a REG_SZ value includes: "DOM" is written as 8
    // bytes.
    data.push_back(0);
    data.push_back(0);
    LSTATUS const status = RegSetValueExW(key, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    // Closed before the status is examined, so that the throw below does not leak the key.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        throw std::runtime_error("registry value not written");
}

// The identifier entries, each as ldapsearch -LLL prints it back.
std::string ldap_env_uei_entries()
{
    std::ostringstream out;
    // Each number follows from the index, so a test can work out what an entry holds: Uei8 has
    // type 1 (8 % 7), flags 2 (8 % 3) and size 1032.
    for (int i = 0; i < kUeiCount; ++i) {
        out << "dn: CN=Uei" << i << ",OU=Uei," << kDomain << "\n"
            << "objectClass: dunmarrowVTUEI\n"
            << "cn: Uei" << i << "\n"
            << "objectCategory: dunmarrowVTUEI\n"
            << "dunmarrowVTUEIId: id-" << i << "\n"
            << "dunmarrowVTUEIType: " << (i % 7) << "\n"
            << "dunmarrowVTUEIFlags: " << (i % 3) << "\n"
            << "dunmarrowVTUEISize: " << (1024 + i) << "\n"
            << "dunmarrowVTUEIUserSID:: AQUAAAAAAAUVAAAA" << "\n\n";
    }
    return out.str();
}

// Parents come before their children, since an entry cannot be added below one that does not exist
// yet. The computer entry carries the uid of the running test process.
std::string ldap_env_seed(std::string const& uei)
{
    std::ostringstream out;
    out << "dn: " << kDomain << "\nobjectClass: domainDNS\ndc: dom\n\n";
    out << "dn: CN=THISPC," << kDomain << "\nobjectClass: computer\nobjectClass: yrkPeer\ncn: THISPC\n"
        << "sAMAccountName: THISPC$\nyrkHostUid: " << ::getuid() << "\n\n";
    out << "dn: CN=Alice," << kDomain << "\nobjectClass: user\ncn: Alice\nsAMAccountName: alice\n"
        << "userPassword: " << kAlicePassword << "\n\n";
    out << "dn: OU=Uei," << kDomain << "\nobjectClass: organizationalUnit\nou: Uei\n\n";
    out << uei;
    out << "dn: OU=Work," << kDomain << "\nobjectClass: organizationalUnit\nou: Work\n\n";
    out << "dn: OU=Sync," << kDomain << "\nobjectClass: organizationalUnit\nou: Sync\n\n";
    for (int i = 1; i <= 3; ++i)
        out << "dn: CN=S" << i << ",OU=Sync," << kDomain << "\nobjectClass: container\ncn: S" << i
            << "\ndescription: before\n\n";
    // Values that filters must escape, and one that differs from the
    // asterisk's only where the asterisk is.
    out << "dn: OU=Filters," << kDomain << "\nobjectClass: organizationalUnit\nou: Filters\n\n";
    // Base64 of: a*b, aXYb, (x), back\slash, Ёлка, eq=u&al|s!~, x, and "nul" NUL "byte".
    char const* const values[] = {
        "YSpi",
        "YVhZYg==",
        "KHgp",
        "YmFja1xzbGFzaA==",
        "0IHQu9C60LA=",
        "ZXE9dSZhbHxzIX4=",
        "eA==",
        "bnVsAGJ5dGU="};
    int n = 0;
    for (char const* value : values) {
        // The double colon marks a base64 value, which lets a NUL byte and non-ASCII text stand in
        // the LDIF. The entries are F0 to F7 in the order of the list.
        out << "dn: CN=F" << n << ",OU=Filters," << kDomain << "\nobjectClass: container\ncn: F" << n
            << "\ndescription:: " << value << "\n\n";
        ++n;
    }
    return out.str();
}

} // namespace

// Keeps the low byte of each character, so the text survives only when it is plain ASCII or
// single-byte data.
std::string Narrow(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text)
        out.push_back(static_cast<char>(c));
    return out;
}

// Turns each byte into one character without decoding UTF-8, so it suits ASCII such as URLs and
// distinguished names.
std::wstring Widen(std::string const& text) { return std::wstring(text.begin(), text.end()); }

LdapDirectoryEnv& LdapDirectoryEnv::Get()
{
    static LdapDirectoryEnv env;
    // Raised after construction: if the constructor throws, the flag stays down, teardown leaves
    // the directory alone and the next call tries to construct it again.
    g_ldap_env_started = true;
    return env;
}

LdapDirectoryEnv::LdapDirectoryEnv() : m_machine(std::make_unique<Machine>())
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ldh.XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_folder = pattern;
    int status = 0;
    std::string const made = yarrick_test::RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
            yarrick_test::Quote(m_folder + "/key.pem") + " -out " + yarrick_test::Quote(m_folder + "/cert.pem") +
            " 2>&1",
        status);
    if (status != 0)
        throw std::runtime_error("openssl failed: " + made);
    ::setenv("LDAPTLS_CACERT", (m_folder + "/cert.pem").c_str(), 1);

    m_uei_ldif = ldap_env_uei_entries();
    std::string const seed = m_folder + "/seed.ldif";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the server reads it.
    std::ofstream(seed) << ldap_env_seed(m_uei_ldif);
    m_server = std::make_unique<yarrick_test::SlapdServer>(
        kDomain, std::map<std::string, std::string>{{"domain", seed}}, m_folder + "/cert.pem", m_folder + "/key.pem",
        std::vector<std::string>{"--domain-controller", VELIX_DC_PLUGIN});

    // This computer is a member of the domain whose controller the server is.
    ldap_env_set_string(L"SOFTWARE\\Velix\\Platform\\Domain", L"Name", L"DOM");
    ldap_env_set_string(L"SOFTWARE\\Velix\\Platform\\Domain", L"DnsName", L"dom.example");
    ldap_env_set_string(L"SOFTWARE\\Velix\\Platform\\Domain", L"DomainController", kHost);
    wchar_t const endpoints[] = L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints";
    // Value names have the form host:port, here dc1.dom.example:389, and the data is the URL to
    // connect to instead.
    ldap_env_set_string(endpoints, (std::wstring(kHost) + L":389").c_str(), Widen(m_server->Ldapi()));
    ldap_env_set_string(endpoints, (std::wstring(kHost) + L":636").c_str(), Widen(m_server->Ldaps()));
    ldap_env_set_string(endpoints, (std::wstring(kHost) + L":" + std::to_wstring(kPlainPort)).c_str(),
                        Widen(m_server->Ldap()));
}

void LdapDirectoryEnv::TearDown()
{
    // The server goes first because its certificate and key lie in the folder removed next.
    // Afterwards Server() would dereference an empty pointer, so nothing may use the directory any
    // more.
    m_server.reset();
    int status = 0;
    yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(m_folder), status);
    m_machine.reset();
}

std::string LdapDirectoryEnv::Search(std::string const& arguments, int& status)
{
    // The extra arguments enter the command line unquoted, so one string can hold several options
    // and callers quote their own values. Error output is merged into the returned text.
    return yarrick_test::RunCommand("ldapsearch -LLL -o ldif-wrap=no -x -H " + yarrick_test::Quote(m_server->Ldapi()) +
                                        " -D " + yarrick_test::Quote(m_server->Value("ADMIN_DN")) + " -y " +
                                        yarrick_test::Quote(m_server->Value("ADMIN_PW_FILE")) + " " + arguments +
                                        " 2>&1",
                                    status);
}

LdapHelper::CGcServerInfo LdapDirectoryEnv::Server389() const
{
    LdapHelper::CGcServerInfo server;
    server.name = kHost;
    server.port = 389;
    server.ssl_port = 636;
    return server;
}

LdapHelper::session_ptr LdapDirectoryEnv::Open() const
{
    return std::make_shared<LdapHelper::LdapSession>(Server389(), false, nullptr, nullptr, 0xFFFFFFFF, false);
}

LdapHelper::session_ptr LdapDirectoryEnv::OpenAdmin() const
{
    // getline takes the first line without its line break, which would otherwise become part of
    // the password.
    std::ifstream in(m_server->Value("ADMIN_PW_FILE"));
    std::string password;
    std::getline(in, password);
    return std::make_shared<LdapHelper::LdapSession>(Server389(), false, Widen(m_server->Value("ADMIN_DN")).c_str(),
                                                     Widen(password).c_str(), 0xFFFFFFFF, true);
}

LdapTraceRecorder::LdapTraceRecorder() : m_previous(LdapHelper::trace_handler.load())
{
    // The previous sink was saved by the initializer list before this replaces it. Nested
    // recorders must therefore end in reverse order, or a dead one would be put back.
    LdapHelper::set_trace_handler(this);
}

LdapTraceRecorder::~LdapTraceRecorder() { LdapHelper::set_trace_handler(m_previous); }

void LdapTraceRecorder::trace(bool, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    auto line = LdapHelper::trace_line(format, args);
    va_end(args);
    if (!line)
        return;
    std::lock_guard<std::mutex> hold(m_mutex);
    // Kept without the frame, as the tests compare the texts.
    std::wstring text = *line;
    // The frame is "[LdapHelper] " in front, 13 characters, and a carriage return and line feed
    // behind.
    text.erase(0, 13);
    text.erase(text.size() - 2);
    m_lines.push_back(text);
}

std::vector<std::wstring> LdapTraceRecorder::Lines()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines;
}

bool LdapTraceRecorder::Has(std::wstring const& line)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    for (std::wstring const& kept : m_lines)
        if (kept == line)
            return true;
    return false;
}

bool LdapTraceRecorder::HasPrefix(std::wstring const& start)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    // Searching backwards from position 0 can match only at the start of the line, so the rest is
    // not scanned.
    for (std::wstring const& kept : m_lines)
        if (kept.rfind(start, 0) == 0)
            return true;
    return false;
}

void LdapTraceRecorder::Clear()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.clear();
}

} // namespace ldap_test
