#include "platform/msi.h"

#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/builtin_module.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace {

constexpr wchar_t kStoreKey[] = L"SOFTWARE\\Velix\\InstalledProducts";

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

std::wstring ProductKey(std::wstring const& code) { return std::wstring(kStoreKey) + L"\\" + Upper(code); }

class Key {
public:
    Key() = default;
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;

    LSTATUS Open(std::wstring const& path)
    {
        return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &m_key);
    }
    LSTATUS Create(std::wstring const& path)
    {
        return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_key,
                               nullptr);
    }
    LSTATUS SetText(wchar_t const* name, std::wstring const& value)
    {
        std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
        bytes.insert(bytes.end(), {0, 0});
        return RegSetValueExW(m_key, name, 0, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    LSTATUS SetNumber(wchar_t const* name, DWORD value)
    {
        return RegSetValueExW(m_key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value);
    }
    std::wstring Text(wchar_t const* name) const
    {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size) != 0 || type != REG_SZ)
            return {};
        std::vector<std::uint8_t> bytes(size);
        if (size == 0 || RegQueryValueExW(m_key, name, nullptr, &type, bytes.data(), &size) != 0)
            return {};
        std::wstring text = platform::FromUtf16LeBytes(bytes.data(), size & ~1u);
        // A stored text may or may not carry its terminator.
        if (std::wstring::size_type const zero = text.find(L'\0'); zero != std::wstring::npos)
            text.resize(zero);
        return text;
    }
    std::optional<DWORD> Number(wchar_t const* name) const
    {
        DWORD type = 0;
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != 0 ||
            type != REG_DWORD || size != sizeof value)
            return std::nullopt;
        return value;
    }
    std::vector<std::wstring> SubKeys() const
    {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD length = 256;
            if (RegEnumKeyExW(m_key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0)
                break;
            names.emplace_back(name, length);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    HKEY m_key = nullptr;
};

bool ValidState(INSTALLSTATE state)
{
    return state == INSTALLSTATE_ADVERTISED || state == INSTALLSTATE_ABSENT || state == INSTALLSTATE_DEFAULT;
}

[[maybe_unused]] bool const g_registered = platform::RegisterBuiltinModule(
    L"msi.dll", {{"MsiQueryProductStateW", platform::ExportAddress(&::MsiQueryProductStateW)},
                 {"#113", platform::ExportAddress(&::MsiQueryProductStateW)},
                 {"MsiEnumRelatedProductsW", platform::ExportAddress(&::MsiEnumRelatedProductsW)}});

} // namespace

