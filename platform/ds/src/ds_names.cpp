#include "platform/ds_names.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/account_lookup.h"
#include "platform/codepage.h"
#include "platform/domain_controller.h"
#include "platform/ds.h"
#include "platform/errors.h"
#include "platform/local_memory.h"
#include "platform/sid.h"
#include "platform/sid_string.h"
#include "platform/winldap.h"

#include "ds_binding.h"

using platform::ds::Binding;
using platform::ds::DomainOf;
using platform::ds::RootValue;

namespace {

// The bindings handed out, so that a stray or released handle is refused
// rather than followed.
std::mutex g_bindingsLock;
std::set<Binding*> g_bindings;

DWORD BindFailure(ULONG ldapCode)
{
    switch (ldapCode) {
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_INVALID_CREDENTIALS:
    case LDAP_INSUFFICIENT_RIGHTS:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_UNWILLING_TO_PERFORM:
        return ERROR_ACCESS_DENIED;
    default:
        return RPC_S_SERVER_UNAVAILABLE;
    }
}

} // namespace

namespace platform::ds {

Binding* LiveBinding(HANDLE handle)
{
    auto* binding = static_cast<Binding*>(handle);
    std::lock_guard<std::mutex> lock(g_bindingsLock);
    return g_bindings.count(binding) != 0 ? binding : nullptr;
}

std::wstring FromDirectoryText(char const* bytes, std::size_t size)
{
    if (size == 0)
        return {};
    int const length = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), nullptr, 0);
    if (length <= 0)
        return {};
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(size), text.data(), length);
    return text;
}

std::wstring RootValue(LDAP* ld, wchar_t const* attribute, ULONG& code)
{
    wchar_t const* attrs[] = {attribute, nullptr};
    LDAPMessage* res = nullptr;
    code = ldap_search_sW(ld, L"", LDAP_SCOPE_BASE, L"(objectClass=*)", attrs, 0, &res);
    std::wstring value;
    if (code == LDAP_SUCCESS) {
        if (LDAPMessage* entry = ldap_first_entry(ld, res)) {
            berval** vals = ldap_get_values_lenW(ld, entry, attribute);
            if (vals && vals[0])
                value = FromDirectoryText(vals[0]->bv_val, vals[0]->bv_len);
            ldap_value_free_len(vals);
        }
    }
    if (res)
        ldap_msgfree(res);
    return value;
}

std::wstring DomainOf(std::wstring const& dn)
{
    std::wstring domain;
    LPCWCH rest = dn.c_str();
    DWORD left = static_cast<DWORD>(dn.size());
    while (left > 0) {
        LPCWCH key = nullptr;
        LPCWCH val = nullptr;
        DWORD keyLen = 0;
        DWORD valLen = 0;
        if (DsGetRdnW(&rest, &left, &key, &keyLen, &val, &valLen) != ERROR_SUCCESS)
            return {};
        std::wstring k(key, keyLen);
        std::wstring v(val, valLen);
        auto trim = [](std::wstring& s) {
            while (!s.empty() && (s.front() == L' ' || s.front() == L'\t'))
                s.erase(s.begin());
            while (!s.empty() && (s.back() == L' ' || s.back() == L'\t'))
                s.pop_back();
        };
        trim(k);
        trim(v);
        if (k.size() == 2 && (k[0] == L'D' || k[0] == L'd') && (k[1] == L'C' || k[1] == L'c')) {
            if (!domain.empty())
                domain += L'.';
            domain += v;
        }
        if (left > 0) {
            ++rest; // the separator
            --left;
        }
    }
    return domain;
}

} // namespace platform::ds

namespace {

struct Translation {
    DWORD status = DS_NAME_ERROR_NOT_FOUND;
    std::wstring domain;
    std::wstring name;
};

Translation FromSid(Binding const& binding, wchar_t const* text)
{
    Translation out;
    PSID sid = nullptr;
    if (!text || !ConvertStringSidToSidW(text, &sid))
        return out;
    DWORD const length = GetLengthSid(sid);
    std::wstring filter = L"(objectSid=";
    unsigned char const* bytes = static_cast<unsigned char const*>(sid);
    static wchar_t const hex[] = L"0123456789abcdef";
    for (DWORD i = 0; i < length; ++i) {
        filter += L'\\';
        filter += hex[bytes[i] >> 4];
        filter += hex[bytes[i] & 0xF];
    }
    filter += L')';
    LocalFree(sid);

    wchar_t const* attrs[] = {L"1.1", nullptr};
    LDAPMessage* res = nullptr;
    ULONG const code = ldap_search_sW(binding.ld, binding.namingContext.c_str(), LDAP_SCOPE_SUBTREE,
                                      filter.c_str(), attrs, 0, &res);
    if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT) {
        out.status = DS_NAME_ERROR_RESOLVING;
    } else if (code == LDAP_SUCCESS) {
        ULONG const count = ldap_count_entries(binding.ld, res);
        if (count > 1) {
            out.status = DS_NAME_ERROR_NOT_UNIQUE;
        } else if (count == 1) {
            if (wchar_t* dn = ldap_get_dnW(binding.ld, ldap_first_entry(binding.ld, res))) {
                out.status = DS_NAME_NO_ERROR;
                out.name = dn;
                out.domain = DomainOf(out.name);
                ldap_memfreeW(dn);
            } else {
                out.status = DS_NAME_ERROR_RESOLVING;
            }
        }
    }
    if (res)
        ldap_msgfree(res);
    return out;
}

