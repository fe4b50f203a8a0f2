#pragma once
// The toolkit that every activity of the server calls to reach the rest of
// the server: services by interface, trace lines, this server's own key, the
// temporary files an activity leaves for the schema's file-deleting
// activity, new messages, the file behind an attachment, and an exception's
// named values as XML.
//
// Exception2XmlString sends every named value of an exception to clients
// and child servers. No exception raised in this library carries a
// credential or a connection string; code that raises with such values must
// not let them reach a reply.

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <set>
#include <memory>
#include <string>

#include "ko/critical_section.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/xml.h"
#include "platform/access_token.h"
#include "platform/types.h"
#include "qe/auth_identity.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "qe/type_info.h"
#include "rix/object_key.h"
// The patch set is a nested type of the machine object: it cannot be
// declared ahead.
#include "rixserver/zem_object.h"
#include "saffen/tracking_service.h"
// The item is a nested type of the settings: it cannot be declared ahead.
#include "tiberan/trace_settings.h"

class _time_t;

namespace Velix {
class CDependencyObject;
class CDependencyProperty;
} // namespace Velix

namespace velix::messaging {
struct IMessage;
} // namespace velix::messaging

namespace Tiberan {
struct IGostCryptoService;
struct IPenlarkService;
} // namespace Tiberan

namespace Yarrick2 {
class IYarrick;
class IGate;
class ICryptoKey;
} // namespace Yarrick2

namespace velix::network {
class Logon;
} // namespace velix::network

namespace qe {
struct ITraceService;
} // namespace qe

namespace Halcyra {
struct IServerInfoService;
} // namespace Halcyra

namespace Rix {
class CRixObject;
class IRix;
} // namespace Rix

namespace VelixServer {

struct IStorageEncryptedDataService;
struct ICheckIntegrityService;
class CAdObject;
class CHalcyra;
class CryptoKey;
class CSecurityDomain;
class CSession;
class CZemService;
class CUserSessions;
struct IRixService;
class BadLinks;
class Federation;
struct CZemPolicy;
class CZemPolicyContainer;

// How much of a group policy the object XML carries: in full, or only what
// names it. A directory container writes no policies at Omitted; the other
// writers treat every level but Full alike.
enum EPolicyDetail : std::uint32_t {
    PolicyDetailFull = 0,
    PolicyDetailReference = 1,
    PolicyDetailOmitted = 2,
};

// The sections of a model object that its object XML carries, one bit each.
// A bit that does not apply to the object's kind is ignored.
enum EObjectSection : std::uint32_t {
    ObjectSectionNone = 0,
    ObjectSectionAttributes = 0x1,
    ObjectSectionProperties = 0x2,
    ObjectSectionState = 0x4,
    ObjectSectionStatistics = 0x8,
    ObjectSectionUserSessions = 0x10,
    ObjectSectionVersion = 0x20,
    ObjectSectionProductVersion = 0x40,
    ObjectSectionSecuritySubsystemInfo = 0x80,
    ObjectSectionPatches = 0x100,
    ObjectSectionPolicies = 0x200,
    ObjectSectionHWChangeConfiguration = 0x400,
    ObjectSectionArchivesDirectory = 0x800,
    ObjectSectionTempDirectory = 0x1000,
    ObjectSectionTraceSettings = 0x2000,
    ObjectSectionServerSessionSettings = 0x4000,
    ObjectSectionCriticalityLevel = 0x8000,
    ObjectSectionAll = 0xFFFF,
};

// The XML namespace of the server protocol.
struct CProtocolInfo {
    std::wstring prefix;
    std::wstring uri;
};

class CActivityHelper {
public:
    CActivityHelper() = delete;

    // Offered to whoever updates statistics; nothing of the toolkit takes it.
    static TCriticalSection m_UpdateStatisticsLock;
    // Stamps the alert statistics' changes: 1 first after loading, every
    // caller on any thread a distinct value, wrapping to 0 after 0xFFFFFFFF.
    static std::atomic<std::uint32_t> m_dwUaMarker;
    static std::uint32_t GetUaMarker();

