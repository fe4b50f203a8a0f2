#pragma once
// The workflow runtime: makes instances of registered schemas and runs them
// on its scheduler's pool.
//
// An instance is made on the caller's thread (tree, shape checks, attributes,
// links, root values, Initialize in tree order; a failure leaves nothing) and
// runs once started as a FIFO of work items, one pool thread at a time. When
// it ends its executing activities are cancelled innermost first, its queues
// deleted, its root properties taken as outputs; it leaves the live table,
// waiting instances are admitted, the instance's event and then the runtime's
// are raised (each handler on its own, on the ending thread) and its
// activities uninitialised in reverse. No lock of the runtime is held while
// activity code or handlers run, so handlers may start instances, remove
// handlers or block.
//
// Services are kept by type, then by name without regard to case; the first
// registration of a key wins. Runtimes share nothing: several may live in one
// process.

#include <chrono>
#include <cstdint>
#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/core_runtime.h"
#include "drumlet/execution_priority.h"
#include "drumlet/factories.h"
#include "ko/critical_section.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "qe/delegate.h"
#include "qe/exception_holder.h"
#include "qe/guid.h"
#include "qe/locator.h"

namespace Velix {

struct TPropertyNameLess {
    bool operator()(std::wstring const& a, std::wstring const& b) const;
};
// Property values by name, without regard to case.
using TPropertyMap = std::map<std::wstring, _value_t, TPropertyNameLess>;

class CVelixRuntime;
class CVelixInstance;

class CInstanceCompletedEventArgs {
public:
    CInstanceCompletedEventArgs(_GUID const& id, TPropertyMap outputs,
                                std::vector<SmartPtr<CActivity>> activities = {});
    virtual ~CInstanceCompletedEventArgs() = default;
    _GUID GetInstanceID() const { return m_id; }
    // Every root property as it stood when the instance ended.
    TPropertyMap const& GetOutputProperties() const { return m_outputs; }
    // Every activity of the instance in tree order, the root first, still
    // holding its properties as the instance ended: what a node kept for
    // itself (a failure it caught, say) and the root does not show.
    std::vector<SmartPtr<CActivity>> const& GetActivities() const { return m_activities; }

private:
    _GUID m_id;
    TPropertyMap m_outputs;
    std::vector<SmartPtr<CActivity>> m_activities;
};

class CInstanceTerminatedEventArgs : public CInstanceCompletedEventArgs {
public:
    CInstanceTerminatedEventArgs(_GUID const& id, TPropertyMap outputs, SmartPtr<qe::CExceptionHolder> exception);
    SmartPtr<qe::CExceptionHolder> GetException() const { return m_exception; }
    // The held exception's "Text".
    std::wstring GetErrorDescription() const;

private:
    SmartPtr<qe::CExceptionHolder> m_exception;
};

using TInstanceCompletedEvent =
    qe::CDelegate<void(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance>, CInstanceCompletedEventArgs&)>;
using TInstanceTerminatedEvent =
    qe::CDelegate<void(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance>, CInstanceTerminatedEventArgs&)>;
using TRuntimeInstanceCompletedEvent = qe::CDelegate<void(SmartPtr<CVelixRuntime>, CInstanceCompletedEventArgs&)>;
using TRuntimeInstanceTerminatedEvent = qe::CDelegate<void(SmartPtr<CVelixRuntime>, CInstanceTerminatedEventArgs&)>;

class CVelixInstance : public virtual SmartPtrObj {
public:
    enum EState : std::int32_t { Created = 0, Waiting = 1, Running = 2, Completed = 3, Terminated = 4, Discarded = 5 };

    ~CVelixInstance() override;

    _GUID GetInstanceID() const { return m_id; }
    std::wstring const& GetSchemaName() const { return m_schemaName; }
    EExecutionPriority GetPriority() const { return m_priority; }
    TInstanceCompletedEvent& GetCompletedEvent() { return m_completed; }
    TInstanceTerminatedEvent& GetTerminatedEvent() { return m_terminated; }
    // Never blocks: a Normal instance at the load limit waits to be admitted.
    // A second call, or a call after the runtime stopped, raises the
    // invalid-operation error.
    virtual void Start() = 0;
    virtual EState GetState() const = 0;

protected:
    CVelixInstance(_GUID const& id, std::wstring schemaName, EExecutionPriority priority);

private:
    _GUID const m_id;
    std::wstring const m_schemaName;
    EExecutionPriority const m_priority;
    TCriticalSection m_eventLock;
    TInstanceCompletedEvent m_completed{&m_eventLock};
    TInstanceTerminatedEvent m_terminated{&m_eventLock};
};

class CVelixRuntime : public qe::IServiceProvider {
public:
    static wchar_t const* const InstanceSchedulerServiceCategory;
    static wchar_t const* const RuntimeHighloadServiceCategory;

    explicit CVelixRuntime(std::wstring const& name);
    ~CVelixRuntime() override;
    CVelixRuntime(CVelixRuntime const&) = delete;
    CVelixRuntime& operator=(CVelixRuntime const&) = delete;

    std::wstring const& GetName() const;

    // False (and traced) when the key is taken. A runtime service added to a
    // started runtime starts at once.
    bool AddService(qe::TypeInfo const& type, SmartPtr<qe::IService> service);
    bool AddService(qe::TypeInfo const& type, std::wstring const& name, SmartPtr<qe::IService> service);
    // Removes the key only; the service is not stopped.
    bool RemoveService(qe::TypeInfo const& type);
    bool RemoveService(qe::TypeInfo const& type, std::wstring const& name);

    // Starts the runtime services in order; without a scheduler a default
    // one (4 threads at most, 1 at least) is made first.
    void StartRuntime();
    // Raises on a pool thread; a runtime that is not running is left as it
    // is (traced). Discards unstarted instances, terminates the
    // others with "Runtime stopped", waits for them up to the drain time and
    // stops the runtime services in reverse. An instance held by an activity
    // that does not return outlasts the drain, and so does its worker.
    void StopRuntime();
    void SetStopDrainTimeout(std::chrono::milliseconds timeout);

    SmartPtr<IActivityFactoryLocatorService> GetActivityFactoryLocatorService() const;
    SmartPtr<IConditionFactoryLocatorService> GetConditionFactoryLocatorService() const;
    SmartPtr<IInstanceSchemaLocatorService> GetInstanceSchemaLocatorService() const;

    static _GUID CreateNewInstanceID();
    // Raises before start and after stop, for an unknown schema, a live id,
    // a priority other than the two, and whatever building the tree refuses.
    SmartPtr<CVelixInstance> CreateInstance(EExecutionPriority priority, std::wstring const& schemaName,
                                            TPropertyMap const& properties, _GUID const& instanceId);
    SmartPtr<CVelixInstance> CreateInstance(EExecutionPriority priority, std::wstring const& schemaName,
                                            TPropertyMap const& properties, qe::CGuid const& instanceId);
    // A dry creation: builds and checks an instance of the schema, keeps nothing.
    void ValidateSchema(std::wstring const& schemaName);

    TRuntimeInstanceCompletedEvent& GetInstanceCompletedEvent();
    TRuntimeInstanceTerminatedEvent& GetInstanceTerminatedEvent();

    // Null for a missing service.
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override;
    bool IsContains(qe::TypeInfo const& type) const override;
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override;
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override;

    class CImpl;
    CImpl& Impl() const { return *m_impl; }

private:
    std::unique_ptr<CImpl> m_impl;
};

} // namespace Velix
