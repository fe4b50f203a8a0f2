// The toolkit's federation helpers. The gate helpers run against a private
// slapd started through scripts/slapd-fixture, seeded with federation gates
// whose password this machine's crypto service sealed, and reached through
// the framework's server-objects service; a second directory has no
// outbound gate. The model helpers run on a real object model.

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <list>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "caught.h"
#include "seeded_directory.h"
#include "trace_lines.h"
#include "ko/strings.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/format.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "quornel/logon.h"
#include "rix/rix.h"
#include "rix/rix_object.h"
#include "rixserver/federation.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "slapd_server.h"
#include "tiberan/gost_crypto_service.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using yarrick_test::Guid;

// Start gives this name and kLocalPort to SetEndpoint together with the socket of one slapd, and
// Provider passes the same pair to the store. A new directory needs its own name, or its endpoint
// would replace this one.
constexpr wchar_t kGatesHost[] = L"dirsrv.gates.test";
constexpr wchar_t kBareHost[] = L"bare.gates.test";
// The SID of the one computer account that both directories hold. SetUpTestSuite seeds that
// account with the uid of the test process.
constexpr wchar_t kGatesServerSid[] = L"S-1-5-21-7-23-34-1000";
// The plain text has three uses: SetUpTestSuite seals it into the outbound gate, the first test
// expects it back after decoding, and TearDown searches the trace for it.
constexpr wchar_t kGatePassword[] = L"Gate-Pa55-w0rd";
// The id of the single mode 3 gate. It is seeded in the full directory alone, so finding it also
// shows which directory answered.
constexpr wchar_t kOutboundId[] = L"{4a000000-0000-4000-8000-000000000003}";

using CTraceLines = meridot_test::CTraceLines;

// Builds one gate record in which only the id, mode, account and usn vary. The password is the
// sealed byte sequence carried in a std::string, or empty for a gate without an account; plain
// text does not belong here.
yarrick_test::SeedGate Gate(std::wstring const& id, std::int32_t mode, std::wstring const& user, std::string password,
                            long long usn)
{
    yarrick_test::SeedGate g;
    g.id = id;
    g.mode = mode;
    g.name = L"gate " + id;
    // Every seeded gate names this same server, and the tests give the parent server object the
    // same id. A matching server id alone therefore selects no gate: ParentServerGate finds one
    // after the parent's gateway has been set.
    g.serverId = L"S-1-5-21-9-9-9-1000";
    g.partner = L"partner.test";
    g.partnerPort = 3890;
    g.user = user;
    g.password = std::move(password);
    g.usn = usn;
    return g;
}

