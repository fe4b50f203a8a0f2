#pragma once
// The fixed name maps of the log stores: column texts of the event-log and
// alert-log record sets and archive readers, of the statistics lists, and the
// insert procedures' parameter places (CParamNameMap).

#include <cstdint>
#include <map>
#include <string>

#include "dorvel/column_name_map.h"

namespace Dorvel::sql_genarate_helper {

// A map from field names to column texts; names compare exactly.
class CColumnNameMapCore : public IColumnNameMap {
public:
    wchar_t const* GetColumnName(std::wstring const& name) const override;
    // Both names lead to the text; an empty short name is not entered.
    void Set(std::wstring const& longName, std::wstring const& shortName, std::wstring const& text);
    std::size_t Size() const noexcept { return m_entries.size(); }

private:
    std::map<std::wstring, std::wstring> m_entries;
};

} // namespace Dorvel::sql_genarate_helper

namespace Dorvel {

enum class EServerDialect { MSSQL, Oracle };

// The record set's map (archive false) or the archive reader's (true).
sql_genarate_helper::CColumnNameMapCore EventLogColumnMap(EServerDialect dialect, bool archive);
sql_genarate_helper::CColumnNameMapCore UaLogColumnMap(EServerDialect dialect, bool archive);
// The server log's: the console's keys for the columns of the view
// "serverlog"; none for the action parameters or the confirmation and
// last-record names.
sql_genarate_helper::CColumnNameMapCore ServerLogColumnMap();
// The entries the statistics, task and passport lists share.
sql_genarate_helper::CColumnNameMapCore StatisticsColumnMap();

// The record writers' field places after the fixed parameters: 18 fields,
// each under its long name and its short key.
class CParamNameMap : public sql_genarate_helper::IParamNameMap {
public:
    CParamNameMap();
    std::int32_t GetParamIndex(std::wstring const& name) const override;

private:
    std::map<std::wstring, std::int32_t> m_entries;
};

} // namespace Dorvel
