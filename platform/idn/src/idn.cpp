/*
 * Converts domain names between their Unicode and ASCII forms, leaving the IDNA work to libidn2
 * and doing the argument, shape and buffer handling itself. Both entry points take the same path:
 * flags are checked, Input strips the terminator and remembers it, the name is converted, and
 * Output measures or copies the result. Since the buffer is looked at last, a bad name is reported
 * even when the output size is wrong as well. The shape check always applies to the ASCII form, so
 * it follows the conversion in one direction and precedes it in the other.
 */
#include "platform/idn.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <idn2.h>

#include "platform/errors.h"
#include "platform/last_error.h"

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;

// Strings returned by libidn2 have to be released with the library's own function, so the
// unique_ptr owners below use this in place of delete.
struct Idn2Free {
    void operator()(void* p) const { idn2_free(p); }
};

// Returns the failure value itself, so a caller can set the error and leave in one statement.
int Fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

bool IsAscii(std::wstring_view text)
{
    for (wchar_t c : text) {
        // The cast to unsigned makes a negative value, possible where wchar_t is signed, count as
        // non-ASCII.
        if (static_cast<std::uint32_t>(c) > 0x7F) {
            return false;
        }
    }
    return true;
}

bool IsLdh(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-';
}

// Gives one label more than there are dots, so empty ones are kept: "a.b." yields "a", "b" and "",
// and an empty name yields one empty label. The views point into the caller's text and must not
// outlive it.
std::vector<std::wstring_view> Labels(std::wstring_view name)
{
    std::vector<std::wstring_view> labels;
    std::size_t start = 0;
    for (;;) {
        std::size_t const dot = name.find(L'.', start);
        labels.push_back(name.substr(start, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - start));
        if (dot == std::wstring_view::npos) {
            return labels;
        }
        start = dot + 1;
    }
}

bool HasAcePrefix(std::wstring_view label)
{
    // The size test comes first to keep the indexing in range. Setting bit 0x20 folds case, so
    // 0x58 (X) becomes 0x78 (x).
    return label.size() >= 4 && (label[0] | 0x20) == L'x' && (label[1] | 0x20) == L'n' && label[2] == L'-' &&
           label[3] == L'-';
}

// The shape every result must have: labels of 1 to 63 characters (the last
// may be empty, the root), at most 255 characters in all; with the STD3
// rules letters, digits and inner hyphens only.
bool WellFormed(std::wstring_view name, bool std3)
{
    if (name.empty() || name.size() > kMaxName) {
        return false;
    }
    std::vector<std::wstring_view> const labels = Labels(name);
    for (std::size_t k = 0; k < labels.size(); ++k) {
        std::wstring_view const label = labels[k];
        if (label.empty()) {
            // An empty label passes only in last place and never as the sole content: "a." is
            // accepted, "a..b" fails at k = 1 and "." fails at k = 0.
            if (k + 1 != labels.size() || k == 0) {
                return false;
            }
            continue;
        }
        if (label.size() > kMaxLabel) {
            return false;
        }
        if (std3) {
            for (wchar_t c : label) {
                if (static_cast<std::uint32_t>(c) <= 0x7F && !IsLdh(c)) {
                    return false;
                }
            }
            if (label.front() == L'-' || label.back() == L'-') {
                return false;
            }
        }
    }
    return true;
}

// Lossless for ASCII only; both paths that lead here have checked the whole name with IsAscii
// first.
std::string Narrow(std::wstring_view ascii)
{
    std::string out;
    for (wchar_t c : ascii) {
        out += static_cast<char>(c);
    }
    return out;
}

// The text to convert, and whether it carries its terminator.
bool Input(wchar_t const* text, int length, std::wstring_view& out, bool& terminated)
{
    if (text == nullptr || length == 0 || length < -1) {
        return false;
    }
    if (length == -1) {
        out = std::wstring_view(text);
        terminated = true;
    } else {
        out = std::wstring_view(text, static_cast<std::size_t>(length));
        // A counted input that ends in a zero is treated like a zero-terminated one: length 4 over
        // "a.b" and its zero gives a three-character name with terminated set. Only one zero is
        // taken off; others stay in the name and are refused by the callers.
        terminated = !out.empty() && out.back() == L'\0';
        if (terminated) {
            out.remove_suffix(1);
        }
    }
    return true;
}

