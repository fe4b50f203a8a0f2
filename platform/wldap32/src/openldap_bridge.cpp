// Compiled on its own (OpenLDAP's names meet Windows' ones): see the header.
#include "openldap_bridge.h"

#include <lber.h>
#include <ldap.h>
#include <sys/time.h>

#include <cstring>
#include <mutex>

namespace wldap_bridge {

namespace {

LDAP* Ld(void* ld) { return static_cast<LDAP*>(ld); }
LDAPMessage* Msg(void* m) { return static_cast<LDAPMessage*>(m); }
BerElement* Ber(void* b) { return static_cast<BerElement*>(b); }

timeval ToTimeval(Wait w) { return timeval{w.seconds, w.microseconds}; }

// The controls as libldap takes them: owned values and a null-terminated
// array of pointers into them.
class ControlArray {
public:
    explicit ControlArray(std::vector<Control> const& controls)
    {
        m_items.reserve(controls.size() + 1);
        for (Control const& c : controls) {
            LDAPControl item{};
            item.ldctl_oid = const_cast<char*>(c.oid.c_str());
            if (c.value) {
                // An empty value is still a value; a null pointer would be none.
                item.ldctl_value.bv_len = c.value->size();
                item.ldctl_value.bv_val = const_cast<char*>(c.value->data());
            }
            item.ldctl_iscritical = c.critical ? 1 : 0;
            m_items.push_back(item);
        }
        for (LDAPControl& item : m_items)
            m_pointers.push_back(&item);
        m_pointers.push_back(nullptr);
    }
    void Add(LDAPControl* extra)
    {
        m_pointers.back() = extra;
        m_pointers.push_back(nullptr);
    }
    LDAPControl** Get() { return m_pointers.size() > 1 ? m_pointers.data() : nullptr; }

private:
    std::vector<LDAPControl> m_items;
    std::vector<LDAPControl*> m_pointers;
};

class AttrArray {
public:
    explicit AttrArray(std::vector<std::string> const* attrs)
    {
        if (!attrs)
            return;
        for (std::string const& a : *attrs)
            m_pointers.push_back(const_cast<char*>(a.c_str()));
        m_pointers.push_back(nullptr);
    }
    char** Get() { return m_pointers.empty() ? nullptr : m_pointers.data(); }

private:
    std::vector<char*> m_pointers;
};

class ModArray {
public:
    explicit ModArray(std::vector<Modification> const& mods)
    {
        m_mods.resize(mods.size());
        m_values.resize(mods.size());
        m_valuePointers.resize(mods.size());
        for (std::size_t i = 0; i < mods.size(); ++i) {
            Modification const& m = mods[i];
            for (std::string const& v : m.values)
                m_values[i].push_back(berval{v.size(), const_cast<char*>(v.data())});
            for (berval& v : m_values[i])
                m_valuePointers[i].push_back(&v);
            m_valuePointers[i].push_back(nullptr);
            m_mods[i].mod_op = m.op | LDAP_MOD_BVALUES;
            m_mods[i].mod_type = const_cast<char*>(m.type.c_str());
            // No values at all is an empty list, which a delete of the
            // whole attribute or a replace by nothing sends.
            m_mods[i].mod_bvalues = m.values.empty() ? nullptr : m_valuePointers[i].data();
        }
        for (LDAPMod& m : m_mods)
            m_pointers.push_back(&m);
        m_pointers.push_back(nullptr);
    }
    LDAPMod** Get() { return m_pointers.data(); }

private:
    std::vector<LDAPMod> m_mods;
    std::vector<std::vector<berval>> m_values;
    std::vector<std::vector<berval*>> m_valuePointers;
    std::vector<LDAPMod*> m_pointers;
};

// libldap sets up its process-wide options on first use without a lock.
void GlobalOptionsOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        int version = 0;
        ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
    });
}

int WaitResult(LDAP* ld, int msgid, Wait wait, void** res)
{
    timeval tv = ToTimeval(wait);
    LDAPMessage* msg = nullptr;
    int const rc = ldap_result(ld, msgid, LDAP_MSG_ALL, wait.Given() ? &tv : nullptr, &msg);
    if (rc == 0) {
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return FromOpenLdap(LDAP_TIMEOUT);
    }
    if (rc < 0) {
        int code = LDAP_OTHER;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
        return FromOpenLdap(code);
    }
    *res = msg;
    int code = LDAP_SUCCESS;
    int const parsed = ldap_parse_result(ld, msg, &code, nullptr, nullptr, nullptr, nullptr, 0);
    return FromOpenLdap(parsed == LDAP_SUCCESS ? code : parsed);
}

} // namespace

