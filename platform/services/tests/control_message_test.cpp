// The frames of the service manager's control socket.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "control_message.h"

namespace {

using platform::scm::DecodeBody;
using platform::scm::Kind;
using platform::scm::Message;

// Passes the string's size along with its data, so zero bytes inside a body count as content and
// do not end it.
std::optional<Message> Decode(std::string const& body)
{
    return DecodeBody(reinterpret_cast<std::uint8_t const*>(body.data()), body.size());
}

TEST(ControlMessageTest, AMessageComesBackAsItWasWritten)
{
    Message sent;
    sent.kind = Kind::Start;
    // The largest 32-bit number sits between a text with a character beyond U+FFFF and an empty
    // text. The empty one must still come back as a field, told apart from a missing one.
    sent.Text(L"Vt\u00e9Agent\U0001F600").Number(0xFFFFFFFFu).Text(L"");
    std::string const frame = platform::scm::Encode(sent);
    std::uint8_t header[4];
    std::copy(frame.begin(), frame.begin() + 4, header);
    // The first four bytes carry the length of the body alone, so they are not counted in it.
    ASSERT_EQ(platform::scm::BodyLength(header), frame.size() - 4);
    std::optional<Message> const got = Decode(frame.substr(4));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, Kind::Start);
    EXPECT_EQ(got->TextAt(0), L"Vt\u00e9Agent\U0001F600");
    EXPECT_EQ(got->NumberAt(1), 0xFFFFFFFFu);
    EXPECT_EQ(got->TextAt(2), L"");
    // A field read as what it is not, or past the end, is no value.
    EXPECT_FALSE(got->NumberAt(0).has_value());
    EXPECT_FALSE(got->TextAt(3).has_value());
    EXPECT_FALSE(got->NumberAt(3).has_value());
}

TEST(ControlMessageTest, MalformedBodiesAreRefused)
{
    using namespace std::string_literals;
    struct Case {
        char const* what;
        // The s suffix keeps the zero bytes that a plain literal would end at. In the
        // third-to-last kind of layout, a kind byte, a two-byte count and four-byte lengths follow
        // each other: 03, 01 00, 05 00 00 00 promises five bytes where only "ab" is left.
        std::string body;
    } const cases[] = {
        {"empty", ""},
        {"no count", "\x03\x01"s},
        {"unknown kind", "\x63\x00\x00"s},
        {"field length past the end", "\x03\x01\x00\x05\x00\x00\x00" "ab"s},
        {"field header cut", "\x03\x01\x00\x05\x00"s},
        {"more fields than there are", "\x03\x02\x00\x00\x00\x00\x00"s},
        {"bytes after the last field", "\x03\x00\x00x"s},
        {"field length near 4 GiB", "\x03\x01\x00\xFF\xFF\xFF\xFF"s},
        {"too many fields", "\x04\x01\x01"s + std::string(257 * 4, '\0')},
    };
    for (Case const& c : cases) {
        EXPECT_FALSE(Decode(c.body).has_value()) << c.what;
    }
    std::uint8_t const huge[4] = {0x01, 0x00, 0x01, 0x00}; // 64 KiB + 1
    EXPECT_FALSE(platform::scm::BodyLength(huge).has_value());
    // Read from the low byte up this is 0x00010000, or 65536, which is still accepted; the limit
    // is inclusive.
    std::uint8_t const cap[4] = {0x00, 0x00, 0x01, 0x00};
    EXPECT_EQ(platform::scm::BodyLength(cap), 65536u);
}

} // namespace
