// The client registry service on a private PostgreSQL cluster with the
// database's schema, reached through a real connection pool in the locator:
// what it writes is read back through the database's own client store.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/client.h"
#include "dorvel/connection_manager.h"
#include "dorvel/object_creator.h"
#include "ko/exceptions.h"
#include "log_schema.h"
#include "platform/format.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "qe/type_info.h"
#include "saffen/client_info_service.h"
#include "testsupport/pg_cluster.h"
#include "text_helpers.h"

namespace {

using namespace VelixServer;
using TClientId = IClientInfoService::CClientId;
using saffen_test::Wide;

// A null _bstr_t becomes an empty string here, since a std::wstring must not be built from a null
// pointer.
std::wstring W(_bstr_t const& b) { return !b ? std::wstring() : b.wstr(); }

// Keeps the traced lines in memory so that a test can count them. Both printf-style families end
// in Add, and the lock there and in Containing lets several threads trace while a test reads.
class TraceSink final : public qe::ITraceService {
public:
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list args) override
    {
        Add(platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        // Passing a va_list selects the overload above, because an exact parameter match ranks
        // ahead of the ellipsis. The arguments are therefore formatted in one place.
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category, char const* format, std::va_list args) override
    {
        std::string const text = platform::VFormatA(format, args);
        // Widens byte by byte without decoding, which is enough for ASCII trace text.
        Add(std::wstring(text.begin(), text.end()));
    }
    void WriteTrace(_trc_category c, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    // Binary dumps are dropped, so Containing sees formatted lines only.
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    // Counts the lines that hold the text as a plain substring. A line with two occurrences still
    // counts once.
    std::size_t Containing(std::wstring const& text) const
    {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(std::count_if(m_lines.begin(), m_lines.end(), [&](std::wstring const& line) {
            return line.find(text) != std::wstring::npos;
        }));
    }

private:
    void Add(std::wstring line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }

    mutable std::mutex m_mutex;
    std::vector<std::wstring> m_lines;
};

// Loads the schema as soon as the base class has its database, so classes built on this one can
// connect to finished tables.
class SchemaDatabase : public testsupport::PgDatabaseTest {
public:
    SchemaDatabase() { dorvel_test::LoadLogSchema(Name()); }
};

// The locator holds the caller's sink itself rather than a new one. Two locators made from the
// same sink therefore gather their traces in one list.
SmartPtr<qe::IServiceLocator> LocatorWith(SmartPtr<TraceSink> const& sink)
{
    SmartPtr<qe::IServiceLocator> locator(new qe::CServiceLocator);
    locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(sink.get()));
    return locator;
}

// SchemaDatabase comes first among the bases, so the database and its schema exist before the
// members below are built and are torn down only after those members are gone.
class ClientInfoServicePgTest : public SchemaDatabase, public testing::Test {
protected:
    ClientInfoServicePgTest()
    {
        testsupport::PgCluster const& cluster = testsupport::PgCluster::Get();
        std::wstring password;
        // The pool traces through a locator of its own, so that the main
        // locator holding the pool forms no cycle.
        pool = Dorvel::GetConnectionManager(LocatorWith(sink), 4, dbc::ServerTypeMSSQL, Wide(cluster.Superuser()),
                                            qe::SecureBuf<wchar_t>(password), Wide(cluster.SocketFolder()),
                                            Wide(Name()));
        // The order counts: the pool is connected, then put into the locator, and only then is the
        // service built on that locator, so the service starts with a working pool within reach.
        pool->Connect();
        locator->Add(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService)), SmartPtr<qe::IService>(pool.get()));
        service = SmartPtr<IClientInfoService>(new CClientInfoService(locator));
    }
    // Goes backwards through the setup: the service lets go of the locator, the locator is
    // disposed, and the pool is disconnected last. The fixture's own pointer keeps the pool alive
    // until then.
    ~ClientInfoServicePgTest() override
    {
        service.Release();
        locator->Dispose();
        pool->Disconnect();
    }

    // Runs SQL through the cluster helper, not through the pool under test. Columns come back
    // separated by a bar and each row ends in a newline; several statements simply append their
    // rows, as in "4\n4\n4\n". A failed statement is reported, but the test goes on with whatever
    // text came back.
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        return out;
    }
    // What the database's own client store reads.
    std::vector<Dorvel::IClient::CClientInfo> Stored(std::wstring const& clientClass, std::wstring const& clientType)
    {
        // The read skips the service's own GetClients, so a mistake made alike in the service's
        // writing and reading would still show up. The connection stays held until the result has
        // been built.
        Dorvel::CScopedDBConnection held(pool->GrabFreeConnection());
        return held->GetDBObjectCreator()->GetClient()->GetClients(clientClass, clientType, true);
    }
    Dorvel::IClient::CClientInfo StoredOne(TClientId const& id)
    {
        // The class and type narrow the query, and the id is then matched exactly, including its
        // case.
        for (auto const& c : Stored(id.clientClass, id.clientType)) {
            if (W(c.m_msid) == id.id)
                return c;
        }
        // A fatal assertion needs a function returning void, so a missing row is recorded as a
        // failure and an empty record goes back to the caller.
        ADD_FAILURE() << "no client row";
        return {};
    }

    // Members are initialized in the order of declaration, and the locator's initializer uses the
    // sink, so the sink has to stay above it.
    SmartPtr<TraceSink> sink{new TraceSink};
    SmartPtr<qe::IServiceLocator> locator{LocatorWith(sink)};
    SmartPtr<Dorvel::IDBConnectionManagerService> pool;
    SmartPtr<IClientInfoService> service;
};

