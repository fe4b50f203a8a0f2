/*
 * Seals byte strings, passwords and account identities with AES-256-GCM under one machine-wide
 * key, and opens them again. Public calls take the key from LoadKey, which returns the cached copy
 * or reads the protected key file, creating it first when it cannot be read. Seal and Open then
 * handle one blob layout: version byte, nonce, ciphertext, tag. Identities are bound to other
 * associated data than plain data, so neither kind opens as the other. Passwords share the plain
 * data's kind, so Decrypt also opens a sealed password, as UTF-16LE bytes.
 */
#include "tiberan/gost_crypto_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/crypt_hash.h"
#include "platform/data_protection.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/local_memory.h"
#include "platform/system_folders.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Tiberan {

namespace {

constexpr unsigned char kGostCryptoVersion = 1;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kKey = 32;
// Associated data is covered by the tag but not stored in the blob. Changing either text makes the
// blobs already sealed under it impossible to open.
constexpr char kDataAad[] = "Tiberan.Gost.1";
constexpr char kIdentityAad[] = "Tiberan.GostId.1";

// Does not return, so the checks below need no else branch after a failure.
[[noreturn]] void GostCryptoFail(DWORD code, char const* function)
{
    qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
}

// Plain text that is wiped whatever way the scope is left.
struct CWiped {
    std::vector<unsigned char> bytes;
    CWiped() = default;
    explicit CWiped(std::size_t size) : bytes(size) {}
    ~CWiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    CWiped(CWiped const&) = delete;
    CWiped& operator=(CWiped const&) = delete;
};

// Owns one cipher context. The allocation can fail and leave ctx null, so Seal and Open test it
// before the first EVP call; freeing null is harmless.
struct CCipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CCipher() { EVP_CIPHER_CTX_free(ctx); }
    CCipher() = default;
    CCipher(CCipher const&) = delete;
    CCipher& operator=(CCipher const&) = delete;
};

// GCM adds no padding, so the blob is 29 bytes longer than the plain text: 5 bytes give 1 + 12 + 5
// + 16 = 34.
std::vector<unsigned char> Seal(qe::SecureBuf<char> const& key, unsigned char const* plain, std::size_t size,
                                char const* aad)
{
    char const* const function = "Tiberan::CGostCryptoService::Encrypt";
    // EVP takes lengths as int; a larger size would turn negative in the casts below.
    if (size > 0x7FFFFFF0u)
        GostCryptoFail(ERROR_INVALID_PARAMETER, function);
    std::vector<unsigned char> out(1 + kNonce + size + kTag);
    out[0] = kGostCryptoVersion;
    // The nonce is drawn anew for each blob and written straight into its place. GCM loses its
    // protection when a nonce repeats under the same key.
    if (RAND_bytes(out.data() + 1, static_cast<int>(kNonce)) != 1)
        GostCryptoFail(NTE_FAIL, function);
    auto const view = key.GetPlainText();
    CCipher cipher;
    int length = 0;
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce is given. An update with a null output buffer feeds associated data instead
    // of text.
    bool ok = cipher.ctx && EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
              EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<unsigned char const*>(view.UnitData()),
                                 out.data() + 1) == 1 &&
              EVP_EncryptUpdate(cipher.ctx, nullptr, &length, reinterpret_cast<unsigned char const*>(aad),
                                static_cast<int>(std::strlen(aad))) == 1;
    // Empty input may come with a null pointer, so the update is skipped; the tag then covers the
    // associated data alone.
    ok = ok && (size == 0 || EVP_EncryptUpdate(cipher.ctx, out.data() + 1 + kNonce, &length, plain,
                                               static_cast<int>(size)) == 1);
    // The tag can be fetched only after the final call. That call writes no bytes in GCM, so
    // pointing it at the tag's place overwrites nothing.
    ok = ok && EVP_EncryptFinal_ex(cipher.ctx, out.data() + 1 + kNonce + size, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), out.data() + 1 + kNonce + size) ==
             1;
    if (!ok)
        GostCryptoFail(NTE_FAIL, function);
    return out;
}

