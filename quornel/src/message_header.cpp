#include "quornel/message_header.h"

#include <set>
#include <utility>

#include "qe/guard.h"
#include "qe/throw_place.h"

namespace velix::messaging {

CMessageHeader::CMessageHeader(HeaderKey const& key, _value_t const& value)
    : m_name(key.first), m_namespace(key.second), m_value(value)
{
}

CMessageHeader::CMessageHeader(xml::pnode node)
{
    if (!node.valid())
        return;
    std::wstring name = node.get_name().wstr();
    if (name.empty())
        qe::Guard::ThrowNullArgumentException(L"objNode.get_name()",
                                              QE_THROW_PLACE("velix::messaging::CMessageHeader::CMessageHeader"));
    std::wstring ns = node.get_namespaceURI().wstr();
    if (ns.empty())
        qe::Guard::ThrowNullArgumentException(L"objNode.get_namespaceURI()",
                                              QE_THROW_PLACE("velix::messaging::CMessageHeader::CMessageHeader"));
    m_name = std::move(name);
    m_namespace = std::move(ns);
    m_value = node.get_value();
}

CMessageHeader::~CMessageHeader() = default;

void CMessageHeader::Serialize(xml::pnode node) const
{
    xml::pnode element = node << xml::element(_bstr_t(std::wstring_view(m_name)), _bstr_t(std::wstring_view(m_namespace)));
    element << m_value;
}

std::wstring CMessageHeader::GetName() const { return m_name; }

std::wstring CMessageHeader::GetNamespace() const { return m_namespace; }

_value_t CMessageHeader::GetValue() const { return m_value; }

HeaderKey CMessageHeader::GetKey() const { return HeaderKey(m_name, m_namespace); }

bool CMessageHeader::IsEqual(HeaderKey const& key) const { return m_name == key.first && m_namespace == key.second; }

bool CMessageHeader::IsSystemHeader() const
{
    // The runtime fills these in on every message, whatever namespace a peer wrote them in.
    static std::set<std::wstring> const kSystemHeaders = {L"vq:To",        L"vq:From",      L"vq:SessionID",
                                                          L"vq:MessageId", L"vq:RelatesTo", L"vq:TaskID"};
    return kSystemHeaders.count(m_name) != 0;
}

void CMessageHeader::SetValue(_value_t const& value) { m_value = value; }

} // namespace velix::messaging
