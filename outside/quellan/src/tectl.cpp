// tectl: sets or shows the trusted environment's mode of the machine root.
//
//   tectl off|hard|soft    sets the mode (0, 1, 2)
//   tectl set NUMBER       sets any mode number
//   tectl clear            removes the setting (the mode is off)
//   tectl get              prints the mode number
//
// Exit code 0, 2 for a bad command line, 1 when the registry refuses.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/registry.h"
#include "quellan/te_mode.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: tectl off|hard|soft | set NUMBER | clear | get\n");
    return 2;
}

int SetMode(DWORD mode)
{
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kQuellanModeKey, kQuellanModeValue, REG_DWORD, &mode, sizeof mode) ==
                   ERROR_SUCCESS
               ? 0
               : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage();
    std::string const command = argv[1];
    if (argc == 2 && command == "off")
        return SetMode(TE_MODE_OFF);
    if (argc == 2 && command == "hard")
        return SetMode(TE_MODE_HARD);
    if (argc == 2 && command == "soft")
        return SetMode(TE_MODE_SOFT);
    if (argc == 3 && command == "set") {
        char* end = nullptr;
        unsigned long const mode = std::strtoul(argv[2], &end, 0);
        if (!*argv[2] || *end || mode > 0xFFFFFFFFul)
            return Usage();
        return SetMode(static_cast<DWORD>(mode));
    }
    if (argc == 2 && command == "clear") {
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kQuellanModeKey, 0, KEY_SET_VALUE, &key);
        if (status == ERROR_SUCCESS) {
            status = RegDeleteValueW(key, kQuellanModeValue);
            RegCloseKey(key);
        }
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? 0 : 1;
    }
    if (argc == 2 && command == "get") {
        _TE_MODE mode = TE_MODE_OFF;
        long const result = TEGetMode(mode);
        std::printf("%d\n", static_cast<int>(mode));
        return result == 0 ? 0 : 1;
    }
    return Usage();
}