// The two slapd processes, their folder and the machine root are made once and shared by the
// suite, while the store, the locator and the trace belong to a single test. Tests may change the
// locator freely but should leave the directories as seeded.
class GatewayLogon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The root comes before the sealing below and stays until the suite ends, so the password
        // is sealed and decoded under the same machine root.
        s_root = new platform::ScopedMachineRoot();
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal. It returns null on failure, and the exception then
        // stops the suite before any server is started.
        char pattern[] = "/tmp/mergate.XXXXXX";
        if (!::mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        s_folder = pattern;
        // The length is counted in characters without the terminator: 14 for this password,
        // although the array holds 15 elements. Passing the array size would seal the terminator
        // as part of the password.
        std::vector<unsigned char> const sealed =
            Tiberan::CGostCryptoService().EncryptPassword(kGatePassword, std::wstring(kGatePassword).size());
        yarrick_test::SeedDirectory d;
        d.domainSuffix = "dc=test";
        d.domains = {{"dc=test", Guid(1)}, {"dc=alpha,dc=test", Guid(2)}};
        d.computers = {{"cn=SRV,cn=Computers,dc=alpha,dc=test", kGatesServerSid, Guid(100), "srv.alpha.test", 532480,
                        "", static_cast<unsigned>(::getuid())}};
        // Neither of these gates has mode 3, the mode of the outbound gate. Both directories get
        // them, so the bare one is not empty: the search there has to pass over gates of other
        // modes.
        d.gates = {Gate(L"_self", 1, L"", "", 2), Gate(L"{4a000000-0000-4000-8000-000000000002}", 2, L"", "", 5)};
        // Start writes the seed as it stands at the call, so the order matters. The bare server
        // gets the two gates above, and the full one gets three because the outbound gate is added
        // in between. Adding it earlier would give the bare directory an outbound gate as well.
        s_bare = Start(d, "bare", kBareHost);
        // The sealed bytes are copied by range, which keeps zero bytes that a conversion from a C
        // string would cut off.
        d.gates.push_back(Gate(kOutboundId, 3, L"gate-account", std::string(sealed.begin(), sealed.end()), 7));
        s_server = Start(d, "full", kGatesHost);
    }

    // Writes the three seed files under a common prefix, starts slapd on them and makes it
    // reachable under the host name. The name keeps the two servers' files apart in the shared
    // folder. The caller owns the returned server; TearDownTestSuite deletes it.
    static yarrick_test::SlapdServer* Start(yarrick_test::SeedDirectory const& d, std::string const& name,
                                            wchar_t const* host)
    {
        std::string const base = s_folder + "/" + name;
        // Each stream is a temporary that is destroyed at the end of its statement, so the file is
        // flushed and closed before the slapd below reads it.
        std::ofstream(base + "-domain.ldif") << yarrick_test::DomainLdif(d);
        std::ofstream(base + "-config.ldif") << yarrick_test::ConfigLdif(d);
        std::ofstream(base + "-federation.ldif") << yarrick_test::FederationLdif(d);
        auto* server = new yarrick_test::SlapdServer(
            d.domainSuffix, std::map<std::string, std::string>{{"domain", base + "-domain.ldif"},
                                                               {"config", base + "-config.ldif"},
                                                               {"federation", base + "-federation.ldif"}});
        std::string const ldapi = server->Ldapi();
        // Widening character by character is enough here because a URL is plain ASCII. The store
        // must later be opened with this same host and port to be led to the socket.
        Yarrick2::SetEndpoint(host, kLocalPort, std::wstring(ldapi.begin(), ldapi.end()));
        return server;
    }

    // The servers go first because their seed files lie in the folder removed next, and the
    // machine root goes last. The pointers are cleared so that no stale address stays behind in
    // the statics.
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_bare;
        s_server = s_bare = nullptr;
        int status = 0;
        yarrick_test::RunCommand("rm -rf " + yarrick_test::Quote(s_folder), status);
        delete s_root;
        s_root = nullptr;
    }

    // A provider with the store of that directory, the crypto service and a trace.
    SmartPtr<qe::IServiceProvider> Provider(wchar_t const* host)
    {
        // The store gets an empty locator of its own, separate from the one the helpers search.
        // Removing a service from m_locator therefore changes what a helper finds and leaves the
        // store's own locator as it was.
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), false, host, 3890, 636, kLocalPort, 0, L""));
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
        // The provider wraps this same locator, so a test can take a service away after the
        // provider has been built and the next helper call will miss it.
        m_locator = locator;
        // Services are registered under the type of the interface, not of the implementing class.
        // AMissingServiceIsTheServiceNotFoundError removes them by these same types, so both
        // places have to agree.
        locator->Add(typeid(VelixServer::IYarrickService),
                     SmartPtr<qe::IService>(SmartPtr<VelixServer::IYarrickService>(m_directory)));
        locator->Add(typeid(Tiberan::IGostCryptoService),
                     SmartPtr<qe::IService>(SmartPtr<Tiberan::IGostCryptoService>(new Tiberan::CGostCryptoService())));
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        return SmartPtr<qe::IServiceProvider>(new CLocatorProvider(locator));
    }

    // The store is closed here if the test got as far as making a provider. The search for the
    // plain password then covers every line traced during the test, whatever the test itself was
    // about, including one that ended early on a failed assertion.
    void TearDown() override
    {
        if (m_directory)
            m_directory->Dispose();
        for (auto const& [category, line] : m_trace->Lines())
            EXPECT_EQ(std::wstring::npos, line.find(kGatePassword)) << "a password reached the trace";
    }

    static yarrick_test::SlapdServer* s_server;
    static yarrick_test::SlapdServer* s_bare;
    static platform::ScopedMachineRoot* s_root;
    static std::string s_folder;
    // Holds the store that Provider made last, so that TearDown can dispose of it. A second call
    // in one test would replace the pointer and leave the first store without that Dispose.
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    SmartPtr<qe::IServiceLocator> m_locator; // the last provider's
    // googletest makes a new fixture object for each test, so the trace starts empty and the tests
    // can check exact line counts.
    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
};

