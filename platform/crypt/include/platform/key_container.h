#pragma once
// Key containers: named RSA key pairs kept on disk, reached through
// CryptAcquireContextW/CryptReleaseContext (platform/crypt_hash.h) with a
// container name and without CRYPT_VERIFYCONTEXT.
//
// Layout, the same for every process of the machine:
// - the machine key set (CRYPT_MACHINE_KEYSET) is the folder
//   C:\ProgramData\Microsoft\Crypto\RSA\MachineKeys below the machine root, the
//   user's key set C:\Users\Default\AppData\Roaming\Microsoft\Crypto\RSA;
// - one file (mode 0600) per container: empty while the container holds no
//   key, else the key's unencrypted PKCS#8 PrivateKeyInfo in DER;
// - the file is named as the container when the name is made of letters,
//   digits, blanks, '-', '_' and '.' (not leading) only; any other name (one
//   holding ':' for instance) is stored under "h-" and the lower-case hex
//   SHA-256 of its UTF-8 bytes, so that no name can reach another folder.
//
// Provider types PROV_RSA_FULL and PROV_RSA_AES share the containers.
// CRYPT_NEWKEYSET on an existing name fails with NTE_EXISTS (the file is made
// with O_EXCL, so two processes cannot both make it); opening a missing
// container (flags 0) or deleting one fails with NTE_BAD_KEYSET.
// CRYPT_DELETEKEYSET removes the file and sets the handle to 0.

#include <optional>
#include <string>
#include <vector>

#include "platform/cert_context.h"
#include "platform/crypt_hash.h"
#include "platform/types.h"

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;

inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;

inline constexpr char const szOID_RSA_RSA[] = "1.2.840.113549.1.1.1";

// Makes a new RSA key in the container, replacing the one it held. The key
// size is in the upper 16 bits of the flags (2048 when 0, 512..16384).
BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
// The container's key, when it holds one (NTE_NO_KEY otherwise).
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);
// The public key of the container as a CERT_PUBLIC_KEY_INFO laid out in the
// caller's buffer (its blobs point into it); a null buffer asks for the size,
// a small one fails with ERROR_MORE_DATA and the size.
BOOL CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD keySpec, DWORD encoding, CERT_PUBLIC_KEY_INFO* info,
                              DWORD* size);

namespace platform {

// The host path of a container's file (whether or not it exists).
std::string KeyContainerPath(std::wstring const& name, bool machine);
// The container's key as PKCS#8 DER; none when the container is missing or
// empty. For the programs that serve a certificate whose key lives there.
std::optional<std::vector<BYTE>> KeyContainerPrivateKey(std::wstring const& name, bool machine);

} // namespace platform
