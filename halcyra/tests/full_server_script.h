#pragma once
// What the tests of scripts/full-server read of it: the KEY=value lines it
// prints, whether a process it started still runs, and its database.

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

// A shell word of any text.
inline std::string ShellWord(std::string const& text)
{
    std::string word = "'";
    for (char c : text) {
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

// One query on the database of the server whose fields these are; its rows
// without decoration, or what psql said with status not 0.
inline std::string Psql(std::map<std::string, std::string> const& fields, std::string const& query, int& status)
{
    return quornel_test::Run(quornel_test::Quoted(fields.at("PSQL")) + " -X -A -t -q -h " +
                                 quornel_test::Quoted(fields.at("DATABASE_SOCKET")) + " -p 5432 -U postgres -d " +
                                 fields.at("DATABASE") + " -c " + ShellWord(query) + " 2>&1",
                             status);
}

} // namespace halcyra_test
