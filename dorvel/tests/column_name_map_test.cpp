// The name maps the request translation reads: names compare exactly, the
// last assignment of a name wins, an absent name has no column, and a
// server type's refinement changes only what it assigns.

#include <gtest/gtest.h>

#include <string>

#include "column_name_maps.h"

namespace {

using Dorvel::sql_genarate_helper::CColumnNameMapCore;

// Checks the core name map and the event-log and alert-log maps by looking names up and comparing
// column texts. Lookups go through this helper, which turns the null pointer of an absent name
// into "<null>", since a std::wstring cannot be built from null. Absent names thus compare like
// any other result, also between two maps.
std::wstring Column(CColumnNameMapCore const& map, std::wstring const& name)
{
    wchar_t const* const text = map.GetColumnName(name);
    return text ? text : L"<null>";
}

TEST(ColumnNameMap, ExactNamesLastAssignmentWinsAbsentIsNull)
{
    // Set takes a long name, a short name and the column. An empty short name registers nothing,
    // so looking up "" finds no column.
    CColumnNameMapCore map;
    map.Set(L"ClientId", L"", L"clientid");
    map.Set(L"Note", L"n", L"first");
    map.Set(L"Note", L"n", L"UACONFIRMATIONID is not null");
    map.Set(L"Same", L"", L"x");
    map.Set(L"Same", L"", L"x");
    struct Case {
        wchar_t const* name;
        wchar_t const* column;
    } const cases[] = {
        {L"ClientId", L"clientid"}, {L"clientid", L"<null>"}, {L"ClientID", L"<null>"}, {L" ClientId", L"<null>"},
        {L"", L"<null>"},           {L"Note", L"UACONFIRMATIONID is not null"},  {L"n", L"UACONFIRMATIONID is not null"},
        {L"Same", L"x"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Column(map, c.name), c.column) << std::wstring(c.name).size();
    // ClientId, Note, n and Same: both names of a pair count, repeated assignments do not.
    EXPECT_EQ(map.Size(), 4u);
}

// Each case pairs the maps of both dialects built with the same flag. With the flag true Oracle's
// parameters column is "dummy", while SQL Server keeps its function call.
TEST(ColumnNameMap, TheSqlServerRefinementChangesOnlyTheParameters)
{
    struct Case {
        CColumnNameMapCore mssql, oracle;
        wchar_t const* mssqlParameters;
        wchar_t const* oracleParameters;
    } const cases[] = {
        {Dorvel::EventLogColumnMap(Dorvel::EServerDialect::MSSQL, false),
         Dorvel::EventLogColumnMap(Dorvel::EServerDialect::Oracle, false), L"dbo.get_ps(eventlogrecid)",
         L"get_ps(eventlogrecid)"},
        {Dorvel::EventLogColumnMap(Dorvel::EServerDialect::MSSQL, true),
         Dorvel::EventLogColumnMap(Dorvel::EServerDialect::Oracle, true), L"dbo.get_ps(eventlogrecid)", L"dummy"},
        {Dorvel::UaLogColumnMap(Dorvel::EServerDialect::MSSQL, false),
         Dorvel::UaLogColumnMap(Dorvel::EServerDialect::Oracle, false), L"dbo.get_uaps(uaid)", L"get_uaps(uaid)"},
        {Dorvel::UaLogColumnMap(Dorvel::EServerDialect::MSSQL, true),
         Dorvel::UaLogColumnMap(Dorvel::EServerDialect::Oracle, true), L"dbo.get_uaps(uaid)", L"dummy"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mssqlParameters);
        // The long and the short name must both have received the refinement.
        for (wchar_t const* name : {L"Parameters", L"ps"}) {
            EXPECT_EQ(Column(c.mssql, name), c.mssqlParameters);
            EXPECT_EQ(Column(c.oracle, name), c.oracleParameters);
        }
        EXPECT_EQ(c.mssql.Size(), c.oracle.Size());
        // Names missing from both maps compare equal as "<null>", so LastRecordProperty can stay
        // in the list for every case.
        for (wchar_t const* name : {L"eln", L"EventLogName", L"tl", L"AgentName", L"tg", L"LastRecordProperty"})
            EXPECT_EQ(Column(c.mssql, name), Column(c.oracle, name)) << name;
    }
    EXPECT_EQ(Column(cases[0].mssql, L"eln"), L"logname");
    EXPECT_EQ(Column(cases[0].mssql, L"tl"), L"threatlevel");
    EXPECT_EQ(Column(cases[0].mssql, L"AgentName"), L"N'Vantorel'");
    EXPECT_EQ(cases[0].mssql.Size(), 45u);
    // One name fewer than with the flag false; LastRecordProperty is among the names this map
    // lacks.
    EXPECT_EQ(cases[1].mssql.Size(), 44u);
    EXPECT_EQ(Column(cases[1].mssql, L"LastRecordProperty"), L"<null>");
}

} // namespace
