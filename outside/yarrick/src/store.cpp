// The directory store over LDAP. The configuration database (dc=Vantorel-GC)
// holds one partition per security domain, DC={<id>}; each names the DN of
// the domain directory it covers (yrkLdapPath). Server and agent records live
// in the partition under their SID text; what the computer account says about
// them (host name, DN, account flags) is read from the domain directory at
// every read, so a record whose computer is gone or has moved out of the
// security domain's directory is reported lost.

#include <ldap.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "ldap_client.h"
#include "names.h"
#include "platform/access_token.h"
#include "platform/computer_name.h"
#include "platform/domain_controller.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/threads.h"
#include "property_codec.h"
#include "stored_values.h"
#include "ko/strings.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/throw_place.h"
#include "text.h"
#include "tiberan/gost_crypto_service.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/integrity_control.h"
#include "yarrick/yarrick.h"

namespace Yarrick2 {

namespace {

using detail::Entry;
using detail::FilterValue;
using detail::FromUtf8;
using detail::ToUtf8;

// Write keeps its counter and its lease on the suffix entry it is given, so each of these
// databases has a sequence of its own. Numbers taken from two of them cannot be compared.
constexpr char kConfigSuffix[] = "dc=Vantorel-GC";
// Kept in lower case without blanks around the separators, because ChangeMarks compares this text
// directly with canonical DNs. The same holds for the federation suffix.
constexpr char kRecoveryKeysSuffix[] = "o=vantorel recovery keys";
constexpr char kFederationSuffix[] = "o=vantorel federation";
// Where a partner keeps the bind identities of the accounts it made for its
// gateways.
constexpr char kGatewayAccounts[] = "cn=Gateway Accounts,o=Vantorel Federation";
// A record a delete has marked (its entries are being removed) is gone for
// every reader and writer.
constexpr char kLive[] = "(!(yrkDeletedTime=*))";

// The attributes read for a server or agent record. The vocabulary's attributes are appended, so a
// property added there is fetched without a change here. yrkUsnCreated is asked for because
// SortByCreation orders by it.
std::vector<std::string> RecordAttributes()
{
    std::vector<std::string> attrs = {"cn",          "yrkParentId",      "yrkMajorVersion",
                                      "yrkMinorVersion", "yrkPropertiesXml", "yrkUsnCreated"};
    for (detail::PropertyDef const& def : detail::Vocabulary())
        attrs.push_back(def.attribute);
    return attrs;
}

// Changes the ASCII letters only. Bytes above 0x7F pass through untouched, so a UTF-8 text stays
// well formed, and the locale has no influence.
std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

long long Number(Entry const& e, char const* attr) { return detail::StoredNumber(e, attr); }

std::uint32_t UNumber(Entry const& e, char const* attr) { return detail::StoredUNumber(e, attr); }

// Attributes are looked up in an entry by their lower-case names, so the name is folded here and
// callers can write it as the schema does. The value is taken as UTF-8; binary values and UTF-16
// comments need another way.
std::wstring WText(Entry const& e, char const* attr) { return FromUtf8(e.Text(Lower(attr))); }

// The id of the partition a DN lies in: "x" for "...,DC={x},DC=Vantorel-GC".
std::wstring PartitionOf(std::string const& dn)
{
    std::vector<detail::Rdn> rdns;
    // An empty result stands for "in no partition". Callers test for it, so a malformed or foreign
    // DN is no exception at this point.
    if (!detail::ParseDn(dn, rdns) || rdns.size() < 2)
        return {};
    // The two parts are counted from the end, so the function gives the same answer for the
    // partition entry itself and for a record several levels below it.
    detail::Rdn const& top = rdns[rdns.size() - 1];
    detail::Rdn const& part = rdns[rdns.size() - 2];
    if (Lower(top.type) != "dc" || Lower(top.value) != "vantorel-gc" || Lower(part.type) != "dc")
        return {};
    std::string v = part.value;
    // The braces belong to the stored name and not to the id. A value without both is refused;
    // "{}" passes this check but yields an empty id, which callers treat like no partition.
    if (v.size() < 2 || v.front() != '{' || v.back() != '}')
        return {};
    return FromUtf8(v.substr(1, v.size() - 2));
}

std::string PartitionDn(std::wstring const& id)
{
    // The reverse of PartitionOf: the braces are put back, and the id is escaped so that a comma
    // or an equals sign in it cannot add a level to the DN.
    return "DC=" + detail::DnValue("{" + ToUtf8(id) + "}") + "," + kConfigSuffix;
}

// A SID text from a client, checked before it reaches a filter or a DN.
std::string SidFilter(std::wstring const& sid, wchar_t const* argument)
{
    // The result is the binary SID, escaped byte by byte, as a search on objectSid needs it.
    // Several callers drop the result and call this just for the check, so that a text that is no
    // SID raises before any lease is taken or directory read.
    std::vector<std::uint8_t> const bytes = detail::SidFromText(sid);
    if (bytes.empty())
        qe::Guard::ThrowArgumentException(argument, L"Not a SID: " + sid, QE_THROW_PLACE("Yarrick2::CheckSid"));
    return FilterValue(std::string(bytes.begin(), bytes.end()));
}

// A SID text from a client in the one form the system writes ("S-1-5-21-..."),
// so that one computer has one name whatever text named it.
std::wstring CanonicalSid(std::wstring const& sid, wchar_t const* argument)
{
    // The text goes to bytes and back, which removes differences in spelling. Entries named by a
    // SID text and comparisons of SID texts rely on this one form: two spellings would otherwise
    // make two entries for one computer.
    std::vector<std::uint8_t> const bytes = detail::SidFromText(sid);
    std::wstring text;
    if (!bytes.empty())
        text = detail::SidToText(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
    if (text.empty())
        qe::Guard::ThrowArgumentException(argument, L"Not a SID: " + sid, QE_THROW_PLACE("Yarrick2::CheckSid"));
    return text;
}

// A computer account of a domain directory with the fields the records need. The SID text is what
// links it to a record, whose cn holds the same text.
struct Computer {
    std::string dn;
    std::wstring sid;
    std::wstring dnsName;
    std::wstring description;
    std::wstring sam;
    std::uint32_t uac = 0;
};

// A domain or organizational unit of a domain directory. The canonical DN in normal serves
// comparisons, dn keeps the spelling of the directory, and depth is the number of name parts, so a
// larger depth lies further down.
struct Container {
    CContainerId id;
    std::string dn;
    std::string normal;
    std::wstring name;
    std::size_t depth = 0;
};

// A security domain and the domain directory it covers. An empty ldapPath is allowed: such a
// partition has no computers and no containers, and its records are reported lost.
struct Partition {
    std::wstring id;
    std::string ldapPath;
};

class Store;

// One crypto key as it was read. The getters answer from this copy and don't go back to the
// directory. The setters write to the directory first and change the copy after that has worked,
// so a failed write leaves the object showing the old value.
class CryptoKey : public ICryptoKey {
public:
    CryptoKey(std::weak_ptr<Store> store, std::string dn, std::wstring id, std::wstring previous,
              CCryptoKeyRecord record, std::wstring comment)
        : m_store(std::move(store)), m_dn(std::move(dn)), m_id(std::move(id)), m_previous(std::move(previous)),
          m_record(std::move(record)), m_comment(std::move(comment))
    {
    }
    std::wstring GetId() const override { return m_id; }
    std::wstring GetPreviousId() const override { return m_previous; }
    // Both getters return the whole record, with the private key bytes exactly as they are stored.
    CCryptoKeyRecord GetInfo() const override { return m_record; }
    CCryptoKeyRecord GetKeyData() const override { return m_record; }
    std::wstring GetComment() const override { return m_comment; }
    void SetComment(std::wstring const& comment) override;
    void SetPrivateCryptoKey(ByteVector const& key) override;

private:
    // One stamped write of one attribute of the key's record.
    void Replace(wchar_t const* operation, char const* attr, std::string const& value);

    // A weak reference, so a key held by a caller does not keep the store open. OwnerOf turns it
    // into a strong one for the time of a write and raises when the store is gone.
    std::weak_ptr<Store> m_store;
    std::string m_dn;
    std::wstring m_id;
    std::wstring m_previous;
    CCryptoKeyRecord m_record;
    std::wstring m_comment;
};

// The UTF-16LE bytes of a text; characters beyond the basic plane become
// surrogate pairs, as the consoles write them.
std::string Utf16LeBytes(std::wstring const& text)
{
    std::string out;
    auto unit = [&](std::uint32_t u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>((u >> 8) & 0xFF));
    };
    for (wchar_t ch : text) {
        auto const c = static_cast<std::uint32_t>(ch);
        // Example: U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give the unit D83D
        // and its lower ten, 0x200, give DE00, so the bytes are 3D D8 00 DE.
        if (c > 0xFFFF && c <= 0x10FFFF) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            // Everything else is written as one unit. A surrogate already present in the text
            // passes through unchanged, which also makes pairs come out right where wchar_t has 16
            // bits.
            unit(c);
        }
    }
    return out;
}

// The text of UTF-16LE bytes: a surrogate pair becomes the one character it
// encodes; a lone surrogate is kept as it is, an odd last byte dropped.
std::wstring FromUtf16LeBytes(std::string const& bytes)
{
    std::vector<std::uint32_t> units;
    // The low byte comes first. The casts to unsigned char matter: a byte such as 0xD8 would
    // otherwise be widened as a negative number and spoil the upper bits of the unit.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units.push_back(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    std::wstring out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t const u = units[i];
        // A high unit followed by a low unit forms one character: D83D and DE00 give 0x10000 +
        // (0x3D << 10) + 0x200, which is U+1F600. The bound check comes first, so a high unit at
        // the very end is handled as a lone one.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
            // Steps over the low unit, which has been used; the loop's own increment passes the
            // high one.
            ++i;
        } else {
            out.push_back(static_cast<wchar_t>(u));
        }
    }
    return out;
}

// Turns a directory entry into a key object. It reads the attributes KeyAttributes asks for, so an
// attribute added here has to be added there too. The entry's DN goes along, since later writes
// address the entry by it.
std::unique_ptr<ICryptoKey> KeyFromEntry(Entry const& e, std::weak_ptr<Store> const& store)
{
    auto bytes = [&](char const* attr) {
        std::string const v = e.Text(Lower(attr));
        return ByteVector(v.begin(), v.end());
    };
    CCryptoKeyRecord r;
    r.publicCryptoKey = bytes("yrkPublicCryptoKey");
    r.privateCryptoKey = bytes("yrkPrivateCryptoKey");
    r.pckSign = bytes("yrkPckSign");
    r.publicSignatureKey = bytes("yrkPublicSignatureKey");
    r.privateSignatureKey = bytes("yrkPrivateSignatureKey");
    r.pskSign = bytes("yrkPskSign");
    r.label = WText(e, "yrkKeyLabel");
    r.date = Number(e, "yrkKeyDate");
    r.pskSelfSign = bytes("yrkPskSelfSign");
    // The comment is stored as UTF-16LE, unlike the other texts, and must not be read through
    // WText.
    std::wstring commentText = FromUtf16LeBytes(e.Text("yrkkeycomment"));
    std::wstring id = WText(e, "yrkKeyId");
    // An entry without yrkKeyId is known by its name. AddKey writes the same id to both
    // attributes.
    if (id.empty())
        id = WText(e, "cn");
    return std::make_unique<CryptoKey>(store, e.dn, std::move(id), WText(e, "yrkPreviousKeyId"), std::move(r),
                                       std::move(commentText));
}

std::vector<std::string> KeyAttributes()
{
    return {"cn",         "yrkKeyId",  "yrkPreviousKeyId", "yrkPublicCryptoKey", "yrkPrivateCryptoKey",
            "yrkPckSign", "yrkPublicSignatureKey", "yrkPrivateSignatureKey", "yrkPskSign", "yrkPskSelfSign",
            "yrkKeyLabel", "yrkKeyDate", "yrkKeyComment", "yrkUsnCreated"};
}

// Puts entries in the order of their creation numbers, so repeated reads give the same order
// whatever order the directory answers in. The entries must have been read with yrkUsnCreated for
// the number to count.
void SortByCreation(std::vector<Entry>& entries)
{
    std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
        long long const x = Number(a, "yrkUsnCreated");
        long long const y = Number(b, "yrkUsnCreated");
        if (x != y)
            return x < y;
        // Entries stamped by one write share a number, and the canonical DN decides between them.
        return detail::NormalDn(a.dn) < detail::NormalDn(b.dn);
    });
}

// Walks over a list read beforehand, so keys added or removed meanwhile do not show. It starts
// before the first entry: MoveNext has to be called before Current gives a key.
class KeyEnumerator : public IEnumerator<std::unique_ptr<ICryptoKey>> {
public:
    KeyEnumerator(std::vector<Entry> entries, std::weak_ptr<Store> store)
        : m_entries(std::move(entries)), m_store(std::move(store))
    {
    }
    void Reset() override { m_position = -1; }
    bool MoveNext() override
    {
        // The position is set to the size at the end, so further calls keep returning false and
        // Current returns null. With no entries the first call already ends here, at position 0.
        if (m_position + 1 >= static_cast<long long>(m_entries.size())) {
            m_position = static_cast<long long>(m_entries.size());
            return false;
        }
        ++m_position;
        m_handed = false;
        return true;
    }
    std::unique_ptr<ICryptoKey> Current() override
    {
        // Each position hands out its key once, and a second call returns null until MoveNext goes
        // on. Reset leaves the flag as it is, which does no harm: at position -1 the first
        // condition answers, and MoveNext clears the flag.
        if (m_position < 0 || m_position >= static_cast<long long>(m_entries.size()) || m_handed)
            return nullptr;
        m_handed = true;
        return KeyFromEntry(m_entries[static_cast<std::size_t>(m_position)], m_store);
    }

private:
    std::vector<Entry> m_entries;
    std::weak_ptr<Store> m_store;
    long long m_position = -1;
    bool m_handed = false;
};

// The keys directly below one CryptoKeys folder. Reads go straight to the pool, while writes go
// through the store so that they get a number and a lease. Reading therefore still works after the
// store is closed, and writing raises.
class CryptoKeys : public ICryptoKeys {
public:
    CryptoKeys(std::weak_ptr<Store> store, std::shared_ptr<detail::Pool> pool, std::string base)
        : m_store(std::move(store)), m_pool(std::move(pool)), m_base(std::move(base))
    {
    }
    std::unique_ptr<IEnumerator<std::unique_ptr<ICryptoKey>>> GetEnumerator() override
    {
        std::vector<Entry> entries = Search("(objectClass=yrkCryptoKey)");
        SortByCreation(entries);
        return std::make_unique<KeyEnumerator>(std::move(entries), m_store);
    }
    std::unique_ptr<ICryptoKey> GetActiveKey() override
    {
        std::wstring active;
        m_pool->Run([&](detail::Connection& c) {
            Entry e;
            if (c.ReadEntry(m_base, {"yrkActiveKeyId"}, e))
                active = WText(e, "yrkActiveKeyId");
        });
        // The folder holds just the id of the active key. A missing folder, an empty id and an id
        // that no key carries all lead to the same exception.
        std::unique_ptr<ICryptoKey> key = active.empty() ? nullptr : FindKey(active);
        if (!key)
            qe::Guard::ThrowInvalidOperationException(L"GetActiveKey", L"No crypto key is active",
                                                      QE_THROW_PLACE("Yarrick2::ICryptoKeys::GetActiveKey"));
        return key;
    }
    std::unique_ptr<ICryptoKey> FindKey(std::wstring const& id) override
    {
        // The id is escaped, so characters with a meaning in filters, such as an asterisk or a
        // parenthesis, are searched for as themselves.
        std::vector<Entry> entries =
            Search("(&(objectClass=yrkCryptoKey)(yrkKeyId=" + FilterValue(ToUtf8(id)) + "))");
        // Sorted before the comparison, so if several entries carry the same id, the one created
        // first is returned each time.
        SortByCreation(entries);
        // The filter matches without regard to case; ids are compared exactly.
        for (Entry const& e : entries)
            if (WText(e, "yrkKeyId") == id)
                return KeyFromEntry(e, m_store);
        return nullptr;
    }
    void AddKey(std::wstring const& id, CCryptoKeyRecord const& record, qe::SecureBuf<wchar_t> const& password,
                std::wstring const& comment) override;
    void RemoveKey(std::wstring const& id) override;

private:
    std::vector<Entry> Search(std::string const& filter)
    {
        std::vector<Entry> out;
        // One level only: entries deeper than the folder's direct children are not taken for keys.
        // KeyDn places new ones at that level.
        m_pool->Run([&](detail::Connection& c) { out = c.Search(m_base, LDAP_SCOPE_ONELEVEL, filter, KeyAttributes()); });
        return out;
    }

    // JoinDn escapes the id, so an id with a comma still makes one name directly below the folder.
    std::string KeyDn(std::wstring const& id) const
    {
        std::vector<detail::Rdn> rdns{{"cn", ToUtf8(id)}};
        return detail::JoinDn(rdns) + "," + m_base;
    }

    std::weak_ptr<Store> m_store;
    std::shared_ptr<detail::Pool> m_pool;
    std::string m_base;
};

class GateStorage;
class Federation;
class RecoveryKeys;
class RecoveryKey;

// Every write says whose it is: the calling thread must act for someone (a
// console user's token, or the server's own through ImpersonateSelf). The
// check runs before anything reaches the directory, so a refused write
// leaves no trace.
void RequireIdentity(wchar_t const* operation)
{
    HANDLE token = nullptr;
    // OpenThreadToken looks at the thread's impersonation token alone; the process token does not
    // count. TRUE makes the access check use the process's identity, so a user with few rights
    // being impersonated does not make the call fail. The handle was opened just for the question
    // and is closed at once.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        CloseHandle(token);
        return;
    }
    // Read before anything else is called, since a later call could overwrite it. For a thread
    // without a token the number is 1008 (ERROR_NO_TOKEN).
    DWORD const error = GetLastError();
    qe::Guard::ThrowUnauthorizedAccessException(
        std::wstring(operation) + L": the directory store is written only under an identity, and this thread acts "
                                  L"for no one (" + std::to_wstring(error) + L")",
        QE_THROW_PLACE("Yarrick2::IYarrick::Write"));
}

// The root object of the directory store. Reads go through the pool, and the changes of records go
// through Write, which numbers them. The objects it hands out for keys, gates and the federation
// share the pool and hold weak references back, so the store has to be owned by a shared_ptr:
// weak_from_this would otherwise give them nothing to lock.
class Store : public IYarrick, public IIntegrityControl, public std::enable_shared_from_this<Store> {
    friend class GateStorage;
    friend class Federation;
    friend class Gate;
    friend class RecoveryKeys;
    friend class RecoveryKey;
    friend class CryptoKey;
    friend class CryptoKeys;

public:
    Store(CLdsServer server, detail::ConnectSettings settings)
        : m_server(std::move(server)), m_tls(settings.tls),
          m_pool(std::make_shared<detail::Pool>(std::move(settings)))
    {
    }

    std::wstring GetHostName() override { return m_server.serverName; }

    // Two conditions: TLS was asked for, and the pool reports it in use.
    bool IsSslConnection() override { return m_tls && m_pool->TlsInUse(); }

    void CheckConnection() override
    {
        m_pool->Run([](detail::Connection& c) {
            Entry root;
            // The entry with the empty DN is the server's root entry, and "1.1" asks for no
            // attributes, so this is a small round trip. The result is not looked at: what counts
            // is that the server answers.
            c.ReadEntry("", {"1.1"}, root);
        });
    }

