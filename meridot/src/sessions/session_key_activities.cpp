#include "meridot/session_key_activities.h"

#include <string>
#include <vector>

#include "drumlet/execution_context.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "tiberan/corbisk_service.h"

namespace VelixServer {

namespace {

wchar_t const kResponseAction[] = L"OpenSession.Response";

SmartPtr<Velix::CDependencyProperty> RegisterSessionKeyProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(1), false);
}

// An exception held in the property: an earlier activity failed.
bool Failed(_value_t const& exception)
{
    return exception.has_value() && static_cast<bool>(value_cast<SmartPtr<qe::CExceptionHolder>>(exception));
}

SmartPtr<velix::messaging::IMessage> MessageOf(_value_t const& value, wchar_t const* name, char const* function)
{
    auto const message =
        value.has_value() ? value_cast<SmartPtr<velix::messaging::IMessage>>(value) : SmartPtr<velix::messaging::IMessage>();
    if (!message)
        qe::Guard::ThrowNullArgumentException(name, QE_THROW_PLACE(function));
    return message;
}

xml::pdocument SessionKeyParseBody(SmartPtr<velix::messaging::IMessage> const& message, unsigned text, char const* function)
{
    xml::pdocument document;
    if (!document.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), LoadResourceString(text),
                                                  QE_THROW_PLACE(function));
    return document;
}

std::wstring SessionIdOf(SmartPtr<velix::messaging::IMessage> const& request)
{
    return request->GetHeaders()->GetWellKnownHeaders().GetSessionID();
}

// The session object of that id, or null.
SmartPtr<CSession> RequestSession(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& sessionId)
{
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    // An object of another class under a session key is a bad cast, not a session.
    return SmartPtr<CSession>(model->GetRix()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
}

// The reply's body, parsed. The server openers hand over a reply without a
// body for the key activities to fill: it gets the root element here.
xml::pdocument ReplyBody(SmartPtr<velix::messaging::IMessage> const& reply, char const* function)
{
    if (!reply->GetBody().empty())
        return SessionKeyParseBody(reply, msg::MessageBodyNotValid, function);
    xml::pdocument document;
    document << xml::element(kResponseAction);
    return document;
}

xml::pnode ResponseRoot(xml::pdocument const& reply, char const* function)
{
    xml::pnode const root = reply >> xml::node(L"/OpenSession.Response");
    if (!root.valid())
        qe::Guard::ThrowInvalidOperationException(as_wstring(function), kResponseAction, QE_THROW_PLACE(function));
    return root;
}

// A new reply with the extended body and every header of the previous one;
// attachments stay behind.
SmartPtr<velix::messaging::IMessage> ExtendedReply(SmartPtr<qe::IServiceProvider> const& provider,
                                                   SmartPtr<velix::messaging::IMessage> const& previous,
                                                   xml::pdocument const& body)
{
    SmartPtr<velix::messaging::IMessage> const reply = CActivityHelper::CreateMessage(provider, kResponseAction, body);
    reply->GetHeaders()->ReplaceCopy(SmartPtr<velix::messaging::IMessageHeaders const>(previous->GetHeaders()));
    return reply;
}

} // namespace

// The session lookup.

wchar_t const* const CFindSessionActivity::m_name = L"FindSessionActivity";

SmartPtr<Velix::CDependencyProperty> const CFindSessionActivity::m_dpClientKey = RegisterSessionKeyProperty(L"ClientKey");
SmartPtr<Velix::CDependencyProperty> const CFindSessionActivity::m_dpClientSessionId = RegisterSessionKeyProperty(L"ClientSessionId");

CFindSessionActivity::CFindSessionActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpClientKey);
    RegisterProperty(m_dpClientSessionId);
}

Velix::CActivity::EStatus CFindSessionActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CFindSessionActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CFindSessionActivity::Execute";
    std::wstring sessionId;
    try {
        _value_t const value = GetValue(m_dpClientKey);
        auto const clientKey = value.has_value() ? value_cast<SmartPtr<Rix::CObjectKey>>(value) : nullptr;
        if (!clientKey)
            qe::Guard::ThrowNullArgumentException(L"ClientKey", QE_THROW_PLACE(function));
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        Rix::ObjectList const sessions =
            model->GetRix()->SelectChild(*clientKey, Rix::MakeObjectType(L"Session", L"Logic"));
        if (!sessions.empty())
            sessionId = sessions.front()->GetKey().GetInstanceID();
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CFindSessionActivity::Execute] ", e);
        sessionId.clear();
    }
    SetValue(m_dpClientSessionId, _value_t(sessionId));
}

// The session key pair.

wchar_t const* const CGenerateSessionKeyActivity::m_name = L"GenerateSessionKeyActivity";

SmartPtr<Velix::CDependencyProperty> const CGenerateSessionKeyActivity::m_dpOpenSessionMessage =
    RegisterSessionKeyProperty(L"OpenSessionMessage");
SmartPtr<Velix::CDependencyProperty> const CGenerateSessionKeyActivity::m_dpResponseMessage =
    RegisterSessionKeyProperty(L"ResponseMessage");
SmartPtr<Velix::CDependencyProperty> const CGenerateSessionKeyActivity::m_dpException = RegisterSessionKeyProperty(L"Exception");

