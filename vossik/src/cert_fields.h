#pragma once
// The fields of the certificate a generation signs, with the memory their
// blobs point into.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cert_encode.h"
#include "platform/types.h"

namespace vossik {

struct CertFields {
    CERT_INFO info{};
    std::vector<BYTE> serial, issuer, subject, enhancedKeyUsage, keyUsage;
    std::vector<std::uint64_t> publicKey;
    std::string algorithm;
    CERT_EXTENSION extensions[2]{};

    CertFields() = default;
    CertFields(CertFields const&) = delete;
    CertFields& operator=(CertFields const&) = delete;
};

// The value in double quotes, its own quotes doubled, as the X.500 text wants it.
std::wstring QuoteNameValue(std::wstring const& value);
// The DER name of an X.500 text; 0 or the last error of the conversion.
DWORD EncodeCertName(std::vector<BYTE>* blob, std::wstring const& text);
// The signature algorithm of a code: 1 sha256, 2 sha512, anything else sha1.
char const* AlgorithmOid(DWORD algorithm);

// Fills the fields of a self-issued server certificate; 0 or the failing
// call's status. The key handle is not used: the public key is the
// provider's key-exchange key.
DWORD PrepareCertInfoDataNew(HCRYPTPROV prov, HCRYPTKEY key, CertFields* fields, SYSTEMTIME const* notBefore,
                             SYSTEMTIME const* notAfter, wchar_t const* organisation, wchar_t const* issuer,
                             wchar_t const* issuerUnit, wchar_t const* subjectUnit, DWORD algorithm);

DWORD CertToStore(HCRYPTPROV prov, DWORD length, BYTE const* encoded, wchar_t const* containerName);
DWORD CertToRegistry(CERT_INFO const& info);
DWORD CertDelFromStore();
DWORD CertDelFromRegistry();

// The server's key: where the issuer and serial of the newest certificate are kept.
inline constexpr wchar_t kServerKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server";

} // namespace vossik
