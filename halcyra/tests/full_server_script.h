#pragma once
// What the tests of scripts/full-server read of it: the KEY=value lines it
// prints, and whether a process it started still runs.

#include <signal.h>

#include <map>
#include <string>

#include "outside_tools.h"

namespace halcyra_test {

inline std::map<std::string, std::string> Fields(std::string const& output)
{
    std::map<std::string, std::string> fields;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) {
            end = output.size();
        }
        std::string const line = output.substr(at, end - at);
        if (std::size_t const equals = line.find('='); equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
        }
        at = end + 1;
    }
    return fields;
}

// True while the process runs; a zombie counts as gone.
inline bool Alive(std::string const& pid)
{
    if (pid.empty() || ::kill(std::stoi(pid), 0) != 0) {
        return false;
    }
    std::string const stat = quornel_test::ReadFile("/proc/" + pid + "/stat");
    std::size_t const close = stat.rfind(") ");
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

} // namespace halcyra_test
