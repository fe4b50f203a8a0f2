#pragma once
// The service that answers the flash challenges of the users' hardware
// tokens. Each token key has a secret of its own, provisioned on the server
// and kept sealed with the server's own key in its encrypted-data store; the
// key data of a challenge is HMAC-SHA-256 of the authentication data under
// that secret. Neither the secret nor the key data is ever traced.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qe/secure_buf.h"
#include "qe/service.h"

namespace Tiberan {

// Operations in slot order: GetFlashKeyData.
struct IVtTokenService : virtual qe::IService {
    static constexpr char const TypeName[] = "class Tiberan::IVtTokenService";

    // The key data for the authentication data under the key of the id.
    // True with the key data; false with a system error code and the key
    // data left empty: ERROR_NOT_FOUND for a key id the server holds no
    // secret for, ERROR_INVALID_PARAMETER for an empty or too long key id or
    // empty authentication data, ERROR_INVALID_DATA for a secret that does
    // not open.
    virtual bool GetFlashKeyData(std::vector<unsigned char> const& keyId, std::vector<unsigned char> const& authData,
                                 std::vector<unsigned char>& keyData, std::uint32_t& errorCode) = 0;
};

class CVtTokenService : public IVtTokenService {
public:
    // The opened secret kept under a name; nothing when none is kept there.
    // A secret that is kept but does not open raises.
    using CSecretSource = std::function<std::optional<qe::SecureBuf<char>>(std::wstring const& name)>;

    explicit CVtTokenService(CSecretSource secrets);
    ~CVtTokenService() override;

    bool GetFlashKeyData(std::vector<unsigned char> const& keyId, std::vector<unsigned char> const& authData,
                         std::vector<unsigned char>& keyData, std::uint32_t& errorCode) override;

    // The name a key's secret is kept under in the encrypted-data store:
    // "VtToken." and the key id in hexadecimal.
    static std::wstring SecretName(std::vector<unsigned char> const& keyId);
    // The longest key id a name can hold.
    static constexpr std::size_t MaxKeyIdSize = 24;

private:
    CSecretSource m_secrets;
};

} // namespace Tiberan
