#pragma once
// The log services: agents' event logs, alerts (UA) and the server's own
// event log. Each is a runtime service of the workflow runtime (registered
// by name as well), so its own operations follow the runtime service's four.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drumlet/core_runtime.h"
#include "drumlet/runtime_services.h"
#include "ko/exceptions.h"
#include "qe/service.h"

namespace qe {
struct IServiceLocator;
class CExceptionHolder;
}
namespace Tiberan {
class IDataSchema;
}

namespace VelixServer {

// The one item an asynchronous log operation puts into the named queue of
// the calling instance once its work is over.
struct IOperationResult : virtual SmartPtrObj {
    enum : ULONG { Succeeded = 0, Failed = 1 };
    virtual ULONG GetStatus() const = 0;
};
// A failed item: the failure as raised (a lost database connection as
// qe::Guard::CDBConnectionLostException) and held.
struct IOperationError : virtual IOperationResult {
    virtual EGeneric GetError() const = 0;
    virtual SmartPtr<qe::CExceptionHolder> GetExceptionHolder() const = 0;
};

// How many log operations of one service run at once; the rest wait their
// turn. The server module sets it from the database connection pool size
// before it makes the services; a service keeps the limit it was made with.
void SetLogWorkerLimit(std::size_t limit);
std::size_t GetLogWorkerLimit();

namespace detail {
class CLogWork;
class CUaIntake;
}

// The log types of the event logs agents deliver, as the database numbers them.
enum : unsigned { kApplicationLog = 1, kSystemLog = 2, kSecurityLog = 3, kVantorelLog = 4 };

// Operations in slot order, after the runtime service's: InitializeLogTypes.
struct IEventLogService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "class VelixServer::IEventLogService";
    // Makes the log types known to the database; called once it is reachable,
    // at every start (a known type stays as it is).
    virtual void InitializeLogTypes() = 0;
};
// Every Load/Unload operation returns at once; its work runs on the
// service's workers and ends by putting one IOperationResult into the queue
// of that name of the calling instance (a queue or instance gone by then
// drops it with a trace).

// The agent an event-log file is handed in for, as the object model keys it
// (class, type, SID): the owner of the session that delivered it, or the
// agent a collection asked. The file's own headers name whose records they
// are; a file naming any other client is refused.
struct TLogSender {
    std::wstring clientClass;
    std::wstring clientType;
    std::wstring clientSid;
};

// Operations in slot order, after the runtime service's: LoadEventLogToDB,
// UnloadEventLog.
struct IVelixEventLogService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "class VelixServer::IVelixEventLogService";
    // Stores the records of an agent's event-log file, in one transaction,
    // when every record set of it is the sender's; otherwise nothing is
    // stored and the item is a failure. A sender without a SID raises the
    // null-argument error at once.
    virtual void LoadEventLogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                  std::wstring const& file, ULONG criticality, TLogSender const& sender) = 0;
    // Writes the agents' event-log records that the query of the request file
    // (".vtreq") selects into the log file (".vtlog").
    virtual void UnloadEventLog(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                std::wstring const& requestFile, std::wstring const& logFile) = 0;
};
// Who handed an alert batch in and what the session journal says once it is
// stored. The records of the batch must be the sender's: a batch whose file
// names another client is refused. The journal record is written with the
// batch, in its transaction, whenever the batch is stored (at once, on a
// retry or after a restart), so that a stored batch is journaled once.
struct TUaBatchOrigin {
    // The sending agent as the object model keys it (class, type, SID);
    // an empty SID checks nothing.
    std::wstring clientClass;
    std::wstring clientType;
    std::wstring clientSid;
    // The journal record; none when journal is false.
    bool journal = false;
    std::wstring sessionId;
    std::uint32_t eventCode = 0;
    std::uint32_t messageTemplate = 0;
    std::list<std::wstring> parameters;
};

struct IUaLogService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "class VelixServer::IUaLogService";
};
// Operations in slot order, after the runtime service's: LoadUALogToDB,
// UnloadUAFromDB, UnloadEventLog, KeepUALog, CheckUALog, RefuseKeptUALog,
// ReleaseKeptUALog, LoadAgentUALogToDB.
struct IVelixUaLogService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "class VelixServer::IVelixUaLogService";
    // Stores an agent's alert batch under its id; a batch already stored is
    // not stored again. A batch kept under this id and file is loaded from
    // its copy and with its origin; any other raises the null-argument
    // error at once: without a sender the file's own word would decide whose
    // records they are (LoadAgentUALogToDB names it).
    virtual void LoadUALogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                               std::wstring const& uaId, std::wstring const& file, ULONG criticality) = 0;
    // Writes the alert records of these ids into one alert file of the schema.
    virtual void UnloadUAFromDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                SmartPtr<Tiberan::IDataSchema> schema, std::vector<std::wstring> const& uaIds,
                                std::wstring const& file) = 0;
    // As the event-log service's, over the alert records.
    virtual void UnloadEventLog(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                std::wstring const& requestFile, std::wstring const& logFile) = 0;
    // Makes the batch durable before its sender is answered: the file is
    // copied whole into the intake folder and synced with the folder, and
    // from then on the batch is stored whatever fails (a lost database, a
    // killed process). Raises when it cannot be kept; the sender must then
    // be refused, so that it keeps the batch and sends it again.
    virtual void KeepUALog(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                           TUaBatchOrigin const& origin) = 0;
    // Reads a batch's file whole before its sender is answered, with the
    // checks its load makes before it takes a database connection: every
    // record set the sender's and naming its log, every record readable and
    // every value of a form the database takes. Raises the load's own
    // failure for a batch it would refuse; the number of records read, which
    // is what its load stores. A sender without a SID raises the
    // null-argument error.
    virtual std::uint32_t CheckUALog(std::wstring const& file, TLogSender const& sender) = 0;
    // The batch KeepUALog holds for this id and file, when the intake of its
    // request failed before it started the load: refused at once, its copy
    // moved to the refused ones and the failure traced. Nothing when no such
    // batch is held.
    virtual void RefuseKeptUALog(std::wstring const& uaId, std::wstring const& file, std::wstring const& why) = 0;
    // The request that kept the batch has ended: a batch of this id and file
    // still held, whose load never started, is loaded from its copy now (and
    // again, as after a lost database, until the database takes it).
    virtual void ReleaseKeptUALog(std::wstring const& uaId, std::wstring const& file) = 0;
    // As LoadUALogToDB, for the batch of this agent: a batch not kept before
    // is kept now and stored only as the sender's records, as a kept one is.
    // A sender without a SID raises the null-argument error.
    virtual void LoadAgentUALogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                    std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                                    TLogSender const& sender) = 0;
};
struct IServerEventLogService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "class VelixServer::IServerEventLogService";
};
// Operations in slot order, after the runtime service's: UnloadEventLog.
struct IVelixServerEventLogService : Velix::IRuntimeService {
    static constexpr char const TypeName[] = "class VelixServer::IVelixServerEventLogService";
    // As the event-log service's, over the server's own log.
    virtual void UnloadEventLog(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                std::wstring const& requestFile, std::wstring const& logFile) = 0;
};

