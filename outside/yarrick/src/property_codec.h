#pragma once
// The property vocabulary of servers and agents and how each property's value
// is kept in its directory attribute:
//   texts                    UTF-8 octets (may be empty)
//   transport settings       nine decimal numbers, fields apart by NUL
//   computer information     nine UTF-8 texts, fields apart by NUL
//   policy links             UTF-8 texts, fields apart by NUL (none: empty)
//   policy templates         seven fields per template (guid, name, version,
//                            revision, type, content, extended content)
//   bytes                    the bytes themselves
//   numbers                  the directory's integer text; 32-bit, read back
//                            as unsigned or signed as the property says
// Stored values come from the directory, so every reader checks what it gets:
// a value that does not decode raises ArgumentException naming the property.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ko/value.h"
#include "yarrick/types.h"

namespace Yarrick2::detail {

enum class PropertyKind { Text, Transport, ComputerInfo, Bytes, UInt32, Int32, TextList, PolicyList };

struct PropertyDef {
    wchar_t const* name;
    char const* attribute;
    PropertyKind kind;
};

// The vocabulary, in the order properties are returned.
std::vector<PropertyDef> const& Vocabulary();
// The definition of a name (compared exactly); ArgumentException when unknown.
PropertyDef const& FindProperty(std::wstring const& name);

// Fields apart by NUL; an empty value has no fields.
std::vector<std::string> SplitFields(std::string_view bytes);
std::string JoinFields(std::vector<std::string> const& fields);

// The value of a property read from its attribute's bytes.
_value_t DecodeProperty(PropertyDef const& def, std::string_view bytes);
// The attribute bytes of a property's value (what the seed writer and later
// the writes store). Raises EBadCastException for a value of another type.
std::string EncodeProperty(PropertyDef const& def, _value_t const& value);

HttpTransportSettings DecodeTransport(std::string_view bytes);
VtComputerInfo DecodeComputerInfo(std::string_view bytes);
PolicyTemplateList DecodePolicies(std::string_view bytes);
std::string EncodeTransport(HttpTransportSettings const& settings);
std::string EncodeComputerInfo(VtComputerInfo const& info);
std::string EncodePolicies(PolicyTemplateList const& policies);

// The directory's integer text as 32 bits, by Windows' rules for a DWORD:
// a negative value wraps (-1 is 4294967295). ArgumentException when the text
// is no integer or lies outside the 32-bit range either way.
std::uint32_t ParseUInt32(std::string_view text, wchar_t const* what);
std::int32_t ParseInt32(std::string_view text, wchar_t const* what);

} // namespace Yarrick2::detail