yarrick_test::SlapdServer* GatewayLogon::s_server = nullptr;
yarrick_test::SlapdServer* GatewayLogon::s_bare = nullptr;
platform::ScopedMachineRoot* GatewayLogon::s_root = nullptr;
std::string GatewayLogon::s_folder;

TEST_F(GatewayLogon, TheOutboundGateGivesItsLocalAccountAndPassword)
{
    SmartPtr<qe::IServiceProvider> const provider = Provider(kGatesHost);
    // The full directory holds gates of modes 1, 2 and 3. The id and the mode are both checked, so
    // picking merely the first gate would fail.
    std::unique_ptr<Yarrick2::IGate> gate = CActivityHelper::FindOutboundGate(provider);
    ASSERT_TRUE(gate);
    EXPECT_EQ(kOutboundId, gate->GetId());
    EXPECT_EQ(3, gate->GetMode());

    // The logon is put together from two sources: the account name stored in the gate and the
    // password that the crypto service unseals. The domain is not stored; a dot is the Windows
    // notation for an account of the local machine.
    velix::network::Logon const logon = CActivityHelper::DecodeGatewayLogon(gate, provider);
    EXPECT_EQ(L"gate-account", logon.User());
    EXPECT_EQ(L".", logon.Domain());
    EXPECT_EQ(std::wstring(kGatePassword), std::wstring(logon.Password().GetPlainText().Data()));
    // A successful search and decoding write nothing. The bare directory, by contrast, gives
    // exactly one line.
    EXPECT_TRUE(m_trace->Lines().empty());

    // A server learnt through a gateway is reached through the same gate;
    // one of the own hierarchy through none.
    SmartPtr<CHalcyra> const parent(new CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-9-9-1000")));
    EXPECT_FALSE(CActivityHelper::ParentServerGate(provider, parent));
    parent->SetGateway(kOutboundId);
    std::unique_ptr<Yarrick2::IGate> const through = CActivityHelper::ParentServerGate(provider, parent);
    ASSERT_TRUE(through);
    EXPECT_EQ(kOutboundId, through->GetId());
}

TEST_F(GatewayLogon, NoOutboundGateIsAWarningAndAnEmptyLogon)
{
    SmartPtr<qe::IServiceProvider> const provider = Provider(kBareHost);
    // Finding no outbound gate is an ordinary result: the helper returns an empty pointer and
    // traces one line of category 2, and nothing is thrown. Callers have to test the pointer.
    std::unique_ptr<Yarrick2::IGate> const gate = CActivityHelper::FindOutboundGate(provider);
    EXPECT_FALSE(gate);
    auto const lines = m_trace->Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(2, lines[0].first);
    EXPECT_EQ(L"[VelixServer::CActivityHelper::FindOutboundGate] Outbound gateway not found", lines[0].second);

    // The empty pointer may be passed straight on. The result is a logon whose user, domain and
    // password are all empty, so a caller needs no branch of its own between the two helpers.
    velix::network::Logon const logon = CActivityHelper::DecodeGatewayLogon(gate, provider);
    EXPECT_TRUE(logon.User().empty());
    EXPECT_TRUE(logon.Domain().empty());
    EXPECT_TRUE(logon.Password().IsEmpty());
}

// The parent link's watchdog calls these on a server whose services may not
// all be registered: a missing one is the toolkit's service-not-found error.
TEST_F(GatewayLogon, AMissingServiceIsTheServiceNotFoundError)
{
    SmartPtr<qe::IServiceProvider> const provider = Provider(kGatesHost);
    // The gate is fetched while all services are still registered, because the third case needs a
    // real one: with an empty gate the crypto service would not be asked for.
    std::unique_ptr<Yarrick2::IGate> const gate = CActivityHelper::FindOutboundGate(provider);
    ASSERT_TRUE(gate);
    SmartPtr<CHalcyra> const parent(
        new CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-9-9-1000")));
    parent->SetGateway(kOutboundId);
    // Each case pairs a helper call with the one service it cannot do without. The type is held as
    // qe::TypeInfo because std::type_info itself cannot be copied into a struct. The calls capture
    // the local variables by reference, and those outlive the loop.
    struct Case {
        char const* what;
        qe::TypeInfo missing;
        std::function<void()> call;
    } const cases[] = {
        {"the directory store for the outbound gate", qe::TypeInfo(typeid(VelixServer::IYarrickService)),
         [&] { CActivityHelper::FindOutboundGate(provider); }},
        {"the directory store for a parent's gate", qe::TypeInfo(typeid(VelixServer::IYarrickService)),
         [&] { CActivityHelper::ParentServerGate(provider, parent); }},
        {"the crypto service for the gate's account", qe::TypeInfo(typeid(Tiberan::IGostCryptoService)),
         [&] { CActivityHelper::DecodeGatewayLogon(gate, provider); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // The service is kept before it is removed so that it can be put back below. The first two
        // cases both take away the directory store; without the restoring step the second would
        // find nothing to remove, and the third would run with two services missing.
        SmartPtr<qe::IService> const service = m_locator->Get(c.missing);
        m_locator->Remove(c.missing);
        // The exception is held as the base type EGeneric, so its kind is checked through the
        // TypeName value and not through its C++ type.
        EGeneric const raised = Caught(c.call);
        EXPECT_EQ("ServiceNotFoundException", raised.get_value("TypeName").as_string());
        // All three cases expect the same source function: the error comes from the shared lookup
        // and not from the helper that was called. What tells the cases apart in a failure message
        // is the SCOPED_TRACE text.
        EXPECT_EQ("VelixServer::CActivityHelper::GetService", raised.get_value("SourceFunction").as_string());
        m_locator->Add(c.missing, service);
    }
    // Without a gate the account needs no crypto service.
    m_locator->Remove(typeid(Tiberan::IGostCryptoService));
    // The loop has put the crypto service back, which is why it is removed once more before this
    // call. It need not be restored afterwards, as the locator ends with the test.
    EXPECT_TRUE(CActivityHelper::DecodeGatewayLogon(nullptr, provider).User().empty());
}

// The two key functions append a number to this prefix, so GateServerKey(L"2000") names
// S-1-5-21-41-42-43-2000. Server and agent keys differ in their class alone, hence the tests use
// 1001 to 1003 for agents and numbers from 2000 up for servers.
std::wstring const kSids = L"S-1-5-21-41-42-43-";
Rix::CObjectKey GateServerKey(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", kSids + rid);
}
Rix::CObjectKey GateAgentKey(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", kSids + rid);
}

// A model that starts with this server alone, under the null key, plus the services the helpers
// look up. No directory is involved. Each test hangs its own objects below m_self or beside it.
class ModelLinks : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The machine is joined and the services are registered before m_self is made, because its
        // key comes from GetSelfServerKey over this provider. A failed join ends SetUp, and
        // googletest then skips the test body.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        // m_model wraps m_rix, so objects that a test inserts directly are the ones the helpers
        // see through the service.
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_model));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_self = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
    }

    // Takes over the raw pointer at once and returns a handle of the concrete type. The handle
    // refers to the object in the model: tests read parent links through it after a helper has
    // changed them. The second pointer exists because the model's Insert works on the base type.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // Members are built in this order and destroyed in reverse. The root therefore outlives the
    // services, and the locator and the model exist before the provider and the service that take
    // them.
    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_model{new VelixServer::CRixService(m_rix)};
    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
    SmartPtr<CHalcyra> m_self;
};

