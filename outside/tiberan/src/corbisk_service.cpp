#include "tiberan/corbisk_service.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "corbisk/corbisk.h"

#include "platform/disk_crypto.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/module.h"
#include "platform/secure_zero.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Tiberan {

wchar_t const* const CorbiskService::LibraryName = L"Corbisk.dll";

namespace {

// The tools' data decryption: the session decryptions need the tools
// installed, though they open the session's data with the crypto core
// themselves, under the same password bytes the session key was sealed with.
constexpr char kDecryptSessionData[] = "VtftDecryptData";
constexpr char kVerifyDataSignature[] = "VtftVerifyDataSignature";
constexpr char kCreateContainer[] = "VtftCreateContainer";
constexpr char kChangePassword[] = "VtftChangePassword";
constexpr char kGetProperties[] = "VtftGetProperties";

using VerifyDataSignatureFn = decltype(&VtftVerifyDataSignature);
using CreateContainerFn = decltype(&VtftCreateContainer);
using ChangePasswordFn = decltype(&VtftChangePassword);
using GetPropertiesFn = decltype(&VtftGetProperties);

// The tools' property ids of a key's container.
constexpr std::uint32_t kEncPrivateKey = 0;
constexpr std::uint32_t kEncPublicKey = 1;
constexpr std::uint32_t kEncKeySignature = 5;

// A container the tools made, given back to the local heap.
struct FreeContainer {
    void operator()(VtftBlob* blob) const
    {
        if (blob->data) {
            SecureZeroMemory(blob->data, static_cast<std::size_t>(blob->size));
            LocalFree(blob->data);
        }
    }
};

// The tools' data-signature id; every accepted id checks the same ECDSA form.
constexpr std::uint32_t kDataSignatureId = 5;
// The tools' id for a public signature key.
constexpr std::uint32_t kSignatureKeyId = 4;
constexpr std::size_t kSignatureSize = 64;

// A block the tools can read even when the bytes are empty.
VtftBlob BlockOf(std::vector<unsigned char> const& bytes)
{
    static unsigned char const kNothing = 0;
    return VtftBlob{const_cast<unsigned char*>(bytes.empty() ? &kNothing : bytes.data()), bytes.size()};
}

struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
};

// The password a session's private key is sealed under: the session id's
// UTF-16LE bytes, with one zero byte more so that an empty id still has a
// pointer (not counted).
std::vector<unsigned char> SessionPassword(qe::SecureBuf<wchar_t> const& sessionId)
{
    std::vector<unsigned char> password;
    qe::SecurePlainText<wchar_t> const plain = sessionId.GetPlainText();
    password.reserve(plain.Units() * 2 + 1);
    for (std::size_t i = 0; i < plain.Units(); ++i) {
        password.push_back(static_cast<unsigned char>(plain.UnitData()[i] & 0xFF));
        password.push_back(static_cast<unsigned char>(plain.UnitData()[i] >> 8));
    }
    password.push_back(0);
    return password;
}

// What a client sealed for the session: the data key is the ECDH key of the
// session's private key (opened with the session id) and the client's
// ephemeral public key, tweaked by the salt. Wrong keys or damaged data
// give ERROR_INVALID_DATA.
std::vector<unsigned char> OpenSessionData(qe::SecureBuf<char> const& sessionKey,
                                           std::vector<unsigned char> const& publicKey,
                                           qe::SecureBuf<wchar_t> const& sessionId,
                                           std::vector<unsigned char> const& salt,
                                           std::vector<unsigned char> const& data, char const* function)
{
    static unsigned char const kNothing = 0;
    std::vector<unsigned char> password = SessionPassword(sessionId);
    unsigned char* opened = nullptr;
    std::uint32_t openedLength = 0;
    std::int32_t result = DE_OK;
    {
        qe::SecurePlainText<char> const sealed = sessionKey.GetPlainText();
        result = de_decrypt_data(DE_SUITE, reinterpret_cast<unsigned char const*>(sealed.UnitData()),
                                 static_cast<std::uint32_t>(sealed.Units()), password.data(),
                                 static_cast<std::uint32_t>(password.size() - 1), publicKey.empty() ? &kNothing : publicKey.data(),
                                 static_cast<std::uint32_t>(publicKey.size()), salt.empty() ? &kNothing : salt.data(),
                                 static_cast<std::uint32_t>(salt.size()), data.empty() ? &kNothing : data.data(),
                                 static_cast<std::uint32_t>(data.size()), &opened, &openedLength);
    }
    SecureZeroMemory(password.data(), password.size());
    if (result != DE_OK)
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_DATA), QE_THROW_PLACE(function));
    std::vector<unsigned char> plain(opened, opened + openedLength);
    SecureZeroMemory(opened, openedLength);
    std::free(opened);
    return plain;
}

} // namespace

