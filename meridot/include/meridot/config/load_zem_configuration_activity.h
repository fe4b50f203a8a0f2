#pragma once
// The configuration load: the activity that reconciles the object model
// with the directory store at start and whenever the store changes, with
// what the load keeps between its steps, and the helpers that fill the own
// server and the agents from the running server and the client registry,
// detach links to parents that exist nowhere, and journal what the load
// changed.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "drumlet/activity.h"
#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "meridot/config/parse_configuration_helper.h"
#include "platform/types.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/zem_object.h"
#include "saffen/client_info_service.h"
#include "yarrick/types.h"

class EGeneric;

namespace qe {
struct IServiceProvider;
} // namespace qe

namespace Yarrick2 {
class ICryptoKey;
class IYarrick;
} // namespace Yarrick2

namespace VelixServer {

class BadLinks;
class CHalcyra;
class CPolicyManager;
class CSecuritySubsystemInfo;
class CZemService;
struct IYarrickService;

class CLoadZemConfigurationActivity : public Velix::CActivity, public CParseConfigurationHelper {
public:
    static wchar_t const* const m_name; // "LoadZemConfigurationActivity"

    static SmartPtr<Velix::CDependencyProperty> const m_dpNeedUpdateUaStatistic;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselClass;
    // Registered as "TamselView" and "TamselConfig".
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselViewType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselConfigType;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselViewMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpTamselConfigMessage;
    static SmartPtr<Velix::CDependencyProperty> const m_dpObjectList;
    static SmartPtr<Velix::CDependencyProperty> const m_dpNeedWriteConfiguration;
    static SmartPtr<Velix::CDependencyProperty> const m_dpException;

    // The lower-cased, "/"-joined parts of a container's distinguished name
    // to its id; filled afresh by every load.
    using ContainerPathMap = std::map<std::wstring, Yarrick2::CContainerId>;

    // One reason of one corrupted object; ordered by security domain id,
    // reason code, key.
    struct CorruptItem {
        Rix::CObjectKey m_key;
        std::wstring m_securityDomainId;
        ULONG m_reason = 0;

        bool operator<(CorruptItem const& other) const
        {
            return std::tie(m_securityDomainId, m_reason, m_key) <
                   std::tie(other.m_securityDomainId, other.m_reason, other.m_key);
        }
    };
    using CorruptItems = std::set<CorruptItem>;

    // The id and comment of a deleted active crypto key; both empty when none was.
    struct DeletedActiveKeyInfo {
        std::wstring m_id;
        std::wstring m_comment;
    };

    CLoadZemConfigurationActivity();
    ~CLoadZemConfigurationActivity() override;

    EStatus Execute(SmartPtr<Velix::CActivityExecutionContext> context) override;

    // Makes the object model agree with the directory store: every kind read,
    // split and applied under the model's lock, the changes journaled and
    // this server's own object set on. Raises on failure; what was applied
    // before stays.
    void LoadRixFromStorage(SmartPtr<qe::IServiceProvider> const& provider);
    // When this server owns the federation's synchronisation, a run now;
    // failures are traced and dropped.
    void SynchronizeFederation(SmartPtr<qe::IServiceProvider> const& provider);

    // The lower-cased, "/"-joined parts of a distinguished name; empty for
    // one that does not parse.
    static std::wstring ContainerPathOf(std::wstring const& dn);
    // The container that holds the object of the LDAP path (its path without
    // its own part); the empty id when the map has none.
    Yarrick2::CContainerId FindParentContainer(std::wstring const& ldapPath) const;
    // Filled afresh from the records, the first record of a path winning; a
    // name that does not parse is left out.
    void RebuildContainerPathMap(std::vector<Yarrick2::CContainerInfo> const& containers);

    // The first child element of the name, made empty when there is none.
    static xml::pnode CreateOrGetNode(xml::pnode& parent, std::wstring const& name);

    // Appends the kind's deleted and created names (texts 206 and 207, "0"
    // for none) to the text; true when nothing of the kind changed.
    static bool DescribeChanges(Rix::ObjectList const& deleted, std::vector<Yarrick2::CDomainInfo> const& created,
                                std::wstring const& kind, std::wstring& text);
    static bool DescribeChanges(Rix::ObjectList const& deleted, std::vector<Yarrick2::CServerInfo> const& created,
                                std::wstring const& kind, std::wstring& text);
    static bool DescribeChanges(Rix::ObjectList const& deleted, std::vector<Yarrick2::CContainerInfo> const& created,
                                std::wstring const& kind, std::wstring& text);

protected:
    // The run of Execute with the context's services.
    EStatus Run(SmartPtr<qe::IServiceProvider> const& provider);
    // Holds the load's failure in "Exception" and asks for its journal entry.
    void Fail(EGeneric const& e);

    // Everything the load read from the store, before the model is touched;
    // names hidden when the server hides them.
    static void TraceHierarchy(SmartPtr<qe::IServiceProvider> const& provider,
                               std::vector<Yarrick2::CDomainInfo> const& domains,
                               std::vector<Yarrick2::CServerInfo> const& servers,
                               std::vector<Yarrick2::CServerInfo> const& lostServers,
                               std::vector<Yarrick2::CServiceInfo> const& agents,
                               std::vector<Yarrick2::CServiceInfo> const& lostAgents,
                               std::vector<Yarrick2::CContainerInfo> const& containers,
                               std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& keys);

public:

