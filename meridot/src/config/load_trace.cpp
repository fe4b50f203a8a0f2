// What a configuration load writes about what it read: the store's lists in
// the trace, and the names of the objects each kind lost and gained in the
// load's changed-object text.

#include <memory>
#include <string>
#include <vector>

#include "halcyra/server_info_service.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "platform/format.h"
#include "qe/messages.h"
#include "qe/trace_service.h"
#include "rixserver/ad_object.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_object.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

wchar_t const kHidden[] = L"*****";

std::wstring ModelName(SmartPtr<Rix::CRixObject> const& object)
{
    if (SmartPtr<CZemObject> const machine = smart_cast<CZemObject>(object))
        return machine->GetHostName();
    if (SmartPtr<CSecurityDomain> const domain = smart_cast<CSecurityDomain>(object))
        return domain->GetName();
    if (SmartPtr<CAdObject> const container = smart_cast<CAdObject>(object))
        return container->GetName();
    return object->GetKey().GetInstanceID();
}

std::wstring RecordName(Yarrick2::CDomainInfo const& record) { return record.displayName; }
std::wstring RecordName(Yarrick2::CServerInfo const& record) { return record.hostName; }
std::wstring RecordName(Yarrick2::CContainerInfo const& record) { return record.name; }

// The names joined by ", ", or "0" for none.
template <class Items, class Name>
std::wstring Names(Items const& items, Name name)
{
    std::wstring text;
    for (auto const& item : items) {
        if (!text.empty())
            text += L", ";
        text += name(item);
    }
    return text.empty() && items.empty() ? std::wstring(L"0") : text;
}

template <class Record>
bool Describe(Rix::ObjectList const& deleted, std::vector<Record> const& created, std::wstring const& kind,
              std::wstring& text)
{
    std::wstring const gone = Names(deleted, ModelName);
    text += platform::FormatW(LoadResourceString(msg::ObjectsDeleted).c_str(), kind.c_str(), gone.c_str());
    std::wstring const come = Names(created, [](Record const& record) { return RecordName(record); });
    text += platform::FormatW(LoadResourceString(msg::ObjectsCreated).c_str(), kind.c_str(), come.c_str());
    return deleted.empty() && created.empty();
}

} // namespace

bool CLoadZemConfigurationActivity::DescribeChanges(Rix::ObjectList const& deleted,
                                                    std::vector<Yarrick2::CDomainInfo> const& created,
                                                    std::wstring const& kind, std::wstring& text)
{
    return Describe(deleted, created, kind, text);
}

bool CLoadZemConfigurationActivity::DescribeChanges(Rix::ObjectList const& deleted,
                                                    std::vector<Yarrick2::CServerInfo> const& created,
                                                    std::wstring const& kind, std::wstring& text)
{
    return Describe(deleted, created, kind, text);
}

bool CLoadZemConfigurationActivity::DescribeChanges(Rix::ObjectList const& deleted,
                                                    std::vector<Yarrick2::CContainerInfo> const& created,
                                                    std::wstring const& kind, std::wstring& text)
{
    return Describe(deleted, created, kind, text);
}

void CLoadZemConfigurationActivity::TraceHierarchy(SmartPtr<qe::IServiceProvider> const& provider,
                                                   std::vector<Yarrick2::CDomainInfo> const& domains,
                                                   std::vector<Yarrick2::CServerInfo> const& servers,
                                                   std::vector<Yarrick2::CServerInfo> const& lostServers,
                                                   std::vector<Yarrick2::CServiceInfo> const& agents,
                                                   std::vector<Yarrick2::CServiceInfo> const& lostAgents,
                                                   std::vector<Yarrick2::CContainerInfo> const& containers,
                                                   std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& keys)
{
    SmartPtr<qe::ITraceService> const trace(CActivityHelper::GetService(provider, typeid(qe::ITraceService)));
    qe::CTraceScope const scope(trace, L"[VelixServer::CLoadZemConfigurationActivity::TraceHierarchy] ");
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    bool const hide = server->GetSystemSetting().IsHidingConfigurationNames();
    auto const shown = [hide](std::wstring const& name) { return hide ? std::wstring(kHidden) : name; };
    auto const line = [&trace](wchar_t const* format, auto const&... values) {
        trace->WriteTrace(qe::ITraceService::Information, format, values.c_str()...);
    };

    trace->WriteTrace(qe::ITraceService::Information, L"Domains list\n");
    for (Yarrick2::CDomainInfo const& d : domains)
        line(L"Domain name:%s, description:%s, id:%s, parent domain id:%s\n", shown(d.displayName), d.description,
             d.id, d.parentId.toString());
    auto const machines = [&](wchar_t const* heading, wchar_t const* format,
                              std::vector<Yarrick2::CServerInfo> const& records) {
        trace->WriteTrace(qe::ITraceService::Information, heading);
        for (Yarrick2::CServerInfo const& r : records)
            line(format, shown(r.hostName), r.id, r.parentId.toString());
    };
    machines(L"Servers list\n", L"Server name:%s, sid:%s, parent sid:%s \n", servers);
    machines(L"Lost servers list\n", L"Server name:%s, sid:%s, parent sid:%s \n", lostServers);
    machines(L"Services list\n", L"Service name:%s, sid:%s, parent sid:%s\n", agents);
    machines(L"Lost services list\n", L"Service name:%s, sid:%s, parent sid:%s\n", lostAgents);

    trace->WriteTrace(qe::ITraceService::Information, L"Ad Container list\n");
    for (Yarrick2::CContainerInfo const& c : containers) {
        std::wstring const path = shown(c.adPath);
        trace->WriteTrace(qe::ITraceService::Information,
                          L"container: %s, id: %s, type:%d\n, parent Id:%s, parent type:%d\n", path.c_str(),
                          c.id.id.c_str(), static_cast<int>(c.id.kind), c.parentId.id.c_str(),
                          static_cast<int>(c.parentId.kind));
    }

    trace->WriteTrace(qe::ITraceService::Information, L"Cryptokeys list\n");
    if (keys.empty())
        return;
    // Without an active key named by the store every key is an archive one.
    SmartPtr<IYarrickService> const store(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    std::wstring const active = store->GetStore()->GetKeySettings().GetActiveKey();
    for (std::unique_ptr<Yarrick2::ICryptoKey> const& key : keys) {
        std::wstring const id = key->GetId();
        line(L"Key id: %s, key's status: %s\n", id,
             std::wstring(!active.empty() && id == active ? L"Active" : L"Archive"));
        Yarrick2::ByteVector const publicKey = key->GetInfo().publicCryptoKey;
        trace->Dump(qe::ITraceService::Information, L"Open key data: ", publicKey.data(),
                    static_cast<ULONG>(publicKey.size()));
    }
}

} // namespace VelixServer
