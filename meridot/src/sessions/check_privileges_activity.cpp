#include "meridot/check_privileges_activity.h"

#include "commands/request_commands.h"
#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/data_streams.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "self_defence.h"

namespace VelixServer {

namespace {

char const kCheckPrivilegesExecute[] = "VelixServer::CCheckPrivilegesActivity::Execute";

SmartPtr<Velix::CDependencyProperty> RegisterCheckPrivilegesProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

[[noreturn]] void CheckPrivilegesRefuse() { qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE(kCheckPrivilegesExecute)); }

void Require(ULONG mask, ULONG bits)
{
    if ((mask & bits) != bits)
        CheckPrivilegesRefuse();
}

xml::pdocument CheckPrivilegesParseBody(SmartPtr<velix::messaging::IMessage> const& message, char const* function)
{
    xml::pdocument document;
    if (!document.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid),
                                                  QE_THROW_PLACE(function));
    return document;
}

bool OneOf(std::wstring const& value, std::initializer_list<wchar_t const*> names)
{
    for (wchar_t const* name : names)
        if (value == name)
            return true;
    return false;
}

// The session must belong to the client that sent the request, and a request
// that came with a caller token must come from the session's user.
void CheckSender(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<Rix::IRix> const& rix,
                 CSession const& session, SmartPtr<velix::messaging::IMessage> const& message)
{
    auto const headers = message->GetHeaders();
    SmartPtr<velix::network::CEndpointAddress> const from = headers->GetWellKnownHeaders().GetFrom();
    auto const& component = from->GetComponent();
    Rix::CObjectKey const sender = Rix::MakeObjectKey(component.GetClass(), component.GetType(), component.GetID());
    Rix::CObjectKey const parent = session.GetParentKey();

    bool owned = parent == sender;
    if (!owned) {
        // A console's session hangs under the console object made for it.
        SmartPtr<Rix::CRixObject> const object = rix->TrySelect(parent);
        if (auto const* console = dynamic_cast<CTamsel const*>(object.get()))
            owned = parent.GetObjectType() == sender.GetObjectType() &&
                    console->GetConsoleId() == sender.GetInstanceID();
    }
    if (!owned && parent.GetObjectType() == Rix::MakeObjectType(L"Server", L"Vantorel") &&
        sender.GetObjectType() == parent.GetObjectType()) {
        // This server's own session with its parent: what comes in it comes
        // from the parent server over the connection this server opened.
        owned = parent == CActivityHelper::GetSelfServerKey(provider);
    }
    if (!owned)
        CheckPrivilegesRefuse();

    using velix::messaging::HeaderKey;
    if (auto const header = headers->FindHeader(HeaderKey(L"vq:UserToken", velix::messaging::EnvelopeNamespace))) {
        auto const* token =
            dynamic_cast<qe::CHandleSmartPtr const*>(ko::detail::value_const_object(header->GetValue()).get());
        if (token && token->GetHandle()) {
            std::wstring name, sid;
            CActivityHelper::GetUserInfoFromToken(token->GetHandle(), name, sid);
            if (sid != session.GetUserSid())
                CheckPrivilegesRefuse();
        }
    }
}

} // namespace

wchar_t const* const CCheckPrivilegesActivity::m_name = L"CheckPrivilegesActivity";

SmartPtr<Velix::CDependencyProperty> const CCheckPrivilegesActivity::m_dpAction = RegisterCheckPrivilegesProperty(L"Action");
SmartPtr<Velix::CDependencyProperty> const CCheckPrivilegesActivity::m_dpSessionId = RegisterCheckPrivilegesProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CCheckPrivilegesActivity::m_dpMessage = RegisterCheckPrivilegesProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCheckPrivilegesActivity::m_dpException = RegisterCheckPrivilegesProperty(L"Exception");

