// A token's flash challenge and an agent's service commands.

#include "meridot/token_service_commands.h"

#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "platform/scoped_identity.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "saffen/tracking_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/vt_token_service.h"
#include "yarrick/types.h"
#include "yarrick/yarrick.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;

char const kJaCartaExecute[] = "VelixServer::CJaCartaCommandActivity::Execute";
char const kServiceCommandExecute[] = "VelixServer::CServiceCommandActivity::Execute";
char const kSetRecoveryKey[] = "VelixServer::CServiceCommandActivity::SetRecoveryKey";

SmartPtr<Velix::CDependencyProperty> RegisterTokenCommandProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

xml::pdocument TokenCommandBody(IMessage const& message, std::wstring const& operation, char const* function)
{
    xml::pdocument document;
    if (!document.put_xml_text(message.GetBody()) || !document.get_root().valid())
        qe::Guard::ThrowInvalidOperationException(operation, QE_THROW_PLACE(function));
    return document;
}

std::wstring TokenCommandText(xml::pnode const& node) { return node.get_text().wstr(); }

// The base64 text of a node as bytes; the text itself is not kept.
std::vector<unsigned char> TokenCommandBytes(xml::pnode const& node)
{
    return qe::base64::Decode(as_string(TokenCommandText(node)));
}

// The object whose session sent the request; the model's "No Object found"
// when the request has no session with this server.
SmartPtr<Rix::CRixObject> TokenCommandSessionOwner(SmartPtr<qe::IServiceProvider> const& provider,
                                                   IMessage const& message)
{
    return CActivityHelper::GetObjectBySessionId(provider, message.GetHeaders()->GetWellKnownHeaders().GetSessionID());
}

// The failure's named values as the "Exception" element under the node.
void TokenCommandFormatException(xml::pnode node, EGeneric const& failure)
{
    xml::pdocument exception;
    if (exception.put_xml_text(CActivityHelper::Exception2XmlString(failure)) && exception.get_root().valid())
        node.append(exception.get_root());
}

SmartPtr<qe::CExceptionHolder> TokenCommandHold(EGeneric const& e)
{
    return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
}

} // namespace

wchar_t const* const CJaCartaCommandActivity::m_name = L"JaCartaCommandActivity";
wchar_t const* const CServiceCommandActivity::m_name = L"ServiceCommandActivity";

SmartPtr<Velix::CDependencyProperty> const CJaCartaCommandActivity::m_dpMessage = RegisterTokenCommandProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CJaCartaCommandActivity::m_dpSessionActionInfo =
    RegisterTokenCommandProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CJaCartaCommandActivity::m_dpOutMessage = RegisterTokenCommandProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CJaCartaCommandActivity::m_dpException = RegisterTokenCommandProperty(L"Exception");

SmartPtr<Velix::CDependencyProperty> const CServiceCommandActivity::m_dpInMessage = RegisterTokenCommandProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CServiceCommandActivity::m_dpOutMessage = RegisterTokenCommandProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CServiceCommandActivity::m_dpException = RegisterTokenCommandProperty(L"Exception");

// The token challenge ---------------------------------------------------------

CJaCartaCommandActivity::CJaCartaCommandActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
}

void CJaCartaCommandActivity::CreateSessionActionInfo(SmartPtr<qe::IServiceProvider> const&)
{
    SmartPtr<ITrackingService::CSessionActionInfo> const record(new ITrackingService::CSessionActionInfo);
    record->eventCode = 527;
    record->messageTemplate = 527;
    record->time = _time_t::time();
    record->result = 0;
    SetValue(m_dpSessionActionInfo, _value_t(record));
}

void CJaCartaCommandActivity::CreateSessionActionInfo(SmartPtr<qe::IServiceProvider> const&, EGeneric const& exception)
{
    SmartPtr<ITrackingService::CSessionActionInfo> const record(new ITrackingService::CSessionActionInfo);
    record->eventCode = 528;
    record->messageTemplate = 528;
    record->time = _time_t::time();
    record->result = 1;
    record->parameters.push_back(velix::messaging::GetMessageExceptionDescription(exception));
    SetValue(m_dpSessionActionInfo, _value_t(record));
}

