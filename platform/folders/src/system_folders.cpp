#include "platform/system_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"

namespace platform {

namespace {

std::wstring WideFromUtf8(char const* text)
{
    int const size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 1) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

UINT CopyOut(std::wstring const& text, wchar_t* buffer, UINT size)
{
    if (buffer == nullptr || size <= text.size()) {
        return static_cast<UINT>(text.size() + 1);
    }
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return static_cast<UINT>(text.size());
}

UINT Folder(SystemFolder folder, wchar_t* buffer, UINT size)
{
    if (DWORD const error = EnsureSystemFolder(folder); error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    return CopyOut(SystemFolderPath(folder), buffer, size);
}

} // namespace

std::wstring ProcessUserName()
{
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found != nullptr) {
        std::wstring name = WideFromUtf8(found->pw_name);
        if (!name.empty()) {
            return name;
        }
    }
    return L"uid" + std::to_wstring(::geteuid());
}

std::wstring SystemFolderPath(SystemFolder folder)
{
    switch (folder) {
    case SystemFolder::Windows:
        return L"C:\\Windows";
    case SystemFolder::System:
        return L"C:\\Windows\\System32";
    case SystemFolder::SystemX86:
        return L"C:\\Windows\\SysWOW64";
    case SystemFolder::Fonts:
        return L"C:\\Windows\\Fonts";
    case SystemFolder::ProgramFiles:
        return L"C:\\Program Files";
    case SystemFolder::ProgramFilesX86:
        return L"C:\\Program Files (x86)";
    case SystemFolder::ProgramFilesCommon:
        return L"C:\\Program Files\\Common Files";
    case SystemFolder::ProgramFilesCommonX86:
        return L"C:\\Program Files (x86)\\Common Files";
    case SystemFolder::ProgramData:
        return L"C:\\ProgramData";
    case SystemFolder::Users:
        return L"C:\\Users";
    case SystemFolder::Public:
        return L"C:\\Users\\Public";
    case SystemFolder::PublicDocuments:
        return L"C:\\Users\\Public\\Documents";
    case SystemFolder::PublicDesktop:
        return L"C:\\Users\\Public\\Desktop";
    case SystemFolder::Profile:
        break;
    case SystemFolder::Desktop:
        return SystemFolderPath(SystemFolder::Profile) + L"\\Desktop";
    case SystemFolder::Documents:
        return SystemFolderPath(SystemFolder::Profile) + L"\\Documents";
    case SystemFolder::RoamingAppData:
        return SystemFolderPath(SystemFolder::Profile) + L"\\AppData\\Roaming";
    case SystemFolder::LocalAppData:
        return SystemFolderPath(SystemFolder::Profile) + L"\\AppData\\Local";
    }
    return L"C:\\Users\\" + ProcessUserName();
}

DWORD EnsureSystemFolder(SystemFolder folder)
{
    std::string const host = HostPathFromWindows(SystemFolderPath(folder));
    std::error_code error;
    std::filesystem::create_directories(host, error);
    if (error) {
        return Win32FromErrno(error.value());
    }
    return ERROR_SUCCESS;
}

} // namespace platform

using platform::SystemFolder;

UINT GetWindowsDirectoryW(wchar_t* buffer, UINT size) { return platform::Folder(SystemFolder::Windows, buffer, size); }

UINT GetSystemDirectoryW(wchar_t* buffer, UINT size) { return platform::Folder(SystemFolder::System, buffer, size); }
