/*
 * Builds the text for FormatMessageA and FormatMessageW from the caller's string or a message
 * table, fills in its inserts and delivers it in the caller's buffer or a new LocalAlloc block.
 * Inserts may name arguments in any order and more than once, but a va_list reads only forward and
 * by type. So CollectKinds first settles the type of each number, ReadSlots then reads the list
 * once into slots, and Expand writes the output from those slots. Failures come back as Win32
 * codes to FormatMessageT, which sets the last error and returns 0.
 */
#include "platform/message.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_texts_internal.h"
#include "platform/codepage.h"
#include "platform/error_text.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/resource_errors.h"

namespace {

using platform::FormatArgumentKind;

constexpr unsigned kMaxInsert = 99;
// The formatted message's bound, as FormatMessage documents it: past 128K
// bytes (64K characters of UTF-16, as Windows counts them) the call fails
// with ERROR_MORE_DATA. An insert's width is refused before it is allocated.
constexpr std::size_t kMaxMessageBytes = 128 * 1024;

// Divides by 2 rather than sizeof(Char), so a four-byte wchar_t still gets 65536 characters; char
// gets 131072.
template <class Char>
constexpr std::size_t kMaxMessageChars = kMaxMessageBytes / (sizeof(Char) == 1 ? 1 : 2);
// A "*" width and precision on %99 reach two numbers further.
constexpr unsigned kMaxArgument = kMaxInsert + 2;

// One argument as read from the caller's list.
struct Slot {
    // ReadSlots fills the members that suit the argument's kind and the rest stay zero. An insert
    // that reads an Int32 argument as a pointer therefore gets null.
    long long integer = 0;
    double real = 0;
    long double longReal = 0;
    void const* pointer = nullptr;
};

// The arguments of one insert: its own number and those after it.
class SlotArguments final : public platform::FormatArguments {
public:
    // Keeps a reference, so the slots must outlive this object. Argument numbers serve directly as
    // indexes because slot 0 is unused.
    SlotArguments(std::vector<Slot> const& slots, std::size_t first) : m_slots(slots), m_next(first) {}

    // Keeps the low 32 bits, since a slot filled from an argument array holds the whole
    // pointer-sized element.
    int NextInt() override { return static_cast<int>(Take().integer); }
    long long NextInt64() override { return Take().integer; }
    double NextDouble() override { return Take().real; }
    long double NextLongDouble() override { return Take().longReal; }
    void const* NextPointer() override { return Take().pointer; }

private:
    // Each call moves on one number, whatever type is asked for. Past the last slot it yields
    // zeros instead of reading out of bounds.
    Slot Take() { return m_next < m_slots.size() ? m_slots[m_next++] : Slot{}; }

    std::vector<Slot> const& m_slots;
    std::size_t m_next;
};

template <class Char>
bool IsDigit(Char c)
{
    return c >= Char('0') && c <= Char('9');
}

// An insert whose first digit is at text[i]; i ends just past it. An insert
// without a type is a string of the function's own width.
template <class Char>
bool ParseInsert(std::basic_string_view<Char> text, std::size_t& i, unsigned& number,
                 std::basic_string_view<Char>& conversion)
{
    // Static because the conversion handed back is a view into it and is used after this call
    // returns.
    static constexpr Char kString[] = {Char('s'), Char(0)};
    // Callers have already checked that this digit is 1 to 9, so the number ends up between 1 and
    // 99.
    number = static_cast<unsigned>(text[i] - Char('0'));
    ++i;
    // Takes two digits at most: "%123" is insert 12 followed by a plain "3".
    if (i < text.size() && IsDigit(text[i])) {
        number = number * 10 + static_cast<unsigned>(text[i] - Char('0'));
        ++i;
    }
    if (i < text.size() && text[i] == Char('!')) {
        // A type needs its closing "!" and at least one character before it, so "%1!d" and "%1!!"
        // are both malformed.
        std::size_t const end = text.find(Char('!'), i + 1);
        if (end == std::basic_string_view<Char>::npos || end == i + 1)
            return false;
        conversion = text.substr(i + 1, end - i - 1);
        i = end + 1;
    } else {
        conversion = std::basic_string_view<Char>(kString, 1);
    }
    return true;
}

// The kind each argument number is read as: what the first insert naming it
// says. Returns the highest number used, or nothing for a malformed insert.
template <class Char>
std::optional<unsigned> CollectKinds(std::basic_string_view<Char> text,
                                     std::array<std::optional<FormatArgumentKind>, kMaxArgument + 1>& kinds)
{
    unsigned highest = 0;
    std::vector<FormatArgumentKind> one;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != Char('%') || i + 1 >= text.size()) {
            ++i;
            continue;
        }
        ++i;
        // Steps over both characters of an escape, so that the second "%" of "%%1" does not start
        // an insert.
        if (text[i] < Char('1') || text[i] > Char('9')) {
            ++i;
            continue;
        }
        unsigned number = 0;
        std::basic_string_view<Char> conversion;
        if (!ParseInsert(text, i, number, conversion) || !platform::ConversionArgumentKinds(conversion, one))
            return std::nullopt;
        // One conversion may use several arguments: "%1!*.*s!" takes the width from 1, the
        // precision from 2 and the string from 3. With at most three kinds per conversion, n stays
        // within 101, the last index of kinds.
        for (std::size_t k = 0; k < one.size(); ++k) {
            unsigned const n = number + static_cast<unsigned>(k);
            if (!kinds[n])
                kinds[n] = one[k];
            highest = std::max(highest, n);
        }
    }
    return highest;
}

