// Certificate contexts decoded with OpenSSL. Each context owns copies of the
// bytes its blobs point to, so it stays valid whatever happens to the input.

#include "platform/cert_context.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cert_context_impl.h"
#include "der_bytes.h"
#include "platform/last_error.h"

namespace {

using platform::detail::CertContextImpl;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

void SetBlob(CRYPT_INTEGER_BLOB& blob, std::vector<BYTE>& bytes)
{
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = bytes.empty() ? nullptr : bytes.data();
}

using platform::detail::Der;

std::string ObjectId(ASN1_OBJECT const* object)
{
    char text[128];
    int const n = OBJ_obj2txt(text, sizeof text, object, 1);
    return n > 0 && n < static_cast<int>(sizeof text) ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

std::vector<BYTE> AlgorithmParameters(X509_ALGOR const* algorithm)
{
    int type = 0;
    void const* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, algorithm);
    // An explicit NULL (RSA's parameters) has no value but is encoded as 05 00.
    if (type == V_ASN1_UNDEF || (value == nullptr && type != V_ASN1_NULL))
        return {};
    ASN1_TYPE* any = ASN1_TYPE_new();
    if (!any)
        return {};
    if (type == V_ASN1_NULL)
        ASN1_TYPE_set(any, V_ASN1_NULL, nullptr);
    else if (!ASN1_TYPE_set1(any, type, value)) {
        ASN1_TYPE_free(any);
        return {};
    }
    auto out = Der([any](unsigned char** p) { return i2d_ASN1_TYPE(any, p); });
    ASN1_TYPE_free(any);
    return out;
}

FILETIME FileTimeOf(ASN1_TIME const* time)
{
    FILETIME result{0, 0};
    std::tm tm{};
    if (!time || !ASN1_TIME_to_tm(time, &tm))
        return result;
    std::int64_t const seconds = static_cast<std::int64_t>(timegm(&tm)) + 11644473600LL;
    if (seconds < 0)
        return result;
    std::uint64_t const ticks = static_cast<std::uint64_t>(seconds) * 10000000ULL;
    result.dwLowDateTime = static_cast<DWORD>(ticks);
    result.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return result;
}

std::wstring WideFromUtf8(unsigned char const* s, std::size_t n)
{
    std::wstring out;
    for (std::size_t i = 0; i < n;) {
        unsigned c = s[i];
        std::size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        if (i + extra >= n)
            break;
        for (std::size_t k = 1; k <= extra; ++k)
            cp = (cp << 6) | (s[i + k] & 0x3F);
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

// Windows' short keys for the attribute types it knows; others as "OID.n.n".
std::wstring AttributeKey(ASN1_OBJECT const* object)
{
    switch (OBJ_obj2nid(object)) {
    case NID_commonName: return L"CN";
    case NID_localityName: return L"L";
    case NID_stateOrProvinceName: return L"S";
    case NID_organizationName: return L"O";
    case NID_organizationalUnitName: return L"OU";
    case NID_countryName: return L"C";
    case NID_streetAddress: return L"STREET";
    case NID_pkcs9_emailAddress: return L"E";
    case NID_domainComponent: return L"DC";
    case NID_title: return L"T";
    case NID_givenName: return L"G";
    case NID_surname: return L"SN";
    case NID_serialNumber: return L"SERIALNUMBER";
    default: break;
    }
    std::string const oid = ObjectId(object);
    return L"OID." + std::wstring(oid.begin(), oid.end());
}

std::wstring QuotedValue(std::wstring const& value)
{
    bool quote = value.empty() ? false : (value.front() == L' ' || value.back() == L' ');
    for (wchar_t c : value)
        quote = quote || std::wcschr(L",+=\"\n<>#;", c) != nullptr;
    if (!quote)
        return value;
    std::wstring out = L"\"";
    for (wchar_t c : value) {
        out.push_back(c);
        if (c == L'"')
            out.push_back(L'"');
    }
    out.push_back(L'"');
    return out;
}

std::wstring X500Text(X509_NAME const* name)
{
    std::wstring out;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY const* entry = X509_NAME_get_entry(name, i);
        int const set = X509_NAME_ENTRY_set(entry);
        if (i > 0)
            out += set == previousSet ? L" + " : L", ";
        previousSet = set;
        unsigned char* utf8 = nullptr;
        int const n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        std::wstring value = n > 0 ? WideFromUtf8(utf8, static_cast<std::size_t>(n)) : std::wstring();
        OPENSSL_free(utf8);
        out += AttributeKey(X509_NAME_ENTRY_get_object(entry)) + L"=" + QuotedValue(value);
    }
    return out;
}

} // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, BYTE const* encoded, DWORD length)
{
    if ((encoding & X509_ASN_ENCODING) == 0 || encoded == nullptr || length == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    unsigned char const* p = encoded;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!cert || p != encoded + length) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    auto impl = std::make_unique<CertContextImpl>();
    impl->encoded.assign(encoded, encoded + length);

    // The serial's DER content bytes, sign byte included, least significant first.
    std::vector<BYTE> const serialDer =
        Der([&cert](unsigned char** out) { return i2d_ASN1_INTEGER(X509_get0_serialNumber(cert.get()), out); });
    if (serialDer.size() >= 2) {
        std::size_t header = 2;
        if (serialDer[1] & 0x80)
            header += serialDer[1] & 0x7F;
        if (header <= serialDer.size())
            impl->serial.assign(serialDer.rbegin(), serialDer.rend() - static_cast<std::ptrdiff_t>(header));
    }
    impl->issuer = Der([&cert](unsigned char** out) { return i2d_X509_NAME(X509_get_issuer_name(cert.get()), out); });
    impl->subject = Der([&cert](unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(cert.get()), out); });

