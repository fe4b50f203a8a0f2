#include "vtinstalllib/fs_utils.h"

#include <string>
#include <vector>

#include "platform/binary_resource.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/file_security.h"
#include "platform/find_file.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "vtbase/paths.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/lib_trace.h"
#include "vtinstalllib/marker_events.h"

namespace {

bool ScheduleDeletion(std::wstring const& path) { return MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT); }

bool IsDots(wchar_t const* name) { return name[0] == L'.' && (!name[1] || (name[1] == L'.' && !name[2])); }

// Closes a listing however the walk ends.
class Listing {
public:
    Listing(std::wstring const& folder, WIN32_FIND_DATAW& data)
        : m_handle(FindFirstFileW(VtBase::JoinPath(folder.c_str(), L"*.*", L'\\').c_str(), &data))
    {
    }
    ~Listing()
    {
        if (Valid())
            FindClose(m_handle);
    }
    Listing(Listing const&) = delete;
    Listing& operator=(Listing const&) = delete;
    bool Valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    bool Next(WIN32_FIND_DATAW& data) { return FindNextFileW(m_handle, &data) != FALSE; }

private:
    HANDLE m_handle;
};

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

} // namespace

bool ClearReadOnly(wchar_t const* path)
{
    VtInstallLib::CLibScopeLine scope(L"ClearReadOnly");
    scope.Params() << (path ? path : L"");
    DWORD const attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
        return false;
    SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
    scope.Params() << L" File is RO ";
    return true;
}

DWORD GuaranteedDeleteFile(wchar_t const* path)
{
    VtInstallLib::CLibScopeLine scope(L"GuaranteedDeleteFile");
    scope.Params() << (path ? path : L"");
    ClearReadOnly(path);
    if (DeleteFileW(path))
        return 0;
    scope.Params() << L" DeleteFile: " << GetLastError();
    if (MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return 0;
    DWORD const code = GetLastError();
    scope.Params() << L" MoveFileEx: " << code;
    return code;
}

DWORD DeleteDirectoryTree(wchar_t const* folder, bool atReboot)
{
    ClibFuncTraceContext context(L"DeleteDirectoryTree", L"" __FILE__, __LINE__);
    std::wstring const root = folder ? folder : L"";
    context.Trace(VtBase::TraceInformation, L"%s", root.c_str());
    WIN32_FIND_DATAW data{};
    DWORD recorded = 0;
    {
        Listing listing(root, data);
        if (!listing.Valid())
            return GetLastError();
        do {
            if (IsDots(data.cFileName))
                continue;
            std::wstring const item = VtBase::JoinPath(root.c_str(), data.cFileName, L'\\');
            bool const isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (IsLink(data.dwFileAttributes)) {
                // The link goes, never what it points to.
                if (atReboot)
                    ScheduleDeletion(item);
                else if (!(isFolder ? RemoveDirectoryW(item.c_str()) : DeleteFileW(item.c_str())))
                    ScheduleDeletion(item);
            } else if (isFolder) {
                DWORD const code = DeleteDirectoryTree(item.c_str(), atReboot);
                if (code)
                    return code;
            } else if (atReboot) {
                ScheduleDeletion(item);
            } else {
                GuaranteedDeleteFile(item.c_str());
            }
        } while (listing.Next(data));
    }
    if (atReboot) {
        if (!ScheduleDeletion(root))
            recorded = GetLastError();
    } else if (!RemoveDirectoryW(root.c_str())) {
        recorded = GetLastError();
        ScheduleDeletion(root);
    }
    context.Trace(VtBase::TraceInformation, L"%u", recorded);
    return 0;
}

DWORD CreateFolderTree(wchar_t const* folder, bool atReboot)
{
    std::wstring path = folder ? folder : L"";
    if (path.size() < 2 || path[1] != L':')
        return ERROR_INVALID_PARAMETER;
    if (path.back() != L'\\')
        path.push_back(L'\\');
    for (std::size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
        std::wstring const part = path.substr(0, at);
        if (CreateDirectoryW(part.c_str(), nullptr)) {
            if (atReboot && !ScheduleDeletion(part))
                VtInstallLib::TraceLine(VtBase::TraceWarning, L"MoveFileEx(%s) error %d)", part.c_str(),
                                        static_cast<int>(GetLastError()));
            continue;
        }
        DWORD const code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS)
            return code;
    }
    return 0;
}

