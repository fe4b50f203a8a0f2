// The script tables and the update paths they give, without a server.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "qe/guard.h"
#include "tessick/schema.h"
#include "version_graph.h"

namespace {

using dbinstaller::CUpdateTable;

std::wstring Description(EGeneric const& e) { return e.get_value(qe::Guard::Param_Description).as_wstring(); }

// The scripts of a chain in the order an update runs them (descending order within a step).
std::vector<std::wstring> RunOrder(dbinstaller::ScriptChain chain)
{
    std::vector<std::wstring> files;
    for (auto& step : chain) {
        // The chain came by value, so sorting here leaves the caller's copy alone. Steps stay in
        // path order and only the scripts inside one step move: orders 1 and 2 come out as 2, 1.
        // Scripts of equal order keep the sequence they had.
        std::stable_sort(step.second.begin(), step.second.end(),
                         [](dbinstaller::ScriptInfo const& a, dbinstaller::ScriptInfo const& b) {
                             return a.order > b.order;
                         });
        for (auto const& script : step.second)
            files.push_back(script.fileName);
    }
    return files;
}

CUpdateTable MSSQL()
{
    dbinstaller::CInstallTable install;
    CUpdateTable update;
    dbinstaller::FillMSSQLTables(install, update);
    return update;
}

TEST(ScriptTables, SqlServerRowsAndTheChainsTheyGive)
{
    dbinstaller::CInstallTable install;
    CUpdateTable update;
    dbinstaller::FillMSSQLTables(install, update);
    EXPECT_EQ(install.GetScriptName(39), L"crebas_ms.sql");
    for (std::uint32_t v : {32u, 34u, 37u, 38u})
        EXPECT_EQ(install.GetScriptName(v), L"crebas_ms_" + std::to_wstring(v) + L".sql");
    // Together with the five names above, this count shuts out a row for any other version, so a
    // new install script has to be added here too.
    EXPECT_EQ(install.Rows().size(), 5u);
    try {
        // 33 lies between installable versions, but updates only pass through it. The lookup has
        // to throw rather than fall back to a neighbour such as 32 or 34.
        install.GetScriptName(33);
        ADD_FAILURE() << "no install script for 33";
    } catch (qe::Guard::CArgumentException const& e) {
        EXPECT_EQ(e.get_value(qe::Guard::Param_ArgumentName).as_wstring(), L"ScriptNotFound");
        EXPECT_NE(Description(e).find(L"33"), std::wstring::npos);
    }
    EXPECT_EQ(RunOrder(update.GetScriptChain(37, 39)),
              (std::vector<std::wstring>{L"update_ms_37_38.sql", L"update_ms_38_39.sql"}));
    std::vector<std::wstring> all = RunOrder(update.GetScriptChain(30, 39));
    // Has to be fatal, since the loop below indexes without a check: v = 30 reads all[0],
    // update_ms_30_31.sql, and v = 38 reads all[8], update_ms_38_39.sql.
    ASSERT_EQ(all.size(), 9u);
    for (std::uint32_t v = 30; v < 39; ++v)
        EXPECT_EQ(all[v - 30], L"update_ms_" + std::to_wstring(v) + L"_" + std::to_wstring(v + 1) + L".sql");
    auto const& step = update.Steps().at({37, 38});
    ASSERT_EQ(step.size(), 1u);
    EXPECT_EQ(step[0].description, L"Change GET_PS, GET_UAPS procedure: change id to BIGINT");
    EXPECT_FALSE(step[0].isDba);
    // Source equal to target gives an empty chain, not a failed path.
    EXPECT_TRUE(update.GetScriptChain(39, 39).empty());
}

// The Oracle schema installs at 32 only and updates from 29, 30 and 31 to it;
// the one step with two scripts runs the owner's script before the
// administrator's.
TEST(ScriptTables, OracleRowsAndTheChainsTheyGive)
{
    dbinstaller::CInstallTable install;
    CUpdateTable update;
    dbinstaller::FillOracleTables(install, update);
    ASSERT_EQ(install.Rows().size(), 1u);
    EXPECT_EQ(install.GetScriptName(32), L"crebas.sql");
    EXPECT_THROW(install.GetScriptName(39), qe::Guard::CArgumentException);

    // dba_prep_30.sql has order 1 and update_29_30.sql order 2, so the descending sort puts the
    // latter first; the other two steps hold one script each.
    EXPECT_EQ(RunOrder(update.GetScriptChain(29, 32)),
              (std::vector<std::wstring>{L"update_29_30.sql", L"dba_prep_30.sql", L"update_30_31.sql",
                                         L"update_31_32.sql"}));
    EXPECT_EQ(RunOrder(update.GetScriptChain(31, 32)), (std::vector<std::wstring>{L"update_31_32.sql"}));
    auto const& first = update.Steps().at({29, 30});
    ASSERT_EQ(first.size(), 2u);
    for (auto const& script : first) {
        bool const dba = script.fileName == L"dba_prep_30.sql";
        EXPECT_EQ(script.isDba, dba) << script.fileName.c_str();
        EXPECT_EQ(script.order, dba ? 1u : 2u) << script.fileName.c_str();
        EXPECT_EQ(script.description, dba ? L"Set VT7_SERVER_SCHEMA privileges"
                                          : L"Add 'GETXEUTILIZATION' function - calculate db utilization percentage");
    }
    EXPECT_EQ(update.Steps().size(), 3u);
    for (auto const& step : update.Steps()) {
        if (step.first.first != 29) {
            EXPECT_FALSE(step.second.at(0).isDba) << step.first.first;
        }
    }

    // No Oracle script leads to the SQL Server's version.
    try {
        // 29 is a known source here, so the search starts and fails on the path; in the SQL Server
        // table the same pair fails earlier, as an unknown source.
        update.GetScriptChain(29, 39);
        ADD_FAILURE() << "a chain to 39 was found";
    } catch (qe::Guard::CArgumentException const& e) {
        EXPECT_EQ(e.get_value(qe::Guard::Param_ArgumentName).as_wstring(), L"Graph Path");
        std::wstring const text = Description(e);
        std::size_t const target = text.find(L"39");
        EXPECT_NE(target, std::wstring::npos) << text.c_str();
        EXPECT_NE(text.find(L"29", target + 2), std::wstring::npos) << text.c_str();
    }
}

// Failures of the path search: kind, name and the numbers in the description.
TEST(ScriptTables, PathFailuresNameTheirVersions)
{
    // What each pair must raise. A source the table does not know (29, 0 and 25, as its first step
    // starts at 30) is an invalid operation and names the source alone. A known source with no way
    // to the target is an argument failure, and its numbers list the target first. An unknown
    // target such as 45 belongs to the second kind.
    struct Case {
        std::uint32_t from, to;
        wchar_t const* name;
        bool invalidOperation;
        std::vector<std::uint32_t> numbers;
    } const cases[] = {
        {29, 39, L"Graph Init Source", true, {29}},
        {0, 39, L"Graph Init Source", true, {0}},
        {25, 39, L"Graph Init Source", true, {25}},
        {39, 30, L"Graph Path", false, {30, 39}},  // downward
        {30, 45, L"Graph Path", false, {45, 30}},  // beyond the table
        {35, 32, L"Graph Path", false, {32, 35}},
    };
    CUpdateTable const table = MSSQL();
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        try {
            table.GetScriptChain(c.from, c.to);
            ADD_FAILURE() << "a chain was found";
        } catch (qe::Guard::CInvalidOperationException const& e) {
            // Both handlers check the flag, so an exception of the wrong kind fails the case even
            // when its numbers fit.
            EXPECT_TRUE(c.invalidOperation);
            EXPECT_EQ(e.get_value(qe::Guard::Param_InvalidOperationName).as_wstring(), c.name);
            for (std::uint32_t n : c.numbers)
                EXPECT_NE(Description(e).find(std::to_wstring(n)), std::wstring::npos) << n;
        } catch (qe::Guard::CArgumentException const& e) {
            EXPECT_FALSE(c.invalidOperation);
            EXPECT_EQ(e.get_value(qe::Guard::Param_ArgumentName).as_wstring(), c.name);
            std::wstring const text = Description(e);
            // Target first, then source.
            std::size_t const first = text.find(std::to_wstring(c.numbers[0]));
            // Starts after the first match, so the source counts only when it stands behind the
            // target: for 39 to 30 the text must hold 30 and then 39.
            std::size_t const second = text.find(std::to_wstring(c.numbers[1]), first + 1);
            EXPECT_NE(first, std::wstring::npos) << text.c_str();
            EXPECT_NE(second, std::wstring::npos) << text.c_str();
        }
    }
}

