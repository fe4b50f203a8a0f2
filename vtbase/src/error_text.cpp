#include "vtbase/error_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "ko/product_locale.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/ui_language.h"

namespace VtBase {

namespace {

constexpr DWORD kRussian = 1049;

// The library whose message table holds the code, or null for the system's.
wchar_t const* ErrorLibraryOf(DWORD code)
{
    if ((code & 0x06000000u) == 0x06000000u)
        return L"VtError.dll";
    if ((code >= 0x80005000u && code <= 0x80005FFFu) || (code >= 0x5000u && code <= 0x5FFFu))
        return L"ActiveDS.dll";
    if (code >= 0xC0020000u && code <= 0xC002FFFFu)
        return L"NtDll.dll";
    if ((code >= 0x80041001u && code <= 0x80041099u) || (code >= 0x80042001u && code <= 0x80042003u) ||
        (code >= 0x80044001u && code <= 0x80044031u))
        return L"wbem\\wmiutils.dll";
    return nullptr;
}

bool IsInsertChar(wchar_t c) { return c == L'%' || (c >= L'0' && c <= L'9'); }

// A marker runs from a "%" through the "%" characters and digits behind it,
// and takes one blank before it along.
void RemoveInsertMarkers(std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != L'%') {
            out += text[i++];
            continue;
        }
        if (!out.empty() && out.back() == L' ')
            out.pop_back();
        while (i < text.size() && IsInsertChar(text[i]))
            ++i;
    }
    text = std::move(out);
}

// A place holder is a private-use mark and the insert's index, also a
// private-use character: nothing a message table holds, and no "%" or digit.
constexpr wchar_t kHolderMark = L'\xE000';
constexpr wchar_t kHolderFirst = L'\xE001';

wchar_t const* const* InsertHolders()
{
    static wchar_t const texts[10][3] = {
        {kHolderMark, kHolderFirst + 0, 0}, {kHolderMark, kHolderFirst + 1, 0}, {kHolderMark, kHolderFirst + 2, 0},
        {kHolderMark, kHolderFirst + 3, 0}, {kHolderMark, kHolderFirst + 4, 0}, {kHolderMark, kHolderFirst + 5, 0},
        {kHolderMark, kHolderFirst + 6, 0}, {kHolderMark, kHolderFirst + 7, 0}, {kHolderMark, kHolderFirst + 8, 0},
        {kHolderMark, kHolderFirst + 9, 0}};
    static wchar_t const* const pointers[10] = {texts[0], texts[1], texts[2], texts[3], texts[4],
                                                texts[5], texts[6], texts[7], texts[8], texts[9]};
    return pointers;
}

// One pass, so that an insert's own text is never looked at again.
void PutInserts(std::wstring& text, std::vector<std::wstring> const& inserts)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == kHolderMark && i + 1 < text.size() && text[i + 1] >= kHolderFirst &&
            text[i + 1] < kHolderFirst + 10) {
            std::size_t const k = static_cast<std::size_t>(text[i + 1] - kHolderFirst);
            if (k < inserts.size())
                out += inserts[k];
            ++i;
            continue;
        }
        out += text[i];
    }
    text = std::move(out);
}

// A message text as formatted: cut at its last carriage return, its own
// markers out, the inserts back in.
void CleanUp(std::wstring& text, std::vector<std::wstring> const* inserts)
{
    if (std::size_t const cr = text.rfind(L'\r'); cr != std::wstring::npos)
        text.erase(cr);
    RemoveInsertMarkers(text);
    if (inserts)
        PutInserts(text, *inserts);
}

// The argument numbers that the "*" widths and precisions of the text's
// inserts take: "%1!*x!" takes 1 for its width and 2 for its value.
void MarkStarArguments(std::wstring_view text, std::array<bool, 129>& star)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != L'%')
            continue;
        if (text[i + 1] < L'1' || text[i + 1] > L'9') {
            ++i; // "%%" and the other escapes
            continue;
        }
        std::size_t j = i + 1;
        unsigned number = static_cast<unsigned>(text[j++] - L'0');
        if (j < text.size() && text[j] >= L'0' && text[j] <= L'9')
            number = number * 10 + static_cast<unsigned>(text[j++] - L'0');
        if (j >= text.size() || text[j] != L'!') {
            i = j - 1;
            continue;
        }
        std::size_t const end = text.find(L'!', j + 1);
        if (end == std::wstring_view::npos)
            return;
        std::wstring_view const conversion = text.substr(j + 1, end - j - 1);
        std::size_t const stars = static_cast<std::size_t>(std::count(conversion.begin(), conversion.end(), L'*'));
        for (std::size_t k = 0; k < stars && number + k < star.size(); ++k)
            star[number + k] = true;
        i = end;
    }
}

