#pragma once
// Named queues of a workflow instance, through which work finished elsewhere
// comes back to the instance.
//
// Each item posted to a queue raises its item event once, later, as a work
// item of the instance (never inside another handler of it). The handlers get
// the context of the activity that last created or fetched the queue. With no
// handler the item just stays; a deleted queue keeps its items.

#include <cstddef>
#include <string>

#include "drumlet/core_runtime.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "qe/delegate.h"
#include "qe/guid.h"
#include "qe/service.h"

namespace Velix {

class CActivityExecutionContext;

class CQueueEventArgs {
public:
    explicit CQueueEventArgs(std::wstring queueName) : m_queueName(std::move(queueName)) {}
    std::wstring const& GetQueueName() const { return m_queueName; }

private:
    std::wstring m_queueName;
};

using TQueueItemAvailableEvent = qe::CDelegate<void(SmartPtr<CActivityExecutionContext>, CQueueEventArgs&)>;

struct IWorkflowQueue : virtual SmartPtrObj {
    virtual std::wstring GetName() const = 0;
    // The oldest item, or an empty value when there is none.
    virtual _value_t Dequeue() = 0;
    virtual std::size_t GetCount() const = 0;
    virtual TQueueItemAvailableEvent& GetItemAvailableEvent() = 0;
};

// Found through an execution context; works on that context's instance.
struct IInstanceQueuingService : qe::IService {
    // A name already in use gives that queue.
    virtual SmartPtr<IWorkflowQueue> CreateQueue(std::wstring const& name) = 0;
    // False when there was no such queue; never raises.
    virtual bool DeleteQueue(std::wstring const& name) = 0;
    // A missing queue raises the argument error "queueName".
    virtual SmartPtr<IWorkflowQueue> GetQueue(std::wstring const& name) = 0;
    virtual bool QueueExists(std::wstring const& name) = 0;
};

// Found through the core runtime; callable on any thread.
struct IRuntimeQueuingService : qe::IService {
    // A live instance's queue gets the item; a missing instance raises the
    // argument error "instanceId", a missing queue "queueName". Items posted
    // by one thread arrive in its order.
    virtual void EnqueueItem(_GUID const& instanceId, std::wstring const& queueName, _value_t const& item) = 0;
    void EnqueueItem(qe::CGuid const& instanceId, std::wstring const& queueName, _value_t const& item)
    {
        EnqueueItem(instanceId.GetGuid(), queueName, item);
    }
};

} // namespace Velix
