// Key containers as files of one folder per key set, keys through OpenSSL.

#include "platform/key_container.h"

#include "container_key.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"

namespace {

namespace fs = std::filesystem;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct Container {
    std::wstring name;
    bool machine = false;
    DWORD provType = 0;
    int references = 1;
};

// Handle values from a base of their own, apart from the hash module's.
struct Tables {
    std::mutex lock;
    std::uintptr_t next = 0x7C00000;
    std::map<HCRYPTPROV, Container> containers;
    std::map<HCRYPTKEY, std::shared_ptr<EVP_PKEY>> keys;

    std::uintptr_t NewValue() { return next += 8; }
};

Tables& State()
{
    static auto* tables = new Tables;
    return *tables;
}

using platform::FailWith;

std::string Utf8(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool PlainName(std::wstring const& name)
{
    if (name.empty() || name.front() == L'.' || name.size() > 200)
        return false;
    for (wchar_t c : name) {
        bool const ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                        c == L' ' || c == L'-' || c == L'_' || c == L'.';
        if (!ok)
            return false;
    }
    return true;
}

std::string FileName(std::wstring const& name)
{
    if (PlainName(name))
        return Utf8(name);
    std::string const bytes = Utf8(name);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest);
    static char const hex[] = "0123456789abcdef";
    std::string out = "h-";
    for (unsigned char b : digest) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string Folder(bool machine)
{
    return platform::HostPathFromWindows(machine ? L"C:\\ProgramData\\Microsoft\\Crypto\\RSA\\MachineKeys"
                                                 : L"C:\\Users\\Default\\AppData\\Roaming\\Microsoft\\Crypto\\RSA");
}

std::optional<std::vector<BYTE>> ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Key LoadKey(std::vector<BYTE> const& der)
{
    unsigned char const* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!info)
        return nullptr;
    Key key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
}

// Writes the key beside the file and renames it over, so a reader never sees half a key.
DWORD StoreKey(std::string const& path, EVP_PKEY* key)
{
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    if (!info)
        return NTE_FAIL;
    unsigned char* der = nullptr;
    int const n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (n <= 0)
        return NTE_FAIL;
    std::string const temporary = path + ".new";
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    DWORD code = 0;
    if (fd < 0) {
        code = platform::Win32FromErrno(errno);
    } else {
        bool ok = ::fchmod(fd, 0600) == 0;
        for (int done = 0; ok && done < n;) {
            ssize_t const w = ::write(fd, der + done, static_cast<std::size_t>(n - done));
            ok = w > 0;
            done += ok ? static_cast<int>(w) : 0;
        }
        ok = ::fsync(fd) == 0 && ok;
        int const err = errno;
        ::close(fd);
        if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
            code = platform::Win32FromErrno(ok ? errno : err);
            ::unlink(temporary.c_str());
        }
    }
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    return code;
}

std::optional<Container> FindContainer(HCRYPTPROV prov)
{
    Tables& t = State();
    std::lock_guard guard(t.lock);
    auto const it = t.containers.find(prov);
    if (it == t.containers.end())
        return std::nullopt;
    return it->second;
}

BOOL Acquire(HCRYPTPROV* prov, wchar_t const* container, DWORD provType, DWORD flags)
{
    if (container == nullptr || *container == L'\0')
        return FailWith(NTE_BAD_KEYSET_PARAM);
    if ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET))
        return FailWith(NTE_BAD_FLAGS);
    bool const machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
    std::wstring const name(container);
    std::string const path = platform::KeyContainerPath(name, machine);
    if (flags & CRYPT_DELETEKEYSET) {
        *prov = 0;
        if (::unlink(path.c_str()) != 0)
            return FailWith(errno == ENOENT ? NTE_BAD_KEYSET : platform::Win32FromErrno(errno));
        return TRUE;
    }
    if (flags & CRYPT_NEWKEYSET) {
        std::error_code ec;
        fs::create_directories(Folder(machine), ec);
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return FailWith(errno == EEXIST ? NTE_EXISTS : platform::Win32FromErrno(errno));
        ::close(fd);
    } else if (::access(path.c_str(), F_OK) != 0) {
        return FailWith(NTE_BAD_KEYSET);
    }
    Tables& t = State();
    std::lock_guard guard(t.lock);
    HCRYPTPROV const handle = t.NewValue();
    t.containers.emplace(handle, Container{name, machine, provType});
    *prov = handle;
    return TRUE;
}

bool Release(HCRYPTPROV prov, DWORD flags, BOOL* result)
{
    Tables& t = State();
    std::lock_guard guard(t.lock);
    auto const it = t.containers.find(prov);
    if (it == t.containers.end())
        return false;
    if (flags != 0) {
        *result = FailWith(NTE_BAD_FLAGS);
        return true;
    }
    if (--it->second.references == 0)
        t.containers.erase(it);
    *result = TRUE;
    return true;
}

DWORD ProviderType(HCRYPTPROV prov)
{
    auto const container = FindContainer(prov);
    return container ? container->provType : 0;
}

[[maybe_unused]] bool const g_installed = [] {
    platform::detail::InstallKeyContainerHooks({&Acquire, &Release, &ProviderType});
    return true;
}();

