#pragma once
// The ordered headers of one message, unique by key, with typed accessors of
// the thirteen well-known headers of the envelope namespace
// (quornel/envelope_namespace.h). A collection writes itself as the
// envelope's "Header" element and is rebuilt from one.
//
// A collection, its accessor object and its headers belong to one message and
// are used by one thread at a time; nothing here locks.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "qe/collections.h"
#include "qe/delegate.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_header.h"
#include "quornel/xml_serializable.h"

namespace velix::messaging {

// Answers whether a header of the source takes part in a copy.
using HeaderFilter = qe::CDelegate<bool(SmartPtr<IMessageHeader>)>;

struct IMessageHeaders : qe::IEnumerable<SmartPtr<IMessageHeader>>, IXMLSerializable, virtual SmartPtrObj {
    // The well-known headers by type. A setter builds a new header and puts it
    // last in the collection, in place of one with the same key; a header
    // setter takes only a header of its own key. A getter raises like
    // GetHeader(key) when its header is missing, but for GetCompression
    // (false), GetUserSid and GetUserName (""). Addresses are stored as copies
    // of what the caller gives; their getters hand out the stored object.
    class CWellKnownHeaders {
    public:
        virtual void SetAction(std::wstring const& action) = 0;
        virtual std::wstring GetAction() const = 0;
        virtual void SetActionHeader(SmartPtr<IMessageHeader> const& spAction) = 0;
        virtual SmartPtr<IMessageHeader> GetActionHeader() const = 0;

        virtual void SetFrom(velix::network::CEndpointAddress const& address) = 0;
        virtual void SetFrom(SmartPtr<velix::network::CEndpointAddress> const& spEndpointAddress) = 0;
        virtual SmartPtr<velix::network::CEndpointAddress> GetFrom() const = 0;
        virtual void SetFromHeader(SmartPtr<IMessageHeader> const& spEndpointAddress) = 0;
        virtual SmartPtr<IMessageHeader> GetFromHeader() const = 0;

        virtual void SetTo(velix::network::CEndpointAddress const& address) = 0;
        virtual void SetTo(SmartPtr<velix::network::CEndpointAddress> const& spEndpointAddress) = 0;
        virtual SmartPtr<velix::network::CEndpointAddress> GetTo() const = 0;
        virtual void SetToHeader(SmartPtr<IMessageHeader> const& spEndpointAddress) = 0;
        virtual SmartPtr<IMessageHeader> GetToHeader() const = 0;

        virtual void SetReplyTo(velix::network::CEndpointAddress const& address) = 0;
        virtual void SetReplyTo(SmartPtr<velix::network::CEndpointAddress> const& spEndpointAddress) = 0;
        virtual SmartPtr<velix::network::CEndpointAddress> GetReplyTo() const = 0;
        virtual void SetReplyToHeader(SmartPtr<IMessageHeader> const& spEndpointAddress) = 0;
        virtual SmartPtr<IMessageHeader> GetReplyToHeader() const = 0;

        virtual void SetMessageID(std::wstring const& messageId) = 0;
        virtual std::wstring GetMessageID() const = 0;
        virtual void SetMessageIDHeader(SmartPtr<IMessageHeader> const& spMessageID) = 0;
        virtual SmartPtr<IMessageHeader> GetMessageIDHeader() const = 0;

        virtual void SetRelatesTo(std::wstring const& messageId) = 0;
        virtual std::wstring GetRelatesTo() const = 0;
        virtual void SetRelatesToHeader(SmartPtr<IMessageHeader> const& spMessageID) = 0;
        virtual SmartPtr<IMessageHeader> GetRelatesToHeader() const = 0;

        virtual void SetSessionID(std::wstring const& sessionId) = 0;
        virtual std::wstring GetSessionID() const = 0;
        virtual void SetSessionIDHeader(SmartPtr<IMessageHeader> const& spSessionID) = 0;
        virtual SmartPtr<IMessageHeader> GetSessionIDHeader() const = 0;

        virtual void SetTaskID(std::wstring const& taskId) = 0;
        virtual std::wstring GetTaskID() const = 0;
        virtual void SetTaskIDHeader(SmartPtr<IMessageHeader> const& spTaskID) = 0;
        virtual SmartPtr<IMessageHeader> GetTaskIDHeader() const = 0;

        // Stored as the text "true" or "false"; read as true only for exactly "true".
        virtual void SetCompression(bool compression) = 0;
        virtual bool GetCompression() const = 0;
        virtual void SetCompressionHeader(SmartPtr<IMessageHeader> const& spCompression) = 0;
        virtual SmartPtr<IMessageHeader> GetCompressionHeader() const = 0;

        // "vq:UserSid" and "vq:UserName" are written by the sending client and
        // the message only carries them: they say who the sender claims to be,
        // never who it is. No receiver takes an identity, a privilege or an
        // access decision from them; the caller's identity comes from the
        // authenticated connection.
        virtual void SetUserSid(std::wstring const& userSid) = 0;
        virtual std::wstring GetUserSid() const = 0;
        virtual void SetUserSidHeader(SmartPtr<IMessageHeader> const& spUserSid) = 0;
        virtual SmartPtr<IMessageHeader> GetUserSidHeader() const = 0;

