/*
 * Builds activity trees from named schemas, runs them as instances under a load limit, and starts
 * and stops the services around them. Create makes and registers an instance, StartInstance runs
 * it or puts it in the waiting queue, and LeaveLive takes it out and lets waiting ones in.
 * EndingDone then signals the drain that StopRuntime waits for. The state, the live map, the queue
 * and the counters share m_lock. Begin, Discard and the services' Start and Stop are called with
 * that lock released, so they may come back into the runtime.
 */
#include "drumlet/runtime.h"

#include <functional>
#include <map>

#include "drumlet/if_else_activity.h"
#include "locators.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "runtime_internal.h"

namespace Velix {

using detail::CInstance;

wchar_t const* const CVelixRuntime::InstanceSchedulerServiceCategory = L"Velix.InstanceSchedulerService";
wchar_t const* const CVelixRuntime::RuntimeHighloadServiceCategory = L"Velix.RuntimeHighloadService";

// Orders names without regard to case: "Title" and "TITLE" are neither less than the other, so
// they count as the same key. Lowercasing follows the current C locale and works on one wchar_t at
// a time.
bool TPropertyNameLess::operator()(std::wstring const& a, std::wstring const& b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        return std::towlower(static_cast<std::wint_t>(x)) < std::towlower(static_cast<std::wint_t>(y));
    });
}

CInstanceCompletedEventArgs::CInstanceCompletedEventArgs(_GUID const& id, TPropertyMap outputs,
                                                         std::vector<SmartPtr<CActivity>> activities)
    : m_id(id), m_outputs(std::move(outputs)), m_activities(std::move(activities))
{
}

CInstanceTerminatedEventArgs::CInstanceTerminatedEventArgs(_GUID const& id, TPropertyMap outputs,
                                                           SmartPtr<qe::CExceptionHolder> exception)
    : CInstanceCompletedEventArgs(id, std::move(outputs)), m_exception(std::move(exception))
{
}

std::wstring CInstanceTerminatedEventArgs::GetErrorDescription() const
{
    // Ends with an empty text both when there is no exception and when the exception carries no
    // text, so callers cannot tell the two apart.
    if (!m_exception)
        return std::wstring();
    _value_t const text = m_exception->GetException().get_value(qe::Guard::Param_ExceptionText);
    return text.has_value() ? text.as_wstring() : std::wstring();
}

CVelixInstance::CVelixInstance(_GUID const& id, std::wstring schemaName, EExecutionPriority priority)
    : m_id(id), m_schemaName(std::move(schemaName)), m_priority(priority)
{
}

CVelixInstance::~CVelixInstance() = default;

namespace {

// Puts items into an instance's queues by instance id. It holds the link and not the runtime, so a
// handle to this service does not keep the runtime alive.
class CRuntimeQueuing : public IRuntimeQueuingService {
public:
    explicit CRuntimeQueuing(SmartPtr<detail::CRuntimeLink> link) : m_link(std::move(link)) {}
    using IRuntimeQueuingService::EnqueueItem;
    void EnqueueItem(_GUID const& instanceId, std::wstring const& queueName, _value_t const& item) override
    {
        // A link without a runtime gives the same result as an unknown id: an empty handle,
        // refused below. The handle is taken out of the callback, so Enqueue runs after With has
        // returned and the instance stays alive meanwhile.
        SmartPtr<CInstance> const instance = m_link->With([&](CVelixRuntime* runtime) {
            return runtime ? runtime->Impl().FindLive(instanceId) : SmartPtr<CInstance>();
        });
        if (!instance)
            qe::Guard::ThrowArgumentException(L"instanceId", L"No instance " + detail::GuidText(instanceId),
                                              QE_THROW_PLACE("Velix::IRuntimeQueuingService::EnqueueItem"));
        instance->Enqueue(queueName, item);
    }

private:
    SmartPtr<detail::CRuntimeLink> const m_link;
};

std::wstring Quoted(std::wstring const& text) { return L"\"" + text + L"\""; }

[[noreturn]] void Refuse(std::wstring const& text)
{
    qe::Guard::ThrowInvalidOperationException(L"CreateInstance", text,
                                              QE_THROW_PLACE("Velix::CVelixRuntime::CreateInstance"));
}

// Makes the activity tree of one schema for Create. It refers to the runtime and the schema name
// without owning them, so it must not outlive the Create call that set it up.
struct Builder {
    CVelixRuntime::CImpl& runtime;
    std::wstring const& schema;
    SmartPtr<detail::CCoreRuntime> core;
    std::vector<detail::TreeEntry> tree;

