#pragma once
// Volumes and the disks that hold them. Linux has neither volume GUIDs nor
// "\\.\PhysicalDriveN", so the answers come from the machine's volume table,
// the text file "volumes" in the machine root. Each line describes one
// volume, its fields separated by "|":
//
//   GUID volume path | device number | partition number | mount point | ...
//
// for instance "\\?\Volume{0e5d7a43-...}\|0|1|C:\|C:\mnt\data\". The GUID path
// ends in a backslash, as do mount points; a volume may have none. A device
// number of "-" is one that cannot be read. Lines that are empty or begin
// with "#" are skipped. The file is UTF-8 and read again at every call, so
// tests write it and the next call answers from it.

#include <string>

#include "platform/types.h"

inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
inline constexpr DWORD FILE_DEVICE_DISK = 0x00000007;

struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;
};

// The GUID path of the volume mounted at the mount point (which ends in a
// backslash; ERROR_INVALID_NAME otherwise). No such mount point:
// ERROR_FILE_NOT_FOUND; a buffer shorter than the path and its zero:
// ERROR_FILENAME_EXCED_RANGE.
BOOL GetVolumeNameForVolumeMountPointW(wchar_t const* volumeMountPoint, wchar_t* volumeName, DWORD bufferLength);

// The volume's mount points as zero-terminated paths ended by an empty one.
// returnLength receives the units the list needs; a shorter buffer fails
// with ERROR_MORE_DATA. A volume the table lacks: ERROR_FILE_NOT_FOUND; a
// name without its trailing backslash: ERROR_INVALID_NAME.
BOOL GetVolumePathNamesForVolumeNameW(wchar_t const* volumeName, wchar_t* volumePathNames, DWORD bufferLength,
                                      DWORD* returnLength);

// IOCTL_STORAGE_GET_DEVICE_NUMBER on a volume handle of CreateFileW
// ("\\?\Volume{...}" without the trailing backslash; with it CreateFileW
// opens the volume's root folder, which answers ERROR_INVALID_FUNCTION).
// Other codes: ERROR_INVALID_FUNCTION; an output shorter than the record:
// ERROR_INSUFFICIENT_BUFFER; a handle of another kind: ERROR_INVALID_HANDLE.
struct OVERLAPPED;
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void* inBuffer, DWORD inBufferSize, void* outBuffer,
                     DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped);

namespace platform {

// The host path of the volume table.
std::string VolumeTablePath();

} // namespace platform
