#pragma once
// The small document model the task and result XML are built in and read
// into. Text comes in through the platform's SAX reader (which refuses a
// document type, so no entity is expanded and nothing is fetched) and goes
// out as the DOM's serialisation: the declaration "<?xml version=\"1.0\"?>",
// a line break, then the element with its attributes in the order set.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace VtInstallLib {

class CXmlElement {
public:
    explicit CXmlElement(std::wstring name) : m_name(std::move(name)) {}

    std::wstring const& Name() const { return m_name; }

    // Replaces the value of an attribute already set, else appends it.
    void SetAttribute(std::wstring const& name, std::wstring const& value);
    // The attribute's value, or an empty text; HasAttribute tells them apart.
    std::wstring GetAttribute(std::wstring const& name) const;
    bool HasAttribute(std::wstring const& name) const;
    std::vector<std::pair<std::wstring, std::wstring>> const& Attributes() const { return m_attributes; }

    // The element's own character data (children's text not included).
    void SetText(std::wstring text) { m_text = std::move(text); }
    std::wstring const& Text() const { return m_text; }

    CXmlElement& AppendChild(std::wstring name);
    std::vector<std::unique_ptr<CXmlElement>> const& Children() const { return m_children; }
    // The first child of that name, or null.
    CXmlElement const* FirstChild(std::wstring const& name) const;

    // The element as markup, attribute values and text escaped.
    void Write(std::wstring& out) const;

private:
    friend class CXmlDocument;
    std::wstring m_name;
    std::vector<std::pair<std::wstring, std::wstring>> m_attributes;
    std::wstring m_text;
    std::vector<std::unique_ptr<CXmlElement>> m_children;
};

class CXmlDocument {
public:
    // A document with no element.
    CXmlDocument() = default;

    // Replaces the document with the one in the text; false (and no element)
    // when the text is no well-formed document.
    bool Load(std::wstring const& text);
    // Makes a new document element of that name, dropping any other.
    CXmlElement& CreateRoot(std::wstring name);
    // The document element, or null.
    CXmlElement* Root() { return m_root.get(); }
    CXmlElement const* Root() const { return m_root.get(); }
    // The declaration and the element; an empty text without an element.
    std::wstring Xml() const;

private:
    std::unique_ptr<CXmlElement> m_root;
};

// A number as decimal text: leading white space, an optional sign
// and the leading digits; no digits read as 0. Out of range values keep
// their low 32 bits.
int ParseDecimal(std::wstring const& text);

} // namespace VtInstallLib
