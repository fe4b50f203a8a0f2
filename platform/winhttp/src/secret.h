#pragma once
// A plain secret (a password, an authorization token) of the HTTP client
// stand-in: its bytes are wiped when it goes or is moved from.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/secure_zero.h"
#include "platform/utf8_encode.h"

namespace winhttp_detail {

// The plain password's bytes, wiped when they go.
struct Secret {
    std::vector<char> bytes;
    Secret() = default;
    Secret(Secret const&) = delete;
    Secret& operator=(Secret const&) = delete;
    Secret(Secret&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
    Secret& operator=(Secret&& other) noexcept
    {
        if (this != &other) {
            Wipe();
            bytes = std::move(other.bytes);
            other.bytes.clear();
        }
        return *this;
    }
    ~Secret() { Wipe(); }
    void Wipe()
    {
        if (!bytes.empty())
            SecureZeroMemory(bytes.data(), bytes.size());
        bytes.clear();
    }
    // Adds bytes, keeping the text NUL-terminated; a grown buffer is moved
    // by hand so no copy is left behind unwiped.
    void Append(char const* text, std::size_t n)
    {
        if (!bytes.empty() && bytes.back() == '\0')
            bytes.pop_back();
        if (bytes.size() + n + 1 > bytes.capacity()) {
            std::vector<char> grown;
            grown.reserve((bytes.size() + n + 1) * 2);
            grown.assign(bytes.begin(), bytes.end());
            Wipe();
            bytes = std::move(grown);
        }
        bytes.insert(bytes.end(), text, text + n);
        bytes.push_back('\0');
    }
    bool Empty() const { return bytes.size() <= 1; }
    std::size_t Size() const { return bytes.empty() ? 0 : bytes.size() - 1; }
    char const* CStr() const { return bytes.empty() ? "" : bytes.data(); }
};

inline Secret SecretFrom(wchar_t const* text)
{
    Secret secret;
    if (!text)
        return secret;
    std::size_t n = 0;
    while (text[n])
        ++n;
    secret.bytes.reserve(n * 4 + 1);
    for (std::size_t i = 0; i < n; ++i)
        platform::AppendUtf8(secret.bytes, static_cast<char32_t>(text[i]));
    secret.bytes.push_back('\0');
    return secret;
}

} // namespace winhttp_detail
