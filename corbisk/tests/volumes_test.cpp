// Volume names, drive paths and physical drives, answered from a volume
// table the test writes into the machine root.

#include <fstream>
#include <string>

#include "corbisk_fixture.h"
#include "platform/errors.h"
#include "platform/volume.h"

namespace {

std::wstring const kSystem = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\";
std::wstring const kFolderOnly = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000002}\\";
std::wstring const kLetterLast = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000003}\\";
std::wstring const kNoNumber = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000004}\\";
std::wstring const kManyFolders = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000005}\\";
std::wstring const kAbsent = L"\\\\?\\Volume{00000000-0000-0000-0000-0000000000ff}\\";

std::string VolumeNarrow(std::wstring const& text)
{
    return std::string(text.begin(), text.end());
}

// The machine's volumes for these tests.
void VolumeSeedTable()
{
    std::ofstream table(platform::VolumeTablePath(), std::ios::binary | std::ios::trunc);
    table << "# GUID path|device|partition|mount points\n";
    table << VolumeNarrow(kSystem) << "|0|1|C:\\|C:\\mnt\\data\\\n";
    table << VolumeNarrow(kFolderOnly) << "|1|2|C:\\mnt\\folder\\\n";
    table << VolumeNarrow(kLetterLast) << "|12|1|C:\\mnt\\late\\|E:\\\n";
    table << VolumeNarrow(kNoNumber) << "|-|1|F:\\\n";
    // More than the first 1024 units before the drive letter.
    table << VolumeNarrow(kManyFolders) << "|3|1";
    for (int i = 0; i < 40; ++i)
        table << "|C:\\mounted\\folder-with-a-long-name-" << i << "\\";
    table << "|G:\\\n";
}

// The export's string, given back to the local heap.
std::wstring VolumeTake(wchar_t* text)
{
    std::wstring value(text);
    EXPECT_EQ(nullptr, LocalFree(text));
    return value;
}

TEST(Volumes, NamesDrivePathsAndPhysicalDrives)
{
    VolumeSeedTable();
    std::size_t const blocks = platform::LocalBlocksInUse();
    struct Case {
        char const* what;
        std::uint32_t (*call)(wchar_t const*, wchar_t**);
        std::wstring input;
        std::wstring answer;
    } const cases[] = {
        {"a folder path", &VtftVolumeName, L"C:\\Windows\\System32", kSystem},
        {"the letter alone", &VtftVolumeName, L"C", kSystem},
        {"lower case", &VtftVolumeName, L"e:\\x", kLetterLast},
        {"letter and folder", &VtftDosDrivePath, kSystem, L"C:\\"},
        {"folder listed first", &VtftDosDrivePath, kLetterLast, L"E:\\"},
        {"a list longer than 1024 units", &VtftDosDrivePath, kManyFolders, L"G:\\"},
        {"with the backslash", &VtftPhysicalDrivePath, kSystem, L"\\\\.\\PhysicalDrive0"},
        {"without it", &VtftPhysicalDrivePath, kSystem.substr(0, kSystem.size() - 1), L"\\\\.\\PhysicalDrive0"},
        {"device 12", &VtftPhysicalDrivePath, kLetterLast, L"\\\\.\\PhysicalDrive12"},
    };
    for (Case const& c : cases) {
        wchar_t* out = nullptr;
        ASSERT_EQ(0u, c.call(c.input.c_str(), &out)) << c.what;
        EXPECT_EQ(c.answer, VolumeTake(out)) << c.what;
    }
    EXPECT_EQ(blocks, platform::LocalBlocksInUse());
}

TEST(Volumes, FailuresAndTheirTraceLines)
{
    VolumeSeedTable();
    std::size_t const blocks = platform::LocalBlocksInUse();
    std::wstring const absentPath = kAbsent.substr(0, kAbsent.size() - 1);
    struct Case {
        char const* what;
        std::uint32_t (*call)(wchar_t const*, wchar_t**);
        std::wstring input;
        std::uint32_t code;
        std::string line;
    } const cases[] = {
        {"no volume on the drive", &VtftVolumeName, L"Q:\\x", ERROR_FILE_NOT_FOUND,
         "file::Volume GetVolumeNameForVolumeMountPoint(Q:\\x), 0x00000002"},
        {"mounted on a folder only", &VtftDosDrivePath, kFolderOnly, ERROR_WRONG_DISK, "VtftDosDrivePath Code"},
        {"a volume the system lacks", &VtftDosDrivePath, kAbsent, ERROR_WRONG_DISK, "VtftDosDrivePath Code"},
        {"a name without its backslash", &VtftDosDrivePath, absentPath, ERROR_INVALID_NAME,
         "file::DosDrive GetVolumePathNamesForVolumeName(" + VolumeNarrow(absentPath) + "), 0x0000007B"},
        {"a volume that cannot be opened", &VtftPhysicalDrivePath, kAbsent, 0x80070002u,
         "file::PhysicalDrive CreateFile(" + VolumeNarrow(absentPath) + "), 0x80070002"},
        {"a device number that cannot be read", &VtftPhysicalDrivePath, kNoNumber, ERROR_INVALID_FUNCTION,
         "file::StorageGetDeviceNumber DeviceIoControl(IOCTL_STORAGE_GET_DEVICE_NUMBER), 0x00000001"},
    };
    for (Case const& c : cases) {
        corbisk_test::TraceMark const mark;
        wchar_t* out = reinterpret_cast<wchar_t*>(0x5A5A);
        EXPECT_EQ(c.code, c.call(c.input.c_str(), &out)) << c.what;
        EXPECT_EQ(reinterpret_cast<wchar_t*>(0x5A5A), out) << c.what;
        EXPECT_NE(std::string::npos, mark.New().find(c.line)) << c.what << ": " << mark.New();
    }
    for (auto const call : {&VtftVolumeName, &VtftDosDrivePath, &VtftPhysicalDrivePath}) {
        wchar_t* out = nullptr;
        EXPECT_EQ(ERROR_INVALID_PARAMETER, call(nullptr, &out));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, call(L"", &out));
        EXPECT_EQ(ERROR_INVALID_PARAMETER, call(kSystem.c_str(), nullptr));
        EXPECT_EQ(nullptr, out);
    }
    EXPECT_EQ(blocks, platform::LocalBlocksInUse());
}

} // namespace
