// Feeds arbitrary text, read as UTF-8, to the reader of an exception reply's
// body. Whatever it gives is walked and described; an exception message made
// of it must read back to the same value names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "quornel/messaging_factories.h"

namespace {

namespace messaging = velix::messaging;

std::vector<std::string> NamesOf(EGeneric const& e)
{
    std::vector<std::string> names;
    for (named_value const& v : e.values())
        names.push_back(v.first);
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::wstring text;
    try {
        text = as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));
    } catch (EGeneric const&) {
        return 0;
    }
    EGeneric parsed;
    try {
        parsed = messaging::ParseMessageExceptionFromXml(text);
    } catch (EGeneric const&) {
        return 0;
    }
    for (named_value const& v : parsed.values()) {
        try {
            (void)v.second.as_wstring();
        } catch (EGeneric const&) {
        }
    }
    try {
        (void)messaging::GetMessageExceptionDescription(parsed);
    } catch (EGeneric const&) {
    }

    SmartPtr<messaging::IMessage> message;
    try {
        message = messaging::CreateExceptionMessage(0, parsed);
    } catch (EGeneric const&) {
        return 0;
    }
    if (!messaging::IsMessageException(message))
        __builtin_trap();
    if (NamesOf(messaging::ParseMessageException(message)) != NamesOf(parsed))
        __builtin_trap();
    return 0;
}