// Each keeps the locator it is made with; none takes a resource before its
// first operation, so a retried start-up step can make it again.
class CLogServiceBase {
protected:
    explicit CLogServiceBase(SmartPtr<qe::IServiceLocator> locator);
    ~CLogServiceBase();
    // The workers, made at the first asynchronous operation (again after
    // EndWork).
    std::shared_ptr<detail::CLogWork> Work();
    // Lets the work already given run to its end and ends the workers; called
    // by Stop, Dispose and the destructors of the services with operations.
    void EndWork();
    SmartPtr<qe::IServiceLocator> m_locator;

private:
    std::mutex m_workLock;
    std::shared_ptr<detail::CLogWork> m_work;
    std::size_t const m_workerLimit;
};

class CEventLogService : public IEventLogService, private CLogServiceBase {
public:
    explicit CEventLogService(SmartPtr<qe::IServiceLocator> locator);
    ~CEventLogService() override;
    void InitializeLogTypes() override;
};
class CVelixEventLogService : public IVelixEventLogService, private CLogServiceBase {
public:
    explicit CVelixEventLogService(SmartPtr<qe::IServiceLocator> locator);
    ~CVelixEventLogService() override;
    void Stop() override;
    void Dispose() override;
    void LoadEventLogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName, std::wstring const& file,
                          ULONG criticality, TLogSender const& sender) override;
    void UnloadEventLog(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                        std::wstring const& requestFile, std::wstring const& logFile) override;
};
class CUaLogService : public IUaLogService, private CLogServiceBase {
public:
    explicit CUaLogService(SmartPtr<qe::IServiceLocator> locator);
    ~CUaLogService() override;
};
class CVelixUaLogService : public IVelixUaLogService, private CLogServiceBase {
public:
    explicit CVelixUaLogService(SmartPtr<qe::IServiceLocator> locator);
    ~CVelixUaLogService() override;
    // Takes up the batches an earlier run kept and did not store.
    void Start(SmartPtr<Velix::CVelixRuntime> runtime) override;
    void Stop() override;
    void Dispose() override;
    void LoadUALogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName, std::wstring const& uaId,
                       std::wstring const& file, ULONG criticality) override;
    void UnloadUAFromDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                        SmartPtr<Tiberan::IDataSchema> schema, std::vector<std::wstring> const& uaIds,
                        std::wstring const& file) override;
    void UnloadEventLog(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                        std::wstring const& requestFile, std::wstring const& logFile) override;
    void KeepUALog(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                   TUaBatchOrigin const& origin) override;
    std::uint32_t CheckUALog(std::wstring const& file, TLogSender const& sender) override;
    void RefuseKeptUALog(std::wstring const& uaId, std::wstring const& file, std::wstring const& why) override;
    void ReleaseKeptUALog(std::wstring const& uaId, std::wstring const& file) override;
    void LoadAgentUALogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName, std::wstring const& uaId,
                            std::wstring const& file, ULONG criticality, TLogSender const& sender) override;

private:
    void LoadFrom(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName, std::wstring const& uaId,
                  std::wstring const& file, ULONG criticality, TLogSender const* sender);
    // The batches kept until stored, made at Start or the first load (again
    // after Stop).
    std::shared_ptr<detail::CUaIntake> Intake();
    // The intake if one runs; none is made for it.
    std::shared_ptr<detail::CUaIntake> RunningIntake();
    void EndIntake();
    std::mutex m_intakeLock;
    std::shared_ptr<detail::CUaIntake> m_intake;
};
class CServerEventLogService : public IServerEventLogService, private CLogServiceBase {
public:
    explicit CServerEventLogService(SmartPtr<qe::IServiceLocator> locator);
    ~CServerEventLogService() override;
};
class CVelixServerEventLogService : public IVelixServerEventLogService, private CLogServiceBase {
public:
    explicit CVelixServerEventLogService(SmartPtr<qe::IServiceLocator> locator);
    ~CVelixServerEventLogService() override;
    void Stop() override;
    void Dispose() override;
    void UnloadEventLog(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                        std::wstring const& requestFile, std::wstring const& logFile) override;
};

} // namespace VelixServer
