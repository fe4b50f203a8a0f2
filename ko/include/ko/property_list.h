#pragma once
// A named-value bag kept as one XML document: the document element is the
// root, each property one child element named after it holding its value as
// pnode::put_value writes it. Message bodies, exception reports and settings
// travel in this shape.
//
// A list is text until its first property access parses it; Flush turns it
// back into text. Property names are XML names without a colon (letters,
// digits, '_', '-', '.'); anything else is refused with EXmlException, so a
// name always means the child element of that name and nothing else.

#include <vector>

#include "ko/value.h"
#include "ko/xml.h"
#include "platform/bstr.h"

class IPropertyList {
public:
    // An empty value when the property is absent.
    virtual _value_t GetProperty(_bstr_t const& name) = 0;
    virtual void PutProperty(_bstr_t const& name, _value_t const& value) = 0;
    virtual void GetPropertyNames(std::vector<_bstr_t>& names) = 0;
    virtual int GetPropertiesCount() = 0;
    virtual void RemoveProperty(_bstr_t const& name) = 0;
    virtual bool ExistProperty(_bstr_t const& name) = 0;

protected:
    ~IPropertyList() = default;
};

class TXmlPropertyList : public virtual IPropertyList {
public:
    TXmlPropertyList() = default;
    virtual ~TXmlPropertyList() = default;

    // Replaces the list by the text; a loaded document is dropped, so the next
    // access parses the new text.
    virtual void SetPropertiesXml(_bstr_t const& text);
    // The loaded document's markup, or the stored text.
    virtual _bstr_t GetPropertiesXml();
    // False only when a document is loaded and has a root.
    virtual bool IsEmpty();
    // Stores the loaded document's markup as the text and drops the document.
    virtual void Flush();

    _value_t GetProperty(_bstr_t const& name) override;
    void PutProperty(_bstr_t const& name, _value_t const& value) override;
    void GetPropertyNames(std::vector<_bstr_t>& names) override;
    int GetPropertiesCount() override;
    void RemoveProperty(_bstr_t const& name) override;
    bool ExistProperty(_bstr_t const& name) override;

private:
    void Load(bool forWriting);

    xml::pdocument m_document{nullptr};
    xml::pnode m_root;
    _bstr_t m_text;
};
