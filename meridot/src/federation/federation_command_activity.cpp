// A console's gateway commands: a gateway made with the local account its
// partner binds as and handed out as a signed gateway file, its name and
// schedules changed, the gateway and its account deleted, the file asked
// for again, and a gateway dropped from the console's event subscriptions.
//
// The accounts, the certificate and the crypto services are reached without
// the model's lock: the model is only read for this server's own object and
// its gateways, each accessor under the object's own lock.

#include "meridot/federation_command_activities.h"

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/journal_names.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "platform/scoped_identity.h"
#include "platform/secure_zero.h"
#include "platform/systime.h"
#include "platform/utf16.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/envelope_namespace.h"
#include "quornel/logon.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/federation.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/schedule.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"
#include "saffen/yarrick_service.h"
#include "tiberan/certificate_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/users_service.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

constexpr char kFederationCommandExecute[] = "[VelixServer::FederationCommandActivity::Execute] ";
constexpr wchar_t kCommandResponse[] = L"FederationCommand.Response";
// The gate of a gateway made here: its partner reads this hierarchy.
constexpr std::int32_t kOutboundGate = 3;
// A normal account whose logon script runs and whose password never expires.
constexpr DWORD kGatewayAccountFlags = 0x10201;
constexpr ULONG kPartnerWebPort = 443;

using JournalList = std::list<SmartPtr<SmartPtrObj>>;

SmartPtr<Velix::CDependencyProperty> RegisterCommandProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> CommandService(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

[[noreturn]] void ThrowBodyNotValid(char const* function)
{
    qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(msg::RequestBodyNotValid),
                                              QE_THROW_PLACE(function));
}

[[noreturn]] void ThrowGatewayNotFound(wchar_t const* operation, std::wstring const& id)
{
    qe::Guard::ThrowInvalidOperationException(operation, FormatResourceString(msg::GatewayNotFound, id),
                                              QE_THROW_PLACE(as_string(operation).c_str()));
}

SmartPtr<Gateway> ModelGateway(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& id)
{
    SmartPtr<Rix::IRix> const rix = CommandService<IRixService>(provider)->GetRix();
    return smart_cast<Gateway>(rix->TrySelect(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id)));
}

std::wstring ChildText(xml::pnode const& element, wchar_t const* name)
{
    return element.get_checked_node(name).get_text().wstr();
}

void AppendCommandRecord(JournalList& journal, CSessionActionWriter& writer)
{
    journal.push_back(
        SmartPtr<SmartPtrObj>(value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(writer.GetValue())));
}

// Holds the server's count of federation operations raised while it lives.
class CFederationOperation {
public:
    explicit CFederationOperation(SmartPtr<Halcyra::IServerInfoService> server) : m_server(std::move(server))
    {
        m_server->BeginFederationLoad();
    }
    ~CFederationOperation() { m_server->EndFederationLoad(); }
    CFederationOperation(CFederationOperation const&) = delete;
    CFederationOperation& operator=(CFederationOperation const&) = delete;

private:
    SmartPtr<Halcyra::IServerInfoService> m_server;
};

// An account name decrypted from a request: wiped when it goes.
class CWipedText {
public:
    explicit CWipedText(std::wstring text) : m_text(std::move(text)) {}
    ~CWipedText()
    {
        if (!m_text.empty())
            SecureZeroMemory(m_text.data(), m_text.size() * sizeof(wchar_t));
    }
    CWipedText(CWipedText const&) = delete;
    CWipedText& operator=(CWipedText const&) = delete;
    std::wstring const& Get() const { return m_text; }

private:
    std::wstring m_text;
};