    // Returns the SID of this server's computer account, from the cache unless refresh is set or
    // nothing is cached.
    CServerId GetServerId(bool refresh) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!refresh && !m_ownId.IsEmpty())
                return m_ownId;
        }
        // Looked up without the lock, because OwnComputer talks to the directory and would block
        // other threads. Two threads may both do the lookup; the later one's answer stays in the
        // cache.
        CServerId id(OwnComputer().sid);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ownId = id;
        return id;
    }

    // Finds the partition this server belongs to. A configured DN comes first, from the server
    // description or else from ConfiguredDomainDn; without one, the place of this server's own
    // record decides. A failure leaves the cached value as it was.
    CObjectId GetOwnDomainId(bool refresh) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!refresh && !m_ownDomain.IsEmpty())
                return m_ownDomain;
        }
        CObjectId domain;
        std::wstring const configured = m_server.domainDn.empty() ? ConfiguredDomainDn() : m_server.domainDn;
        if (!configured.empty()) {
            // "DC={a1},DC=Vantorel-GC" gives a1. A configured DN outside the configuration
            // database gives an empty id and raises; the search by record is not tried as a
            // substitute for a wrong setting.
            domain = CObjectId(PartitionOf(ToUtf8(configured)));
            if (domain.IsEmpty())
                qe::Guard::ThrowArgumentException(L"DomainDN", L"Not a security domain partition: " + configured,
                                                  QE_THROW_PLACE("Yarrick2::IYarrick::GetOwnDomainId"));
        } else {
            // refresh is passed on, so a forced lookup does not rest on an old cached SID.
            CServerId const own = GetServerId(refresh);
            std::vector<Entry> records = FindRecords("yrkServer", own.toString());
            if (records.empty())
                qe::Guard::ThrowInvalidOperationException(L"GetOwnDomainId",
                                                          L"This server has no record in the directory store",
                                                          QE_THROW_PLACE("Yarrick2::IYarrick::GetOwnDomainId"));
            // The records come sorted by creation, so with several records of this server the
            // partition of the oldest is used.
            domain = CObjectId(PartitionOf(records.front().dn));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ownDomain = domain;
        return domain;
    }

    CComputerInfo GetComputerInfo(CObjectId const& id) override
    {
        // The id is checked and turned into its binary form before the first directory call, so a
        // bad id raises without one.
        std::string const filter = "(&(objectClass=computer)(objectSid=" + SidFilter(id.toString(), L"id") + "))";
        // The partitions are tried in the order Partitions returns, and the first directory that
        // holds the SID settles domain and container. The flags of the result are left alone here;
        // GetComputers sets them.
        for (Partition const& p : Partitions()) {
            std::vector<Entry> found;
            m_pool->Run([&](detail::Connection& c) {
                found = c.Search(p.ldapPath, LDAP_SCOPE_SUBTREE, filter, ComputerAttributes());
            });
            if (!found.empty()) {
                Computer const computer = ToComputer(found.front());
                return MakeComputerInfo(computer, p, ContainersUnder(p));
            }
        }
        qe::Guard::ThrowInvalidOperationException(L"GetComputerInfo", L"No computer has the SID " + id.toString(),
                                                  QE_THROW_PLACE("Yarrick2::IYarrick::GetComputerInfo"));
    }

    std::pair<std::wstring, std::wstring> GetSchemaMaster() override
    {
        // The first text names the schema master stored in this server's own partition, and the
        // second is the id of that partition.
        CObjectId const own = GetOwnDomainId(false);
        return {ReadDomainText(own, "yrkSchemaMaster"), own.toString()};
    }

    std::wstring GetForestAdminsSid() override
    {
        return ReadDomainText(GetOwnDomainId(false), "yrkForestAdminsSid");
    }

    // Answers the same question as GetActiveKey but raises nothing when no key is active: the
    // settings then carry an empty id. It does not check that a key with the id exists either.
    CKeySettings GetKeySettings() override
    {
        std::string const base = "CN=CryptoKeys," + PartitionDn(GetOwnDomainId(false).toString());
        std::wstring active;
        m_pool->Run([&](detail::Connection& c) {
            Entry e;
            if (c.ReadEntry(base, {"yrkActiveKeyId"}, e))
                active = WText(e, "yrkActiveKeyId");
        });
        return CKeySettings(CActiveKeyInfo{active});
    }

    // Reads the security domains, parents before children, and remembers the state they were read
    // at. IsChanged and CheckSchemaMaster compare with that state, so this call sets the baseline
    // for both.
    std::vector<CDomainInfo> GetDomains() override
    {
        // The change marks first, so that a change made while the records are
        // read shows at the next check.
        std::map<std::string, std::string> const marks = ChangeMarks();
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(kConfigSuffix, LDAP_SCOPE_ONELEVEL, "(objectClass=yrkSecurityDomain)",
                               {"dc", "yrkName", "yrkDisplayName", "yrkAdminsSid", "yrkForestId", "yrkAdProjection",
                                "yrkKind", "yrkParentId", "yrkLdapPath", "yrkDescription", "yrkSchemaMaster"});
        });
        std::vector<CDomainInfo> out;
        std::map<std::wstring, std::wstring> parents;
        std::map<std::wstring, std::string> dns;
        for (Entry const& e : entries) {
            CDomainInfo d;
            d.id = PartitionOf(e.dn);
            // Entries whose DN carries no id in braces are left out. Their id would be empty, and
            // the maps below are keyed by it.
            if (d.id.empty())
                continue;
            d.name = WText(e, "yrkName");
            d.adminsSid = WText(e, "yrkAdminsSid");
            d.forestId = WText(e, "yrkForestId");
            d.adProjection = WText(e, "yrkAdProjection");
            d.kind = UNumber(e, "yrkKind");
            d.parentId = CObjectId(WText(e, "yrkParentId"));
            d.displayName = WText(e, "yrkDisplayName");
            d.ldapPath = WText(e, "yrkLdapPath");
            d.description = WText(e, "yrkDescription");
            parents[d.id] = d.parentId.toString();
            dns[d.id] = detail::NormalDn(e.dn);
            out.push_back(std::move(d));
        }
        // Counts the steps up to a domain without a parent. With R at the top, A below R and B
        // below A, B gives 2 and R gives 0. A parent that is not in the list still counts one
        // step. The set of visited ids ends a loop in the data: two domains naming each other both
        // give 2.
        auto depth = [&](std::wstring id) {
            std::size_t n = 0;
            std::set<std::wstring> seen;
            while (true) {
                auto it = parents.find(id);
                if (it == parents.end() || it->second.empty() || !seen.insert(id).second)
                    return n;
                id = it->second;
                ++n;
            }
        };
        // The depths are worked out once per domain before sorting, since the comparison asks for
        // them many times.
        std::map<std::wstring, std::size_t> depths;
        for (CDomainInfo const& d : out)
            depths[d.id] = depth(d.id);
        // Sorting by depth puts each domain after its parent, so a caller can build the tree in
        // one pass. Domains at the same depth follow their canonical DN, which keeps the order the
        // same from read to read.
        std::stable_sort(out.begin(), out.end(), [&](CDomainInfo const& a, CDomainInfo const& b) {
            if (depths[a.id] != depths[b.id])
                return depths[a.id] < depths[b.id];
            return dns[a.id] < dns[b.id];
        });

        std::wstring master;
        try {
            master = ReadDomainText(GetOwnDomainId(false), "yrkSchemaMaster");
        } catch (CAdConnectionLostException const&) {
            // A lost connection says nothing about the schema master. Passing it on keeps an empty
            // name from being remembered as the loaded state.
            throw;
        } catch (EGeneric const&) {
            // A store that does not know this server yet has no schema master to watch.
        }
        // Both baselines are stored together, after all reads have worked. If something raised
        // before, the earlier baseline stays and IsChanged goes on reporting the difference.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loadedMarks = marks;
        m_loadedSchemaMaster = master;
        return out;
    }

    void GetServers(std::vector<CServerInfo>& records, std::vector<CServerInfo>& lost) override
    {
        ReadRecords("yrkServer", records, lost);
    }

    void GetServices(std::vector<CServiceInfo>& records, std::vector<CServiceInfo>& lost) override
    {
        ReadRecords("yrkService", records, lost);
    }

    // Merges the containers of the partitions by container id, since two partitions can cover the
    // same directory. The partition that shows a container first supplies its parent, name and
    // policies; later ones just add their id to its list of security domains.
    std::vector<CContainerInfo> GetContainers() override
    {
        std::map<std::wstring, CContainerInfo> byId;
        std::map<std::wstring, Container> shapes;
        std::vector<std::wstring> order;
        for (Partition const& p : Partitions()) {
            std::vector<Container> const containers = ContainersUnder(p);
            for (Container const& c : containers) {
                auto it = byId.find(c.id.id);
                if (it == byId.end()) {
                    CContainerInfo info;
                    info.id = c.id;
                    // The container itself is in the list and would be its own nearest match, so
                    // it is excluded from the search for its parent.
                    info.parentId = ParentContainer(c.dn, containers, true);
                    info.name = c.name;
                    info.adPath = FromUtf8(c.dn);
                    info.dn = FromUtf8(c.dn);
                    info.policies = ContainerPolicies(p, c.id);
                    it = byId.emplace(c.id.id, std::move(info)).first;
                    // Depth and canonical DN are kept beside the result because the returned type
                    // does not carry them and the sort below needs them.
                    shapes[c.id.id] = c;
                    order.push_back(c.id.id);
                }
                // Keeps a partition from being listed twice for one container.
                if (std::find(it->second.securityDomainIds.begin(), it->second.securityDomainIds.end(), p.id) ==
                    it->second.securityDomainIds.end())
                    it->second.securityDomainIds.push_back(p.id);
            }
        }
        std::vector<CContainerInfo> out;
        for (std::wstring const& id : order)
            out.push_back(byId[id]);
        // Upper levels come first, so a container follows its parent; within a level the canonical
        // DN decides.
        std::stable_sort(out.begin(), out.end(), [&](CContainerInfo const& a, CContainerInfo const& b) {
            Container const& x = shapes[a.id.id];
            Container const& y = shapes[b.id.id];
            if (x.depth != y.depth)
                return x.depth < y.depth;
            return x.normal < y.normal;
        });
        return out;
    }

    CServerInfo GetServer(CServerId const& id) override { return ReadOne("yrkServer", id.toString(), L"GetServer"); }

    CServiceInfo GetService(CServiceId const& id) override
    {
        return ReadOne("yrkService", id.toString(), L"GetService");
    }

    CContainerInfo GetContainer(CContainerId const& id) override
    {
        // Goes through the full list, so a single container comes with the same merged domains,
        // parent and policies as in GetContainers. The whole list is read for each call.
        for (CContainerInfo const& c : GetContainers())
            if (c.id == id)
                return c;
        qe::Guard::ThrowInvalidOperationException(L"GetContainer", L"No container has the id " + id.id,
                                                  QE_THROW_PLACE("Yarrick2::IYarrick::GetContainer"));
    }

    std::vector<CComputerInfo> GetComputers(std::wstring const& domainId, std::uint32_t agentFilter,
                                            std::uint32_t serverFilter) override
    {
        // The error names the first argument that is out of range; if both are, that is
        // agentFilter.
        if (agentFilter > 2 || serverFilter > 2)
            qe::Guard::ThrowArgumentException(agentFilter > 2 ? L"agentFilter" : L"serverFilter",
                                              L"A filter is 0, 1 or 2",
                                              QE_THROW_PLACE("Yarrick2::IYarrick::GetComputers"));
        std::optional<Partition> partition;
        // The id is compared exactly, without the braces of the partition's DN. An unknown id
        // raises and does not give an empty list, which would look like a domain without
        // computers.
        for (Partition const& p : Partitions())
            if (p.id == domainId)
                partition = p;
        if (!partition)
            qe::Guard::ThrowInvalidOperationException(L"GetComputers", L"No security domain has the id " + domainId,
                                                      QE_THROW_PLACE("Yarrick2::IYarrick::GetComputers"));
        // The ids of the records are read once as sets, so each computer costs two lookups and no
        // directory call. The lookup compares texts: a record counts when its cn equals the SID
        // text SidToText writes.
        std::set<std::wstring> const agents = RecordIds("yrkService", *partition);
        std::set<std::wstring> const servers = RecordIds("yrkServer", *partition);
        std::vector<Container> const containers = ContainersUnder(*partition);
        std::vector<CComputerInfo> out;
        for (Computer const& c : ComputersUnder(*partition)) {
            bool const isAgent = agents.count(c.sid) != 0;
            bool const isServer = servers.count(c.sid) != 0;
            // For each filter 0 sets no condition, 1 keeps computers that have such a record and 2
            // keeps those that have none. Agent filter 1 with server filter 2 therefore lists
            // agents that are not servers.
            if ((agentFilter == 1 && !isAgent) || (agentFilter == 2 && isAgent) || (serverFilter == 1 && !isServer) ||
                (serverFilter == 2 && isServer))
                continue;
            CComputerInfo info = MakeComputerInfo(c, *partition, containers);
            // Bit 1 marks an agent and bit 2 a server, so a computer that is both gets 3 and one
            // without a record gets 0.
            info.flags = (isAgent ? 1u : 0u) | (isServer ? 2u : 0u);
            out.push_back(std::move(info));
        }
        return out;
    }

    std::shared_ptr<IRecoveryKeys> GetRecoveryKeys() override;

    std::shared_ptr<ICryptoKeys> GetCryptoKeys() override
    {
        // The folder is fixed when the object is made. If the server's own domain changes later, a
        // new object has to be fetched to see the keys of the new one.
        return std::make_shared<CryptoKeys>(weak_from_this(), m_pool,
                                            "CN=CryptoKeys," + PartitionDn(GetOwnDomainId(false).toString()));
    }

    bool IsChanged() override
    {
        // The directory is read before the lock is taken, so a slow server does not hold up other
        // users of the cached values.
        std::map<std::string, std::string> const now = ChangeMarks();
        std::lock_guard<std::mutex> lock(m_mutex);
        // True as long as GetDomains has not completed once. Afterwards any differing mark counts,
        // as does a naming context that has appeared or gone.
        return !m_loadedMarks || *m_loadedMarks != now;
    }

    bool CheckSchemaMaster() override
    {
        // True means the name differs from the one the last completed GetDomains saw. This call
        // does not store the new name, so it keeps answering true until the domains are loaded
        // again.
        std::wstring const now = ReadDomainText(GetOwnDomainId(false), "yrkSchemaMaster");
        std::lock_guard<std::mutex> lock(m_mutex);
        return now != m_loadedSchemaMaster;
    }

    // ---- Writes ----------------------------------------------------------

    void CreateServer(CServerId const& id, std::uint32_t majorVersion, std::uint32_t minorVersion) override
    {
        CreateRecord(true, id.toString(), majorVersion, minorVersion);
    }

    void CreateService(CServiceId const& id, std::uint32_t majorVersion, std::uint32_t minorVersion) override
    {
        CreateRecord(false, id.toString(), majorVersion, minorVersion);
    }

    void SetServerParent(CServerId const& id, CServerId const& parent) override
    {
        SetParent(true, id.toString(), parent.toString(), L"SetServerParent");
    }

    void SetServiceServer(CServiceId const& id, CServerId const& server) override
    {
        SetParent(false, id.toString(), server.toString(), L"SetServiceServer");
    }

    void SetServerProperty(CServerId const& id, PropertyList const& properties) override
    {
        SetProperties(true, id.toString(), properties, L"SetServerProperty");
    }

    void SetServiceProperties(CServiceId const& id, PropertyList const& properties) override
    {
        SetProperties(false, id.toString(), properties, L"SetServiceProperties");
    }

    void SetServiceVersion(CServiceId const& id, std::uint32_t majorVersion, std::uint32_t minorVersion) override
    {
        // Both numbers go into one modification, so no reader sees a new major with an old minor
        // version. Unlike CreateService, this raises when the agent has no record.
        ModifyRecord(false, id.toString(),
                     {{LDAP_MOD_REPLACE, "yrkMajorVersion", {std::to_string(majorVersion)}},
                      {LDAP_MOD_REPLACE, "yrkMinorVersion", {std::to_string(minorVersion)}}},
                     L"SetServiceVersion");
    }

    void DeleteServer(CServerId const& id) override { DeleteRecord(true, id.toString()); }

    void DeleteService(CServiceId const& id) override { DeleteRecord(false, id.toString()); }

    void SynchronizeSdAndGc(bool /*force*/) override
    {
        // Both forms compare first and write only what is missing or expired,
        // so a second run moves no counter.
        std::vector<Partition> const partitions = Partitions();
        Write(kConfigSuffix, L"SynchronizeSdAndGc", [&](detail::Connection& c, long long usn,
                                                       std::vector<detail::Change>& changes) {
            for (Partition const& p : partitions)
                for (char const* folder : kPartitionFolders) {
                    std::string const dn = std::string(folder) + "," + PartitionDn(p.id);
                    AddFolderIfMissing(c, dn, usn, changes);
                }
            AddFolderIfMissing(c, DeletedObjectsDn(kConfigSuffix), usn, changes);
            PurgeTombstones(c, kConfigSuffix, changes);
        });
        // Records whose delete stopped after its transaction.
        m_pool->Run([&](detail::Connection& c) {
            // The mark written by DeleteRecord is what finds these entries. Readers filter them
            // out by kLive, so removing them late changes nothing that a reader sees.
            for (Entry const& e : c.Search(kConfigSuffix, LDAP_SCOPE_SUBTREE,
                                           "(&(|(objectClass=yrkServer)(objectClass=yrkService))(yrkDeletedTime=*))",
                                           {"1.1"}))
                RemoveTree(c, e.dn);
        });
        Write(kFederationSuffix, L"SynchronizeSdAndGc", [&](detail::Connection& c, long long usn,
                                                           std::vector<detail::Change>& changes) {
            Entry root;
            if (!c.ReadEntry(kFederationSuffix, {"1.1"}, root))
                return;
            AddFolderIfMissing(c, std::string("CN=Gates,") + kFederationSuffix, usn, changes);
            AddFolderIfMissing(c, DeletedObjectsDn(kFederationSuffix), usn, changes);
            PurgeTombstones(c, kFederationSuffix, changes);
        });
    }

    std::shared_ptr<IFederation> GetFederation() override;

    std::int64_t GetBlackListVersion(CServerId const& server) override
    {
        std::wstring const id = server.toString();
        // Called for the check alone: a text that is no SID raises before the search.
        SidFilter(id, L"server");
        long long version = 0;
        bool known = false;
        m_pool->Run([&](detail::Connection& c) {
            // Set again inside the lambda, so a repeated run does not keep a number from an
            // earlier one.
            version = 0;
            std::string const filter =
                std::string("(&(objectClass=yrkServer)") + kLive + "(cn=" + FilterValue(ToUtf8(id)) + "))";
            std::string partition;
            // The filter ignores case, so the cn is compared again exactly, and the record has to
            // lie where server records belong. The first entry that passes gives the partition.
            for (Entry const& e : c.Search(kConfigSuffix, LDAP_SCOPE_SUBTREE, filter, {"cn"}))
                if (Expected(e.dn, "yrkServer") && WText(e, "cn") == id && partition.empty())
                    partition = PartitionDn(PartitionOf(e.dn));
            known = !partition.empty();
            Entry list;
            // A known server whose partition has no list keeps version 0. Only an unknown server
            // raises.
            if (known && c.ReadEntry(BlackListDn(partition), {"yrkBlackListVersion"}, list))
                version = Number(list, "yrkBlackListVersion");
        });
        if (!known)
            qe::Guard::ThrowInvalidOperationException(L"GetBlackListVersion", L"No server record has the id " + id,
                                                      QE_THROW_PLACE("Yarrick2::IYarrick::GetBlackListVersion"));
        return version;
    }

    // ---- Integrity control ----------------------------------------------

    void AddIntegrityComputer(std::wstring const& text) override
    {
        // The canonical text becomes the entry's name, so adding one computer under two spellings
        // finds the first entry the second time.
        std::wstring const sid = CanonicalSid(text, L"sid");
        std::string const container = IntegrityContainerDn();
        std::string const dn = "CN=" + detail::DnValue(ToUtf8(sid)) + "," + container;
        Write(kConfigSuffix, L"AddIntegrityComputer",
              [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                  Entry e;
                  // Nothing is added to the changes when the computer is already listed. Write
                  // then gives the lease back and leaves the counter where it was, so the call can
                  // be repeated freely.
                  if (c.ReadEntry(dn, {"1.1"}, e))
                      return;
                  AddFolderIfMissing(c, container, usn, changes);
                  changes.push_back({detail::Change::Add,
                                     dn,
                                     {{LDAP_MOD_ADD, "objectClass", {"yrkIntegrityComputer"}},
                                      {LDAP_MOD_ADD, "cn", {ToUtf8(sid)}},
                                      {LDAP_MOD_ADD, "yrkUsnCreated", {std::to_string(usn)}},
                                      {LDAP_MOD_ADD, "yrkUsnChanged", {std::to_string(usn)}}}});
              });
    }

    // A plain delete, outside a transaction (slapd refuses deletes at this
    // depth inside one) and without a deletion record: nothing follows these
    // entries by sequence number.
    void RemoveIntegrityComputer(std::wstring const& text) override
    {
        // Brought into the same form AddIntegrityComputer used for the name; otherwise another
        // spelling would miss the entry.
        std::wstring const sid = CanonicalSid(text, L"sid");
        std::string const dn = "CN=" + detail::DnValue(ToUtf8(sid)) + "," + IntegrityContainerDn();
        m_pool->Run([&](detail::Connection& c) {
            int const rc = c.Remove(dn);
            // An entry that is not there counts as removed, so taking out a computer that was not
            // listed is no error.
            if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
                throw detail::LdapFailure{rc, ldap_err2string(rc), dn};
        });
    }

    std::vector<std::wstring> GetIntegrityComputers() override
    {
        std::string const container = IntegrityContainerDn();
        std::vector<std::wstring> out;
        m_pool->Run([&](detail::Connection& c) {
            // Emptied inside the lambda, so a second run of it does not list computers twice.
            out.clear();
            Entry e;
            // The folder is made with the first computer, so its absence simply means an empty
            // list.
            if (!c.ReadEntry(container, {"1.1"}, e))
                return;
            for (Entry const& computer :
                 c.Search(container, LDAP_SCOPE_ONELEVEL, "(objectClass=yrkIntegrityComputer)", {"cn"}))
                out.push_back(WText(computer, "cn"));
        });
        return out;
    }