// The three parts are class, type and id; the id is what ends up in the msid column.
TClientId const kAgent{L"Service", L"Vantorel", L"S-1-5-21-100-200-300"};

// Needs no database, because formatting and parsing are static functions.
TEST(ClientProductRecord, FormatsAndParsesTheFiveNumbers)
{
    // The text keeps the order build, product flags, product type, version flags, version, all in
    // decimal. The version 0x00080008 is 8 * 65536 + 8 = 524296, and 4294967295 is the largest
    // 32-bit value, which would come out as -1 if it were handled as signed.
    IClientInfoService::CProductInfo const product{15891, 4294967295u, 10, 0, 0x00080008};
    std::wstring const text = CClientInfoService::FormatProductRecord(product);
    EXPECT_EQ(text, L"15891;4294967295;10;0;524296");
    IClientInfoService::CProductInfo back;
    ASSERT_TRUE(CClientInfoService::ParseProductRecord(text, back));
    EXPECT_EQ(back.build, 15891u);
    EXPECT_EQ(back.productFlags, 4294967295u);
    EXPECT_EQ(back.productType, 10u);
    EXPECT_EQ(back.versionFlags, 0u);
    EXPECT_EQ(back.version, 0x00080008u);

    // Anything else leaves the record as it was.
    for (wchar_t const* bad : {L"", L"1;2;3;4", L"1;2;3;4;5;6", L"1;2;3;4;5;", L";2;3;4;5", L"1;2;x;4;5",
                               L"1;2;3;4;4294967296", L"1;2;3;4;99999999999", L"-1;2;3;4;5", L" 1;2;3;4;5",
                               L"1;2;3;4;5 ", L"8.8"}) {
        // The sevens mark an untouched record. The bad texts cover a wrong number of fields, empty
        // fields, letters, signs and blanks. 4294967296 is one more than 32 bits can hold and has
        // to be refused, not wrapped round to 0.
        IClientInfoService::CProductInfo kept{7, 7, 7, 7, 7};
        EXPECT_FALSE(CClientInfoService::ParseProductRecord(bad, kept)) << bad;
        // Both the first and the last field are checked. In "1;2;3;4;4294967296" four good numbers
        // come before the bad one, so a parser that stored fields as it went would leave build at
        // 1.
        EXPECT_EQ(kept.build, 7u) << bad;
        EXPECT_EQ(kept.version, 7u) << bad;
    }
}

