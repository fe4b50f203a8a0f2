#pragma once
// Statement pieces that follow a record's metadata instead of naming each
// field: the parameter markers and values of the stored procedure that
// inserts a record, and the column list of the select that reads records.

#include <cstdint>
#include <string>
#include <vector>

#include "dorvel/column_name_map.h"
#include "dorvel/record.h"
#include "dorvel/sql_values.h"
#include "ko/smart_ptr.h"

namespace Dorvel::sql_genarate_helper {

class CMetaData2InsertSQL {
public:
    CMetaData2InsertSQL() = default;
    CMetaData2InsertSQL(CMetaData2InsertSQL const&) = delete;
    CMetaData2InsertSQL& operator=(CMetaData2InsertSQL const&) = delete;
    virtual ~CMetaData2InsertSQL();

    // One marker per field the map knows, in metadata order and numbered
    // from first + 1; the field's value at the place the map gives, reading
    // the record at the field's metadata position. A place outside the
    // number of known fields raises InvalidOperationException.
    void Parse(TMetaData const& metaData, IParamNameMap const& map, std::int32_t first);

    std::wstring text;                         // " ?, ?" or " :4, :5"
    std::vector<SmartPtr<IParamValue>> params; // in the map's order

protected:
    virtual std::wstring GetMarker(std::int32_t number) = 0;
};

class CMetaData2InsertMSSQL : public CMetaData2InsertSQL {
protected:
    std::wstring GetMarker(std::int32_t number) override;
};

class CMetaData2InsertOracle : public CMetaData2InsertSQL {
protected:
    std::wstring GetMarker(std::int32_t number) override;
};

// The select's column list with one column holder per column. A field the
// map does not know is passed over; the replacement strings (code 6) are one
// long-text column, or none when skipParameters; a UA confirmation (code 7)
// is three columns (time, user name, note).
class CMetaData2Select {
public:
    CMetaData2Select(TMetaData const& metaData, IColumnNameMap const& map, bool skipParameters);

    std::wstring columnsText;
    std::int64_t parametersPosition = -1;   // index among the holders
    std::int64_t confirmationPosition = -1; // index of the first of its three holders
    std::vector<SmartPtr<IColumnValue>> columns;
};

} // namespace Dorvel::sql_genarate_helper
