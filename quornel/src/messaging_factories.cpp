#include "quornel/messaging_factories.h"

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace velix::messaging {

// --- the transform schema: a copy as it stands ---

CTransformSchema::~CTransformSchema() = default;

void CTransformSchema::BeginTransform(std::wstring const&) {}

std::wstring CTransformSchema::TransformBody(std::wstring const& body) { return body; }

SmartPtr<IMessageHeader> CTransformSchema::TransformHeader(SmartPtr<IMessageHeader> const& header) { return header; }

SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>> CTransformSchema::GetAdditionalHeaders()
{
    return SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>>();
}

SmartPtr<velix::data::IReadStream> CTransformSchema::TransformAttachment(std::wstring const&,
                                                                         SmartPtr<velix::data::IReadStream> const& stream)
{
    return stream;
}

SmartPtr<IMessage::AttachmentEnumerator> CTransformSchema::GetAdditionalAttachments()
{
    return SmartPtr<IMessage::AttachmentEnumerator>();
}

// --- the free functions ---

SmartPtr<IMessagingFactories> CreateMessagingFactories()
{
    return SmartPtr<IMessagingFactories>(new CMessagingFactories());
}

SmartPtr<IMessageHeader> CreateMessageHeader(xml::pnode node)
{
    return SmartPtr<IMessageHeader>(new CMessageHeader(node));
}

SmartPtr<IMessageHeader> CreateMessageHeader(HeaderKey const& key, _value_t const& value)
{
    return SmartPtr<IMessageHeader>(new CMessageHeader(key, value));
}

SmartPtr<IMessageHeaders> CreateMessageHeaders(xml::pnode header)
{
    return SmartPtr<IMessageHeaders>(new CMessageHeaders(header));
}

SmartPtr<IMessageHeaders> CreateMessageHeaders(SmartPtr<IMessageHeaders const> const& spMessageHeaders)
{
    if (!spMessageHeaders)
        qe::Guard::ThrowNullArgumentException(L"spMessageHeaders",
                                              QE_THROW_PLACE("velix::messaging::CreateMessageHeaders"));
    return SmartPtr<IMessageHeaders>(new CMessageHeaders(spMessageHeaders));
}

SmartPtr<IMessageHeaders> CreateMessageHeaders() { return SmartPtr<IMessageHeaders>(new CMessageHeaders()); }

SmartPtr<IMessage> CreateMessage(SmartPtr<IMessage const> const& source, CTransformSchema& schema)
{
    if (!source)
        qe::Guard::ThrowNullArgumentException(L"spMessage", QE_THROW_PLACE("velix::messaging::CreateMessage"));

    std::wstring const& sourceBody = source->GetBody();
    schema.BeginTransform(sourceBody);
    std::wstring const body = schema.TransformBody(sourceBody);

    SmartPtr<IMessageHeaders> const sourceHeaders = source->GetHeaders();
    SmartPtr<IMessage> const message =
        CreateMessage(source->GetVersion(), sourceHeaders->GetWellKnownHeaders().GetAction(), body);

    IMessage::CMessageAttachments const& attachments = source->GetAttachments();
    IMessage::CMessageAttachments& target = message->GetAttachments();
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i) {
        IMessage::CItemAttachment const& attachment = attachments.GetAt(i);
        std::wstring const name = attachment.GetName();
        SmartPtr<velix::data::IReadStream> const stream = schema.TransformAttachment(name, attachment.GetStream());
        if (stream)
            target.Add(name, stream);
    }
    if (SmartPtr<IMessage::AttachmentEnumerator> const more = schema.GetAdditionalAttachments()) {
        more->Reset();
        while (more->MoveNext()) {
            IMessage::CItemAttachment const& attachment = more->GetCurrent();
            target.Add(attachment.GetName(), attachment.GetStream());
        }
    }

    // The Action header goes too and comes back only through the schema.
    SmartPtr<IMessageHeaders> const headers = message->GetHeaders();
    headers->Clear();
    for (std::uint64_t i = 0; i < sourceHeaders->GetCount(); ++i) {
        SmartPtr<IMessageHeader> const header = schema.TransformHeader(sourceHeaders->GetHeader(i));
        if (header)
            headers->Add(header);
    }
    if (SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>> const more = schema.GetAdditionalHeaders()) {
        while (more->MoveNext()) {
            SmartPtr<IMessageHeader> const header = more->GetCurrent();
            // A null header is refused by Add with its own error.
            if (header && headers->FindHeader(header->GetKey()))
                headers->Remove(header->GetKey());
            headers->Add(header);
        }
    }
    return message;
}

