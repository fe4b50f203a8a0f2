#pragma once
// What ReadFile, WriteFile, FlushFileBuffers and GetFileType work on: any
// kernel object that reads and writes bytes (files here; pipes and other
// devices in their own stand-ins), and the device names CreateFileW hands to
// such stand-ins.

#include <string_view>

#include "platform/kernel_object.h"
#include "platform/security_attributes.h"
#include "platform/types.h"

struct OVERLAPPED;

namespace platform {

class IoObject : public kernel::Object {
public:
    // ERROR_SUCCESS or a Win32 code; done receives the bytes moved either way.
    // The handle's access has been checked. at is the caller's OVERLAPPED or null.
    virtual DWORD Read(void* buffer, DWORD size, DWORD& done, OVERLAPPED const* at) = 0;
    virtual DWORD Write(void const* data, DWORD size, DWORD& done, OVERLAPPED const* at) = 0;
    virtual DWORD Flush() { return 0; }
    // FILE_TYPE_DISK, _CHAR, _PIPE ...
    virtual DWORD FileType() const = 0;
};

using DeviceOpenFunction = HANDLE (*)(wchar_t const* fileName, DWORD desiredAccess, DWORD shareMode,
                                      SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                                      DWORD flagsAndAttributes);

// CreateFileW passes names that begin with prefix (without regard to case,
// "\\.\pipe\" for instance) to open instead of opening a file. A prefix
// registered again keeps its first function.
void RegisterDeviceNamespace(std::wstring_view prefix, DeviceOpenFunction open);

} // namespace platform
