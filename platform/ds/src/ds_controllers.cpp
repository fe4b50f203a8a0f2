#include "platform/ds_controllers.h"

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/ds.h"
#include "platform/errors.h"
#include "platform/winldap.h"

#include "ds_binding.h"

namespace {

bool SameText(std::wstring const& a, std::wstring const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    return true;
}

// The value of the first relative name of a DN and what follows its
// separator.
bool SplitFirst(std::wstring const& dn, std::wstring& value, std::wstring& parent)
{
    LPCWCH rest = dn.c_str();
    DWORD left = static_cast<DWORD>(dn.size());
    LPCWCH key = nullptr;
    LPCWCH val = nullptr;
    DWORD keyLen = 0;
    DWORD valLen = 0;
    if (DsGetRdnW(&rest, &left, &key, &keyLen, &val, &valLen) != ERROR_SUCCESS || keyLen == 0)
        return false;
    value.assign(val, valLen);
    while (!value.empty() && (value.front() == L' ' || value.front() == L'\t'))
        value.erase(value.begin());
    while (!value.empty() && (value.back() == L' ' || value.back() == L'\t'))
        value.pop_back();
    parent = left > 0 ? std::wstring(rest + 1, left - 1) : std::wstring();
    while (!parent.empty() && parent.front() == L' ')
        parent.erase(parent.begin());
    return true;
}

struct Entry {
    std::wstring dn;
    std::optional<std::wstring> cn;
    std::optional<std::wstring> dnsHostName;
    std::optional<std::wstring> serverReference;
    std::optional<long long> options;
    GUID guid{};
    bool server = false;
};

std::optional<std::wstring> Text(LDAP* ld, LDAPMessage* entry, wchar_t const* attribute)
{
    std::optional<std::wstring> value;
    berval** vals = ldap_get_values_lenW(ld, entry, attribute);
    if (vals && vals[0])
        value = platform::ds::FromDirectoryText(vals[0]->bv_val, vals[0]->bv_len);
    ldap_value_free_len(vals);
    return value;
}

GUID Guid(LDAP* ld, LDAPMessage* entry)
{
    GUID guid{};
    berval** vals = ldap_get_values_lenW(ld, entry, L"objectGUID");
    if (vals && vals[0] && vals[0]->bv_len == sizeof guid)
        std::memcpy(&guid, vals[0]->bv_val, sizeof guid);
    ldap_value_free_len(vals);
    return guid;
}

bool IsServer(LDAP* ld, LDAPMessage* entry)
{
    bool server = false;
    berval** vals = ldap_get_values_lenW(ld, entry, L"objectClass");
    for (ULONG i = 0; vals && vals[i]; ++i)
        server = server || SameText(platform::ds::FromDirectoryText(vals[i]->bv_val, vals[i]->bv_len), L"server");
    ldap_value_free_len(vals);
    return server;
}

struct Controller {
    std::wstring netbios, dns, site, siteDn, computer, server, ntds;
    bool hasDns = false, hasComputer = false, hasSite = false;
    BOOL pdc = FALSE, gc = FALSE;
    GUID siteGuid{}, serverGuid{}, ntdsGuid{};
};

// The block and every text it points to, in one allocation.
DS_DOMAIN_CONTROLLER_INFO_3W* Pack(std::vector<Controller> const& controllers)
{
    std::size_t size = controllers.size() * sizeof(DS_DOMAIN_CONTROLLER_INFO_3W);
    for (Controller const& c : controllers)
        for (std::wstring const* text : {&c.netbios, &c.dns, &c.site, &c.siteDn, &c.computer, &c.server, &c.ntds})
            size += (text->size() + 1) * sizeof(wchar_t);
    auto* block = static_cast<unsigned char*>(std::calloc(1, size == 0 ? 1 : size));
    if (!block)
        return nullptr;
    auto* rows = reinterpret_cast<DS_DOMAIN_CONTROLLER_INFO_3W*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + controllers.size() * sizeof(DS_DOMAIN_CONTROLLER_INFO_3W));
    auto place = [&text](std::wstring const& s) {
        wchar_t* at = text;
        std::memcpy(at, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
        text += s.size() + 1;
        return at;
    };
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        Controller const& c = controllers[i];
        DS_DOMAIN_CONTROLLER_INFO_3W& row = rows[i];
        row.NetbiosName = place(c.netbios);
        wchar_t* const dns = place(c.dns);
        row.DnsHostName = c.hasDns ? dns : nullptr;
        wchar_t* const site = place(c.site);
        wchar_t* const siteDn = place(c.siteDn);
        row.SiteName = c.hasSite ? site : nullptr;
        row.SiteObjectName = c.hasSite ? siteDn : nullptr;
        wchar_t* const computer = place(c.computer);
        row.ComputerObjectName = c.hasComputer ? computer : nullptr;
        row.ServerObjectName = place(c.server);
        row.NtdsDsaObjectName = place(c.ntds);
        row.fIsPdc = c.pdc;
        row.fDsEnabled = TRUE;
        row.fIsGc = c.gc;
        row.fIsRodc = FALSE;
        row.SiteObjectGuid = c.siteGuid;
        row.ServerObjectGuid = c.serverGuid;
        row.NtdsDsaObjectGuid = c.ntdsGuid;
    }
    return rows;
}

} // namespace

