#pragma once
// "wintrust.dll" as far as the system probes it: catalog administrator
// contexts. Whether the library has the SHA-2 form of the call
// ("CryptCATAdminAcquireContext2", of newer systems and of older ones with the
// SHA-2 update) is a setting of this process.

#include "platform/com.h"
#include "platform/types.h"

using HCATADMIN = HANDLE;

BOOL CryptCATAdminAcquireContext(HCATADMIN* catAdmin, GUID const* subsystem, DWORD flags);
// The hash algorithm: null or "SHA1" or "SHA256".
BOOL CryptCATAdminAcquireContext2(HCATADMIN* catAdmin, GUID const* subsystem, wchar_t const* hashAlgorithm,
                                  void const* strongHashPolicy, DWORD flags);
BOOL CryptCATAdminReleaseContext(HCATADMIN catAdmin, DWORD flags);

namespace platform {

// With false the library lacks "CryptCATAdminAcquireContext2", as before the
// SHA-2 update. True from the start.
void SetSha2CatalogsSupported(bool supported);

} // namespace platform
