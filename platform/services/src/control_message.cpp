#include "control_message.h"

#include "platform/utf16.h"

namespace platform::scm {

namespace {

void PutU32(std::string& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

std::uint32_t GetU32(std::uint8_t const* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool KnownKind(std::uint8_t kind)
{
    switch (static_cast<Kind>(kind)) {
    case Kind::Start:
    case Kind::Control:
    case Kind::Query:
    case Kind::Shutdown:
    case Kind::Hello:
    case Kind::Status:
    case Kind::ControlDone:
    case Kind::Reply:
    case Kind::Welcome:
    case Kind::DoControl:
        return true;
    }
    return false;
}

} // namespace

Message& Message::Text(std::wstring const& text)
{
    std::vector<std::uint8_t> const bytes = ToUtf16LeBytes(text);
    fields.emplace_back(bytes.begin(), bytes.end());
    return *this;
}

Message& Message::Number(std::uint32_t value)
{
    std::string bytes;
    PutU32(bytes, value);
    fields.push_back(std::move(bytes));
    return *this;
}

std::optional<std::wstring> Message::TextAt(std::size_t index) const
{
    if (index >= fields.size() || fields[index].size() % 2 != 0) {
        return std::nullopt;
    }
    std::string const& bytes = fields[index];
    return FromUtf16LeBytes(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
}

std::optional<std::uint32_t> Message::NumberAt(std::size_t index) const
{
    if (index >= fields.size() || fields[index].size() != 4) {
        return std::nullopt;
    }
    return GetU32(reinterpret_cast<std::uint8_t const*>(fields[index].data()));
}

std::string Encode(Message const& message)
{
    std::string body;
    body.push_back(static_cast<char>(message.kind));
    auto const count = static_cast<std::uint16_t>(message.fields.size());
    body.push_back(static_cast<char>(count & 0xFF));
    body.push_back(static_cast<char>(count >> 8));
    for (std::string const& field : message.fields) {
        PutU32(body, static_cast<std::uint32_t>(field.size()));
        body += field;
    }
    std::string frame;
    PutU32(frame, static_cast<std::uint32_t>(body.size()));
    return frame + body;
}

std::optional<Message> DecodeBody(std::uint8_t const* data, std::size_t size)
{
    if (size < 3 || size > kMaxBody || !KnownKind(data[0])) {
        return std::nullopt;
    }
    Message message;
    message.kind = static_cast<Kind>(data[0]);
    std::size_t const count = static_cast<std::size_t>(data[1]) | static_cast<std::size_t>(data[2]) << 8;
    if (count > kMaxFields) {
        return std::nullopt;
    }
    std::size_t at = 3;
    for (std::size_t i = 0; i < count; ++i) {
        if (size - at < 4) {
            return std::nullopt;
        }
        std::size_t const length = GetU32(data + at);
        at += 4;
        if (length > size - at) {
            return std::nullopt;
        }
        message.fields.emplace_back(reinterpret_cast<char const*>(data + at), length);
        at += length;
    }
    if (at != size) {
        return std::nullopt;
    }
    return message;
}

std::optional<std::size_t> BodyLength(std::uint8_t const (&header)[4])
{
    std::size_t const length = GetU32(header);
    if (length > kMaxBody) {
        return std::nullopt;
    }
    return length;
}

} // namespace platform::scm
