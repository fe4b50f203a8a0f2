#include "tiberan/file_system_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"
#include "platform/module.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Tiberan {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::string TablePath() { return platform::MachineRoot() + "/file-security.txt"; }

std::string FileSystemToUtf8(std::wstring const& text) { return as_string(text, CP_UTF8); }

std::wstring FileSystemFromUtf8(std::string const& text) { return as_wstring(text, CP_UTF8); }

std::vector<CFileSystemService::CGrant> ParseTable(std::istream& in)
{
    std::vector<CFileSystemService::CGrant> grants;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string path, sid, mask, inheritance;
        if (!std::getline(fields, path, '\t') || !std::getline(fields, sid, '\t') ||
            !std::getline(fields, mask, '\t') || !std::getline(fields, inheritance))
            continue;
        CFileSystemService::CGrant grant;
        grant.m_path = FileSystemFromUtf8(path);
        grant.m_sid = FileSystemFromUtf8(sid);
        grant.m_accessMask = static_cast<DWORD>(std::strtoul(mask.c_str(), nullptr, 16));
        grant.m_inheritance = static_cast<DWORD>(std::strtoul(inheritance.c_str(), nullptr, 16));
        grants.push_back(std::move(grant));
    }
    return grants;
}

// The table is shared by every process of the machine: changed under an
// exclusive lock and replaced whole by a rename, so readers see either table.
class CTableLock {
public:
    CTableLock() : m_fd(::open((TablePath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX) != 0)
            qe::Guard::ThrowSystemException(static_cast<int>(ERROR_ACCESS_DENIED),
                                            QE_THROW_PLACE("Tiberan::CFileSystemService::GrantAccess"));
    }
    ~CTableLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CTableLock(CTableLock const&) = delete;
    CTableLock& operator=(CTableLock const&) = delete;

private:
    int m_fd;
};

[[noreturn]] void ThrowLastError(char const* function)
{
    qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE(function));
}

} // namespace

CFileSystemService::CFileSystemService() = default;
CFileSystemService::~CFileSystemService() = default;

bool CFileSystemService::Exists(std::wstring const& path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool CFileSystemService::IsDirectory(std::wstring const& path)
{
    DWORD const attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void CFileSystemService::CreateDirectory(std::wstring const& path)
{
    if (path.empty())
        qe::Guard::ThrowArgumentException(L"path", QE_THROW_PLACE("Tiberan::CFileSystemService::CreateDirectory"));
    // Each level in turn; the levels that exist already are passed by.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && !IsSeparator(path[i]))
            continue;
        std::wstring const level = path.substr(0, i);
        if (level.back() == L':' || (level.size() <= 2 && IsSeparator(level[0])))
            continue;
        if (CreateDirectoryW(level.c_str(), nullptr))
            continue;
        DWORD const error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS && IsDirectory(level))
            continue;
        // A UNC server and share are no folders to make.
        if (IsSeparator(path[0]) && path.size() > 1 && IsSeparator(path[1]) && i < path.size() &&
            std::count_if(level.begin(), level.end(), IsSeparator) <= 3)
            continue;
        qe::Guard::ThrowSystemException(static_cast<int>(error),
                                        QE_THROW_PLACE("Tiberan::CFileSystemService::CreateDirectory"));
    }
}

void CFileSystemService::GrantAccess(std::wstring const& path, qe::CSid const& account, DWORD accessMask,
                                     DWORD inheritance)
{
    char const* const function = "Tiberan::CFileSystemService::GrantAccess";
    std::wstring const sid = account.toString();
    if (sid.empty())
        qe::Guard::ThrowArgumentException(L"account", QE_THROW_PLACE(function));
    std::string const host = platform::HostPathFromWindows(path);
    std::wstring const canonical = host.empty() ? std::wstring() : platform::WindowsPathFromHost(host);
    bool const control = std::any_of(canonical.begin(), canonical.end(), [](wchar_t c) { return c < 0x20; });
    if (canonical.empty() || control) {
        SetLastError(ERROR_INVALID_NAME);
        ThrowLastError(function);
    }
    if (!Exists(canonical))
        ThrowLastError(function);

    CTableLock lock;
    std::vector<CGrant> grants = ReadGrants();
    bool merged = false;
    for (CGrant& grant : grants)
        if (grant.m_path == canonical && grant.m_sid == sid && grant.m_inheritance == inheritance) {
            grant.m_accessMask |= accessMask;
            merged = true;
        }
    if (!merged)
        grants.push_back({canonical, sid, accessMask, inheritance});

    std::string const table = TablePath();
    std::string const temporary = table + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        for (CGrant const& grant : grants) {
            char numbers[32];
            std::snprintf(numbers, sizeof numbers, "\t%08X\t%X\n", grant.m_accessMask, grant.m_inheritance);
            out << FileSystemToUtf8(grant.m_path) << '\t' << FileSystemToUtf8(grant.m_sid) << numbers;
        }
        out.flush();
        if (!out) {
            SetLastError(ERROR_WRITE_FAULT);
            ThrowLastError(function);
        }
    }
    if (std::rename(temporary.c_str(), table.c_str()) != 0) {
        SetLastError(ERROR_WRITE_FAULT);
        ThrowLastError(function);
    }
}

std::vector<CFileSystemService::CGrant> CFileSystemService::ReadGrants()
{
    std::ifstream in(TablePath(), std::ios::binary);
    return ParseTable(in);
}

std::pair<std::wstring, std::wstring> CFileSystemService::SplitPath(std::wstring const& path)
{
    std::size_t cut = path.find_last_of(L"\\/");
    cut = cut == std::wstring::npos ? 0 : cut + 1;
    // "C:name" is the name on the bare drive.
    if (cut == 0 && path.size() >= 2 && path[1] == L':')
        cut = 2;
    std::pair<std::wstring, std::wstring> parts(path.substr(0, cut), path.substr(cut));
    if (parts.second == L"." || parts.second == L"..")
        qe::Guard::ThrowArgumentException(L"path", L"The path names no file",
                                          QE_THROW_PLACE("Tiberan::CFileSystemService::SplitPath"));
    return parts;
}

std::wstring CFileSystemService::CombinePath(std::wstring const& directory, std::wstring const& name)
{
    if (directory.empty() || IsSeparator(directory.back()))
        return directory + name;
    return directory + L"\\" + name;
}

std::wstring CFileSystemService::GetBaseDirectory()
{
    HMODULE module = nullptr;
    static char const anchor = 0;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<wchar_t const*>(&anchor), &module))
        ThrowLastError("Tiberan::CFileSystemService::GetBaseDirectory");
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        DWORD const length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            ThrowLastError("Tiberan::CFileSystemService::GetBaseDirectory");
        if (length < buffer.size()) {
            std::wstring file(buffer.data(), length);
            std::size_t const cut = file.find_last_of(L"\\/");
            return cut == std::wstring::npos ? std::wstring() : file.substr(0, cut);
        }
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace Tiberan
