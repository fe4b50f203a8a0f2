#pragma once
// Log record sets: the reader that pages through a log view with a request
// translated for the server type, one row per GetCurrent, and the interfaces
// of the event-log and alert-log record sets built on it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/column_name_map.h"
#include "dorvel/db_connection.h"
#include "dorvel/record.h"
#include "dorvel/request.h"
#include "dorvel/sql_values.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"

namespace Dorvel {

class ILogRecSet : public virtual SmartPtrObj {
public:
    virtual void Open() = 0;
    virtual void Close() = 0;
    // False at the end, or while the set is not open; the record then stays
    // as it was.
    virtual bool GetCurrent(CRecord& record) = 0;
};

class IEventLogRecSet : public ILogRecSet {};
class IUaLogRecSet : public IEventLogRecSet {};

class CLogRecSet : public CDBObject {
public:
    CLogRecSet(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, bool alertLog);
    ~CLogRecSet() override;
    CLogRecSet(CLogRecSet const&) = delete;
    CLogRecSet& operator=(CLogRecSet const&) = delete;

    // Build the select of the request over the view for the server type:
    // text, marker values, column holders and the two positions.
    void CreateMSSQLText(SmartPtr<TRequest> request, TMetaData const& metaData,
                         sql_genarate_helper::IColumnNameMap const& map, std::wstring const& from);
    void CreateOracleText(SmartPtr<TRequest> request, TMetaData const& metaData,
                          sql_genarate_helper::IColumnNameMap const& map, std::wstring const& from);

    void Open();
    void Close();
    bool GetCurrent(CRecord& record);

    // The parameters document of a record as one Tiberan::CParameter per "p"
    // in document order; a null value for null, a text that is not such a
    // document, or a document without parameters. Never throws.
    _value_t Value2Params(_value_t const& value);

    // Puts the element in place of count elements from first on; the record
    // shrinks by count - 1. ArgumentException "currentRecord" when the range
    // does not lie within the record.
    static void ReplaceColumns(CRecord& currentRecord, SmartPtr<CRecord::CElement> element, std::size_t first,
                               std::size_t count);

    std::wstring const& Text() const noexcept { return m_text; }
    std::int64_t ParametersPosition() const noexcept { return m_parametersPosition; }
    std::int64_t ConfirmationPosition() const noexcept { return m_confirmationPosition; }
    bool IsAlertLog() const noexcept { return m_alertLog; }

protected:
    void BindParams();
    void BindColumns();

private:
    SmartPtr<dbc::CDbCommand> m_command;
    std::wstring m_text;
    std::vector<SmartPtr<sql_genarate_helper::IParamValue>> m_params;
    std::vector<SmartPtr<sql_genarate_helper::IColumnValue>> m_columns;
    std::int64_t m_parametersPosition = -1;
    std::int64_t m_confirmationPosition = -1;
    bool m_alertLog;
};

} // namespace Dorvel
