#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/value.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_headers.h"

namespace velix::messaging {

using velix::network::CEndpointAddress;

namespace {

// One well-known header: its qualified name, the argument name its header
// setter refuses a null header with, and that setter's name and place.
struct KnownHeader {
    wchar_t const* name;
    wchar_t const* nullArgument;
    wchar_t const* setter;
    char const* setterFunction;
};

#define VELIX_KNOWN_HEADER(var, qualified, argument, setter)                                                        \
    KnownHeader const var = {qualified, argument, L"" setter, "velix::messaging::CWellKnownHeadersImpl::" setter}

VELIX_KNOWN_HEADER(kAction, L"vq:Action", L"spAction", "SetActionHeader");
VELIX_KNOWN_HEADER(kFrom, L"vq:From", L"spEndpointAddress", "SetFromHeader");
VELIX_KNOWN_HEADER(kTo, L"vq:To", L"spEndpointAddress", "SetToHeader");
VELIX_KNOWN_HEADER(kReplyTo, L"vq:ReplyTo", L"spEndpointAddress", "SetReplyToHeader");
VELIX_KNOWN_HEADER(kMessageId, L"vq:MessageId", L"spMessageID", "SetMessageIDHeader");
VELIX_KNOWN_HEADER(kRelatesTo, L"vq:RelatesTo", L"spMessageID", "SetRelatesToHeader");
VELIX_KNOWN_HEADER(kSessionId, L"vq:SessionID", L"spSessionID", "SetSessionIDHeader");
VELIX_KNOWN_HEADER(kTaskId, L"vq:TaskID", L"spTaskID", "SetTaskIDHeader");
VELIX_KNOWN_HEADER(kCompression, L"vq:Compression", L"spCompression", "SetCompressionHeader");
VELIX_KNOWN_HEADER(kUserSid, L"vq:UserSid", L"spUserSid", "SetUserSidHeader");
VELIX_KNOWN_HEADER(kUserName, L"vq:UserName", L"spUserName", "SetUserNameHeader");
VELIX_KNOWN_HEADER(kPublicKey, L"vq:PublicKey", L"spPublicKey", "SetPublicKeyHeader");
VELIX_KNOWN_HEADER(kSalt, L"vq:Salt", L"spSalt", "SetSaltHeader");

#undef VELIX_KNOWN_HEADER

HeaderKey KeyOf(KnownHeader const& known) { return HeaderKey(known.name, EnvelopeNamespace); }

SmartPtr<IMessageHeader> NewHeader(KnownHeader const& known, _value_t const& value)
{
    return SmartPtr<IMessageHeader>(new CMessageHeader(KeyOf(known), value));
}

// Puts the header last, in place of one with its key; only the header's own key is taken.
void SetKnownHeader(IMessageHeaders& headers, KnownHeader const& known, SmartPtr<IMessageHeader> const& header)
{
    if (!header)
        qe::Guard::ThrowNullArgumentException(known.nullArgument, QE_THROW_PLACE(known.setterFunction));
    HeaderKey const key = KeyOf(known);
    if (!header->IsEqual(key))
        qe::Guard::ThrowInvalidOperationException(known.setter, QE_THROW_PLACE(known.setterFunction));
    if (headers.FindHeader(key))
        headers.Remove(key);
    headers.Add(header);
}

std::wstring TextOf(SmartPtr<IMessageHeader> const& header) { return header->GetValue().as_wstring(); }

SmartPtr<CEndpointAddress> AddressOf(SmartPtr<IMessageHeader> const& header)
{
    return value_cast<SmartPtr<CEndpointAddress>>(header->GetValue());
}

std::wstring Base64Text(std::vector<unsigned char> const& bytes) { return as_wstring(qe::base64::Encode(bytes), 0); }

std::vector<unsigned char> BytesOf(SmartPtr<IMessageHeader> const& header)
{
    _bstr_t const text = header->GetValue().as_bstr();
    return qe::base64::Decode(as_string(text.wstr(), 0));
}

} // namespace

CWellKnownHeadersImpl::CWellKnownHeadersImpl(IMessageHeaders* pMessageHeaders) : m_pMessageHeaders(pMessageHeaders)
{
    if (!pMessageHeaders)
        qe::Guard::ThrowNullArgumentException(
            L"pMessageHeaders", QE_THROW_PLACE("velix::messaging::CWellKnownHeadersImpl::CWellKnownHeadersImpl"));
}

CWellKnownHeadersImpl::~CWellKnownHeadersImpl() = default;

// Action

void CWellKnownHeadersImpl::SetAction(std::wstring const& action) { SetActionHeader(NewHeader(kAction, action)); }

std::wstring CWellKnownHeadersImpl::GetAction() const { return TextOf(GetActionHeader()); }

void CWellKnownHeadersImpl::SetActionHeader(SmartPtr<IMessageHeader> const& spAction)
{
    SetKnownHeader(*m_pMessageHeaders, kAction, spAction);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetActionHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kAction));
}

