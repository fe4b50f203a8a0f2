#pragma once
// The base of every object of the object model: its own key, the key of its
// current parent, the parent last asked for (the declared parent), whether a
// parent ring keeps it detached, and the store that holds it.

#include <vector>

#include "ko/critical_section.h"
#include "ko/lock.h"
#include "ko/smart_ptr.h"
#include "rix/object_key.h"

namespace Rix {

class CRix;
class CStoreLink;
class IInsertErrorStrategy;

class CRixObject : public ILock, public virtual SmartPtrObj {
public:
    // The parent key first, then the object's own key.
    CRixObject(CObjectKey const& parentKey, CObjectKey const& key);
    // A copy belongs to no store: only the object the store holds is in it.
    CRixObject(CRixObject const& other);
    // Takes over the other's parents and ring flag; this object stays in its
    // own store (if any), which moves it under the new parent.
    CRixObject& operator=(CRixObject const& other);
    ~CRixObject() override;

    CObjectKey GetKey() const;
    CObjectKey GetParentKey() const;
    CObjectKey GetOrigParentKey() const;

    void SetParentKey(CObjectKey const& key);
    // As SetParentKey, but the store refuses a parent that would close a ring
    // of declared parents: the object then hangs under the null key.
    void SetParentKeyWithCheck(CObjectKey const& key, IInsertErrorStrategy* strategy);
    bool IsRing() const;
    void BreakRing();
    void ClearRingFlag();

    // The store's lock first (when the object is in one), then the object's.
    bool Lock(unsigned int timeout) override;
    void Lock() override;
    void Unlock() override;

    bool operator==(CObjectKey const& key) const { return m_key == key; }
    bool operator==(CObjectType const& type) const { return m_key == type; }
    bool operator==(CObjectClass const& objectClass) const { return m_key == objectClass; }
    bool CompareKey(CRixObject const& other) const { return m_key == other.m_key; }
    bool operator<(CRixObject const& other) const;

protected:
    // Releases what a derived class holds; the store calls it once while deleting.
    virtual void Dispose();

private:
    friend class CRix;
    struct Parents {
        CObjectKey current;
        CObjectKey declared;
        bool ring;
    };
    CRixObject(CRixObject const& other, Parents const& parents);
    Parents ReadParents() const;
    void LinkEvents(CRix* store);
    // The owner, read under the object's lock.
    SmartPtr<CStoreLink> Owner() const;
    // The store holding the object, or null; the caller holds Lock().
    CRix* LinkedStore() const;
    // Takes the owner's lock and returns the owner; for an object in no
    // store, takes the object's lock and returns null.
    SmartPtr<CStoreLink> LockOwner();

    mutable TCriticalSection m_lock;
    // The way to the owning store, null while the object is in none. It is
    // changed only with both the store's lock and this object's lock held,
    // and the store clears it when it goes, so a thread that holds Lock()
    // finds the store it locked, alive.
    SmartPtr<CStoreLink> m_owner;
    CObjectKey m_parentKey;
    CObjectKey const m_key;
    CObjectKey m_origParentKey;
    bool m_ring = false;
    // The store locks taken by this object's Lock, released by its Unlock
    // even when the object left its store (or the store went) in between.
    // Touched only by the thread that holds the object's lock.
    std::vector<SmartPtr<CStoreLink>> m_lockedStores;
};

std::wstring GetClassValue(SmartPtr<CRixObject const> object);
std::wstring GetTypeValue(SmartPtr<CRixObject const> object);
std::wstring GetInstanceID(SmartPtr<CRixObject const> object);

} // namespace Rix
