// The client registry's Oracle texts over the recording provider: every
// statement byte for byte with the values it sends and the kinds and
// directions of its bindings, and what its catch sites make of failures.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sw_passport.h"
#include "request_test_support.h"
#include "dbc/exceptions.h"
#include "dorvel/object_creator.h"
#include "log_test_support.h"
#include "qe/guard.h"

namespace {

using namespace dorvel_test;

// Drives the client registry and the passport store through a provider that records instead of
// executing, then compares the recorded lines with literal expectations. The fixture holds one
// connection whose trace goes to a sink, and the tests get the registry from that connection's
// object creator or build the passport store on it. tarvish::LogOf picks log lines by prefix, so
// tarvish::Reset comes before the calls whose lines are compared. Whole vectors are compared where
// order matters, so an extra, missing or moved statement fails. Failures are armed with
// tarvish::FailNext and judged by exception type, recorded source function and trace.
class ClientRegistryTest : public testing::Test {
protected:
    // Must stay above held: members are initialised in declaration order, and held takes this
    // pointer in its initialiser.
    SmartPtr<TraceSink> sink{new TraceSink};
    HeldConnection held{sink};
};

// The execute line and the parameter bindings of each operation.
struct ClientCallCase {
    // Goes into SCOPED_TRACE, so a mismatch inside the loop names its operation.
    char const* name;
    // A plain function pointer, so only lambdas without captures fit. Each case therefore carries
    // its arguments as literals, and a returned value is checked inside the lambda.
    void (*call)(Dorvel::IClient&);
    // The log line without its "execute 1: " prefix: the statement text, then the values in
    // parentheses in binding order.
    std::wstring executed;
    std::vector<std::wstring> binds; // "<field type><form> <direction>"
};

// kText alone has form 1. It is expected for the last argument of UpdatePolicy, UpdatePatchInfo,
// UpdateVtSubsystem and both block updates, while other strings go as kStr.
std::wstring const kStr = L"7<0> 1", kId = L"11<0> 1", kInt = L"1<0> 1", kText = L"3<1> 1", kTime = L"2<0> 1";

// The recording provider yields no rows and leaves outputs at 0. That is why AddClient is expected
// to return 0, GetClients an empty list, and GetClientId to throw an argument exception.
TEST_F(ClientRegistryTest, EveryOperationSendsItsOracleTextAndBindings)
{
    using R = Dorvel::IClient&;
    // Paired block operations share one procedure and differ in the bound number, 1 or 2. The two
    // directions treat an empty block name differently: deleting sends '' while updating sends
    // '#EMPTY#'. A name that merely starts with the marker, '#EMPTY#x', must pass unchanged.
    // Client ids are unsigned, so 0xFFFFFFFF has to appear as 4294967295 and not as -1.
    ClientCallCase const cases[] = {
        {"AddClient", [](R r) { EXPECT_EQ(r.AddClient(L"3", L"4", L"s-1", L"", true), 0u); },
         L"begin pi_client(:1, :2, :3, :4, :5, :6); end; (0, '3', '4', 's-1', '', 1)",
         {L"1<0> 3", kStr, kStr, kStr, kStr, L"5<0> 1"}},
        {"DeleteClient", [](R r) { r.DeleteClient(L"3", L"4", L"s-1"); },
         L"begin pd_client(:1, :2, :3); end; ('3', '4', 's-1')", {kStr, kStr, kStr}},
        {"UpdateVersion", [](R r) { r.UpdateVersion(L"3", L"4", L"s-1", L"1.2"); },
         L"begin pu_clientversion(:1, :2, :3, :4); end; ('3', '4', 's-1', '1.2')", {kStr, kStr, kStr, kStr}},
        {"UpdateLastActivity", [](R r) { r.UpdateLastActivity(L"3", L"4", L"s-1", _time_t(99LL)); },
         L"begin pu_clientactivity(:1, :2, :3, :4); end; ('3', '4', 's-1', time 99)", {kStr, kStr, kStr, kTime}},
        {"UpdatePolicy", [](R r) { r.UpdatePolicy(0xFFFFFFFFu, L"fw", L""); },
         L"begin pi_clientpolicy( :1, :2, :3 ); end; (4294967295, 'fw', '')", {kId, kStr, kText}},
        {"DeletePolicy", [](R r) { r.DeletePolicy(7, L"fw"); },
         L"begin pd_clientpolicy( :1, :2 ); end; (7, 'fw')", {kId, kStr}},
        {"DeleteAllPolicies", [](R r) { r.DeleteAllPolicies(7); },
         L"begin pd_all_clientpolicies( :1 ); end; (7)", {kId}},
        {"UpdatePatchInfo", [](R r) { r.UpdatePatchInfo(L"3", L"4", L"s-1", L""); },
         L"begin pu_clientpatchinfo(:1, :2, :3, :4); end; ('3', '4', 's-1', '')", {kStr, kStr, kStr, kText}},
        {"DeleteAllSubsystems", [](R r) { r.DeleteAllSubsystems(7); },
         L"begin pd_all_subsystems(:1); end; (7)", {kId}},
        {"DeleteSubsystem", [](R r) { r.DeleteSubsystem(7, L"av"); },
         L"begin pd_subsystem(:1, :2); end; (7, 'av')", {kId, kStr}},
        {"DeleteSubsystemBlock1", [](R r) { r.DeleteSubsystemBlock1(7, L"av", L"b"); },
         L"begin pd_subsystem_block(:1, :2, :3, :4); end; (7, 'av', 'b', 1)", {kId, kStr, kStr, kInt}},
        // An empty name goes as it is; the procedure knows the marker.
        {"DeleteSubsystemBlock2", [](R r) { r.DeleteSubsystemBlock2(7, L"av", L""); },
         L"begin pd_subsystem_block(:1, :2, :3, :4); end; (7, 'av', '', 2)", {kId, kStr, kStr, kInt}},
        {"UpdateSubsystem", [](R r) { r.UpdateSubsystem(7, L"av", L"1.0", L"on"); },
         L"begin pi_subsystem(:1, :2, :3, :4); end; (7, 'av', '1.0', 'on')", {kId, kStr, kStr, kStr}},
        {"UpdateVtSubsystem", [](R r) { r.UpdateVtSubsystem(7, L"vt", L"state"); },
         L"begin pi_vt_subsystem(:1, :2, :3); end; (7, 'vt', 'state')", {kId, kStr, kText}},
        {"UpdateSubsystemBlock1", [](R r) { r.UpdateSubsystemBlock1(7, L"av", L"", L"d"); },
         L"begin pi_subsystem_block(:1, :2, :3, :4, :5); end; (7, 'av', '#EMPTY#', 1, 'd')",
         {kId, kStr, kStr, kInt, kText}},
        {"UpdateSubsystemBlock2", [](R r) { r.UpdateSubsystemBlock2(7, L"av", L"#EMPTY#x", L""); },
         L"begin pi_subsystem_block(:1, :2, :3, :4, :5); end; (7, 'av', '#EMPTY#x', 2, '')",
         {kId, kStr, kStr, kInt, kText}},
        {"GetClientId", [](R r) { EXPECT_THROW(r.GetClientId(L"3", L"4", L"s-1"), qe::Guard::CArgumentException); },
         L"select clientid from client where clientclass = :1 and clienttype = :2 and msid = upper(:3) ('3', '4', "
         L"'s-1')",
         {kStr, kStr, kStr}},
        {"GetClients", [](R r) { EXPECT_TRUE(r.GetClients(L"3", L"4", false).empty()); },
         L"select clientid, clientclass, clienttype, msid, mname, version, lastactivity, patchinfo from client where "
         L"clientclass = :1 and clienttype = :2 ('3', '4')",
         {kStr, kStr}},
    };
    // One registry object serves all cases, so the table also shows that no operation leaves state
    // behind that alters the next one's statement.
    SmartPtr<Dorvel::IClient> registry = held.Get()->GetDBObjectCreator()->GetClient();
    for (ClientCallCase const& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the lines of the case before; with them still in the log the one-element
        // comparison below would fail.
        tarvish::Reset();
        c.call(*registry);
        // Comparing with a one-element vector checks the text and also that the operation executed
        // exactly one statement.
        EXPECT_EQ(tarvish::LogOf(L"execute 1: "), std::vector<std::wstring>{L"execute 1: " + c.executed});
        std::vector<std::wstring> binds;
        // Order counts: DeletePolicy must log "bind 1: 11<0> 1" and then "bind 1: 7<0> 1", so
        // swapped parameters fail even when the text is right.
        for (std::wstring const& b : c.binds)
            binds.push_back(L"bind 1: " + b);
        EXPECT_EQ(tarvish::LogOf(L"bind 1: "), binds);
    }
}

// The true passed to GetClients asks for the detailed list, which needs two joined selects after
// the first one. The second half makes one operation fail three times and checks which failures
// are converted.
TEST_F(ClientRegistryTest, TheDetailedListRunsThreeSelectsAndFailuresFollowTheLostConnectionRule)
{
    SmartPtr<Dorvel::IClient> registry = held.Get()->GetDBObjectCreator()->GetClient();
    tarvish::Reset();
    EXPECT_TRUE(registry->GetClients(L"3", L"4", true).empty());
    // These lines hold the statement text without values, unlike the execute lines of the test
    // above.
    std::vector<std::wstring> const commands = tarvish::LogOf(L"command 1: ");
    // An assertion rather than an expectation, because the elements at 1 and 2 are read next and a
    // shorter vector would be indexed past its end.
    ASSERT_EQ(commands.size(), 3u);
    // The double spaces before from, left join and where belong to the expected text; tidying them
    // here breaks the comparison.
    EXPECT_EQ(commands[1],
              L"command 1: select ss.client_id, ss.name, ss.type_id, ss.version, ss.state, sb.block_name, "
              L"sb.block_type, sb.block_data  from client cl inner join subsystem ss on cl.clientid = ss.client_id  "
              L"left join subsystemblock sb on ss.client_id = sb.client_id and ss.name = sb.subsystem_name  where "
              L"clientclass = :1 and clienttype = :2");
    EXPECT_EQ(commands[2], L"command 1: select p.client_id, p.policy_type, p.policy_data  from client cl inner join "
                           L"policy p on cl.clientid = p.client_id  where clientclass = :1 and clienttype = :2");

    // The native code 3113 and its message are the same in all three cases, so dbError alone
    // decides the outcome: 3 and 0 become a lost connection, 9 passes through as the native
    // exception.
    struct Failure {
        int dbError;
        // Empty means that the native exception itself must arrive; otherwise it is the TypeName
        // value the converted exception carries.
        char const* typeName;
    } const failures[] = {{3, "DBConnectionLostException"}, {0, "DBConnectionLostException"}, {9, ""}};
    for (Failure const& f : failures) {
        SCOPED_TRACE(f.dbError);
        // Armed anew in each round, just before the call that is to fail.
        tarvish::FailNext(L"execute", {true, f.dbError, true, 3113, L"end of file on channel", L""});
        try {
            registry->UpdateSubsystemBlock2(1, L"s", L"b", L"d");
            ADD_FAILURE() << "no exception";
        } catch (dbc::CDbNativeException const&) {
            // Arriving here is right only for the case without a type name; for the other two this
            // comparison reports the missing conversion.
            EXPECT_STREQ(f.typeName, "");
        } catch (EGeneric const& e) {
            // The range constructor widens char by char, which is enough because the type names
            // are plain ASCII.
            EXPECT_EQ(ValueText(e, "TypeName"), std::wstring(f.typeName, f.typeName + std::strlen(f.typeName)));
            // The recorded source is the shared UpdateSubsystemBlock, not the
            // UpdateSubsystemBlock2 that was called.
            EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CClientBase::UpdateSubsystemBlock");
        }
    }
    // Three failures, three trace lines: the one passed on unconverted is traced as well.
    EXPECT_EQ(sink->Containing(L"[Dorvel::CClientBase::UpdateSubsystemBlock] ").size(), 3u);
}

// The passport store is SQL Server's alone; over the recording provider its
// texts and bindings show as they are sent.
TEST_F(ClientRegistryTest, PassportStatementsBindTheirValuesNeverBuildThemIn)
{
    Dorvel::CSWPassportBase store(held.Get(), held.Trace());
    tarvish::Reset();
    // Carries a quote and a second statement. Sent as a binding it shows up among the values after
    // the statement; built into the text it would change the statement itself. It is a variable
    // because AddPassport may write to it.
    std::wstring id = L"{A}'); drop table client; --";
    // The id has its top bit set, so signed and unsigned renderings differ: 0x80000001 is
    // 2147483649 in the binding and -2147483647 in the trace message checked below.
    EXPECT_EQ(store.AddPassport(0x80000001u, _time_t(5LL), id, L"f"), 0);
    EXPECT_EQ(id, L"{A}'); drop table client; --"); // result 0 leaves the id alone
    store.Sign(L"{A}", L"sid", L"n", L"acc", _time_t(6LL), L"sf");
    store.DeletePassport(L"{A}");
    store.DeleteAllPassports();
    std::wstring const hostile = L"x' or 1=1 --";
    SmartPtr<qe::IEnumerator<Dorvel::ISWPassport::CPassport>> list =
        store.GetPassportList(Request({StringRule(L"pid", {hostile}, 0, 0), StringRule(L"tg", {L"y"}, 0, 0)}, false, 5));
    EXPECT_FALSE(list->MoveNext());
    // Once MoveNext has returned false there is no current element, and asking for one throws
    // instead of returning an empty passport.
    EXPECT_THROW(list->GetCurrent(), qe::Guard::CArgumentOutOfRangeException);
    // The fixed part of the list's statement, with its run of 34 spaces; the filter's where clause
    // is appended after it.
    std::wstring const select =
        L"select c.CLIENTID, c.CLIENTCLASS, c.CLIENTTYPE, c.MSID, c.CUR_PASSPORT, p.SWP_DATE, p.SWP_UID, "
        L"p.DATE_CREATED, p.SWP_FILE, s.USER_SID, s.USER_NAME, s.USER_ACC_NAME, s.SIG_DATE, s.SIG_FILE" +
        std::wstring(34, L' ') +
        L"from   client c inner join swpassport p on c.CLIENTID = p.CLIENT_ID left join swpsignature s on "
        L"p.CLIENT_ID = s.CLIENT_ID and p.SWP_DATE = s.SWP_DATE ";
    // Five calls give five statements in call order. The leading 0 in the first two value lists is
    // the result parameter.
    EXPECT_EQ(tarvish::LogOf(L"execute 1: "),
              (std::vector<std::wstring>{
                  L"execute 1: { call pi_sw_passport( ?, ? , ? , ? , ? ) } (0, 2147483649, time 5, "
                  L"'{A}'); drop table client; --', 'f')",
                  L"execute 1: { call pi_swp_signature( ?, ?, ?, ?, ?, ?, ? ) } (0, '{A}', 'sid', 'n', 'acc', time 6, "
                  L"'sf')",
                  L"execute 1: { call pd_sw_passport( ? ) } ('{A}')",
                  L"execute 1: delete from swpassport ()",
                  // The unknown key adds nothing, the row limit is not the list's.
                  L"execute 1: " + select + L" where  p.SWP_UID =  ?  ('x' or 1=1 --')",
              }));
    // The bindings of all five statements in one run: 5 + 7 + 1 + 0 + 1 = 14. DeleteAllPassports
    // binds nothing, so the list's line directly follows the delete's. Direction 2 appears only on
    // the two result parameters, and 3 only on the passport id of the add.
    EXPECT_EQ(tarvish::LogOf(L"bind 1: "),
              (std::vector<std::wstring>{L"bind 1: 1<0> 2", L"bind 1: 11<0> 1", L"bind 1: 2<0> 1", L"bind 1: 7<0> 3",
                                         L"bind 1: 7<0> 1",                                          // add
                                         L"bind 1: 1<0> 2", L"bind 1: 7<0> 1", L"bind 1: 7<0> 1", L"bind 1: 7<0> 1",
                                         L"bind 1: 7<0> 1", L"bind 1: 2<0> 1", L"bind 1: 7<0> 1", // sign
                                         L"bind 1: 7<0> 1",                                          // delete
                                         L"bind 1: 7<0> 1"}));                                       // list
    EXPECT_EQ(sink->Containing(L"[Dorvel::CSWPassportBase::GetPassportList] " + select).size(), 1u);
    EXPECT_EQ(sink->Containing(L"Add passport [{A}'); drop table client; --] for client [-2147483647] with result: 0")
                  .size(),
              1u);
    // Goes with the result 0 above, for which the id stayed as it was.
    EXPECT_TRUE(sink->Containing(L"Replace passport").empty());

    tarvish::FailNext(L"execute", {true, 1, true, 3113, L"end of file on channel", L""});
    try {
        // The exception has to come out of this call, so the select runs here and not at the first
        // MoveNext.
        store.GetPassportList({});
        ADD_FAILURE() << "no exception";
    } catch (EGeneric const& e) {
        EXPECT_EQ(ValueText(e, "TypeName"), L"DBConnectionLostException");
        EXPECT_EQ(ValueText(e, "SourceFunction"), L"Dorvel::CSWPassportBase::GetPassportList");
    }
}

} // namespace
