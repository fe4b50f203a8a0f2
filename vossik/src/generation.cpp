// The generation exports: a new key, the signed certificate, the stores and
// the registry, then the file or the HTTPS binding as the mode asks.

#include <memory>
#include <string>
#include <vector>

#include "cert_fields.h"
#include "encoding_type.h"
#include "ko/strings.h"
#include "library.h"
#include "platform/access_rights.h"
#include "platform/cert_encode.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/registry.h"
#include "vossik/vossik.h"

namespace vossik {

namespace {

// Exportable; the modulus length in the upper 16 bits. Clients with
// OpenSSL's default settings refuse a 1024-bit key ("EE certificate key too
// weak") even once they trust the certificate, so 2048 bits are the default.
constexpr DWORD kKeyFlags = 0x08000001;
constexpr DWORD kSmallKeyFlags = 0x04000001;

std::wstring AlgorithmText(DWORD algorithm)
{
    switch (algorithm) {
    case 0:
        return L"RsaSha1, alg oid = 1.2.840.113549.1.1.5";
    case 1:
        return L"RsaSha256, alg oid = 1.2.840.113549.1.1.11";
    case 2:
        return L"RsaSha512, alg oid = 1.2.840.113549.1.1.13";
    default:
        return L"unknown algorithm";
    }
}

// The key's size: 2048 bits, or 1024 when the server's key asks for it (for
// agents that cannot take more).
DWORD KeyFlags()
{
    DWORD bits = 0, size = sizeof bits, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key) != 0)
        return kKeyFlags;
    LSTATUS const status = RegQueryValueExW(key, kKeySizeValue, nullptr, &type, reinterpret_cast<BYTE*>(&bits), &size);
    RegCloseKey(key);
    return status == 0 && type == REG_DWORD && size == sizeof bits && bits == 1024 ? kSmallKeyFlags : kKeyFlags;
}

DWORD SaveCert(wchar_t const* path, std::vector<BYTE> const& encoded)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError();
    DWORD written = 0;
    DWORD status = 0;
    if (!WriteFile(file, encoded.data(), static_cast<DWORD>(encoded.size()), &written, nullptr))
        status = GetLastError();
    if (!CloseHandle(file) && status == 0)
        status = GetLastError();
    return status;
}

struct LocalFreer {
    void operator()(void* block) const noexcept { LocalFree(block); }
};

// COM for the length of one export call.
class ComScope {
public:
    ComScope() { CoInitialize(nullptr); }
    ~ComScope() { CoUninitialize(); }
    ComScope(ComScope const&) = delete;
    ComScope& operator=(ComScope const&) = delete;
};

DWORD Sign(HCRYPTPROV prov, CertFields const& fields, std::vector<BYTE>* encoded)
{
    DWORD size = 0;
    if (!CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEncoding, X509_CERT_TO_BE_SIGNED, &fields.info,
                                       &fields.info.SignatureAlgorithm, nullptr, nullptr, &size))
        return GetLastError();
    encoded->resize(size);
    if (!CryptSignAndEncodeCertificate(prov, AT_KEYEXCHANGE, kEncoding, X509_CERT_TO_BE_SIGNED, &fields.info,
                                       &fields.info.SignatureAlgorithm, nullptr, encoded->data(), &size))
        return GetLastError();
    encoded->resize(size);
    return 0;
}

} // namespace