// FormatMessageW with the product's language, then any; false when both fail.
bool FormatOnce(DWORD flags, void const* source, DWORD code, va_list* args, std::wstring& text)
{
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(flags, source, code, GetProductLangId(), reinterpret_cast<wchar_t*>(&buffer), 0,
                                  args);
    if (length == 0 && !(flags & FORMAT_MESSAGE_FROM_STRING))
        length = FormatMessageW(flags, source, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, args);
    if (length == 0 || !buffer)
        return false;
    text.assign(buffer, length);
    LocalFree(buffer);
    return true;
}

// FormatMessageW of the source with the place holders or without inserts;
// false when both languages fail.
bool Format(DWORD flags, void const* source, DWORD code, std::vector<std::wstring> const* inserts,
            std::wstring& text)
{
    flags |= FORMAT_MESSAGE_ALLOCATE_BUFFER;
    if (!inserts)
        return FormatOnce(flags | FORMAT_MESSAGE_IGNORE_INSERTS, source, code, nullptr, text);
    // A "*" width or precision takes its argument as a number: those get
    // zero, not a place holder's address, whose low bits would be the width.
    std::array<bool, 129> star{}; // by insert number
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        MarkStarArguments(static_cast<wchar_t const*>(source), star);
    } else {
        std::wstring raw;
        if (FormatOnce(flags | FORMAT_MESSAGE_IGNORE_INSERTS, source, code, nullptr, raw))
            MarkStarArguments(raw, star);
    }
    // A message may name inserts up to %99 (and a "*" width one beyond):
    // the ones past the tenth are empty texts, and none is read past the end.
    static wchar_t const kEmpty[] = L"";
    DWORD_PTR arguments[128];
    // The inserts go in as place holders, so that the clean-up below sees
    // only the message's own text; PutInserts puts them back verbatim.
    wchar_t const* const* const holders = InsertHolders();
    for (std::size_t k = 0; k < 128; ++k)
        arguments[k] = star[k + 1] ? 0 : reinterpret_cast<DWORD_PTR>(k < 10 ? holders[k] : kEmpty);
    return FormatOnce(flags | FORMAT_MESSAGE_ARGUMENT_ARRAY, source, code, reinterpret_cast<va_list*>(arguments),
                      text);
}

bool LookUp(DWORD code, std::vector<std::wstring> const* inserts, std::wstring& text)
{
    HMODULE library = nullptr;
    if (wchar_t const* name = ErrorLibraryOf(code))
        library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    bool const found =
        Format(library ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM, library, code, inserts, text);
    if (library)
        FreeLibrary(library);
    return found;
}

std::atomic<DWORD>& CachedLangId()
{
    static std::atomic<DWORD> cached{0};
    return cached;
}

} // namespace

DWORD GetProductLangId()
{
    // Concurrent first calls compute the same value.
    std::atomic<DWORD>& cached = CachedLangId();
    DWORD id = cached.load(std::memory_order_relaxed);
    if (id != 0)
        return id;
    wchar_t locale[8] = {};
    DWORD length = 8;
    if (ReadProductLocale(HKEY_LOCAL_MACHINE, locale, &length) == 0)
        id = LocaleNameToLCID(locale, 0);
    if (id == 0)
        id = kRussian;
    cached.store(id, std::memory_order_relaxed);
    return id;
}

void ResetProductLangId() { CachedLangId().store(0, std::memory_order_relaxed); }

std::wstring FormatErrorCode(DWORD code) { return platform::FormatW(L"0x%08X (%u)", code, code); }

CErrorText::CErrorText(DWORD code) { Build(code, nullptr); }

CErrorText::CErrorText(DWORD code, std::vector<std::wstring> const& inserts) { Build(code, &inserts); }

void CErrorText::Build(DWORD code, std::vector<std::wstring> const* inserts)
{
    if (code == 0xFFFFFFFFu)
        code = GetLastError();
    m_found = LookUp(code, inserts, m_text);
    if (!m_found) {
        m_text = FormatErrorCode(code);
        return;
    }
    CleanUp(m_text, inserts);
}

bool FormatMessageText(std::wstring const& message, std::vector<std::wstring> const& inserts, std::wstring& text)
{
    text.clear();
    if (!Format(FORMAT_MESSAGE_FROM_STRING, message.c_str(), 0, &inserts, text))
        return false;
    CleanUp(text, &inserts);
    return true;
}

} // namespace VtBase