CCheckPrivilegesActivity::CCheckPrivilegesActivity() : Velix::CActivity(33)
{
    RegisterProperty(m_dpAction);
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CCheckPrivilegesActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        Check(provider);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCheckPrivilegesActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

void CCheckPrivilegesActivity::Check(SmartPtr<qe::IServiceProvider> const& provider)
{
    std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
    Rix::CObjectKey const sessionKey = Rix::MakeObjectKey(L"Session", L"Logic", sessionId);
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    SmartPtr<Rix::IRix> const rix = model->GetRix();
    SmartPtr<CSession> const session(rix->Select(sessionKey));
    CheckSender(provider, rix, *session, value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage)));
    ULONG const mask = session->GetAccessMask();

    std::wstring const action = static_cast<std::wstring>(GetValue(m_dpAction));
    if (OneOf(action, {L"CreateArchive", L"RestoreArchive", L"GetArchivesInfo"})) {
        Require(mask, 0x2);
    } else if (OneOf(action, {L"BuildReport", L"AbortReport"})) {
        Require(mask, 0x1);
    } else if (action == L"ConfirmUAEvents") {
        Require(mask, 0x10);
    } else if (action == L"CollectEventLog") {
        Require(mask, 0x40);
    } else if (action == L"InvokeCommand") {
        auto const [command, readOnly] = GetInvokeCommandInfo();
        if (OneOf(command, {L"Lock", L"Unlock", L"Restart", L"Shutdown", L"GpUpdate", L"FunctionRecheck",
                            L"ApplyProperties", L"ApplyHWChangeConfiguration", L"SecuritySubsystem",
                            L"InvokeComponentCommand", L"TerminateSession"})) {
            Require(mask, readOnly ? 0x1 : 0x4);
        } else if (command == L"Policies") {
            Require(mask, 0x20);
            if ((mask & 0x1000) == 0 && SelfDefencePolicyChanged(provider))
                CheckPrivilegesRefuse();
        } else {
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::InvokeCommandUnknown),
                                                      QE_THROW_PLACE(kCheckPrivilegesExecute));
        }
    } else if (action == L"SoftwarePassport") {
        std::wstring const command = GetSoftwarePassportSubCommand();
        if (command == L"UploadSES")
            Require(mask, 0x100);
        else if (command == L"SetMasterPassport")
            Require(mask, 0x200);
        else if (command == L"DeletePassports")
            Require(mask, 0x800);
        else if (command == L"Synchronize")
            Require(mask, 0x400);
    } else if (OneOf(action, {L"ApplyZemConfiguration", L"ApplyPenlark"})) {
        Require(mask, 0x8);
    } else if (action == L"FederationCommand") {
        std::wstring const command = GetFederationCommandInfo();
        if (command == L"ForceSynchronization")
            Require(mask, 0x4);
        else if (command != L"Unsubscribe")
            Require(mask, 0x8);
    } else if (action == L"ApplyZemRepository") {
        Require(mask, 0x8);
    } else if (action == L"SetServersProperties") {
        Require(mask, IsTraceSettingsSubcommand() ? 0x4 : 0x8);
    } else if (action == L"ApplyZemPolicies") {
        Require(mask, 0x20 | 0x8);
        if ((mask & 0x1000) == 0 && SelfDefencePolicyChanged(provider))
            CheckPrivilegesRefuse();
    } else if (OneOf(action, {L"PutZemConfiguration", L"ZemConfigurationChanged", L"PutEventLog", L"PutUALog",
                              L"GetZemPolicies", L"ServiceCommand", L"InstallCommandResult",
                              L"InstallCommandNotify"})) {
        Require(mask, 0x80);
    } else if (action == L"ServerPropertiesChanged") {
        SmartPtr<CSession> const own =
            CActivityHelper::GetObjectSession(model->GetRix(), CActivityHelper::GetSelfServerKey(provider));
        if (own->GetKey().GetInstanceID() != sessionKey.GetInstanceID())
            CheckPrivilegesRefuse();
    } else if (action == L"ApplyZemTasks") {
        Require(mask, 0x8);
    } else if (OneOf(action, {L"ApplyCryptoKey", L"GetRecoveryKeys", L"GetCryptoKeys"})) {
        // The domain keys with their private parts and the recovery keys
        // are a console administrator's: an agent's or a server's session
        // is refused whatever its mask.
        if (Rix::GetClassValue(session->GetParentKey()) != L"Console")
            CheckPrivilegesRefuse();
        Require(mask, 0x8);
    }
}

