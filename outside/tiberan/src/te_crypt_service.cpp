#include "tiberan/te_crypt_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/secure_zero.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Tiberan {

namespace {

constexpr std::size_t kKeyBytes = 32;

[[noreturn]] void TeCryptFail(char const* function)
{
    qe::Guard::ThrowSystemException(static_cast<int>(NTE_FAIL), QE_THROW_PLACE(function));
}

// The HMAC of the data's UTF-16LE bytes; the plain key lives only in the view.
bool Mac(std::wstring const& data, qe::SecureBuf<char> const& key, unsigned char (&out)[EVP_MAX_MD_SIZE],
         unsigned& length)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(data);
    qe::SecurePlainText<char> const plain = key.GetPlainText();
    return HMAC(EVP_sha256(), plain.Data(), static_cast<int>(plain.Length()), bytes.data(), bytes.size(), out,
                &length) != nullptr;
}

} // namespace

TeCryptService::TeCryptService() = default;
TeCryptService::~TeCryptService() = default;

CTeCryptParameters TeCryptService::GetParameters(DWORD kind)
{
    if (kind != 0)
        qe::Guard::ThrowArgumentException(L"kind", L"Only the parameter set 0 exists",
                                          QE_THROW_PLACE("Tiberan::TeCryptService::GetParameters"));
    return {std::vector<unsigned char>(std::begin(kGatewaySalt), std::end(kGatewaySalt)), kGatewayIterations};
}

qe::SecureBuf<char> TeCryptService::DeriveKey(std::wstring const& name, qe::SecureBuf<wchar_t> const& password,
                                              CTeCryptParameters const& parameters)
{
    constexpr char kFunction[] = "Tiberan::TeCryptService::DeriveKey";
    if (parameters.salt.empty() || parameters.iterations == 0)
        qe::Guard::ThrowArgumentException(L"parameters", L"A key needs a salt and rounds", QE_THROW_PLACE(kFunction));
    std::vector<unsigned char> salt = parameters.salt;
    std::vector<std::uint8_t> const nameBytes = platform::ToUtf16LeBytes(name);
    salt.insert(salt.end(), nameBytes.begin(), nameBytes.end());
    char key[kKeyBytes] = {};
    bool ok = false;
    {
        qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
        ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<char const*>(plain.UnitData()), static_cast<int>(plain.Size()),
                               salt.data(), static_cast<int>(salt.size()), static_cast<int>(parameters.iterations),
                               EVP_sha256(), static_cast<int>(kKeyBytes), reinterpret_cast<unsigned char*>(key)) == 1;
    }
    if (!ok) {
        SecureZeroMemory(key, sizeof key);
        TeCryptFail(kFunction);
    }
    // The buffer takes the bytes and wipes them.
    return qe::SecureBuf<char>(key, kKeyBytes);
}

std::vector<unsigned char> TeCryptService::Sign(std::wstring const& data, qe::SecureBuf<char> const& key)
{
    unsigned char mac[EVP_MAX_MD_SIZE] = {};
    unsigned length = 0;
    if (key.IsEmpty() || !Mac(data, key, mac, length))
        TeCryptFail("Tiberan::TeCryptService::Sign");
    return std::vector<unsigned char>(mac, mac + length);
}

bool TeCryptService::Verify(std::wstring const& data, qe::SecureBuf<char> const& key,
                            std::vector<unsigned char> const& signature)
{
    unsigned char mac[EVP_MAX_MD_SIZE] = {};
    unsigned length = 0;
    if (key.IsEmpty() || !Mac(data, key, mac, length))
        TeCryptFail("Tiberan::TeCryptService::Verify");
    return signature.size() == length && CRYPTO_memcmp(mac, signature.data(), length) == 0;
}

} // namespace Tiberan
