#include <algorithm>
#include <map>
#include <set>

#include "drumlet/activity_bind.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "runtime_internal.h"

namespace Velix::detail {

// ---- queues

_value_t CWorkflowQueue::Dequeue()
{
    std::lock_guard lock(m_lock);
    if (m_items.empty())
        return _value_t();
    _value_t item = m_items.front();
    m_items.pop_front();
    return item;
}

std::size_t CWorkflowQueue::GetCount() const
{
    std::lock_guard lock(m_lock);
    return m_items.size();
}

void CWorkflowQueue::Push(_value_t const& item)
{
    std::lock_guard lock(m_lock);
    m_items.push_back(item);
}

void CWorkflowQueue::SetOwner(SmartPtr<CActivityExecutionContext> owner)
{
    std::lock_guard lock(m_lock);
    m_owner = std::move(owner);
}

SmartPtr<CActivityExecutionContext> CWorkflowQueue::GetOwner() const
{
    std::lock_guard lock(m_lock);
    return m_owner;
}


// ---- core runtime

SmartPtr<qe::IService> CCoreRuntime::GetService(qe::TypeInfo const& type) const
{
    return m_link->With([&](CVelixRuntime* runtime) {
        return runtime ? runtime->Get(type) : SmartPtr<qe::IService>();
    });
}

void CCoreRuntime::SetInstance(SmartPtr<CInstance> instance)
{
    std::lock_guard lock(m_lock);
    m_instance = std::move(instance);
}

SmartPtr<CInstance> CCoreRuntime::GetInstance() const
{
    std::lock_guard lock(m_lock);
    return m_instance;
}

// ---- instance

CInstance::CInstance(SmartPtr<CVelixRuntime> runtime, _GUID const& id, std::wstring schemaName,
                     EExecutionPriority priority)
    : CVelixInstance(id, std::move(schemaName), priority), m_runtime(std::move(runtime))
{
}

CInstance::~CInstance() = default;

SmartPtr<CVelixRuntime> CInstance::GetRuntime() const
{
    std::lock_guard lock(m_lock);
    return m_runtime;
}

void CInstance::Trace(int category, wchar_t const* operation, std::wstring const& text) const
{
    m_core->GetLink()->With([&](CVelixRuntime* runtime) {
        if (runtime)
            runtime->Impl().Trace(category, operation, text);
        return 0;
    });
}

void CInstance::SetTree(SmartPtr<CCoreRuntime> core, std::vector<TreeEntry> tree, TreeNames names)
{
    m_core = std::move(core);
    std::lock_guard lock(m_treeLock);
    m_tree = std::move(tree);
    m_names = std::move(names);
}

void CInstance::Discard()
{
    SmartPtr<qe::IServiceProvider> const provider(GetRuntime().get());
    for (auto it = m_tree.rbegin(); it != m_tree.rend(); ++it) {
        SmartPtr<CActivity> const activity = it->activity;
        if (auto failure = Capture([&] { activity->Uninitialize(provider); }))
            Trace(2, L"Uninitialize", failure->GetException().get_value("Text").as_wstring());
    }
    for (auto& entry : m_tree)
        entry.activity->FreezeLinks();
    m_core->SetInstance(SmartPtr<CInstance>());
    std::vector<TreeEntry> tree;
    {
        std::lock_guard lock(m_treeLock);
        tree.swap(m_tree);
        m_names.clear();
    }
    for (auto& entry : tree) {
        entry.activity->DetachFromInstance();
        if (auto* composite = dynamic_cast<CCompositeActivity*>(entry.activity.get()))
            composite->ReleaseActivities();
    }
    tree.clear();
    std::lock_guard lock(m_lock);
    m_closed = true;
    m_queues.clear();
    m_runtime = SmartPtr<CVelixRuntime>();
    m_scheduler = SmartPtr<ISchedulerService>();
}

void CInstance::Start()
{
    SmartPtr<CVelixRuntime> const runtime = GetRuntime();
    if (!runtime)
        qe::Guard::ThrowInvalidOperationException(L"Start", L"The instance has ended",
                                                  QE_THROW_PLACE("Velix::CVelixInstance::Start"));
    runtime->Impl().StartInstance(SmartPtr<CInstance>(this));
}

void CInstance::Begin(SmartPtr<ISchedulerService> scheduler, bool startRoot)
{
    if (startRoot) {
        SmartPtr<CActivity> const root = m_tree.front().activity;
        SmartPtr<CInstance> const self(this);
        Post([self, root] { self->ExecuteActivity(root); });
    }
    bool schedule = false;
    {
        std::lock_guard lock(m_lock);
        m_scheduler = scheduler;
        if (!m_items.empty() && !m_scheduled)
            schedule = m_scheduled = true;
    }
    if (schedule && scheduler)
        scheduler->Schedule(SmartPtr<IScheduledWork>(this), GetPriority());
}

void CInstance::Post(std::function<void()> item, bool first)
{
    SmartPtr<ISchedulerService> scheduler;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            qe::Guard::ThrowInvalidOperationException(L"Post", L"The instance " + GuidText(GetInstanceID()) +
                                                                   L" has ended",
                                                      QE_THROW_PLACE("Velix::CVelixInstance::Post"));
        if (first)
            m_items.push_front(std::move(item));
        else
            m_items.push_back(std::move(item));
        if (m_scheduled || !m_scheduler)
            return;
        m_scheduled = true;
        scheduler = m_scheduler;
    }
    scheduler->Schedule(SmartPtr<IScheduledWork>(this), GetPriority());
}

