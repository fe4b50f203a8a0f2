#include "quornel/server/exception_xml.h"

#include "ko/property_list.h"
#include "ko/strings.h"

namespace velix::messaging {

xml::pdocument FormatExceptionToXml(EGeneric const& exception)
{
    // The property list writes each value with its type, as every reader of
    // an exception's XML expects.
    TXmlPropertyList list;
    list.SetPropertiesXml(L"<Exception xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>");
    for (auto const& [name, value] : exception.values())
        list.PutProperty(as_wstring(name).c_str(), value);
    return xml::pdocument(list.GetPropertiesXml());
}

xml::pnode FormatExceptionToXml(xml::pnode& node, EGeneric const& exception)
{
    return node.append(FormatExceptionToXml(exception).get_root());
}

} // namespace velix::messaging
