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

namespace {

std::string Narrow(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text) {
        auto const code = static_cast<char32_t>(c);
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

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
