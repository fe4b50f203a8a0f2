#pragma once
// The store behind IRix.

#include <map>

#include "ko/critical_section.h"
#include "qe/trace_service.h"
#include "rix/rix.h"

namespace Rix {

using ObjectMap = std::map<CObjectKey, SmartPtr<CRixObject>>;
using ChildIndex = std::map<CObjectKey, ObjectMap>;

// The store's lock and the way to the store, shared with every object the
// store holds. An object may hold it a while after the store went (a thread
// that read the object's owner and then waits for the lock), so it outlives
// the store; by then the store has detached the object, which the thread sees
// once it has the lock.
class CStoreLink final : public SmartPtrObj {
public:
    explicit CStoreLink(CRix& store) : m_store(store) {}
    TCriticalSection& StoreLock() { return m_lock; }
    // Only while the caller holds the lock and an object linked to the store.
    CRix& Store() const { return m_store; }

private:
    TCriticalSection m_lock;
    CRix& m_store;
};

class CRix final : public IRix, public IRixEvents {
public:
    explicit CRix(SmartPtr<qe::IServiceLocator> locator);
    ~CRix() override;

    bool Lock(unsigned int timeout) override { return m_storeLock.Lock(timeout); }
    void Lock() override { m_storeLock.Lock(); }
    void Unlock() override { m_storeLock.Unlock(); }

    bool TryInsert(SmartPtr<CRixObject>& object) override;
    void Insert(SmartPtr<CRixObject>& object) override;
    bool TryInsert(SmartPtr<CRixObject>& object, IInsertErrorStrategy* strategy) override;
    void Delete(CObjectType const& type, IConstPredicate const* pred, IInsertErrorStrategy* strategy) override;
    void Delete(CObjectClass const& objectClass, IConstPredicate const* pred, IInsertErrorStrategy* strategy) override;
    void Delete(SmartPtr<CRixObject> object, IInsertErrorStrategy* strategy) override;
    void Delete(CObjectKey const& key, IInsertErrorStrategy* strategy) override;
    ObjectList Select(CObjectType const& type, IConstPredicate const* pred) override;
    ObjectList Select(CObjectClass const& objectClass, IConstPredicate const* pred) override;
    ObjectList Select(CObjectClass const& objectClass) override;
    ObjectList Select(CObjectType const& type) override;
    ObjectList Select(std::list<CObjectKey> const& keys) override;
    SmartPtr<CRixObject> Select(CObjectKey const& key) override;
    SmartPtr<CRixObject> TrySelect(CObjectKey const& key) override;
    ObjectList SelectChild(CObjectKey const& parent, CObjectClass const& objectClass,
                           IConstPredicate const* pred) override;
    ObjectList SelectChild(CObjectKey const& parent, CObjectType const& type, IConstPredicate const* pred) override;
    ObjectList SelectChild(CObjectKey const& parent, IConstPredicate const* pred) override;
    ObjectList SelectChild(CObjectKey const& parent, CObjectClass const& objectClass) override;
    ObjectList SelectChild(CObjectKey const& parent, CObjectType const& type) override;
    ObjectList SelectChild(CObjectKey const& parent) override;
    IRixEvents* GetEvents() override { return this; }
    void ForEachChild(CObjectKey const& parent, CObjectClass const& objectClass, IConstPredicate const* pred) override;
    void ForEachChild(CObjectKey const& parent, CObjectType const& type, IConstPredicate const* pred) override;
    void ForEachChild(CObjectKey const& parent, IConstPredicate const* pred) override;

    RixEvent* OnInserting() override { return &m_events[0]; }
    RixEvent* OnInserted() override { return &m_events[1]; }
    RixEvent* OnDeleting() override { return &m_events[2]; }
    RixEvent* OnDeleted() override { return &m_events[3]; }
    RixEvent* OnEvent4() override { return &m_events[4]; }
    RixEvent* OnEvent5() override { return &m_events[5]; }
    RixEvent* OnEvent6() override { return &m_events[6]; }
    RixEvent* OnEvent7() override { return &m_events[7]; }
    RixEvent* OnEvent8() override { return &m_events[8]; }
    RixEvent* OnEvent9() override { return &m_events[9]; }

    // What objects ask of their store, with the store lock held.
    void RelinkChild(CRixObject& object, CObjectKey const& newParent);
    void RelinkChildWithCheck(CRixObject& object, CObjectKey& parent, IInsertErrorStrategy* strategy);
    SmartPtr<CStoreLink> const& Link() const { return m_link; }

private:
    template <class Filter>
    void DeleteWhere(Filter&& filter, IConstPredicate const* pred, IInsertErrorStrategy* strategy,
                     char const* function);
    void DeleteOne(SmartPtr<CRixObject> object, IInsertErrorStrategy* strategy);
    template <class Filter>
    ObjectList Children(CObjectKey const& parent, Filter&& filter, IConstPredicate const* pred);
    void Fire(RixEvent& event, SmartPtr<CRixObject>& object);
    void LinkChild(SmartPtr<CRixObject> const& object);
    void UnlinkChild(SmartPtr<CRixObject> const& object);

    // The object this store holds under that key, when it is that very object.
    ObjectMap::iterator Held(CRixObject const& object, CObjectKey const& key);

    TCriticalSection m_delegatesLock;
    SmartPtr<CStoreLink> const m_link{new CStoreLink(*this)};
    TCriticalSection& m_storeLock{m_link->StoreLock()};
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<qe::ITraceService> m_trace;
    ObjectMap m_objects;
    ChildIndex m_children;
    RixEvent m_events[10] = {RixEvent(&m_delegatesLock), RixEvent(&m_delegatesLock), RixEvent(&m_delegatesLock),
                             RixEvent(&m_delegatesLock), RixEvent(&m_delegatesLock), RixEvent(&m_delegatesLock),
                             RixEvent(&m_delegatesLock), RixEvent(&m_delegatesLock), RixEvent(&m_delegatesLock),
                             RixEvent(&m_delegatesLock)};
};

// The walks over declared parents that keep them from forming rings.
class CRingCheck {
public:
    explicit CRingCheck(ObjectMap const& objects) : m_objects(objects) {}

    bool Reaches(CObjectKey const& own, CObjectKey const& start) const;
    void NotifyChain(CObjectKey const& own, CObjectKey const& start, bool ring, IInsertErrorStrategy* strategy) const;
    bool CheckParentChange(SmartPtr<CRixObject> const& object, CObjectKey const& requested,
                           IInsertErrorStrategy* strategy) const;
    bool CheckInserted(SmartPtr<CRixObject> const& object, IInsertErrorStrategy* strategy) const;

private:
    ObjectMap const& m_objects;
};

} // namespace Rix
