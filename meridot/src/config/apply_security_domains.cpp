// The parts of a configuration change that carry credentials or switch the
// firewall product: the Windows trust mode of this server's security domain
// (with the product's own administrator when Windows accounts are switched
// off), and a server's mail settings prepared for the store.
//
// Nothing here traces a credential: the administrator's password stays in
// its secure buffer, and the mail credentials are only ever handled
// encrypted, under the console session's key as they come and under this
// server's own key as they are stored.

#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/config/apply_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "platform/secure_zero.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/message.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/penlark_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

char const kSaveDomains[] = "VelixServer::CApplyZemConfigurationActivity::SaveChangedSecurityDomains";
char const kCreateAdmin[] = "VelixServer::CApplyZemConfigurationActivity::CreatePenlarkAdmin";
char const kSelfFilter[] = "VelixServer::CApplyZemConfigurationActivity::ParseSelfUAMailFilter";

[[noreturn]] void ApplySecurityDomainsRefuse(unsigned textId, char const* function)
{
    qe::Guard::ThrowInvalidOperationException(LoadResourceString(textId), QE_THROW_PLACE(function));
}

std::wstring ApplySecurityDomainsText(xml::pnode const& node) { return node.get_text().wstr(); }

// Decrypted bytes, zeroed when they go out of scope on every path.
struct WipedBytes {
    std::vector<unsigned char> bytes;
    WipedBytes(std::vector<unsigned char> plain) : bytes(std::move(plain)) {}
    WipedBytes(WipedBytes const&) = delete;
    WipedBytes& operator=(WipedBytes const&) = delete;
    ~WipedBytes()
    {
        if (!bytes.empty())
            SecureZeroMemory(bytes.data(), bytes.size());
    }
};

// The request of the activity that runs: the mail-filter steps are static and
// are handed the activity's execution context as their provider.
SmartPtr<IMessage> RequestOf(SmartPtr<qe::IServiceProvider> const& provider, char const* function)
{
    auto const* context = dynamic_cast<Velix::CActivityExecutionContext const*>(provider.get());
    SmartPtr<Velix::CActivity> const activity = context ? context->GetActivity() : SmartPtr<Velix::CActivity>();
    SmartPtr<Velix::CDependencyProperty> const property =
        activity ? activity->GetPropertyByName(L"Message") : SmartPtr<Velix::CDependencyProperty>();
    SmartPtr<IMessage> const message =
        property ? value_cast<SmartPtr<IMessage>>(activity->GetValue(property)) : SmartPtr<IMessage>();
    if (!message)
        qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(function));
    return message;
}

// The base64 text of the bytes sealed with this server's key.
std::wstring Sealed(std::vector<unsigned char> const& sealed) { return as_wstring(qe::base64::Encode(sealed)); }

void SetAttribute(xml::pnode node, wchar_t const* name, std::wstring const& value)
{
    node << xml::attribute(name) << value;
}

} // namespace

void CApplyZemConfigurationActivity::SaveChangedSecurityDomains(SmartPtr<qe::IServiceProvider> const& provider,
                                                                SmartPtr<qe::ITraceService> const& trace,
                                                                xml::pnodelist const& domains,
                                                                xml::pnode const& adminInfo, bool ignoreErrors)
{
    ko::CoInitializeEx const com;
    CActivityHelper::GetService(provider, typeid(IRixService));
    SmartPtr<Tiberan::IPenlarkService> const penlark(
        CActivityHelper::GetService(provider, typeid(Tiberan::IPenlarkService)));
    SmartPtr<CSecurityDomain> const own = CActivityHelper::GetSelfDomain(provider);
    std::wstring const ownId = own->GetKey().GetInstanceID();

    xml::pnodelist list = domains;
    list.reset();
    try {
        for (xml::pnode domain = list.nextnode(); domain.valid(); domain = list.nextnode()) {
            std::wstring const id = ApplySecurityDomainsText(domain.get_checked_attribute(L"id"));
            if (id != ownId)
                ApplySecurityDomainsRefuse(msg::SecurityDomainNotOwn, kSaveDomains);
            CSecurityDomain::CWindowsTrustMode const mode(ApplySecurityDomainsText(domain.get_checked_attribute(L"windowsTrustMode")));
            CSecurityDomain::CWindowsTrustMode const current = own->GetWindowsTrustMode();
            if (mode == current)
                continue;
            if (trace)
                trace->WriteTrace(qe::ITraceService::Information,
                                  L"[VelixServer::CApplyZemConfigurationActivity::SaveChangedSecurityDomains] "
                                  L"Changing domain's WindowsTrustMode from %s to %s, id %s\n",
                                  current.GetName().c_str(), mode.GetName().c_str(), id.c_str());
            if (mode.GetValue() == CSecurityDomain::CWindowsTrustMode::AllowUserSync) {
                penlark->AllowUserSync(true);
            } else if (mode.GetValue() == CSecurityDomain::CWindowsTrustMode::Disabled) {
                // Without Windows accounts the product needs an administrator
                // of its own before the switch, or nobody could manage it.
                CreatePenlarkAdmin(adminInfo, provider);
                penlark->AllowUserSync(false);
            } else {
                ApplySecurityDomainsRefuse(msg::TrustModeChangeRefused, kSaveDomains);
            }
            own->SetWindowsTrustMode(mode);
        }
    } catch (EGeneric const& e) {
        if (!ignoreErrors)
            throw;
        CActivityHelper::WriteTraceEx(provider,
                                      "[VelixServer::CApplyZemConfigurationActivity::SaveChangedSecurityDomains] ", e);
    }
}

