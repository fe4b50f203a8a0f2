#pragma once
// The current record id of the event log (table eventlogrec) or the alert
// log (table ua). On SQL Server the last identity value given out; on Oracle
// the next value of the table's sequence, which reading uses up.

#include <cstdint>
#include <string>

#include "dorvel/db_connection.h"
#include "ko/smart_ptr.h"

namespace Dorvel {

class ILogRecordSequence : public virtual SmartPtrObj {
public:
    virtual std::int64_t GetCurrentID() = 0;
};

class CLogRecordSequenceBase : public ILogRecordSequence, public CDBObject {
public:
    CLogRecordSequenceBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, bool alertLog);

protected:
    using ILogRecordSequence::GetCurrentID;
    // The first column of the first row of the query; 0 without a row.
    virtual std::int64_t GetCurrentID(std::wstring const& query);
    bool m_alertLog;
};

class CLogRecordSequenceMSSQL : public CLogRecordSequenceBase {
public:
    using CLogRecordSequenceBase::CLogRecordSequenceBase;
    std::int64_t GetCurrentID() override;

protected:
    using CLogRecordSequenceBase::GetCurrentID;
};

class CLogRecordSequenceOracle : public CLogRecordSequenceBase {
public:
    using CLogRecordSequenceBase::CLogRecordSequenceBase;
    std::int64_t GetCurrentID() override;

protected:
    using CLogRecordSequenceBase::GetCurrentID;
};

} // namespace Dorvel