// The store takes a console's change under the console user's token, as
// the request brought it; in debug mode, which brings none, as the server's
// own account. Only the store's writes run so: the accounts and the crypto
// services are the server's own.
class CCallerIdentity {
public:
    CCallerIdentity(SmartPtr<qe::IServiceProvider> const& provider,
                    SmartPtr<velix::messaging::IMessage> const& message)
    {
        constexpr char kFunction[] = "VelixServer::FederationCommandActivity::CallerIdentity";
        if (CommandService<Halcyra::IServerInfoService>(provider)->GetSystemSetting().IsDebugMode()) {
            m_service.emplace();
            return;
        }
        SmartPtr<velix::messaging::IMessageHeader> const header = message->GetHeaders()->FindHeader(
            velix::messaging::HeaderKey(L"vq:UserToken", velix::messaging::EnvelopeNamespace));
        _value_t const value = header ? header->GetValue() : _value_t();
        auto const* token = value.has_value() && value.is_object()
                                ? dynamic_cast<qe::CHandleSmartPtr const*>(ko::detail::value_const_object(value).get())
                                : nullptr;
        if (!token || !token->GetHandle() || token->GetHandle() == INVALID_HANDLE_VALUE)
            qe::Guard::ThrowNullPointerException(L"spUserToken", QE_THROW_PLACE(kFunction));
        m_impersonation = CActivityHelper::ImpersonateThread(token->GetHandle());
    }

private:
    std::shared_ptr<void> m_impersonation;
    std::optional<platform::ScopedServiceIdentity> m_service;
};

void AppendCommandExceptionXml(xml::pnode& element, EGeneric const& exception)
{
    xml::pdocument formatted;
    if (formatted.put_xml_text(CActivityHelper::Exception2XmlString(exception)) && formatted.get_root().valid())
        element.append(formatted.get_root());
}

} // namespace

wchar_t const* const FederationCommandActivity::m_name = L"FederationCommandActivity";
SmartPtr<Velix::CDependencyProperty> const FederationCommandActivity::m_dpMessage = RegisterCommandProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const FederationCommandActivity::m_dpOutMessage = RegisterCommandProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const FederationCommandActivity::m_dpSessionActionInfo =
    RegisterCommandProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const FederationCommandActivity::m_dpException = RegisterCommandProperty(L"Exception");

std::list<std::wstring> const FederationCommandActivity::m_denyRights{
    L"SeDenyInteractiveLogonRight", L"SeDenyBatchLogonRight", L"SeDenyServiceLogonRight",
    L"SeDenyRemoteInteractiveLogonRight"};

FederationCommandActivity::FederationCommandActivity() : Velix::CActivity(158)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
    SetValue(m_dpOutMessage, _value_t());
    SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>()));
}

Velix::CActivity::EStatus FederationCommandActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus FederationCommandActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    m_provider = provider;
    auto const hold = [this](EGeneric const& e) {
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    };
    try {
        CFederationOperation const operation(CommandService<Halcyra::IServerInfoService>(provider));
        ko::CoInitializeEx const com;
        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
        xml::pdocument body;
        if (!message || !body.put_xml_text(message->GetBody()) || !body.get_root().valid())
            ThrowBodyNotValid("VelixServer::FederationCommandActivity::Execute");
        xml::pnode const commandNode = body.get_root() >> xml::node(L"//FederationCommand/Command");
        if (!commandNode.valid())
            ThrowBodyNotValid("VelixServer::FederationCommandActivity::Execute");
        std::wstring const command = commandNode.get_text().wstr();
        xml::pnodelist requested = body.get_root() >> xml::nodelist(L"//FederationCommand/Gateways/Gateway");

        xml::pdocument reply;
        xml::pnode root = reply << xml::element(kCommandResponse);
        (root << xml::element(L"Command")) << command;
        xml::pnode replyGateways = root << xml::element(L"Gateways");

        std::wstring user;
        std::wstring computer;
        GetSessionUserInfo(message, CommandService<IRixService>(provider), user, computer);

        JournalList journal;
        for (LONG i = 0; i < requested.length(); ++i) {
            xml::pnode const gateway = requested.item(i);
            xml::pnode answer = replyGateways << xml::element(L"Gateway");
            std::wstring const id = ChildText(gateway, L"Id");
            (answer << xml::element(L"Id")) << id;
            SmartPtr<CSessionActionWriter> const writer = CreateWriteHelper(command);
            if (writer) {
                writer->AddParameter(user);
                writer->AddParameter(computer);
            }
            try {
                if (command == L"CreateGatewayFile") {
                    CheckOwner(id);
                    std::wstring const file = CreateGatewayFile(writer.get(), id, gateway);
                    (answer << xml::element(L"GatewayFile")) << file;
                } else if (command == L"AddGateway") {
                    std::wstring const file = AddGateway(writer.get(), id, gateway);
                    (answer << xml::element(L"GatewayFile")) << file;
                } else if (command == L"UpdateGateway") {
                    UpdateGateway(writer.get(), id, gateway);
                } else if (command == L"DeleteGateway") {
                    CheckOwner(id);
                    DeleteGateway(writer.get(), id);
                } else if (command == L"Unsubscribe") {
                    UnsubscribeGatewayEvents(id);
                } else {
                    ThrowBodyNotValid("VelixServer::FederationCommandActivity::Execute");
                }
                answer << xml::attribute(L"responseCode") << L"Ok";
            } catch (EGeneric const& e) {
                answer << xml::attribute(L"responseCode") << L"Error";
                AppendCommandExceptionXml(answer, e);
                CActivityHelper::WriteTraceEx(provider, kFederationCommandExecute, e);
                if (writer)
                    writer->SetError(e);
            }
            if (writer)
                AppendCommandRecord(journal, *writer);
        }
        SetValue(m_dpSessionActionInfo, _value_t(journal));
        SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, kCommandResponse, reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kFederationCommandExecute, e);
        hold(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kFederationCommandExecute, e);
        EGeneric failure;
        failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(LoadResourceString(msg::FederationSyncOperation)));
        failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
        hold(failure);
    }
    m_provider = SmartPtr<qe::IServiceProvider>();
    return Closed;
}

