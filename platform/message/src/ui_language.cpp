#include "platform/ui_language.h"

#include <algorithm>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

struct Language {
    LANGID id;
    wchar_t const* name;
};

// The languages a thread may prefer: those the system ships texts in and the
// common ones beside them.
constexpr Language kLanguages[] = {
    {0x0405, L"cs-CZ"}, {0x0406, L"da-DK"}, {0x0407, L"de-DE"}, {0x0409, L"en-US"}, {0x0809, L"en-GB"},
    {0x0C0A, L"es-ES"}, {0x040B, L"fi-FI"}, {0x040C, L"fr-FR"}, {0x040E, L"hu-HU"}, {0x0410, L"it-IT"},
    {0x0411, L"ja-JP"}, {0x0412, L"ko-KR"}, {0x0413, L"nl-NL"}, {0x0414, L"nb-NO"}, {0x0415, L"pl-PL"},
    {0x0416, L"pt-BR"}, {0x0816, L"pt-PT"}, {0x0419, L"ru-RU"}, {0x041D, L"sv-SE"}, {0x041F, L"tr-TR"},
    {0x0422, L"uk-UA"}, {0x0804, L"zh-CN"}, {0x0404, L"zh-TW"},
};

constexpr std::size_t kMaxThreadLanguages = 5;

thread_local std::vector<LANGID> t_threadLanguages;
thread_local std::optional<LCID> t_threadLocale;
thread_local std::optional<LANGID> t_threadUiLanguage;