private:
    static std::string BlackListDn(std::string const& partitionDn)
    {
        return "CN=BlackList,CN=Vantorel 5.0 Configuration," + partitionDn;
    }

    std::string IntegrityContainerDn()
    {
        // Resolved at each call through GetOwnDomainId, which normally answers from its cache.
        return "CN=IntegrityControl," + PartitionDn(GetOwnDomainId(false).toString());
    }

    using Build = std::function<void(detail::Connection&, long long, std::vector<detail::Change>&)>;

    // The folders each partition is expected to have, written relative to the partition's DN.
    // RecordDn builds on the same names and Expected checks for them, so a renamed folder has to
    // be changed in all three places.
    static constexpr char const* kPartitionFolders[] = {
        "CN=Vantorel 5.0 Configuration", "CN=Zemora Servers,CN=Vantorel 5.0 Configuration", "CN=Computers",
        "CN=Containers", "CN=CryptoKeys", "CN=IntegrityControl"};

    static char const* ClassOf(bool server) { return server ? "yrkServer" : "yrkService"; }

    // Builds where a new record goes. Expected must accept what is built here, or a record could
    // be written and then ignored by the readers: a server's DN has five parts and an agent's has
    // four, the partition contributing two of them.
    static std::string RecordDn(bool server, std::wstring const& partition, std::wstring const& id)
    {
        return "CN=" + detail::DnValue(ToUtf8(id)) +
               (server ? ",CN=Zemora Servers,CN=Vantorel 5.0 Configuration," : ",CN=Computers,") +
               PartitionDn(partition);
    }

    static std::string DeletedObjectsDn(std::string const& suffix) { return "CN=Deleted Objects," + suffix; }

    static bool Retryable(int code)
    {
        // The counter's old value gone (another writer won), an entry added
        // or removed by another writer since the read, or the client's code
        // for a failed end of transaction: read again and retry.
        return code == LDAP_NO_SUCH_ATTRIBUTE || code == LDAP_NO_SUCH_OBJECT || code == LDAP_ALREADY_EXISTS ||
               code == LDAP_DECODING_ERROR;
    }

    // The lease was taken or given back by another writer since the read.
    static bool LeaseRace(int code)
    {
        // Each code answers one way of losing: the lease value to be deleted is no longer there,
        // the value to be added already is, or a second value would go into an attribute that
        // takes one.
        return code == LDAP_NO_SUCH_ATTRIBUTE || code == LDAP_TYPE_OR_VALUE_EXISTS ||
               code == LDAP_CONSTRAINT_VIOLATION;
    }

    static void Jitter(int attempt)
    {
        // One generator per thread, so no lock is needed and threads that start together do not
        // wait in step.
        thread_local std::minstd_rand random(std::random_device{}());
        // The upper limit grows by half a millisecond per attempt up to the eighth: the third
        // attempt waits between 0 and 1500 microseconds, and from the eighth on the limit stays at
        // 4000.
        int const limitUs = 500 * std::min(attempt, 8);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % static_cast<unsigned>(limitUs + 1)));
    }

    // One stamped write into the database under suffix: the counter goes from
    // c to c+1 (delete c, add c+1, so that a writer who read the same c fails)
    // in the same transaction as the changes build makes for usn c+1; a
    // reader who sees the number sees the data. A lost race reads again;
    // after 20 lost races the write fails. Returns the number given out, 0
    // when build had nothing to write.
    //
    // Racing writers would spend transactions that lose the counter's swap,
    // so writers first take a short lease on the suffix entry (yrkWriteLock,
    // a plain compare-and-swap that fails cleanly) and give it back in the
    // transaction itself. A lease left
    // by a writer that died lapses after kLeaseSeconds. The counter's swap
    // stays the guard of the sequence: a writer whose lease lapsed still
    // cannot reuse a number.
    //
    // floor: the number given out is above it too; a floor above the counter
    // moves the counter there (floor+1) even when build has nothing to write.
    long long Write(std::string const& suffix, wchar_t const* operation, Build const& build, long long floor = 0)
    {
        // Done first, so a thread without an identity is refused before the lease is touched.
        RequireIdentity(operation);
        constexpr int kRetries = 20;
        constexpr long long kLeaseSeconds = 10;
        // Three lease times, 30 seconds, is how long new rounds are started. A lease left by a
        // writer that died lapses well within that.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3 * kLeaseSeconds);
        // Made once per call and kept over its rounds. A lease left over from one of this call's
        // own rounds is recognised by it and does not have to be waited for.
        std::string const token = NewToken();
        int lost = 0;
        // The first round starts at once; later ones check the deadline and pause for a random
        // time. There is no fixed number of rounds: waiting for a lease is bounded by the time,
        // and lost counter races are counted separately.
        for (int round = 0;; ++round) {
            if (round > 0) {
                if (std::chrono::steady_clock::now() > deadline)
                    break;
                Jitter(round);
            }
            long long written = 0;
            // retry means that the transaction lost a race and is counted, while wait means that
            // another writer holds or took the lease and is not counted. With neither set the
            // write is finished.
            bool retry = false;
            bool wait = false;
            m_pool->Run([&](detail::Connection& c) {
                // The results are cleared inside the lambda, so a repeated run starts from
                // nothing.
                written = 0;
                retry = wait = false;
                Entry root;
                if (!c.ReadEntry(suffix, {"objectClass", "yrkWriteLock"}, root))
                    throw detail::LdapFailure{LDAP_NO_SUCH_OBJECT, "The database has no suffix entry", suffix};
                long long const now = static_cast<long long>(std::time(nullptr));
                // The lease value is the token, a blank and the second at which it lapses. The
                // exact text is needed again later, because giving the lease back deletes this
                // very value.
                std::string const mine = token + " " + std::to_string(now + kLeaseSeconds);
                std::vector<detail::Mod> take;
                if (std::string const* held = root.First("yrkwritelock")) {
                    // Another writer's lease is respected until its time has passed; one that
                    // lapses in the current second still counts. A lease with this call's token or
                    // an expired one falls through and is replaced.
                    if (held->rfind(token + " ", 0) != 0 && detail::LeaseExpiry(*held) >= now) {
                        wait = true;
                        return;
                    }
                    // Deletes the value that was read and not just any value. If another writer
                    // replaced the lease in between, the value is gone and the modification fails
                    // as a whole.
                    take.push_back({LDAP_MOD_DELETE, "yrkWriteLock", {*held}});
                } else {
                    bool hasClass = false;
                    // With no lease held, the suffix entry may not have the class yet that goes
                    // with the lease attribute. It is added together with the first lease, and
                    // class names are compared without regard to case.
                    if (auto it = root.attrs.find("objectclass"); it != root.attrs.end())
                        for (std::string const& oc : it->second)
                            hasClass = hasClass || Lower(oc) == "yrkusncounter";
                    if (!hasClass)
                        take.push_back({LDAP_MOD_ADD, "objectClass", {"yrkUsnCounter"}});
                }
                // Deletion and addition go out in one modification, which LDAP applies completely
                // or not at all. That makes taking the lease a compare-and-swap.
                take.push_back({LDAP_MOD_ADD, "yrkWriteLock", {mine}});
                int const taken = c.Modify(suffix, take);
                if (taken != LDAP_SUCCESS) {
                    // A code outside the known races, such as missing rights, would not get better
                    // by waiting and is raised.
                    if (!LeaseRace(taken))
                        throw detail::LdapFailure{taken, ldap_err2string(taken), suffix};
                    wait = true;
                    return;
                }
                try {
                    // From here on the lease is held. Stamped gives it back on the ways it
                    // returns, and the handler below does so when it or the build function throws.
                    written = Stamped(c, suffix, operation, mine, build, retry, floor);
                } catch (...) {
                    // The lease goes back whatever failed; a lost connection
                    // leaves it to lapse.
                    try {
                        c.Modify(suffix, {{LDAP_MOD_DELETE, "yrkWriteLock", {mine}}});
                    } catch (detail::LdapFailure const&) {
                    }
                    throw;
                }
            });
            // A lost race is counted here, so a steady stream of other writers ends in an error.
            // The increment sits behind retry, which keeps rounds spent waiting for a lease out of
            // the count.
            if (retry && ++lost > kRetries)
                break;
            if (!retry && !wait)
                return written;
        }
        qe::Guard::ThrowInvalidOperationException(
            operation, L"Other writers kept changing the directory store; the change was not made",
            QE_THROW_PLACE("Yarrick2::IYarrick::Write"));
    }

    // Numbers read from another directory (a partner's copies) join this
    // database's sequence: its counter is moved to at least seen, so that
    // whatever is written here afterwards, deletion records included, is
    // numbered above every number a reader has been given.
    void RaiseCounter(std::string const& suffix, long long seen)
    {
        long long current = 0;
        // Read without a lease, as a cheap look at whether a write is needed at all. Should
        // another writer raise the counter afterwards, Write computes the number from the value it
        // reads itself.
        m_pool->Run([&](detail::Connection& c) {
            Entry root;
            current = 0;
            if (c.ReadEntry(suffix, {"yrkUsn"}, root))
                if (std::string const* value = root.First("yrkusn"))
                    detail::ParseUsnCounter(*value, current);
        });
        // Already high enough: no lease is taken and no number is used up.
        if (current >= seen)
            return;
        // The build function adds nothing; the floor alone moves the counter. With the counter at
        // 5 and seen at 9, the floor is 8 and the counter becomes 9.
        Write(suffix, L"RaiseCounter", [](detail::Connection&, long long, std::vector<detail::Change>&) {}, seen - 1);
    }

    // The transaction of one write, under the lease mine.
    static long long Stamped(detail::Connection& c, std::string const& suffix, wchar_t const* operation,
                             std::string const& mine, Build const& build, bool& retry, long long floor)
    {
        // Read after the lease was taken. The entry has to outlive the transaction below, because
        // current points into it.
        Entry root;
        if (!c.ReadEntry(suffix, {"yrkUsn"}, root))
            throw detail::LdapFailure{LDAP_NO_SUCH_OBJECT, "The database has no suffix entry", suffix};
        std::string const* current = root.First("yrkusn");
        // A database without a counter starts at 0, so its first number is 1 unless a floor asks
        // for more.
        long long previous = 0;
        if (current) {
            // A counter that is there but cannot be read raises. Starting over from 0 would give
            // out numbers that readers have already passed, and they would miss those changes.
            if (!detail::ParseUsnCounter(*current, previous))
                qe::Guard::ThrowInvalidOperationException(
                    operation, L"The sequence counter of " + FromUtf8(suffix) + L" holds no usable number",
                    QE_THROW_PLACE("Yarrick2::IYarrick::Write"));
        }
        // With the counter at 7 and no floor the number is 8; with a floor of 12 it is 13. It is
        // fixed before build runs, so build can put it into the entries it makes.
        long long const usn = std::max(previous, floor) + 1;
        std::vector<detail::Change> changes;
        // build reads through the same connection and just collects its changes. It may run again
        // in a later round, so it has to set its captured results afresh each time.
        build(c, usn, changes);
        detail::Change counter{detail::Change::Modify, suffix, {}};
        // Nothing to write, and the counter is not below the floor: the lease goes back and no
        // number is used. When the floor lies above the counter, the code goes on with an empty
        // list and moves the counter by itself.
        if (changes.empty() && floor <= previous) {
            c.Modify(suffix, {{LDAP_MOD_DELETE, "yrkWriteLock", {mine}}});
            return 0;
        }
        // Deletes the exact old value. When another writer has moved the counter, that value is
        // missing, the transaction fails and nothing of it is kept.
        if (current)
            counter.mods.push_back({LDAP_MOD_DELETE, "yrkUsn", {*current}});
        counter.mods.push_back({LDAP_MOD_ADD, "yrkUsn", {std::to_string(usn)}});
        // The lease ends in the same transaction. If it lapsed and another writer replaced it,
        // this value is missing and the transaction fails as a race.
        counter.mods.push_back({LDAP_MOD_DELETE, "yrkWriteLock", {mine}});
        // The counter goes first, so changes[1] is the first change build asked for. The error at
        // the end relies on that to name the entry concerned.
        changes.insert(changes.begin(), std::move(counter));
        std::string message;
        int const code = c.Transaction(changes, message);
        if (code == LDAP_SUCCESS)
            return usn;
        // A failed transaction has undone the deletion of the lease too, so the lease is given
        // back by itself. The outcome is not looked at: what remains lapses by its time.
        c.Modify(suffix, {{LDAP_MOD_DELETE, "yrkWriteLock", {mine}}});
        if (Retryable(code)) {
            // Tells Write to begin a new round, which takes the lease again and reads the counter
            // again before build decides anew.
            retry = true;
            return 0;
        }
        throw detail::LdapFailure{code, message, changes.size() > 1 ? changes[1].dn : suffix};
    }

    // One key of a computer: the computer's entry is made with the first
    // key, a key of a known identifier is replaced in place.
    void WriteRecoveryKey(CObjectId const& computer, CRecoveryKeyRecord const& key)
    {
        std::wstring const sid = computer.toString();
        // For the check alone. The SID becomes part of a DN below, and a text that is none raises
        // before the write.
        SidFilter(sid, L"computer");
        if (key.id.empty())
            qe::Guard::ThrowArgumentException(L"key", L"A recovery key needs an identifier",
                                              QE_THROW_PLACE("Yarrick2::IRecoveryKeys::SetRecoveryKey"));
        // Keys lie one level below an entry for their computer. The computer is later read back
        // from this parent's name, as the key's own attributes do not hold it.
        std::string const owner = "cn=" + detail::DnValue(ToUtf8(sid)) + "," + kRecoveryKeysSuffix;
        std::string const dn = "cn=" + detail::DnValue(ToUtf8(key.id)) + "," + owner;
        // An empty text becomes a list without values. In a replacement that removes the
        // attribute, and in an add the modification is left out further down; an attribute with an
        // empty value is never sent from here.
        auto const text = [](std::wstring const& value) {
            return value.empty() ? std::vector<std::string>{} : std::vector<std::string>{ToUtf8(value)};
        };
        auto const bytes = [](ByteVector const& value) {
            return value.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(value.begin(), value.end())};
        };
        Write(kRecoveryKeysSuffix, L"SetRecoveryKey",
              [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                  Entry found;
                  if (!c.ReadEntry(owner, {"1.1"}, found))
                      changes.push_back({detail::Change::Add,
                                         owner,
                                         {{LDAP_MOD_ADD, "objectClass", {"yrkRecoveryComputer"}},
                                          {LDAP_MOD_ADD, "cn", text(sid)},
                                          {LDAP_MOD_ADD, "yrkUsnCreated", {std::to_string(usn)}},
                                          {LDAP_MOD_ADD, "yrkUsnChanged", {std::to_string(usn)}}}});
                  // Decided inside the write, so a key that another writer added since the last
                  // round is replaced and not added a second time.
                  bool const replace = c.ReadEntry(dn, {"1.1"}, found);
                  int const op = replace ? LDAP_MOD_REPLACE : LDAP_MOD_ADD;
                  // One list serves both cases. A replacement does not mention the comment, the
                  // name or the creation number, so those stay as stored.
                  std::vector<detail::Mod> mods{{op, "yrkRkId", text(key.id)},
                                                {op, "yrkRkType", {std::to_string(key.kind)}},
                                                {op, "yrkRkSubsystem", text(key.subsystem)},
                                                {op, "yrkRkBindId", text(key.bindId)},
                                                {op, "yrkRkBindUniqueId", text(key.bindUniqueId)},
                                                {op, "yrkRkBindName", text(key.bindName)},
                                                {op, "yrkRkCryptoContainer", bytes(key.cryptoContainer)},
                                                {op, "yrkRkPublicKey", bytes(key.publicKey)},
                                                {op, "yrkRkTime", {std::to_string(key.time)}},
                                                {op, "yrkRkCryptoKeyId", text(key.cryptoKeyId)},
                                                {LDAP_MOD_REPLACE, "yrkUsnChanged", {std::to_string(usn)}}};
                  if (replace) {
                      changes.push_back({detail::Change::Modify, dn, std::move(mods)});
                      return;
                  }
                  // An empty value is no value in an add: the attribute is left out.
                  std::vector<detail::Mod> add{{LDAP_MOD_ADD, "objectClass", {"yrkRecoveryKey"}},
                                               {LDAP_MOD_ADD, "cn", text(key.id)},
                                               {LDAP_MOD_ADD, "yrkUsnCreated", {std::to_string(usn)}}};
                  if (!key.comment.empty())
                      add.push_back({LDAP_MOD_ADD, "yrkRkComment", {Utf16LeBytes(key.comment)}});
                  // Reuses the prepared list for a new entry: the operation of each item becomes
                  // an add, yrkUsnChanged included, and items without values are dropped.
                  for (detail::Mod& mod : mods) {
                      mod.op = LDAP_MOD_ADD;
                      if (!mod.values.empty())
                          add.push_back(std::move(mod));
                  }
                  changes.push_back({detail::Change::Add, dn, std::move(add)});
              });
    }

    static std::string NewToken()
    {
        std::random_device random;
        char text[40];
        // Sixteen hex digits and the process id fit the buffer with room to spare. The token
        // contains no blank, which Write depends on when it compares the part of a lease in front
        // of the blank.
        std::snprintf(text, sizeof text, "%08x%08x-%d", random(), random(), static_cast<int>(::getpid()));
        return text;
    }

    // Where a record is written: the one partition that holds it, else this
    // server's own. found: whether the record is there.
    std::string PlaceOf(detail::Connection& c, bool server, std::wstring const& id, std::wstring const& own,
                        bool& found)
    {
        // Searches all partitions for live records with the id. The entries found are checked
        // again, since the filter ignores case and would also match one lying elsewhere.
        std::string const filter =
            std::string("(&(objectClass=") + ClassOf(server) + ")" + kLive + "(cn=" + FilterValue(ToUtf8(id)) + "))";
        std::vector<std::string> dns;
        for (Entry const& e : c.Search(kConfigSuffix, LDAP_SCOPE_SUBTREE, filter, {"cn"}))
            if (Expected(e.dn, ClassOf(server)) && WText(e, "cn") == id)
                dns.push_back(e.dn);
        // A single match is written where it is, even in another server's partition. This server's
        // own partition is not needed in this case, which is why own may be empty.
        if (dns.size() == 1) {
            found = true;
            return dns.front();
        }
        if (own.empty())
            qe::Guard::ThrowInvalidOperationException(L"Write", L"This server has no security domain to write to",
                                                      QE_THROW_PLACE("Yarrick2::IYarrick::Write"));
        // With no match or several, the own partition decides. For a record in partitions A and B
        // and an own partition B, the copy in B is meant; with an own partition C the record
        // counts as not found, and the DN returned is where a new one would go.
        std::string const mine = RecordDn(server, own, id);
        found = false;
        // The DNs are compared in canonical form, because the directory may write case and escapes
        // differently from RecordDn.
        for (std::string const& dn : dns)
            found = found || detail::NormalDn(dn) == detail::NormalDn(mine);
        return mine;
    }

    // This server's partition, when exactly one partition does not settle it.
    std::wstring OwnPartitionForWrites()
    {
        try {
            return GetOwnDomainId(false).toString();
        } catch (qe::Guard::CInvalidOperationException const&) {
            // Not an error yet: PlaceOf raises if it really needs the partition. Only this
            // exception type is caught, so a wrongly configured domain DN, which raises
            // ArgumentException, still comes through.
            return {};
        }
    }

    static void Stamp(std::vector<detail::Mod>& mods, long long usn)
    {
        // A replacement works whether or not the record already has the attribute, as one that was
        // not changed since its creation may lack it.
        mods.push_back({LDAP_MOD_REPLACE, "yrkUsnChanged", {std::to_string(usn)}});
    }

    void CreateRecord(bool server, std::wstring const& id, std::uint32_t major, std::uint32_t minor)
    {
        SidFilter(id, L"id");
        // Looked up before the write, so the lease is not held while this server's account and
        // domain are searched for.
        std::wstring const own = OwnPartitionForWrites();
        Write(kConfigSuffix, server ? L"CreateServer" : L"CreateService",
              [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                  bool found = false;
                  std::string const dn = PlaceOf(c, server, id, own, found);
                  // Creating a record that exists updates its two versions and leaves its parent
                  // and properties alone. The creation number stays as well, so the record keeps
                  // its place in the order.
                  if (found) {
                      detail::Change change{detail::Change::Modify, dn,
                                            {{LDAP_MOD_REPLACE, "yrkMajorVersion", {std::to_string(major)}},
                                             {LDAP_MOD_REPLACE, "yrkMinorVersion", {std::to_string(minor)}}}};
                      Stamp(change.mods, usn);
                      changes.push_back(std::move(change));
                      return;
                  }
                  // Creation and change number are equal in a new record.
                  changes.push_back({detail::Change::Add,
                                     dn,
                                     {{LDAP_MOD_ADD, "objectClass", {ClassOf(server)}},
                                      {LDAP_MOD_ADD, "cn", {ToUtf8(id)}},
                                      {LDAP_MOD_ADD, "yrkMajorVersion", {std::to_string(major)}},
                                      {LDAP_MOD_ADD, "yrkMinorVersion", {std::to_string(minor)}},
                                      {LDAP_MOD_ADD, "yrkUsnCreated", {std::to_string(usn)}},
                                      {LDAP_MOD_ADD, "yrkUsnChanged", {std::to_string(usn)}}}});
              });
    }

    // Replaces attributes of an existing record; InvalidOperationException
    // when there is none.
    // Changes that depend on what the record holds, made inside its write.
    using RecordMods = std::function<void(detail::Connection&, std::string const&, std::vector<detail::Mod>&)>;

    void ModifyRecord(bool server, std::wstring const& id, std::vector<detail::Mod> const& mods,
                      wchar_t const* operation, RecordMods const& more = {})
    {
        SidFilter(id, L"id");
        std::wstring const own = OwnPartitionForWrites();
        // Set in each run of build, so after the write it holds what the last round saw. The
        // exception is raised after Write has returned and the lease is back.
        bool missing = false;
        Write(kConfigSuffix, operation,
              [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                  bool found = false;
                  std::string const dn = PlaceOf(c, server, id, own, found);
                  missing = !found;
                  if (!found)
                      return;
                  // mods is copied and not moved, because build can run once per round and needs
                  // the full list each time.
                  detail::Change change{detail::Change::Modify, dn, mods};
                  // The extra changes are worked out here, under the lease and from the record's
                  // present state. The stamp follows, so it covers them as well.
                  if (more)
                      more(c, dn, change.mods);
                  Stamp(change.mods, usn);
                  changes.push_back(std::move(change));
              });
        if (missing)
            qe::Guard::ThrowInvalidOperationException(operation, L"No record has the id " + id,
                                                      QE_THROW_PLACE("Yarrick2::IYarrick::Write"));
    }

    void SetParent(bool server, std::wstring const& id, std::wstring const& parent, wchar_t const* operation)
    {
        // A replacement without values removes the attribute. An empty parent id therefore clears
        // the link, while any other has to be a SID.
        std::vector<detail::Mod> mods{{LDAP_MOD_REPLACE, "yrkParentId", {}}};
        if (!parent.empty()) {
            SidFilter(parent, L"parent");
            mods.front().values.push_back(ToUtf8(parent));
        }
        ModifyRecord(server, id, mods, operation);
    }

    void SetProperties(bool server, std::wstring const& id, PropertyList const& properties, wchar_t const* operation)
    {
        // Every name and value is checked before anything is written.
        std::vector<detail::Mod> mods;
        std::optional<PolicyTemplateList> policies;
        for (auto const& [name, value] : properties) {
            // For servers this name is a way of setting the policy list in which the versions are
            // worked out from what is stored. It is not in the vocabulary, so for agents
            // FindProperty raises. ZemPolicyList, in contrast, is written as given.
            if (server && name == L"ServerPolicyList") {
                policies = Unbox<PolicyTemplateList>(value)->Get();
                continue;
            }
            // An unknown name and a value of the wrong type both raise here, while nothing has
            // been written, so a list is stored completely or not at all.
            detail::PropertyDef const& def = detail::FindProperty(name);
            mods.push_back({LDAP_MOD_REPLACE, def.attribute, {detail::EncodeProperty(def, value)}});
        }
        // An empty list ends the call before the id is checked or the record looked for.
        if (mods.empty() && !policies)
            return;
        // The function refers to the local policy list by reference. That is sound because
        // ModifyRecord calls it before returning and does not keep it.
        RecordMods more;
        if (policies) {
            // The versions come from what the record holds inside the same
            // transaction, so two writers cannot give out one version twice.
            more = [&](detail::Connection& c, std::string const& dn, std::vector<detail::Mod>& out) {
                Entry e;
                PolicyTemplateList stored;
                // A record without a list leaves stored empty, and all versions start at 1. A
                // stored list that does not decode raises and ends the write.
                if (c.ReadEntry(dn, {"yrkPolicyList"}, e) && e.Has("yrkpolicylist"))
                    stored = detail::DecodePolicies(e.Text("yrkpolicylist"));
                out.push_back({LDAP_MOD_REPLACE, "yrkPolicyList",
                               {detail::EncodePolicies(VersionedPolicies(*policies, stored))}});
            };
        }
        ModifyRecord(server, id, mods, operation, more);
    }

    // The stored guid and version rule of policy lists.
    static PolicyTemplateList VersionedPolicies(PolicyTemplateList templates, PolicyTemplateList const& stored)
    {
        for (PolicyTemplate& t : templates) {
            // A template that comes without a guid gets a new one in lower case; a guid given by
            // the caller is kept as written.
            if (t.guid.empty())
                t.guid = strlower(qe::CGuid::Generate()->toString());
            t.version = 1;
            for (PolicyTemplate const& held : stored)
                if (held.revision == t.revision && held.type == t.type) {
                    // The first match in the stored order counts, also when later entries would
                    // match with a higher version.
                    t.version = held.version + 1;
                    break;
                }
        }
        return templates;
    }

    void SetContainerPolicies(CContainerId const& id, PolicyTemplateList const& templates) override
    {
        // Raises for a container the directory does not hold, before any write.
        CContainerInfo const info = GetContainer(id);
        Write(kConfigSuffix, L"SetContainerPolicies",
              [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                  // One list for the container: the versions follow the one
                  // its first security domain holds, and every domain gets it.
                  std::optional<PolicyTemplateList> stored;
                  for (std::wstring const& domain : info.securityDomainIds) {
                      std::string const folder = "CN=Containers," + PartitionDn(domain);
                      std::string const dn = "CN=" + detail::DnValue(ToUtf8(info.id.id)) + "," + folder;
                      Entry e;
                      bool const present = c.ReadEntry(dn, {"yrkPolicyList"}, e);
                      // An optional, so that a first domain without a list, which gives an empty
                      // one, differs from no domain seen yet. The later domains don't replace it,
                      // even when they hold a list.
                      if (!stored)
                          stored = present && e.Has("yrkpolicylist") ? detail::DecodePolicies(e.Text("yrkpolicylist"))
                                                                     : PolicyTemplateList{};
                      std::string const encoded = detail::EncodePolicies(VersionedPolicies(templates, *stored));
                      // An existing link entry gets the new list and a new change number;
                      // otherwise the entry is added with its creation number.
                      if (present) {
                          detail::Change change{detail::Change::Modify, dn,
                                                {{LDAP_MOD_REPLACE, "yrkPolicyList", {encoded}}}};
                          Stamp(change.mods, usn);
                          changes.push_back(std::move(change));
                          continue;
                      }
                      AddFolderIfMissing(c, folder, usn, changes);
                      changes.push_back({detail::Change::Add,
                                         dn,
                                         {{LDAP_MOD_ADD, "objectClass", {"yrkContainerLink"}},
                                          {LDAP_MOD_ADD, "cn", {ToUtf8(info.id.id)}},
                                          {LDAP_MOD_ADD, "yrkPolicyList", {encoded}},
                                          {LDAP_MOD_ADD, "yrkUsnCreated", {std::to_string(usn)}},
                                          {LDAP_MOD_ADD, "yrkUsnChanged", {std::to_string(usn)}}}});
                  }
              });
    }

    // The transaction marks the record deleted and writes the deletion
    // record; the entries themselves go after it, children first (slapd
    // refuses deletes below the second level inside a transaction). Marked
    // leftovers of a writer that stopped between are removed by the next
    // maintenance.
    void DeleteRecord(bool server, std::wstring const& id)
    {
        SidFilter(id, L"id");
        std::wstring const own = OwnPartitionForWrites();
        // Carries the DN out of the write for the removal that follows. It is cleared in each run
        // of build, so a record that has vanished by a later round is not removed on the strength
        // of an earlier one.
        std::string marked;
        Write(kConfigSuffix, server ? L"DeleteServer" : L"DeleteService",
              [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                  bool found = false;
                  std::string const dn = PlaceOf(c, server, id, own, found);
                  marked.clear();
                  // Deleting a record that is not there writes nothing and raises nothing.
                  if (!found)
                      return;
                  marked = dn;
                  // The mark takes effect with the transaction: kLive excludes the record from
                  // then on, although its entries are still in the directory.
                  detail::Change mark{detail::Change::Modify,
                                      dn,
                                      {{LDAP_MOD_REPLACE, "yrkDeletedTime", {std::to_string(std::time(nullptr))}}}};
                  Stamp(mark.mods, usn);
                  changes.push_back(std::move(mark));
                  AddFolderIfMissing(c, DeletedObjectsDn(kConfigSuffix), usn, changes);
                  // The kinds are 3 for a server and 4 for an agent, the same numbers the
                  // synchronisation of gates searches for.
                  changes.push_back(Tombstone(kConfigSuffix, usn, server ? 3 : 4, id));
              });
        if (!marked.empty())
            m_pool->Run([&](detail::Connection& c) { RemoveTree(c, marked); });
    }

    // Removes an entry and everything below it, each by a separate operation, so a failure can
    // leave part of the tree. Calling it again for what is left is possible, since it starts from
    // a fresh search.
    static void RemoveTree(detail::Connection& c, std::string const& dn)
    {
        std::vector<std::pair<std::size_t, std::string>> order;
        for (Entry const& e : c.Search(dn, LDAP_SCOPE_SUBTREE, "(objectClass=*)", {"1.1"})) {
            std::vector<detail::Rdn> rdns;
            detail::ParseDn(e.dn, rdns);
            // The number of name parts is the depth. Below a server record with five parts a child
            // has six, and sorting from high to low removes it first; LDAP does not delete an
            // entry that still has children.
            order.emplace_back(rdns.size(), e.dn);
        }
        std::sort(order.begin(), order.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
        for (auto const& [depth, entry] : order) {
            int const rc = c.Remove(entry);
            // An entry that is already gone is passed over, as another cleanup may be working on
            // the same tree.
            if (rc != LDAP_SUCCESS && rc != LDAP_NO_SUCH_OBJECT)
                throw detail::LdapFailure{rc, ldap_err2string(rc), entry};
        }
    }

    // Builds a deletion record, which tells followers of the sequence that an object is gone. Its
    // name is the number of the write. Numbers are not given out twice, so the name is free, but
    // one write can hold just one such record per suffix.
    static detail::Change Tombstone(std::string const& suffix, long long usn, int kind, std::wstring const& id)
    {
        long long const now = static_cast<long long>(std::time(nullptr));
        return {detail::Change::Add,
                "CN=" + std::to_string(usn) + "," + DeletedObjectsDn(suffix),
                {{LDAP_MOD_ADD, "objectClass", {"yrkTombstone"}},
                 {LDAP_MOD_ADD, "cn", {std::to_string(usn)}},
                 {LDAP_MOD_ADD, "yrkDeletedKind", {std::to_string(kind)}},
                 {LDAP_MOD_ADD, "yrkDeletedId", {ToUtf8(id)}},
                 {LDAP_MOD_ADD, "yrkDeletedTime", {std::to_string(now)}},
                 {LDAP_MOD_ADD, "yrkUsnCreated", {std::to_string(usn)}},
                 {LDAP_MOD_ADD, "yrkUsnChanged", {std::to_string(usn)}}}};
    }

    static void AddFolderIfMissing(detail::Connection& c, std::string const& dn, long long usn,
                                   std::vector<detail::Change>& changes)
    {
        Entry e;
        if (c.ReadEntry(dn, {"1.1"}, e))
            return;
        // The directory does not show what this write has merely collected so far. Without this
        // look through the list, two calls for one missing folder would queue it twice and the
        // transaction would fail.
        for (detail::Change const& change : changes)
            if (change.kind == detail::Change::Add && detail::NormalDn(change.dn) == detail::NormalDn(dn))
                return;
        // The folder's cn has to equal the value in its DN. It is taken from the parsed name,
        // where escapes are already resolved.
        std::vector<detail::Rdn> rdns;
        detail::ParseDn(dn, rdns);
        // Folders carry no sequence numbers, so readers that follow the numbers do not see them.
        changes.push_back({detail::Change::Add,
                           dn,
                           {{LDAP_MOD_ADD, "objectClass", {"yrkContainer"}},
                            {LDAP_MOD_ADD, "cn", {rdns.empty() ? std::string() : rdns.front().value}}}});
        (void)usn;
    }

    // Deletion records older than the database's lifetime (days) go.
    static void PurgeTombstones(detail::Connection& c, std::string const& suffix,
                                std::vector<detail::Change>& changes)
    {
        // The lifetime used when the suffix entry names none. It is also handed to
        // TombstoneLifetimeDays as the value to fall back on.
        long long days = 180;
        Entry root;
        if (c.ReadEntry(suffix, {"yrkTombstoneLifetime"}, root) && root.Has("yrktombstonelifetime"))
            days = detail::TombstoneLifetimeDays(*root.First("yrktombstonelifetime"), days);
        // 180 days are 15552000 seconds. A deletion record is dropped when its time lies before
        // the limit; one exactly at the limit stays.
        long long const limit = static_cast<long long>(std::time(nullptr)) - days * 86400;
        for (Entry const& e : c.Search(DeletedObjectsDn(suffix), LDAP_SCOPE_ONELEVEL, "(objectClass=yrkTombstone)",
                                       {"yrkDeletedTime"}))
            if (Number(e, "yrkDeletedTime") < limit)
                changes.push_back({detail::Change::Delete, e.dn, {}});
    }

    // The attributes ToComputer reads. The two have to be changed together, since an attribute not
    // asked for does not come with the entry.
    static std::vector<std::string> ComputerAttributes()
    {
        return {"objectSid", "dNSHostName", "userAccountControl", "description", "sAMAccountName"};
    }

    static Computer ToComputer(Entry const& e)
    {
        Computer c;
        c.dn = e.dn;
        // objectSid is binary and is turned into the text form the records use as their name.
        // Bytes that are no SID give an empty text, and ComputersUnder drops such accounts.
        c.sid = detail::SidToText(e.Text("objectsid"));
        c.dnsName = WText(e, "dNSHostName");
        c.description = WText(e, "description");
        c.sam = WText(e, "sAMAccountName");
        c.uac = UNumber(e, "userAccountControl");
        return c;
    }

    // The nearest container above a DN (self excluded when asked).
    static CContainerId ParentContainer(std::string const& dn, std::vector<Container> const& containers,
                                        bool excludeSelf)
    {
        // Of all containers that hold the DN, the deepest wins. For a computer in OU=B,OU=A,DC=x
        // the containers DC=x, OU=A and OU=B all match, and OU=B with its three parts is taken.
        std::string const normal = detail::NormalDn(dn);
        Container const* best = nullptr;
        for (Container const& c : containers) {
            if (excludeSelf && c.normal == normal)
                continue;
            if (detail::DnWithin(normal, c.normal) && (!best || c.depth > best->depth))
                best = &c;
        }
        // No container above, as for the top entry itself, gives a default id and no exception.
        return best ? best->id : CContainerId{};
    }

    static CComputerInfo MakeComputerInfo(Computer const& c, Partition const& p,
                                          std::vector<Container> const& containers)
    {
        CComputerInfo info;
        info.id = CObjectId(c.sid);
        info.dnsName = c.dnsName;
        // Both path fields carry the same DN, as the directory writes it.
        info.adPath = FromUtf8(c.dn);
        info.ldapPath = FromUtf8(c.dn);
        info.description = c.description;
        info.domainId = p.id;
        info.adContainer = ParentContainer(c.dn, containers, true);
        info.userAccountControl = c.uac;
        info.sAMAccountName = c.sam;
        return info;
    }

    std::vector<Partition> Partitions()
    {
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries =
                c.Search(kConfigSuffix, LDAP_SCOPE_ONELEVEL, "(objectClass=yrkSecurityDomain)", {"yrkLdapPath"});
        });
        SortByCreation(entries);
        std::vector<Partition> out;
        for (Entry const& e : entries) {
            // An entry whose name has no id in braces is dropped, because nothing could be
            // addressed in it through PartitionDn.
            Partition p{PartitionOf(e.dn), e.Text("yrkldappath")};
            if (!p.id.empty())
                out.push_back(std::move(p));
        }
        return out;
    }

    std::vector<Computer> ComputersUnder(Partition const& p)
    {
        std::vector<Computer> out;
        // An empty path has to be caught here: as a search base it would mean the root of the
        // whole server and not "no directory".
        if (p.ldapPath.empty())
            return out;
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(p.ldapPath, LDAP_SCOPE_SUBTREE, "(objectClass=computer)", ComputerAttributes());
        });
        for (Entry const& e : entries) {
            Computer c = ToComputer(e);
            // An account without a usable SID cannot belong to a record and would share the empty
            // key with others of its sort.
            if (!c.sid.empty())
                out.push_back(std::move(c));
        }
        return out;
    }

    // Lists the domain and the organizational units of a partition's directory with all that is
    // needed to find parents. Computers are not among them; ParentContainer is given their DN
    // separately.
    std::vector<Container> ContainersUnder(Partition const& p)
    {
        std::vector<Container> out;
        if (p.ldapPath.empty())
            return out;
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(p.ldapPath, LDAP_SCOPE_SUBTREE,
                               "(|(objectClass=domainDNS)(objectClass=organizationalUnit))",
                               {"objectClass", "objectGUID", "ou", "dc"});
        });
        for (Entry const& e : entries) {
            Container c;
            c.dn = e.dn;
            c.normal = detail::NormalDn(e.dn);
            std::vector<detail::Rdn> rdns;
            detail::ParseDn(e.dn, rdns);
            c.depth = rdns.size();
            c.name = rdns.empty() ? std::wstring() : FromUtf8(rdns.front().value);
            bool isDomain = false;
            // One search brings both classes, so the class values decide which sort the entry is.
            // They are compared without regard to case.
            auto it = e.attrs.find("objectclass");
            if (it != e.attrs.end())
                for (std::string const& oc : it->second)
                    isDomain = isDomain || Lower(oc) == "domaindns";
            std::wstring guid = detail::GuidText(e.Text("objectguid"));
            // Without a readable objectGUID the canonical DN serves as the id. Such an id changes
            // when the container is renamed or moved, and policies stored under the old id are
            // then no longer found.
            if (guid.empty())
                guid = FromUtf8(c.normal);
            // The second part of the id is 1 for a domain and 2 for an organizational unit.
            c.id = CContainerId{guid, isDomain ? 1u : 2u};
            out.push_back(std::move(c));
        }
        return out;
    }

    PolicyTemplateList ContainerPolicies(Partition const& p, CContainerId const& id)
    {
        // Policies are not kept in the domain directory but in an entry of the partition named by
        // the container's id. SetContainerPolicies writes to the same place.
        std::string const dn =
            "CN=" + detail::DnValue(ToUtf8(id.id)) + ",CN=Containers," + PartitionDn(p.id);
        std::string stored;
        bool found = false;
        m_pool->Run([&](detail::Connection& c) {
            Entry e;
            if (c.ReadEntry(dn, {"yrkPolicyList"}, e)) {
                found = e.Has("yrkpolicylist");
                stored = e.Text("yrkpolicylist");
            }
        });
        // No entry and an entry without the attribute both mean no policies. Decoding happens
        // after the pool call, and a stored list that does not decode raises out of here.
        return found ? detail::DecodePolicies(stored) : PolicyTemplateList{};
    }

    // The records of a class with this SID in any partition, in creation order.
    std::vector<Entry> FindRecords(char const* objectClass, std::wstring const& sid)
    {
        // For the check alone; the search itself goes by the text in cn.
        SidFilter(sid, L"id");
        std::string const filter = std::string("(&(objectClass=") + objectClass + ")" + kLive + "(cn=" +
                                   FilterValue(ToUtf8(sid)) + "))";
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(kConfigSuffix, LDAP_SCOPE_SUBTREE, filter, RecordAttributes());
        });
        // Gives the callers that use the first entry a fixed choice. The list can include an entry
        // outside the usual folders, which ReadOne sorts out through Expected.
        SortByCreation(entries);
        return entries;
    }

    // The ids of a partition's live records as a set, for the quick lookups in GetComputers. The
    // search starts at the partition, so records of other partitions do not count.
    std::set<std::wstring> RecordIds(char const* objectClass, Partition const& p)
    {
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(PartitionDn(p.id), LDAP_SCOPE_SUBTREE, std::string("(&(objectClass=") + objectClass + ")" + kLive + ")",
                               {"cn"});
        });
        std::set<std::wstring> out;
        for (Entry const& e : entries)
            out.insert(WText(e, "cn"));
        return out;
    }

    static bool Expected(std::string const& dn, char const* objectClass)
    {
        // Servers under CN=Zemora Servers,CN=Vantorel 5.0 Configuration, agents
        // under CN=Computers, each directly in its partition.
        std::vector<detail::Rdn> rdns;
        // Four parts are the least a record can have: CN=<id>,CN=Computers,DC={x},DC=Vantorel-GC.
        // The check also makes the accesses to the second and third part below valid.
        if (!detail::ParseDn(dn, rdns) || rdns.size() < 4)
            return false;
        // The exact number of parts matters as much as the folder names: an entry deeper in the
        // tree is not a record of its own, even if it has the class.
        if (std::string(objectClass) == "yrkServer")
            return rdns.size() == 5 && Lower(rdns[1].value) == "zemora servers" &&
                   Lower(rdns[2].value) == "vantorel 5.0 configuration";
        return rdns.size() == 4 && Lower(rdns[1].value) == "computers";
    }

    CServerInfo ToRecord(Entry const& e, std::map<std::string, std::map<std::wstring, Computer>>& computers,
                         std::map<std::wstring, std::string> const& paths, bool& isLost)
    {
        CServerInfo r;
        r.id = WText(e, "cn");
        r.parentId = CServerId(WText(e, "yrkParentId"));
        r.securityDomainId = PartitionOf(e.dn);
        // Assumed lost until the computer is found. The record's partition has to be known, that
        // partition has to name a directory, the id has to be a SID and the directory has to hold
        // an account with it; if one of these fails, the record stays lost.
        isLost = true;
        auto path = paths.find(r.securityDomainId);
        if (path != paths.end() && !path->second.empty() && !detail::SidFromText(r.id).empty()) {
            // Creates an empty map for a directory that was not read, and the record then counts
            // as lost. Callers therefore have to load the directories of their records beforehand.
            auto& map = computers[path->second];
            auto it = map.find(r.id);
            if (it != map.end()) {
                isLost = false;
                r.hostName = it->second.dnsName;
                r.adPath = FromUtf8(it->second.dn);
                r.ldapPath = FromUtf8(it->second.dn);
                r.userAccountControl = it->second.uac;
            }
        }
        // A lost record comes back with its id, parent and security domain alone; versions and
        // properties are not read.
        if (isLost)
            return r;
        ReadRecordValues(e, r);
        return r;
    }

    // The versions and properties of a record entry (or of its copy).
    static void ReadRecordValues(Entry const& e, CServerInfo& r)
    {
        r.majorVersion = UNumber(e, "yrkMajorVersion");
        r.minorVersion = UNumber(e, "yrkMinorVersion");
        r.propertiesXml = WText(e, "yrkPropertiesXml");
        for (detail::PropertyDef const& def : detail::Vocabulary()) {
            // A property whose attribute is absent is left out of the list. That is different from
            // a stored value that does not decode, which is listed by name without data.
            std::string const* v = e.First(Lower(def.attribute));
            if (!v)
                continue;
            // A stored value that does not decode comes as a value without
            // data: reading its box raises the bad cast the loader handles
            // for that one property, and the other records still load.
            _value_t value;
            try {
                value = detail::DecodeProperty(def, *v);
            } catch (qe::Guard::CArgumentException const&) {
            }
            r.properties.emplace_back(def.name, value);
        }
    }

    // Each partition's domain directory, and the computers of each domain
    // directory by SID, each directory read once by one paged search.
    struct ComputerIndex {
        // paths leads from a partition's id to its directory's DN, and computers from that DN to
        // the accounts by SID text. ToRecord uses the two one after the other.
        std::map<std::wstring, std::string> paths;
        std::map<std::string, std::map<std::wstring, Computer>> computers;
    };

    ComputerIndex IndexComputers()
    {
        ComputerIndex index;
        std::vector<Partition> const partitions = Partitions();
        for (Partition const& p : partitions)
            index.paths[p.id] = p.ldapPath;
        for (Partition const& p : partitions) {
            // Two partitions can name the same directory, and the second finds it loaded. The key
            // is the path as stored, so two spellings of one DN are read separately.
            if (p.ldapPath.empty() || index.computers.count(p.ldapPath))
                continue;
            auto& map = index.computers[p.ldapPath];
            // emplace keeps the account already there when a SID turns up twice. The computers are
            // moved out of the temporary list, which is not used again.
            for (Computer& c : ComputersUnder(p))
                map.emplace(c.sid, std::move(c));
        }
        return index;
    }

    // The SID texts of every computer account the domain directories hold.
    std::set<std::wstring> ComputerSids()
    {
        std::set<std::wstring> out;
        // The loop is bound to a member of the returned index, which keeps the whole temporary
        // alive until the loop ends.
        for (auto const& [path, computers] : IndexComputers().computers)
            for (auto const& [sid, computer] : computers)
                out.insert(sid);
        return out;
    }

    // The records of entries with what their computer accounts say.
    std::vector<CServerInfo> ResolveRecords(std::vector<Entry> const& entries, ComputerIndex& index)
    {
        // Returns one result for each entry, in the same order, and keeps lost ones in the list.
        // Synchronize pairs records and results by position, so nothing may be left out here.
        std::vector<CServerInfo> out;
        for (Entry const& e : entries) {
            bool isLost = false;
            out.push_back(ToRecord(e, index.computers, index.paths, isLost));
        }
        return out;
    }

    void ReadRecords(char const* objectClass, std::vector<CServerInfo>& records, std::vector<CServerInfo>& lost)
    {
        // The lists are emptied first, so whatever the caller passed in does not mix with the
        // result.
        records.clear();
        lost.clear();
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(kConfigSuffix, LDAP_SCOPE_SUBTREE, std::string("(&(objectClass=") + objectClass + ")" + kLive + ")",
                               RecordAttributes());
        });
        SortByCreation(entries);
        // One index serves all records, which means one search per directory and not one per
        // record.
        ComputerIndex index = IndexComputers();
        for (Entry const& e : entries) {
            // Entries of the right class in the wrong place are neither records nor lost records.
            if (!Expected(e.dn, objectClass))
                continue;
            bool isLost = false;
            CServerInfo r = ToRecord(e, index.computers, index.paths, isLost);
            (isLost ? lost : records).push_back(std::move(r));
        }
    }

    CServerInfo ReadOne(char const* objectClass, std::wstring const& id, wchar_t const* operation)
    {
        // The id is checked in there. With several records the loop takes the oldest one that lies
        // where it belongs.
        std::vector<Entry> const entries = FindRecords(objectClass, id);
        for (Entry const& e : entries) {
            if (!Expected(e.dn, objectClass))
                continue;
            // Builds a small index in the form ToRecord expects. It holds the paths of all
            // partitions but only the account with this SID, so a single record does not require
            // reading a whole directory.
            std::map<std::wstring, std::string> paths;
            std::map<std::string, std::map<std::wstring, Computer>> computers;
            for (Partition const& p : Partitions())
                paths[p.id] = p.ldapPath;
            std::wstring const partition = PartitionOf(e.dn);
            if (auto path = paths.find(partition); path != paths.end() && !path->second.empty()) {
                std::vector<Entry> found;
                std::string const filter = "(&(objectClass=computer)(objectSid=" + SidFilter(id, L"id") + "))";
                m_pool->Run([&](detail::Connection& c) {
                    found = c.Search(path->second, LDAP_SCOPE_SUBTREE, filter, ComputerAttributes());
                });
                for (Entry const& f : found) {
                    Computer c = ToComputer(f);
                    computers[path->second].emplace(c.sid, std::move(c));
                }
            }
            // A lost record is returned like any other, recognisable by its missing host name and
            // path. An exception is raised only when there is no record at all.
            bool isLost = false;
            return ToRecord(e, computers, paths, isLost);
        }
        qe::Guard::ThrowInvalidOperationException(operation, L"No record has the id " + id,
                                                  QE_THROW_PLACE("Yarrick2::IYarrick::GetServer"));
    }

    std::wstring ReadDomainText(CObjectId const& domain, char const* attribute)
    {
        std::wstring out;
        bool found = false;
        m_pool->Run([&](detail::Connection& c) {
            Entry e;
            if (c.ReadEntry(PartitionDn(domain.toString()), {attribute}, e)) {
                // Separates a partition that does not exist, which raises, from one that exists
                // without the attribute, which raises nothing here.
                found = true;
                out = WText(e, attribute);
            }
        });
        if (!found)
            qe::Guard::ThrowInvalidOperationException(L"SecurityDomain",
                                                      L"No security domain has the id " + domain.toString(),
                                                      QE_THROW_PLACE("Yarrick2::IYarrick::GetSchemaMaster"));
        return out;
    }

    // This server's computer account: the identity of a local connection, or
    // the account named after this computer.
    Computer OwnComputer()
    {
        std::string self;
        // Asks the server under which identity this connection is bound.
        m_pool->Run([&](detail::Connection& c) { self = c.WhoAmI(); });
        // A bind over the local socket with the process's user and group ids gives a peercred
        // name. It names a local account and no directory entry, so it is not looked up.
        if (!self.empty() && Lower(self).find("cn=peercred,cn=external,cn=auth") == std::string::npos) {
            std::vector<Entry> found;
            m_pool->Run([&](detail::Connection& c) {
                Entry e;
                // An identity is used only if it can be read as an entry with a SID. Otherwise the
                // search goes on by computer name.
                if (c.ReadEntry(self, ComputerAttributes(), e) && e.Has("objectsid"))
                    found.push_back(std::move(e));
            });
            if (!found.empty())
                return ToComputer(found.front());
        }
        wchar_t name[64] = {};
        DWORD size = 64;
        if (GetComputerNameW(name, &size)) {
            // A computer account's sAMAccountName is the computer's name with a dollar sign behind
            // it, so HOST1 is searched for as HOST1$. The partitions are tried in turn and the
            // first match is taken.
            std::string const filter =
                "(&(objectClass=computer)(sAMAccountName=" + FilterValue(ToUtf8(std::wstring(name) + L"$")) + "))";
            for (Partition const& p : Partitions()) {
                std::vector<Entry> found;
                m_pool->Run([&](detail::Connection& c) {
                    found = c.Search(p.ldapPath, LDAP_SCOPE_SUBTREE, filter, ComputerAttributes());
                });
                if (!found.empty())
                    return ToComputer(found.front());
            }
        }
        qe::Guard::ThrowInvalidOperationException(L"GetServerId", L"This computer has no account in the directory",
                                                  QE_THROW_PLACE("Yarrick2::IYarrick::GetServerId"));
    }

    // contextCSN of every naming context but the recovery keys and the
    // federation: the domain directories and the configuration.
    std::map<std::string, std::string> ChangeMarks()
    {
        std::map<std::string, std::string> out;
        m_pool->Run([&](detail::Connection& c) {
            out.clear();
            // The empty base with base scope is the server's root entry. namingContexts is an
            // operational attribute and comes only when it is asked for by name.
            std::vector<Entry> const root = c.Search("", LDAP_SCOPE_BASE, "(objectClass=*)", {"namingContexts"});
            if (root.empty())
                return;
            auto it = root.front().attrs.find("namingcontexts");
            if (it == root.front().attrs.end())
                return;
            for (std::string const& context : it->second) {
                // In canonical form the name can be compared with the two suffix constants and
                // gives a key that does not depend on how the server spells it.
                std::string const normal = detail::NormalDn(context);
                if (normal == kRecoveryKeysSuffix || normal == kFederationSuffix)
                    continue;
                Entry e;
                std::string marks;
                if (c.ReadEntry(context, {"contextCSN"}, e)) {
                    auto v = e.attrs.find("contextcsn");
                    if (v != e.attrs.end()) {
                        // The attribute can have several values, one for each server that takes
                        // writes, and LDAP promises no order among them. Sorting keeps the same
                        // set from looking like a change.
                        std::vector<std::string> sorted = v->second;
                        std::sort(sorted.begin(), sorted.end());
                        for (std::string const& s : sorted)
                            marks += s + ";";
                    }
                }
                // A context without a readable mark is entered with an empty one, so its
                // appearance or disappearance still makes two maps differ.
                out[normal] = marks;
            }
        });
        return out;
    }

    CLdsServer m_server;
    bool m_tls;
    std::shared_ptr<detail::Pool> m_pool;
    // Guards the four members below. It is taken for the time of a read or an assignment and not
    // held over a directory call, so a slow server does not block threads that need just a cached
    // value.
    std::mutex m_mutex;
    CServerId m_ownId;
    CObjectId m_ownDomain;
    // Without a value until GetDomains has completed once, which IsChanged reports as changed. An
    // empty map would not do, since it could be a real result.
    std::optional<std::map<std::string, std::string>> m_loadedMarks;
    std::wstring m_loadedSchemaMaster;
};

