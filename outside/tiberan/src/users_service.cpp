#include "tiberan/users_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <ldap.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/secure_zero.h"
#include "platform/sigpipe_guard.h"
#include "platform/utf16.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Tiberan {

namespace {

constexpr std::size_t kUserSaltBytes = 16;
constexpr std::size_t kUserHashBytes = 32;
constexpr int kHashRounds = 10000;
// ERROR_DS_UNAVAILABLE: the directory did not take the account's identity.
constexpr DWORD kDirectoryUnavailable = 8201;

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
                             static_cast<int>(kUserSaltBytes), kHashRounds, EVP_sha256(), static_cast<int>(kUserHashBytes),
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


// The directory identity of an account: an entry below the federation
// database that may bind and read that database only.
constexpr char kIdentities[] = "cn=Gateway Accounts,o=Vantorel Federation";
constexpr wchar_t kEndpoints[] = L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints";

std::string IdentityDn(std::wstring const& name)
{
    // Every character but letters, digits, '-' and '_' is written escaped.
    std::string const utf8 = as_string(name, 65001);
    std::string rdn;
    char hex[4];
    for (unsigned char const c : utf8) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            rdn += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\%02x", c);
            rdn += hex;
        }
    }
    return "cn=" + rdn + "," + kIdentities;
}

// Where this machine reaches the directory server: its endpoint entry, else
// the server's own port.
std::string DirectoryUrl(std::wstring const& server, DWORD port)
{
    std::wstring const entry = server + L":" + std::to_wstring(port);
    HKEY key = nullptr;
    std::string url;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEndpoints, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        DWORD size = 0;
        DWORD type = 0;
        if (RegQueryValueExW(key, entry.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_SZ) {
            std::vector<BYTE> data(size);
            if (RegQueryValueExW(key, entry.c_str(), nullptr, nullptr, data.data(), &size) == ERROR_SUCCESS) {
                std::wstring text = platform::FromUtf16LeBytes(data.data(), size);
                text = text.substr(0, text.find(L'\0'));
                url = as_string(text, 65001);
            }
        }
        RegCloseKey(key);
    }
    return url.empty() ? "ldap://" + as_string(server, 65001) + ":" + std::to_string(port) : url;
}

// A connection bound as this computer (SASL EXTERNAL over the local socket).
class CDirectory {
public:
    CDirectory(std::wstring const& server, DWORD port, char const* function)
    {
        platform::SigpipeGuard const guard;
        int rc = ldap_initialize(&m_ld, DirectoryUrl(server, port).c_str());
        if (rc == LDAP_SUCCESS) {
            int version = LDAP_VERSION3;
            ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
            ldap_set_option(m_ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
            char empty[] = "";
            berval none{0, empty};
            rc = ldap_sasl_bind_s(m_ld, nullptr, "EXTERNAL", &none, nullptr, nullptr, nullptr);
        }
        if (rc != LDAP_SUCCESS) {
            Close();
            UsersFail(kDirectoryUnavailable, function);
        }
    }
    ~CDirectory() { Close(); }
    CDirectory(CDirectory const&) = delete;
    CDirectory& operator=(CDirectory const&) = delete;

    int Add(std::string const& dn, std::vector<std::pair<char const*, std::vector<std::string>>> const& values)
    {
        std::vector<std::vector<berval>> bervals(values.size());
        std::vector<std::vector<berval*>> pointers(values.size());
        std::vector<LDAPMod> mods(values.size());
        std::vector<LDAPMod*> list;
        for (std::size_t i = 0; i < values.size(); ++i) {
            for (std::string const& value : values[i].second)
                bervals[i].push_back(berval{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())});
            for (berval& value : bervals[i])
                pointers[i].push_back(&value);
            pointers[i].push_back(nullptr);
            mods[i].mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
            mods[i].mod_type = const_cast<char*>(values[i].first);
            mods[i].mod_bvalues = pointers[i].data();
            list.push_back(&mods[i]);
        }
        list.push_back(nullptr);
        platform::SigpipeGuard const guard;
        return ldap_add_ext_s(m_ld, dn.c_str(), list.data(), nullptr, nullptr);
    }
    int Delete(std::string const& dn)
    {
        platform::SigpipeGuard const guard;
        return ldap_delete_ext_s(m_ld, dn.c_str(), nullptr, nullptr);
    }

private:
    void Close()
    {
        if (m_ld)
            ldap_unbind_ext_s(m_ld, nullptr, nullptr);
        m_ld = nullptr;
    }
    LDAP* m_ld = nullptr;
};

