// Volume names, drive-letter paths and physical drives, and the strings
// handed to callers from the local heap.

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "library.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/volume.h"
#include "vtbase/trace_prefix.h"

namespace corbisk {

namespace {

inline constexpr wchar_t kUnitVolume[] = L"Client\\System\\Common\\Volume";

// One line under the routine's name, then the code raised.
[[noreturn]] void VolumeRaise(wchar_t const* routine, wchar_t const* call, wchar_t const* subject, DWORD code)
{
    // Traced first, because Raise does not return.
    VtBase::CTracePrefix(&Trace(), routine, kLevel).Trace(kLevel, L"%s(%s), 0x%08X", call, subject, code);
    Raise(code, kUnitVolume, __LINE__, routine);
}

// A required, non-empty input string, read without faulting.
std::wstring VolumeInput(wchar_t const* text, wchar_t const* function)
{
    if (text == nullptr)
        Raise(ERROR_INVALID_PARAMETER, kUnitVolume, __LINE__, function);
    SecretText copy;
    ReadText(text, copy, function);
    std::wstring value(copy.Text());
    // Refusing an empty string here means that file::Volume gets at least one character to use as
    // the drive letter.
    if (value.empty())
        Raise(ERROR_INVALID_PARAMETER, kUnitVolume, __LINE__, function);
    return value;
}

// Owns one handle and closes it when the scope is left. Copying is deleted because two owners
// would close the same handle twice. INVALID_HANDLE_VALUE may be stored, so a caller can wrap the
// result of CreateFileW first and test it afterwards.
class VolumeHandle {
public:
    explicit VolumeHandle(HANDLE handle) : m_handle(handle) {}
    ~VolumeHandle()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            CloseHandle(m_handle);
    }
    VolumeHandle(VolumeHandle const&) = delete;
    VolumeHandle& operator=(VolumeHandle const&) = delete;
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle;
};

} // namespace

namespace file {

// Only the first character of the path counts: "D:\data\x.bin" asks for the volume mounted at
// "D:\". The answer has the form "\\?\Volume{GUID}\", 49 characters and a zero, which fits the 64
// of the buffer.
std::wstring Volume(std::wstring const& path)
{
    wchar_t const mountPoint[] = {path[0], L':', L'\\', L'\0'};
    wchar_t name[64] = {};
    if (!GetVolumeNameForVolumeMountPointW(mountPoint, name, static_cast<DWORD>(std::size(name))))
        VolumeRaise(L"file::Volume", L"GetVolumeNameForVolumeMountPoint", path.c_str(), GetLastError());
    return name;
}

// Returns the first drive-letter path of the volume, such as "E:\", or an empty string when it has
// none. A volume the system does not find gives the same empty string; other failures raise.
std::wstring DosDrive(std::wstring const& volumeName)
{
    std::vector<wchar_t> buffer(1024);
    for (;;) {
        DWORD needed = 0;
        if (GetVolumePathNamesForVolumeNameW(volumeName.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                             &needed))
            break;
        // Read at once, before another call can replace the thread's last error.
        DWORD const code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return {};
        // Grown to what the system reports; a report no longer than the
        // buffer would ask again for ever, so it grows by one at least.
        if (code == ERROR_MORE_DATA) {
            // With a buffer of 1024, a report of 1500 gives 1500 and a report of 1024 gives 1025.
            buffer.resize(std::max<std::size_t>(needed, buffer.size() + 1));
            continue;
        }
        VolumeRaise(L"file::DosDrive", L"GetVolumePathNamesForVolumeName", volumeName.c_str(), code);
    }
    buffer.push_back(L'\0'); // the walk ends inside the buffer whatever the system wrote
    buffer.push_back(L'\0');
    // A drive-letter path is the letter, ":" and "\" alone: a folder mount
    // point on a drive ("C:\mnt\data\") has its colon second too.
    for (wchar_t const* at = buffer.data(); *at != L'\0'; at += std::wcslen(at) + 1) {
        // The buffer holds zero-terminated strings one after another, ended by an empty one.
        // "C:\mnt\data\" has 12 characters and is passed over. The return copies the text into a
        // new string before the buffer goes.
        if (std::wcslen(at) == 3 && at[1] == L':' && at[2] == L'\\')
            return at;
    }
    return {};
}

STORAGE_DEVICE_NUMBER StorageGetDeviceNumber(HANDLE handle)
{
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                         nullptr))
        VolumeRaise(L"file::StorageGetDeviceNumber", L"DeviceIoControl", L"IOCTL_STORAGE_GET_DEVICE_NUMBER",
                    GetLastError());
    return number;
}

