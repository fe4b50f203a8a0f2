#include "rix/rix_object.h"

#include "qe/guard.h"
#include "qe/throw_place.h"
#include "rix_store.h"

namespace Rix {

CRixObject::CRixObject(CObjectKey const& parentKey, CObjectKey const& key)
    : m_parentKey(parentKey), m_key(key), m_origParentKey(parentKey)
{
}

CRixObject::CRixObject(CRixObject const& other) : CRixObject(other, other.ReadParents()) {}

CRixObject::CRixObject(CRixObject const& other, Parents const& parents)
    : SmartPtrObj(), ILock(), m_lock(other.m_lock), m_parentKey(parents.current), m_key(other.m_key),
      m_origParentKey(parents.declared), m_ring(parents.ring)
{
}

CRixObject& CRixObject::operator=(CRixObject const& other)
{
    if (this != &other) {
        // The other's lock alone first: this object's lock takes a store's.
        Parents const parents = other.ReadParents();
        TLock lock(*this);
        if (CRix* const store = LinkedStore())
            store->RelinkChild(*this, parents.current);
        m_parentKey = parents.current;
        m_origParentKey = parents.declared;
        m_ring = parents.ring;
    }
    return *this;
}

CRixObject::~CRixObject() = default;

CRixObject::Parents CRixObject::ReadParents() const
{
    TLock lock(m_lock);
    return Parents{m_parentKey, m_origParentKey, m_ring};
}

CObjectKey CRixObject::GetKey() const
{
    TLock lock(m_lock);
    return m_key;
}

CObjectKey CRixObject::GetParentKey() const
{
    TLock lock(m_lock);
    return m_parentKey;
}

CObjectKey CRixObject::GetOrigParentKey() const
{
    TLock lock(m_lock);
    return m_origParentKey;
}

SmartPtr<CStoreLink> CRixObject::Owner() const
{
    TLock lock(m_lock);
    return m_owner;
}

CRix* CRixObject::LinkedStore() const { return m_owner ? &m_owner->Store() : nullptr; }

void CRixObject::SetParentKey(CObjectKey const& key)
{
    TLock lock(*this);
    if (CRix* const store = LinkedStore())
        store->RelinkChild(*this, key);
    m_parentKey = key;
    m_origParentKey = key;
}

void CRixObject::SetParentKeyWithCheck(CObjectKey const& key, IInsertErrorStrategy* strategy)
{
    // The ring check reads other objects under their locks: it runs under the
    // store's lock alone, so that no object's lock is held while another's
    // is taken. No other thread changes a linked object's parents meanwhile,
    // since every change holds the store's lock; the fields are written last,
    // under this object's lock.
    struct Held {
        CRixObject& object;
        SmartPtr<CStoreLink> owner;
        ~Held()
        {
            if (owner)
                owner->StoreLock().Unlock();
            else
                object.m_lock.Unlock();
        }
    } const held{*this, LockOwner()};
    CObjectKey effective = key;
    if (held.owner)
        held.owner->Store().RelinkChildWithCheck(*this, effective, strategy);
    TLock lock(m_lock);
    m_parentKey = effective;
    m_origParentKey = key;
}

SmartPtr<CStoreLink> CRixObject::LockOwner()
{
    for (;;) {
        SmartPtr<CStoreLink> owner = Owner();
        if (owner) {
            owner->StoreLock().Lock();
            if (Owner() == owner)
                return owner;
            owner->StoreLock().Unlock();
        } else {
            m_lock.Lock();
            if (!m_owner)
                return owner;
            m_lock.Unlock();
        }
    }
}

bool CRixObject::IsRing() const
{
    TLock lock(m_lock);
    return m_ring && m_parentKey != m_origParentKey;
}

void CRixObject::BreakRing()
{
    TLock lock(*this);
    m_ring = true;
    if (CRix* const store = LinkedStore())
        store->RelinkChild(*this, g_NullKey);
    m_parentKey = g_NullKey;
}

void CRixObject::ClearRingFlag()
{
    TLock lock(*this);
    m_ring = false;
    if (m_parentKey != m_origParentKey) {
        if (CRix* const store = LinkedStore())
            store->RelinkChild(*this, m_origParentKey);
        m_parentKey = m_origParentKey;
    }
}

void CRixObject::Lock()
{
    for (;;) {
        SmartPtr<CStoreLink> const owner = Owner();
        if (owner)
            owner->StoreLock().Lock();
        m_lock.Lock();
        // The owner changes only under both locks: when it is still the one
        // locked, it stays so until Unlock.
        if (m_owner == owner) {
            m_lockedStores.push_back(owner);
            return;
        }
        m_lock.Unlock();
        if (owner)
            owner->StoreLock().Unlock();
    }
}

bool CRixObject::Lock(unsigned int timeout)
{
    for (;;) {
        SmartPtr<CStoreLink> const owner = Owner();
        if (owner && !owner->StoreLock().Lock(timeout))
            return false;
        bool obtained = false;
        try {
            obtained = m_lock.Lock(timeout);
        } catch (...) {
            if (owner)
                owner->StoreLock().Unlock();
            throw;
        }
        if (!obtained) {
            if (owner)
                owner->StoreLock().Unlock();
            return false;
        }
        if (m_owner == owner) {
            m_lockedStores.push_back(owner);
            return true;
        }
        m_lock.Unlock();
        if (owner)
            owner->StoreLock().Unlock();
    }
}

void CRixObject::Unlock()
{
    SmartPtr<CStoreLink> owner;
    if (!m_lockedStores.empty()) {
        owner = std::move(m_lockedStores.back());
        m_lockedStores.pop_back();
    }
    m_lock.Unlock();
    if (owner)
        owner->StoreLock().Unlock();
}

bool CRixObject::operator<(CRixObject const& other) const { return GetKey() < other.GetKey(); }

void CRixObject::Dispose() {}

void CRixObject::LinkEvents(CRix* store)
{
    // The store calls this under its own lock; the object's lock as well
    // keeps a thread that locked the object while it was in no store from
    // seeing it enter one halfway.
    TLock lock(m_lock);
    if (store && m_owner)
        qe::Guard::ThrowInvalidOperationException(L"Rix owner already existed.",
                                                  QE_THROW_PLACE("Rix::CRixObject::LinkEvents"));
    if (store)
        m_owner = store->Link();
    else
        m_owner.Release();
}

namespace {

CObjectKey KeyOf(SmartPtr<CRixObject const> const& object, char const* function)
{
    if (!object)
        qe::Guard::ThrowNullArgumentException(L"spRixObject", qe::SourceFileValue(__FILE__),
                                              qe::SourceLineValue(__LINE__), qe::SourceFunctionValue(function));
    return object->GetKey();
}

} // namespace

std::wstring GetClassValue(SmartPtr<CRixObject const> object)
{
    return GetClassValue(KeyOf(object, "Rix::GetClassValue"));
}

std::wstring GetTypeValue(SmartPtr<CRixObject const> object) { return GetTypeValue(KeyOf(object, "Rix::GetTypeValue")); }

std::wstring GetInstanceID(SmartPtr<CRixObject const> object)
{
    return KeyOf(object, "Rix::GetInstanceID").GetInstanceID();
}

} // namespace Rix
