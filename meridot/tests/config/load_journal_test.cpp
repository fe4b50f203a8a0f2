// The load's journal in a real object model, written through the real
// session journal into a private PostgreSQL database and read back from it:
// objects that became or stopped being corrupt (the pending flag across
// loads, the four groups, the tracking switch), and the crypto keys (new
// keys, a deleted active key, a domain without an active key).

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "log_schema.h"
#include "meridot/activity_helper.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/secure_buf.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "server_info_fake.h"
#include "testsupport/pg_cluster.h"
#include "text_helpers.h"
#include "trace_lines.h"
#include "yarrick/yarrick.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CryptoKey;
using VelixServer::CZemObject;
using VelixServer::CZemService;
using VelixServer::ITrackingService;
using Reason = CZemObject::CReasonCorrupt;

// This id sorts before kD1. The test of the order inside a group depends on that.
std::wstring const kD0 = L"00000000-aaaa-4aaa-8aaa-000000000000";
std::wstring const kD1 = L"11111111-aaaa-4aaa-8aaa-111111111111";

// All machines in these tests share the same prefix, so they differ, and sort, by the last part
// alone.
std::wstring JournalSid(std::wstring const& rid) { return L"S-1-5-21-51-52-53-" + rid; }

// Raises these members to public so that the tests can call each journal step alone, without
// running a whole load.
struct JournalLoad : VelixServer::CLoadZemConfigurationActivity {
    using CLoadZemConfigurationActivity::GetDeletedActiveKeyInfo;
    using CLoadZemConfigurationActivity::WriteSessionActionCorrupt;
    using CLoadZemConfigurationActivity::WriteSessionActionCryptokeys;
};

// The running server with a journal flag that lasts between loads.
class CJournalServerFake : public CServerInfoFake {
public:
    void SetCorruptJournalPending(bool pending) override { m_pending.exchange(pending); }
    bool IsCorruptJournalPending() override { return m_pending.load(); }

private:
    // Starts as false, so a test begins with no journal owed unless it sets the flag itself.
    std::atomic<bool> m_pending{false};
};

// A key record as the store delivers one; only its presence matters here.
class CKeyRecord : public Yarrick2::ICryptoKey {
public:
    explicit CKeyRecord(std::wstring id) : m_id(std::move(id)) {}
    std::wstring GetId() const override { return m_id; }
    std::wstring GetPreviousId() const override { return {}; }
    Yarrick2::CCryptoKeyRecord GetInfo() const override { return {}; }
    Yarrick2::CCryptoKeyRecord GetKeyData() const override { return {}; }
    // The empty comment matters: the comments seen in the journal, such as "third", can then only
    // come from the key objects in the model and not from the delivered record.
    std::wstring GetComment() const override { return {}; }
    // Loads only read keys.
    void SetComment(std::wstring const&) override { throw std::logic_error("a load writes no key"); }
    void SetPrivateCryptoKey(Yarrick2::ByteVector const&) override { throw std::logic_error("a load writes no key"); }

private:
    std::wstring m_id;
};

// (distinguished name, domain, codes) entries of corruption reasons.
struct ReasonEntry {
    std::wstring dn;
    std::wstring domain;
    std::set<ULONG> codes;
};

// The distinguished name is the map key, so two entries with the same name would leave just the
// later one. An object with two reasons in different domains needs two names, as cn=d and cn=d2
// show.
SmartPtr<Reason> ReasonsOf(std::vector<ReasonEntry> const& entries)
{
    SmartPtr<Reason> const reasons(new Reason);
    for (ReasonEntry const& e : entries)
        reasons->m_reasons[e.dn] = {e.domain, e.codes};
    return reasons;
}

