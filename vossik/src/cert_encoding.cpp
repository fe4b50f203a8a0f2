// The fields of the server certificate: names, serial, validity, key and the
// two extensions.

#include <cstring>

#include "cert_fields.h"
#include "encoding_type.h"
#include "platform/computer_name.h"
#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/rpc_uuid.h"
#include "platform/utf16.h"

namespace vossik {

namespace {

// Texts are assembled in 8,000 characters, terminator included.
constexpr std::size_t kNameChars = 8000;

// Runs a CryptoAPI encoder twice: with a null buffer to learn the size, then into a buffer of that
// size. The last error is read straight after the failing call, and the output is complete only
// when 0 is returned.
template <class F>
DWORD TwoCalls(std::vector<BYTE>* out, F call)
{
    DWORD size = 0;
    if (!call(nullptr, &size))
        return GetLastError();
    out->resize(size);
    if (!call(out->data(), &size))
        return GetLastError();
    // The size from the first call may be an upper bound, so the tail is cut. Callers take the
    // blob length from size(), and unused bytes would otherwise end up in the certificate.
    out->resize(size);
    return 0;
}

// Null and empty count alike as absent, so an optional name part is left out instead of being
// encoded as an empty attribute.
bool Given(wchar_t const* text)
{
    return text != nullptr && *text != L'\0';
}

// The hashed data of the serial: the UUID text in UTF-16LE at the start of a
// zero-filled buffer of twice its bytes, less the last two.
DWORD SerialData(std::vector<BYTE>* data)
{
    UUID uuid{};
    RPC_STATUS status = UuidCreate(&uuid);
    if (status != RPC_S_OK)
        return static_cast<DWORD>(status);
    RPC_WSTR text = nullptr;
    status = UuidToStringW(&uuid, &text);
    if (status != RPC_S_OK)
        return static_cast<DWORD>(status);
    std::wstring const value(text);
    RpcStringFreeW(&text);
    std::vector<BYTE> const bytes = platform::ToUtf16LeBytes(value);
    std::size_t const n = value.size();
    // A UUID text has 36 characters, so 72 bytes of text land in a buffer of 144. After the cut
    // below, 142 bytes are hashed: the text, then 70 zeros.
    data->assign(4 * n, 0);
    std::memcpy(data->data(), bytes.data(), bytes.size());
    data->resize(4 * n - 2);
    return 0;
}

// Makes the serial from the SHA-1 digest of a fresh UUID's text. The provider is used only for
// hashing here; its keys play no part.
DWORD Serial(HCRYPTPROV prov, std::vector<BYTE>* serial)
{
    std::vector<BYTE> data;
    // Without a UUID every certificate would get the digest of nothing, and
    // all of them one serial: the step fails instead.
    if (DWORD const status = SerialData(&data))
        return status;
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash))
        return GetLastError();
    DWORD status = 0;
    DWORD hashSize = 0, length = sizeof hashSize;
    if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
        !CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hashSize), &length, 0)) {
        // Taken before CryptDestroyHash, which may overwrite the last error.
        status = GetLastError();
    } else {
        // SHA-1 reports 20 bytes. CryptoAPI integers are little-endian, so the last digest byte
        // becomes the most significant byte of the serial.
        serial->resize(hashSize);
        length = hashSize;
        if (!CryptGetHashParam(hash, HP_HASHVAL, serial->data(), &length, 0))
            status = GetLastError();
    }
    CryptDestroyHash(hash);
    return status;
}

} // namespace

// Within quotes, separators such as a semicolon or plus sign stay part of the value instead of
// starting a new attribute. For example, a"b becomes "a""b".
std::wstring QuoteNameValue(std::wstring const& value)
{
    std::wstring quoted = L"\"";
    for (wchar_t c : value) {
        if (c == L'"')
            quoted += L'"';
        quoted += c;
    }
    return quoted + L"\"";
}

DWORD EncodeCertName(std::vector<BYTE>* blob, std::wstring const& text)
{
    return TwoCalls(blob, [&text](BYTE* out, DWORD* size) {
        return CertStrToNameW(kEncoding, text.c_str(), CERT_OID_NAME_STR, nullptr, out, size, nullptr);
    });
}

char const* AlgorithmOid(DWORD algorithm)
{
    switch (algorithm) {
    case 1:
        return szOID_RSA_SHA256RSA;
    case 2:
        return szOID_RSA_SHA512RSA;
    default:
        return szOID_RSA_SHA1RSA;
    }
}

