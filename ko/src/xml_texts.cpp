// The texts of the XML layer, carried in this library's string table.

#include <sstream>

#include "platform/last_error.h"
#include "platform/module_texts.h"
#include "platform/string_resource.h"
#include "xml_internal.h"

namespace {

// Each row holds a language id (0x0409 is US English), the text's id and the text. xml_text asks
// by id alone, so two rows of one language must not share an id.
constexpr platform::ModuleText kTexts[] = {
    {0x0409, xml::detail::kTextMissingNode, L"The XML node was not found."},
    {0x0409, xml::detail::kTextMissingAttribute, L"The XML attribute was not found, or the node has no attributes."},
    {0x0409, xml::detail::kTextNoFactory, L"No factory for XML objects is installed."},
    {0x0409, xml::detail::kTextNotRegistered, L"The type named in the XML is not registered."},
    {0x0409, xml::detail::kTextBadPropertyName,
     L"The property name is not a valid XML name (letters, digits, '_', '-' and '.', not starting with a digit)."},
    {0x0409, xml::detail::kTextNullObject, L"A null object cannot be stored in XML."},
    {0x0409, xml::detail::kTextNestedArray, L"An item of an XML array cannot itself be an array."},
};

platform::ModuleTextRegistration const g_texts(platform::TextTable::Strings, kTexts);

} // namespace

namespace xml::detail {

std::wstring xml_text(unsigned id)
{
    wchar_t const* text = nullptr;
    // With a buffer length of 0, LoadStringW stores a pointer to the resource text instead of
    // copying it, and returns its length. That text need not end in a null, so the string is built
    // from pointer and length.
    int const n = LoadStringW(g_texts.Module(), id, reinterpret_cast<wchar_t*>(&text), 0);
    if (n > 0 && text)
        return std::wstring(text, static_cast<std::size_t>(n));
    // Read at once, before the stream work below can change the thread's last error.
    DWORD const error = GetLastError();
    std::wostringstream out;
    out << L"<ERROR (" << error << L") LOADING STRING: " << id << L", g_hSelfInstance = ";
    // Sixteen hex digits and the null take 17 of the 20 places.
    wchar_t handle[20];
    std::swprintf(handle, 20, L"%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(g_texts.Module())));
    out << handle << L">";
    return out.str();
}

} // namespace xml::detail
