#include "platform/logon.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"

namespace {

constexpr int kIterations = 10000;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;

std::optional<std::vector<BYTE>> AccountSid(std::wstring const& account)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain, &domainSize, &use))
        return std::nullopt;
    if (use != SidTypeUser && use != SidTypeComputer)
        return std::nullopt;
    return sid;
}

std::string RecordPath(std::vector<BYTE>& sid)
{
    std::wstring const text = platform::SidToString(sid.data());
    return platform::MachineRoot() + "/security/logon/" + std::string(text.begin(), text.end());
}

// The password's UTF-16LE bytes, as Windows hashes them.
std::vector<unsigned char> PasswordBytes(std::wstring const& password)
{
    std::vector<unsigned char> bytes;
    for (wchar_t c : password) {
        auto push = [&](unsigned unit) {
            bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
            bytes.push_back(static_cast<unsigned char>(unit >> 8));
        };
        auto const code = static_cast<std::uint32_t>(c);
        if (code >= 0x10000) {
            push(0xD800 + ((code - 0x10000) >> 10));
            push(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            push(code);
        }
    }
    return bytes;
}

std::array<unsigned char, kHashSize> Hash(std::wstring const& password, unsigned char const* salt)
{
    std::vector<unsigned char> bytes = PasswordBytes(password);
    std::array<unsigned char, kHashSize> hash{};
    PKCS5_PBKDF2_HMAC(reinterpret_cast<char const*>(bytes.data()), static_cast<int>(bytes.size()), salt,
                      static_cast<int>(kSaltSize), kIterations, EVP_sha256(), static_cast<int>(kHashSize),
                      hash.data());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return hash;
}

std::string Hex(unsigned char const* data, std::size_t size)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

std::optional<std::vector<unsigned char>> FromHex(std::string const& text)
{
    if (text.size() % 2)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        int const high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

using platform::FailWith;

} // namespace

BOOL LogonUserW(wchar_t const* userName, wchar_t const* domain, wchar_t const* password, DWORD logonType,
                DWORD logonProvider, HANDLE* token)
{
    if (!userName || !password || !token || logonType != LOGON32_LOGON_INTERACTIVE ||
        logonProvider != LOGON32_PROVIDER_DEFAULT)
        return FailWith(ERROR_INVALID_PARAMETER);
    *token = nullptr;
    std::wstring account = userName;
    if (domain && *domain && account.find(L'\\') == std::wstring::npos && account.find(L'@') == std::wstring::npos)
        account = std::wstring(domain) + L"\\" + account;
    std::optional<std::vector<BYTE>> sid = AccountSid(account);
    if (!sid)
        return FailWith(ERROR_LOGON_FAILURE);
    std::ifstream in(RecordPath(*sid));
    std::string saltText, hashText;
    if (!(in >> saltText >> hashText))
        return FailWith(ERROR_LOGON_FAILURE);
    std::optional<std::vector<unsigned char>> const salt = FromHex(saltText);
    std::optional<std::vector<unsigned char>> const stored = FromHex(hashText);
    if (!salt || !stored || salt->size() != kSaltSize || stored->size() != kHashSize)
        return FailWith(ERROR_LOGON_FAILURE);
    std::array<unsigned char, kHashSize> const given = Hash(password, salt->data());
    if (CRYPTO_memcmp(given.data(), stored->data(), kHashSize) != 0)
        return FailWith(ERROR_LOGON_FAILURE);
    HANDLE const made = platform::CreateAccountToken(sid->data());
    if (!made)
        return FALSE;
    *token = made;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace platform {

LONG SetAccountPassword(std::wstring const& account, std::wstring const& password)
{
    std::optional<std::vector<BYTE>> sid = AccountSid(account);
    if (!sid)
        return ERROR_NONE_MAPPED;
    std::array<unsigned char, kSaltSize> salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        return ERROR_INTERNAL_ERROR;
    std::array<unsigned char, kHashSize> const hash = Hash(password, salt.data());
    std::string const folder = MachineRoot() + "/security/logon";
    ::mkdir((MachineRoot() + "/security").c_str(), 0755);
    ::mkdir(folder.c_str(), 0700);
    std::string const path = RecordPath(*sid);
    std::string const temporary = path + "." + std::to_string(::getpid());
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return ERROR_ACCESS_DENIED;
    std::string const line = Hex(salt.data(), salt.size()) + " " + Hex(hash.data(), hash.size()) + "\n";
    bool const written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return ERROR_WRITE_FAULT;
    }
    return ERROR_SUCCESS;
}

} // namespace platform
