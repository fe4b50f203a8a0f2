// What a machine root goes through as it restarts, between the stop and the
// start of its services: the renames and deletions scheduled for the restart,
// in order, the end of its permanent named objects and of its volatile
// registry keys.
//
//   velix-restart ROOT
//
// Prints one line per scheduled entry and one with the number of permanent
// objects dropped and one with the number of volatile keys dropped. Exit
// code 0, or 2 for a bad command line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file_management.h"
#include "platform/machine_root.h"
#include "platform/named_objects.h"
#include "platform/registry_store.h"
#include "platform/utf8_encode.h"

namespace {

std::string Narrow(std::wstring const& text) { return platform::Utf8Of(text); }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || !argv[1][0]) {
        std::fprintf(stderr, "usage: velix-restart ROOT\n");
        return 2;
    }
    if (::setenv("VELIX_ROOT", argv[1], 1) != 0) {
        std::perror("velix-restart");
        return 2;
    }
    platform::ReloadMachineRoot();
    std::vector<std::wstring> report;
    platform::CarryOutPendingFileRenames(&report);
    for (auto const& line : report)
        std::printf("%s\n", Narrow(line).c_str());
    std::printf("dropped %zu permanent objects\n", platform::kernel::DropPermanentObjects());
    std::printf("dropped %zu volatile keys\n", platform::DropVolatileKeys());
    return 0;
}