TEST_F(ClientInfoServicePgTest, ProductPatchesAndLastActivityRegisterTheClientAndReadBack)
{
    EXPECT_TRUE(Stored(L"Service", L"Vantorel").empty());
    // No call registers the client beforehand: the first setter creates the row and the next two
    // must find it again.
    service->SetProductInfo(kAgent, {15891, 2, 10, 4, 0x00080008});
    service->SetLastActivity(kAgent, _time_t(1700000000LL));
    service->SetPatches(kAgent, L"<Patches><Patch id=\"KB1\"/></Patches>");

    std::vector<Dorvel::IClient::CClientInfo> const stored = Stored(L"Service", L"Vantorel");
    ASSERT_EQ(stored.size(), 1u) << "one row, created by the first write";
    EXPECT_EQ(W(stored[0].m_version), L"15891;2;10;4;524296");
    EXPECT_EQ(static_cast<long long>(stored[0].m_lastActivity), 1700000000LL);
    EXPECT_EQ(W(stored[0].m_patchInfo), L"<Patches><Patch id=\"KB1\"/></Patches>");
    EXPECT_EQ(W(stored[0].m_msid), kAgent.id);

    // A later write changes the one row.
    service->SetLastActivity(kAgent, _time_t(1700000100LL));
    service->SetProductInfo(kAgent, {15892, 0, 10, 1, 0x00080009});
    // With a count of 1, max() is just that row's value. 1700000100 seconds after the epoch is
    // 22:15:00 UTC on that day, so the column holds UTC; 0x00080009 appears as 524297.
    EXPECT_EQ(Sql("select count(*), max(version), max(lastactivity) from client"),
              "1|15892;0;10;1;524297|2023-11-14 22:15:00\n");

    IClientInfoService::TClients const clients = service->GetClients(L"Service", L"Vantorel");
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].first, kAgent);
    IClientInfoService::CClientInfo const& info = clients[0].second;
    EXPECT_EQ(info.build, 15892u);
    EXPECT_EQ(info.productFlags, 0u);
    EXPECT_EQ(info.versionFlags, 1u);
    EXPECT_EQ(static_cast<long long>(info.lastActivity), 1700000100LL);
    // The second round wrote only the activity and the product, so the patch text from the first
    // round must have survived.
    EXPECT_EQ(info.patchesXml, L"<Patches><Patch id=\"KB1\"/></Patches>");
    EXPECT_TRUE(info.subsystems.empty());
    EXPECT_TRUE(info.policies.empty());
}

