#pragma once
// Controls of the recording mode of "Tarvish.dll". A program that includes
// this header talks to the recorder from its start instead of a server: the
// recorder keeps one line per call it receives, in order, and raises chosen
// native exceptions on command.
// Connections are numbered 1, 2, ... in creation order since the last Reset.
//
// Lines ("<n>" the connection's number):
//   create <n>
//   connect <n> <data source>|<user>|<location>|password <match|differs>
//   disconnect <n> / reconnect <n> / begin <n> / commit <n> / rollback <n>
//   command <n>: <text>
//   bind <n>: <field type><form> <direction>        e.g. "bind 1: 7<1> 1"
//   execute <n>: <text> (<value>, <value>, ...)    the bound values as text

#include <string>
#include <vector>

namespace tarvish {

// The named values of a native exception the provider raises; a value left
// out is not set at all.
struct NativeError {
    bool hasDbError = true;
    int dbError = 0;
    bool hasCode = false;
    unsigned long code = 0;
    std::wstring description;
    std::wstring text;
};

// Switches the library to the recorder for the rest of the process.
void Record();

#ifndef TARVISH_INSIDE_LIBRARY
namespace {
[[maybe_unused]] bool const g_recorderChosen = (Record(), true);
} // namespace
#endif

// Forgets the lines, the failures asked for and the connection numbers.
void Reset();
std::vector<std::wstring> Log();
// The lines that start with the prefix, in order.
std::vector<std::wstring> LogOf(std::wstring const& prefix);

// The password connects must carry to report "match".
void ExpectPassword(std::wstring const& password);
// Connection number n cannot be opened (every try).
void FailConnect(unsigned n, NativeError const& error);
// The next count reconnects, whichever connection asks, fail.
void FailReconnects(unsigned count, NativeError const& error);
// The next call of the operation ("begin", "commit", "rollback", "execute",
// "disconnect"), whichever connection makes it, fails once.
void FailNext(std::wstring const& operation, NativeError const& error);

} // namespace tarvish