SmartPtr<IMessage> CreateMessage(xml::pnode envelope) { return SmartPtr<IMessage>(new CMessage(envelope)); }

SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, TXmlPropertyList& body)
{
    return SmartPtr<IMessage>(new CMessage(version, action, body));
}

SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, std::wstring const& elementName,
                                 _value_t const& value)
{
    return SmartPtr<IMessage>(new CMessage(version, action, elementName, value));
}

SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, xml::pdocument const& body)
{
    return SmartPtr<IMessage>(new CMessage(version, action, body));
}

SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, std::wstring const& body)
{
    return SmartPtr<IMessage>(new CMessage(version, action, body));
}

SmartPtr<IMessage> CreateMessage(std::int32_t version, wchar_t const* action)
{
    return CreateMessage(version, std::wstring(action ? action : L""));
}

SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action)
{
    return SmartPtr<IMessage>(new CMessage(version, action));
}

std::int32_t GetMessageDefaultVersion() { return 0; }

std::wstring GetResponseActionName(wchar_t const* action)
{
    if (!action)
        qe::Guard::ThrowNullArgumentException(L"action", QE_THROW_PLACE("velix::messaging::GetResponseActionName"));
    return std::wstring(action) + L".Response";
}

// --- the factory object ---

CMessagingFactories::CMessagingFactories() = default;

CMessagingFactories::~CMessagingFactories() = default;

SmartPtr<IMessageHeader> CMessagingFactories::CreateMessageHeader(xml::pnode node)
{
    return messaging::CreateMessageHeader(node);
}

SmartPtr<IMessageHeader> CMessagingFactories::CreateMessageHeader(HeaderKey const& key, _value_t const& value)
{
    return messaging::CreateMessageHeader(key, value);
}

SmartPtr<IMessageHeaders> CMessagingFactories::CreateMessageHeaders(xml::pnode header)
{
    return messaging::CreateMessageHeaders(header);
}

SmartPtr<IMessageHeaders> CMessagingFactories::CreateMessageHeaders(
    SmartPtr<IMessageHeaders const> const& spMessageHeaders)
{
    return messaging::CreateMessageHeaders(spMessageHeaders);
}

SmartPtr<IMessageHeaders> CMessagingFactories::CreateMessageHeaders() { return messaging::CreateMessageHeaders(); }

SmartPtr<IMessage> CMessagingFactories::CreateMessage(SmartPtr<IMessage const> const& source, CTransformSchema& schema)
{
    return messaging::CreateMessage(source, schema);
}

SmartPtr<IMessage> CMessagingFactories::CreateMessage(xml::pnode envelope) { return messaging::CreateMessage(envelope); }

SmartPtr<IMessage> CMessagingFactories::CreateExceptionMessage(std::int32_t version, EGeneric const& exception)
{
    return messaging::CreateExceptionMessage(version, exception);
}

SmartPtr<IMessage> CMessagingFactories::CreateMessage(std::int32_t version, std::wstring const& action,
                                                      TXmlPropertyList& body)
{
    return messaging::CreateMessage(version, action, body);
}

SmartPtr<IMessage> CMessagingFactories::CreateMessage(std::int32_t version, std::wstring const& action,
                                                      std::wstring const& elementName, _value_t const& value)
{
    return messaging::CreateMessage(version, action, elementName, value);
}

SmartPtr<IMessage> CMessagingFactories::CreateMessage(std::int32_t version, std::wstring const& action,
                                                      xml::pdocument const& body)
{
    return messaging::CreateMessage(version, action, body);
}

SmartPtr<IMessage> CMessagingFactories::CreateMessage(std::int32_t version, std::wstring const& action,
                                                      std::wstring const& body)
{
    return messaging::CreateMessage(version, action, body);
}

SmartPtr<IMessage> CMessagingFactories::CreateMessage(std::int32_t version, wchar_t const* action)
{
    return messaging::CreateMessage(version, action);
}

SmartPtr<IMessage> CMessagingFactories::CreateMessage(std::int32_t version, std::wstring const& action)
{
    return messaging::CreateMessage(version, action);
}

std::int32_t CMessagingFactories::GetMessageDefaultVersion() { return messaging::GetMessageDefaultVersion(); }

} // namespace velix::messaging
