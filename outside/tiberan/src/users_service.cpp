#include "tiberan/users_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/secure_zero.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Tiberan {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr int kHashRounds = 10000;

[[noreturn]] void UsersFail(DWORD code, char const* function)
{
    qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
}

bool IsAccountName(std::wstring const& name)
{
    if (name.empty() || name.size() > 20 || name.back() == L'.' || name.find_first_not_of(L' ') == std::wstring::npos)
        return false;
    for (wchar_t const c : name)
        if (c < 0x20 || c == 0x7F || std::wstring_view(L"\"/\\[]:;|=,+*?<>@").find(c) != std::wstring_view::npos)
            return false;
    return true;
}

std::wstring AccountKey(std::wstring const& name)
{
    return std::wstring(CUsersService::AccountsKey) + L"\\" + name;
}

// The open key of an existing account, closed on leaving scope.
class CAccountKey {
public:
    CAccountKey(std::wstring const& name, REGSAM access)
    {
        m_status = IsAccountName(name) ? RegOpenKeyExW(HKEY_LOCAL_MACHINE, AccountKey(name).c_str(), 0, access, &m_key)
                                       : static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    }
    ~CAccountKey()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    CAccountKey(CAccountKey const&) = delete;
    CAccountKey& operator=(CAccountKey const&) = delete;

    bool Found() const { return m_status == ERROR_SUCCESS; }
    LSTATUS Status() const { return m_status; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
    LSTATUS m_status = ERROR_SUCCESS;
};

bool HashPassword(qe::SecureBuf<wchar_t> const& password, unsigned char const* salt, unsigned char* out)
{
    qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<char const*>(plain.UnitData()), static_cast<int>(plain.Size()), salt,
                             static_cast<int>(kSaltBytes), kHashRounds, EVP_sha256(), static_cast<int>(kHashBytes),
                             out) == 1;
}

std::vector<std::wstring> ReadRights(HKEY key, char const* function)
{
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, L"Rights", nullptr, nullptr, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND)
        return {};
    std::vector<BYTE> data(size);
    if (status == ERROR_SUCCESS && size)
        status = RegQueryValueExW(key, L"Rights", nullptr, nullptr, data.data(), &size);
    if (status != ERROR_SUCCESS)
        UsersFail(static_cast<DWORD>(status), function);
    std::wstring const all = platform::FromUtf16LeBytes(data.data(), size);
    std::vector<std::wstring> rights;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t const end = std::min(all.find(L'\0', start), all.size());
        if (end > start)
            rights.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return rights;
}

void WriteRights(HKEY key, std::vector<std::wstring> const& rights, char const* function)
{
    std::vector<std::uint8_t> value;
    for (std::wstring const& right : rights) {
        std::vector<std::uint8_t> const units = platform::ToUtf16LeBytes(right);
        value.insert(value.end(), units.begin(), units.end());
        value.push_back(0);
        value.push_back(0);
    }
    value.push_back(0);
    value.push_back(0);
    LSTATUS const status = RegSetValueExW(key, L"Rights", 0, REG_MULTI_SZ, value.data(), static_cast<DWORD>(value.size()));
    if (status != ERROR_SUCCESS)
        UsersFail(static_cast<DWORD>(status), function);
}

} // namespace

CUsersService::CUsersService(std::wstring server, DWORD localPort, DWORD localSSLPort, std::wstring domainDN)
    : m_server(std::move(server)), m_localPort(localPort), m_localSSLPort(localSSLPort), m_domainDN(std::move(domainDN))
{
}

CUsersService::~CUsersService() = default;

