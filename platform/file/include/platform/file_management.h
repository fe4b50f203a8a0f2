#pragma once
// Files and folders by name: attributes, deleting, moving, copying, folders.
//
// Attributes: READONLY is the owner's write permission of a file (clear when
// read-only), so other tools see it too; it is enforced for every caller,
// root included. HIDDEN, SYSTEM, ARCHIVE, TEMPORARY, OFFLINE and
// NOT_CONTENT_INDEXED (and READONLY of a folder, which Windows keeps only as a
// mark) are kept in the extended attribute "user.velix.attributes" as a 32-bit
// little-endian number. A file without that attribute reports ARCHIVE, as a
// new or changed file does on Windows; writes do not set it again once cleared.
// Names are compared as the host file system compares them (with regard to case).

#include <string>
#include <utility>
#include <vector>

#include "platform/security_attributes.h"
#include "platform/systime.h"
#include "platform/types.h"

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x00000001;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x00000002;
inline constexpr DWORD MOVEFILE_DELAY_UNTIL_REBOOT = 0x00000004;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x00000008;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};

// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
// when the name does not exist.
DWORD GetFileAttributesW(wchar_t const* fileName);
BOOL GetFileAttributesExW(wchar_t const* fileName, GET_FILEEX_INFO_LEVELS infoLevel, void* fileInformation);
BOOL SetFileAttributesW(wchar_t const* fileName, DWORD fileAttributes);

// A folder gives ERROR_ACCESS_DENIED, a read-only file too; a file open without
// FILE_SHARE_DELETE gives ERROR_SHARING_VIOLATION. The name goes at once, even
// when the file is open with FILE_SHARE_DELETE (open handles keep the data).
BOOL DeleteFileW(wchar_t const* fileName);

// Renames a file or folder. An existing target gives ERROR_ALREADY_EXISTS unless
// MOVEFILE_REPLACE_EXISTING, which replaces a file (not a folder, not a
// read-only file, not one open without FILE_SHARE_DELETE: ERROR_ACCESS_DENIED).
// A source open without FILE_SHARE_DELETE gives ERROR_SHARING_VIOLATION.
// MOVEFILE_COPY_ALLOWED copies a file to another file system and deletes the
// source. MOVEFILE_DELAY_UNTIL_REBOOT only records the request in the machine
// root, for every process of the machine (see platform::PendingFileRenames); a
// null new name then asks for deletion. Names holding a control character
// give ERROR_INVALID_NAME there.
BOOL MoveFileExW(wchar_t const* existingFileName, wchar_t const* newFileName, DWORD flags);
// MoveFileExW with MOVEFILE_COPY_ALLOWED.
BOOL MoveFileW(wchar_t const* existingFileName, wchar_t const* newFileName);

// Copies content, attributes and the last write time. The source is read with
// FILE_SHARE_READ | FILE_SHARE_WRITE; an existing target with failIfExists
// gives ERROR_FILE_EXISTS, and a target that cannot be replaced fails as
// CreateFileW with CREATE_ALWAYS does.
BOOL CopyFileW(wchar_t const* existingFileName, wchar_t const* newFileName, BOOL failIfExists);

// ERROR_ALREADY_EXISTS when the name exists, ERROR_PATH_NOT_FOUND when its
// parent does not. The security descriptor is not applied.
BOOL CreateDirectoryW(wchar_t const* pathName, SECURITY_ATTRIBUTES* securityAttributes);
// ERROR_DIR_NOT_EMPTY for a folder with content, ERROR_DIRECTORY for a file.
BOOL RemoveDirectoryW(wchar_t const* pathName);

// Symbolic links stand for reparse points: a link shows its target's
// attributes with FILE_ATTRIBUTE_REPARSE_POINT, DeleteFileW removes a link
// and RemoveDirectoryW a link to a folder, never what they point to. A target
// with a drive is stored as the host path, a relative one as it is. The flags
// (folder or file link) are taken and not needed.
inline constexpr DWORD SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1;
inline constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;
BOOLEAN CreateSymbolicLinkW(wchar_t const* symlinkFileName, wchar_t const* targetFileName, DWORD flags);

namespace platform {

// The target of a link as CreateSymbolicLinkW was given it (a drive path or a
// relative one); false with ERROR_NOT_A_REPARSE_POINT for no link.
bool GetSymbolicLinkTarget(wchar_t const* linkName, std::wstring& target);

// The renames and deletions MoveFileExW was asked to do at the next restart
// of this machine root, in order: (existing name, new name), the new name
// empty for a deletion.
std::vector<std::pair<std::wstring, std::wstring>> PendingFileRenames();

// What the machine does with that list as it restarts: each entry in order, a
// deletion removing the file or link (read-only or not) or the folder when it
// is empty by then, a rename replacing the target only when
// MOVEFILE_REPLACE_EXISTING was asked for. An entry that cannot be done is
// skipped. The list is empty afterwards. One line per entry is written to
// report ("deleted C:\x", "renamed C:\a to C:\b", "failed ... (code)").
void CarryOutPendingFileRenames(std::vector<std::wstring>* report = nullptr);

} // namespace platform
