/*
 * Formats narrow and wide text through one set of templates over the character type, with the
 * public functions as thin wrappers. AppendAll copies literal text, ParseDirective turns each
 * conversion into a Directive, and AppendOne resolves star arguments and picks the appender.
 * Numbers go through snprintf with a rebuilt directive, while strings and characters are converted
 * and padded here. Arguments are pulled strictly in order, so reading one with the wrong type
 * would upset those after it. Rules carries the code page, decimal point and limit down the same
 * path, and Bounded applies the buffer conventions to the finished text.
 */
#include "platform/format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <locale.h>
#include <wctype.h>

#include "platform/codepage.h"
#include "platform/crt_locale.h"

// Stays in the global namespace because the public header declares it there and callers hold it
// only as an opaque pointer. Created by _create_locale and deleted by _free_locale.
struct platform_crt_locale {
    // 0 follows the ANSI code page as it is at each call.
    UINT codePage;
    // One ASCII character, so putting it in place of "." never changes the length of a number that
    // is already padded.
    char decimalPoint;
};

namespace platform {
namespace {

// What a locale changes in formatted text.
struct Rules {
    UINT codePage = CP_ACP;
    char decimalPoint = '.';
    // The output's bound in characters, and where a call refused for it says
    // so (AppendFormatted with a limit).
    std::size_t limit = SIZE_MAX;
    // Null when no limit was asked for; the code that refuses a conversion tests it before
    // writing.
    bool* tooLong = nullptr;
};

// Copies the locale's two settings and leaves the limit at its default, so formatting with a
// locale is unbounded. A null locale gives the ANSI code page and ".".
Rules RulesOf(_locale_t locale)
{
    return locale ? Rules{locale->codePage, locale->decimalPoint} : Rules{};
}

// The length prefix as written. Its meaning depends on the conversion: L selects a long double for
// %Lf but a 64-bit integer for %Ld, and h selects a short for %hd but narrow text for %hs.
enum class Size { None, hh, h, l, ll, L, w, I, I32, I64, j, z, t };

// One parsed conversion. For "-08.3I64d" it holds left, zero, width 8, precision 3, size I64 and
// conversion d. A star only sets its flag here; AppendOne fills in the number once the arguments
// can be read.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    bool widthStar = false;
    bool precisionStar = false;
    int width = -1;     // -1: none
    int precision = -1; // -1: none
    Size size = Size::None;
    char conversion = 0;
};

template <class Char>
bool IsDigit(Char c)
{
    return c >= Char('0') && c <= Char('9');
}

// Reads a decimal number; false when it does not fit an int.
template <class Char>
bool ReadNumber(std::basic_string_view<Char> text, std::size_t& i, int& value)
{
    // The sum is kept in a long long and tested after every digit, so it passes INT_MAX by one
    // digit at most before the loop gives up and cannot overflow itself. Without any digit the
    // value is 0 and i stays put.
    long long n = 0;
    while (i < text.size() && IsDigit(text[i])) {
        n = n * 10 + (text[i] - Char('0'));
        if (n > INT_MAX)
            return false;
        ++i;
    }
    value = static_cast<int>(n);
    return true;
}

// Parses the conversion that starts at text[i] (just after the percent sign).
// On success i is just past the conversion character.
template <class Char>
bool ParseDirective(std::basic_string_view<Char> text, std::size_t& i, Directive& directive)
{
    // Flags may come in any order and may repeat. A leading 0 is always taken as a flag, so "08X"
    // means zero padding with width 8.
    for (; i < text.size(); ++i) {
        Char const c = text[i];
        if (c == Char('-'))
            directive.left = true;
        else if (c == Char('+'))
            directive.plus = true;
        else if (c == Char(' '))
            directive.space = true;
        else if (c == Char('#'))
            directive.alt = true;
        else if (c == Char('0'))
            directive.zero = true;
        else
            break;
    }
    if (i < text.size() && text[i] == Char('*')) {
        directive.widthStar = true;
        ++i;
    } else if (i < text.size() && IsDigit(text[i])) {
        if (!ReadNumber(text, i, directive.width))
            return false;
    }
    // A point with no digits after it means precision 0, as in "%.f", which differs from having no
    // point at all (-1).
    if (i < text.size() && text[i] == Char('.')) {
        ++i;
        if (i < text.size() && text[i] == Char('*')) {
            directive.precisionStar = true;
            ++i;
        } else {
            directive.precision = 0;
            if (!ReadNumber(text, i, directive.precision))
                return false;
        }
    }
    // Looks ahead without running off the end: past the last character it yields zero, which
    // matches no prefix.
    auto at = [&](std::size_t k) { return i + k < text.size() ? text[i + k] : Char(0); };
    switch (at(0)) {
    case Char('h'):
        if (at(1) == Char('h')) {
            directive.size = Size::hh;
            i += 2;
        } else {
            directive.size = Size::h;
            ++i;
        }
        break;
    case Char('l'):
        if (at(1) == Char('l')) {
            directive.size = Size::ll;
            i += 2;
        } else {
            directive.size = Size::l;
            ++i;
        }
        break;
    case Char('L'):
        directive.size = Size::L;
        ++i;
        break;
    case Char('w'):
        directive.size = Size::w;
        ++i;
        break;
    case Char('j'):
        directive.size = Size::j;
        ++i;
        break;
    case Char('z'):
        directive.size = Size::z;
        ++i;
        break;
    case Char('t'):
        directive.size = Size::t;
        ++i;
        break;
    case Char('I'):
        // The digits belong to the prefix only as the complete pairs 64 and 32. In "I6d" the
        // prefix is a bare I, and the 6 is then refused as a conversion character.
        if (at(1) == Char('6') && at(2) == Char('4')) {
            directive.size = Size::I64;
            i += 3;
        } else if (at(1) == Char('3') && at(2) == Char('2')) {
            directive.size = Size::I32;
            i += 3;
        } else {
            directive.size = Size::I;
            ++i;
        }
        break;
    default:
        break;
    }
    // The format ended before a conversion character, as with a lone percent sign at the end of
    // the text.
    if (i >= text.size())
        return false;
    Char const c = text[i];
    // Tested before narrowing to char, since a wide character could otherwise pass for another
    // one: U+0164 cut to its low byte is 0x64, the letter d.
    if (c < Char(0x21) || c > Char(0x7E))
        return false;
    directive.conversion = static_cast<char>(c);
    ++i;
    switch (directive.conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
    case 'c': case 'C': case 's': case 'S': case 'p': case '%':
        return true;
    default:
        // %n is off in the runtime, %Z (counted strings) is not offered, and
        // anything else is no conversion at all.
        return false;
    }
}

// Decides whether an integer is fetched with NextInt64 or NextInt. AppendInteger and Kinds both
// ask here, so the announced kinds match what is read. Plain l is missing on purpose, since a
// Windows long has 32 bits.
bool Is64(Size s)
{
    switch (s) {
    case Size::ll:
    case Size::L:
    case Size::I:
    case Size::I64:
    case Size::j:
    case Size::z:
    case Size::t:
        return true;
    default:
        return false;
    }
}

bool IsInteger(char c) { return std::strchr("diuoxX", c) != nullptr; }
bool IsFloat(char c) { return std::strchr("eEfFgGaA", c) != nullptr; }

// Whether a %s or %c of this format takes wide text.
template <class Char>
bool WideText(Directive const& directive)
{
    // An explicit prefix wins over both the letter's case and the width of the format.
    if (directive.size == Size::h)
        return false;
    if (directive.size == Size::l || directive.size == Size::w)
        return true;
    bool const upper = directive.conversion == 'S' || directive.conversion == 'C';
    bool const wideFormat = sizeof(Char) != 1;
    // Lower case means the format's own width and upper case the other one: %s in a wide format
    // gives true, %S in a wide format false, and %S in a narrow format true.
    return wideFormat != upper;
}

// Widens ASCII text one character at a time. It does no code page conversion, so it suits only
// text made here, such as digits, signs and "inf".
template <class Char>
void Append(std::basic_string<Char>& out, char const* ascii, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k)
        out.push_back(static_cast<Char>(static_cast<unsigned char>(ascii[k])));
}

