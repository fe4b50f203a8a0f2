// Searches, paged searches, results and the writes.
#include <optional>
#include <string>
#include <vector>

#include "openldap_bridge.h"
#include "platform/winldap.h"
#include "wldap_common.h"
#include "wldap_connection.h"

struct wldap_page_search {
    std::optional<std::string> base;
    int scope = 0;
    std::string filter;
    std::optional<std::vector<std::string>> attrs;
    bool attrsOnly = false;
    std::vector<wldap_bridge::Control> controls;
    ULONG pageTimeLimit = 0;
    ULONG totalSizeLimit = 0;
    std::string cookie;
    bool done = false;
};

namespace {

using wldap_detail::Fail;
using wldap_detail::ToUtf8;

void* Raw(LDAPMessage* m) { return static_cast<void*>(m); }
LDAPMessage* Message(void* m) { return static_cast<LDAPMessage*>(m); }

std::vector<wldap_bridge::Control> ControlsOf(PLDAPControlW* controls)
{
    std::vector<wldap_bridge::Control> out;
    for (PLDAPControlW* c = controls; c && *c; ++c) {
        wldap_bridge::Control item;
        item.oid = ToUtf8((*c)->ldctl_oid);
        if ((*c)->ldctl_value.bv_val)
            item.value = std::string((*c)->ldctl_value.bv_val, (*c)->ldctl_value.bv_len);
        item.critical = (*c)->ldctl_iscritical != 0;
        out.push_back(std::move(item));
    }
    return out;
}

std::optional<std::vector<std::string>> AttrsOf(wchar_t const* const* attrs)
{
    if (!attrs || !attrs[0])
        return std::nullopt;
    std::vector<std::string> out;
    for (wchar_t const* const* a = attrs; *a; ++a)
        out.push_back(ToUtf8(*a));
    return out;
}

std::optional<std::string> TextOf(wchar_t const* text)
{
    if (!text)
        return std::nullopt;
    return ToUtf8(text);
}

wldap_bridge::Wait WaitOf(l_timeval const* t)
{
    if (!t)
        return {};
    return {t->tv_sec, t->tv_usec};
}

// Scopes other than base, one level and subtree are refused as libldap
// would send them as they stand.
bool ValidScope(ULONG scope) { return scope <= LDAP_SCOPE_SUBTREE; }

LDAPControlW* NewControl(wldap_bridge::Control const& c)
{
    auto* out = new LDAPControlW{};
    out->ldctl_oid = wldap_detail::DupWide(wldap_detail::FromUtf8(c.oid));
    if (c.value) {
        out->ldctl_value.bv_len = static_cast<ULONG>(c.value->size());
        out->ldctl_value.bv_val = wldap_detail::DupNarrow(*c.value);
    }
    out->ldctl_iscritical = c.critical ? 1 : 0;
    return out;
}

std::vector<wldap_bridge::Modification> ModsOf(LDAPModW* mods[])
{
    std::vector<wldap_bridge::Modification> out;
    for (LDAPModW** m = mods; m && *m; ++m) {
        wldap_bridge::Modification item;
        item.op = static_cast<int>((*m)->mod_op & ~LDAP_MOD_BVALUES);
        item.type = ToUtf8((*m)->mod_type);
        if ((*m)->mod_op & LDAP_MOD_BVALUES) {
            for (berval** v = (*m)->mod_vals.modv_bvals; v && *v; ++v)
                item.values.emplace_back((*v)->bv_val ? std::string((*v)->bv_val, (*v)->bv_len) : std::string());
        } else {
            for (wchar_t** v = (*m)->mod_vals.modv_strvals; v && *v; ++v)
                item.values.push_back(ToUtf8(*v));
        }
        out.push_back(std::move(item));
    }
    return out;
}

bool ValidMods(std::vector<wldap_bridge::Modification> const& mods)
{
    for (auto const& m : mods) {
        if (m.op < 0 || m.op > 2 || m.type.empty())
            return false;
    }
    return true;
}

} // namespace

