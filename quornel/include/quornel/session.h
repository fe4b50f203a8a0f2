#pragma once
// A session: the frame of every conversation with the management server. The
// manager lists sessions, a session attaches itself to its manager when it
// has connected and detaches itself when it closes or loses its connection.

#include <cstdint>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "qe/service.h"
#include "quornel/channel_factory.h"
#include "quornel/communication_object.h"
#include "quornel/endpoint_dispatcher.h"
#include "quornel/session_parameters.h"

namespace velix::network {

// One domain crypto key as the server reports it in its OpenSession reply.
// The signatures (publicCryptoKeySignature, publicSignatureKeySignature) are
// kept as the server sent them and are NOT verified here: a caller checks
// them before it trusts either key. The date is the server's UTC time.
class CCryptoKeyInfo {
public:
    std::wstring id;
    std::wstring previous;
    std::vector<std::uint8_t> publicCryptoKey;
    std::vector<std::uint8_t> publicSignatureKey;
    _time_t date = _time_t(0);
    std::vector<std::uint8_t> publicCryptoKeySignature;
    std::vector<std::uint8_t> publicSignatureKeySignature;
    bool active = false;
};

struct ISession : ICommunicationObject, qe::IDisposable {
    // The session's own copy, fixed at construction.
    virtual CSessionParameters const& GetSessionParameters() = 0;
    // Null-pointer errors before the session was opened and after Dispose.
    virtual SmartPtr<IRequestChannelFactory> GetRequestChannelFactory() = 0;
    virtual SmartPtr<IEndpointDispatcher> GetEndpointDispatcher() = 0;
    // What the server granted in its OpenSession reply; 0 before.
    virtual std::uint32_t GetPrivilege() = 0;
    virtual std::vector<std::uint8_t> GetSessionPublicKey() = 0;
    virtual std::vector<CCryptoKeyInfo> GetCryptoKeys() = 0;
};

} // namespace velix::network
