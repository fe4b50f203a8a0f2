// The toolkit's lookups by the keys the server keeps things under (its
// security domain, a server by id, the owner of a session, the sender of a
// message), this server's installed patches, and the agent records of the
// server-object store.

#include <cstdint>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/sid.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "qe/win_api_wrappers.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_object.h"
#include "saffen/check_integrity_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/penlark_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

wchar_t const kUpdatesKey[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server\\Updates";

SmartPtr<Rix::IRix> ActivityHelperLookupsModel(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return model->GetRix();
}

std::vector<std::wstring> SplitAtDots(std::wstring const& text)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = text.find(L'.', start)) != std::wstring::npos; start = dot + 1)
        parts.push_back(text.substr(start, dot - start));
    parts.push_back(text.substr(start));
    return parts;
}

// Two version parts in one word, the first in the high 16 bits. Parts are
// read as signed numbers but shifted and added as unsigned 32-bit words:
// in signed arithmetic a part of 32768 or more, or a second part that
// carries, overflows; unsigned it wraps to the same bits.
ULONG PackParts(int high, int low)
{
    return (static_cast<std::uint32_t>(high) << 16) + static_cast<std::uint32_t>(low);
}

} // namespace

SmartPtr<CZemObject::CPatchesInfo> CActivityHelper::GetSelfServerPatches()
{
    SmartPtr<CZemObject::CPatchesInfo> const patches(new CZemObject::CPatchesInfo);
    qe::RegistryKey const updates(HKEY_LOCAL_MACHINE, kUpdatesKey);
    for (std::wstring const& name : updates.GetChildrenKey()) {
        qe::RegistryKey const update(HKEY_LOCAL_MACHINE, std::wstring(kUpdatesKey) + L"\\" + name);
        CZemObject::CPatchesInfo::CPatch patch;
        patch.m_description = update.ReadString(L"Description");
        std::wstring const version = update.ReadString(L"Version");
        std::vector<std::wstring> const parts = SplitAtDots(version);
        if (parts.size() != 4)
            qe::Guard::ThrowInvalidOperationException(
                L"VelixServer::CActivityHelper::GetSelfServerPatches", version,
                QE_THROW_PLACE_AT(391, "VelixServer::CActivityHelper::GetSelfServerPatches"));
        int numbers[4];
        for (int i = 0; i < 4; ++i)
            numbers[i] = std::stoi(parts[static_cast<std::size_t>(i)]);
        patch.m_version = PackParts(numbers[0], numbers[1]);
        patch.m_build = PackParts(numbers[2], numbers[3]);
        patch.m_severity = update.ReadDword(L"Severity") == 0 ? L"Normal" : L"Critical";
        patches->m_patches.insert(patch);
    }
    return patches;
}