// Two scripts of one step run highest order first; a shortcut edge wins over
// the longer way; a cycle does not stop the search.
TEST(ScriptTables, OrderShortcutsAndCycles)
{
    CUpdateTable table;
    // Order 1 goes in before order 2, so the expected result cannot come from the order of
    // insertion.
    table.AddScript(29, 30, 1, L"dba_prep_30.sql", L"Set VT7_SERVER_SCHEMA privileges", true);
    table.AddScript(29, 30, 2, L"update_29_30.sql", L"GETXEUTILIZATION", false);
    table.AddScript(30, 31, 1, L"update_30_31.sql", L"Add Task context", false);
    table.AddScript(31, 32, 1, L"update_31_32.sql", L"threat level", false);
    EXPECT_EQ(RunOrder(table.GetScriptChain(29, 32)),
              (std::vector<std::wstring>{L"update_29_30.sql", L"dba_prep_30.sql", L"update_30_31.sql",
                                         L"update_31_32.sql"}));
    // Closes the ring 30, 31, 32, 30. Edges added after a chain was built count in the next one,
    // so the table must not hold on to paths it has found.
    table.AddScript(32, 30, 1, L"back.sql", L"", false);
    table.AddScript(30, 32, 1, L"short.sql", L"", false);
    EXPECT_EQ(RunOrder(table.GetScriptChain(30, 32)), (std::vector<std::wstring>{L"short.sql"}));
    // A way down is found when the edges give one: 32 to 31 goes by way of 30. The edges decide
    // the direction, not the size of the numbers.
    EXPECT_EQ(RunOrder(table.GetScriptChain(32, 31)), (std::vector<std::wstring>{L"back.sql", L"update_30_31.sql"}));
}

