// A console's changes of the security domain's keys, element by element:
// each element is answered and journaled on its own, under the object
// model's lock; an element that fails leaves the others as they went. The
// domain's keys are written as the server writes its own directory data:
// the console proved its right by the privilege check, the key chain's
// signatures and, for removals, the domain key password.

#include <exception>
#include <random>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/crypto_key_activities.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/scoped_identity.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/server/exception_xml.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/object_filters.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/corbisk_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

char const kApplyCryptoKeyExecute[] = "[VelixServer::CApplyCryptoKeyActivity::Execute] ";
char const kApplyCryptoKeyCheckPassword[] = "[VelixServer::CApplyCryptoKeyActivity::CheckPassword] ";
char const kApplyCryptoKeyFunction[] = "VelixServer::CApplyCryptoKeyActivity::Execute";

SmartPtr<Velix::CDependencyProperty> RegisterApplyCryptoKeyProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

Rix::CObjectKey ApplyCryptoKeyModelKey(std::wstring const& id)
{
    return Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id);
}

// The password the active key is re-sealed under to prove that the given
// one opens it. The re-sealed copy is dropped, so the probe need only be
// one the tools take: a fresh one every time, never kept anywhere.
qe::SecureBuf<wchar_t> ApplyCryptoKeyProbePassword()
{
    static wchar_t const kUpper[] = L"ABCDEFGHJKLMNPQRSTUVWXYZ";
    static wchar_t const kLower[] = L"abcdefghijkmnopqrstuvwxyz";
    static wchar_t const kDigits[] = L"23456789";
    static wchar_t const kSymbols[] = L"!#$%&*+-=?@";
    std::random_device random;
    auto pick = [&](wchar_t const* set, std::size_t size) {
        return set[std::uniform_int_distribution<std::size_t>(0, size - 2)(random)];
    };
    std::wstring text;
    text += pick(kUpper, sizeof kUpper / sizeof *kUpper);
    text += pick(kLower, sizeof kLower / sizeof *kLower);
    text += pick(kDigits, sizeof kDigits / sizeof *kDigits);
    text += pick(kSymbols, sizeof kSymbols / sizeof *kSymbols);
    while (text.size() < 8)
        text += pick(kLower, sizeof kLower / sizeof *kLower);
    return qe::SecureBuf<wchar_t>(text);
}

EGeneric ApplyCryptoKeyWrappedFailure(std::exception const& e)
{
    EGeneric failure;
    failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
    failure.put_value(qe::Guard::Param_Description, _value_t(as_wstring(kApplyCryptoKeyFunction)));
    return failure;
}

[[noreturn]] void ThrowApplyCryptoKey(char const* function, std::wstring const& description)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(function), description, QE_THROW_PLACE(function));
}

} // namespace

wchar_t const* const CApplyCryptoKeyActivity::m_name = L"ApplyCryptoKeyActivity";

SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyActivity::m_dpInMessage =
    RegisterApplyCryptoKeyProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyActivity::m_dpOutMessage =
    RegisterApplyCryptoKeyProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyActivity::m_dpException =
    RegisterApplyCryptoKeyProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyActivity::m_dpSessionActionInfo =
    RegisterApplyCryptoKeyProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyActivity::m_dpTamselMessage =
    RegisterApplyCryptoKeyProperty(L"TamselMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyActivity::m_dpTamselClass =
    RegisterApplyCryptoKeyProperty(L"TamselClass");
SmartPtr<Velix::CDependencyProperty> const CApplyCryptoKeyActivity::m_dpTamselView =
    RegisterApplyCryptoKeyProperty(L"TamselView");

CApplyCryptoKeyActivity::CApplyCryptoKeyActivity() : Velix::CActivity(629)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    SetValue(m_dpOutMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpTamselMessage);
    SetValue(m_dpTamselMessage, _value_t(SmartPtr<velix::messaging::IMessage>()));
    RegisterProperty(m_dpTamselClass);
    SetValue(m_dpTamselClass, _value_t(std::wstring(L"Console")));
    RegisterProperty(m_dpTamselView);
    SetValue(m_dpTamselView, _value_t(std::wstring(L"TamselMonitoring")));
}

