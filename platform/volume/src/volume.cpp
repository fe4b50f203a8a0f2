/*
 * Answers volume queries by searching a text table that is parsed anew for each lookup. The two
 * name functions work on the table directly, while DeviceIoControl works on a handle that
 * VolumeOpen made. VolumeOpen is registered for the volume prefixes during static initialization
 * and copies the device and partition numbers into a VolumeObject, so an open handle keeps its
 * numbers even if the table changes afterwards.
 */
#include "platform/volume.h"

#include <cstring>
#include <cwctype>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/io_object.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"

namespace platform::volume {

namespace {

// One usable line of the table. The name keeps its trailing backslash, which the lookups rely on;
// device is empty when its field is not a number.
struct VolumeEntry {
    std::wstring name;
    std::optional<DWORD> device;
    DWORD partition = 0;
    std::vector<std::wstring> mountPoints;
};

// Converts UTF-8 in two passes, first to count the units and then to fill the string. Empty text
// returns early because MultiByteToWideChar treats a length of 0 as an error. A failed conversion
// also gives an empty string, which makes VolumeTable skip the line.
std::wstring VolumeWide(std::string const& text)
{
    if (text.empty())
        return {};
    int const n = MultiByteToWideChar(65001, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(65001, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Compares unit by unit, so "c:\" equals "C:\"; beyond ASCII the folding depends on the C locale.
// The length check also keeps the index within b.
bool VolumeEqualNoCase(std::wstring_view a, std::wstring_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return true;
}

// Accepts plain digits only, so "-" gives no number. Ten digits are enough for 4294967295 and
// cannot overflow the 64-bit sum; 4294967296 also has ten but fails the range check at the end.
std::optional<DWORD> VolumeNumber(std::wstring const& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    unsigned long long value = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<DWORD>(value);
}

// The table as it is now; a missing file is an empty table.
std::vector<VolumeEntry> VolumeTable()
{
    std::vector<VolumeEntry> table;
    std::ifstream file(VolumeTablePath(), std::ios::binary);
    std::string line;
    while (std::getline(file, line)) {
        // The file is opened in binary mode, so a line ending in CR LF still carries its CR, which
        // would otherwise become part of the last field.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::wstring> fields;
        std::wstring const wide = VolumeWide(line);
        std::size_t start = 0;
        // Splits at every bar, the last field running to the end of the line: "V|0|1|C:\" gives
        // "V", "0", "1" and "C:\". A bar at the very end adds an empty field.
        for (;;) {
            std::size_t const bar = wide.find(L'|', start);
            fields.push_back(wide.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
            if (bar == std::wstring::npos)
                break;
            start = bar + 1;
        }
        // A line without a name, device and partition field is passed over without an error.
        if (fields.size() < 3 || fields[0].empty())
            continue;
        VolumeEntry entry;
        entry.name = fields[0];
        entry.device = VolumeNumber(fields[1]);
        // An unreadable partition becomes 0 and cannot be told from a written 0, whereas an
        // unreadable device stays empty.
        entry.partition = VolumeNumber(fields[2]).value_or(0);
        for (std::size_t i = 3; i < fields.size(); ++i) {
            // An empty mount point would look like the end of the list that
            // GetVolumePathNamesForVolumeNameW builds.
            if (!fields[i].empty())
                entry.mountPoints.push_back(fields[i]);
        }
        table.push_back(std::move(entry));
    }
    return table;
}

// Returns FALSE so that a caller can set the error and leave in one statement.
BOOL VolumeFail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// An open volume, or its root folder when opened with the trailing backslash.
class VolumeObject : public kernel::Object {
public:
    VolumeObject(std::optional<DWORD> device, DWORD partition, bool root)
        : m_device(device), m_partition(partition), m_root(root)
    {
    }
    std::optional<DWORD> Device() const { return m_device; }
    DWORD Partition() const { return m_partition; }
    bool Root() const { return m_root; }

private:
    std::optional<DWORD> m_device;
    DWORD m_partition;
    bool m_root;
};

// Opens a volume by name for CreateFileW, so failure is INVALID_HANDLE_VALUE rather than null. The
// share mode and flags are ignored.
HANDLE VolumeOpen(wchar_t const* fileName, DWORD access, DWORD, SECURITY_ATTRIBUTES* attributes,
                  DWORD disposition, DWORD)
{
    if (disposition != OPEN_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring name(fileName);
    // "\\.\Volume{...}" names the same volume as "\\?\Volume{...}".
    if (name.size() > 2)
        name[2] = L'?';
    // Must be decided before the backslash is added, as afterwards both forms look alike.
    // "\\.\Volume{x}" is looked up as "\\?\Volume{x}\" with root false.
    bool const root = !name.empty() && name.back() == L'\\';
    if (!root)
        name.push_back(L'\\');
    for (VolumeEntry const& entry : VolumeTable()) {
        if (!VolumeEqualNoCase(entry.name, name))
            continue;
        HANDLE const handle =
            kernel::InsertHandle(std::make_shared<VolumeObject>(entry.device, entry.partition, root), access,
                                 attributes != nullptr && attributes->bInheritHandle);
        // InsertHandle signals failure with null, which callers of CreateFileW do not test for.
        return handle == nullptr ? INVALID_HANDLE_VALUE : handle;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

// CreateFileW hands volume names here once the library is loaded.
struct VolumeNamespaces {
    VolumeNamespaces()
    {
        // One function serves both prefixes because VolumeOpen rewrites the third character before
        // it searches.
        RegisterDeviceNamespace(L"\\\\?\\Volume{", &VolumeOpen);
        RegisterDeviceNamespace(L"\\\\.\\Volume{", &VolumeOpen);
    }
} const g_volumeNamespaces;

} // namespace

} // namespace platform::volume

namespace platform {

std::string VolumeTablePath()
{
    return MachineRoot() + "/volumes";
}

} // namespace platform

namespace volume_ns = platform::volume;

// Takes the first match in file order, so if two lines name the same mount point the earlier one
// wins.
BOOL GetVolumeNameForVolumeMountPointW(wchar_t const* volumeMountPoint, wchar_t* volumeName, DWORD bufferLength)
{
    if (volumeMountPoint == nullptr || volumeName == nullptr)
        return volume_ns::VolumeFail(ERROR_INVALID_PARAMETER);
    std::wstring_view const mountPoint(volumeMountPoint);
    if (mountPoint.empty() || mountPoint.back() != L'\\')
        return volume_ns::VolumeFail(ERROR_INVALID_NAME);
    for (volume_ns::VolumeEntry const& entry : volume_ns::VolumeTable()) {
        for (std::wstring const& point : entry.mountPoints) {
            if (!volume_ns::VolumeEqualNoCase(point, mountPoint))
                continue;
            // The 1 is for the closing zero: a usual GUID path of 49 units needs a buffer of 50.
            // Nothing is written when it is too short.
            if (bufferLength < entry.name.size() + 1)
                return volume_ns::VolumeFail(ERROR_FILENAME_EXCED_RANGE);
            std::memcpy(volumeName, entry.name.c_str(), (entry.name.size() + 1) * sizeof(wchar_t));
            return TRUE;
        }
    }
    return volume_ns::VolumeFail(ERROR_FILE_NOT_FOUND);
}

BOOL GetVolumePathNamesForVolumeNameW(wchar_t const* volumeName, wchar_t* volumePathNames, DWORD bufferLength,
                                      DWORD* returnLength)
{
    // A null buffer is allowed with a length of 0, which lets a caller ask for the size first.
    if (volumeName == nullptr || (volumePathNames == nullptr && bufferLength != 0))
        return volume_ns::VolumeFail(ERROR_INVALID_PARAMETER);
    std::wstring_view const name(volumeName);
    if (name.empty() || name.back() != L'\\')
        return volume_ns::VolumeFail(ERROR_INVALID_NAME);
    for (volume_ns::VolumeEntry const& entry : volume_ns::VolumeTable()) {
        if (!volume_ns::VolumeEqualNoCase(entry.name, name))
            continue;
        // Each path brings its own zero and one more ends the list: "C:\" and "D:\" take 4 + 4 + 1
        // = 9 units. A volume without mount points gives a single zero.
        std::wstring list;
        for (std::wstring const& point : entry.mountPoints) {
            list += point;
            list.push_back(L'\0');
        }
        list.push_back(L'\0');
        // Set before the length check, so that a caller who gets ERROR_MORE_DATA knows how much to
        // allocate.
        if (returnLength != nullptr)
            *returnLength = static_cast<DWORD>(list.size());
        if (bufferLength < list.size())
            return volume_ns::VolumeFail(ERROR_MORE_DATA);
        // The buffer cannot be null here: null requires a length of 0, and the list has at least
        // one unit, so that case has already failed.
        std::memcpy(volumePathNames, list.data(), list.size() * sizeof(wchar_t));
        return TRUE;
    }
    return volume_ns::VolumeFail(ERROR_FILE_NOT_FOUND);
}

// Finishes before it returns; the input buffer and the OVERLAPPED are ignored.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, void*, DWORD, void* outBuffer, DWORD outBufferSize,
                     DWORD* bytesReturned, OVERLAPPED*)
{
    // Holding the shared pointer keeps the object alive until the answer is written, even if the
    // handle is closed meanwhile.
    std::shared_ptr<volume_ns::VolumeObject> const volume =
        platform::kernel::ReferenceHandleAs<volume_ns::VolumeObject>(device);
    if (!volume)
        return volume_ns::VolumeFail(ERROR_INVALID_HANDLE);
    // The code and the kind of handle are checked before the buffer, so a root folder answers
    // ERROR_INVALID_FUNCTION whatever the output size.
    if (ioControlCode != IOCTL_STORAGE_GET_DEVICE_NUMBER || volume->Root())
        return volume_ns::VolumeFail(ERROR_INVALID_FUNCTION);
    if (outBuffer == nullptr || outBufferSize < sizeof(STORAGE_DEVICE_NUMBER))
        return volume_ns::VolumeFail(ERROR_INSUFFICIENT_BUFFER);
    // A device listed as "-" can be opened but has no number to report.
    if (!volume->Device())
        return volume_ns::VolumeFail(ERROR_INVALID_FUNCTION);
    STORAGE_DEVICE_NUMBER const number{FILE_DEVICE_DISK, *volume->Device(), volume->Partition()};
    // Copied as bytes, so the caller's buffer needs no particular alignment.
    std::memcpy(outBuffer, &number, sizeof number);
    if (bytesReturned != nullptr)
        *bytesReturned = sizeof number;
    return TRUE;
}