int FromOpenLdap(int code) { return code < 0 ? 0x50 - code : code; }

namespace {
int ToOpenLdap(int code) { return code > 0x50 && code <= 0x61 ? 0x50 - code : code; }
} // namespace

char const* ErrorText(int code) { return ldap_err2string(ToOpenLdap(code)); }

int Open(std::string const& url, Wait connectTimeout, void** ld)
{
    GlobalOptionsOnce();
    LDAP* handle = nullptr;
    int rc = ldap_initialize(&handle, url.c_str());
    if (rc != LDAP_SUCCESS)
        return FromOpenLdap(rc);
    int const version = LDAP_VERSION3;
    ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Following a referral would hand the bind's credentials to whatever
    // server it names.
    ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // A closed connection must come back as an error, not a restart.
    ldap_set_option(handle, LDAP_OPT_RESTART, LDAP_OPT_OFF);
    if (connectTimeout.Given()) {
        timeval tv = ToTimeval(connectTimeout);
        ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &tv);
    }
    rc = ldap_connect(handle);
    if (rc != LDAP_SUCCESS) {
        ldap_unbind_ext_s(handle, nullptr, nullptr);
        return FromOpenLdap(rc);
    }
    *ld = handle;
    return 0;
}

void Close(void* ld)
{
    if (ld)
        ldap_unbind_ext_s(Ld(ld), nullptr, nullptr);
}

bool TlsInPlace(void* ld) { return ldap_tls_inplace(Ld(ld)) != 0; }

