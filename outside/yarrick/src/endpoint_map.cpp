#include "yarrick/endpoint_map.h"

#include <cwctype>
#include <vector>

#include "platform/errors.h"
#include "platform/registry.h"
#include "text.h"

namespace Yarrick2 {

namespace {

wchar_t const kKey[] = L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints";

std::wstring ValueName(std::wstring const& host, std::uint32_t port)
{
    return detail::Lower(host) + L":" + std::to_wstring(port);
}

std::wstring ReadText(wchar_t const* name)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    std::wstring out;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ &&
        size > 0) {
        std::vector<BYTE> data(size);
        if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
            // REG_SZ data is UTF-16LE, with or without its terminator.
            for (DWORD i = 0; i + 1 < size; i += 2) {
                wchar_t const c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
                if (c == 0)
                    break;
                out.push_back(c);
            }
        }
    }
    RegCloseKey(key);
    return out;
}

LONG WriteText(std::wstring const& name, std::wstring const& text)
{
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS)
        return rc;
    if (text.empty()) {
        rc = RegDeleteValueW(key, name.c_str());
        if (rc == ERROR_FILE_NOT_FOUND)
            rc = ERROR_SUCCESS;
    } else {
        std::vector<BYTE> data;
        for (wchar_t c : text) {
            data.push_back(static_cast<BYTE>(c & 0xFF));
            data.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
        }
        data.push_back(0);
        data.push_back(0);
        rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    }
    RegCloseKey(key);
    return rc;
}

} // namespace

std::string ResolveEndpoint(std::wstring const& host, std::uint32_t port, bool tls)
{
    std::wstring const mapped = ReadText(ValueName(host, port).c_str());
    if (!mapped.empty())
        return detail::ToUtf8(mapped);
    return (tls ? "ldaps://" : "ldap://") + detail::ToUtf8(host) + ":" + std::to_string(port);
}

LONG SetEndpoint(std::wstring const& host, std::uint32_t port, std::wstring const& url)
{
    return WriteText(ValueName(host, port), url);
}

std::wstring ConfiguredDomainDn() { return ReadText(L"DomainDN"); }

LONG SetConfiguredDomainDn(std::wstring const& dn) { return WriteText(L"DomainDN", dn); }

} // namespace Yarrick2
