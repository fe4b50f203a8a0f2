#include <vector>

#include "ldap_owners.h"
#include "ldaphelper/exceptions.h"
#include "ldaphelper/globals.h"
#include "ldaphelper/ldap_object.h"
#include "ldaphelper/ldap_session.h"
#include "ldaphelper/trace.h"
#include "ldaphelper/value_dump.h"
#include "platform/errors.h"
#include "platform/security_descriptor.h"

namespace LdapHelper {

namespace {

wchar_t const kDescriptorAttribute[] = L"nTSecurityDescriptor";
constexpr ULONG kObjectFault = 0x80004005;
constexpr ULONG kNoDescriptorRead = 13;

bool object_descriptor_valid(security_descriptor const& bytes)
{
    return !bytes.empty() && platform::IsValidSecurityDescriptorBytes(bytes.data(), bytes.size());
}

} // namespace

void ldap_berval_freer::operator()(berval* value) const noexcept { ber_bvfree(value); }

LdapObject::LdapObject(LdapSession* owner, wchar_t const* dn)
    : m_connection(owner ? owner->connection() : nullptr), m_session(owner), m_dn(dn ? dn : L"")
{
}

LdapHelper::session* LdapObject::session() const { return m_session; }

attr_value LdapObject::get(wchar_t const* name) const
{
    if (!name)
        return {};
    TLock const hold(object_lock);
    auto const pending = m_pending.find(name);
    if (pending != m_pending.end())
        return pending->second;
    auto const read = m_read.find(name);
    return read != m_read.end() ? read->second : attr_value();
}

void LdapObject::put(wchar_t const* name, attr_value const& value)
{
    if (!name)
        return;
    TLock const hold(object_lock);
    m_pending[name] = value;
}

void LdapObject::remove(wchar_t const* name) { put(name, attr_value()); }

void LdapObject::store_read_value(wchar_t const* name, attr_value const& value)
{
    if (!name)
        return;
    TLock const hold(object_lock);
    m_read[name] = value;
}

bool LdapObject::is_new() const
{
    TLock const hold(object_lock);
    return m_pending.count(L"objectClass") != 0;
}

bool LdapObject::is_absent(wchar_t const* name) const
{
    if (!name)
        return true;
    TLock const hold(object_lock);
    return m_pending.count(name) == 0 && m_read.count(name) == 0;
}

bool LdapObject::is_modified() const
{
    TLock const hold(object_lock);
    return !m_pending.empty();
}

void LdapObject::commit()
{
    bool const created = is_new();
    TLock const hold(object_lock);
    if (created)
        for (auto at = m_pending.begin(); at != m_pending.end();)
            at = at->second.count() == 0 ? m_pending.erase(at) : std::next(at);
    if (!m_connection || m_pending.empty())
        return;
    LDAP_TRACE(false, L"---> commit(%s): %s", m_dn.c_str(), created ? L"ADD" : L"REPLACE");
    LDAP_TRACE(false, L"Number of attributes: %d", static_cast<int>(m_pending.size()));

    // Everything the request points into lives until it is sent.
    std::vector<std::vector<std::string_view>> values;
    std::vector<std::vector<berval>> blocks;
    std::vector<std::vector<berval*>> arrays;
    std::vector<LDAPModW> mods;
    values.reserve(m_pending.size());
    blocks.reserve(m_pending.size());
    arrays.reserve(m_pending.size());
    mods.reserve(m_pending.size());
    int index = 0;
    for (auto& [name, value] : m_pending) {
        LDAP_TRACE(false, L"Attr[%d]: %s blocks: %d multi: %s", index++, name.c_str(), static_cast<int>(value.count()),
                   value.multi_valued() ? L"true" : L"false");
        if (value.size() == 0)
            LDAP_TRACE(false, L"Remove attribute!");
        else
            LDAP_TRACE(false, L"Size: %d\nData:\n%s", static_cast<int>(value.size()),
                       is_never_dumped(name.c_str()) ? L"***" : hex_dump(value.data(), value.size()).c_str());
        values.push_back(value.values());
        auto& own = blocks.emplace_back();
        for (std::string_view const bytes : values.back())
            own.push_back(berval{static_cast<ULONG>(bytes.size()),
                                 bytes.empty() ? nullptr : const_cast<char*>(bytes.data())});
        auto& array = arrays.emplace_back();
        for (berval& block : own)
            array.push_back(&block);
        array.push_back(nullptr);
        LDAPModW mod{};
        mod.mod_op = (created ? LDAP_MOD_ADD : LDAP_MOD_REPLACE) | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<wchar_t*>(name.c_str());
        mod.mod_vals.modv_bvals = array.data();
        mods.push_back(mod);
    }
    std::vector<LDAPModW*> list;
    for (LDAPModW& mod : mods)
        list.push_back(&mod);
    list.push_back(nullptr);
    LDAPControlW* controls[] = {&m_write_control, nullptr};
    PLDAPControlW* const sent_controls = m_write_control.ldctl_oid ? controls : nullptr;
    ULONG const code = created ? ldap_add_ext_sW(m_connection, m_dn.c_str(), list.data(), sent_controls, nullptr)
                               : ldap_modify_ext_sW(m_connection, m_dn.c_str(), list.data(), sent_controls, nullptr);
    if (code != 0) {
        LDAP_TRACE(true, created ? L"ldap_add_s: %08X %s" : L"ldap_modify_s: %08X %s", code, ldap_err2stringW(code));
        raise_error(code, m_session ? m_session->get_server_error(code) : std::string(ldap_err2stringA(code)),
                    __FILE__, __LINE__);
    }
    for (auto& [name, value] : m_pending)
        m_read[name] = value;
    m_pending.clear();
}

security_descriptor LdapObject::get_sd() const
{
    security_descriptor bytes;
    try {
        attr_value const value = get(kDescriptorAttribute);
        bytes.assign(value.data(), value.data() + value.size());
    } catch (std::bad_alloc const&) {
        LDAP_TRACE(true, L"get_sd: %0.08X", kObjectFault);
        raise_error(kObjectFault, "Fatal error SD", __FILE__, __LINE__);
    }
    if (bytes.empty()) {
        LDAP_TRACE(true, L"get_sd: Not read SD!");
        raise_error(kNoDescriptorRead, "Error read SD", __FILE__, __LINE__);
    }
    // The descriptor comes from the server: it is used only when every
    // offset and size in it stays inside the bytes.
    if (!object_descriptor_valid(bytes)) {
        LDAP_TRACE(true, L"get_sd: %0.08X", ERROR_INVALID_SECURITY_DESCR);
        raise_error(ERROR_INVALID_SECURITY_DESCR, "Error SD", __FILE__, __LINE__);
    }
    return bytes;
}

void LdapObject::set_sd(security_descriptor const& descriptor, ULONG flags)
{
    if (flags != 0) {
        TLock const hold(object_lock);
        m_write_control_value.reset();
        m_write_control = LDAPControlW{};
        m_write_control_value = make_sd_flags_value(flags);
        m_write_control.ldctl_oid = ldap_oid(LDAP_SERVER_SD_FLAGS_OID_W);
        m_write_control.ldctl_value = *m_write_control_value;
        m_write_control.ldctl_iscritical = TRUE;
    }
    if (!object_descriptor_valid(descriptor)) {
        LDAP_TRACE(true, L"set_sd: %0.08X", ERROR_INVALID_SECURITY_DESCR);
        raise_error(ERROR_INVALID_SECURITY_DESCR, "Error SD", __FILE__, __LINE__);
    }
    put(kDescriptorAttribute, attr_value(descriptor.size(), descriptor.data()));
}

} // namespace LdapHelper
