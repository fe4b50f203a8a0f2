// The server-log archive reader and its session deleter.

#include "server_log_arch.h"

#include <limits>
#include <utility>

#include "dorvel/message_ids.h"
#include "lost_connection.h"
#include "qe/guard.h"
#include "qe/messages.h"

namespace Dorvel {

namespace {

constexpr ULONG kServerLogArchIn = 1;

std::wstring Columns() { return std::wstring(kServerLogColumns) + L", clientsessionid from serverlog where "; }

// The sessions that ended by the archive time, in windows of kStep + 1
// action ids. The first window takes the sessions without actions too, so a
// journal of up to a window's actions is read with two statements: the range
// and one select. Later windows share a select of their own, prepared once
// and run again with new bounds. The provider holds a window's rows until the
// next, so the step bounds a reading's memory (some 40 MB), while each
// window's join reads the sessions again.
class CQuerySessionsBase : public CQuerySessionsCore {
public:
    static constexpr std::int64_t kStep = 100000;

    CQuerySessionsBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TSessionIds* ids, _time_t time)
        : CQuerySessionsCore(connection, std::move(trace), ids), m_time(time)
    {
    }

    // An empty window does not end the reading: it goes on window by window
    // to the highest action id, so sessions with later ids are not left out.
    bool ReadNext(CServerLogRecord& record) override
    {
        if (CoreRead(record))
            return true;
        while (NextWindow()) {
            if (CoreRead(record))
                return true;
        }
        return false;
    }

protected:
    // The first window's select, with the sessions without actions.
    std::wstring GetQueryText() const override { return GetWindowQueryText() + L" or sessionactionid is null)"; }
    // A later window's select, less its closing bracket.
    virtual std::wstring GetWindowQueryText() const = 0;
    virtual std::wstring GetRangeQueryText() const = 0;

    void BeforeOpen() override
    {
        std::int64_t low = 0, high = 0;
        ReadActionIdRange(low, high);
        WriteTrace(L"[`anonymous-namespace'::CQuerySessionsBase::BeforeOpen] min action ID: %I64d, max action ID: "
                   L"%I64d\n",
                   low, high);
        m_highest = high;
        m_lower.SetValue(low);
        m_upper.SetValue(low);
        AdvanceUpperBound();
        m_firstWindow = true;
    }

    void BindParameters(dbc::CDbCommand& command) override
    {
        command.AddParameter(m_time);
        command.BindParameter(m_lower, kServerLogArchIn);
        command.BindParameter(m_upper, kServerLogArchIn);
    }

private:
    void ReadActionIdRange(std::int64_t& low, std::int64_t& high)
    {
        SmartPtr<dbc::CDbCommand> command(
            Connection()->GetDbConnection()->CreateCommand(_bstr_t(GetRangeQueryText().c_str())));
        dbc::CDbFieldLongInteger<0> lowField, highField;
        command->AddParameter(m_time);
        command->BindColumn(lowField, _bstr_t());
        command->BindColumn(highField, _bstr_t());
        command->Execute();
        command->Fetch(); // an aggregate always gives its one row
        low = lowField.GetValue();
        high = highField.GetValue();
    }

    bool AdvanceUpperBound()
    {
        std::int64_t const upper = m_upper.GetValue();
        if (upper < m_highest - kStep) {
            m_upper.SetValue(upper + kStep);
            return true;
        }
        if (upper == m_highest)
            return false;
        m_upper.SetValue(m_highest);
        return true;
    }

    bool NextWindow()
    {
        SetEof(true);
        std::int64_t const oldUpper = m_upper.GetValue();
        if (!AdvanceUpperBound())
            return false;
        if (oldUpper == std::numeric_limits<std::int64_t>::max())
            return false;
        m_lower.SetValue(oldUpper + 1);
        if (m_firstWindow) {
            m_firstWindow = false;
            Execute(GetWindowQueryText() + L")");
        } else
            Command().Execute();
        SetEof(false);
        return true;
    }

