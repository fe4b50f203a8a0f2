#pragma once
// The context an activity runs in: the instance's service provider (its own
// instance queuing service first, then the runtime's services; null when
// missing), its core runtime and the activity it was made for.

#include <string>

#include "drumlet/activity.h"
#include "drumlet/core_runtime.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"

namespace Velix {

class CVelixInstance;

class CActivityExecutionContext : public qe::IServiceProvider {
public:
    CActivityExecutionContext(SmartPtr<CVelixInstance> instance, SmartPtr<CActivity> activity);
    ~CActivityExecutionContext() override;

    // Closes an activity that returned Executing. Posted to the instance: it
    // runs after the current work item, and is a traced no-op when the
    // activity is no longer executing. After the instance has ended it raises
    // the invalid-operation error.
    void CloseActivity();
    // The instance's core runtime; valid while the context lives.
    ICoreRuntimeInfo* GetCoreRuntimeInfo() const;
    SmartPtr<CActivity> GetActivity() const { return m_activity; }

    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override;
    bool IsContains(qe::TypeInfo const& type) const override;
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override;
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override;

    // For composites: runs the child as the instance's next work item.
    void ExecuteChild(SmartPtr<CActivity> child);
    // For the terminating activity: completes the instance once the current
    // work item is over; nothing else of it runs.
    void CompleteInstance();

    SmartPtr<CVelixInstance> GetInstance() const;

private:
    SmartPtr<CVelixInstance> const m_instance;
    SmartPtr<CActivity> const m_activity;
};

} // namespace Velix