// The result and every text it points to, in one block.
DS_NAME_RESULTW* Pack(std::vector<Translation> const& items)
{
    std::size_t size = sizeof(DS_NAME_RESULTW) + items.size() * sizeof(DS_NAME_RESULT_ITEMW);
    for (Translation const& t : items) {
        if (t.status == DS_NAME_NO_ERROR)
            size += (t.domain.size() + 1 + t.name.size() + 1) * sizeof(wchar_t);
    }
    auto* block = static_cast<unsigned char*>(std::calloc(1, size));
    if (!block)
        return nullptr;
    auto* result = reinterpret_cast<DS_NAME_RESULTW*>(block);
    auto* rows = reinterpret_cast<DS_NAME_RESULT_ITEMW*>(block + sizeof(DS_NAME_RESULTW));
    auto* text = reinterpret_cast<wchar_t*>(block + sizeof(DS_NAME_RESULTW) +
                                            items.size() * sizeof(DS_NAME_RESULT_ITEMW));
    result->cItems = static_cast<DWORD>(items.size());
    result->rItems = items.empty() ? nullptr : rows;
    auto place = [&text](std::wstring const& s) {
        wchar_t* at = text;
        std::wmemcpy(at, s.c_str(), s.size() + 1);
        text += s.size() + 1;
        return at;
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        rows[i].status = items[i].status;
        if (items[i].status == DS_NAME_NO_ERROR) {
            rows[i].pDomain = place(items[i].domain);
            rows[i].pName = place(items[i].name);
        }
    }
    return result;
}

} // namespace

DWORD DsBindW(wchar_t const* domainControllerName, wchar_t const* dnsDomainName, HANDLE* phDS)
{
    if (!phDS)
        return ERROR_INVALID_PARAMETER;
    *phDS = nullptr;
    std::wstring controller;
    if (domainControllerName && *domainControllerName) {
        controller = domainControllerName;
    } else {
        PDOMAIN_CONTROLLER_INFOW info = nullptr;
        DWORD const found =
            DsGetDcNameW(nullptr, dnsDomainName && *dnsDomainName ? dnsDomainName : nullptr, nullptr, nullptr,
                         DS_DIRECTORY_SERVICE_REQUIRED | DS_RETURN_DNS_NAME, &info);
        if (found != ERROR_SUCCESS)
            return found;
        controller = info->DomainControllerName ? info->DomainControllerName : L"";
        NetApiBufferFree(info);
    }
    while (!controller.empty() && controller.front() == L'\\')
        controller.erase(controller.begin());
    if (controller.empty())
        return ERROR_INVALID_PARAMETER;

    LDAP* ld = ldap_initW(controller.c_str(), 389);
    if (!ld)
        return RPC_S_SERVER_UNAVAILABLE;
    ULONG const bound = ldap_bind_sW(ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE);
    if (bound != LDAP_SUCCESS) {
        ldap_unbind(ld);
        return BindFailure(bound);
    }
    ULONG code = LDAP_SUCCESS;
    std::wstring context = RootValue(ld, L"defaultNamingContext", code);
    if (code != LDAP_SUCCESS || context.empty()) {
        ldap_unbind(ld);
        return code == LDAP_SUCCESS ? ERROR_NO_SUCH_DOMAIN : RPC_S_SERVER_UNAVAILABLE;
    }
    auto* binding = new Binding{ld, std::move(context)};
    {
        std::lock_guard<std::mutex> lock(g_bindingsLock);
        g_bindings.insert(binding);
    }
    *phDS = binding;
    return ERROR_SUCCESS;
}

DWORD DsUnBindW(HANDLE* phDS)
{
    if (!phDS)
        return ERROR_INVALID_PARAMETER;
    auto* binding = static_cast<Binding*>(*phDS);
    {
        std::lock_guard<std::mutex> lock(g_bindingsLock);
        if (g_bindings.erase(binding) == 0)
            return ERROR_INVALID_HANDLE;
    }
    ldap_unbind(binding->ld);
    delete binding;
    *phDS = nullptr;
    return ERROR_SUCCESS;
}

DWORD DsCrackNamesW(HANDLE hDS, DS_NAME_FLAGS flags, DS_NAME_FORMAT formatOffered, DS_NAME_FORMAT formatDesired,
                    DWORD cNames, wchar_t const* const* rpNames, PDS_NAME_RESULTW* ppResult)
{
    (void)flags;
    if (!ppResult || (cNames > 0 && !rpNames))
        return ERROR_INVALID_PARAMETER;
    *ppResult = nullptr;
    Binding* const binding = platform::ds::LiveBinding(hDS);
    if (!binding)
        return ERROR_INVALID_HANDLE;
    if (formatOffered != DS_SID_OR_SID_HISTORY_NAME || formatDesired != DS_FQDN_1779_NAME)
        return ERROR_NOT_SUPPORTED;
    std::vector<Translation> items;
    items.reserve(cNames);
    for (DWORD i = 0; i < cNames; ++i)
        items.push_back(FromSid(*binding, rpNames[i]));
    DS_NAME_RESULTW* result = Pack(items);
    if (!result)
        return ERROR_NOT_ENOUGH_MEMORY;
    *ppResult = result;
    return ERROR_SUCCESS;
}

void DsFreeNameResultW(DS_NAME_RESULTW* pResult) { std::free(pResult); }
