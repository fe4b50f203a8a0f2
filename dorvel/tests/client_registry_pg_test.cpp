// The client registry and the software passports on the cluster with the
// system's schema: a registry of a thousand clients read back by the three
// selects and checked against the generator, unsigned ids, the block-name
// marker, every change procedure, and the passport list with its statuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dorvel/client.h"
#include "dorvel/object_creator.h"
#include "dorvel/sw_passport.h"
#include "log_test_support.h"
#include "qe/guard.h"
#include "request_test_support.h"

namespace {

using namespace dorvel_test;
using Dorvel::IClient;
using Dorvel::ISWPassport;

// An unset _bstr_t comes out as an empty string, so an expectation written through W cannot tell a
// NULL column from an empty text. Where that difference matters, the tests ask the database
// directly with Sql.
std::wstring W(_bstr_t const& b) { return !b ? std::wstring() : b.wstr(); }

// Fixture that gives each test a connection to the database called Name(). LogSchemaDatabase is a
// base class, so it is constructed before the members, which lets the initializer of held already
// use Name().
class ClientRegistryPgTest : public LogSchemaDatabase, public testing::Test {
protected:
    // Runs statements through psql, beside the store's own connection, to seed rows and to look at
    // what the stores wrote. A failure is recorded with the statement text but the test goes on,
    // since a fatal ASSERT cannot be used in a function that returns a value. In the output each
    // row ends with a newline and columns are split by '|'.
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        return out;
    }
    // Goes through the object creator of the held connection, so a store obtained here works on
    // the database that Sql seeds.
    SmartPtr<IClient> Registry() { return held.Get()->GetDBObjectCreator()->GetClient(); }
    SmartPtr<ISWPassport> Passports() { return held.Get()->GetDBObjectCreator()->GetSWPassport(); }

    // Must stay declared above held: members are initialized in declaration order, and held takes
    // the sink in its initializer.
    SmartPtr<TraceSink> sink{new TraceSink};
    HeldConnection held{sink, Name()};
};