SmartPtr<CSessionActionWriter> FederationCommandActivity::CreateWriteHelper(std::wstring const& command)
{
    std::uint32_t event = 0;
    if (command == L"CreateGatewayFile")
        event = 618;
    else if (command == L"AddGateway")
        event = 620;
    else if (command == L"UpdateGateway")
        event = 622;
    else if (command == L"DeleteGateway")
        event = 624;
    else
        return {};
    return SmartPtr<CSessionActionWriter>(new CSessionActionWriter(event, event + 1, event, event + 1));
}

void FederationCommandActivity::CheckOwner(std::wstring const& id)
{
    SmartPtr<Rix::IRix> const rix = CommandService<IRixService>(m_provider)->GetRix();
    SmartPtr<Rix::CRixObject> const object = rix->Select(Rix::MakeObjectKey(L"GatewayClass", L"GatewayType", id));
    SmartPtr<Gateway> const gateway = smart_cast<Gateway>(object);
    if (!gateway)
        throw EBadCastException(typeid(Rix::CRixObject), typeid(Gateway));
    // SIDs are written in either case by the tools that make them.
    if (strlower(gateway->GetServerId()) != strlower(CActivityHelper::GetSelfServerKey(m_provider).GetInstanceID()))
        qe::Guard::ThrowInvalidOperationException(L"VelixServer::FederationCommandActivity::CheckOwner",
                                                  LoadResourceString(msg::GatewayNotOwned),
                                                  QE_THROW_PLACE("VelixServer::FederationCommandActivity::CheckOwner"));
}

std::wstring FederationCommandActivity::DefaultFullSchedule()
{
    return L"<FullSyncSchedule scheduleType=\"None\"/>";
}

std::wstring FederationCommandActivity::DefaultPartialSchedule()
{
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return L"<PartialSyncSchedule scheduleType=\"Periodic\"><Periodic startDate=\"" + qe::SystemTime2Iso8601Time(now) +
           L"\" intervalScale=\"Minutes\" interval=\"5\"/></PartialSyncSchedule>";
}

void FederationCommandActivity::WriteGatewaySchedule(CSessionActionWriter* writer, std::wstring const& schedule)
{
    // Read first, so that a schedule that does not read fails before anything changes.
    CSchedule const read(schedule);
    xml::pdocument document;
    bool periodic = false;
    if (document.put_xml_text(schedule) && document.get_root().valid()) {
        xml::pnode const type = document.get_root().get_attribute(L"scheduleType");
        periodic = type.valid() && type.get_text().wstr() == L"Periodic";
    }
    if (!writer)
        return;
    if (periodic && !read.m_items.empty())
        writer->AddParameter(read.m_items.front().Describe());
    else
        writer->AddParameter(LoadResourceString(msg::JournalNo));
}

