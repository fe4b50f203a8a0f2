#include "tiberan/vt_token_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "ko/exceptions.h"
#include "platform/errors.h"

namespace Tiberan {

CVtTokenService::CVtTokenService(CSecretSource secrets) : m_secrets(std::move(secrets)) {}

CVtTokenService::~CVtTokenService() = default;

std::wstring CVtTokenService::SecretName(std::vector<unsigned char> const& keyId)
{
    static wchar_t const digits[] = L"0123456789abcdef";
    std::wstring name = L"VtToken.";
    for (unsigned char b : keyId) {
        name += digits[b >> 4];
        name += digits[b & 0xF];
    }
    return name;
}

bool CVtTokenService::GetFlashKeyData(std::vector<unsigned char> const& keyId,
                                      std::vector<unsigned char> const& authData, std::vector<unsigned char>& keyData,
                                      std::uint32_t& errorCode)
{
    keyData.clear();
    errorCode = ERROR_SUCCESS;
    if (keyId.empty() || keyId.size() > MaxKeyIdSize || authData.empty()) {
        errorCode = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::optional<qe::SecureBuf<char>> secret;
    try {
        if (m_secrets)
            secret = m_secrets(SecretName(keyId));
    } catch (EGeneric const&) {
        // A secret that is kept but does not open answers like a broken one.
        errorCode = ERROR_INVALID_DATA;
        return false;
    }
    if (!secret || secret->IsEmpty()) {
        errorCode = ERROR_NOT_FOUND;
        return false;
    }
    auto const plain = secret->GetPlainText();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), plain.UnitData(), static_cast<int>(plain.Units()), authData.data(), authData.size(),
              digest, &length)) {
        errorCode = ERROR_INVALID_DATA;
        return false;
    }
    keyData.assign(digest, digest + length);
    return true;
}

} // namespace Tiberan