// The expected values are recomputed from k by the same rules as the insert, so the two must be
// changed together. For k = 6 the version is "v6", the last activity is six seconds into 2020, and
// the patch info is NULL because 6 is no multiple of 5.
TEST_F(ClientRegistryPgTest, AThousandClientsWithSubsystemsBlocksAndPoliciesReadBack)
{
    // Block b of subsystems 1 to 4: type b % 3 (1, 2, 0, 1); block 1 carries
    // the marker for an empty name; block 3 (type 0) replaces the state.
    Sql("insert into client (clientid, clientclass, clienttype, msid, mname, version, lastactivity, patchinfo) "
        "select k, 7, 2, 'S-' || k, 'host' || k, case when k % 2 = 0 then 'v' || k end, "
        "case when k % 3 = 0 then timestamp '2020-01-01' + k * interval '1 second' end, "
        "case when k % 5 = 0 then 'patch' || k end from generate_series(1, 1000) k;"
        "insert into client (clientid, clientclass, clienttype, msid, mname) values (5000, 7, 3, 'S-OTHER', 'x');"
        "insert into subsystem (client_id, name, type_id, version, state) "
        "select k, 'sub' || j, j, case when j < 5 then 'ver' || j end, 'state' || j "
        "from generate_series(1, 1000) k, generate_series(1, 5) j;"
        "insert into subsystemblock (client_id, subsystem_name, block_name, block_type, block_data) "
        "select k, 'sub' || j, case when b = 1 then '#EMPTY#' else 'blk' || b end, b % 3, "
        "'d' || k || '.' || j || '.' || b from generate_series(1, 1000) k, generate_series(1, 4) j, "
        "generate_series(1, 4) b;"
        "insert into subsystem (client_id, name, type_id) values (5000, 'sub1', 1);"
        "insert into policy (client_id, policy_type, policy_data) "
        "select k, 'pol' || p, case when p < 3 then 'pd' || k || '.' || p end "
        "from generate_series(1, 1000) k, generate_series(1, 3) p;");

    SmartPtr<IClient> registry = Registry();
    // The last argument decides whether subsystems and policies are loaded. Their rows already
    // exist at this point, so the empty containers below come from the flag and not from missing
    // data.
    std::vector<IClient::CClientInfo> const plain = registry->GetClients(L"7", L"2", false);
    ASSERT_EQ(plain.size(), 1000u);
    for (auto const& c : plain) {
        EXPECT_TRUE(c.m_subsystems.empty());
        EXPECT_TRUE(c.m_policies.empty());
    }

    std::vector<IClient::CClientInfo> const clients = registry->GetClients(L"7", L"2", true);
    ASSERT_EQ(clients.size(), 1000u);
    for (ULONG k = 1; k <= 1000; ++k) {
        // Indexing by k - 1 relies on the registry returning clients in ascending id order. The id
        // is checked with ASSERT, so a gap or a wrong order stops the test before a thousand
        // rounds of misleading mismatches.
        IClient::CClientInfo const& c = clients[k - 1];
        std::wstring const n = std::to_wstring(k);
        SCOPED_TRACE(k);
        ASSERT_EQ(c.m_clientId, k);
        EXPECT_EQ(W(c.m_clientClass), L"7");
        EXPECT_EQ(W(c.m_clientType), L"2");
        EXPECT_EQ(W(c.m_msid), L"S-" + n);
        EXPECT_EQ(W(c.m_mname), L"host" + n);
        EXPECT_EQ(W(c.m_version), k % 2 == 0 ? L"v" + n : L"");
        // 1577836800 is 2020-01-01 00:00:00 UTC in Unix seconds, so the stored timestamp is taken
        // as UTC. A NULL timestamp reads as 0.
        EXPECT_EQ(static_cast<long long>(c.m_lastActivity), k % 3 == 0 ? 1577836800LL + k : 0LL);
        EXPECT_EQ(W(c.m_patchInfo), k % 5 == 0 ? L"patch" + n : L"");
        ASSERT_EQ(c.m_subsystems.size(), 5u);
        int j = 0;
        // The counter j follows the iteration, which works only while the container yields names
        // in sorted order. With sub1 to sub5 text order and numeric order agree; a "sub10" would
        // sort before "sub2" and break the match.
        for (auto const& [name, s] : c.m_subsystems) {
            ++j;
            std::wstring const prefix = L"d" + n + L"." + std::to_wstring(j) + L".";
            EXPECT_EQ(W(name), L"sub" + std::to_wstring(j));
            EXPECT_EQ(W(s->m_name), W(name));
            EXPECT_EQ(s->m_typeId, j);
            EXPECT_EQ(W(s->m_version), j < 5 ? L"ver" + std::to_wstring(j) : L"");
            // No block rows exist for sub5, so nothing replaces its state column and both block
            // lists stay empty.
            if (j == 5) { // a subsystem without blocks
                EXPECT_EQ(W(s->m_state), L"state5");
                EXPECT_TRUE(s->m_blocks1.empty());
                EXPECT_TRUE(s->m_blocks2.empty());
                continue;
            }
            // The state column held "state" plus j, but the data of the type 0 block wins. For
            // client 2 and sub3 the expected state is "d2.3.3".
            EXPECT_EQ(W(s->m_state), prefix + L"3");
            // Collected into a set because the order of blocks within a subsystem is not part of
            // the check. Blocks 1 and 4 both have type 1; for client 2 and sub3 they are an
            // unnamed block with "d2.3.1" and blk4 with "d2.3.4".
            std::set<std::pair<std::wstring, std::wstring>> ones;
            for (auto const& [bn, bd] : s->m_blocks1)
                ones.emplace(W(bn), W(bd));
            EXPECT_EQ(ones, (std::set<std::pair<std::wstring, std::wstring>>{{L"", prefix + L"1"},
                                                                             {L"blk4", prefix + L"4"}}));
            // Of the four blocks only b = 2 gives b % 3 = 2, hence a single entry in the second
            // list.
            ASSERT_EQ(s->m_blocks2.size(), 1u);
            EXPECT_EQ(W(s->m_blocks2[0].first), L"blk2");
            EXPECT_EQ(W(s->m_blocks2[0].second), prefix + L"2");
        }
        // Keyed by policy type so that the order of the rows does not matter. pol3 is stored with
        // NULL data and must still be listed, with an empty text.
        std::map<std::wstring, std::wstring> policies;
        for (auto const& [type, data] : c.m_policies)
            policies[W(type)] = W(data);
        EXPECT_EQ(policies, (std::map<std::wstring, std::wstring>{
                                {L"pol1", L"pd" + n + L".1"}, {L"pol2", L"pd" + n + L".2"}, {L"pol3", L""}}));
    }
    // The other type's client and its subsystem stay out.
    std::vector<IClient::CClientInfo> const other = registry->GetClients(L"7", L"3", true);
    // Client 5000 shares class 7 but has type 3, so both parts of the filter count. A class
    // without clients gives an empty list, not an exception.
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].m_subsystems.size(), 1u);
    EXPECT_TRUE(registry->GetClients(L"8", L"2", true).empty());
}

