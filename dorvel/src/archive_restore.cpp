// The archive service's own statements: which clients and log types hold
// records of a period, and the procedures that put archived rows back once.

#include "dorvel/archive_restore.h"

#include <memory>
#include <utility>

#include "column_name_maps.h"
#include "dbc/dbc.h"
#include "dbc/fields.h"
#include "dorvel/db_connection.h"
#include "dorvel/metadata_statements.h"
#include "dorvel/object_creator.h"
#include "lost_connection.h"
#include "object_creators.h"
#include "qe/guard.h"
#include "record_writers.h"

namespace Dorvel {

namespace {

// The direction of a bound parameter: kIn for values that are only sent, kInOut for the ids that
// the procedures also write back.
constexpr ULONG kIn = 1;
constexpr ULONG kInOut = 3;

// What differs between the two servers in the statements below: the parameter markers and the form
// of a procedure call. GetArchiveSupport picks the dialect once, and it is passed on by value.
struct TDialect {
    bool oracle;
    // The marker of parameter number n (from 1).
    std::wstring Marker(std::int32_t n) const { return oracle ? L":" + std::to_wstring(n) : std::wstring(L"?"); }
    // Builds the call text with the fixed parameters first. For a procedure p with two fixed
    // parameters and no fields, Oracle gets "begin p( :1, :2 ); end;" and MSSQL gets "{ call p( ?,
    // ? ) }".
    std::wstring Call(wchar_t const* procedure, std::int32_t fixed, std::wstring const& fields) const
    {
        std::wstring text = oracle ? std::wstring(L"begin ") + procedure + L"(" : std::wstring(L"{ call ") + procedure + L"(";
        for (std::int32_t n = 1; n <= fixed; ++n)
            text += (n == 1 ? L" " : L", ") + Marker(n);
        // The field text already holds its own markers, so it is only joined on with a comma.
        // Without fields the comma must go too, or the call would end in an empty argument.
        text += fields.empty() ? L"" : L"," + fields;
        return text + (oracle ? L" ); end;" : L" ) }");
    }
};

// The position of the first metadata item of either name, or -1.
std::int32_t FieldAt(TMetaData const& metaData, wchar_t const* longName, wchar_t const* shortName)
{
    // The scan stops at the first match, so if both names occur, the one that stands earlier in
    // the metadata wins, whichever of the two it is. The index is also the position used to read
    // the value from a record.
    for (std::size_t i = 0; i < metaData.size(); ++i) {
        if (metaData[i].Name == longName || metaData[i].Name == shortName)
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

// A record's text field as a nullable parameter: null when the metadata has
// no such field or the record no value in it.
void SetText(dbc::CDbFieldString<1>& field, SmartPtr<ILogRecord> const& record, std::int32_t position)
{
    // Nulled first because the same field serves record after record. Without this, a record
    // lacking the value would be stored with the text of the one before it.
    field.SetNull();
    if (position < 0)
        return;
    _value_t const& value = record->GetValue(position);
    if (sql_genarate_helper::detail::HoldsValue(value))
        field.SetValue(_bstr_t(std::wstring_view(static_cast<std::wstring>(value))));
}

// One restore procedure over the record fields: the fixed parameters
// (the id, in: the highest key that was there before, out: the new id or
// 0; the client id; the log type; the agent SID; the log name; for alerts
// the batch text), then the fields the writers take.
class CRecordRestore : public CDBObject {
public:
    // Prepares everything that stays the same from record to record: the call text, the field
    // parameters and the positions of two fields. The command itself is not created until the
    // first Restore.
    CRecordRestore(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TDialect dialect,
                   TMetaData const& metaData, wchar_t const* procedure, bool alerts)
        : CDBObject(connection, std::move(trace)), m_alerts(alerts)
    {
        std::unique_ptr<sql_genarate_helper::CMetaData2InsertSQL> builder;
        if (dialect.oracle)
            builder = std::make_unique<sql_genarate_helper::CMetaData2InsertOracle>();
        else
            builder = std::make_unique<sql_genarate_helper::CMetaData2InsertMSSQL>();
        // The fixed parameters are the id, client id, log type, SID and log name, plus the batch
        // text for alerts. The count goes to both the builder and Call, and must equal the number
        // of fixed parameters that Restore binds.
        std::int32_t const fixed = alerts ? 6 : 5;
        builder->Parse(metaData, detail::RecordFieldNames(), fixed);
        // The builder ends with this constructor. The parameters outlive it because they are kept
        // here through their smart pointers.
        m_params = builder->params;
        m_text = dialect.Call(procedure, fixed, builder->text);
        // Looked up once for all records. A field that the metadata lacks gives -1, and SetText
        // then sends null for each record.
        m_agentSid = FieldAt(metaData, L"AgentSID", L"as");
        m_logName = FieldAt(metaData, L"EventLogName", L"eln");
        WriteTrace(qe::ITraceService::Information, L"%s\n", m_text.c_str());
    }
    // The command is bound to the fields of this object and is declared before them, so by default
    // it would be destroyed after them. Letting it go here, in the destructor body, releases it
    // while the fields still exist.
    ~CRecordRestore() override { m_command = SmartPtr<dbc::CDbCommand>(); }
    // A copy would share a command that is bound to the fields of the other object, so copying is
    // ruled out.
    CRecordRestore(CRecordRestore const&) = delete;
    CRecordRestore& operator=(CRecordRestore const&) = delete;

    // Sends one record and gives back what the procedure left in the id. The calls share one
    // command and one set of fields, so they must come one after the other.
    std::int64_t Restore(std::int32_t clientId, std::int32_t logType, std::int64_t keyBefore,
                         std::wstring const& text, SmartPtr<ILogRecord> const& record)
    {
        // The command is created and bound on the first record only. Binding ties it to the
        // fields, so for later records it is enough to set new values and execute again.
        if (!m_command) {
            m_command =
                SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(m_text.c_str())));
            // The order of the binds is the order of the markers in the text: id, client id, log
            // type, SID, log name, batch text, then the record's fields. The MSSQL markers carry
            // no number, so a swapped pair would go unnoticed here.
            m_command->BindParameter(m_id, kInOut);
            m_command->BindParameter(m_clientId, kIn);
            m_command->BindParameter(m_logType, kIn);
            m_command->BindParameter(m_sid, kIn);
            m_command->BindParameter(m_name, kIn);
            if (m_alerts)
                m_command->BindParameter(m_batch, kIn);
            // These come last, in the order in which the builder made them, to match the field
            // text that Call put behind the fixed parameters.
            for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
                param->Bind(m_command);
        }
        // Has to be set for each record, because the previous Execute may have left its own result
        // in this same field.
        m_id.SetValue(keyBefore);
        m_clientId.SetValue(clientId);
        m_logType.SetValue(logType);
        SetText(m_sid, record, m_agentSid);
        SetText(m_name, record, m_logName);
        // Set in both cases but bound only for alerts. For event records the caller passes an
        // empty text, which reaches no parameter.
        m_batch.SetValue(_bstr_t(std::wstring_view(text)));
        for (SmartPtr<sql_genarate_helper::IParamValue> const& param : m_params)
            param->SetFromRecord(record);
        m_command->Execute();
        // The in-out field now holds the procedure's answer: the new id, or 0.
        return m_id.GetValue();
    }

private:
    // Decides whether the batch text is bound, and so must agree with the number of fixed
    // parameters chosen in the constructor.
    bool const m_alerts;
    std::wstring m_text;
    std::vector<SmartPtr<sql_genarate_helper::IParamValue>> m_params;
    std::int32_t m_agentSid = -1;
    std::int32_t m_logName = -1;
    SmartPtr<dbc::CDbCommand> m_command;
    dbc::CDbFieldLongInteger<0> m_id;
    dbc::CDbFieldInteger<0> m_clientId;
    dbc::CDbFieldInteger<0> m_logType;
    // These two are the fixed parameters that can be null, as a record need not have an agent SID
    // or a log name.
    dbc::CDbFieldString<1> m_sid;
    dbc::CDbFieldString<1> m_name;
    dbc::CDbFieldString<0> m_batch;
};

// The queries create their command on each call and close it when done. The two record restores
// are kept between calls instead, since they run once per record.
class CArchiveSupport final : public IArchiveSupport, public CDBObject {
public:
    CArchiveSupport(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TDialect dialect,
                    TMetaData eventMetaData, TMetaData uaMetaData)
        : CDBObject(connection, std::move(trace)), m_dialect(dialect), m_eventMetaData(std::move(eventMetaData)),
          m_uaMetaData(std::move(uaMetaData))
    {
    }