        virtual void SetUserName(std::wstring const& userName) = 0;
        virtual std::wstring GetUserName() const = 0;
        virtual void SetUserNameHeader(SmartPtr<IMessageHeader> const& spUserName) = 0;
        virtual SmartPtr<IMessageHeader> GetUserNameHeader() const = 0;

        // Key bytes travel as base64 text, in the ANSI code page.
        virtual void SetPublicKey(std::vector<unsigned char> const& publicKey) = 0;
        virtual void SetPublicKey(std::wstring const& base64) = 0;
        virtual std::vector<unsigned char> GetPublicKey() const = 0;
        virtual void SetPublicKeyHeader(SmartPtr<IMessageHeader> const& spPublicKey) = 0;
        virtual SmartPtr<IMessageHeader> GetPublicKeyHeader() const = 0;

        virtual void SetSalt(std::vector<unsigned char> const& salt) = 0;
        virtual void SetSalt(std::wstring const& base64) = 0;
        virtual std::vector<unsigned char> GetSalt() const = 0;
        virtual void SetSaltHeader(SmartPtr<IMessageHeader> const& spSalt) = 0;
        virtual SmartPtr<IMessageHeader> GetSaltHeader() const = 0;

    protected:
        ~CWellKnownHeaders() = default;
    };

    // Enumerators run in collection order and are refused once the collection
    // changed after they were made; they must not outlive the collection.
    // Add stores a new header made from the given one's key and value and
    // refuses a key that is present.
    virtual void Add(SmartPtr<IMessageHeader> const& spMessageHeader) = 0;
    virtual void Add(HeaderKey const& key, _value_t const& value) = 0;
    // An index not below the count, or a key not present, is ignored.
    virtual void Remove(std::uint64_t index) = 0;
    virtual void Remove(HeaderKey const& key) = 0;
    virtual void Clear() = 0;
    // Raise when there is no such header; FindHeader gives null instead.
    virtual SmartPtr<IMessageHeader> GetHeader(std::uint64_t index) const = 0;
    virtual SmartPtr<IMessageHeader> GetHeader(HeaderKey const& key) const = 0;
    virtual SmartPtr<IMessageHeader> FindHeader(std::uint64_t index) const = 0;
    virtual SmartPtr<IMessageHeader> FindHeader(HeaderKey const& key) const = 0;
    virtual std::uint64_t GetCount() const = 0;
    // Every header of the source in its order (those the filter accepts, when
    // it has handlers) replaces the value of the header with its key, which
    // keeps its place, or is appended. A failure part-way keeps what was set.
    virtual void ReplaceCopy(SmartPtr<IMessageHeaders const> const& spMessageHeaders, HeaderFilter& filter) = 0;
    virtual void ReplaceCopy(SmartPtr<IMessageHeaders const> const& spMessageHeaders) = 0;
    virtual CWellKnownHeaders& GetWellKnownHeaders() = 0;
};

// The accessors over the collection that holds them, through its operations.
class CWellKnownHeadersImpl final : public IMessageHeaders::CWellKnownHeaders {
public:
    explicit CWellKnownHeadersImpl(IMessageHeaders* pMessageHeaders);
    CWellKnownHeadersImpl(CWellKnownHeadersImpl const&) = delete;
    CWellKnownHeadersImpl& operator=(CWellKnownHeadersImpl const&) = delete;
    ~CWellKnownHeadersImpl();

    void SetAction(std::wstring const& action) override;
    std::wstring GetAction() const override;
    void SetActionHeader(SmartPtr<IMessageHeader> const& spAction) override;
    SmartPtr<IMessageHeader> GetActionHeader() const override;

    void SetFrom(velix::network::CEndpointAddress const& address) override;
    void SetFrom(SmartPtr<velix::network::CEndpointAddress> const& spEndpointAddress) override;
    SmartPtr<velix::network::CEndpointAddress> GetFrom() const override;
    void SetFromHeader(SmartPtr<IMessageHeader> const& spEndpointAddress) override;
    SmartPtr<IMessageHeader> GetFromHeader() const override;

    void SetTo(velix::network::CEndpointAddress const& address) override;
    void SetTo(SmartPtr<velix::network::CEndpointAddress> const& spEndpointAddress) override;
    SmartPtr<velix::network::CEndpointAddress> GetTo() const override;
    void SetToHeader(SmartPtr<IMessageHeader> const& spEndpointAddress) override;
    SmartPtr<IMessageHeader> GetToHeader() const override;

    void SetReplyTo(velix::network::CEndpointAddress const& address) override;
    void SetReplyTo(SmartPtr<velix::network::CEndpointAddress> const& spEndpointAddress) override;
    SmartPtr<velix::network::CEndpointAddress> GetReplyTo() const override;
    void SetReplyToHeader(SmartPtr<IMessageHeader> const& spEndpointAddress) override;
    SmartPtr<IMessageHeader> GetReplyToHeader() const override;

