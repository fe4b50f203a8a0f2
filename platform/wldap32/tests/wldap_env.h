#pragma once
// The directory the tests of the LDAP client talk to: one private slapd for
// the test program (scripts/slapd-fixture), started and seeded when a test
// first asks for it, with a fresh machine root whose endpoint map sends the
// domain controller's name to it: port 389 to the local socket, 3268 to the
// loopback port (plain TCP), 636 to its ldaps port (a certificate made for
// the run, which the client library is told to trust). Nothing binds port
// 389 itself. slapd traces what it reads (scripts/slapd-fixture --trace).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/scoped_machine_root.h"
#include "platform/winldap.h"

namespace wldap_test {

inline constexpr wchar_t kHost[] = L"dc1.wldap.test";
inline constexpr ULONG kTcpPort = 3268;
inline constexpr char kDomain[] = "DC=wldap,DC=test";
inline constexpr wchar_t kDomainW[] = L"DC=wldap,DC=test";
inline constexpr char kAlicePassword[] = "alice-secret";
// Entries below OU=Many, for the paged searches.
inline constexpr int kMany = 300;

std::string RunCommand(std::string const& command, int& status);
std::string Quote(std::string const& text);

class WldapEnv {
public:
    static WldapEnv& Get();

    std::string const& Root() const { return m_root; }
    std::string Value(std::string const& key) const;
    std::string AdminDn() const { return Value("ADMIN_DN"); }
    std::string AdminPassword() const;
    std::wstring AdminDnW() const;
    // ldapsearch over the local socket as the administrator (-LLL, no wrap).
    std::string Search(std::string const& base, std::string const& filter, std::string const& attrs,
                       std::string const& scope = "sub") const;
    // ldapmodify as the administrator.
    void Modify(std::string const& ldif) const;
    // slapd's trace (ROOT/slapd.log), from an offset LogSize() gave.
    std::size_t LogSize() const;
    std::string LogSince(std::size_t offset) const;

    ~WldapEnv();

private:
    WldapEnv();
    std::unique_ptr<platform::ScopedMachineRoot> m_machine;
    std::string m_root;
    std::string m_cert;
    std::string m_key;
    std::map<std::string, std::string> m_values;
};

// A handle to the domain controller's name and port, closed at the end.
struct Handle {
    LDAP* ld = nullptr;
    explicit Handle(LDAP* h) : ld(h) {}
    ~Handle()
    {
        if (ld)
            ldap_unbind(ld);
    }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
};

// Bound as the administrator through a simple bind to its DN.
std::unique_ptr<Handle> AdminHandle();
// Bound with the caller's own logon (the local socket's identity).
std::unique_ptr<Handle> LocalHandle();

// The DNs of the entries of a result.
std::vector<std::wstring> DnsOf(LDAP* ld, LDAPMessage* res);
std::string Narrow(std::wstring const& text);

} // namespace wldap_test
