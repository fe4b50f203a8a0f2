#pragma once
// The registry side of registered services: one key per service below
// HKLM\SYSTEM\CurrentControlSet\Services.

#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/types.h"

namespace platform::scm {

inline constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";
inline constexpr wchar_t kPreshutdownOrderKey[] = L"SYSTEM\\CurrentControlSet\\Control";
inline constexpr DWORD kDefaultPreshutdownMs = 180000;

struct ServiceConfig {
    std::wstring name; // the key's own spelling
    DWORD type = 0;
    DWORD start = 0;
    DWORD errorControl = 0;
    std::wstring imagePath;
    std::wstring displayName;
    std::wstring description;
    std::wstring group;
    DWORD preshutdownMs = kDefaultPreshutdownMs;
};

// The service's configuration; nullopt when it is not registered.
std::optional<ServiceConfig> ReadConfig(std::wstring const& name);
// The names of every registered service, in the registry's order.
std::vector<std::wstring> RegisteredServices();
// The multi-string value as its items, empty ones left out; empty when missing.
std::vector<std::wstring> ReadMultiString(HKEY root, wchar_t const* key, wchar_t const* value);

// Values of an open key, in Windows' layout.
LSTATUS WriteText(HKEY key, wchar_t const* value, std::wstring const& text, DWORD type = REG_SZ);
LSTATUS WriteNumber(HKEY key, wchar_t const* value, DWORD number);
// A double-zero-terminated list as REG_MULTI_SZ.
LSTATUS WriteList(HKEY key, wchar_t const* value, wchar_t const* list);

} // namespace platform::scm
