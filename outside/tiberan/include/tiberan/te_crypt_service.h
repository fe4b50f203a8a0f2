#pragma once
// The encryption service of the terminal components: the keys and
// signatures that tie a gateway file to its account.
//
// - GetParameters(0) gives the product's one parameter set: the 16 salt
//   bytes of kGatewaySalt and kGatewayIterations rounds. Both sides of a
//   gateway must use the same, so they are constants, never settings.
// - DeriveKey is PBKDF2-HMAC-SHA256 (32 bytes) over the UTF-16LE password,
//   with the parameters' salt followed by the UTF-16LE name as its salt.
//   Callers pass the name in lower case.
// - Sign is HMAC-SHA256 under the key over the UTF-16LE data; Verify
//   recomputes it and compares in constant time.
// Made and registered by the server host.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "qe/secure_buf.h"
#include "qe/service.h"

namespace Tiberan {

inline constexpr unsigned char kGatewaySalt[16] = {'V', 'a', 'n', 't', 'o', 'r', 'e', 'l',
                                                   '-', 'G', 'a', 't', 'e', 'w', 'a', 'y'};
inline constexpr DWORD kGatewayIterations = 20000;

struct CTeCryptParameters {
    std::vector<unsigned char> salt;
    DWORD iterations = 0;
};

// Operations in slot order: GetParameters, DeriveKey, Sign, Verify.
struct ITeCryptService : virtual qe::IService {
    static constexpr char const TypeName[] = "class Tiberan::ITeCryptService";

    // Any kind but 0 raises the argument error.
    virtual CTeCryptParameters GetParameters(DWORD kind) = 0;
    // An empty salt or no rounds raise the argument error.
    virtual qe::SecureBuf<char> DeriveKey(std::wstring const& name, qe::SecureBuf<wchar_t> const& password,
                                          CTeCryptParameters const& parameters) = 0;
    virtual std::vector<unsigned char> Sign(std::wstring const& data, qe::SecureBuf<char> const& key) = 0;
    virtual bool Verify(std::wstring const& data, qe::SecureBuf<char> const& key,
                        std::vector<unsigned char> const& signature) = 0;
};

class TeCryptService : public ITeCryptService {
public:
    TeCryptService();
    ~TeCryptService() override;

    CTeCryptParameters GetParameters(DWORD kind) override;
    qe::SecureBuf<char> DeriveKey(std::wstring const& name, qe::SecureBuf<wchar_t> const& password,
                                  CTeCryptParameters const& parameters) override;
    std::vector<unsigned char> Sign(std::wstring const& data, qe::SecureBuf<char> const& key) override;
    bool Verify(std::wstring const& data, qe::SecureBuf<char> const& key,
                std::vector<unsigned char> const& signature) override;
};

} // namespace Tiberan