    // Gives each pair of client id and log type once, sorted by client and then by type. Both
    // bounds are inclusive: with a key bound of 100, record 100 counts if it is old enough, while
    // record 101 does not, however old it is.
    std::vector<std::pair<ULONG, ULONG>> GetArchivedLogs(bool alerts, std::int64_t keyBound,
                                                         _time_t timeBound) override
    {
        try {
            std::wstring const table = alerts ? L"ua" : L"eventlogrec";
            std::wstring const key = alerts ? L"uaid" : L"eventlogrecid";
            // The time is marker 1 and the key is marker 2. The two binds below have to keep that
            // order, because the MSSQL text has only plain question marks.
            std::wstring const text = L"select distinct clientid, eventlogtype from " + table +
                                      L" where timegenerated <= " + m_dialect.Marker(1) + L" and " + key +
                                      L" <= " + m_dialect.Marker(2) + L" order by clientid, eventlogtype";
            SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
            dbc::CDbFieldDateTime<0> time(timeBound);
            dbc::CDbFieldLongInteger<0> bound(keyBound);
            dbc::CDbFieldInteger<0> clientId;
            dbc::CDbFieldInteger<0> logType;
            command->BindParameter(time, kIn);
            command->BindParameter(bound, kIn);
            command->BindColumn(clientId, _bstr_t());
            command->BindColumn(logType, _bstr_t());
            command->Execute();
            std::vector<std::pair<ULONG, ULONG>> out;
            // Fetch refills the same two bound fields for each row, so their values are copied out
            // before the next one. No rows gives an empty vector.
            while (command->Fetch())
                out.emplace_back(static_cast<ULONG>(clientId.GetValue()), static_cast<ULONG>(logType.GetValue()));
            command->Close();
            return out;
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CArchiveSupport::GetArchivedLogs] ",
                                    "Dorvel::CArchiveSupport::GetArchivedLogs")
    }