void CInstance::PostTerminate(SmartPtr<qe::CExceptionHolder> exception)
{
    SmartPtr<CInstance> const self(this);
    try {
        Post([self, exception] { self->Fault(exception); }, true);
    } catch (EGeneric const&) {
        // Ended meanwhile: nothing to terminate.
    }
}

bool CInstance::RunNext()
{
    std::function<void()> item;
    {
        std::lock_guard lock(m_lock);
        if (m_items.empty()) {
            m_scheduled = false;
            return false;
        }
        item = std::move(m_items.front());
        m_items.pop_front();
    }
    if (!m_ended) {
        if (auto failure = Capture(item))
            Fault(failure);
        if (m_endPending && !m_ended)
            End();
    }
    std::lock_guard lock(m_lock);
    if (m_ended)
        m_items.clear();
    if (m_items.empty()) {
        m_scheduled = false;
        return false;
    }
    return true;
}

void CInstance::Abandon()
{
    while (RunNext()) {
    }
}

void CInstance::EndWith(SmartPtr<qe::CExceptionHolder> exception, bool terminated)
{
    if (m_endPending)
        return;
    m_endPending = true;
    m_terminated = terminated;
    m_exception = std::move(exception);
}

void CInstance::ExecuteActivity(SmartPtr<CActivity> activity)
{
    if (m_endPending)
        return;
    activity->MarkStarted(++m_startCounter);
    activity->SetStatus(CActivity::Executing);
    SmartPtr<CActivityExecutionContext> const context(new CActivityExecutionContext(SmartPtr<CVelixInstance>(this),
                                                                                     activity));
    CActivity::EStatus status = CActivity::Executing;
    if (auto failure = Capture([&] { status = activity->Execute(context); })) {
        Fault(failure);
        return;
    }
    if (m_endPending)
        return;
    if (status == CActivity::Closed) {
        activity->SetStatus(CActivity::Closed);
        NotifyParent(activity);
    } else if (status != CActivity::Executing) {
        Fault(Capture([&] {
            qe::Guard::ThrowInvalidOperationException(
                L"Execute", L"The activity \"" + activity->GetName() + L"\" returned the status " +
                                std::to_wstring(static_cast<int>(status)),
                QE_THROW_PLACE("Velix::CVelixRuntime::ExecuteActivity"));
        }));
    }
}

