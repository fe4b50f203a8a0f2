// The parameters column of a log record, from arbitrary text: it gives a null
// value or a list of parameters (never an empty one in the record sets'
// form), the same whether the hand reading of the plain form or the XML
// layer read it, and nothing escapes but what the readers catch and trace.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "dorvel/record.h"
#include "ko/strings.h"
#include "parameters_document.h"
#include "platform/codepage.h"
#include "platform/com.h"
#include "tiberan/log_values.h"

namespace {

std::wstring Text(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    try {
        return as_wstring(basic_const_string<char>(bytes), CP_UTF8);
    } catch (std::exception const&) {
        return std::wstring(bytes.begin(), bytes.end());
    }
}

// Each parameter as order, type and value; a null value as no list at all.
std::vector<std::wstring> Check(_value_t const& value, bool emptyListIsNull)
{
    if (!value.has_value())
        return {L"null"};
    Dorvel::TObjectList const list = value;
    if (list.empty() && emptyListIsNull)
        std::abort();
    std::vector<std::wstring> out;
    for (auto const& item : list) {
        SmartPtr<Tiberan::CParameter const> parameter(item); // a bad cast would escape and fail the run
        out.push_back(std::to_wstring(parameter->m_order) + L'|' + parameter->m_semanticType + L'|' +
                      parameter->m_value);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    _value_t const column(Text(data, size));
    for (bool const emptyListIsNull : {true, false}) {
        std::vector<std::wstring> read;
        try {
            read = Check(Dorvel::detail::ParametersFromDocument(column, emptyListIsNull), emptyListIsNull);
        } catch (std::exception const&) {
            continue;
        } catch (_com_error const&) {
            continue;
        }
        try {
            if (Check(Dorvel::detail::ParametersFromXml(column, emptyListIsNull), emptyListIsNull) != read)
                std::abort();
        } catch (std::exception const&) {
        } catch (_com_error const&) {
        }
    }
    return 0;
}
