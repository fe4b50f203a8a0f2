#pragma once
// The directory store of server objects, read side: security domains,
// management servers, agents, directory containers and the domain's crypto
// keys, kept in a directory server reached over LDAP.
//
// Failures are EGeneric exceptions: a connection lost (or the server busy,
// unavailable or timing out) after one reconnect raises
// CAdConnectionLostException; a missing object or an existing one
// InvalidOperationException; refused access CUnauthorizedAccessException; bad
// input ArgumentException (a SID text that does not parse is refused, never
// searched); anything else an EGeneric with "LdapError", "LdapMessage" and "DN".

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "qe/secure_buf.h"
#include "yarrick/federation_objects.h"
#include "yarrick/types.h"

namespace Yarrick2 {

class CAdConnectionLostException : public EGeneric {
public:
    CAdConnectionLostException(int ldapError, std::wstring const& message);
};

// Where the directory server is. The local ports are preferred; useSsl asks
// for LDAP over TLS on the SSL port. domainDn, when not empty, names this
// server's security domain partition ("DC={<id>},DC=Vantorel-GC") and wins
// over the registry's DomainDN (endpoint_map.h). An empty serverName is the
// domain's own directory: the writable controller the locator names for this
// computer's domain (DsGetDcNameW), on port 389 (636 with useSsl) when no
// port is given; without a domain or controller CreateServerObjects raises
// InvalidOperationException.
struct CLdsServer {
    std::wstring serverName;
    std::uint32_t port = 0;
    std::uint32_t sslPort = 0;
    std::uint32_t localPort = 0;
    std::uint32_t localSslPort = 0;
    bool useSsl = false;
    std::wstring domainDn = {};
};

class ICryptoKey {
public:
    virtual ~ICryptoKey() = default;
    virtual std::wstring GetId() const = 0;
    // Empty for the first key of the chain.
    virtual std::wstring GetPreviousId() const = 0;
    virtual CCryptoKeyRecord GetInfo() const = 0;
    virtual CCryptoKeyRecord GetKeyData() const = 0;
    virtual std::wstring GetComment() const = 0;
    // Stamped writes of the key's record; InvalidOperationException when the
    // key is gone. The comment is kept as UTF-16LE bytes.
    virtual void SetComment(std::wstring const& comment) = 0;
    // The private crypto key sealed anew (under another password).
    virtual void SetPrivateCryptoKey(ByteVector const& key) = 0;
};

class ICryptoKeys {
public:
    virtual ~ICryptoKeys() = default;
    // The keys in creation order, as one search found them.
    virtual std::unique_ptr<IEnumerator<std::unique_ptr<ICryptoKey>>> GetEnumerator() = 0;
    // The key the settings name active; InvalidOperationException when none is.
    virtual std::unique_ptr<ICryptoKey> GetActiveKey() = 0;
    // Null when no key has the id.
    virtual std::unique_ptr<ICryptoKey> FindKey(std::wstring const& id) = 0;
    // A new key, which becomes the active one, with the key active until now
    // as its previous key; one write. An id some key has (or an empty one) is
    // refused with InvalidOperationException (ArgumentException) before
    // anything is written. The password the caller checked the chain with is
    // neither stored nor traced.
    virtual void AddKey(std::wstring const& id, CCryptoKeyRecord const& record,
                        qe::SecureBuf<wchar_t> const& password, std::wstring const& comment) = 0;
    // Removes a key; the active key, and an id no key has, are refused with
    // InvalidOperationException.
    virtual void RemoveKey(std::wstring const& id) = 0;
};

// The name the key writers know the domain's keys by.
using ICryptoKeyStorage = ICryptoKeys;

// One stored recovery key, as one read found it.
class IRecoveryKey {
public:
    virtual ~IRecoveryKey() = default;
    virtual std::wstring GetId() const = 0;
    virtual TKeyType GetType() const = 0;
    virtual std::wstring GetSubsystem() const = 0;
    virtual CRecoveryKeyRecord GetInfo() const = 0;
    virtual std::wstring GetComment() const = 0;
    // A stamped write; the comment is kept as UTF-16LE bytes. An empty
    // comment clears it. InvalidOperationException when the key is gone.
    virtual void SetComment(std::wstring const& comment) = 0;
    // The domain crypto key the key is sealed for (empty when unknown).
    virtual std::wstring GetCryptoKeyId() const = 0;
    // The computer the key belongs to: its SID text.
    virtual CObjectId GetComputerId() const = 0;
};

using IRecoveryKeyEnumerator = IEnumerator<std::unique_ptr<IRecoveryKey>>;

// The recovery keys of the computers, in their own database.
//
// The enumerations give the keys as one search found them, in a stable
// order: by when each key was first stored, then by computer and key id.
// A type list selects the kinds (empty: every kind; 1 also selects 0); an
// empty subsystem selects every subsystem, another one only keys of exactly
// that text. Only EnumerateAllKeys gives keys of computers whose account the
// domain directories no longer hold; the others leave them out.
class IRecoveryKeys {
public:
    virtual ~IRecoveryKeys() = default;
    // Stores the key for the computer (its SID as object id); a key of the
    // same identifier that the computer already has is replaced, its comment
    // kept. A computer id that is no SID, or an empty key identifier, raises
    // ArgumentException before anything is written.
    virtual void SetRecoveryKey(CObjectId const& computer, CRecoveryKeyRecord const& key) = 0;

