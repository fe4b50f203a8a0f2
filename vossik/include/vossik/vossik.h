#pragma once
// The certificate library's exports (libVossik.so, plain C names), and the
// library's own operations its other exports and its tests use.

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
}

namespace vossik {

// The product's IIS site.
inline constexpr wchar_t kProductSiteName[] = L"VantorelSite";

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