TEST_F(ModelLinks, TheTransitObjectIsTheOneDirectlyBelowThisServer)
{
    // self <- child(2000) <- grandchild(2001) <- agent(1001); foreign(3000) at the top of its own tree.
    SmartPtr<CHalcyra> const child = Insert(new CHalcyra(m_self->GetKey(), GateServerKey(L"2000")));
    SmartPtr<CHalcyra> const grandchild = Insert(new CHalcyra(child->GetKey(), GateServerKey(L"2001")));
    Insert(new VelixServer::CZemService(grandchild->GetKey(), GateAgentKey(L"1001"), false));
    SmartPtr<CHalcyra> const foreign = Insert(new CHalcyra(Rix::g_NullKey, GateServerKey(L"3000")));
    Insert(new VelixServer::CZemService(foreign->GetKey(), GateAgentKey(L"1002"), false));
    // A chain that names a parent the model does not hold.
    Insert(new VelixServer::CZemService(GateServerKey(L"4000"), GateAgentKey(L"1003"), false));
    // Two servers that name each other, set without the ring check.
    SmartPtr<CHalcyra> const loopA = Insert(new CHalcyra(Rix::g_NullKey, GateServerKey(L"5000")));
    SmartPtr<CHalcyra> const loopB = Insert(new CHalcyra(loopA->GetKey(), GateServerKey(L"5001")));
    // loopA was inserted before loopB had a key, so the second half of the loop has to be set
    // afterwards. A climb from either server never reaches m_self, and the search has to end all
    // the same.
    loopA->SetParentKey(loopB->GetKey());

    // For agent 1001 the climb is 1001, 2001, 2000, this server; the answer is 2000, the last step
    // before the top. Server 2000 is its own answer. There is none for this server itself, for a
    // foreign tree, for a chain with a gap, for an unknown key or for a loop.
    struct Case {
        Rix::CObjectKey target;
        wchar_t const* transit; // null: none
    } const cases[] = {
        {child->GetKey(), L"2000"},         {grandchild->GetKey(), L"2000"}, {GateAgentKey(L"1001"), L"2000"},
        {GateAgentKey(L"1002"), nullptr},       {foreign->GetKey(), nullptr},    {m_self->GetKey(), nullptr},
        {GateAgentKey(L"1003"), nullptr},       {GateServerKey(L"9999"), nullptr},   {loopB->GetKey(), nullptr},
    };
    for (Case const& c : cases) {
        SmartPtr<Rix::CObjectKey> const found =
            CActivityHelper::FindTransitServer(m_provider, Rix::MakePObjectKey(c.target));
        if (!c.transit) {
            EXPECT_FALSE(found) << c.target.toString();
        } else {
            // An assertion that ends the test, because the next line dereferences the pointer.
            ASSERT_TRUE(found) << c.target.toString();
            EXPECT_EQ(GateServerKey(c.transit), *found) << c.target.toString();
        }
    }
}

