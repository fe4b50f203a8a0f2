#include "ldap_client.h"

#include <ldap.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "names.h"
#include "platform/sigpipe_guard.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "text.h"
#include "yarrick/yarrick.h"

namespace Yarrick2 {

CAdConnectionLostException::CAdConnectionLostException(int ldapError, std::wstring const& message)
    : EGeneric({"TypeName", std::string("CAdConnectionLostException")},
               {"Text", L"The connection to the directory was lost: " + message}, {"LdapError", ldapError})
{
}

} // namespace Yarrick2

namespace Yarrick2::detail {

namespace {

constexpr int kPageSize = 500;

std::wstring Wide(std::string const& s) { return FromUtf8(s); }

// Wipes a plain copy of a secret when it goes.
struct PlainSecret {
    std::string bytes;
    ~PlainSecret() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

using SigpipeGuard = platform::SigpipeGuard;

} // namespace

std::string const* Entry::First(std::string const& name) const
{
    auto it = attrs.find(name);
    if (it == attrs.end() || it->second.empty())
        return nullptr;
    return &it->second.front();
}

std::string Entry::Text(std::string const& name) const
{
    std::string const* v = First(name);
    return v ? *v : std::string();
}

bool IsConnectionFailure(int code)
{
    return code == LDAP_SERVER_DOWN || code == LDAP_CONNECT_ERROR || code == LDAP_BUSY || code == LDAP_UNAVAILABLE ||
           code == LDAP_TIMEOUT || code == LDAP_TIMELIMIT_EXCEEDED;
}

void MapLdapError(LdapFailure const& f)
{
    std::wstring const message = Wide(f.message.empty() ? ldap_err2string(f.code) : f.message);
    std::wstring const dn = Wide(f.dn);
    if (IsConnectionFailure(f.code))
        throw CAdConnectionLostException(f.code, message);
    qe::Guard::NV const error{"LdapError", f.code};
    qe::Guard::NV const text{"LdapMessage", message};
    qe::Guard::NV const where{"DN", dn};
    switch (f.code) {
    case LDAP_NO_SUCH_OBJECT:
    case LDAP_ALREADY_EXISTS:
        qe::Guard::ThrowInvalidOperationException(L"Directory", message, error, text, where);
    case LDAP_INSUFFICIENT_ACCESS:
        qe::Guard::ThrowUnauthorizedAccessException(message, error, text, where);
    case LDAP_CONSTRAINT_VIOLATION:
    case LDAP_INVALID_SYNTAX:
    case LDAP_OBJECT_CLASS_VIOLATION:
        qe::Guard::ThrowArgumentException(dn, message, error, text, where);
    default:
        throw EGeneric({"TypeName", std::string(qe::Guard::TypeName_VelixException)}, {"Text", message}, error, text, where);
    }
}

Connection::Connection(ConnectSettings const& settings) : m_settings(settings) {}

Connection::~Connection() { Close(); }

void Connection::Close() noexcept
{
    if (m_ld) {
        SigpipeGuard const quiet;
        ldap_unbind_ext_s(m_ld, nullptr, nullptr);
        m_ld = nullptr;
    }
}

void Connection::Fail(int code, std::string const& dn)
{
    std::string message;
    if (m_ld) {
        char* diag = nullptr;
        if (ldap_get_option(m_ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
            message = diag;
            ldap_memfree(diag);
        }
    }
    if (message.empty())
        message = ldap_err2string(code);
    if (IsConnectionFailure(code))
        Close();
    throw LdapFailure{code, message, dn};
}

bool Connection::TlsInUse() const { return m_ld && ldap_tls_inplace(m_ld) != 0; }

// libldap asserts on a null handle and ends the process; a connection that
// failed (or never opened) answers as a lost one, so that a caller's clean-up
// after a failure (giving a lease back) fails quietly instead.
void Connection::RequireOpen(std::string const& dn) const
{
    if (!m_ld)
        throw LdapFailure{LDAP_SERVER_DOWN, "The connection to the directory is closed", dn};
}

void Connection::Connect()
{
    Close();
    // libldap sets up its process-wide options on first use without a lock:
    // threads making their first handles at once race on them.
    static std::once_flag globalOptions;
    std::call_once(globalOptions, [] {
        int version = 0;
        ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    });
    LDAP* ld = nullptr;
    int rc = ldap_initialize(&ld, m_settings.url.c_str());
    if (rc != LDAP_SUCCESS)
        throw LdapFailure{rc, ldap_err2string(rc), {}};
    m_ld = ld;
    int const version = LDAP_VERSION3;
    ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(m_ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval timeout{m_settings.timeoutSeconds, 0};
    ldap_set_option(m_ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(m_ld, LDAP_OPT_TIMEOUT, &timeout);
    // The server's certificate and name are always checked.
    int const demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(m_ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);

    if (m_settings.user.empty() && m_settings.bindDn.empty()) {
        // The server takes the identity from the socket's peer; no
        // authorisation identity is asked for: the (empty) initial response
        // ends the exchange in one step.
        char empty[] = "";
        berval none{0, empty};
        rc = ldap_sasl_bind_s(m_ld, nullptr, "EXTERNAL", &none, nullptr, nullptr, nullptr);
        if (rc != LDAP_SUCCESS)
            Fail(rc, {});
        return;
    }

    std::string const dn = m_settings.bindDn.empty() ? FindUserDn() : m_settings.bindDn;
    PlainSecret secret;
    {
        qe::SecurePlainText<wchar_t> const plain = m_settings.password.GetPlainText();
        std::wstring wide = platform::FromUtf16(plain.UnitData(), plain.Units());
        secret.bytes.reserve(wide.size() * 4 + 1);
        secret.bytes = ToUtf8(wide);
        SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    }
    berval cred{static_cast<ber_len_t>(secret.bytes.size()), secret.bytes.data()};
    rc = ldap_sasl_bind_s(m_ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        Fail(rc, dn);
}

// The entry that carries the user's sAMAccountName ("DOMAIN\name" and
// "name@domain" name the same account), looked for in every naming context.
std::string Connection::FindUserDn()
{
    std::wstring name = m_settings.user;
    if (std::size_t const slash = name.find(L'\\'); slash != std::wstring::npos)
        name = name.substr(slash + 1);
    else if (std::size_t const at = name.find(L'@'); at != std::wstring::npos)
        name = name.substr(0, at);
    if (name.empty())
        qe::Guard::ThrowArgumentException(L"user", L"The user name is empty", QE_THROW_PLACE("Yarrick2::Connect"));
    std::vector<Entry> const root = Search("", LDAP_SCOPE_BASE, "(objectClass=*)", {"namingContexts"});
    std::string const filter = "(sAMAccountName=" + FilterValue(ToUtf8(name)) + ")";
    std::vector<std::string> found;
    if (!root.empty()) {
        auto it = root.front().attrs.find("namingcontexts");
        if (it != root.front().attrs.end())
            for (std::string const& context : it->second)
                for (Entry const& e : Search(context, LDAP_SCOPE_SUBTREE, filter, {"1.1"}))
                    found.push_back(e.dn);
    }
    if (found.size() != 1)
        throw LdapFailure{LDAP_INVALID_CREDENTIALS, found.empty() ? "No account of this name" : "The name is ambiguous",
                          {}};
    return found.front();
}

std::string Connection::WhoAmI()
{
    RequireOpen({});
    berval* id = nullptr;
    int const rc = ldap_whoami_s(m_ld, &id, nullptr, nullptr);
    if (rc != LDAP_SUCCESS)
        Fail(rc, {});
    std::string out = id && id->bv_val ? std::string(id->bv_val, id->bv_len) : std::string();
    ber_bvfree(id);
    if (out.rfind("dn:", 0) == 0)
        out.erase(0, 3);
    return out;
}

std::vector<Entry> Connection::Search(std::string const& base, int scope, std::string const& filter,
                                      std::vector<std::string> const& attrs)
{
    RequireOpen(base);
    std::vector<char*> attrPtrs;
    for (std::string const& a : attrs)
        attrPtrs.push_back(const_cast<char*>(a.c_str()));
    attrPtrs.push_back(nullptr);

    std::vector<Entry> out;
    berval* cookie = nullptr;
    struct CookieGuard {
        berval*& c;
        ~CookieGuard() { ber_bvfree(c); }
    } cookieGuard{cookie};
    do {
        LDAPControl* page = nullptr;
        int rc = ldap_create_page_control(m_ld, kPageSize, cookie, 0, &page);
        if (rc != LDAP_SUCCESS)
            Fail(rc, base);
        LDAPControl* serverControls[] = {page, nullptr};
        LDAPMessage* result = nullptr;
        timeval timeout{m_settings.timeoutSeconds, 0};
        rc = ldap_search_ext_s(m_ld, base.c_str(), scope, filter.c_str(), attrPtrs.data(), 0, serverControls, nullptr,
                               &timeout, LDAP_NO_LIMIT, &result);
        ldap_control_free(page);
        struct ResultGuard {
            LDAPMessage* m;
            ~ResultGuard() { ldap_msgfree(m); }
        } resultGuard{result};
        if (rc != LDAP_SUCCESS) {
            if (rc == LDAP_NO_SUCH_OBJECT && scope != LDAP_SCOPE_BASE)
                return out;
            Fail(rc, base);
        }
        for (LDAPMessage* m = ldap_first_entry(m_ld, result); m; m = ldap_next_entry(m_ld, m)) {
            Entry e;
            if (char* dn = ldap_get_dn(m_ld, m)) {
                e.dn = dn;
                ldap_memfree(dn);
            }
            BerElement* ber = nullptr;
            for (char* a = ldap_first_attribute(m_ld, m, &ber); a; a = ldap_next_attribute(m_ld, m, ber)) {
                std::string name(a);
                for (char& c : name)
                    c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                std::vector<std::string>& values = e.attrs[name];
                if (berval** vals = ldap_get_values_len(m_ld, m, a)) {
                    for (berval** v = vals; *v; ++v)
                        values.emplace_back((*v)->bv_val, (*v)->bv_len);
                    ldap_value_free_len(vals);
                }
                ldap_memfree(a);
            }
            if (ber)
                ber_free(ber, 0);
            out.push_back(std::move(e));
        }
        int code = 0;
        LDAPControl** controls = nullptr;
        rc = ldap_parse_result(m_ld, result, &code, nullptr, nullptr, nullptr, &controls, 0);
        if (rc != LDAP_SUCCESS)
            Fail(rc, base);
        ber_bvfree(cookie);
        cookie = nullptr;
        if (controls) {
            if (LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr)) {
                ber_int_t estimate = 0;
                berval next{0, nullptr};
                if (ldap_parse_pageresponse_control(m_ld, response, &estimate, &next) == LDAP_SUCCESS &&
                    next.bv_len > 0) {
                    cookie = ber_bvdup(&next);
                }
                ldap_memfree(next.bv_val);
            }
            ldap_controls_free(controls);
        }
    } while (cookie && cookie->bv_len > 0);
    return out;
}

bool Connection::ReadEntry(std::string const& dn, std::vector<std::string> const& attrs, Entry& out)
{
    try {
        std::vector<Entry> found = Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs);
        if (found.empty())
            return false;
        out = std::move(found.front());
        return true;
    } catch (LdapFailure const& f) {
        if (f.code == LDAP_NO_SUCH_OBJECT)
            return false;
        throw;
    }
}

namespace {

// The LDAPMod array of a change, pointing into the change's strings.
struct ModArray {
    explicit ModArray(std::vector<Mod> const& mods)
    {
        std::size_t total = 0;
        for (Mod const& m : mods)
            total += m.values.size();
        values.reserve(total);
        lists.reserve(mods.size());
        records.resize(mods.size());
        for (std::size_t i = 0; i < mods.size(); ++i) {
            std::vector<berval*> list;
            for (std::string const& v : mods[i].values) {
                values.push_back(berval{static_cast<ber_len_t>(v.size()), const_cast<char*>(v.data())});
                list.push_back(&values.back());
            }
            list.push_back(nullptr);
            lists.push_back(std::move(list));
            records[i].mod_op = mods[i].op | LDAP_MOD_BVALUES;
            records[i].mod_type = const_cast<char*>(mods[i].attr.c_str());
            records[i].mod_bvalues = lists.back().data();
        }
        for (LDAPMod& r : records)
            pointers.push_back(&r);
        pointers.push_back(nullptr);
    }
    std::vector<berval> values;
    std::vector<std::vector<berval*>> lists;
    std::vector<LDAPMod> records;
    std::vector<LDAPMod*> pointers;
};

} // namespace

int Connection::Transaction(std::vector<Change> const& changes, std::string& message)
{
    RequireOpen({});
    berval* txnid = nullptr;
    int rc = ldap_txn_start_s(m_ld, nullptr, nullptr, &txnid);
    if (rc != LDAP_SUCCESS)
        Fail(rc, {});
    struct IdGuard {
        berval* id;
        ~IdGuard() { ber_bvfree(id); }
    } idGuard{txnid};
    LDAPControl spec{};
    spec.ldctl_oid = const_cast<char*>(LDAP_CONTROL_TXN_SPEC);
    spec.ldctl_value = *txnid;
    spec.ldctl_iscritical = 1;
    LDAPControl* controls[] = {&spec, nullptr};

    for (Change const& change : changes) {
        ModArray mods(change.mods);
        switch (change.kind) {
        case Change::Add:
            rc = ldap_add_ext_s(m_ld, change.dn.c_str(), mods.pointers.data(), controls, nullptr);
            break;
        case Change::Modify:
            rc = ldap_modify_ext_s(m_ld, change.dn.c_str(), mods.pointers.data(), controls, nullptr);
            break;
        case Change::Delete:
            rc = ldap_delete_ext_s(m_ld, change.dn.c_str(), controls, nullptr);
            break;
        }
        // The server queues each change and says so; it is applied at the end.
        if (rc != LDAP_SUCCESS && rc != LDAP_TXN_SPECIFY_OKAY) {
            if (IsConnectionFailure(rc))
                Fail(rc, change.dn);
            int ignored = 0;
            ldap_txn_end_s(m_ld, 0, txnid, nullptr, nullptr, &ignored);
            message = ldap_err2string(rc);
            return rc;
        }
    }

    // The synchronous end reports a failed transaction as a decoding error of
    // the client; the server's own code is in the result.
    int msgid = 0;
    rc = ldap_txn_end(m_ld, 1, txnid, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS)
        Fail(rc, {});
    LDAPMessage* result = nullptr;
    timeval timeout{m_settings.timeoutSeconds, 0};
    rc = ldap_result(m_ld, msgid, LDAP_MSG_ALL, &timeout, &result);
    if (rc <= 0) {
        ldap_msgfree(result);
        Fail(rc == 0 ? LDAP_TIMEOUT : LDAP_SERVER_DOWN, {});
    }
    int code = 0;
    char* diag = nullptr;
    rc = ldap_parse_result(m_ld, result, &code, nullptr, &diag, nullptr, nullptr, 1);
    if (rc != LDAP_SUCCESS)
        Fail(rc, {});
    message = diag && *diag ? diag : ldap_err2string(code);
    ldap_memfree(diag);
    if (IsConnectionFailure(code))
        Fail(code, {});
    return code;
}

int Connection::Modify(std::string const& dn, std::vector<Mod> const& mods)
{
    RequireOpen(dn);
    ModArray array(mods);
    int const rc = ldap_modify_ext_s(m_ld, dn.c_str(), array.pointers.data(), nullptr, nullptr);
    if (IsConnectionFailure(rc))
        Fail(rc, dn);
    return rc;
}

int Connection::Remove(std::string const& dn)
{
    RequireOpen(dn);
    int const rc = ldap_delete_ext_s(m_ld, dn.c_str(), nullptr, nullptr);
    if (IsConnectionFailure(rc))
        Fail(rc, dn);
    return rc;
}

Pool::Pool(ConnectSettings settings, std::size_t maxIdle) : m_settings(std::move(settings)), m_maxIdle(maxIdle) {}

Pool::~Pool() = default;

std::unique_ptr<Connection> Pool::Take()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_idle.empty()) {
            std::unique_ptr<Connection> c = std::move(m_idle.back());
            m_idle.pop_back();
            return c;
        }
    }
    return std::make_unique<Connection>(m_settings);
}

void Pool::Give(std::unique_ptr<Connection> connection)
{
    if (!connection->Connected())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_idle.size() < m_maxIdle)
        m_idle.push_back(std::move(connection));
}

void Pool::Run(std::function<void(Connection&)> const& operation)
{
    SigpipeGuard const quiet;
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> c = Take();
        try {
            if (!c->Connected())
                c->Connect();
            operation(*c);
            Give(std::move(c));
            return;
        } catch (LdapFailure const& f) {
            if (IsConnectionFailure(f.code) && attempt == 0) {
                // Every idle connection went the same way as this one.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_idle.clear();
                continue;
            }
            if (!IsConnectionFailure(f.code))
                Give(std::move(c));
            MapLdapError(f);
        }
    }
}

bool Pool::TlsInUse()
{
    bool tls = false;
    Run([&](Connection& c) { tls = c.TlsInUse(); });
    return tls;
}

} // namespace Yarrick2::detail
