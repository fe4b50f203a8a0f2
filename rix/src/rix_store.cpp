#include "rix_store.h"

#include <set>

#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Rix {

namespace {

bool ClassMatches(CRixObject const& object, CObjectClass const& objectClass)
{
    return object.GetKey() == objectClass;
}

bool TypeMatches(CRixObject const& object, CObjectType const& type) { return object.GetKey() == type; }

bool Accepts(IRix::IConstPredicate const* pred, SmartPtr<CRixObject> const& object)
{
    return !pred || pred->Evaluate(SmartPtr<CRixObject const>(object));
}

void RequirePredicate(IRix::IConstPredicate const* pred, char const* function)
{
    if (!pred)
        qe::Guard::ThrowNullArgumentException(L"pPredicate", qe::SourceFileValue(__FILE__),
                                              qe::SourceLineValue(__LINE__), qe::SourceFunctionValue(function));
}

struct AnyObject {
    bool operator()(CRixObject const&) const { return true; }
};

} // namespace

CRix::CRix(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator))
{
    if (!m_locator)
        return;
    try {
        m_trace = m_locator->Get<qe::ITraceService>();
    } catch (qe::Guard::CArgumentException const&) {
        // no trace service: the store works without one
    }
}

CRix::~CRix()
{
    // Objects held elsewhere outlive the store: they leave it now, so that
    // none keeps a way to a store that is gone.
    TLock lock(m_storeLock);
    for (auto& [key, object] : m_objects)
        object->LinkEvents(nullptr);
}

void CRix::Fire(RixEvent& event, SmartPtr<CRixObject>& object)
{
    TLock lock(m_delegatesLock);
    if (!event.IsEmpty())
        event.Invoke(object);
}

void CRix::LinkChild(SmartPtr<CRixObject> const& object)
{
    m_children[object->GetParentKey()].emplace(object->GetKey(), object);
}

bool CRix::TryInsert(SmartPtr<CRixObject>& object)
{
    TLock lock(m_storeLock);
    CObjectKey const key = object->GetKey();
    if (m_objects.find(key) != m_objects.end())
        return false;
    Fire(m_events[0], object);
    object->LinkEvents(this);
    // A handler of the insert event may have entered the key meanwhile; the
    // insert is refused then rather than replacing that object.
    if (!m_objects.emplace(key, object).second) {
        object->LinkEvents(nullptr);
        qe::Guard::ThrowInvalidOperationException(L"Insert existing object", key.GetInstanceID(),
                                                  QE_THROW_PLACE("Rix::CRix::Insert"));
    }
    LinkChild(object);
    Fire(m_events[1], object);
    return true;
}

void CRix::Insert(SmartPtr<CRixObject>& object)
{
    TLock lock(m_storeLock);
    if (!TryInsert(object)) {
        qe::Guard::ThrowInvalidOperationException(L"Insert existing object", object->GetKey().GetInstanceID(),
                                                  QE_THROW_PLACE("Rix::CRix::Insert"));
    }
}

bool CRix::TryInsert(SmartPtr<CRixObject>& object, IInsertErrorStrategy* strategy)
{
    TLock lock(m_storeLock);
    bool const inserted = static_cast<IRix*>(this)->TryInsert(object);
    if (inserted && strategy)
        CRingCheck(m_objects).CheckInserted(object, strategy);
    return inserted;
}

void CRix::UnlinkChild(SmartPtr<CRixObject> const& object)
{
    CObjectKey const key = object->GetKey();
    auto const own = m_children.find(key);
    if (own != m_children.end()) {
        // The children of a deleted object become roots.
        ObjectMap orphans = std::move(own->second);
        m_children.erase(own);
        ObjectMap& roots = m_children[g_NullKey];
        for (auto& [childKey, child] : orphans) {
            {
                TLock childLock(child->m_lock);
                child->m_parentKey = g_NullKey;
                child->m_origParentKey = g_NullKey;
            }
            roots.emplace(childKey, child);
        }
    }
    auto const parent = m_children.find(object->GetParentKey());
    if (parent != m_children.end()) {
        parent->second.erase(key);
        if (parent->second.empty())
            m_children.erase(parent);
    }
}

void CRix::DeleteOne(SmartPtr<CRixObject> object, IInsertErrorStrategy* strategy)
{
    // object holds a reference for the whole deletion.
    if (strategy)
        object->SetParentKeyWithCheck(g_NullKey, strategy);
    Fire(m_events[2], object);
    object->Dispose();
    UnlinkChild(object);
    m_objects.erase(object->GetKey());
    object->LinkEvents(nullptr);
    Fire(m_events[3], object);
}

void CRix::Delete(CObjectKey const& key, IInsertErrorStrategy* strategy)
{
    TLock lock(m_storeLock);
    auto const it = m_objects.find(key);
    if (it == m_objects.end())
        return;
    DeleteOne(it->second, strategy);
}