// Anything that does not open (version, length, tag, the other kind's data)
// is one error: the caller learns nothing about which check failed.
void Open(qe::SecureBuf<char> const& key, std::vector<unsigned char> const& data, char const* aad, CWiped& plain)
{
    char const* const function = "Tiberan::CGostCryptoService::Decrypt";
    // The shortest valid blob is 29 bytes, an empty text. This test has to precede the subtraction
    // below, which would wrap around for a shorter one.
    if (data.size() < 1 + kNonce + kTag || data[0] != kGostCryptoVersion || data.size() > 0x7FFFFFF0u)
        GostCryptoFail(ERROR_INVALID_DATA, function);
    std::size_t const size = data.size() - 1 - kNonce - kTag;
    plain.bytes.assign(size, 0);
    auto const view = key.GetPlainText();
    CCipher cipher;
    int length = 0;
    // A copy, since the control call takes a pointer to non-const bytes and data is const.
    std::vector<unsigned char> tag(data.end() - kTag, data.end());
    bool ok = cipher.ctx && EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
              EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, reinterpret_cast<unsigned char const*>(view.UnitData()),
                                 data.data() + 1) == 1 &&
              EVP_DecryptUpdate(cipher.ctx, nullptr, &length, reinterpret_cast<unsigned char const*>(aad),
                                static_cast<int>(std::strlen(aad))) == 1;
    ok = ok && (size == 0 || EVP_DecryptUpdate(cipher.ctx, plain.bytes.data(), &length, data.data() + 1 + kNonce,
                                               static_cast<int>(size)) == 1);
    // The final call compares the tag, so the tag must be set before it. Until it succeeds, the
    // bytes in plain are unverified.
    ok = ok && EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(cipher.ctx, plain.bytes.data() + size, &length) == 1;
    if (!ok) {
        // The caller's buffer is emptied before the exception leaves, so no unverified text stays
        // in it.
        OPENSSL_cleanse(plain.bytes.data(), plain.bytes.size());
        plain.bytes.clear();
        GostCryptoFail(ERROR_INVALID_DATA, function);
    }
}

// Appends the count as eight bytes, lowest first, whatever the host's byte order: 258 becomes 02
// 01 and six zero bytes.
void PutCount(std::vector<unsigned char>& out, std::uint64_t count)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<unsigned char>(count >> (8 * i)));
}

// The count is in UTF-16 units, not bytes: "AB" is stored as a count of 2 followed by 41 00 42 00,
// 12 bytes in all. GetUnits reads the same form.
void PutUnits(std::vector<unsigned char>& out, char16_t const* units, std::size_t count)
{
    PutCount(out, count);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<unsigned char>(units[i] & 0xFF));
        out.push_back(static_cast<unsigned char>(units[i] >> 8));
    }
}

// Reads one counted UTF-16LE field into units; false when the record is cut short.
bool GetUnits(std::vector<unsigned char> const& in, std::size_t& at, std::u16string& units)
{
    // The subtraction cannot wrap: at starts at zero and moves only past bytes already checked to
    // exist.
    if (in.size() - at < 8)
        return false;
    std::uint64_t count = 0;
    for (int i = 0; i < 8; ++i)
        count |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
    at += 8;
    // Halving the rest instead of doubling count avoids an overflow when a damaged record holds a
    // huge count.
    if (count > (in.size() - at) / 2)
        return false;
    units.resize(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < units.size(); ++i, at += 2)
        units[i] = static_cast<char16_t>(in[at] | (in[at + 1] << 8));
    return true;
}

// Joins surrogate pairs into one wide character: D83D DE00 becomes 1F600. A surrogate without its
// partner passes through unchanged, so odd names do not raise.
std::wstring FromUnits(std::u16string const& units)
{
    std::wstring text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        text += static_cast<wchar_t>(c);
    }
    return text;
}

