#include "platform/computer_name.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwctype>
#include <string>

#include "accounts.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace platform::security {

namespace {

std::wstring HostName()
{
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return L"localhost";
    return WideFromUtf8(buffer);
}

// The name the machine was given, where Windows keeps it; empty when none.
std::wstring ConfiguredComputerName()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    BYTE data[2 * (MAX_COMPUTERNAME_LENGTH + 2)] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    LSTATUS const status = RegQueryValueExW(key, L"ComputerName", nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ)
        return {};
    std::wstring name = platform::FromUtf16LeBytes(data, size & ~DWORD{1});
    name.erase(std::min(name.find(L'\0'), name.size()));
    return name;
}

} // namespace

std::wstring NetBiosFromDnsName(std::wstring const& dnsName)
{
    std::wstring name = dnsName.substr(0, dnsName.find(L'.'));
    if (name.size() > MAX_COMPUTERNAME_LENGTH)
        name.resize(MAX_COMPUTERNAME_LENGTH);
    for (wchar_t& c : name)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return name;
}

std::wstring HostDnsHostname()
{
    std::wstring const name = HostName();
    return name.substr(0, name.find(L'.'));
}

std::wstring HostNetBiosName()
{
    std::wstring const configured = ConfiguredComputerName();
    return NetBiosFromDnsName(configured.empty() ? HostName() : configured);
}

std::wstring HostDnsDomain()
{
    if (std::optional<DomainMembership> const domain = CurrentDomain())
        return domain->dnsName;
    std::wstring const name = HostName();
    std::size_t const dot = name.find(L'.');
    return dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
}

bool IsThisComputer(wchar_t const* systemName)
{
    if (!systemName || !*systemName)
        return true;
    std::wstring name(systemName);
    if (name.rfind(L"\\\\", 0) == 0)
        name.erase(0, 2);
    if (SameName(name, HostNetBiosName()) || SameName(name, HostDnsHostname()) || SameName(name, L"localhost"))
        return true;
    std::wstring const domain = HostDnsDomain();
    return !domain.empty() && SameName(name, HostDnsHostname() + L"." + domain);
}

} // namespace platform::security

using namespace platform::security;

namespace {

BOOL Answer(std::wstring const& value, wchar_t* buffer, DWORD* size, DWORD tooSmall)
{
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD const needed = static_cast<DWORD>(value.size()) + 1;
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(tooSmall);
        return FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed * sizeof(wchar_t));
    *size = needed - 1;
    return TRUE;
}

} // namespace

BOOL GetComputerNameW(wchar_t* buffer, DWORD* size)
{
    return Answer(HostNetBiosName(), buffer, size, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameA(char* buffer, DWORD* size)
{
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string const value = AnsiFromWide(HostNetBiosName());
    DWORD const needed = static_cast<DWORD>(value.size()) + 1;
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = needed - 1;
    return TRUE;
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, wchar_t* buffer, DWORD* size)
{
    std::wstring value;
    switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
        value = HostNetBiosName();
        break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
        value = HostDnsHostname();
        break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
        value = HostDnsDomain();
        break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: {
        value = HostDnsHostname();
        std::wstring const domain = HostDnsDomain();
        if (!domain.empty())
            value += L"." + domain;
        break;
    }
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Answer(value, buffer, size, ERROR_MORE_DATA);
}

BOOL DnsHostnameToComputerNameW(wchar_t const* hostName, wchar_t* computerName, DWORD* size)
{
    if (!hostName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Answer(NetBiosFromDnsName(hostName), computerName, size, ERROR_MORE_DATA);
}