// The store a federation object came from; its writes go through it.
std::shared_ptr<Store> OwnerOf(std::weak_ptr<Store> const& owner, wchar_t const* operation, char const* function)
{
    // The strong reference that is returned keeps the store alive until the caller's write is
    // done, even if the last other owner lets go meanwhile.
    std::shared_ptr<Store> store = owner.lock();
    if (!store)
        qe::Guard::ThrowInvalidOperationException(operation, L"The directory store was closed",
                                                  QE_THROW_PLACE(function));
    return store;
}

// A folder of the store, made on its own before a write puts entries below
// it: the directory refuses a transaction that adds an entry and its parent.
void EnsureFolder(detail::Connection& c, std::string const& dn, char const* name)
{
    Entry existing;
    // The usual case ends here without a write, and so without asking for an identity.
    if (c.ReadEntry(dn, {"1.1"}, existing))
        return;
    RequireIdentity(L"EnsureFolder");
    std::string message;
    // Sent directly, without lease or number: a folder is nothing that readers of the sequence
    // follow.
    int const code = c.Transaction(
        {{detail::Change::Add, dn, {{LDAP_MOD_ADD, "objectClass", {"yrkContainer"}}, {LDAP_MOD_ADD, "cn", {name}}}}},
        message);
    // Another writer may have made it first.
    if (code != LDAP_SUCCESS && code != LDAP_ALREADY_EXISTS)
        detail::MapLdapError({code, message, dn});
}

