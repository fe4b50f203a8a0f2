// Statement pieces built from record metadata.

#include "dorvel/metadata_statements.h"

#include "dorvel/message_ids.h"
#include "ko/strings.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace Dorvel::sql_genarate_helper {

CMetaData2InsertSQL::~CMetaData2InsertSQL() = default;

void CMetaData2InsertSQL::Parse(TMetaData const& metaData, IParamNameMap const& map, std::int32_t first)
{
    std::int32_t known = 0;
    for (TMetaDataItem const& item : metaData)
        known += map.Find(item.Name) >= 0 ? 1 : 0;
    params.assign(static_cast<std::size_t>(known), SmartPtr<IParamValue>());

    std::int32_t k = first;
    std::int32_t i = 0;
    for (TMetaDataItem const& item : metaData) {
        std::int32_t const place = map.Find(item.Name);
        // Two fields at one place would leave another place without a value,
        // which binding would then stumble over.
        if (place >= known || (place >= 0 && params[static_cast<std::size_t>(place)]))
            qe::Guard::ThrowInvalidOperationException(
                L"CMetaData2InsertSQL", FormatResourceString(msg::FieldWithoutParameter, item.Name),
                QE_THROW_PLACE("Dorvel::sql_genarate_helper::CMetaData2InsertSQL::Parse"));
        if (place >= 0) {
            if (!text.empty())
                text += L",";
            text += GetMarker(++k);
            params[static_cast<std::size_t>(place)] = GetParamValue(static_cast<std::uint32_t>(item.Type), i);
        }
        ++i;
    }
}

std::wstring CMetaData2InsertMSSQL::GetMarker(std::int32_t) { return L" ?"; }

std::wstring CMetaData2InsertOracle::GetMarker(std::int32_t number) { return L" :" + ::itow(number, 10); }

CMetaData2Select::CMetaData2Select(TMetaData const& metaData, IColumnNameMap const& map, bool skipParameters)
{
    for (TMetaDataItem const& item : metaData) {
        wchar_t const* column = map.Find(item.Name);
        if (!column)
            continue;
        if (item.Type == 6) {
            parametersPosition = static_cast<std::int64_t>(columns.size());
            if (skipParameters)
                continue;
        }
        if (!columnsText.empty())
            columnsText += L",";
        columnsText += column;
        switch (item.Type) {
        case 6:
            columns.push_back(GetColumnValue(5));
            break;
        case 7:
            confirmationPosition = static_cast<std::int64_t>(columns.size());
            columns.push_back(GetColumnValue(2));
            columns.push_back(GetColumnValue(0));
            columns.push_back(GetColumnValue(0));
            break;
        default:
            columns.push_back(GetColumnValue(static_cast<std::uint32_t>(item.Type)));
            break;
        }
    }
}

} // namespace Dorvel::sql_genarate_helper