ULONG ldap_search_ext_sW(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter,
                         wchar_t const* const* attrs, ULONG attrsonly, PLDAPControlW* serverControls,
                         PLDAPControlW* /*clientControls*/, l_timeval* timeout, ULONG sizeLimit, LDAPMessage** res)
{
    if (res)
        *res = nullptr;
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    if (!res || !ValidScope(scope))
        return Fail(ld, LDAP_PARAM_ERROR);
    auto const b = TextOf(base);
    auto const a = AttrsOf(attrs);
    std::string const f = filter && *filter ? ToUtf8(filter) : std::string("(objectClass=*)");
    void* out = nullptr;
    int const rc = wldap_bridge::Search(h, b ? &*b : nullptr, static_cast<int>(scope), f, a ? &*a : nullptr,
                                        attrsonly != 0, ControlsOf(serverControls), WaitOf(timeout), WaitOf(timeout),
                                        static_cast<int>(sizeLimit), &out);
    *res = Message(out);
    return wldap_detail::Done(ld, rc);
}

ULONG ldap_search_sW(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter, wchar_t const* const* attrs,
                     ULONG attrsonly, LDAPMessage** res)
{
    return ldap_search_ext_sW(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, nullptr, 0, res);
}

PLDAPSearch ldap_search_init_pageW(LDAP* ld, wchar_t const* base, ULONG scope, wchar_t const* filter,
                                   wchar_t const* const* attrs, ULONG attrsonly, PLDAPControlW* serverControls,
                                   PLDAPControlW* /*clientControls*/, ULONG pageTimeLimit, ULONG totalSizeLimit,
                                   PLDAPSortKeyW* sortKeys)
{
    if (!ld || !ld->ld_connection || !ValidScope(scope)) {
        Fail(ld, LDAP_PARAM_ERROR);
        return nullptr;
    }
    if (sortKeys && *sortKeys) {
        // Server-side sorting is not reproduced.
        Fail(ld, LDAP_NOT_SUPPORTED);
        return nullptr;
    }
    auto* search = new wldap_page_search;
    search->base = TextOf(base);
    search->scope = static_cast<int>(scope);
    search->filter = filter && *filter ? ToUtf8(filter) : std::string("(objectClass=*)");
    search->attrs = AttrsOf(attrs);
    search->attrsOnly = attrsonly != 0;
    search->controls = ControlsOf(serverControls);
    search->pageTimeLimit = pageTimeLimit;
    search->totalSizeLimit = totalSizeLimit;
    Fail(nullptr, LDAP_SUCCESS);
    return search;
}

ULONG ldap_get_next_page_s(LDAP* ld, PLDAPSearch search, l_timeval* timeout, ULONG pageSize, ULONG* totalCount,
                           LDAPMessage** results)
{
    if (results)
        *results = nullptr;
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    if (!search || !results)
        return Fail(ld, LDAP_PARAM_ERROR);
    if (search->done)
        return Fail(ld, LDAP_NO_RESULTS_RETURNED);
    wldap_bridge::Wait limit;
    if (search->pageTimeLimit)
        limit = {static_cast<long>(search->pageTimeLimit), 0};
    int estimate = 0;
    void* out = nullptr;
    int const rc = wldap_bridge::SearchPage(h, search->base ? &*search->base : nullptr, search->scope, search->filter,
                                            search->attrs ? &*search->attrs : nullptr, search->attrsOnly,
                                            search->controls, limit, WaitOf(timeout),
                                            static_cast<int>(search->totalSizeLimit), static_cast<int>(pageSize),
                                            search->cookie, estimate, &out);
    // The last page, or a failure: there is nothing more to ask for.
    if (search->cookie.empty() || rc != 0)
        search->done = true;
    if (totalCount)
        *totalCount = static_cast<ULONG>(estimate);
    *results = Message(out);
    return wldap_detail::Done(ld, rc);
}

ULONG ldap_search_abandon_page(LDAP* ld, PLDAPSearch search)
{
    if (!search)
        return Fail(ld, LDAP_PARAM_ERROR);
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!search->done && !search->cookie.empty() && ld && ld->ld_connection &&
        wldap_detail::Handle(ld, &h, serial) == LDAP_SUCCESS) {
        // A page size of 0 with the cookie tells the server to drop the
        // search's state (RFC 2696).
        int estimate = 0;
        void* out = nullptr;
        wldap_bridge::SearchPage(h, search->base ? &*search->base : nullptr, search->scope, search->filter,
                                 search->attrs ? &*search->attrs : nullptr, search->attrsOnly, search->controls, {},
                                 {30, 0}, 0, 0, search->cookie, estimate, &out);
        if (out)
            wldap_bridge::MessageFree(out);
    }
    delete search;
    return LDAP_SUCCESS;
}

