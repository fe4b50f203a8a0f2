#include "platform/scoped_machine_root.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/machine_root.h"

namespace platform {

ScopedMachineRoot::ScopedMachineRoot()
{
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        base = "/tmp";
    }
    std::string pattern = (base / "velix-root-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary machine root below " + base.string());
    }
    m_path = buffer.data();
    if (char const* previous = std::getenv("VELIX_ROOT")) {
        m_previous = previous;
    }
    ::setenv("VELIX_ROOT", m_path.c_str(), 1);
    ReloadMachineRoot();
}

ScopedMachineRoot::~ScopedMachineRoot()
{
    if (m_previous) {
        ::setenv("VELIX_ROOT", m_previous->c_str(), 1);
    } else {
        ::unsetenv("VELIX_ROOT");
    }
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
    ReloadMachineRoot();
}

} // namespace platform
