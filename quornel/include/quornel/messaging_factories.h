#pragma once
// The one factory of headers, header collections and messages, the same
// operations as free functions, the transform schema a message is copied
// through, and the exception message: the reply of action "Exception" whose
// body carries an exception's named values.

#include <cstdint>
#include <string>

#include "ko/exceptions.h"
#include "ko/property_list.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "qe/collections.h"
#include "quornel/data_streams.h"
#include "quornel/message.h"
#include "quornel/message_header.h"
#include "quornel/message_headers.h"

namespace velix::messaging {

// What a copy of a message (CreateMessage with a schema) does with each part.
// The base class copies everything unchanged.
class CTransformSchema : public virtual SmartPtrObj {
public:
    CTransformSchema() = default;
    ~CTransformSchema() override;
    CTransformSchema(CTransformSchema const&) = delete;
    CTransformSchema& operator=(CTransformSchema const&) = delete;

    // Called first, with the source's body.
    virtual void BeginTransform(std::wstring const& body);
    virtual std::wstring TransformBody(std::wstring const& body);
    // The header to put into the copy, or null to leave it out (the Action
    // header too: a copy may end without one).
    virtual SmartPtr<IMessageHeader> TransformHeader(SmartPtr<IMessageHeader> const& header);
    // Headers put in last, each in place of the copy's header of its key; null for none.
    virtual SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>> GetAdditionalHeaders();
    // The stream to attach under the same name, or null to leave it out.
    virtual SmartPtr<velix::data::IReadStream> TransformAttachment(std::wstring const& name,
                                                                   SmartPtr<velix::data::IReadStream> const& stream);
    // Attachments appended after the copied ones; null for none.
    virtual SmartPtr<IMessage::AttachmentEnumerator> GetAdditionalAttachments();
};

struct IMessagingFactories : virtual SmartPtrObj {
    virtual SmartPtr<IMessageHeader> CreateMessageHeader(xml::pnode node) = 0;
    virtual SmartPtr<IMessageHeader> CreateMessageHeader(HeaderKey const& key, _value_t const& value) = 0;
    virtual SmartPtr<IMessageHeaders> CreateMessageHeaders(xml::pnode header) = 0;
    virtual SmartPtr<IMessageHeaders> CreateMessageHeaders(SmartPtr<IMessageHeaders const> const& spMessageHeaders) = 0;
    virtual SmartPtr<IMessageHeaders> CreateMessageHeaders() = 0;
    virtual SmartPtr<IMessage> CreateMessage(SmartPtr<IMessage const> const& source, CTransformSchema& schema) = 0;
    virtual SmartPtr<IMessage> CreateMessage(xml::pnode envelope) = 0;
    virtual SmartPtr<IMessage> CreateExceptionMessage(std::int32_t version, EGeneric const& exception) = 0;
    virtual SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action,
                                             TXmlPropertyList& body) = 0;
    virtual SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action,
                                             std::wstring const& elementName, _value_t const& value) = 0;
    virtual SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action,
                                             xml::pdocument const& body) = 0;
    virtual SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action,
                                             std::wstring const& body) = 0;
    // A null action is an empty one.
    virtual SmartPtr<IMessage> CreateMessage(std::int32_t version, wchar_t const* action) = 0;
    virtual SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action) = 0;
    virtual std::int32_t GetMessageDefaultVersion() = 0;
};

// Stateless: every operation calls the free function of the same purpose.
class CMessagingFactories final : public IMessagingFactories {
public:
    CMessagingFactories();
    ~CMessagingFactories() override;