// "{SSHA}" of the password's UTF-8, as the directory checks a simple bind.
std::string SshaOf(qe::SecureBuf<wchar_t> const& password, char const* function)
{
    std::string plain;
    {
        qe::SecurePlainText<wchar_t> const view = password.GetPlainText();
        plain = as_string(std::wstring(view.Data(), view.Length()), 65001);
    }
    unsigned char block[SHA_DIGEST_LENGTH + 8] = {};
    bool ok = RAND_bytes(block + SHA_DIGEST_LENGTH, 8) == 1;
    if (ok) {
        EVP_MD_CTX* const context = EVP_MD_CTX_new();
        unsigned length = 0;
        ok = context && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
             EVP_DigestUpdate(context, plain.data(), plain.size()) == 1 &&
             EVP_DigestUpdate(context, block + SHA_DIGEST_LENGTH, 8) == 1 &&
             EVP_DigestFinal_ex(context, block, &length) == 1 && length == SHA_DIGEST_LENGTH;
        EVP_MD_CTX_free(context);
    }
    if (!plain.empty())
        SecureZeroMemory(plain.data(), plain.size());
    if (!ok)
        UsersFail(static_cast<DWORD>(NTE_FAIL), function);
    unsigned char encoded[4 * ((sizeof block + 2) / 3) + 1] = {};
    EVP_EncodeBlock(encoded, block, static_cast<int>(sizeof block));
    return std::string("{SSHA}") + reinterpret_cast<char const*>(encoded);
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
    unsigned char stored[kUserSaltBytes + kUserHashBytes] = {};
    if (RAND_bytes(stored, static_cast<int>(kUserSaltBytes)) != 1 || !HashPassword(password, stored, stored + kUserSaltBytes))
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
    if (m_server.empty())
        return;
    try {
        CDirectory directory(m_server, m_localPort, kFunction);
        int rc = directory.Add(kIdentities, {{"objectClass", {"applicationProcess"}}, {"cn", {"Gateway Accounts"}}});
        if (rc != LDAP_SUCCESS && rc != LDAP_ALREADY_EXISTS)
            UsersFail(kDirectoryUnavailable, kFunction);
        std::string const dn = IdentityDn(name);
        std::string secret = SshaOf(password, kFunction);
        std::vector<std::pair<char const*, std::vector<std::string>>> const entry{
            {"objectClass", {"applicationProcess", "simpleSecurityObject"}},
            {"cn", {as_string(name, 65001)}},
            {"userPassword", {secret}}};
        rc = directory.Add(dn, entry);
        // An identity left by an account that no longer exists gives way.
        if (rc == LDAP_ALREADY_EXISTS && directory.Delete(dn) == LDAP_SUCCESS)
            rc = directory.Add(dn, entry);
        SecureZeroMemory(secret.data(), secret.size());
        if (rc != LDAP_SUCCESS)
            UsersFail(kDirectoryUnavailable, kFunction);
    } catch (EGeneric const&) {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, AccountKey(name).c_str());
        throw;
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
    // The directory identity goes first: a failure there leaves the account whole.
    if (!m_server.empty()) {
        int const rc = CDirectory(m_server, m_localPort, kFunction).Delete(IdentityDn(name));
        if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
            UsersFail(kDirectoryUnavailable, kFunction);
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
    unsigned char stored[kUserSaltBytes + kUserHashBytes] = {};
    DWORD size = sizeof stored;
    DWORD type = 0;
    if (RegQueryValueExW(key.Get(), L"Password", nullptr, &type, stored, &size) != ERROR_SUCCESS || type != REG_BINARY ||
        size != sizeof stored)
        return false;
    unsigned char hash[kUserHashBytes] = {};
    bool const same = HashPassword(password, stored, hash) && CRYPTO_memcmp(hash, stored + kUserSaltBytes, kUserHashBytes) == 0;
    SecureZeroMemory(hash, sizeof hash);
    return same;
}

} // namespace Tiberan
