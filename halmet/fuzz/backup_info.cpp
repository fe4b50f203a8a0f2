// ReadBackupInfo on any bytes: the information text comes back, never longer
// than the file holds, or the file is refused with ESystemException.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup_file.h"
#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

namespace {

std::wstring const kPath = L"C:\\fuzz\\info.bak";

std::string const& HostPath()
{
    static platform::ScopedMachineRoot root;
    static std::string const path = [] {
        std::string const p = platform::HostPathFromWindows(kPath);
        std::filesystem::create_directories(p.substr(0, p.rfind('/')));
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    {
        std::ofstream out(HostPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    try {
        std::string const info = backup::ReadBackupInfo(kPath);
        if (size < backup::kHeaderSize || info.size() > size - backup::kHeaderSize)
            std::abort();
    } catch (ESystemException const&) {
        // Not a backup file, or a damaged one.
    }
    return 0;
}
