#include "parameters_document.h"

#include <string>

#include "dorvel/record.h"
#include "ko/xml.h"
#include "tiberan/log_values.h"

namespace Dorvel::detail {

_value_t ParametersFromDocument(_value_t const& value, bool emptyListIsNull)
{
    if (!value.has_value())
        return _value_t();
    xml::pdocument document;
    if (!document.put_xml_text(value.as_wstring()) || !document.valid())
        return _value_t();
    xml::pnode const ps = document >> xml::node(L"ps");
    if (!ps.valid())
        return _value_t();
    TObjectList parameters;
    xml::pnodelist list = ps >> xml::nodelist(L"p");
    for (xml::pnode p = list.nextnode(); p.valid(); p = list.nextnode()) {
        xml::pnode const o = p >> xml::attribute(L"o");
        xml::pnode const t = p >> xml::attribute(L"t");
        xml::pnode const v = p >> xml::attribute(L"v");
        parameters.emplace_back(new Tiberan::CParameter(o.valid() ? o.get_value().as_int() : 0,
                                                        v.valid() ? v.get_value().as_wstring() : std::wstring(),
                                                        t.valid() ? t.get_value().as_wstring() : std::wstring()));
    }
    if (parameters.empty() && emptyListIsNull)
        return _value_t();
    return _value_t(parameters);
}

} // namespace Dorvel::detail