std::wstring FederationCommandActivity::Decrypt(std::wstring const& text)
{
    SmartPtr<Tiberan::ICertificateService> const certificate = CommandService<Tiberan::ICertificateService>(m_provider);
    std::vector<unsigned char> plain = certificate->Decrypt(qe::base64::Decode(as_string(text, 0)));
    std::wstring decoded = platform::FromUtf16LeBytes(plain.data(), plain.size() & ~std::size_t{1});
    if (!plain.empty())
        SecureZeroMemory(plain.data(), plain.size());
    std::size_t const end = decoded.find(L'\0');
    if (end != std::wstring::npos) {
        SecureZeroMemory(decoded.data() + end, (decoded.size() - end) * sizeof(wchar_t));
        decoded.resize(end);
    }
    return decoded;
}

qe::SecureBuf<wchar_t> FederationCommandActivity::DecryptPassword(std::wstring const& text)
{
    SmartPtr<Tiberan::ICertificateService> const certificate = CommandService<Tiberan::ICertificateService>(m_provider);
    return certificate->DecryptPassword(qe::base64::Decode(as_string(text, 0)));
}

std::wstring FederationCommandActivity::AddGateway(CSessionActionWriter* writer, std::wstring const& id,
                                                   xml::pnode const& gateway)
{
    std::wstring const name = ChildText(gateway, L"Name");
    std::wstring const partner = ChildText(gateway, L"Partner");
    if (writer) {
        writer->AddParameter(id);
        writer->AddParameter(name);
        writer->AddParameter(partner);
    }
    std::wstring const full = DefaultFullSchedule();
    std::wstring const partial = DefaultPartialSchedule();
    WriteGatewaySchedule(writer, full);
    WriteGatewaySchedule(writer, partial);

    SmartPtr<Halcyra::IServerInfoService> const server = CommandService<Halcyra::IServerInfoService>(m_provider);
    Halcyra::setting::CDirectoryServiceSetting const& directory = server->GetDirectoryServiceSetting();

    Yarrick2::CGateInfo record;
    // The record's copy of the account name goes on every path, as the name's own does.
    struct CWipeUser {
        std::wstring& user;
        ~CWipeUser()
        {
            if (!user.empty())
                SecureZeroMemory(user.data(), user.size() * sizeof(wchar_t));
        }
    } const wipeUser{record.user};
    record.id = id;
    record.name = name;
    record.partner = partner;
    record.partnerPort = directory.GetPort();
    record.partnerSslPort = directory.GetSSLPort();
    record.partnerSsl = directory.UseSSLConnection();
    record.partnerWebPort = kPartnerWebPort;
    record.fullSyncSchedule = full;
    record.partialSyncSchedule = partial;
    record.serverId = CActivityHelper::GetSelfServerKey(m_provider).GetInstanceID();
    CWipedText const user(Decrypt(ChildText(gateway, L"User")));
    record.user = user.Get();
    qe::SecureBuf<wchar_t> const password = DecryptPassword(ChildText(gateway, L"Password"));
    {
        SmartPtr<Tiberan::IGostCryptoService> const gost = CommandService<Tiberan::IGostCryptoService>(m_provider);
        qe::SecurePlainText<wchar_t> const plain = password.GetPlainText();
        record.password = gost->EncryptPassword(plain.Data(), plain.Length());
    }
    SmartPtr<IVtServerObjectsService> const objects = CommandService<IVtServerObjectsService>(m_provider);
    std::shared_ptr<Yarrick2::IFederation> const federation = objects->GetServerObjects()->GetFederation();
    CActivityHelper::Federation(CommandService<IRixService>(m_provider));

    SmartPtr<Tiberan::IUsersService> const users = CommandService<Tiberan::IUsersService>(m_provider);
    users->CreateUser(user.Get(), password, kGatewayAccountFlags);
    std::unique_ptr<Yarrick2::IGate> gate;
    try {
        users->AddAccountRights(user.Get(), std::vector<std::wstring>(m_denyRights.begin(), m_denyRights.end()));
        {
            CCallerIdentity const caller(m_provider, value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage)));
            gate = federation->CreateGate(record, kOutboundGate);
        }
        if (!gate)
            ThrowGatewayNotFound(L"VelixServer::FederationCommandActivity::AddGateway", id);
    } catch (EGeneric const&) {
        // The account made above serves no gateway: it goes with the failure.
        try {
            users->DeleteUser(user.Get());
        } catch (EGeneric const& e) {
            CActivityHelper::WriteTraceEx(m_provider, "[VelixServer::FederationCommandActivity::AddGateway] ", e);
        }
        throw;
    }
    return CreateGatewayFile(user.Get(), password, *gate);
}