    _time_t m_time;
    std::int64_t m_highest = 0;
    bool m_firstWindow = true;
    dbc::CDbFieldLongInteger<0> m_lower;
    dbc::CDbFieldLongInteger<0> m_upper;
};

class CQuerySessionsMSSQL final : public CQuerySessionsBase {
public:
    using CQuerySessionsBase::CQuerySessionsBase;

protected:
    std::wstring GetWindowQueryText() const override
    {
        return L"select " + Columns() + L"dateend <= ? and (sessionactionid between ? and ?";
    }
    std::wstring GetRangeQueryText() const override
    {
        return L"select isnull(min(sessionactionid), 0), isnull(max(sessionactionid), 0) from serverlog where "
               L"dateend <= ?";
    }
};

class CQuerySessionsOracle final : public CQuerySessionsBase {
public:
    using CQuerySessionsBase::CQuerySessionsBase;

protected:
    std::wstring GetWindowQueryText() const override
    {
        return L"select " + Columns() + L"dateend <= :1 and (sessionactionid between :2 and :3";
    }
    std::wstring GetRangeQueryText() const override
    {
        return L"select nvl(min(sessionactionid), 0), nvl(max(sessionactionid), 0) from serverlog where "
               L"dateend <= :1";
    }
};

} // namespace

// ---- session queries

CQuerySessionsCore::CQuerySessionsCore(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                       TSessionIds* ids)
    : CDBObject(connection, std::move(trace)), m_ids(ids)
{
}

// The command points at the fields: it goes first.
CQuerySessionsCore::~CQuerySessionsCore() { m_command = SmartPtr<dbc::CDbCommand>(); }

void CQuerySessionsCore::Open()
{
    BeforeOpen();
    Execute(GetQueryText());
}

void CQuerySessionsCore::Execute(std::wstring const& text)
{
    SmartPtr<dbc::CDbCommand> command(Connection()->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
    m_fields.BindColumns(*command);
    command->BindColumn(m_sessionId, _bstr_t());
    BindParameters(*command);
    if (m_command)
        m_command->Close();
    m_command = command;
    m_eof = true;
    m_command->Execute();
    m_eof = false;
}

void CQuerySessionsCore::Close()
{
    if (m_command) {
        m_command->Close();
        m_command = SmartPtr<dbc::CDbCommand>();
    }
    m_eof = true;
}

bool CQuerySessionsCore::ReadNext(CServerLogRecord& record) { return CoreRead(record); }

bool CQuerySessionsCore::CoreRead(CServerLogRecord& record)
{
    if (!m_command || !m_command->Fetch()) {
        m_eof = true;
        return false;
    }
    m_fields.CopyTo(record);
    std::int64_t const id = m_sessionId.GetValue();
    // Consecutive rows of one session touch the set once.
    if (id != m_lastId) {
        m_lastId = id;
        m_ids->insert(id);
    }
    return true;
}

// ---- the deleter

CSessionsDeleterBase::CSessionsDeleterBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                           std::size_t n)
    : CDBObject(connection, std::move(trace))
{
    m_ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        m_ids.push_back(std::make_unique<dbc::CDbFieldLongInteger<0>>());
}

CSessionsDeleterBase::~CSessionsDeleterBase() { m_command = SmartPtr<dbc::CDbCommand>(); }

std::wstring CSessionsDeleterBase::Text() const
{
    std::wstring text = L"delete from clientsession where clientsessionid in (";
    for (std::size_t i = 1; i <= m_ids.size(); ++i) {
        if (i > 1)
            text += L",";
        text += GetMarker(i);
    }
    return text + L")";
}

dbc::CDbCommand& CSessionsDeleterBase::GetCommand()
{
    if (!m_command) {
        m_command = SmartPtr<dbc::CDbCommand>(Connection()->GetDbConnection()->CreateCommand(_bstr_t(Text().c_str())));
        for (auto& id : m_ids)
            m_command->BindParameter(*id, kServerLogArchIn);
    }
    return *m_command;
}

TSessionIds::const_iterator CSessionsDeleterBase::Delete(TSessionIds::const_iterator from,
                                                         TSessionIds::const_iterator end)
{
    dbc::CDbCommand& command = GetCommand();
    for (auto field = m_ids.begin(); field != m_ids.end() && from != end; ++field, ++from)
        (*field)->SetValue(*from);
    if (!m_ids.empty())
        command.Execute();
    return from;
}

// ---- the reader

CServerLogRecSetArchBase::CServerLogRecSetArchBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                                   _time_t const& time)
    : CDBObject(connection, std::move(trace)), m_time(time)
{
}