// The copies of one gate's hierarchy: servers below CN=Servers, agents below
// CN=Services and security domains below CN=Domains of the gate's entry (a
// computer can be both), each named as its record and carrying the record's
// attributes, its sequence numbers included, so that a partner reads them as
// it would read the records. Each copy is written as one stamped write of
// the federation database (yrkFdUsn), so that its number, the gates' and the
// deletion records' come from one counter and a reader that saw one number
// has seen everything written before it.
class GateStorage : public IGateStorage {
public:
    // partner: the copies are another hierarchy's, read over its own
    // connection; nothing of this hierarchy is written there.
    GateStorage(std::weak_ptr<Store> store, std::shared_ptr<detail::Pool> pool, std::string gateDn,
                bool partner = false)
        : m_store(std::move(store)), m_pool(std::move(pool)), m_gateDn(std::move(gateDn)), m_partner(partner)
    {
    }

    // Brings the copies of this gate up to date with the records changed after previousUsn. For
    // each selected kind it reads the copies held, the changed records and the deletion records,
    // writes or replaces copies, and then removes those of deleted objects. The result counts what
    // was done and carries the highest number seen, from which the next run can go on.
    SyncResult Synchronize(std::wstring const& source, std::int64_t previousUsn, std::int32_t kinds) override
    {
        if (m_partner)
            qe::Guard::ThrowInvalidOperationException(L"Synchronize",
                                                      L"The copies of a partner's hierarchy are only read here",
                                                      QE_THROW_PLACE("Yarrick2::IGateStorage::Synchronize"));
        std::string const base = source.empty() ? std::string(kConfigSuffix) : ToUtf8(source);
        // An empty DN parses without an error, so it is refused separately; as a base it would
        // cover the whole server.
        std::vector<detail::Rdn> parsed;
        if (!detail::ParseDn(base, parsed) || parsed.empty())
            qe::Guard::ThrowArgumentException(L"source", L"The synchronisation source is no DN",
                                              QE_THROW_PLACE("Yarrick2::IGateStorage::Synchronize"));
        std::shared_ptr<Store> const store = Owner();
        SyncResult result;
        // Starts at the caller's number and can only rise, so a run without changes returns the
        // same number.
        result.usn = previousUsn;
        // LDAP filters know "at least" but not "greater than", so "after 41" is written as at
        // least 42.
        std::string const after = std::to_string(previousUsn + 1);
        bool missing = false;
        m_pool->Run([&](detail::Connection& c) {
            // A search below a missing entry finds nothing, which would pass
            // for a hierarchy without changes.
            Entry root;
            missing = !c.ReadEntry(base, {"1.1"}, root);
        });
        if (missing)
            qe::Guard::ThrowInvalidOperationException(L"Synchronize",
                                                      L"The synchronisation source " + source + L" does not exist",
                                                      QE_THROW_PLACE("Yarrick2::IGateStorage::Synchronize"));
        // What the computer accounts say, read once for servers and agents.
        std::optional<Store::ComputerIndex> index;
        for (Kind const& kind : kKinds) {
            // kinds is a set of bits: 1 for servers, 2 for security domains, 4 for agents. A value
            // of 5 handles servers and agents and leaves the domains alone.
            if ((kinds & kind.bit) == 0)
                continue;
            std::string const folder = std::string("CN=") + kind.folder + "," + m_gateDn;
            // From the id of an object to the number of the record it was copied from. It is kept
            // up to date during the run, because the deletions below look into it.
            std::map<std::string, long long> copies;
            std::vector<Entry> records;
            std::vector<Entry> deleted;
            m_pool->Run([&](detail::Connection& c) {
                EnsureFolder(c, folder, kind.folder);
                EnsureFolder(c, Store::DeletedObjectsDn(kFederationSuffix), "Deleted Objects");
                // Emptied here, since the loop would otherwise add to what an earlier run of the
                // lambda left.
                copies.clear();
                // A copy carries the record's own numbers among its attributes. Comparing them
                // tells whether the copy is current; the copy's own place in the federation's
                // sequence is yrkFdUsn.
                for (Entry const& e : c.Search(folder, LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                                               {kind.rdn, "yrkUsnChanged", "yrkUsnCreated"}))
                    copies[e.Text(kind.rdn)] = RecordUsn(e);
                // A record never changed since its creation carries only its
                // creation number.
                records = c.Search(base, kind.scope,
                                   std::string("(&(objectClass=") + kind.objectClass + ")" + kLive +
                                       "(|(yrkUsnChanged>=" + after + ")(&(!(yrkUsnChanged=*))(yrkUsnCreated>=" +
                                       after + "))))",
                                   {"*"});
                // Deletion records lie in one folder of the configuration database, so they are
                // searched there whatever the source is.
                deleted = c.Search(std::string("CN=Deleted Objects,") + kConfigSuffix, LDAP_SCOPE_ONELEVEL,
                                   "(&(objectClass=yrkTombstone)(yrkDeletedKind=" + std::to_string(kind.deletedKind) +
                                       ")(yrkUsnChanged>=" + after + "))",
                                   {"yrkDeletedId", "yrkUsnChanged"});
            });
            // Copies are written in the order the records were changed, so their new numbers in
            // the federation rise in the same order.
            std::stable_sort(records.begin(), records.end(),
                             [](Entry const& a, Entry const& b) { return RecordUsn(a) < RecordUsn(b); });
            std::vector<CServerInfo> resolved;
            if (kind.machine && !records.empty()) {
                if (!index)
                    index = store->IndexComputers();
                // The results stand at the same positions as the records, which the loop below
                // relies on.
                resolved = store->ResolveRecords(records, *index);
            }
            for (std::size_t i = 0; i < records.size(); ++i) {
                Entry const& record = records[i];
                std::string const id = record.Text(kind.rdn);
                long long const usn = RecordUsn(record);
                result.usn = std::max<std::int64_t>(result.usn, usn);
                auto const copy = copies.find(id);
                // Copied in an earlier run with the same number: nothing has changed, and writing
                // it again would make partners read it again.
                if (copy != copies.end() && copy->second == usn) {
                    ++result.skipped;
                    continue;
                }
                std::string const dn = CopyDn(kind, id, folder);
                CServerInfo const* machine = kind.machine ? &resolved[i] : nullptr;
                // The directory takes no removal inside a transaction: the old
                // copy goes first; a reader in between misses the record until
                // the new copy, of a later number, is there.
                if (copy != copies.end())
                    m_pool->Run([&](detail::Connection& c) { Remove(c, dn); });
                // Each copy is a write of its own and gets a number of its own. If the run stops
                // midway, the copies written so far stay valid and a repeated run skips them.
                store->Write(kFederationSuffix, L"Synchronize",
                             [&](detail::Connection&, long long stamp, std::vector<detail::Change>& changes) {
                                 changes.push_back(CopyOf(dn, record, machine, stamp));
                             });
                copies[id] = usn;
                ++result.updated;
            }
            for (Entry const& tombstone : deleted) {
                std::string const id = tombstone.Text("yrkdeletedid");
                result.usn = std::max<std::int64_t>(result.usn, detail::StoredNumber(tombstone, "yrkUsnChanged"));
                // erase returns 0 when no copy with this id is held, so there is nothing to remove
                // and no deletion to announce.
                if (copies.erase(id) == 0) {
                    ++result.skipped;
                    continue;
                }
                std::string const dn = CopyDn(kind, id, folder);
                // The deletion record first, then the copy: a failure between
                // them leaves a copy the next run removes again.
                store->Write(kFederationSuffix, L"Synchronize",
                             [&](detail::Connection&, long long stamp, std::vector<detail::Change>& changes) {
                                 changes.push_back(
                                     Store::Tombstone(kFederationSuffix, stamp, kind.deletedKind, FromUtf8(id)));
                             });
                m_pool->Run([&](detail::Connection& c) { Remove(c, dn); });
                ++result.deleted;
            }
        }
        return result;
    }

