// Opening and closing sessions as the server's schemas run them: small
// schemas on the real workflow runtime, bound as the server binds them, fed
// with real request envelopes that carry the caller's token as the receiving
// transport attaches it, over a real object model, the real disk-encryption
// key service and the real session journal in a private PostgreSQL database,
// read back with psql. The nodes that would answer or send stand as captures
// of what they are handed.

#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "console_user.h"
#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "halcyra/velix_session_info_service.h"
#include "ko/strings.h"
#include "log_schema.h"
#include "meridot/close_session_activities.h"
#include "meridot/open_console_session_activity.h"
#include "meridot/open_server_session_activity.h"
#include "meridot/open_service_session_activity.h"
#include "meridot/root_network_activity.h"
#include "meridot/session_key_activities.h"
#include "meridot_test_support.h"
#include "message_helpers.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "platform/sid_string.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "quornel/communication_manager.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "server_info_fake.h"
#include "task_recorder.h"
#include "testsupport/pg_cluster.h"
#include "text_helpers.h"
#include "tiberan/corbisk_service.h"

namespace {

using namespace meridot_test;
using drumlet_test::Branch;
using drumlet_test::IfElse;
using drumlet_test::Linked;
using drumlet_test::Node;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CSession;
using VelixServer::CZemService;

// Both ids are compared as exact strings: the agent names the archived one in KnownCryptoKey, and
// the reply's key chain is checked against the two in the order active, archived. Keep the braces
// and the lower case, since BuildModel builds the model's keys from these same constants.
std::wstring const kArchivedKey = L"{c0000000-0000-4000-8000-000000000001}";
std::wstring const kActiveKey = L"{c0000000-0000-4000-8000-000000000002}";
// Serves both as the agent's host name in the model and as the sender name in its requests, and
// comes back as the third parameter of the agent's journal entries.
std::wstring const kFlowPc = L"pc7.alpha.test";
std::wstring const kFlowConsoleId = L"{C0C0C0C0-0000-4000-8000-000000000001}";

// What one answering or sending node was handed, by the node's name.
struct Handed {
    // A capture bound to a finished message fills the first, one bound to a message still to be
    // sent fills the second. Inputs that a node's schema does not bind stay empty, so a test
    // should look at the fields that belong to the node it asks about.
    SmartPtr<messaging::IMessage> message, sendMessage;
    std::wstring objectClass, objectType, exception;
};

// Every access to g_handed takes this lock: Execute writes the map while a schema runs, and the
// fixture reads and clears it from the test body.
std::mutex g_handedLock;
// A second run of a node with the same name replaces the first entry. Tests that run several
// schemas therefore clear the map between runs, or an old capture would pass for a new one.
std::map<std::wstring, Handed> g_handed;

// "" for no exception, else its type name.
std::wstring HeldTypeName(_value_t const& value)
{
    if (!value.has_value() || !value.is_object())
        return L"";
    auto const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(value);
    // An empty holder counts as no exception, just like a missing value or one that is not an
    // object.
    if (!holder)
        return L"";
    // An exception that carries no TypeName is reported by its message instead, so it can still be
    // told from the empty string that means success.
    _value_t const type = holder->GetException().get_value("TypeName");
    return type.has_value() ? type.as_wstring() : as_wstring(holder->GetException().what());
}

// Stands for the response and send nodes of the schemas: it takes their
// properties and keeps what it was handed.
class CCapture : public CActivity {
public:
    // The map is built on the first call, and its nine properties are then shared by all captures,
    // so each name is registered as a dependency property once. A name outside the list makes at()
    // throw std::out_of_range, so this list and the one in the constructor must be extended
    // together.
    static SmartPtr<CDependencyProperty> const& Property(wchar_t const* name)
    {
        static std::map<std::wstring, SmartPtr<CDependencyProperty>> const properties = [] {
            std::map<std::wstring, SmartPtr<CDependencyProperty>> map;
            for (wchar_t const* n : {L"Message", L"SendMessage", L"ObjectClass", L"ObjectType", L"ObjectKeys",
                                     L"RequestContext", L"ReplyChannel", L"Exception", L"ClientKey"})
                map[n] = CDependencyProperty::Register(n, new CValuePropertyMetadata, false);
            return map;
        }();
        return properties.at(name);
    }
    CCapture() : CActivity(1)
    {
        // Each capture takes the full set, so one class can stand for any of the answering or
        // sending nodes whichever properties its schema binds. ObjectKeys, RequestContext,
        // ReplyChannel and ClientKey are there to be bound but are not recorded by Execute.
        for (wchar_t const* n : {L"Message", L"SendMessage", L"ObjectClass", L"ObjectType", L"ObjectKeys",
                                 L"RequestContext", L"ReplyChannel", L"Exception", L"ClientKey"})
            RegisterProperty(Property(n));
    }
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        // Gives the empty string for a property that is unset or holds an object, so a capture
        // without an object class or type does not fail on the conversion.
        auto const text = [this](wchar_t const* n) {
            _value_t const value = GetValue(Property(n));
            return value.has_value() && !value.is_object() ? value.as_wstring() : std::wstring();
        };
        // The values are gathered before the lock is taken, so the lock covers no more than the
        // store into the map.
        Handed handed{MessageIn(GetValue(Property(L"Message"))), MessageIn(GetValue(Property(L"SendMessage"))),
                      text(L"ObjectClass"), text(L"ObjectType"), HeldTypeName(GetValue(Property(L"Exception")))};
        std::lock_guard lock(g_handedLock);
        // The key is the name the schema gave the node, the same string that HandedTo and WasRun
        // are asked for.
        g_handed[GetName()] = handed;
        return Closed;
    }
};

std::wstring NodeText(xml::pdocument const& document, wchar_t const* path)
{
    return (document >> xml::node(path)).get_text().wstr();
}

