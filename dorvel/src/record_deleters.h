#pragma once
// The record deleters of the two logs: one key range of a client's archived
// records removed by the log's procedure, in a transaction of its own, once
// the caller's probe has said to go on.

#include <string>

#include "dorvel/archive.h"
#include "dorvel/db_connection.h"

namespace Dorvel {

class CLogRecordDeleterBase : public ILogRecordDeleter, public CDBObject {
public:
    CLogRecordDeleterBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    CLogRecordDeleterBase(CLogRecordDeleterBase const&) = delete;
    CLogRecordDeleterBase& operator=(CLogRecordDeleterBase const&) = delete;

    void Delete(ULONG clientId, ULONG logType, _time_t time, TKeyRange const& range, std::int32_t number,
                IAbortProbe* probe) override;

protected:
    // Begins the unit of work's transaction. One the caller left open is
    // joined, not nested, and the commit after the unit ends it too: that is
    // traced under the prefix.
    void StartOwnTransaction(char const* prefix);
    virtual void DeleteRecords(std::wstring const& text, ULONG clientId, ULONG logType, _time_t time, TKeyRange range);
    virtual void DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range) = 0;

private:
    // The names its traces and exceptions carry.
    virtual char const* DeletePrefix() const = 0;
    virtual char const* DeleteFunction() const = 0;
    virtual char const* DeleteRecordsPrefix() const = 0;
    virtual char const* DeleteRecordsFunction() const = 0;
};

class CEventLogRecordDeleterBase : public CLogRecordDeleterBase {
public:
    using CLogRecordDeleterBase::CLogRecordDeleterBase;

private:
    char const* DeletePrefix() const override { return "[Dorvel::CEventLogRecordDeleterBase::Delete] "; }
    char const* DeleteFunction() const override { return "Dorvel::CEventLogRecordDeleterBase::Delete"; }
    char const* DeleteRecordsPrefix() const override { return "[Dorvel::CEventLogRecordDeleterBase::DeleteRecords] "; }
    char const* DeleteRecordsFunction() const override { return "Dorvel::CEventLogRecordDeleterBase::DeleteRecords"; }
};

// Alert records: the range's records in one transaction, then the
// confirmations nothing refers to any more in a second; the probe is asked
// before each.
class CUaLogRecordDeleterBase : public CLogRecordDeleterBase {
public:
    using CLogRecordDeleterBase::CLogRecordDeleterBase;

    void Delete(ULONG clientId, ULONG logType, _time_t time, TKeyRange const& range, std::int32_t number,
                IAbortProbe* probe) override;

protected:
    virtual void DeleteUseLessConfirmation(std::wstring const& text);
    virtual void ClearUselessConfirmations() = 0;

private:
    void CheckForAbort(IAbortProbe* probe, unsigned int operation);

    char const* DeletePrefix() const override { return "[Dorvel::CUaLogRecordDeleterBase::Delete] "; }
    char const* DeleteFunction() const override { return "Dorvel::CUaLogRecordDeleterBase::Delete"; }
    char const* DeleteRecordsPrefix() const override { return "[Dorvel::CUaLogRecordDeleterBase::DeleteRecords] "; }
    char const* DeleteRecordsFunction() const override { return "Dorvel::CUaLogRecordDeleterBase::DeleteRecords"; }
};

class CEventLogRecordDeleterMSSQL final : public CEventLogRecordDeleterBase {
public:
    using CEventLogRecordDeleterBase::CEventLogRecordDeleterBase;

protected:
    void DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range) override;
};

class CEventLogRecordDeleterOracle final : public CEventLogRecordDeleterBase {
public:
    using CEventLogRecordDeleterBase::CEventLogRecordDeleterBase;

protected:
    void DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range) override;
};

class CUaLogRecordDeleterMSSQL final : public CUaLogRecordDeleterBase {
public:
    using CUaLogRecordDeleterBase::CUaLogRecordDeleterBase;

protected:
    void DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range) override;
    void ClearUselessConfirmations() override;
};

class CUaLogRecordDeleterOracle final : public CUaLogRecordDeleterBase {
public:
    using CUaLogRecordDeleterBase::CUaLogRecordDeleterBase;

protected:
    void DeleteArchivedRecords(ULONG clientId, ULONG logType, _time_t time, TKeyRange range) override;
    void ClearUselessConfirmations() override;
};

} // namespace Dorvel