void CInstance::CloseActivityNow(SmartPtr<CActivity> activity)
{
    if (m_endPending)
        return;
    if (activity->GetStatus() != CActivity::Executing) {
        Trace(1, L"CloseActivity", L"The activity \"" + activity->GetName() + L"\" is not executing");
        return;
    }
    activity->SetStatus(CActivity::Closed);
    NotifyParent(activity);
}

void CInstance::NotifyParent(SmartPtr<CActivity> activity)
{
    for (;;) {
        SmartPtr<CCompositeActivity> const parent = activity->GetContainer();
        if (!parent) {
            RequestComplete();
            return;
        }
        SmartPtr<CActivityExecutionContext> const context(new CActivityExecutionContext(
            SmartPtr<CVelixInstance>(this), SmartPtr<CActivity>(parent)));
        CActivity::EStatus status = CActivity::Executing;
        if (auto failure = Capture([&] { status = parent->OnActivityClosed(context, activity); })) {
            Fault(failure);
            return;
        }
        if (m_endPending || status == CActivity::Executing)
            return;
        if (status != CActivity::Closed) {
            Fault(RuntimeExceptionHolder("Invalid activity status"));
            return;
        }
        parent->SetStatus(CActivity::Closed);
        activity = SmartPtr<CActivity>(parent);
    }
}

void CInstance::End()
{
    m_ended = true;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
    }
    SmartPtr<CVelixRuntime> const runtime = GetRuntime();
    // Innermost first: descendants follow their ancestors in tree order.
    for (auto it = m_tree.rbegin(); it != m_tree.rend(); ++it) {
        SmartPtr<CActivity> const activity = it->activity;
        if (activity->GetStatus() != CActivity::Executing)
            continue;
        activity->SetStatus(CActivity::Canceling);
        SmartPtr<CActivityExecutionContext> const context(
            new CActivityExecutionContext(SmartPtr<CVelixInstance>(this), activity));
        if (auto failure = Capture([&] { activity->Cancel(context); }))
            Trace(2, L"Cancel", failure->GetException().get_value("Text").as_wstring());
        activity->SetStatus(CActivity::Closed);
    }
    std::map<std::wstring, SmartPtr<CWorkflowQueue>> queues;
    {
        std::lock_guard lock(m_lock);
        queues.swap(m_queues);
    }
    for (auto& [name, queue] : queues)
        queue->SetOwner(SmartPtr<CActivityExecutionContext>());
    queues.clear();

    TPropertyMap outputs;
    SmartPtr<CActivity> const root = m_tree.front().activity;
    for (auto const& property : root->GetProperties())
        outputs.emplace(property->GetName(), root->GetValue(property));

    runtime->Impl().LeaveLive(this);

    SmartPtr<CVelixInstance> const self(this);
    auto report = [&](wchar_t const* where, SmartPtr<qe::CExceptionHolder> const& failure) {
        if (failure)
            Trace(2, where, L"A handler failed: " + failure->GetException().get_value("Text").as_wstring());
    };
    if (m_terminated) {
        SetState(Terminated);
        CInstanceTerminatedEventArgs args(GetInstanceID(), outputs, m_exception);
        std::vector<SmartPtr<TInstanceTerminatedEvent::IDelegateHandler>> handlers;
        GetTerminatedEvent().GetHandlers(handlers);
        for (auto const& handler : handlers)
            report(L"InstanceTerminated", Capture([&] { handler->Invoke(runtime, self, args); }));
        std::vector<SmartPtr<TRuntimeInstanceTerminatedEvent::IDelegateHandler>> runtimeHandlers;
        runtime->GetInstanceTerminatedEvent().GetHandlers(runtimeHandlers);
        for (auto const& handler : runtimeHandlers)
            report(L"InstanceTerminated", Capture([&] { handler->Invoke(runtime, args); }));
    } else {
        SetState(Completed);
        std::vector<SmartPtr<CActivity>> activities;
        activities.reserve(m_tree.size());
        for (TreeEntry const& entry : m_tree)
            activities.push_back(entry.activity);
        CInstanceCompletedEventArgs args(GetInstanceID(), outputs, std::move(activities));
        std::vector<SmartPtr<TInstanceCompletedEvent::IDelegateHandler>> handlers;
        GetCompletedEvent().GetHandlers(handlers);
        for (auto const& handler : handlers)
            report(L"InstanceCompleted", Capture([&] { handler->Invoke(runtime, self, args); }));
        std::vector<SmartPtr<TRuntimeInstanceCompletedEvent::IDelegateHandler>> runtimeHandlers;
        runtime->GetInstanceCompletedEvent().GetHandlers(runtimeHandlers);
        for (auto const& handler : runtimeHandlers)
            report(L"InstanceCompleted", Capture([&] { handler->Invoke(runtime, args); }));
    }
    EState const final = GetState();
    Discard();
    SetState(final);
    runtime->Impl().EndingDone();
}

