#pragma once
// The runtime's private parts: its state, the instance and its core runtime,
// the instance's queues, and the link through which objects that may outlive
// the runtime reach it.

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/composite_activity.h"
#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "drumlet/runtime.h"
#include "drumlet/runtime_services.h"
#include "qe/locator.h"
#include "platform/catch_all.h"
#include "qe/trace_service.h"

namespace Velix::detail {

// Cleared when the runtime goes; whoever reaches the runtime through it holds
// its lock for the call, so the runtime cannot go in the middle of one.
class CRuntimeLink : public virtual SmartPtrObj {
public:
    explicit CRuntimeLink(CVelixRuntime* runtime) : m_runtime(runtime) {}
    template <class F>
    auto With(F&& f)
    {
        std::lock_guard lock(m_lock);
        return f(m_runtime);
    }
    void Clear()
    {
        std::lock_guard lock(m_lock);
        m_runtime = nullptr;
    }

private:
    std::mutex m_lock;
    CVelixRuntime* m_runtime;
};

struct GuidLess {
    bool operator()(_GUID const& a, _GUID const& b) const { return std::memcmp(&a, &b, sizeof(_GUID)) < 0; }
};

std::wstring GuidText(_GUID const& id);
SmartPtr<qe::CExceptionHolder> RuntimeExceptionHolder(std::string const& text);

// Runs f; an exception out of it comes back as a holder: an EGeneric with its
// type, a std::exception as the runtime exception with "Text" = what(),
// anything else as "Unknown exception".
template <class F>
SmartPtr<qe::CExceptionHolder> Capture(F&& f)
{
    try {
        f();
        return SmartPtr<qe::CExceptionHolder>();
    } catch (EGeneric const& e) {
        return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
    } catch (std::exception const& e) {
        return RuntimeExceptionHolder(e.what());
    } VELIX_CATCH_ALL {
        return RuntimeExceptionHolder("Unknown exception");
    }
}

class CInstance;

class CWorkflowQueue : public IWorkflowQueue {
public:
    explicit CWorkflowQueue(std::wstring name) : m_name(std::move(name)) {}
    std::wstring GetName() const override { return m_name; }
    _value_t Dequeue() override;
    std::size_t GetCount() const override;
    TQueueItemAvailableEvent& GetItemAvailableEvent() override { return m_event; }

    void Push(_value_t const& item);
    void SetOwner(SmartPtr<CActivityExecutionContext> owner);
    SmartPtr<CActivityExecutionContext> GetOwner() const;

private:
    std::wstring const m_name;
    mutable std::mutex m_lock;
    std::deque<_value_t> m_items;
    SmartPtr<CActivityExecutionContext> m_owner;
    TCriticalSection m_eventLock;
    TQueueItemAvailableEvent m_event{&m_eventLock};
};

class CCoreRuntime : public ICoreRuntime {
public:
    CCoreRuntime(SmartPtr<CRuntimeLink> link, _GUID const& id) : m_link(std::move(link)), m_id(id) {}
    SmartPtr<qe::IService> GetService(qe::TypeInfo const& type) const override;
    _GUID GetInstanceId() const override { return m_id; }

    void SetInstance(SmartPtr<CInstance> instance);
    // The instance while it is live, else null.
    SmartPtr<CInstance> GetInstance() const;
    SmartPtr<CRuntimeLink> GetLink() const { return m_link; }

private:
    SmartPtr<CRuntimeLink> const m_link;
    _GUID const m_id;
    mutable std::mutex m_lock;
    SmartPtr<CInstance> m_instance;
};

struct TreeEntry {
    SmartPtr<CActivity> activity;
    SmartPtr<CSchemaNode> node;
};

// The tree's activities by name, each name's in the tree's order, so that a
// link or a binding looks only at the activities of its name. The tree owns
// them; the index goes with it.
using TreeNames = std::unordered_map<std::wstring, std::vector<CActivity*>>;
TreeNames IndexTreeNames(std::vector<TreeEntry> const& tree);

class CInstance : public CVelixInstance, public IScheduledWork {
public:
    CInstance(SmartPtr<CVelixRuntime> runtime, _GUID const& id, std::wstring schemaName,
              EExecutionPriority priority);
    ~CInstance() override;

    void Start() override;
    EState GetState() const override { return m_state.load(); }

    bool RunNext() override;
    void Abandon() override;

    // Building.
    void SetTree(SmartPtr<CCoreRuntime> core, std::vector<TreeEntry> tree, TreeNames names);
    std::vector<TreeEntry> const& GetTree() const { return m_tree; }
    SmartPtr<CCoreRuntime> GetCore() const { return m_core; }
    SmartPtr<CVelixRuntime> GetRuntime() const;
    // Uninitialises the activities in reverse and lets the tree go.
    void Discard();

    // Runs from the runtime once admitted; with startRoot false only the
    // posted work (a termination) runs.
    void Begin(SmartPtr<ISchedulerService> scheduler, bool startRoot);
    void SetState(EState state) { m_state.store(state); }
    void PostTerminate(SmartPtr<qe::CExceptionHolder> exception);

