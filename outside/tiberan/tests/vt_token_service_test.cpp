// The token service's key data: HMAC-SHA-256 of the authentication data
// under the key's own secret, checked against OpenSSL's EVP_MAC, and the
// refusals with their system error codes.

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <optional>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "platform/errors.h"
#include "tiberan/vt_token_service.h"

namespace {

using Tiberan::CVtTokenService;
using Bytes = std::vector<unsigned char>;

Bytes EvpHmac(std::string const& key, Bytes const& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    Bytes out(32);
    std::size_t length = 0;
    EXPECT_EQ(1, EVP_MAC_init(ctx, reinterpret_cast<unsigned char const*>(key.data()), key.size(), params));
    EXPECT_EQ(1, EVP_MAC_update(ctx, data.data(), data.size()));
    EXPECT_EQ(1, EVP_MAC_final(ctx, out.data(), &length, out.size()));
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(length);
    return out;
}

TEST(VtTokenService, KeyDataIsTheHmacOfTheAuthenticationDataUnderTheKeysSecret)
{
    Bytes const keyId = {0xde, 0xad, 0x00, 0x01};
    std::string const secret("s\0cret", 6);
    std::vector<std::wstring> asked;
    CVtTokenService service([&](std::wstring const& name) -> std::optional<qe::SecureBuf<char>> {
        asked.push_back(name);
        if (name == L"VtToken.dead0001") {
            std::string copy = secret;
            return qe::SecureBuf<char>(copy);
        }
        if (name == L"VtToken.bad0")
            throw EGeneric(named_value("Text", std::string("the sealed secret does not open")));
        return std::nullopt;
    });
    Bytes const authData = {0, 1, 2, 3, 0xff};
    Bytes keyData = {9};
    std::uint32_t error = 1;
    ASSERT_TRUE(service.GetFlashKeyData(keyId, authData, keyData, error));
    EXPECT_EQ(EvpHmac(secret, authData), keyData);
    EXPECT_EQ(ERROR_SUCCESS, error);
    EXPECT_EQ(std::vector<std::wstring>{L"VtToken.dead0001"}, asked);

    struct Refusal {
        char const* name;
        Bytes keyId, authData;
        std::uint32_t error;
    };
    for (Refusal const& r : {Refusal{"UnknownKey", {1, 2}, authData, ERROR_NOT_FOUND},
                             Refusal{"SecretDoesNotOpen", {0xba, 0xd0}, authData, ERROR_INVALID_DATA},
                             Refusal{"EmptyKeyId", {}, authData, ERROR_INVALID_PARAMETER},
                             Refusal{"KeyIdTooLong", Bytes(CVtTokenService::MaxKeyIdSize + 1, 7), authData,
                                     ERROR_INVALID_PARAMETER},
                             Refusal{"NoAuthenticationData", keyId, {}, ERROR_INVALID_PARAMETER}}) {
        SCOPED_TRACE(r.name);
        keyData = {9};
        EXPECT_FALSE(service.GetFlashKeyData(r.keyId, r.authData, keyData, error));
        EXPECT_EQ(r.error, error);
        EXPECT_TRUE(keyData.empty());
    }
    // The longest key id still names a secret of at most 63 units.
    EXPECT_EQ(8u + 2 * CVtTokenService::MaxKeyIdSize, CVtTokenService::SecretName(Bytes(CVtTokenService::MaxKeyIdSize, 0)).size());
}

} // namespace