namespace platform {

bool IsProductCode(std::wstring const& text)
{
    if (text.size() != 38 || text.front() != L'{' || text.back() != L'}')
        return false;
    for (std::size_t i = 1; i < 37; ++i) {
        bool const dash = i == 9 || i == 14 || i == 19 || i == 24;
        wchar_t const c = text[i];
        if (dash ? c != L'-' : !std::iswxdigit(static_cast<wint_t>(c)) || c > 0x7F)
            return false;
    }
    return true;
}

DWORD RecordInstalledProduct(InstalledProduct const& product)
{
    if (!IsProductCode(product.productCode) || (!product.upgradeCode.empty() && !IsProductCode(product.upgradeCode)) ||
        !ValidState(product.state))
        return ERROR_INVALID_PARAMETER;
    Key key;
    LSTATUS status = key.Create(ProductKey(product.productCode));
    if (status == 0)
        status = key.SetText(L"UpgradeCode", Upper(product.upgradeCode));
    if (status == 0)
        status = key.SetText(L"Version", product.version);
    if (status == 0)
        status = key.SetText(L"Name", product.name);
    if (status == 0)
        status = key.SetText(L"InstallLocation", product.installLocation);
    if (status == 0)
        status = key.SetNumber(L"State", static_cast<DWORD>(product.state));
    return static_cast<DWORD>(status);
}

DWORD RemoveInstalledProduct(wchar_t const* productCode)
{
    if (!productCode || !IsProductCode(productCode))
        return ERROR_INVALID_PARAMETER;
    LSTATUS const status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, ProductKey(productCode).c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_UNKNOWN_PRODUCT : static_cast<DWORD>(status);
}

std::optional<InstalledProduct> FindInstalledProduct(wchar_t const* productCode)
{
    if (!productCode || !IsProductCode(productCode))
        return std::nullopt;
    Key key;
    if (key.Open(ProductKey(productCode)) != 0)
        return std::nullopt;
    InstalledProduct product;
    product.productCode = Upper(productCode);
    product.upgradeCode = key.Text(L"UpgradeCode");
    product.version = key.Text(L"Version");
    product.name = key.Text(L"Name");
    product.installLocation = key.Text(L"InstallLocation");
    std::optional<DWORD> const state = key.Number(L"State");
    product.state = state ? static_cast<INSTALLSTATE>(*state) : INSTALLSTATE_BADCONFIG;
    return product;
}

DWORD RecordInstalledPatch(wchar_t const* productCode, std::wstring const& patchName, std::wstring const& version)
{
    if (patchName.empty() || patchName.find(L'\\') != std::wstring::npos)
        return ERROR_INVALID_PARAMETER;
    if (!FindInstalledProduct(productCode))
        return ERROR_UNKNOWN_PRODUCT;
    Key key;
    LSTATUS status = key.Create(ProductKey(productCode) + L"\\Patches\\" + patchName);
    if (status == 0)
        status = key.SetText(L"Version", version);
    return static_cast<DWORD>(status);
}

DWORD RemoveInstalledPatch(wchar_t const* productCode, std::wstring const& patchName)
{
    if (patchName.empty() || patchName.find(L'\\') != std::wstring::npos)
        return ERROR_INVALID_PARAMETER;
    if (!FindInstalledProduct(productCode))
        return ERROR_UNKNOWN_PRODUCT;
    LSTATUS const status =
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (ProductKey(productCode) + L"\\Patches\\" + patchName).c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_UNKNOWN_PRODUCT : static_cast<DWORD>(status);
}

std::vector<std::wstring> InstalledPatches(wchar_t const* productCode)
{
    if (!productCode || !IsProductCode(productCode))
        return {};
    Key key;
    if (key.Open(ProductKey(productCode) + L"\\Patches") != 0)
        return {};
    return key.SubKeys();
}

} // namespace platform

INSTALLSTATE MsiQueryProductStateW(wchar_t const* product)
{
    if (!product || !platform::IsProductCode(product))
        return INSTALLSTATE_INVALIDARG;
    std::optional<platform::InstalledProduct> const found = platform::FindInstalledProduct(product);
    if (!found)
        return INSTALLSTATE_UNKNOWN;
    return found->state;
}

UINT MsiEnumRelatedProductsW(wchar_t const* upgradeCode, DWORD reserved, DWORD productIndex, wchar_t* productBuffer)
{
    if (reserved != 0 || !productBuffer || !upgradeCode || !platform::IsProductCode(upgradeCode))
        return ERROR_INVALID_PARAMETER;
    std::wstring const family = Upper(upgradeCode);
    Key store;
    if (store.Open(kStoreKey) != 0)
        return ERROR_NO_MORE_ITEMS;
    DWORD seen = 0;
    for (std::wstring const& code : store.SubKeys()) {
        Key product;
        if (!platform::IsProductCode(code) || product.Open(ProductKey(code)) != 0 ||
            product.Text(L"UpgradeCode") != family)
            continue;
        if (seen++ == productIndex) {
            std::copy(code.begin(), code.end(), productBuffer);
            productBuffer[code.size()] = L'\0';
            return ERROR_SUCCESS;
        }
    }
    return ERROR_NO_MORE_ITEMS;
}