    std::shared_ptr<IEnumerator<FdObject<CServerInfo>>> EnumerateServers(std::int64_t usn) override
    {
        return Machines("Servers", usn);
    }

    std::shared_ptr<IEnumerator<FdObject<CServiceInfo>>> EnumerateServices(std::int64_t usn) override
    {
        return Machines("Services", usn);
    }

    std::shared_ptr<IEnumerator<CFdDomain>> EnumerateDomains(std::int64_t usn) override
    {
        std::vector<CFdDomain> out;
        // Starts from copies with a number above usn, in rising order, so a reader can go on later
        // from the last number it got.
        for (Entry const& e : CopiesAfter("Domains", usn)) {
            CFdDomain d;
            std::string v = e.Text("dc");
            // The dc value is copied with the braces of the partition's name. They are taken off
            // so that the id has the same form as in GetDomains: "{ab}" becomes ab.
            if (v.size() >= 2 && v.front() == '{' && v.back() == '}')
                v = v.substr(1, v.size() - 2);
            d.id = FromUtf8(v);
            d.name = WText(e, "yrkName");
            d.adminsGroupId = WText(e, "yrkAdminsSid");
            d.adProjection = WText(e, "yrkAdProjection");
            d.type = UNumber(e, "yrkKind");
            d.parentId = CObjectId(WText(e, "yrkParentId"));
            d.ldapPath = WText(e, "yrkLdapPath");
            d.description = WText(e, "yrkDescription");
            // The number of the copy in the federation's sequence, not that of the original
            // record.
            d.usn = Number(e, "yrkFdUsn");
            out.push_back(std::move(d));
        }
        return std::make_shared<CVectorEnumerator<CFdDomain>>(std::move(out));
    }

    std::shared_ptr<IEnumerator<FdObject<PolicyTemplate>>> EnumeratePolicies(std::int64_t usn) override
    {
        std::vector<FdObject<PolicyTemplate>> out;
        // Policies are not stored as entries of their own but lie in the server copies. A changed
        // server therefore brings all its policies again, each with the number of that copy. A
        // list that does not decode raises here.
        for (Entry const& e : CopiesAfter("Servers", usn)) {
            if (!e.Has("yrkpolicylist"))
                continue;
            long long const stamp = Number(e, "yrkFdUsn");
            for (PolicyTemplate& policy : detail::DecodePolicies(e.Text("yrkpolicylist")))
                out.push_back({std::move(policy), stamp});
        }
        return std::make_shared<CVectorEnumerator<FdObject<PolicyTemplate>>>(std::move(out));
    }

    // Of a partner's copies: the partner's deletion records of published
    // copies (security domains, servers, agents) written after usn, with the
    // partner's numbers, in their order. Its other records (its own gates)
    // are no business of this hierarchy. A record whose object was published
    // again after it is superseded: the later copy stands.
    std::vector<FdDeleted> PartnerDeletionsAfter(long long usn, std::vector<bool>& superseded)
    {
        // Entries and flags are two lists of equal length, and the caller pairs them by position.
        // Both are cleared inside the lambda so that they cannot drift apart when it runs again.
        std::vector<Entry> entries;
        superseded.clear();
        m_pool->Run([&](detail::Connection& c) {
            entries.clear();
            superseded.clear();
            std::string const folder = Store::DeletedObjectsDn(kFederationSuffix);
            Entry existing;
            // A partner that has no folder for deletion records has none to offer, which is no
            // error.
            if (!c.ReadEntry(folder, {"1.1"}, existing))
                return;
            entries = c.Search(folder, LDAP_SCOPE_ONELEVEL,
                               "(&(objectClass=yrkTombstone)(|(yrkDeletedKind=2)(yrkDeletedKind=3)(yrkDeletedKind=4))"
                               "(yrkUsnChanged>=" +
                                   std::to_string(usn + 1) + "))",
                               {"yrkDeletedKind", "yrkDeletedId", "yrkUsnChanged"});
            std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
                return Number(a, "yrkUsnChanged") < Number(b, "yrkUsnChanged");
            });
            for (Entry const& e : entries) {
                long long const kind = Number(e, "yrkDeletedKind");
                // Picks the row for the kind of the deletion record: 3 is the first, 2 the second
                // and 4 the third. The filter above lets no other kind through. The order of
                // kKinds must not change without this line.
                Kind const& of = kKinds[kind == 3 ? 0 : kind == 2 ? 1 : 2];
                std::string const id = e.Text("yrkdeletedid");
                std::string const copies = std::string("CN=") + of.folder + "," + m_gateDn;
                Entry held;
                bool later = false;
                // For a deletion numbered 40 it looks for a copy of the same object numbered 41 or
                // above. One is found when the object was published again after its deletion.
                if (c.ReadEntry(copies, {"1.1"}, held))
                    later = !c.Search(copies, LDAP_SCOPE_ONELEVEL,
                                      std::string("(&(") + of.rdn + "=" + FilterValue(id) + ")(yrkFdUsn>=" +
                                          std::to_string(Number(e, "yrkUsnChanged") + 1) + "))",
                                      {"1.1"})
                                 .empty();
                superseded.push_back(later);
            }
        });
        std::vector<FdDeleted> out;
        for (Entry const& e : entries)
            out.push_back({static_cast<std::int32_t>(Number(e, "yrkDeletedKind")), WText(e, "yrkDeletedId"),
                           Number(e, "yrkUsnChanged")});
        return out;
    }

private:
    // What differs between the kinds of copies: the bit in the caller's mask, the class and scope
    // to search, the folder of the copies, the number in deletion records and the attribute that
    // names an entry. machine says whether a computer account belongs to it.
    struct Kind {
        std::int32_t bit;
        char const* objectClass;
        char const* folder;
        int deletedKind;
        char const* rdn;
        int scope;
        bool machine;
    };
    // PartnerDeletionsAfter addresses these rows by position.
    static constexpr Kind kKinds[] = {{1, "yrkServer", "Servers", 3, "cn", LDAP_SCOPE_SUBTREE, true},
                                      {2, "yrkSecurityDomain", "Domains", 2, "dc", LDAP_SCOPE_SUBTREE, false},
                                      {4, "yrkService", "Services", 4, "cn", LDAP_SCOPE_SUBTREE, true}};

    static long long RecordUsn(Entry const& e)
    {
        // Prefers the number of the last change. A record that carries none, shown as 0, is placed
        // by its creation number.
        long long const changed = detail::StoredNumber(e, "yrkUsnChanged");
        return changed != 0 ? changed : detail::StoredNumber(e, "yrkUsnCreated");
    }

    std::shared_ptr<Store> Owner() const { return OwnerOf(m_store, L"Synchronize", "Yarrick2::IGateStorage::Synchronize"); }

    // The copies numbered after usn in one folder, lowest number first. The enumerations of this
    // class are built on it, for this hierarchy's copies as well as a partner's.
    std::vector<Entry> CopiesAfter(char const* folder, std::int64_t usn)
    {
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries.clear();
            std::string const dn = std::string("CN=") + folder + "," + m_gateDn;
            Entry existing;
            // A gate that has not been synchronised yet has no folder, and its list is empty.
            if (!c.ReadEntry(dn, {"1.1"}, existing))
                return;
            entries = c.Search(dn, LDAP_SCOPE_ONELEVEL, "(yrkFdUsn>=" + std::to_string(usn + 1) + ")", {"*"});
        });
        // The sort has to come before the step below, which takes the last entry's number as the
        // highest. That step can write to this hierarchy's counter, so reading a partner's copies
        // needs an identity when the counter lags behind.
        std::stable_sort(entries.begin(), entries.end(), [](Entry const& a, Entry const& b) {
            return Number(a, "yrkFdUsn") < Number(b, "yrkFdUsn");
        });
        // The partner counts apart from us; a reader that takes its numbers
        // must find our later deletion records above them.
        if (m_partner && !entries.empty())
            OwnerOf(m_store, L"GetStorage", "Yarrick2::IGateStorage")
                ->RaiseCounter(kFederationSuffix, Number(entries.back(), "yrkFdUsn"));
        return entries;
    }

    std::shared_ptr<IEnumerator<FdObject<CServerInfo>>> Machines(char const* folder, std::int64_t usn)
    {
        std::vector<FdObject<CServerInfo>> out;
        // Takes host name, path and account flags from the fields stored with the copy. They were
        // read from the computer account when the copy was made, so no domain directory is needed
        // here, and it could not be reached for a partner's computers.
        for (Entry const& e : CopiesAfter(folder, usn)) {
            CServerInfo r;
            r.id = WText(e, "cn");
            r.parentId = CServerId(WText(e, "yrkParentId"));
            r.hostName = WText(e, "yrkFdHostName");
            r.ldapPath = WText(e, "yrkFdLdapPath");
            r.adPath = r.ldapPath;
            r.userAccountControl = UNumber(e, "yrkFdAccountControl");
            r.securityDomainId = WText(e, "yrkFdSecurityDomain");
            // Versions and properties have the same attributes in a copy as in a record and are
            // read by the same function, with the same treatment of values that do not decode.
            Store::ReadRecordValues(e, r);
            out.push_back({std::move(r), Number(e, "yrkFdUsn")});
        }
        return std::make_shared<CVectorEnumerator<FdObject<CServerInfo>>>(std::move(out));
    }

    static void Remove(detail::Connection& c, std::string const& dn)
    {
        int const code = c.Remove(dn);
        // A copy that has already gone is no error, so a run that was interrupted can be repeated.
        if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT)
            detail::MapLdapError({code, ldap_err2string(code), dn});
    }

    static std::string CopyDn(Kind const& kind, std::string const& id, std::string const& folder)
    {
        // The naming attribute depends on the kind: dc for security domains, cn for servers and
        // agents. The id is escaped when the DN is put together.
        std::vector<detail::Rdn> rdns{{kind.rdn, id}};
        return detail::JoinDn(rdns) + "," + folder;
    }

    // The record's attributes, marked as a copy, with the stamp of this
    // write and (for servers and agents) the computer account's fields.
    static detail::Change CopyOf(std::string const& dn, Entry const& record, CServerInfo const* machine, long long stamp)
    {
        detail::Change add{detail::Change::Add, dn, {}};
        // Takes over every attribute the search returned. New attributes of records therefore
        // reach the copies without a change here, and the record's sequence numbers come along.
        for (auto const& [name, values] : record.attrs) {
            std::vector<std::string> v = values;
            if (Lower(name) == "objectclass")
                v.push_back("yrkFdCopy");
            add.mods.push_back({LDAP_MOD_ADD, name, v});
        }
        add.mods.push_back({LDAP_MOD_ADD, "yrkFdUsn", {std::to_string(stamp)}});
        if (machine) {
            auto text = [&](char const* attr, std::wstring const& value) {
                // An attribute with an empty value is left out of the add. For a lost record host
                // name and path are missing, while the security domain is still written.
                if (!value.empty())
                    add.mods.push_back({LDAP_MOD_ADD, attr, {ToUtf8(value)}});
            };
            text("yrkFdHostName", machine->hostName);
            text("yrkFdLdapPath", machine->ldapPath);
            text("yrkFdSecurityDomain", machine->securityDomainId);
            add.mods.push_back({LDAP_MOD_ADD, "yrkFdAccountControl", {std::to_string(machine->userAccountControl)}});
        }
        return add;
    }

    std::weak_ptr<Store> m_store;
    std::shared_ptr<detail::Pool> m_pool;
    std::string m_gateDn;
    bool m_partner = false;
};

// One gate as it was read. Changes go to the directory first and are taken into the object
// afterwards, and the object does not notice what others write in the meantime.
class Gate : public IGate {
public:
    Gate(std::weak_ptr<Store> store, std::shared_ptr<detail::Pool> pool, std::string dn, detail::StoredGate stored)
        : m_store(std::move(store)), m_pool(std::move(pool)), m_dn(std::move(dn)), m_stored(std::move(stored))
    {
    }
    std::wstring GetId() const override { return m_stored.info.id; }
    std::int32_t GetMode() const override { return m_stored.mode; }
    std::int64_t GetUsn() const override { return m_stored.usn; }
    CGateInfo GetInfo() const override { return m_stored.info; }
    bool IsDelayedStart() const { return m_stored.delayedStart; }

    CGateSyncState GetSyncState() const override { return m_stored.syncState; }

    void SetSyncState(CGateSyncState const& state) override
    {
        // Bookkeeping of the synchronisation, not a change of the gate: the
        // gate keeps its sequence number, so loads do not take it for changed.
        RequireIdentity(L"SetSyncState");
        int code = LDAP_SUCCESS;
        m_pool->Run([&](detail::Connection& c) {
            // A single modification of both fields, outside Write: no lease and no number. The
            // last writer wins.
            code = c.Modify(m_dn, {{LDAP_MOD_REPLACE, "yrkGateSyncUsn", {std::to_string(state.usn)}},
                                   {LDAP_MOD_REPLACE, "yrkGateSyncTime", {std::to_string(state.time)}}});
        });
        if (code != LDAP_SUCCESS)
            detail::MapLdapError({code, ldap_err2string(code), m_dn});
        // Reached only when the directory accepted the change, so the object does not claim a
        // state that is not stored.
        m_stored.syncState = state;
    }

    std::shared_ptr<IGateStorage> GetStorage() override
    {
        // Decides between two sources with the same interface. From a partner the copies are read
        // over a connection of their own; otherwise they are the ones below this gate's entry and
        // can be synchronised.
        if (ReadsPartner())
            return PartnerStorage();
        return std::make_shared<GateStorage>(m_store, m_pool, m_dn);
    }
    bool ReadsPartner() const
    {
        // All three have to hold: the gate is an imported one and it has both an account and a
        // password. If the account or the password is missing, the gate falls back to the copies
        // kept here.
        return m_stored.mode == kImportedMode && !m_stored.info.user.empty() && !m_stored.info.password.empty();
    }
    long long PartnerDeletedUsn() const { return m_stored.partnerDeletedUsn; }
    std::string const& Dn() const { return m_dn; }
    std::wstring GetSyncSource() const override { return m_stored.info.syncFromDn; }

    void SetName(std::wstring const& name) override
    {
        // The order matters: when the write raises, the old name stays in the object. The two
        // schedule setters work the same way.
        Replace(L"SetName", "yrkGateName", name);
        m_stored.info.name = name;
    }
    void SetPartialSyncSchedule(std::wstring const& schedule) override
    {
        Replace(L"SetPartialSyncSchedule", "yrkPartialSyncSchedule", schedule);
        m_stored.info.partialSyncSchedule = schedule;
    }
    void SetFullSyncSchedule(std::wstring const& schedule) override
    {
        Replace(L"SetFullSyncSchedule", "yrkFullSyncSchedule", schedule);
        m_stored.info.fullSyncSchedule = schedule;
    }

private:
    // The same number appears in the filter of TakePartnerDeletions, and the two must agree.
    static constexpr std::int32_t kImportedMode = 2;

    // An imported gate reads what its partner publishes: the copies of the
    // partner's own gate, in the partner's directory, bound as the account
    // the partner made for this gateway. An imported gate without an account
    // and its password has nobody to bind as there: its copies are the ones
    // kept here.
public:
    std::shared_ptr<GateStorage> PartnerStorage() const
    {
        CGateInfo const& info = m_stored.info;
        if (info.partner.empty())
            qe::Guard::ThrowInvalidOperationException(L"GetStorage", L"The gate " + info.id + L" names no partner",
                                                      QE_THROW_PLACE("Yarrick2::IGate::GetStorage"));
        // The port given for the chosen kind of connection is used. If it is 0, the standard one
        // applies: 636 with TLS and 389 without.
        std::uint32_t port = info.partnerSsl ? info.partnerSslPort : info.partnerPort;
        if (port == 0)
            port = info.partnerSsl ? LDAPS_PORT : LDAP_PORT;
        detail::ConnectSettings settings;
        settings.tls = info.partnerSsl;
        settings.url = ResolveEndpoint(info.partner, port, info.partnerSsl);
        // The endpoint is resolved elsewhere and could come back as a plain ldap URL. This check
        // stops the call before the account and password are filled in, so they do not go out
        // unencrypted when TLS was asked for.
        if (settings.tls && settings.url.rfind("ldaps://", 0) != 0)
            qe::Guard::ThrowArgumentException(L"partnerSsl", L"The partner's endpoint for TLS is not an ldaps URL",
                                              QE_THROW_PLACE("Yarrick2::IGate::GetStorage"));
        // The user name is escaped as part of a DN, so a comma in it cannot lead to another branch
        // of the partner's directory.
        std::vector<detail::Rdn> const account{{"cn", ToUtf8(info.user)}};
        settings.bindDn = detail::JoinDn(account) + "," + kGatewayAccounts;
        // Stored encrypted by the machine's key; open only into a secure buffer.
        settings.password = Tiberan::CGostCryptoService().DecryptPassword(info.password);
        // A partner publishes its hierarchy below its own gate, which has the fixed id _self. The
        // DN is built with the same suffix as here, so both sides need the same layout.
        std::vector<detail::Rdn> const self{{"cn", "_self"}};
        return std::make_shared<GateStorage>(m_store, std::make_shared<detail::Pool>(std::move(settings), 1),
                                             detail::JoinDn(self) + ",CN=Gates," + kFederationSuffix, true);
    }

private:
    // One stamped write of one attribute of the gate's record.
    void Replace(wchar_t const* operation, char const* attr, std::wstring const& value)
    {
        // Set in each run of build, so they describe the round that was written last.
        bool found = false;
        long long stamp = 0;
        OwnerOf(m_store, operation, "Yarrick2::IGate")
            ->Write(kFederationSuffix, operation,
                    [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                        Entry existing;
                        found = c.ReadEntry(m_dn, {"1.1"}, existing);
                        if (!found)
                            return;
                        std::vector<std::string> values;
                        // An empty text removes the attribute, as an empty value is not stored.
                        if (!value.empty())
                            values.push_back(ToUtf8(value));
                        changes.push_back({detail::Change::Modify,
                                           m_dn,
                                           {{LDAP_MOD_REPLACE, attr, std::move(values)},
                                            {LDAP_MOD_REPLACE, "yrkUsnChanged", {std::to_string(usn)}}}});
                        stamp = usn;
                    });
        if (!found)
            qe::Guard::ThrowInvalidOperationException(operation, L"No gate has the id " + m_stored.info.id,
                                                      QE_THROW_PLACE("Yarrick2::IGate"));
        // The gate's own number follows the write, so a caller that compares GetUsn afterwards
        // sees the number now in the directory.
        m_stored.usn = stamp;
    }

