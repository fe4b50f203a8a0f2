#pragma once
// The entity factories of the two server types. A slot whose store has not
// been built yet raises NotImplementedException naming itself.

#include "dorvel/db_connection.h"
#include "dorvel/object_creator.h"
#include "qe/service.h"

namespace Dorvel {

class IReplacementString;

class CObjectCreatorBase : public IDBObjectCreator, private qe::noncopyable {
public:
    CObjectCreatorBase(SmartPtr<qe::ITraceService> trace, CDBConnection* connection);

    // For the stores made outside the slots (the archive service's).
    CDBConnection* Connection() const noexcept { return m_connection; }
    SmartPtr<qe::ITraceService> const& Trace() const noexcept { return m_trace; }

protected:
    CDBConnection* m_connection;
    SmartPtr<qe::ITraceService> m_trace;
};

class CObjectCreatorMSSQL final : public CObjectCreatorBase {
public:
    using CObjectCreatorBase::CObjectCreatorBase;

    SmartPtr<IClient> GetClient() override;
    SmartPtr<ISession> GetSession() override;
    SmartPtr<ISessionAction> GetSessionAction() override;
    SmartPtr<IEventLog> GetEventLog() override;
    SmartPtr<IEventLogRec> GetEventLogRec(TMetaData const& metaData) override;
    SmartPtr<IEventLogRecSet> GetEventLogRecSet(SmartPtr<TRequest> request, TMetaData const& metaData) override;
    SmartPtr<IServerLogRecSet> GetServerLogRecSet(SmartPtr<TRequest> request) override;
    SmartPtr<IUaLogRec> GetUaLogRec(TMetaData const& metaData) override;
    SmartPtr<IUaLogRecSet> GetUaLogRecSet(SmartPtr<TRequest> request, TMetaData const& metaData) override;
    SmartPtr<ILogRecSetArch> GetEventLogRecSetArch(TMetaData const& metaData) override;
    SmartPtr<ILogRecSetArch> GetUaLogRecSetArch(TMetaData const& metaData) override;
    SmartPtr<ILogRecordSequence> GetEventLogRecordSequence() override;
    SmartPtr<ILogRecordSequence> GetUaLogRecordSequence() override;
    SmartPtr<ILogRecordDeleter> GetEventLogRecordDeleter() override;
    SmartPtr<ILogRecordDeleter> GetUaLogRecordDeleter() override;
    SmartPtr<IServerLogRecSetArch> GetServerLogRecSetArch(_time_t const& timeBound) override;
    SmartPtr<IUaConfirm> GetUaConfirm() override;
    SmartPtr<IUaStatistics> GetUaStatistics() override;
    SmartPtr<IUaConfirmRestore> GetUaConfirmRestore(TMetaData const& metaData) override;
    SmartPtr<IDatabaseInfo> GetDatabaseInfo() override;
    SmartPtr<ITaskManager> GetTaskManager() override;
    SmartPtr<ISWPassport> GetSWPassport() override;
    SmartPtr<IStatistics> GetStatistics() override;

    // SQL Server only: the replacement-string writers; empty when the
    // metadata has no replacement-strings column.
    virtual SmartPtr<IReplacementString> GetEventReplacementString(TMetaData const& metaData);
    virtual SmartPtr<IReplacementString> GetUaReplacementString(TMetaData const& metaData);
};

class CObjectCreatorOracle final : public CObjectCreatorBase {
public:
    using CObjectCreatorBase::CObjectCreatorBase;

    SmartPtr<IClient> GetClient() override;
    SmartPtr<ISession> GetSession() override;
    SmartPtr<ISessionAction> GetSessionAction() override;
    SmartPtr<IEventLog> GetEventLog() override;
    SmartPtr<IEventLogRec> GetEventLogRec(TMetaData const& metaData) override;
    SmartPtr<IEventLogRecSet> GetEventLogRecSet(SmartPtr<TRequest> request, TMetaData const& metaData) override;
    SmartPtr<IServerLogRecSet> GetServerLogRecSet(SmartPtr<TRequest> request) override;
    SmartPtr<IUaLogRec> GetUaLogRec(TMetaData const& metaData) override;
    SmartPtr<IUaLogRecSet> GetUaLogRecSet(SmartPtr<TRequest> request, TMetaData const& metaData) override;
    SmartPtr<ILogRecSetArch> GetEventLogRecSetArch(TMetaData const& metaData) override;
    SmartPtr<ILogRecSetArch> GetUaLogRecSetArch(TMetaData const& metaData) override;
    SmartPtr<ILogRecordSequence> GetEventLogRecordSequence() override;
    SmartPtr<ILogRecordSequence> GetUaLogRecordSequence() override;
    SmartPtr<ILogRecordDeleter> GetEventLogRecordDeleter() override;
    SmartPtr<ILogRecordDeleter> GetUaLogRecordDeleter() override;
    SmartPtr<IServerLogRecSetArch> GetServerLogRecSetArch(_time_t const& timeBound) override;
    SmartPtr<IUaConfirm> GetUaConfirm() override;
    SmartPtr<IUaStatistics> GetUaStatistics() override;
    SmartPtr<IUaConfirmRestore> GetUaConfirmRestore(TMetaData const& metaData) override;
    SmartPtr<IDatabaseInfo> GetDatabaseInfo() override;
    SmartPtr<ITaskManager> GetTaskManager() override;
    SmartPtr<ISWPassport> GetSWPassport() override;
    SmartPtr<IStatistics> GetStatistics() override;
};

} // namespace Dorvel