// From

void CWellKnownHeadersImpl::SetFrom(CEndpointAddress const& address)
{
    SetFromHeader(NewHeader(kFrom, SmartPtr<CEndpointAddress>(new CEndpointAddress(address))));
}

void CWellKnownHeadersImpl::SetFrom(SmartPtr<CEndpointAddress> const& spEndpointAddress)
{
    if (!spEndpointAddress)
        qe::Guard::ThrowNullArgumentException(L"spEndpointAddress",
                                              QE_THROW_PLACE("velix::messaging::CWellKnownHeadersImpl::SetFrom"));
    SetFrom(*spEndpointAddress);
}

SmartPtr<CEndpointAddress> CWellKnownHeadersImpl::GetFrom() const { return AddressOf(GetFromHeader()); }

void CWellKnownHeadersImpl::SetFromHeader(SmartPtr<IMessageHeader> const& spEndpointAddress)
{
    SetKnownHeader(*m_pMessageHeaders, kFrom, spEndpointAddress);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetFromHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kFrom));
}

// To

void CWellKnownHeadersImpl::SetTo(CEndpointAddress const& address)
{
    SetToHeader(NewHeader(kTo, SmartPtr<CEndpointAddress>(new CEndpointAddress(address))));
}

void CWellKnownHeadersImpl::SetTo(SmartPtr<CEndpointAddress> const& spEndpointAddress)
{
    if (!spEndpointAddress)
        qe::Guard::ThrowNullArgumentException(L"spEndpointAddress",
                                              QE_THROW_PLACE("velix::messaging::CWellKnownHeadersImpl::SetTo"));
    SetTo(*spEndpointAddress);
}

SmartPtr<CEndpointAddress> CWellKnownHeadersImpl::GetTo() const { return AddressOf(GetToHeader()); }

void CWellKnownHeadersImpl::SetToHeader(SmartPtr<IMessageHeader> const& spEndpointAddress)
{
    SetKnownHeader(*m_pMessageHeaders, kTo, spEndpointAddress);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetToHeader() const { return m_pMessageHeaders->GetHeader(KeyOf(kTo)); }

// ReplyTo

void CWellKnownHeadersImpl::SetReplyTo(CEndpointAddress const& address)
{
    SetReplyToHeader(NewHeader(kReplyTo, SmartPtr<CEndpointAddress>(new CEndpointAddress(address))));
}

void CWellKnownHeadersImpl::SetReplyTo(SmartPtr<CEndpointAddress> const& spEndpointAddress)
{
    if (!spEndpointAddress)
        qe::Guard::ThrowNullArgumentException(L"spEndpointAddress",
                                              QE_THROW_PLACE("velix::messaging::CWellKnownHeadersImpl::SetReplyTo"));
    SetReplyTo(*spEndpointAddress);
}

SmartPtr<CEndpointAddress> CWellKnownHeadersImpl::GetReplyTo() const { return AddressOf(GetReplyToHeader()); }

void CWellKnownHeadersImpl::SetReplyToHeader(SmartPtr<IMessageHeader> const& spEndpointAddress)
{
    SetKnownHeader(*m_pMessageHeaders, kReplyTo, spEndpointAddress);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetReplyToHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kReplyTo));
}

// MessageId

void CWellKnownHeadersImpl::SetMessageID(std::wstring const& messageId)
{
    SetMessageIDHeader(NewHeader(kMessageId, messageId));
}

std::wstring CWellKnownHeadersImpl::GetMessageID() const { return TextOf(GetMessageIDHeader()); }

void CWellKnownHeadersImpl::SetMessageIDHeader(SmartPtr<IMessageHeader> const& spMessageID)
{
    SetKnownHeader(*m_pMessageHeaders, kMessageId, spMessageID);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetMessageIDHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kMessageId));
}

// RelatesTo

void CWellKnownHeadersImpl::SetRelatesTo(std::wstring const& messageId)
{
    SetRelatesToHeader(NewHeader(kRelatesTo, messageId));
}

std::wstring CWellKnownHeadersImpl::GetRelatesTo() const { return TextOf(GetRelatesToHeader()); }

void CWellKnownHeadersImpl::SetRelatesToHeader(SmartPtr<IMessageHeader> const& spMessageID)
{
    SetKnownHeader(*m_pMessageHeaders, kRelatesTo, spMessageID);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetRelatesToHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kRelatesTo));
}

// SessionID

void CWellKnownHeadersImpl::SetSessionID(std::wstring const& sessionId)
{
    SetSessionIDHeader(NewHeader(kSessionId, sessionId));
}

