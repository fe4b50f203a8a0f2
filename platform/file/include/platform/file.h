#pragma once
// Files as kernel objects: CreateFileW and the calls on an open file handle.
// Handles are closed with CloseHandle.
//
// Share modes hold across handles of this process and across processes: every
// open that reads, writes or deletes marks its access and the sharing it refuses
// with open-file-description locks on bytes at the very end of the offset range,
// so an open (or DeleteFileW, MoveFileExW) that the marks refuse fails with
// ERROR_SHARING_VIOLATION. Directories take no marks. The marks are advisory:
// programs of other kinds never see them.
//
// The position of a handle is that of its descriptor, so duplicated and
// inherited handles share it as on Windows. Only FILE_APPEND_DATA without
// FILE_WRITE_DATA writes always at the end (atomically, across processes).
// I/O is always synchronous; an OVERLAPPED gives the offset, receives the
// count and has its event set. The security descriptor of SECURITY_ATTRIBUTES
// is not applied: new files get 0644 (0444 when read-only), folders 0755, less
// the process umask.

#include "platform/access_rights.h"
#include "platform/large_integer.h"
#include "platform/security_attributes.h"
#include "platform/systime.h"
#include "platform/types.h"
#include "platform/win_aliases.h"

// Specific access rights of files (and their folder meanings).
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_ADD_FILE = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_EXECUTE = 0x0020;
inline constexpr DWORD FILE_TRAVERSE = 0x0020;
inline constexpr DWORD FILE_DELETE_CHILD = 0x0040;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;
inline constexpr DWORD FILE_GENERIC_READ =
    STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_WRITE = STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES |
                                            FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE;
inline constexpr DWORD FILE_GENERIC_EXECUTE =
    STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

// Creation dispositions.
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_DEVICE = 0x00000040;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
inline constexpr DWORD FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
inline constexpr DWORD FILE_ATTRIBUTE_OFFLINE = 0x00001000;
inline constexpr DWORD FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
inline constexpr DWORD FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;

inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_POSIX_SEMANTICS = 0x01000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_OPEN_NO_RECALL = 0x00100000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

inline constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
inline constexpr DWORD FILE_TYPE_DISK = 0x0001;
inline constexpr DWORD FILE_TYPE_CHAR = 0x0002;
inline constexpr DWORD FILE_TYPE_PIPE = 0x0003;
inline constexpr DWORD FILE_TYPE_REMOTE = 0x8000;

struct OVERLAPPED {
    ULONG_PTR Internal;     // the completion status (0 for success)
    ULONG_PTR InternalHigh; // the bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

// Dispositions and their results as on Windows: CREATE_NEW on an existing file
// fails with ERROR_FILE_EXISTS; CREATE_ALWAYS and OPEN_ALWAYS succeed with the
// last error ERROR_ALREADY_EXISTS when the file was there (0 otherwise);
// OPEN_EXISTING and TRUNCATE_EXISTING fail with ERROR_FILE_NOT_FOUND, or
// ERROR_PATH_NOT_FOUND when a folder of the path is missing; TRUNCATE_EXISTING
// needs GENERIC_WRITE. A read-only file refuses write access, delete-on-close and
// replacement with ERROR_ACCESS_DENIED, as does CREATE_ALWAYS over a hidden or
// system file whose attributes the call does not repeat. A folder opens only
// with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_DELETE_ON_CLOSE asks for DELETE
// access and removes the file when its last handle closes. "NUL" names the null
// device in any folder. The template is ignored. Of a new file's security
// descriptor only one form is mapped: a DACL whose entries allow just the
// descriptor's owner (or CREATOR OWNER) makes the file the creating account's
// alone (mode 0600); any other descriptor leaves the usual mode.
HANDLE CreateFileW(wchar_t const* fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Reading at or past the end gives TRUE with 0 bytes; with an OVERLAPPED offset
// past the end it fails with ERROR_HANDLE_EOF. Writing needs FILE_WRITE_DATA or
// FILE_APPEND_DATA; the OVERLAPPED offset 0xFFFFFFFF:0xFFFFFFFF writes at the end.
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, void const* buffer, DWORD bytesToWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped);

// Moving before the start fails with ERROR_NEGATIVE_SEEK; past the end is
// allowed. Without a high part the distance is signed 32-bit and a new position
// beyond 32 bits fails with ERROR_INVALID_PARAMETER. A result that equals
// INVALID_SET_FILE_POINTER comes with the last error NO_ERROR when it is the
// position.
DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG* distanceToMoveHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distanceToMove, LARGE_INTEGER* newFilePointer,
                      DWORD moveMethod);
DWORD GetFileSize(HANDLE file, DWORD* fileSizeHigh);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* fileSize);
// Cuts or extends the file at the position; cutting below a live file mapping
// fails with ERROR_USER_MAPPED_FILE.
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
DWORD GetFileType(HANDLE file);

// The creation time is the birth time when the file system keeps one, else the
// last write time. Setting a creation time is accepted and has no effect; a
// null pointer or a zero time leaves that time as it is.
BOOL GetFileTime(HANDLE file, FILETIME* creationTime, FILETIME* lastAccessTime, FILETIME* lastWriteTime);
BOOL SetFileTime(HANDLE file, FILETIME const* creationTime, FILETIME const* lastAccessTime,
                 FILETIME const* lastWriteTime);
