#pragma once
// Activities that hold activities. A composite runs its children through its
// context, each as a work item of the instance, and hears of each child that
// closes; it closes itself when that answer is Closed.

#include <cstdint>
#include <mutex>
#include <vector>

#include "drumlet/activity.h"

namespace Velix {

class CCompositeActivity : public CActivity {
public:
    explicit CCompositeActivity(std::uint32_t code);
    ~CCompositeActivity() override;

    // The runtime adds the children of the node when it builds the instance.
    void AddActivity(SmartPtr<CActivity> child);
    std::vector<SmartPtr<CActivity>> GetActivities() const;

    // The child has closed. Closed closes this composite too; Executing keeps
    // it open (it has started another child). The base closes when the child
    // was its last.
    virtual EStatus OnActivityClosed(SmartPtr<CActivityExecutionContext> context, SmartPtr<CActivity> child);

    // Drops the children; the runtime calls it when the instance has ended so
    // that the tree goes with it.
    void ReleaseActivities();

protected:
    // The child after the given one, or null.
    SmartPtr<CActivity> NextActivity(CActivity const* child) const;

private:
    mutable std::mutex m_childrenLock;
    std::vector<SmartPtr<CActivity>> m_children;
};

// Runs its children in order and closes after the last. A root that prepares
// its properties overrides Execute and then calls this one.
class CSequenceActivity : public CCompositeActivity {
public:
    explicit CSequenceActivity(std::uint32_t code);
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override;
    EStatus OnActivityClosed(SmartPtr<CActivityExecutionContext> context, SmartPtr<CActivity> child) override;
};

} // namespace Velix
