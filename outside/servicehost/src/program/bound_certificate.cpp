#include "bound_certificate.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/cert_store.h"
#include "platform/httpapi.h"
#include "platform/key_container.h"

namespace servicehost {

namespace {

std::optional<SOCKADDR_IN> Endpoint(std::string const& address, std::uint16_t port)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return std::nullopt;
    SOCKADDR_IN in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, &parsed, sizeof parsed);
    return in;
}

std::string IdOf(platform::SslBinding const& binding)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string id(binding.storeName.begin(), binding.storeName.end());
    id += ':';
    for (BYTE b : binding.hash) {
        id += digits[b >> 4];
        id += digits[b & 15];
    }
    return id;
}

std::string Narrow(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text)
        out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    return out;
}

std::string HashOf(platform::SslBinding const& binding)
{
    return IdOf(binding).substr(binding.storeName.size() + 1);
}

// Throws, naming the binding and where its pieces were looked for, when any
// piece is missing.
w3svc::TlsIdentity Load(platform::SslBinding const& binding, std::string const& endpoint)
{
    std::string const store = Narrow(binding.storeName);
    std::string const where = "the certificate bound to " + endpoint + " (" + IdOf(binding) + ")";
    std::string const entry =
        "HKLM\\SOFTWARE\\Microsoft\\SystemCertificates\\" + store + "\\Certificates\\" + HashOf(binding);
    HCERTSTORE certStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG |
                                             CERT_STORE_READONLY_FLAG,
                                         binding.storeName.c_str());
    if (!certStore)
        throw std::runtime_error(where + " cannot be loaded: the local machine has no store " + store);
    std::vector<BYTE> hash = binding.hash;
    CRYPT_HASH_BLOB wanted{static_cast<DWORD>(hash.size()), hash.data()};
    PCCERT_CONTEXT cert = CertFindCertificateInStore(certStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SHA1_HASH, &wanted, nullptr);
    CertCloseStore(certStore, 0);
    if (!cert)
        throw std::runtime_error(where + " cannot be loaded: " + entry + " holds no certificate");
    std::unique_ptr<CERT_CONTEXT const, BOOL (*)(PCCERT_CONTEXT)> owned(cert, &CertFreeCertificateContext);
    DWORD size = 0;
    std::vector<std::uint64_t> buffer;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        buffer.resize(size / 8 + 1);
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
            buffer.clear();
    }
    if (buffer.empty())
        throw std::runtime_error(where + " cannot be loaded: " + entry + " names no key container");
    auto const* info = reinterpret_cast<CRYPT_KEY_PROV_INFO const*>(buffer.data());
    bool const machine = (info->dwFlags & CRYPT_MACHINE_KEYSET) != 0;
    std::wstring const container = info->pwszContainerName ? info->pwszContainerName : L"";
    auto key = platform::KeyContainerPrivateKey(container, machine);
    if (!key)
        throw std::runtime_error(where + " cannot be loaded: its key container " + Narrow(container) + " (" +
                                 platform::KeyContainerPath(container, machine) + ") holds no key");
    w3svc::TlsIdentity identity{IdOf(binding),
                                std::vector<unsigned char>(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded),
                                std::move(*key)};
    // OpenSSL refuses a sha1 signature above level 0 unless the certificate
    // signed itself; the product's certificates may be signed so (their
    // issuer name differing from the subject).
    char const* signature = cert->pCertInfo->SignatureAlgorithm.pszObjId;
    if (signature && std::strcmp(signature, "1.2.840.113549.1.1.5") == 0) {
        identity.securityLevel = 0;
        std::fprintf(stderr,
                     "servicehost: the certificate bound as %s is signed with sha1: it is served at security level 0\n",
                     identity.id.c_str());
    }
    return identity;
}

} // namespace

std::optional<w3svc::TlsIdentity> BoundCertificate(std::string const& address, std::uint16_t port)
{
    std::optional<platform::SslBinding> binding;
    std::string endpoint = address + ":" + std::to_string(port);
    if (auto const exact = Endpoint(address, port))
        binding = platform::FindSslBinding(*exact);
    if (!binding) {
        binding = platform::FindSslBinding(*Endpoint("0.0.0.0", port));
        endpoint = "0.0.0.0:" + std::to_string(port);
    }
    if (!binding)
        return std::nullopt;
    // The store and the key are read again only when the binding changes.
    static std::mutex lock;
    static std::optional<w3svc::TlsIdentity> last;
    std::string const id = IdOf(*binding);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (last && last->id == id)
            return last;
    }
    // A failure is not kept: the next connection looks again.
    w3svc::TlsIdentity identity = Load(*binding, endpoint);
    std::lock_guard<std::mutex> guard(lock);
    last = identity;
    return identity;
}

} // namespace servicehost