Velix::CActivity::EStatus CApplyCryptoKeyActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    ko::CoInitializeEx const com;
    // The run's members go when it ends, on every path: the context holds
    // the instance that holds this activity.
    struct RunMembers {
        CApplyCryptoKeyActivity& activity;
        ~RunMembers()
        {
            activity.m_context = nullptr;
            activity.m_rixService = nullptr;
            activity.m_serverObjects = nullptr;
            activity.m_request = nullptr;
        }
    } const members{*this};
    m_context = context;
    SmartPtr<qe::IServiceProvider> const provider(context);
    m_rixService = SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)));
    m_serverObjects =
        SmartPtr<IVtServerObjectsService>(CActivityHelper::GetService(provider, typeid(IVtServerObjectsService)));
    m_notifyAgents = false;

    SmartPtr<CSessionActionHolder> const holder(new CSessionActionHolder());
    xml::pdocument reply;
    xml::pnode replyRoot = reply << xml::element(L"ApplyCryptoKey.Response");
    try {
        m_request = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        std::wstring user, computer;
        GetSessionUserInfo(m_request, m_rixService, user, computer);
        xml::pdocument request;
        if (!request.put_xml_text(m_request->GetBody()) || !request.get_root().valid())
            ThrowApplyCryptoKey(kApplyCryptoKeyFunction, LoadResourceString(msg::RequestBodyNotValid));
        qe::SecureBuf<wchar_t> const password = ReadPassword(request.get_node(L"/ApplyCryptoKey/Password"));

        xml::pnode const root = request.get_node(L"/ApplyCryptoKey");
        xml::pnodelist children = root.valid() ? root.children() : xml::pnodelist();
        for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode()) {
            if (child.get_type() != xml::NODE_ELEMENT)
                continue;
            std::wstring const name = child.get_name().wstr();
            if (name == L"Password")
                continue;
            std::wstring const action = child.get_checked_attribute(L"action").get_text().wstr();
            std::wstring const id = child.get_checked_attribute(L"id").get_text().wstr();
            Shell shell(holder, name, action);
            shell.SetParameter(2, id);
            shell.SetParameter(0, user);
            shell.SetParameter(1, computer);
            xml::pnode item = replyRoot << xml::element(child.get_name());
            item << xml::attribute(L"id") << id;
            try {
                platform::ScopedServiceIdentity const identity;
                SmartPtr<Rix::IRix> const rix = m_rixService->GetRix();
                TLock const lock(*rix);
                if (name == L"CryptoKey")
                    CryptoKeyProcess(action, id, child, password, shell);
                else
                    RecoveryKeyProcess(action, id, child, password, shell);
                item << xml::attribute(L"result") << L"ok";
            } catch (EGeneric const& e) {
                shell.SetError(e);
                item << xml::attribute(L"result") << L"error";
                velix::messaging::FormatExceptionToXml(item, e);
                CActivityHelper::WriteTraceEx(provider, kApplyCryptoKeyExecute, e);
            } catch (std::exception const& e) {
                // Outside the framework's errors the request fails as a
                // whole; the element is still answered and journaled as the
                // failure it is.
                EGeneric const failure = ApplyCryptoKeyWrappedFailure(e);
                shell.SetError(failure);
                item << xml::attribute(L"result") << L"error";
                velix::messaging::FormatExceptionToXml(item, failure);
                throw;
            }
            // The agents hear of a new or removed key only once the model is
            // free again: the command service sends to them.
            if (m_notifyAgents) {
                m_notifyAgents = false;
                try {
                    NotifyChildServices();
                } catch (EGeneric const& e) {
                    CActivityHelper::WriteTraceEx(provider, "VelixServer::CApplyCryptoKeyActivity::NotifyChildServices",
                                                  e);
                }
            }
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyCryptoKeyExecute, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyCryptoKeyExecute, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(ApplyCryptoKeyWrappedFailure(e)))));
    }
    SetValue(m_dpSessionActionInfo, holder->GetValue());
    SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"ApplyCryptoKey.Response", reply)));
    return Closed;
}

