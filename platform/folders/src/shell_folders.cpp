#include "platform/shell_folders.h"

#include <cstring>
#include <optional>

#include "platform/errors.h"
#include "platform/system_folders.h"

namespace {

using platform::SystemFolder;

constexpr std::size_t kMaxPath = 260;

struct Entry {
    int csidl;
    SystemFolder folder;
};

constexpr Entry kFolders[] = {
    {CSIDL_WINDOWS, SystemFolder::Windows},
    {CSIDL_SYSTEM, SystemFolder::System},
    {CSIDL_SYSTEMX86, SystemFolder::SystemX86},
    {CSIDL_FONTS, SystemFolder::Fonts},
    {CSIDL_PROGRAM_FILES, SystemFolder::ProgramFiles},
    {CSIDL_PROGRAM_FILESX86, SystemFolder::ProgramFilesX86},
    {CSIDL_PROGRAM_FILES_COMMON, SystemFolder::ProgramFilesCommon},
    {CSIDL_PROGRAM_FILES_COMMONX86, SystemFolder::ProgramFilesCommonX86},
    {CSIDL_COMMON_APPDATA, SystemFolder::ProgramData},
    {CSIDL_COMMON_DOCUMENTS, SystemFolder::PublicDocuments},
    {CSIDL_COMMON_DESKTOPDIRECTORY, SystemFolder::PublicDesktop},
    {CSIDL_PROFILE, SystemFolder::Profile},
    {CSIDL_DESKTOPDIRECTORY, SystemFolder::Desktop},
    {CSIDL_PERSONAL, SystemFolder::Documents},
    {CSIDL_APPDATA, SystemFolder::RoamingAppData},
    {CSIDL_LOCAL_APPDATA, SystemFolder::LocalAppData},
};

std::optional<SystemFolder> ByCsidl(int csidl)
{
    for (Entry const& e : kFolders) {
        if (e.csidl == csidl) {
            return e.folder;
        }
    }
    return std::nullopt;
}

} // namespace

HRESULT SHGetFolderPathW(void* /*hwnd*/, int csidl, HANDLE /*token*/, DWORD flags, wchar_t* path)
{
    if (path == nullptr || (flags != SHGFP_TYPE_CURRENT && flags != SHGFP_TYPE_DEFAULT)) {
        return E_INVALIDARG;
    }
    std::optional<SystemFolder> const folder = ByCsidl(csidl & ~CSIDL_FLAG_MASK);
    if (!folder) {
        return E_INVALIDARG;
    }
    if (DWORD const error = platform::EnsureSystemFolder(*folder); error != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(error);
    }
    std::wstring const text = platform::SystemFolderPath(*folder);
    if (text.size() >= kMaxPath) {
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return S_OK;
}
