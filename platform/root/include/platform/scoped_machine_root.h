#pragma once
// A fresh, empty machine root for the lifetime of the object: a new temporary
// folder becomes VELIX_ROOT and is removed with everything in it at the end,
// when the previous value of the variable comes back. Meant for tests; not for
// use from several threads at once, since it changes the process environment.

#include <optional>
#include <string>

namespace platform {

class ScopedMachineRoot {
public:
    ScopedMachineRoot();
    ~ScopedMachineRoot();
    ScopedMachineRoot(ScopedMachineRoot const&) = delete;
    ScopedMachineRoot& operator=(ScopedMachineRoot const&) = delete;

    std::string const& Path() const { return m_path; }

private:
    std::string m_path;
    std::optional<std::string> m_previous;
};

} // namespace platform
