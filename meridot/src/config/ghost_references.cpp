// Parent links of this load's server and agent records to servers that
// exist neither among the stored servers nor in the object model: cleared
// before the records are applied, and kept as bad links so that the load
// can restore them once the parent turns up.

#include <set>
#include <string>
#include <vector>

#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "qe/trace_service.h"
#include "rix/rix.h"
#include "rixserver/federation.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

Rix::CObjectKey GhostReferencesServerKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Server", L"Vantorel", id); }
Rix::CObjectKey GhostReferencesAgentKey(std::wstring const& id) { return Rix::MakeObjectKey(L"Service", L"Vantorel", id); }

// Clears the parent link of each record whose parent is neither a stored
// server nor in the model, with one warning line and one bad link each.
template <class Records, class MakeChildKey>
void CleanRecords(Records& records, std::set<std::wstring> const& storedServers, SmartPtr<Rix::IRix> const& rix,
                  SmartPtr<qe::ITraceService> const& trace, wchar_t const* format, MakeChildKey const& childKey,
                  BadLinks& links)
{
    for (auto& record : records) {
        std::wstring const parent = record.parentId.toString();
        if (parent.empty() || storedServers.count(parent) != 0)
            continue;
        Rix::CObjectKey const parentKey = GhostReferencesServerKey(parent);
        if (rix->TrySelect(parentKey))
            continue;
        if (trace)
            trace->WriteTrace(qe::ITraceService::Warning, format, record.id.c_str(), parent.c_str());
        links.Add(parentKey, childKey(record.id));
        record.parentId = Yarrick2::CServerId();
    }
}

} // namespace

SmartPtr<BadLinks> CLoadZemConfigurationActivity::CleaningGhostReferences(
    SmartPtr<qe::IServiceProvider> const& provider, std::vector<Yarrick2::CServerInfo>& servers,
    std::vector<Yarrick2::CServiceInfo>& agents)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    SmartPtr<qe::ITraceService> const trace(provider->Get(typeid(qe::ITraceService)));

    std::set<std::wstring> storedServers;
    for (Yarrick2::CServerInfo const& server : servers)
        if (!server.id.empty())
            storedServers.insert(server.id);

    SmartPtr<BadLinks> const links(new BadLinks);
    CleanRecords(servers, storedServers, rix, trace,
                 L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor server [%s] main parent "
                 L"server [%s] was selected. Link in Rix nulled",
                 GhostReferencesServerKey, *links);
    CleanRecords(agents, storedServers, rix, trace,
                 L"VelixServer::CLoadZemConfigurationActivity::CleaningGhostReferencesFor agent [%s] main parent "
                 L"server [%s] was selected. Link in Rix nulled",
                 GhostReferencesAgentKey, *links);
    return links;
}

} // namespace VelixServer