    SmartPtr<CActivity> Make(std::wstring const& name)
    {
        // The two built-in names are tested before the locator, so a factory registered under
        // either of them is not used by schemas.
        if (name == CIfElseActivity::m_name)
            return SmartPtr<CActivity>(new CIfElseActivity());
        if (name == CIfElseBranchActivity::m_name)
            return SmartPtr<CActivity>(new CIfElseBranchActivity());
        SmartPtr<IActivityFactory> const factory = runtime.m_activities->Find(name);
        if (!factory)
            Refuse(L"Schema " + Quoted(schema) + L": no activity factory " + Quoted(name));
        SmartPtr<CActivity> activity = factory->Create();
        if (!activity)
            Refuse(L"Schema " + Quoted(schema) + L": the factory " + Quoted(name) + L" made nothing");
        return activity;
    }

    // Makes the activity for a node, then its children by recursion. Trouble is reported by
    // throwing, and the entries already in the tree let Create clean up what was made so far.
    SmartPtr<CActivity> Build(SmartPtr<CSchemaNode> const& node, CCompositeActivity* container)
    {
        if (!node)
            Refuse(L"Schema " + Quoted(schema) + L": a node is missing");
        SmartPtr<CActivity> const activity = Make(node->GetActivityName());
        // The root comes with a null container, for which the cast gives null, so this rule
        // applies just to direct children of an if/else.
        if (dynamic_cast<CIfElseActivity*>(container) && !dynamic_cast<CIfElseBranchActivity*>(activity.get()))
            Refuse(L"Schema " + Quoted(schema) + L": the if/else holds " + Quoted(node->GetActivityName()) +
                   L", which is not a branch");
        auto* const composite = dynamic_cast<CCompositeActivity*>(activity.get());
        if (!composite && !node->GetChildNodes().empty())
            Refuse(L"Schema " + Quoted(schema) + L": " + Quoted(node->GetActivityName()) +
                   L" is no composite and cannot hold children");
        if (auto* const branchNode = dynamic_cast<CIfElseBranchNode*>(node.get())) {
            auto* const branch = dynamic_cast<CIfElseBranchActivity*>(activity.get());
            // A branch without a condition is accepted and keeps none. A condition on a node whose
            // activity is not a branch is passed over.
            if (branch && branchNode->HasCondition()) {
                SmartPtr<IConditionFactory> const factory =
                    runtime.m_conditions->Find(branchNode->GetConditionName());
                if (!factory)
                    Refuse(L"Schema " + Quoted(schema) + L": no condition factory " +
                           Quoted(branchNode->GetConditionName()));
                branch->SetCondition(branchNode->GetConditionName(), factory->Create());
            }
        }
        std::wstring name = node->GetNameAttribute();
        // An unnamed node goes by its activity name, so several unnamed nodes of one kind share a
        // name in the tree.
        if (name.empty())
            name = node->GetActivityName();
        activity->AttachToInstance(SmartPtr<ICoreRuntime>(core), container, name);
        for (auto const& [attribute, value] : node->GetAttributes()) {
            // This attribute has served as the activity's name above and is not looked up as a
            // property. The match is exact, so "name" in lower case would be treated as a
            // property.
            if (attribute == L"Name")
                continue;
            SmartPtr<CDependencyProperty> const property = activity->GetPropertyByName(attribute);
            if (!property)
                Refuse(L"Schema " + Quoted(schema) + L", node " + Quoted(name) + L": no property " +
                       Quoted(attribute));
            activity->SetValue(property, value);
        }
        // The entry goes in before the children, so the tree lists a parent ahead of its
        // descendants: a root holding A and C, with B inside A, gives root, A, B, C. Create relies
        // on the root being first, and its cleanup finds a composite even when one of its children
        // fails.
        tree.push_back(detail::TreeEntry{activity, node});
        // The composite pointer cannot be null inside this loop: a node with children whose
        // activity is no composite was refused above.
        for (auto const& child : node->GetChildNodes())
            composite->AddActivity(Build(child, composite));
        return activity;
    }
};

} // namespace

CVelixRuntime::CImpl::CImpl(CVelixRuntime* self, std::wstring name)
    : m_self(self), m_name(std::move(name)), m_link(new detail::CRuntimeLink(self)),
      m_activities(detail::MakeActivityFactoryLocator()), m_conditions(detail::MakeConditionFactoryLocator()),
      m_schemas(detail::MakeSchemaLocator()), m_queuing(new CRuntimeQueuing(m_link))
{
}

// Writes a line to the trace service if there is one and does nothing otherwise, so callers need
// not check for it.
void CVelixRuntime::CImpl::Trace(int category, wchar_t const* operation, std::wstring const& text) const
{
    SmartPtr<qe::ITraceService> trace;
    // The service can be removed between the test and the Get. The exception that follows is taken
    // as having no trace service, so tracing does not fail the operation that reports.
    try {
        if (m_services.IsContains(typeid(qe::ITraceService)))
            trace = SmartPtr<qe::ITraceService>(m_services.Get(typeid(qe::ITraceService)));
    } catch (EGeneric const&) {
        return;
    }
    if (!trace)
        return;
    std::wstring const line = L"[Velix::CVelixRuntime::" + std::wstring(operation) + L"] " + text;
    // The line goes in as an argument and not as the format, so a percent sign in an exception
    // text is not read as a format mark.
    trace->WriteTrace(static_cast<qe::ITraceService::_trc_category>(category), L"%s", line.c_str());
}

