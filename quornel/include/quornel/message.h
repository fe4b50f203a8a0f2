#pragma once
// A message: a version, its header collection (whose "vq:Action" names the
// request), a body that is XML text, and named attachments, each a read
// stream. A message writes itself as the envelope XML and is rebuilt from one.
//
// A message takes no locks and is used by one thread at a time. Its version
// and body are fixed at construction; headers and attachments change through
// their collections.

#include <cstdint>
#include <string>
#include <vector>

#include "ko/property_list.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "qe/collections.h"
#include "qe/delegate.h"
#include "quornel/data_streams.h"
#include "quornel/message_headers.h"
#include "quornel/xml_serializable.h"

namespace velix::messaging {

struct IMessage : IXMLSerializable, virtual SmartPtrObj {
    // One attachment: a name and a stream. Copies share the stream object.
    class CItemAttachment {
    public:
        virtual std::wstring GetName() const = 0;
        virtual SmartPtr<velix::data::IReadStream> GetStream() const = 0;

    protected:
        ~CItemAttachment() = default;
    };

    using AttachmentEnumerator = qe::IEnumerator<CItemAttachment const&>;

    // The attachments in insertion order. Names need not be unique; an item
    // handed out by reference lives until the collection changes.
    class CMessageAttachments : public qe::IEnumerable<CItemAttachment const&> {
    public:
        // Enumerators are refused once the collection changed after they were
        // made; they must not outlive the collection.
        SmartPtr<AttachmentEnumerator> GetEnumerator() override = 0;
        // Appends; neither argument is examined and an attachment of the same
        // name stays where it is.
        virtual void Add(std::wstring const& name, SmartPtr<velix::data::IReadStream> const& stream) = 0;
        // The stream of the first attachment of exactly that name (case
        // counts); null when there is none.
        virtual SmartPtr<velix::data::IReadStream> FindAttachment(std::wstring const& name) const = 0;
        // As FindAttachment; none raises the invalid-operation error "GetAttachment".
        virtual SmartPtr<velix::data::IReadStream> GetAttachment(std::wstring const& name) const = 0;

        // Walking a collection one may not change: by index, from 0 below
        // GetCount; an index not below the count raises the out-of-range
        // error "cursor".
        virtual std::uint64_t GetCount() const = 0;
        virtual CItemAttachment const& GetAt(std::uint64_t index) const = 0;

    protected:
        ~CMessageAttachments() = default;
    };

    // Decides, when it has handlers, whether an attachment goes into a clone
    // (the last handler's answer counts).
    using AttachmentFilter = qe::CDelegate<bool(CItemAttachment const&)>;

    // A new message with this one's version, action and body; its Action
    // header comes first, then the other headers the header filter accepts,
    // in order (an empty filter accepts all). The attachments the attachment
    // filter accepts follow in order: a string or memory stream is replaced by
    // its own Clone (a new reader at the start of the same content), any other
    // stream, a file stream in particular, is the same object in both
    // messages, so reading a file attachment of the clone also consumes the
    // source's, as callers have always seen it. A message without an Action
    // header cannot be cloned ("CMessageHeaders::GetHeader").
    virtual SmartPtr<IMessage> Clone(HeaderFilter& headerFilter, AttachmentFilter& attachmentFilter) const = 0;
    virtual SmartPtr<IMessage> Clone() const = 0;
    // The message's own collection, shared: changes made through it change
    // the message, also when reached from a const message.
    virtual SmartPtr<IMessageHeaders> GetHeaders() const = 0;
    virtual std::wstring const& GetBody() const = 0;
    virtual std::int32_t GetVersion() const = 0;
    virtual CMessageAttachments const& GetAttachments() const = 0;
    virtual CMessageAttachments& GetAttachments() = 0;
};

class CItemAttachmentImpl final : public IMessage::CItemAttachment {
public:
    CItemAttachmentImpl(std::wstring const& name, SmartPtr<velix::data::IReadStream> const& stream);
    CItemAttachmentImpl(CItemAttachmentImpl const&) = default;
    CItemAttachmentImpl& operator=(CItemAttachmentImpl const&) = default;
    ~CItemAttachmentImpl();

