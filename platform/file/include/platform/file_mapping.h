#pragma once
// File mappings (sections) over mmap, with Windows' 64 KiB allocation
// granularity: a view must begin at a multiple of it. INVALID_HANDLE_VALUE as
// the file makes a mapping backed by anonymous memory; with a name it is a
// pagefile-backed section that other processes open by that name (see
// platform/named_objects.h), of exactly the size asked for; a name with a
// file is refused with ERROR_NOT_SUPPORTED. A view keeps its mapping (and the
// mapping its file) alive after their handles are closed.

#include "platform/security_attributes.h"
#include "platform/types.h"
#include "platform/win_aliases.h"

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD PAGE_EXECUTE = 0x10;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;
inline constexpr DWORD SEC_IMAGE = 0x01000000;
inline constexpr DWORD SEC_RESERVE = 0x04000000;
inline constexpr DWORD SEC_COMMIT = 0x08000000;

inline constexpr DWORD SECTION_QUERY = 0x0001;
inline constexpr DWORD SECTION_MAP_WRITE = 0x0002;
inline constexpr DWORD SECTION_MAP_READ = 0x0004;
inline constexpr DWORD SECTION_MAP_EXECUTE = 0x0008;
inline constexpr DWORD SECTION_EXTEND_SIZE = 0x0010;
inline constexpr DWORD SECTION_ALL_ACCESS = 0x000F001F;

inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_EXECUTE = 0x0020;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = SECTION_ALL_ACCESS;

// A maximum size of 0 takes the file's size; an empty file then fails with
// ERROR_FILE_INVALID. A larger size extends the file for a writable protection
// and fails with ERROR_NOT_ENOUGH_MEMORY for a read-only one. The file handle
// needs read access, and write access for PAGE_READWRITE (ERROR_ACCESS_DENIED).
HANDLE CreateFileMappingW(HANDLE file, SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, wchar_t const* name);

// Opens a named pagefile-backed section; ERROR_FILE_NOT_FOUND when there is
// none, ERROR_INVALID_HANDLE when another kind of object holds the name.
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, wchar_t const* name);

// An offset that is no multiple of the granularity fails with
// ERROR_MAPPED_ALIGNMENT; a view reaching past the mapping, or write access to
// a read-only mapping, with ERROR_ACCESS_DENIED. 0 bytes maps to the end.
void* MapViewOfFile(HANDLE fileMappingObject, DWORD desiredAccess, DWORD fileOffsetHigh, DWORD fileOffsetLow,
                    SIZE_T numberOfBytesToMap);
struct MEMORY_BASIC_INFORMATION {
    void* BaseAddress;
    void* AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
};
inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_MAPPED = 0x40000;

// Only for the views of mappings: from the address to the end of its view,
// rounded up to whole pages of 4 KiB as on Windows (the bytes past a
// section's end in its last page read as zero). Any other address gives 0
// and ERROR_INVALID_PARAMETER.
SIZE_T VirtualQuery(void const* address, MEMORY_BASIC_INFORMATION* buffer, SIZE_T length);

// Takes the address MapViewOfFile returned; any other fails with
// ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(void const* baseAddress);
