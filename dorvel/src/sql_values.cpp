// The column and parameter holders made by type code.

#include "dorvel/sql_values.h"

#include "dorvel/message_ids.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace Dorvel::sql_genarate_helper {

// Turns a numeric type code into a new holder that pairs a database field class with the C++ type
// its value is kept as. One function makes holders for result columns, the other for statement
// parameters, and codes 0 to 5 pick the same field and value types in both, so a new code has to
// be considered in each switch. Nothing is shared between calls, and a code without a case ends in
// an argument exception that carries the code.
SmartPtr<IColumnValue> GetColumnValue(std::uint32_t typeCode)
{
    switch (typeCode) {
    case 0:
        return SmartPtr<IColumnValue>(new CColumnValue<dbc::CDbFieldString<1>, _bstr_t>);
    case 1:
        return SmartPtr<IColumnValue>(new CColumnValue<dbc::CDbFieldInteger<1>, int>);
    case 2:
        return SmartPtr<IColumnValue>(new CColumnValue<dbc::CDbFieldDateTime<1>, _time_t>);
    case 3:
        return SmartPtr<IColumnValue>(new CColumnValue<dbc::CDbFieldBlob<1>, std::string>);
    case 4:
        return SmartPtr<IColumnValue>(new CColumnValue<dbc::CDbFieldLongInteger<1>, long long>);
    case 5:
        return SmartPtr<IColumnValue>(new CColumnValue<dbc::CDbFieldText<1>, _bstr_t>);
    default:
        qe::Guard::ThrowArgumentException(FormatResourceString(msg::UnsupportedTypeCode, static_cast<std::int32_t>(typeCode)),
                                          QE_THROW_PLACE("`anonymous-namespace'::GetColumnValue"));
    }
}

// Code 6 is accepted here as a second code for a string parameter, while the column function
// refuses it. The position goes into the holder unchanged and unchecked. For example, code 4 at
// position 2 gives a long long holder for position 2.
SmartPtr<IParamValue> GetParamValue(std::uint32_t typeCode, std::int32_t position)
{
    switch (typeCode) {
    case 0:
    case 6:
        return SmartPtr<IParamValue>(new CParamValue<dbc::CDbFieldString<1>, _bstr_t>(position));
    case 1:
        return SmartPtr<IParamValue>(new CParamValue<dbc::CDbFieldInteger<1>, int>(position));
    case 2:
        return SmartPtr<IParamValue>(new CParamValue<dbc::CDbFieldDateTime<1>, _time_t>(position));
    case 3:
        return SmartPtr<IParamValue>(new CParamValue<dbc::CDbFieldBlob<1>, std::string>(position));
    case 4:
        return SmartPtr<IParamValue>(new CParamValue<dbc::CDbFieldLongInteger<1>, long long>(position));
    case 5:
        return SmartPtr<IParamValue>(new CParamValue<dbc::CDbFieldText<1>, _bstr_t>(position));
    default:
        qe::Guard::ThrowArgumentException(FormatResourceString(msg::UnsupportedTypeCode, static_cast<std::int32_t>(typeCode)),
                                          QE_THROW_PLACE("`anonymous-namespace'::GetParamValue"));
    }
}

} // namespace Dorvel::sql_genarate_helper