// Reads arguments 1 to highest, in order, each as its insert says; a number no
// insert names is one pointer-sized value, as the system lays the list out.
std::vector<Slot> ReadSlots(unsigned highest, std::array<std::optional<FormatArgumentKind>, kMaxArgument + 1> const& kinds,
                            va_list* arguments, bool array)
{
    // One slot more than the highest number, so that argument n sits at index n. With no inserts
    // the loop below does not run and the arguments may be null.
    std::vector<Slot> slots(highest + 1);
    // Meaningful only with FORMAT_MESSAGE_ARGUMENT_ARRAY, when the caller passes an array of
    // pointer-sized values in place of a va_list.
    auto const* values = reinterpret_cast<DWORD_PTR const*>(arguments);
    for (unsigned n = 1; n <= highest; ++n) {
        Slot& s = slots[n];
        // Unnamed numbers must be consumed too: for "%1 %3", skipping argument 2 would make 3 read
        // the wrong value.
        FormatArgumentKind const kind = kinds[n].value_or(FormatArgumentKind::Int64);
        if (array) {
            // Every element has the same size whatever its kind, so all readings are filled in and
            // the insert picks the one it needs.
            DWORD_PTR const v = values[n - 1];
            s.integer = static_cast<long long>(v);
            s.pointer = reinterpret_cast<void const*>(v);
            // Copies the bits instead of converting the number: an element of 0x3FF0000000000000
            // reads as 1.0.
            std::memcpy(&s.real, &v, sizeof s.real);
            s.longReal = s.real;
            continue;
        }
        // Each va_arg must name the type the caller passed, as it also decides how far the list
        // advances.
        switch (kind) {
        case FormatArgumentKind::Int32:
            s.integer = va_arg(*arguments, int);
            break;
        case FormatArgumentKind::Int64:
            s.integer = va_arg(*arguments, long long);
            s.pointer = reinterpret_cast<void const*>(static_cast<std::uintptr_t>(s.integer));
            break;
        case FormatArgumentKind::Double:
            s.real = va_arg(*arguments, double);
            break;
        case FormatArgumentKind::LongDouble:
            s.longReal = va_arg(*arguments, long double);
            break;
        case FormatArgumentKind::Pointer:
            s.pointer = va_arg(*arguments, void const*);
            s.integer = static_cast<long long>(reinterpret_cast<std::uintptr_t>(s.pointer));
            break;
        }
    }
    return slots;
}

// Breaks lines longer than the width at their last blank within it, or at the
// width when they have none.
template <class Char>
std::basic_string<Char> Wrap(std::basic_string<Char> const& text, std::size_t width)
{
    static constexpr Char kBreak[] = {Char('\r'), Char('\n'), Char(0)};
    std::basic_string<Char> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(kBreak, start);
        bool const last = end == std::basic_string<Char>::npos;
        if (last)
            end = text.size();
        std::basic_string_view<Char> line(text.data() + start, end - start);
        // The width must be above 0, which Expand ensures; with 0 nothing would be taken off the
        // line and the loop would not end.
        while (line.size() > width) {
            // Looks one character past the width, so a blank right after a full line counts:
            // "hello world" at width 5 splits into "hello" and "world".
            std::size_t cut = line.substr(0, width + 1).rfind(Char(' '));
            // A blank at the very front is no use as a break, since it would only produce an empty
            // line. At width 4, " abcdef" becomes " abc" and "def".
            if (cut == std::basic_string_view<Char>::npos || cut == 0) {
                out.append(line.substr(0, width));
                line.remove_prefix(width);
            } else {
                out.append(line.substr(0, cut));
                // The break replaces this one blank; further blanks stay at the start of the next
                // line.
                line.remove_prefix(cut + 1);
            }
            out += kBreak;
        }
        out.append(line);
        if (last)
            break;
        out += kBreak;
        start = end + 2;
    }
    return out;
}