    // Never null: a type without a registration raises the service-not-found
    // error naming the type.
    static SmartPtr<qe::IService> GetService(SmartPtr<qe::IServiceProvider> const& provider, qe::TypeInfo const& type);
    // One printf-style line (a wide %s is a wide string) in category 0; nothing
    // without a trace service.
    static void WriteTrace(SmartPtr<qe::IServiceProvider> const& provider, wchar_t const* format, ...);
    // "<where> exception" and the exception's text, each on a line, in
    // category 2; nothing without a provider or a trace service.
    static void WriteTraceEx(SmartPtr<qe::IServiceProvider> const& provider, char const* where,
                             std::exception const& exception);
    // The calling thread acts as the token's user until the last copy of the
    // holder is released (on that thread); the token stays the caller's.
    static std::shared_ptr<void> ImpersonateThread(HANDLE token);
    // Logs the account on (interactive) and acts as it; the holder closes the
    // token it made. The password's plain copy lives only for the logon.
    static std::shared_ptr<void> ImpersonateThread(qe::AuthIdentity const& identity);

    // The identity encrypted under the server's key, kept under the name in
    // the encrypted-data store, and read back.
    static void StoreAuthIdentity(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& name,
                                  qe::AuthIdentity const& identity);
    static qe::AuthIdentity RetrieveAuthIdentity(SmartPtr<qe::IServiceProvider> const& provider,
                                                 std::wstring const& name);
    static qe::AuthIdentity RetrieveAuthIdentity(SmartPtr<Tiberan::IGostCryptoService> const& crypto,
                                                 SmartPtr<IStorageEncryptedDataService> const& storage,
                                                 std::wstring const& name);

    // "User: DOMAIN\name" of the token's user, "*****" when the server hides
    // names; nothing when the token or the account cannot be read.
    static void TraceUserTokenInformation(SmartPtr<qe::IServiceProvider> const& provider, HANDLE token);
    // The count, then each session; only user names are hidden.
    static void TraceUserSessions(SmartPtr<qe::IServiceProvider> const& provider,
                                  SmartPtr<CUserSessions const> const& sessions);

    // "vtl" and the protocol's namespace URI.
    static CProtocolInfo GetProtocolInfo();

    // The token's information of that class in a block that frees itself; a
    // failed query raises the system error, an empty one text 8.
    static std::shared_ptr<void> GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind);
    // The token user's "DOMAIN\account" (a computer's without its "$") and
    // SID text; the SID text as the name when no account matches.
    static void GetUserInfoFromToken(HANDLE token, std::wstring& name, std::wstring& sidText);
    // The token's user is LocalSystem: the agent on this computer.
    static bool IsLocalAgent(HANDLE token);
    // A group of the token has the relative id of domain computers (515),
    // domain controllers (516) or read-only domain controllers (521), or of
    // domain users (513) with the flag. The relative id alone decides, so
    // computers of every domain of a forest count, as agents there rely on.
    static bool IsRemoteAgentOrServer(HANDLE token, bool domainUsersToo);

    // The rights of a management console's user: what this server's console
    // security descriptor grants the token (at most access, no generic
    // mapping), object-specific rights only. A server without a descriptor,
    // and a token granted none of those rights, raise privilege-not-held.
    static ULONG GetTamselAccessMask(HANDLE token, SmartPtr<qe::IServiceProvider> const& provider);
    // 128 for the local agent and for computers (and, with the flag, domain
    // users); the console rights otherwise. The mask depends on the token
    // alone, never on what the caller says it is.
    static ULONG GetAccessMask(HANDLE token, SmartPtr<qe::IServiceProvider> const& provider, bool domainUsersToo);

    // ("Server", "Vantorel", the SID text of this computer's account in its domain).
    static Rix::CObjectKey GetSelfServerKey(SmartPtr<qe::IServiceProvider> const& provider);
    // This server's own object; "No Object found" when the model lacks it.
    static SmartPtr<CHalcyra> GetSelfServer(SmartPtr<qe::IServiceProvider> const& provider);