// The id column is signed while the registry's ids are unsigned: -2147483647 reads as 0x80000001,
// which is greater than 0x7FFFFFFF. The client with the lowest stored number therefore has to come
// last.
TEST_F(ClientRegistryPgTest, IdsSortUnsignedAndOddBlocksReadByTheRules)
{
    Sql("insert into client (clientid, clientclass, clienttype, msid, mname) values "
        "(-2147483647, 1, 1, 'S-HIGH', 'h'), (2147483647, 1, 1, 'S-MAX', 'm'), (5, 1, 1, 'S-FIVE', 'f');"
        "insert into subsystem (client_id, name, type_id, state) values (-2147483647, 'av', 4, 'old'), "
        "(2147483647, 'fw', 2, null), (5, 'bare', 1, 'kept');"
        "insert into subsystemblock (client_id, subsystem_name, block_name, block_type, block_data) values "
        "(-2147483647, 'av', '#empty#', 1, 'lower marker'), (-2147483647, 'av', 'zero', 0, null),"
        "(-2147483647, 'av', 'noname', null, 'x'), (-2147483647, 'av', null, 2, 'y');"
        "insert into policy (client_id, policy_type, policy_data) values (-2147483647, 'p', 'high');");
    std::vector<IClient::CClientInfo> const clients = Registry()->GetClients(L"1", L"1", true);
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0].m_clientId, 5u);
    EXPECT_EQ(clients[1].m_clientId, 0x7FFFFFFFu);
    EXPECT_EQ(clients[2].m_clientId, 0x80000001u);
    // Client 5 has no blocks yet, so the state column is what is read.
    EXPECT_EQ(W(clients[0].m_subsystems.at(_bstr_t(L"bare"))->m_state), L"kept");
    EXPECT_TRUE(clients[0].m_subsystems.at(_bstr_t(L"bare"))->m_blocks1.empty());
    EXPECT_EQ(W(clients[1].m_subsystems.at(_bstr_t(L"fw"))->m_state), L"");
    auto const& av = clients[2].m_subsystems.at(_bstr_t(L"av"));
    EXPECT_EQ(av->m_typeId, 4);
    // The stored state was 'old'. The type 0 block replaces it even though its data is NULL,
    // leaving an empty state instead of falling back to the column.
    EXPECT_EQ(W(av->m_state), L""); // a type-0 block with NULL data
    // Four blocks were inserted, and only the lower-case marker one lands in a list. The block
    // 'noname' does have a name but a NULL type; it is left out without raising the unknown-type
    // error tested below.
    ASSERT_EQ(av->m_blocks1.size(), 1u);
    EXPECT_EQ(W(av->m_blocks1[0].first), L"#empty#"); // only the exact marker is read as empty
    EXPECT_TRUE(av->m_blocks2.empty());                // a block without a name is not one
    ASSERT_EQ(clients[2].m_policies.size(), 1u);
    EXPECT_EQ(W(clients[2].m_policies[0].second), L"high");

    // A block of a type the registry does not know fails the whole read.
    Sql("insert into subsystemblock (client_id, subsystem_name, block_name, block_type, block_data) values "
        "(5, 'bare', 'b', 3, 'd')");
    // Only client 5 has the bad block, yet the caller gets no partial list for the other two.
    // ADD_FAILURE catches the case where the read returns normally.
    try {
        Registry()->GetClients(L"1", L"1", true);
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        // The exception names the offending column as its argument and the function that read the
        // blocks as its source.
        EXPECT_EQ(ValueText(e, "TypeName"), L"ArgumentException");
        EXPECT_EQ(ValueText(e, "ArgumentName"), L"SUBSYSTEMBLOCK.BLOCK_TYPE");
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CClientBase::GetSubsystems");
    }
    // The sink lives for the whole test, so a count of one also covers the successful read above:
    // it must not have left a line with either prefix.
    EXPECT_EQ(sink->Containing(L"[Dorvel::CClientBase::GetSubsystems] ").size(), 1u);
    EXPECT_EQ(sink->Containing(L"[Dorvel::CClientBase::GetClients] ").size(), 1u);
    // Without the details the blocks do not matter, so the same data lists all three clients.
    EXPECT_EQ(Registry()->GetClients(L"1", L"1", false).size(), 3u);
}

