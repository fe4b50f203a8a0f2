#include "quornel/message.h"

#include <utility>

#include "ko/strings.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"
#include "quornel/stream_factories.h"

namespace velix::messaging {

namespace {

// The version a message rebuilt from an envelope has, whatever it says.
constexpr std::int32_t kDefaultVersion = 0;

SmartPtr<IMessageHeaders> NewHeaders(std::wstring const& action)
{
    SmartPtr<IMessageHeaders> headers(new CMessageHeaders());
    headers->GetWellKnownHeaders().SetAction(action);
    return headers;
}

// A string or memory stream gets a reader of its own over the same content;
// any other stream is shared.
SmartPtr<velix::data::IReadStream> StreamForClone(SmartPtr<velix::data::IReadStream> const& stream)
{
    if (!stream)
        return stream;
    SmartPtr<velix::data::IStringReadStream> text;
    if (velix::data::QueryStringReadStream(stream, text) && text)
        return text->Clone();
    SmartPtr<velix::data::IMemoryReadStream> memory;
    if (velix::data::QueryMemoryReadStream(stream, memory) && memory)
        return memory->Clone();
    return stream;
}

// An enumerator that keeps the attachments it walks.
class COwningAttachmentEnumerator final : public IMessage::AttachmentEnumerator {
public:
    explicit COwningAttachmentEnumerator(std::vector<CItemAttachmentImpl> attachments)
        : m_attachments(std::move(attachments)), m_adapter(&m_attachments, false, false), m_inner(&m_adapter)
    {
    }

