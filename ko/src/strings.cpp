/*
 * Converts, formats, splits, joins and case-maps narrow and wide text, and ties COM initialisation
 * to the life of an object. The public functions are thin: numbers are written by Digits, the
 * divide_string forms meet in Split, the consolidate_string forms in Join, and the case functions
 * in MapNarrow or MapWide. Both mappings read one shared locale, while narrow text also goes
 * through the code page of user_locale.
 */
#include "ko/strings.h"

#include <locale.h>
#include <wctype.h>

#include <climits>
#include <cstdarg>

#include "ko/exceptions.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "platform/format.h"
#include "platform/utf16.h"

namespace {

// The digits come out lowest first, so each goes in at the front: 255 in radix 16 gives 15 and 15
// again, hence "ff".
template <class T>
std::basic_string<T> Digits(unsigned long long value, int radix, bool negative)
{
    if (radix < 2 || radix > 36)
        throw std::invalid_argument("radix must lie between 2 and 36");
    std::basic_string<T> text;
    // Runs once before the test, so that 0 yields "0" and not an empty text.
    do {
        int const digit = static_cast<int>(value % static_cast<unsigned>(radix));
        text.insert(text.begin(), static_cast<T>(digit < 10 ? '0' + digit : 'a' + digit - 10));
        value /= static_cast<unsigned>(radix);
    } while (value);
    if (negative)
        text.insert(text.begin(), static_cast<T>('-'));
    return text;
}

// A minus sign appears in radix 10 only. In another radix a negative value shows its bit pattern:
// int -1 in radix 16 is "ffffffff".
template <class T, class N, class U>
std::basic_string<T> NumberText(N value, int radix)
{
    // The subtraction is done in U because negating the smallest N would overflow: for INT_MIN it
    // gives 2147483648, the right magnitude.
    if (radix == 10 && value < 0)
        return Digits<T>(static_cast<U>(U{0} - static_cast<U>(value)), radix, true);
    return Digits<T>(static_cast<U>(value), radix, false);
}

// The one locale the case mapping reads, made once.
locale_t TextLocale()
{
    static locale_t const locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

// Each byte is converted, mapped and converted back by itself, so the result has as many bytes as
// the text. A byte that does not convert alone stays as it is.
std::string MapNarrow(std::string const& text, bool upper)
{
    UINT const page = platform::LocaleCodePage(user_locale());
    std::string result = text;
    for (char& c : result) {
        wchar_t wide = 0;
        if (MultiByteToWideChar(page, 0, &c, 1, &wide, 1) != 1)
            continue;
        wchar_t const mapped = static_cast<wchar_t>(upper ? towupper_l(static_cast<wint_t>(wide), TextLocale())
                                                          : towlower_l(static_cast<wint_t>(wide), TextLocale()));
        char back = 0;
        BOOL used = FALSE;
        // A letter whose other case the page lacks keeps its own.
        if (mapped != wide && WideCharToMultiByte(page, 0, &mapped, 1, &back, 1, nullptr, &used) == 1 && !used)
            c = back;
    }
    return result;
}

std::wstring MapWide(std::wstring const& text, bool upper)
{
    std::wstring result = text;
    for (wchar_t& c : result)
        c = static_cast<wchar_t>(upper ? towupper_l(static_cast<wint_t>(c), TextLocale())
                                       : towlower_l(static_cast<wint_t>(c), TextLocale()));
    return result;
}

// A null list separates nothing. The null character ends the list and so cannot be a separator
// itself.
template <class C>
bool IsSeparator(C c, C const* separators)
{
    for (C const* s = separators; s && *s; ++s) {
        if (*s == c)
            return true;
    }
    return false;
}

// Reads items by the splitting rule; next() gives the next character or false.
template <class C, class Next, class Emit>
void Split(Next&& next, C const* separators, Emit&& emit, bool single = false)
{
    // The last character read carries over from one item to the next. Quotes group text and are
    // left out: with a space as separator, a "b c" d gives a, then b c, then d.
    C c{};
    bool more = next(c);
    while (more) {
        std::basic_string<C> item;
        bool quoted = false;
        bool ended = false;
        for (; more; more = next(c)) {
            if (c == C('"')) {
                // A quote switches quoting, unless it is itself a separator and the item has
                // begun; then it ends the item. With a quote in the list, "a b"c gives a b and c.
                if (item.empty() || !IsSeparator(c, separators)) {
                    quoted = !quoted;
                    continue;
                }
                ended = true;
            } else if (quoted) {
                item += c;
                continue;
            } else if (IsSeparator(c, separators)) {
                // Leading and repeated separators are skipped here, so no empty item is emitted,
                // not even for an empty pair of quotes.
                if (item.empty())
                    continue;
                ended = true;
            } else {
                item += c;
                continue;
            }
            more = next(c);
            break;
        }
        if (ended || !item.empty()) {
            emit(std::move(item));
            if (single)
                return;
        }
    }
}

// With null separators a text becomes one item, less its quotes.
template <class C, class Out>
void SplitText(std::basic_string<C> const& text, Out&& emit, C const* separators)
{
    std::size_t i = 0;
    Split<C>(
        [&](C& c) {
            if (i >= text.size())
                return false;
            c = text[i++];
            return true;
        },
        separators, emit);
}

// The separator goes in whole between two items, unlike the lists of single characters that Split
// takes. Items are not quoted, so one that is empty or holds a separator does not come back the
// same from divide_string.
template <class Container>
void Join(Container const& items, std::wstring& text, wchar_t const* separator)
{
    text.clear();
    bool first = true;
    for (auto const& item : items) {
        if (!first && separator)
            text += separator;
        text += item;
        first = false;
    }
}

} // namespace

// The length is passed along, so nulls inside the text are converted too and no terminator is
// counted. Empty text returns early, because the system call treats a length of 0 as an error.
std::string as_string(basic_const_string<wchar_t> const& text, int codePage)
{
    if (text.empty())
        return {};
    if (text.size() > INT_MAX)
        throw std::length_error("text too long");
    auto const page = static_cast<UINT>(codePage);
    int const length = static_cast<int>(text.size());
    // The first call measures, the second fills exactly n bytes.
    int const n = WideCharToMultiByte(page, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (n == 0)
        ThrowSystemException();
    std::string result(static_cast<std::size_t>(n), '\0');
    if (WideCharToMultiByte(page, 0, text.data(), length, result.data(), n, nullptr, nullptr) == 0)
        ThrowSystemException();
    return result;
}

std::wstring as_wstring(basic_const_string<char> const& text, int codePage)
{
    if (text.empty())
        return {};
    if (text.size() > INT_MAX)
        throw std::length_error("text too long");
    auto const page = static_cast<UINT>(codePage);
    int const length = static_cast<int>(text.size());
    int const n = MultiByteToWideChar(page, 0, text.data(), length, nullptr, 0);
    if (n == 0)
        ThrowSystemException();
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    if (MultiByteToWideChar(page, 0, text.data(), length, result.data(), n) == 0)
        ThrowSystemException();
    return result;
}

std::vector<unsigned char> as_blob(basic_const_string<wchar_t> const& text)
{
    return platform::ToUtf16LeBytes(std::wstring_view(text.data() ? text.data() : L"", text.size()));
}

std::wstring as_wstring(std::vector<unsigned char> const& blob)
{
    return platform::FromUtf16LeBytes(blob.data(), blob.size());
}

std::string itoa(int value, int radix) { return NumberText<char, int, unsigned>(value, radix); }
std::string i64toa(long long value, int radix) { return NumberText<char, long long, unsigned long long>(value, radix); }
std::wstring itow(int value, int radix) { return NumberText<wchar_t, int, unsigned>(value, radix); }
std::wstring i64tow(long long value, int radix)
{
    return NumberText<wchar_t, long long, unsigned long long>(value, radix);
}
std::wstring ltow(std::int32_t value, int radix) { return NumberText<wchar_t, std::int32_t, std::uint32_t>(value, radix); }

// Skips white space, takes one sign and reads digits up to the first other character: " -12x"
// gives -12. Text without digits gives 0.
int wtoi(std::wstring const& text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        negative = text[i++] == L'-';
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        // Stops growing past 2147483648, so the magnitude cannot overflow but is still large
        // enough for the clamp below: "99999999999" stops at 9999999999 and returns INT_MAX.
        if (magnitude <= 2147483648LL)
            magnitude = magnitude * 10 + (text[i] - L'0');
    }
    long long const value = negative ? -magnitude : magnitude;
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

_locale_t user_locale()
{
    static _locale_t const locale = [] {
        TextLocale(); // the case tables go with it
        return _create_locale(CRT_LC_ALL, "");
    }();
    return locale;
}

std::string strupper(std::string const& text) { return MapNarrow(text, true); }
std::string strlower(std::string const& text) { return MapNarrow(text, false); }
std::wstring strupper(std::wstring const& text) { return MapWide(text, true); }
std::wstring strlower(std::wstring const& text) { return MapWide(text, false); }
// A null string comes back null and is not turned into an empty one.
_bstr_t strlower(_bstr_t const& text)
{
    if (!text)
        return text;
    return _bstr_t(std::wstring_view(MapWide(text.wstr(), false)));
}

void divide_string(std::string const& text, std::vector<std::string>& items, char const* separators)
{
    items.clear();
    SplitText<char>(text, [&](std::string&& item) { items.push_back(std::move(item)); }, separators);
}

void divide_string(std::wstring const& text, std::vector<std::wstring>& items, wchar_t const* separators)
{
    items.clear();
    SplitText<wchar_t>(text, [&](std::wstring&& item) { items.push_back(std::move(item)); }, separators);
}

void divide_string(std::wstring const& text, std::list<std::wstring>& items, wchar_t const* separators)
{
    items.clear();
    SplitText<wchar_t>(text, [&](std::wstring&& item) { items.push_back(std::move(item)); }, separators);
}

// The set drops repeated items and sorts the rest, so the order in the text is lost.
void divide_string(std::wstring const& text, std::set<std::wstring>& items, wchar_t const* separators)
{
    items.clear();
    SplitText<wchar_t>(text, [&](std::wstring&& item) { items.insert(std::move(item)); }, separators);
}

void divide_string(_bstr_t const& text, std::vector<_bstr_t>& items, wchar_t const* separators)
{
    items.clear();
    SplitText<wchar_t>(text.wstr(), [&](std::wstring&& item) { items.emplace_back(std::wstring_view(item)); },
                       separators);
}

bool divide_string(std::istream& in, std::string& item, char const* separators)
{
    bool found = false;
    item.clear();
    Split<char>(
        [&](char& c) { return static_cast<bool>(in.get(c)); }, separators,
        [&](std::string&& text) {
            item = std::move(text);
            found = true;
        },
        true);
    return found;
}

void consolidate_string(std::list<std::wstring> const& items, std::wstring& text, wchar_t const* separators)
{
    Join(items, text, separators);
}

void consolidate_string(std::set<std::wstring> const& items, std::wstring& text, wchar_t const* separators)
{
    Join(items, text, separators);
}

// The copy gives the formatter a null-terminated pattern, also when format has no data. The
// arguments must match the pattern, since nothing here checks them.
std::wstring format_wstring(basic_const_string<wchar_t> format, ...)
{
    std::wstring const pattern(format.data() ? format.data() : L"", format.size());
    va_list args;
    va_start(args, format);
    std::wstring text = platform::VFormatW(pattern.c_str(), args);
    va_end(args);
    return text;
}

// Null characters trims nothing. Once first is found, last exists too and does not lie before it:
// "  ab " gives 2 and 3, so two characters are kept.
std::wstring trim(std::wstring const& text, wchar_t const* characters)
{
    std::wstring const set = characters ? characters : L"";
    std::size_t const first = text.find_first_not_of(set);
    if (first == std::wstring::npos)
        return {};
    std::size_t const last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

// Replaces one for one, so the length stays. The shared locale decides what is printable; a tab or
// line break is replaced.
std::wstring replace_np_chars(std::wstring const& text, wchar_t replacement)
{
    std::wstring result = text;
    for (wchar_t& c : result) {
        if (c != L' ' && !iswprint_l(static_cast<wint_t>(c), TextLocale()))
            c = replacement;
    }
    return result;
}

namespace ko {

// A failure throws, so the destructor does not run and no CoUninitialize is made without its
// initialisation. S_FALSE, for a thread already initialised, counts as success and is balanced by
// the destructor. The object must end on the thread that made it.
CoInitializeEx::CoInitializeEx()
{
    HRESULT const hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        _com_issue_error(hr);
}

CoInitializeEx::~CoInitializeEx() { ::CoUninitialize(); }

// The same contract, for a single-threaded apartment.
CoInitialize::CoInitialize()
{
    HRESULT const hr = ::CoInitialize(nullptr);
    if (FAILED(hr))
        _com_issue_error(hr);
}

CoInitialize::~CoInitialize() { ::CoUninitialize(); }

} // namespace ko

void EnableLowFragmentationHeap()
{
    // This platform's allocator offers no heap information setting, so, as
    // where the functions are missing, every step is skipped.
}
