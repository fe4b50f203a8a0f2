#pragma once
// Short secrets (passwords, logins) kept encrypted in process memory for
// their whole life. A SecureBuf holds its plain bytes followed by zero bytes,
// protected in place with same-process memory protection; only this process
// can open it, and only through a SecurePlainText, a fixed-size view that
// lives on the caller's stack and is wiped when it goes.
//
// Wide secrets are kept as UTF-16 (two bytes a unit, as on Windows), narrow
// ones as their bytes. The protected block has room for a terminating zero
// character and is rounded up to the 16-byte protection block: n plain bytes
// take n + 2 rounded up to a multiple of 16 (14 give 16, 15 and 30 give 32).
// A view holds up to 1040 block bytes for wide text (519 characters) and 528
// for narrow text (526 characters); a longer secret is stored but cannot be
// opened (system error 122). A wide view gives the text both as the UTF-16
// units it is kept in and as wchar_t characters, each copy wiped with the view.
//
// The protected block is ciphertext and is freed without wiping; the source
// of a secret is overwritten with zeros as soon as it is copied in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/memory_protection.h"
#include "platform/secure_zero.h"

namespace qe {

// The system errors of the protected-buffer code: the calling thread's last
// error, or the given code. Both raise the system exception and never return.
[[noreturn]] void ThrowSysException();
[[noreturn]] void ThrowSysExceptionCode(int code);

class AuthIdentity;
template <class T, int N>
class SecureBuf;

namespace detail {

// The unit a secret is kept in: UTF-16 for wide text, the character itself otherwise.
template <class T>
struct secure_unit {
    using type = T;
};
template <>
struct secure_unit<wchar_t> {
    using type = char16_t;
};

// The protected block's length for a plain size in bytes.
constexpr std::uint64_t SecureBlobSize(std::uint64_t plainBytes)
{
    return plainBytes == 0 ? 0 : (plainBytes + 2 + 15) / 16 * 16;
}

// UTF-16 units of wide text, as the platform's conversion counts them:
// characters beyond the basic plane take two, lone surrogates pass as one.
inline std::size_t Utf16Units(wchar_t const* text, std::size_t count)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < count; ++i)
        units += static_cast<char32_t>(text[i]) > 0xFFFF && static_cast<char32_t>(text[i]) <= 0x10FFFF ? 2 : 1;
    return units;
}

// Writes the UTF-16LE bytes of the text at out, straight into the place
// they are kept, so no other copy of the plain text comes to be.
inline void PutUtf16Le(wchar_t const* text, std::size_t count, unsigned char* out)
{
    auto put = [&out](std::uint32_t unit) {
        *out++ = static_cast<unsigned char>(unit & 0xFF);
        *out++ = static_cast<unsigned char>(unit >> 8);
    };
    for (std::size_t i = 0; i < count; ++i) {
        auto c = static_cast<std::uint32_t>(static_cast<char32_t>(text[i]));
        if (c <= 0xFFFF) {
            put(c);
        } else if (c <= 0x10FFFF) {
            c -= 0x10000;
            put(0xD800 + (c >> 10));
            put(0xDC00 + (c & 0x3FF));
        } else {
            put(0xFFFD);
        }
    }
}

// Reads count UTF-16 units into wide characters at out (pairs become one
// character, lone surrogates pass as they are) and returns how many it wrote.
inline std::size_t GetUtf16(char16_t const* units, std::size_t count, wchar_t* out)
{
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(units[++i]) - 0xDC00);
        out[written++] = static_cast<wchar_t>(c);
    }
    return written;
}

} // namespace detail

template <class T>
class SecurePlainText {
    static_assert(std::is_same_v<T, wchar_t> || std::is_same_v<T, char>, "secrets are wide or narrow text");
    static constexpr bool kWide = std::is_same_v<T, wchar_t>;

public:
    using unit_type = typename detail::secure_unit<T>::type;
    static constexpr std::size_t kBufferBytes = kWide ? 1044 : 530;
    static constexpr std::size_t kBufferUnits = kBufferBytes / sizeof(unit_type);

    SecurePlainText(SecurePlainText const&) = delete;
    SecurePlainText& operator=(SecurePlainText const&) = delete;
    ~SecurePlainText() { Wipe(); }

    // The plain characters, followed by at least one zero character: wide
    // text as wchar_t, for the calls that take it, held in this view and
    // wiped with it.
    T const* Data() const noexcept
    {
        if constexpr (kWide)
            return m_text;
        else
            return m_buffer;
    }
    // The number of characters at Data().
    std::size_t Length() const noexcept
    {
        if constexpr (kWide)
            return m_length;
        else
            return Units();
    }
    // The plain text as it is kept: UTF-16 units for wide text, the bytes for
    // narrow text; followed by at least one zero unit.
    unit_type const* UnitData() const noexcept { return m_buffer; }
    // The number of units at UnitData().
    std::size_t Units() const noexcept { return static_cast<std::size_t>(m_plainSize / sizeof(unit_type)); }
    // The plain size in bytes.
    std::uint64_t Size() const noexcept { return m_plainSize; }

private:
    template <class, int>
    friend class SecureBuf;