// GetAllClients takes no class or type, so rows that differ in both, or have neither, must all
// come back.
TEST_F(ClientRegistryPgTest, EveryClientOfEveryKindIsListed)
{
    Sql("insert into client (clientid, clientclass, clienttype, msid, mname) values "
        "(-2147483647, 'Service', 'Vantorel', 'S-HIGH', 'h'), (5, 'Console', 'Vantorel', 'S-FIVE', null), "
        "(6, null, null, null, null)");
    std::vector<IClient::CClientInfo> clients = Registry()->GetAllClients();
    // Sorted here so that the test does not depend on the order of the list. The comparison is on
    // unsigned ids, which puts 0x80000001 after 5 and 6.
    std::sort(clients.begin(), clients.end(), [](auto const& a, auto const& b) { return a.m_clientId < b.m_clientId; });
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0].m_clientId, 5u);
    EXPECT_EQ(W(clients[0].m_clientClass) + L"|" + W(clients[0].m_clientType) + L"|" + W(clients[0].m_msid) + L"|" +
                  W(clients[0].m_mname),
              L"Console|Vantorel|S-FIVE|");
    // Client 6 has NULL in every column but its id; it is still listed, with empty texts.
    EXPECT_EQ(W(clients[1].m_clientClass) + W(clients[1].m_msid), L"");
    EXPECT_EQ(clients[2].m_clientId, 0x80000001u);
    EXPECT_EQ(W(clients[2].m_msid), L"S-HIGH");
    EXPECT_TRUE(clients[2].m_subsystems.empty());
}

