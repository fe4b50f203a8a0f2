// The toolkit's lookups in the object model: this server's own object and a
// client's session.

#include "meridot/activity_helper.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

char const kSelectSingleObject[] = "VelixServer::CActivityHelper::SelectSingleObject";

SmartPtr<Rix::CRixObject> Single(Rix::ObjectList const& objects, int line)
{
    if (objects.size() != 1)
        qe::Guard::ThrowInvalidOperationException(L"SelectSingleObject", QE_THROW_PLACE_AT(line, kSelectSingleObject));
    return objects.front();
}

} // namespace

SmartPtr<CHalcyra> CActivityHelper::GetSelfServer(SmartPtr<qe::IServiceProvider> const& provider)
{
    Rix::CObjectKey const key = GetSelfServerKey(provider);
    SmartPtr<IRixService> const model(GetService(provider, typeid(IRixService)));
    return SmartPtr<CHalcyra>(model->GetRix()->Select(key));
}

SmartPtr<Rix::CRixObject> CActivityHelper::SelectSingleObject(SmartPtr<Rix::IRix> const& rix,
                                                              Rix::CObjectKey const& parent,
                                                              Rix::CObjectClass const& objectClass)
{
    return Single(rix->SelectChild(parent, objectClass), 335);
}

SmartPtr<Rix::CRixObject> CActivityHelper::SelectSingleObject(SmartPtr<Rix::IRix> const& rix,
                                                              Rix::CObjectKey const& parent,
                                                              Rix::CObjectType const& type)
{
    return Single(rix->SelectChild(parent, type), 344);
}

SmartPtr<CSession> CActivityHelper::GetObjectSession(SmartPtr<Rix::IRix> const& rix,
                                                     SmartPtr<Rix::CRixObject> const& object)
{
    return SmartPtr<CSession>(SelectSingleObject(rix, object->GetKey(), Rix::MakeObjectType(L"Session", L"Logic")));
}

SmartPtr<CSession> CActivityHelper::GetObjectSession(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& key)
{
    return GetObjectSession(rix, rix->Select(key));
}

} // namespace VelixServer
