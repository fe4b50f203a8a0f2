#pragma once
// Carries an XML element unchanged through the typed-value layer: reading a
// node whose "typeid" is "class TXmlStorage" gives a value holding a
// TXmlStorage with a copy of the element, and writing that value puts the
// same element back in place of the node written to.

#include "ko/xml.h"
#include "ko/xml_object.h"

class IXmlStorage : public xml::xmlobject {
public:
    virtual xml::pdocument GetDocument() = 0;
};

class TXmlStorage : public IXmlStorage {
public:
    // A new document whose document element is a deep copy of the element.
    explicit TXmlStorage(xml::pnode node);

    // Replaces the node, inside its parent, by a deep copy of the stored element.
    void xml_save_state(xml::pnode node) const override;
    // Shares the stored document.
    xml::pdocument GetDocument() override;

    static SmartPtr<xml::xmlobject> Create(xml::pnode node);

private:
    xml::pdocument m_document;
};
