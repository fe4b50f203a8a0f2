#pragma once
// What the host's test modules share: one line per call appended to the file
// that HALCYRA_TEST_RECORD names, and the state of a service as the service
// table reads it (0 when it is not defined).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/services.h"

namespace host_test {

inline void Record(std::string const& line)
{
    char const* path = std::getenv("HALCYRA_TEST_RECORD");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // One write per line with O_APPEND: lines of both modules keep their order.
    int const fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) {
        return;
    }
    std::string const text = line + "\n";
    ssize_t const written = write(fd, text.data(), text.size());
    (void)written;
    close(fd);
}

inline DWORD ServiceState(wchar_t const* name)
{
    SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return 0;
    }
    DWORD state = 0;
    if (SC_HANDLE const service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS); service != nullptr) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                 &needed)) {
            state = status.dwCurrentState;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

inline std::string Switch(char const* name)
{
    char const* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

} // namespace host_test