    std::weak_ptr<Store> m_store;
    std::shared_ptr<detail::Pool> m_pool;
    std::string m_dn;
    detail::StoredGate m_stored;
};

// The gates under CN=Gates of the federation database. The password comes
// as stored: encrypted by whoever wrote it, never decoded here.
class Federation : public IFederation {
public:
    Federation(std::weak_ptr<Store> store, std::shared_ptr<detail::Pool> pool)
        : m_store(std::move(store)), m_pool(std::move(pool))
    {
    }

    std::unique_ptr<IGate> FindGate(std::wstring const& id) override
    {
        // The filter ignores case, and the comparison below asks for the exact id. Search returns
        // gates in the order of their numbers, so the lowest comes first.
        for (std::unique_ptr<IGate>& gate : Search("(cn=" + FilterValue(ToUtf8(id)) + ")"))
            if (gate->GetId() == id)
                return std::move(gate);
        return nullptr;
    }

    std::unique_ptr<IGate> GetSelfGate() override { return FindGate(L"_self"); }

    std::unique_ptr<IGate> QuerySelfGate(bool& delayedStart) override
    {
        std::unique_ptr<IGate> gate = GetSelfGate();
        // The cast is valid because Search creates every gate of this class as a Gate. Without a
        // gate the flag is false.
        delayedStart = gate && static_cast<Gate const&>(*gate).IsDelayedStart();
        return gate;
    }

    std::vector<std::unique_ptr<IGate>> EnumerateGates(std::list<std::int32_t> const& modes,
                                                       std::int64_t minUsn) override
    {
        std::string filter;
        // Modes 1 and 2 give "(|(yrkGateMode=1)(yrkGateMode=2))". An empty list adds no condition
        // and so selects every mode; an empty "(|)" would match nothing.
        if (!modes.empty()) {
            filter += "(|";
            for (std::int32_t mode : modes)
                filter += "(yrkGateMode=" + std::to_string(mode) + ")";
            filter += ")";
        }
        std::vector<std::unique_ptr<IGate>> gates = Search(filter);
        // Gates have to lie strictly above minUsn, as the caller has already seen that number.
        // Zero or less returns all.
        if (minUsn > 0)
            gates.erase(std::remove_if(gates.begin(), gates.end(),
                                       [&](std::unique_ptr<IGate> const& g) { return g->GetUsn() <= minUsn; }),
                        gates.end());
        return gates;
    }

    std::shared_ptr<IEnumerator<FdDeleted>> EnumerateDeleted(std::int64_t usn) override
    {
        // Has to come first: the deletions taken from partners become records of this database,
        // and the search below then returns them in the same call.
        TakePartnerDeletions(usn);
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries.clear();
            std::string const folder = Store::DeletedObjectsDn(kFederationSuffix);
            Entry existing;
            if (!c.ReadEntry(folder, {"1.1"}, existing))
                return;
            entries = c.Search(folder, LDAP_SCOPE_ONELEVEL,
                               "(&(objectClass=yrkTombstone)(yrkUsnChanged>=" + std::to_string(usn + 1) + "))",
                               {"yrkDeletedKind", "yrkDeletedId", "yrkUsnChanged"});
        });
        std::vector<FdDeleted> out;
        for (Entry const& e : entries) {
            long long const kind = Number(e, "yrkDeletedKind");
            // A kind outside 1 to 5 is passed on as 0, so a reader need not deal with numbers it
            // does not know. The record still counts, since its number moves the reader forward.
            out.push_back({kind >= 1 && kind <= 5 ? static_cast<std::int32_t>(kind) : 0, WText(e, "yrkDeletedId"),
                           Number(e, "yrkUsnChanged")});
        }
        // Sorted by number, so a reader that stops midway can continue after the last one it
        // handled.
        std::stable_sort(out.begin(), out.end(), [](FdDeleted const& a, FdDeleted const& b) { return a.usn < b.usn; });
        return std::make_shared<CVectorEnumerator<FdDeleted>>(std::move(out));
    }

    std::unique_ptr<IGate> CreateGate(CGateInfo const& info, std::int32_t mode) override
    {
        if (info.id.empty())
            qe::Guard::ThrowArgumentException(L"id", L"A gate needs an id",
                                              QE_THROW_PLACE("Yarrick2::IFederation::CreateGate"));
        std::string const dn = GateDn(info.id);
        bool exists = false;
        // The folder is made ahead of the write, for the reason given at EnsureFolder.
        m_pool->Run([&](detail::Connection& c) { EnsureFolder(c, std::string("CN=Gates,") + kFederationSuffix, "Gates"); });
        Owner()->Write(kFederationSuffix, L"CreateGate",
                       [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                           Entry existing;
                           // Checked inside the write, where other writers are kept out by the
                           // lease, so two callers creating the same gate cannot both find it
                           // missing.
                           exists = c.ReadEntry(dn, {"1.1"}, existing);
                           if (exists)
                               return;
                           Store::AddFolderIfMissing(c, std::string("CN=Gates,") + kFederationSuffix, usn, changes);
                           changes.push_back(GateEntry(dn, info, mode, usn));
                       });
        if (exists)
            qe::Guard::ThrowInvalidOperationException(L"CreateGate", L"A gate has the id " + info.id,
                                                      QE_THROW_PLACE("Yarrick2::IFederation::CreateGate"));
        // Reads the gate back, so the caller gets it as stored, with the number of this write.
        return FindGate(info.id);
    }

    void DeleteGate(std::wstring const& id) override
    {
        std::string const dn = GateDn(id);
        // The folder has to exist before the write that puts the deletion record below it.
        m_pool->Run([&](detail::Connection& c) {
            EnsureFolder(c, Store::DeletedObjectsDn(kFederationSuffix), "Deleted Objects");
        });
        bool found = false;
        Owner()->Write(kFederationSuffix, L"DeleteGate",
                       [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                           Entry existing;
                           // An unknown id writes nothing, and the call ends without an exception.
                           found = c.ReadEntry(dn, {"1.1"}, existing);
                           // Kind 1 stands for a gate. One record covers the whole gate; the
                           // copies below it get none of their own.
                           if (found)
                               changes.push_back(Store::Tombstone(kFederationSuffix, usn, 1, id));
                       });
        // The directory takes no removal inside a transaction: the gate and
        // its copies go after their deletion record, deepest first.
        if (found)
            m_pool->Run([&](detail::Connection& c) { Store::RemoveTree(c, dn); });
    }

private:
    std::shared_ptr<Store> Owner() const { return OwnerOf(m_store, L"Federation", "Yarrick2::IFederation"); }

    // A partner's deletions reach this hierarchy as deletion records of our
    // own, numbered in our sequence above usn (the partner counts apart), each
    // written with the partner's number it came from into the imported gate
    // (yrkGatePartnerDeletedUsn), so that each is taken once. A partner that
    // cannot be read now gives its deletions at a later call; reading its
    // copies fails the load anyway.
    void TakePartnerDeletions(std::int64_t usn)
    {
        // Goes through all imported gates and skips those whose copies are kept here, as they have
        // no partner to ask.
        for (std::unique_ptr<IGate> const& found : Search("(yrkGateMode=2)")) {
            Gate const& gate = static_cast<Gate const&>(*found);
            if (!gate.ReadsPartner())
                continue;
            std::vector<FdDeleted> records;
            std::vector<bool> superseded;
            try {
                // Starts after the last partner number this gate has noted, so deletions taken
                // earlier do not come again.
                records = gate.PartnerStorage()->PartnerDeletionsAfter(gate.PartnerDeletedUsn(), superseded);
            } catch (EGeneric const&) {
                continue;
            }
            // One write per deletion, in rising order of the partner's numbers. If one fails, the
            // note in the gate stands at the last one taken, and a later call goes on from there.
            for (std::size_t i = 0; i < records.size(); ++i)
                TakePartnerDeletion(gate.Dn(), records[i], superseded[i], usn);
        }
    }

    void TakePartnerDeletion(std::string const& gateDn, FdDeleted const& record, bool superseded, std::int64_t usn)
    {
        // usn is given to Write as the floor. If the caller stands at 50 while the counter is at
        // 30, the deletion record gets 51 and the caller's search finds it. The counter is moved
        // up even when the build function finds nothing left to take.
        Owner()->Write(
            kFederationSuffix, L"EnumerateDeleted",
            [&](detail::Connection& c, long long stamp, std::vector<detail::Change>& changes) {
                // Read again in the transaction's round: a racing reader may
                // have taken the record, or the gate may be gone.
                Entry gate;
                // StoredNumber gives the partner's number last noted. If it has reached this
                // record's, another reader was faster and there is nothing to do.
                if (!c.ReadEntry(gateDn, {"yrkGatePartnerDeletedUsn"}, gate) ||
                    detail::StoredNumber(gate, "yrkGatePartnerDeletedUsn") >= record.usn)
                    return;
                // A superseded deletion is noted as handled without a record of our own.
                // Announcing it would make readers drop an object the partner has published again.
                if (!superseded) {
                    Store::AddFolderIfMissing(c, Store::DeletedObjectsDn(kFederationSuffix), stamp, changes);
                    changes.push_back(Store::Tombstone(kFederationSuffix, stamp, record.kind, record.id));
                }
                // Bookkeeping, not a change of the gate: its number stays.
                changes.push_back({detail::Change::Modify,
                                   gateDn,
                                   {{LDAP_MOD_REPLACE, "yrkGatePartnerDeletedUsn", {std::to_string(record.usn)}}}});
            },
            usn);
    }

    // The id is escaped, so it makes exactly one name below CN=Gates.
    static std::string GateDn(std::wstring const& id)
    {
        std::vector<detail::Rdn> rdns{{"cn", ToUtf8(id)}};
        return detail::JoinDn(rdns) + ",CN=Gates," + kFederationSuffix;
    }

    static detail::Change GateEntry(std::string const& dn, CGateInfo const& info, std::int32_t mode, long long usn)
    {
        detail::Change add{detail::Change::Add, dn, {}};
        // Empty values are left out, since an add cannot carry them. Numbers are always written,
        // even as "0", so a port of 0 is stored and not missing.
        auto put = [&](char const* attr, std::string const& value) {
            if (!value.empty())
                add.mods.push_back({LDAP_MOD_ADD, attr, {value}});
        };
        auto text = [&](char const* attr, std::wstring const& value) { put(attr, ToUtf8(value)); };
        put("objectClass", "yrkGate");
        text("cn", info.id);
        put("yrkGateMode", std::to_string(mode));
        text("yrkGateName", info.name);
        text("yrkGateServerId", info.serverId);
        text("yrkPartner", info.partner);
        put("yrkPartnerPort", std::to_string(info.partnerPort));
        put("yrkPartnerSslPort", std::to_string(info.partnerSslPort));
        put("yrkPartnerSsl", info.partnerSsl ? "1" : "0");
        put("yrkPartnerWebPort", std::to_string(info.partnerWebPort));
        text("yrkGateUser", info.user);
        // The password bytes are stored exactly as they came in; PartnerStorage is where they are
        // decrypted.
        put("yrkGatePassword", std::string(info.password.begin(), info.password.end()));
        text("yrkSyncFromDn", info.syncFromDn);
        text("yrkSyncToDn", info.syncToDn);
        text("yrkPartialSyncSchedule", info.partialSyncSchedule);
        text("yrkFullSyncSchedule", info.fullSyncSchedule);
        // Creation and change number start out equal. Replace moves the second one with each
        // change of the gate.
        put("yrkUsnCreated", std::to_string(usn));
        put("yrkUsnChanged", std::to_string(usn));
        return add;
    }

    // The common way of reading gates. extra is a finished filter condition that is added to the
    // one on the class, or an empty text for all gates; callers escape the values in it.
    std::vector<std::unique_ptr<IGate>> Search(std::string const& extra)
    {
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(std::string("CN=Gates,") + kFederationSuffix, LDAP_SCOPE_ONELEVEL,
                               "(&(objectClass=yrkGate)" + extra + ")",
                               {"cn", "yrkGateMode", "yrkGateName", "yrkGateServerId", "yrkPartner", "yrkPartnerPort",
                                "yrkPartnerSslPort", "yrkPartnerSsl", "yrkPartnerWebPort", "yrkGateUser",
                                "yrkGatePassword", "yrkSyncFromDn", "yrkSyncToDn", "yrkPartialSyncSchedule",
                                "yrkFullSyncSchedule", "yrkGateSyncUsn", "yrkGateSyncTime", "yrkGateDelayedStart",
                                "yrkGatePartnerDeletedUsn", "yrkUsnCreated", "yrkUsnChanged"});
        });
        std::vector<std::pair<long long, std::unique_ptr<IGate>>> sorted;
        for (Entry const& e : entries) {
            detail::StoredGate gate = detail::GateFromEntry(e);
            // Taken out before the gate is moved into its object, because the sort needs it
            // afterwards.
            long long const usn = gate.usn;
            sorted.emplace_back(usn, std::make_unique<Gate>(m_store, m_pool, e.dn, std::move(gate)));
        }
        // Lowest number first. Gates with equal numbers keep the order of the search.
        std::stable_sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) { return a.first < b.first; });
        std::vector<std::unique_ptr<IGate>> out;
        for (auto& [usn, gate] : sorted)
            out.push_back(std::move(gate));
        return out;
    }

    std::weak_ptr<Store> m_store;
    std::shared_ptr<detail::Pool> m_pool;
};

std::shared_ptr<IFederation> Store::GetFederation() { return std::make_shared<Federation>(weak_from_this(), m_pool); }

// A recovery-key entry as read: its record, whose computer (the SID text of
// the entry above it) and when it was first stored.
struct StoredRecoveryKey {
    // The full DN is kept for writes, because the id alone does not say under which computer the
    // key lies.
    std::string dn;
    std::wstring computer;
    long long created = 0;
    CRecoveryKeyRecord record;
};

// Has to list what RecoveryKeyFromEntry reads. yrkUsnCreated is not part of the record but decides
// the order.
std::vector<std::string> RecoveryKeyAttributes()
{
    return {"cn",           "yrkRkId",   "yrkRkType",           "yrkRkSubsystem", "yrkRkBindId",
            "yrkRkBindUniqueId", "yrkRkBindName", "yrkRkCryptoContainer", "yrkRkPublicKey", "yrkRkTime",
            "yrkRkCryptoKeyId", "yrkRkComment", "yrkUsnCreated"};
}

std::optional<StoredRecoveryKey> RecoveryKeyFromEntry(Entry const& e)
{
    std::vector<detail::Rdn> rdns;
    // The computer is taken from the second part of the DN, so an entry without one is no key. The
    // caller leaves it out and goes on.
    if (!detail::ParseDn(e.dn, rdns) || rdns.size() < 2)
        return std::nullopt;
    auto bytes = [&](char const* attr) {
        std::string const v = e.Text(Lower(attr));
        return ByteVector(v.begin(), v.end());
    };
    StoredRecoveryKey k;
    k.dn = e.dn;
    // In cn=<key>,cn=<SID>,o=... the second part is the entry WriteRecoveryKey made for the
    // computer. ParseDn has already resolved the escapes.
    k.computer = FromUtf8(rdns[1].value);
    k.created = Number(e, "yrkUsnCreated");
    CRecoveryKeyRecord& r = k.record;
    r.id = WText(e, "yrkRkId");
    // An entry without the id attribute is known by its name, the same rule as for crypto keys.
    if (r.id.empty())
        r.id = WText(e, "cn");
    r.kind = UNumber(e, "yrkRkType");
    r.subsystem = WText(e, "yrkRkSubsystem");
    r.bindId = WText(e, "yrkRkBindId");
    r.bindUniqueId = WText(e, "yrkRkBindUniqueId");
    r.bindName = WText(e, "yrkRkBindName");
    r.cryptoContainer = bytes("yrkRkCryptoContainer");
    r.publicKey = bytes("yrkRkPublicKey");
    r.time = Number(e, "yrkRkTime");
    r.cryptoKeyId = WText(e, "yrkRkCryptoKeyId");
    r.comment = FromUtf16LeBytes(e.Text("yrkrkcomment"));
    return k;
}

// One recovery key as it was read. It answers from its copy, and its one setter goes through the
// store.
class RecoveryKey : public IRecoveryKey {
public:
    RecoveryKey(std::weak_ptr<Store> store, StoredRecoveryKey key) : m_store(std::move(store)), m_key(std::move(key))
    {
    }
    std::wstring GetId() const override { return m_key.record.id; }
    // The stored number is cast without a check, so a number that TKeyType does not name is passed
    // on as it is.
    TKeyType GetType() const override { return static_cast<TKeyType>(m_key.record.kind); }
    std::wstring GetSubsystem() const override { return m_key.record.subsystem; }
    CRecoveryKeyRecord GetInfo() const override { return m_key.record; }
    std::wstring GetComment() const override { return m_key.record.comment; }
    void SetComment(std::wstring const& comment) override;
    std::wstring GetCryptoKeyId() const override { return m_key.record.cryptoKeyId; }
    CObjectId GetComputerId() const override { return CObjectId(m_key.computer); }

private:
    std::weak_ptr<Store> m_store;
    StoredRecoveryKey m_key;
};

class RecoveryKeyEnumerator : public IRecoveryKeyEnumerator {
public:
    RecoveryKeyEnumerator(std::vector<StoredRecoveryKey> keys, std::weak_ptr<Store> store)
        : m_keys(std::move(keys)), m_store(std::move(store))
    {
    }
    void Reset() override { m_position = -1; }
    bool MoveNext() override
    {
        // At the end the position stays at the size: later calls return false again, and Current
        // gives nothing until Reset.
        if (m_position + 1 >= static_cast<long long>(m_keys.size())) {
            m_position = static_cast<long long>(m_keys.size());
            return false;
        }
        ++m_position;
        m_handed = false;
        return true;
    }
    std::unique_ptr<IRecoveryKey> Current() override
    {
        // As with the crypto keys, each position gives its key once and null after that.
        if (m_position < 0 || m_position >= static_cast<long long>(m_keys.size()) || m_handed)
            return nullptr;
        m_handed = true;
        // Builds the object from a copy of the stored key, so the list stays complete and can be
        // walked again after Reset.
        return std::make_unique<RecoveryKey>(m_store, m_keys[static_cast<std::size_t>(m_position)]);
    }

private:
    std::vector<StoredRecoveryKey> m_keys;
    std::weak_ptr<Store> m_store;
    long long m_position = -1;
    bool m_handed = false;
};

bool TypeSelected(TKeyTypeList const& types, std::uint32_t kind)
{
    // No types given means no restriction.
    if (types.empty())
        return true;
    // Compared as long long, so the signedness of the two types cannot distort the result. A key
    // stored with kind 0 also counts as type 1; it is not found under any other type unless 0
    // itself is in the list.
    for (TKeyType t : types)
        if (static_cast<long long>(t) == static_cast<long long>(kind) || (t == 1 && kind == 0))
            return true;
    return false;
}