TEST_F(ClientInfoServicePgTest, GetClientsGivesOneClassAndTypeWithEverythingStored)
{
    TClientId const a{L"Service", L"Vantorel", L"S-1-5-21-1"};
    TClientId const b{L"Service", L"Vantorel", L"S-1-5-21-2"};
    // Has the same id as the first client but another class. The two must stay separate rows, or
    // the counts below would be off.
    TClientId const server{L"Server", L"Vantorel", L"S-1-5-21-1"};
    TClientId const other{L"Service", L"Other", L"S-1-5-21-3"};
    for (TClientId const& id : {a, b, server, other})
        service->SetLastActivity(id, _time_t(1000LL));
    // A product text that is not a record reads as zero numbers.
    Sql("update client set version = '8.8' where msid = 'S-1-5-21-2'");

    SmartPtr<IClientSecurityWriter> writer = service->GetSecurityWriter(a);
    // The two setters differ in what they store: SetSubsystem records a security subsystem with
    // its text, SetComponent a component with a version and a text. States and configurations then
    // hang on the name of their subsystem.
    writer->SetSubsystem(L"fw", L"<SecuritySubsystem name=\"fw\"/>");
    writer->SetComponent(L"av", L"1.2", L"installed");
    writer->SetState(L"av", L"bases", L"<Value>today</Value>");
    writer->SetConfiguration(L"av", L"mode", L"<Value>strict</Value>");
    writer->SetConfiguration(L"av", L"", L"<Value>unnamed</Value>");
    // Subsystems reach the database at Commit and policies at Save, so both calls are needed
    // before GetClients can show them.
    writer->Commit();
    SmartPtr<IClientPolicyManager> policies = service->GetPolicyManager(a);
    policies->SetPolicy(L"ZEM", L"<Policy a=\"1\"/>");
    policies->SetPolicy(L"FW", L"");
    policies->Save();

    IClientInfoService::TClients clients = service->GetClients(L"Service", L"Vantorel");
    ASSERT_EQ(clients.size(), 2u);
    // The test relies on no order among the clients and sorts them by id before using indexes.
    std::sort(clients.begin(), clients.end(), [](auto const& x, auto const& y) { return x.first < y.first; });
    EXPECT_EQ(clients[0].first, a);
    EXPECT_EQ(clients[1].first, b);
    // This is the client whose version was overwritten with 8.8. The unreadable text costs it only
    // its numbers; the client itself is still listed.
    EXPECT_EQ(clients[1].second.build, 0u);
    EXPECT_TRUE(clients[1].second.subsystems.empty());

    IClientInfoService::CClientInfo const& info = clients[0].second;
    ASSERT_EQ(info.subsystems.size(), 2u);
    // Subsystems are expected in order of name: av comes first although fw was recorded first.
    IClientInfoService::CSubsystemInfo const& av = info.subsystems[0];
    IClientInfoService::CSubsystemInfo const& fw = info.subsystems[1];
    EXPECT_EQ(fw.name, L"fw");
    EXPECT_EQ(fw.kind, IClientInfoService::SecuritySubsystem);
    EXPECT_EQ(fw.text, L"<SecuritySubsystem name=\"fw\"/>");
    EXPECT_TRUE(fw.states.empty());
    EXPECT_EQ(av.name, L"av");
    EXPECT_EQ(av.kind, IClientInfoService::Component);
    EXPECT_EQ(av.version, L"1.2");
    EXPECT_EQ(av.text, L"installed");
    ASSERT_EQ(av.states.size(), 1u);
    EXPECT_EQ(av.states[0], std::make_pair(std::wstring(L"bases"), std::wstring(L"<Value>today</Value>")));
    // Comparing as maps leaves the order of the configurations open, unlike that of the
    // subsystems.
    std::map<std::wstring, std::wstring> const configurations(av.configurations.begin(), av.configurations.end());
    EXPECT_EQ(configurations, (std::map<std::wstring, std::wstring>{{L"", L"<Value>unnamed</Value>"},
                                                                     {L"mode", L"<Value>strict</Value>"}}));
    std::map<std::wstring, std::wstring> const policyMap(info.policies.begin(), info.policies.end());
    EXPECT_EQ(policyMap, (std::map<std::wstring, std::wstring>{{L"FW", L""}, {L"ZEM", L"<Policy a=\"1\"/>"}}));

    EXPECT_EQ(service->GetClients(L"Server", L"Vantorel").size(), 1u);
    // A class without clients gives an empty list, not an error.
    EXPECT_TRUE(service->GetClients(L"Console", L"Vantorel").empty());
}

TEST_F(ClientInfoServicePgTest, RemovingOneAndAListTakesTheirSubsystemsAndPolicies)
{
    std::vector<TClientId> ids;
    for (int k = 0; k < 5; ++k) {
        ids.emplace_back(std::make_pair(std::wstring(L"Service"), std::wstring(L"Vantorel")),
                         L"S-1-5-21-" + std::to_wstring(k));
        // The writer is the first to touch each client, so its Commit also has to create the
        // client row.
        SmartPtr<IClientSecurityWriter> writer = service->GetSecurityWriter(ids.back());
        writer->SetComponent(L"av", L"1", L"on");
        writer->SetState(L"av", L"s", L"v");
        writer->Commit();
        SmartPtr<IClientPolicyManager> policies = service->GetPolicyManager(ids.back());
        policies->SetPolicy(L"ZEM", L"<p/>");
        policies->Save();
    }
    service->RemoveClient(ids[0]);
    // Five clients had one subsystem and one policy each. Removing one must leave four rows in all
    // three tables, with no orphans behind.
    EXPECT_EQ(Sql("select count(*) from client; select count(*) from subsystem; select count(*) from policy"),
              "4\n4\n4\n");
    // An unknown client in the list is no error; an empty list changes nothing.
    service->RemoveClients({ids[1], TClientId(L"Service", L"Vantorel", L"S-UNKNOWN"), ids[3]});
    service->RemoveClients({});
    // This client is already gone; removing it again must pass quietly.
    service->RemoveClient(ids[0]);
    IClientInfoService::TClients left = service->GetClients(L"Service", L"Vantorel");
    ASSERT_EQ(left.size(), 2u);
    std::sort(left.begin(), left.end(), [](auto const& x, auto const& y) { return x.first < y.first; });
    // Clients 0, 1 and 3 have been removed, which leaves 2 and 4. The unknown id between 1 and 3
    // did not keep the rest of the list from being handled.
    EXPECT_EQ(left[0].first, ids[2]);
    EXPECT_EQ(left[1].first, ids[4]);
    EXPECT_EQ(Sql("select count(*) from subsystemblock; select count(*) from policy"), "2\n2\n");
}