    std::wstring GetName() const override;
    SmartPtr<velix::data::IReadStream> GetStream() const override;

    // The same name and the same stream object.
    bool operator==(CItemAttachmentImpl const& other) const;

private:
    std::wstring m_name;
    SmartPtr<velix::data::IReadStream> m_stream;
};

namespace detail {

// The attachments' vector seen as attachment references, for the enumerator.
class CAttachmentAdapter
    : public qe::CValueVectorAdapter<CItemAttachmentImpl, CItemAttachmentImpl const&, IMessage::CItemAttachment const&> {
public:
    using Item = IMessage::CItemAttachment const&;
    using CValueVectorAdapter::CValueVectorAdapter;
};

} // namespace detail

class CMessageAttachmentsImpl final : public IMessage::CMessageAttachments {
public:
    CMessageAttachmentsImpl();
    CMessageAttachmentsImpl(CMessageAttachmentsImpl const&) = delete;
    CMessageAttachmentsImpl& operator=(CMessageAttachmentsImpl const&) = delete;
    ~CMessageAttachmentsImpl();

    SmartPtr<IMessage::AttachmentEnumerator> GetEnumerator() override;
    void Add(std::wstring const& name, SmartPtr<velix::data::IReadStream> const& stream) override;
    SmartPtr<velix::data::IReadStream> FindAttachment(std::wstring const& name) const override;
    SmartPtr<velix::data::IReadStream> GetAttachment(std::wstring const& name) const override;
    std::uint64_t GetCount() const override;
    IMessage::CItemAttachment const& GetAt(std::uint64_t index) const override;

private:
    std::vector<CItemAttachmentImpl> m_attachments;
    detail::CAttachmentAdapter m_adapter;
};

class CMessage : public IMessage {
public:
    // Each constructor but the last makes a new collection holding only the
    // Action header; the attachments start empty.
    CMessage(std::int32_t version, std::wstring const& action);
    CMessage(std::int32_t version, std::wstring const& action, std::wstring const& body);
    // The body is the document's XML text.
    CMessage(std::int32_t version, std::wstring const& action, xml::pdocument const& body);
    // The body is one element of that name (no namespace, declaring xmlns:dt)
    // holding the typed value; made inside a multithreaded COM scope of its own.
    CMessage(std::int32_t version, std::wstring const& action, std::wstring const& elementName, _value_t const& value);
    // The body is the list's XML text.
    CMessage(std::int32_t version, std::wstring const& action, TXmlPropertyList& body);
    // From an "Envelope" element: version 0 whatever its attribute says, the
    // headers of its "Header", the text of its "Body"; a missing "Header" or
    // "Body" raises the COM error E_POINTER.
    explicit CMessage(xml::pnode envelope);
    ~CMessage() override;
    CMessage(CMessage const&) = delete;
    CMessage& operator=(CMessage const&) = delete;

    // Into a document: "Envelope" as its root, declaring xmlns:dt; into an
    // element: "Envelope" as its last child, without the declaration; into
    // any other node: nothing.
    void Serialize(xml::pnode node) const override;
    SmartPtr<IMessage> Clone(HeaderFilter& headerFilter, AttachmentFilter& attachmentFilter) const override;
    SmartPtr<IMessage> Clone() const override;
    SmartPtr<IMessageHeaders> GetHeaders() const override;
    std::wstring const& GetBody() const override;
    std::int32_t GetVersion() const override;
    CMessageAttachments const& GetAttachments() const override;
    CMessageAttachments& GetAttachments() override;

private:
    SmartPtr<IMessageHeaders> m_headers;
    std::int32_t m_version;
    CMessageAttachmentsImpl m_attachments;
    std::wstring m_body;
};

// An enumerator that owns the attachments it yields, in the given order: what
// a transform schema hands out as its additional attachments.
SmartPtr<IMessage::AttachmentEnumerator> CreateAttachmentEnumerator(std::vector<CItemAttachmentImpl> attachments);

} // namespace velix::messaging
