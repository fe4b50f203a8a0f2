// Feeds arbitrary bytes to a patch as the content of its packet's
// "Info.xml". The only refusal allowed is the COM error of a description
// without its required elements; whatever is read keeps the patch's rules
// (severity 0 or 1, a packet kind from the table, the program below the
// folder, nothing asked yet).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/com.h"
#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "vtinstalllib/patch.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    static bool const made = CreateDirectoryW(L"C:\\packet", nullptr) != 0;
    (void)made;
    {
        std::ofstream out(platform::HostPathFromWindows(L"C:\\packet\\Info.xml"), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    try {
        CPatch const patch(L"C:\\packet");
        if (patch.GetSeverity() != 0 && patch.GetSeverity() != 1)
            std::abort();
        if (patch.GetPacketKind() < 0 || patch.GetPacketKind() > 2)
            std::abort();
        if (patch.GetProgramPath() != L"C:\\packet\\x64\\patch.exe" || patch.GetState() != CPatch::kStateUnknown)
            std::abort();
    } catch (_com_error const&) {
        // A description without SoftItem, Description or Version.
    }
    return 0;
}