    void Reset() override { m_inner.Reset(); }
    bool MoveNext() override { return m_inner.MoveNext(); }
    IMessage::CItemAttachment const& GetCurrent() override { return m_inner.GetCurrent(); }

private:
    std::vector<CItemAttachmentImpl> m_attachments;
    detail::CAttachmentAdapter m_adapter;
    qe::CVectorEnumerator<detail::CAttachmentAdapter> m_inner;
};

} // namespace

// --- attachments ---

CItemAttachmentImpl::CItemAttachmentImpl(std::wstring const& name, SmartPtr<velix::data::IReadStream> const& stream)
    : m_name(name), m_stream(stream)
{
}

CItemAttachmentImpl::~CItemAttachmentImpl() = default;

std::wstring CItemAttachmentImpl::GetName() const { return m_name; }

SmartPtr<velix::data::IReadStream> CItemAttachmentImpl::GetStream() const { return m_stream; }

bool CItemAttachmentImpl::operator==(CItemAttachmentImpl const& other) const
{
    return m_name == other.m_name && m_stream.get() == other.m_stream.get();
}

CMessageAttachmentsImpl::CMessageAttachmentsImpl() : m_adapter(&m_attachments, false, false) {}

CMessageAttachmentsImpl::~CMessageAttachmentsImpl() = default;

SmartPtr<IMessage::AttachmentEnumerator> CMessageAttachmentsImpl::GetEnumerator()
{
    return SmartPtr<IMessage::AttachmentEnumerator>(new qe::CVectorEnumerator<detail::CAttachmentAdapter>(&m_adapter));
}

void CMessageAttachmentsImpl::Add(std::wstring const& name, SmartPtr<velix::data::IReadStream> const& stream)
{
    m_adapter.Add(CItemAttachmentImpl(name, stream));
}

SmartPtr<velix::data::IReadStream> CMessageAttachmentsImpl::FindAttachment(std::wstring const& name) const
{
    for (CItemAttachmentImpl const& attachment : m_attachments) {
        if (attachment.GetName() == name)
            return attachment.GetStream();
    }
    return SmartPtr<velix::data::IReadStream>();
}

SmartPtr<velix::data::IReadStream> CMessageAttachmentsImpl::GetAttachment(std::wstring const& name) const
{
    SmartPtr<velix::data::IReadStream> stream = FindAttachment(name);
    if (!stream)
        qe::Guard::ThrowInvalidOperationException(
            L"GetAttachment", LoadResourceString(velix::msg::AttachmentMissing),
            QE_THROW_PLACE("velix::messaging::CMessageAttachmentsImpl::GetAttachment"));
    return stream;
}

std::uint64_t CMessageAttachmentsImpl::GetCount() const { return m_adapter.GetCount(); }

IMessage::CItemAttachment const& CMessageAttachmentsImpl::GetAt(std::uint64_t index) const
{
    return m_adapter.GetAt(index);
}

SmartPtr<IMessage::AttachmentEnumerator> CreateAttachmentEnumerator(std::vector<CItemAttachmentImpl> attachments)
{
    return SmartPtr<IMessage::AttachmentEnumerator>(new COwningAttachmentEnumerator(std::move(attachments)));
}

// --- the message ---

CMessage::CMessage(std::int32_t version, std::wstring const& action)
    : m_headers(NewHeaders(action)), m_version(version)
{
}

CMessage::CMessage(std::int32_t version, std::wstring const& action, std::wstring const& body)
    : m_headers(NewHeaders(action)), m_version(version), m_body(body)
{
}

CMessage::CMessage(std::int32_t version, std::wstring const& action, xml::pdocument const& body)
    : m_headers(NewHeaders(action)), m_version(version), m_body(body.get_xml().wstr())
{
}

CMessage::CMessage(std::int32_t version, std::wstring const& action, std::wstring const& elementName,
                   _value_t const& value)
    : m_headers(NewHeaders(action)), m_version(version)
{
    ko::CoInitializeEx com;
    xml::pdocument document;
    xml::pnode root = document << xml::element(_bstr_t(std::wstring_view(elementName)));
    root << value;
    m_body = root.get_xml().wstr();
}

CMessage::CMessage(std::int32_t version, std::wstring const& action, TXmlPropertyList& body)
    : m_headers(NewHeaders(action)), m_version(version), m_body(body.GetPropertiesXml().wstr())
{
}

CMessage::CMessage(xml::pnode envelope) : m_version(kDefaultVersion)
{
    // Only direct children in no namespace count; a missing one is an empty
    // node, which every operation refuses with E_POINTER.
    xml::pnode const header = envelope >> xml::element(L"Header");
    xml::pnode const body = envelope >> xml::element(L"Body");
    m_headers = SmartPtr<IMessageHeaders>(new CMessageHeaders(header));
    m_body = body.get_value().as_wstring();
}

CMessage::~CMessage() = default;

void CMessage::Serialize(xml::pnode node) const
{
    xml::pnode envelope;
    int const type = node.get_type();
    if (type == xml::NODE_DOCUMENT) {
        envelope = node << xml::element(L"Envelope");
        // A document's root declares the data-type prefix for the whole
        // envelope; naming an attribute in its namespace declares it on the
        // element, and the declaration stays when the attribute goes.
        envelope.remove(envelope << xml::attribute(L"dt:dt", xml::datatypes_namespace));
    } else if (type == xml::NODE_ELEMENT) {
        envelope = node << xml::element(L"Envelope");
    } else {
        return;
    }
    xml::pnode version = envelope << xml::attribute(L"version");
    version << static_cast<int>(m_version);
    m_headers->Serialize(envelope);
    xml::pnode body = envelope << xml::element(L"Body");
    body << m_body;
}

SmartPtr<IMessage> CMessage::Clone(HeaderFilter& headerFilter, AttachmentFilter& attachmentFilter) const
{
    std::wstring const action = m_headers->GetWellKnownHeaders().GetAction();
    SmartPtr<CMessage> clone(new CMessage(m_version, action, m_body));
    clone->m_headers->ReplaceCopy(SmartPtr<IMessageHeaders const>(m_headers), headerFilter);
    for (std::uint64_t i = 0; i < m_attachments.GetCount(); ++i) {
        IMessage::CItemAttachment const& attachment = m_attachments.GetAt(i);
        if (!attachmentFilter.IsEmpty() && !attachmentFilter.Invoke(attachment))
            continue;
        clone->m_attachments.Add(attachment.GetName(), StreamForClone(attachment.GetStream()));
    }
    return SmartPtr<IMessage>(clone);
}

SmartPtr<IMessage> CMessage::Clone() const
{
    HeaderFilter headerFilter;
    AttachmentFilter attachmentFilter;
    return Clone(headerFilter, attachmentFilter);
}

SmartPtr<IMessageHeaders> CMessage::GetHeaders() const { return m_headers; }

std::wstring const& CMessage::GetBody() const { return m_body; }

std::int32_t CMessage::GetVersion() const { return m_version; }

IMessage::CMessageAttachments const& CMessage::GetAttachments() const { return m_attachments; }

IMessage::CMessageAttachments& CMessage::GetAttachments() { return m_attachments; }

} // namespace velix::messaging