CServerLogRecSetArchBase::~CServerLogRecSetArchBase() = default;

void CServerLogRecSetArchBase::Open()
{
    try {
        if (!m_query)
            m_query = CreateSessionsQuery();
        m_query->Open();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetArchBase::Open] ", "Dorvel::CServerLogRecSetArchBase::Open")
}

void CServerLogRecSetArchBase::Close()
{
    try {
        if (m_query)
            m_query->Close();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetArchBase::Close] ",
                                "Dorvel::CServerLogRecSetArchBase::Close")
}

bool CServerLogRecSetArchBase::GetCurrent(CServerLogRecord& record, IAbortProbe*)
{
    try {
        // Before the first Open, and after Close, there is nothing to read.
        return m_query && !m_query->IsEof() && m_query->ReadNext(record);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetArchBase::GetCurrent] ",
                                "Dorvel::CServerLogRecSetArchBase::GetCurrent")
}

void CServerLogRecSetArchBase::CheckForAbort(IAbortProbe* probe)
{
    if (probe && probe->IsAborted())
        qe::Guard::ThrowAbortOperationException(::LoadResourceString(msg::ArchiveOperation),
                                                ::LoadResourceString(msg::ArchiveStopRequested),
                                                QE_THROW_PLACE("Dorvel::CServerLogRecSetArchBase::CheckForAbort"));
}

void CServerLogRecSetArchBase::StartOwnTransaction()
{
    if (Connection()->InTransaction())
        WriteTrace(qe::ITraceService::Warning, "[Dorvel::CServerLogRecSetArchBase::DeleteArchivedSessions] the "
                                               "caller's open transaction is committed with this batch\n");
    Connection()->StartTransaction();
}

std::uint64_t CServerLogRecSetArchBase::DeleteArchivedSessions(std::uint64_t batchSize, IAbortProbe* probe)
{
    try {
        if (batchSize == 0)
            qe::Guard::ThrowArgumentException(L"batchSize", ::LoadResourceString(msg::EmptyDeleteBatch),
                                              QE_THROW_PLACE("Dorvel::CServerLogRecSetArchBase::DeleteArchivedSessions"));
        if (m_ids.empty())
            return 0;
        std::uint64_t const count = m_ids.size();
        WriteTrace(L"[Dorvel::CServerLogRecSetArchBase::DeleteArchivedSessions] Number of removing sessions: %u\n",
                   static_cast<unsigned>(count));
        std::uint64_t const full = count / batchSize;
        std::uint64_t const rest = count % batchSize;
        auto position = m_ids.cbegin();
        if (full != 0) {
            std::unique_ptr<CSessionsDeleterBase> deleter = CreateSessionsDeleter(static_cast<std::size_t>(batchSize));
            for (std::uint64_t i = 0; i < full; ++i) {
                CheckForAbort(probe);
                StartOwnTransaction();
                position = deleter->Delete(position, m_ids.cend());
                Connection()->Commit();
            }
        }
        if (rest != 0) {
            CheckForAbort(probe);
            std::unique_ptr<CSessionsDeleterBase> deleter = CreateSessionsDeleter(static_cast<std::size_t>(rest));
            StartOwnTransaction();
            deleter->Delete(position, m_ids.cend());
            Connection()->Commit();
        }
        return count;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CServerLogRecSetArchBase::DeleteArchivedSessions] ",
                                "Dorvel::CServerLogRecSetArchBase::DeleteArchivedSessions")
}

#define DORVEL_ARCH_LEAF(Suffix)                                                                                   \
    std::unique_ptr<CQuerySessionsCore> CServerLogRecSetArch##Suffix::CreateSessionsQuery()                        \
    {                                                                                                              \
        return std::make_unique<CQuerySessions##Suffix>(Connection(), GetTraceService(), &m_ids, m_time);          \
    }                                                                                                              \
    std::unique_ptr<CSessionsDeleterBase> CServerLogRecSetArch##Suffix::CreateSessionsDeleter(std::size_t n)       \
    {                                                                                                              \
        return std::make_unique<CSessionsDeleter##Suffix>(Connection(), GetTraceService(), n);                     \
    }

DORVEL_ARCH_LEAF(MSSQL)
DORVEL_ARCH_LEAF(Oracle)

#undef DORVEL_ARCH_LEAF

} // namespace Dorvel