// Returns an empty handle for an unknown id. The handle is copied under the lock and keeps the
// instance alive after another thread has taken it out of the map.
SmartPtr<CInstance> CVelixRuntime::CImpl::FindLive(_GUID const& id) const
{
    std::lock_guard lock(m_lock);
    auto const it = m_live.find(id);
    return it == m_live.end() ? SmartPtr<CInstance>() : it->second;
}

std::int64_t CVelixRuntime::CImpl::LiveCount() const
{
    std::lock_guard lock(m_lock);
    return static_cast<std::int64_t>(m_live.size());
}

// Builds, links, fills and initializes a tree, then registers the instance. With dry set the same
// steps run, factories and Initialize included, but the instance is discarded at the end and the
// result is an empty handle.
SmartPtr<CVelixInstance> CVelixRuntime::CImpl::Create(EExecutionPriority priority, std::wstring const& schemaName,
                                                      TPropertyMap const& properties, _GUID const& id, bool dry)
{
    {
        std::lock_guard lock(m_lock);
        if (m_state != Started)
            qe::Guard::ThrowInvalidOperationException(L"CreateInstance", L"The runtime is not running",
                                                      QE_THROW_PLACE("Velix::CVelixRuntime::CreateInstance"));
        // An early check that saves building a tree for nothing. The lock is dropped during the
        // build, so the insertion at the end decides. A dry run registers nothing and may use an
        // id that is live.
        if (!dry && m_live.count(id))
            qe::Guard::ThrowArgumentException(L"instanceId", L"The instance " + detail::GuidText(id) +
                                                                 L" is already live",
                                              QE_THROW_PLACE("Velix::CVelixRuntime::CreateInstance"));
    }
    if (priority != EExecutionPriority::Immediate && priority != EExecutionPriority::Normal)
        qe::Guard::ThrowArgumentOutOfRangeException(L"priority", L"0..1",
                                                    QE_THROW_PLACE("Velix::CVelixRuntime::CreateInstance"));
    SmartPtr<CSchema> const schema = m_schemas->Find(schemaName);
    if (!schema || !schema->GetRootNode())
        qe::Guard::ThrowArgumentException(L"schemaName", L"Unknown schema " + Quoted(schemaName),
                                          QE_THROW_PLACE("Velix::CVelixRuntime::CreateInstance"));

    SmartPtr<CInstance> const instance(new CInstance(SmartPtr<CVelixRuntime>(m_self), id, schemaName, priority));
    SmartPtr<detail::CCoreRuntime> const core(new detail::CCoreRuntime(m_link, id));
    Builder builder{*this, schemaName, core, {}};
    // Whatever fails below leaves the activities made so far to their owners'
    // handles, which go with this frame.
    auto release = [&] {
        for (auto& entry : builder.tree)
            if (auto* composite = dynamic_cast<CCompositeActivity*>(entry.activity.get()))
                composite->ReleaseActivities();
    };
    // Counts the activities whose Initialize has returned. It lives outside the try block because
    // the handler needs it to know how far to undo.
    std::size_t initialized = 0;
    detail::TreeNames names;
    SmartPtr<qe::IServiceProvider> const provider(m_self);
    try {
        builder.Build(schema->GetRootNode(), nullptr);
        auto& tree = builder.tree;

        // Links, then a walk for cycles over every linked property. The texts
        // that name a link are made only for a refusal: an instance is made
        // for every request.
        names = detail::IndexTreeNames(tree);
        auto const where = [&](detail::TreeEntry const& entry, CSchemaNode::CLink const& link) {
            return L"Schema " + Quoted(schemaName) + L", node " + Quoted(entry.activity->GetName()) +
                   L", property " + Quoted(link.GetTargetProperty());
        };
        // Points into the builder's tree, which is complete by now and gets no more entries, so
        // the entry addresses hold for the rest of the try block.
        struct Linked {
            detail::TreeEntry const* entry;
            CSchemaNode::CLink const* link;
            SmartPtr<CDependencyProperty> target;
        };
        std::vector<Linked> linked;
        for (auto const& entry : tree) {
            for (auto const& link : entry.node->GetLinks()) {
                SmartPtr<CDependencyProperty> const target =
                    entry.activity->GetPropertyByName(link.GetTargetProperty());
                if (!target)
                    Refuse(where(entry, link) + L": no such property");
                // One source name can resolve to several activities. Each of them must have the
                // source property, and together they become the sources of the one target
                // property.
                auto const candidates =
                    CInstance::ResolveCandidatesIn(names, entry.activity.get(), link.GetSourceName());
                if (candidates.empty())
                    Refuse(where(entry, link) + L": no link source " + Quoted(link.GetSourceName()));
                std::vector<CDependencyObject::LinkSource> sources;
                for (auto const& candidate : candidates) {
                    SmartPtr<CDependencyProperty> const property =
                        candidate->GetPropertyByName(link.GetSourceProperty());
                    if (!property)
                        Refuse(where(entry, link) + L": the source " + Quoted(link.GetSourceName()) +
                               L" has no property " + Quoted(link.GetSourceProperty()));
                    sources.push_back(CDependencyObject::LinkSource{candidate.get(), property});
                }
                entry.activity->LinkProperty(target, std::move(sources));
                linked.push_back(Linked{&entry, &link, target});
            }
        }
        // Each linked property is on the walk's path (false) or walked to its
        // end (true): one that is met again on the path closes a cycle.
        using Key = std::pair<CDependencyObject const*, CDependencyProperty const*>;
        // The state is kept per object and property, not per activity, so two activities may be
        // linked both ways through different properties without counting as a cycle.
        std::map<Key, bool> seen;
        // The link the current walk set out from. A refusal names this one, even when the cycle is
        // closed further along the path.
        Linked const* walking = nullptr;
        // Follows the sources depth first. If A.x is fed by B.y and B.y by A.x, the walk marks
        // both false, comes back to A.x, finds it still false and refuses. A source shared by two
        // targets is found true the second time and is skipped. A std::function is needed because
        // the lambda calls itself.
        std::function<void(CDependencyObject*, SmartPtr<CDependencyProperty> const&)> walk =
            [&](CDependencyObject* object, SmartPtr<CDependencyProperty> const& property) {
                // The iterator is used again after the recursion has added more entries. That
                // works because insertion into a std::map leaves iterators valid.
                auto const [at, added] = seen.emplace(Key(object, property.get()), false);
                if (!added) {
                    if (!at->second)
                        Refuse(where(*walking->entry, *walking->link) + L": the link closes a cycle");
                    return;
                }
                for (auto const& source : object->GetLinkSources(property))
                    walk(source.object, source.property);
                at->second = true;
            };
        for (Linked const& link : linked) {
            walking = &link;
            walk(link.entry->activity.get(), link.target);
        }

        // Build puts the root in first, and it put in at least that one or threw.
        SmartPtr<CActivity> const root = tree.front().activity;
        // The caller's values are set after the schema's attributes, so for a root property named
        // in both the caller's value is the later one.
        for (auto const& [name, value] : properties) {
            SmartPtr<CDependencyProperty> property;
            // Two names match when neither is less than the other, which makes the search blind to
            // case: "COUNT" finds "Count". There is no break, so with several matches the last one
            // is taken.
            for (auto const& candidate : root->GetProperties())
                if (!TPropertyNameLess()(candidate->GetName(), name) && !TPropertyNameLess()(name, candidate->GetName()))
                    property = candidate;
            if (!property)
                Refuse(L"Schema " + Quoted(schemaName) + L": the root has no property " + Quoted(name));
            root->SetValue(property, value);
        }

        // The index moves on only after Initialize returns. If the third of five activities
        // throws, it stands at 2, and the handler undoes the first two but not the one that
        // failed.
        for (; initialized < tree.size(); ++initialized)
            tree[initialized].activity->Initialize(provider);
    } catch (...) {
        // Goes backwards, so children are uninitialized before their parents. The test lowers the
        // unsigned index before the body uses it, which makes 0 a correct starting value too.
        for (std::size_t i = initialized; i-- > 0;) {
            SmartPtr<CActivity> const activity = builder.tree[i].activity;
            // A failure here is traced and dropped, so the remaining activities are still undone
            // and the caller gets the first exception.
            if (auto failure = detail::Capture([&] { activity->Uninitialize(provider); }))
                Trace(2, L"CreateInstance", failure->GetException().get_value("Text").as_wstring());
        }
        release();
        throw;
    }
    // The tree moves to the instance here. From this point a failure is cleaned up with the
    // instance's Discard and not with the release above.
    instance->SetTree(core, std::move(builder.tree), std::move(names));
    core->SetInstance(instance);
    if (dry) {
        instance->Discard();
        return SmartPtr<CVelixInstance>();
    }
    {
        std::unique_lock lock(m_lock);
        std::wstring refusal;
        // Both conditions are tested again because the runtime may have been stopped, or the same
        // id registered, while the tree was built. Of two calls racing with one id, the first to
        // insert wins. The loser gets an invalid operation here, where the early check throws an
        // argument exception.
        if (m_state != Started)
            refusal = L"The runtime is not running";
        else if (!m_live.emplace(id, instance).second)
            refusal = L"The instance " + detail::GuidText(id) + L" is already live";
        if (!refusal.empty()) {
            // Discard runs outside m_lock, which is not held while an instance is being torn down.
            lock.unlock();
            instance->Discard();
            qe::Guard::ThrowInvalidOperationException(L"CreateInstance", refusal,
                                                      QE_THROW_PLACE("Velix::CVelixRuntime::CreateInstance"));
        }
    }
    return SmartPtr<CVelixInstance>(instance);
}