    virtual std::shared_ptr<IRecoveryKeyEnumerator> EnumerateKeys(TKeyTypeList const& types,
                                                                  std::wstring const& subsystem) = 0;
    // The keys of the ids (each key once, whatever the list repeats).
    virtual std::shared_ptr<IRecoveryKeyEnumerator> EnumerateKeysByIds(TextList const& ids) = 0;
    // The keys of the computers of the SIDs; a text that is no SID raises
    // ArgumentException before anything is read.
    virtual std::shared_ptr<IRecoveryKeyEnumerator> EnumerateKeysBySids(TextList const& sids,
                                                                        TKeyTypeList const& types,
                                                                        std::wstring const& subsystem) = 0;
    virtual std::shared_ptr<IRecoveryKeyEnumerator> EnumerateAllKeys(TKeyTypeList const& types,
                                                                     std::wstring const& subsystem) = 0;
    // The first key of the id in the order above, whether its computer's
    // account exists or not; null when none has it.
    virtual std::unique_ptr<IRecoveryKey> FindKey(std::wstring const& id) = 0;
    // Removes the key FindKey gives; InvalidOperationException when no key
    // has the id.
    virtual void RemoveKey(std::wstring const& id) = 0;
};

// The name the key readers and writers know the recovery keys by.
using IRecoveryKeyStorage = IRecoveryKeys;

// The federation storage of a gate: copies of a hierarchy's records, below
// the gate's entry of the federation database, for its partners to read.
class IGateStorage {
public:
    virtual ~IGateStorage() = default;
    // Brings the copies up to date with the records below source (a DN of
    // the configuration store; empty: all of it) written after previousUsn:
    // the kinds set in `kinds` (1 servers, 4 agents) are copied, and copies
    // of records deleted after previousUsn are removed. A record whose copy
    // is already of its sequence number, and a deletion of a record that has
    // no copy, count as skipped. The result's usn is the highest sequence
    // number seen, previousUsn when nothing was. A failure leaves the copies
    // made so far; running again from the same number completes them. A
    // source that is no DN raises ArgumentException, one the directory does
    // not hold InvalidOperationException.
    //
    // Each copy also carries the federation database's sequence number of
    // its write and what the computer account says of it (host name, paths,
    // account flags), so that a partner needs no access to this hierarchy's
    // directory. Kind 2 copies the security domains. Removing a copy leaves
    // a deletion record in the federation database (IFederation::EnumerateDeleted).
    virtual SyncResult Synchronize(std::wstring const& source, std::int64_t previousUsn, std::int32_t kinds) = 0;

