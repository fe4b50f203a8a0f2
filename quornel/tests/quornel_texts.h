#pragma once
// Texts the messaging tests compare: the library's own message texts, an
// error's named value and type, bytes in hex and wide text cut to single bytes.

#include <functional>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "platform/types.h"
#include "qe/messages.h"
#include "quornel/envelope_namespace.h"
#include "quornel/stream_factories.h"

namespace quornel_test {

// The messaging library itself, whose string table its errors quote.
inline HMODULE Quornel()
{
    return qe::ModuleOfAddress(reinterpret_cast<void const*>(&velix::data::CreateMemoryWriteStream));
}

inline std::wstring QuornelText(unsigned int id) { return qe::LoadModuleString(Quornel(), id); }

// "<none>" when the error carries no such value.
inline std::wstring ValueText(EGeneric const& e, char const* name)
{
    _value_t const v = e.get_value(name);
    return v.has_value() ? v.as_wstring() : std::wstring(L"<none>");
}

inline std::string Hex(std::string const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
        hex += {digits[c >> 4], digits[c & 15]};
    return hex;
}

inline std::string Hex(std::vector<BYTE> const& bytes) { return Hex(std::string(bytes.begin(), bytes.end())); }

// The type name of what the call raised; "nothing" when it raised nothing.
inline std::string RaisedType(std::function<void()> const& call)
{
    try {
        call();
    } catch (EGeneric const& e) {
        return e.get_value("TypeName").as_string();
    }
    return "nothing";
}

// Each character cut to its low byte, for ids and names in ASCII.
inline std::string Narrow(std::wstring const& text) { return std::string(text.begin(), text.end()); }

inline std::wstring const kNamespace = velix::messaging::EnvelopeNamespace;

} // namespace quornel_test
