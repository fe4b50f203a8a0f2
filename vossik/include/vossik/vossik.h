#pragma once
// The certificate library's exports (libVossik.so, plain C names), and the
// library's own operations its other exports and its tests use.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/cert_context.h"
#include "platform/crypt_hash.h"
#include "platform/types.h"

extern "C" {
// The certificate bound to the product site's HTTPS endpoint; on 0 the
// caller frees it with CertFreeCertificateContext.
DWORD FindIISCertificateNew(PCCERT_CONTEXT* certificate);
// 0 after the test ran; the flag becomes 1 when the bound certificate is found.
DWORD IsCertificateInstall(DWORD* installed);
// The SSL access flags of the product's virtual directory.
DWORD SSLCheck(DWORD* flags);

// A new key and a self-issued server certificate, put into the machine's Root
// and MY stores and recorded in the server's key, then, by mode: 0 written
// to the file, 1 bound to the product site's HTTPS endpoint, 2 published in
// the directory, 3 both of the last two; another mode returns 1. Algorithm 0
// signs with sha1, 1 with sha256, 2 with sha512, any other with sha1. The
// exports without "Ex" take no directory user; those without "Alg" sign with
// sha256. The SID, when given, is a LocalAlloc block the directory step frees.
DWORD GenCertAlg(wchar_t const* issuer, wchar_t const* organisation, wchar_t const* issuerUnit,
                 wchar_t const* subjectUnit, SYSTEMTIME const* notBefore, SYSTEMTIME const* notAfter,
                 wchar_t const* file, void* sid, DWORD mode, DWORD algorithm);
DWORD GenCertExAlg(wchar_t const* user, wchar_t const* password, wchar_t const* issuer, wchar_t const* organisation,
                   wchar_t const* issuerUnit, wchar_t const* subjectUnit, SYSTEMTIME const* notBefore,
                   SYSTEMTIME const* notAfter, wchar_t const* file, void* sid, DWORD mode, DWORD algorithm);
DWORD GenerateCertificate(wchar_t const* issuer, wchar_t const* organisation, wchar_t const* issuerUnit,
                          wchar_t const* subjectUnit, SYSTEMTIME const* notBefore, SYSTEMTIME const* notAfter,
                          wchar_t const* file, void* sid, DWORD mode);
DWORD GenerateCertificateEx(wchar_t const* user, wchar_t const* password, wchar_t const* issuer,
                            wchar_t const* organisation, wchar_t const* issuerUnit, wchar_t const* subjectUnit,
                            SYSTEMTIME const* notBefore, SYSTEMTIME const* notAfter, wchar_t const* file, void* sid,
                            DWORD mode);
// The binding removed, the recorded certificate deleted from MY and Root,
// the record deleted.
DWORD UninstallCertificate();
// The certificate bound to the HTTPS endpoint published again in the
// directory as "ServerCertificate" of the server's object (the given SID's,
// else this computer account's); with none bound, the lookup's status. The
// exports without "Ex" take no directory user. The SID, when given, is a
// LocalAlloc block the export frees.
DWORD SyncCertificate(void* sid);
DWORD SyncCertificateEx(wchar_t const* user, wchar_t const* password, void* sid);
}

namespace vossik {

// Where the server's directory store is, from its "ServerConfig.xml": kind 1
// an LDS instance on the named server, 0 the domain's directory (only the
// SSL flag is read then).
struct ServerEnvironment {
    std::wstring serverName;
    std::uint32_t port = 0;
    std::uint32_t sslPort = 0;
    std::uint32_t localPort = 0;
    std::uint32_t localSslPort = 0;
    bool useSsl = false;
    std::wstring domainDn;
    std::uint32_t kind = 0;
};

// The server's install directory, "VelixServerInstallDir" of the server's
// key (an expandable value expanded); 0 or the registry's status.
DWORD GetServerInstallPath(std::wstring* directory);
// 0, 1 (S_FALSE: no install directory, no or a malformed file, a required
// element missing) or a COM status.
DWORD GetServerEnvironment(ServerEnvironment* environment);
// The DER certificate written as "ServerCertificate" of the server's object
// in the directory store: the store's user when both halves of the login are
// given, else this computer's account; the object of the given SID, else of
// this computer's account. The SID is a LocalAlloc block freed on every path.
// 0; the configuration's status; 5 when the store refuses or fails the write;
// 1 for any other failure.
DWORD CertToAD(wchar_t const* user, wchar_t const* password, void* sid, BYTE const* encoded, DWORD length);

// The product's IIS site.
inline constexpr wchar_t kProductSiteName[] = L"VantorelSite";
// A DWORD of the server's key ("SOFTWARE\\Brelmont\\Vantorel\\Server\\Security
// Server"): 1024 makes generated keys of 1024 bits instead of 2048.
inline constexpr wchar_t kKeySizeValue[] = L"CertificateKeySize";

// A new, empty key container in the machine key set under a name made of
// the UTC time; the caller frees the name with delete[].
DWORD AllocateCProvNew(HCRYPTPROV* prov, wchar_t** containerName);
// The container name for a time (day, month, year, hour, minute, second, ms).
std::wstring ContainerName(SYSTEMTIME const& time);

// The address and port fields of an IIS binding information text; none for a
// bad binding (fewer than two fields).
struct BindingFields {
    std::wstring address;
    std::wstring port;
};
std::optional<BindingFields> ParseBindingInformation(std::wstring const& text);
// The port field read as IIS reads it: its leading decimal digits, cut to 16 bits.
USHORT PortOf(std::wstring const& portField);

DWORD GetVtssAddress(std::wstring* address, USHORT* port);
DWORD DeleteBindingsFromAnotherSites();

DWORD CertToIISNew(BYTE const* encoded, DWORD length);
DWORD CertDelFromIIS();

} // namespace vossik