Velix::CActivity::EStatus CJaCartaCommandActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CJaCartaCommandActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpMessage));
    ko::CoInitializeEx const com;
    try {
        if (!request)
            qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kJaCartaExecute));
        // Only a caller with a session with this server may have its token answered.
        try {
            TokenCommandSessionOwner(provider, *request);
        } catch (EGeneric const&) {
            qe::Guard::ThrowInvalidOperationException(as_wstring(kJaCartaExecute),
                                                      LoadResourceString(msg::TokenChallengeWithoutSession),
                                                      QE_THROW_PLACE(kJaCartaExecute));
        }
        xml::pdocument const document = TokenCommandBody(*request, L"xml::pdocument pDoc()", kJaCartaExecute);
        xml::pdocument reply;
        xml::pnode root = reply << xml::element(L"JaCartaCommand.Response");
        xml::pnode const challenge = document.get_node(L"/JaCartaCommand/FlashChallenge");
        if (challenge.valid()) {
            xml::pnode const keyIdNode = challenge.get_node(L"KeyId");
            if (!keyIdNode.valid())
                qe::Guard::ThrowInvalidOperationException(FormatResourceMessage(msg::ConfirmedNodeMissing, L"KeyId"),
                                                          QE_THROW_PLACE(kJaCartaExecute));
            xml::pnode const authDataNode = challenge.get_node(L"AuthData");
            if (!authDataNode.valid())
                qe::Guard::ThrowInvalidOperationException(FormatResourceMessage(msg::ConfirmedNodeMissing, L"AuthData"),
                                                          QE_THROW_PLACE(kJaCartaExecute));
            SmartPtr<Tiberan::IVtTokenService> const token(
                CActivityHelper::GetService(provider, typeid(Tiberan::IVtTokenService)));
            xml::pnode answer = root << xml::element(L"FlashChallenge");
            std::vector<unsigned char> const keyId = TokenCommandBytes(keyIdNode);
            std::vector<unsigned char> const authData = TokenCommandBytes(authDataNode);
            std::vector<unsigned char> keyData;
            std::uint32_t error = 0;
            if (token->GetFlashKeyData(keyId, authData, keyData, error)) {
                answer << xml::attribute(L"responseCode") << L"OK";
                answer << xml::element(L"KeyData") << qe::base64::Encode(keyData);
            } else {
                // The token's refusal is an answer, not a failure of the request.
                answer << xml::attribute(L"responseCode") << L"Error";
                try {
                    qe::Guard::ThrowSystemException(static_cast<int>(error), QE_THROW_PLACE(kJaCartaExecute));
                } catch (EGeneric const& refused) {
                    TokenCommandFormatException(answer, refused);
                }
            }
        }
        CreateSessionActionInfo(provider);
        SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"JaCartaCommand.Response", reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CJaCartaCommandActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(TokenCommandHold(e)));
        CreateSessionActionInfo(provider, e);
    }
    return Closed;
}

// Service commands ------------------------------------------------------------

CServiceCommandActivity::CServiceCommandActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CServiceCommandActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    return Run(SmartPtr<qe::IServiceProvider>(context));
}