DWORD GenerateCertificateImpl(wchar_t const* user, wchar_t const* password, wchar_t const* issuer,
                              wchar_t const* organisation, wchar_t const* issuerUnit, wchar_t const* subjectUnit,
                              SYSTEMTIME const* notBefore, SYSTEMTIME const* notAfter, wchar_t const* file, void* sid,
                              DWORD mode, DWORD algorithm)
{
    // The SID is the directory step's to free; every other way out frees it
    // here, so a file or a binding alone leaks none.
    std::unique_ptr<void, LocalFreer> ownedSid(sid);
    ComScope com;
    std::wstring const algorithmText = AlgorithmText(algorithm);
    Trace().Trace(kInfo, L"GenerateCertificateImpl IN, algorithm = %s", algorithmText.c_str());
    if (mode > 3)
        return 1;

    HCRYPTPROV prov = 0;
    wchar_t* rawName = nullptr;
    DWORD status = AllocateCProvNew(&prov, &rawName);
    std::unique_ptr<wchar_t[]> containerName(rawName);
    if (status != 0) {
        Trace().Trace(kWarning, L"GenerateCertificateImpl AllocateCProvNew = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"GenerateCertificateImpl AllocateCProvNew = OK");
    struct Release {
        HCRYPTPROV prov;
        ~Release() { CryptReleaseContext(prov, 0); }
    } release{prov};

    HCRYPTKEY key = 0;
    if (!CryptGenKey(prov, AT_KEYEXCHANGE, KeyFlags(), &key)) {
        status = GetLastError();
        Trace().Trace(kWarning, L"GenerateCertificateImpl GenerateKey = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"GenerateCertificateImpl GenerateKey = OK");

    std::wstring const issuerName = strupper(std::wstring(issuer ? issuer : L""));
    CertFields fields;
    status = PrepareCertInfoDataNew(prov, key, &fields, notBefore, notAfter, organisation, issuerName.c_str(),
                                    issuerUnit, subjectUnit, algorithm);
    CryptDestroyKey(key);
    if (status != 0) {
        Trace().Trace(kWarning, L"GenerateCertificateImpl PrepareCertInfoDataNew = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"GenerateCertificateImpl PrepareCertInfoDataNew = OK");

    std::vector<BYTE> encoded;
    if ((status = Sign(prov, fields, &encoded)) != 0)
        return status;

    status = CertToStore(prov, static_cast<DWORD>(encoded.size()), encoded.data(), containerName.get());
    if (status != 0) {
        Trace().Trace(kWarning, L"GenerateCertificateImpl CertToStore = 0x%X", status);
        return status;
    }
    Trace().Trace(kInfo, L"GenerateCertificateImpl CertToStore = OK");

    // The record of the newest certificate; the chain goes on without it.
    CertToRegistry(fields.info);

    if (mode == 0) {
        status = SaveCert(file, encoded);
        if (status != 0) {
            Trace().Trace(kWarning, L"GenerateCertificateImpl SaveCert = 0x%X", status);
            return status;
        }
        Trace().Trace(kInfo, L"GenerateCertificateImpl SaveCert = OK");
        return 0;
    }
    if (mode == 1 || mode == 3) {
        status = CertToIISNew(encoded.data(), static_cast<DWORD>(encoded.size()));
        if (status != 0) {
            Trace().Trace(kWarning, L"GenerateCertificateImpl CertToIISNew = 0x%X", status);
            return status;
        }
        Trace().Trace(kInfo, L"GenerateCertificateImpl CertToIISNew = OK");
        if (mode == 1)
            return 0;
    }
    status = CertToAD(user, password, ownedSid.release(), encoded.data(), static_cast<DWORD>(encoded.size()));
    if (status != 0)
        Trace().Trace(kWarning, L"GenerateCertificateImpl CertToAD = 0x%X", status);
    else
        Trace().Trace(kInfo, L"GenerateCertificateImpl CertToAD = OK");
    return status;
}

} // namespace vossik

DWORD GenCertAlg(wchar_t const* issuer, wchar_t const* organisation, wchar_t const* issuerUnit,
                 wchar_t const* subjectUnit, SYSTEMTIME const* notBefore, SYSTEMTIME const* notAfter,
                 wchar_t const* file, void* sid, DWORD mode, DWORD algorithm)
{
    return vossik::GenerateCertificateImpl(nullptr, nullptr, issuer, organisation, issuerUnit, subjectUnit, notBefore,
                                           notAfter, file, sid, mode, algorithm);
}

DWORD GenCertExAlg(wchar_t const* user, wchar_t const* password, wchar_t const* issuer, wchar_t const* organisation,
                   wchar_t const* issuerUnit, wchar_t const* subjectUnit, SYSTEMTIME const* notBefore,
                   SYSTEMTIME const* notAfter, wchar_t const* file, void* sid, DWORD mode, DWORD algorithm)
{
    return vossik::GenerateCertificateImpl(user, password, issuer, organisation, issuerUnit, subjectUnit, notBefore,
                                           notAfter, file, sid, mode, algorithm);
}

DWORD GenerateCertificate(wchar_t const* issuer, wchar_t const* organisation, wchar_t const* issuerUnit,
                          wchar_t const* subjectUnit, SYSTEMTIME const* notBefore, SYSTEMTIME const* notAfter,
                          wchar_t const* file, void* sid, DWORD mode)
{
    return vossik::GenerateCertificateImpl(nullptr, nullptr, issuer, organisation, issuerUnit, subjectUnit, notBefore,
                                           notAfter, file, sid, mode, 1);
}

DWORD GenerateCertificateEx(wchar_t const* user, wchar_t const* password, wchar_t const* issuer,
                            wchar_t const* organisation, wchar_t const* issuerUnit, wchar_t const* subjectUnit,
                            SYSTEMTIME const* notBefore, SYSTEMTIME const* notAfter, wchar_t const* file, void* sid,
                            DWORD mode)
{
    return vossik::GenerateCertificateImpl(user, password, issuer, organisation, issuerUnit, subjectUnit, notBefore,
                                           notAfter, file, sid, mode, 1);
}