// The steps build on each other: later expectations count on the rows that earlier calls wrote or
// removed, so calls cannot be reordered freely.
TEST_F(ClientRegistryPgTest, ChangesGoThroughTheProcedures)
{
    SmartPtr<IClient> registry = Registry();
    ULONG const id = registry->AddClient(L"3", L"4", L"s-1-5-21-ab", L"pc1", false);
    EXPECT_NE(id, 0u);
    // The id is cast to int because the column is signed. The msid was passed in lower case and is
    // stored in upper case.
    EXPECT_EQ(Sql("select msid from client where clientid = " + std::to_string(static_cast<int>(id))),
              "S-1-5-21-AB\n");
    // Lookup accepts the msid in the case the caller used, although the stored text differs.
    EXPECT_EQ(registry->GetClientId(L"3", L"4", L"s-1-5-21-ab"), id);
    // Adding a client whose class, type and msid are already registered returns the existing id
    // and makes no second row. The call with true as its last argument leaves the name "pc3",
    // which is checked below.
    EXPECT_EQ(registry->AddClient(L"3", L"4", L"S-1-5-21-AB", L"pc2", false), id);
    EXPECT_EQ(registry->AddClient(L"3", L"4", L"S-1-5-21-AB", L"pc3", true), id);
    registry->UpdateVersion(L"3", L"4", L"s-1-5-21-ab", L"2.1");
    registry->UpdateLastActivity(L"3", L"4", L"s-1-5-21-ab", _time_t(1700000000LL));
    registry->UpdatePatchInfo(L"3", L"4", L"s-1-5-21-ab", L"");
    registry->UpdatePolicy(id, L"fw", L"<policy/>");
    // Two updates of the same policy type must leave one row holding the later data, "second".
    registry->UpdatePolicy(id, L"av", L"");
    registry->UpdatePolicy(id, L"av", L"second");
    registry->UpdateSubsystem(id, L"av", L"1.0", L"running");
    registry->UpdateVtSubsystem(id, L"vt", L"vt state");
    // An empty block name is stored as '#EMPTY#'. The name "sig" is used for both block types on
    // purpose: they are two separate rows, not one overwriting the other.
    registry->UpdateSubsystemBlock1(id, L"av", L"", L"unnamed");
    registry->UpdateSubsystemBlock2(id, L"av", L"sig", L"base 7");
    registry->UpdateSubsystemBlock1(id, L"av", L"sig", L"one");
    // 1700000000 seconds is 2023-11-14 22:13:20 UTC. The comparison patchinfo = '' prints t only
    // for a real empty string; a NULL would print nothing, so this tells apart what W cannot.
    EXPECT_EQ(Sql("select mname, version, lastactivity, patchinfo = '' from client"),
              "pc3|2.1|2023-11-14 22:13:20|t\n");
    EXPECT_EQ(Sql("select block_name, block_type from subsystemblock order by block_type, block_name"),
              "#EMPTY#|1\nsig|1\nsig|2\n");

    // Reads the same data back through the registry, so the stored marker must turn into an empty
    // name again on the way out.
    std::vector<IClient::CClientInfo> clients = registry->GetClients(L"3", L"4", true);
    ASSERT_EQ(clients.size(), 1u);
    IClient::CClientInfo const& c = clients[0];
    EXPECT_EQ(W(c.m_mname), L"pc3");
    EXPECT_EQ(static_cast<long long>(c.m_lastActivity), 1700000000LL);
    ASSERT_EQ(c.m_subsystems.size(), 2u);
    auto const& av = c.m_subsystems.at(_bstr_t(L"av"));
    EXPECT_EQ(W(av->m_version), L"1.0");
    EXPECT_EQ(W(av->m_state), L"running");
    EXPECT_EQ(W(c.m_subsystems.at(_bstr_t(L"vt"))->m_state), L"vt state");
    std::set<std::wstring> names;
    for (auto const& b : av->m_blocks1)
        names.insert(W(b.first) + L"=" + W(b.second));
    EXPECT_EQ(names, (std::set<std::wstring>{L"=unnamed", L"sig=one"}));
    std::map<std::wstring, std::wstring> policies;
    for (auto const& [type, data] : c.m_policies)
        policies[W(type)] = W(data);
    EXPECT_EQ(policies, (std::map<std::wstring, std::wstring>{{L"av", L"second"}, {L"fw", L"<policy/>"}}));

    // The empty name the caller deletes is the block stored under the marker.
    registry->DeleteSubsystemBlock1(id, L"av", L"");
    // Removes only the type 2 "sig"; the type 1 block of the same name stays, as the next query
    // shows.
    registry->DeleteSubsystemBlock2(id, L"av", L"sig");
    EXPECT_EQ(Sql("select block_name, block_type from subsystemblock"), "sig|1\n");
    registry->DeletePolicy(id, L"fw");
    EXPECT_EQ(Sql("select policy_type from policy"), "av\n");
    registry->DeleteAllPolicies(id);
    // Removes vt alone. Subsystem av must survive with its remaining block, so that the call after
    // it has something to clear.
    registry->DeleteSubsystem(id, L"vt");
    EXPECT_EQ(Sql("select count(*) from policy; select name from subsystem"), "0\nav\n");
    // The block rows have to go together with their subsystems; the block of av was still there
    // before this call.
    registry->DeleteAllSubsystems(id);
    EXPECT_EQ(Sql("select count(*) from subsystem; select count(*) from subsystemblock"), "0\n0\n");

    // An id with the top bit set reaches its client.
    Sql("insert into client (clientid, clientclass, clienttype, msid) values (-2147483647, 3, 4, 'S-HIGH')");
    // The stored -2147483647 comes back as 0x80000001, and passing that value in must address the
    // same row. The policy table was emptied above, so the single client_id printed next can only
    // come from this update.
    EXPECT_EQ(registry->GetClientId(L"3", L"4", L"s-high"), 0x80000001u);
    registry->UpdatePolicy(0x80000001u, L"p", L"d");
    EXPECT_EQ(Sql("select client_id from policy"), "-2147483647\n");

    registry->DeleteClient(L"3", L"4", L"s-1-5-21-ab");
    // A client that is not registered raises an exception instead of giving an id of 0. The
    // argument name joins class, type and msid with dashes, keeping the msid in the caller's lower
    // case.
    try {
        registry->GetClientId(L"3", L"4", L"s-1-5-21-ab");
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        EXPECT_EQ(ValueText(e, "TypeName"), L"ArgumentException");
        EXPECT_EQ(ValueText(e, "ArgumentName"), L"3-4-s-1-5-21-ab");
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CClientBase::GetClientId");
    }
}