// ---- queues of the instance

SmartPtr<IWorkflowQueue> CInstance::CreateQueue(std::wstring const& name, SmartPtr<CActivityExecutionContext> owner)
{
    SmartPtr<CWorkflowQueue> queue;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            qe::Guard::ThrowInvalidOperationException(L"CreateQueue", L"The instance has ended",
                                                      QE_THROW_PLACE("Velix::IInstanceQueuingService::CreateQueue"));
        auto& slot = m_queues[name];
        if (!slot)
            slot = SmartPtr<CWorkflowQueue>(new CWorkflowQueue(name));
        queue = slot;
    }
    queue->SetOwner(std::move(owner));
    return SmartPtr<IWorkflowQueue>(queue);
}

SmartPtr<IWorkflowQueue> CInstance::GetQueue(std::wstring const& name, SmartPtr<CActivityExecutionContext> owner)
{
    SmartPtr<CWorkflowQueue> queue;
    {
        std::lock_guard lock(m_lock);
        auto const it = m_queues.find(name);
        if (it == m_queues.end())
            qe::Guard::ThrowArgumentException(L"queueName", L"No queue \"" + name + L"\"",
                                              QE_THROW_PLACE("Velix::IInstanceQueuingService::GetQueue"));
        queue = it->second;
    }
    queue->SetOwner(std::move(owner));
    return SmartPtr<IWorkflowQueue>(queue);
}

bool CInstance::DeleteQueue(std::wstring const& name)
{
    SmartPtr<CWorkflowQueue> queue;
    {
        std::lock_guard lock(m_lock);
        auto const it = m_queues.find(name);
        if (it == m_queues.end())
            return false;
        queue = it->second;
        m_queues.erase(it);
    }
    // Its deliveries are dropped, so it no longer needs its owner's context.
    queue->SetOwner(SmartPtr<CActivityExecutionContext>());
    return true;
}

bool CInstance::QueueExists(std::wstring const& name)
{
    std::lock_guard lock(m_lock);
    return m_queues.count(name) != 0;
}

void CInstance::Enqueue(std::wstring const& name, _value_t const& item)
{
    SmartPtr<ISchedulerService> scheduler;
    {
        std::lock_guard lock(m_lock);
        if (m_closed)
            qe::Guard::ThrowArgumentException(L"instanceId", L"No instance " + GuidText(GetInstanceID()),
                                              QE_THROW_PLACE("Velix::IRuntimeQueuingService::EnqueueItem"));
        auto const it = m_queues.find(name);
        if (it == m_queues.end())
            qe::Guard::ThrowArgumentException(L"queueName", L"No queue \"" + name + L"\"",
                                              QE_THROW_PLACE("Velix::IRuntimeQueuingService::EnqueueItem"));
        SmartPtr<CWorkflowQueue> const queue = it->second;
        queue->Push(item);
        SmartPtr<CInstance> const self(this);
        // The item and its delivery go in under one lock, so that items of one
        // thread are delivered in its order.
        m_items.push_back([self, queue] { self->Deliver(queue); });
        if (m_scheduled || !m_scheduler)
            return;
        m_scheduled = true;
        scheduler = m_scheduler;
    }
    scheduler->Schedule(SmartPtr<IScheduledWork>(this), GetPriority());
}