// Starts an instance at once or leaves it in the waiting queue. In the second case it returns
// normally too, and the instance begins when Admit lets it in.
void CVelixRuntime::CImpl::StartInstance(SmartPtr<CInstance> instance)
{
    SmartPtr<ISchedulerService> scheduler;
    {
        std::lock_guard lock(m_lock);
        if (m_state != Started)
            qe::Guard::ThrowInvalidOperationException(L"Start", L"The runtime is not running",
                                                      QE_THROW_PLACE("Velix::CVelixInstance::Start"));
        // The state changes under the same lock, so of two concurrent starts one passes and the
        // other is refused. An instance that has left the live map gets the same refusal.
        if (instance->GetState() != CVelixInstance::Created || !m_live.count(instance->GetInstanceID()))
            qe::Guard::ThrowInvalidOperationException(L"Start", L"The instance has been started already",
                                                      QE_THROW_PLACE("Velix::CVelixInstance::Start"));
        // The limit holds back Normal instances only, but Immediate ones count towards it. With a
        // limit of 2 and two running, an Immediate start makes three, and Normal ones then wait
        // until the count falls to 1. A limit of zero or less means no limit.
        if (instance->GetPriority() == EExecutionPriority::Normal && m_limit > 0 && m_running >= m_limit) {
            instance->SetState(CVelixInstance::Waiting);
            m_waiting.push_back(instance);
            return;
        }
        ++m_running;
        instance->SetState(CVelixInstance::Running);
        scheduler = m_scheduler;
    }
    instance->Begin(scheduler, true);
}