    void SetMessageID(std::wstring const& messageId) override;
    std::wstring GetMessageID() const override;
    void SetMessageIDHeader(SmartPtr<IMessageHeader> const& spMessageID) override;
    SmartPtr<IMessageHeader> GetMessageIDHeader() const override;

    void SetRelatesTo(std::wstring const& messageId) override;
    std::wstring GetRelatesTo() const override;
    void SetRelatesToHeader(SmartPtr<IMessageHeader> const& spMessageID) override;
    SmartPtr<IMessageHeader> GetRelatesToHeader() const override;

    void SetSessionID(std::wstring const& sessionId) override;
    std::wstring GetSessionID() const override;
    void SetSessionIDHeader(SmartPtr<IMessageHeader> const& spSessionID) override;
    SmartPtr<IMessageHeader> GetSessionIDHeader() const override;

    void SetTaskID(std::wstring const& taskId) override;
    std::wstring GetTaskID() const override;
    void SetTaskIDHeader(SmartPtr<IMessageHeader> const& spTaskID) override;
    SmartPtr<IMessageHeader> GetTaskIDHeader() const override;

    void SetCompression(bool compression) override;
    bool GetCompression() const override;
    void SetCompressionHeader(SmartPtr<IMessageHeader> const& spCompression) override;
    SmartPtr<IMessageHeader> GetCompressionHeader() const override;

    void SetUserSid(std::wstring const& userSid) override;
    std::wstring GetUserSid() const override;
    void SetUserSidHeader(SmartPtr<IMessageHeader> const& spUserSid) override;
    SmartPtr<IMessageHeader> GetUserSidHeader() const override;

    void SetUserName(std::wstring const& userName) override;
    std::wstring GetUserName() const override;
    void SetUserNameHeader(SmartPtr<IMessageHeader> const& spUserName) override;
    SmartPtr<IMessageHeader> GetUserNameHeader() const override;

    void SetPublicKey(std::vector<unsigned char> const& publicKey) override;
    void SetPublicKey(std::wstring const& base64) override;
    std::vector<unsigned char> GetPublicKey() const override;
    void SetPublicKeyHeader(SmartPtr<IMessageHeader> const& spPublicKey) override;
    SmartPtr<IMessageHeader> GetPublicKeyHeader() const override;

    void SetSalt(std::vector<unsigned char> const& salt) override;
    void SetSalt(std::wstring const& base64) override;
    std::vector<unsigned char> GetSalt() const override;
    void SetSaltHeader(SmartPtr<IMessageHeader> const& spSalt) override;
    SmartPtr<IMessageHeader> GetSaltHeader() const override;

private:
    IMessageHeaders* m_pMessageHeaders; // the collection this object is a member of
};

class CMessageHeaders : public IMessageHeaders {
public:
    CMessageHeaders();
    // New header objects with the source's keys and (shared) values, in order.
    explicit CMessageHeaders(SmartPtr<IMessageHeaders const> const& spMessageHeaders);
    // One header per child node of the envelope's "Header" element, in
    // document order; a child that is no header, or a second header of a key,
    // ends the construction with its error.
    explicit CMessageHeaders(xml::pnode header);
    ~CMessageHeaders() override;
    CMessageHeaders(CMessageHeaders const&) = delete;
    CMessageHeaders& operator=(CMessageHeaders const&) = delete;

    SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>> GetEnumerator() override;
    void Add(SmartPtr<IMessageHeader> const& spMessageHeader) override;
    void Add(HeaderKey const& key, _value_t const& value) override;
    void Remove(std::uint64_t index) override;
    void Remove(HeaderKey const& key) override;
    void Clear() override;
    SmartPtr<IMessageHeader> GetHeader(std::uint64_t index) const override;
    SmartPtr<IMessageHeader> GetHeader(HeaderKey const& key) const override;
    SmartPtr<IMessageHeader> FindHeader(std::uint64_t index) const override;
    SmartPtr<IMessageHeader> FindHeader(HeaderKey const& key) const override;
    std::uint64_t GetCount() const override;
    void ReplaceCopy(SmartPtr<IMessageHeaders const> const& spMessageHeaders, HeaderFilter& filter) override;
    void ReplaceCopy(SmartPtr<IMessageHeaders const> const& spMessageHeaders) override;
    CWellKnownHeaders& GetWellKnownHeaders() override;
    // Appends "Header" (no namespace) with one child per header, in order.
    void Serialize(xml::pnode node) const override;

private:
    using Adapter = qe::CValueVectorAdapter<SmartPtr<IMessageHeader>>;

    // The value of the header with the given one's key becomes the given
    // value, in its place; a new key is appended.
    void Set(SmartPtr<IMessageHeader> const& spMessageHeader);

    std::vector<SmartPtr<IMessageHeader>> m_headers;
    CWellKnownHeadersImpl m_wellKnownHeaders;
    Adapter m_adapter;
    // The same headers by key. A "Header" element comes from a peer and may
    // hold many children; looking each one up by a scan before adding it
    // would cost the square of their number.
    std::map<HeaderKey, SmartPtr<IMessageHeader>> m_byKey;
};

} // namespace velix::messaging