SmartPtr<CSecurityDomain> CActivityHelper::GetSelfDomain(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IYarrickService> const directory(GetService(provider, typeid(IYarrickService)));
    std::shared_ptr<Yarrick2::IYarrick> const store = directory->GetStore();
    SmartPtr<Rix::IRix> const rix = ActivityHelperLookupsModel(provider);
    Yarrick2::CObjectId const id = store->GetOwnDomainId(true);
    return SmartPtr<CSecurityDomain>(rix->Select(Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", id.toString())));
}

std::wstring CActivityHelper::GetSelfDomainId(SmartPtr<qe::IServiceProvider> const& provider)
{
    return GetSelfServer(provider)->GetSecurityDomainId();
}

void CActivityHelper::CreateZemService(std::shared_ptr<Yarrick2::IYarrick> const& store,
                                       SmartPtr<ICheckIntegrityService> const& integrity,
                                       SmartPtr<Tiberan::IPenlarkService> const& penlark, std::wstring const& sid,
                                       SmartPtr<CHalcyra> const& parent, ULONG value1, ULONG value2, bool isLinux)
{
    integrity->AddComputer(qe::CSid(sid));
    Yarrick2::CServiceId const id(sid);
    store->CreateService(id, value1, value2);
    if (parent) {
        store->SetServiceServer(id, Yarrick2::CServerId(parent->GetKey().GetInstanceID()));
        penlark->AddComputer(sid, parent->GetHostName());
    }
    store->SetServiceProperties(id, {{L"ServiceVtComputerOsType", _value_t(std::int32_t(isLinux ? 10 : 100))}});
}

void CActivityHelper::DeleteZemService(SmartPtr<qe::ITraceService> const& trace,
                                       std::shared_ptr<Yarrick2::IYarrick> const& store,
                                       SmartPtr<ICheckIntegrityService> const& integrity,
                                       SmartPtr<Tiberan::IPenlarkService> const& penlark, std::wstring const& sid,
                                       bool ignoreErrors)
{
    try {
        integrity->RemoveComputer(qe::CSid(sid));
        store->DeleteService(Yarrick2::CServiceId(sid));
        penlark->RemoveComputer(sid);
    } catch (std::exception const& e) {
        if (!ignoreErrors)
            throw;
        if (trace)
            trace->WriteTrace(qe::ITraceService::Warning,
                              L"[VelixServer::CActivityHelper::DeleteZemService] Error occurred while delete service "
                              L"account [%s] from storage: %s",
                              sid.c_str(), as_wstring(e.what()).c_str());
    } VELIX_CATCH_ALL {
        if (!ignoreErrors)
            throw;
        if (trace)
            trace->WriteTrace(qe::ITraceService::Warning,
                              L"[VelixServer::CActivityHelper::DeleteZemService] Unhandled error occurred while "
                              L"delete service account [%s] from storage",
                              sid.c_str());
    }
}

SmartPtr<CHalcyra> CActivityHelper::FindServer(SmartPtr<qe::IServiceProvider> const& provider,
                                               Yarrick2::CServerId const& serverId)
{
    return SmartPtr<CHalcyra>(ActivityHelperLookupsModel(provider)->Select(Rix::MakeObjectKey(L"Server", L"Vantorel", serverId.toString())));
}

bool CActivityHelper::IsDirectSubordinateObject(SmartPtr<qe::IServiceProvider> const& provider,
                                                SmartPtr<CZemObject> const& object)
{
    return object->GetParentKey() == GetSelfServer(provider)->GetKey();
}

bool CActivityHelper::IsDirectSubordinateObject(SmartPtr<qe::IServiceProvider> const& provider,
                                                Rix::CObjectKey const& key)
{
    return IsDirectSubordinateObject(provider, SmartPtr<CZemObject>(ActivityHelperLookupsModel(provider)->Select(key)));
}

SmartPtr<Rix::CRixObject> CActivityHelper::GetObjectBySessionId(SmartPtr<qe::IServiceProvider> const& provider,
                                                                std::wstring const& sessionId)
{
    SmartPtr<Rix::IRix> const rix = ActivityHelperLookupsModel(provider);
    SmartPtr<CSession> const session(rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    return rix->Select(session->GetParentKey());
}

SmartPtr<CZemObject> CActivityHelper::GetObjectFromMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                           SmartPtr<velix::messaging::IMessage> const& message)
{
    SmartPtr<velix::messaging::IMessageHeader> const header =
        message->GetHeaders()->GetHeader(velix::messaging::HeaderKey{L"Source", velix::messaging::EnvelopeNamespace});
    auto const source = value_cast<SmartPtr<velix::network::CEndpointAddress>>(header->GetValue());
    velix::network::CEndpointComponent const& component = source->GetComponent();
    Rix::CObjectKey const key = Rix::MakeObjectKey(component.GetClass(), component.GetType(), component.GetID());
    return SmartPtr<CZemObject>(ActivityHelperLookupsModel(provider)->Select(key));
}

} // namespace VelixServer