    // The copies written after usn (federation sequence numbers), in the
    // order of their numbers.
    virtual std::shared_ptr<IEnumerator<FdObject<CServerInfo>>> EnumerateServers(std::int64_t usn) = 0;
    virtual std::shared_ptr<IEnumerator<FdObject<CServiceInfo>>> EnumerateServices(std::int64_t usn) = 0;
    virtual std::shared_ptr<IEnumerator<CFdDomain>> EnumerateDomains(std::int64_t usn) = 0;
    // The policy templates of the server copies written after usn, each with
    // its server copy's number.
    virtual std::shared_ptr<IEnumerator<FdObject<PolicyTemplate>>> EnumeratePolicies(std::int64_t usn) = 0;
};

// A federation gate: 1 this server's own (id "_self"), 2 imported from a
// partner's gateway file, 3 created here (the outbound kind, which carries
// the logon account).
class IGate {
public:
    virtual ~IGate() = default;
    virtual std::wstring GetId() const = 0;
    virtual std::int32_t GetMode() const = 0;
    // The sequence number of the gate record's last write. Recording the
    // synchronisation state does not move it: that is no change of the gate.
    virtual std::int64_t GetUsn() const = 0;
    virtual CGateInfo GetInfo() const = 0;
    // As read with the gate; SetSyncState writes it at once and keeps it.
    virtual CGateSyncState GetSyncState() const = 0;
    virtual void SetSyncState(CGateSyncState const& state) = 0;
    // The copies the gate carries. Of an imported gate (mode 2) with an
    // account and its password: the partner's published copies (its own gate's), read in the
    // partner's directory (partner and port of the gate, TLS as partnerSsl
    // says) bound as "cn=<user>,cn=Gateway Accounts,o=Vantorel Federation"
    // with the gate's password, which the machine's crypto service opens;
    // their Synchronize raises InvalidOperationException. Otherwise the
    // copies kept here, below the gate's entry.
    virtual std::shared_ptr<IGateStorage> GetStorage() = 0;
    // Where the gate's hierarchy is read from: its syncFromDn.
    virtual std::wstring GetSyncSource() const = 0;
    // Changes of the gate itself: each is a write of its own that raises the
    // gate's sequence number, so partners and loads see the gate changed. An
    // empty text clears the value. InvalidOperationException when the gate
    // is gone.
    virtual void SetName(std::wstring const& name) = 0;
    virtual void SetPartialSyncSchedule(std::wstring const& schedule) = 0;
    virtual void SetFullSyncSchedule(std::wstring const& schedule) = 0;
};

class IFederation {
public:
    virtual ~IFederation() = default;
    // Null when no gate has the id.
    virtual std::unique_ptr<IGate> FindGate(std::wstring const& id) = 0;
    // The gate "_self" of this hierarchy, or null.
    virtual std::unique_ptr<IGate> GetSelfGate() = 0;
    // The same; delayedStart says whether the first synchronisation of a new
    // owner waits (false when there is no gate).
    virtual std::unique_ptr<IGate> QuerySelfGate(bool& delayedStart) = 0;
    // The gates of the modes given (none: every mode) written after minUsn
    // (0: all), in the order of their sequence numbers.
    virtual std::vector<std::unique_ptr<IGate>> EnumerateGates(std::list<std::int32_t> const& modes,
                                                               std::int64_t minUsn) = 0;
    // The deletion records of the federation database written after usn,
    // in the order of their numbers. The deletions an imported gate's
    // partner published since the last call are first taken in as records
    // of this database, numbered above usn (the partner counts apart): once
    // each; a partner that cannot be read now gives them at a later call.
    // Reading a partner's copies moves this database's counter past their
    // numbers, so that a caller keeping the highest number it saw, of
    // either directory, misses no later record.
    virtual std::shared_ptr<IEnumerator<FdDeleted>> EnumerateDeleted(std::int64_t usn) = 0;
    // A new gate (info.id; "_self" is mode 1) with its mode; an existing id
    // raises InvalidOperationException. Returns the gate as stored.
    virtual std::unique_ptr<IGate> CreateGate(CGateInfo const& info, std::int32_t mode) = 0;
    // Removes the gate and its copies and records the deletion (kind 1); a
    // missing gate is no error.
    virtual void DeleteGate(std::wstring const& id) = 0;
};

class IYarrick {
public:
    virtual ~IYarrick() = default;

    // The directory server's host name as configured.
    virtual std::wstring GetHostName() = 0;
    // Reaches the directory now (connects and binds when no connection is
    // open); CAdConnectionLostException when it cannot be reached.
    virtual void CheckConnection() = 0;
    // True only when the connections run over TLS.
    virtual bool IsSslConnection() = 0;
    // This server's id, the SID of its computer account; refresh asks the
    // directory again instead of the id found first.
    virtual CServerId GetServerId(bool refresh) = 0;
    // This server's security domain: the configured domain DN when there is
    // one, else the partition of this server's record.
    virtual CObjectId GetOwnDomainId(bool refresh) = 0;
    CObjectId GetSelfDomainId(int refresh) { return GetOwnDomainId(refresh != 0); }

    virtual CComputerInfo GetComputerInfo(CObjectId const& id) = 0;
    // The schema master's host name (stored with this server's security domain)
    // and the id of that security domain.
    virtual std::pair<std::wstring, std::wstring> GetSchemaMaster() = 0;
    virtual std::wstring GetForestAdminsSid() = 0;
    virtual CKeySettings GetKeySettings() = 0;

