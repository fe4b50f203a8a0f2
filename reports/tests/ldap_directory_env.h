#pragma once
// The directory the directory layer's tests talk to: one private slapd for
// the test program, with the report schema and our controls plug-in,
// started and seeded when a test first asks for it. A fresh machine root maps
// the domain controller's name to it: port 389 to the local socket, 636 to
// its ldaps port, 3890 to its plain loopback port. Nothing binds port 389.

#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ldaphelper/session.h"
#include "ldaphelper/trace.h"
#include "slapd_server.h"

namespace ldap_test {

inline constexpr wchar_t kHost[] = L"dc1.dom.example";
inline constexpr std::uint32_t kPlainPort = 3890;
inline constexpr char kDomain[] = "DC=dom,DC=example";
inline constexpr wchar_t kDomainW[] = L"DC=dom,DC=example";
inline constexpr char kAlicePassword[] = "alice*secret";
// Identifier entries below OU=Uei, more than two pages.
inline constexpr int kUeiCount = 1200;

class LdapDirectoryEnv {
public:
    static LdapDirectoryEnv& Get();

    yarrick_test::SlapdServer& Server() { return *m_server; }
    // The seed's identifier entries as ldapsearch prints them (-LLL).
    std::string const& UeiLdif() const { return m_uei_ldif; }
    // ldapsearch over the local socket as the administrator, with extra
    // arguments (controls, -z ...); exit status in status.
    std::string Search(std::string const& arguments, int& status);

    LdapHelper::CGcServerInfo Server389() const;
    // A session with the caller's own logon (the local socket's identity).
    LdapHelper::session_ptr Open() const;
    // A simple bind as the fixture's administrator, who may write.
    LdapHelper::session_ptr OpenAdmin() const;
    void TearDown();

private:
    LdapDirectoryEnv();
    struct Machine;
    std::unique_ptr<Machine> m_machine;
    std::unique_ptr<yarrick_test::SlapdServer> m_server;
    std::string m_folder;
    std::string m_uei_ldif;
};

inline LdapDirectoryEnv& Env() { return LdapDirectoryEnv::Get(); }

// Keeps the layer's trace lines while it lives (the sink before comes back).
class LdapTraceRecorder : public LdapHelper::ITraceHandler {
public:
    LdapTraceRecorder();
    ~LdapTraceRecorder();
    void trace(bool error, wchar_t const* format, ...) override;
    std::vector<std::wstring> Lines();
    bool Has(std::wstring const& line);
    bool HasPrefix(std::wstring const& start);
    void Clear();

private:
    LdapHelper::ITraceHandler* m_previous;
    std::mutex m_mutex;
    std::vector<std::wstring> m_lines;
};

std::string Narrow(std::wstring const& text);
std::wstring Widen(std::string const& text);

} // namespace ldap_test