TEST_F(ModelLinks, TheFederationObjectIsInsertedOnce)
{
    SmartPtr<VelixServer::Federation> const first = CActivityHelper::Federation(m_model);
    ASSERT_TRUE(first);
    EXPECT_EQ(Rix::MakeObjectKey(L"FederationClass", L"FederationType", L"F41EC963-EFA2-4616-8665-4408086FFFAB"),
              first->GetKey());
    EXPECT_EQ(Rix::g_NullKey, first->GetParentKey());
    // The owner is a mark on the first object. The second call has to return that same object,
    // since a replacement would lose the owner.
    first->SetSyncOwner(L"owner");
    SmartPtr<VelixServer::Federation> const second = CActivityHelper::Federation(m_model);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(1u, m_rix->Select(Rix::MakeObjectClass(L"FederationClass")).size());
}

TEST_F(ModelLinks, MissingParentsThatArrivedAreLinkedAndRingsBroken)
{
    SmartPtr<CHalcyra> const upper = Insert(new CHalcyra(m_self->GetKey(), GateServerKey(L"2000")));
    // Loaded under the null key because their parents were missing then.
    SmartPtr<CHalcyra> const lower = Insert(new CHalcyra(Rix::g_NullKey, GateServerKey(L"2001")));
    SmartPtr<VelixServer::CZemService> const agent =
        Insert(new VelixServer::CZemService(Rix::g_NullKey, GateAgentKey(L"1001"), false));
    // Each entry is a parent key followed by the key of the child that names it. The entry with
    // upper first and lower second thus says that lower belongs below upper.
    SmartPtr<VelixServer::BadLinks> const links(new VelixServer::BadLinks());
    links->Add(upper->GetKey(), lower->GetKey());
    links->Add(lower->GetKey(), agent->GetKey());
    links->Add(GateServerKey(L"7777"), GateAgentKey(L"1002")); // still missing
    // upper's declared parent is lower: a ring closes through upper.
    links->Add(lower->GetKey(), upper->GetKey());

    // The list is worked off in place and returned: entries whose parent is now in the model
    // disappear, and the one for 7777 stays for a later attempt. The agent keeps its link to lower
    // even though lower turns out to be part of a ring.
    SmartPtr<VelixServer::BadLinks> const left = CActivityHelper::RestoreBadLinks(m_provider, links);
    EXPECT_EQ(links.get(), left.get());
    EXPECT_EQ(std::list<Rix::CObjectKey>{GateServerKey(L"7777")}, left->GetParents());
    EXPECT_EQ(lower->GetKey(), agent->GetParentKey());
    // Both members of the ring hang under the null key, remembering the
    // parent they name.
    for (SmartPtr<CHalcyra> const& server : {upper, lower}) {
        EXPECT_TRUE(server->IsRing());
        EXPECT_EQ(Rix::g_NullKey, server->GetParentKey());
    }
    EXPECT_EQ(upper->GetKey(), lower->GetOrigParentKey());
    EXPECT_EQ(lower->GetKey(), upper->GetOrigParentKey());

    // Sorts the trace into two groups by how a line begins; rfind with position 0 compares at the
    // start of the line only. Other lines are ignored.
    std::vector<std::wstring> restored, reports;
    for (auto const& [category, line] : m_trace->Lines()) {
        if (line.rfind(L"[VelixServer::CActivityHelper::RestoreBadLinks] ", 0) == 0)
            restored.push_back(line);
        else if (line.rfind(L"VelixServer::RingPredicate::ReportMessage ", 0) == 0)
            reports.push_back(line);
    }
    std::wstring const prefix = L"[VelixServer::CActivityHelper::RestoreBadLinks] Object '";
    // Four entries went in and three lines come out, as the missing parent gives none. Lower is
    // reported with parent 2000, although it ends under the null key, while upper is reported with
    // the null key. The order of the lines is not checked.
    EXPECT_EQ(3u, restored.size());
    auto const has = [&](std::wstring const& line) {
        return std::find(restored.begin(), restored.end(), line) != restored.end();
    };
    EXPECT_TRUE(has(prefix + kSids + L"2001' parent link restored to '" + kSids + L"2000'"));
    EXPECT_TRUE(has(prefix + kSids + L"1001' parent link restored to '" + kSids + L"2001'"));
    EXPECT_TRUE(has(prefix + kSids + L"2000' parent link restored to '" + Rix::g_NullKey.GetInstanceID() + L"'"));
    // One ring gives one report that lists both members, not one report for each. The count is
    // asserted first because the text is then read by index.
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(L"VelixServer::RingPredicate::ReportMessage These objects form ring hierarchy: \n\t [" + kSids +
                  L"2000] parentId [" + kSids + L"2001]  set to zero\n\t [" + kSids + L"2001] parentId [" + kSids +
                  L"2000]  set to zero\n\t",
              reports[0]);
}

} // namespace


