#include "platform/machine_root.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

struct RootState {
    std::mutex lock;
    bool read = false;
    std::string path;
    std::uint64_t generation = 0;
};

RootState& State()
{
    static RootState state;
    return state;
}

std::filesystem::path RootSetting()
{
    namespace fs = std::filesystem;
    fs::path root;
    if (char const* value = std::getenv("VELIX_ROOT"); value != nullptr && *value != '\0') {
        root = value;
    } else if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        root = fs::path(home) / ".velix";
    } else {
        root = "/var/lib/velix";
    }
    std::error_code error;
    fs::path absolute = fs::absolute(root, error);
    if (!error) {
        root = absolute;
    }
    return root.lexically_normal();
}

std::string Text(std::filesystem::path const& root)
{
    std::string text = root.string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::string ReadRootSetting()
{
    std::filesystem::path const root = RootSetting();
    // Whoever uses the root finds out for himself when it cannot be made. The
    // system drive always exists, as C:\ does on Windows.
    std::error_code error;
    std::filesystem::create_directories(root / "c", error);
    return Text(root);
}

// Callers hold the state's lock.
void ReadIfNeeded(RootState& state)
{
    if (!state.read) {
        state.path = ReadRootSetting();
        state.read = true;
        ++state.generation;
    }
}

} // namespace

std::string MachineRoot()
{
    RootState& state = State();
    std::lock_guard guard(state.lock);
    ReadIfNeeded(state);
    return state.path;
}

std::string MachineRootSetting() { return Text(RootSetting()); }

void ReloadMachineRoot()
{
    RootState& state = State();
    std::lock_guard guard(state.lock);
    // Read on next use, so that restoring an unset variable makes no folder.
    state.read = false;
}

std::uint64_t MachineRootGeneration()
{
    RootState& state = State();
    std::lock_guard guard(state.lock);
    ReadIfNeeded(state);
    return state.generation;
}

} // namespace platform