void CApplyZemConfigurationActivity::CreatePenlarkAdmin(xml::pnode const& adminInfo,
                                                        SmartPtr<qe::IServiceProvider> const& provider)
{
    if (!adminInfo.valid())
        ApplySecurityDomainsRefuse(msg::TrustModeChangeRefused, kCreateAdmin);
    SmartPtr<IMessage> const message = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
    if (!message)
        qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kCreateAdmin));
    std::wstring name;
    {
        WipedBytes const nameBytes(CActivityHelper::DecryptBlob(provider, message, adminInfo.get_checked_node(L"Name")));
        name = as_wstring(nameBytes.bytes);
    }
    qe::SecureBuf<wchar_t> const password =
        CActivityHelper::DecryptPassword(provider, message, adminInfo.get_checked_node(L"Password"));
    SmartPtr<Tiberan::IPenlarkService> const penlark(
        CActivityHelper::GetService(provider, typeid(Tiberan::IPenlarkService)));
    penlark->CreateAdministrator(name, password);
}

std::wstring CApplyZemConfigurationActivity::ParseUAMailFilter(xml::pnode const& filter,
                                                               SmartPtr<qe::IServiceProvider> const& provider,
                                                               SmartPtr<CHalcyra> const& server, bool)
{
    // Only this server can open what it encrypts under its own key: another
    // server's settings keep no credentials here.
    if (server && server.get() == CActivityHelper::GetSelfServer(provider).get())
        return ParseSelfUAMailFilter(filter, provider, server);
    return ParseStrangerUAMailFilter(filter);
}

std::wstring CApplyZemConfigurationActivity::ParseSelfUAMailFilter(xml::pnode const& filter,
                                                                   SmartPtr<qe::IServiceProvider> const& provider,
                                                                   SmartPtr<CHalcyra> const& server)
{
    xml::pnode const authenticate = filter >> xml::attribute(L"authenticate");
    if (authenticate.valid()) {
        if (!_value_t(authenticate.get_text()).as_bool())
            return filter.get_xml_text();
        xml::pnode const marker = filter >> xml::attribute(L"ec");
        if (!marker.valid() || ApplySecurityDomainsText(marker) != L"sk")
            ApplySecurityDomainsRefuse(msg::MailCredentialsNotSessionKey, kSelfFilter);
        SmartPtr<IMessage> const message = RequestOf(provider, kSelfFilter);
        SmartPtr<Tiberan::IGostCryptoService> const crypto(
            CActivityHelper::GetService(provider, typeid(Tiberan::IGostCryptoService)));

        std::vector<unsigned char> sealedUser;
        {
            WipedBytes const user(
                CActivityHelper::DecryptBlob(provider, message, filter.get_checked_attribute(L"user")));
            sealedUser = crypto->Encrypt(user.bytes);
        }

        qe::SecureBuf<wchar_t> const password =
            CActivityHelper::DecryptPassword(provider, message, filter.get_checked_attribute(L"password"));
        std::vector<unsigned char> sealedPassword;
        {
            qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
            sealedPassword = crypto->EncryptPassword(plain.Data(), plain.Length());
        }
        SetAttribute(filter, L"user", Sealed(sealedUser));
        SetAttribute(filter, L"password", Sealed(sealedPassword));
        SetAttribute(filter, L"ec", L"ck");
        return filter.get_xml_text();
    }

    // No word on authentication: the stored credentials stay as they are.
    SmartPtr<IYarrickService> const directory(CActivityHelper::GetService(provider, typeid(IYarrickService)));
    Yarrick2::CServerInfo const record =
        directory->GetStore()->GetServer(Yarrick2::CServerId(server->GetKey().GetInstanceID()));
    for (auto const& [name, value] : record.properties) {
        if (name != L"MailSettings")
            continue;
        xml::pdocument stored;
        // The parse error would quote the stored text, credentials and all.
        if (!stored.put_xml_text(value.as_wstring()) || !stored.get_root().valid())
            ApplySecurityDomainsRefuse(msg::RequestBodyNotValid, kSelfFilter);
        xml::pnode const root = stored.get_root();
        xml::pnode const storedAuthenticate = root >> xml::attribute(L"authenticate");
        if (storedAuthenticate.valid()) {
            SetAttribute(filter, L"authenticate", ApplySecurityDomainsText(storedAuthenticate));
            for (wchar_t const* attribute : {L"user", L"password", L"ec"})
                SetAttribute(filter, attribute, ApplySecurityDomainsText(root.get_checked_attribute(attribute)));
        }
        break;
    }
    return filter.get_xml_text();
}

std::wstring CApplyZemConfigurationActivity::ParseStrangerUAMailFilter(xml::pnode const& filter)
{
    xml::pnode node = filter;
    for (wchar_t const* name : {L"ec", L"user", L"password"})
        if (xml::pnode const attribute = node >> xml::attribute(name); attribute.valid())
            node.remove(attribute);
    return node.get_xml_text();
}

} // namespace VelixServer