// Moves waiting instances to Running, oldest first, while there is room: with a limit of 3, one
// running and four waiting, two are admitted. The caller must hold m_lock, and must call Begin on
// the admitted ones after releasing it.
void CVelixRuntime::CImpl::Admit(std::vector<SmartPtr<CInstance>>& admitted)
{
    while (!m_waiting.empty() && (m_limit <= 0 || m_running < m_limit)) {
        SmartPtr<CInstance> const next = m_waiting.front();
        m_waiting.pop_front();
        ++m_running;
        next->SetState(CVelixInstance::Running);
        admitted.push_back(next);
    }
}

// Takes a started instance out of the live map and gives its place to waiting ones. A call that
// takes the instance out must be followed by EndingDone, or the drain in StopRuntime runs to its
// full time.
void CVelixRuntime::CImpl::LeaveLive(CInstance* instance)
{
    std::vector<SmartPtr<CInstance>> admitted;
    SmartPtr<ISchedulerService> scheduler;
    SmartPtr<CInstance> leaving;
    {
        std::lock_guard lock(m_lock);
        auto const it = m_live.find(instance->GetInstanceID());
        // The pointer is compared as well as the id, so a repeated call, or one for an id now held
        // by another instance, does not touch the counters.
        if (it != m_live.end() && it->second.get() == instance) {
            // Holds the map's handle until the function returns, so the last reference is not
            // dropped while m_lock is held.
            leaving = it->second;
            m_live.erase(it);
            --m_running;
            // Counts instances that have left the map but not finished ending. Without it the
            // drain would see an empty map and stop the services too early.
            ++m_ending;
        }
        if (m_state == Started)
            Admit(admitted);
        scheduler = m_scheduler;
    }
    for (auto const& next : admitted)
        next->Begin(scheduler, true);
}

void CVelixRuntime::CImpl::EndingDone()
{
    std::lock_guard lock(m_lock);
    --m_ending;
    // The same condition that StopRuntime waits for. Both parts are needed: the last instance
    // leaves the map before its ending is over.
    if (m_live.empty() && m_ending == 0)
        m_drained.notify_all();
}

// Raising the limit lets waiting instances in at once: from 2 to 5 with two running and four
// waiting starts three. Lowering it does not stop running ones; it holds back later Normal starts
// until the count has fallen.
void CVelixRuntime::CImpl::SetLoadLimit(std::int64_t limit)
{
    std::vector<SmartPtr<CInstance>> admitted;
    SmartPtr<ISchedulerService> scheduler;
    {
        std::lock_guard lock(m_lock);
        m_limit = limit;
        if (m_state == Started)
            Admit(admitted);
        scheduler = m_scheduler;
    }
    for (auto const& next : admitted)
        next->Begin(scheduler, true);
}

