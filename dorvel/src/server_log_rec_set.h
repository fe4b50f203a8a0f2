#pragma once
// The server log: the session journal read back through the view
// "serverlog", filtered by a console request.

#include <string>
#include <vector>

#include "dbc/dbc.h"
#include "dorvel/db_connection.h"
#include "dorvel/request.h"
#include "dorvel/sql_values.h"
#include "dorvel/stores.h"

namespace Dorvel {

// The fifteen columns of the view the record carries, as bound fields.
struct CServerLogFields {
    dbc::CDbFieldString<0> clientclass;
    dbc::CDbFieldString<0> clienttype;
    dbc::CDbFieldString<0> mname;
    dbc::CDbFieldString<0> msid;
    dbc::CDbFieldString<1> uname;
    dbc::CDbFieldString<0> usid;
    dbc::CDbFieldDateTime<0> datestart;
    dbc::CDbFieldDateTime<1> dateend;
    dbc::CDbFieldInteger<1> exitcode;
    dbc::CDbFieldString<0> sessionguid;
    dbc::CDbFieldInteger<1> actioncode;
    dbc::CDbFieldInteger<1> templatecode;
    dbc::CDbFieldDateTime<1> actiontime;
    dbc::CDbFieldText<1> actionparameters;
    dbc::CDbFieldInteger<1> resultcode;

    void BindColumns(dbc::CDbCommand& command);
    // Null columns read as 0, empty or the time 0.
    void CopyTo(CServerLogRecord& record) const;
};

// The select list of the server log, without "select".
extern wchar_t const kServerLogColumns[];

class CServerLogRecSetBase : public IServerLogRecSet, public CDBObject {
public:
    ~CServerLogRecSetBase() override;

    void Open() override;
    void Close() override;
    bool GetCurrent(CServerLogRecord& record) override;

    std::wstring const& Text() const noexcept { return m_text; }

protected:
    CServerLogRecSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    virtual void BindColumns();
    virtual void BindParams();
    void CreateOracleText(SmartPtr<TRequest> request);
    void CreateMSSQLText(SmartPtr<TRequest> request);

private:
    template <class Translator>
    void CreateText(SmartPtr<TRequest> request);

    SmartPtr<dbc::CDbCommand> m_command;
    CServerLogFields m_fields;
    std::wstring m_text;
    std::vector<SmartPtr<sql_genarate_helper::IParamValue>> m_params;
};

class CServerLogRecSetMSSQL final : public CServerLogRecSetBase {
public:
    CServerLogRecSetMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> spRequest);
};

class CServerLogRecSetOracle final : public CServerLogRecSetBase {
public:
    CServerLogRecSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                           SmartPtr<TRequest> spRequest);
};

} // namespace Dorvel