    SmartPtr<IMessageHeader> CreateMessageHeader(xml::pnode node) override;
    SmartPtr<IMessageHeader> CreateMessageHeader(HeaderKey const& key, _value_t const& value) override;
    SmartPtr<IMessageHeaders> CreateMessageHeaders(xml::pnode header) override;
    SmartPtr<IMessageHeaders> CreateMessageHeaders(SmartPtr<IMessageHeaders const> const& spMessageHeaders) override;
    SmartPtr<IMessageHeaders> CreateMessageHeaders() override;
    SmartPtr<IMessage> CreateMessage(SmartPtr<IMessage const> const& source, CTransformSchema& schema) override;
    SmartPtr<IMessage> CreateMessage(xml::pnode envelope) override;
    SmartPtr<IMessage> CreateExceptionMessage(std::int32_t version, EGeneric const& exception) override;
    SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, TXmlPropertyList& body) override;
    SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, std::wstring const& elementName,
                                     _value_t const& value) override;
    SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action,
                                     xml::pdocument const& body) override;
    SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action,
                                     std::wstring const& body) override;
    SmartPtr<IMessage> CreateMessage(std::int32_t version, wchar_t const* action) override;
    SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action) override;
    std::int32_t GetMessageDefaultVersion() override;
};

SmartPtr<IMessagingFactories> CreateMessagingFactories();

SmartPtr<IMessageHeader> CreateMessageHeader(xml::pnode node);
SmartPtr<IMessageHeader> CreateMessageHeader(HeaderKey const& key, _value_t const& value);
SmartPtr<IMessageHeaders> CreateMessageHeaders(xml::pnode header);
// A null source raises the null-argument error "spMessageHeaders".
SmartPtr<IMessageHeaders> CreateMessageHeaders(SmartPtr<IMessageHeaders const> const& spMessageHeaders);
SmartPtr<IMessageHeaders> CreateMessageHeaders();

// A copy through the schema: body, then attachments, then the headers (all
// removed and put back one by one through TransformHeader, then the
// additional ones in place of their keys). A header the schema yields twice
// raises "CMessageHeaders::Add".
SmartPtr<IMessage> CreateMessage(SmartPtr<IMessage const> const& source, CTransformSchema& schema);
SmartPtr<IMessage> CreateMessage(xml::pnode envelope);
SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, TXmlPropertyList& body);
SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, std::wstring const& elementName,
                                 _value_t const& value);
SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, xml::pdocument const& body);
SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action, std::wstring const& body);
SmartPtr<IMessage> CreateMessage(std::int32_t version, wchar_t const* action);
SmartPtr<IMessage> CreateMessage(std::int32_t version, std::wstring const& action);

// 0.
std::int32_t GetMessageDefaultVersion();

// The action, ".", "Response"; a null action raises the null-argument error "action".
std::wstring GetResponseActionName(wchar_t const* action);

// Whether the Action header is exactly "Exception"; a message without one
// raises "CMessageHeaders::GetHeader".
bool IsMessageException(SmartPtr<IMessage const> const& message);
// Raises the message's exception when it is an exception message.
void CheckMessageException(SmartPtr<IMessage const> const& message);

// Action "Exception", the body a property list of root "Exception" holding
// the exception's named values in their order.
SmartPtr<IMessage> CreateExceptionMessage(std::int32_t version, EGeneric const& exception);
// The named values of the body, as a plain EGeneric.
EGeneric ParseMessageException(SmartPtr<IMessage const> const& message);
// An exception message as it leaves the machine: a copy (headers and
// attachments too) whose body lacks the place of the throw, "SourceFile",
// "SourceLine" and "SourceFunction", which the sender's own trace keeps and
// no peer reads. Any other message comes back as it is.
SmartPtr<IMessage> WithoutThrowPlace(SmartPtr<IMessage> const& message);
// Text before the first "<" is cut; what then does not begin with
// "<Exception" (an XML declaration, foreign text) gives an exception without
// values.
EGeneric ParseMessageExceptionFromXml(std::wstring const& xml);
[[noreturn]] void ThrowMessageException(SmartPtr<IMessage const> const& message);

// A text for people, built by the exception's "TypeName".
std::wstring GetMessageExceptionDescription(EGeneric const& exception);

} // namespace velix::messaging
