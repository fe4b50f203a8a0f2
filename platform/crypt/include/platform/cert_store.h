#pragma once
// Certificate stores kept in the registry as Windows keeps its system stores:
//
//   HKLM\SOFTWARE\Microsoft\SystemCertificates\<store>\Certificates\<SHA-1>
//     Blob  REG_BINARY  the serialized certificate
//
// (HKCU\Software\... for the user's stores), the SHA-1 of the DER in
// upper-case hex. A serialized certificate is a run of elements, each a
// little-endian u32 property id, u32 1, u32 length and the bytes; the
// properties come first and the DER last, as property 32. KEY_PROV_INFO
// (property 2) is serialized self-relative: u32 offsets of the container
// name and the provider name (UTF-16LE, zero-terminated, from the start of
// the property), u32 provider type, flags, parameter count, parameter offset
// and key spec.
//
// A store reads the registry on every call, so every process sees the
// others' changes at once. Certificates come out as contexts whose
// hCertStore is the store; each keeps the store open until it is freed. The
// provider handle given to CertOpenStore is released when the store closes,
// unless CERT_STORE_NO_CRYPT_RELEASE_FLAG says otherwise.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/cert_context.h"
#include "platform/crypt_hash.h"
#include "platform/types.h"

using HCERTSTORE = void*;

inline char const* const CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<char const*>(std::uintptr_t{10});
inline char const* const CERT_STORE_PROV_SYSTEM_REGISTRY_W = reinterpret_cast<char const*>(std::uintptr_t{13});

inline constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
inline constexpr DWORD CERT_CERT_PROP_ID = 32;

inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
inline constexpr DWORD CERT_FIND_HASH = 0x00010000;
inline constexpr DWORD CERT_FIND_CERT_ID = 0x00100000;

inline constexpr DWORD CERT_ID_ISSUER_SERIAL_NUMBER = 1;
inline constexpr DWORD CERT_ID_KEY_IDENTIFIER = 2;
inline constexpr DWORD CERT_ID_SHA1_HASH = 3;

inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_FILE_ERROR = 0x80092003;

using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
    wchar_t* pwszContainerName;
    wchar_t* pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
};

struct CERT_ISSUER_SERIAL_NUMBER {
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
};

struct CERT_ID {
    DWORD dwIdChoice;
    union {
        CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
        CRYPT_HASH_BLOB KeyId;
        CRYPT_HASH_BLOB HashId;
    };
};

// Only the system stores (CERT_STORE_PROV_SYSTEM_W or _SYSTEM_REGISTRY_W, the
// store name as wide text) of the local machine or the current user; another
// provider fails with ERROR_NOT_SUPPORTED. A missing store is made unless
// CERT_STORE_OPEN_EXISTING_FLAG asks for it to exist (ERROR_FILE_NOT_FOUND).
HCERTSTORE CertOpenStore(char const* provider, DWORD encoding, HCRYPTPROV prov, DWORD flags, void const* para);
HCERTSTORE CertDuplicateStore(HCERTSTORE store);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, BYTE const* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* added);
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added);
// Finds after the previous context (which the call frees), in the order of
// the hashes; none left: null with CRYPT_E_NOT_FOUND. CERT_FIND_SHA1_HASH
// takes a CRYPT_HASH_BLOB, CERT_FIND_CERT_ID a CERT_ID.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD findFlags, DWORD findType,
                                          void const* para, PCCERT_CONTEXT previous);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);
// Removes the certificate from its store and frees the context, also when it fails.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT context);

// CERT_SHA1_HASH_PROP_ID is always there; CERT_KEY_PROV_INFO_PROP_ID comes as
// a CRYPT_KEY_PROV_INFO laid out in the buffer; any other property as its
// bytes. A missing one fails with CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* size);
// data: a CRYPT_KEY_PROV_INFO for CERT_KEY_PROV_INFO_PROP_ID, else a
// CRYPT_DATA_BLOB; null removes the property. A context of a store writes
// through to the store.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, void const* data);

namespace platform {

struct KeyProvInfo {
    std::wstring container;
    std::wstring provider;
    DWORD provType = 0;
    DWORD flags = 0;
    DWORD keySpec = 0;
};

struct SerializedCertificate {
    std::map<DWORD, std::vector<BYTE>> properties;
    std::vector<BYTE> encoded;
};

// The readers of the stored forms; none for bytes that are not one.
std::optional<SerializedCertificate> ParseSerializedCertificate(BYTE const* data, std::size_t size);
std::vector<BYTE> SerializeCertificate(SerializedCertificate const& certificate);
std::optional<KeyProvInfo> ParseKeyProvInfo(BYTE const* data, std::size_t size);
std::vector<BYTE> SerializeKeyProvInfo(KeyProvInfo const& info);

} // namespace platform
