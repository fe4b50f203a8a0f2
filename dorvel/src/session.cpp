// The client-session journal writers.

#include "session.h"

#include <cstddef>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "batch_json.h"
#include "lost_connection.h"
#include "platform/catch_all.h"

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

// Rows held before a statement writes them.
constexpr std::size_t kSessionJournalBatch = 1000;

// The journal's held rows of one connection, for both stores. At each write
// the sessions go first, then the actions, each action finding the latest
// session of its GUID as a call of its own would have; so that it finds the
// same one, a session whose GUID held actions name goes after them.
class CSessionJournalHeld final : public CDBObject, public IPendingWrites {
public:
    CSessionJournalHeld(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
        : CDBObject(connection, std::move(trace))
    {
    }
    ~CSessionJournalHeld() override { Connection()->ReleasePending(this); }
    CSessionJournalHeld(CSessionJournalHeld const&) = delete;
    CSessionJournalHeld& operator=(CSessionJournalHeld const&) = delete;

    // False when a value has no faithful form in a batch: the caller then
    // writes the row alone, after the held ones (Write).
    bool HoldSession(wchar_t const* batchText, ULONG clientId, std::wstring const& userName,
                     std::wstring const& userSid, std::wstring const& sessionGuid, _time_t start, _time_t end,
                     std::int32_t exitCode)
    {
        if (m_actionGuids.count(sessionGuid) != 0)
            Write();
        // The client id as the integer of its 32 bits, as the procedure stores it.
        std::wstring row = L"[";
        Dorvel::detail::BatchJsonNumber(row, static_cast<std::int32_t>(clientId));
        row += L',';
        if (!Dorvel::detail::BatchJsonUnits(row, SessionText(userName)) || !Comma(row) ||
            !Dorvel::detail::BatchJsonUnits(row, SessionText(userSid)) || !Comma(row) ||
            !Dorvel::detail::BatchJsonTime(row, static_cast<long long>(start)) || !Comma(row) ||
            !Dorvel::detail::BatchJsonTime(row, static_cast<long long>(end)))
            return false;
        row += L',';
        Dorvel::detail::BatchJsonNumber(row, exitCode);
        row += L',';
        if (!Dorvel::detail::BatchJsonUnits(row, SessionText(sessionGuid)))
            return false;
        m_sessionText = batchText;
        Hold(m_sessions, m_sessionCount, row);
        return true;
    }

    bool HoldAction(wchar_t const* batchText, std::int32_t actionCode, std::int32_t templateCode,
                    _time_t actionTime, std::wstring const& parameters, std::int32_t resultCode,
                    std::wstring const& sessionGuid)
    {
        std::wstring row = L"[";
        Dorvel::detail::BatchJsonNumber(row, actionCode);
        row += L',';
        Dorvel::detail::BatchJsonNumber(row, templateCode);
        row += L',';
        if (!Dorvel::detail::BatchJsonTime(row, static_cast<long long>(actionTime)) || !Comma(row) ||
            !Dorvel::detail::BatchJsonUnits(row, SessionText(parameters)))
            return false;
        row += L',';
        Dorvel::detail::BatchJsonNumber(row, resultCode);
        row += L',';
        if (!Dorvel::detail::BatchJsonUnits(row, SessionText(sessionGuid)))
            return false;
        m_actionText = batchText;
        m_actionGuids.insert(sessionGuid);
        Hold(m_actions, m_actionCount, row);
        return true;
    }

    // Writes the held rows; the calling operation traces a failure.
    void Write()
    {
        Connection()->ReleasePending(this);
        if (m_sessionCount == 0 && m_actionCount == 0)
            return;
        std::wstring sessions = std::move(m_sessions);
        std::wstring actions = std::move(m_actions);
        bool const anySessions = m_sessionCount != 0;
        bool const anyActions = m_actionCount != 0;
        DropPending();
        try {
            if (anySessions)
                Run(m_sessionText, sessions + L"]");
            if (anyActions)
                Run(m_actionText, actions + L"]");
        } catch (platform::ThreadTermination const&) {
            // The transaction must not commit without these rows, but the
            // thread's end is not for whoever commits to throw.
            Connection()->FailPending(std::make_exception_ptr(
                std::runtime_error("held journal rows were not written: the thread writing them ended")));
            throw;
        } catch (...) {
            // The rows went with the statement: the transaction must not
            // commit without them.
            Connection()->FailPending(std::current_exception());
            throw;
        }
    }

private:
    static bool Comma(std::wstring& row)
    {
        row += L',';
        return true;
    }

    void Hold(std::wstring& rows, std::size_t& count, std::wstring const& row)
    {
        rows += count == 0 ? L"[" : L",";
        rows += row + L"]";
        if (m_sessionCount == 0 && m_actionCount == 0)
            Connection()->HoldPending(this);
        if (++count >= kSessionJournalBatch)
            Write();
    }

    void Run(std::wstring const& text, std::wstring const& rows)
    {
        dbc::CDbFieldInteger<0> id(0);
        dbc::CDbFieldText<0> records(_bstr_t(rows.c_str()));
        SmartPtr<dbc::CDbCommand> command = SessionCommand(Connection(), text);
        command->BindParameter(id, kSessionInOut);
        command->BindParameter(records, kSessionIn);
        command->Execute();
    }

    void FlushPending() override
    {
        try {
            Write();
        }
        DORVEL_LOST_CONNECTION_RULE("[`anonymous-namespace'::CSessionJournalHeld::Write] ",
                                    "`anonymous-namespace'::CSessionJournalHeld::Write")
    }

    void DropPending() noexcept override
    {
        m_sessions.clear();
        m_actions.clear();
        m_sessionCount = 0;
        m_actionCount = 0;
        m_actionGuids.clear();
    }

    std::wstring m_sessionText;
    std::wstring m_actionText;
    std::wstring m_sessions; // "[" and the held rows, comma-separated
    std::wstring m_actions;
    std::size_t m_sessionCount = 0;
    std::size_t m_actionCount = 0;
    std::unordered_set<std::wstring> m_actionGuids;
};

CSessionJournalHeld& SessionJournal(CDBConnection* connection, SmartPtr<qe::ITraceService> const& trace)
{
    return connection->SharedPending<CSessionJournalHeld>(connection, trace);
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
        SessionJournal(Connection(), GetTraceService()).Write();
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
                                  _time_t end, std::int32_t exitCode, wchar_t const* batchText)
{
    try {
        CSessionJournalHeld& held = SessionJournal(Connection(), GetTraceService());
        if (batchText && Connection()->InTransaction() &&
            held.HoldSession(batchText, clientId, userName, userSid, sessionGuid, start, end, exitCode))
            return;
        held.Write();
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
        SessionJournal(Connection(), GetTraceService()).Write();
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
        SessionJournal(Connection(), GetTraceService()).Write();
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
                                 userSid, sessionGuid, start, end, exitCode, L"{ call pi_restoreclientsession( ?, ? ) }");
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
                                          std::wstring const& sessionGuid, wchar_t const* batchText)
{
    try {
        CSessionJournalHeld& held = SessionJournal(Connection(), GetTraceService());
        if (batchText && Connection()->InTransaction() &&
            held.HoldAction(batchText, actionCode, templateCode, actionTime, parameters, resultCode, sessionGuid))
            return;
        held.Write();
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
                                         templateCode, actionTime, parameters, resultCode, sessionGuid,
                                         L"{ call pi_sessionaction( ?, ? ) }");
}

void CSessionActionOracle::AddSessionAction(std::int32_t actionCode, std::int32_t templateCode, _time_t actionTime,
                                            std::wstring const& parameters, std::int32_t resultCode,
                                            std::wstring const& sessionGuid)
{
    CSessionActionBase::AddSessionAction(L"begin pi_sessionaction(:1, :2, :3, :4, :5, :6, :7); end;", actionCode,
                                         templateCode, actionTime, parameters, resultCode, sessionGuid);
}

} // namespace Dorvel
