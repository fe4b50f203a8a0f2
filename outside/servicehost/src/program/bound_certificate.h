#pragma once
// The certificate the HTTP Server API binds to the endpoint the front listens
// on: the binding of address:port, else of 0.0.0.0:port, found by its hash in
// the local machine's store it names, with the key of the container its
// KEY_PROV_INFO names. None when there is no binding: the configured pair
// then serves. A binding whose certificate or key cannot be loaded throws
// std::runtime_error naming the binding and where the piece was looked for:
// the front serves nothing on it, as the HTTP Server API would fail the
// handshake.

#include <cstdint>
#include <optional>
#include <string>

#include "w3svc/https_front.h"

namespace servicehost {

std::optional<w3svc::TlsIdentity> BoundCertificate(std::string const& address, std::uint16_t port);

} // namespace servicehost