void FederationCommandActivity::UpdateGateway(CSessionActionWriter* writer, std::wstring const& id,
                                              xml::pnode const& gateway)
{
    if (writer)
        writer->AddParameter(id);
    SmartPtr<IVtServerObjectsService> const objects = CommandService<IVtServerObjectsService>(m_provider);
    std::unique_ptr<Yarrick2::IGate> const gate = objects->GetServerObjects()->GetFederation()->FindGate(id);
    if (!gate)
        ThrowGatewayNotFound(L"VelixServer::FederationCommandActivity::UpdateGateway", id);
    SmartPtr<Gateway> const model = ModelGateway(m_provider, id);
    if (!model)
        ThrowGatewayNotFound(L"VelixServer::FederationCommandActivity::UpdateGateway", id);

    // The model is locked only while its gateway changes; the store's
    // writes below are its own.
    CCallerIdentity const caller(m_provider, value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage)));
    SmartPtr<Rix::IRix> const rix = CommandService<IRixService>(m_provider)->GetRix();
    xml::pnode const name = gateway.get_node(L"Name");
    if (name.valid()) {
        std::wstring const text = name.get_text().wstr();
        gate->SetName(text);
        {
            TLock const lock(*rix);
            model->SetName(text);
        }
        if (writer)
            writer->AddParameter(text);
    } else if (writer) {
        writer->AddEmptyParameter();
    }
    xml::pnode const full = gateway.get_node(L"FullSyncSchedule");
    if (full.valid()) {
        std::wstring const schedule = full.get_xml_text();
        WriteGatewaySchedule(writer, schedule);
        gate->SetFullSyncSchedule(schedule);
        {
            TLock const lock(*rix);
            model->SetFullSyncSchedule(schedule);
        }
    } else if (writer) {
        writer->AddEmptyParameter();
    }
    xml::pnode const partial = gateway.get_node(L"PartialSyncSchedule");
    if (partial.valid()) {
        std::wstring const schedule = partial.get_xml_text();
        WriteGatewaySchedule(writer, schedule);
        gate->SetPartialSyncSchedule(schedule);
        {
            TLock const lock(*rix);
            model->SetPartialSyncSchedule(schedule);
        }
    } else if (writer) {
        writer->AddEmptyParameter();
    }
}

void FederationCommandActivity::DeleteGateway(CSessionActionWriter* writer, std::wstring const& id)
{
    if (writer)
        writer->AddParameter(id);
    SmartPtr<IVtServerObjectsService> const objects = CommandService<IVtServerObjectsService>(m_provider);
    std::shared_ptr<Yarrick2::IFederation> const federation = objects->GetServerObjects()->GetFederation();
    std::unique_ptr<Yarrick2::IGate> const gate = federation->FindGate(id);
    if (!gate) {
        SmartPtr<Gateway> const model = ModelGateway(m_provider, id);
        if (writer)
            writer->AddParameter(model ? model->GetName() : std::wstring(L"-"));
        ThrowGatewayNotFound(L"VelixServer::FederationCommandActivity::DeleteGateway", id);
    }
    Yarrick2::CGateInfo const info = gate->GetInfo();
    if (writer)
        writer->AddParameter(info.name);
    {
        CCallerIdentity const caller(m_provider, value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage)));
        federation->DeleteGate(id);
    }

    // Only an account made for a gateway goes: it holds the four deny
    // rights. Any other account of that name is left alone.
    SmartPtr<Tiberan::IUsersService> const users = CommandService<Tiberan::IUsersService>(m_provider);
    if (info.user.empty() || !users->IsUserExists(info.user))
        return;
    std::vector<std::wstring> const held = users->EnumerateAccountRights(info.user);
    bool const gatewayAccount = std::all_of(m_denyRights.begin(), m_denyRights.end(), [&](std::wstring const& right) {
        return std::find(held.begin(), held.end(), right) != held.end();
    });
    if (!gatewayAccount) {
        CActivityHelper::WriteTrace(m_provider,
                                    L"[VelixServer::FederationCommandActivity::DeleteGateway] The account of gateway "
                                    L"'%s' is no gateway account and stays.",
                                    id.c_str());
        return;
    }
    users->RemoveAccountRights(info.user, std::vector<std::wstring>(m_denyRights.begin(), m_denyRights.end()));
    users->DeleteUser(info.user);
}

