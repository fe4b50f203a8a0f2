// Files and folders by name.

#include "platform/file_management.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "attributes.h"
#include "pending_renames.h"
#include "file_times.h"
#include "host_names.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "share_access.h"

using namespace platform::file;

namespace {

// Queries, deletes, moves, copies and links files and folders by name. Names go through HostPathOf
// to become host paths, and host errors come back as Win32 codes through Fail or SetLastError.
// MoveFileExW tries a host rename first and falls back to CopyFileW followed by DeleteFileW when
// the two names lie on different file systems. CopyFileW itself works through the handle calls,
// then carries over times, execute bits and the read-only attribute. Deletes and moves ask
// PathRefusesDelete first, because the host would not honour share modes by itself.
bool SameFile(struct stat const& a, struct stat const& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies in pieces of up to 64 KiB until a read succeeds with zero bytes. A file of 150000 bytes
// takes reads of 65536, 65536 and 18928, then the empty one. The count in put needs no check,
// since File::Write loops until everything is written or an error occurs.
BOOL CopyContent(HANDLE source, HANDLE target)
{
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
            return FALSE;
        if (got == 0)
            return TRUE;
        DWORD put = 0;
        if (!WriteFile(target, buffer.data(), got, &put, nullptr))
            return FALSE;
    }
}

} // namespace

DWORD GetFileAttributesW(wchar_t const* fileName)
{
    std::string host;
    if (!HostPathOf(fileName, host))
        return INVALID_FILE_ATTRIBUTES;
    FileFacts facts;
    if (!FactsOfPath(host, facts)) {
        // errno has to be turned into a code before another host call can overwrite it.
        SetLastError(CodeFromErrno(errno, host));
        return INVALID_FILE_ATTRIBUTES;
    }
    return facts.attributes;
}

BOOL GetFileAttributesExW(wchar_t const* fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* fileInformation)
{
    if (infoLevel != GetFileExInfoStandard || !fileInformation)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    if (!HostPathOf(fileName, host))
        return FALSE;
    FileFacts facts;
    if (!FactsOfPath(host, facts))
        return Fail(CodeFromErrno(errno, host));
    auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(fileInformation);
    data->dwFileAttributes = facts.attributes;
    data->ftCreationTime = facts.creation;
    data->ftLastAccessTime = facts.lastAccess;
    data->ftLastWriteTime = facts.lastWrite;
    // The 64-bit size is split into halves: 0x120000000 gives high 1 and low 0x20000000.
    data->nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(facts.size);
    return TRUE;
}

BOOL SetFileAttributesW(wchar_t const* fileName, DWORD fileAttributes)
{
    std::string host;
    if (!HostPathOf(fileName, host))
        return FALSE;
    struct stat st{};
    if (::stat(host.c_str(), &st) != 0)
        return Fail(CodeFromErrno(errno, host));
    // FILE_ATTRIBUTE_NORMAL only says that no other attribute is set, so it is dropped and not
    // stored.
    DWORD const code = StoreAttributes(host, -1, st.st_mode, fileAttributes & ~FILE_ATTRIBUTE_NORMAL);
    return code == ERROR_SUCCESS ? TRUE : Fail(code);
}

BOOL DeleteFileW(wchar_t const* fileName)
{
    std::string host;
    if (!HostPathOf(fileName, host))
        return FALSE;
    struct stat st{};
    // lstat looks at a link itself, so a link to a folder can be deleted here and its target is
    // not touched.
    if (::lstat(host.c_str(), &st) != 0)
        return Fail(CodeFromErrno(errno, host));
    // The read-only test is made here because unlink looks at the rights on the parent folder, not
    // at the mode of the file. It applies to regular files only.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode)))
        return Fail(ERROR_ACCESS_DENIED);
    if (S_ISREG(st.st_mode) && PathRefusesDelete(host.c_str()))
        return Fail(ERROR_SHARING_VIOLATION);
    // EISDIR can still come up if a folder took the name after the lstat above.
    if (::unlink(host.c_str()) != 0)
        return Fail(errno == EISDIR ? ERROR_ACCESS_DENIED : CodeFromErrno(errno, host));
    return TRUE;
}