// Enters a service into the start and stop list if it is a runtime service, and starts it when the
// runtime already runs. Other services just stay registered.
void CVelixRuntime::CImpl::StartService(SmartPtr<qe::IService> const& service)
{
    auto* const runtimeService = dynamic_cast<IRuntimeService*>(service.get());
    if (!runtimeService)
        return;
    {
        std::lock_guard lock(m_lock);
        // One object may be registered under several types. It is entered once, and so started and
        // stopped once.
        for (auto const& entry : m_runtimeServices)
            if (entry.service.get() == runtimeService)
                return;
        // The flag is set in the same locked step that reads the state. Before the runtime is
        // started the entry stays unmarked and StartRuntime picks it up; afterwards this call
        // starts it.
        bool const started = m_state == Started;
        m_runtimeServices.push_back(ServiceEntry{SmartPtr<IRuntimeService>(runtimeService), started});
        if (!started)
            return;
    }
    runtimeService->Start(SmartPtr<CVelixRuntime>(m_self));
}

// ---- the runtime

CVelixRuntime::CVelixRuntime(std::wstring const& name) : m_impl(new CImpl(this, name)) {}

CVelixRuntime::~CVelixRuntime()
{
    // The link is cleared first, so a queuing service still held elsewhere finds no runtime from
    // here on.
    m_impl->m_link->Clear();
    std::vector<SmartPtr<IRuntimeService>> started;
    {
        std::lock_guard lock(m_impl->m_lock);
        // Asks each service for its own state as well, so those already stopped by StopRuntime are
        // not stopped again.
        for (auto const& entry : m_impl->m_runtimeServices)
            if (entry.started && entry.service->GetState() == IRuntimeService::Started)
                started.push_back(entry.service);
    }
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
        // An exception leaving a destructor would end the process, so a failing Stop is swallowed
        // and the next service gets its turn.
        try {
            (*it)->Stop();
        } VELIX_CATCH_EVERYTHING {
        }
    }
}

std::wstring const& CVelixRuntime::GetName() const { return m_impl->m_name; }

bool CVelixRuntime::AddService(qe::TypeInfo const& type, SmartPtr<qe::IService> service)
{
    return AddService(type, std::wstring(), std::move(service));
}

bool CVelixRuntime::AddService(qe::TypeInfo const& type, std::wstring const& name, SmartPtr<qe::IService> service)
{
    // When the key is taken, the earlier service stays, the refusal is traced and the new one is
    // not started.
    if (!m_impl->m_services.Add(type, name, service)) {
        m_impl->Trace(2, L"AddService",
                      L"A service is registered already under " + qe::detail::ReadableName(type) +
                          (name.empty() ? std::wstring() : L" named " + Quoted(name)));
        return false;
    }
    m_impl->StartService(service);
    return true;
}

// Removes the registration alone. A runtime service stays in the start and stop list and keeps
// running until the runtime stops.
bool CVelixRuntime::RemoveService(qe::TypeInfo const& type) { return m_impl->m_services.Remove(type); }

bool CVelixRuntime::RemoveService(qe::TypeInfo const& type, std::wstring const& name)
{
    return m_impl->m_services.Remove(type, name);
}

