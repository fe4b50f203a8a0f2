#pragma once
// The event-log and alert-log record sets of both server types: each a
// CLogRecSet over its view with its column map; the alert-log sets join the
// three confirmation columns into one element.

#include "dorvel/log_rec_set.h"

namespace Dorvel {

class CEventLogRecSetBase : public IEventLogRecSet, public CLogRecSet {
public:
    CEventLogRecSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    void Open() override;
    void Close() override;
    bool GetCurrent(CRecord& record) override;
};

class CEventLogRecSetMSSQL : public CEventLogRecSetBase {
public:
    CEventLogRecSetMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> spRequest,
                         TMetaData const& metaData);
};

class CEventLogRecSetOracle : public CEventLogRecSetBase {
public:
    CEventLogRecSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> spRequest,
                          TMetaData const& metaData);
};

class CUaLogRecSetBase : public IUaLogRecSet, public CLogRecSet {
public:
    CUaLogRecSetBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace);
    void Open() override;
    void Close() override;
    // The row with its confirmation as one element: a Tiberan::CConfirmedEvent,
    // or null while the alert is not confirmed.
    bool GetCurrent(CRecord& record) override;
};

class CUaLogRecSetMSSQL : public CUaLogRecSetBase {
public:
    CUaLogRecSetMSSQL(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> spRequest,
                      TMetaData const& metaData);
};

class CUaLogRecSetOracle : public CUaLogRecSetBase {
public:
    CUaLogRecSetOracle(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, SmartPtr<TRequest> spRequest,
                       TMetaData const& metaData);
};

} // namespace Dorvel
