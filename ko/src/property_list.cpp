// A named-value bag kept as one XML document.

#include "ko/property_list.h"

#include "ko/xml_exception.h"
#include "xml_internal.h"

namespace {

// A property name is an XML name without a colon, so that the selection made
// from it can only mean the child element of that name: no path, no
// predicate, no axis, no function.
void CheckName(_bstr_t const& name)
{
    std::wstring const text = name.wstr();
    std::string const utf8 = xml::detail::utf8(text);
    bool valid = !text.empty() && text.find(L'\0') == std::wstring::npos;
    for (wchar_t const c : text)
        valid = valid && xml::detail::is_xml_char(static_cast<char32_t>(c));
    if (!valid || xmlValidateNCName(xml::detail::X(utf8.c_str()), 0) != 0)
        throw EXmlException({"Text", xml::detail::xml_text(xml::detail::kTextBadPropertyName)}, {"Node", name});
}

} // namespace

void TXmlPropertyList::SetPropertiesXml(_bstr_t const& text)
{
    // The new text replaces the list, also one that is loaded.
    m_text = text;
    m_root = xml::pnode();
    m_document = xml::pdocument(nullptr);
}

_bstr_t TXmlPropertyList::GetPropertiesXml() { return m_document.valid() ? m_document.get_xml() : m_text; }

bool TXmlPropertyList::IsEmpty() { return !(m_document.valid() && m_root.valid()); }

void TXmlPropertyList::Flush()
{
    if (!m_document.valid())
        return;
    m_text = m_document.get_xml();
    m_root = xml::pnode();
    m_document = xml::pdocument(nullptr);
}

void TXmlPropertyList::Load(bool forWriting)
{
    if (m_document.valid())
        return;
    // A parse failure leaves an empty document: such a list reads as empty.
    m_document = forWriting && m_text.length() == 0 ? xml::pdocument() : xml::pdocument(m_text);
    m_root = m_document.get_root();
}

_value_t TXmlPropertyList::GetProperty(_bstr_t const& name)
{
    CheckName(name);
    Load(false);
    if (!m_root.valid())
        return _value_t();
    xml::pnode const property = m_root >> xml::node(name);
    return property.valid() ? property.get_value() : _value_t();
}

void TXmlPropertyList::PutProperty(_bstr_t const& name, _value_t const& value)
{
    CheckName(name);
    Load(true);
    if (!m_root.valid())
        m_root = m_document << xml::element(L"root");
    xml::pnode property = m_root >> xml::node(name);
    if (property.valid()) {
        property.put_value(value);
        return;
    }
    property = m_root << xml::element(name);
    try {
        property.put_value(value);
    } catch (...) {
        // A value that cannot be written leaves no half-made property behind.
        if (property.get_parent() == m_root)
            m_root.remove(property);
        throw;
    }
}

void TXmlPropertyList::GetPropertyNames(std::vector<_bstr_t>& names)
{
    names.clear();
    Load(false);
    if (!m_root.valid())
        return;
    xml::pnodelist list = m_root.children();
    for (xml::pnode child = list.nextnode(); child.valid(); child = list.nextnode())
        names.push_back(child.get_name());
}

int TXmlPropertyList::GetPropertiesCount()
{
    Load(false);
    return m_root.valid() ? static_cast<int>(m_root.children().length()) : 0;
}

void TXmlPropertyList::RemoveProperty(_bstr_t const& name)
{
    CheckName(name);
    Load(false);
    if (!m_root.valid())
        return;
    xml::pnode const property = m_root >> xml::node(name);
    if (property.valid())
        m_root.remove(property);
}

bool TXmlPropertyList::ExistProperty(_bstr_t const& name)
{
    CheckName(name);
    Load(false);
    return m_root.valid() && (m_root >> xml::node(name)).valid();
}