// Works once per runtime: it asks for the state NotStarted, so a stopped runtime cannot be started
// again. The scheduler goes first, then the state changes, then the other services start.
void CVelixRuntime::StartRuntime()
{
    CImpl& impl = *m_impl;
    SmartPtr<ISchedulerService> scheduler;
    {
        std::lock_guard lock(impl.m_lock);
        if (impl.m_state != CImpl::NotStarted)
            qe::Guard::ThrowInvalidOperationException(L"StartRuntime", L"The runtime has been started already",
                                                      QE_THROW_PLACE("Velix::CVelixRuntime::StartRuntime"));
        // The first scheduler among the runtime services wins, whatever type it was registered
        // under. Failing that, one registered as ISchedulerService is used, and failing both a
        // default one is made.
        for (auto const& entry : impl.m_runtimeServices)
            if (auto* found = dynamic_cast<ISchedulerService*>(entry.service.get())) {
                scheduler = SmartPtr<ISchedulerService>(found);
                break;
            }
    }
    if (!scheduler && impl.m_services.IsContains(typeid(ISchedulerService)))
        scheduler = SmartPtr<ISchedulerService>(impl.m_services.Get(typeid(ISchedulerService)));
    if (!scheduler) {
        scheduler = SmartPtr<ISchedulerService>(new CDefaultInstanceSchedulerService(4, 1));
        // Registered directly and not through AddService, which would also put it in the service
        // list. That entry is made below, at the front.
        impl.m_services.Add(typeid(ISchedulerService), SmartPtr<qe::IService>(scheduler));
        impl.m_services.Add(typeid(IRuntimeService), InstanceSchedulerServiceCategory, SmartPtr<qe::IService>(scheduler));
    }
    std::vector<SmartPtr<IRuntimeService>> toStart;
    {
        std::lock_guard lock(impl.m_lock);
        bool known = false;
        for (auto const& entry : impl.m_runtimeServices)
            known = known || entry.service.get() == scheduler.get();
        // The scheduler runs before any other service can make work for it.
        if (!known)
            impl.m_runtimeServices.insert(impl.m_runtimeServices.begin(),
                                          CImpl::ServiceEntry{SmartPtr<IRuntimeService>(scheduler), false});
        // Marked before Start is called, so that the loop below, which gathers the unmarked
        // services, does not start the scheduler a second time.
        for (auto& entry : impl.m_runtimeServices)
            if (entry.service.get() == scheduler.get())
                entry.started = true;
        impl.m_scheduler = scheduler;
    }
    // The state is still NotStarted during this call, so no instance can be created before the
    // scheduler has started.
    scheduler->Start(SmartPtr<CVelixRuntime>(this));
    {
        std::lock_guard lock(impl.m_lock);
        // Changing the state and gathering the unmarked services is one locked step. A service
        // added before it is started here, one added after it is started by StartService, and none
        // is missed or started twice.
        impl.m_state = CImpl::Started;
        for (auto& entry : impl.m_runtimeServices)
            if (!entry.started) {
                entry.started = true;
                toStart.push_back(entry.service);
            }
    }
    // Called without the lock and with the state already Started, so a service may create
    // instances from within its Start.
    for (auto const& service : toStart)
        service->Start(SmartPtr<CVelixRuntime>(this));
}

// Stops in steps: refuse new work, discard what was not started, terminate the rest, wait for the
// drain, then stop the services. Calling it on a runtime that is not running leaves a trace and
// returns.
void CVelixRuntime::StopRuntime()
{
    CImpl& impl = *m_impl;
    std::vector<SmartPtr<CInstance>> unstarted, waiting, running;
    SmartPtr<ISchedulerService> scheduler;
    std::chrono::milliseconds drain{0};
    bool notRunning = false;
    {
        std::lock_guard lock(impl.m_lock);
        scheduler = impl.m_scheduler;
        // A pool thread that waited here for the drain would be holding up the pool whose work has
        // to finish first.
        if (scheduler && scheduler->IsSchedulerThread())
            qe::Guard::ThrowInvalidOperationException(L"StopRuntime", L"The runtime cannot be stopped from its own pool",
                                                      QE_THROW_PLACE("Velix::CVelixRuntime::StopRuntime"));
        // A host stops what it may not have started, and may stop twice.
        notRunning = impl.m_state != CImpl::Started;
        if (!notRunning) {
            // From here Create and StartInstance refuse, and LeaveLive admits nobody.
            impl.m_state = CImpl::Stopping;
            drain = impl.m_drainTimeout;
            for (auto it = impl.m_live.begin(); it != impl.m_live.end();) {
                // An instance in this state was not counted as running, so it is erased here
                // directly and not through LeaveLive, which would lower the counter. Running ones
                // stay in the map until they leave by themselves.
                if (it->second->GetState() == CVelixInstance::Created) {
                    unstarted.push_back(it->second);
                    it = impl.m_live.erase(it);
                } else {
                    if (it->second->GetState() == CVelixInstance::Running)
                        running.push_back(it->second);
                    ++it;
                }
            }
            // Waiting instances are let in, so that their ending runs.
            while (!impl.m_waiting.empty()) {
                // The load limit is passed over on purpose of the drain, which needs these
                // instances to end. The counter goes up because LeaveLive takes it down again for
                // each of them.
                waiting.push_back(impl.m_waiting.front());
                impl.m_waiting.pop_front();
                ++impl.m_running;
                waiting.back()->SetState(CVelixInstance::Running);
            }
        }
    }
    if (notRunning) {
        impl.Trace(1, L"StopRuntime", L"The runtime is not running");
        return;
    }
    for (auto const& instance : unstarted) {
        instance->Discard();
        instance->SetState(CVelixInstance::Discarded);
    }
    SmartPtr<qe::CExceptionHolder> const stopped = detail::RuntimeExceptionHolder("Runtime stopped");
    for (auto const& instance : waiting) {
        // The termination is posted before Begin, so it is already there when the instance gets
        // going.
        instance->PostTerminate(stopped);
        instance->Begin(scheduler, false);
    }
    for (auto const& instance : running)
        instance->PostTerminate(stopped);
    // Drops the handles before the wait, so this frame does not keep ended instances alive through
    // the drain.
    waiting.clear();
    running.clear();
    unstarted.clear();

    bool drained;
    {
        std::unique_lock lock(impl.m_lock);
        // The wait releases m_lock, which LeaveLive and EndingDone need to make the condition
        // true. If it holds already there is no wait, and a zero timeout amounts to a single
        // check.
        drained = impl.m_drained.wait_for(lock, drain, [&] { return impl.m_live.empty() && impl.m_ending == 0; });
    }
    // A drain that runs out of time does not end the stop: it is traced with the number left in
    // the live map, and the services are stopped all the same.
    if (!drained)
        impl.Trace(2, L"StopRuntime",
                   std::to_wstring(impl.LiveCount()) + L" instances still run after the drain time; their workers stay");

    std::vector<SmartPtr<IRuntimeService>> started;
    {
        std::lock_guard lock(impl.m_lock);
        for (auto const& entry : impl.m_runtimeServices)
            if (entry.started)
                started.push_back(entry.service);
    }
    // Goes in reverse of the list, so a scheduler that StartRuntime put at the front is stopped
    // last, after the services that may still hand it work.
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
        // A service that fails to stop is traced and the loop goes on, so the others are stopped
        // and the state still reaches Stopped.
        if (auto failure = detail::Capture([&] { (*it)->Stop(); }))
            impl.Trace(2, L"StopRuntime", failure->GetException().get_value("Text").as_wstring());
    }
    std::lock_guard lock(impl.m_lock);
    impl.m_state = CImpl::Stopped;
}