// Fills in the inserts and escapes; 0 or the Win32 code of the failure.
template <class Char>
DWORD Expand(std::basic_string_view<Char> text, DWORD flags, va_list* arguments, std::basic_string<Char>& out)
{
    bool const ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    // The low byte of the flags has three meanings: 0 keeps the text's own line breaks, 1 to 254
    // turns them into blanks and wraps at that width, and 255 turns them into blanks without
    // wrapping.
    DWORD const width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    std::vector<Slot> slots;
    if (!ignoreInserts) {
        std::array<std::optional<FormatArgumentKind>, kMaxArgument + 1> kinds{};
        std::optional<unsigned> const highest = CollectKinds(text, kinds);
        if (!highest)
            return ERROR_INVALID_PARAMETER;
        // Arguments are required only when some insert uses them, so plain text accepts a null
        // list.
        if (*highest > 0 && !arguments)
            return ERROR_INVALID_PARAMETER;
        slots = ReadSlots(*highest, kinds, arguments, (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0);
    }
    for (std::size_t i = 0; i < text.size();) {
        // Checked before each step so a long text stops early; AppendFormatted gets the same bound
        // for what a single insert adds.
        if (out.size() > kMaxMessageChars<Char>)
            return ERROR_MORE_DATA;
        Char const c = text[i];
        if (c == Char('\r') || c == Char('\n')) {
            // A line break of the text itself: kept with no width, a blank otherwise.
            std::size_t const n = (c == Char('\r') && i + 1 < text.size() && text[i + 1] == Char('\n')) ? 2 : 1;
            if (width == 0)
                out.append(text.substr(i, n));
            else
                out += Char(' ');
            // "\r\n" counts as one break, so with a width set "a\r\nb" becomes "a b" with a single
            // blank.
            i += n;
            continue;
        }
        if (c != Char('%')) {
            out += c;
            ++i;
            continue;
        }
        // Remembers where the "%" stood so an ignored insert can be copied whole. A lone "%" at
        // the end of the text is dropped.
        std::size_t const start = i++;
        if (i >= text.size())
            break;
        Char const e = text[i];
        if (e >= Char('1') && e <= Char('9')) {
            unsigned number = 0;
            std::basic_string_view<Char> conversion;
            if (!ParseInsert(text, i, number, conversion))
                return ERROR_INVALID_PARAMETER;
            if (ignoreInserts) {
                // The insert goes out as written, type included: "%1!d!" stays "%1!d!".
                out.append(text.substr(start, i - start));
                continue;
            }
            // Rebuilds a printf-style conversion without the number: "%2!5d!" becomes "%5d", and a
            // bare "%2" becomes "%s".
            std::basic_string<Char> format(1, Char('%'));
            format.append(conversion);
            // Starts at the insert's own number, in step with how CollectKinds assigned the kinds.
            SlotArguments args(slots, number);
            bool tooLong = false;
            if (!platform::AppendFormatted(out, format, args, kMaxMessageChars<Char>, tooLong))
                return tooLong ? ERROR_MORE_DATA : ERROR_INVALID_PARAMETER;
            continue;
        }
        ++i;
        // "%0" ends the message, and whatever follows is left out; wrapping still applies to what
        // was written.
        if (e == Char('0'))
            break;
        if (e == Char('n')) {
            // Written straight to the output, so unlike the text's own breaks it survives when a
            // width is set, and Wrap then treats it as a fixed line end.
            out += Char('\r');
            out += Char('\n');
        } else if (e == Char('r'))
            out += Char('\r');
        else if (e == Char('t'))
            out += Char('\t');
        else
            out += e; // "% ", "%.", "%!", "%%" and any other character stand for themselves
    }
    // Runs after expansion so that inserted text is wrapped along with the rest.
    if (width > 0 && width < FORMAT_MESSAGE_MAX_WIDTH_MASK)
        out = Wrap(out, width);
    // Needed again because the last step and the breaks added by Wrap come after the loop's check.
    if (out.size() > kMaxMessageChars<Char>)
        return ERROR_MORE_DATA;
    return 0;
}

// PRIMARYLANGID drops the sublanguage, so 0x0409 and 0x0809 both pass as English, while 0x0407 is
// turned down.
bool SystemLanguage(LANGID language)
{
    WORD const primary = PRIMARYLANGID(language);
    return language == 0 || primary == LANG_NEUTRAL || primary == LANG_ENGLISH;
}

// The text of a message number from the module's table or the system's.
DWORD TableText(DWORD flags, void const* source, DWORD id, LANGID language, std::wstring& text)
{
    // The module is asked first. When both flags are set, its failure is dropped and the system's
    // table decides the result.
    if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
        std::wstring_view found;
        DWORD const error = platform::texts::Find(static_cast<HMODULE>(const_cast<void*>(source)),
                                                  platform::TextTable::Messages, id, language, found);
        if (error == 0) {
            text.assign(found);
            return 0;
        }
        if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM))
            return error;
    }
    if (!SystemLanguage(language))
        return ERROR_RESOURCE_LANG_NOT_FOUND;
    std::optional<std::wstring> system = platform::SystemMessageText(id);
    if (!system)
        return ERROR_MR_MID_NOT_FOUND;
    text = std::move(*system);
    return 0;
}