int Descriptor(void* ld)
{
    int fd = -1;
    if (ldap_get_option(Ld(ld), LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS)
        return -1;
    return fd;
}

std::string Diagnostic(void* ld)
{
    char* text = nullptr;
    std::string out;
    if (ldap_get_option(Ld(ld), LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == LDAP_OPT_SUCCESS && text) {
        out = text;
        ldap_memfree(text);
    }
    return out;
}

int SaslExternal(void* ld)
{
    // No authorisation identity: the server takes the socket's peer, and
    // the empty initial response ends the exchange in one step.
    char empty[] = "";
    berval none{0, empty};
    return FromOpenLdap(ldap_sasl_bind_s(Ld(ld), nullptr, "EXTERNAL", &none, nullptr, nullptr, nullptr));
}

int SimpleBind(void* ld, std::string const& dn, std::string const* password)
{
    berval cred{0, nullptr};
    if (password) {
        cred.bv_len = password->size();
        cred.bv_val = const_cast<char*>(password->data());
    }
    return FromOpenLdap(ldap_sasl_bind_s(Ld(ld), dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr,
                                         nullptr, nullptr));
}

namespace {

int SendSearch(void* ld, std::string const* base, int scope, std::string const& filter,
               std::vector<std::string> const* attrs, bool attrsOnly, LDAPControl** controls, Wait serverLimit,
               Wait wait, int sizeLimit, void** res)
{
    AttrArray attrArray(attrs);
    timeval limit = ToTimeval(serverLimit);
    int msgid = 0;
    int const rc = ldap_search_ext(Ld(ld), base ? base->c_str() : nullptr, scope, filter.c_str(), attrArray.Get(),
                                   attrsOnly ? 1 : 0, controls, nullptr, serverLimit.Given() ? &limit : nullptr,
                                   sizeLimit, &msgid);
    if (rc != LDAP_SUCCESS)
        return FromOpenLdap(rc);
    return WaitResult(Ld(ld), msgid, wait, res);
}

} // namespace

int Search(void* ld, std::string const* base, int scope, std::string const& filter,
           std::vector<std::string> const* attrs, bool attrsOnly, std::vector<Control> const& controls,
           Wait serverLimit, Wait wait, int sizeLimit, void** res)
{
    ControlArray array(controls);
    return SendSearch(ld, base, scope, filter, attrs, attrsOnly, array.Get(), serverLimit, wait, sizeLimit, res);
}

int SearchPage(void* ld, std::string const* base, int scope, std::string const& filter,
               std::vector<std::string> const* attrs, bool attrsOnly, std::vector<Control> const& controls,
               Wait serverLimit, Wait wait, int sizeLimit, int pageSize, std::string& cookie, int& estimate,
               void** res)
{
    ControlArray array(controls);
    berval cookieValue{cookie.size(), cookie.empty() ? nullptr : cookie.data()};
    LDAPControl* paged = nullptr;
    int rc = ldap_create_page_control(Ld(ld), pageSize, cookie.empty() ? nullptr : &cookieValue, 1, &paged);
    if (rc != LDAP_SUCCESS)
        return FromOpenLdap(rc);
    array.Add(paged);
    int const code = SendSearch(ld, base, scope, filter, attrs, attrsOnly, array.Get(), serverLimit, wait, sizeLimit,
                                res);
    ldap_control_free(paged);
    cookie.clear();
    if (*res) {
        LDAPControl** returned = nullptr;
        int err = 0;
        if (ldap_parse_result(Ld(ld), Msg(*res), &err, nullptr, nullptr, nullptr, &returned, 0) == LDAP_SUCCESS &&
            returned) {
            LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, returned, nullptr);
            if (response) {
                ber_int_t count = 0;
                berval next{0, nullptr};
                if (ldap_parse_pageresponse_control(Ld(ld), response, &count, &next) == LDAP_SUCCESS) {
                    estimate = count;
                    if (next.bv_val)
                        cookie.assign(next.bv_val, next.bv_len);
                    ber_memfree(next.bv_val);
                }
            }
            ldap_controls_free(returned);
        }
    }
    return code;
}

int ParseResult(void* ld, void* res, Result& out)
{
    int code = 0;
    char* matched = nullptr;
    char* message = nullptr;
    char** referrals = nullptr;
    LDAPControl** controls = nullptr;
    int const rc = ldap_parse_result(Ld(ld), Msg(res), &code, &matched, &message, &referrals, &controls, 0);
    if (rc != LDAP_SUCCESS)
        return FromOpenLdap(rc);
    out.code = FromOpenLdap(code);
    out.matched = matched ? matched : "";
    out.message = message ? message : "";
    for (char** r = referrals; r && *r; ++r)
        out.referrals.emplace_back(*r);
    for (LDAPControl** c = controls; c && *c; ++c) {
        Control item;
        item.oid = (*c)->ldctl_oid ? (*c)->ldctl_oid : "";
        if ((*c)->ldctl_value.bv_val)
            item.value = std::string((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len);
        item.critical = (*c)->ldctl_iscritical != 0;
        out.controls.push_back(std::move(item));
    }
    ldap_memfree(matched);
    ldap_memfree(message);
    ber_memvfree(reinterpret_cast<void**>(referrals));
    ldap_controls_free(controls);
    return 0;
}

int CountEntries(void* ld, void* res) { return ldap_count_entries(Ld(ld), Msg(res)); }
void* FirstEntry(void* ld, void* res) { return ldap_first_entry(Ld(ld), Msg(res)); }
void* NextEntry(void* ld, void* entry) { return ldap_next_entry(Ld(ld), Msg(entry)); }

std::optional<std::string> EntryDn(void* ld, void* entry)
{
    char* dn = ldap_get_dn(Ld(ld), Msg(entry));
    if (!dn)
        return std::nullopt;
    std::string out(dn);
    ldap_memfree(dn);
    return out;
}

namespace {
std::optional<std::string> TakeName(char* name)
{
    if (!name)
        return std::nullopt;
    std::string out(name);
    ldap_memfree(name);
    return out;
}
} // namespace

std::optional<std::string> FirstAttribute(void* ld, void* entry, void** ber)
{
    BerElement* element = nullptr;
    char* name = ldap_first_attribute(Ld(ld), Msg(entry), &element);
    *ber = element;
    return TakeName(name);
}

std::optional<std::string> NextAttribute(void* ld, void* entry, void* ber)
{
    return TakeName(ldap_next_attribute(Ld(ld), Msg(entry), Ber(ber)));
}

std::optional<std::vector<std::string>> Values(void* ld, void* entry, std::string const& name)
{
    berval** values = ldap_get_values_len(Ld(ld), Msg(entry), name.c_str());
    if (!values)
        return std::nullopt;
    std::vector<std::string> out;
    for (berval** v = values; *v; ++v)
        out.emplace_back((*v)->bv_val ? std::string((*v)->bv_val, (*v)->bv_len) : std::string());
    ldap_value_free_len(values);
    return out;
}

int MessageFree(void* res) { return ldap_msgfree(Msg(res)); }

int Add(void* ld, std::string const& dn, std::vector<Modification> const& mods, std::vector<Control> const& controls)
{
    ModArray array(mods);
    ControlArray ctrls(controls);
    return FromOpenLdap(ldap_add_ext_s(Ld(ld), dn.c_str(), array.Get(), ctrls.Get(), nullptr));
}

int Modify(void* ld, std::string const& dn, std::vector<Modification> const& mods,
           std::vector<Control> const& controls)
{
    ModArray array(mods);
    ControlArray ctrls(controls);
    return FromOpenLdap(ldap_modify_ext_s(Ld(ld), dn.c_str(), array.Get(), ctrls.Get(), nullptr));
}

int Delete(void* ld, std::string const& dn, std::vector<Control> const& controls)
{
    ControlArray ctrls(controls);
    return FromOpenLdap(ldap_delete_ext_s(Ld(ld), dn.c_str(), ctrls.Get(), nullptr));
}

int Rename(void* ld, std::string const& dn, std::string const& newRdn, std::string const* newParent,
           bool deleteOldRdn, std::vector<Control> const& controls)
{
    ControlArray ctrls(controls);
    return FromOpenLdap(ldap_rename_s(Ld(ld), dn.c_str(), newRdn.c_str(), newParent ? newParent->c_str() : nullptr,
                                      deleteOldRdn ? 1 : 0, ctrls.Get(), nullptr));
}

void* BerAllocDer() { return ber_alloc_t(LBER_USE_DER); }

void* BerInit(char const* data, std::size_t size)
{
    // liblber asserts on a null buffer, even an empty one.
    berval bv{size, const_cast<char*>(data && size ? data : "")};
    return ber_init(&bv);
}

void BerFree(void* ber, bool freeBuffer) { ber_free(Ber(ber), freeBuffer ? 1 : 0); }

int BerPut(void* ber, char letter, int number, char const* data, std::size_t size, unsigned long tag)
{
    BerElement* b = Ber(ber);
    ber_tag_t const t = tag;
    int rc = -1;
    switch (letter) {
    case '{':
    case '}':
    case '[':
    case ']': {
        char const fmt[3] = {'t', letter, 0};
        rc = tag && (letter == '{' || letter == '[') ? ber_printf(b, fmt, t) : ber_printf(b, fmt + 1);
        break;
    }
    case 'i':
    case 'e':
    case 'b': {
        char const fmt[3] = {'t', letter, 0};
        ber_int_t const v = number;
        rc = tag ? ber_printf(b, fmt, t, v) : ber_printf(b, fmt + 1, v);
        break;
    }
    case 'n':
        rc = tag ? ber_printf(b, "tn", t) : ber_printf(b, "n");
        break;
    case 'o':
    case 's': {
        ber_len_t const len = size;
        char* p = const_cast<char*>(data ? data : "");
        rc = tag ? ber_printf(b, "to", t, p, len) : ber_printf(b, "o", p, len);
        break;
    }
    default:
        return -1;
    }
    return rc < 0 ? -1 : 0;
}

int BerFlatten(void* ber, std::string& out)
{
    berval* flat = nullptr;
    if (ber_flatten(Ber(ber), &flat) != 0 || !flat)
        return -1;
    out.assign(flat->bv_val ? flat->bv_val : "", flat->bv_len);
    ber_bvfree(flat);
    return 0;
}

bool BerGet(void* ber, char letter, long long& number, std::string& text)
{
    BerElement* b = Ber(ber);
    if (letter != '}' && letter != ']') {
        // liblber reads through a null buffer when it holds no bytes at all.
        ber_len_t remaining = 0;
        if (ber_get_option(b, LBER_OPT_BER_REMAINING_BYTES, &remaining) != LBER_OPT_SUCCESS || remaining == 0)
            return false;
    }
    switch (letter) {
    case '{':
    case '[':
    case '}':
    case ']':
    case 'n':
    case 'x': {
        char const fmt[2] = {letter, 0};
        return ber_scanf(b, fmt) != LBER_ERROR;
    }
    case 'i':
    case 'e': {
        ber_int_t v = 0;
        char const fmt[2] = {letter, 0};
        if (ber_scanf(b, fmt, &v) == LBER_ERROR)
            return false;
        number = v;
        return true;
    }
    case 'b': {
        ber_int_t v = 0;
        if (ber_scanf(b, "b", &v) == LBER_ERROR)
            return false;
        number = v;
        return true;
    }
    case 't': {
        ber_len_t len = 0;
        ber_tag_t const tag = ber_peek_tag(b, &len);
        if (tag == LBER_DEFAULT)
            return false;
        number = static_cast<long long>(tag);
        return true;
    }
    case 'a':
    case 'O': {
        berval* v = nullptr;
        if (ber_scanf(b, "O", &v) == LBER_ERROR || !v)
            return false;
        text.assign(v->bv_val ? v->bv_val : "", v->bv_len);
        ber_bvfree(v);
        return true;
    }
    default:
        return false;
    }
}

} // namespace wldap_bridge
