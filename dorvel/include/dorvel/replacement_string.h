#pragma once
// The replacement strings of a log record, one row per parameter beside its
// log table: the SQL Server writer, one procedure call per parameter, and
// the Oracle reader the archive uses to rebuild a record's parameters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/db_connection.h"
#include "dorvel/record.h"
#include "ko/smart_ptr.h"

namespace Dorvel {

class IReplacementString : public virtual SmartPtrObj {
public:
    // Stores the parameters element of the record (at the metadata's
    // parameters position) under the record id.
    virtual void AddString(std::int64_t recordId, SmartPtr<ILogRecord> record) = 0;
};

class CReplacementStringBase : public IReplacementString, public CDBObject {
public:
    // ArgumentException when the metadata has no parameters column ("ps" or
    // "Parameters" of type 6).
    CReplacementStringBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData,
                           std::wstring const& text);
    ~CReplacementStringBase() override;

    void AddString(std::int64_t recordId, SmartPtr<ILogRecord> record) override;

private:
    std::size_t m_parametersPosition = 0;
    std::wstring m_text;
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_recordId;
    dbc::CDbFieldInteger<0> m_order;
    dbc::CDbFieldString<1> m_semanticType;
    dbc::CDbFieldString<0> m_value;
};

class CReplacementStringMSSQL : public CReplacementStringBase {
public:
    CReplacementStringMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData,
                            bool alertLog);
};

// One stored replacement string; null texts read as empty.
struct TReplacementStringItem {
    std::int32_t order = 0;
    std::wstring semanticType;
    std::wstring value;
};
using TReplacementStringItems = std::vector<TReplacementStringItem>;

class CReplacementStringSetBase : public CDBObject {
public:
    // NullArgumentException for a null table ("FromTable") or key column
    // ("ColumnID"); ArgumentException without a parameters column.
    CReplacementStringSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                              TMetaData const& metaData, wchar_t const* ColumnID, wchar_t const* FromTable);
    ~CReplacementStringSetBase() override;
    CReplacementStringSetBase(CReplacementStringSetBase const&) = delete;
    CReplacementStringSetBase& operator=(CReplacementStringSetBase const&) = delete;

    // The rows of the record id in the order the database gives them.
    virtual TReplacementStringItems ReadItems(std::int64_t recordId) = 0;

protected:
    TReplacementStringItems ReadItems(std::wstring const& text, std::int64_t recordId);
    void Open(std::wstring const& text, std::int64_t recordId);
    void BindColumns();
    void Close();

    std::wstring m_columnId;
    std::wstring m_fromTable;

private:
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldInteger<0> m_order;
    dbc::CDbFieldString<1> m_semanticType;
    dbc::CDbFieldString<1> m_value;
    dbc::CDbFieldLongInteger<0> m_recordId;
};

class CReplacementStringSetOracle : public CReplacementStringSetBase {
public:
    CReplacementStringSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                TMetaData const& metaData, wchar_t const* ColumnID, wchar_t const* FromTable);

    using CReplacementStringSetBase::ReadItems;
    TReplacementStringItems ReadItems(std::int64_t recordId) override;

private:
    std::wstring m_select;
};

} // namespace Dorvel
