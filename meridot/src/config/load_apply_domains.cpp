// The configuration load's apply steps for security domains and the domain
// crypto keys: what the store holds goes into the model, the own domain
// with its trust mode and schema master, the store's active key promoted.

#include <memory>
#include <string>
#include <vector>

#include "halcyra/server_services.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "qe/sid.h"
#include "qe/trace_service.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/security_domain.h"
#include "saffen/yarrick_service.h"
#include "tiberan/penlark_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

Rix::CObjectKey LoadApplyDomainsDomainKey(std::wstring const& id) { return Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", id); }
Rix::CObjectKey CryptoKeyKey(std::wstring const& id) { return Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id); }

Rix::CObjectKey ParentDomainKey(Yarrick2::CDomainInfo const& record)
{
    return record.parentId.IsEmpty() ? Rix::g_NullKey : LoadApplyDomainsDomainKey(record.parentId.toString());
}

wchar_t const* OriginalType(std::uint32_t kind)
{
    switch (kind) {
    case 1: return L"Domain";
    case 2: return L"OU";
    default: return L"Unknown";
    }
}

// The store's creation time counts 100 ns since 1601; 0 is no time.
_time_t KeyDate(long long fileTime)
{
    constexpr long long kSecondsFrom1601To1970 = 11644473600LL;
    return fileTime == 0 ? _time_t(0LL) : _time_t(fileTime / 10000000LL - kSecondsFrom1601To1970);
}

template <class T>
SmartPtr<T> SelectAs(SmartPtr<Rix::IRix> const& model, Rix::CObjectKey const& key)
{
    // "No Object found" when it is missing, the bad-cast error for another kind.
    SmartPtr<T> const object(model->Select(key));
    return object;
}

} // namespace

std::wstring CLoadZemConfigurationActivity::AccountNameOf(SmartPtr<qe::IServiceProvider> const& provider,
                                                          std::wstring const& sid)
{
    if (sid.empty())
        return {};
    try {
        std::wstring account, domain;
        qe::CSid(sid).GetNames(account, domain);
        return domain + L"\\" + account;
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CLoadZemConfigurationActivity::AccountNameOf] ", e);
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CLoadZemConfigurationActivity::AccountNameOf] The group %s "
                                    L"could not be resolved; its name stays empty.",
                                    sid.c_str());
        return {};
    }
}

void CLoadZemConfigurationActivity::ApplyDeletedDomains(SmartPtr<Rix::IRix> const& model,
                                                        Rix::ObjectList const& deleted)
{
    for (SmartPtr<Rix::CRixObject> const& object : deleted)
        model->Delete(object->GetKey(), nullptr);
}

void CLoadZemConfigurationActivity::ApplyCreatedDomains(SmartPtr<qe::IServiceProvider> const& provider,
                                                        SmartPtr<Rix::IRix> const& model,
                                                        std::vector<Yarrick2::CDomainInfo> const& created,
                                                        std::wstring const& forestAdminsSid,
                                                        std::wstring const& forestAdminsName,
                                                        SmartPtr<IYarrickService> const& store)
{
    std::shared_ptr<Yarrick2::IYarrick> const directory = store->GetStore();
    std::wstring const ownDomain = directory->GetSelfDomainId(1).toString();
    for (Yarrick2::CDomainInfo const& record : created) {
        SmartPtr<CSecurityDomain> const domain(new CSecurityDomain(ParentDomainKey(record), LoadApplyDomainsDomainKey(record.id)));
        domain->SetAdProjection(record.adProjection);
        domain->SetName(record.name);
        domain->SetLDAPPath(record.ldapPath);
        domain->SetDescription(record.description);
        domain->SetAdmins(record.adminsSid);
        domain->SetAdminsName(AccountNameOf(provider, record.adminsSid));
        domain->SetForestAdmins(forestAdminsSid);
        domain->SetForestAdminsName(forestAdminsName);
        domain->SetOriginalName(record.name);
        domain->SetForestId(record.forestId);
        domain->SetADContainer(FindParentContainer(record.ldapPath).id);
        domain->SetOriginalType(OriginalType(record.kind));
        if (record.id == ownDomain) {
            SmartPtr<Tiberan::IPenlarkService> const penlark(
                provider->Get(typeid(Tiberan::IPenlarkService)));
            if (penlark) {
                domain->SetWindowsTrustMode(CSecurityDomain::CWindowsTrustMode(
                    penlark->IsUserSyncAllowed() ? L"allowUserSync" : L"disabled"));
            } else {
                CActivityHelper::WriteTrace(provider,
                                            L"[VelixServer::CLoadZemConfigurationActivity::ApplyCreatedDomains] No "
                                            L"firewall product service: the trust mode of domain %s stays unknown.",
                                            record.id.c_str());
            }
            domain->SetSchemaMaster(directory->GetSchemaMaster().first);
        }
        SmartPtr<Rix::CRixObject> node(domain);
        model->Insert(node);
    }
}