    // The wide form of the units, at most one character a unit, so it fits as
    // the units do.
    struct NoWideText {};
    using WideText = std::conditional_t<kWide, wchar_t[kBufferUnits], NoWideText>;

    SecurePlainText(std::vector<unsigned char> const& blob, std::uint64_t plainSize)
    {
        Wipe();
        m_blobSize = blob.size();
        m_plainSize = plainSize;
        if (blob.size() > sizeof m_buffer) {
            Wipe();
            ThrowSysExceptionCode(static_cast<int>(ERROR_INSUFFICIENT_BUFFER));
        }
        if (blob.empty())
            return;
        std::memcpy(m_buffer, blob.data(), blob.size());
        if (!CryptUnprotectMemory(m_buffer, static_cast<DWORD>(blob.size()), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
            // The destructor of a view that was never made does not run.
            DWORD const error = GetLastError();
            Wipe();
            SetLastError(error);
            ThrowSysException();
        }
        if constexpr (kWide)
            m_length = detail::GetUtf16(m_buffer, std::min(Units(), kBufferUnits - 1), m_text);
    }

    // Clears the whole view, the sizes with the text.
    void Wipe() noexcept { SecureZeroMemory(this, sizeof *this); }

    unit_type m_buffer[kBufferUnits];
    std::uint64_t m_blobSize;
    std::uint64_t m_plainSize;
    [[no_unique_address]] WideText m_text;
    std::size_t m_length;
};

template <class T, int N = 0>
class SecureBuf {
    static_assert(N == 0, "only the plain form is in use");

public:
    using unit_type = typename detail::secure_unit<T>::type;

    SecureBuf() = default;

    // Takes count characters and overwrites them with zeros.
    SecureBuf(T* text, std::size_t count) { Take(text, count); }

    // Takes the characters of the string, overwrites them with zeros and empties it.
    SecureBuf(std::basic_string<T>& text)
    {
        Take(text.data(), text.size());
        text.clear();
    }

    // Wide secrets only: takes count UTF-16 units as they are and overwrites them with zeros.
    template <class U = T, std::enable_if_t<!std::is_same_v<typename detail::secure_unit<U>::type, U>, int> = 0>
    SecureBuf(unit_type* units, std::size_t count)
    {
        if (count == 0)
            return;
        Allocate(count * sizeof(unit_type));
        std::memcpy(m_blob.data(), units, count * sizeof(unit_type));
        SecureZeroMemory(units, count * sizeof(unit_type));
        Protect();
    }

    // Copies take the protected block as it is; there is no move, so moving
    // copies too. Protecting the copy again would mean opening the plain text
    // once more only to get the same bytes back: the protection is keyed to
    // the process and gives equal blocks for equal text.
    SecureBuf(SecureBuf const& other) = default;
    SecureBuf& operator=(SecureBuf const& other) = default;
    ~SecureBuf() = default;

    // Opens the secret into a view on the caller's stack.
    SecurePlainText<T> GetPlainText() const { return SecurePlainText<T>(m_blob, m_plainSize); }

    // The protected block, as it is kept and serialised, and the plain size in bytes.
    std::vector<unsigned char> const& ProtectedBlob() const noexcept { return m_blob; }
    std::uint64_t PlainSize() const noexcept { return m_plainSize; }
    bool IsEmpty() const noexcept { return m_plainSize == 0; }

private:
    friend class AuthIdentity;
    struct Adopt {};

    // A block protected earlier in this process, taken as it is.
    SecureBuf(Adopt, std::vector<unsigned char> blob, std::uint64_t plainSize)
        : m_blob(std::move(blob)), m_plainSize(plainSize)
    {
    }

    void Allocate(std::uint64_t plainBytes)
    {
        std::uint64_t const blob = detail::SecureBlobSize(plainBytes);
        if (blob > 0xFFFFFFF0u)
            ThrowSysExceptionCode(static_cast<int>(ERROR_INVALID_PARAMETER));
        m_blob.assign(static_cast<std::size_t>(blob), 0);
        m_plainSize = plainBytes;
    }

    void Take(T* text, std::size_t count)
    {
        if (count == 0)
            return;
        if constexpr (std::is_same_v<T, wchar_t>) {
            Allocate(detail::Utf16Units(text, count) * 2);
            detail::PutUtf16Le(text, count, m_blob.data());
        } else {
            Allocate(count * sizeof(T));
            std::memcpy(m_blob.data(), text, count * sizeof(T));
        }
        SecureZeroMemory(text, count * sizeof(T));
        Protect();
    }

    void Protect()
    {
        if (!CryptProtectMemory(m_blob.data(), static_cast<DWORD>(m_blob.size()), CRYPTPROTECTMEMORY_SAME_PROCESS)) {
            // The block still holds the plain text: wipe it before it is freed.
            DWORD const error = GetLastError();
            SecureZeroMemory(m_blob.data(), m_blob.size());
            SetLastError(error);
            ThrowSysException();
        }
    }

    std::vector<unsigned char> m_blob;
    std::uint64_t m_plainSize = 0;
};

} // namespace qe