BOOL MoveFileExW(wchar_t const* existingFileName, wchar_t const* newFileName, DWORD flags)
{
    if (!existingFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    // This branch comes before the null test on the new name, so a delayed move may pass null
    // there. Copying cannot be combined with the delay.
    if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (flags & MOVEFILE_COPY_ALLOWED)
            return Fail(ERROR_INVALID_PARAMETER);
        // Kept in the machine root until the machine restarts (scripts/reboot).
        return platform::file::AddPendingRename(existingFileName, newFileName,
                                                (flags & MOVEFILE_REPLACE_EXISTING) != 0);
    }
    if (!newFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string source;
    std::string target;
    if (!HostPathOf(existingFileName, source) || !HostPathOf(newFileName, target))
        return FALSE;
    struct stat from{};
    if (::lstat(source.c_str(), &from) != 0)
        return Fail(CodeFromErrno(errno, source));
    // A move takes the old name away, so open handles that refuse deletion also block the move.
    if (S_ISREG(from.st_mode) && PathRefusesDelete(source.c_str()))
        return Fail(ERROR_SHARING_VIOLATION);
    struct stat to{};
    // With lstat a link whose target is gone still counts as an existing target.
    bool const targetExists = ::lstat(target.c_str(), &to) == 0;
    if (targetExists) {
        // Moving a name onto itself succeeds even without the replace flag, which is why this test
        // precedes the next one.
        if (source == target)
            return TRUE;
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
            return Fail(ERROR_ALREADY_EXISTS);
        // Replacement is for files only: a folder on either side, a read-only target or a target
        // whose open handles refuse deletion blocks it. Two names of one inode skip these tests,
        // as no other file would be lost.
        if (!SameFile(from, to) &&
            (S_ISDIR(to.st_mode) || S_ISDIR(from.st_mode) || IsReadOnlyMode(to.st_mode) ||
             (S_ISREG(to.st_mode) && PathRefusesDelete(target.c_str()))))
            return Fail(ERROR_ACCESS_DENIED);
    }
    int result;
    if (targetExists) {
        result = ::rename(source.c_str(), target.c_str());
    } else {
        // RENAME_NOREPLACE makes the host check and rename in one step. A target created after the
        // lstat above gives EEXIST here and is not overwritten, as a plain rename would do.
        result = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0 && errno == EEXIST)
            return Fail(ERROR_ALREADY_EXISTS);
    }
    if (result == 0)
        return TRUE;
    // A rename cannot cross file systems. Only a regular file may be moved by copying, and only if
    // the caller allowed it.
    if (errno == EXDEV) {
        if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(from.st_mode))
            return Fail(ERROR_NOT_SAME_DEVICE);
        // CopyFileW takes the opposite sense, fail if exists, so the replace flag is inverted.
        if (!CopyFileW(existingFileName, newFileName, (flags & MOVEFILE_REPLACE_EXISTING) ? FALSE : TRUE))
            return FALSE;
        // The source goes only after a complete copy, and the result of this delete is the result
        // of the whole move.
        return DeleteFileW(existingFileName);
    }
    if (errno == ENOTEMPTY || errno == EEXIST || errno == EISDIR)
        return Fail(ERROR_ACCESS_DENIED);
    return Fail(CodeFromErrno(errno, target));
}