// Pads the text to the width: blanks on the left, on the right with "-", or
// zeros on the left with "0" (the runtime pads strings with zeros too).
template <class Char>
void AppendPadded(std::basic_string<Char>& out, std::basic_string<Char> const& text, Directive const& directive,
                  bool zeroAllowed = true)
{
    // Both a missing width (-1) and a width of 0 mean no padding. With width 5, "ab" gets three
    // fill characters; text that is already longer is never cut.
    std::size_t const width = directive.width > 0 ? static_cast<std::size_t>(directive.width) : 0;
    std::size_t const pad = text.size() < width ? width - text.size() : 0;
    // Left alignment is handled first, so "-" overrides "0" and the fill on the right is always
    // blanks.
    if (directive.left) {
        out += text;
        out.append(pad, Char(' '));
        return;
    }
    out.append(pad, directive.zero && zeroAllowed ? Char('0') : Char(' '));
    out += text;
}

// Converts in two passes, the first asking for the size and the second filling a string of exactly
// that size. A conversion that fails gives empty text, not an error, so the surrounding format
// still succeeds.
std::wstring WideFromNarrow(char const* text, std::size_t n, UINT codePage)
{
    // Returns early because MultiByteToWideChar treats a length of zero as an error.
    if (n == 0)
        return {};
    int const length = static_cast<int>(n);
    int const size = MultiByteToWideChar(codePage, 0, text, length, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(codePage, 0, text, length, out.data(), size);
    return out;
}

// The opposite direction, with the same two passes and the same empty result on failure. The
// length is passed explicitly, so a zero character inside the text is converted like any other.
std::string NarrowFromWide(wchar_t const* text, std::size_t n, UINT codePage)
{
    if (n == 0)
        return {};
    int const length = static_cast<int>(n);
    int const size = WideCharToMultiByte(codePage, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

// Brings wide text to the output's width. Only a narrow output needs the code page; for a wide
// output the text is returned unchanged. FromNarrow mirrors this.
template <class Char>
std::basic_string<Char> FromWide(std::wstring const& text, Rules const& rules)
{
    if constexpr (sizeof(Char) == 1)
        return NarrowFromWide(text.data(), text.size(), rules.codePage);
    else
        return text;
}

template <class Char>
std::basic_string<Char> FromNarrow(std::string const& text, Rules const& rules)
{
    if constexpr (sizeof(Char) == 1)
        return text;
    else
        return WideFromNarrow(text.data(), text.size(), rules.codePage);
}

// The flags, width and precision of a conversion in the C library's syntax.
std::string CDirective(Directive const& directive, bool withPrecision = true)
{
    std::string s = "%";
    if (directive.left)
        s += '-';
    if (directive.plus)
        s += '+';
    if (directive.space)
        s += ' ';
    if (directive.alt)
        s += '#';
    if (directive.zero)
        s += '0';
    if (directive.width >= 0)
        s += std::to_string(directive.width);
    if (withPrecision && directive.precision >= 0)
        s += '.' + std::to_string(directive.precision);
    return s;
}

// One conversion through snprintf; false when the C library refuses it.
template <class Char, class Value>
bool AppendC(std::basic_string<Char>& out, std::string const& cdirective, Value value)
{
    char small[128];
    // Most numbers fit in the stack buffer. The returned n is the full length even if the text was
    // cut, so it is exactly what the second attempt needs; 1e300 with %f has over 300 digits and
    // takes that route.
    int const n = std::snprintf(small, sizeof small, cdirective.c_str(), value);
    if (n < 0)
        return false;
    if (static_cast<std::size_t>(n) < sizeof small) {
        Append(out, small, static_cast<std::size_t>(n));
        return true;
    }
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), cdirective.c_str(), value);
    Append(out, big.data(), static_cast<std::size_t>(n));
    return true;
}

// Reads the argument at its promoted size, cuts it to the size the prefix names, and then widens
// it to 64 bits. A single "ll" directive can so serve every size, whatever the host's long is.
template <class Char>
bool AppendInteger(std::basic_string<Char>& out, Directive const& directive, FormatArguments& args)
{
    bool const is64 = Is64(directive.size);
    std::string cdirective = CDirective(directive);
    if (directive.conversion == 'd' || directive.conversion == 'i') {
        long long value;
        if (is64)
            value = args.NextInt64();
        else {
            int const v = args.NextInt();
            // The casts drop the bits above the named size before widening: 70000 under %hd
            // becomes 70000 - 65536 = 4464.
            value = directive.size == Size::h    ? static_cast<short>(v)
                    : directive.size == Size::hh ? static_cast<signed char>(v)
                                            : v;
        }
        cdirective += "lld";
        return AppendC(out, cdirective, value);
    }
    unsigned long long value;
    if (is64)
        value = static_cast<unsigned long long>(args.NextInt64());
    else {
        // Made unsigned while still 32 bits wide. Widening a negative int directly would copy its
        // sign upwards, and %x of -1 would print sixteen f's instead of eight.
        auto const v = static_cast<unsigned>(args.NextInt());
        value = directive.size == Size::h    ? static_cast<unsigned short>(v)
                : directive.size == Size::hh ? static_cast<unsigned char>(v)
                                        : v;
    }
    cdirective += "ll";
    cdirective += directive.conversion;
    return AppendC(out, cdirective, value);
}

// The runtime's texts for values that are no numbers.
std::string NonFinite(double value, bool upper)
{
    std::string text;
    if (std::isinf(value))
        text = "inf";
    else {
        // Copies the bits out, as comparisons cannot tell one NaN from another. The top bit of the
        // 52-bit fraction marks a quiet NaN.
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        std::uint64_t const payload = bits & 0x000FFFFFFFFFFFFFull;
        bool const quiet = (payload & 0x0008000000000000ull) != 0;
        // Infinity was handled above, so a clear quiet bit here means a signalling NaN.
        if (!quiet)
            text = "nan(snan)";
        else if (std::signbit(value) && payload == 0x0008000000000000ull)
            text = "nan(ind)"; // the processor's default NaN, "indefinite"
        else
            text = "nan";
    }
    if (upper) {
        for (char& c : text)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return text;
}

// The C library's own locale, whatever the process set globally: its numbers
// always have "." as their decimal point.
locale_t CLocale()
{
    static locale_t const c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

template <class Char>
bool AppendFloat(std::basic_string<Char>& out, Directive const& directive, FormatArguments& args, Rules const& rules)
{
    // Windows' long double is a double: a long double argument is formatted
    // as the double it would have been there.
    double const value = directive.size == Size::L ? static_cast<double>(args.NextLongDouble()) : args.NextDouble();
    bool const upper = directive.conversion >= 'A' && directive.conversion <= 'Z';
    // Infinities and NaNs never reach snprintf, whose spelling of them differs. The sign is joined
    // to the text before padding so that blanks go in front of it, and the 0 flag is ignored:
    // "%05f" of infinity gives two blanks and "inf".
    if (!std::isfinite(value)) {
        std::string text = NonFinite(value, upper);
        char const* sign = std::signbit(value) ? "-" : directive.plus ? "+" : directive.space ? " " : "";
        std::basic_string<Char> wide;
        Append(wide, sign, std::strlen(sign));
        Append(wide, text.data(), text.size());
        AppendPadded(out, wide, directive, false);
        return true;
    }
    Directive s = directive;
    // snprintf would otherwise print only as many hexadecimal digits as the value needs. With 13,
    // the value 1.0 prints as 0x1.0000000000000p+0.
    if ((s.conversion == 'a' || s.conversion == 'A') && s.precision < 0)
        s.precision = 13;
    std::string cdirective = CDirective(s);
    cdirective += s.conversion;
    std::string number;
    // uselocale affects the calling thread only, so other threads keep their locale. The previous
    // one is restored before the result is tested, so a refused conversion restores it too.
    locale_t const previous = CLocale() ? ::uselocale(CLocale()) : static_cast<locale_t>(nullptr);
    bool const done = AppendC(number, cdirective, value);
    if (previous)
        ::uselocale(previous);
    if (!done)
        return false;
    // A number has one decimal point at most.
    if (rules.decimalPoint != '.') {
        if (std::size_t const point = number.find('.'); point != std::string::npos)
            number[point] = rules.decimalPoint;
    }
    // Width and flags were already applied by snprintf, so the number is appended without
    // AppendPadded.
    Append(out, number.data(), number.size());
    return true;
}

template <class Char>
bool AppendCharacter(std::basic_string<Char>& out, Directive const& directive, FormatArguments& args,
                     Rules const& rules)
{
    // Characters arrive promoted to int whether narrow or wide, so one read serves both. Precision
    // is ignored.
    int const v = args.NextInt();
    std::basic_string<Char> text;
    if (WideText<Char>(directive)) {
        wchar_t const c = static_cast<wchar_t>(v);
        // The string is built with an explicit length of one, so a zero character counts as text
        // and is kept when the output has the same width.
        text = FromWide<Char>(std::wstring(1, c), rules);
    } else {
        char const c = static_cast<char>(v);
        text = FromNarrow<Char>(std::string(1, c), rules);
    }
    AppendPadded(out, text, directive);
    return true;
}

template <class Char>
bool AppendString(std::basic_string<Char>& out, Directive const& directive, FormatArguments& args, Rules const& rules)
{
    void const* const p = args.NextPointer();
    // Precision limits the characters taken from the source, before conversion. The output can be
    // longer or shorter than that if the code page maps characters to more than one unit.
    std::size_t const limit = directive.precision >= 0 ? static_cast<std::size_t>(directive.precision) : SIZE_MAX;
    std::basic_string<Char> text;
    if (WideText<Char>(directive)) {
        std::wstring_view source = p ? std::wstring_view(static_cast<wchar_t const*>(p)) : std::wstring_view(L"(null)");
        source = source.substr(0, std::min(limit, source.size()));
        text = FromWide<Char>(std::wstring(source), rules);
    } else {
        std::string_view source = p ? std::string_view(static_cast<char const*>(p)) : std::string_view("(null)");
        source = source.substr(0, std::min(limit, source.size()));
        text = FromNarrow<Char>(std::string(source), rules);
    }
    AppendPadded(out, text, directive);
    return true;
}

template <class Char>
bool AppendPointer(std::basic_string<Char>& out, Directive const& directive, FormatArguments& args)
{
    // Sixteen digits hold any 64-bit address, so the buffer has room to spare. A null pointer
    // prints as sixteen zeros, and only the width and padding flags have an effect.
    char digits[32];
    auto const value = reinterpret_cast<std::uintptr_t>(args.NextPointer());
    int const n = std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(value));
    std::basic_string<Char> text;
    Append(text, digits, static_cast<std::size_t>(n));
    AppendPadded(out, text, directive);
    return true;
}

// Takes the directive by value so that star arguments are filled into a copy. The width is read
// first, then the precision, then the value itself, and this order must match the one Kinds
// reports.
template <class Char>
bool AppendOne(std::basic_string<Char>& out, Directive directive, FormatArguments& args, Rules const& rules)
{
    if (directive.widthStar) {
        int const w = args.NextInt();
        // A negative star width means left alignment with the positive width: -6 acts like "-6" in
        // the format. INT_MIN has no positive counterpart in an int, so it becomes INT_MAX.
        if (w < 0) {
            directive.left = true;
            directive.width = w == INT_MIN ? INT_MAX : -w;
        } else
            directive.width = w;
    }
    if (directive.precisionStar) {
        int const p = args.NextInt();
        // A negative star precision counts as none given, so the conversion's default applies.
        directive.precision = p < 0 ? -1 : p;
    }
    char const c = directive.conversion;
    if (c == '%') {
        out.push_back(Char('%'));
        return true;
    }
    // With limit 10 and 4 characters already in out, room is 6: "%8d" is refused here, while "%5d"
    // goes on. Text conversions are exempt from the precision test because their precision is a
    // maximum.
    if (rules.limit != SIZE_MAX) {
        // The width, and the precision of a number, are lengths the text
        // reaches at least: refused before they are allocated.
        std::size_t const room = out.size() < rules.limit ? rules.limit - out.size() : 0;
        bool const numeric = c != 's' && c != 'S' && c != 'c' && c != 'C';
        if ((directive.width > 0 && static_cast<std::size_t>(directive.width) > room) ||
            (numeric && directive.precision > 0 && static_cast<std::size_t>(directive.precision) > room)) {
            if (rules.tooLong)
                *rules.tooLong = true;
            return false;
        }
    }
    if (IsInteger(c))
        return AppendInteger(out, directive, args);
    if (IsFloat(c))
        return AppendFloat(out, directive, args, rules);
    if (c == 'c' || c == 'C')
        return AppendCharacter(out, directive, args, rules);
    if (c == 's' || c == 'S')
        return AppendString(out, directive, args, rules);
    // ParseDirective accepts only known letters and the others were dealt with above, so what
    // remains is p.
    return AppendPointer(out, directive, args);
}

// Appends to whatever out already holds and leaves it there on failure, so callers that want all
// or nothing must clear it themselves.
template <class Char>
bool AppendAll(std::basic_string<Char>& out, std::basic_string_view<Char> format, FormatArguments& args,
               Rules const& rules = Rules{})
{
    std::size_t i = 0;
    while (i < format.size()) {
        std::size_t const percent = format.find(Char('%'), i);
        if (percent == std::basic_string_view<Char>::npos) {
            out.append(format.substr(i));
            return true;
        }
        // Copies the literal run up to the percent sign. It may be empty, as between two adjacent
        // conversions.
        out.append(format.substr(i, percent - i));
        i = percent + 1;
        Directive directive;
        if (!ParseDirective(format, i, directive))
            return false;
        if (!AppendOne(out, directive, args, rules))
            return false;
        // Catches what AppendOne could not foresee, such as a long string argument. The size
        // includes the literal text before the conversion and anything out held on entry.
        if (out.size() > rules.limit) {
            if (rules.tooLong)
                *rules.tooLong = true;
            return false;
        }
    }
    return true;
}

// Uses the same parser as the formatter, so both accept the same conversions. The list is cleared
// first, which leaves it empty on failure. "*.*s" yields Int32, Int32, Pointer, and "I64u" yields
// Int64.
template <class Char>
bool Kinds(std::basic_string_view<Char> conversion, std::vector<FormatArgumentKind>& kinds)
{
    kinds.clear();
    std::size_t i = 0;
    Directive directive;
    // Anything left after the conversion letter is refused too, so "dd" fails although its first d
    // is valid.
    if (!ParseDirective(conversion, i, directive) || i != conversion.size())
        return false;
    if (directive.conversion == '%')
        return true;
    if (directive.widthStar)
        kinds.push_back(FormatArgumentKind::Int32);
    if (directive.precisionStar)
        kinds.push_back(FormatArgumentKind::Int32);
    char const c = directive.conversion;
    if (IsInteger(c))
        kinds.push_back(Is64(directive.size) ? FormatArgumentKind::Int64 : FormatArgumentKind::Int32);
    else if (IsFloat(c))
        kinds.push_back(directive.size == Size::L ? FormatArgumentKind::LongDouble : FormatArgumentKind::Double);
    else if (c == 'c' || c == 'C')
        kinds.push_back(FormatArgumentKind::Int32);
    else
        kinds.push_back(FormatArgumentKind::Pointer);
    return true;
}

// Adapts a va_list to FormatArguments. Each call consumes one argument, and a caller has to ask
// for the type that was really passed, since va_arg cannot verify it.
class VaListArguments final : public FormatArguments {
public:
    // Works on its own copy, which the destructor ends. Copying the object is disabled because a
    // va_list may only be duplicated with va_copy.
    explicit VaListArguments(va_list args) { va_copy(m_args, args); }
    ~VaListArguments() { va_end(m_args); }
    VaListArguments(VaListArguments const&) = delete;
    VaListArguments& operator=(VaListArguments const&) = delete;

    int NextInt() override { return va_arg(m_args, int); }
    long long NextInt64() override { return va_arg(m_args, long long); }
    double NextDouble() override { return va_arg(m_args, double); }
    long double NextLongDouble() override { return va_arg(m_args, long double); }
    void const* NextPointer() override { return va_arg(m_args, void const*); }

private:
    va_list m_args;
};

// Common entry for all the va_list forms. A null format is refused here, before a string view is
// built from it, and out keeps its contents.
template <class Char>
bool FormatV(std::basic_string<Char>& out, Char const* format, va_list args, Rules const& rules = Rules{})
{
    if (!format)
        return false;
    VaListArguments source(args);
    return AppendAll(out, std::basic_string_view<Char>(format), source, rules);
}

// The bounded forms share one rule set; Mode says which.
enum class Bound { Legacy, Secure };

// Formats the whole text into a string first and only then looks at the buffer, so the true length
// is known in every case. Legacy uses count alone and may leave the buffer unterminated; Secure
// also uses size and always terminates a usable buffer.
template <class Char>
int Bounded(Char* buffer, std::size_t size, std::size_t count, Char const* format, va_list args, Bound mode,
            Rules const& rules = Rules{})
{
    // Without a usable buffer there is nowhere to put even a terminator, so this is settled before
    // formatting.
    if (mode == Bound::Secure && (!buffer || size == 0)) {
        errno = EINVAL;
        return -1;
    }
    std::basic_string<Char> text;
    bool const ok = FormatV(text, format, args, rules);
    if (mode == Bound::Legacy) {
        if (ok && !buffer && count == 0)
            return static_cast<int>(text.size()); // the size query
        // The buffer is left untouched here, unlike in the secure mode, which empties it for a
        // refused format.
        if (!ok || !buffer) {
            errno = EINVAL;
            return -1;
        }
        // For "hello", a count of 6 stores the text with its zero and returns 5, a count of 5
        // stores it without a zero and returns 5, and a count of 4 stores "hell" and returns -1.
        std::size_t const n = std::min(text.size(), count);
        std::memcpy(buffer, text.data(), n * sizeof(Char));
        if (text.size() < count)
            buffer[text.size()] = Char(0);
        if (text.size() > count)
            return -1;
        return static_cast<int>(text.size());
    }
    if (!ok) {
        buffer[0] = Char(0);
        errno = EINVAL;
        return -1;
    }
    // True for every _TRUNCATE call, even if the text fits; the return below tells the two
    // outcomes apart.
    bool const truncating = count == _TRUNCATE || count < text.size();
    if (truncating) {
        // One place is always held back for the terminator, so keep is at most size - 1. With size
        // 5 and _TRUNCATE, "hello" is stored as "hell" and -1 is returned; with size 6 it is
        // complete and 5 is returned.
        std::size_t const keep = std::min({text.size(), count == _TRUNCATE ? size - 1 : count, size - 1});
        // With size 5, count 7 and a text of 9 characters, the 7 requested cannot fit, so the
        // buffer is emptied. With count 3 the first three characters are kept.
        if (count != _TRUNCATE && count < text.size() && count >= size) {
            // Asked to keep more than the buffer holds: that is an overflow.
            buffer[0] = Char(0);
            errno = ERANGE;
            return -1;
        }
        std::memcpy(buffer, text.data(), keep * sizeof(Char));
        buffer[keep] = Char(0);
        return keep == text.size() ? static_cast<int>(keep) : -1;
    }
    // Reached when count does not shorten the text. Equality fails too, since a text of exactly
    // size characters leaves no place for its terminator.
    if (text.size() >= size) {
        buffer[0] = Char(0);
        errno = ERANGE;
        return -1;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
    buffer[text.size()] = Char(0);
    return static_cast<int>(text.size());
}

// Builds the text in full just to measure it, under the default rules. The result leaves out the
// terminator, so a buffer for it needs one character more.
template <class Char>
int Counted(Char const* format, va_list args)
{
    std::basic_string<Char> text;
    if (!FormatV(text, format, args)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(text.size());
}

} // namespace

bool AppendFormatted(std::wstring& out, std::wstring_view format, FormatArguments& args)
{
    return AppendAll(out, format, args);
}

bool AppendFormatted(std::string& out, std::string_view format, FormatArguments& args)
{
    return AppendAll(out, format, args);
}

// Resets tooLong first, so after a false result it tells a text over the limit (true) from a
// refused format (false). The rules point at the caller's flag only for the duration of the call.
template <class Char>
bool AppendLimited(std::basic_string<Char>& out, std::basic_string_view<Char> format, FormatArguments& args,
                   std::size_t limit, bool& tooLong)
{
    tooLong = false;
    Rules rules;
    rules.limit = limit;
    rules.tooLong = &tooLong;
    return AppendAll(out, format, args, rules);
}

bool AppendFormatted(std::wstring& out, std::wstring_view format, FormatArguments& args, std::size_t limit,
                     bool& tooLong)
{
    return AppendLimited(out, format, args, limit, tooLong);
}

bool AppendFormatted(std::string& out, std::string_view format, FormatArguments& args, std::size_t limit,
                     bool& tooLong)
{
    return AppendLimited(out, format, args, limit, tooLong);
}

bool AppendFormattedV(std::wstring& out, wchar_t const* format, va_list args) { return FormatV(out, format, args); }
bool AppendFormattedV(std::string& out, char const* format, va_list args) { return FormatV(out, format, args); }

// Resolves the locale to a copy of its settings before formatting starts; a null locale behaves
// like the overload without one.
bool AppendFormattedV(std::wstring& out, wchar_t const* format, _locale_t locale, va_list args)
{
    return FormatV(out, format, args, RulesOf(locale));
}

bool AppendFormattedV(std::string& out, char const* format, _locale_t locale, va_list args)
{
    return FormatV(out, format, args, RulesOf(locale));
}

UINT LocaleCodePage(_locale_t locale) { return locale ? locale->codePage : CP_ACP; }

char LocaleDecimalPoint(_locale_t locale) { return locale ? locale->decimalPoint : '.'; }

std::wstring VFormatW(wchar_t const* format, va_list args)
{
    std::wstring out;
    // Drops the text formatted before a refused conversion. The caller cannot tell a refusal from
    // a format that gives no text.
    if (!FormatV(out, format, args))
        out.clear();
    return out;
}

std::wstring FormatW(wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring out = VFormatW(format, args);
    va_end(args);
    return out;
}

std::string VFormatA(char const* format, va_list args)
{
    std::string out;
    if (!FormatV(out, format, args))
        out.clear();
    return out;
}

std::string FormatA(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = VFormatA(format, args);
    va_end(args);
    return out;
}

bool ConversionArgumentKinds(std::wstring_view conversion, std::vector<FormatArgumentKind>& kinds)
{
    return Kinds(conversion, kinds);
}

bool ConversionArgumentKinds(std::string_view conversion, std::vector<FormatArgumentKind>& kinds)
{
    return Kinds(conversion, kinds);
}

} // namespace platform

using platform::Bound;

// Names are compared exactly, including case. Each success allocates a new object, which the
// caller releases with _free_locale.
_locale_t _create_locale(int category, char const* name)
{
    if (category != CRT_LC_ALL || name == nullptr)
        return nullptr;
    std::string_view const wanted(name);
    if (wanted == "Russian" || wanted == "Russian_Russia")
        return new platform_crt_locale{1251, ','};
    if (wanted.empty())
        return new platform_crt_locale{CP_ACP, '.'};
    return nullptr;
}

// Deleting null does nothing, so the result of a failed _create_locale may be passed in.
void _free_locale(_locale_t locale) { delete locale; }

wint_t _towlower_l(wint_t c, _locale_t locale)
{
    // Only A to Z shift here, by the distance between the cases, so "Q" becomes "q" and a Cyrillic
    // letter comes back unchanged.
    if (locale == nullptr)
        return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c;
    // The whole of Unicode's case mapping, whatever the process's own locale.
    static locale_t const unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // Every non-null locale gets the same mapping, whatever its code page: U+0416 becomes U+0436.
    // If the system has no "C.UTF-8" locale, the character is returned as it came.
    return unicode != static_cast<locale_t>(nullptr) ? towlower_l(c, unicode) : c;
}

// Mirrors _towlower_l, with its own static locale created on the first call that passes a non-null
// one.
wint_t _towupper_l(wint_t c, _locale_t locale)
{
    if (locale == nullptr)
        return c >= L'a' && c <= L'z' ? c - (L'a' - L'A') : c;
    static locale_t const unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return unicode != static_cast<locale_t>(nullptr) ? towupper_l(c, unicode) : c;
}

// The legacy mode never reads the size parameter, so count is passed for both.
int _vsnprintf_l(char* buffer, std::size_t count, char const* format, _locale_t locale, va_list args)
{
    return platform::Bounded(buffer, count, count, format, args, Bound::Legacy, platform::RulesOf(locale));
}

int _vsnwprintf_l(wchar_t* buffer, std::size_t count, wchar_t const* format, _locale_t locale, va_list args)
{
    return platform::Bounded(buffer, count, count, format, args, Bound::Legacy, platform::RulesOf(locale));
}

int _vsnwprintf(wchar_t* buffer, std::size_t count, wchar_t const* format, va_list args)
{
    return platform::Bounded(buffer, count, count, format, args, Bound::Legacy);
}

int _snwprintf(wchar_t* buffer, std::size_t count, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

int _vsnprintf(char* buffer, std::size_t count, char const* format, va_list args)
{
    return platform::Bounded(buffer, count, count, format, args, Bound::Legacy);
}

int _snprintf(char* buffer, std::size_t count, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return n;
}

// Passing the buffer size as count as well means overlong text is an error and is never cut: 8
// characters hold a text of 7, while a text of 8 empties the buffer and sets ERANGE.
int vswprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, wchar_t const* format, va_list args)
{
    return platform::Bounded(buffer, sizeOfBuffer, sizeOfBuffer, format, args, Bound::Secure);
}

int swprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = vswprintf_s(buffer, sizeOfBuffer, format, args);
    va_end(args);
    return n;
}

// Here count is separate from the size, which is what makes cutting possible. With a buffer of 4
// and _TRUNCATE, formatting 12345 with "%d" stores "123" and returns -1.
int _vsnwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, wchar_t const* format,
                  va_list args)
{
    return platform::Bounded(buffer, sizeOfBuffer, count, format, args, Bound::Secure);
}

