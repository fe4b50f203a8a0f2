// The list of event logs: read whole, added one at a time.

#include <utility>

#include "lost_connection.h"
#include "record_writers.h"

namespace Dorvel {

// The add text is what differs between the databases: the call in the syntax each one takes, with
// exactly two markers.
CEventLogBase::CEventLogBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, std::wstring addText)
    : CDBObject(connection, std::move(trace)), m_addText(std::move(addText))
{
}

TEventLogs CEventLogBase::GetLogs()
{
    try {
        SmartPtr<dbc::CDbCommand> command(
            Connection()->GetDbConnection()->CreateCommand(_bstr_t(L"select LOGTYPE, LOGNAME from EVENTLOG")));
        dbc::CDbFieldInteger<0> logType;
        dbc::CDbFieldString<0> logName;
        // Columns are bound by position in the order of the select list. Each Fetch overwrites the
        // two fields, so their values are copied out before the next one. An empty table gives an
        // empty result.
        command->BindColumn(logType, _bstr_t());
        command->BindColumn(logName, _bstr_t());
        command->Execute();
        TEventLogs logs;
        while (command->Fetch())
            logs.emplace(logType.GetValue(), logName.GetValue().wstr());
        command->Close();
        return logs;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogBase::GetLogs] ", "Dorvel::CEventLogBase::GetLogs")
}

void CEventLogBase::AddEventLog(ULONG logType, std::wstring const& logName)
{
    try {
        // Written before the command exists, so a failing add is still on record.
        WriteTrace(L"[Dorvel::CEventLogBase::AddEventLog]  %s with parameters: ('%d', '%s')", m_addText.c_str(),
                   static_cast<int>(logType), logName.c_str());
        // Parameters are added in marker order, log type and then name, which both call texts
        // share. Each call builds its own command, so nothing stays bound between adds.
        SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_addText.c_str())));
        command->AddParameter(logType);
        command->AddParameter(_bstr_t(std::wstring_view(logName)));
        command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CEventLogBase::AddEventLog] ", "Dorvel::CEventLogBase::AddEventLog")
}

CEventLogMSSQL::CEventLogMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CEventLogBase(connection, std::move(trace), L"{ call pi_eventlog( ?, ?) }")
{
}

// Oracle takes an anonymous block with numbered markers where SQL Server takes the call escape
// with question marks.
CEventLogOracle::CEventLogOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CEventLogBase(connection, std::move(trace), L"begin pi_eventlog (:1,:2); end;")
{
}

} // namespace Dorvel
