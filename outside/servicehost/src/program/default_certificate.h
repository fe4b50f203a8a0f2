#pragma once
// The certificate the front uses when none is configured: a self-issued
// server certificate for this computer, made once below the machine root and
// kept there for later starts.

#include <string>

namespace servicehost {

struct CertificateFiles {
    std::string certificateFile;
    std::string keyFile;
};

// The pair below the machine root ("servicehost/server.crt" and
// "servicehost/server.key", the key readable by its owner only), made when
// either is missing. Throws std::runtime_error when it cannot be made.
CertificateFiles DefaultCertificate();

} // namespace servicehost