// StopRuntime reads this value once when it begins, so a change made during a drain has no effect
// on it.
void CVelixRuntime::SetStopDrainTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard lock(m_impl->m_lock);
    m_impl->m_drainTimeout = timeout;
}

SmartPtr<IActivityFactoryLocatorService> CVelixRuntime::GetActivityFactoryLocatorService() const
{
    return m_impl->m_activities;
}

SmartPtr<IConditionFactoryLocatorService> CVelixRuntime::GetConditionFactoryLocatorService() const
{
    return m_impl->m_conditions;
}

SmartPtr<IInstanceSchemaLocatorService> CVelixRuntime::GetInstanceSchemaLocatorService() const
{
    return m_impl->m_schemas;
}

_GUID CVelixRuntime::CreateNewInstanceID() { return qe::CGuid::Generate()->GetGuid(); }

SmartPtr<CVelixInstance> CVelixRuntime::CreateInstance(EExecutionPriority priority, std::wstring const& schemaName,
                                                       TPropertyMap const& properties, _GUID const& instanceId)
{
    return m_impl->Create(priority, schemaName, properties, instanceId, false);
}

SmartPtr<CVelixInstance> CVelixRuntime::CreateInstance(EExecutionPriority priority, std::wstring const& schemaName,
                                                       TPropertyMap const& properties, qe::CGuid const& instanceId)
{
    return m_impl->Create(priority, schemaName, properties, instanceId.GetGuid(), false);
}

// Reports a bad schema by throwing what CreateInstance would throw, and needs a running runtime
// for the same reason. The null id does no harm, since a dry run neither checks nor registers it.
// Factories are called and activities initialized, so their side effects do happen.
void CVelixRuntime::ValidateSchema(std::wstring const& schemaName)
{
    m_impl->Create(EExecutionPriority::Normal, schemaName, TPropertyMap(), GUID_NULL, true);
}

TRuntimeInstanceCompletedEvent& CVelixRuntime::GetInstanceCompletedEvent() { return m_impl->m_completed; }

TRuntimeInstanceTerminatedEvent& CVelixRuntime::GetInstanceTerminatedEvent() { return m_impl->m_terminated; }

// Goes through Get and not straight to the registry, so the built-in queuing service counts as
// contained.
bool CVelixRuntime::IsContains(qe::TypeInfo const& type, std::wstring const& name) const
{
    return static_cast<bool>(Get(type, name));
}

bool CVelixRuntime::IsContains(qe::TypeInfo const& type) const { return IsContains(type, std::wstring()); }

// Looks in the registry first, so a queuing service registered by the host takes precedence over
// the built-in one. An unknown type or name gives an empty handle and no exception.
SmartPtr<qe::IService> CVelixRuntime::Get(qe::TypeInfo const& type, std::wstring const& name) const
{
    if (m_impl->m_services.IsContains(type, name)) {
        try {
            return m_impl->m_services.Get(type, name);
        } catch (EGeneric const&) {
            // Removed meanwhile.
        }
    }
    // Just the unnamed request falls back to the built-in service. Asking for the queuing type
    // under a name nobody registered gives an empty handle.
    if (name.empty() && type.Get() == typeid(IRuntimeQueuingService))
        return SmartPtr<qe::IService>(m_impl->m_queuing);
    return SmartPtr<qe::IService>();
}

SmartPtr<qe::IService> CVelixRuntime::Get(qe::TypeInfo const& type) const { return Get(type, std::wstring()); }

} // namespace Velix
