#pragma once
// The texts a library file carries for readers that never run it (a library
// loaded as a data file): an ELF section named ".velix_rsrc" that the build
// writes into the library. The section is UTF-8 text in lines ending with LF:
//
//   VELIXRSRC 1
//   MESSAGES 0409
//   E6000002 An internal error occurred.\r\n
//   STRINGS 0419
//   2201 ...
//
//   RESOURCES BINARY
//   65 48656C6C6F
//
// The first line names the format and its version. "MESSAGES" or "STRINGS"
// with a language id of four hex digits opens a table (the message table
// FormatMessage reads or the string table LoadString reads); each line after
// it is an id in hex digits, one blank and the text, where "\r", "\n", "\t"
// and "\\" stand for a carriage return, a line feed, a tab and a backslash.
// "RESOURCES" with a type name (upper-case letters, digits and "_") opens a
// table of binary resources of that type; each line after it is an id in hex
// digits, one blank and the bytes as pairs of hex digits. A
// NUL byte ends the section (the compiler's terminator). Anything else makes
// the whole section invalid, so a damaged file gives no texts at all rather
// than wrong ones.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform::resources {

struct Tables {
    // language, then id, then text
    std::map<WORD, std::map<DWORD, std::wstring>> messages;
    std::map<WORD, std::map<DWORD, std::wstring>> strings;
    // type, then id, then bytes
    std::map<std::string, std::map<DWORD, std::string>> binaries;
};

inline constexpr char kSectionName[] = ".velix_rsrc";
// A section larger than this is refused unread. Installer libraries carry
// whole package installers (written in hexadecimal, twice their size).
inline constexpr std::size_t kMaxSectionSize = 64u << 20;

// The section's bytes inside an ELF image held in memory; nothing when the
// image is no well-formed 64-bit little-endian ELF or lacks the section.
std::optional<std::string_view> FindSection(unsigned char const* image, std::size_t size);

// The tables of a section's text; nothing when it breaks the format.
std::optional<Tables> ParseSection(std::string_view section);

// Both steps for a file on disk, mapped read-only; nothing when the file cannot
// be read or carries no valid section.
std::optional<Tables> ReadFileTables(std::string const& hostPath);

} // namespace platform::resources
