#pragma once
// The base of every activity: a dependency object that the runtime runs as a
// node of a workflow instance.
//
// Execute returns Closed (4) when the activity is done, or Executing (1) when
// it stays open until its context's CloseActivity; any other status, and any
// exception, terminates the instance. An activity not in an instance keeps its
// own values and has no core runtime.

#include <atomic>
#include <cstdint>
#include <string>

#include "drumlet/core_runtime.h"
#include "drumlet/dependency_object.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"

namespace Velix {

class CActivityExecutionContext;
class CCompositeActivity;

class CActivity : public CDependencyObject {
public:
    enum EStatus : std::int32_t { Initialized = 0, Executing = 1, Canceling = 2, Faulting = 3, Closed = 4 };

    // The number is the class's own; the runtime never reads it.
    explicit CActivity(std::uint32_t code);
    ~CActivity() override;

    // Called in tree order when the instance is made, and in reverse when it ends.
    virtual void Initialize(SmartPtr<qe::IServiceProvider> provider);
    virtual void Uninitialize(SmartPtr<qe::IServiceProvider> provider);
    // The composite that holds this activity, or null for a root.
    virtual SmartPtr<CCompositeActivity> GetContainer() const;
    virtual EStatus Execute(SmartPtr<CActivityExecutionContext> context) = 0;
    // Called when the instance ends while the activity is executing; the
    // result is not read.
    virtual EStatus Cancel(SmartPtr<CActivityExecutionContext> context);
    // Not called by this runtime: a fault terminates the instance.
    virtual EStatus HandleFault(SmartPtr<CActivityExecutionContext> context, EGeneric const& exception);
    // Not called by this runtime; raises the not-implemented error.
    virtual SmartPtr<CActivity> Clone() const;

    SmartPtr<ICoreRuntime> GetCoreRuntime() const;
    // The node's "Name", else the registered name it was made by.
    std::wstring GetName() const;
    EStatus GetStatus() const { return m_status.load(); }
    std::uint32_t GetCode() const { return m_code; }

    // The runtime's side: placing the activity in an instance.
    void AttachToInstance(SmartPtr<ICoreRuntime> core, CCompositeActivity* container, std::wstring name);
    void DetachFromInstance();
    void SetStatus(EStatus status) { m_status.store(status); }
    void MarkStarted(std::uint64_t order) { m_started.store(order); }

    // The order in which it started in its instance; 0 before it has.
    std::uint64_t GetStartOrder() const override { return m_started.load(); }

private:
    std::uint32_t const m_code;
    std::atomic<EStatus> m_status{Initialized};
    std::atomic<std::uint64_t> m_started{0};
    mutable std::mutex m_placeLock;
    SmartPtr<ICoreRuntime> m_core;
    CCompositeActivity* m_container = nullptr;
    std::wstring m_name;
};

} // namespace Velix
