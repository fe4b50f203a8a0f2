#include "platform/shell_folders.h"

#include <cstring>
#include <optional>

#include "platform/errors.h"
#include "platform/system_folders.h"
#include "platform/task_memory.h"

namespace {

using platform::SystemFolder;

constexpr std::size_t kMaxPath = 260;

struct Entry {
    int csidl;
    KNOWNFOLDERID id;
    SystemFolder folder;
};

constexpr Entry kFolders[] = {
    {CSIDL_WINDOWS, FOLDERID_Windows, SystemFolder::Windows},
    {CSIDL_SYSTEM, FOLDERID_System, SystemFolder::System},
    {CSIDL_SYSTEMX86, FOLDERID_SystemX86, SystemFolder::SystemX86},
    {CSIDL_FONTS, FOLDERID_Fonts, SystemFolder::Fonts},
    {CSIDL_PROGRAM_FILES, FOLDERID_ProgramFiles, SystemFolder::ProgramFiles},
    {CSIDL_PROGRAM_FILESX86, FOLDERID_ProgramFilesX86, SystemFolder::ProgramFilesX86},
    {CSIDL_PROGRAM_FILES_COMMON, FOLDERID_ProgramFilesCommon, SystemFolder::ProgramFilesCommon},
    {CSIDL_PROGRAM_FILES_COMMONX86, FOLDERID_ProgramFilesCommonX86, SystemFolder::ProgramFilesCommonX86},
    {CSIDL_COMMON_APPDATA, FOLDERID_ProgramData, SystemFolder::ProgramData},
    {-1, FOLDERID_UserProfiles, SystemFolder::Users},
    {-1, FOLDERID_Public, SystemFolder::Public},
    {CSIDL_COMMON_DOCUMENTS, FOLDERID_PublicDocuments, SystemFolder::PublicDocuments},
    {CSIDL_COMMON_DESKTOPDIRECTORY, FOLDERID_PublicDesktop, SystemFolder::PublicDesktop},
    {CSIDL_PROFILE, FOLDERID_Profile, SystemFolder::Profile},
    {CSIDL_DESKTOPDIRECTORY, FOLDERID_Desktop, SystemFolder::Desktop},
    {CSIDL_PERSONAL, FOLDERID_Documents, SystemFolder::Documents},
    {CSIDL_APPDATA, FOLDERID_RoamingAppData, SystemFolder::RoamingAppData},
    {CSIDL_LOCAL_APPDATA, FOLDERID_LocalAppData, SystemFolder::LocalAppData},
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

std::optional<SystemFolder> ById(KNOWNFOLDERID const& id)
{
    for (Entry const& e : kFolders) {
        if (e.id == id) {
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

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD /*flags*/, HANDLE /*token*/, wchar_t** path)
{
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    *path = nullptr;
    std::optional<SystemFolder> const folder = ById(id);
    if (!folder) {
        return E_INVALIDARG;
    }
    if (DWORD const error = platform::EnsureSystemFolder(*folder); error != ERROR_SUCCESS) {
        return HRESULT_FROM_WIN32(error);
    }
    std::wstring const text = platform::SystemFolderPath(*folder);
    auto* block = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (block == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *path = block;
    return S_OK;
}