// The recovery keys of all computers. The queries read the whole list and filter it here; they
// differ in the condition and in whether the computer must still have an account. Each result is a
// fixed list, untouched by later writes.
class RecoveryKeys : public IRecoveryKeys {
public:
    RecoveryKeys(std::weak_ptr<Store> store, std::shared_ptr<detail::Pool> pool)
        : m_store(std::move(store)), m_pool(std::move(pool))
    {
    }

    void SetRecoveryKey(CObjectId const& computer, CRecoveryKeyRecord const& key) override
    {
        OwnerOf(m_store, L"SetRecoveryKey", "Yarrick2::IRecoveryKeys::SetRecoveryKey")->WriteRecoveryKey(computer, key);
    }

    std::shared_ptr<IRecoveryKeyEnumerator> EnumerateKeys(TKeyTypeList const& types,
                                                          std::wstring const& subsystem) override
    {
        // true keeps only keys whose computer is still found in one of the domain directories.
        return Select(true, [&](StoredRecoveryKey const& k) { return Matches(k, types, subsystem); });
    }

    std::shared_ptr<IRecoveryKeyEnumerator> EnumerateKeysByIds(TextList const& ids) override
    {
        std::set<std::wstring> const wanted(ids.begin(), ids.end());
        // An empty list asks for no keys. The call returns before any directory access.
        if (wanted.empty())
            return Empty();
        return Select(true, [&](StoredRecoveryKey const& k) { return wanted.count(k.record.id) != 0; });
    }

    std::shared_ptr<IRecoveryKeyEnumerator> EnumerateKeysBySids(TextList const& sids, TKeyTypeList const& types,
                                                                std::wstring const& subsystem) override
    {
        std::set<std::wstring> wanted;
        // The SIDs are brought into the one written form, because they are compared as texts with
        // the names of the computer entries. A text that is no SID raises and no partial result is
        // returned.
        for (std::wstring const& sid : sids)
            wanted.insert(CanonicalSid(sid, L"sids"));
        if (wanted.empty())
            return Empty();
        return Select(true, [&](StoredRecoveryKey const& k) {
            return wanted.count(k.computer) != 0 && Matches(k, types, subsystem);
        });
    }

    std::shared_ptr<IRecoveryKeyEnumerator> EnumerateAllKeys(TKeyTypeList const& types,
                                                             std::wstring const& subsystem) override
    {
        // false includes the keys of computers whose account is gone. The store itself is not
        // needed for this, so the call also works after it was closed.
        return Select(false, [&](StoredRecoveryKey const& k) { return Matches(k, types, subsystem); });
    }

    std::unique_ptr<IRecoveryKey> FindKey(std::wstring const& id) override
    {
        // Looks through all keys, whether or not the computer still has an account.
        std::optional<StoredRecoveryKey> found = First(id);
        if (!found)
            return nullptr;
        return std::make_unique<RecoveryKey>(m_store, std::move(*found));
    }

    void RemoveKey(std::wstring const& id) override
    {
        // Only the DN is needed from this. Without a match the write is skipped, found stays false
        // and the exception below is raised, so key is valid wherever it is used after that.
        std::optional<StoredRecoveryKey> const key = First(id);
        bool found = false;
        // The directory takes no removal inside a transaction: the entry is
        // stamped by a write that checks it is still there, then removed.
        if (key)
            OwnerOf(m_store, L"RemoveKey", "Yarrick2::IRecoveryKeys::RemoveKey")
                ->Write(kRecoveryKeysSuffix, L"RemoveKey",
                        [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                            Entry existing;
                            // Checked again inside the write, since the key can have been removed
                            // after the search.
                            found = c.ReadEntry(key->dn, {"1.1"}, existing);
                            if (found)
                                changes.push_back({detail::Change::Modify,
                                                   key->dn,
                                                   {{LDAP_MOD_REPLACE, "yrkUsnChanged", {std::to_string(usn)}}}});
                        });
        if (!found)
            qe::Guard::ThrowInvalidOperationException(L"RemoveKey", L"No recovery key has the id " + id,
                                                      QE_THROW_PLACE("Yarrick2::IRecoveryKeys::RemoveKey"));
        m_pool->Run([&](detail::Connection& c) {
            int const code = c.Remove(key->dn);
            // An entry that vanished between the stamp and this step is as good as removed.
            if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT)
                detail::MapLdapError({code, ldap_err2string(code), key->dn});
        });
    }

private:
    static bool Matches(StoredRecoveryKey const& k, TKeyTypeList const& types, std::wstring const& subsystem)
    {
        // An empty subsystem places no condition; any other has to match exactly, including case.
        return TypeSelected(types, k.record.kind) && (subsystem.empty() || k.record.subsystem == subsystem);
    }

    std::shared_ptr<IRecoveryKeyEnumerator> Empty()
    {
        return std::make_shared<RecoveryKeyEnumerator>(std::vector<StoredRecoveryKey>{}, m_store);
    }

    // Every key in the stable order.
    std::vector<StoredRecoveryKey> ReadAll()
    {
        std::vector<Entry> entries;
        m_pool->Run([&](detail::Connection& c) {
            entries = c.Search(kRecoveryKeysSuffix, LDAP_SCOPE_SUBTREE, "(objectClass=yrkRecoveryKey)",
                               RecoveryKeyAttributes());
        });
        std::vector<StoredRecoveryKey> keys;
        // Entries whose DN does not show a computer are left out without an error.
        for (Entry const& e : entries)
            if (std::optional<StoredRecoveryKey> k = RecoveryKeyFromEntry(e))
                keys.push_back(std::move(*k));
        // Creation number first, then computer, then id. An id can occur under several computers,
        // so all three are needed for a fixed order.
        std::stable_sort(keys.begin(), keys.end(), [](StoredRecoveryKey const& a, StoredRecoveryKey const& b) {
            if (a.created != b.created)
                return a.created < b.created;
            if (a.computer != b.computer)
                return a.computer < b.computer;
            return a.record.id < b.record.id;
        });
        return keys;
    }

    std::optional<StoredRecoveryKey> First(std::wstring const& id)
    {
        // Reads all keys and compares the id exactly. If several computers have a key with this
        // id, the one created first is taken, which decides what FindKey returns and RemoveKey
        // removes.
        for (StoredRecoveryKey& k : ReadAll())
            if (k.record.id == id)
                return std::move(k);
        return std::nullopt;
    }

    template <class Predicate>
    std::shared_ptr<IRecoveryKeyEnumerator> Select(bool liveOnly, Predicate const& wanted)
    {
        // The caller's condition is applied first, because it needs no further directory access.
        std::vector<StoredRecoveryKey> keys;
        for (StoredRecoveryKey& k : ReadAll())
            if (wanted(k))
                keys.push_back(std::move(k));
        // The computer accounts are read only when a key is left to check, as this means a search
        // through every domain directory.
        if (liveOnly && !keys.empty()) {
            std::set<std::wstring> const live =
                OwnerOf(m_store, L"EnumerateKeys", "Yarrick2::IRecoveryKeys::EnumerateKeys")->ComputerSids();
            // The names of the computer entries are compared as texts with the SIDs SidToText
            // writes, so a key stored under another spelling would not be kept.
            keys.erase(std::remove_if(keys.begin(), keys.end(),
                                      [&](StoredRecoveryKey const& k) { return live.count(k.computer) == 0; }),
                       keys.end());
        }
        return std::make_shared<RecoveryKeyEnumerator>(std::move(keys), m_store);
    }

    std::weak_ptr<Store> m_store;
    std::shared_ptr<detail::Pool> m_pool;
};

void RecoveryKey::SetComment(std::wstring const& comment)
{
    bool found = false;
    // Converted once, ahead of the write, since build may run several times. The stored form is
    // UTF-16LE, the same that RecoveryKeyFromEntry reads.
    std::string const bytes = Utf16LeBytes(comment);
    OwnerOf(m_store, L"SetComment", "Yarrick2::IRecoveryKey::SetComment")
        ->Write(kRecoveryKeysSuffix, L"SetComment",
                [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                    Entry existing;
                    found = c.ReadEntry(m_key.dn, {"1.1"}, existing);
                    if (!found)
                        return;
                    std::vector<std::string> values;
                    // An empty comment removes the attribute.
                    if (!bytes.empty())
                        values.push_back(bytes);
                    changes.push_back({detail::Change::Modify,
                                       m_key.dn,
                                       {{LDAP_MOD_REPLACE, "yrkRkComment", std::move(values)},
                                        {LDAP_MOD_REPLACE, "yrkUsnChanged", {std::to_string(usn)}}}});
                });
    if (!found)
        qe::Guard::ThrowInvalidOperationException(L"SetComment", L"No recovery key has the id " + m_key.record.id,
                                                  QE_THROW_PLACE("Yarrick2::IRecoveryKey::SetComment"));
    // Only after the write has worked, so the object and the directory agree.
    m_key.record.comment = comment;
}

std::shared_ptr<IRecoveryKeys> Store::GetRecoveryKeys()
{
    return std::make_shared<RecoveryKeys>(weak_from_this(), m_pool);
}

// Both setters of a crypto key go through here. The existence check lies inside the write, and the
// value is taken as bytes, so comments and key material are stored unchanged.
void CryptoKey::Replace(wchar_t const* operation, char const* attr, std::string const& value)
{
    bool found = false;
    OwnerOf(m_store, operation, "Yarrick2::ICryptoKey")
        ->Write(kConfigSuffix, operation,
                [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                    Entry existing;
                    found = c.ReadEntry(m_dn, {"1.1"}, existing);
                    if (!found)
                        return;
                    std::vector<std::string> values;
                    // An empty value leaves the list empty, and the replacement then removes the
                    // attribute.
                    if (!value.empty())
                        values.push_back(value);
                    changes.push_back({detail::Change::Modify,
                                       m_dn,
                                       {{LDAP_MOD_REPLACE, attr, std::move(values)},
                                        {LDAP_MOD_REPLACE, "yrkUsnChanged", {std::to_string(usn)}}}});
                });
    if (!found)
        qe::Guard::ThrowInvalidOperationException(operation, L"No crypto key has the id " + m_id,
                                                  QE_THROW_PLACE("Yarrick2::ICryptoKey"));
}

void CryptoKey::SetComment(std::wstring const& comment)
{
    Replace(L"SetComment", "yrkKeyComment", Utf16LeBytes(comment));
    // Skipped when Replace raises, so the object keeps showing the stored comment.
    m_comment = comment;
}

void CryptoKey::SetPrivateCryptoKey(ByteVector const& key)
{
    // The bytes go into the directory as given; nothing is encrypted or checked at this point.
    Replace(L"SetPrivateCryptoKey", "yrkPrivateCryptoKey", std::string(key.begin(), key.end()));
    m_record.privateCryptoKey = key;
}

void CryptoKeys::AddKey(std::wstring const& id, CCryptoKeyRecord const& record, qe::SecureBuf<wchar_t> const&,
                        std::wstring const& comment)
{
    if (id.empty())
        qe::Guard::ThrowArgumentException(L"id", L"A crypto key needs an id",
                                          QE_THROW_PLACE("Yarrick2::ICryptoKeys::AddKey"));
    std::string const dn = KeyDn(id);
    bool exists = false;
    OwnerOf(m_store, L"AddKey", "Yarrick2::ICryptoKeys::AddKey")
        ->Write(kConfigSuffix, L"AddKey",
                [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                    Entry existing;
                    // An id already in use is noticed inside the write, and nothing is changed,
                    // neither the key nor the active id.
                    exists = c.ReadEntry(dn, {"1.1"}, existing);
                    if (exists)
                        return;
                    Entry folder;
                    bool const haveFolder = c.ReadEntry(m_base, {"yrkActiveKeyId"}, folder);
                    // The key that is active at this moment becomes the predecessor of the new
                    // one. It is read under the lease, so two keys added at the same time follow
                    // one another and do not both name the same predecessor. The first key has
                    // none.
                    std::string const previous = haveFolder ? ToUtf8(WText(folder, "yrkActiveKeyId")) : std::string();
                    std::vector<detail::Mod> add;
                    // Leaves out empty values: a key without a signature part, say, simply lacks
                    // those attributes.
                    auto put = [&](char const* attr, std::string const& value) {
                        if (!value.empty())
                            add.push_back({LDAP_MOD_ADD, attr, {value}});
                    };
                    auto bytes = [](ByteVector const& v) { return std::string(v.begin(), v.end()); };
                    put("objectClass", "yrkCryptoKey");
                    put("cn", ToUtf8(id));
                    put("yrkKeyId", ToUtf8(id));
                    put("yrkPreviousKeyId", previous);
                    put("yrkPublicCryptoKey", bytes(record.publicCryptoKey));
                    put("yrkPrivateCryptoKey", bytes(record.privateCryptoKey));
                    put("yrkPckSign", bytes(record.pckSign));
                    put("yrkPublicSignatureKey", bytes(record.publicSignatureKey));
                    put("yrkPrivateSignatureKey", bytes(record.privateSignatureKey));
                    put("yrkPskSign", bytes(record.pskSign));
                    put("yrkPskSelfSign", bytes(record.pskSelfSign));
                    put("yrkKeyLabel", ToUtf8(record.label));
                    put("yrkKeyDate", std::to_string(record.date));
                    put("yrkKeyComment", Utf16LeBytes(comment));
                    put("yrkUsnCreated", std::to_string(usn));
                    put("yrkUsnChanged", std::to_string(usn));
                    // The new key becomes the active one in the same transaction that adds it. A
                    // reader therefore does not find an active id whose key is not there yet.
                    if (haveFolder) {
                        changes.push_back({detail::Change::Modify,
                                           m_base,
                                           {{LDAP_MOD_REPLACE, "yrkActiveKeyId", {ToUtf8(id)}}}});
                    } else {
                        changes.push_back({detail::Change::Add,
                                           m_base,
                                           {{LDAP_MOD_ADD, "objectClass", {"yrkContainer"}},
                                            {LDAP_MOD_ADD, "cn", {"CryptoKeys"}},
                                            {LDAP_MOD_ADD, "yrkActiveKeyId", {ToUtf8(id)}}}});
                    }
                    changes.push_back({detail::Change::Add, dn, std::move(add)});
                });
    if (exists)
        qe::Guard::ThrowInvalidOperationException(L"AddKey", L"A crypto key has the id " + id,
                                                  QE_THROW_PLACE("Yarrick2::ICryptoKeys::AddKey"));
}

void CryptoKeys::RemoveKey(std::wstring const& id)
{
    std::string const dn = KeyDn(id);
    bool found = false;
    bool active = false;
    // The directory takes no removal inside a transaction: the record is
    // stamped by a write that checks it, then removed. Only a new key ever
    // becomes active, so a key found inactive stays so meanwhile.
    OwnerOf(m_store, L"RemoveKey", "Yarrick2::ICryptoKeys::RemoveKey")
        ->Write(kConfigSuffix, L"RemoveKey",
                [&](detail::Connection& c, long long usn, std::vector<detail::Change>& changes) {
                    Entry existing;
                    // The DN ignores case, so the stored id is compared exactly; a key whose id
                    // differs just in case counts as not found.
                    found = c.ReadEntry(dn, {"yrkKeyId"}, existing) && WText(existing, "yrkKeyId") == id;
                    Entry folder;
                    // Compared in the same write as the stamp. An active key gets no stamp and is
                    // not removed, because GetActiveKey would then find nothing under the noted
                    // id.
                    active = c.ReadEntry(m_base, {"yrkActiveKeyId"}, folder) && WText(folder, "yrkActiveKeyId") == id;
                    if (!found || active)
                        return;
                    changes.push_back({detail::Change::Modify,
                                       dn,
                                       {{LDAP_MOD_REPLACE, "yrkUsnChanged", {std::to_string(usn)}}}});
                });
    // The missing key is reported before the active one, so an id that is noted as active but has
    // no entry counts as unknown.
    if (!found)
        qe::Guard::ThrowInvalidOperationException(L"RemoveKey", L"No crypto key has the id " + id,
                                                  QE_THROW_PLACE("Yarrick2::ICryptoKeys::RemoveKey"));
    if (active)
        qe::Guard::ThrowInvalidOperationException(L"RemoveKey", L"The active crypto key is not removed: " + id,
                                                  QE_THROW_PLACE("Yarrick2::ICryptoKeys::RemoveKey"));
    m_pool->Run([&](detail::Connection& c) {
        int const code = c.Remove(dn);
        // An entry already removed by another caller is accepted.
        if (code != LDAP_SUCCESS && code != LDAP_NO_SUCH_OBJECT)
            detail::MapLdapError({code, ldap_err2string(code), dn});
    });
}

constexpr std::uint32_t kLdapPort = 389;
constexpr std::uint32_t kLdapsPort = 636;

// The DNS name of a writable controller of the domain this computer is a
// member of, as the locator finds it.
std::wstring WritableControllerName()
{
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    // All names are null, so the locator uses this computer's own domain. The flags ask for a
    // controller with a directory service that takes writes, and for its name in DNS form.
    DWORD const status = DsGetDcNameW(nullptr, nullptr, nullptr, nullptr,
                                      DS_DIRECTORY_SERVICE_REQUIRED | DS_WRITABLE_REQUIRED | DS_RETURN_DNS_NAME,
                                      &info);
    std::wstring name;
    // Copied into a string of our own before the buffer is released below.
    if (status == ERROR_SUCCESS && info && info->DomainControllerName)
        name = info->DomainControllerName;
    // The locator allocates the structure, and NetApiBufferFree is what has to release it.
    if (info)
        NetApiBufferFree(info);
    // The locator puts two backslashes in front of the name, so \\dc1 becomes dc1, which can be
    // used as a host name.
    while (!name.empty() && name.front() == L'\\')
        name.erase(name.begin());
    if (name.empty())
        qe::Guard::ThrowInvalidOperationException(
            L"CreateServerObjects",
            L"No directory server is named and no controller of this computer's domain is found (" +
                std::to_wstring(status) + L")",
            QE_THROW_PLACE("Yarrick2::CreateServerObjects"));
    // Not empty at this point: every failure of the locator has ended in the exception above,
    // which carries its status.
    return name;
}

} // namespace

std::shared_ptr<IYarrick> CreateServerObjects(CLdsServer const& server, std::wstring const& user,
                                              qe::SecureBuf<wchar_t> const& password, bool flag1, bool flag2)
{
    if (flag1 || flag2)
        qe::Guard::ThrowArgumentException(flag1 ? L"flag1" : L"flag2", L"Only false is supported",
                                          QE_THROW_PLACE("Yarrick2::CreateServerObjects"));
    CLdsServer where = server;
    // A local port goes before the general one, within the chosen kind of connection. With TLS, no
    // local TLS port and a general one of 636, the result is 636; the plain ports are not
    // considered then.
    std::uint32_t port = where.useSsl ? (where.localSslPort ? where.localSslPort : where.sslPort)
                                      : (where.localPort ? where.localPort : where.port);
    if (where.serverName.empty()) {
        // No server named: the store is the domain's own directory, on a
        // controller that takes writes, at its LDAP port unless one is given.
        where.serverName = WritableControllerName();
        // The standard ports are filled in only when the server was found through the locator. For
        // a named server a port of 0 goes to ResolveEndpoint as it is.
        if (port == 0)
            port = where.useSsl ? kLdapsPort : kLdapPort;
    }
    detail::ConnectSettings settings;
    settings.tls = where.useSsl;
    settings.url = ResolveEndpoint(where.serverName, port, where.useSsl);
    // TLS was asked for, so any other kind of URL is refused here, before the user and password
    // are put into the settings.
    if (where.useSsl && settings.url.rfind("ldaps://", 0) != 0)
        qe::Guard::ThrowArgumentException(L"useSsl", L"The endpoint for TLS is not an ldaps URL",
                                          QE_THROW_PLACE("Yarrick2::CreateServerObjects"));
    settings.user = user;
    settings.password = password;
    // Owned by a shared_ptr from the start, which weak_from_this in the store needs.
    return std::make_shared<Store>(std::move(where), std::move(settings));
}

std::shared_ptr<IIntegrityControl> CreateIntegrityControl(CLdsServer const& server, std::wstring const& user,
                                                          qe::SecureBuf<wchar_t> const& password)
{
    // The same kind of store serves both interfaces. The pointer returned by the cast shares
    // ownership, so the store lives on after the local one is gone.
    std::shared_ptr<IYarrick> store = CreateServerObjects(server, user, password, false, false);
    return std::dynamic_pointer_cast<IIntegrityControl>(store);
}

} // namespace Yarrick2
