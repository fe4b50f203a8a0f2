// The load's entries in the server's own session journal: servers and
// agents that became or stopped being corrupt, and the domain's crypto keys
// when the store delivered new ones or the active one was deleted.

#include <algorithm>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/object_filters.h"
#include "rixserver/zem_object.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"

namespace VelixServer {

namespace {

// Event actions of the load journal; each record uses its code as template.
enum : std::uint32_t {
    ObjectsBecameCorrupt = 600,
    ObjectsNoLongerCorrupt = 601,
    CryptoKeysDelivered = 640,
    ActiveCryptoKeyDeleted = 641,
};

using CorruptItems = CLoadZemConfigurationActivity::CorruptItems;

// One item per reason code of every entry of each object's reasons.
void AddItems(CorruptItems& items, Rix::ObjectList const& objects)
{
    for (SmartPtr<Rix::CRixObject> const& object : objects) {
        SmartPtr<CZemObject> const machine(object);
        SmartPtr<CZemObject::CReasonCorrupt> const reasons = machine->GetReasonCorrupt();
        if (!reasons)
            continue;
        Rix::CObjectKey const key = machine->GetKey();
        for (auto const& entry : reasons->m_reasons)
            for (ULONG const code : entry.second.m_codes)
                items.insert({key, entry.second.m_securityDomainId, code});
    }
}

CorruptItems Without(CorruptItems const& from, CorruptItems const& remove)
{
    CorruptItems out;
    std::set_difference(from.begin(), from.end(), remove.begin(), remove.end(), std::inserter(out, out.end()));
    return out;
}

// "{domain}/id" of the items of that class and reason, in set order, joined by ",".
std::wstring Group(CorruptItems const& items, std::wstring const& objectClass, ULONG reason)
{
    std::wstring text;
    for (auto const& item : items) {
        if (item.m_reason != reason || item.m_key.GetObjectType().GetObjectClass().GetClassValue() != objectClass)
            continue;
        if (!text.empty())
            text += L",";
        text += L"{" + item.m_securityDomainId + L"}/" + item.m_key.GetInstanceID();
    }
    return text;
}

std::list<std::wstring> CorruptParameters(CorruptItems const& items)
{
    return {Group(items, L"Service", CZemObject::CReasonCorrupt::Lost),
            Group(items, L"Service", CZemObject::CReasonCorrupt::Duplicate),
            Group(items, L"Server", CZemObject::CReasonCorrupt::Lost),
            Group(items, L"Server", CZemObject::CReasonCorrupt::Duplicate)};
}

} // namespace

void CLoadZemConfigurationActivity::WriteSessionActionCorrupt(SmartPtr<qe::IServiceProvider> const& provider,
                                                              Rix::ObjectList const& serversBefore,
                                                              Rix::ObjectList const& agentsBefore)
{
    SmartPtr<Halcyra::IServerInfoService> const info(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    ITrackingService::CSessionInfo const session{info->GetSelfSessionId()};
    if (session.sessionId.empty()) {
        // Owed to the first load after the own session opens.
        info->SetCorruptJournalPending(true);
        return;
    }

    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    ObjectFilter const corruptOwn(ObjectFilter::Corrupted, ObjectFilter::Own);
    Rix::ObjectList const serversAfter = Select(rix, Rix::MakeObjectClass(L"Server"), corruptOwn);
    Rix::ObjectList const agentsAfter = Select(rix, Rix::MakeObjectClass(L"Service"), corruptOwn);
    if (info->IsCorruptJournalPending() && serversAfter.empty() && agentsAfter.empty()) {
        info->SetCorruptJournalPending(false);
        return;
    }

    CorruptItems before;
    AddItems(before, serversBefore);
    AddItems(before, agentsBefore);
    CorruptItems after;
    AddItems(after, serversAfter);
    AddItems(after, agentsAfter);
    // Whatever is in both sets stays corrupt and is not journaled.
    CorruptItems const added = Without(after, before);
    CorruptItems const gone = Without(before, after);

    if (!added.empty())
        CActivityHelper::WriteSessionAction(provider, session, ObjectsBecameCorrupt, ObjectsBecameCorrupt, 1,
                                            CorruptParameters(added));
    if (!gone.empty())
        CActivityHelper::WriteSessionAction(provider, session, ObjectsNoLongerCorrupt, ObjectsNoLongerCorrupt, 0,
                                            CorruptParameters(gone));
    info->SetCorruptJournalPending(false);
}

CLoadZemConfigurationActivity::DeletedActiveKeyInfo CLoadZemConfigurationActivity::GetDeletedActiveKeyInfo(
    Rix::ObjectList const& keys)
{
    for (SmartPtr<Rix::CRixObject> const& object : keys) {
        SmartPtr<CryptoKey> const key(object);
        if (key->GetStatus() == CryptoKey::Active)
            return {key->GetKey().GetInstanceID(), key->GetComment()};
    }
    return {};
}

void CLoadZemConfigurationActivity::WriteSessionActionCryptokeys(
    SmartPtr<qe::IServiceProvider> const& provider, DeletedActiveKeyInfo const& deleted,
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& newKeys)
{
    SmartPtr<CryptoKey> const active = CActivityHelper::GetDomainCryptoKey(provider);
    if (!active) {
        // A domain can be without an active key for a while (its first key
        // not yet made active, or the active one just deleted). Raising here
        // would end every load before the own server is brought up to date,
        // so the journal of the keys is left out and the load goes on.
        SmartPtr<qe::ITraceService> const trace(provider->Get(typeid(qe::ITraceService)));
        if (trace)
            trace->WriteTrace(qe::ITraceService::Warning,
                              L"[VelixServer::CLoadZemConfigurationActivity::WriteSessionActionCryptokeys] %s "
                              L"The crypto keys are not journaled.",
                              msg::MessageText(msg::NoActiveCryptoKey).c_str());
        return;
    }
    std::wstring const activeId = active->GetKey().GetInstanceID();
    std::wstring const activeComment = active->GetComment();
    std::wstring const archive = CActivityHelper::SerializeRecordSet(CActivityHelper::GetArchiveKeys(provider));

    SmartPtr<Halcyra::IServerInfoService> const info(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    ITrackingService::CSessionInfo const session{info->GetSelfSessionId()};
    if (!newKeys.empty())
        CActivityHelper::WriteSessionAction(provider, session, CryptoKeysDelivered, CryptoKeysDelivered, 0,
                                            {activeId, activeComment, archive});
    if (!deleted.m_id.empty())
        CActivityHelper::WriteSessionAction(provider, session, ActiveCryptoKeyDeleted, ActiveCryptoKeyDeleted, 0,
                                            {deleted.m_id, deleted.m_comment, activeId, activeComment, archive});
}

} // namespace VelixServer