BOOL MoveFileW(wchar_t const* existingFileName, wchar_t const* newFileName)
{
    // Without the replace flag an existing target makes the move fail with ERROR_ALREADY_EXISTS.
    return MoveFileExW(existingFileName, newFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL CopyFileW(wchar_t const* existingFileName, wchar_t const* newFileName, BOOL failIfExists)
{
    HANDLE const source = CreateFileW(existingFileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD const attributes = GetFileAttributesW(existingFileName);
    FILETIME written{};
    GetFileTime(source, nullptr, nullptr, &written);
    // If the attributes could not be read, the copy goes on with none.
    DWORD const kept = attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & kStoredFileAttributes;
    // Share mode zero keeps other opens away from the target while it is only partly written.
    HANDLE const target = CreateFileW(newFileName, GENERIC_WRITE, 0, nullptr, failIfExists ? CREATE_NEW : CREATE_ALWAYS,
                                      kept ? kept : FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        // The code is saved before CloseHandle, which may change the last error.
        DWORD const code = GetLastError();
        CloseHandle(source);
        return Fail(code);
    }
    // The write time is set after the content, because each write would move it again. If copying
    // fails, the time is not touched.
    BOOL const copied = CopyContent(source, target) && SetFileTime(target, nullptr, nullptr, &written);
    DWORD const code = GetLastError();
    CloseHandle(target);
    CloseHandle(source);
    if (!copied) {
        // A partly written target is removed, and the saved code reports the original failure, not
        // the outcome of this delete.
        DeleteFileW(newFileName);
        return Fail(code);
    }
    // A copied program stays a program: Windows runs any file, the host only
    // one with its execute bits.
    std::string sourceHost;
    std::string targetHost;
    struct stat sourceStat{};
    struct stat targetStat{};
    // Only the execute bits are added to the target's own mode: source 0755 and target 0644 give
    // 0755, while source 0744 gives 0744. A failure in this step does not fail the copy.
    if (HostPathOf(existingFileName, sourceHost) && HostPathOf(newFileName, targetHost) &&
        ::stat(sourceHost.c_str(), &sourceStat) == 0 && (sourceStat.st_mode & 0111) &&
        ::stat(targetHost.c_str(), &targetStat) == 0)
        ::chmod(targetHost.c_str(), (targetStat.st_mode & 07777) | (sourceStat.st_mode & 0111));
    // Applied last, once content, time and mode are in place; its result does not affect the
    // copy's.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(newFileName, attributes);
    return TRUE;
}

BOOL CreateDirectoryW(wchar_t const* pathName, SECURITY_ATTRIBUTES*)
{
    std::string host;
    if (!HostPathOf(pathName, host))
        return FALSE;
    // The mode is narrowed by the process umask. Only the last folder of the path is created, so a
    // missing parent ends in ERROR_PATH_NOT_FOUND.
    if (::mkdir(host.c_str(), 0755) == 0)
        return TRUE;
    if (errno == EEXIST)
        return Fail(ERROR_ALREADY_EXISTS);
    if (errno == ENOENT || errno == ENOTDIR)
        return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(platform::Win32FromErrno(errno));
}

BOOL RemoveDirectoryW(wchar_t const* pathName)
{
    std::string host;
    if (!HostPathOf(pathName, host))
        return FALSE;
    if (::rmdir(host.c_str()) == 0)
        return TRUE;
    // Saved at once, because the lstat and stat calls below may overwrite errno.
    int const err = errno;
    struct stat st{};
    if (err == ENOTDIR && ::lstat(host.c_str(), &st) == 0) {
        // A link to a folder is removed as a folder; what it points to stays.
        struct stat target{};
        if (S_ISLNK(st.st_mode) && ::stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            return ::unlink(host.c_str()) == 0 ? TRUE : Fail(CodeFromErrno(errno, host));
        return Fail(ERROR_DIRECTORY);
    }
    // POSIX lets rmdir report a folder with entries by either of these two values.
    if (err == ENOTEMPTY || err == EEXIST)
        return Fail(ERROR_DIR_NOT_EMPTY);
    if (err == EBUSY)
        return Fail(ERROR_SHARING_VIOLATION);
    return Fail(CodeFromErrno(err, host));
}

// The flags parameter has no name and is ignored, so it does not matter whether the caller says
// file or folder.
BOOLEAN CreateSymbolicLinkW(wchar_t const* symlinkFileName, wchar_t const* targetFileName, DWORD)
{
    std::string link;
    if (!HostPathOf(symlinkFileName, link))
        return FALSE;
    if (!targetFileName || !*targetFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    std::wstring const target(targetFileName);
    std::string hostTarget;
    // A colon as second character marks a drive path such as C:\data, which is converted to a full
    // host path. Other targets are kept as text.
    bool const absolute = target.size() >= 2 && target[1] == L':';
    if (absolute) {
        if (!HostPathOf(targetFileName, hostTarget))
            return FALSE;
    } else {
        // A relative target is kept relative, with the host's separators.
        std::wstring converted = target;
        for (auto& c : converted)
            if (c == L'\\')
                c = L'/';
        // The first call only measures and the second one fills the string. The length is passed
        // explicitly, so no terminating null is counted: ..\lib\a.txt becomes the 12 bytes
        // ../lib/a.txt.
        int const n = WideCharToMultiByte(CP_UTF8, 0, converted.data(), static_cast<int>(converted.size()), nullptr, 0,
                                          nullptr, nullptr);
        hostTarget.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, converted.data(), static_cast<int>(converted.size()), hostTarget.data(),
                                n, nullptr, nullptr);
    }
    // The host stores the target as text without looking it up, so a link to a missing file can be
    // created.
    if (::symlink(hostTarget.c_str(), link.c_str()) != 0)
        return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : CodeFromErrno(errno, link));
    return TRUE;
}

namespace platform {

bool GetSymbolicLinkTarget(wchar_t const* linkName, std::wstring& target)
{
    std::string link;
    if (!file::HostPathOf(linkName, link))
        return false;
    std::vector<char> buffer(4096);
    ssize_t const n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target without an error, so a completely filled buffer is treated as
    // too long. The longest target accepted is 4095 bytes.
    if (n < 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        // EINVAL is readlink's answer for a name that exists but is not a link.
        SetLastError(n < 0 ? (errno == EINVAL ? ERROR_NOT_A_REPARSE_POINT : file::CodeFromErrno(errno, link))
                           : ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // readlink writes no terminating null, so the string is built from the returned length.
    std::string const host(buffer.data(), static_cast<std::size_t>(n));
    // The reverse of CreateSymbolicLinkW: a rooted host target becomes a Windows path, while a
    // relative one only has its separators turned back.
    if (!host.empty() && host[0] == '/') {
        target = file::WindowsPathFromHost(host);
    } else {
        target = file::WideFromHost(host);
        for (auto& c : target)
            if (c == L'/')
                c = L'\\';
    }
    return true;
}

} // namespace platform
