#pragma once
// The framework's GUID value: the 16 bytes and their canonical text, the
// RPC run time's form (36 lower-case hexadecimal digits and hyphens in groups
// of 8-4-4-4-12, no braces). Every constructor that reads text keeps the text
// made again from the parsed bytes, so equal bytes always give equal text;
// comparisons are those of the texts. A CGuid writes itself into an XML node
// as that text and is rebuilt from such a node by its registered factory.

#include <string>

#include "ko/smart_ptr.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/com.h"

namespace qe {

class CGuid : public xml::xmlobject {
public:
    // A newly generated GUID; a failed generation raises the invalid-operation
    // error naming "UuidCreate".
    CGuid();
    CGuid(GUID const& guid);
    CGuid(CGuid const& other);
    // Text in the 36-character form, digits in either case. An empty text
    // raises the argument error "guid", any other text that does not parse
    // (braces included) the invalid-operation error naming "UuidFromStringW".
    CGuid(std::wstring const& text);
    // Narrow text, read in the system code page.
    CGuid(std::string const& text);
    // The node's value as text.
    CGuid(xml::pnode node);
    ~CGuid() override;

    CGuid& operator=(CGuid const& other);

    static SmartPtr<CGuid> Generate();
    static SmartPtr<CGuid> Create(GUID const& guid);
    static SmartPtr<CGuid> Create(std::wstring const& text);
    static SmartPtr<CGuid> Create(std::string const& text);
    // Despite its name, a newly generated GUID as the default constructor
    // makes it, never the all-zero one; Create(GUID_NULL) gives that.
    static SmartPtr<CGuid> CreateNullGuid();

    GUID GetGuid() const { return m_guid; }
    operator GUID() const { return m_guid; }
    std::wstring toString() const { return m_text; }
    operator std::wstring() const { return m_text; }
    std::string toAnsiString() const;
    operator std::string() const { return toAnsiString(); }

    // Whether the text parses; false for an empty text. Never raises.
    static bool IsValid(std::wstring const& text);

    bool operator==(CGuid const& other) const { return m_text == other.m_text; }
    bool operator!=(CGuid const& other) const { return m_text != other.m_text; }
    // Ordinal order of the texts, not of the bytes.
    bool operator<(CGuid const& other) const { return m_text < other.m_text; }

    // Stores the text as the node's string value.
    void xml_save_state(xml::pnode node) const override;

    static ObjectFactory<CGuid, CGuid> _obj_factory;

private:
    void CreateFromGuid(GUID const& guid);
    void CreateFromString(std::wstring const& text);

    std::wstring m_text;
    GUID m_guid;
};

} // namespace qe