// Turns a volume path into the name of the disk under it: open the volume, ask for its device
// number, append that number, so device 0 gives "\\.\PhysicalDrive0".
std::wstring PhysicalDrive(std::wstring const& volumePath)
{
    std::wstring path = volumePath;
    // With the trailing backslash CreateFileW would open the root folder of the volume; without
    // it, the volume device itself, which is what the device query needs.
    if (!path.empty() && path.back() == L'\\')
        path.pop_back();
    // Access 0 is enough to query the device and asks for no right to read or write its data.
    // Sharing everything keeps other open handles on the volume from making the call fail.
    VolumeHandle const volume(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (volume.Get() == INVALID_HANDLE_VALUE) {
        DWORD const error = GetLastError();
        // Packs the Windows code into an HRESULT, so error 5 becomes 0x80070005, while 0 stays 0.
        // The other calls in this namespace raise the bare Windows code.
        DWORD const code = error == 0 ? 0 : (0x80070000u | (error & 0xFFFFu));
        VolumeRaise(L"file::PhysicalDrive", L"CreateFile", path.c_str(), code);
    }
    STORAGE_DEVICE_NUMBER const number = StorageGetDeviceNumber(volume.Get());
    return L"\\\\.\\PhysicalDrive" + std::to_wstring(number.DeviceNumber);
}

} // namespace file

// Returns a zero-terminated copy from the local heap, which the receiver owns and releases with
// LocalFree. The extra character is the terminating zero, taken over from c_str() by the copy.
wchar_t* AllocateString(std::wstring const& text)
{
    auto* const copy = static_cast<wchar_t*>(LocalAlloc(LPTR, (text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr)
        Raise(ERROR_OUTOFMEMORY, kUnitVolume, __LINE__, L"allocate_string");
    std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return copy;
}

} // namespace corbisk

// The caller's pointer is assigned as the last step, so a refused input, a failed volume query or
// a failed allocation leaves it as it was.
extern "C" std::uint32_t VtftVolumeName(wchar_t const* path, wchar_t** out)
{
    wchar_t const* const name = L"VtftVolumeName";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::wstring const input = corbisk::VolumeInput(path, name);
        if (out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitVolume, __LINE__, name);
        *out = corbisk::AllocateString(corbisk::file::Volume(input));
        return 0;
    });
}

extern "C" std::uint32_t VtftDosDrivePath(wchar_t const* volumeName, wchar_t** out)
{
    wchar_t const* const name = L"VtftDosDrivePath";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::wstring const input = corbisk::VolumeInput(volumeName, name);
        if (out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitVolume, __LINE__, name);
        std::wstring const drive = corbisk::file::DosDrive(input);
        // DosDrive reports a volume without a letter, or one not found, as an empty string; here
        // both become ERROR_WRONG_DISK, so a caller does not receive an empty path with a success
        // code.
        if (drive.empty())
            corbisk::Raise(ERROR_WRONG_DISK, corbisk::kUnitVolume, __LINE__, name);
        *out = corbisk::AllocateString(drive);
        return 0;
    });
}

// Expects a volume path as VtftVolumeName returns it; the trailing backslash may stay, since
// PhysicalDrive removes it.
extern "C" std::uint32_t VtftPhysicalDrivePath(wchar_t const* volumePath, wchar_t** out)
{
    wchar_t const* const name = L"VtftPhysicalDrivePath";
    return corbisk::Framed(name, [&]() -> std::uint32_t {
        std::wstring const input = corbisk::VolumeInput(volumePath, name);
        if (out == nullptr)
            corbisk::Raise(ERROR_INVALID_PARAMETER, corbisk::kUnitVolume, __LINE__, name);
        *out = corbisk::AllocateString(corbisk::file::PhysicalDrive(input));
        return 0;
    });
}