Velix::CActivity::EStatus CServiceCommandActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    m_provider = provider;
    try {
        ko::CoInitializeEx const com;
        if (!CActivityHelper::GetDomainCryptoKey(provider))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::NoActiveCryptoKeyText),
                                                      QE_THROW_PLACE(kServiceCommandExecute));
        SmartPtr<IMessage> const request = value_cast<SmartPtr<IMessage>>(GetValue(m_dpInMessage));
        if (!request)
            qe::Guard::ThrowNullPointerException(L"InMessage", QE_THROW_PLACE(kServiceCommandExecute));
        xml::pdocument const document =
            TokenCommandBody(*request, LoadResourceString(msg::RequestBodyNotValid), kServiceCommandExecute);
        // The keys are the sending agent's own: its session says who it is,
        // not what it wrote into its address.
        SmartPtr<Rix::CRixObject> const sender = TokenCommandSessionOwner(provider, *request);
        Rix::CObjectKey const senderKey = sender->GetKey();
        if (senderKey.GetObjectType().GetObjectClass().GetClassValue() != L"Service")
            qe::Guard::ThrowInvalidOperationException(as_wstring(kServiceCommandExecute),
                                                      LoadResourceString(msg::ServiceCommandNotFromAgent),
                                                      QE_THROW_PLACE(kServiceCommandExecute));
        std::wstring const owner = senderKey.GetInstanceID();

        xml::pdocument reply;
        xml::pnode root = reply << xml::element(L"ServiceCommand.Response");
        xml::pnodelist commands = document >> xml::nodelist(L"/ServiceCommand/Command");
        for (xml::pnode command = commands.nextnode(); command.valid(); command = commands.nextnode()) {
            std::wstring const type = TokenCommandText(command.get_checked_attribute(L"type"));
            xml::pnode answer = root << xml::element(L"Command");
            if (type != L"setRecoveryKey")
                qe::Guard::ThrowInvalidOperationException(type, LoadResourceString(msg::InvokeCommandUnknown),
                                                          QE_THROW_PLACE(kServiceCommandExecute));
            answer << xml::attribute(L"type") << type;
            SetRecoveryKey(command, answer, owner);
        }
        SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"ServiceCommand.Response", reply)));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CServiceCommandActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(TokenCommandHold(e)));
    } catch (std::exception const& e) {
        EGeneric const failure(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                               named_value(qe::Guard::Param_Description, std::string(kServiceCommandExecute)));
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CServiceCommandActivity::Execute] ", failure);
        SetValue(m_dpException, _value_t(TokenCommandHold(failure)));
    }
    m_provider = nullptr;
    return Closed;
}

void CServiceCommandActivity::SetRecoveryKey(xml::pnode const& command, xml::pnode reply, std::wstring const& owner)
{
    xml::pnode const key = command.get_checked_node(L"RecoveryKey");
    Yarrick2::CRecoveryKeyRecord record;
    record.id = TokenCommandText(key.get_checked_attribute(L"id"));
    std::wstring const type = TokenCommandText(key.get_checked_node(L"Type"));
    if (type == L"computer")
        record.kind = 1;
    else if (type == L"removableDrives")
        record.kind = 2;
    else
        qe::Guard::ThrowInvalidOperationException(FormatResourceMessage(msg::RecoveryKeyTypeUnknown, type),
                                                  QE_THROW_PLACE(kSetRecoveryKey));
    record.subsystem = TokenCommandText(key.get_checked_node(L"Subsystem"));
    if (record.subsystem != L"FDE" && record.subsystem != L"DSKCRYPT")
        qe::Guard::ThrowInvalidOperationException(
            FormatResourceMessage(msg::RecoveryKeySubsystemUnknown, record.subsystem), QE_THROW_PLACE(kSetRecoveryKey));
    record.bindId = TokenCommandText(key.get_checked_node(L"BindId"));
    record.bindUniqueId = TokenCommandText(key.get_checked_node(L"BindUniqueId"));
    record.bindName = TokenCommandText(key.get_checked_node(L"BindName"));
    std::vector<unsigned char> const publicKey = TokenCommandBytes(key.get_checked_node(L"PublicCryptoKey"));
    std::vector<unsigned char> const container = TokenCommandBytes(key.get_checked_node(L"CryptoContainer"));
    record.publicKey.assign(publicKey.begin(), publicKey.end());
    record.cryptoContainer.assign(container.begin(), container.end());
    record.time = static_cast<std::int64_t>(std::time(nullptr));
    // The agent sealed the container for the domain key active now; consoles
    // read which one it was.
    if (SmartPtr<CryptoKey> const active = CActivityHelper::GetDomainCryptoKey(m_provider))
        record.cryptoKeyId = active->GetKey().GetInstanceID();

    SmartPtr<IYarrickService> const store(CActivityHelper::GetService(m_provider, typeid(IYarrickService)));
    // The store keeps a record of whose write it was: the server's own.
    platform::ScopedServiceIdentity const identity;
    store->GetStore()->GetRecoveryKeys()->SetRecoveryKey(Yarrick2::CObjectId(owner), record);
    reply << xml::attribute(L"result") << L"ok";
}

} // namespace VelixServer
