#include "platform/registry_privilege.h"

#include <unistd.h>

#include <atomic>

namespace platform {

namespace {
// -1 until set: then the effective user decides.
std::atomic<int> g_held{-1};
} // namespace

void SetRegistryPrivilegeHeld(bool held) { g_held.store(held ? 1 : 0); }

bool RegistryPrivilegeHeld()
{
    int const held = g_held.load();
    return held < 0 ? ::geteuid() == 0 : held == 1;
}

} // namespace platform