DWORD CopyDirectoryTree(wchar_t const* source, wchar_t const* destination, bool createDestination, bool atReboot)
{
    ClibFuncTraceContext context(L"CopyDirectoryTree", L"" __FILE__, __LINE__);
    std::wstring const from = source ? source : L"";
    std::wstring const to = destination ? destination : L"";
    context.Trace(VtBase::TraceInformation, L"From:%s to:%s (%d,%d)", from.c_str(), to.c_str(),
                  createDestination ? 1 : 0, atReboot ? 1 : 0);
    if (createDestination) {
        DWORD const code = CreateFolderTree(to.c_str(), atReboot);
        if (code)
            return code;
    }
    WIN32_FIND_DATAW data{};
    {
        Listing listing(from, data);
        if (!listing.Valid())
            return GetLastError();
        do {
            if (IsDots(data.cFileName))
                continue;
            std::wstring const sourceItem = VtBase::JoinPath(from.c_str(), data.cFileName, L'\\');
            std::wstring const targetItem = VtBase::JoinPath(to.c_str(), data.cFileName, L'\\');
            context.Trace(VtBase::TraceInformation, L"%s", targetItem.c_str());
            if (IsLink(data.dwFileAttributes)) {
                // Copied as the link it is.
                std::wstring target;
                if (!platform::GetSymbolicLinkTarget(sourceItem.c_str(), target))
                    return GetLastError();
                DWORD const existing = GetFileAttributesW(targetItem.c_str());
                if (existing != INVALID_FILE_ATTRIBUTES) {
                    bool const isFolder = (existing & FILE_ATTRIBUTE_DIRECTORY) != 0;
                    if (isFolder && !IsLink(existing))
                        return ERROR_ALREADY_EXISTS; // a real folder is never replaced by a link
                    if (!(isFolder ? RemoveDirectoryW(targetItem.c_str()) : DeleteFileW(targetItem.c_str())))
                        return GetLastError();
                }
                DWORD const flags =
                    (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
                if (!CreateSymbolicLinkW(targetItem.c_str(), target.c_str(), flags))
                    return GetLastError();
                if (atReboot)
                    ScheduleDeletion(targetItem);
            } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (!CreateDirectoryW(targetItem.c_str(), nullptr)) {
                    DWORD const code = GetLastError();
                    if (code != ERROR_ALREADY_EXISTS)
                        return code;
                } else if (atReboot && !ScheduleDeletion(targetItem)) {
                    context.Trace(VtBase::TraceWarning, L"MoveFileEx(%s) error %d)", targetItem.c_str(),
                                  static_cast<int>(GetLastError()));
                }
                DWORD const code = CopyDirectoryTree(sourceItem.c_str(), targetItem.c_str(), false, atReboot);
                if (code)
                    return code;
            } else {
                if (!CopyFileW(sourceItem.c_str(), targetItem.c_str(), FALSE)) {
                    DWORD const code = GetLastError();
                    if (code != ERROR_ALREADY_EXISTS)
                        return code;
                }
                if (atReboot)
                    ScheduleDeletion(targetItem);
            }
        } while (listing.Next(data));
    }
    if (atReboot)
        ScheduleDeletion(to);
    return 0;
}

void FsUtils::MarkFolderAsTemporary(wchar_t const* folder)
{
    VtInstallLib::CLibScopeLine scope(L"FsUtils::MarkFolderAsTemporary");
    scope.Params() << (folder ? folder : L"");
    std::wstring const marker = VtBase::JoinPath(folder, kTemporaryFolderMarker, L'\\');
    HANDLE const file =
        CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    ScheduleDeletion(marker);
}

std::wstring GetCurrentModuleFolder()
{
    wchar_t name[260];
    DWORD const n = GetModuleFileNameW(nullptr, name, 260);
    if (n == 0 || n >= 260)
        return {};
    std::wstring folder(name, n);
    // A program outside the machine root is named by its host path.
    std::size_t const slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return {};
    folder.resize(slash == 2 && folder[1] == L':' ? 3 : slash);
    return folder;
}

std::wstring GetInstallErrorFilePath()
{
    std::wstring const folder = GetCurrentModuleFolder();
    return folder.empty() ? folder : VtBase::JoinPath(folder.c_str(), L"VtInstallError.xml", L'\\');
}

void ExtractBinaryResource(wchar_t const* path, HMODULE module, int id)
{
    ClibFuncTraceContext context(L"ExtractBinaryResource", L"" __FILE__, __LINE__);
    auto fail = [](DWORD code, int line) {
        VtBase::ThrowError(code ? code : ERROR_GEN_FAILURE, L"" __FILE__, line, L"ExtractBinaryResource");
    };
    HRSRC const resource = FindResourceW(module, MAKEINTRESOURCEW(static_cast<unsigned>(id)), L"BINARY");
    if (!resource)
        fail(GetLastError(), __LINE__);
    DWORD const size = SizeofResource(module, resource);
    if (size == 0)
        fail(GetLastError(), __LINE__);
    HGLOBAL const loaded = LoadResource(module, resource);
    if (!loaded)
        fail(GetLastError(), __LINE__);
    void const* const bytes = LockResource(loaded);
    if (!bytes)
        fail(GetLastError(), __LINE__);
    HANDLE const file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail(GetLastError(), __LINE__);
    DWORD written = 0;
    BOOL const ok = WriteFile(file, bytes, size, &written, nullptr);
    DWORD const code = ok ? 0 : GetLastError();
    CloseHandle(file);
    if (!ok)
        fail(code, __LINE__);
    context.Trace(VtBase::TraceInformation, L"%s: %d bytes written.", path, static_cast<int>(size));
}

void CreateAppPackageFolder(wchar_t const* folder)
{
    VtInstallLib::CLibScopeLine scope(L"CreateAppPackageFolder");
    scope.Params() << (folder ? folder : L"");
    CreateFolderTree(folder, false);
    constexpr DWORD kFullControl = 0x1F01FF;
    constexpr DWORD kReadExecute = 0x1200A9; // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE
    constexpr BYTE kInherited = 0x3;         // OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE
    std::vector<unsigned char> descriptor = BuildSecurityDescriptor(
        {MakeSid(5, {18}), MakeSid(5, {32, 544}), MakeSid(1, {0}), MakeSid(15, {2, 1}), MakeSid(15, {2, 2})},
        {kFullControl, kFullControl, kReadExecute, kReadExecute, kReadExecute}, kInherited);
    if (!descriptor.empty() && folder)
        SetFileSecurityW(folder, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, descriptor.data());
}
