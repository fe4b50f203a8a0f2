// The matching keys by which a load pairs store records with model objects.

#include "meridot/config/store_split.h"

#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "rixserver/zem_object.h"
#include "yarrick/types.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

MatchKey InstanceOnly(SmartPtr<Rix::CRixObject> const& object) { return {object->GetKey().GetInstanceID(), {}}; }

} // namespace

MatchKey MatchKeyOf(Yarrick2::CDomainInfo const& record) { return {record.id, {}}; }
MatchKey MatchKeyOf(Yarrick2::CServerInfo const& record) { return {record.id, record.securityDomainId}; }
// Container objects keep their id in lower case; the store may not.
MatchKey MatchKeyOf(Yarrick2::CContainerInfo const& record) { return {strlower(record.id.id), {}}; }
MatchKey MatchKeyOf(Yarrick2::ICryptoKey const& record) { return {record.GetId(), {}}; }

MatchKey DomainMatchKey(SmartPtr<Rix::CRixObject> const& object) { return InstanceOnly(object); }
MatchKey ContainerMatchKey(SmartPtr<Rix::CRixObject> const& object) { return InstanceOnly(object); }
MatchKey CryptoKeyMatchKey(SmartPtr<Rix::CRixObject> const& object) { return InstanceOnly(object); }

MatchKey MachineMatchKey(SmartPtr<Rix::CRixObject> const& object)
{
    // Another kind of object raises the bad-cast error.
    SmartPtr<CZemObject> const machine(object);
    return {machine->GetKey().GetInstanceID(), machine->GetSecurityDomainId()};
}

} // namespace VelixServer
