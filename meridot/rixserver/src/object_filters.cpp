#include "rixserver/object_filters.h"

#include "rixserver/ad_object.h"
#include "rixserver/crypto_key.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_object.h"

namespace VelixServer {

// The checked casts raise EBadCastException for an object of another kind.

bool ObjectFilter::operator()(SmartPtr<Rix::CRixObject const> const& object) const
{
    SmartPtr<CZemObject const> const machine(object);
    ULONG const corruption = machine->IsCorrupted() ? Corrupted : Intact;
    ULONG const forest = machine->GetGateway().empty() ? Own : Federated;
    return (m_corruption & corruption) != 0 && (m_forest & forest) != 0;
}

bool AdObjectFilter::operator()(SmartPtr<Rix::CRixObject const> const& object) const
{
    SmartPtr<CAdObject const> const container(object);
    return container->GetGateway() == m_gateway;
}

bool DomainFilter::operator()(SmartPtr<Rix::CRixObject const> const& object) const
{
    SmartPtr<CSecurityDomain const> const domain(object);
    return domain->GetGateway() == m_gateway;
}

bool CryptoKeyFilter::operator()(SmartPtr<Rix::CRixObject const> const& object) const
{
    SmartPtr<CryptoKey const> const key(object);
    return (key->GetStatus() & m_status) != 0;
}

} // namespace VelixServer
