// The toolkit's helpers for federated hierarchies: the outbound gate and its
// account, parents that were missing when the model was loaded, the object
// through which a target below this server is reached, and the model's
// federation object.

#include <list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/ring_predicate.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/logon.h"
#include "rix/rix.h"
#include "rix/rix_object.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/gost_crypto_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

constexpr std::int32_t kGatewayOutboundGate = 3;

SmartPtr<Rix::IRix> GatewayModel(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    return model->GetRix();
}

} // namespace

std::unique_ptr<Yarrick2::IGate> CActivityHelper::FindOutboundGate(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IYarrickService> const directory(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    std::shared_ptr<Yarrick2::IFederation> const federation = directory->GetStore()->GetFederation();
    std::vector<std::unique_ptr<Yarrick2::IGate>> gates = federation->EnumerateGates({kGatewayOutboundGate}, 0);
    if (!gates.empty() && gates.front())
        return std::move(gates.front());
    if (SmartPtr<qe::ITraceService> const trace{provider->Get(typeid(qe::ITraceService))})
        trace->WriteTrace(qe::ITraceService::Exception,
                          L"[VelixServer::CActivityHelper::FindOutboundGate] Outbound gateway not found");
    return nullptr;
}

std::unique_ptr<Yarrick2::IGate> CActivityHelper::ParentServerGate(SmartPtr<qe::IServiceProvider> const& provider,
                                                                   SmartPtr<CHalcyra> const& server)
{
    if (server->GetGateway().empty())
        return nullptr;
    return FindOutboundGate(provider);
}

velix::network::Logon CActivityHelper::DecodeGatewayLogon(std::unique_ptr<Yarrick2::IGate> const& gate,
                                                          SmartPtr<qe::IServiceProvider> const& provider)
{
    if (!gate)
        return velix::network::Logon();
    SmartPtr<Tiberan::IGostCryptoService> const crypto(
        CActivityHelper::GetService(provider, typeid(Tiberan::IGostCryptoService)));
    Yarrick2::CGateInfo const info = gate->GetInfo();
    qe::SecureBuf<wchar_t> password = crypto->DecryptPassword(info.password);
    return velix::network::Logon(info.user, std::move(password), L".");
}

SmartPtr<BadLinks> CActivityHelper::RestoreBadLinks(SmartPtr<qe::IServiceProvider> const& provider,
                                                    SmartPtr<BadLinks> const& links)
{
    RingPredicate predicate(provider);
    SmartPtr<Rix::IRix> const rix = GatewayModel(provider);
    for (SmartPtr<Rix::CRixObject> const& parent : rix->Select(links->GetParents())) {
        Rix::CObjectKey const parentKey = parent->GetKey();
        for (SmartPtr<Rix::CRixObject> const& child : rix->Select(links->GetChildren(parentKey))) {
            if (dynamic_cast<CHalcyra*>(child.get()))
                child->SetParentKeyWithCheck(parentKey, &predicate);
            else
                child->SetParentKey(parentKey);
            Rix::CObjectKey const childKey = child->GetKey();
            WriteTrace(provider, L"[VelixServer::CActivityHelper::RestoreBadLinks] Object '%s' parent link restored to '%s'",
                       childKey.GetInstanceID().c_str(), child->GetParentKey().GetInstanceID().c_str());
            links->RemoveChild(childKey);
        }
    }
    return links;
}

SmartPtr<Rix::CObjectKey> CActivityHelper::FindTransitServer(SmartPtr<qe::IServiceProvider> const& provider,
                                                             SmartPtr<Rix::CObjectKey> const& target)
{
    SmartPtr<Rix::IRix> const rix = GatewayModel(provider);
    TLock const lock(*rix);
    Rix::CObjectKey const self = GetSelfServerKey(provider);
    // Plain parent changes are not ring-checked, so the chain may close on
    // itself above the target: a key met twice ends the walk like a chain
    // that never reaches this server.
    std::set<Rix::CObjectKey> visited;
    for (SmartPtr<Rix::CRixObject> object = rix->TrySelect(*target); object;) {
        Rix::CObjectKey const parent = object->GetParentKey();
        if (parent == Rix::g_NullKey)
            return nullptr;
        if (parent == self)
            return Rix::MakePObjectKey(object->GetKey());
        if (!visited.insert(parent).second)
            return nullptr;
        object = rix->TrySelect(parent);
    }
    return nullptr;
}

std::wstring CActivityHelper::ConfirmedXml(xml::pnode node, std::wstring const& path)
{
    xml::pnode const found = node >> xml::node(_bstr_t(path.c_str()));
    if (!found.valid())
        qe::Guard::ThrowInvalidOperationException(
            L"VelixServer::CActivityHelper::ConfirmedXml",
            FormatMessageString(LoadResourceString(msg::ConfirmedNodeMissing), path),
            QE_THROW_PLACE("VelixServer::CActivityHelper::ConfirmedXml"));
    return found.get_xml_text();
}

SmartPtr<VelixServer::Federation> CActivityHelper::Federation(SmartPtr<IRixService> const& model)
{
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    if (SmartPtr<Rix::CRixObject> const found = rix->TrySelect(VelixServer::Federation::MakeFederationKey()))
        return SmartPtr<VelixServer::Federation>(found);
    SmartPtr<VelixServer::Federation> const created(new VelixServer::Federation());
    SmartPtr<Rix::CRixObject> node(created);
    rix->Insert(node);
    return created;
}

} // namespace VelixServer