// Each test gets a fresh fixture: an empty object model, its own journal database and a runtime
// with three schemas. A test composes a Sent, runs it with RunRequest, then reads the outcome in
// three places: the captures through HandedTo, the model through m_rix, and the journal through
// Entries and Tracking. SetUp must have finished before any of these helpers is used, since they
// rest on the domain SID, the services and the database it prepares.
class SessionFlow : public MeridotRuntime {
protected:
    void SetUp() override
    {
        MeridotRuntime::SetUp();
        {
            // The map is global and outlives a fixture, so captures left by an earlier test are
            // dropped here.
            std::lock_guard lock(g_handedLock);
            g_handed.clear();
        }
        std::filesystem::create_directories(m_root.Path() + "/c/in");
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        // Can be read only after the join. The string is the prefix of the account SIDs in these
        // tests: -500 is the administrator, -513 the domain users group, -515 the domain computers
        // group, -1007 the agent and -1200 the child server.
        m_domain = platform::SidToString(platform::CurrentDomain()->sid.data());

        // The session journal in its own database.
        m_dbLocator = dorvel_test::LocatorWith(m_sink);
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 2, dbc::ServerTypeMSSQL, as_wstring(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), as_wstring(m_cluster.SocketFolder()),
                                              as_wstring(m_db.Name()));
        // The pool is connected and put into the locator before the tracking service is built over
        // that locator, because the service writes its first record a few lines below.
        m_pool->Connect();
        m_dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_journal = SmartPtr<VelixServer::ITrackingService>(new VelixServer::CTrackingService(m_dbLocator));
        // The server's own session, under which refused openings are journalled.
        m_journal->OpenSession({kOwnSession}, {L"Server", L"Vantorel", L"S-1-5-18", L"S-1-5-18", L"SYSTEM", L"srv1"},
                               {_time_t(1700000000LL)}, false);