qe::SecureBuf<wchar_t> CApplyCryptoKeyActivity::ReadPassword(xml::pnode const& node)
{
    if (!node.valid())
        return {};
    SmartPtr<qe::IServiceProvider> const provider(m_context);
    SmartPtr<Tiberan::IVtFdeToolsService> const tools(
        CActivityHelper::GetService(provider, typeid(Tiberan::IVtFdeToolsService)));
    auto const headers = m_request->GetHeaders();
    std::wstring sessionId = headers->GetWellKnownHeaders().GetSessionID();
    // Select, not TrySelect: a request of no session raises the model's
    // "No Object found".
    SmartPtr<CSession> const session(
        m_rixService->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    auto decode = [&](wchar_t const* name) {
        return qe::base64::Decode(as_string(node.get_checked_node(name).get_text().wstr()));
    };
    std::vector<unsigned char> const value = decode(L"Value");
    std::vector<unsigned char> const salt = decode(L"Salt");
    std::vector<unsigned char> const ephemeral = decode(L"PublicEphemeralKey");
    return tools->DecryptPassword(session->GetSessionCryptoKey(), ephemeral, qe::SecureBuf<wchar_t>(sessionId), salt,
                                  value, 0);
}

void CApplyCryptoKeyActivity::CheckPassword(qe::SecureBuf<wchar_t> const& password)
{
    SmartPtr<qe::IServiceProvider> const provider(m_context);
    SmartPtr<Tiberan::IVtFdeToolsService> const tools(
        CActivityHelper::GetService(provider, typeid(Tiberan::IVtFdeToolsService)));
    SmartPtr<CryptoKey> const active = GetActiveCryptoKey();
    if (!active)
        ThrowApplyCryptoKey("VelixServer::CApplyCryptoKeyActivity::CheckPassword",
                            LoadResourceString(msg::NoActiveCryptoKeyText));
    CryptoKey::CCryptoKey const crypto = active->GetCryptoKey();
    try {
        tools->ChangeKeyPassword({crypto.m_privateKey, crypto.m_publicKey, crypto.m_sign}, password, ApplyCryptoKeyProbePassword(),
                                 0);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kApplyCryptoKeyCheckPassword, e);
        ThrowApplyCryptoKey("VelixServer::CApplyCryptoKeyActivity::CheckPassword",
                            LoadResourceString(msg::CryptoKeyPasswordWrong));
    }
}

void CApplyCryptoKeyActivity::CryptoKeyProcess(std::wstring const& action, std::wstring const& id,
                                               xml::pnode const& node, qe::SecureBuf<wchar_t> const& password,
                                               Shell& shell)
{
    if (action == L"add") {
        if (password.IsEmpty())
            ThrowApplyCryptoKey("VelixServer::CApplyCryptoKeyActivity::CryptoKeyProcess",
                                LoadResourceString(msg::CryptoKeyPasswordMissing));
        AddCryptoKey(id, node, password, shell);
    } else if (action == L"update") {
        UpdateCryptoKey(id, node, shell);
    } else if (action == L"remove") {
        CheckPassword(password);
        RemoveCryptoKey(id, shell);
    } else {
        ThrowApplyCryptoKey("VelixServer::CApplyCryptoKeyActivity::CryptoKeyProcess",
                            FormatResourceString(msg::CryptoKeyAttributeValueUnknown, std::wstring(L"action"), action));
    }
}

SmartPtr<CryptoKey> CApplyCryptoKeyActivity::GetActiveCryptoKey()
{
    return CActivityHelper::GetDomainCryptoKey(SmartPtr<qe::IServiceProvider>(m_context));
}

SmartPtr<velix::messaging::IMessage> CApplyCryptoKeyActivity::CreateTamselMessage()
{
    ko::CoInitializeEx const com;
    xml::pdocument body;
    xml::pnode root = body << xml::element(L"ZemConfigurationChanged");
    root << xml::attribute(L"reason") << L"ApplyCryptoKeys";
    root << xml::element(L"CryptoKeys");
    return CActivityHelper::CreateMessage(SmartPtr<qe::IServiceProvider>(m_context), L"ZemConfigurationChanged", body);
}

