#include <cstdlib>
#include <cstring>
#include <vector>

#include "ldaphelper/exceptions.h"
#include "ldaphelper/globals.h"
#include "ldaphelper/session.h"
#include "ldaphelper/trace.h"
#include "ldaphelper/win32_error_text.h"
#include "platform/account_lookup.h"
#include "platform/access_token.h"
#include "platform/domain_controller.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/threads.h"

namespace LdapHelper {

search_root::search_root(wchar_t const* base_dn, std::uint32_t search_scope, LdapHelper::filter const& search_filter)
    : base(base_dn ? base_dn : L""), scope(search_scope),
      filter(search_filter.empty() ? all_objects_filter : search_filter.text())
{
}

ULONG read_search_timeout()
{
    constexpr ULONG kDefaultSearchTimeout = 60;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Dunmarrow\\Vantorel 5\\LdapHelper", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
        return kDefaultSearchTimeout;
    DWORD value = 0;
    DWORD size = sizeof value;
    LSTATUS const status =
        RegQueryValueExW(key, L"SearchTimeout", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? value : kDefaultSearchTimeout;
}

CGcServerInfo get_ADDC_server(wchar_t const* domain, bool force_rediscovery)
{
    ULONG flags = DS_RETURN_DNS_NAME;
    if (force_rediscovery)
        flags |= DS_FORCE_REDISCOVERY;
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    DWORD const error = DsGetDcNameW(nullptr, domain, nullptr, nullptr, flags, &info);
    if (error != 0 || !info) {
        LDAP_TRACE(true, L"get_ADDC_server::DsGetDcName: %0.8X", error);
        raise_error(error, win32_error_text(error, "DsGetDcName error"), __FILE__, __LINE__);
    }
    CGcServerInfo server;
    std::wstring name = info->DomainControllerName ? info->DomainControllerName : L"";
    if (name.rfind(L"\\\\", 0) == 0)
        name.erase(0, 2);
    server.name = name;
    server.port = 389;
    server.ssl_port = 636;
    NetApiBufferFree(info);
    return server;
}

} // namespace LdapHelper

DWORD GetCurUserName(std::wstring& name)
{
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        LDAP_TRACE(false, L"OpenThreadToken::ok, Token: %p", token);
    } else {
        LDAP_TRACE(false, L"OpenThreadToken(ThreadId: %X)::failed, Err: %X", GetCurrentThreadId(), GetLastError());
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return GetLastError();
    }
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        DWORD const error = GetLastError();
        CloseHandle(token);
        return error;
    }
    std::vector<unsigned char> block(size, 0);
    if (block.empty() || !GetTokenInformation(token, TokenUser, block.data(), size, &size)) {
        DWORD const error = block.empty() ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
        CloseHandle(token);
        return error;
    }
    CloseHandle(token);
    auto const* user = reinterpret_cast<TOKEN_USER const*>(block.data());
    wchar_t account[1024] = {};
    wchar_t domain[1024] = {};
    DWORD account_size = 1024;
    DWORD domain_size = 1024;
    SID_NAME_USE use{};
    DWORD error = 0;
    if (!LookupAccountSidW(nullptr, user->User.Sid, account, &account_size, domain, &domain_size, &use)) {
        error = GetLastError();
        account[0] = 0;
        domain[0] = 0;
    }
    name = domain[0] ? std::wstring(domain) + L"\\" + account : std::wstring(account);
    LDAP_TRACE(false, L"GetCurUserName: %ls", name.c_str());
    return error;
}
