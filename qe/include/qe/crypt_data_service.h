#pragma once
// The framework's service for secrets at rest: a password or any bytes
// become a protected blob to keep in a configuration file or a database, and
// such a blob becomes the bytes or the password again. Blobs carry the
// description "CCryptDataService" and no additional entropy.
//
// Machine scope opens for the machine's service account (and root), user
// scope only for the user that protected the blob. Any failure to open a blob
// raises the system error 13 (ERROR_INVALID_DATA), whatever its cause.

#include <vector>

#include "platform/types.h"
#include "qe/secure_buf.h"
#include "qe/service.h"

namespace qe {

struct ICryptDataService : IService {
    enum ProtectFlag : int {
        LocalMachine = 0, // the machine scope
        CurrentUser = 1,  // any other value: the calling user's scope
    };

    virtual std::vector<unsigned char> ProtectData(SecureBuf<wchar_t, 0> const& data, ProtectFlag flag) const = 0;
    virtual std::vector<unsigned char> ProtectData(std::vector<unsigned char> const& data, ProtectFlag flag) const = 0;
    virtual std::vector<unsigned char> UnprotectData(std::vector<unsigned char> const& data) const = 0;
    virtual SecureBuf<wchar_t, 0> UnprotectDataSecure(std::vector<unsigned char> const& data) const = 0;
};

class CCryptDataService : public ICryptDataService {
public:
    CCryptDataService() = default;
    CCryptDataService(CCryptDataService const& other) = default;
    CCryptDataService& operator=(CCryptDataService const& other) = default;

    // The UTF-16 text of the secret, opened only for the call.
    std::vector<unsigned char> ProtectData(SecureBuf<wchar_t, 0> const& data, ProtectFlag flag) const override;
    // No bytes give no blob.
    std::vector<unsigned char> ProtectData(std::vector<unsigned char> const& data, ProtectFlag flag) const override;
    std::vector<unsigned char> ProtectData(unsigned char const* data, ULONG size, ProtectFlag flag) const;
    // No blob, or a blob of no bytes, gives an empty result.
    std::vector<unsigned char> UnprotectData(std::vector<unsigned char> const& data) const override;
    // The bytes read as UTF-16 (an odd last byte is dropped), kept protected.
    SecureBuf<wchar_t, 0> UnprotectDataSecure(std::vector<unsigned char> const& data) const override;
};

} // namespace qe