void CApplyCryptoKeyActivity::PrepareTamselMessage(char const* where)
{
    try {
        SetValue(m_dpTamselMessage, _value_t(CreateTamselMessage()));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(SmartPtr<qe::IServiceProvider>(m_context), where, e);
    }
}

void CApplyCryptoKeyActivity::NotifyChildServices()
{
    SmartPtr<qe::IServiceProvider> const provider(m_context);
    SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(provider);
    // Only the agents registered here, intact and not known through a gateway.
    Rix::IRix::CConstPredicateHelper<ObjectFilter> const predicate{ObjectFilter(ObjectFilter::Intact, ObjectFilter::Own)};
    Rix::ObjectList const agents =
        m_rixService->GetRix()->SelectChild(self->GetKey(), Rix::MakeObjectClass(L"Service"), &predicate);
    SmartPtr<Halcyra::IServerCommandService> const commands(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerCommandService)));
    commands->NotifyChangeCryptoKey(agents);
}

void CApplyCryptoKeyActivity::UpdateCryptoKey(std::wstring const& id, xml::pnode const& node, Shell& shell)
{
    xml::pnode const commentNode = node.get_node(L"Comment");
    if (!commentNode.valid())
        ThrowApplyCryptoKey("VelixServer::CApplyCryptoKeyActivity::UpdateCryptoKey",
                            FormatResourceString(msg::ConfirmedNodeMissing, std::wstring(L"Comment")));
    std::wstring const comment = DecodeComment(commentNode.get_text().wstr());
    std::shared_ptr<Yarrick2::IVtServerObjects> const store = m_serverObjects->GetServerObjectsForKeys();
    std::unique_ptr<Yarrick2::ICryptoKey> stored;
    for (std::unique_ptr<Yarrick2::ICryptoKey>& key : CActivityHelper::GetDomainKeys(store)) {
        if (key->GetId() == id) {
            stored = std::move(key);
            break;
        }
    }
    if (!stored)
        ThrowApplyCryptoKey("VelixServer::CApplyCryptoKeyActivity::UpdateCryptoKey",
                            FormatResourceString(msg::CryptoKeyNotFound, id));
    std::wstring const old = stored->GetComment();
    stored->SetComment(comment);
    if (SmartPtr<Rix::CRixObject> const object = m_rixService->GetRix()->TrySelect(ApplyCryptoKeyModelKey(id)))
        SmartPtr<CryptoKey>(object)->SetComment(comment);
    shell.SetParameter(6, old);
    shell.SetParameter(5, comment);
    PrepareTamselMessage("VelixServer::CApplyCryptoKeyActivity::UpdateCryptoKey");
}

void CApplyCryptoKeyActivity::RemoveCryptoKey(std::wstring const& id, Shell& shell)
{
    SmartPtr<qe::IServiceProvider> const provider(m_context);
    SmartPtr<Rix::IRix> const rix = m_rixService->GetRix();
    SmartPtr<Rix::CRixObject> const object = rix->TrySelect(ApplyCryptoKeyModelKey(id));
    std::wstring const comment = object ? SmartPtr<CryptoKey>(object)->GetComment() : std::wstring();
    // The store refuses the active key and an id it does not hold.
    m_serverObjects->GetServerObjectsForKeys()->GetCryptoKeys()->RemoveKey(id);
    if (object)
        rix->Delete(object->GetKey(), nullptr);
    SmartPtr<CryptoKey> const active = CActivityHelper::GetDomainCryptoKey(provider);
    shell.SetParameter(6, comment);
    if (active) {
        shell.SetParameter(7, active->GetKey().GetInstanceID());
        shell.SetParameter(8, active->GetComment());
    }
    shell.SetParameter(4, CActivityHelper::SerializeRecordSet(CActivityHelper::GetArchiveKeys(provider)));
    PrepareTamselMessage("VelixServer::CApplyCryptoKeyActivity::RemoveCryptoKey");
    m_notifyAgents = true;
}

} // namespace VelixServer