// A node 0 in the graph: an unreached target must not be taken as reached
// from source 0 through its default predecessor.
TEST(ScriptTables, AnUnreachedTargetIsNotReachedThroughVersionZero)
{
    // Two parts with no edge between them. Should predecessors start out as 0, walking back from 6
    // would land on the source at once and give the path 0, 6, though no such edge exists.
    dbinstaller::CVersionGraph graph;
    graph.AddEdge(0, 1);
    graph.AddEdge(5, 6);
    EXPECT_THROW(graph.BuildShortestPath(0, 6), qe::Guard::CArgumentException);
    EXPECT_EQ(graph.BuildShortestPath(0, 1), (std::list<std::uint32_t>{0, 1}));
}

// A backslash is added only when the folder does not already end in a slash of either kind. An
// empty folder gives the bare file name, without a separator that would point it at the root.
TEST(ScriptTables, CombinePath)
{
    struct Case {
        wchar_t const* folder;
        wchar_t const* expected;
    } const cases[] = {
        {L"D:\\Scripts", L"D:\\Scripts\\crebas.sql"},
        {L"D:\\Scripts\\", L"D:\\Scripts\\crebas.sql"},
        {L"D:/Scripts/", L"D:/Scripts/crebas.sql"},
        {L"", L"crebas.sql"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(dbinstaller::CombinePath(c.folder, L"crebas.sql"), c.expected);
}

} // namespace