void CRix::Delete(SmartPtr<CRixObject> object, IInsertErrorStrategy* strategy)
{
    TLock lock(m_storeLock);
    static_cast<IRix*>(this)->Delete(object->GetKey(), strategy);
}

template <class Filter>
void CRix::DeleteWhere(Filter&& filter, IConstPredicate const* pred, IInsertErrorStrategy* strategy,
                       char const* function)
{
    RequirePredicate(pred, function);
    TLock lock(m_storeLock);
    auto it = m_objects.begin();
    while (it != m_objects.end()) {
        if (!filter(*it->second) || !Accepts(pred, it->second)) {
            ++it;
            continue;
        }
        // Continue after the deleted key, found again: callbacks may have
        // changed the map meanwhile.
        CObjectKey const key = it->first;
        DeleteOne(it->second, strategy);
        it = m_objects.upper_bound(key);
    }
}

void CRix::Delete(CObjectType const& type, IConstPredicate const* pred, IInsertErrorStrategy* strategy)
{
    DeleteWhere([&](CRixObject const& o) { return TypeMatches(o, type); }, pred, strategy, "Rix::CRix::Delete");
}

void CRix::Delete(CObjectClass const& objectClass, IConstPredicate const* pred, IInsertErrorStrategy* strategy)
{
    DeleteWhere([&](CRixObject const& o) { return ClassMatches(o, objectClass); }, pred, strategy,
                "Rix::CRix::Delete");
}

ObjectList CRix::Select(CObjectType const& type, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::Select");
    TLock lock(m_storeLock);
    ObjectList result;
    for (auto const& [key, object] : m_objects) {
        if (TypeMatches(*object, type) && Accepts(pred, object))
            result.push_back(object);
    }
    return result;
}

ObjectList CRix::Select(CObjectClass const& objectClass, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::Select");
    TLock lock(m_storeLock);
    ObjectList result;
    for (auto const& [key, object] : m_objects) {
        if (ClassMatches(*object, objectClass) && Accepts(pred, object))
            result.push_back(object);
    }
    return result;
}

ObjectList CRix::Select(CObjectClass const& objectClass)
{
    TLock lock(m_storeLock);
    ObjectList result;
    for (auto const& [key, object] : m_objects) {
        if (ClassMatches(*object, objectClass))
            result.push_back(object);
    }
    return result;
}

ObjectList CRix::Select(CObjectType const& type)
{
    TLock lock(m_storeLock);
    ObjectList result;
    for (auto const& [key, object] : m_objects) {
        if (TypeMatches(*object, type))
            result.push_back(object);
    }
    return result;
}

ObjectList CRix::Select(std::list<CObjectKey> const& keys)
{
    TLock lock(m_storeLock);
    ObjectList result;
    for (auto const& key : keys) {
        auto const it = m_objects.find(key);
        if (it != m_objects.end())
            result.push_back(it->second);
    }
    return result;
}

SmartPtr<CRixObject> CRix::Select(CObjectKey const& key)
{
    TLock lock(m_storeLock);
    auto const it = m_objects.find(key);
    if (it == m_objects.end())
        qe::Guard::ThrowInvalidOperationException(L"No Object found", key.GetInstanceID(),
                                                  QE_THROW_PLACE("Rix::CRix::Select"));
    return it->second;
}

SmartPtr<CRixObject> CRix::TrySelect(CObjectKey const& key)
{
    TLock lock(m_storeLock);
    auto const it = m_objects.find(key);
    return it == m_objects.end() ? SmartPtr<CRixObject>() : it->second;
}

template <class Filter>
ObjectList CRix::Children(CObjectKey const& parent, Filter&& filter, IConstPredicate const* pred)
{
    TLock lock(m_storeLock);
    ObjectList result;
    auto const it = m_children.find(parent);
    if (it == m_children.end())
        return result;
    for (auto const& [key, child] : it->second) {
        if (filter(*child) && Accepts(pred, child))
            result.push_back(child);
    }
    return result;
}

ObjectList CRix::SelectChild(CObjectKey const& parent, CObjectClass const& objectClass, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::SelectChild");
    return Children(parent, [&](CRixObject const& o) { return ClassMatches(o, objectClass); }, pred);
}

ObjectList CRix::SelectChild(CObjectKey const& parent, CObjectType const& type, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::SelectChild");
    return Children(parent, [&](CRixObject const& o) { return TypeMatches(o, type); }, pred);
}

ObjectList CRix::SelectChild(CObjectKey const& parent, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::SelectChild");
    return Children(parent, AnyObject(), pred);
}

ObjectList CRix::SelectChild(CObjectKey const& parent, CObjectClass const& objectClass)
{
    return Children(parent, [&](CRixObject const& o) { return ClassMatches(o, objectClass); }, nullptr);
}

ObjectList CRix::SelectChild(CObjectKey const& parent, CObjectType const& type)
{
    return Children(parent, [&](CRixObject const& o) { return TypeMatches(o, type); }, nullptr);
}

ObjectList CRix::SelectChild(CObjectKey const& parent) { return Children(parent, AnyObject(), nullptr); }

