// The frames a peer writes on the service manager's control socket: a length,
// then a body. What decodes must encode back to the same bytes and give its
// fields as texts and numbers without reading past them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control_message.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    std::uint8_t header[4];
    std::memcpy(header, data, 4);
    std::optional<std::size_t> const length = platform::scm::BodyLength(header);
    if (!length || *length > size - 4) {
        return 0;
    }
    std::optional<platform::scm::Message> const message = platform::scm::DecodeBody(data + 4, *length);
    if (!message) {
        return 0;
    }
    for (std::size_t i = 0; i <= message->fields.size(); ++i) {
        (void)message->TextAt(i);
        (void)message->NumberAt(i);
    }
    std::string const again = platform::scm::Encode(*message);
    if (again.size() != *length + 4 || std::memcmp(again.data(), data, again.size()) != 0) {
        std::abort();
    }
    return 0;
}