// Holds two sides. The load sees m_locator, with the object model, the fake server and the
// finished journal service; the journal itself works on m_dbLocator, with the database
// connections. A test arranges the model and the lists from before the load, runs one journal step
// and reads the rows back with Records.
class LoadJournal : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));

        // The database side gets its own locator, so its trace lines go to m_sink and do not mix
        // with those of the load in m_trace, which one test counts.
        m_dbLocator = dorvel_test::LocatorWith(m_sink);
        // The cluster's superuser logs in without a password.
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 2, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        // The pool is connected and registered before the journal service is made from the same
        // locator.
        m_pool->Connect();
        m_dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_journal = SmartPtr<ITrackingService>(new VelixServer::CTrackingService(m_dbLocator));
        m_locator->Add(typeid(ITrackingService), SmartPtr<qe::IService>(m_journal));

        // The server's own tracking session, as the host opens it.
        m_journal->OpenSession({kOwnSession},
                               {L"Server", L"Vantorel", L"S-1-5-18", JournalSid(L"1000"), L"SYSTEM", L"srv.alpha.test"},
                               {_time_t(1700000000LL)}, true);
        // The load finds the session to write to through this id. Without it nothing is written,
        // which the first test uses.
        m_server->SetSelfSessionId(kOwnSession);

        // The key is asked for through the provider, so this has to come after the services above
        // are registered. The machines made later take this server's key as their parent.
        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
        // Connects the own server with the domain object inserted next, which is also the parent
        // of the crypto keys.
        m_own->SetSecurityDomainId(kSecurityDomain);
        Insert(new VelixServer::CSecurityDomain(Rix::g_NullKey, DomainKey()));
    }
    void TearDown() override
    {
        // Undoes the set-up backwards: the journal is taken out of the locator and released before
        // its connection manager is removed and disconnected, so the fixture no longer holds a
        // journal service when the connections close.
        m_locator->Remove(typeid(ITrackingService));
        m_journal.Release();
        m_dbLocator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        m_pool->Disconnect();
    }

    // Returns the typed pointer while the model gets one to the base class. Both refer to the same
    // object, so a test can go on changing an object that is already in the model.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    static Rix::CObjectKey DomainKey()
    {
        return Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kSecurityDomain);
    }

    // A machine object of the class with those reasons (none: intact),
    // inserted into the model or only made, as the load's earlier state is.
    template <class T>
    SmartPtr<T> Machine(std::wstring const& rid, std::vector<ReasonEntry> const& entries, bool inModel)
    {
        // The class in the key follows from the template argument: Server for CHalcyra, Service
        // for the agent type.
        std::wstring const objectClass = std::is_same_v<T, CHalcyra> ? L"Server" : L"Service";
        Rix::CObjectKey const key = Rix::MakeObjectKey(objectClass, L"Vantorel", JournalSid(rid));
        SmartPtr<T> object;
        // The branch has to be chosen at compile time, because the two constructors take different
        // arguments and both must return through the same pointer type.
        if constexpr (std::is_same_v<T, CHalcyra>)
            object = SmartPtr<T>(new CHalcyra(m_own->GetKey(), key));
        else
            object = SmartPtr<T>(new CZemService(m_own->GetKey(), key, false));
        // Without entries no reason object is set at all, which is how an intact machine looks to
        // the load.
        if (!entries.empty())
            object->SetReasonCorrupt(ReasonsOf(entries));
        // A machine that is only made may have the same key as one in the model. That is how a
        // test describes one machine before and after a load.
        if (inModel) {
            SmartPtr<Rix::CRixObject> node(object);
            m_rix->Insert(node);
        }
        return object;
    }

    // With inModel false the key stands for one that the load has deleted: it has status and
    // comment but cannot be found in the model.
    SmartPtr<CryptoKey> Key(std::wstring const& id, ULONG status, std::wstring const& comment, bool inModel = true)
    {
        SmartPtr<CryptoKey> const key(
            new CryptoKey(DomainKey(), Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", id)));
        key->SetStatus(status);
        key->SetComment(comment);
        if (inModel) {
            SmartPtr<Rix::CRixObject> node(key);
            m_rix->Insert(node);
        }
        return key;
    }

    // The journal's records in order: "code|template|result|p1;p2;...", the
    // parameters read by the database's own XML parser.
    std::vector<std::string> Records()
    {
        // Selects the rows of the own session in the order they were written. Empty parameters
        // stay visible as nothing between two semicolons, so four parameters always give three of
        // them, and commas separate the items within one parameter.
        bool ok = false;
        std::string const out = m_cluster.Psql(
            m_db.Name(),
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "array_to_string(xpath('/ps/p/@v', a.actionparameters::xml)::text[], ';') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" +
                std::string(kOwnSession.begin(), kOwnSession.end()) + "' order by a.sessionactionid",
            &ok);
        EXPECT_TRUE(ok);
        std::vector<std::string> rows;
        std::size_t start = 0;
        // Cuts the output at line breaks. "a\nb" gives two rows and "a\n" gives one, as the loop
        // stops when start reaches the end; empty output gives no rows.
        while (start < out.size()) {
            std::size_t const end = out.find('\n', start);
            rows.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return rows;
    }

    // The lists carry the state before the load. The state after it is read from the model, so the
    // machines meant as the new state must be inserted before this call.
    void Corrupt(Rix::ObjectList const& serversBefore, Rix::ObjectList const& agentsBefore)
    {
        JournalLoad().WriteSessionActionCorrupt(m_provider, serversBefore, agentsBefore);
    }

    platform::ScopedMachineRoot m_root;
    // The database cluster is shared, while the database below belongs to this fixture object. It
    // is declared before the pool and the journal, and so is destroyed after them.
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<ITrackingService> m_journal;

    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CJournalServerFake> m_server{new CJournalServerFake};
    SmartPtr<CHalcyra> m_own;
};

// Three calls show the flag's course: without a session it is set and nothing is written, with a
// session and no corruption left it is cleared without a record, and after that the comparison
// works as usual.
TEST_F(LoadJournal, ALoadBeforeTheOwnSessionLeavesTheJournalOwedToALaterOne)
{
    SmartPtr<CZemService> const agent = Machine<CZemService>(L"1101", {{L"cn=a", kD1, {Reason::Lost}}}, true);
    m_server->SetSelfSessionId(L"");
    Corrupt({}, {});
    EXPECT_TRUE(m_server->IsCorruptJournalPending());
    EXPECT_TRUE(Records().empty());

    // The session is open now and nothing is corrupt any more: the owed
    // journal is dropped, even for the agent that was corrupt before.
    m_server->SetSelfSessionId(kOwnSession);
    // The local pointer keeps the agent alive after it leaves the model, so it can still be passed
    // as part of the earlier state.
    m_rix->Delete(agent->GetKey(), nullptr);
    Corrupt({}, {SmartPtr<Rix::CRixObject>(agent)});
    EXPECT_FALSE(m_server->IsCorruptJournalPending());
    EXPECT_TRUE(Records().empty());

    // Without the flag the same load journals the agent that is corrupt no more.
    Corrupt({}, {SmartPtr<Rix::CRixObject>(agent)});
    // Code 601 is the record for machines that stopped being corrupt. The four parameters are the
    // groups lost agents, duplicate agents, lost servers and duplicate servers; here the first has
    // one item and the other three are empty.
    EXPECT_EQ(std::vector<std::string>{"601|601|0|{" + std::string(kD1.begin(), kD1.end()) + "}/S-1-5-21-51-52-53-1101;;;"},
              Records());
    EXPECT_FALSE(m_server->IsCorruptJournalPending());
}

// The comparison goes by machine and reason, not by machine alone. Agent 1101 therefore appears
// twice, with the new reason in record 600 and the old one in record 601, while 1102 has the same
// reason in the same domain and appears in neither.
TEST_F(LoadJournal, AReasonThatChangesIsBothNewAndGone)
{
    // Before the load: the first agent lost, the second lost. After: the
    // first duplicate, the second still lost in the same domain.
    SmartPtr<CZemService> const firstBefore =
        Machine<CZemService>(L"1101", {{L"cn=a", kD1, {Reason::Lost}}}, false);
    SmartPtr<CZemService> const secondBefore =
        Machine<CZemService>(L"1102", {{L"cn=b", kD1, {Reason::Lost}}}, false);
    // Same keys as the two objects above, but these are inserted: they are the state after the
    // load.
    Machine<CZemService>(L"1101", {{L"cn=a", kD1, {Reason::Duplicate}}}, true);
    Machine<CZemService>(L"1102", {{L"cn=b", kD1, {Reason::Lost}}}, true);

    Corrupt({}, {SmartPtr<Rix::CRixObject>(firstBefore), SmartPtr<Rix::CRixObject>(secondBefore)});

    std::string const d1(kD1.begin(), kD1.end());
    // In record 600 the item stands in the second group, for duplicate agents; in record 601 it
    // stands in the first, for lost ones.
    EXPECT_EQ((std::vector<std::string>{"600|600|1|;{" + d1 + "}/S-1-5-21-51-52-53-1101;;",
                                        "601|601|0|{" + d1 + "}/S-1-5-21-51-52-53-1101;;;"}),
              Records());
}

TEST_F(LoadJournal, EveryReasonIsAnItemInItsGroupInDomainThenKeyOrder)
{
    // A server with both reasons in one entry; agents in two domains, one of
    // them with two entries; objects that are intact or known through a
    // federation gateway are no part of the journal.
    Machine<CHalcyra>(L"2001", {{L"cn=s", kD1, {Reason::Lost, Reason::Duplicate}}}, true);
    // Inserted before 1104 although it must be listed after it, so the expected order cannot come
    // from the order of insertion.
    Machine<CZemService>(L"1105", {{L"cn=e", kD1, {Reason::Lost}}}, true);
    // Two entries put this agent into two groups: lost under kD1 in the first and duplicate under
    // kD0 in the second.
    Machine<CZemService>(L"1104", {{L"cn=d", kD1, {Reason::Lost}}, {L"cn=d2", kD0, {Reason::Duplicate}}}, true);
    Machine<CZemService>(L"1106", {{L"cn=f", kD0, {Reason::Lost}}}, true);
    Machine<CZemService>(L"1107", {}, true);
    // The gateway is set on the object that is already in the model. Without it this agent would
    // stand in the first group right after 1106, as both have kD0.
    Machine<CZemService>(L"1108", {{L"cn=h", kD0, {Reason::Lost}}}, true)->SetGateway(L"gw1");

    Corrupt({}, {});

    std::string const d0(kD0.begin(), kD0.end()), d1(kD1.begin(), kD1.end());
    std::string const a = "}/S-1-5-21-51-52-53-";
    // In the first group 1106 comes before 1104 because the domain is compared first; 1104 and
    // 1105 share kD1 and are ordered by key. Server 2001 has both reasons and fills the third and
    // the fourth group.
    EXPECT_EQ(std::vector<std::string>{"600|600|1|{" + d0 + a + "1106,{" + d1 + a + "1104,{" + d1 + a + "1105;{" +
                                       d0 + a + "1104;{" + d1 + a + "2001;{" + d1 + a + "2001"},
              Records());
}

// With 600 switched off, the new corruption of agent 1101 leaves no record, but 601 is still
// written for the server that is corrupt no more. The two events are switched separately.
TEST_F(LoadJournal, ASwitchedOffEventIsNotWrittenButTheFlagIsCleared)
{
    m_server->SwitchOff(600);
    m_server->SetCorruptJournalPending(true);
    SmartPtr<CHalcyra> const before = Machine<CHalcyra>(L"2002", {{L"cn=s2", kD0, {Reason::Duplicate}}}, false);
    // This agent also means that something is corrupt now. In the first test the flag was set and
    // nothing was corrupt, and the whole journal was dropped; here the load goes on to compare and
    // write.
    Machine<CZemService>(L"1101", {{L"cn=a", kD1, {Reason::Lost}}}, true);

    Corrupt({SmartPtr<Rix::CRixObject>(before)}, {});

    std::string const d0(kD0.begin(), kD0.end());
    EXPECT_EQ(std::vector<std::string>{"601|601|0|;;;{" + d0 + "}/S-1-5-21-51-52-53-2002"}, Records());
    EXPECT_FALSE(m_server->IsCorruptJournalPending());
}

// Covers the four combinations of a deleted active key and newly delivered keys, all over the same
// three keys in the model. The last one runs with event 640 switched off.
TEST_F(LoadJournal, CryptoKeysAreJournaledWhenNewOnesCameOrTheActiveOneWent)
{
    Key(L"{K1}", CryptoKey::Archive, L"first");
    Key(L"{K2}", CryptoKey::Archive, L"second");
    Key(L"{K3}", CryptoKey::Active, L"third");
    // For the journal it matters whether this list is empty or not: an empty one means that the
    // load brought no new keys.
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> none;
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> delivered;
    delivered.push_back(std::make_unique<CKeyRecord>(L"{K3}"));

    // Of the deleted keys only an active one counts, the first in list order.
    Rix::ObjectList const archiveOnly{SmartPtr<Rix::CRixObject>(Key(L"{K0}", CryptoKey::Archive, L"old", false))};
    Rix::ObjectList const withActive{
        SmartPtr<Rix::CRixObject>(Key(L"{K0}", CryptoKey::Archive, L"old", false)),
        SmartPtr<Rix::CRixObject>(Key(L"{KA}", CryptoKey::Active, L"gone", false)),
        SmartPtr<Rix::CRixObject>(Key(L"{KB}", CryptoKey::Active, L"later", false))};
    JournalLoad::DeletedActiveKeyInfo const noActive = JournalLoad::GetDeletedActiveKeyInfo(archiveOnly);
    // Where no deleted key was active, the result has an empty id and comment, which the journal
    // step takes as no deletion.
    EXPECT_TRUE(noActive.m_id.empty() && noActive.m_comment.empty());
    JournalLoad::DeletedActiveKeyInfo const deleted = JournalLoad::GetDeletedActiveKeyInfo(withActive);
    // The archived {K0} at the front is passed over, {KA} is the first active key, and {KB} behind
    // it is not looked at for the result.
    EXPECT_EQ(L"{KA}", deleted.m_id);
    EXPECT_EQ(L"gone", deleted.m_comment);

    // Neither new keys nor a deleted active one: there is nothing to report, so no row appears.
    JournalLoad().WriteSessionActionCryptokeys(m_provider, noActive, none);
    EXPECT_TRUE(Records().empty());
    JournalLoad().WriteSessionActionCryptokeys(m_provider, noActive, delivered);
    JournalLoad().WriteSessionActionCryptokeys(m_provider, deleted, none);
    m_server->SwitchOff(640);
    JournalLoad().WriteSessionActionCryptokeys(m_provider, deleted, delivered);
    // Record 640 lists the active key, its comment and the archived keys. Record 641 puts the id
    // and comment of the deleted key in front of the same three. The last call has both causes but
    // 640 is off, and it still yields a 641.
    EXPECT_EQ((std::vector<std::string>{"640|640|0|{K3};third;{K1}, {K2}",
                                        "641|641|0|{KA};gone;{K3};third;{K1}, {K2}",
                                        "641|641|0|{KA};gone;{K3};third;{K1}, {K2}"}),
              Records());
}

// Both causes for a record are given, yet the model holds just an archived key. The records name
// the active key, so none is written; the step leaves one warning and throws nothing.
TEST_F(LoadJournal, ADomainWithoutAnActiveKeyIsTracedAndTheLoadGoesOn)
{
    Key(L"{K1}", CryptoKey::Archive, L"first");
    std::vector<std::unique_ptr<Yarrick2::ICryptoKey>> delivered;
    delivered.push_back(std::make_unique<CKeyRecord>(L"{K1}"));

    EXPECT_NO_THROW(JournalLoad().WriteSessionActionCryptokeys(m_provider, {L"{KA}", L"gone"}, delivered));

    EXPECT_TRUE(Records().empty());
    std::vector<std::wstring> warnings;
    for (auto const& [category, line] : m_trace->Lines())
        if (category == 1)
            warnings.push_back(line);
    // Stops the test if the count is wrong, since the first warning is read next.
    ASSERT_EQ(1u, warnings.size());
    // The warning has to begin with the method's name and the message text; anything after that is
    // not compared.
    EXPECT_EQ(0u, warnings[0].find(L"[VelixServer::CLoadZemConfigurationActivity::WriteSessionActionCryptokeys] " +
                                   VelixServer::msg::MessageText(VelixServer::msg::NoActiveCryptoKey)))
        << warnings[0];
}

} // namespace
