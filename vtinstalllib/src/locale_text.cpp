// The thread's language, lower-casing under the product's locale and the
// MSXML document class.

#include <string>

#include "platform/com.h"
#include "platform/crt_locale.h"
#include "platform/prog_id.h"
#include "platform/ui_language.h"
#include "vtinstalllib/lib_trace.h"
#include "vtinstalllib/versions.h"

void SetLocale(wchar_t const* name)
{
    std::wstring const locale = name != nullptr ? name : L"";
    VtInstallLib::CLibScopeLine scope(L"SetLocale");
    scope.Params() << locale;
    LCID const id = LocaleNameToLCID(locale.c_str(), 0);
    // One name, the list ending with two nulls.
    std::wstring list = locale;
    list.push_back(L'\0');
    list.push_back(L'\0');
    ULONG count = 0;
    SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, list.c_str(), &count);
    SetThreadLocale(id);
    SetThreadUILanguage(static_cast<LANGID>(id & 0xFFFF));
}

void MakeLower(std::wstring& text)
{
    _locale_t const locale = _create_locale(CRT_LC_ALL, "Russian_Russia");
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(_towlower_l(static_cast<wint_t>(c), locale));
    _free_locale(locale);
}

HRESULT GetMsxmlClsid(CLSID* clsid)
{
    HRESULT result = CLSIDFromProgID(L"Msxml2.DOMDocument.6.0", clsid);
    if (FAILED(result))
        result = CLSIDFromProgID(L"Msxml2.DOMDocument.4.0", clsid);
    if (FAILED(result))
        result = CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", clsid);
    return result;
}
