#pragma once
// Error texts come in the product's language, Russian unless the product
// locale says otherwise: a test that expects the texts of one language says
// so by setting the locale of its machine root for as long as it runs.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/utf16.h"
#include "vtbase/error_text.h"

namespace vtbase_test {

class ScopedProductLocale {
public:
    explicit ScopedProductLocale(wchar_t const* locale)
    {
        std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(std::wstring(locale) + L'\0');
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"ProductLocale", REG_SZ, bytes.data(),
                        static_cast<DWORD>(bytes.size()));
        VtBase::ResetProductLangId();
    }
    ~ScopedProductLocale()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE, &key) == 0) {
            RegDeleteValueW(key, L"ProductLocale");
            RegCloseKey(key);
        }
        VtBase::ResetProductLangId();
    }
    ScopedProductLocale(ScopedProductLocale const&) = delete;
    ScopedProductLocale& operator=(ScopedProductLocale const&) = delete;

private:
    static constexpr wchar_t kKey[] = L"SOFTWARE\\Brelmont\\Vantorel";
};

} // namespace vtbase_test
