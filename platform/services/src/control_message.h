#pragma once
// The messages between the service control manager's daemon, the programs
// that ask it for something and the service processes it runs, over its
// control socket.
//
// A frame is a 32-bit little-endian body length, then the body: one kind
// byte, a 16-bit little-endian field count, then each field as a 32-bit
// little-endian length and its bytes. Texts are UTF-16LE, numbers 4 bytes
// little-endian. Lengths and counts are checked against what is there and
// against the caps below before anything is kept.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::scm {

inline constexpr std::size_t kMaxBody = 64 * 1024;
inline constexpr std::size_t kMaxFields = 256;

enum class Kind : std::uint8_t {
    // From a program to the daemon.
    Start = 1,     // name, then the start arguments
    Control = 2,   // name, control code
    Query = 3,     // name
    Shutdown = 4,  // nothing
    // From a service process to the daemon.
    Hello = 10,       // the service name the process was started for
    Status = 11,      // the seven numbers of a service status
    ControlDone = 12, // sequence number, the handler's result
    // From the daemon.
    Reply = 20,     // Win32 code, then the status numbers where there are any
    Welcome = 21,   // the service name, then its start arguments
    DoControl = 22, // sequence number, control code
};

struct Message {
    Kind kind = Kind::Reply;
    std::vector<std::string> fields; // raw bytes of each field

    Message& Text(std::wstring const& text);
    Message& Number(std::uint32_t value);

    // The field as a text or number; nullopt when it is missing or malformed
    // (a number of other than 4 bytes, a text of an odd length).
    std::optional<std::wstring> TextAt(std::size_t index) const;
    std::optional<std::uint32_t> NumberAt(std::size_t index) const;
};

// The frame of a message, length first.
std::string Encode(Message const& message);

// The message of one body (the bytes after the length); nullopt when it is
// not a well-formed body of a known kind.
std::optional<Message> DecodeBody(std::uint8_t const* data, std::size_t size);

// The body length a frame's first four bytes give; nullopt beyond the cap.
std::optional<std::size_t> BodyLength(std::uint8_t const (&header)[4]);

} // namespace platform::scm
