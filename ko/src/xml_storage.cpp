// An XML element carried unchanged through the typed-value layer.

#include "ko/xml_storage.h"

#include "ko/type_name.h"
#include "ko/xml_parser.h"
#include "platform/com.h"
#include "xml_internal.h"

namespace {

// The name must be known before the factory registers under it.
ko::type_name_registration<TXmlStorage> const g_typeName("class TXmlStorage");
ObjectFactory<TXmlStorage> const g_factory;

} // namespace

TXmlStorage::TXmlStorage(xml::pnode node) { m_document << node; }

void TXmlStorage::xml_save_state(xml::pnode node) const
{
    xml::pnode parent = node.get_parent();
    if (!parent.valid())
        xml::detail::throw_dom(E_FAIL, L"The node to replace has no parent.");
    parent.replace_child(m_document.get_root().clone(true), node);
}

xml::pdocument TXmlStorage::GetDocument() { return m_document; }

SmartPtr<xml::xmlobject> TXmlStorage::Create(xml::pnode node)
{
    return SmartPtr<xml::xmlobject>(new TXmlStorage(std::move(node)));
}