bool SameNoCase(std::wstring_view a, std::wstring_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

bool Known(LANGID id)
{
    return std::any_of(std::begin(kLanguages), std::end(kLanguages), [&](Language const& l) { return l.id == id; });
}

bool FromName(std::wstring_view name, LANGID& id)
{
    for (Language const& l : kLanguages) {
        if (SameNoCase(name, l.name)) {
            id = l.id;
            return true;
        }
    }
    return false;
}

bool FromHex(std::wstring_view text, LANGID& id)
{
    if (text.empty() || text.size() > 4)
        return false;
    unsigned value = 0;
    for (wchar_t const c : text) {
        unsigned digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<unsigned>(c - L'0');
        else if (c >= L'a' && c <= L'f')
            digit = static_cast<unsigned>(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F')
            digit = static_cast<unsigned>(c - L'A' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    id = static_cast<LANGID>(value);
    return Known(id);
}

std::wstring NameOf(LANGID id)
{
    for (Language const& l : kLanguages) {
        if (l.id == id)
            return l.name;
    }
    return {};
}

std::wstring HexOf(LANGID id)
{
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring text(4, L'0');
    for (int k = 3; k >= 0; --k) {
        text[static_cast<std::size_t>(k)] = kDigits[id & 0xF];
        id = static_cast<LANGID>(id >> 4);
    }
    return text;
}

void AddOnce(std::vector<LANGID>& list, LANGID id)
{
    if (std::find(list.begin(), list.end(), id) == list.end())
        list.push_back(id);
}

using platform::FailWith;

} // namespace

LANGID GetUserDefaultUILanguage() { return 0x0409; }

LCID LocaleNameToLCID(wchar_t const* name, DWORD)
{
    LANGID id = 0;
    if (!name || !FromName(name, id)) {
        FailWith(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The default sort order adds nothing to the language id.
    return id;
}
LANGID GetSystemDefaultUILanguage() { return 0x0409; }

BOOL SetThreadPreferredUILanguages(DWORD flags, wchar_t const* languages, ULONG* numLanguages)
{
    constexpr DWORD known = MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME | MUI_CONSOLE_FILTER | MUI_COMPLEX_SCRIPT_FILTER |
                            MUI_RESET_FILTERS;
    if (flags & ~known)
        return FailWith(ERROR_INVALID_PARAMETER);
    if (!languages) {
        t_threadLanguages.clear();
        if (numLanguages)
            *numLanguages = 0;
        return TRUE;
    }
    bool const byId = (flags & MUI_LANGUAGE_ID) != 0;
    bool const byName = (flags & MUI_LANGUAGE_NAME) != 0;
    if (byId == byName)
        return FailWith(ERROR_INVALID_PARAMETER);
    std::vector<LANGID> list;
    for (wchar_t const* p = languages; *p; p += std::wcslen(p) + 1) {
        LANGID id = 0;
        if (!(byId ? FromHex(p, id) : FromName(p, id)))
            return FailWith(ERROR_INVALID_PARAMETER);
        AddOnce(list, id);
        if (list.size() > kMaxThreadLanguages)
            return FailWith(ERROR_INVALID_PARAMETER);
    }
    t_threadLanguages = std::move(list);
    if (numLanguages)
        *numLanguages = static_cast<ULONG>(t_threadLanguages.size());
    return TRUE;
}

BOOL GetThreadPreferredUILanguages(DWORD flags, ULONG* numLanguages, wchar_t* languages, ULONG* bufferSize)
{
    constexpr DWORD known = MUI_LANGUAGE_ID | MUI_LANGUAGE_NAME | MUI_UI_FALLBACK | MUI_THREAD_LANGUAGES;
    if ((flags & ~known) || !numLanguages || !bufferSize ||
        ((flags & MUI_LANGUAGE_ID) && (flags & MUI_LANGUAGE_NAME)))
        return FailWith(ERROR_INVALID_PARAMETER);
    std::vector<LANGID> list = t_threadLanguages;
    if (list.empty() && !(flags & MUI_THREAD_LANGUAGES))
        list.push_back(GetUserDefaultUILanguage());
    if (flags & MUI_MERGE_USER_FALLBACK)
        AddOnce(list, GetUserDefaultUILanguage());
    if (flags & MUI_MERGE_SYSTEM_FALLBACK)
        AddOnce(list, GetSystemDefaultUILanguage());
    std::wstring text;
    for (LANGID const id : list) {
        text += (flags & MUI_LANGUAGE_ID) ? HexOf(id) : NameOf(id);
        text += L'\0';
    }
    text += L'\0';
    if (list.empty())
        text += L'\0'; // an empty list is still two terminators
    auto const needed = static_cast<ULONG>(text.size());
    if (!languages || *bufferSize == 0) {
        *numLanguages = static_cast<ULONG>(list.size());
        *bufferSize = needed;
        return TRUE;
    }
    if (*bufferSize < needed) {
        *bufferSize = needed;
        return FailWith(ERROR_INSUFFICIENT_BUFFER);
    }
    std::copy(text.begin(), text.end(), languages);
    *numLanguages = static_cast<ULONG>(list.size());
    *bufferSize = needed;
    return TRUE;
}

namespace platform {

std::vector<LANGID> UiLanguageSearchOrder()
{
    std::vector<LANGID> order;
    std::vector<LANGID> preferred = t_threadLanguages;
    AddOnce(preferred, GetUserDefaultUILanguage());
    AddOnce(preferred, GetSystemDefaultUILanguage());
    for (LANGID const id : preferred) {
        AddOnce(order, id);
        AddOnce(order, MAKELANGID(PRIMARYLANGID(id), SUBLANG_NEUTRAL));
    }
    AddOnce(order, MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    AddOnce(order, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
    return order;
}

} // namespace platform

BOOL SetThreadLocale(LCID locale)
{
    t_threadLocale = locale;
    return TRUE;
}

LCID GetThreadLocale() { return t_threadLocale.value_or(static_cast<LCID>(GetUserDefaultUILanguage())); }

LANGID SetThreadUILanguage(LANGID language)
{
    t_threadUiLanguage = language;
    return language;
}

LANGID GetThreadUILanguage() { return t_threadUiLanguage.value_or(GetUserDefaultUILanguage()); }
