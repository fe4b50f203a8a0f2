// The library's three entries, over the one extension of the process.

#include "extension.h"

namespace {

peltro::CExtension& Extension()
{
    static peltro::CExtension extension;
    return extension;
}

} // namespace

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) { return Extension().GetExtensionVersion(pVer); }

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) { return Extension().HttpExtensionProc(pECB); }

extern "C" BOOL TerminateExtension(DWORD dwFlags) { return Extension().TerminateExtension(dwFlags); }
