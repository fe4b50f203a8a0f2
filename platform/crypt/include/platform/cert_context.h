#pragma once
// Certificate contexts over OpenSSL: a DER certificate decoded into the
// fields the system reads (serial, issuer, subject, validity, public key),
// its names as X.500 text and the public-key comparison.
//
// Blobs point into memory owned by the context; they live until
// CertFreeCertificateContext. The serial number is kept as Windows keeps it:
// the DER content bytes of the INTEGER, least significant byte first.

#include "platform/crypt_blob.h"
#include "platform/systime.h"
#include "platform/types.h"

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;
inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;

inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;

using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    char* pszObjId;
    // The DER encoding of the parameters; empty when there are none.
    CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
    char* pszObjId;
    BOOL fCritical;
    // The DER encoding of the extension's value.
    CRYPT_OBJID_BLOB Value;
};
using PCERT_EXTENSION = CERT_EXTENSION*;

// The unique identifiers and the extensions are filled by the callers that
// encode a certificate; a decoded context leaves them empty.
struct CERT_INFO {
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    void* hCertStore;
};
using PCCERT_CONTEXT = CERT_CONTEXT const*;

// Null with the last error set (CRYPT_E_ASN1_BADTAG, E_INVALIDARG) when the
// bytes are not exactly one DER certificate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, BYTE const* encoded, DWORD length);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

// The name in text: the characters written including the terminating zero;
// with a null or too small buffer, the size needed. 1 (an empty text) when
// the name cannot be decoded.
DWORD CertNameToStrW(DWORD encoding, CERT_NAME_BLOB const* name, DWORD strType, wchar_t* text, DWORD size);

// Two integer blobs (least significant byte first) of the same value:
// redundant sign bytes at the most significant end do not count.
BOOL CertCompareIntegerBlob(CRYPT_INTEGER_BLOB const* a, CRYPT_INTEGER_BLOB const* b);

BOOL CertComparePublicKeyInfo(DWORD encoding, CERT_PUBLIC_KEY_INFO const* a, CERT_PUBLIC_KEY_INFO const* b);