void CInstance::Deliver(SmartPtr<CWorkflowQueue> queue)
{
    if (m_endPending)
        return;
    {
        std::lock_guard lock(m_lock);
        auto const it = m_queues.find(queue->GetName());
        if (it == m_queues.end() || it->second.get() != queue.get())
            return;
    }
    std::vector<SmartPtr<TQueueItemAvailableEvent::IDelegateHandler>> handlers;
    queue->GetItemAvailableEvent().GetHandlers(handlers);
    SmartPtr<CActivityExecutionContext> const owner = queue->GetOwner();
    CQueueEventArgs args(queue->GetName());
    for (auto const& handler : handlers) {
        handler->Invoke(owner, args);
        if (m_endPending)
            return;
    }
}

// ---- names

TreeNames IndexTreeNames(std::vector<TreeEntry> const& tree)
{
    TreeNames names;
    for (auto const& entry : tree)
        names[entry.activity->GetName()].push_back(entry.activity.get());
    return names;
}

std::vector<SmartPtr<CActivity>> CInstance::ResolveCandidatesIn(TreeNames const& names, CActivity const* from,
                                                                std::wstring const& name)
{
    auto const named = names.find(name);
    if (named == names.end())
        return {};
    // A lone activity of the name is the answer whatever its depth.
    if (named->second.size() == 1)
        return {SmartPtr<CActivity>(named->second.front())};

    // The asking activity and its ancestors, itself first: the depth of the
    // one at i is chain.size() - 1 - i. A chain is a few activities long.
    std::vector<CActivity const*> chain;
    for (SmartPtr<CActivity> a(const_cast<CActivity*>(from)); a; a = SmartPtr<CActivity>(a->GetContainer()))
        chain.push_back(a.get());

    std::vector<SmartPtr<CActivity>> best;
    int bestDepth = -1;
    for (CActivity* const candidate : named->second) {
        int depth = -1;
        for (SmartPtr<CActivity> a(candidate); a; a = SmartPtr<CActivity>(a->GetContainer())) {
            auto const it = std::find(chain.begin(), chain.end(), a.get());
            if (it != chain.end()) {
                depth = static_cast<int>(chain.end() - it) - 1;
                break;
            }
        }
        if (depth > bestDepth) {
            best.clear();
            bestDepth = depth;
        }
        if (depth == bestDepth)
            best.push_back(SmartPtr<CActivity>(candidate));
    }
    return best;
}

SmartPtr<CActivity> CInstance::ResolveName(CActivity const* from, std::wstring const& name) const
{
    std::vector<SmartPtr<CActivity>> candidates;
    {
        std::lock_guard lock(m_treeLock);
        candidates = ResolveCandidatesIn(m_names, from, name);
    }
    if (candidates.empty())
        return SmartPtr<CActivity>();
    // A tie goes to the one that started last, the first when none has.
    SmartPtr<CActivity> chosen = candidates.front();
    for (auto const& c : candidates)
        if (c->GetStartOrder() > chosen->GetStartOrder())
            chosen = c;
    return chosen;
}

std::wstring GuidText(_GUID const& id) { return qe::CGuid(id).toString(); }

SmartPtr<qe::CExceptionHolder> RuntimeExceptionHolder(std::string const& text)
{
    try {
        qe::Guard::ThrowRuntimeException(0, qe::Guard::NV(qe::Guard::Param_ExceptionText, text));
    } catch (EGeneric const& e) {
        return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
    }
}

} // namespace Velix::detail
