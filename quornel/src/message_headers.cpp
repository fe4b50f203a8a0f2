#include "quornel/message_headers.h"

#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"

namespace velix::messaging {

namespace {

char const kAdd[] = "velix::messaging::CMessageHeaders::Add";
char const kGetHeader[] = "velix::messaging::CMessageHeaders::GetHeader";
char const kReplaceCopy[] = "velix::messaging::CMessageHeaders::ReplaceCopy";

} // namespace

CMessageHeaders::CMessageHeaders() : m_wellKnownHeaders(this), m_adapter(&m_headers, false, false) {}

CMessageHeaders::CMessageHeaders(SmartPtr<IMessageHeaders const> const& spMessageHeaders) : CMessageHeaders()
{
    if (!spMessageHeaders)
        qe::Guard::ThrowNullArgumentException(L"spMessageHeaders",
                                              QE_THROW_PLACE("velix::messaging::CMessageHeaders::CMessageHeaders"));
    std::uint64_t const count = spMessageHeaders->GetCount();
    for (std::uint64_t i = 0; i < count; ++i)
        Add(spMessageHeaders->GetHeader(i));
}

CMessageHeaders::CMessageHeaders(xml::pnode header) : CMessageHeaders()
{
    xml::pnodelist children = header.children();
    for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
        Add(SmartPtr<IMessageHeader>(new CMessageHeader(child)));
}

CMessageHeaders::~CMessageHeaders() = default;

SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>> CMessageHeaders::GetEnumerator()
{
    return SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>>(new qe::CVectorEnumerator<Adapter>(&m_adapter));
}

void CMessageHeaders::Add(SmartPtr<IMessageHeader> const& spMessageHeader)
{
    if (!spMessageHeader)
        qe::Guard::ThrowNullArgumentException(L"spMessageHeader", QE_THROW_PLACE(kAdd));
    Add(spMessageHeader->GetKey(), spMessageHeader->GetValue());
}

void CMessageHeaders::Add(HeaderKey const& key, _value_t const& value)
{
    if (FindHeader(key))
        qe::Guard::ThrowInvalidOperationException(L"CMessageHeaders::Add", LoadResourceString(velix::msg::HeaderKeyPresent),
                                                  QE_THROW_PLACE(kAdd));
    SmartPtr<IMessageHeader> const header(new CMessageHeader(key, value));
    m_adapter.Add(header);
    m_byKey.emplace(key, header);
}

void CMessageHeaders::Remove(std::uint64_t index)
{
    if (index >= m_adapter.GetCount())
        return;
    HeaderKey const key = m_headers[static_cast<std::size_t>(index)]->GetKey();
    m_adapter.RemoveAt(index);
    m_byKey.erase(key);
}

void CMessageHeaders::Remove(HeaderKey const& key)
{
    auto const found = m_byKey.find(key);
    if (found == m_byKey.end())
        return;
    for (std::uint64_t i = 0; i < m_headers.size(); ++i) {
        if (m_headers[static_cast<std::size_t>(i)].get() == found->second.get()) {
            m_adapter.RemoveAt(i);
            break;
        }
    }
    m_byKey.erase(found);
}

void CMessageHeaders::Clear()
{
    m_adapter.Clear();
    m_byKey.clear();
}

SmartPtr<IMessageHeader> CMessageHeaders::GetHeader(std::uint64_t index) const
{
    SmartPtr<IMessageHeader> header = FindHeader(index);
    if (!header)
        qe::Guard::ThrowInvalidOperationException(L"CMessageHeaders::GetHeader",
                                                  LoadResourceString(velix::msg::HeaderIndexMissing),
                                                  QE_THROW_PLACE(kGetHeader));
    return header;
}

SmartPtr<IMessageHeader> CMessageHeaders::GetHeader(HeaderKey const& key) const
{
    SmartPtr<IMessageHeader> header = FindHeader(key);
    if (!header)
        qe::Guard::ThrowInvalidOperationException(L"CMessageHeaders::GetHeader",
                                                  LoadResourceString(velix::msg::HeaderKeyMissing),
                                                  QE_THROW_PLACE(kGetHeader));
    return header;
}

SmartPtr<IMessageHeader> CMessageHeaders::FindHeader(std::uint64_t index) const
{
    if (index >= m_headers.size())
        return SmartPtr<IMessageHeader>();
    return m_headers[static_cast<std::size_t>(index)];
}

SmartPtr<IMessageHeader> CMessageHeaders::FindHeader(HeaderKey const& key) const
{
    // Keys are unique in a collection, so the one with the key is the first.
    auto const found = m_byKey.find(key);
    return found == m_byKey.end() ? SmartPtr<IMessageHeader>() : found->second;
}

std::uint64_t CMessageHeaders::GetCount() const { return m_headers.size(); }

void CMessageHeaders::ReplaceCopy(SmartPtr<IMessageHeaders const> const& spMessageHeaders, HeaderFilter& filter)
{
    if (!spMessageHeaders)
        qe::Guard::ThrowNullArgumentException(L"spMessageHeaders", QE_THROW_PLACE(kReplaceCopy));
    // The count is read on every round: a collection copied into itself stays as it is.
    for (std::uint64_t i = 0; i < spMessageHeaders->GetCount(); ++i) {
        SmartPtr<IMessageHeader> const header = spMessageHeaders->GetHeader(i);
        if (filter.IsEmpty() || filter.Invoke(header))
            Set(header);
    }
}

void CMessageHeaders::ReplaceCopy(SmartPtr<IMessageHeaders const> const& spMessageHeaders)
{
    if (!spMessageHeaders)
        qe::Guard::ThrowNullArgumentException(L"spMessageHeaders", QE_THROW_PLACE(kReplaceCopy));
    for (std::uint64_t i = 0; i < spMessageHeaders->GetCount(); ++i)
        Set(spMessageHeaders->GetHeader(i));
}

IMessageHeaders::CWellKnownHeaders& CMessageHeaders::GetWellKnownHeaders() { return m_wellKnownHeaders; }

void CMessageHeaders::Serialize(xml::pnode node) const
{
    xml::pnode header = node << xml::element(L"Header");
    for (std::uint64_t i = 0; i < GetCount(); ++i)
        GetHeader(i)->Serialize(header);
}

void CMessageHeaders::Set(SmartPtr<IMessageHeader> const& spMessageHeader)
{
    if (!spMessageHeader)
        qe::Guard::ThrowNullArgumentException(L"spMessageHeader",
                                              QE_THROW_PLACE("velix::messaging::CMessageHeaders::Set"));
    SmartPtr<IMessageHeader> const found = FindHeader(spMessageHeader->GetKey());
    if (!found) {
        Add(spMessageHeader);
        return;
    }
    // Every header in the collection was made by it, as a CMessageHeader.
    static_cast<CMessageHeader*>(found.get())->SetValue(spMessageHeader->GetValue());
}

} // namespace velix::messaging