BOOL NewKeyHandle(Key key, HCRYPTKEY* out)
{
    Tables& t = State();
    std::lock_guard guard(t.lock);
    HCRYPTKEY const handle = t.NewValue();
    t.keys.emplace(handle, std::shared_ptr<EVP_PKEY>(key.release(), KeyFree{}));
    *out = handle;
    return TRUE;
}

Key ContainerKey(Container const& container, DWORD* error)
{
    auto const der = ReadFile(platform::KeyContainerPath(container.name, container.machine));
    if (!der) {
        *error = NTE_BAD_KEYSET;
        return nullptr;
    }
    Key key = der->empty() ? nullptr : LoadKey(*der);
    *error = key ? 0 : NTE_NO_KEY;
    return key;
}

} // namespace

platform::detail::PrivateKey platform::detail::ContainerPrivateKey(HCRYPTPROV prov, DWORD* error)
{
    auto const container = FindContainer(prov);
    if (!container) {
        *error = NTE_BAD_UID;
        return nullptr;
    }
    return PrivateKey(ContainerKey(*container, error).release());
}

std::string platform::KeyContainerPath(std::wstring const& name, bool machine)
{
    return Folder(machine) + "/" + FileName(name);
}

std::optional<std::vector<BYTE>> platform::KeyContainerPrivateKey(std::wstring const& name, bool machine)
{
    auto der = ReadFile(KeyContainerPath(name, machine));
    if (!der || der->empty() || !LoadKey(*der))
        return std::nullopt;
    return der;
}

BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key)
{
    auto const container = FindContainer(prov);
    if (!container)
        return FailWith(NTE_BAD_UID);
    if (key == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    if (algorithm != AT_KEYEXCHANGE && algorithm != AT_SIGNATURE && algorithm != CALG_RSA_KEYX &&
        algorithm != CALG_RSA_SIGN)
        return FailWith(NTE_BAD_ALGID);
    unsigned bits = flags >> 16;
    if (bits == 0)
        bits = 2048;
    if (bits < 512 || bits > 16384)
        return FailWith(NTE_BAD_FLAGS);
    Key made(EVP_RSA_gen(bits));
    if (!made)
        return FailWith(NTE_FAIL);
    std::string const path = platform::KeyContainerPath(container->name, container->machine);
    if (::access(path.c_str(), F_OK) != 0)
        return FailWith(NTE_BAD_KEYSET);
    if (DWORD const code = StoreKey(path, made.get()))
        return FailWith(code);
    return NewKeyHandle(std::move(made), key);
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key)
{
    auto const container = FindContainer(prov);
    if (!container)
        return FailWith(NTE_BAD_UID);
    if (key == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)
        return FailWith(NTE_BAD_KEY);
    DWORD error = 0;
    Key found = ContainerKey(*container, &error);
    if (!found)
        return FailWith(error);
    return NewKeyHandle(std::move(found), key);
}

BOOL CryptDestroyKey(HCRYPTKEY key)
{
    Tables& t = State();
    std::lock_guard guard(t.lock);
    return t.keys.erase(key) == 1 ? TRUE : FailWith(NTE_BAD_KEY);
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD keySpec, DWORD encoding, CERT_PUBLIC_KEY_INFO* info, DWORD* size)
{
    auto const container = FindContainer(prov);
    if (!container)
        return FailWith(NTE_BAD_UID);
    if (size == nullptr || (encoding & X509_ASN_ENCODING) == 0)
        return FailWith(ERROR_INVALID_PARAMETER);
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE)
        return FailWith(NTE_BAD_KEY);
    DWORD error = 0;
    Key key = ContainerKey(*container, &error);
    if (!key)
        return FailWith(error);
    // The RSAPublicKey inside the SubjectPublicKeyInfo OpenSSL writes.
    unsigned char* spki = nullptr;
    int const n = i2d_PUBKEY(key.get(), &spki);
    if (n <= 0)
        return FailWith(NTE_FAIL);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(spki, [](unsigned char* p) { OPENSSL_free(p); });
    unsigned char const* p = spki;
    X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, n);
    if (!pub)
        return FailWith(NTE_FAIL);
    unsigned char const* bits = nullptr;
    int bitsLength = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, pub);
    std::vector<BYTE> const keyBits(bits, bits + bitsLength);
    X509_PUBKEY_free(pub);

    static BYTE const kNull[] = {0x05, 0x00};
    std::size_t const oidSize = sizeof szOID_RSA_RSA;
    std::size_t const needed = sizeof(CERT_PUBLIC_KEY_INFO) + oidSize + sizeof kNull + keyBits.size();
    DWORD const given = *size;
    *size = static_cast<DWORD>(needed);
    if (info == nullptr)
        return TRUE;
    if (given < needed)
        return FailWith(ERROR_MORE_DATA);
    BYTE* out = reinterpret_cast<BYTE*>(info) + sizeof(CERT_PUBLIC_KEY_INFO);
    std::memcpy(out, szOID_RSA_RSA, oidSize);
    info->Algorithm.pszObjId = reinterpret_cast<char*>(out);
    out += oidSize;
    std::memcpy(out, kNull, sizeof kNull);
    info->Algorithm.Parameters = {sizeof kNull, out};
    out += sizeof kNull;
    std::memcpy(out, keyBits.data(), keyBits.size());
    info->PublicKey = {static_cast<DWORD>(keyBits.size()), out, 0};
    return TRUE;
}
