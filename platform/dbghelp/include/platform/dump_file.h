#pragma once
// Our crash-dump format, as MiniDumpWriteDump writes it.
//
// All numbers little-endian. The file starts with the 8 bytes "VXDUMP\r\n", a
// u32 format version (1) and a u32 count of records. Each record is a u32 kind,
// a u32 payload length and the payload; a reader skips kinds it does not know.
// A text is a u32 byte length and that many bytes of UTF-8 (host paths and
// symbol names are narrow text already).
//   1 process:   u32 process id, u32 thread id of the dump, u32 dump type,
//                u64 time (milliseconds since 1970-01-01 UTC), text program path
//   2 exception: u32 code, u32 flags, u64 address, u32 parameter count (at most
//                15), that many u64 parameters
//   3 registers: u32 count (18), then u64 rax rcx rdx rbx rsp rbp rsi rdi r8-r15
//                rip, then u64 eflags (the exception's context)
//   4 modules:   u32 count, each: u64 base, u64 size, text name, text path
//   5 stack:     u32 thread id, u32 count, each frame: u64 address, text module,
//                text symbol, u64 displacement, text source file, u32 line (0 when
//                unknown); innermost frame first
//   6 threads:   u32 count, that many u32 thread ids

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct DumpModule {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::string name;
    std::string path;
};

struct DumpFrame {
    std::uint64_t address = 0;
    std::string module;
    std::string symbol;
    std::uint64_t displacement = 0;
    std::string file;
    std::uint32_t line = 0;
};

struct DumpException {
    std::uint32_t code = 0;
    std::uint32_t flags = 0;
    std::uint64_t address = 0;
    std::vector<std::uint64_t> parameters;
};

struct DumpContents {
    std::uint32_t processId = 0;
    std::uint32_t threadId = 0;
    std::uint32_t dumpType = 0;
    std::uint64_t timeMilliseconds = 0;
    std::string programPath;
    std::optional<DumpException> exception;
    std::vector<std::uint64_t> registers; // empty without an exception context
    std::vector<DumpModule> modules;
    std::uint32_t stackThreadId = 0;
    std::vector<DumpFrame> stack;
    std::vector<std::uint32_t> threads;
};

inline constexpr std::uint32_t kDumpFormatVersion = 1;
// The longest text written; a longer one is cut.
inline constexpr std::size_t kMaxDumpText = 64u << 10;

std::vector<std::uint8_t> EncodeDump(DumpContents const& dump);

} // namespace platform