CorbiskService::CorbiskService() = default;

CorbiskService::~CorbiskService()
{
    if (m_library)
        FreeLibrary(m_library);
}

void* CorbiskService::Bind(char const* exportName, char const* function)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_library) {
        m_library = LoadLibraryW(LibraryName);
        if (!m_library)
            qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(function));
    }
    FARPROC const address = GetProcAddress(m_library, exportName);
    if (!address)
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(function));
    return reinterpret_cast<void*>(address);
}

void CorbiskService::GenerateSessionKeys(CKeyPair& keys, qe::SecureBuf<wchar_t> const& sessionId, DWORD)
{
    char const* const function = "Tiberan::CorbiskService::GenerateSessionKeys";
    // The session id is only the password that seals the private scalar; the
    // pair itself is random.
    std::vector<unsigned char> password;
    std::int32_t result = DE_OK;
    unsigned char* publicKey = nullptr;
    unsigned char* sealedKey = nullptr;
    std::uint32_t publicKeyLength = 0;
    std::uint32_t sealedKeyLength = 0;
    {
        qe::SecurePlainText<wchar_t> const plain = sessionId.GetPlainText();
        password.reserve(plain.Units() * 2 + 1);
        for (std::size_t i = 0; i < plain.Units(); ++i) {
            password.push_back(static_cast<unsigned char>(plain.UnitData()[i] & 0xFF));
            password.push_back(static_cast<unsigned char>(plain.UnitData()[i] >> 8));
        }
        // An empty id still needs a password pointer.
        password.push_back(0);
        result = de_generate_sealed_key_pair(DE_SUITE, password.data(), static_cast<std::uint32_t>(plain.Units() * 2),
                                             &publicKey, &publicKeyLength, &sealedKey, &sealedKeyLength);
        SecureZeroMemory(password.data(), password.size());
    }
    if (result != DE_OK) {
        qe::Guard::ThrowSystemException(
            static_cast<int>(result == DE_BAD_ARGUMENT ? ERROR_INVALID_PARAMETER : ERROR_INTERNAL_ERROR),
            QE_THROW_PLACE(function));
    }
    std::unique_ptr<unsigned char, Free> const ownPublic(publicKey);
    std::unique_ptr<unsigned char, Free> const ownSealed(sealedKey);
    keys.m_publicKey.assign(publicKey, publicKey + publicKeyLength);
    keys.m_privateKey.assign(sealedKey, sealedKey + sealedKeyLength);
}

std::vector<unsigned char> CorbiskService::DecryptBlob(qe::SecureBuf<char> const& sessionKey,
                                                       std::vector<unsigned char> const& publicKey,
                                                       qe::SecureBuf<wchar_t> const& sessionId,
                                                       std::vector<unsigned char> const& salt,
                                                       std::vector<unsigned char> const& data, DWORD)
{
    char const* const function = "Tiberan::CorbiskService::DecryptBlob";
    Bind(kDecryptSessionData, function);
    return OpenSessionData(sessionKey, publicKey, sessionId, salt, data, function);
}

