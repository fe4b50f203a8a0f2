// What the directory store does not hold: the own server's working
// directories and trace settings from the running server, and what the
// client registry last heard from each agent.

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "halcyra/server_info_service.h"
#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "platform/catch_all.h"
#include "qe/trace_service.h"
#include "rixserver/halcyra.h"
#include "rixserver/policy_manager.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_service.h"
#include "tiberan/trace_settings_service.h"

namespace VelixServer {

namespace {

char const kCreatePatchesInfo[] = "[VelixServer::CLoadZemConfigurationActivity::CreatePatchesInfo] ";
char const kSetClientInfo[] = "[VelixServer::CLoadZemConfigurationActivity::SetClientInfo] ";

SmartPtr<qe::ITraceService> LoadClientInfoFindTrace(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<qe::ITraceService>(provider ? provider->Get(typeid(qe::ITraceService)) : SmartPtr<qe::IService>());
}

// The client list is sorted by client id; the search compares ids alone.
struct ByClientId {
    using Entry = std::pair<IClientInfoService::CClientId, IClientInfoService::CClientInfo>;
    bool operator()(Entry const& entry, IClientInfoService::CClientId const& id) const { return entry.first < id; }
    bool operator()(IClientInfoService::CClientId const& id, Entry const& entry) const { return id < entry.first; }
};

} // namespace

void CLoadZemConfigurationActivity::SetSelfServerInfo(SmartPtr<CHalcyra> const& server,
                                                      SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<Halcyra::IServerInfoService> const info(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    if (server->GetTempDirectory().empty())
        server->SetTempDirectory(info->GetTempDirectory(), false);
    if (server->GetArchivesDirectory().empty())
        server->SetArchivesDirectory(info->GetArchiveDirectory(), false);
    if (server->GetRepositoryDirectory().empty())
        server->SetRepositoryDirectory(info->GetRepositoryDirectory(), false);

    SmartPtr<Tiberan::ITraceSettingsService> const traces(
        CActivityHelper::GetService(provider, typeid(Tiberan::ITraceSettingsService)));
    server->SetTraceSettings(traces->GetTraceSettings(), server->IsTempDirectoryRebootRequired());
}

void CLoadZemConfigurationActivity::SetClientInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<CZemService> const& agent,
                                                  IClientInfoService::TClients const& clients, bool& patchesFailed)
{
    try {
        Rix::CObjectKey const key = agent->GetKey();
        IClientInfoService::CClientId const id(key.GetObjectType().GetObjectClass().GetClassValue(),
                                               key.GetObjectType().GetTypeValue(), key.GetInstanceID());
        auto const [first, last] = std::equal_range(clients.begin(), clients.end(), id, ByClientId());
        if (first == last)
            return;
        IClientInfoService::CClientInfo const& client = first->second;

        // The object changes its product record in place under its lock: a
        // copy taken under that lock, changed and stored, leaves readers of
        // the old record undisturbed.
        SmartPtr<CZemObject::CProductInfo> product;
        {
            TLock const lock(*agent);
            SmartPtr<CZemObject::CProductInfo> const stored = agent->GetProductInfo();
            product = SmartPtr<CZemObject::CProductInfo>(stored ? new CZemObject::CProductInfo(*stored)
                                                                : new CZemObject::CProductInfo);
        }
        product->m_build = client.build;
        product->m_versionFlags = client.versionFlags;
        product->m_productFlags = client.productFlags;
        agent->SetProductInfo(product);
        agent->SetLastActivity(client.lastActivity);
        agent->SetPatchesInfo(CreatePatchesInfo(provider, client.patchesXml, patchesFailed));
        agent->SetSecuritySubsystemInfo(CreateSecuritySubsystemInfo(provider, client.subsystems), 0,
                                        CZemService::KeepMarker);
        agent->SetPolicyManager(CreatePolicyManager(provider, client.policies));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kSetClientInfo, e);
    }
    VELIX_CATCH_ALL
    {
        if (SmartPtr<qe::ITraceService> const trace = LoadClientInfoFindTrace(provider))
            trace->WriteTrace(qe::ITraceService::Exception,
                              L"[VelixServer::CLoadZemConfigurationActivity::SetClientInfo] UNHANDLED EXCEPTION!");
    }
}

SmartPtr<CZemObject::CPatchesInfo> CLoadZemConfigurationActivity::CreatePatchesInfo(
    SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& text, bool& patchesFailed)
{
    if (text.empty())
        return SmartPtr<CZemObject::CPatchesInfo>(new CZemObject::CPatchesInfo);
    try {
        // The text is the agent's: the XML layer parses it without document
        // types, entities or network access. A text that does not parse
        // leaves a document without root, on which the reader raises.
        xml::pdocument const document(text.c_str());
        return CActivityHelper::GetPatches(document.get_root());
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kCreatePatchesInfo, e);
    }
    VELIX_CATCH_ALL
    {
    }
    // Only a failure reaches this point.
    patchesFailed = true;
    if (SmartPtr<qe::ITraceService> const trace = LoadClientInfoFindTrace(provider))
        trace->WriteTrace(qe::ITraceService::Warning,
                          L"[VelixServer::CLoadZemConfigurationActivity::CreatePatchesInfo] An error occurred "
                          L"while parsing patches XML. Invalid xml:\n%s",
                          text.c_str());
    return SmartPtr<CZemObject::CPatchesInfo>(new CZemObject::CPatchesInfo);
}

SmartPtr<CSecuritySubsystemInfo> CLoadZemConfigurationActivity::CreateSecuritySubsystemInfo(
    SmartPtr<qe::IServiceProvider> const& provider, std::vector<IClientInfoService::CSubsystemInfo> const& subsystems)
{
    SmartPtr<CSecuritySubsystemInfo> const info(new CSecuritySubsystemInfo);
    for (IClientInfoService::CSubsystemInfo const& record : subsystems) {
        switch (record.kind) {
        case IClientInfoService::SecuritySubsystem:
            info->AddSubsystem(SmartPtr<CSecuritySubsystem>(new CSecuritySubsystem(record.name, record.text)));
            break;
        case IClientInfoService::Component: {
            SmartPtr<CComponent> const component(new CComponent(record.name, record.version, record.text));
            for (auto const& state : record.states)
                component->m_states[state.first] = SmartPtr<CComponent::CState>(new CComponent::CState(state));
            for (auto const& [name, value] : record.configurations)
                component->m_configurations[name] =
                    SmartPtr<CComponent::CConfiguration>(new CComponent::CConfiguration(name, value));
            info->AddComponent(component);
            break;
        }
        default:
            CActivityHelper::WriteTrace(provider, L"Unknown type [%d] of subsystem [%s]", record.kind,
                                        record.name.c_str());
            break;
        }
    }
    return info;
}

SmartPtr<CPolicyManager> CLoadZemConfigurationActivity::CreatePolicyManager(
    SmartPtr<qe::IServiceProvider> const&, std::vector<std::pair<std::wstring, std::wstring>> const& policies)
{
    SmartPtr<CPolicyManager> const manager(new CPolicyManager);
    for (auto const& [type, text] : policies)
        manager->SetPolicy(type, text, 0, CZemService::KeepMarker);
    return manager;
}

} // namespace VelixServer