ULONG ldap_parse_resultW(LDAP* ld, LDAPMessage* res, ULONG* returnCode, wchar_t** matchedDNs, wchar_t** errorMessage,
                         wchar_t*** referrals, PLDAPControlW** serverControls, BOOLEAN freeIt)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!res)
        return Fail(ld, LDAP_PARAM_ERROR);
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    wldap_bridge::Result result;
    int const rc = wldap_bridge::ParseResult(h, Raw(res), result);
    if (freeIt)
        wldap_bridge::MessageFree(Raw(res));
    if (rc != 0)
        return Fail(ld, static_cast<ULONG>(rc));
    if (returnCode)
        *returnCode = static_cast<ULONG>(result.code);
    if (matchedDNs)
        *matchedDNs = result.matched.empty() ? nullptr : wldap_detail::DupWide(wldap_detail::FromUtf8(result.matched));
    if (errorMessage)
        *errorMessage =
            result.message.empty() ? nullptr : wldap_detail::DupWide(wldap_detail::FromUtf8(result.message));
    if (referrals) {
        *referrals = nullptr;
        if (!result.referrals.empty()) {
            auto** list = new wchar_t*[result.referrals.size() + 1];
            for (std::size_t i = 0; i < result.referrals.size(); ++i)
                list[i] = wldap_detail::DupWide(wldap_detail::FromUtf8(result.referrals[i]));
            list[result.referrals.size()] = nullptr;
            *referrals = list;
        }
    }
    if (serverControls) {
        *serverControls = nullptr;
        if (!result.controls.empty()) {
            auto** list = new LDAPControlW*[result.controls.size() + 1];
            for (std::size_t i = 0; i < result.controls.size(); ++i)
                list[i] = NewControl(result.controls[i]);
            list[result.controls.size()] = nullptr;
            *serverControls = list;
        }
    }
    return LDAP_SUCCESS;
}

ULONG ldap_result2error(LDAP* ld, LDAPMessage* res, ULONG freeIt)
{
    ULONG code = 0;
    ULONG const rc = ldap_parse_resultW(ld, res, &code, nullptr, nullptr, nullptr, nullptr, freeIt != 0);
    return rc != LDAP_SUCCESS ? rc : code;
}

ULONG ldap_count_entries(LDAP* ld, LDAPMessage* res)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!res || wldap_detail::Handle(ld, &h, serial) != LDAP_SUCCESS)
        return 0;
    int const n = wldap_bridge::CountEntries(h, Raw(res));
    return n < 0 ? 0 : static_cast<ULONG>(n);
}

LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* res)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!res || wldap_detail::Handle(ld, &h, serial) != LDAP_SUCCESS)
        return nullptr;
    return Message(wldap_bridge::FirstEntry(h, Raw(res)));
}

LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!entry || wldap_detail::Handle(ld, &h, serial) != LDAP_SUCCESS)
        return nullptr;
    return Message(wldap_bridge::NextEntry(h, Raw(entry)));
}

wchar_t* ldap_get_dnW(LDAP* ld, LDAPMessage* entry)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!entry || wldap_detail::Handle(ld, &h, serial) != LDAP_SUCCESS)
        return nullptr;
    auto const dn = wldap_bridge::EntryDn(h, Raw(entry));
    return dn ? wldap_detail::DupWide(wldap_detail::FromUtf8(*dn)) : nullptr;
}

wchar_t* ldap_first_attributeW(LDAP* ld, LDAPMessage* entry, BerElement** ptr)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ptr)
        *ptr = nullptr;
    if (!entry || !ptr || wldap_detail::Handle(ld, &h, serial) != LDAP_SUCCESS)
        return nullptr;
    void* ber = nullptr;
    auto const name = wldap_bridge::FirstAttribute(h, Raw(entry), &ber);
    *ptr = static_cast<BerElement*>(ber);
    return name ? wldap_detail::DupWide(wldap_detail::FromUtf8(*name)) : nullptr;
}

wchar_t* ldap_next_attributeW(LDAP* ld, LDAPMessage* entry, BerElement* ptr)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!entry || !ptr || wldap_detail::Handle(ld, &h, serial) != LDAP_SUCCESS)
        return nullptr;
    auto const name = wldap_bridge::NextAttribute(h, Raw(entry), static_cast<void*>(ptr));
    return name ? wldap_detail::DupWide(wldap_detail::FromUtf8(*name)) : nullptr;
}