void CRix::ForEachChild(CObjectKey const& parent, CObjectClass const& objectClass, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::ForEachChild");
    TLock lock(m_storeLock);
    for (auto const& child : Children(parent, [&](CRixObject const& o) { return ClassMatches(o, objectClass); }, nullptr))
        pred->Evaluate(SmartPtr<CRixObject const>(child));
}

void CRix::ForEachChild(CObjectKey const& parent, CObjectType const& type, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::ForEachChild");
    TLock lock(m_storeLock);
    for (auto const& child : Children(parent, [&](CRixObject const& o) { return TypeMatches(o, type); }, nullptr))
        pred->Evaluate(SmartPtr<CRixObject const>(child));
}

void CRix::ForEachChild(CObjectKey const& parent, IConstPredicate const* pred)
{
    RequirePredicate(pred, "Rix::CRix::ForEachChild");
    TLock lock(m_storeLock);
    for (auto const& child : Children(parent, AnyObject(), nullptr))
        pred->Evaluate(SmartPtr<CRixObject const>(child));
}

ObjectMap::iterator CRix::Held(CRixObject const& object, CObjectKey const& key)
{
    auto const it = m_objects.find(key);
    return it != m_objects.end() && it->second.get() == &object ? it : m_objects.end();
}

void CRix::RelinkChild(CRixObject& object, CObjectKey const& newParent)
{
    CObjectKey const key = object.GetKey();
    CObjectKey const oldParent = object.GetParentKey();
    auto const self = Held(object, key);
    if (self == m_objects.end())
        return;
    auto const from = m_children.find(oldParent);
    if (from != m_children.end()) {
        from->second.erase(key);
        if (from->second.empty())
            m_children.erase(from);
    }
    m_children[newParent].emplace(key, self->second);
}

void CRix::RelinkChildWithCheck(CRixObject& object, CObjectKey& parent, IInsertErrorStrategy* strategy)
{
    // The strategy is handed the store's own reference, never one made from
    // the object: the caller may own it (a copy on the stack, say).
    auto const self = Held(object, object.GetKey());
    if (self == m_objects.end())
        return;
    SmartPtr<CRixObject> const held = self->second;
    if (CRingCheck(m_objects).CheckParentChange(held, parent, strategy))
        parent = g_NullKey;
    RelinkChild(object, parent);
}

SmartPtr<IRix> CreateRix(SmartPtr<qe::IServiceLocator> locator)
{
    return SmartPtr<IRix>(static_cast<IRix*>(new CRix(std::move(locator))));
}

// Parent rings.

bool CRingCheck::Reaches(CObjectKey const& own, CObjectKey const& start) const
{
    std::set<CObjectKey> visited;
    CObjectKey current = start;
    for (;;) {
        if (current == g_NullKey)
            return false;
        if (current == own)
            return true;
        auto const it = m_objects.find(current);
        if (it == m_objects.end())
            return false;
        if (!visited.insert(current).second)
            return false; // a ring further up that does not pass through the object
        current = it->second->GetOrigParentKey();
    }
}

void CRingCheck::NotifyChain(CObjectKey const& own, CObjectKey const& start, bool ring,
                             IInsertErrorStrategy* strategy) const
{
    if (!strategy || !strategy->IsEnabled())
        return;
    std::set<CObjectKey> visited;
    CObjectKey current = start;
    for (;;) {
        if (current == g_NullKey || current == own)
            return;
        auto const it = m_objects.find(current);
        if (it == m_objects.end() || !visited.insert(current).second)
            return;
        SmartPtr<CRixObject> member = it->second;
        current = member->GetOrigParentKey();
        if (ring)
            strategy->OnRing(member);
        else
            strategy->OnRestore(member);
    }
}

bool CRingCheck::CheckParentChange(SmartPtr<CRixObject> const& object, CObjectKey const& requested,
                                   IInsertErrorStrategy* strategy) const
{
    CObjectKey const own = object->GetKey();
    CObjectKey const oldParent = object->GetOrigParentKey();
    if (oldParent == requested)
        return object->IsRing();
    // Without a strategy rings are still refused; nobody is told.
    SmartPtr<CRixObject> self = object;
    if (Reaches(own, oldParent) && strategy) {
        strategy->OnRestore(self);
        NotifyChain(own, oldParent, false, strategy);
    }
    if (Reaches(own, requested)) {
        if (strategy)
            strategy->OnRing(self);
        NotifyChain(own, requested, true, strategy);
        return true;
    }
    return false;
}

bool CRingCheck::CheckInserted(SmartPtr<CRixObject> const& object, IInsertErrorStrategy* strategy) const
{
    CObjectKey const own = object->GetKey();
    CObjectKey const parent = object->GetOrigParentKey();
    if (!Reaches(own, parent))
        return false;
    SmartPtr<CRixObject> self = object;
    if (strategy)
        strategy->OnRing(self);
    NotifyChain(own, parent, true, strategy);
    return true;
}

} // namespace Rix
