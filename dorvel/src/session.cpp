// The client-session journal writers.

#include "session.h"

#include <utility>

#include "lost_connection.h"

namespace Dorvel {

namespace {
constexpr ULONG kSessionIn = 1;
constexpr ULONG kSessionInOut = 3;

_bstr_t SessionText(std::wstring const& s) { return _bstr_t(std::wstring_view(s)); }

// A command for the text on the store's connection.
SmartPtr<dbc::CDbCommand> SessionCommand(CDBConnection* connection, std::wstring const& text)
{
    return SmartPtr<dbc::CDbCommand>(connection->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
}
} // namespace

CSessionBase::CSessionBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

void CSessionBase::AddSession(std::wstring const& text, std::int32_t clientId, std::wstring const& userName,
                              std::wstring const& userSid, _time_t start, std::wstring const& sessionGuid)
{
    try {
        dbc::CDbFieldInteger<0> id(0);
        dbc::CDbFieldInteger<0> client(clientId);
        dbc::CDbFieldDateTime<0> startField(start);
        dbc::CDbFieldDateTime<1> end;    // a session just begun has no end
        dbc::CDbFieldInteger<1> exitCode; // nor an exit code
        dbc::CDbFieldString<0> guid(SessionText(sessionGuid));
        SmartPtr<dbc::CDbCommand> command = SessionCommand(Connection(), text);
        command->BindParameter(id, kSessionInOut);
        command->BindParameter(client, kSessionIn);
        command->AddParameter(SessionText(userName));
        command->AddParameter(SessionText(userSid));
        command->BindParameter(startField, kSessionIn);
        command->BindParameter(end, kSessionIn);
        command->BindParameter(exitCode, kSessionIn);
        command->BindParameter(guid, kSessionIn);
        command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSessionBase::AddSession] ", "Dorvel::CSessionBase::AddSession")
}

void CSessionBase::RestoreSession(std::wstring const& text, ULONG clientId, std::wstring const& userName,
                                  std::wstring const& userSid, std::wstring const& sessionGuid, _time_t start,
                                  _time_t end, std::int32_t exitCode)
{
    try {
        dbc::CDbFieldInteger<0> id(0);
        SmartPtr<dbc::CDbCommand> command = SessionCommand(Connection(), text);
        command->BindParameter(id, kSessionInOut);
        command->AddParameter(clientId);
        command->AddParameter(SessionText(userName));
        command->AddParameter(SessionText(userSid));
        command->AddParameter(start);
        command->AddParameter(end);
        command->AddParameter(static_cast<int>(exitCode));
        // The GUID, fourth of the arguments, goes last.
        command->AddParameter(SessionText(sessionGuid));
        command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSessionBase::RestoreSession] ", "Dorvel::CSessionBase::RestoreSession")
}

void CSessionBase::CloseSession(std::wstring const& text, std::wstring const& sessionGuid, _time_t end,
                                std::int32_t exitCode)
{
    try {
        dbc::CDbFieldDateTime<1> endField(end);
        dbc::CDbFieldInteger<1> exitField(exitCode);
        dbc::CDbFieldString<0> guid(SessionText(sessionGuid));
        SmartPtr<dbc::CDbCommand> command = SessionCommand(Connection(), text);
        command->BindParameter(endField, kSessionIn);
        command->BindParameter(exitField, kSessionIn);
        command->BindParameter(guid, kSessionIn);
        command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSessionBase::CloseSession] ", "Dorvel::CSessionBase::CloseSession")
}

void CSessionBase::CloseAbortedSessions(std::wstring const& text, _time_t end, std::int32_t exitCode)
{
    try {
        SmartPtr<dbc::CDbCommand> command = SessionCommand(Connection(), text);
        command->AddParameter(end);
        command->AddParameter(static_cast<int>(exitCode));
        command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSessionBase::CloseAbortedSessions] ",
                                "Dorvel::CSessionBase::CloseAbortedSessions")
}

void CSessionMSSQL::AddSession(std::int32_t clientId, std::wstring const& userName, std::wstring const& userSid,
                               _time_t start, std::wstring const& sessionGuid)
{
    CSessionBase::AddSession(L"{ call pi_clientsession( ?, ?, ?, ?, ?, ?, ?, ? ) }", clientId, userName, userSid,
                             start, sessionGuid);
}

void CSessionMSSQL::RestoreSession(ULONG clientId, std::wstring const& userName, std::wstring const& userSid,
                                   std::wstring const& sessionGuid, _time_t start, _time_t end, std::int32_t exitCode)
{
    CSessionBase::RestoreSession(L"{ call pi_restoreclientsession( ?, ?, ?, ?, ?, ?, ?, ? ) }", clientId, userName,
                                 userSid, sessionGuid, start, end, exitCode);
}

void CSessionMSSQL::CloseSession(std::wstring const& sessionGuid, _time_t end, std::int32_t exitCode)
{
    CSessionBase::CloseSession(L"{ call pu_clientsession( ?, ?, ? ) }", sessionGuid, end, exitCode);
}

void CSessionMSSQL::CloseAbortedSessions(_time_t end, std::int32_t exitCode)
{
    CSessionBase::CloseAbortedSessions(L"{ call pu_nullclientsessions( ?, ? ) }", end, exitCode);
}

void CSessionOracle::AddSession(std::int32_t clientId, std::wstring const& userName, std::wstring const& userSid,
                                _time_t start, std::wstring const& sessionGuid)
{
    CSessionBase::AddSession(L"begin pi_clientsession (:1, :2, :3, :4, :5, :6, :7, :8); end;", clientId, userName,
                             userSid, start, sessionGuid);
}

void CSessionOracle::RestoreSession(ULONG clientId, std::wstring const& userName, std::wstring const& userSid,
                                    std::wstring const& sessionGuid, _time_t start, _time_t end,
                                    std::int32_t exitCode)
{
    CSessionBase::RestoreSession(L"begin pi_restoreclientsession(:1, :2, :3, :4, :5, :6, :7, :8); end;", clientId,
                                 userName, userSid, sessionGuid, start, end, exitCode);
}

void CSessionOracle::CloseSession(std::wstring const& sessionGuid, _time_t end, std::int32_t exitCode)
{
    CSessionBase::CloseSession(L"begin pu_clientsession ( :1, :2, :3); end;", sessionGuid, end, exitCode);
}

void CSessionOracle::CloseAbortedSessions(_time_t end, std::int32_t exitCode)
{
    CSessionBase::CloseAbortedSessions(L"begin pu_nullclientsessions(:1, :2); end;", end, exitCode);
}

CSessionActionBase::CSessionActionBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

void CSessionActionBase::AddSessionAction(std::wstring const& text, std::int32_t actionCode,
                                          std::int32_t templateCode, _time_t actionTime,
                                          std::wstring const& parameters, std::int32_t resultCode,
                                          std::wstring const& sessionGuid)
{
    try {
        dbc::CDbFieldInteger<0> id(0);
        dbc::CDbFieldInteger<0> action(actionCode);
        dbc::CDbFieldInteger<0> templ(templateCode);
        dbc::CDbFieldDateTime<0> time(actionTime);
        dbc::CDbFieldText<1> params(SessionText(parameters));
        dbc::CDbFieldInteger<0> result(resultCode);
        dbc::CDbFieldString<0> guid(SessionText(sessionGuid));
        SmartPtr<dbc::CDbCommand> command = SessionCommand(Connection(), text);
        command->BindParameter(id, kSessionInOut);
        command->BindParameter(action, kSessionIn);
        command->BindParameter(templ, kSessionIn);
        command->BindParameter(time, kSessionIn);
        command->BindParameter(params, kSessionIn);
        command->BindParameter(result, kSessionIn);
        command->BindParameter(guid, kSessionIn);
        command->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CSessionActionBase::AddSessionAction] ",
                                "Dorvel::CSessionActionBase::AddSessionAction")
}

void CSessionActionMSSQL::AddSessionAction(std::int32_t actionCode, std::int32_t templateCode, _time_t actionTime,
                                           std::wstring const& parameters, std::int32_t resultCode,
                                           std::wstring const& sessionGuid)
{
    CSessionActionBase::AddSessionAction(L"{ call pi_sessionaction( ?, ?, ?, ?, ?, ?, ?) }", actionCode,
                                         templateCode, actionTime, parameters, resultCode, sessionGuid);
}

void CSessionActionOracle::AddSessionAction(std::int32_t actionCode, std::int32_t templateCode, _time_t actionTime,
                                            std::wstring const& parameters, std::int32_t resultCode,
                                            std::wstring const& sessionGuid)
{
    CSessionActionBase::AddSessionAction(L"begin pi_sessionaction(:1, :2, :3, :4, :5, :6, :7); end;", actionCode,
                                         templateCode, actionTime, parameters, resultCode, sessionGuid);
}

} // namespace Dorvel
