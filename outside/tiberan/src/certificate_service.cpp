#include "tiberan/certificate_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ko/strings.h"
#include "platform/cert_store.h"
#include "platform/codepage.h"
#include "platform/crypt_hash.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/key_container.h"
#include "platform/system_folders.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Tiberan {

CSecretBuffer::~CSecretBuffer()
{
    OPENSSL_cleanse(m_data, sizeof m_data);
    m_used = 0;
}

namespace {

template <class T, void (*Free)(T*)>
struct CFree {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, CFree<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, CFree<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, CFree<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CFree<CMS_ContentInfo, CMS_ContentInfo_free>>;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

[[noreturn]] void CertificateFail(DWORD code, char const* function)
{
    qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
}

std::string CertificateUtf8(std::wstring const& text) { return as_string(text, CP_UTF8); }

class CStore {
public:
    CStore()
        : m_store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY"))
    {
        if (!m_store)
            CertificateFail(GetLastError(), "Tiberan::CCertificateService::OpenStore");
    }
    ~CStore() { CertCloseStore(m_store, 0); }
    CStore(CStore const&) = delete;
    CStore& operator=(CStore const&) = delete;
    HCERTSTORE Get() const { return m_store; }

private:
    HCERTSTORE m_store;
};

KeyPtr LoadKey(std::wstring const& container)
{
    std::optional<std::vector<BYTE>> pkcs8 = platform::KeyContainerPrivateKey(container, true);
    if (!pkcs8)
        return nullptr;
    unsigned char const* p = pkcs8->data();
    KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8->size())));
    OPENSSL_cleanse(pkcs8->data(), pkcs8->size());
    return key;
}

// The store's certificate whose subject common name is the name: one whose
// key opens when there is such, since a certificate whose container was lost
// stays in the store beside the one made anew.
struct CFound {
    std::vector<unsigned char> der;
    std::optional<platform::KeyProvInfo> key;
    bool usable = false;
};

std::optional<CFound> FindByName(std::wstring const& name)
{
    std::string const wanted = CertificateUtf8(name);
    std::optional<CFound> first;
    CStore store;
    for (PCCERT_CONTEXT context = CertEnumCertificatesInStore(store.Get(), nullptr); context;
         context = CertEnumCertificatesInStore(store.Get(), context)) {
        unsigned char const* p = context->pbCertEncoded;
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(context->cbCertEncoded)));
        if (!cert)
            continue;
        X509_NAME* subject = X509_get_subject_name(cert.get());
        int const index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (index < 0)
            continue;
        unsigned char* cn = nullptr;
        int const length = ASN1_STRING_to_UTF8(&cn, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
        bool const match = length >= 0 && std::string(reinterpret_cast<char*>(cn), static_cast<std::size_t>(length)) == wanted;
        OPENSSL_free(cn);
        if (!match)
            continue;
        CFound candidate;
        candidate.der.assign(context->pbCertEncoded, context->pbCertEncoded + context->cbCertEncoded);
        DWORD size = 0;
        if (CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) && size) {
            std::vector<BYTE> buffer(size);
            if (CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size)) {
                auto const* info = reinterpret_cast<CRYPT_KEY_PROV_INFO const*>(buffer.data());
                platform::KeyProvInfo key;
                key.container = info->pwszContainerName ? info->pwszContainerName : L"";
                key.provType = info->dwProvType;
                key.keySpec = info->dwKeySpec;
                key.flags = info->dwFlags;
                candidate.key = key;
            }
        }
        // The container must hold this certificate's key: one made anew under
        // the same name holds another.
        KeyPtr const key = candidate.key ? LoadKey(candidate.key->container) : nullptr;
        bool const usable = key && X509_check_private_key(cert.get(), key.get()) == 1;
        candidate.usable = usable;
        if (!first)
            first = candidate;
        if (usable) {
            CertFreeCertificateContext(context);
            return candidate;
        }
    }
    return first;
}

// Makes (or finds) the container's RSA key.
void EnsureKey(std::wstring const& container, char const* function)
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_RSA_AES, CRYPT_MACHINE_KEYSET)) {
        if (GetLastError() != NTE_BAD_KEYSET ||
            (!CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_RSA_AES,
                                   CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET) &&
             !CryptAcquireContextW(&prov, container.c_str(), nullptr, PROV_RSA_AES, CRYPT_MACHINE_KEYSET)))
            CertificateFail(GetLastError(), function);
    }
    HCRYPTKEY key = 0;
    BOOL ok = CryptGetUserKey(prov, AT_KEYEXCHANGE, &key);
    if (!ok && GetLastError() == NTE_NO_KEY)
        ok = CryptGenKey(prov, CALG_RSA_KEYX, (2048u << 16) | CRYPT_EXPORTABLE, &key);
    DWORD const error = GetLastError();
    if (ok)
        CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    if (!ok)
        CertificateFail(error, function);
}