DWORD DsGetDomainControllerInfoW(HANDLE hDs, wchar_t const* domainName, DWORD infoLevel, DWORD* pcOut,
                                 void** ppInfo)
{
    if (!pcOut || !ppInfo)
        return ERROR_INVALID_PARAMETER;
    *pcOut = 0;
    *ppInfo = nullptr;
    if (!domainName)
        return ERROR_INVALID_PARAMETER;
    platform::ds::Binding* const binding = platform::ds::LiveBinding(hDs);
    if (!binding)
        return ERROR_INVALID_HANDLE;
    if (infoLevel != 3)
        return ERROR_NOT_SUPPORTED;

    std::wstring const domainDns = platform::ds::DomainOf(binding->namingContext);
    std::optional<platform::DomainMembership> const membership = platform::CurrentDomain();
    bool const named = !domainDns.empty() &&
                       (SameText(domainName, domainDns) ||
                        (membership && SameText(membership->dnsName, domainDns) &&
                         SameText(domainName, membership->flatName)));
    if (!named)
        return ERROR_NO_SUCH_DOMAIN;

    ULONG code = LDAP_SUCCESS;
    std::wstring const configuration =
        platform::ds::RootValue(binding->ld, L"configurationNamingContext", code);
    if (code != LDAP_SUCCESS)
        return RPC_S_SERVER_UNAVAILABLE;
    if (configuration.empty())
        return ERROR_NO_SUCH_DOMAIN;

    // Servers and their NTDS Settings in one pass; a parent comes before its
    // children, so each settings entry finds its server already read.
    std::wstring const sites = L"CN=Sites," + configuration;
    wchar_t const* attrs[] = {L"objectClass", L"cn", L"dNSHostName", L"serverReference", L"options", L"objectGUID",
                              nullptr};
    LDAPMessage* res = nullptr;
    code = ldap_search_sW(binding->ld, sites.c_str(), LDAP_SCOPE_SUBTREE,
                          L"(|(objectClass=server)(objectClass=nTDSDSA)(objectClass=container))", attrs, 0, &res);
    if (code == LDAP_NO_SUCH_OBJECT) {
        if (res)
            ldap_msgfree(res);
        auto* empty = static_cast<DS_DOMAIN_CONTROLLER_INFO_3W*>(std::calloc(1, 1));
        if (!empty)
            return ERROR_NOT_ENOUGH_MEMORY;
        *ppInfo = empty;
        return ERROR_SUCCESS;
    }
    if (code != LDAP_SUCCESS) {
        if (res)
            ldap_msgfree(res);
        return RPC_S_SERVER_UNAVAILABLE;
    }
    std::vector<Entry> entries;
    for (LDAPMessage* e = ldap_first_entry(binding->ld, res); e; e = ldap_next_entry(binding->ld, e)) {
        Entry entry;
        if (wchar_t* dn = ldap_get_dnW(binding->ld, e)) {
            entry.dn = dn;
            ldap_memfreeW(dn);
        }
        entry.cn = Text(binding->ld, e, L"cn");
        entry.dnsHostName = Text(binding->ld, e, L"dNSHostName");
        entry.serverReference = Text(binding->ld, e, L"serverReference");
        if (std::optional<std::wstring> const options = Text(binding->ld, e, L"options")) {
            wchar_t* end = nullptr;
            long long const value = std::wcstoll(options->c_str(), &end, 10);
            if (end && *end == L'\0' && !options->empty())
                entry.options = value;
        }
        entry.guid = Guid(binding->ld, e);
        entry.server = IsServer(binding->ld, e);
        entries.push_back(std::move(entry));
    }
    ldap_msgfree(res);

    auto find = [&entries](std::wstring const& dn) -> Entry const* {
        for (Entry const& entry : entries)
            if (SameText(entry.dn, dn))
                return &entry;
        return nullptr;
    };
    std::vector<Controller> controllers;
    for (Entry const& server : entries) {
        if (!server.server)
            continue;
        Entry const* ntds = find(L"CN=NTDS Settings," + server.dn);
        if (!ntds || ntds->server)
            continue;
        Controller c;
        std::wstring value, servers;
        c.netbios = server.cn.value_or(L"");
        c.hasDns = server.dnsHostName.has_value();
        c.dns = server.dnsHostName.value_or(L"");
        c.hasComputer = server.serverReference.has_value();
        c.computer = server.serverReference.value_or(L"");
        c.server = server.dn;
        c.ntds = ntds->dn;
        c.serverGuid = server.guid;
        c.ntdsGuid = ntds->guid;
        // CN=<server>,CN=Servers,CN=<site>,CN=Sites,...
        std::wstring siteDn;
        if (SplitFirst(server.dn, value, servers) && SplitFirst(servers, value, siteDn) &&
            SplitFirst(siteDn, value, servers)) {
            c.hasSite = true;
            c.site = value;
            c.siteDn = siteDn;
            if (Entry const* site = find(siteDn))
                c.siteGuid = site->guid;
        }
        c.gc = ntds->options && (*ntds->options & 1) ? TRUE : FALSE;
        c.pdc = membership && c.hasDns && SameText(membership->controller, c.dns) ? TRUE : FALSE;
        controllers.push_back(std::move(c));
    }
    DS_DOMAIN_CONTROLLER_INFO_3W* const block = Pack(controllers);
    if (!block)
        return ERROR_NOT_ENOUGH_MEMORY;
    *pcOut = static_cast<DWORD>(controllers.size());
    *ppInfo = block;
    return ERROR_SUCCESS;
}

void DsFreeDomainControllerInfoW(DWORD /*infoLevel*/, DWORD /*cInfo*/, void* pInfo) { std::free(pInfo); }