TEST_F(ClientInfoServicePgTest, SecurityChangesAreInvisibleUntilCommitAndRolledBackAsAWhole)
{
    SmartPtr<IClientSecurityWriter> writer = service->GetSecurityWriter(kAgent);
    writer->SetSubsystem(L"fw", L"<fw/>");
    writer->SetComponent(L"av", L"1.0", L"on");
    writer->SetState(L"av", L"bases", L"old");
    writer->SetState(L"av", L"gone", L"x");
    writer->SetConfiguration(L"av", L"mode", L"m");
    // Not even the client row exists yet: the writer only records changes, and registering the
    // client is part of Commit.
    EXPECT_EQ(Sql("select count(*) from client; select count(*) from subsystem"), "0\n0\n");
    writer->Commit();
    // Two subsystems, and three blocks made of two states and one configuration, which share the
    // subsystemblock table.
    EXPECT_EQ(Sql("select count(*) from subsystem; select count(*) from subsystemblock"), "2\n3\n");
    writer->Commit(); // nothing left to write
    EXPECT_EQ(Sql("select count(*) from subsystemblock"), "3\n");

    // Rollback forgets what was recorded.
    writer->RemoveItem(L"fw");
    // Drops the recorded removal of fw, so the Commit that follows has nothing to apply and both
    // subsystems stay.
    writer->Rollback();
    writer->Commit();
    EXPECT_EQ(Sql("select count(*) from subsystem"), "2\n");

    // A change that the database refuses midway leaves everything before it undone.
    std::string const before = Sql("select name, version, state from subsystem order by name;"
                                   "select subsystem_name, block_name, block_type, block_data from subsystemblock "
                                   "order by 1, 2, 3");
    // The constraint makes the database itself refuse a single row. Removals, an update and an
    // insert are recorded before that row and one more change after it, so any piece that was kept
    // would alter the snapshot.
    Sql("alter table subsystemblock add constraint no_poison check (block_data <> 'poison')");
    writer->RemoveItem(L"fw");
    writer->RemoveState(L"av", L"gone");
    writer->RemoveConfiguration(L"av", L"mode");
    writer->SetComponent(L"av", L"2.0", L"off");
    writer->SetSubsystem(L"new", L"<new/>");
    writer->SetState(L"av", L"bases", L"poison");
    writer->SetConfiguration(L"av", L"late", L"l");
    EXPECT_THROW(writer->Commit(), EGeneric);
    // The same queries as for the snapshot, so the comparison covers names, versions, states and
    // every block.
    EXPECT_EQ(Sql("select name, version, state from subsystem order by name;"
                  "select subsystem_name, block_name, block_type, block_data from subsystemblock order by 1, 2, 3"),
              before);
    // Exactly one line carries this prefix, although Commit has run several times by now: the
    // successful ones leave no such line, and the failing one leaves it once.
    EXPECT_EQ(sink->Containing(L"[VelixServer::CClientSecurityWriter::Commit] "), 1u);

    // The records are kept: once the database takes them, they all land.
    Sql("alter table subsystemblock drop constraint no_poison");
    // Nothing is recorded anew here. A failed Commit keeps its records for another attempt,
    // whereas Rollback throws them away.
    writer->Commit();
    IClientInfoService::TClients const clients = service->GetClients(kAgent.clientClass, kAgent.clientType);
    ASSERT_EQ(clients.size(), 1u);
    std::vector<IClientInfoService::CSubsystemInfo> const& subsystems = clients[0].second.subsystems;
    // fw was removed and new was added, so the number stays at two while the contents differ.
    ASSERT_EQ(subsystems.size(), 2u);
    EXPECT_EQ(subsystems[0].name, L"av");
    EXPECT_EQ(subsystems[0].version, L"2.0");
    EXPECT_EQ(subsystems[0].text, L"off");
    // The state gone was removed and bases was overwritten in place, which leaves a single state.
    ASSERT_EQ(subsystems[0].states.size(), 1u);
    EXPECT_EQ(subsystems[0].states[0].second, L"poison");
    ASSERT_EQ(subsystems[0].configurations.size(), 1u);
    EXPECT_EQ(subsystems[0].configurations[0].first, L"late");
    EXPECT_EQ(subsystems[1].name, L"new");
    EXPECT_EQ(subsystems[1].kind, IClientInfoService::SecuritySubsystem);
}

