#pragma once
// The server-log archive: the sessions that ended by the archive time read
// through the view in windows of action ids (those without actions with the
// first), and the sessions read deleted in batches.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dorvel/archive.h"
#include "dorvel/db_connection.h"
#include "dorvel/stores.h"
#include "server_log_rec_set.h"

namespace Dorvel {

using TSessionIds = std::set<std::int64_t>;

// One select over the view that fills server-log records and collects the
// ids of the sessions it hands out.
class CQuerySessionsCore : public CDBObject {
public:
    CQuerySessionsCore(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TSessionIds* ids);
    ~CQuerySessionsCore() override;

    virtual bool ReadNext(CServerLogRecord& record);
    void Open();
    void Close();
    bool IsEof() const noexcept { return !m_command || m_eof; }

protected:
    virtual std::wstring GetQueryText() const = 0;
    virtual void BeforeOpen() {}
    virtual void BindParameters(dbc::CDbCommand& command) = 0;
    bool CoreRead(CServerLogRecord& record);
    // Runs a select of the same columns and parameters in place of the one
    // the query holds.
    void Execute(std::wstring const& text);
    dbc::CDbCommand& Command() { return *m_command; }
    void SetEof(bool eof) noexcept { m_eof = eof; }

private:
    SmartPtr<dbc::CDbCommand> m_command;
    CServerLogFields m_fields;
    dbc::CDbFieldLongInteger<0> m_sessionId;
    TSessionIds* m_ids;
    std::int64_t m_lastId = 0;
    bool m_eof = true;
};

// Deletes sessions by id, n markers to a statement prepared at first use.
class CSessionsDeleterBase : public CDBObject {
public:
    CSessionsDeleterBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, std::size_t n);
    ~CSessionsDeleterBase() override;
    TSessionIds::const_iterator Delete(TSessionIds::const_iterator from, TSessionIds::const_iterator end);
    std::wstring Text() const;

protected:
    virtual std::wstring GetMarker(std::size_t index) const = 0;

private:
    dbc::CDbCommand& GetCommand();

    SmartPtr<dbc::CDbCommand> m_command;
    std::vector<std::unique_ptr<dbc::CDbFieldLongInteger<0>>> m_ids;
};

class CSessionsDeleterMSSQL final : public CSessionsDeleterBase {
public:
    using CSessionsDeleterBase::CSessionsDeleterBase;

protected:
    std::wstring GetMarker(std::size_t) const override { return L"?"; }
};

class CSessionsDeleterOracle final : public CSessionsDeleterBase {
public:
    using CSessionsDeleterBase::CSessionsDeleterBase;

protected:
    std::wstring GetMarker(std::size_t index) const override { return L":" + std::to_wstring(index); }
};

class CServerLogRecSetArchBase : public IServerLogRecSetArch, public CDBObject {
public:
    CServerLogRecSetArchBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, _time_t const& time);
    ~CServerLogRecSetArchBase() override;

    void Open() override;
    void Close() override;
    bool GetCurrent(CServerLogRecord& record, IAbortProbe* probe) override;
    std::uint64_t DeleteArchivedSessions(std::uint64_t batchSize, IAbortProbe* probe) override;

protected:
    virtual std::unique_ptr<CQuerySessionsCore> CreateSessionsQuery() = 0;
    virtual std::unique_ptr<CSessionsDeleterBase> CreateSessionsDeleter(std::size_t n) = 0;

    _time_t m_time;
    TSessionIds m_ids;

private:
    void CheckForAbort(IAbortProbe* probe);
    void StartOwnTransaction();

    std::unique_ptr<CQuerySessionsCore> m_query;
};

class CServerLogRecSetArchMSSQL final : public CServerLogRecSetArchBase {
public:
    using CServerLogRecSetArchBase::CServerLogRecSetArchBase;

protected:
    std::unique_ptr<CQuerySessionsCore> CreateSessionsQuery() override;
    std::unique_ptr<CSessionsDeleterBase> CreateSessionsDeleter(std::size_t n) override;
};

class CServerLogRecSetArchOracle final : public CServerLogRecSetArchBase {
public:
    using CServerLogRecSetArchBase::CServerLogRecSetArchBase;

protected:
    std::unique_ptr<CQuerySessionsCore> CreateSessionsQuery() override;
    std::unique_ptr<CSessionsDeleterBase> CreateSessionsDeleter(std::size_t n) override;
};

} // namespace Dorvel