namespace {

TEST(ConfirmedXml, TheNodeAtThePathOrTheInvalidOperationError)
{
    // The XML factories are registered before the first document is used.
    RegisterXmlFactories();
    xml::pdocument document;
    ASSERT_TRUE(document.put_xml_text(L"<Reply><Result code=\"0\"><Item>one</Item></Result></Reply>"));
    xml::pnode const root = document.get_root();
    // The path is relative to the node passed in, so Reply itself is not part of it. The result is
    // the node's markup with its own tags, not just the text inside.
    EXPECT_EQ(L"<Item>one</Item>", CActivityHelper::ConfirmedXml(root, L"Result/Item"));
    // The first path fails at its last step, below a Result that exists, and the second at its
    // first step. Both must give the same kind of error, naming the whole path that was asked for.
    for (wchar_t const* path : {L"Result/Missing", L"Absent"}) {
        // Caught by hand because the description is checked too. The failure line is reached only
        // if the call returns normally.
        try {
            CActivityHelper::ConfirmedXml(root, path);
            ADD_FAILURE() << "a missing node was found";
        } catch (qe::Guard::CInvalidOperationException const& e) {
            std::wstring const text = e.get_value("Description").as_wstring();
            EXPECT_EQ(L"The XML holds no node at the path " + std::wstring(path) + L".", text);
        }
    }
}

} // namespace