void CUsersService::CreateUser(std::wstring const& name, qe::SecureBuf<wchar_t> const& password, DWORD flags)
{
    constexpr char kFunction[] = "Tiberan::CUsersService::CreateUser";
    if (!IsAccountName(name) || password.IsEmpty())
        UsersFail(ERROR_INVALID_PARAMETER, kFunction);
    unsigned char stored[kSaltBytes + kHashBytes] = {};
    if (RAND_bytes(stored, static_cast<int>(kSaltBytes)) != 1 || !HashPassword(password, stored, stored + kSaltBytes))
        UsersFail(static_cast<DWORD>(NTE_FAIL), kFunction);

    std::lock_guard<std::mutex> const hold(m_lock);
    HKEY key = nullptr;
    DWORD disposition = 0;
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, AccountKey(name).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS)
        UsersFail(static_cast<DWORD>(status), kFunction);
    if (disposition != REG_CREATED_NEW_KEY) {
        RegCloseKey(key);
        UsersFail(kUserExists, kFunction);
    }
    status = RegSetValueExW(key, L"Flags", 0, REG_DWORD, reinterpret_cast<BYTE const*>(&flags), sizeof flags);
    if (status == ERROR_SUCCESS)
        status = RegSetValueExW(key, L"Password", 0, REG_BINARY, stored, sizeof stored);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        // No account is left half made.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, AccountKey(name).c_str());
        UsersFail(static_cast<DWORD>(status), kFunction);
    }
}

void CUsersService::AddAccountRights(std::wstring const& name, std::vector<std::wstring> const& rights)
{
    constexpr char kFunction[] = "Tiberan::CUsersService::AddAccountRights";
    std::lock_guard<std::mutex> const hold(m_lock);
    CAccountKey const key(name, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key.Found())
        UsersFail(ERROR_NONE_MAPPED, kFunction);
    std::vector<std::wstring> held = ReadRights(key.Get(), kFunction);
    for (std::wstring const& right : rights)
        if (!right.empty() && std::find(held.begin(), held.end(), right) == held.end())
            held.push_back(right);
    WriteRights(key.Get(), held, kFunction);
}

void CUsersService::RemoveAccountRights(std::wstring const& name, std::vector<std::wstring> const& rights)
{
    constexpr char kFunction[] = "Tiberan::CUsersService::RemoveAccountRights";
    std::lock_guard<std::mutex> const hold(m_lock);
    CAccountKey const key(name, KEY_QUERY_VALUE | KEY_SET_VALUE);
    if (!key.Found())
        UsersFail(ERROR_NONE_MAPPED, kFunction);
    std::vector<std::wstring> held = ReadRights(key.Get(), kFunction);
    held.erase(std::remove_if(held.begin(), held.end(),
                              [&](std::wstring const& r) {
                                  return std::find(rights.begin(), rights.end(), r) != rights.end();
                              }),
               held.end());
    WriteRights(key.Get(), held, kFunction);
}

std::vector<std::wstring> CUsersService::EnumerateAccountRights(std::wstring const& name)
{
    constexpr char kFunction[] = "Tiberan::CUsersService::EnumerateAccountRights";
    std::lock_guard<std::mutex> const hold(m_lock);
    CAccountKey const key(name, KEY_QUERY_VALUE);
    if (!key.Found())
        UsersFail(ERROR_NONE_MAPPED, kFunction);
    return ReadRights(key.Get(), kFunction);
}

void CUsersService::DeleteUser(std::wstring const& name)
{
    constexpr char kFunction[] = "Tiberan::CUsersService::DeleteUser";
    std::lock_guard<std::mutex> const hold(m_lock);
    {
        CAccountKey const key(name, KEY_QUERY_VALUE);
        if (!key.Found())
            UsersFail(kUserNotFound, kFunction);
    }
    LSTATUS const status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, AccountKey(name).c_str());
    if (status != ERROR_SUCCESS)
        UsersFail(static_cast<DWORD>(status), kFunction);
}

bool CUsersService::IsUserExists(std::wstring const& name)
{
    return CAccountKey(name, KEY_QUERY_VALUE).Found();
}

bool CUsersService::CheckPassword(std::wstring const& name, qe::SecureBuf<wchar_t> const& password)
{
    CAccountKey const key(name, KEY_QUERY_VALUE);
    if (!key.Found() || password.IsEmpty())
        return false;
    unsigned char stored[kSaltBytes + kHashBytes] = {};
    DWORD size = sizeof stored;
    DWORD type = 0;
    if (RegQueryValueExW(key.Get(), L"Password", nullptr, &type, stored, &size) != ERROR_SUCCESS || type != REG_BINARY ||
        size != sizeof stored)
        return false;
    unsigned char hash[kHashBytes] = {};
    bool const same = HashPassword(password, stored, hash) && CRYPTO_memcmp(hash, stored + kSaltBytes, kHashBytes) == 0;
    SecureZeroMemory(hash, sizeof hash);
    return same;
}

} // namespace Tiberan
