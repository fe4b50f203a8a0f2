// Feeds arbitrary bytes to the certificate decoder and reads back what the
// system reads of a server certificate.

#include <cstddef>
#include <cstdint>

#include "platform/cert_context.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    PCCERT_CONTEXT const context =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, data, static_cast<DWORD>(size));
    if (!context)
        return 0;
    wchar_t text[512];
    CertNameToStrW(X509_ASN_ENCODING, &context->pCertInfo->Issuer, CERT_X500_NAME_STR, text, 512);
    CertNameToStrW(X509_ASN_ENCODING, &context->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
    volatile BYTE sink = 0;
    for (DWORD i = 0; i < context->pCertInfo->SerialNumber.cbData; ++i)
        sink = sink ^ context->pCertInfo->SerialNumber.pbData[i];
    CertComparePublicKeyInfo(X509_ASN_ENCODING, &context->pCertInfo->SubjectPublicKeyInfo,
                             &context->pCertInfo->SubjectPublicKeyInfo);
    CertFreeCertificateContext(context);
    return 0;
}
