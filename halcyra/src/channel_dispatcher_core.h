#pragma once
// The channel dispatcher: every request the listeners admit is queued here
// and handled on one of three workers, which receive the message, trace it
// without its body, test its session, create its task context through the
// creator of its action's route and start the route's workflow. A failure
// after the request was received is answered on the same channel with an
// exception reply; every request ever queued is answered or handed to a
// workflow, also when the queue is full or the dispatcher goes away.
//
// Locks: the critical section guards the cached parent key and the set of
// queued jobs. The routing table is filled before the first Dispatch and only
// read afterwards.

#include <cstdint>
#include <map>
#include <string>

#include "drumlet/runtime.h"
#include "ko/critical_section.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/thread_pool.h"
#include "qe/delegate.h"
#include "qe/dummy_lock.h"
#include "qe/locator.h"
#include "qe/object_storage.h"
#include "qe/trace_service.h"
#include "quornel/message.h"
#include "quornel/reply_channel.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/task_context.h"

namespace Halcyra {

class CChannelDispatcherCore : public virtual SmartPtrObj, public qe::CTraceObject {
public:
    using TaskContextCreator = qe::CDelegate<SmartPtr<VelixServer::CTaskContext>(
        SmartPtr<qe::IServiceLocator>, SmartPtr<velix::messaging::IMessage>)>;

    // One route: the schema its action starts and the creator of its context.
    class CActionData {
    public:
        CActionData(std::wstring schemaName, TaskContextCreator const& creator);
        std::wstring const& GetSchemaName() const { return m_schemaName; }
        TaskContextCreator const& GetCreator() const { return m_creator; }

    private:
        std::wstring m_schemaName;
        TaskContextCreator m_creator;
    };

    // The locator must hold the object-model service.
    CChannelDispatcherCore(SmartPtr<Velix::CVelixRuntime> runtime, SmartPtr<qe::IServiceLocator> locator,
                           std::int32_t loadLimit);
    // Drops the queued jobs (each is answered with an exception reply), waits
    // for the running ones and stops the workers.
    ~CChannelDispatcherCore() override;
    CChannelDispatcherCore(CChannelDispatcherCore const&) = delete;
    CChannelDispatcherCore& operator=(CChannelDispatcherCore const&) = delete;

    // Queues the channel and returns; a queue that refuses it has the
    // request answered at once with an exception reply. fromParentLink: the
    // channel came down the link to the parent server (its upstream
    // listener), the one way the parent's own requests arrive; only those
    // may skip the session test, whatever a From header says.
    virtual void Dispatch(SmartPtr<velix::network::IReplyChannel> channel, bool fromParentLink = false);

    // A second registration of an action is ignored.
    void RegisterHandler(std::wstring const& action, std::wstring const& schemaName,
                         TaskContextCreator const& creator);
    bool IsRegistered(std::wstring const& action) const { return m_handlers.IsContains(action); }
    CActionData GetHandler(std::wstring const& action) const { return m_handlers.Get(action); }
    std::int32_t GetLoadLimit() const { return m_loadLimit; }
    // For tests: the most requests that may wait for a worker.
    void SetQueueLimit(int limit);

    // The creators of the routes.
    static SmartPtr<VelixServer::CTaskContext> DefaultTaskContextCreator(SmartPtr<qe::IServiceLocator> locator,
                                                                        SmartPtr<velix::messaging::IMessage> message);
    static SmartPtr<VelixServer::CTaskContext> BackupEventLogTaskContextCreator(
        SmartPtr<qe::IServiceLocator> locator, SmartPtr<velix::messaging::IMessage> message);
    static SmartPtr<VelixServer::CTaskContext> BuildReportTaskContextCreator(
        SmartPtr<qe::IServiceLocator> locator, SmartPtr<velix::messaging::IMessage> message);

    // Fills the routing table in its order.
    static void RegisterRoutes(CChannelDispatcherCore& dispatcher);

private:
    class CJob;
    friend class CJob;

    void ChannelHandler(SmartPtr<velix::network::IReplyChannel> channel, bool fromParentLink);
    void HandleRequest(SmartPtr<velix::network::IReplyChannel> const& channel,
                       SmartPtr<velix::network::IRequestContext> const& request,
                       SmartPtr<velix::messaging::IMessage> const& message, bool fromParentLink);
    void RunHandler(SmartPtr<velix::network::IReplyChannel> const& channel,
                    SmartPtr<velix::network::IRequestContext> const& request,
                    SmartPtr<velix::messaging::IMessage> const& message, Velix::EExecutionPriority priority);
    void CheckSessionExist(std::wstring const& sessionId);
    SmartPtr<Rix::CObjectKey> ParentKey();
    // Receives the request on the channel and replies with the exception;
    // what fails is traced.
    void AnswerUnqueued(SmartPtr<velix::network::IReplyChannel> const& channel, EGeneric const& answer);

    TCriticalSection m_lock;
    SmartPtr<Velix::CVelixRuntime> m_runtime;
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<Rix::IRix> m_rix;
    qe::CObjectStorage<std::wstring, CActionData, qe::CDummyMultiLockObject> m_handlers;
    SmartPtr<Rix::CObjectKey> m_parentKey;
    SmartPtr<IThreadPool> m_pool;
    std::int32_t const m_loadLimit;
    // Jobs queued and not yet taken by a worker, and how many may wait.
    std::map<CJob*, SmartPtr<CJob>> m_waiting;
    int m_queueLimit = TThreadPool::kQueueLimit;
};

} // namespace Halcyra