TEST_F(ClientInfoServicePgTest, ALostDatabaseMidwayLeavesNothingAndSurfacesAsConnectionLost)
{
    SmartPtr<IClientSecurityWriter> writer = service->GetSecurityWriter(kAgent);
    writer->SetComponent(L"av", L"1.0", L"on");
    writer->Commit();

    // The backend ends itself while it stores the block marked "die".
    Sql("create function die() returns trigger language plpgsql as $$ begin "
        "  if new.block_data = 'die' then perform pg_terminate_backend(pg_backend_pid()); end if; return new; end $$;"
        "create trigger die before insert on subsystemblock for each row execute function die();");
    // Removing av is recorded ahead of the fatal block. If the lost connection left half a commit
    // behind, av would be missing afterwards.
    writer->RemoveItem(L"av");
    writer->SetComponent(L"fw", L"1.0", L"on");
    writer->SetState(L"fw", L"s", L"die");
    // Only the exception for a lost connection is accepted. A Commit that returns normally is
    // reported as a failure, and an exception of another type leaves the test body and fails the
    // test.
    try {
        writer->Commit();
        ADD_FAILURE() << "no exception";
    } catch (qe::Guard::CDBConnectionLostException const&) {
    }
    // This query does not use the pool, so it can look at the tables before the pool is connected
    // again.
    EXPECT_EQ(Sql("select name from subsystem"), "av\n");

    // The host reconnects after a lost database; the registry is as it was.
    pool->Disconnect();
    pool->Connect();
    // The service object is the same as before. It works again once the pool is reconnected and
    // does not have to be rebuilt.
    IClientInfoService::TClients const clients = service->GetClients(kAgent.clientClass, kAgent.clientType);
    ASSERT_EQ(clients.size(), 1u);
    ASSERT_EQ(clients[0].second.subsystems.size(), 1u);
    EXPECT_EQ(clients[0].second.subsystems[0].name, L"av");
}