    X509_ALGOR const* signature = nullptr;
    X509_get0_signature(nullptr, &signature, cert.get());
    if (signature) {
        ASN1_OBJECT const* oid = nullptr;
        X509_ALGOR_get0(&oid, nullptr, nullptr, signature);
        impl->signatureOid = ObjectId(oid);
        impl->signatureParams = AlgorithmParameters(signature);
    }
    X509_PUBKEY* key = X509_get_X509_PUBKEY(cert.get());
    ASN1_OBJECT* keyOid = nullptr;
    unsigned char const* keyBytes = nullptr;
    int keyLength = 0;
    X509_ALGOR* keyAlgorithm = nullptr;
    if (key && X509_PUBKEY_get0_param(&keyOid, &keyBytes, &keyLength, &keyAlgorithm, key)) {
        impl->keyOid = ObjectId(keyOid);
        impl->keyParams = AlgorithmParameters(keyAlgorithm);
        impl->keyBits.assign(keyBytes, keyBytes + keyLength);
    }

    CERT_INFO& info = impl->info;
    info.dwVersion = static_cast<DWORD>(X509_get_version(cert.get()));
    SetBlob(info.SerialNumber, impl->serial);
    info.SignatureAlgorithm.pszObjId = impl->signatureOid.data();
    SetBlob(info.SignatureAlgorithm.Parameters, impl->signatureParams);
    SetBlob(info.Issuer, impl->issuer);
    SetBlob(info.Subject, impl->subject);
    info.NotBefore = FileTimeOf(X509_get0_notBefore(cert.get()));
    info.NotAfter = FileTimeOf(X509_get0_notAfter(cert.get()));
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = impl->keyOid.data();
    SetBlob(info.SubjectPublicKeyInfo.Algorithm.Parameters, impl->keyParams);
    info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(impl->keyBits.size());
    info.SubjectPublicKeyInfo.PublicKey.pbData = impl->keyBits.empty() ? nullptr : impl->keyBits.data();
    info.SubjectPublicKeyInfo.PublicKey.cUnusedBits = 0;

    impl->dwCertEncodingType = encoding;
    impl->pbCertEncoded = impl->encoded.data();
    impl->cbCertEncoded = length;
    impl->pCertInfo = &impl->info;
    impl->hCertStore = nullptr;
    return impl.release();
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context)
{
    if (context)
        const_cast<CertContextImpl*>(static_cast<CertContextImpl const*>(context))->references.fetch_add(1, std::memory_order_relaxed);
    return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context)
{
    if (context) {
        auto* impl = const_cast<CertContextImpl*>(static_cast<CertContextImpl const*>(context));
        if (impl->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            void* const store = impl->hCertStore;
            delete impl;
            if (store)
                platform::detail::ReleaseContextStore(store);
        }
    }
    return TRUE;
}

DWORD CertNameToStrW(DWORD, CERT_NAME_BLOB const* name, DWORD strType, wchar_t* text, DWORD size)
{
    std::wstring value;
    if (name && name->pbData && name->cbData > 0 && (strType & 0xFF) >= CERT_SIMPLE_NAME_STR &&
        (strType & 0xFF) <= CERT_X500_NAME_STR) {
        unsigned char const* p = name->pbData;
        std::unique_ptr<X509_NAME, NameFree> decoded(d2i_X509_NAME(nullptr, &p, static_cast<long>(name->cbData)));
        if (decoded)
            value = X500Text(decoded.get());
    }
    DWORD const needed = static_cast<DWORD>(value.size() + 1);
    if (text == nullptr || size == 0)
        return needed;
    DWORD const copied = std::min<DWORD>(needed - 1, size - 1);
    std::wmemcpy(text, value.data(), copied);
    text[copied] = L'\0';
    return copied + 1;
}

BOOL CertComparePublicKeyInfo(DWORD, CERT_PUBLIC_KEY_INFO const* a, CERT_PUBLIC_KEY_INFO const* b)
{
    if (!a || !b)
        return FALSE;
    auto same = [](DWORD n1, BYTE const* p1, DWORD n2, BYTE const* p2) {
        return n1 == n2 && (n1 == 0 || std::memcmp(p1, p2, n1) == 0);
    };
    char const* oa = a->Algorithm.pszObjId ? a->Algorithm.pszObjId : "";
    char const* ob = b->Algorithm.pszObjId ? b->Algorithm.pszObjId : "";
    return std::strcmp(oa, ob) == 0 &&
           same(a->Algorithm.Parameters.cbData, a->Algorithm.Parameters.pbData, b->Algorithm.Parameters.cbData,
                b->Algorithm.Parameters.pbData) &&
           a->PublicKey.cUnusedBits == b->PublicKey.cUnusedBits &&
           same(a->PublicKey.cbData, a->PublicKey.pbData, b->PublicKey.cbData, b->PublicKey.pbData)
        ? TRUE
        : FALSE;
}

BOOL CertCompareIntegerBlob(CRYPT_INTEGER_BLOB const* a, CRYPT_INTEGER_BLOB const* b)
{
    if (!a || !b)
        return FALSE;
    // The significant length: a top byte that only repeats the sign of the
    // byte below it adds nothing to the value.
    auto significant = [](CRYPT_INTEGER_BLOB const& blob) {
        DWORD n = blob.cbData;
        while (n > 1 && ((blob.pbData[n - 1] == 0x00 && blob.pbData[n - 2] < 0x80) ||
                         (blob.pbData[n - 1] == 0xFF && blob.pbData[n - 2] >= 0x80)))
            --n;
        return n;
    };
    DWORD const na = significant(*a), nb = significant(*b);
    return na == nb && (na == 0 || std::memcmp(a->pbData, b->pbData, na) == 0);
}
