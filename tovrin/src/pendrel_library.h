#pragma once
// What the jobs of components and patches share: the installer main library
// of the local cache, and the error a job stores for an exception of no
// known kind. Private to the agent's sources.

#include <exception>
#include <string>

#include "platform/errors.h"
#include "platform/format.h"
#include "tovrin/pendrel_exports.h"
#include "vtbase/error_text.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/versions.h"

namespace Tovrin {

inline constexpr DWORD kUnexpectedJobError = 0x8000FFFF;

// "Pendrel.dll" of the local cache. Never a bare name: the loader would take
// a library of that name from wherever its search finds one.
inline std::wstring CachedPendrel(wchar_t const* function)
{
    std::wstring const folder = GetLocalCacheFolder();
    if (folder.empty())
        VtBase::ThrowError(0xE6000002, L"" __FILE__, __LINE__, function, kPendrelFileName,
                           platform::FormatW(L"0x%08X (%u)", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND).c_str(),
                           VtBase::CErrorText(ERROR_PATH_NOT_FOUND).Text().c_str());
    return VtBase::JoinPath(folder.c_str(), kPendrelFileName, L'\\');
}

inline std::exception_ptr UnexpectedJobError(wchar_t const* function, int line)
{
    CVtInstError error(L"" __FILE__, line, function, kUnexpectedJobError);
    error.SetValue(L"Description", VtBase::CErrorText(kUnexpectedJobError).Text());
    return std::make_exception_ptr(error);
}

} // namespace Tovrin