    // Finds ended sessions whose client has no row in the client table. A session without an end
    // date is left out, since a comparison with null is not true in SQL.
    std::map<std::wstring, ULONG> GetUnregisteredSessionClients(_time_t timeBound) override
    {
        try {
            std::wstring const text = L"select s.sessionguid, s.clientid from clientsession s where s.dateend <= " +
                                      m_dialect.Marker(1) +
                                      L" and not exists (select 1 from client c where c.clientid = s.clientid)";
            SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
            dbc::CDbFieldDateTime<0> time(timeBound);
            dbc::CDbFieldString<0> guid;
            dbc::CDbFieldInteger<0> clientId;
            command->BindParameter(time, kIn);
            command->BindColumn(guid, _bstr_t());
            command->BindColumn(clientId, _bstr_t());
            command->Execute();
            // Keyed by session GUID, with the client id as the value. If a GUID came twice,
            // emplace would keep the client of the first row.
            std::map<std::wstring, ULONG> out;
            while (command->Fetch())
                out.emplace(guid.GetValue().wstr(), static_cast<ULONG>(clientId.GetValue()));
            command->Close();
            return out;
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CArchiveSupport::GetUnregisteredSessionClients] ",
                                    "Dorvel::CArchiveSupport::GetUnregisteredSessionClients")
    }