int _snwprintf_s(wchar_t* buffer, std::size_t sizeOfBuffer, std::size_t count, wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = _vsnwprintf_s(buffer, sizeOfBuffer, count, format, args);
    va_end(args);
    return n;
}

int vsprintf_s(char* buffer, std::size_t sizeOfBuffer, char const* format, va_list args)
{
    return platform::Bounded(buffer, sizeOfBuffer, sizeOfBuffer, format, args, Bound::Secure);
}

int sprintf_s(char* buffer, std::size_t sizeOfBuffer, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = vsprintf_s(buffer, sizeOfBuffer, format, args);
    va_end(args);
    return n;
}

// The narrow counterpart, where both the size and count are in bytes and a cut may fall inside a
// multibyte character.
int _vsnprintf_s(char* buffer, std::size_t sizeOfBuffer, std::size_t count, char const* format, va_list args)
{
    return platform::Bounded(buffer, sizeOfBuffer, count, format, args, Bound::Secure);
}

int _snprintf_s(char* buffer, std::size_t sizeOfBuffer, std::size_t count, char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = _vsnprintf_s(buffer, sizeOfBuffer, count, format, args);
    va_end(args);
    return n;
}

int _vscwprintf(wchar_t const* format, va_list args) { return platform::Counted(format, args); }

int _scwprintf(wchar_t const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = _vscwprintf(format, args);
    va_end(args);
    return n;
}

// Counts bytes after any conversion from wide text, so for %S the result can differ from the
// number of wide characters.
int _vscprintf(char const* format, va_list args) { return platform::Counted(format, args); }

int _scprintf(char const* format, ...)
{
    va_list args;
    va_start(args, format);
    int const n = _vscprintf(format, args);
    va_end(args);
    return n;
}
