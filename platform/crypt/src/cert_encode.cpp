// Names, extension values and signed certificates encoded through OpenSSL's
// ASN.1 types, laid out as CryptoAPI writes them.

#include "platform/cert_encode.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "container_key.h"
#include "der_bytes.h"
#include "platform/errors.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/utf16.h"

namespace {

using Bytes = std::vector<BYTE>;

template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using Name = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using Object = std::unique_ptr<ASN1_OBJECT, Free<ASN1_OBJECT, ASN1_OBJECT_free>>;
using Certificate = std::unique_ptr<X509, Free<X509, X509_free>>;
using Integer = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER, ASN1_INTEGER_free>>;
using OctetString = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BitString = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Free<X509_EXTENSION, X509_EXTENSION_free>>;
using PublicKey = std::unique_ptr<X509_PUBKEY, Free<X509_PUBKEY, X509_PUBKEY_free>>;
using Type = std::unique_ptr<ASN1_TYPE, Free<ASN1_TYPE, ASN1_TYPE_free>>;

void FreeUsages(EXTENDED_KEY_USAGE* usages)
{
    sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
}
using Usages = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE, FreeUsages>>;

using platform::FailWith;

// The two-call answer for bytes made already.
BOOL Answer(Bytes const& bytes, BYTE* out, DWORD* size)
{
    if (size == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER);
    DWORD const needed = static_cast<DWORD>(bytes.size());
    if (out == nullptr) {
        *size = needed;
        return TRUE;
    }
    if (*size < needed) {
        *size = needed;
        return FailWith(ERROR_MORE_DATA);
    }
    std::memcpy(out, bytes.data(), needed);
    *size = needed;
    return TRUE;
}

using platform::detail::Der;

// ---- X.500 texts ------------------------------------------------------------

bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

bool Printable(std::wstring const& value)
{
    for (wchar_t c : value) {
        bool const ok = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                        std::wcschr(L" '()+,-./:=?", c) != nullptr;
        if (!ok || c == L'\0')
            return false;
    }
    return true;
}

// The object identifier a key names, or none.
Object KeyObject(std::wstring key)
{
    for (wchar_t& c : key)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    char const* oid = nullptr;
    if (key == L"CN")
        oid = "2.5.4.3";
    else if (key == L"O")
        oid = "2.5.4.10";
    else if (key == L"OU")
        oid = "2.5.4.11";
    std::string dotted;
    if (oid == nullptr) {
        if (key.rfind(L"OID.", 0) == 0)
            key.erase(0, 4);
        bool digitSeen = false, lastDot = true;
        for (wchar_t c : key) {
            if (c == L'.') {
                if (lastDot)
                    return nullptr;
                lastDot = true;
            } else if (c >= L'0' && c <= L'9') {
                digitSeen = true;
                lastDot = false;
            } else {
                return nullptr;
            }
            dotted += static_cast<char>(c);
        }
        if (!digitSeen || lastDot || dotted.find('.') == std::string::npos)
            return nullptr;
        oid = dotted.c_str();
    }
    return Object(OBJ_txt2obj(oid, 1));
}

struct Attribute {
    Object type;
    std::wstring value;
    bool joinsPrevious = false;
};

// Reads the text; none with *stop at the bad character.
bool ParseName(wchar_t const* text, std::vector<Attribute>* out, wchar_t const** stop)
{
    wchar_t const* p = text;
    bool joins = false;
    for (;;) {
        while (IsBlank(*p))
            ++p;
        if (*p == L'\0') {
            // A text may end after a separator, but not after '+'.
            if (joins) {
                *stop = p;
                return false;
            }
            return true;
        }
        wchar_t const* keyStart = p;
        while (*p != L'\0' && *p != L'=' && *p != L';' && *p != L',' && *p != L'+')
            ++p;
        if (*p != L'=') {
            *stop = keyStart;
            return false;
        }
        wchar_t const* keyEnd = p;
        while (keyEnd > keyStart && IsBlank(keyEnd[-1]))
            --keyEnd;
        Object type = KeyObject(std::wstring(keyStart, keyEnd));
        if (!type) {
            *stop = keyStart;
            return false;
        }
        ++p;
        while (IsBlank(*p))
            ++p;
        std::wstring value;
        if (*p == L'"') {
            wchar_t const* open = p++;
            for (;;) {
                if (*p == L'\0') {
                    *stop = open;
                    return false;
                }
                if (*p == L'"') {
                    if (p[1] == L'"') {
                        value += L'"';
                        p += 2;
                        continue;
                    }
                    ++p;
                    break;
                }
                value += *p++;
            }
            while (IsBlank(*p))
                ++p;
        } else {
            wchar_t const* start = p;
            while (*p != L'\0' && *p != L';' && *p != L',' && *p != L'+') {
                if (*p == L'"') {
                    *stop = p;
                    return false;
                }
                ++p;
            }
            wchar_t const* end = p;
            while (end > start && IsBlank(end[-1]))
                --end;
            value.assign(start, end);
        }
        if (*p != L'\0' && *p != L';' && *p != L',' && *p != L'+') {
            *stop = p;
            return false;
        }
        out->push_back(Attribute{std::move(type), std::move(value), joins});
        joins = *p == L'+';
        if (*p != L'\0')
            ++p;
    }
}

bool AddAttribute(X509_NAME* name, Attribute const& a)
{
    int const set = a.joinsPrevious ? -1 : 0;
    if (Printable(a.value)) {
        std::string const bytes(a.value.begin(), a.value.end());
        return X509_NAME_add_entry_by_OBJ(name, a.type.get(), V_ASN1_PRINTABLESTRING,
                                          reinterpret_cast<unsigned char const*>(bytes.data()),
                                          static_cast<int>(bytes.size()), -1, set) == 1;
    }
    std::u16string const units = platform::ToUtf16(a.value);
    Bytes bytes;
    for (char16_t u : units) {
        bytes.push_back(static_cast<BYTE>(u >> 8));
        bytes.push_back(static_cast<BYTE>(u & 0xFF));
    }
    return X509_NAME_add_entry_by_OBJ(name, a.type.get(), V_ASN1_BMPSTRING, bytes.data(),
                                      static_cast<int>(bytes.size()), -1, set) == 1;
}

// ---- certificates -----------------------------------------------------------

EVP_MD const* DigestOf(char const* oid)
{
    if (oid == nullptr)
        return nullptr;
    if (std::strcmp(oid, szOID_RSA_SHA1RSA) == 0)
        return EVP_sha1();
    if (std::strcmp(oid, szOID_RSA_SHA256RSA) == 0)
        return EVP_sha256();
    if (std::strcmp(oid, szOID_RSA_SHA512RSA) == 0)
        return EVP_sha512();
    return nullptr;
}

// CryptoAPI's integer blob (least significant first) as the signed INTEGER
// its bytes make, without redundant sign bytes, as DER wants it.
Integer SerialOf(CRYPT_INTEGER_BLOB const& blob)
{
    // An empty blob is the integer 0 (made in one step: g++ 12 at -O3 warns
    // wrongly about a push onto the empty copy).
    Bytes content = blob.cbData != 0 ? Bytes(blob.pbData, blob.pbData + blob.cbData) : Bytes(1, 0);
    std::reverse(content.begin(), content.end());
    std::size_t skip = 0;
    while (content.size() - skip > 1 && ((content[skip] == 0x00 && content[skip + 1] < 0x80) ||
                                         (content[skip] == 0xFF && content[skip + 1] >= 0x80)))
        ++skip;
    std::size_t const length = content.size() - skip;
    Bytes der{V_ASN1_INTEGER};
    if (length < 0x80) {
        der.push_back(static_cast<BYTE>(length));
    } else {
        Bytes digits;
        for (std::size_t n = length; n != 0; n >>= 8)
            digits.insert(digits.begin(), static_cast<BYTE>(n & 0xFF));
        der.push_back(static_cast<BYTE>(0x80 | digits.size()));
        der.insert(der.end(), digits.begin(), digits.end());
    }
    der.insert(der.end(), content.begin() + static_cast<std::ptrdiff_t>(skip), content.end());
    unsigned char const* p = der.data();
    return Integer(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
}

bool SetTime(ASN1_TIME* field, FILETIME const& time)
{
    std::int64_t const ticks =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    // Windows' ticks (100 ns since 1601) as seconds since 1970.
    time_t const seconds = static_cast<time_t>(ticks / 10000000 - 11644473600LL);
    return ASN1_TIME_set(field, seconds) != nullptr;
}

Name NameOf(CERT_NAME_BLOB const& blob)
{
    unsigned char const* p = blob.pbData;
    Name name(d2i_X509_NAME(nullptr, &p, static_cast<long>(blob.cbData)));
    if (name && p != blob.pbData + blob.cbData)
        name.reset();
    return name;
}

bool SetPublicKey(X509* cert, CERT_PUBLIC_KEY_INFO const& info)
{
    if (info.Algorithm.pszObjId == nullptr)
        return false;
    Object oid(OBJ_txt2obj(info.Algorithm.pszObjId, 1));
    if (!oid)
        return false;
    int parameterType = V_ASN1_UNDEF;
    void* parameterValue = nullptr;
    Type parameters;
    if (info.Algorithm.Parameters.cbData != 0) {
        unsigned char const* p = info.Algorithm.Parameters.pbData;
        parameters.reset(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(info.Algorithm.Parameters.cbData)));
        if (!parameters)
            return false;
        parameterType = parameters->type;
        if (parameterType == V_ASN1_OBJECT) {
            parameterValue = OBJ_dup(parameters->value.object);
        } else if (parameterType != V_ASN1_NULL) {
            parameterValue = ASN1_STRING_dup(parameters->value.asn1_string);
        }
    }
    PublicKey key(X509_PUBKEY_new());
    auto* bits = static_cast<unsigned char*>(OPENSSL_malloc(info.PublicKey.cbData ? info.PublicKey.cbData : 1));
    if (!key || !bits)
        return false;
    if (info.PublicKey.cbData)
        std::memcpy(bits, info.PublicKey.pbData, info.PublicKey.cbData);
    if (!X509_PUBKEY_set0_param(key.get(), oid.release(), parameterType, parameterValue, bits,
                                static_cast<int>(info.PublicKey.cbData)))
        return false;
    // Through its DER, which decodes the key the certificate is to carry.
    Bytes const der = Der([&key](unsigned char** out) { return i2d_X509_PUBKEY(key.get(), out); });
    unsigned char const* p = der.data();
    std::unique_ptr<EVP_PKEY, platform::detail::PrivateKeyFree> decoded(
        der.empty() ? nullptr : d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    return decoded && X509_set_pubkey(cert, decoded.get()) == 1;
}

bool AddExtension(X509* cert, CERT_EXTENSION const& e)
{
    if (e.pszObjId == nullptr)
        return false;
    Object oid(OBJ_txt2obj(e.pszObjId, 1));
    OctetString value(ASN1_OCTET_STRING_new());
    if (!oid || !value || !ASN1_OCTET_STRING_set(value.get(), e.Value.pbData, static_cast<int>(e.Value.cbData)))
        return false;
    Extension extension(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), e.fCritical ? 1 : 0, value.get()));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

} // namespace