// The reverse of FromUnits: 1F600 less 10000 is F600, whose upper bits give D83D and whose low ten
// bits give DE00.
std::u16string ToUnits(std::wstring const& text)
{
    std::u16string units;
    for (wchar_t const w : text) {
        auto const c = static_cast<std::uint32_t>(w);
        if (c >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    return units;
}

class CFd {
public:
    explicit CFd(int fd) : m_fd(fd) {}
    ~CFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CFd(CFd const&) = delete;
    CFd& operator=(CFd const&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Appends to out and can leave part of a file there on failure, so a caller has to clear it before
// trying again. A file above 65536 bytes counts as unreadable.
bool ReadWhole(std::string const& path, std::vector<unsigned char>& out)
{
    CFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    unsigned char buffer[4096];
    for (;;) {
        ssize_t const got = ::read(fd.Get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any byte arrives; that is no error and the read
        // is repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0;
        out.insert(out.end(), buffer, buffer + got);
        if (out.size() > 65536)
            return false;
    }
}

// One write may take only part of the data, so the loop goes on from done. The fsync puts the
// contents on disk before LoadKey gives the file its final name.
bool WriteWhole(int fd, std::vector<unsigned char> const& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t const put = ::write(fd, data.data() + done, data.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return ::fsync(fd) == 0;
}

qe::SecureBuf<char> Unseal(std::vector<unsigned char>& blob)
{
    DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
    DATA_BLOB out{0, nullptr};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        GostCryptoFail(GetLastError(), "Tiberan::CGostCryptoService::LoadKey");
    // A blob can unprotect correctly and still hold something other than a 32-byte key. Its
    // content is wiped before the memory is released.
    if (out.cbData != kKey) {
        OPENSSL_cleanse(out.pbData, out.cbData);
        LocalFree(out.pbData);
        GostCryptoFail(ERROR_INVALID_DATA, "Tiberan::CGostCryptoService::LoadKey");
    }
    qe::SecureBuf<char> key(reinterpret_cast<char*>(out.pbData), kKey);
    LocalFree(out.pbData);
    return key;
}

} // namespace

CGostCryptoService::CGostCryptoService() = default;
CGostCryptoService::~CGostCryptoService() = default;

std::wstring CGostCryptoService::KeyFilePath()
{
    return platform::SystemFolderPath(platform::SystemFolder::ProgramData) + L"\\Velix\\Tiberan\\GostKey.bin";
}

// The lock is held for the whole load, so threads sharing this object cannot create the key side
// by side. A failure leaves m_key empty, and the next call tries again.
qe::SecureBuf<char> CGostCryptoService::LoadKey()
{
    char const* const function = "Tiberan::CGostCryptoService::LoadKey";
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_key.IsEmpty())
        return m_key;
    std::string const path = platform::HostPathFromWindows(KeyFilePath());
    std::vector<unsigned char> blob;
    // A file that exists but cannot be read also comes this way. It is not replaced: the link
    // below fails with EEXIST and the second read then raises.
    if (!ReadWhole(path, blob)) {
        // The key's own folder is private to the service account, as the key is.
        platform::EnsureSystemFolder(platform::SystemFolder::ProgramData);
        // The mkdir results are ignored, since the folders may already exist. If one is really
        // missing, opening the temporary file fails and reports it.
        std::string const folder = path.substr(0, path.rfind('/'));
        ::mkdir(folder.substr(0, folder.rfind('/')).c_str(), 0755);
        ::mkdir(folder.c_str(), 0700);

        CWiped key(kKey);
        if (RAND_bytes(key.bytes.data(), static_cast<int>(kKey)) != 1)
            GostCryptoFail(NTE_FAIL, function);
        DATA_BLOB in{static_cast<DWORD>(kKey), key.bytes.data()};
        DATA_BLOB out{0, nullptr};
        // Machine scope ties the blob to the computer rather than to one account, so keeping other
        // accounts out rests on the file's mode and owner, checked below.
        if (!CryptProtectData(&in, L"Tiberan server key", nullptr, nullptr, nullptr,
                              CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
            GostCryptoFail(GetLastError(), function);
        std::vector<unsigned char> sealed(out.pbData, out.pbData + out.cbData);
        LocalFree(out.pbData);

        // Written whole under a private name, then linked in: a link fails
        // when another process got there first, and its key is the one.
        unsigned char suffix[8];
        RAND_bytes(suffix, sizeof suffix);
        std::string temporary = path + ".";
        for (unsigned char const b : suffix)
            temporary += "0123456789abcdef"[b >> 4], temporary += "0123456789abcdef"[b & 15];
        {
            // O_EXCL refuses a name that already exists instead of writing into that file, and the
            // mode keeps group and others out from the start.
            CFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (fd.Get() < 0 || !WriteWhole(fd.Get(), sealed)) {
                ::unlink(temporary.c_str());
                GostCryptoFail(ERROR_ACCESS_DENIED, function);
            }
        }
        int const linked = ::link(temporary.c_str(), path.c_str());
        // Saved at once, because the unlink that follows may change errno.
        int const linkError = errno;
        ::unlink(temporary.c_str());
        if (linked != 0 && linkError != EEXIST)
            GostCryptoFail(ERROR_ACCESS_DENIED, function);
        // The file is read back even when this process created it, so the key in use is the one
        // every process finds under that name.
        blob.clear();
        if (!ReadWhole(path, blob))
            GostCryptoFail(ERROR_ACCESS_DENIED, function);
    }
    struct stat st {};
    // Applies to found and new files alike. Any right for group or others is refused: mode 0640
    // leaves 040 after the mask, while 0600 leaves zero.
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid())
        GostCryptoFail(ERROR_ACCESS_DENIED, function);
    m_key = Unseal(blob);
    return m_key;
}

// The record is user, domain and password, each with its own count, so no separator is needed and
// any character may occur in a name.
std::vector<unsigned char> CGostCryptoService::EncryptAuthIdentity(qe::AuthIdentity const& identity)
{
    qe::SecureBuf<char> const key = LoadKey();
    CWiped plain;
    std::u16string const user = ToUnits(identity.UserName());
    std::u16string const domain = ToUnits(identity.DomainName());
    PutUnits(plain.bytes, user.data(), user.size());
    PutUnits(plain.bytes, domain.data(), domain.size());
    {
        auto const password = identity.SecuredPassword().GetPlainText();
        // Reserves the count and all units up front. Growing the vector while the password goes in
        // would release an unwiped buffer holding part of it.
        plain.bytes.reserve(plain.bytes.size() + 8 + password.Units() * 2);
        PutUnits(plain.bytes, password.UnitData(), password.Units());
    }
    return Seal(key, plain.bytes.data(), plain.bytes.size(), kIdentityAad);
}

std::vector<unsigned char> CGostCryptoService::Encrypt(std::vector<unsigned char> const& data)
{
    return Seal(LoadKey(), data.data(), data.size(), kDataAad);
}

std::vector<unsigned char> CGostCryptoService::EncryptPassword(wchar_t const* units, std::size_t count)
{
    // A null pointer with a count of zero is an empty password and is accepted.
    if (!units && count)
        qe::Guard::ThrowNullArgumentException(L"units",
                                              QE_THROW_PLACE("Tiberan::CGostCryptoService::EncryptPassword"));
    qe::SecureBuf<char> const key = LoadKey();
    CWiped plain;
    // Four bytes per character is the worst case, a surrogate pair, so the buffer does not move
    // and leave password bytes behind.
    plain.bytes.reserve(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        auto const c = static_cast<std::uint32_t>(units[i]);
        auto put = [&](std::uint32_t u) {
            plain.bytes.push_back(static_cast<unsigned char>(u & 0xFF));
            plain.bytes.push_back(static_cast<unsigned char>(u >> 8));
        };
        if (c >= 0x10000) {
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
    }
    return Seal(key, plain.bytes.data(), plain.bytes.size(), kDataAad);
}

qe::AuthIdentity CGostCryptoService::DecryptAuthIdentity(std::vector<unsigned char> const& data)
{
    CWiped plain;
    Open(LoadKey(), data, kIdentityAad, plain);
    std::size_t at = 0;
    std::u16string user, domain, password;
    // Reading has to end exactly at the last byte; bytes left over make the record invalid, as a
    // cut one does.
    bool const ok = GetUnits(plain.bytes, at, user) && GetUnits(plain.bytes, at, domain) &&
                    GetUnits(plain.bytes, at, password) && at == plain.bytes.size();
    qe::SecureBuf<wchar_t> secured(password.data(), password.size());
    // Wiped before ok is tested, so a damaged record leaves no password text behind either.
    OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
    if (!ok)
        GostCryptoFail(ERROR_INVALID_DATA, "Tiberan::CGostCryptoService::DecryptAuthIdentity");
    return qe::AuthIdentity(FromUnits(user), FromUnits(domain), secured);
}

std::vector<unsigned char> CGostCryptoService::Decrypt(std::vector<unsigned char> const& data)
{
    CWiped plain;
    Open(LoadKey(), data, kDataAad, plain);
    // Returns a copy. The local buffer is wiped on return, the caller's copy is not.
    return plain.bytes;
}

qe::SecureBuf<wchar_t> CGostCryptoService::DecryptPassword(std::vector<unsigned char> const& data)
{
    CWiped plain;
    Open(LoadKey(), data, kDataAad, plain);
    // Blobs from Encrypt carry the same associated data and so open here too; an odd byte count
    // shows that the content is no UTF-16 text.
    if (plain.bytes.size() % 2)
        GostCryptoFail(ERROR_INVALID_DATA, "Tiberan::CGostCryptoService::DecryptPassword");
    std::u16string units(plain.bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(plain.bytes[2 * i] | (plain.bytes[2 * i + 1] << 8));
    return qe::SecureBuf<wchar_t>(units.data(), units.size());
}

} // namespace Tiberan