berval** ldap_get_values_lenW(LDAP* ld, LDAPMessage* entry, wchar_t const* attr)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (!entry || !attr || wldap_detail::Handle(ld, &h, serial) != LDAP_SUCCESS)
        return nullptr;
    auto const values = wldap_bridge::Values(h, Raw(entry), ToUtf8(attr));
    if (!values) {
        Fail(ld, LDAP_NO_SUCH_ATTRIBUTE);
        return nullptr;
    }
    auto** out = new berval*[values->size() + 1];
    for (std::size_t i = 0; i < values->size(); ++i)
        out[i] = wldap_detail::NewBerval((*values)[i]);
    out[values->size()] = nullptr;
    return out;
}

ULONG ldap_count_values_len(berval** vals)
{
    ULONG n = 0;
    for (berval** v = vals; v && *v; ++v)
        ++n;
    return n;
}

ULONG ldap_value_free_len(berval** vals)
{
    if (!vals)
        return LDAP_SUCCESS;
    for (berval** v = vals; *v; ++v)
        ber_bvfree(*v);
    delete[] vals;
    return LDAP_SUCCESS;
}

ULONG ldap_value_freeW(wchar_t** vals)
{
    if (!vals)
        return LDAP_SUCCESS;
    for (wchar_t** v = vals; *v; ++v)
        delete[] *v;
    delete[] vals;
    return LDAP_SUCCESS;
}

ULONG ldap_msgfree(LDAPMessage* res)
{
    if (res)
        wldap_bridge::MessageFree(Raw(res));
    return LDAP_SUCCESS;
}

void ldap_memfreeW(wchar_t* block) { delete[] block; }

ULONG ldap_control_freeW(LDAPControlW* control)
{
    if (!control)
        return LDAP_SUCCESS;
    delete[] control->ldctl_oid;
    delete[] control->ldctl_value.bv_val;
    delete control;
    return LDAP_SUCCESS;
}

ULONG ldap_controls_freeW(LDAPControlW** controls)
{
    if (!controls)
        return LDAP_SUCCESS;
    for (LDAPControlW** c = controls; *c; ++c)
        ldap_control_freeW(*c);
    delete[] controls;
    return LDAP_SUCCESS;
}

ULONG ldap_add_ext_sW(LDAP* ld, wchar_t const* dn, LDAPModW* attrs[], PLDAPControlW* serverControls,
                      PLDAPControlW* /*clientControls*/)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    auto const mods = ModsOf(attrs);
    if (!dn || !ValidMods(mods))
        return Fail(ld, LDAP_PARAM_ERROR);
    return wldap_detail::Done(ld, wldap_bridge::Add(h, ToUtf8(dn), mods, ControlsOf(serverControls)));
}

ULONG ldap_modify_ext_sW(LDAP* ld, wchar_t const* dn, LDAPModW* mods[], PLDAPControlW* serverControls,
                         PLDAPControlW* /*clientControls*/)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    auto const list = ModsOf(mods);
    if (!dn || list.empty() || !ValidMods(list))
        return Fail(ld, LDAP_PARAM_ERROR);
    return wldap_detail::Done(ld, wldap_bridge::Modify(h, ToUtf8(dn), list, ControlsOf(serverControls)));
}

ULONG ldap_delete_ext_sW(LDAP* ld, wchar_t const* dn, PLDAPControlW* serverControls, PLDAPControlW* /*clientControls*/)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    if (!dn)
        return Fail(ld, LDAP_PARAM_ERROR);
    return wldap_detail::Done(ld, wldap_bridge::Delete(h, ToUtf8(dn), ControlsOf(serverControls)));
}

ULONG ldap_rename_ext_sW(LDAP* ld, wchar_t const* dn, wchar_t const* newRdn, wchar_t const* newParent,
                         INT deleteOldRdn, PLDAPControlW* serverControls, PLDAPControlW* /*clientControls*/)
{
    void* h = nullptr;
    wldap_detail::Serial serial;
    if (ULONG const rc = wldap_detail::Handle(ld, &h, serial); rc != LDAP_SUCCESS)
        return rc;
    if (!dn || !newRdn)
        return Fail(ld, LDAP_PARAM_ERROR);
    // An empty parent, as a null one, keeps the entry where it is.
    auto const parent = newParent && *newParent ? std::optional<std::string>(ToUtf8(newParent)) : std::nullopt;
    return wldap_detail::Done(ld, wldap_bridge::Rename(h, ToUtf8(dn), ToUtf8(newRdn), parent ? &*parent : nullptr,
                                                       deleteOldRdn != 0, ControlsOf(serverControls)));
}