// The info structure holds raw pointers into the vectors and the string of the same object. Each
// buffer must therefore be filled before its pointer is taken and not resized afterwards, and the
// object must outlive any use of info. After a non-zero return the fields are only partly filled.
DWORD PrepareCertInfoDataNew(HCRYPTPROV prov, HCRYPTKEY, CertFields* fields, SYSTEMTIME const* notBefore,
                             SYSTEMTIME const* notAfter, wchar_t const* organisation, wchar_t const* issuer,
                             wchar_t const* issuerUnit, wchar_t const* subjectUnit, DWORD algorithm)
{
    CERT_INFO& info = fields->info;
    // Extensions exist only in version 3 certificates.
    info.dwVersion = CERT_V3;

    char serverAuth[] = "1.3.6.1.5.5.7.3.1";
    char* usages[] = {serverAuth};
    CERT_ENHKEY_USAGE enhanced{1, usages};
    if (DWORD const status = TwoCalls(&fields->enhancedKeyUsage, [&enhanced](BYTE* out, DWORD* size) {
            return CryptEncodeObject(kEncoding, X509_ENHANCED_KEY_USAGE, &enhanced, out, size);
        }))
        return status;
    // The two flags are 0x80 and 0x20, together 0xA0 or binary 10100000. The five low bits are
    // unused, hence the 5, and the encoded bit string is 101.
    BYTE usage = CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE;
    CRYPT_BIT_BLOB bits{1, &usage, 5};
    if (DWORD const status = TwoCalls(&fields->keyUsage, [&bits](BYTE* out, DWORD* size) {
            return CryptEncodeObject(kEncoding, X509_KEY_USAGE, &bits, out, size);
        }))
        return status;

    // FALSE marks the extension as not critical.
    fields->extensions[0] = CERT_EXTENSION{const_cast<char*>(szOID_ENHANCED_KEY_USAGE), FALSE,
                                           {static_cast<DWORD>(fields->enhancedKeyUsage.size()),
                                            fields->enhancedKeyUsage.data()}};
    fields->extensions[1] = CERT_EXTENSION{const_cast<char*>(szOID_KEY_USAGE), FALSE,
                                           {static_cast<DWORD>(fields->keyUsage.size()), fields->keyUsage.data()}};
    info.cExtension = 2;
    info.rgExtension = fields->extensions;
    fields->algorithm = AlgorithmOid(algorithm);
    info.SignatureAlgorithm.pszObjId = fields->algorithm.data();

    SystemTimeToFileTime(notAfter, &info.NotAfter);
    SystemTimeToFileTime(notBefore, &info.NotBefore);

    wchar_t computer[128] = {};
    DWORD computerSize = 128;
    if (!GetComputerNameW(computer, &computerSize))
        return GetLastError();

    std::wstring subject = std::wstring(L"CN=") + computer;
    if (Given(organisation))
        subject += L";O=" + QuoteNameValue(organisation);
    if (Given(subjectUnit))
        subject += L";OU=" + QuoteNameValue(subjectUnit);
    // Without an issuer the computer name is the CN here too, so both names are equal when the two
    // unit arguments also match.
    std::wstring issuerText = std::wstring(L"CN=") + (Given(issuer) ? issuer : computer);
    if (Given(organisation))
        issuerText += L";O=" + QuoteNameValue(organisation);
    if (Given(issuerUnit))
        issuerText += L";OU=" + QuoteNameValue(issuerUnit);
    // Longer texts than the buffers hold are refused, not cut.
    if (subject.size() >= kNameChars || issuerText.size() >= kNameChars)
        return ERROR_INSUFFICIENT_BUFFER;
    if (DWORD const status = EncodeCertName(&fields->subject, subject))
        return status;
    info.Subject = {static_cast<DWORD>(fields->subject.size()), fields->subject.data()};
    if (DWORD const status = EncodeCertName(&fields->issuer, issuerText))
        return status;
    info.Issuer = {static_cast<DWORD>(fields->issuer.size()), fields->issuer.data()};

    if (DWORD const status = Serial(prov, &fields->serial))
        return status;
    info.SerialNumber = {static_cast<DWORD>(fields->serial.size()), fields->serial.data()};

    DWORD size = 0;
    // The provider must already hold a key-exchange key; without one this call fails and its
    // status ends the preparation.
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding, nullptr, &size))
        return GetLastError();
    // Eight-byte elements align the buffer for a structure that contains pointers. The extra
    // element covers the remainder: 354 bytes give 44 + 1 elements, or 360 bytes.
    fields->publicKey.assign(size / sizeof(std::uint64_t) + 1, 0);
    auto* key = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(fields->publicKey.data());
    if (!CryptExportPublicKeyInfo(prov, AT_KEYEXCHANGE, kEncoding, key, &size))
        return GetLastError();
    // Only the structure is copied. Its pointers still lead into the publicKey buffer, which must
    // stay as it is.
    info.SubjectPublicKeyInfo = *key;
    return 0;
}

} // namespace vossik
