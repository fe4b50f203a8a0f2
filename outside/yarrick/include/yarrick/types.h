#pragma once
// The value types of the directory store: object ids (SID texts), container
// ids, the boxes that carry records inside a _value_t, and the records the
// reads return.

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"

namespace Yarrick2 {

// The id of a directory object: the text form of its SID ("S-1-5-21-...").
// Ids compare as texts, ordinally.
class CObjectId {
public:
    CObjectId() = default;
    explicit CObjectId(std::wstring text) : m_text(std::move(text)) {}

    bool IsEmpty() const noexcept { return m_text.empty(); }
    std::wstring const& toString() const noexcept { return m_text; }

    bool operator==(CObjectId const& other) const noexcept { return m_text == other.m_text; }
    bool operator!=(CObjectId const& other) const noexcept { return m_text != other.m_text; }
    bool operator<(CObjectId const& other) const noexcept { return m_text < other.m_text; }

private:
    std::wstring m_text;
};

// A management server, by its computer's SID text.
class CServerId : public CObjectId {
public:
    using CObjectId::CObjectId;
};

// An agent, by its computer's SID text.
class CServiceId : public CObjectId {
public:
    using CObjectId::CObjectId;
};

// A directory container (1 domain, 2 organisational unit) by its GUID text.
// Two ids are the same container when their texts are equal, whatever the kind.
struct CContainerId {
    std::wstring id;
    std::uint32_t kind = 0;

    bool IsEmpty() const noexcept { return id.empty(); }
    bool operator==(CContainerId const& other) const noexcept { return id == other.id; }
    bool operator!=(CContainerId const& other) const noexcept { return id != other.id; }
    bool operator<(CContainerId const& other) const noexcept { return id < other.id; }
};

// A record boxed for a _value_t: one reference-counted member.
template <class T>
class CObjectContainer : public SmartPtrObj {
public:
    CObjectContainer() = default;
    explicit CObjectContainer(T value) : m_value(std::move(value)) {}

    T& Get() noexcept { return m_value; }
    T const& Get() const noexcept { return m_value; }

private:
    T m_value;
};

// A value holding a new box of the record.
template <class T>
_value_t Box(T value)
{
    return _value_t(SmartPtr<CObjectContainer<T>>(new CObjectContainer<T>(std::move(value))));
}

// The box a value holds. A value without data, or holding anything other than a
// box of T, raises EBadCastException.
template <class T>
SmartPtr<CObjectContainer<T>> Unbox(_value_t const& value)
{
    if (!value.has_value() || !value.is_object())
        throw EBadCastException(value.has_value() ? value.type() : typeid(void), typeid(CObjectContainer<T>));
    SmartPtr<CObjectContainer<T>> box = value_cast<SmartPtr<CObjectContainer<T>>>(value);
    if (!box)
        throw EBadCastException(typeid(void), typeid(CObjectContainer<T>));
    return box;
}

// Time-outs (seconds) and sizes of the HTTP transport, in stored order.
struct HttpTransportSettings {
    HttpTransportSettings() = default;
    // The values of a transport profile: 0 the defaults below, 1 and 2 for
    // slower links; any other number leaves all nine 0.
    explicit HttpTransportSettings(std::uint32_t profile)
    {
        switch (profile) {
        case 0: break;
        case 1: *this = Of(90, 90, 90, 500, 48, 48, 60, 270, 90); break;
        case 2: *this = Of(120, 120, 120, 700, 48, 48, 60, 360, 120); break;
        default: *this = Of(0, 0, 0, 0, 0, 0, 0, 0, 0); break;
        }
    }

    std::uint32_t ResolveTimeout = 60;
    std::uint32_t ConnectTimeout = 60;
    std::uint32_t SendTimeout = 60;
    std::uint32_t ReceiveTimeout = 300;
    std::uint32_t BufferSize = 1024;
    std::uint32_t TransmitionBlockSize = 1024;
    std::uint32_t TransmitionBlockTimeout = 60;
    std::uint32_t ClientPollingTimeout = 180;
    std::uint32_t ClientResponseTimeout = 60;

    bool operator==(HttpTransportSettings const&) const = default;

private:
    static HttpTransportSettings Of(std::uint32_t resolve, std::uint32_t connect, std::uint32_t send,
                                    std::uint32_t receive, std::uint32_t buffer, std::uint32_t block,
                                    std::uint32_t blockTimeout, std::uint32_t polling, std::uint32_t response)
    {
        HttpTransportSettings s;
        s.ResolveTimeout = resolve;
        s.ConnectTimeout = connect;
        s.SendTimeout = send;
        s.ReceiveTimeout = receive;
        s.BufferSize = buffer;
        s.TransmitionBlockSize = block;
        s.TransmitionBlockTimeout = blockTimeout;
        s.ClientPollingTimeout = polling;
        s.ClientResponseTimeout = response;
        return s;
    }
};

// What an agent's registration says about its computer.
struct VtComputerInfo {
    std::wstring department;
    std::wstring system;
    std::wstring location;
    std::wstring number;
    std::wstring type;
    std::wstring responsibleEmployee;
    std::wstring networkAddress;
    std::wstring operatingSystem;
    std::wstring dbms;

    bool operator==(VtComputerInfo const&) const = default;
};

// One policy template of a server's or container's policy list.
struct PolicyTemplate {
    std::wstring guid;
    std::wstring name;
    std::uint32_t version = 0;
    std::uint32_t revision = 0;
    std::wstring type;
    std::wstring content;
    std::wstring extendedContent;