// A client registered while the list is read: its subsystem and policy
// rows come with the later selects, and are skipped. The client table is
// put behind a view whose first read registers the newcomer, seen only by
// the statements after it.
TEST_F(ClientRegistryPgTest, RowsOfAClientAddedBetweenTheSelectsAreSkipped)
{
    // The function arm() empties the table armed on its first call, so the newcomer is inserted
    // once however many rows the view tests. The select in progress keeps its own snapshot and
    // returns client 1 only, while the statements after it see the 'late' rows of client 2.
    Sql("insert into client (clientid, clientclass, clienttype, msid, mname) values (1, 6, 6, 'S-1', 'a');"
        "insert into subsystem (client_id, name) values (1, 'av');"
        "alter table client rename to client_t;"
        "create table armed (x integer); insert into armed values (1);"
        "create function arm() returns boolean language plpgsql volatile as $$ begin "
        "  if exists (select 1 from armed) then delete from armed;"
        "    insert into client_t (clientid, clientclass, clienttype, msid, mname) values (2, 6, 6, 'S-2', 'b');"
        "    insert into subsystem (client_id, name) values (2, 'late');"
        "    insert into policy (client_id, policy_type, policy_data) values (2, 'late', 'd');"
        "  end if; return true; end $$;"
        "create view client as select * from client_t where arm();"
        // The stores' own login (over an installed schema) reads what the test made.
        "grant all on armed, client to public;");
    std::vector<IClient::CClientInfo> const clients = Registry()->GetClients(L"6", L"6", true);
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].m_clientId, 1u);
    // Client 1 keeps just its own 'av', and the late policy is not attached to it either.
    EXPECT_EQ(clients[0].m_subsystems.size(), 1u);
    EXPECT_TRUE(clients[0].m_policies.empty());
    // A second read starts with armed empty and both clients in place, so the newcomer now takes
    // part normally.
    EXPECT_EQ(Registry()->GetClients(L"6", L"6", true).size(), 2u) << "the newcomer is there now";
}

// Rows are counted apart from the map because the map would hide a passport listed twice under one
// id.
struct Listed {
    std::map<std::wstring, ISWPassport::CPassport> byId;
    std::size_t rows = 0;
};

// Drains the whole enumerator: MoveNext has to come before each GetCurrent, and once it has
// returned false it must go on returning false. Without a request the list is not narrowed.
Listed List(SmartPtr<ISWPassport> const& store, SmartPtr<Dorvel::TRequest> request = {})
{
    Listed out;
    SmartPtr<qe::IEnumerator<ISWPassport::CPassport>> list = store->GetPassportList(std::move(request));
    while (list->MoveNext()) {
        ISWPassport::CPassport const p = list->GetCurrent();
        ++out.rows;
        out.byId[p.PassportId] = p;
    }
    EXPECT_FALSE(list->MoveNext());
    return out;
}