std::vector<unsigned char> MakeCertificate(EVP_PKEY* key, std::wstring const& name, std::wstring const& organisation,
                                           DWORD years, char const* function)
{
    X509Ptr cert(X509_new());
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1)
        CertificateFail(NTE_FAIL, function);
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(number);
    X509_NAME* subject = X509_get_subject_name(cert.get());
    std::string const cn = CertificateUtf8(name);
    std::string const o = CertificateUtf8(organisation);
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // The organisation first, the common name last: most specific at the end.
    if (ok && !o.empty())
        ok = X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_UTF8,
                                        reinterpret_cast<unsigned char const*>(o.c_str()), -1, -1, 0) == 1;
    ok = ok && X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<unsigned char const*>(cn.c_str()), -1, -1, 0) == 1;
    long const days = static_cast<long>(years) * 365 + static_cast<long>(years) / 4;
    ok = ok && X509_set_issuer_name(cert.get(), subject) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days), 0, nullptr) != nullptr &&
         X509_set_pubkey(cert.get(), key) == 1;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto const& [nid, value] : {std::pair<int, char const*>{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,keyEncipherment,dataEncipherment,digitalSignature"},
                                     {NID_subject_key_identifier, "hash"}}) {
        X509_EXTENSION* extension = ok ? X509V3_EXT_conf_nid(nullptr, &ctx, nid, value) : nullptr;
        ok = extension && X509_add_ext(cert.get(), extension, -1) == 1;
        X509_EXTENSION_free(extension);
    }
    ok = ok && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    int const length = ok ? i2d_X509(cert.get(), nullptr) : -1;
    if (length <= 0)
        CertificateFail(NTE_FAIL, function);
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(cert.get(), &out);
    return der;
}

// Certificates are made by one process of the machine at a time, so two
// servers starting together do not make one each.
class CCreationLock {
public:
    CCreationLock()
    {
        platform::EnsureSystemFolder(platform::SystemFolder::ProgramData);
        std::string const folder = platform::HostPathFromWindows(
            platform::SystemFolderPath(platform::SystemFolder::ProgramData) + L"\\Velix");
        ::mkdir(folder.c_str(), 0755);
        m_fd = ::open((folder + "/certificate.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX) != 0)
            CertificateFail(ERROR_ACCESS_DENIED, "Tiberan::CCertificateService::CreateCertificate");
    }
    ~CCreationLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CCreationLock(CCreationLock const&) = delete;
    CCreationLock& operator=(CCreationLock const&) = delete;

private:
    int m_fd = -1;
};

// Only RSA-OAEP with SHA-256 is taken for the key transport: PKCS#1 v1.5
// would let a caller probe the key with crafted ciphertexts.
bool IsOaepSha256(CMS_RecipientInfo* recipient)
{
    X509_ALGOR* algorithm = nullptr;
    if (CMS_RecipientInfo_type(recipient) != CMS_RECIPINFO_TRANS ||
        CMS_RecipientInfo_ktri_get0_algs(recipient, nullptr, nullptr, &algorithm) != 1 || !algorithm ||
        OBJ_obj2nid(algorithm->algorithm) != NID_rsaesOaep)
        return false;
    int type = 0;
    void const* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &type, &parameter, algorithm);
    if (type != V_ASN1_SEQUENCE)
        return false;
    RSA_OAEP_PARAMS* params = static_cast<RSA_OAEP_PARAMS*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(RSA_OAEP_PARAMS), algorithm->parameter));
    bool const sha256 = params && params->hashFunc && OBJ_obj2nid(params->hashFunc->algorithm) == NID_sha256;
    RSA_OAEP_PARAMS_free(params);
    return sha256;
}

} // namespace

CCertificateService::CCertificateService(SmartPtr<qe::ITraceService> trace) : m_trace(std::move(trace)) {}

CCertificateService::~CCertificateService() = default;

std::wstring CCertificateService::ContainerName(std::wstring const& name) { return L"Tiberan " + name; }