void CLoadZemConfigurationActivity::ApplyStableDomains(SmartPtr<qe::IServiceProvider> const& provider,
                                                       SmartPtr<IYarrickService> const& store,
                                                       SmartPtr<Rix::IRix> const& model,
                                                       std::vector<Yarrick2::CDomainInfo> const& stable)
{
    std::shared_ptr<Yarrick2::IYarrick> const directory = store->GetStore();
    std::wstring const ownDomain = directory->GetSelfDomainId(1).toString();
    for (Yarrick2::CDomainInfo const& record : stable) {
        SmartPtr<CSecurityDomain> const domain = SelectAs<CSecurityDomain>(model, LoadApplyDomainsDomainKey(record.id));
        Rix::CObjectKey const parent = ParentDomainKey(record);
        if (domain->GetParentKey() != parent)
            domain->SetParentKey(parent);
        std::wstring const container = FindParentContainer(record.ldapPath).id;
        if (domain->GetADContainer() != container)
            domain->SetADContainer(container);
        if (domain->GetAdmins() != record.adminsSid) {
            domain->SetAdmins(record.adminsSid);
            domain->SetAdminsName(AccountNameOf(provider, record.adminsSid));
        }
        if (record.id == ownDomain) {
            std::wstring const schemaMaster = directory->GetSchemaMaster().first;
            if (domain->GetSchemaMaster() != schemaMaster) {
                domain->SetSchemaMaster(schemaMaster);
                m_hierarchyChanged = true;
            }
        }
        domain->SetForestId(record.forestId);
    }
}

void CLoadZemConfigurationActivity::ApplyDeletedCryptokeys(SmartPtr<Rix::IRix> const& model,
                                                           Rix::ObjectList const& deleted)
{
    for (SmartPtr<Rix::CRixObject> const& object : deleted)
        model->Delete(object->GetKey(), nullptr);
}

void CLoadZemConfigurationActivity::ApplyCreatedCryptokeys(
    SmartPtr<qe::IServiceProvider> const& provider, std::shared_ptr<Yarrick2::IYarrick> const& store,
    SmartPtr<Rix::IRix> const& model, std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& created)
{
    if (created.empty())
        return;
    std::wstring const activeId = store->GetKeySettings().GetActiveKeyInfo().id;
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    Rix::CObjectKey const parent = LoadApplyDomainsDomainKey(self->GetSecurityDomainId());
    for (std::unique_ptr<Yarrick2::ICryptoKey> const& stored : created) {
        std::wstring const id = stored->GetId();
        SmartPtr<CryptoKey> const key(new CryptoKey(parent, CryptoKeyKey(id)));
        if (!activeId.empty() && id == activeId) {
            key->SetStatus(CryptoKey::Active);
            // The key it replaces is an archive one from now on.
            if (SmartPtr<CryptoKey> const previous = CActivityHelper::GetDomainCryptoKey(provider))
                previous->SetStatus(CryptoKey::Archive);
        } else {
            key->SetStatus(CryptoKey::Archive);
        }
        Yarrick2::CCryptoKeyRecord const data = stored->GetKeyData();
        key->SetDate(KeyDate(data.date));
        key->SetPublicCryptoKey(data.publicCryptoKey);
        key->SetPrivateCryptoKey(data.privateCryptoKey);
        key->SetPckSign(data.pckSign);
        key->SetPublicSignatureKey(data.publicSignatureKey);
        key->SetPrivateSignatureKey(data.privateSignatureKey);
        key->SetPskSign(data.pskSign);
        std::wstring const previousId = stored->GetPreviousId();
        key->SetPrevious(previousId.empty() ? Rix::g_NullKey : CryptoKeyKey(previousId));
        key->SetComment(stored->GetComment());
        SmartPtr<Rix::CRixObject> node(key);
        model->Insert(node);
    }

    // The own agents learn the new public keys, once per load.
    ObjectFilter const filter(ObjectFilter::Intact, ObjectFilter::Own);
    Rix::IRix::CConstPredicateHelper<ObjectFilter> const predicate(filter);
    Rix::ObjectList const agents = model->SelectChild(self->GetKey(), Rix::MakeObjectClass(L"Service"), &predicate);
    SmartPtr<Halcyra::IServerCommandService> const commands(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerCommandService)));
    commands->NotifyChangeCryptoKey(agents);
}

void CLoadZemConfigurationActivity::ApplyStableCryptokeys(
    SmartPtr<qe::IServiceProvider> const&, SmartPtr<Rix::IRix> const& model,
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> const& stable)
{
    for (std::unique_ptr<Yarrick2::ICryptoKey> const& stored : stable) {
        SmartPtr<CryptoKey> const key = SelectAs<CryptoKey>(model, CryptoKeyKey(stored->GetId()));
        std::wstring const comment = stored->GetComment();
        if (key->GetComment() != comment) {
            key->SetComment(comment);
            m_cryptoKeysChanged = true;
        }
    }
}

} // namespace VelixServer