    // Parents first.
    virtual std::vector<CDomainInfo> GetDomains() = 0;
    // Records in creation order; lost: the records whose computer account is
    // missing (they carry only id, parent and security domain).
    virtual void GetServers(std::vector<CServerInfo>& records, std::vector<CServerInfo>& lost) = 0;
    virtual void GetServices(std::vector<CServiceInfo>& records, std::vector<CServiceInfo>& lost) = 0;
    // Parents first.
    virtual std::vector<CContainerInfo> GetContainers() = 0;
    // InvalidOperationException when absent.
    virtual CServerInfo GetServer(CServerId const& id) = 0;
    virtual CServiceInfo GetService(CServiceId const& id) = 0;
    virtual CContainerInfo GetContainer(CContainerId const& id) = 0;
    // The computers under a security domain's directory path. agentFilter: 0
    // any, 1 only those with an agent record in that security domain, 2 only
    // those without; serverFilter the same for server records.
    virtual std::vector<CComputerInfo> GetComputers(std::wstring const& domainId, std::uint32_t agentFilter,
                                                    std::uint32_t serverFilter) = 0;
    virtual std::shared_ptr<ICryptoKeys> GetCryptoKeys() = 0;
    virtual std::shared_ptr<IRecoveryKeys> GetRecoveryKeys() = 0;

    // True when the domain directory or the configuration changed since the
    // start of the last GetDomains (and before the first one).
    virtual bool IsChanged() = 0;
    // True when the stored schema master differs from the one of the last GetDomains.
    virtual bool CheckSchemaMaster() = 0;

    // Writes. Each call is one transaction stamped with the next sequence
    // number of its database, so a reader that saw a number sees its data;
    // writers anywhere serialise on that counter. A record is written where
    // it is when exactly one partition holds it, else in this server's own
    // partition. Nothing rolls back across calls. A write from a thread that
    // acts for no one (no impersonation token: see platform/scoped_identity.h)
    // raises CUnauthorizedAccessException before anything reaches the
    // directory; so do the gates' writes and the integrity list's.

    // Idempotent: an existing record only gets the versions.
    virtual void CreateServer(CServerId const& id, std::uint32_t majorVersion, std::uint32_t minorVersion) = 0;
    virtual void CreateService(CServiceId const& id, std::uint32_t majorVersion, std::uint32_t minorVersion) = 0;
    // An empty parent clears it. InvalidOperationException for a missing record.
    virtual void SetServerParent(CServerId const& id, CServerId const& parent) = 0;
    virtual void SetServiceServer(CServiceId const& id, CServerId const& server) = 0;
    // Merged by name: the properties not named keep their values. An unknown
    // name raises ArgumentException before anything is written.
    //
    // "ServerPolicyList" takes a boxed PolicyTemplateList and is written as
    // the record's "ZemPolicyList": each template keeps its guid (a new one
    // when it is empty) and gets the version of the stored template of the
    // same revision and type plus one, 1 when there is none. A value of
    // another type raises EBadCastException.
    virtual void SetServerProperty(CServerId const& id, PropertyList const& properties) = 0;
    void SetServerProperties(CServerId const& id, PropertyList const& properties) { SetServerProperty(id, properties); }
    virtual void SetServiceProperties(CServiceId const& id, PropertyList const& properties) = 0;
    virtual void SetServiceVersion(CServiceId const& id, std::uint32_t majorVersion, std::uint32_t minorVersion) = 0;
    // A directory container's whole list of policy templates, in every
    // security domain that holds the container, guids and versions given as
    // for "ServerPolicyList"; GetContainer reads them back.
    // InvalidOperationException for a container the directory does not hold.
    virtual void SetContainerPolicies(CContainerId const& id, PolicyTemplateList const& templates) = 0;
    // Remove the record and what lies below it and leave a deletion record;
    // a missing record is no error.
    virtual void DeleteServer(CServerId const& id) = 0;
    virtual void DeleteService(CServiceId const& id) = 0;

    // Maintenance after start-up: removes deletion records older than the
    // configured lifetime (yrkTombstoneLifetime days on the database's
    // suffix entry, 180 by default), the entries of records whose delete
    // stopped after its transaction, and makes each partition's folders that
    // are missing. It writes only what differs, whatever force says, so a
    // second run moves no counter.
    virtual void SynchronizeSdAndGc(bool force) = 0;

    // The federation gates.
    virtual std::shared_ptr<IFederation> GetFederation() = 0;

    // The version of the black list of the security domain that holds the
    // server's record (yrkBlackListVersion on "CN=BlackList,CN=Vantorel 5.0
    // Configuration" of that partition); whoever changes the list raises it.
    // 0 while the partition has no black list; InvalidOperationException when
    // the server has no record.
    virtual std::int64_t GetBlackListVersion(CServerId const& server) = 0;
};

using IVtServerObjects = IYarrick;

// Opens the store. No user: SASL EXTERNAL over the local socket, as this
// computer's account; a user: a simple bind as the account with that
// sAMAccountName. Connections are made when first needed. Both flags must be
// false (ArgumentException otherwise).
std::shared_ptr<IYarrick> CreateServerObjects(CLdsServer const& server, std::wstring const& user,
                                              qe::SecureBuf<wchar_t> const& password, bool flag1, bool flag2);

} // namespace Yarrick2