void CCertificateService::CreateCertificate(std::wstring const& name, std::wstring const& organisation,
                                            std::wstring const& text, DWORD years)
{
    char const* const function = "Tiberan::CCertificateService::CreateCertificate";
    if (name.empty())
        qe::Guard::ThrowArgumentException(L"name", QE_THROW_PLACE(function));
    if (years == 0 || years > 100)
        qe::Guard::ThrowArgumentOutOfRangeException(L"years", L"1..100", QE_THROW_PLACE(function));
    std::lock_guard<std::mutex> guard(m_lock);
    m_name = name;
    CCreationLock lock;
    std::optional<CFound> const existing = FindByName(name);
    if (existing && existing->usable)
        return;

    std::wstring const container = ContainerName(name);
    EnsureKey(container, function);
    KeyPtr key = LoadKey(container);
    if (!key)
        CertificateFail(NTE_BAD_KEYSET, function);
    std::vector<unsigned char> const der = MakeCertificate(key.get(), name, organisation, years, function);

    CStore store;
    PCCERT_CONTEXT added = nullptr;
    if (!CertAddEncodedCertificateToStore(store.Get(), kEncoding, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added))
        CertificateFail(GetLastError(), function);
    std::wstring containerText = container;
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = containerText.data();
    info.dwProvType = PROV_RSA_AES;
    info.dwFlags = CRYPT_MACHINE_KEYSET;
    info.dwKeySpec = AT_KEYEXCHANGE;
    BOOL ok = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    if (ok && !text.empty()) {
        std::vector<std::uint8_t> friendly = platform::ToUtf16LeBytes(text);
        friendly.insert(friendly.end(), {0, 0});
        CRYPT_DATA_BLOB blob{static_cast<DWORD>(friendly.size()), friendly.data()};
        ok = CertSetCertificateContextProperty(added, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
    }
    DWORD const error = GetLastError();
    CertFreeCertificateContext(added);
    if (!ok)
        CertificateFail(error, function);
    m_trace.WriteTrace(L"[Tiberan::CCertificateService::CreateCertificate] Certificate made for \"%s\"\n",
                       name.c_str());
}

std::vector<unsigned char> CCertificateService::GetCertificate(std::wstring const& name)
{
    std::optional<CFound> found = FindByName(name);
    return found ? std::move(found->der) : std::vector<unsigned char>();
}

void CCertificateService::Open(std::vector<unsigned char> const& data, std::vector<unsigned char>& plain)
{
    char const* const function = "Tiberan::CCertificateService::Decrypt";
    std::wstring name;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        name = m_name;
    }
    if (name.empty())
        qe::Guard::ThrowInvalidOperationException(L"Decrypt", L"No server certificate has been set up",
                                                  QE_THROW_PLACE(function));
    std::optional<CFound> const found = FindByName(name);
    KeyPtr key = found && found->usable ? LoadKey(found->key->container) : nullptr;
    if (!key)
        qe::Guard::ThrowInvalidOperationException(L"Decrypt", L"The server certificate or its key is missing",
                                                  QE_THROW_PLACE(function));
    unsigned char const* p = found->der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(found->der.size())));

    // Whatever fails below (the structure, the recipient, the key transport
    // or the content) gives one error, so a caller cannot tell which.
    bool ok = false;
    if (cert && data.size() <= 0x7FFFFFFF) {
        BioPtr in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
        CmsPtr cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
        STACK_OF(CMS_RecipientInfo)* recipients = cms ? CMS_get0_RecipientInfos(cms.get()) : nullptr;
        bool oaep = recipients && sk_CMS_RecipientInfo_num(recipients) > 0;
        for (int i = 0; oaep && i < sk_CMS_RecipientInfo_num(recipients); ++i)
            oaep = IsOaepSha256(sk_CMS_RecipientInfo_value(recipients, i)) ||
                   CMS_RecipientInfo_ktri_cert_cmp(sk_CMS_RecipientInfo_value(recipients, i), cert.get()) != 0;
        BioPtr out(BIO_new(BIO_s_secmem()));
        if (oaep && out && CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY) == 1) {
            char* bytes = nullptr;
            long const size = BIO_get_mem_data(out.get(), &bytes);
            plain.assign(bytes, bytes + size);
            OPENSSL_cleanse(bytes, static_cast<std::size_t>(size));
            ok = true;
        }
    }
    if (!ok) {
        m_trace.WriteTrace(qe::ITraceService::Error, "[Tiberan::CCertificateService::Decrypt] Decryption failed\n");
        CertificateFail(NTE_BAD_DATA, function);
    }
}

std::vector<unsigned char> CCertificateService::Decrypt(std::vector<unsigned char> const& data)
{
    std::vector<unsigned char> plain;
    Open(data, plain);
    return plain;
}

void CCertificateService::DecryptSecret(std::vector<unsigned char> const& data, CSecretBuffer& secret)
{
    std::vector<unsigned char> plain;
    Open(data, plain);
    bool const fits = plain.size() <= CSecretBuffer::kSize;
    if (fits) {
        std::memcpy(secret.m_data, plain.data(), plain.size());
        secret.m_used = static_cast<DWORD>(plain.size());
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!fits)
        CertificateFail(ERROR_INSUFFICIENT_BUFFER, "Tiberan::CCertificateService::DecryptSecret");
}

qe::SecureBuf<wchar_t> CCertificateService::DecryptPassword(std::vector<unsigned char> const& data)
{
    std::vector<unsigned char> plain;
    Open(data, plain);
    std::u16string units(plain.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(plain[2 * i] | (plain[2 * i + 1] << 8));
    OPENSSL_cleanse(plain.data(), plain.size());
    return qe::SecureBuf<wchar_t>(units.data(), units.size());
}

} // namespace Tiberan
