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
class IInsertErrorStrategy;

class CRixObject : public ILock, public virtual SmartPtrObj {
public:
    // The parent key first, then the object's own key.
    CRixObject(CObjectKey const& parentKey, CObjectKey const& key);
    CRixObject(CRixObject const& other);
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
    void LinkEvents(CRix* store);

    mutable TCriticalSection m_lock;
    CRix* m_owner = nullptr;
    CObjectKey m_parentKey;
    CObjectKey const m_key;
    CObjectKey m_origParentKey;
    bool m_ring = false;
    // The stores locked by this object's Lock, released by its Unlock even
    // when the object left its store in between. Touched only by the thread
    // that holds the object's lock.
    std::vector<CRix*> m_lockedStores;
};

std::wstring GetClassValue(SmartPtr<CRixObject const> object);
std::wstring GetTypeValue(SmartPtr<CRixObject const> object);
std::wstring GetInstanceID(SmartPtr<CRixObject const> object);

} // namespace Rix
