// Feeds arbitrary bytes to the response file as the content of "VtInst.rsp"
// (a UTF-16 mark makes them UTF-16, else they are ANSI), loads it and reads
// the patch list. The only refusal allowed is our own error; the patch list
// never grows past its limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/response_file.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    static bool const made = CreateDirectoryW(L"C:\\fuzz", nullptr) != 0;
    (void)made;
    std::wstring const name = L"C:\\fuzz\\VtInst.rsp";
    {
        std::ofstream out(platform::HostPathFromWindows(name), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));
    }
    VtInstall::IResponseFile* file = CreateResponseFile();
    file->SetAutoSave(false);
    try {
        file->Load(name.c_str());
        if (file->GetPatches().size() > static_cast<std::size_t>(kMaxPatchEntries))
            std::abort();
        (void)file->GetOperation();
    } catch (CVtInstError const&) {
        // Too many section names: refused as the file's fault.
    }
    file->Release();
    return 0;
}