    // The one child of the parent of that class or type; none or several
    // raise the invalid-operation error "SelectSingleObject".
    static SmartPtr<Rix::CRixObject> SelectSingleObject(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& parent,
                                                        Rix::CObjectClass const& objectClass);
    static SmartPtr<Rix::CRixObject> SelectSingleObject(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& parent,
                                                        Rix::CObjectType const& type);
    // Ends an agent's session: the agent's state is cleared (its marker kept
    // when the close was not asked for and the agent object goes, advanced
    // otherwise), the session object deleted, the last activity recorded, the
    // close journaled, the tracking session ended and the close announced. A
    // session not in the model raises "No Object found" before anything
    // changes. No message goes to the client.
    static void CloseSession(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CZemService> const& agent,
                             Rix::CObjectKey const& sessionKey, bool requested, bool removed);
    // Ends a child server's session and switches the server off with every
    // server and agent below it. A missing session or a failed switch makes
    // the journal record the failure one; the rest of the close goes on.
    static void CloseSession(SmartPtr<qe::IServiceProvider> const& provider, SmartPtr<CHalcyra> const& server,
                             Rix::CObjectKey const& sessionKey, bool requested, bool removed);
    // Refuses a second session for a client that still has one. An opener
    // holds the store's lock from this check to its insert, so that two
    // openers of one client cannot both pass.
    static void CheckSessionAlreadyOpened(SmartPtr<IRixService> const& model, SmartPtr<Rix::CObjectKey> const& clientKey);
    // Stores the server's state (0 off, 1 on). Going from on to off first
    // switches off, depth first, every server below and clears their agents;
    // this server's own object is never switched off by another's walk.
    static void SetServerState(SmartPtr<Rix::IRix> const& rix, SmartPtr<CHalcyra> const& server,
                               SmartPtr<CHalcyra> const& own, ULONG state);
    static void ResetObjectStateRecursive(SmartPtr<Rix::IRix> const& rix, SmartPtr<CHalcyra> const& server,
                                          std::set<SmartPtr<CHalcyra>>& handled);
    // The agent's state record back to its defaults through the marker
    // strategy (1 keep, 2 next, 3 sender's); the first keeps the gina and
    // authentication modes, the second the te and sand readiness texts.
    static void ClearServiceState(SmartPtr<CZemService> const& agent, ULONG marker, ULONG strategy);
    static void ResetServiceState(SmartPtr<CZemService> const& agent, ULONG strategy);