    std::int64_t GetHighestKey(bool alerts) override
    {
        try {
            // On an empty table max gives null, which coalesce turns into 0. The bound field
            // therefore needs no null check, and 0 means that there are no records yet.
            std::wstring const text = alerts ? L"select coalesce(max(uaid), 0) from ua"
                                             : L"select coalesce(max(eventlogrecid), 0) from eventlogrec";
            SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
            dbc::CDbFieldLongInteger<0> key(0);
            command->BindColumn(key, _bstr_t());
            command->Execute();
            // An aggregate always yields its one row.
            command->Fetch();
            command->Close();
            return key.GetValue();
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CArchiveSupport::GetHighestKey] ",
                                    "Dorvel::CArchiveSupport::GetHighestKey")
    }

    std::int64_t RestoreEventLogRec(std::int32_t clientId, std::int32_t logType, std::int64_t keyBefore,
                                    SmartPtr<ILogRecord> const& record) override
    {
        try {
            // Made on first use and kept for the records that follow. If the constructor throws,
            // the pointer stays empty and the next call tries again.
            if (!m_events)
                m_events = std::make_unique<CRecordRestore>(Connection(), GetTraceService(), m_dialect,
                                                            m_eventMetaData, L"pi_restoreeventlogrec", false);
            return m_events->Restore(clientId, logType, keyBefore, std::wstring(), record);
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CArchiveSupport::RestoreEventLogRec] ",
                                    "Dorvel::CArchiveSupport::RestoreEventLogRec")
    }

    std::int64_t RestoreUaLogRec(std::int32_t clientId, std::int32_t logType, std::int64_t keyBefore,
                                 std::wstring const& text, SmartPtr<ILogRecord> const& record) override
    {
        try {
            // Kept apart from the event restore because the metadata, the procedure and the number
            // of fixed parameters differ. The last argument adds the batch text as the sixth.
            if (!m_alerts)
                m_alerts = std::make_unique<CRecordRestore>(Connection(), GetTraceService(), m_dialect, m_uaMetaData,
                                                            L"pi_restoreua", true);
            return m_alerts->Restore(clientId, logType, keyBefore, text, record);
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CArchiveSupport::RestoreUaLogRec] ",
                                    "Dorvel::CArchiveSupport::RestoreUaLogRec")
    }

    // Restores one session by a call of its own, without a kept command. The result is the value
    // that the procedure leaves in the id, which goes in as 0.
    std::int64_t RestoreSession(ULONG clientId, std::wstring const& userName, std::wstring const& userSid,
                                std::wstring const& guid, _time_t start, _time_t end, std::int32_t exitCode) override
    {
        try {
            // The eight parameters are the id and the seven arguments of this method. No record
            // fields follow, hence the empty field text.
            std::wstring const text = m_dialect.Call(L"pi_restorearchivedsession", 8, std::wstring());
            SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
            dbc::CDbFieldLongInteger<0> id(0);
            command->BindParameter(id, kInOut);
            command->AddParameter(clientId);
            command->AddParameter(_bstr_t(std::wstring_view(userName)));
            command->AddParameter(_bstr_t(std::wstring_view(userSid)));
            command->AddParameter(start);
            command->AddParameter(end);
            command->AddParameter(static_cast<int>(exitCode));
            // The GUID goes last, although it comes before the times in this method's own
            // parameters. The adds follow the procedure's order.
            command->AddParameter(_bstr_t(std::wstring_view(guid)));
            command->Execute();
            return id.GetValue();
        }
        DORVEL_LOST_CONNECTION_RULE("[Dorvel::CArchiveSupport::RestoreSession] ",
                                    "Dorvel::CArchiveSupport::RestoreSession")
    }

private:
    TDialect const m_dialect;
    // Held as copies, because the restores are built from them at the first restored record, when
    // the caller's metadata may be gone.
    TMetaData const m_eventMetaData;
    TMetaData const m_uaMetaData;
    std::unique_ptr<CRecordRestore> m_events;
    std::unique_ptr<CRecordRestore> m_alerts;
};

} // namespace

SmartPtr<IArchiveSupport> GetArchiveSupport(IDBObjectCreator& creator, TMetaData const& eventMetaData,
                                            TMetaData const& uaMetaData)
{
    // The connection and the trace are only reachable through this base class, so a creator of
    // another kind cannot be served.
    auto* const base = dynamic_cast<CObjectCreatorBase*>(&creator);
    // The code below dereferences base, so it relies on this call leaving the function by
    // throwing.
    if (!base)
        qe::Guard::ThrowNotImplementedException(L"[Dorvel::GetArchiveSupport] ");
    // Only the Oracle creator sets the flag. Other creators built on the base get the MSSQL
    // markers and call form.
    TDialect const dialect{dynamic_cast<CObjectCreatorOracle*>(&creator) != nullptr};
    return SmartPtr<IArchiveSupport>(
        new CArchiveSupport(base->Connection(), base->Trace(), dialect, eventMetaData, uaMetaData));
}

} // namespace Dorvel
