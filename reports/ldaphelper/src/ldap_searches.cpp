#include <cstring>
#include <cwchar>
#include <vector>

#include "ldap_owners.h"
#include "ldaphelper/dirsync.h"
#include "ldaphelper/exceptions.h"
#include "ldaphelper/globals.h"
#include "ldaphelper/ldap_object.h"
#include "ldaphelper/ldap_session.h"
#include "ldaphelper/trace.h"

namespace LdapHelper {

struct page_handle::state {
    LDAP* connection = nullptr;
    PLDAPSearch search = nullptr;
    ~state()
    {
        if (search)
            ldap_search_abandon_page(connection, search);
    }
};

page_handle::page_handle() noexcept = default;
page_handle::page_handle(std::unique_ptr<state> owned) noexcept : m_state(std::move(owned)) {}
page_handle::page_handle(page_handle&&) noexcept = default;
page_handle& page_handle::operator=(page_handle&&) noexcept = default;
page_handle::~page_handle() = default;

namespace {

constexpr ULONG kPageSize = 500;
constexpr ULONG kPageTimeLimit = 30;
constexpr ULONG kDirSyncMaximum = 0x100000;
constexpr ULONG kOutOfMemory = 0x8007000E;
constexpr ULONG kFlattenFault = 0x80004005;

// The names of a request as the client takes them, null-terminated.
class search_attributes {
public:
    explicit search_attributes(attr_list const& names)
    {
        if (!names.empty()) {
            LDAP_TRACE(false, L"Number of attributes = %lu", static_cast<ULONG>(names.size()));
            int index = 0;
            for (std::wstring const& name : names) {
                LDAP_TRACE(false, L"  pattrs[%d] = %s", index++, name.c_str());
                m_pointers.push_back(name.c_str());
            }
        }
        m_pointers.push_back(nullptr);
    }
    wchar_t const* const* get() const noexcept { return m_pointers.data(); }

private:
    std::vector<wchar_t const*> m_pointers;
};

// A control value flattened from the encoder; traced and raised, with the
// caller's name, when it cannot be made.
template <class Encode>
ldap_value_owner search_flattened(wchar_t const* caller, Encode encode)
{
    ber_buffer_owner ber(ber_alloc_t(LBER_USE_DER));
    if (!ber) {
        LDAP_TRACE(true, L"%s: Ran out of memory %0.08X", caller, kOutOfMemory);
        raise_error(kOutOfMemory, "Ran out of memory", __FILE__, __LINE__);
    }
    berval* flat = nullptr;
    if (encode(ber.get()) == -1 || ber_flatten(ber.get(), &flat) != 0 || !flat) {
        ber_bvfree(flat);
        LDAP_TRACE(true, L"%s: ber_flatten error %0.08X", caller, kFlattenFault);
        raise_error(kFlattenFault, "ber_flatten error", __FILE__, __LINE__);
    }
    return ldap_value_owner(flat);
}

bool search_wants_descriptor(attr_list const& attributes)
{
    if (attributes.empty())
        return true;
    for (std::wstring const& name : attributes)
        if (name == L"nTSecurityDescriptor")
            return true;
    return false;
}

ULONG search_scope(std::uint32_t scope) { return scope <= LdapHelper::subtree ? scope : LdapHelper::base; }

LDAPControlW search_control(wchar_t const* oid, berval const* value, bool critical)
{
    LDAPControlW control{};
    control.ldctl_oid = ldap_oid(oid);
    if (value)
        control.ldctl_value = *value;
    control.ldctl_iscritical = critical ? TRUE : FALSE;
    return control;
}

} // namespace

bool read_dirsync_value(unsigned char const* data, std::size_t size, bool& more, cookie& received)
{
    if (!data || size == 0 || size > 0xFFFFFFFFu)
        return false;
    berval value{static_cast<ULONG>(size), reinterpret_cast<char*>(const_cast<unsigned char*>(data))};
    ber_buffer_owner decoder(ber_init(&value));
    if (!decoder)
        return false;
    INT flag = 0;
    INT unused = 0;
    berval* cookie_value = nullptr;
    if (ber_scanf(decoder.get(), "{iiO}", &flag, &unused, &cookie_value) == LBER_ERROR)
        return false;
    ldap_value_owner const owned(cookie_value);
    more = flag > 0;
    received.clear();
    if (cookie_value && cookie_value->bv_len != 0) {
        auto const* bytes = reinterpret_cast<unsigned char const*>(cookie_value->bv_val);
        received.assign(bytes, bytes + cookie_value->bv_len);
    }
    return true;
}

ldap_value_owner make_sd_flags_value(ULONG flags)
{
    return search_flattened(L"set_sd", [flags](BerElement* ber) {
        return ber_printf(ber, "{i}", static_cast<INT>(flags));
    });
}

wchar_t const* LdapSession::base_dn(search_root const& root) const
{
    if (root.base.empty())
        return m_root.c_str();
    if (root.base == L"*")
        return nullptr;
    return root.base.c_str();
}

void LdapSession::append_entries(LDAPMessage* result, object_list& out)
{
    LDAP* const ld = m_connection.get();
    for (LDAPMessage* entry = ldap_first_entry(ld, result); entry; entry = ldap_next_entry(ld, entry)) {
        text_owner const dn(ldap_get_dnW(ld, entry));
        auto made = std::make_shared<LdapObject>(this, dn.get());
        ber_owner iterator;
        for (text_owner name(ldap_first_attributeW(ld, entry, iterator.out())); name;
             name.reset(ldap_next_attributeW(ld, entry, iterator.get()))) {
            values_owner const values(ldap_get_values_lenW(ld, entry, name.get()));
            if (values && values.get()[0])
                made->store_read_value(name.get(), attr_value(values.get()));
        }
        out.push_back(std::move(made));
    }
}

object_list LdapSession::search_core(search_root const& root, attr_list const& attributes, bool show_deleted,
                                     cookie* data, bool* more)
{
    ldap_value_owner const sd_flags = make_sd_flags_value(7);
    ldap_value_owner dirsync;
    std::vector<LDAPControlW> controls;
    controls.reserve(3);
    controls.push_back(search_control(LDAP_SERVER_DOMAIN_SCOPE_OID_W, nullptr, false));
    controls.push_back(search_control(LDAP_SERVER_SD_FLAGS_OID_W, sd_flags.get(), true));
    if (data) {
        cookie const sent = std::move(*data);
        data->clear();
        dirsync = search_flattened(L"set_cookie", [&sent](BerElement* ber) {
            static char const nothing[1] = {0};
            char const* const bytes = sent.empty() ? nothing : reinterpret_cast<char const*>(sent.data());
            return ber_printf(ber, "{iio}", 0, static_cast<INT>(kDirSyncMaximum), bytes,
                              static_cast<ULONG>(sent.size()));
        });
        controls.push_back(search_control(LDAP_SERVER_DIRSYNC_OID_W, dirsync.get(), true));
    } else if (show_deleted) {
        controls.push_back(search_control(LDAP_SERVER_SHOW_DELETED_OID_W, nullptr, true));
    }
    std::vector<PLDAPControlW> list;
    for (LDAPControlW& control : controls)
        list.push_back(&control);
    list.push_back(nullptr);

    search_attributes const names(attributes);
    l_timeval limit{static_cast<LONG>(m_search_timeout), 0};
    message_owner result;
    ULONG const code = ldap_search_ext_sW(m_connection.get(), base_dn(root), search_scope(root.scope),
                                          root.filter.c_str(), names.get(), 0, list.data(), nullptr, &limit, 0,
                                          result.out());
    object_list objects;
    if (code != 0) {
        if (code != LDAP_NO_RESULTS_RETURNED)
            LDAP_TRACE(is_search_error(code), L"ldap_search_ext_s: %08X %s (msg = %p)", code, ldap_err2stringW(code),
                       static_cast<void*>(result.get()));
        if (!is_search_error(code))
            return objects;
        if (code == LDAP_SIZELIMIT_EXCEEDED)
            throw size_limit_exception(__FILE__, __LINE__);
        raise_error(code, get_server_error(code), __FILE__, __LINE__);
    }
    append_entries(result.get(), objects);
    if (!data)
        return objects;

    ULONG returned = 0;
    controls_owner response;
    ULONG const parsed = ldap_parse_resultW(m_connection.get(), result.get(), &returned, nullptr, nullptr, nullptr,
                                            response.out(), FALSE);
    if (parsed != 0) {
        LDAP_TRACE(true, L"ldap_parse_result: %08X %s", parsed, ldap_err2stringW(parsed));
        return objects;
    }
    LDAPControlW const* found = nullptr;
    for (LDAPControlW** at = response.get(); at && *at; ++at)
        if ((*at)->ldctl_oid && std::wcscmp((*at)->ldctl_oid, LDAP_SERVER_DIRSYNC_OID_W) == 0) {
            found = *at;
            break;
        }
    if (!found)
        return objects;
    LDAP_TRACE(false, L"Found SERVER_DIRSYNC size:%d", found->ldctl_value.bv_len);
    bool flag = false;
    cookie received;
    if (!read_dirsync_value(reinterpret_cast<unsigned char const*>(found->ldctl_value.bv_val),
                            found->ldctl_value.bv_len, flag, received))
        return objects; // the entries read are complete; no new cookie
    LDAP_TRACE(false, L"Read binary cookie size:%d", static_cast<int>(received.size()));
    if (!received.empty()) {
        *data = std::move(received);
        if (more)
            *more = flag;
    }
    return objects;
}

object_list LdapSession::search(search_root const& root, attr_list const& attributes, bool show_deleted)
{
    object_list out;
    fast_search(root, attributes, out, show_deleted);
    return out;
}

namespace {

// The controls of a paged search, their order fixed: domain scope first.
class paged_controls {
public:
    paged_controls(bool show_deleted, bool descriptor)
    {
        m_controls.push_back(search_control(LDAP_SERVER_DOMAIN_SCOPE_OID_W, nullptr, false));
        if (show_deleted)
            m_controls.push_back(search_control(LDAP_SERVER_SHOW_DELETED_OID_W, nullptr, true));
        if (descriptor) {
            m_sd_flags = make_sd_flags_value(7);
            m_controls.push_back(search_control(LDAP_SERVER_SD_FLAGS_OID_W, m_sd_flags.get(), true));
        }
        for (LDAPControlW& control : m_controls)
            m_list.push_back(&control);
        m_list.push_back(nullptr);
    }
    PLDAPControlW* get() noexcept { return m_list.data(); }

private:
    ldap_value_owner m_sd_flags;
    std::vector<LDAPControlW> m_controls;
    std::vector<PLDAPControlW> m_list;
};

} // namespace

page_handle LdapSession::paged_search(search_root const& root, attr_list const& attributes, ULONG size_limit)
{
    paged_controls controls(false, search_wants_descriptor(attributes));
    search_attributes const names(attributes);
    auto started = std::make_unique<page_handle::state>();
    started->connection = m_connection.get();
    started->search = ldap_search_init_pageW(m_connection.get(), base_dn(root), search_scope(root.scope),
                                             root.filter.c_str(), names.get(), 0, controls.get(), nullptr,
                                             kPageTimeLimit, size_limit, nullptr);
    if (!started->search) {
        ULONG const code = LdapGetLastError();
        if (code != 0) {
            LDAP_TRACE(true, L"ldap_search_init_page: %08X %s", code, ldap_err2stringW(code));
            raise_error(code, get_server_error(code), __FILE__, __LINE__);
        }
        return page_handle();
    }
    return page_handle(std::move(started));
}

bool LdapSession::read_page(page_handle& handle, ULONG page_size, object_list& out)
{
    if (!handle)
        return false;
    l_timeval limit{static_cast<LONG>(m_search_timeout), 0};
    ULONG total = 0;
    message_owner result;
    ULONG const code = ldap_get_next_page_s(m_connection.get(), handle.get()->search, &limit, page_size, &total,
                                            result.out());
    if (code != 0) {
        if (code != LDAP_NO_RESULTS_RETURNED)
            LDAP_TRACE(is_search_error(code), L"ldap_get_next_page_s: %08X %s (total = %d msg = %p)", code,
                       ldap_err2stringW(code), total, static_cast<void*>(result.get()));
        if (is_search_error(code))
            raise_error(code, get_server_error(code), __FILE__, __LINE__);
        return false;
    }
    ULONG const checked = ldap_result2error(m_connection.get(), result.get(), 0);
    if (checked != 0) {
        LDAP_TRACE(true, L"ldap_result2error: %08X %s", checked, ldap_err2stringW(checked));
        return false;
    }
    append_entries(result.get(), out);
    return true;
}

bool LdapSession::next_page(page_handle& handle, ULONG page_size, object_list& out)
{
    return read_page(handle, page_size, out);
}

void LdapSession::fast_search(search_root const& root, attr_list const& attributes, object_list& out,
                              bool show_deleted)
{
    LDAP_TRACE(false, L"---> LdapSession::fast_search(root[%d] = %s, scope = %d, filter = %ls)",
               static_cast<int>(root.base.size()), root.base.empty() ? m_root.c_str() : root.base.c_str(),
               search_scope(root.scope), root.filter.c_str());
    paged_controls controls(show_deleted, search_wants_descriptor(attributes));
    search_attributes const names(attributes);
    page_handle handle;
    {
        auto started = std::make_unique<page_handle::state>();
        started->connection = m_connection.get();
        // No total limit: the server may otherwise end a search of more
        // than one page with a size-limit failure.
        started->search = ldap_search_init_pageW(m_connection.get(), base_dn(root), search_scope(root.scope),
                                                 root.filter.c_str(), names.get(), 0, controls.get(), nullptr,
                                                 kPageTimeLimit, 0, nullptr);
        if (!started->search) {
            ULONG const code = LdapGetLastError();
            if (code != 0) {
                LDAP_TRACE(true, L"ldap_search_init_page: %08X %s", code, ldap_err2stringW(code));
                raise_error(code, get_server_error(code), __FILE__, __LINE__);
            }
        } else {
            handle = page_handle(std::move(started));
        }
    }
    while (read_page(handle, kPageSize, out)) {
    }
    LDAP_TRACE(false, L"LdapSession::fast_search return %d objects", static_cast<int>(out.size()));
}

object_list LdapSession::dirsync_search(search_root const& root, attr_list const& attributes, cookie& data)
{
    LDAP_TRACE(false, L"---> LdapSession::dirsync_search(root[%d] = %s, scope = %d, filter = %s Data.size() = %d)",
               static_cast<int>(root.base.size()), root.base.empty() ? m_root.c_str() : root.base.c_str(),
               search_scope(root.scope), root.filter.c_str(), static_cast<int>(data.size()));
    cookie working = data;
    data.clear();
    object_list result;
    bool more = true;
    while (more) {
        cookie const sent = working;
        // A pass that brings no new cookie ends the loop; the caller then
        // keeps the last cookie that was sent, not an empty one that would
        // start over with a full pass.
        more = false;
        object_list const pass = search_core(root, attributes, false, &working, &more);
        result.insert(result.end(), pass.begin(), pass.end());
        if (working.empty()) {
            data = sent;
            break;
        }
        if (!more)
            data = working;
        else if (working == sent)
            break; // the server repeats itself: nothing more will come
    }
    return result;
}

object_ptr LdapSession::open_object(wchar_t const* dn, attr_list const& attributes, bool show_deleted)
{
    LDAP_TRACE(false, L"Open object: %s", dn ? dn : L"NULL");
    search_root root;
    root.base = dn ? dn : L"*";
    root.scope = LdapHelper::base;
    root.filter = all_objects_filter;
    object_list const found = search_core(root, attributes, show_deleted, nullptr, nullptr);
    return found.empty() ? object_ptr() : found.front();
}

guid_map LdapSession::get_schema_guids(attr_list const& names)
{
    guid_map guids;
    object_ptr const root_entry = open_object(nullptr, attr_list{L"schemaNamingContext"}, false);
    // Without the root entry there is no schema to ask: no names are known.
    if (!root_entry)
        return guids;
    std::wstring const schema = root_entry->get(L"schemaNamingContext").as_text();
    for (std::wstring const& name : names) {
        LdapHelper::filter by_name(and_op);
        by_name.add(L"lDAPDisplayName", filter_value(name.c_str(), true));
        object_list const found =
            search(search_root(schema.c_str(), subtree, by_name), attr_list{L"schemaIDGUID"}, false);
        if (!found.empty())
            guids[name] = found.front()->get(L"schemaIDGUID").as_guid();
    }
    return guids;
}

} // namespace LdapHelper