        m_manager = network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"",
                                                        network::CCommunicationTimeout());
        // Wraps the runtime's AddService so that each service is listed under the interface type
        // by which activities ask for it. The fixture keeps its own references to the fakes and
        // recorders, which lets a test set them up and read them back.
        auto const add = [this](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
            runtime->AddService(type, service);
        };
        add(typeid(qe::INtSystemService),
            SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(m_journal));
        add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        add(typeid(VelixServer::IClientInfoService), SmartPtr<qe::IService>(m_clients));
        add(typeid(VelixServer::ITaskManagerService), SmartPtr<qe::IService>(m_tasks));
        add(typeid(velix::networkwraper::IVelixSessionTrackingService), SmartPtr<qe::IService>(m_sessions));
        add(typeid(network::ICommunicationManagerService),
            SmartPtr<qe::IService>(network::CreateCommunicationManagerService(m_manager)));
        add(typeid(Tiberan::ICorbiskService), SmartPtr<qe::IService>(new Tiberan::CorbiskService()));
        // The same id was opened in the journal above. The two must agree, or the refusal that a
        // test looks for with Entries(kOwnSession) would be written under a session that has no
        // record.
        m_server->SetSelfSessionId(kOwnSession);

        using namespace VelixServer;
        auto const activities = runtime->GetActivityFactoryLocatorService();
        auto const registerActivity = [&](wchar_t const* name, SmartPtr<IActivityFactory> factory) {
            activities->Add(name, std::move(factory));
        };
        registerActivity(CRootNetworkActivity::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<CRootNetworkActivity>));
        registerActivity(CFindSessionActivity::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<CFindSessionActivity>));
        registerActivity(COpenServiceSessionActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<COpenServiceSessionActivity>));
        registerActivity(COpenConsoleSessionActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<COpenConsoleSessionActivity>));
        registerActivity(COpenServerSessionActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<COpenServerSessionActivity>));
        registerActivity(CGenerateSessionKeyActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<CGenerateSessionKeyActivity>));
        registerActivity(CSaveCryptoKeysActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<CSaveCryptoKeysActivity>));
        registerActivity(CCloseServiceSessionActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<CCloseServiceSessionActivity>));
        registerActivity(CCloseConsoleSessionActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<CCloseConsoleSessionActivity>));
        registerActivity(CCloseServerSessionActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<CCloseServerSessionActivity>));
        registerActivity(CTerminateSessionActivity::m_name,
                         SmartPtr<IActivityFactory>(new CActivityFactory<CTerminateSessionActivity>));
        registerActivity(L"Capture", SmartPtr<IActivityFactory>(new CActivityFactory<CCapture>));

        // The names are the ones that RunRequest and RunToEnd are given by the tests.
        AddSchema(L"OpenSession", OpenSessionSchema());
        AddSchema(L"CloseSession", CloseSessionSchema());
        AddSchema(L"TerminateSession", TerminateSessionSchema());

        // Comes last because it needs the domain SID for its keys and descriptor and asks the
        // runtime, now holding its services, for this server's own key.
        BuildModel();
    }

    void TearDown() override
    {
        // The order matters: the runtime is shut down first, while the services its activities use
        // still work. Then the communication manager is disposed, the journal reference dropped,
        // and finally the pool taken out of the locator and disconnected. The null checks cover a
        // SetUp that stopped at the domain assertion, since TearDown runs even then.
        MeridotRuntime::TearDown();
        if (m_manager)
            m_manager->Dispose();
        m_journal.Release();
        if (m_pool) {
            m_dbLocator->Remove(typeid(Dorvel::IDBConnectionManagerService));
            m_pool->Disconnect();
        }
    }

    // This server in a security domain with an archived and an active key,
    // an agent and a child server below it, and console rights 0x25 for the
    // domain's administrator.
    void BuildModel()
    {
        // The null parent key makes this server the root of the model. The agent and the child
        // server are inserted below with its key as their parent.
        m_own = Insert(new CHalcyra(Rix::g_NullKey,
                                    CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime))));
        m_own->SetHostName(L"srv1.alpha.test");
        m_own->SetSecurityDomainId(kSecurityDomain);
        std::vector<BYTE> const descriptor =
            platform::SecurityDescriptorFromSddl(L"D:(A;;0x25;;;" + m_domain + L"-500)");
        ASSERT_FALSE(descriptor.empty());
        m_own->SetSecurityDescriptor(SmartPtr<CHalcyra::ByteBox>(
            new CHalcyra::ByteBox(Yarrick2::ByteVector(descriptor.begin(), descriptor.end()))));
        Insert(new VelixServer::CSecurityDomain(Rix::g_NullKey, DomainKey(kSecurityDomain)));
        // The archived key is the older link: the active key names it as its predecessor, so a
        // walk from the active key yields active, then archived. The first public byte, 2 or 1,
        // tells them apart. Both carry private bytes, so that a reply which leaked private key
        // material would have something to leak.
        for (auto const& [id, active] : {std::pair{kArchivedKey, false}, std::pair{kActiveKey, true}}) {
            auto const key = Insert(new VelixServer::CryptoKey(DomainKey(kSecurityDomain), KeyKey(id)));
            key->SetStatus(active ? VelixServer::CryptoKey::Active : VelixServer::CryptoKey::Archive);
            key->SetPublicCryptoKey(std::vector<unsigned char>{active ? std::uint8_t(2) : std::uint8_t(1), 0x11});
            key->SetPrivateCryptoKey(std::vector<unsigned char>{0xDE, 0xAD});
            if (active)
                key->SetPrevious(KeyKey(kArchivedKey));
        }
        m_agent = Insert(new CZemService(m_own->GetKey(), AgentKey(), false));
        m_agent->SetHostName(kFlowPc);
        m_child = Insert(new CHalcyra(m_own->GetKey(), ChildKey()));
        m_child->SetHostName(L"s2.alpha.test");
    }

    // The instance id of an agent or a child server is the SID of the account it runs under.
    // AgentRequest sends the same class, type and id, which is how a request leads back to this
    // object in the model.
    Rix::CObjectKey AgentKey() const { return Rix::MakeObjectKey(L"Service", L"Vantorel", m_domain + L"-1007"); }
    Rix::CObjectKey ChildKey() const { return Rix::MakeObjectKey(L"Server", L"Vantorel", m_domain + L"-1200"); }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        // The smart pointer takes the new object at once, so callers pass a plain new and must not
        // delete it. The second pointer exists because the model is handed its base type, and the
        // typed one is returned so that callers can go on setting properties on the object they
        // inserted.
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    void DebugMode(bool on)
    {
        // Has the fake server re-read its settings from a small configuration document. With the
        // mode on, a plain domain user gets the mask 128; with it off, the tests expect masks that
        // follow from the caller's token.
        xml::pdocument document;
        document.put_xml_text(std::wstring(L"<ServerConfiguration><Properties><System><DebugMode>") +
                              (on ? L"true" : L"false") + L"</DebugMode></System></Properties></ServerConfiguration>");
        m_server->GetSystemSetting().ReadSetting(document);
    }

    // A node that stands for an answering or sending node, under its name.
    static SmartPtr<CSchemaNode> Capture(std::wstring const& name) { return Node(L"Capture", name); }

    // The agent, console and child-server branches of the opening, bound as
    // the server binds them; the nodes after the key nodes are captures.
    static SmartPtr<CSchemaNode> OpenSessionSchema()
    {
        // In these schemas a node's name equals its activity type, so one string serves both to
        // create the node and to name it as a binding source. Linked takes the node, the source
        // node, the source's property and then the node's own property.
        std::wstring const root = L"RootNetworkActivity", client = L"GetClientKeyActivity",
                           find = L"FindSessionActivity", agent = L"OpenServiceSessionActivity",
                           console = L"OpenConsoleSessionActivity", server = L"OpenServerSessionActivity";
        // Makes the two key nodes that follow an opener, in the order they run. Both are bound to
        // the opener's own reply and extend that message, which is why the response node can bind
        // to the opener and still see their additions. The reply's property name is a parameter
        // because the agent's opener calls it OutMessage and the other two ResponseMessage.
        auto const keyNodes = [&](std::wstring const& opener, std::wstring const& reply) {
            std::vector<SmartPtr<CSchemaNode>> nodes;
            for (wchar_t const* name : {L"GenerateSessionKeyActivity", L"SaveCryptoKeysActivity"}) {
                SmartPtr<CSchemaNode> const node = Node(name, name);
                Linked(node, root, L"Message", L"OpenSessionMessage");
                Linked(node, opener, reply, L"ResponseMessage");
                // Openers, key nodes and response nodes share the root's Exception. A refusal
                // raised in an opener is thereby seen by the nodes after it and ends up in the
                // root's outputs, where RunRequest picks it up.
                Linked(node, root, L"Exception", L"Exception");
                nodes.push_back(node);
            }
            return nodes;
        };
        auto const response = [&](std::wstring const& opener, std::wstring const& reply, std::wstring const& name) {
            SmartPtr<CSchemaNode> const node = Capture(name);
            Linked(node, opener, reply, L"Message");
            Linked(node, root, L"RequestContext", L"RequestContext");
            Linked(node, root, L"ReplyChannel", L"ReplyChannel");
            Linked(node, root, L"Exception", L"Exception");
            return node;
        };
        // The three openers take the same four inputs under names that differ by prefix: "Service"
        // gives ServiceKey, ServiceSessionId and ServiceComputerName. The token keeps one name for
        // them all.
        auto const opening = [&](std::wstring const& opener, std::wstring const& prefix) {
            SmartPtr<CSchemaNode> const node = Node(opener, opener);
            Linked(node, client, L"ClientKey", prefix + L"Key");
            Linked(node, client, L"ClientSessionId", prefix + L"SessionId");
            Linked(node, client, L"ClientComputerName", prefix + L"ComputerName");
            Linked(node, client, L"UserToken", L"UserToken");
            Linked(node, root, L"Exception", L"Exception");
            return node;
        };

        // An agent's old session is closed before the new one opens.
        SmartPtr<CSchemaNode> const closeOld = Node(L"CloseServiceSessionActivity", L"CloseServiceSessionActivity");
        Linked(closeOld, client, L"ClientKey", L"ServiceKey");
        // The session id comes from the find node, which looks up the session already open, and
        // not from the client node, which gives the id of the new request. Bound to the client
        // node, the close would aim at the session about to be opened.
        Linked(closeOld, find, L"ClientSessionId", L"ServiceSessionId");
        // The close is given the opening request as its message. So a reopening counts as a close
        // that a request caused, and the old session's tracking record ends with 0.
        Linked(closeOld, root, L"Message", L"Message");
        Linked(closeOld, root, L"Exception", L"Exception");
        SmartPtr<CSchemaNode> const openAgent = opening(agent, L"Service");
        Linked(openAgent, root, L"Message", L"InMessage");
        // The conditional close stands ahead of the opener, so the agent has no open session left
        // when the new one is made. When nothing is open its single branch is not taken and the
        // opener runs straight away.
        std::vector<SmartPtr<CSchemaNode>> agentBranch{
            IfElse({Branch(L"IsSessionAlreadyOpenedCondition", {closeOld})}, L"Velix::CIfElseActivity"), openAgent};
        for (auto const& node : keyNodes(agent, L"OutMessage"))
            agentBranch.push_back(node);
        agentBranch.push_back(response(agent, L"OutMessage", L"AgentResponse"));
        SmartPtr<CSchemaNode> const collect = Capture(L"AgentCollect");
        // The message to collect data from the agent is made by the opener itself. It stays empty
        // when there is no collection schedule, and the node then runs with nothing to send.
        Linked(collect, agent, L"CollectMessage", L"SendMessage");
        Linked(collect, agent, L"CollectService", L"ObjectKeys");
        agentBranch.push_back(collect);

        SmartPtr<CSchemaNode> const openConsole = opening(console, L"Console");
        Linked(openConsole, root, L"Message", L"Message");
        std::vector<SmartPtr<CSchemaNode>> consoleBranch{openConsole};
        for (auto const& node : keyNodes(console, L"ResponseMessage"))
            consoleBranch.push_back(node);
        consoleBranch.push_back(response(console, L"ResponseMessage", L"ConsoleResponse"));

        std::vector<SmartPtr<CSchemaNode>> serverBranch{opening(server, L"Server")};
        for (auto const& node : keyNodes(server, L"ResponseMessage"))
            serverBranch.push_back(node);
        serverBranch.push_back(response(server, L"ResponseMessage", L"ServerResponse"));
        SmartPtr<CSchemaNode> const child = Capture(L"ServerToChild");
        Linked(child, client, L"ClientKey", L"ClientKey");
        // This is the request that the server sends on to the child once it has opened, separate
        // from the reply to the child's own message.
        Linked(child, server, L"ChildServerMessage", L"SendMessage");
        serverBranch.push_back(child);

        SmartPtr<CSchemaNode> const findNode = Linked(Node(find, find), client, L"ClientKey", L"ClientKey");
        // The client key is worked out first, because the find node and the openers read it. The
        // find node comes before the branches because the agent's branch needs the old session's
        // id.
        return Node(root, root,
                    {Linked(Node(client, client), root, L"Message", L"Message"), findNode,
                     IfElse({Branch(L"IsServiceKeyCondition", agentBranch),
                             Branch(L"IsConsoleKeyCondition", consoleBranch),
                             Branch(L"IsServerKeyCondition", serverBranch)},
                            L"Velix::CIfElseActivity")});
    }

    // The close of each kind with the notices it hands on; "source" gives
    // the client key, the session id and the request.
    static std::vector<SmartPtr<CSchemaNode>> CloseBranches(std::wstring const& source, std::wstring const& keyOf,
                                                            std::wstring const& exceptionOf, bool respond)
    {
        // The node named by keyOf supplies the client key and session id, source supplies the
        // request, and exceptionOf holds the failure. CloseSession passes the root, the client key
        // node and the root again; TerminateSession passes its own root for all three.
        std::vector<SmartPtr<CSchemaNode>> branches;
        struct Kind {
            wchar_t const* condition;
            std::wstring close, prefix;
            // Agents and child servers have notices to hand on when they go. A console's close has
            // none, so its branch gets no event or parent captures.
            bool notices;
        } const kinds[] = {{L"IsServiceKeyCondition", L"CloseServiceSessionActivity", L"Service", true},
                           {L"IsConsoleKeyCondition", L"CloseConsoleSessionActivity", L"Console", false},
                           {L"IsServerKeyCondition", L"CloseServerSessionActivity", L"Server", true}};
        for (Kind const& kind : kinds) {
            SmartPtr<CSchemaNode> const close = Node(kind.close, kind.close);
            Linked(close, keyOf, L"ClientKey", kind.prefix + L"Key");
            Linked(close, keyOf, L"ClientSessionId", kind.prefix + L"SessionId");
            Linked(close, source, L"Message", L"Message");
            Linked(close, exceptionOf, L"Exception", L"Exception");
            std::vector<SmartPtr<CSchemaNode>> nodes{close};
            // A response node makes sense only where somebody asked for the close. It is bound to
            // the source's Message, so what its capture holds is the request itself, with the
            // action CloseSession.
            if (respond) {
                SmartPtr<CSchemaNode> const response = Capture(kind.prefix + L"CloseResponse");
                Linked(response, source, L"Message", L"Message");
                Linked(response, source, L"Exception", L"Exception");
                nodes.push_back(response);
            }
            if (kind.notices) {
                SmartPtr<CSchemaNode> const events = Capture(kind.prefix + L"Events");
                // The close node names the receivers of its notice by class and type, here
                // consoles of the monitoring type, and hands over the message. The parent capture
                // takes a second message from another property, so that the two can be checked
                // separately.
                Linked(events, kind.close, L"TamselClass", L"ObjectClass");
                Linked(events, kind.close, L"TamselType", L"ObjectType");
                Linked(events, kind.close, L"TamselMessage", L"Message");
                SmartPtr<CSchemaNode> const parent = Capture(kind.prefix + L"Parent");
                Linked(parent, kind.close, L"ParentServerMessage", L"SendMessage");
                nodes.push_back(events);
                nodes.push_back(parent);
            }
            branches.push_back(Branch(kind.condition, nodes));
        }
        return branches;
    }

    static SmartPtr<CSchemaNode> CloseSessionSchema()
    {
        std::wstring const root = L"RootNetworkActivity", client = L"GetClientKeyActivity";
        return Node(root, root,
                    {Linked(Node(client, client), root, L"Message", L"Message"),
                     IfElse(CloseBranches(root, client, root, true), L"IfElseKey")});
    }

    static SmartPtr<CSchemaNode> TerminateSessionSchema()
    {
        std::wstring const root = L"TerminateSessionActivity";
        // There is no client key node: no envelope has come in to take a key from. The root
        // receives the key and the session id as start inputs and passes them to the branches, and
        // no response node is made.
        return Node(root, root, {IfElse(CloseBranches(root, root, root, false), L"IfElseKey")});
    }

    struct Sent {
        std::wstring action, sessionId, fromClass, fromType, fromName, fromId, body;
        // The handle goes away with the message it was attached to, so a Sent that carries a token
        // is good for one run. Make a new token for the next one.
        HANDLE token = nullptr; // attached as the transport attaches it, closed with the message
    };

    // The request as it arrives, its token attached by the receiving side.
    SmartPtr<messaging::IMessage> Arrived(Sent const& sent)
    {
        Request request;
        request.action = sent.action;
        request.sessionId = sent.sessionId;
        request.fromClass = sent.fromClass;
        request.fromType = sent.fromType;
        request.fromName = sent.fromName;
        request.fromId = sent.fromId;
        request.body = sent.body;
        // The request is composed as an envelope and then received, so the schema gets a message
        // that went through the receiving code. The token is added after that step, as it is not
        // part of what the sender wrote.
        SmartPtr<messaging::IMessage> const arrived = Receive(Compose(request), L"C:\\in\\");
        // Without a token the header is left out altogether. The close requests in these tests are
        // sent that way.
        if (sent.token)
            arrived->GetHeaders()->Add(EnvelopeKey(L"vq:UserToken"),
                                       _value_t(SmartPtr<qe::CHandleSmartPtr>(new qe::CHandleSmartPtr(sent.token))));
        return arrived;
    }

    // Runs a schema on a request; the root's "Exception" as Held gives it.
    std::wstring RunRequest(std::wstring const& schema, Sent const& sent)
    {
        // The check does not abort, because the function has to return a value; a terminated run
        // is reported and the outputs are still looked at.
        drumlet_test::Ending const ending = RunToEnd(schema, {{L"Message", _value_t(Arrived(sent))}});
        EXPECT_FALSE(ending.terminated) << as_string(ending.description);
        auto const exception = ending.outputs.find(L"Exception");
        // A schema that exposes no Exception output gives a text of its own. Returning the empty
        // string there would let a wrongly built schema pass as a success.
        return exception == ending.outputs.end() ? L"(no exception property)" : HeldTypeName(exception->second);
    }

    Sent AgentRequest(std::wstring const& action, std::wstring const& session, std::wstring const& body,
                      HANDLE token = nullptr) const
    {
        // Class, type and id here spell out AgentKey(), so the client key taken from the request
        // is that of the agent in the model.
        return {action, session, L"Service", L"Vantorel", kFlowPc, AgentKey().GetInstanceID(), body, token};
    }

    static Handed HandedTo(std::wstring const& node)
    {
        std::lock_guard lock(g_handedLock);
        auto const found = g_handed.find(node);
        // Returns a copy, so the caller reads it without the lock. A node that did not run gives
        // an empty Handed, which looks like one that ran with nothing bound; WasRun tells the two
        // apart.
        return found == g_handed.end() ? Handed{} : found->second;
    }
    static bool WasRun(std::wstring const& node)
    {
        std::lock_guard lock(g_handedLock);
        return g_handed.count(node) != 0;
    }

    std::string Query(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        // Only the line ends after the last row are cut, so a single value compares exactly while
        // several rows stay separated by a newline.
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }

    // The session's journal entries as "event|template|result|parameters",
    // one a line, in the order they were written.
    std::string Entries(std::wstring const& session)
    {
        // The parameters are stored as XML, and the query joins the v attribute of the p elements
        // with semicolons. An opening reads 1|801|0|name;sid;computer;id;session, a close starts
        // with 2|802|0 and a refusal with 3|803|1. A session without entries gives the empty
        // string.
        return Query("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                     "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
                     "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                     "where s.sessionguid = '" + Ansi(session) + "' order by a.sessionactionid");
    }

    // "user|sid|exit code|ended" of the session's tracking record.
    std::string Tracking(std::wstring const& session)
    {
        // The exit code is null while a session is open. Without the coalesce the null would
        // swallow the whole concatenated line; with it an open session reads name|sid|-|false.
        return Query("select uname || '|' || usid || '|' || coalesce(exitcode::text, '-') || '|' || "
                     "(dateend is not null) from dbo.clientsession where sessionguid = '" + Ansi(session) + "'");
    }

    // Declared first, so it is set up before the other members and taken down after them.
    platform::ScopedMachineRoot m_root;
    std::wstring m_domain;
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    // Belongs to the fixture, so each test starts with an empty journal, while the cluster it
    // lives in is shared. The check that the server's own journal holds a single refusal relies on
    // this.
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<VelixServer::ITrackingService> m_journal;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CServerInfoFake> m_server{new CServerInfoFake};
    SmartPtr<CClientInfoRecorder> m_clients{new CClientInfoRecorder};
    SmartPtr<CTaskRecorder> m_tasks{new CTaskRecorder};
    SmartPtr<Halcyra::CVelixSessionInfoService> m_sessions{
        new Halcyra::CVelixSessionInfoService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))};
    SmartPtr<network::ICommunicationManager> m_manager;
    // These point at the very objects inserted into the model, so a test can watch the state that
    // the activities change, such as the child going to On or the agent losing its session.
    SmartPtr<CHalcyra> m_own, m_child;
    SmartPtr<CZemService> m_agent;
};