    bool operator==(PolicyTemplate const&) const = default;
};

using ByteVector = std::vector<std::uint8_t>;
using PolicyTemplateList = std::vector<PolicyTemplate>;
using TextList = std::vector<std::wstring>;

// Named property values of a record, one per name, in the store's vocabulary order.
using PropertyList = std::vector<std::pair<std::wstring, _value_t>>;

// A security domain.
struct CDomainInfo {
    std::wstring id;
    std::wstring name;
    std::wstring adminsSid;
    std::wstring forestId;
    std::wstring adProjection;
    std::uint32_t kind = 0; // 1 domain, 2 organisational unit
    CObjectId parentId;
    std::wstring displayName;
    std::wstring ldapPath; // the domain directory's DN the security domain covers
    std::wstring description;
};

// A management server or an agent. The host name, the two paths and the account
// flags come from the computer account; a lost record has none of them.
struct CServerInfo {
    CServerId parentId;
    std::uint32_t majorVersion = 0;
    std::uint32_t minorVersion = 0;
    std::uint32_t userAccountControl = 0;
    std::wstring hostName;
    std::wstring adPath;
    std::wstring ldapPath;
    std::wstring securityDomainId;
    std::wstring propertiesXml;
    std::wstring id;
    PropertyList properties;
};
using CServiceInfo = CServerInfo;

// A directory container (domain or organisational unit).
struct CContainerInfo {
    CContainerId id;
    CContainerId parentId;
    std::wstring name;
    std::wstring adPath;
    std::wstring dn;
    std::vector<std::wstring> securityDomainIds;
    PolicyTemplateList policies;
};

// A computer account of the domain directory.
struct CComputerInfo {
    CObjectId id;
    std::wstring dnsName;
    std::wstring adPath;
    std::wstring ldapPath;
    std::wstring description;
    std::wstring domainId;
    CContainerId adContainer;
    std::uint32_t userAccountControl = 0;
    // 1: the security domain has an agent record for it; 2: a server record.
    std::uint32_t flags = 0;
    std::wstring sAMAccountName;
};

// The kind of a recovery key: 1 the computer's own volumes (0 in records
// of older agents, which mean the same), 2 removable drives.
using TKeyType = std::int32_t;
using TKeyTypeList = std::vector<TKeyType>;

// A disk-encryption recovery key of a computer, in stored order. kind: a
// TKeyType; time: seconds since 1970 UTC, 0 for none. cryptoKeyId names the
// domain crypto key that was active when the key was stored (the one its
// container is sealed for); comment is the administrators' note.
struct CRecoveryKeyRecord {
    std::wstring id;
    std::uint32_t kind = 0;
    std::wstring subsystem;
    std::wstring bindId;
    std::wstring bindUniqueId;
    std::wstring bindName;
    ByteVector cryptoContainer;
    ByteVector publicKey;
    std::int64_t time = 0;
    std::wstring cryptoKeyId;
    std::wstring comment;
};

// A crypto key's data, in stored order. The date counts 100 ns since 1601.
struct CCryptoKeyRecord {
    ByteVector publicCryptoKey;
    ByteVector privateCryptoKey;
    ByteVector pckSign;
    ByteVector publicSignatureKey;
    ByteVector privateSignatureKey;
    ByteVector pskSign;
    std::wstring label;
    long long date = 0;
    ByteVector pskSelfSign;
};

// The id of the active key first.
struct CActiveKeyInfo {
    std::wstring id;
};

class CKeySettings {
public:
    CKeySettings() = default;
    explicit CKeySettings(CActiveKeyInfo active) : m_active(std::move(active)) {}
    CActiveKeyInfo const& GetActiveKeyInfo() const noexcept { return m_active; }
    std::wstring const& GetActiveKey() const noexcept { return m_active.id; }

private:
    CActiveKeyInfo m_active;
};

// What a federation gate says: where its partner is and the account the
// gate logs on with. The password is kept as the caller encrypted it.
struct CGateInfo {
    std::wstring id;
    std::wstring name;
    std::wstring serverId;
    std::wstring partner;
    std::uint32_t partnerPort = 0;
    std::uint32_t partnerSslPort = 0;
    bool partnerSsl = false;
    std::uint32_t partnerWebPort = 0;
    std::wstring user;
    ByteVector password;
    std::wstring syncFromDn;
    std::wstring syncToDn;
    std::wstring partialSyncSchedule;
    std::wstring fullSyncSchedule;
};

// Where a gate's synchronisation stands: the highest sequence number it has
// processed (0: nothing yet) and when that was recorded (seconds since 1970).
struct CGateSyncState {
    std::int64_t usn = 0;
    std::int64_t time = 0;
};

// What one synchronisation of a gate's storage did: the highest sequence
// number it processed, then how many records it wrote, removed and left as
// they were.
struct SyncResult {
    std::int64_t usn = 0;
    std::int32_t updated = 0;
    std::int32_t deleted = 0;
    std::int32_t skipped = 0;
};

// A snapshot of the records one search found: Reset goes back before the
// first, MoveNext steps and says whether there is a record, Current gives it.
// For an owned T, Current hands the record over (a second call gives null).
template <class T>
class IEnumerator {
public:
    virtual ~IEnumerator() = default;
    virtual void Reset() = 0;
    virtual bool MoveNext() = 0;
    virtual T Current() = 0;
};

} // namespace Yarrick2
