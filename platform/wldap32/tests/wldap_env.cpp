/*
 * Builds the directory server that the LDAP tests share and gives them ways to reach it. The first
 * call of WldapEnv::Get() writes the seed entries, makes a certificate, starts the server through
 * an outside command and reads the settings that command prints into a map. Those settings fill
 * the endpoint map in the registry, which the client library needs before a handle to the test
 * host can connect. Search and Modify go around the library under test by running the command line
 * tools, so a test can prepare or check data independently. The handle helpers at the end go
 * through the library itself.
 */
#include "wldap_env.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace wldap_test {

// Makes one shell word of any text by putting it in single quotes. A quote inside closes the word,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(std::string const& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

// Runs the command through the shell and returns what it writes to standard output. Callers add
// 2>&1 where they want error messages in the text too. A command that fails is reported through
// status; an exception comes only when the pipe can't be opened.
std::string RunCommand(std::string const& command, int& status)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed: " + command);
    char buffer[4096];
    for (;;) {
        std::size_t const n = std::fread(buffer, 1, sizeof buffer, p);
        out.append(buffer, n);
        if (n > 0)
            continue;
        // A read that gives nothing may have been interrupted by a signal. The error flag is
        // cleared and the read repeated; otherwise the output would be cut short there.
        if (std::ferror(p) && errno == EINTR) {
            std::clearerr(p);
            continue;
        }
        break;
    }
    int const rc = ::pclose(p);
    // A command ended by a signal has no exit code and gives -1, which callers' tests for non-zero
    // treat as a failure.
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Cuts each character down to one byte, so it is meant for ASCII text such as the names in these
// tests.
std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

namespace {

// Writes the seed as LDIF, where an empty line ends each record. Parents come before their
// children, since an entry can't be added below one that doesn't exist: the domain first, and
// OU=Many before its items.
std::string EnvSeed()
{
    std::ostringstream out;
    out << "dn: " << kDomain << "\nobjectClass: domainDNS\ndc: wldap\n\n";
    // The entry carries the user id of the running test process, so the seed is made anew for each
    // run and can't be a fixed file.
    out << "dn: CN=DC1," << kDomain << "\nobjectClass: computer\nobjectClass: yrkPeer\ncn: DC1\n"
        << "sAMAccountName: DC1$\nyrkHostUid: " << ::getuid() << "\n\n";
    out << "dn: CN=Alice," << kDomain << "\nobjectClass: user\ncn: Alice\nsAMAccountName: alice\n"
        << "userPassword: " << kAlicePassword << "\n\n";
    // Two accounts of one name: a bind by that name finds no single one.
    out << "dn: CN=Twin1," << kDomain << "\nobjectClass: user\ncn: Twin1\nsAMAccountName: twin\n"
        << "userPassword: twin\n\n";
    out << "dn: CN=Twin2," << kDomain << "\nobjectClass: user\ncn: Twin2\nsAMAccountName: twin\n"
        << "userPassword: twin\n\n";
    out << "dn: OU=Many," << kDomain << "\nobjectClass: organizationalUnit\nou: Many\n\n";
    // Gives Item0 to Item299, each with a description of its own number.
    for (int i = 0; i < kMany; ++i)
        out << "dn: CN=Item" << i << ",OU=Many," << kDomain << "\nobjectClass: container\ncn: Item" << i
            << "\ndescription: item " << i << "\n\n";
    return out.str();
}

// Stores one "host:port" name with the URL it leads to, for example "dc1.wldap.test:389". The
// function returns void because the ASSERT macros leave it with a plain return.
void MapEndpoint(std::wstring const& name, std::string const& url)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // A registry string is kept as UTF-16LE bytes, so its terminator is two zero bytes.
    std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(std::wstring(url.begin(), url.end()));
    data.push_back(0);
    data.push_back(0);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

} // namespace

// The static is built on the first call and destroyed at the end of the program, so tests that
// don't need the server don't pay for it. If the constructor throws, the next call tries again.
WldapEnv& WldapEnv::Get()
{
    static WldapEnv env;
    return env;
}

// The machine root is made in the initialiser, before the MapEndpoint calls below write to the
// registry. As the first member it is also destroyed last, after the server has been stopped.
WldapEnv::WldapEnv() : m_machine(std::make_unique<platform::ScopedMachineRoot>())
{
    // An array and not a pointer to a literal, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/wld.XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    std::string const ldif = m_root + ".ldif";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // fixture reads it.
    std::ofstream(ldif) << EnvSeed();
    // A certificate for the ldaps port, which the client library trusts
    // (read once, before its first connection).
    m_cert = m_root + ".cert.pem";
    m_key = m_root + ".key.pem";
    int status = 0;
    std::string const made = RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
        "-keyout " + Quote(m_key) + " -out " + Quote(m_cert) + " 2>&1",
        status);
    if (status != 0)
        throw std::runtime_error("openssl req failed: " + made);
    ::setenv("LDAPTLS_CACERT", m_cert.c_str(), 1);
    std::string const output =
        RunCommand(std::string(VELIX_SLAPD_FIXTURE) + " start " + Quote(m_root) + " --domain " + Quote(kDomain) +
                       " --seed domain=" + Quote(ldif) + " --tls " + Quote(m_cert) + " " + Quote(m_key) +
                       " --domain-controller " + Quote(VELIX_DC_PLUGIN) + " --trace 2>&1",
                   status);
    ::unlink(ldif.c_str());
    // The destructor doesn't run for an object whose constructor throws, so the directory is
    // removed here. The fixture's output is kept apart from that command's and goes into the
    // exception.
    if (status != 0) {
        RunCommand("rm -rf " + Quote(m_root), status);
        throw std::runtime_error("slapd-fixture start failed: " + output);
    }
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first equals sign, so a value may contain more of them:
        // "ADMIN_DN=cn=x,dc=y" gives the key ADMIN_DN and the value "cn=x,dc=y". Lines without one
        // are messages and are skipped.
        std::size_t const eq = line.find('=');
        if (eq != std::string::npos)
            m_values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Must follow the loop above, since Value() gives an empty string for a key not read yet.
    MapEndpoint(std::wstring(kHost) + L":389", Value("LDAPI"));
    MapEndpoint(std::wstring(kHost) + L":" + std::to_wstring(kTcpPort), Value("LDAP"));
    MapEndpoint(std::wstring(kHost) + L":636", Value("LDAPS"));
}