template <class Char>
std::basic_string<Char> FromWide(std::wstring const& text)
{
    if constexpr (sizeof(Char) == 1) {
        // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered here.
        if (text.empty())
            return {};
        int const length = static_cast<int>(text.size());
        // The first call only measures and the second writes. With an explicit length no
        // terminator is counted, and a failed conversion gives an empty string.
        int const bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
        if (bytes > 0)
            WideCharToMultiByte(CP_ACP, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
        return out;
    } else {
        return text;
    }
}

DWORD Fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

template <class Char>
DWORD FormatMessageT(DWORD flags, void const* source, DWORD messageId, DWORD languageId, Char* buffer, DWORD size,
                     va_list* arguments)
{
    bool const allocate = (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0;
    if (!buffer)
        return Fail(ERROR_INVALID_PARAMETER);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really the address of a pointer. It is
    // cleared before anything else can fail, so the caller finds null after an error.
    if (allocate)
        *reinterpret_cast<Char**>(buffer) = nullptr;
    bool const fromString = (flags & FORMAT_MESSAGE_FROM_STRING) != 0;
    bool const fromTable = (flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM)) != 0;
    // Exactly one kind of source must be chosen; both or neither is refused. The language must fit
    // 16 bits, as the cast to LANGID below would silently cut it.
    if (fromString == fromTable || languageId > 0xFFFF)
        return Fail(ERROR_INVALID_PARAMETER);

    // Holds table text for as long as the view below points into it; a string source is viewed in
    // place.
    std::basic_string<Char> owned;
    std::basic_string_view<Char> text;
    if (fromString) {
        if (!source)
            return Fail(ERROR_INVALID_PARAMETER);
        text = static_cast<Char const*>(source);
    } else {
        std::wstring wide;
        if (DWORD const error = TableText(flags, source, messageId, static_cast<LANGID>(languageId), wide))
            return Fail(error);
        owned = FromWide<Char>(wide);
        text = owned;
    }

    std::basic_string<Char> out;
    if (DWORD const error = Expand(text, flags, arguments, out))
        return Fail(error);

    std::size_t const n = out.size();
    if (allocate) {
        // Here size is a minimum in characters: a five-character message gets 6 with size 0, and
        // 100 with size 100. The caller owns the block and releases it with LocalFree.
        std::size_t const chars = std::max<std::size_t>(size, n + 1);
        auto* block = static_cast<Char*>(LocalAlloc(LMEM_FIXED, chars * sizeof(Char)));
        if (!block)
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        std::copy(out.begin(), out.end(), block);
        block[n] = Char(0);
        *reinterpret_cast<Char**>(buffer) = block;
    } else {
        // A message that does not fit is refused rather than cut, and the buffer is left
        // untouched: five characters need a size of 6.
        if (n + 1 > size)
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        std::copy(out.begin(), out.end(), buffer);
        buffer[n] = Char(0);
    }
    // The count leaves out the terminator. An empty message also returns 0 but does not pass
    // through Fail, so 0 alone does not prove an error.
    return static_cast<DWORD>(n);
}

} // namespace

// The buffer's type selects Char, and with it how a string source is read and what an insert
// without a type means.
DWORD FormatMessageW(DWORD flags, void const* source, DWORD messageId, DWORD languageId, wchar_t* buffer,
                     DWORD size, va_list* arguments)
{
    return FormatMessageT(flags, source, messageId, languageId, buffer, size, arguments);
}

// Table text is converted to CP_ACP before expansion, so the width and the size bound count bytes
// here.
DWORD FormatMessageA(DWORD flags, void const* source, DWORD messageId, DWORD languageId, char* buffer, DWORD size,
                     va_list* arguments)
{
    return FormatMessageT(flags, source, messageId, languageId, buffer, size, arguments);
}