std::wstring CWellKnownHeadersImpl::GetSessionID() const { return TextOf(GetSessionIDHeader()); }

void CWellKnownHeadersImpl::SetSessionIDHeader(SmartPtr<IMessageHeader> const& spSessionID)
{
    SetKnownHeader(*m_pMessageHeaders, kSessionId, spSessionID);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetSessionIDHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kSessionId));
}

// TaskID

void CWellKnownHeadersImpl::SetTaskID(std::wstring const& taskId) { SetTaskIDHeader(NewHeader(kTaskId, taskId)); }

std::wstring CWellKnownHeadersImpl::GetTaskID() const { return TextOf(GetTaskIDHeader()); }

void CWellKnownHeadersImpl::SetTaskIDHeader(SmartPtr<IMessageHeader> const& spTaskID)
{
    SetKnownHeader(*m_pMessageHeaders, kTaskId, spTaskID);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetTaskIDHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kTaskId));
}

// Compression

void CWellKnownHeadersImpl::SetCompression(bool compression)
{
    SetCompressionHeader(NewHeader(kCompression, std::wstring(compression ? L"true" : L"false")));
}

bool CWellKnownHeadersImpl::GetCompression() const
{
    // A peer may leave the header out; then nothing is compressed.
    SmartPtr<IMessageHeader> const header = m_pMessageHeaders->FindHeader(KeyOf(kCompression));
    return header && TextOf(header) == L"true";
}

void CWellKnownHeadersImpl::SetCompressionHeader(SmartPtr<IMessageHeader> const& spCompression)
{
    SetKnownHeader(*m_pMessageHeaders, kCompression, spCompression);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetCompressionHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kCompression));
}

// UserSid

void CWellKnownHeadersImpl::SetUserSid(std::wstring const& userSid) { SetUserSidHeader(NewHeader(kUserSid, userSid)); }

std::wstring CWellKnownHeadersImpl::GetUserSid() const
{
    SmartPtr<IMessageHeader> const header = m_pMessageHeaders->FindHeader(KeyOf(kUserSid));
    return header ? TextOf(header) : std::wstring();
}

void CWellKnownHeadersImpl::SetUserSidHeader(SmartPtr<IMessageHeader> const& spUserSid)
{
    SetKnownHeader(*m_pMessageHeaders, kUserSid, spUserSid);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetUserSidHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kUserSid));
}

// UserName

void CWellKnownHeadersImpl::SetUserName(std::wstring const& userName)
{
    SetUserNameHeader(NewHeader(kUserName, userName));
}

std::wstring CWellKnownHeadersImpl::GetUserName() const
{
    SmartPtr<IMessageHeader> const header = m_pMessageHeaders->FindHeader(KeyOf(kUserName));
    return header ? TextOf(header) : std::wstring();
}

void CWellKnownHeadersImpl::SetUserNameHeader(SmartPtr<IMessageHeader> const& spUserName)
{
    SetKnownHeader(*m_pMessageHeaders, kUserName, spUserName);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetUserNameHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kUserName));
}

// PublicKey

void CWellKnownHeadersImpl::SetPublicKey(std::vector<unsigned char> const& publicKey)
{
    SetPublicKey(Base64Text(publicKey));
}

void CWellKnownHeadersImpl::SetPublicKey(std::wstring const& base64)
{
    SetPublicKeyHeader(NewHeader(kPublicKey, base64));
}

std::vector<unsigned char> CWellKnownHeadersImpl::GetPublicKey() const { return BytesOf(GetPublicKeyHeader()); }

void CWellKnownHeadersImpl::SetPublicKeyHeader(SmartPtr<IMessageHeader> const& spPublicKey)
{
    SetKnownHeader(*m_pMessageHeaders, kPublicKey, spPublicKey);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetPublicKeyHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kPublicKey));
}

// Salt

void CWellKnownHeadersImpl::SetSalt(std::vector<unsigned char> const& salt) { SetSalt(Base64Text(salt)); }

void CWellKnownHeadersImpl::SetSalt(std::wstring const& base64) { SetSaltHeader(NewHeader(kSalt, base64)); }

std::vector<unsigned char> CWellKnownHeadersImpl::GetSalt() const { return BytesOf(GetSaltHeader()); }

void CWellKnownHeadersImpl::SetSaltHeader(SmartPtr<IMessageHeader> const& spSalt)
{
    SetKnownHeader(*m_pMessageHeaders, kSalt, spSalt);
}

SmartPtr<IMessageHeader> CWellKnownHeadersImpl::GetSaltHeader() const
{
    return m_pMessageHeaders->GetHeader(KeyOf(kSalt));
}

} // namespace velix::messaging