BOOL CertStrToNameW(DWORD encoding, wchar_t const* x500, DWORD, void*, BYTE* encoded, DWORD* size,
                    wchar_t const** error)
{
    if (error)
        *error = nullptr;
    if ((encoding & X509_ASN_ENCODING) == 0 || x500 == nullptr)
        return FailWith(static_cast<DWORD>(E_INVALIDARG));
    std::vector<Attribute> attributes;
    wchar_t const* stop = nullptr;
    if (!ParseName(x500, &attributes, &stop)) {
        if (error)
            *error = stop;
        return FailWith(CRYPT_E_INVALID_X500_STRING);
    }
    Name name(X509_NAME_new());
    if (!name)
        return FailWith(ERROR_NOT_ENOUGH_MEMORY);
    for (Attribute const& a : attributes)
        if (!AddAttribute(name.get(), a))
            return FailWith(CRYPT_E_BAD_ENCODE);
    Bytes const der = Der([&name](unsigned char** out) { return i2d_X509_NAME(name.get(), out); });
    if (der.empty())
        return FailWith(CRYPT_E_BAD_ENCODE);
    return Answer(der, encoded, size);
}

BOOL CryptEncodeObject(DWORD encoding, char const* structType, void const* info, BYTE* encoded, DWORD* size)
{
    if ((encoding & X509_ASN_ENCODING) == 0 || info == nullptr)
        return FailWith(static_cast<DWORD>(E_INVALIDARG));
    Bytes der;
    if (structType == X509_ENHANCED_KEY_USAGE) {
        auto const* usage = static_cast<CERT_ENHKEY_USAGE const*>(info);
        Usages usages(sk_ASN1_OBJECT_new_null());
        if (!usages)
            return FailWith(ERROR_NOT_ENOUGH_MEMORY);
        for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) {
            char const* oid = usage->rgpszUsageIdentifier[i];
            Object object(oid ? OBJ_txt2obj(oid, 1) : nullptr);
            if (!object || !sk_ASN1_OBJECT_push(usages.get(), object.get()))
                return FailWith(CRYPT_E_BAD_ENCODE);
            object.release();
        }
        der = Der([&usages](unsigned char** out) { return i2d_EXTENDED_KEY_USAGE(usages.get(), out); });
    } else if (structType == X509_KEY_USAGE) {
        auto const* bits = static_cast<CRYPT_BIT_BLOB const*>(info);
        if (bits->cUnusedBits > 7 || (bits->cbData == 0 && bits->cUnusedBits != 0))
            return FailWith(CRYPT_E_BAD_ENCODE);
        BitString string(ASN1_BIT_STRING_new());
        if (!string || !ASN1_STRING_set(string.get(), bits->pbData, static_cast<int>(bits->cbData)))
            return FailWith(ERROR_NOT_ENOUGH_MEMORY);
        // The unused bits as the caller counts them, not as trailing zeros say.
        string->flags &= ~0x07L;
        string->flags |= ASN1_STRING_FLAG_BITS_LEFT | static_cast<long>(bits->cUnusedBits);
        der = Der([&string](unsigned char** out) { return i2d_ASN1_BIT_STRING(string.get(), out); });
    } else {
        return FailWith(ERROR_FILE_NOT_FOUND);
    }
    if (der.empty())
        return FailWith(CRYPT_E_BAD_ENCODE);
    return Answer(der, encoded, size);
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV prov, DWORD, DWORD encoding, char const* structType, void const* info,
                                   CRYPT_ALGORITHM_IDENTIFIER const* signatureAlgorithm, void const*, BYTE* encoded,
                                   DWORD* size)
{
    if ((encoding & X509_ASN_ENCODING) == 0 || info == nullptr || signatureAlgorithm == nullptr)
        return FailWith(static_cast<DWORD>(E_INVALIDARG));
    if (structType != X509_CERT_TO_BE_SIGNED)
        return FailWith(ERROR_FILE_NOT_FOUND);
    EVP_MD const* digest = DigestOf(signatureAlgorithm->pszObjId);
    if (digest == nullptr)
        return FailWith(NTE_BAD_ALGID);
    DWORD error = 0;
    platform::detail::PrivateKey key = platform::detail::ContainerPrivateKey(prov, &error);
    if (!key)
        return FailWith(error);

    auto const& fields = *static_cast<CERT_INFO const*>(info);
    Certificate cert(X509_new());
    Integer serial = SerialOf(fields.SerialNumber);
    Name issuer = NameOf(fields.Issuer);
    Name subject = NameOf(fields.Subject);
    if (!cert || !serial || !issuer || !subject)
        return FailWith(CRYPT_E_BAD_ENCODE);
    bool ok = X509_set_version(cert.get(), fields.dwVersion) == 1 &&
              X509_set_serialNumber(cert.get(), serial.get()) == 1 &&
              X509_set_issuer_name(cert.get(), issuer.get()) == 1 &&
              X509_set_subject_name(cert.get(), subject.get()) == 1 &&
              SetTime(X509_getm_notBefore(cert.get()), fields.NotBefore) &&
              SetTime(X509_getm_notAfter(cert.get()), fields.NotAfter) &&
              SetPublicKey(cert.get(), fields.SubjectPublicKeyInfo);
    for (DWORD i = 0; ok && i < fields.cExtension; ++i)
        ok = AddExtension(cert.get(), fields.rgExtension[i]);
    if (!ok)
        return FailWith(CRYPT_E_BAD_ENCODE);
    if (X509_sign(cert.get(), key.get(), digest) <= 0)
        return FailWith(NTE_BAD_KEY);
    Bytes const der = Der([&cert](unsigned char** out) { return i2d_X509(cert.get(), out); });
    if (der.empty())
        return FailWith(CRYPT_E_BAD_ENCODE);
    return Answer(der, encoded, size);
}