WldapEnv::~WldapEnv()
{
    int status = 0;
    RunCommand(std::string(VELIX_SLAPD_FIXTURE) + " stop " + Quote(m_root), status);
    ::unlink(m_cert.c_str());
    ::unlink(m_key.c_str());
}

std::string WldapEnv::Value(std::string const& key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? std::string() : it->second;
}

// Opens the file at its end, so the position is its size. A log that doesn't exist yet counts as
// 0.
std::size_t WldapEnv::LogSize() const
{
    std::ifstream in(m_root + "/slapd.log", std::ios::binary | std::ios::ate);
    return in ? static_cast<std::size_t>(in.tellg()) : 0;
}

// Taking LogSize() before an operation and passing it here afterwards gives just the lines traced
// in between.
std::string WldapEnv::LogSince(std::size_t offset) const
{
    std::ifstream in(m_root + "/slapd.log", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string WldapEnv::AdminPassword() const
{
    std::ifstream in(Value("ADMIN_PW_FILE"));
    std::string pw;
    std::getline(in, pw);
    return pw;
}

std::wstring WldapEnv::AdminDnW() const
{
    std::string const dn = AdminDn();
    return std::wstring(dn.begin(), dn.end());
}

// attrs and scope go into the command unquoted, so "cn description" becomes two arguments; base
// and filter are quoted and stay whole.
std::string WldapEnv::Search(std::string const& base, std::string const& filter, std::string const& attrs,
                             std::string const& scope) const
{
    int status = 0;
    std::string out = RunCommand("ldapsearch -LLL -o ldif-wrap=no -x -H " + Quote(Value("LDAPI")) + " -D " +
                                     Quote(AdminDn()) + " -y " + Quote(Value("ADMIN_PW_FILE")) + " -s " + scope +
                                     " -b " + Quote(base) + " " + Quote(filter) + " " + attrs + " 2>&1",
                                 status);
    // Exit status 32 is accepted like 0 and the text returned, so a caller can look at the outcome
    // itself. Any other status throws.
    if (status != 0 && status != 32)
        throw std::runtime_error("ldapsearch failed: " + out);
    return out;
}

// The text passes through a file of one fixed name, so calls must not overlap. The file is removed
// before the status is checked, so a failed change leaves none behind.
void WldapEnv::Modify(std::string const& ldif) const
{
    std::string const file = m_root + ".modify.ldif";
    std::ofstream(file) << ldif;
    int status = 0;
    std::string const out = RunCommand("ldapmodify -x -H " + Quote(Value("LDAPI")) + " -D " + Quote(AdminDn()) +
                                           " -y " + Quote(Value("ADMIN_PW_FILE")) + " -f " + Quote(file) + " 2>&1",
                                       status);
    ::unlink(file.c_str());
    if (status != 0)
        throw std::runtime_error("ldapmodify failed: " + out);
}

std::unique_ptr<Handle> AdminHandle()
{
    WldapEnv& env = WldapEnv::Get();
    auto h = std::make_unique<Handle>(ldap_initW(kHost, LDAP_PORT));
    std::string const pw = env.AdminPassword();
    std::wstring const wpw(pw.begin(), pw.end());
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. The
    // handle is returned even if the bind failed, with the test already marked as failed.
    EXPECT_EQ(ldap_simple_bind_sW(h->ld, env.AdminDnW().c_str(), wpw.c_str()), LDAP_SUCCESS);
    return h;
}

std::unique_ptr<Handle> LocalHandle()
{
    // Called for its effect: the endpoint map must exist before the host name can be reached.
    WldapEnv::Get();
    auto h = std::make_unique<Handle>(ldap_initW(kHost, LDAP_PORT));
    EXPECT_EQ(ldap_bind_sW(h->ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_SUCCESS);
    return h;
}

std::vector<std::wstring> DnsOf(LDAP* ld, LDAPMessage* res)
{
    std::vector<std::wstring> out;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
        wchar_t* dn = ldap_get_dnW(ld, e);
        // An entry whose name can't be read becomes an empty string, so the list keeps one element
        // per entry. The text is copied before the library's string is freed.
        out.emplace_back(dn ? dn : L"");
        ldap_memfreeW(dn);
    }
    return out;
}

} // namespace wldap_test
