#include "default_certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "platform/computer_name.h"
#include "platform/machine_root.h"

namespace servicehost {

namespace {

namespace fs = std::filesystem;

constexpr long kValidDays = 365;

template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* object) const { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;

std::string ComputerName()
{
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || size == 0) {
        return "localhost";
    }
    return std::string(name, size);
}

void AddExtension(X509* certificate, int nid, char const* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr || X509_add_ext(certificate, extension, -1) != 1) {
        X509_EXTENSION_free(extension);
        throw std::runtime_error("a certificate extension cannot be added");
    }
    X509_EXTENSION_free(extension);
}

// Writes through a file made with the given mode, then renames it into place,
// so that a reader never sees half a file.
template <typename Write>
void WriteFile(fs::path const& path, mode_t mode, Write&& write)
{
    fs::path const aside = path.string() + ".part";
    int const fd = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + aside.string());
    }
    FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        close(fd);
        throw std::runtime_error("cannot write " + aside.string());
    }
    bool const written = write(file);
    if (std::fclose(file) != 0 || !written) {
        throw std::runtime_error("cannot write " + aside.string());
    }
    fs::rename(aside, path);
}

void MakePair(fs::path const& certificatePath, fs::path const& keyPath)
{
    Key key(EVP_RSA_gen(2048));
    Certificate certificate(X509_new());
    if (!key || !certificate) {
        throw std::runtime_error("no key or certificate object");
    }
    std::string const name = ComputerName();
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        throw std::runtime_error("no random serial number");
    }
    serial[0] &= 0x7F; // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool const built = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) &&
                       X509_set_version(certificate.get(), 2) == 1 &&
                       X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr &&
                       X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidDays * 24 * 3600) != nullptr &&
                       X509_set_pubkey(certificate.get(), key.get()) == 1;
    BN_free(number);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    if (!built ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(name.c_str()),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(certificate.get(), subject) != 1) {
        throw std::runtime_error("the certificate cannot be filled in");
    }
    AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
    AddExtension(certificate.get(), NID_subject_alt_name,
                 ("DNS:" + name + ",DNS:localhost,IP:127.0.0.1,IP:::1").c_str());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("the certificate cannot be signed");
    }
    WriteFile(keyPath, 0600, [&](FILE* file) {
        return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    WriteFile(certificatePath, 0644, [&](FILE* file) { return PEM_write_X509(file, certificate.get()) == 1; });
}

} // namespace

CertificateFiles DefaultCertificate()
{
    fs::path const dir = fs::path(platform::MachineRoot()) / "servicehost";
    fs::path const certificate = dir / "server.crt";
    fs::path const key = dir / "server.key";
    if (!fs::exists(certificate) || !fs::exists(key)) {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error) {
            throw std::runtime_error("cannot make " + dir.string());
        }
        MakePair(certificate, key);
    }
    return {certificate.string(), key.string()};
}

} // namespace servicehost