CGenerateSessionKeyActivity::CGenerateSessionKeyActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpOpenSessionMessage);
    RegisterProperty(m_dpResponseMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CGenerateSessionKeyActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CGenerateSessionKeyActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        // After a failed opening the request's session id may name another
        // client's session: it must not get new keys.
        if (Failed(GetValue(m_dpException)))
            return;
        Generate(provider);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CGenerateSessionKeyActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
}

void CGenerateSessionKeyActivity::Generate(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CGenerateSessionKeyActivity::Execute";
    ko::CoInitializeEx const com;
    SmartPtr<velix::messaging::IMessage> const request =
        MessageOf(GetValue(m_dpOpenSessionMessage), L"OpenSessionMessage", function);
    xml::pdocument const body = SessionKeyParseBody(request, msg::RequestBodyNotValid, function);
    xml::pnode const ask = body >> xml::node(L"/OpenSession/CreateSessionKey");
    if (!ask.valid() || ask.get_text().wstr() != L"true")
        return;
    std::wstring sessionId = SessionIdOf(request);
    SmartPtr<CSession> const session = RequestSession(provider, sessionId);
    if (!session)
        return;

    SmartPtr<Tiberan::ICorbiskService> const tools(
        CActivityHelper::GetService(provider, typeid(Tiberan::ICorbiskService)));
    Tiberan::ICorbiskService::CKeyPair keys;
    // Sealed under the id as the client's later requests carry it: that is
    // what the decryptions open it with.
    tools->GenerateSessionKeys(keys, qe::SecureBuf<wchar_t>(sessionId), 0);
    std::vector<BYTE> publicKey;
    {
        // Taking the sealed key into the protected buffer zeroes the record's copy.
        qe::SecureBuf<char> const sealed(reinterpret_cast<char*>(keys.m_privateKey.data()), keys.m_privateKey.size());
        keys.m_privateKey.clear();
        // One pair at a time: a client must get the public key that belongs to
        // the private key its session keeps, also when two requests re-key it.
        TLock const lock(*session);
        session->SetSessionKey(keys.m_publicKey);
        session->SetSessionCryptoKey(sealed);
        publicKey = session->GetSessionKey();
    }

    SmartPtr<velix::messaging::IMessage> const previous =
        MessageOf(GetValue(m_dpResponseMessage), L"ResponseMessage", function);
    xml::pdocument const reply = ReplyBody(previous, function);
    xml::pnode root = ResponseRoot(reply, function);
    xml::pnode key = root << xml::element(L"SessionKey");
    key << xml::element(L"PublicKey") << qe::base64::Encode(publicKey);
    SetValue(m_dpResponseMessage, _value_t(ExtendedReply(provider, previous, reply)));
}

// The domain's crypto keys.

wchar_t const* const CSaveCryptoKeysActivity::m_name = L"SaveCryptoKeysActivity";

SmartPtr<Velix::CDependencyProperty> const CSaveCryptoKeysActivity::m_dpOpenSessionMessage =
    RegisterSessionKeyProperty(L"OpenSessionMessage");
SmartPtr<Velix::CDependencyProperty> const CSaveCryptoKeysActivity::m_dpResponseMessage =
    RegisterSessionKeyProperty(L"ResponseMessage");
SmartPtr<Velix::CDependencyProperty> const CSaveCryptoKeysActivity::m_dpException = RegisterSessionKeyProperty(L"Exception");

CSaveCryptoKeysActivity::CSaveCryptoKeysActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpOpenSessionMessage);
    RegisterProperty(m_dpResponseMessage);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CSaveCryptoKeysActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CSaveCryptoKeysActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        // As for the key pair: a failed opening leaves the named session alone.
        if (Failed(GetValue(m_dpException)))
            return;
        Save(provider);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CSaveCryptoKeysActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
}

void CSaveCryptoKeysActivity::Save(SmartPtr<qe::IServiceProvider> const& provider)
{
    char const function[] = "VelixServer::CSaveCryptoKeysActivity::Execute";
    ko::CoInitializeEx const com;
    SmartPtr<velix::messaging::IMessage> const request =
        MessageOf(GetValue(m_dpOpenSessionMessage), L"OpenSessionMessage", function);
    xml::pdocument const body = SessionKeyParseBody(request, msg::RequestBodyNotValid, function);
    xml::pnode const known = body >> xml::node(L"/OpenSession/KnownCryptoKey");
    if (!known.valid())
        return;
    SmartPtr<CSession> const session = RequestSession(provider, SessionIdOf(request));
    if (!session)
        return;
    session->SetKnownCryptoKey(known.get_text().wstr());

    SmartPtr<velix::messaging::IMessage> const previous =
        MessageOf(GetValue(m_dpResponseMessage), L"ResponseMessage", function);
    xml::pdocument const reply = ReplyBody(previous, function);
    xml::pnode root = ResponseRoot(reply, function);
    CActivityHelper::SerialiazePublicCryptoKeys(root, session->GetKnownCryptoKey(), provider);
    SetValue(m_dpResponseMessage, _value_t(ExtendedReply(provider, previous, reply)));
}

} // namespace VelixServer
