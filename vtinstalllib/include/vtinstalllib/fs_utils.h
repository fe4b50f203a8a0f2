#pragma once
// The installer library's file and folder helpers. Paths are absolute Windows
// paths with backslashes. "At reboot" means one MoveFileExW without a target
// and with MOVEFILE_DELAY_UNTIL_REBOOT: the machine removes the file, or the
// folder when it is empty by then, as it restarts, in the order scheduled.
// Results are Win32 codes, 0 for success; ERROR_ALREADY_EXISTS is never a
// failure. Links (reparse points) are never followed: a link is deleted or
// copied as a link, never what it points to.

#include <string>

#include "platform/module.h"
#include "platform/types.h"

namespace FsUtils {

// The empty file, placed directly in a folder, that marks the folder as
// temporary.
inline constexpr wchar_t kTemporaryFolderMarker[] = L".vttemp.";

// Creates the marker in the folder and schedules it for deletion at reboot.
void MarkFolderAsTemporary(wchar_t const* folder);

} // namespace FsUtils

// True when the file had the read-only attribute (it is cleared then).
bool ClearReadOnly(wchar_t const* path);

// Clears read-only and deletes the file; a file that cannot be deleted now
// (in use) is scheduled for deletion at reboot and the result is 0 then.
DWORD GuaranteedDeleteFile(wchar_t const* path);

// Deletes the folder's files, links and subfolders, then the folder; with
// atReboot deletes nothing now and schedules every item, files before their
// folders. The result is the error of the first listing that could not be
// opened (3 for a missing folder), else 0.
DWORD DeleteDirectoryTree(wchar_t const* folder, bool atReboot);

// Creates every missing folder of a drive path ("C:\a\b"), never the drive
// root; with atReboot each folder made is scheduled for deletion at reboot.
// 87 for a path without a drive (a UNC path); else the first creation error,
// the folders made before it staying.
DWORD CreateFolderTree(wchar_t const* folder, bool atReboot);

// Copies the files, links and subfolders of source into destination,
// overwriting files of the same names and keeping the others. With
// createDestination the destination is made first (CreateFolderTree); with
// atReboot every copied item and at last the destination are scheduled for
// deletion at reboot.
DWORD CopyDirectoryTree(wchar_t const* source, wchar_t const* destination, bool createDestination, bool atReboot);

// Creates the folder with its parents and gives it a protected list,
// inherited by everything in it: full control for LocalSystem and
// Administrators, read and execute for Everyone and the application-package
// groups, so that nobody else can change or plant files in it. Failures are
// ignored.
void CreateAppPackageFolder(wchar_t const* folder);

// Writes the module's resource of type "BINARY" with that id into the file
// (created anew). Raises VtBase::CVtError with the system's code when the
// module lacks it (ERROR_RESOURCE_NAME_NOT_FOUND, and no file is made) or the
// file cannot be written.
void ExtractBinaryResource(wchar_t const* path, HMODULE module, int id);

// The running program's folder without a trailing backslash, and the file
// "VtInstallError.xml" in it; empty when the name cannot be had.
std::wstring GetCurrentModuleFolder();
std::wstring GetInstallErrorFilePath();
