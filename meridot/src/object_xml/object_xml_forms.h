#pragma once
// The value forms every writer of the object XML uses. Attributes carry
// plain text; an element's value goes through the typed writes, which mark
// its data type ("string", "ui4", "int").

#include <string>

#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/types.h"
#include "rix/object_key.h"

namespace VelixServer::object_xml {

inline wchar_t const* Flag(bool value) { return value ? L"true" : L"false"; }
inline wchar_t const* OnOff(bool value) { return value ? L"on" : L"off"; }

// Directory texts may hold characters that are not printable.
inline std::wstring DirectoryText(std::wstring const& text) { return replace_np_chars(text, L'?'); }

inline void Attribute(xml::pnode& element, wchar_t const* name, std::wstring const& value)
{
    element << xml::attribute(name) << value;
}
inline void Attribute(xml::pnode& element, wchar_t const* name, wchar_t const* value)
{
    element << xml::attribute(name) << value;
}
inline void Attribute(xml::pnode& element, wchar_t const* name, ULONG value)
{
    element << xml::attribute(name) << value;
}
inline void Attribute(xml::pnode& element, wchar_t const* name, int value)
{
    element << xml::attribute(name) << value;
}

// A child element holding the typed value.
template <class T>
xml::pnode Child(xml::pnode& parent, wchar_t const* name, T const& value)
{
    xml::pnode child = parent << xml::element(name);
    child << value;
    return child;
}

// The parent's instance id, or the empty text for an object under the null key.
inline std::wstring ParentId(Rix::CObjectKey const& parent)
{
    return parent == Rix::g_NullKey ? std::wstring() : parent.GetInstanceID();
}

} // namespace VelixServer::object_xml