// Each passport gets its own second, k * 10 + n after the start of 2021, so dates are distinct
// within a client and point back to k and n. Passport p7-2 is dated 72 seconds in, which is
// 1609459272. The signature insert picks its rows by the "-1" ending and an even client id, 500 in
// all.
TEST_F(ClientRegistryPgTest, PassportsOfAThousandClientsListWithTheirStatuses)
{
    // Three passports a client; the third is current (its id upper-cased in
    // the client row for odd k), the first is signed for even k.
    Sql("insert into client (clientid, clientclass, clienttype, msid, cur_passport) "
        "select k, 9, 1, 'S-' || k, case when k % 2 = 1 then 'P' || k || '-3' else 'p' || k || '-3' end "
        "from generate_series(1, 1000) k;"
        "insert into swpassport (client_id, swp_date, swp_uid, date_created, swp_file) "
        "select k, timestamp '2021-01-01' + (k * 10 + n) * interval '1 second', 'p' || k || '-' || n, "
        "timestamp '2021-01-01' + (k * 10 + n) * interval '1 second', case when n < 3 then 'file' || n end "
        "from generate_series(1, 1000) k, generate_series(1, 3) n;"
        "insert into swpassport (client_id, swp_date, swp_uid) values (1, '2030-01-01', null), "
        "(1, '2030-01-02', '');"
        "insert into swpsignature (client_id, swp_date, user_sid, user_name, user_acc_name, sig_date, sig_file) "
        "select client_id, swp_date, 'S-U', 'user', 'DOM\\user', '2022-01-01', 'sig' from swpassport "
        "where client_id % 2 = 0 and swp_uid like '%-1';");
    SmartPtr<ISWPassport> store = Passports();
    Listed const all = List(store);
    // The table holds 3002 rows; the two with a NULL or empty swp_uid must not be listed.
    ASSERT_EQ(all.rows, 3000u);
    for (int k = 1; k <= 1000; ++k) {
        for (int n = 1; n <= 3; ++n) {
            std::wstring const id = L"p" + std::to_wstring(k) + L"-" + std::to_wstring(n);
            SCOPED_TRACE(id);
            ISWPassport::CPassport const& p = all.byId.at(id);
            bool const signedOne = k % 2 == 0 && n == 1;
            // Status 1 is the current passport, 3 a signed one and 2 neither. For client 8, p8-3
            // gives 1, p8-1 gives 3 and p8-2 gives 2. For client 7 the row names 'P7-3', so
            // matching the current passport has to ignore letter case.
            EXPECT_EQ(p.Status, n == 3 ? 1 : signedOne ? 3 : 2);
            EXPECT_EQ(p.ClientId, L"S-" + std::to_wstring(k));
            EXPECT_EQ(p.ClientClass, L"9");
            EXPECT_EQ(p.ClientType, L"1");
            EXPECT_EQ(static_cast<long long>(p.PassportDate), 1609459200LL + k * 10 + n);
            EXPECT_EQ(p.PassportFile, n < 3 ? L"file" + std::to_wstring(n) : L"");
            // An unsigned passport still has a signature part, with empty texts and a date of 0.
            // 1640995200 is 2022-01-01 UTC.
            EXPECT_EQ(p.Signature.UserSid, signedOne ? L"S-U" : L"");
            EXPECT_EQ(p.Signature.UserAccountName, signedOne ? L"DOM\\user" : L"");
            EXPECT_EQ(static_cast<long long>(p.Signature.SignDate), signedOne ? 1640995200LL : 0LL);
        }
    }

    // A rule on the passport id is bound, a hostile one included.
    std::wstring const hostile = L"p1-1' or '1'='1";
    Listed const one = List(store, Request({StringRule(L"pid", {L"p7-2"}, 0, 0)}));
    EXPECT_EQ(one.rows, 1u);
    EXPECT_EQ(List(store, Request({StringRule(L"PassportId", {hostile}, 0, 0)})).rows, 0u);
    // This rule filters on the signer's sid, so it finds the one signed passport of each even
    // client.
    EXPECT_EQ(List(store, Request({StringRule(L"uid", {L"S-U"}, 0, 0)})).rows, 500u);
    // A name in another letter case, or one the map lacks, adds nothing.
    EXPECT_EQ(List(store, Request({StringRule(L"passportid", {L"p7-2"}, 0, 0)}, false, 3)).rows, 3000u);
    for (std::wstring const& line : sink->Containing(L"[Dorvel::CSWPassportBase::GetPassportList] "))
        EXPECT_EQ(line.find(L"p7-2"), std::wstring::npos) << "a value in the text";

    SmartPtr<qe::IEnumerator<ISWPassport::CPassport>> list = store->GetPassportList({});
    // The enumerator starts before the first row, so asking for the current one without MoveNext
    // throws.
    EXPECT_THROW(list->GetCurrent(), qe::Guard::CArgumentOutOfRangeException);
    ASSERT_TRUE(list->MoveNext());
    ISWPassport::CPassport const a = list->GetCurrent();
    // GetCurrent does not advance: a second call gives the same passport.
    EXPECT_EQ(list->GetCurrent().PassportId, a.PassportId);
    // The list is let go with most of its rows unread, before the store is used again.
    list.Release();

    // The signatures must go along with the passports, and the deletion leaves exactly one line in
    // the sink.
    store->DeleteAllPassports();
    EXPECT_EQ(List(store).rows, 0u);
    EXPECT_EQ(Sql("select count(*) from swpassport; select count(*) from swpsignature"), "0\n0\n");
    EXPECT_EQ(sink->Containing(L"Delete ALL passports").size(), 1u);
}

