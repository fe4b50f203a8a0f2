#pragma once
// Connections to the directory server: one LDAP handle each, bound once when
// first used, and a small pool that lends a connection to one operation at a
// time. A failure of the server's side (gone, busy, unavailable, timed out)
// drops the connection and the operation runs once more on a new one; a second
// such failure raises CAdConnectionLostException. Other LDAP results are
// mapped to the framework's exceptions (MapLdapError).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qe/secure_buf.h"

typedef struct ldap LDAP;

namespace Yarrick2::detail {

// One entry of a search: its DN and its values by attribute name in lower case.
struct Entry {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attrs;

    // The first value, or null.
    std::string const* First(std::string const& name) const;
    std::string Text(std::string const& name) const;
    bool Has(std::string const& name) const { return First(name) != nullptr; }
};

// An LDAP result other than success, kept until it is mapped.
struct LdapFailure {
    int code;
    std::string message;
    std::string dn;
};

// Raises the framework's exception for an LDAP result.
[[noreturn]] void MapLdapError(LdapFailure const& failure);
// True for the results after which a new connection may help.
bool IsConnectionFailure(int code);

struct ConnectSettings {
    std::string url;
    bool tls = false;
    // Empty: SASL EXTERNAL. Else a simple bind as the entry whose
    // sAMAccountName this is.
    std::wstring user;
    // Set: a simple bind as this entry itself (user is not looked up), as
    // a partner's gateway account binds.
    std::string bindDn;
    qe::SecureBuf<wchar_t> password;
    int timeoutSeconds = 30;
};

// One change of a transaction. Modify values replace the attribute's
// (none: the attribute goes) unless op says otherwise.
struct Mod {
    int op; // LDAP_MOD_ADD, LDAP_MOD_DELETE, LDAP_MOD_REPLACE
    std::string attr;
    std::vector<std::string> values;
};
struct Change {
    enum Kind { Add, Modify, Delete } kind;
    std::string dn;
    std::vector<Mod> mods;
};

// Every operation on a closed connection (never opened, or dropped after a
// connection failure) raises LdapFailure as a lost connection.
class Connection {
public:
    explicit Connection(ConnectSettings const& settings);
    ~Connection();
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    // Raise LdapFailure.
    void Connect();
    bool Connected() const noexcept { return m_ld != nullptr; }
    bool TlsInUse() const;
    // The bound identity without its "dn:" prefix.
    std::string WhoAmI();
    // Paged search (500 entries a page) collecting every page.
    std::vector<Entry> Search(std::string const& base, int scope, std::string const& filter,
                              std::vector<std::string> const& attrs);
    // The entry at the DN, or none (an absent entry is no failure here).
    bool ReadEntry(std::string const& dn, std::vector<std::string> const& attrs, Entry& out);
    // Runs the changes as one transaction (RFC 5805): all of them land or
    // none. The server's result: 0 when the transaction committed, else the
    // code of the change that failed (message its text). A lost connection
    // raises LdapFailure as every operation does.
    int Transaction(std::vector<Change> const& changes, std::string& message);
    // One modify outside a transaction; its result code (a lost connection
    // raises LdapFailure).
    int Modify(std::string const& dn, std::vector<Mod> const& mods);
    // One delete outside a transaction; its result code.
    int Remove(std::string const& dn);

private:
    void Close() noexcept;
    // Raises LdapFailure (server down) when the handle is closed.
    void RequireOpen(std::string const& dn) const;
    [[noreturn]] void Fail(int code, std::string const& dn);
    std::string FindUserDn();

    ConnectSettings const& m_settings;
    LDAP* m_ld = nullptr;
};

class Pool {
public:
    explicit Pool(ConnectSettings settings, std::size_t maxIdle = 4);
    ~Pool();

    // Runs the operation on a connection of the pool, once more on a new
    // connection after a connection failure.
    void Run(std::function<void(Connection&)> const& operation);
    bool TlsInUse();

private:
    std::unique_ptr<Connection> Take();
    void Give(std::unique_ptr<Connection> connection);

    ConnectSettings m_settings;
    std::size_t m_maxIdle;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
};

} // namespace Yarrick2::detail