TEST_F(ClientInfoServicePgTest, PolicyManagerDetectsChangesAndSavesThem)
{
    SmartPtr<IClientPolicyManager> first = service->GetPolicyManager(kAgent);
    EXPECT_FALSE(first->IsChanged());
    // A type that is not stored reads as empty text, not as an error.
    EXPECT_EQ(first->GetPolicy(L"ZEM"), L"");
    first->Save(); // nothing to save: no client row either
    EXPECT_EQ(Sql("select count(*) from client"), "0\n");

    first->SetPolicy(L"ZEM", L"<zem v=\"1\"/>");
    first->SetPolicy(L"FW", L"<fw/>");
    EXPECT_TRUE(first->IsChanged());
    // The manager answers from its own pending changes, while the table is still empty.
    EXPECT_EQ(first->GetPolicy(L"ZEM"), L"<zem v=\"1\"/>");
    EXPECT_EQ(Sql("select count(*) from policy"), "0\n") << "nothing before Save";
    first->Save();
    // Save also resets the changed mark, so a later change can be told from what is already
    // stored.
    EXPECT_FALSE(first->IsChanged());
    EXPECT_EQ(Sql("select policy_type, policy_data from policy order by 1"), "FW|<fw/>\nZEM|<zem v=\"1\"/>\n");

    // A new view reads what is stored; a change replaces one type only.
    SmartPtr<IClientPolicyManager> second =
        service->GetPolicyManager(TClientId(kAgent.clientClass, kAgent.clientType, L"s-1-5-21-100-200-300"));
    // The id was given with a small s this time and still finds the stored policies, so clients
    // are matched without regard to case.
    EXPECT_EQ(second->GetPolicy(L"FW"), L"<fw/>");
    EXPECT_EQ(second->GetPolicy(L"AV"), L"");
    second->SetPolicy(L"ZEM", L"<zem v=\"2\"/>");
    // Only ZEM was set on this manager. Save must leave FW alone, and the rows below show one type
    // replaced and the other intact.
    second->Save();
    EXPECT_EQ(second->GetPolicy(L"ZEM"), L"<zem v=\"2\"/>");
    EXPECT_EQ(Sql("select policy_type, policy_data from policy order by 1"), "FW|<fw/>\nZEM|<zem v=\"2\"/>\n");
    Dorvel::IClient::CClientInfo const stored = StoredOne(kAgent);
    // Both policies are found under the id in its first spelling, so the save through the other
    // spelling went to the same client.
    EXPECT_EQ(stored.m_policies.size(), 2u);
}

// Many threads on one service: the session openings and closings of agents
// that register themselves at the same moment, product reports, and one
// shared writer and policy manager.
TEST_F(ClientInfoServicePgTest, ManyThreadsOnOneServiceRegisterEachClientOnce)
{
    // Both objects are shared by all the threads below, so their recording and their saving have
    // to withstand calls that overlap.
    SmartPtr<IClientSecurityWriter> shared = service->GetSecurityWriter(kAgent);
    SmartPtr<IClientPolicyManager> policies = service->GetPolicyManager(kAgent);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, because the loop changes t while earlier threads
        // are still running; everything else is shared by reference.
        threads.emplace_back([&, t] {
            try {
                for (int k = 0; k < 10; ++k) {
                    // Every thread goes through the same ten ids, so up to eight of them may try
                    // to create the same client row at once.
                    TClientId const id(L"Service", L"Vantorel", L"S-1-5-21-" + std::to_wstring(k));
                    service->SetLastActivity(id, _time_t(1000LL + t));
                    service->SetProductInfo(id, {static_cast<DWORD>(t), 0, 10, 0, 1});
                    // Each thread owns one state name, s0 to s7, and writes 0 to 9 to it in turn.
                    // Threads never compete for a name, so the final value of each is known.
                    shared->SetState(L"av", L"s" + std::to_wstring(t), std::to_wstring(k));
                    policies->SetPolicy(L"P" + std::to_wstring(t), std::to_wstring(k));
                    // True for k = 4 and k = 9. A Commit may also carry records that other threads
                    // have made in the meantime, since the writer is shared.
                    if (k % 5 == 4) {
                        shared->Commit();
                        policies->Save();
                    }
                }
            } catch (std::exception const&) {
                ++failures;
            }
        });
    }
    // The threads use local variables of this test by reference, so all must have finished before
    // the results are read or the test returns.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    shared->Commit();
    policies->Save();
    EXPECT_FALSE(policies->IsChanged());
    // Ten ids from the loop plus the agent behind the shared writer make 11. Equal numbers of rows
    // and distinct ids mean that no client was registered twice.
    EXPECT_EQ(Sql("select count(*), count(distinct msid) from client"), "11|11\n");
    // Eight state names and eight policy types, one per thread: repeated writes replaced the
    // earlier row and did not add another.
    EXPECT_EQ(Sql("select count(*) from subsystemblock; select count(*) from policy"), "8\n8\n");
    // The last value each thread recorded was 9. Any other value would mean that an older record
    // was written over a newer one or that the last one was lost.
    EXPECT_EQ(Sql("select count(*) from subsystemblock where block_data <> '9'"), "0\n");
}

} // namespace