qe::SecureBuf<wchar_t> CorbiskService::DecryptPassword(qe::SecureBuf<char> const& sessionKey,
                                                       std::vector<unsigned char> const& publicKey,
                                                       qe::SecureBuf<wchar_t> const& sessionId,
                                                       std::vector<unsigned char> const& salt,
                                                       std::vector<unsigned char> const& data, DWORD)
{
    char const* const function = "Tiberan::CorbiskService::DecryptPassword";
    Bind(kDecryptSessionData, function);
    std::vector<unsigned char> plain = OpenSessionData(sessionKey, publicKey, sessionId, salt, data, function);
    // The password travels as its UTF-16LE units.
    if (plain.size() % 2 != 0) {
        SecureZeroMemory(plain.data(), plain.size());
        qe::Guard::ThrowSystemException(static_cast<int>(ERROR_INVALID_DATA), QE_THROW_PLACE(function));
    }
    std::vector<qe::SecureBuf<wchar_t>::unit_type> units(plain.size() / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<qe::SecureBuf<wchar_t>::unit_type>(plain[2 * i] | (plain[2 * i + 1] << 8));
    SecureZeroMemory(plain.data(), plain.size());
    qe::SecureBuf<wchar_t> password(units.data(), units.size());
    return password;
}

bool CorbiskService::VerifySignature(std::vector<unsigned char> const& publicKey,
                                     std::vector<unsigned char> const& data,
                                     std::vector<unsigned char> const& signature, DWORD)
{
    char const* const function = "Tiberan::CorbiskService::VerifySignature";
    auto const verify = reinterpret_cast<VerifyDataSignatureFn>(Bind(kVerifyDataSignature, function));
    // A signature of any other length cannot be r || s; the tools are not
    // asked about it.
    if (signature.size() != kSignatureSize)
        return false;
    VtftBlob const key = BlockOf(publicKey);
    VtftBlob const message = BlockOf(data);
    VtftBlob const given = BlockOf(signature);
    std::uint8_t valid = 0;
    std::uint32_t const code = verify(0, &message, kDataSignatureId, &given, kSignatureKeyId, &key, &valid);
    if (code != 0)
        qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
    return valid != 0;
}

bool CorbiskService::VerifyKeySignature(std::vector<unsigned char> const& publicSignatureKey,
                                        std::vector<unsigned char> const& publicCryptoKey, std::int64_t date,
                                        std::vector<unsigned char> const& signature, DWORD flags)
{
    std::vector<unsigned char> data(publicCryptoKey);
    auto const value = static_cast<std::uint64_t>(date);
    for (int i = 0; i < 8; ++i)
        data.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return VerifySignature(publicSignatureKey, data, signature, flags);
}

ICorbiskService::CKeyTriple CorbiskService::ChangeKeyPassword(CKeyTriple const& key,
                                                              qe::SecureBuf<wchar_t> const& oldPassword,
                                                              qe::SecureBuf<wchar_t> const& newPassword, DWORD)
{
    char const* const function = "Tiberan::CorbiskService::ChangeKeyPassword";
    auto const create = reinterpret_cast<CreateContainerFn>(Bind(kCreateContainer, function));
    auto const change = reinterpret_cast<ChangePasswordFn>(Bind(kChangePassword, function));
    auto const read = reinterpret_cast<GetPropertiesFn>(Bind(kGetProperties, function));
    auto check = [&](std::uint32_t code) {
        if (code != 0)
            qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
    };

    std::uint32_t const ids[] = {kEncPrivateKey, kEncPublicKey, kEncKeySignature};
    VtftBlob const items[] = {BlockOf(key.m_privateKey), BlockOf(key.m_publicKey), BlockOf(key.m_signature)};
    VtftBlob container{nullptr, 0};
    check(create(0, ids, items, 3, &container));
    std::unique_ptr<VtftBlob, FreeContainer> const ownContainer(&container);

    VtftBlob changed{nullptr, 0};
    {
        qe::SecurePlainText<wchar_t> const oldText = oldPassword.GetPlainText();
        qe::SecurePlainText<wchar_t> const newText = newPassword.GetPlainText();
        check(change(&container, oldText.Data(), newText.Data(), &changed));
    }
    std::unique_ptr<VtftBlob, FreeContainer> const ownChanged(&changed);

    VtftBlob resealed{nullptr, 0};
    check(read(&changed, ids, 1, &resealed, nullptr));
    CKeyTriple out = key;
    out.m_privateKey.assign(resealed.data, resealed.data + resealed.size);
    return out;
}

} // namespace Tiberan
