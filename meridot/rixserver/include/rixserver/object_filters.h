#pragma once
// Predicates for the store's selections by class: machine objects by
// corruption and origin, directory containers and security domains by the
// gateway they came through (the empty text: this server's own hierarchy),
// crypto keys by status.
// A filter given an object of another kind raises EBadCastException.

#include <cstdint>
#include <string>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "rix/rix.h"

namespace VelixServer {

class ObjectFilter {
public:
    // Bits of the corruption mask.
    enum Corruption : ULONG { Corrupted = 1, Intact = 2 };
    // Bits of the origin mask: known through a federation gateway, or of this
    // server's own hierarchy (no gateway).
    enum Forest : ULONG { Federated = 1, Own = 2 };

    // An object passes when both masks hold its bit.
    ObjectFilter(ULONG corruption, ULONG forest) : m_corruption(corruption), m_forest(forest) {}

    bool operator()(SmartPtr<Rix::CRixObject const> const& object) const;

private:
    ULONG m_corruption;
    ULONG m_forest;
};

class AdObjectFilter {
public:
    explicit AdObjectFilter(std::wstring const& gateway) : m_gateway(gateway) {}
    bool operator()(SmartPtr<Rix::CRixObject const> const& object) const;

private:
    std::wstring m_gateway;
};

class DomainFilter {
public:
    explicit DomainFilter(std::wstring const& gateway) : m_gateway(gateway) {}
    bool operator()(SmartPtr<Rix::CRixObject const> const& object) const;

private:
    std::wstring m_gateway;
};

// A crypto key passes when its status shares a bit with the mask: 1 finds
// the active keys, 2 the archived ones.
class CryptoKeyFilter {
public:
    explicit CryptoKeyFilter(ULONG status) : m_status(status) {}
    bool operator()(SmartPtr<Rix::CRixObject const> const& object) const;

private:
    ULONG m_status;
};

// The objects of the class that the filter passes, in the store's order.
template <class Filter>
Rix::ObjectList Select(SmartPtr<Rix::IRix> const& model, Rix::CObjectClass const& objectClass, Filter const& filter)
{
    Rix::IRix::CConstPredicateHelper<Filter> const predicate(filter);
    return model->Select(objectClass, &predicate);
}

// Deletes the objects of the class that the filter passes, without an
// insert-error strategy.
template <class Filter>
void Delete(SmartPtr<Rix::IRix> const& model, Rix::CObjectClass const& objectClass, Filter const& filter)
{
    Rix::IRix::CConstPredicateHelper<Filter> const predicate(filter);
    model->Delete(objectClass, &predicate, nullptr);
}

} // namespace VelixServer