    // One session-action journal entry, unless the server's tracking setting
    // switches its event off.
    static void WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                   ITrackingService::CSessionInfo const& session, std::uint32_t eventAction,
                                   std::uint32_t messageTemplate, std::int32_t result);
    static void WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                   ITrackingService::CSessionInfo const& session, std::uint32_t eventAction,
                                   std::uint32_t messageTemplate, std::int32_t result, std::wstring const& parameter);
    static void WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                   ITrackingService::CSessionInfo const& session, std::uint32_t eventAction,
                                   std::uint32_t messageTemplate, std::int32_t result,
                                   std::list<std::wstring> parameters);
    static void WriteSessionAction(SmartPtr<qe::IServiceProvider> const& provider,
                                   ITrackingService::CSessionInfo const& session,
                                   SmartPtr<ITrackingService::CSessionActionInfo> const& record);

    // The client object's one session.
    static SmartPtr<CSession> GetObjectSession(SmartPtr<Rix::IRix> const& rix, SmartPtr<Rix::CRixObject> const& object);
    static SmartPtr<CSession> GetObjectSession(SmartPtr<Rix::IRix> const& rix, Rix::CObjectKey const& key);

    // This computer's installed server patches, from the registry's
    // "Updates" key (made when missing): a "Version" not of four parts raises
    // the invalid-operation error with the text as description, a part that
    // is no number std::invalid_argument or std::out_of_range.
    static SmartPtr<CZemObject::CPatchesInfo> GetSelfServerPatches();
    // This server's security domain, by the id the server-object store
    // gives, and the security domain id of this server's own object.
    static SmartPtr<CSecurityDomain> GetSelfDomain(SmartPtr<qe::IServiceProvider> const& provider);
    static std::wstring GetSelfDomainId(SmartPtr<qe::IServiceProvider> const& provider);
    // An agent's record: the integrity list, the store (with the two values),
    // with a parent server the agent's place and the firewall product, then
    // the operating-system property. What is done before a failure stays done.
    static void CreateZemService(std::shared_ptr<Yarrick2::IYarrick> const& store,
                                 SmartPtr<ICheckIntegrityService> const& integrity,
                                 SmartPtr<Tiberan::IPenlarkService> const& penlark, std::wstring const& sid,
                                 SmartPtr<CHalcyra> const& parent, ULONG value1, ULONG value2, bool isLinux);
    // The integrity list, the store, the firewall product, in that order. The
    // first failure ends it: passed on, or with ignoreErrors traced as a
    // warning (when there is a trace service) and swallowed.
    static void DeleteZemService(SmartPtr<qe::ITraceService> const& trace,
                                 std::shared_ptr<Yarrick2::IYarrick> const& store,
                                 SmartPtr<ICheckIntegrityService> const& integrity,
                                 SmartPtr<Tiberan::IPenlarkService> const& penlark, std::wstring const& sid,
                                 bool ignoreErrors);
    static SmartPtr<CHalcyra> FindServer(SmartPtr<qe::IServiceProvider> const& provider,
                                         Yarrick2::CServerId const& serverId);
    // The object's current parent is this server (never true of the server itself).
    static bool IsDirectSubordinateObject(SmartPtr<qe::IServiceProvider> const& provider,
                                          SmartPtr<CZemObject> const& object);
    static bool IsDirectSubordinateObject(SmartPtr<qe::IServiceProvider> const& provider, Rix::CObjectKey const& key);
    // The agent, console or server that owns the session, not the session.
    static SmartPtr<Rix::CRixObject> GetObjectBySessionId(SmartPtr<qe::IServiceProvider> const& provider,
                                                          std::wstring const& sessionId);
    // The machine object of the message's envelope "Source" address; a
    // message without one raises the messaging library's error.
    static SmartPtr<CZemObject> GetObjectFromMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                     SmartPtr<velix::messaging::IMessage> const& message);

    // Codes of a stored document of an agent that did not parse.
    enum EXmlParsingError : std::uint32_t {
        XmlParsingErrorObject = 0,
        XmlParsingErrorSecuritySubsystemInfo = 1,
        XmlParsingErrorPolicies = 2,
    };

    // "" for the zero time; otherwise its UTC calendar form as ISO-8601 text
    // with milliseconds and "Z".
    static std::wstring FormatDate(_time_t const& time);
    // The XML document the attachment named by the node's text holds: a
    // received file loaded from its path, a string or memory stream's content
    // as UTF-16 text. A file that is not XML, and a stream of another kind,
    // raise the invalid-operation error; a missing attachment the messaging
    // library's "GetAttachment" error.
    static xml::pdocument XmlFromAttach(SmartPtr<velix::messaging::IMessage> const& message, xml::pnode const& node);
    // The reply text of the code for the named object; another code raises
    // the argument error "error".
    static std::wstring GetXmlParsingErrorMessage(EXmlParsingError error, std::wstring const& name);
    // "host (id)" of the agent in the model, the id alone when it is not there.
    static std::wstring CreatePassportLogRecord(SmartPtr<IRixService> const& model, std::wstring const& agentId);
    // Two tab-indented lines, the operation's text and the agent's name, each
    // under its label.
    static std::wstring CreatePassportLogRecord(SmartPtr<IRixService> const& model, std::wstring const& agentId,
                                                std::wstring const& text);

    // The non-empty paths, in argument order, replace the property's list.
    static void SetTempFiles(SmartPtr<Velix::CDependencyObject> const& object,
                             SmartPtr<Velix::CDependencyProperty> const& property, std::wstring const& path);
    static void SetTempFiles(SmartPtr<Velix::CDependencyObject> const& object,
                             SmartPtr<Velix::CDependencyProperty> const& property, std::wstring const& first,
                             std::wstring const& second);

    // A message of the default version from the communication manager's
    // factories, with nothing set beyond what the factory sets.
    static SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                             std::wstring const& action);
    static SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                             std::wstring const& action, std::wstring const& body);
    static SmartPtr<velix::messaging::IMessage> CreateMessage(SmartPtr<qe::IServiceProvider> const& provider,
                                                             std::wstring const& action, xml::pdocument body);

    // The full path of the file behind the attachment that the body's node
    // names: the file the receiving side wrote, never a path made from the
    // attachment's name.
    static std::wstring GetAttachmentFileName(SmartPtr<velix::messaging::IMessage> const& message,
                                              std::wstring const& xpath);
    static std::wstring GetAttachmentFileName(SmartPtr<velix::messaging::IMessage> const& message,
                                              xml::pnode const& reference);

    // An "Exception" element with one typed child per named value, in order.
    static std::wstring Exception2XmlString(EGeneric const& exception);

    // Trace settings as the "TraceSettings" child of an object's element.
    // A null settings object is written as the defaults. The reader takes the
    // element itself or its parent, null when neither; what it reads is
    // marked in the present fields, and bits are only ever added.
    static void SaveTraceSettings(xml::pnode& element, SmartPtr<Tiberan::CTraceSettings const> const& settings,
                                  bool rebootRequired);
    static void SaveTraceItem(xml::pnode& element, Tiberan::CTraceSettings::CItem const& item);
    static void SaveTraceItemDefault(xml::pnode& element);
    // A Module without "name" raises the XML library's missing-attribute error.
    static SmartPtr<Tiberan::CTraceSettings> LoadTraceSettings(xml::pnode const& node);
    static void LoadTraceItem(xml::pnode const& element, Tiberan::CTraceSettings::CItem& item);
    static void GetTraceAttribute(xml::pnode const& element, wchar_t const* name, std::uint32_t bit,
                                  std::uint32_t& values, std::uint32_t& present);

    // One "ZemObject" element per corruption record of the object under the
    // list element, all of them, but only when one of the records belongs to
    // this server's security domain. The object's lock is held while its
    // records are read and written, and the model is not asked under it.
    static void SaveCorruptedObject(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& element,
                                    SmartPtr<CZemObject> const& object);

    // Federation gates and parent links (gateway_helpers.cpp).
    //
    // The outbound gate of the server-objects store; none (and a warning in
    // the trace) when there is none.
    static std::unique_ptr<Yarrick2::IGate> FindOutboundGate(SmartPtr<qe::IServiceProvider> const& provider);
    // None for a server of the own hierarchy, else the outbound gate.
    static std::unique_ptr<Yarrick2::IGate> ParentServerGate(SmartPtr<qe::IServiceProvider> const& provider,
                                                             SmartPtr<CHalcyra> const& server);
    // The gate's local account with its password decrypted; an empty record
    // without a gate. The password stays in the secure buffer: never trace it.
    static velix::network::Logon DecodeGatewayLogon(std::unique_ptr<Yarrick2::IGate> const& gate,
                                                    SmartPtr<qe::IServiceProvider> const& provider);
    // Sets the parents that are now present; the links left are those still
    // unresolved.
    static SmartPtr<BadLinks> RestoreBadLinks(SmartPtr<qe::IServiceProvider> const& provider,
                                              SmartPtr<BadLinks> const& links);
    // The key of the object directly below this server on the target's
    // parent chain; null when the chain does not reach this server.
    static SmartPtr<Rix::CObjectKey> FindTransitServer(SmartPtr<qe::IServiceProvider> const& provider,
                                                       SmartPtr<Rix::CObjectKey> const& target);
    // The markup of the node the path selects below the node; the
    // invalid-operation error when it selects nothing.
    static std::wstring ConfirmedXml(xml::pnode node, std::wstring const& path);
    // The model's federation object, inserted when it is not there yet.
    static SmartPtr<VelixServer::Federation> Federation(SmartPtr<IRixService> const& model);

    // Policies in the object XML (policy_xml.cpp).
    //
    // The agent's stored policy documents, each under the agent's element
    // with its marker as "timeMarker"; an empty list of types writes all. A
    // document that fails sets the flag (never clears it) and is traced with
    // the agent's host name in its secure form.
    static void SavePolicies(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& element,
                             SmartPtr<CZemService> const& agent, std::list<std::wstring> const& policyTypes,
                             bool& parseFailed);
    // Group policies of a server or directory container.
    // Every policy of the container whose type the list names ("Basic" and
    // "Dacs" for the two blocks of a group policy); an empty list names all.
    static void SaveZemPolicies(xml::pnode& element, SmartPtr<CZemPolicyContainer const> const& container,
                                EPolicyDetail detail, std::list<std::wstring> const& policyTypes);
    // One block of the policy; a block that is missing or does not parse is
    // written as a "Policies" element with only its type.
    static void SaveZemPolicyBlock(xml::pnode& element, SmartPtr<CZemPolicy> const& policy, EPolicyDetail detail,
                                   bool dacs);

    // The object XML of agents, servers and directory containers
    // (object_xml_agent.cpp, object_xml_server.cpp, object_xml_sections.cpp).
    //
    // One "ZemObject" element of the agent with the sections of the mask, all
    // read under the agent's lock. The error list is cleared first and then
    // holds the codes of the stored documents that did not parse.
    static void SaveService(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& parent,
                            SmartPtr<CZemService> const& agent, EObjectSection sections,
                            std::list<EXmlParsingError>& errors, std::list<std::wstring> const& policyTypes);
    // The agent's element with its full header; no lock of its own.
    static xml::pnode SaveHeader(xml::pnode& parent, SmartPtr<CZemService> const& agent);
    static void SaveState(xml::pnode& element, SmartPtr<CZemService> const& agent);
    static void SaveStatistics(xml::pnode& element, SmartPtr<CZemService> const& agent);
    static void SaveUserSessions(xml::pnode& element, SmartPtr<CZemService> const& agent);
    static void SaveVersion(xml::pnode& element, SmartPtr<CZemService> const& agent);
    // Of agents and servers alike.
    static void SavePatches(xml::pnode& element, SmartPtr<CZemObject> const& object);
    // A "Patch" lacking "Version", "Build" or "Description" raises the XML
    // layer's error; a missing "Severity" reads as "Normal".
    static SmartPtr<CZemObject::CPatchesInfo> GetPatches(xml::pnode patches);
    // The objects' instance ids joined by ", ".
    static std::wstring SerializeRecordSet(std::list<SmartPtr<Rix::CRixObject>> const& objects);

    // One "ZemObject" element of the server under its lock. A stored
    // Properties text that does not parse raises the invalid-operation error.
    static void SaveServer(SmartPtr<Halcyra::IServerInfoService> const& serverInfo, xml::pnode& parent,
                           SmartPtr<CHalcyra> const& server, EObjectSection sections, bool answeringServer,
                           EPolicyDetail detail, std::list<std::wstring> const& policyTypes);
    static void SaveServerHeader(SmartPtr<Halcyra::IServerInfoService> const& serverInfo, xml::pnode& element,
                                 SmartPtr<CHalcyra> const& server, bool answeringServer);
    // One "AdObject" element; each value is read under its own lock.
    static void SaveAdObject(xml::pnode& parent, SmartPtr<CAdObject> const& container, EPolicyDetail detail,
                             std::list<std::wstring> const& policyTypes);

    static void SaveProductVersion(xml::pnode& element, SmartPtr<CHalcyra> server);
    static void SaveProductVersion(xml::pnode& element, SmartPtr<CZemService> agent);
    // A subsystem document that does not parse is traced, left out and sets
    // the flag (never cleared here); a component state that does not parse is
    // left out silently.
    static void SaveSecuritySubsystemInfo(SmartPtr<qe::IServiceProvider> const& provider, xml::pnode& element,
                                          SmartPtr<CZemService> agent, bool& parseFailed);
    // A stored Properties text that does not parse raises the invalid-operation error.
    static void SaveProperties(xml::pnode& element, SmartPtr<CZemService> agent);
    static void SaveHWConfigurationChange(xml::pnode& element, SmartPtr<CZemService> agent);
    static void SaveCriticalityLevel(xml::pnode& element, SmartPtr<CZemService> agent);

    // Crypto keys of the security domain (crypto_key_helpers.cpp).
    //
    // The active key of this server's domain, null when there is none; the
    // archived keys in the store's order.
    static SmartPtr<CryptoKey> GetDomainCryptoKey(SmartPtr<qe::IServiceProvider> const& provider);
    static std::list<SmartPtr<Rix::CRixObject>> GetArchiveKeys(SmartPtr<qe::IServiceProvider> const& provider);
    // The node's base64 text decrypted with the key of the request's session
    // ("No Object found" when the model has no such session); the crypto
    // service's errors pass unchanged.
    static std::vector<unsigned char> DecryptBlob(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<velix::messaging::IMessage> const& message,
                                                  xml::pnode node);
    static qe::SecureBuf<wchar_t> DecryptPassword(SmartPtr<qe::IServiceProvider> const& provider,
                                                  SmartPtr<velix::messaging::IMessage> const& message,
                                                  xml::pnode node);
    // "CryptoKeys" with the public halves of the chain from the active key
    // back to the key the client knows (the whole chain when it knows none).
    // Without an active key the empty element stays and the invalid-operation
    // error is raised.
    static void SerialiazePublicCryptoKeys(xml::pnode& element, std::wstring const& knownKeyId,
                                           SmartPtr<qe::IServiceProvider> const& provider);
    // "CryptoKeys" with every key of the server's domain, private halves
    // included: the document is the only place they go, never a trace.
    static void SaveCryptoKeys(xml::pnode& element, SmartPtr<CHalcyra> const& server,
                               SmartPtr<IRixService> const& model);
    // Every crypto-key record of the server-objects store, in its order.
    static std::list<std::unique_ptr<Yarrick2::ICryptoKey>> GetDomainKeys(
        std::shared_ptr<Yarrick2::IYarrick> const& store);
};

} // namespace VelixServer
