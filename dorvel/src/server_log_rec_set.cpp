// The server-log record set.

#include "server_log_rec_set.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/utf16.h"

#include "column_name_maps.h"
#include "dorvel/request_translation.h"
#include "lost_connection.h"
#include "qe/guard.h"

namespace Dorvel {

namespace {

// The text into the record's string, whose room the next row reuses: an
// archive reads rows by the ten thousand. Units outside the surrogates are
// the characters themselves; other text takes the one conversion.
void ServerLogRecSetAssign(std::wstring& out, _bstr_t const& text)
{
    BSTR const units = text.GetBSTR();
    std::size_t const n = units ? ::SysStringLen(units) : 0;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto const unit = static_cast<std::uint16_t>(units[i]);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            out = platform::FromUtf16(reinterpret_cast<char16_t const*>(units), n);
            return;
        }
        out[i] = static_cast<wchar_t>(unit);
    }
}

} // namespace

wchar_t const kServerLogColumns[] =
    L"clientclass, clienttype, mname, msid, uname, usid, datestart, dateend, exitcode, sessionguid, actioncode, "
    L"templatecode, actiontime, actionparameters, resultcode";

void CServerLogFields::BindColumns(dbc::CDbCommand& command)
{
    _bstr_t const none;
    command.BindColumn(clientclass, none);
    command.BindColumn(clienttype, none);
    command.BindColumn(mname, none);
    command.BindColumn(msid, none);
    command.BindColumn(uname, none);
    command.BindColumn(usid, none);
    command.BindColumn(datestart, none);
    command.BindColumn(dateend, none);
    command.BindColumn(exitcode, none);
    command.BindColumn(sessionguid, none);
    command.BindColumn(actioncode, none);
    command.BindColumn(templatecode, none);
    command.BindColumn(actiontime, none);
    command.BindColumn(actionparameters, none);
    command.BindColumn(resultcode, none);
}

void CServerLogFields::CopyTo(CServerLogRecord& record) const
{
    // A null field's GetValue is its type's empty value: "", 0 or time 0.
    ServerLogRecSetAssign(record.clientclass, clientclass.GetValue());
    ServerLogRecSetAssign(record.clienttype, clienttype.GetValue());
    ServerLogRecSetAssign(record.mname, mname.GetValue());
    ServerLogRecSetAssign(record.msid, msid.GetValue());
    ServerLogRecSetAssign(record.uname, uname.GetValue());
    ServerLogRecSetAssign(record.usid, usid.GetValue());
    record.datestart = datestart.GetValue();
    record.dateend = dateend.GetValue();
    record.exitcode = exitcode.GetValue();
    ServerLogRecSetAssign(record.sessionguid, sessionguid.GetValue());
    record.actioncode = actioncode.GetValue();
    record.templatecode = templatecode.GetValue();
    record.actiontime = actiontime.GetValue();
    ServerLogRecSetAssign(record.actionparameters, actionparameters.GetValue());
    record.resultcode = resultcode.GetValue();
}

CServerLogRecSetBase::CServerLogRecSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

// The command points at the fields: it goes first.
CServerLogRecSetBase::~CServerLogRecSetBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

template <class Translator>
void CServerLogRecSetBase::CreateText(SmartPtr<TRequest> request)
{
    sql_genarate_helper::CColumnNameMapCore const map = ServerLogColumnMap();
    Translator translation;
    translation.Translate(std::move(request), map);
    // Neither the order nor the row limit: the server log is read whole.
    m_text = std::wstring(L"select ") + kServerLogColumns + L" from serverlog";
    if (!translation.condition.empty())
        m_text += L" where " + translation.condition;
    WriteTrace(L"%s\n", m_text.c_str());
    m_params = std::move(translation.params);
}

void CServerLogRecSetBase::CreateOracleText(SmartPtr<TRequest> request)
{
    try {
        CreateText<sql_genarate_helper::CReq2OracleSQL>(std::move(request));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetBase::CreateOracleText] ",
                                "Dorvel::CServerLogRecSetBase::CreateOracleText")
}

void CServerLogRecSetBase::CreateMSSQLText(SmartPtr<TRequest> request)
{
    try {
        CreateText<sql_genarate_helper::CReq2MSSQL>(std::move(request));
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetBase::CreateMSSQLText] ",
                                "Dorvel::CServerLogRecSetBase::CreateMSSQLText")
}

void CServerLogRecSetBase::Open()
{
    try {
        m_command =
            SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
        BindParams();
        BindColumns();
        m_command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetBase::Open] ", "Dorvel::CServerLogRecSetBase::Open")
}

void CServerLogRecSetBase::BindParams()
{
    try {
        for (auto const& param : m_params)
            param->Bind(m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetBase::BindParams] ",
                                "Dorvel::CServerLogRecSetBase::BindParams")
}

void CServerLogRecSetBase::BindColumns()
{
    try {
        m_fields.BindColumns(*m_command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetBase::BindColumns] ",
                                "Dorvel::CServerLogRecSetBase::BindColumns")
}

bool CServerLogRecSetBase::GetCurrent(CServerLogRecord& record)
{
    try {
        if (!m_command || !m_command->Fetch())
            return false;
        m_fields.CopyTo(record);
        return true;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetBase::GetCurrent] ",
                                "Dorvel::CServerLogRecSetBase::GetCurrent")
}

void CServerLogRecSetBase::Close()
{
    try {
        if (!m_command)
            return;
        m_command->Close();
        m_command = SmartPtr<dbc::CDbCommand>();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetBase::Close] ", "Dorvel::CServerLogRecSetBase::Close")
}

CServerLogRecSetMSSQL::CServerLogRecSetMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                             SmartPtr<TRequest> spRequest)
    : CServerLogRecSetBase(connection, std::move(trace))
{
    if (!spRequest)
        qe::Guard::ThrowNullArgumentException(L"spRequest",
                                              QE_THROW_PLACE("Dorvel::CServerLogRecSetMSSQL::CServerLogRecSetMSSQL"));
    CreateMSSQLText(std::move(spRequest));
}

CServerLogRecSetOracle::CServerLogRecSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                               SmartPtr<TRequest> spRequest)
    : CServerLogRecSetBase(connection, std::move(trace))
{
    if (!spRequest)
        qe::Guard::ThrowNullArgumentException(
            L"spRequest", QE_THROW_PLACE("Dorvel::CServerLogRecSetOracle::CServerLogRecSetOracle"));
    CreateOracleText(std::move(spRequest));
}

} // namespace Dorvel