int Output(std::wstring const& result, bool terminated, wchar_t* buffer, int size)
{
    std::size_t const needed = result.size() + (terminated ? 1 : 0);
    if (size < 0 || (size > 0 && buffer == nullptr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A size query succeeds with a null buffer. A result of 11 characters from terminated input
    // reports 12.
    if (size == 0) {
        return static_cast<int>(needed);
    }
    if (static_cast<std::size_t>(size) < needed) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, result.data(), result.size() * sizeof(wchar_t));
    // Without a terminator in the input none is written, so the caller must go by the returned
    // length.
    if (terminated) {
        buffer[result.size()] = L'\0';
    }
    return static_cast<int>(needed);
}

// An "xn--" label decoded, or nothing when it is no valid A-label.
std::optional<std::wstring> DecodeLabel(std::wstring_view label)
{
    uint32_t* raw = nullptr;
    std::string const narrow = Narrow(label);
    if (idn2_to_unicode_8z4z(narrow.c_str(), &raw, 0) != IDN2_OK) {
        return std::nullopt;
    }
    // Ownership is taken only after success; the decoded text is zero-terminated, which is what
    // ends the loop below.
    std::unique_ptr<uint32_t, Idn2Free> const decoded(raw);
    std::wstring out;
    for (uint32_t const* p = raw; *p != 0; ++p) {
        out += static_cast<wchar_t>(*p);
    }
    return out;
}

} // namespace

int IdnToAscii(DWORD flags, wchar_t const* unicode, int unicodeLength, wchar_t* ascii, int asciiLength)
{
    if (flags & ~(IDN_ALLOW_UNASSIGNED | IDN_USE_STD3_ASCII_RULES)) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    std::wstring_view name;
    bool terminated = false;
    if (!Input(unicode, unicodeLength, name, terminated)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    bool const std3 = (flags & IDN_USE_STD3_ASCII_RULES) != 0;
    // Must come before any decoding: DecodeLabel passes a zero-terminated string, so an embedded
    // zero would cut the label short and leave its tail unchecked.
    if (name.find(L'\0') != std::wstring_view::npos) {
        return Fail(ERROR_INVALID_NAME);
    }
    std::wstring result;
    if (IsAscii(name)) {
        for (std::wstring_view const label : Labels(name)) {
            // The decoding serves only as a check here; its text is dropped and the name is kept
            // as given.
            if (HasAcePrefix(label) && !DecodeLabel(label)) {
                return Fail(ERROR_INVALID_NAME);
            }
        }
        result.assign(name);
    } else {
        // The STD3 test is made on the input: the mapping would drop
        // characters the rules refuse instead of refusing them.
        if (std3) {
            for (wchar_t c : name) {
                if (static_cast<std::uint32_t>(c) <= 0x7F && c != L'.' && !IsLdh(c)) {
                    return Fail(ERROR_INVALID_NAME);
                }
            }
        }
        std::vector<uint32_t> points;
        points.reserve(name.size());
        for (wchar_t c : name) {
            auto const cp = static_cast<uint32_t>(c);
            // Each wchar_t is taken as a whole code point, so surrogate values are refused and not
            // joined into pairs.
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
                return Fail(ERROR_INVALID_NAME);
            }
            points.push_back(cp);
        }
        int idnFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;
        if (std3) {
            idnFlags |= IDN2_USE_STD3_ASCII_RULES;
        }
        if (flags & IDN_ALLOW_UNASSIGNED) {
            idnFlags |= IDN2_ALLOW_UNASSIGNED;
        }
        char* raw = nullptr;
        // This call takes a length, so points needs no closing zero.
        if (idn2_to_ascii_4i2(points.data(), points.size(), &raw, idnFlags) != IDN2_OK) {
            return Fail(ERROR_INVALID_NAME);
        }
        std::unique_ptr<char, Idn2Free> const converted(raw);
        for (char const* p = converted.get(); *p != '\0'; ++p) {
            result += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        }
    }
    // The first length and empty-label check for names that came through the ASCII branch, which
    // has only looked at "xn--" labels so far.
    if (!WellFormed(result, std3)) {
        return Fail(ERROR_INVALID_NAME);
    }
    return Output(result, terminated, ascii, asciiLength);
}

int IdnToUnicode(DWORD flags, wchar_t const* ascii, int asciiLength, wchar_t* unicode, int unicodeLength)
{
    if (flags & ~(IDN_ALLOW_UNASSIGNED | IDN_USE_STD3_ASCII_RULES)) {
        return Fail(ERROR_INVALID_FLAGS);
    }
    std::wstring_view name;
    bool terminated = false;
    if (!Input(ascii, asciiLength, name, terminated)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The ASCII test has to precede the decoding, which narrows characters to bytes. The length
    // limits therefore apply to the encoded input, not to the decoded text.
    if (!IsAscii(name) || name.find(L'\0') != std::wstring_view::npos ||
        !WellFormed(name, (flags & IDN_USE_STD3_ASCII_RULES) != 0)) {
        return Fail(ERROR_INVALID_NAME);
    }
    std::wstring result;
    bool first = true;
    for (std::wstring_view const label : Labels(name)) {
        // The dot goes before each label but the first, so a final root dot survives: "a." splits
        // into "a" and "" and is joined to "a." again.
        if (!first) {
            result += L'.';
        }
        first = false;
        if (!HasAcePrefix(label)) {
            result.append(label);
            continue;
        }
        std::optional<std::wstring> const decoded = DecodeLabel(label);
        if (!decoded) {
            return Fail(ERROR_INVALID_NAME);
        }
        result += *decoded;
    }
    return Output(result, terminated, unicode, unicodeLength);
}
