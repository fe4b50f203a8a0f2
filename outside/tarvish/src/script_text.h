#pragma once
// The texts the server mode reads from outside: the server address, script
// files and the statements' parameter markers.

#include <optional>
#include <string>
#include <vector>

namespace tarvish {

// "host[:port]/service", the service being the PostgreSQL database that
// stands for the instance. The host is a name, an address or an absolute
// socket folder ("/tmp/x:5432/orcl", "/tmp/x/orcl"); the service follows the
// last slash. nullopt for an empty host or service, a port that is not 1 to
// 65535, control characters or a backslash.
struct Address {
    std::string host;
    std::string port; // "" for the default
    std::string service;
};
std::optional<Address> ParseAddress(std::wstring const& text);

// A script cut at each line that holds nothing but "/" (blanks around it
// allowed); the blocks in order, those of nothing but blanks left out. Text
// after the last such line is a block too.
std::vector<std::string> SplitScript(std::string const& script);

// The statement with each marker ":n" (n decimal) outside quotes and comments
// written as "$n", as the server numbers its parameters.
std::string ServerMarkers(std::string const& statement);

} // namespace tarvish