std::wstring const kFlowAgentSession = L"6b29fc40-ca47-1067-b31d-00dd010662da";

// An agent whose caller is a plain domain user: only the debug mode gives
// it 128. It asks for a session key and names the archived key it holds.
TEST_F(SessionFlow, AnAgentOpensWithASessionKeyAndTheKeyChain)
{
    DebugMode(true);
    std::wstring const body = L"<OpenSession><DistributiveVersion version=\"8\" build=\"1234\"/>"
                              L"<CreateSessionKey>true</CreateSessionKey><KnownCryptoKey>" +
                              kArchivedKey + L"</KnownCryptoKey></OpenSession>";
    // The token names the administrator's account but carries only the domain users group, so its
    // groups bring no administrative rights. The empty string means that no exception was held.
    EXPECT_EQ(L"", RunRequest(L"OpenSession", AgentRequest(L"OpenSession", kFlowAgentSession, body,
                                                            TokenOf(m_domain + L"-500", {m_domain + L"-513"}))));
    EXPECT_FALSE(WasRun(L"ConsoleResponse"));
    EXPECT_FALSE(WasRun(L"ServerResponse"));

    // The session in the model, with the caller's account and the key pair.
    SmartPtr<CSession> const session(m_rix->TrySelect(SessionKey(kFlowAgentSession)));
    ASSERT_TRUE(session);
    // An agent's session hangs directly under the agent's own object. For a console the parent is
    // an object made for the session.
    EXPECT_EQ(AgentKey(), session->GetParentKey());
    EXPECT_EQ(L"ALPHA\\Administrator", session->GetUserName());
    EXPECT_EQ(m_domain + L"-500", session->GetUserSid());
    EXPECT_EQ(128u, session->GetAccessMask());
    EXPECT_EQ(kArchivedKey, session->GetKnownCryptoKey());
    // The session keeps the public half as 64 raw bytes. The reply carries the same bytes in
    // base64, and the two are compared after decoding.
    std::vector<BYTE> const publicKey = session->GetSessionKey();
    ASSERT_EQ(64u, publicKey.size());
    EXPECT_FALSE(session->GetSessionCryptoKey().IsEmpty());

    // The response node gets the opener's reply extended by both key nodes.
    Handed const response = HandedTo(L"AgentResponse");
    EXPECT_EQ(L"", response.exception);
    ASSERT_TRUE(response.message);
    EXPECT_EQ(L"OpenSession.Response", response.message->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument reply;
    ASSERT_TRUE(reply.put_xml_text(response.message->GetBody())) << as_string(response.message->GetBody());
    EXPECT_EQ(L"128", NodeText(reply, L"/OpenSession.Response/Privilege"));
    xml::pnodelist const publicKeys = reply >> xml::nodelist(L"/OpenSession.Response/SessionKey/PublicKey");
    // Exactly one key element: both key nodes write to the same reply and must not add it twice.
    // The check aborts because the first item is read next.
    ASSERT_EQ(1, publicKeys.length());
    std::vector<unsigned char> const decoded =
        qe::base64::Decode(Ansi(publicKeys.item(0).get_text().wstr()));
    EXPECT_EQ(std::vector<unsigned char>(publicKey.begin(), publicKey.end()), decoded);
    xml::pnodelist const chain = reply >> xml::nodelist(L"/OpenSession.Response/CryptoKeys/CryptoKey");
    std::vector<std::wstring> ids;
    for (LONG i = 0; i < chain.length(); ++i)
        ids.push_back((chain.item(i) >> xml::attribute(L"id")).get_text().wstr());
    // The chain starts at the active key and goes back to the archived one, which is sent although
    // the agent said it holds it. The order of the elements is part of the check.
    EXPECT_EQ((std::vector<std::wstring>{kActiveKey, kArchivedKey}), ids);
    // Searches the whole body, so a private key under any element whose name contains this word is
    // caught. The Privilege element does not match it.
    EXPECT_EQ(std::wstring::npos, response.message->GetBody().find(L"Private"));
    // No collection schedule: nothing to collect at login.
    EXPECT_FALSE(HandedTo(L"AgentCollect").sendMessage);

    // One journal entry, under the new session, which is open.
    std::string const agentId = Ansi(AgentKey().GetInstanceID());
    std::string const admin = Ansi(m_domain) + "-500";
    EXPECT_EQ("1|801|0|ALPHA\\Administrator;" + admin + ";" + Ansi(kFlowPc) + ";" + agentId + ";" +
                  Ansi(kFlowAgentSession),
              Entries(kFlowAgentSession));
    EXPECT_EQ("ALPHA\\Administrator|" + admin + "|-|false", Tracking(kFlowAgentSession));
    // The task manager was told of this agent once, under its instance id.
    EXPECT_EQ((std::vector<std::wstring>{AgentKey().GetInstanceID()}), m_tasks->Connected());
}

// A console and a child server outside the debug mode: the masks come from
// the callers' tokens, the console's through the server's descriptor. A
// console of another generation is refused and leaves nothing behind but
// the refusal in the server's own journal.
TEST_F(SessionFlow, ConsolesAndAChildServerOpenWithTheirTokensMasks)
{
    DebugMode(false);
    std::wstring const consoleSession = L"c0c0c0c0-0000-4000-8000-0000000000c1";
    std::wstring const refusedSession = L"c0c0c0c0-0000-4000-8000-0000000000c2";
    std::wstring const serverSession = L"5e5e5e5e-0000-4000-8000-000000000001";
    // The number carries the generation in its upper 16 bits: 524288 is 8 times 65536 and 458752
    // is 7 times 65536, so the first passes as generation 8 and the second is refused as 7.
    auto const version = [](wchar_t const* number) {
        return std::wstring(L"<OpenSession><DistributiveVersion version=\"") + number + L"\" build=\"3\"/></OpenSession>";
    };
    std::string const admin = "ALPHA\\Administrator|" + Ansi(m_domain) + "-500";
    // The computer account has no name to show, so its SID stands in both places, the user name
    // and the user SID.
    std::string const computer = Ansi(m_domain) + "-1200|" + Ansi(m_domain) + "-1200";
    struct Case {
        char const* what;
        Sent sent;
        std::wstring response; // the capture that answers, or the exception's type
        // For a console the instance id is the session id, not the console id it sent. Each
        // console session therefore gets an object of its own, and the refused case can check that
        // none was made.
        Rix::CObjectKey parent;
        // Written as "name|sid", the form in which Tracking begins. An empty string marks the case
        // that must be refused.
        std::string user;
        ULONG mask;
    } const cases[] = {
        {"console of the administrator",
         {L"OpenSession", consoleSession, L"Console", L"TamselMonitoring", L"CONSOLE-7", kFlowConsoleId,
          version(L"524288"), TokenOf(m_domain + L"-500", {m_domain + L"-513"})},
         L"ConsoleResponse", Rix::MakeObjectKey(L"Console", L"TamselMonitoring", consoleSession), admin, 0x25},
        {"console of generation 7",
         {L"OpenSession", refusedSession, L"Console", L"TamselMonitoring", L"CONSOLE-7", kFlowConsoleId,
          version(L"458752"), TokenOf(m_domain + L"-500", {m_domain + L"-513"})},
         L"InvalidOperationException", Rix::g_NullKey, "", 0},
        // The child asks for a session key on a reply that has no body.
        {"child server under its computer account",
         {L"OpenSession", serverSession, L"Server", L"Vantorel", L"s2.alpha.test", ChildKey().GetInstanceID(),
          L"<OpenSession><CreateSessionKey>true</CreateSessionKey></OpenSession>",
          TokenOf(m_domain + L"-1200", {m_domain + L"-515"})},
         L"ServerResponse", ChildKey(), computer, 128},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The cases share capture names, so the console's response from the first case would
            // otherwise be found again in the later ones.
            std::lock_guard lock(g_handedLock);
            g_handed.clear();
        }
        std::wstring const held = RunRequest(L"OpenSession", c.sent);
        EXPECT_FALSE(WasRun(L"AgentResponse"));
        SmartPtr<CSession> const session(m_rix->TrySelect(SessionKey(c.sent.sessionId)));
        if (c.user.empty()) {
            EXPECT_EQ(c.response, held);
            EXPECT_FALSE(session);
            // A refused console must leave neither its session nor the console object that would
            // have been the session's parent.
            EXPECT_FALSE(m_rix->TrySelect(Rix::MakeObjectKey(L"Console", c.sent.fromType, c.sent.sessionId)));
            // The answering node still runs, with the failure and no reply.
            Handed const response = HandedTo(L"ConsoleResponse");
            EXPECT_EQ(c.response, response.exception);
            EXPECT_FALSE(response.message);
            EXPECT_EQ("", Entries(c.sent.sessionId));
            std::string const own = Entries(kOwnSession);
            // Refused before the caller was looked at: the entry names nobody, and says why.
            std::string const why = Ansi(LoadText(218));
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix: a refusal with result 1 and five parameters that are just dashes.
            EXPECT_EQ(0u, own.rfind("3|803|1|-;-;-;-;-;", 0)) << own;
            // The sizes are unsigned, so a shorter entry would wrap the subtraction below and make
            // substr throw. The check stops the test with a readable message first.
            ASSERT_GE(own.size(), why.size());
            EXPECT_EQ(why, own.substr(own.size() - why.size())) << own;
            // The trailing newline is already cut by Query, so one left in the text would mean a
            // second entry in the server's journal.
            EXPECT_EQ(std::string::npos, own.find('\n')) << own;
            continue;
        }
        EXPECT_EQ(L"", held);
        ASSERT_TRUE(session);
        EXPECT_EQ(c.parent, session->GetParentKey());
        EXPECT_EQ(c.mask, session->GetAccessMask());

        Handed const response = HandedTo(c.response);
        ASSERT_TRUE(response.message);
        EXPECT_EQ(L"OpenSession.Response", response.message->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument reply;
        ASSERT_TRUE(reply.put_xml_text(response.message->GetBody())) << as_string(response.message->GetBody());
        if (c.sent.fromClass == L"Server") {
            // A child server is not told its mask, although its session holds 128. The session key
            // is there even so, which shows that the key nodes can add to a reply the opener left
            // without a body.
            EXPECT_EQ(0, (reply >> xml::nodelist(L"/OpenSession.Response/Privilege")).length());
            EXPECT_EQ(1, (reply >> xml::nodelist(L"/OpenSession.Response/SessionKey/PublicKey")).length());
            EXPECT_EQ(64u, session->GetSessionKey().size());
            // The hierarchy request goes to the child that opened.
            Handed const toChild = HandedTo(L"ServerToChild");
            ASSERT_TRUE(toChild.sendMessage);
            EXPECT_EQ(L"GetZemHierarchy", toChild.sendMessage->GetHeaders()->GetWellKnownHeaders().GetAction());
            EXPECT_EQ(CHalcyra::On, m_child->GetState());
        } else {
            // The mask is sent in decimal: 0x25 is expected as 37.
            EXPECT_EQ(std::to_wstring(c.mask), NodeText(reply, L"/OpenSession.Response/Privilege"));
            // The key nodes run in the console's branch too, but this console asked for no session
            // key, so they must leave both the session and the reply without keys.
            EXPECT_TRUE(session->GetSessionKey().empty());
            EXPECT_EQ(0, (reply >> xml::nodelist(L"/OpenSession.Response/CryptoKeys")).length());
        }
        // Splits "name|sid" at the bar, because the journal entry separates the two with a
        // semicolon while the tracking record keeps the bar.
        std::string const sid = c.user.substr(c.user.find('|') + 1);
        std::string const name = c.user.substr(0, c.user.find('|'));
        EXPECT_EQ("1|801|0|" + name + ";" + sid + ";" + Ansi(c.sent.fromName) + ";" + Ansi(c.sent.fromId) + ";" +
                      Ansi(c.sent.sessionId),
                  Entries(c.sent.sessionId));
        EXPECT_EQ(c.user + "|-|false", Tracking(c.sent.sessionId));
    }
}

// An agent's session ends by its own request, by the server when the
// messaging layer loses it, or by the agent opening again: the session goes,
// the close is journalled under it and its tracking record ends with 0 (a
// request came) or 1 (none did); a close of its own makes both notices.
TEST_F(SessionFlow, AnAgentsSessionEnds)
{
    DebugMode(false);
    // The three ways run different schemas: CloseSession, TerminateSession, and OpenSession with
    // its conditional close.
    enum class End { Request, Termination, Reopening };
    struct Case {
        char const* what;
        std::wstring session;
        End end;
        std::string exitCode;
    } const cases[] = {
        {"closed by request", L"6b29fc40-ca47-1067-b31d-00dd01066301", End::Request, "0"},
        {"terminated", L"6b29fc40-ca47-1067-b31d-00dd01066302", End::Termination, "1"},
        {"opened again", L"6b29fc40-ca47-1067-b31d-00dd01066303", End::Reopening, "0"},
    };
    std::wstring const next = L"6b29fc40-ca47-1067-b31d-00dd01066399";
    std::wstring const body = L"<OpenSession><DistributiveVersion version=\"8\" build=\"1\"/></OpenSession>";
    std::string const agentId = Ansi(AgentKey().GetInstanceID());
    auto const open = [&](std::wstring const& session) {
        // The token is made inside the call, since each message closes the one it carried. It is
        // the agent's own account this time, in the domain computers group.
        return RunRequest(L"OpenSession", AgentRequest(L"OpenSession", session, body,
                                                       TokenOf(m_domain + L"-1007", {m_domain + L"-515"})));
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(L"", open(c.session));
        ASSERT_TRUE(m_rix->TrySelect(SessionKey(c.session)));
        {
            // Drops the captures of the opening, so that what is read below can come only from the
            // way the session ended.
            std::lock_guard lock(g_handedLock);
            g_handed.clear();
        }

        switch (c.end) {
        case End::Request: {
            EXPECT_EQ(L"", RunRequest(L"CloseSession", AgentRequest(L"CloseSession", c.session, L"<CloseSession/>")));
            Handed const response = HandedTo(L"ServiceCloseResponse");
            ASSERT_TRUE(response.message);
            EXPECT_EQ(L"CloseSession", response.message->GetHeaders()->GetWellKnownHeaders().GetAction());
            break;
        }
        case End::Termination: {
            // The key and session id are given directly and the message is empty. With no request
            // behind it, the close ends the tracking record with 1 instead of 0.
            drumlet_test::Ending const ending =
                RunToEnd(L"TerminateSession", {{L"ClientKey", _value_t(Rix::MakePObjectKey(AgentKey()))},
                                               {L"ClientSessionId", _value_t(c.session)},
                                               {L"Message", _value_t()}});
            EXPECT_FALSE(ending.terminated) << as_string(ending.description);
            EXPECT_EQ(L"", HeldTypeName(ending.outputs.at(L"Exception")));
            // The terminating schema is built without response nodes, as there is nobody to
            // answer.
            EXPECT_FALSE(WasRun(L"ServiceCloseResponse"));
            break;
        }
        case End::Reopening:
            EXPECT_EQ(L"", open(next));
            break;
        }
        EXPECT_FALSE(m_rix->TrySelect(SessionKey(c.session)));
        std::string const params =
            agentId + ";" + agentId + ";" + Ansi(kFlowPc) + ";" + agentId + ";" + Ansi(c.session);
        // Opening and close list the same five parameters. The close request carries no token and
        // a termination has no request at all, yet the account is still named in the second entry.
        EXPECT_EQ("1|801|0|" + params + "\n2|802|0|" + params, Entries(c.session));
        EXPECT_EQ(agentId + "|" + agentId + "|" + c.exitCode + "|true", Tracking(c.session));

        if (c.end == End::Reopening) {
            // The new session stands in the old one's place, and is open.
            SmartPtr<CSession> const session(m_rix->TrySelect(SessionKey(next)));
            ASSERT_TRUE(session);
            EXPECT_EQ(AgentKey(), session->GetParentKey());
            // Counts the sessions below the agent, so a leftover beside the new one would show
            // even under another id.
            EXPECT_EQ(1u, m_rix->SelectChild(AgentKey(), Rix::MakeObjectType(L"Session", L"Logic")).size());
            EXPECT_EQ(agentId + "|" + agentId + "|-|false", Tracking(next));
            EXPECT_TRUE(HandedTo(L"AgentResponse").message);
            // The notices are not looked at here: the opening schema binds no captures to the
            // close node's notices, and the agent has a session again.
            continue;
        }
        ASSERT_TRUE(m_agent->GetState());
        // After the close the agent's own state must name no session either, not just the model
        // lack the session object.
        EXPECT_EQ(0u, m_agent->GetState()->m_value.m_session);

        // The consoles' notice and its copy for the parent server.
        Handed const events = HandedTo(L"ServiceEvents");
        EXPECT_EQ(L"Console", events.objectClass);
        EXPECT_EQ(L"TamselMonitoring", events.objectType);
        ASSERT_TRUE(events.message);
        EXPECT_EQ(L"PutZemConfiguration", events.message->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument notice;
        ASSERT_TRUE(notice.put_xml_text(events.message->GetBody()));
        EXPECT_EQ(AgentKey().GetInstanceID(),
                  NodeText(notice, L"/PutZemConfiguration/ZemConfiguration/ZemObjects/ZemObject/@CSID"));
        Handed const parent = HandedTo(L"ServiceParent");
        ASSERT_TRUE(parent.sendMessage);
        // Two separate messages with the same body, so sending one to the consoles does not hand
        // the same object to the parent server.
        EXPECT_NE(events.message.get(), parent.sendMessage.get());
        EXPECT_EQ(events.message->GetBody(), parent.sendMessage->GetBody());
    }
}

} // namespace
