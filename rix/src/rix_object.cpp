#include "rix/rix_object.h"

#include "qe/guard.h"
#include "qe/throw_place.h"
#include "rix_store.h"

namespace Rix {

CRixObject::CRixObject(CObjectKey const& parentKey, CObjectKey const& key)
    : m_parentKey(parentKey), m_key(key), m_origParentKey(parentKey)
{
}

CRixObject::CRixObject(CRixObject const& other)
    : SmartPtrObj(), ILock(), m_lock(other.m_lock), m_owner(other.m_owner), m_parentKey(other.GetParentKey()),
      m_key(other.m_key), m_origParentKey(other.GetOrigParentKey()), m_ring(other.m_ring)
{
}

CRixObject& CRixObject::operator=(CRixObject const& other)
{
    if (this != &other) {
        m_lock = other.m_lock;
        m_owner = other.m_owner;
        m_parentKey = other.GetParentKey();
        m_origParentKey = other.GetOrigParentKey();
        m_ring = other.m_ring;
    }
    return *this;
}

CRixObject::~CRixObject() = default;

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

void CRixObject::SetParentKey(CObjectKey const& key)
{
    TLock lock(*this);
    if (m_owner)
        m_owner->RelinkChild(*this, key);
    m_parentKey = key;
    m_origParentKey = key;
}

void CRixObject::SetParentKeyWithCheck(CObjectKey const& key, IInsertErrorStrategy* strategy)
{
    TLock lock(*this);
    CObjectKey effective = key;
    if (m_owner)
        m_owner->RelinkChildWithCheck(SmartPtr<CRixObject>(this), effective, strategy);
    m_parentKey = effective;
    m_origParentKey = key;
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
    if (m_owner)
        m_owner->RelinkChild(*this, g_NullKey);
    m_parentKey = g_NullKey;
}

void CRixObject::ClearRingFlag()
{
    TLock lock(*this);
    m_ring = false;
    if (m_parentKey != m_origParentKey) {
        if (m_owner)
            m_owner->RelinkChild(*this, m_origParentKey);
        m_parentKey = m_origParentKey;
    }
}

void CRixObject::Lock()
{
    CRix* const store = m_owner;
    if (store)
        store->Lock();
    m_lock.Lock();
    m_lockedStores.push_back(store);
}

bool CRixObject::Lock(unsigned int timeout)
{
    CRix* const store = m_owner;
    if (store && !store->Lock(timeout))
        return false;
    bool obtained = false;
    try {
        obtained = m_lock.Lock(timeout);
    } catch (...) {
        if (store)
            store->Unlock();
        throw;
    }
    if (!obtained) {
        if (store)
            store->Unlock();
        return false;
    }
    m_lockedStores.push_back(store);
    return true;
}

void CRixObject::Unlock()
{
    CRix* store = nullptr;
    if (!m_lockedStores.empty()) {
        store = m_lockedStores.back();
        m_lockedStores.pop_back();
    }
    m_lock.Unlock();
    if (store)
        store->Unlock();
}

bool CRixObject::operator<(CRixObject const& other) const { return GetKey() < other.GetKey(); }

void CRixObject::Dispose() {}

void CRixObject::LinkEvents(CRix* store)
{
    if (store && m_owner)
        qe::Guard::ThrowInvalidOperationException(L"Rix owner already existed.",
                                                  QE_THROW_PLACE("Rix::CRixObject::LinkEvents"));
    m_owner = store;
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
