#pragma once
// The object model store: every model object by key, an index from each
// parent key to its children, queries, and insert and delete events.

#include <list>

#include "ko/lock.h"
#include "ko/smart_ptr.h"
#include "qe/delegate.h"
#include "qe/locator.h"
#include "rix/object_key.h"
#include "rix/rix_object.h"

namespace Rix {

using ObjectList = std::list<SmartPtr<CRixObject>>;
using RixEvent = qe::CDelegate<void(SmartPtr<CRixObject>&)>;

// Told of the members of parent rings; implemented by callers.
class IInsertErrorStrategy {
public:
    virtual ~IInsertErrorStrategy() = default;
    // The object is a member of a ring of declared parents.
    virtual void OnRing(SmartPtr<CRixObject>& object) = 0;
    // The object was a member of a ring that the current change removes.
    virtual void OnRestore(SmartPtr<CRixObject>& object) = 0;
    // False: only the object being changed is reported, not the rest of its chain.
    virtual bool IsEnabled() = 0;
};

class IRixEvents {
public:
    virtual RixEvent* OnInserting() = 0;
    virtual RixEvent* OnInserted() = 0;
    virtual RixEvent* OnDeleting() = 0;
    virtual RixEvent* OnDeleted() = 0;
    virtual RixEvent* OnEvent4() = 0;
    virtual RixEvent* OnEvent5() = 0;
    virtual RixEvent* OnEvent6() = 0;
    virtual RixEvent* OnEvent7() = 0;
    virtual RixEvent* OnEvent8() = 0;
    virtual RixEvent* OnEvent9() = 0;

protected:
    ~IRixEvents() = default;
};

class IRix : public ILock, public virtual SmartPtrObj {
public:
    class IConstPredicate {
    public:
        virtual ~IConstPredicate() = default;
        virtual bool Evaluate(SmartPtr<CRixObject const> object) const = 0;
    };

    // Any callable taken as a predicate.
    template <class F>
    class CConstPredicateHelper : public IConstPredicate {
    public:
        explicit CConstPredicateHelper(F callable) : m_callable(std::move(callable)) {}
        bool Evaluate(SmartPtr<CRixObject const> object) const override { return m_callable(object); }

    private:
        F m_callable;
    };

    // False when the key is present.
    virtual bool TryInsert(SmartPtr<CRixObject>& object) = 0;
    // A present key is an error.
    virtual void Insert(SmartPtr<CRixObject>& object) = 0;
    // TryInsert, then the ring check of the inserted object.
    virtual bool TryInsert(SmartPtr<CRixObject>& object, IInsertErrorStrategy* strategy) = 0;
    virtual void Delete(CObjectType const& type, IConstPredicate const* pred, IInsertErrorStrategy* strategy) = 0;
    virtual void Delete(CObjectClass const& objectClass, IConstPredicate const* pred,
                        IInsertErrorStrategy* strategy) = 0;
    virtual void Delete(SmartPtr<CRixObject> object, IInsertErrorStrategy* strategy) = 0;
    virtual void Delete(CObjectKey const& key, IInsertErrorStrategy* strategy) = 0;
    virtual ObjectList Select(CObjectType const& type, IConstPredicate const* pred) = 0;
    virtual ObjectList Select(CObjectClass const& objectClass, IConstPredicate const* pred) = 0;
    virtual ObjectList Select(CObjectClass const& objectClass) = 0;
    virtual ObjectList Select(CObjectType const& type) = 0;
    virtual ObjectList Select(std::list<CObjectKey> const& keys) = 0;
    // An absent key is an error.
    virtual SmartPtr<CRixObject> Select(CObjectKey const& key) = 0;
    virtual SmartPtr<CRixObject> TrySelect(CObjectKey const& key) = 0;
    virtual ObjectList SelectChild(CObjectKey const& parent, CObjectClass const& objectClass,
                                   IConstPredicate const* pred) = 0;
    virtual ObjectList SelectChild(CObjectKey const& parent, CObjectType const& type, IConstPredicate const* pred) = 0;
    virtual ObjectList SelectChild(CObjectKey const& parent, IConstPredicate const* pred) = 0;
    virtual ObjectList SelectChild(CObjectKey const& parent, CObjectClass const& objectClass) = 0;
    virtual ObjectList SelectChild(CObjectKey const& parent, CObjectType const& type) = 0;
    virtual ObjectList SelectChild(CObjectKey const& parent) = 0;
    virtual IRixEvents* GetEvents() = 0;
    virtual void ForEachChild(CObjectKey const& parent, CObjectClass const& objectClass,
                              IConstPredicate const* pred) = 0;
    virtual void ForEachChild(CObjectKey const& parent, CObjectType const& type, IConstPredicate const* pred) = 0;
    virtual void ForEachChild(CObjectKey const& parent, IConstPredicate const* pred) = 0;

protected:
    ~IRix() = default;
};

SmartPtr<IRix> CreateRix(SmartPtr<qe::IServiceLocator> locator);

} // namespace Rix