    // Raises the invalid-operation error once the instance has ended.
    void Post(std::function<void()> item, bool first = false);

    // Work items.
    void ExecuteActivity(SmartPtr<CActivity> activity);
    void CloseActivityNow(SmartPtr<CActivity> activity);
    void RequestComplete() { EndWith(SmartPtr<qe::CExceptionHolder>(), false); }
    void Fault(SmartPtr<qe::CExceptionHolder> exception) { EndWith(std::move(exception), true); }

    // Queues.
    SmartPtr<IWorkflowQueue> CreateQueue(std::wstring const& name, SmartPtr<CActivityExecutionContext> owner);
    SmartPtr<IWorkflowQueue> GetQueue(std::wstring const& name, SmartPtr<CActivityExecutionContext> owner);
    bool DeleteQueue(std::wstring const& name);
    bool QueueExists(std::wstring const& name);
    void Enqueue(std::wstring const& name, _value_t const& item);

    // The activity of that name seen from the given one.
    SmartPtr<CActivity> ResolveName(CActivity const* from, std::wstring const& name) const;
    // Every activity of that name whose common ancestor with the given one is
    // deepest.
    static std::vector<SmartPtr<CActivity>> ResolveCandidatesIn(TreeNames const& names, CActivity const* from,
                                                                std::wstring const& name);

private:
    void EndWith(SmartPtr<qe::CExceptionHolder> exception, bool terminated);
    void NotifyParent(SmartPtr<CActivity> activity);
    void Deliver(SmartPtr<CWorkflowQueue> queue);
    void End();
    void Trace(int category, wchar_t const* operation, std::wstring const& text) const;

    SmartPtr<CVelixRuntime> m_runtime;
    SmartPtr<CCoreRuntime> m_core;
    // Changed only while building and when the instance lets its tree go;
    // bindings read it from any thread.
    mutable std::mutex m_treeLock;
    std::vector<TreeEntry> m_tree;
    TreeNames m_names;
    std::atomic<EState> m_state{Created};
    std::atomic<std::uint64_t> m_startCounter{0};

    mutable std::mutex m_lock;
    std::deque<std::function<void()>> m_items;
    bool m_scheduled = false;
    bool m_closed = false;
    SmartPtr<ISchedulerService> m_scheduler;
    std::map<std::wstring, SmartPtr<CWorkflowQueue>> m_queues;

    // Touched only by the work item running, one at a time.
    bool m_endPending = false;
    bool m_ended = false;
    bool m_terminated = false;
    SmartPtr<qe::CExceptionHolder> m_exception;
};

} // namespace Velix::detail

namespace Velix {

class CVelixRuntime::CImpl {
public:
    enum ERunState { NotStarted, Started, Stopping, Stopped };

    CImpl(CVelixRuntime* self, std::wstring name);

    void Trace(int category, wchar_t const* operation, std::wstring const& text) const;

    SmartPtr<CVelixInstance> Create(EExecutionPriority priority, std::wstring const& schemaName,
                                    TPropertyMap const& properties, _GUID const& id, bool dry);
    void StartInstance(SmartPtr<detail::CInstance> instance);
    // The instance has ended: it leaves the live table and waiting instances
    // are admitted.
    void LeaveLive(detail::CInstance* instance);
    // Its handlers have run and its activities are uninitialised.
    void EndingDone();
    void SetLoadLimit(std::int64_t limit);
    std::int64_t LiveCount() const;
    SmartPtr<detail::CInstance> FindLive(_GUID const& id) const;
    void StartService(SmartPtr<qe::IService> const& service);

    CVelixRuntime* const m_self;
    std::wstring const m_name;
    SmartPtr<detail::CRuntimeLink> const m_link;
    qe::CLocator<SmartPtr<qe::IService>> m_services;
    SmartPtr<IActivityFactoryLocatorService> const m_activities;
    SmartPtr<IConditionFactoryLocatorService> const m_conditions;
    SmartPtr<IInstanceSchemaLocatorService> const m_schemas;
    SmartPtr<IRuntimeQueuingService> const m_queuing;

    TCriticalSection m_eventLock;
    TRuntimeInstanceCompletedEvent m_completed{&m_eventLock};
    TRuntimeInstanceTerminatedEvent m_terminated{&m_eventLock};

    mutable std::mutex m_lock;
    std::condition_variable m_drained;
    ERunState m_state = NotStarted;
    std::map<_GUID, SmartPtr<detail::CInstance>, detail::GuidLess> m_live;
    std::deque<SmartPtr<detail::CInstance>> m_waiting;
    std::int64_t m_running = 0;
    // Instances that have left the live table and are still ending.
    std::int64_t m_ending = 0;
    std::int64_t m_limit = 0;
    struct ServiceEntry {
        SmartPtr<IRuntimeService> service;
        bool started;
    };
    std::vector<ServiceEntry> m_runtimeServices;
    SmartPtr<ISchedulerService> m_scheduler;
    std::chrono::milliseconds m_drainTimeout{30000};

private:
    void Admit(std::vector<SmartPtr<detail::CInstance>>& admitted);
};

} // namespace Velix
