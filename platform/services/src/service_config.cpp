#include "service_config.h"

#include <cstdint>
#include <cwchar>
#include <cwctype>

#include "platform/errors.h"
#include "platform/services.h"
#include "platform/utf16.h"

namespace platform::scm {

namespace {

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return text;
}

class Key {
public:
    Key(HKEY root, std::wstring const& path)
    {
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &m_key) != ERROR_SUCCESS) {
            m_key = nullptr;
        }
    }
    ~Key()
    {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

std::optional<std::vector<std::uint8_t>> Raw(HKEY key, wchar_t const* value, DWORD& type)
{
    DWORD size = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> data(size);
    if (RegQueryValueExW(key, value, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(size);
    return data;
}

std::wstring Text(HKEY key, wchar_t const* value)
{
    DWORD type = 0;
    auto const data = Raw(key, value, type);
    if (!data || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    std::wstring text = FromUtf16LeBytes(data->data(), data->size() & ~std::size_t{1});
    if (auto const end = text.find(L'\0'); end != std::wstring::npos) {
        text.resize(end);
    }
    return text;
}

std::optional<DWORD> Number(HKEY key, wchar_t const* value)
{
    DWORD type = 0;
    auto const data = Raw(key, value, type);
    if (!data || type != REG_DWORD || data->size() != 4) {
        return std::nullopt;
    }
    auto const& d = *data;
    return static_cast<DWORD>(d[0] | d[1] << 8 | d[2] << 16 | static_cast<DWORD>(d[3]) << 24);
}

LSTATUS WriteBytes(HKEY key, wchar_t const* value, DWORD type, std::vector<std::uint8_t> const& bytes)
{
    return RegSetValueExW(key, value, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

} // namespace

std::optional<ServiceConfig> ReadConfig(std::wstring const& name)
{
    if (name.empty() || name.find_first_of(L"\\/") != std::wstring::npos) {
        return std::nullopt;
    }
    Key const key(HKEY_LOCAL_MACHINE, std::wstring(kServicesKey) + L"\\" + name);
    if (key.get() == nullptr) {
        return std::nullopt;
    }
    ServiceConfig config;
    config.name = name;
    // The key's own spelling, as the registry keeps it.
    Key const parent(HKEY_LOCAL_MACHINE, kServicesKey);
    for (DWORD index = 0; parent.get() != nullptr; ++index) {
        wchar_t found[256];
        DWORD length = 256;
        if (RegEnumKeyExW(parent.get(), index, found, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        std::wstring const spelling(found, length);
        if (Upper(spelling) == Upper(name)) {
            config.name = spelling;
            break;
        }
    }
    config.type = Number(key.get(), L"Type").value_or(0);
    // A key being written (its type already there, its start not yet) is no
    // boot-start driver for a daemon that starts the automatic ones meanwhile.
    config.start = Number(key.get(), L"Start").value_or(SERVICE_DEMAND_START);
    config.errorControl = Number(key.get(), L"ErrorControl").value_or(0);
    config.imagePath = Text(key.get(), L"ImagePath");
    config.displayName = Text(key.get(), L"DisplayName");
    config.description = Text(key.get(), L"Description");
    config.group = Text(key.get(), L"Group");
    config.preshutdownMs = Number(key.get(), L"PreshutdownTimeout").value_or(kDefaultPreshutdownMs);
    return config;
}

std::vector<std::wstring> RegisteredServices()
{
    std::vector<std::wstring> names;
    Key const parent(HKEY_LOCAL_MACHINE, kServicesKey);
    for (DWORD index = 0; parent.get() != nullptr; ++index) {
        wchar_t found[256];
        DWORD length = 256;
        if (RegEnumKeyExW(parent.get(), index, found, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(found, length);
    }
    return names;
}

std::vector<std::wstring> ReadMultiString(HKEY root, wchar_t const* keyPath, wchar_t const* value)
{
    std::vector<std::wstring> items;
    Key const key(root, keyPath);
    if (key.get() == nullptr) {
        return items;
    }
    DWORD type = 0;
    auto const data = Raw(key.get(), value, type);
    if (!data || type != REG_MULTI_SZ) {
        return items;
    }
    std::wstring const text = FromUtf16LeBytes(data->data(), data->size() & ~std::size_t{1});
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(L'\0', at);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        if (end > at) {
            items.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return items;
}

LSTATUS WriteText(HKEY key, wchar_t const* value, std::wstring const& text, DWORD type)
{
    std::wstring terminated = text;
    terminated.push_back(L'\0');
    return WriteBytes(key, value, type, ToUtf16LeBytes(terminated));
}

LSTATUS WriteNumber(HKEY key, wchar_t const* value, DWORD number)
{
    return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&number), sizeof number);
}

LSTATUS WriteList(HKEY key, wchar_t const* value, wchar_t const* list)
{
    std::wstring all;
    for (wchar_t const* item = list; *item != L'\0'; item += std::wcslen(item) + 1) {
        all.append(item);
        all.push_back(L'\0');
    }
    all.push_back(L'\0');
    return WriteBytes(key, value, REG_MULTI_SZ, ToUtf16LeBytes(all));
}

} // namespace platform::scm
