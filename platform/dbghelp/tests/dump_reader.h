#pragma once
// A reader of the crash-dump format of platform/dump_file.h, written from the
// format's description, so that the tests can check what the writer wrote.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/dump_file.h"

namespace dbghelp_test {

// The largest file a reader accepts.
inline constexpr std::size_t kMaxDumpSize = 64u << 20;

// Every length and count is checked against the bytes there; a malformed or
// oversized file gives nothing.
std::optional<platform::DumpContents> DecodeDump(std::uint8_t const* data, std::size_t size);
std::optional<platform::DumpContents> ReadDumpFile(std::string const& hostPath);

} // namespace dbghelp_test
