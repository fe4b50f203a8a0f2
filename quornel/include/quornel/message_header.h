#pragma once
// One header of a message: a typed value under a key of qualified name and
// namespace URI. The name is the XML element name with its prefix
// ("vq:Action"), and keys compare both texts exactly, so a header written with
// another prefix is another header. Headers are made by their collection
// (quornel/message_headers.h), which alone may change a value it holds.

#include <string>
#include <utility>

#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "quornel/xml_serializable.h"

namespace velix::messaging {

// (qualified name, namespace URI).
using HeaderKey = std::pair<std::wstring, std::wstring>;

struct IMessageHeader : IXMLSerializable, virtual SmartPtrObj {
    // Serialize appends one element named by the qualified name in the
    // namespace, declaring its prefix on itself, holding the typed value.
    virtual std::wstring GetName() const = 0;
    virtual std::wstring GetNamespace() const = 0;
    virtual _value_t GetValue() const = 0;
    virtual HeaderKey GetKey() const = 0;
    virtual bool IsEqual(HeaderKey const& key) const = 0;
    // One of the headers the messaging runtime fills in itself ("vq:To",
    // "vq:From", "vq:SessionID", "vq:MessageId", "vq:RelatesTo",
    // "vq:TaskID"), by name alone.
    virtual bool IsSystemHeader() const = 0;
};

class CMessageHeaders;

class CMessageHeader : public IMessageHeader {
public:
    // Takes the key as it stands, empty texts too; the value is shared.
    CMessageHeader(HeaderKey const& key, _value_t const& value);
    // Reads one child element of an envelope's "Header": its qualified name,
    // its namespace URI (both required) and its typed value. A wrapper without
    // a node gives an empty header.
    explicit CMessageHeader(xml::pnode node);
    ~CMessageHeader() override;
    CMessageHeader(CMessageHeader const&) = delete;
    CMessageHeader& operator=(CMessageHeader const&) = delete;

    void Serialize(xml::pnode node) const override;
    std::wstring GetName() const override;
    std::wstring GetNamespace() const override;
    _value_t GetValue() const override;
    HeaderKey GetKey() const override;
    bool IsEqual(HeaderKey const& key) const override;
    bool IsSystemHeader() const override;

private:
    // Only the collection that holds the header replaces its value, in place.
    friend class CMessageHeaders;
    void SetValue(_value_t const& value);

    std::wstring m_name;
    std::wstring m_namespace;
    _value_t m_value;
};

} // namespace velix::messaging