    // What the client registry last heard from the agent: product numbers,
    // last activity, patches, subsystems and policies. Failures are traced
    // and end the call; the flag is set (never cleared) when the patches
    // text did not parse.
    static void SetClientInfo(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CZemService> const& agent,
                              IClientInfoService::TClients const& clients, bool& patchesFailed);

protected:
    // The own server's empty directories and its trace settings from the
    // running server.
    static void SetSelfServerInfo(SmartPtr<CHalcyra> const& server, SmartPtr<qe::IServiceProvider> const& provider);
    static SmartPtr<CZemObject::CPatchesInfo> CreatePatchesInfo(SmartPtr<qe::IServiceProvider> const& provider,
                                                                std::wstring const& text, bool& patchesFailed);
    static SmartPtr<CSecuritySubsystemInfo> CreateSecuritySubsystemInfo(
        SmartPtr<qe::IServiceProvider> const& provider,
        std::vector<IClientInfoService::CSubsystemInfo> const& subsystems);
    static SmartPtr<CPolicyManager> CreatePolicyManager(
        SmartPtr<qe::IServiceProvider> const& provider,
        std::vector<std::pair<std::wstring, std::wstring>> const& policies);

    // Parent links of this load's records to servers that exist neither in
    // the store nor in the model are cleared and returned as bad links.
    SmartPtr<BadLinks> CleaningGhostReferences(SmartPtr<qe::IServiceProvider> const& provider,
                                               std::vector<Yarrick2::CServerInfo>& servers,
                                               std::vector<Yarrick2::CServiceInfo>& agents);

    // The journal of objects that became or stopped being corrupt, from the
    // corrupt objects of the own hierarchy before the load.
    void WriteSessionActionCorrupt(SmartPtr<qe::IServiceProvider> const& provider, Rix::ObjectList const& serversBefore,
                                   Rix::ObjectList const& agentsBefore);
    static DeletedActiveKeyInfo GetDeletedActiveKeyInfo(Rix::ObjectList const& keys);
    void WriteSessionActionCryptokeys(SmartPtr<qe::IServiceProvider> const& provider,
                                      DeletedActiveKeyInfo const& deleted,
                                      std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& newKeys);

    // Servers and agents of the store into the model
    // (load_apply_machines.cpp); the caller holds the model's lock. A key
    // taken twice marks the object duplicate instead of failing.
    void ApplyDeletedServers(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                             Rix::ObjectList const& deleted, Rix::IInsertErrorStrategy* ring);
    void ApplyCreatedServers(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                             std::vector<Yarrick2::CServerInfo> const& created, Rix::IInsertErrorStrategy* ring);
    void ApplyStableServers(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                            std::vector<Yarrick2::CServerInfo> const& stable, Rix::IInsertErrorStrategy* ring);
    void ApplyLostServers(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                          std::vector<Yarrick2::CServerInfo> const& lost);
    // The host's conditions 7 (several records) and 8 (a lost one) from
    // this server's own corruption.
    void CheckSelfServer(SmartPtr<qe::IServiceProvider> const& provider);
    void ApplyDeletedServices(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                              Rix::ObjectList const& deleted);
    void ApplyCreatedServices(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                              std::vector<Yarrick2::CServiceInfo> const& created);
    void ApplyStableServices(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                             std::vector<Yarrick2::CServiceInfo> const& stable);
    void ApplyLostServices(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                           std::vector<Yarrick2::CServiceInfo> const& lost);

    // Directory containers of the store into the model
    // (load_apply_containers.cpp); the caller holds the model's lock. A
    // stable container that moved is noted as a changed policy owner.
    void ApplyDeletedAdObjects(SmartPtr<Rix::IRix> const& model, Rix::ObjectList const& deleted);
    void ApplyCreatedAdObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                               std::vector<Yarrick2::CContainerInfo> const& created);
    void ApplyStableAdObjects(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                              std::vector<Yarrick2::CContainerInfo> const& stable);

    // Security domains and crypto keys of the store into the model
    // (load_apply_domains.cpp); the caller holds the model's lock.
    void ApplyDeletedDomains(SmartPtr<Rix::IRix> const& model, Rix::ObjectList const& deleted);
    void ApplyCreatedDomains(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                             std::vector<Yarrick2::CDomainInfo> const& created, std::wstring const& forestAdminsSid,
                             std::wstring const& forestAdminsName, SmartPtr<IYarrickService> const& store);
    void ApplyStableDomains(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<IYarrickService> const& store,
                            SmartPtr<Rix::IRix> const& model, std::vector<Yarrick2::CDomainInfo> const& stable);
    void ApplyDeletedCryptokeys(SmartPtr<Rix::IRix> const& model, Rix::ObjectList const& deleted);
    void ApplyCreatedCryptokeys(SmartPtr<qe::IServiceProvider> const& provider,
                                std::shared_ptr<Yarrick2::IYarrick> const& store, SmartPtr<Rix::IRix> const& model,
                                std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& created);
    void ApplyStableCryptokeys(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& model,
                               std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& stable);
    // "domain\account" of the SID, empty for an empty SID. A SID the system
    // cannot resolve gives the empty text and a warning: one unknown group
    // must not stop every load.
    static std::wstring AccountNameOf(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sid);

    ContainerPathMap m_containerPathMap;
    // An agent was created under or moved to this server.
    bool m_uaStatisticsChanged = false;
    bool m_hierarchyChanged = false;
    bool m_cryptoKeysChanged = false;
    // Set at the end of every completed load.
    bool m_propertiesLoaded = false;
};

} // namespace VelixServer