TEST_F(ClientRegistryPgTest, PassportsAddedReplacedSignedAndDeleted)
{
    Sql("insert into client (clientid, clientclass, clienttype, msid) values (-2147483647, 1, 1, 'S-1')");
    SmartPtr<ISWPassport> store = Passports();
    // The id is passed as a variable because AddPassport can write to it; a plain add leaves it as
    // it was.
    std::wstring first = L"{A}";
    EXPECT_EQ(store->AddPassport(0x80000001u, _time_t(1000LL), first, L"one"), 1);
    EXPECT_EQ(first, L"{A}");
    std::wstring second = L"{B}";
    EXPECT_EQ(store->AddPassport(0x80000001u, _time_t(2000LL), second, L"two"), 1);
    std::wstring replacing = L"{C}";
    // Client and date together identify a passport. The date 1000 is already taken by {A}, so {C}
    // replaces it: the result is 4 instead of 1, and the variable now holds the replaced id.
    EXPECT_EQ(store->AddPassport(0x80000001u, _time_t(1000LL), replacing, L"three"), 4);
    EXPECT_EQ(replacing, L"{A}");
    // The sink shows the client id in its signed form, -2147483647, although the caller passed
    // 0x80000001.
    EXPECT_EQ(sink->Containing(L"Add passport [{C}] for client [-2147483647] with result: 4").size(), 1u);
    EXPECT_EQ(sink->Containing(L"Replace passport [{C}] for client [-2147483647]. Old value: {A}").size(), 1u);
    std::wstring absent = L"{X}";
    // No client 77 exists: the result is 2, the id is left alone, and no third passport shows up
    // in the list below.
    EXPECT_EQ(store->AddPassport(77u, _time_t(1000LL), absent, L""), 2);
    EXPECT_EQ(absent, L"{X}");

    EXPECT_EQ(store->Sign(L"{B}", L"S-U", L"user", L"DOM\\user", _time_t(3000LL), L"sigfile"), 1);
    // Signing an id that is not there returns 0 and does not throw.
    EXPECT_EQ(store->Sign(L"{nope}", L"S-U", L"user", L"DOM\\user", _time_t(3000LL), L""), 0);
    Listed listed = List(store);
    ASSERT_EQ(listed.rows, 2u);
    // The client row was inserted without a current passport, so status 1 comes from the calls
    // above. {C} was the last one accepted, though its date is earlier than that of {B}.
    EXPECT_EQ(listed.byId.at(L"{C}").Status, 1);
    EXPECT_EQ(listed.byId.at(L"{C}").PassportFile, L"three");
    EXPECT_EQ(listed.byId.at(L"{B}").Status, 3);
    EXPECT_EQ(listed.byId.at(L"{B}").Signature.SignFile, L"sigfile");
    // This is the date given to Sign, not the passport's own date of 2000.
    EXPECT_EQ(static_cast<long long>(listed.byId.at(L"{B}").Signature.SignDate), 3000LL);

    store->DeletePassport(L"{C}");
    listed = List(store);
    ASSERT_EQ(listed.rows, 1u);
    EXPECT_EQ(listed.byId.count(L"{B}"), 1u);
}

} // namespace