void FederationCommandActivity::UnsubscribeGatewayEvents(std::wstring const& id)
{
    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    std::wstring const sessionId = message->GetHeaders()->GetWellKnownHeaders().GetSessionID();
    SmartPtr<Rix::IRix> const rix = CommandService<IRixService>(m_provider)->GetRix();
    SmartPtr<CSession> const session =
        smart_cast<CSession>(rix->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    if (!session)
        throw EBadCastException(typeid(Rix::CRixObject), typeid(CSession));
    session->RemoveGateway(id);
}

std::wstring FederationCommandActivity::CreateGatewayFile(CSessionActionWriter* writer, std::wstring const& id,
                                                          xml::pnode const&)
{
    if (writer)
        writer->AddParameter(id);
    SmartPtr<IVtServerObjectsService> const objects = CommandService<IVtServerObjectsService>(m_provider);
    std::unique_ptr<Yarrick2::IGate> const gate = objects->GetServerObjects()->GetFederation()->FindGate(id);
    if (!gate)
        ThrowGatewayNotFound(L"VelixServer::FederationCommandActivity::CreateGatewayFile", id);
    if (writer)
        writer->AddParameter(gate->GetInfo().name);
    velix::network::Logon const logon = CActivityHelper::DecodeGatewayLogon(gate, m_provider);
    return CreateGatewayFile(logon.User(), logon.Password(), *gate);
}

std::wstring FederationCommandActivity::CreateGatewayFile(std::wstring const& user,
                                                          qe::SecureBuf<wchar_t> const& password,
                                                          Yarrick2::IGate const& gate)
{
    Yarrick2::CGateInfo const info = gate.GetInfo();
    std::wstring const host = CActivityHelper::GetSelfServer(m_provider)->GetHostName();
    std::wstring text = L"[Vantorel 8]\n";
    auto const line = [&text](wchar_t const* key, std::wstring const& value) {
        text += key;
        text += EncodeBase64(value);
        text += L'\n';
    };
    line(L"Name=", info.name);
    line(L"Id=", info.id);
    line(L"TargetServerId=", info.partner);
    line(L"Partner=", host);
    line(L"PartnerPort=", std::to_wstring(info.partnerPort));
    line(L"PartnerSslPort=", std::to_wstring(info.partnerSslPort));
    line(L"PartnerSsl=", info.partnerSsl ? L"true" : L"false");
    line(L"PartnerSid=", info.serverId);
    line(L"SyncToDn=", info.syncToDn);
    line(L"SyncFromDn=", info.syncFromDn);
    line(L"PartnerHttpPort=", std::to_wstring(info.partnerWebPort));

    std::wstring signedData = text;
    signedData.erase(std::remove_if(signedData.begin(), signedData.end(),
                                    [](wchar_t c) { return c == L'\r' || c == L'\n' || c == L'\t' || c == L' '; }),
                     signedData.end());
    SmartPtr<Tiberan::ITeCryptService> const crypt = CommandService<Tiberan::ITeCryptService>(m_provider);
    Tiberan::CTeCryptParameters const parameters = crypt->GetParameters(0);
    qe::SecureBuf<char> const key = crypt->DeriveKey(strlower(user), password, parameters);
    std::string const signature = qe::base64::Encode(crypt->Sign(signedData, key));
    text += L"Sign=";
    text.append(signature.begin(), signature.end());
    return EncodeBase64(text);
}

std::wstring FederationCommandActivity::EncodeBase64(std::wstring const& text)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
    std::string const encoded = qe::base64::Encode(bytes.data(), bytes.size());
    return std::wstring(encoded.begin(), encoded.end());
}

} // namespace VelixServer