std::pair<std::wstring, bool> CCheckPrivilegesActivity::GetInvokeCommandInfo()
{
    char const function[] = "VelixServer::CCheckPrivilegesActivity::GetInvokeCommandInfo";
    ko::CoInitializeEx const com;
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    xml::pdocument const body = CheckPrivilegesParseBody(message, function);
    std::wstring const command = body.get_checked_node(L"/InvokeCommand/Invoke/@command").get_text().wstr();
    bool readOnly = false;
    if (command == L"InvokeComponentCommand") {
        std::wstring const name =
            body.get_checked_node(L"/InvokeCommand/Invoke/InvokeComponentCommand/Reference").get_text().wstr();
        SmartPtr<velix::data::IReadStream> const stream = message->GetAttachments().GetAttachment(name);
        SmartPtr<velix::data::IFileReadStream> const file(stream);
        readOnly = IsInvokeComponentCommandReadOnly(file->GetFileName());
    }
    return {command, readOnly};
}

std::wstring CCheckPrivilegesActivity::GetFederationCommandInfo()
{
    ko::CoInitializeEx const com;
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    return detail::ReadFederationCommand(message->GetBody(),
                                         "VelixServer::CCheckPrivilegesActivity::GetFederationCommandInfo");
}

std::wstring CCheckPrivilegesActivity::GetSoftwarePassportSubCommand()
{
    char const function[] = "VelixServer::CCheckPrivilegesActivity::GetSoftwarePassportSubCommand";
    ko::CoInitializeEx const com;
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    return CheckPrivilegesParseBody(message, function).get_checked_node(L"/SoftwarePassport/Command").get_text().wstr();
}

bool CCheckPrivilegesActivity::IsTraceSettingsSubcommand()
{
    char const function[] = "VelixServer::CCheckPrivilegesActivity::IsTraceSettingsSubcommand";
    ko::CoInitializeEx const com;
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    xml::pdocument const body = CheckPrivilegesParseBody(message, function);
    return (body >> xml::node(L"/SetServersProperties/Properties/TraceSettings")).valid();
}

bool CCheckPrivilegesActivity::IsInvokeComponentCommandReadOnly(std::wstring const& path) const
{
    char const function[] = "VelixServer::CCheckPrivilegesActivity::IsInvokeComponentCommandReadOnly";
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.load_xml(as_string(path)))
        qe::Guard::ThrowArgumentException(L"load_xml", QE_THROW_PLACE(function));
    xml::pnodelist const names = document >> xml::nodelist(L"/SecuritySubsystemInfo/Component/Command/Name");
    if (names.length() != 1)
        return false;
    xml::pnode const name = names.item(0);
    xml::pnode const component = name >> xml::node(L"../../Name");
    return component.valid() && component.get_text().wstr() == L"AV" &&
           name.get_text().wstr() == L"VTAV_QUARANTINE_LIST_ITEMS";
}

bool CCheckPrivilegesActivity::SelfDefencePolicyChanged(SmartPtr<qe::IServiceProvider> const& provider)
{
    ko::CoInitializeEx const com;
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    std::wstring const action = static_cast<std::wstring>(GetValue(m_dpAction));
    if (action == L"ApplyZemPolicies")
        return SelfDefenceComparator(provider, message).IsChanged();
    if (action == L"InvokeCommand")
        return LocalSelfDefenceComparator(provider, message).IsChanged();
    return false;
}

} // namespace VelixServer
