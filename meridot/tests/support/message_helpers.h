#pragma once
// What tests read of messages: the action, the header names, the message a
// property holds, the bytes of a stream.

#include <cstdint>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"

namespace meridot_test {

// The action of a message; "" for no message.
inline std::wstring Action(SmartPtr<velix::messaging::IMessage> const& message)
{
    return message ? message->GetHeaders()->GetWellKnownHeaders().GetAction() : L"";
}

// The names of a message's headers in their order.
inline std::vector<std::wstring> HeaderNames(SmartPtr<velix::messaging::IMessage> const& message)
{
    std::vector<std::wstring> names;
    auto const headers = message->GetHeaders();
    for (std::uint64_t i = 0; i < headers->GetCount(); ++i)
        names.push_back(headers->GetHeader(i)->GetName());
    return names;
}

// The message a property holds; null when it holds none.
inline SmartPtr<velix::messaging::IMessage> MessageIn(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<velix::messaging::IMessage>>(value)
                                                  : SmartPtr<velix::messaging::IMessage>();
}

// The whole of a stream.
inline std::string ReadAll(SmartPtr<velix::data::IReadStream> const& stream)
{
    std::string bytes;
    char buffer[65536];
    // A file stream starts again from the top after a short read.
    for (;;) {
        std::uint64_t const n = stream->Read(buffer, sizeof buffer);
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (n < sizeof buffer)
            return bytes;
    }
}

} // namespace meridot_test
