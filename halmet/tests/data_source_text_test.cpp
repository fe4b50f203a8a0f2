/*
 * Checks how a server name text is split into host, port and instance, which texts yield an empty
 * optional instead, and which database a catalog name opens.
 */
#include <gtest/gtest.h>

#include "pg_data_source.h"

namespace {

TEST(DataSourceText, FormsOfTheServerNameBecomeHostAndPort)
{
    struct Case {
        // Blanks around the parts and a tcp: prefix are dropped, and (local) in either case or a
        // dot leaves the host empty. A text that starts with a slash is taken whole, so
        // /tmp/with,comma\and keeps its comma and backslash in the host.
        wchar_t const* text;
        char const* host;
        char const* port;
        char const* instance;
    } const cases[] = {
        {L"db1", "db1", "", ""},
        {L"db1.example.org", "db1.example.org", "", ""},
        {L"db1\\SQLEXPRESS", "db1", "", "SQLEXPRESS"},
        {L"db1,1433", "db1", "1433", ""},
        {L" db1 , 5433 ", "db1", "5433", ""},
        {L"db1\\INST,5433", "db1", "5433", "INST"},
        {L"tcp:db1,5433", "db1", "5433", ""},
        {L"10.0.0.7", "10.0.0.7", "", ""},
        {L"(local)", "", "", ""},
        {L"(LOCAL)\\SQLEXPRESS", "", "", "SQLEXPRESS"},
        {L".", "", "", ""},
        {L".\\SQLEXPRESS", "", "", "SQLEXPRESS"},
        {L".,5444", "", "5444", ""},
        {L"", "", "", ""},
        {L"/tmp/vpg.abc123", "/tmp/vpg.abc123", "", ""},
        {L"/tmp/with,comma\\and", "/tmp/with,comma\\and", "", ""},
        {L"h\u00f6st", "h\xc3\xb6st", "", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "text #" << (&c - cases));
        auto const address = oledb::ParseDataSource(c.text);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
        EXPECT_EQ(address->instance, c.instance);
    }
}

TEST(DataSourceText, TextsNoFormFitsAreRefused)
{
    // Ports 0 and 65536 lie just outside the accepted numbers, and a blank inside a name is
    // refused though blanks around it are dropped.
    for (wchar_t const* text : {L",1433", L"db1,", L"db1,0", L"db1,65536", L"db1,14x3", L"db1,1,2", L"\\INST",
                                L"db1\\", L"db1\\a\\b", L"db1\nother", L"db 1", L"db1/x", L"db1,123456"})
        EXPECT_FALSE(oledb::ParseDataSource(text).has_value()) << testing::PrintToString(std::wstring(text));
}

TEST(DataSourceText, AnEmptyCatalogOpensTheMaintenanceDatabase)
{
    EXPECT_EQ(oledb::DatabaseForCatalog(L""), "postgres");
    EXPECT_EQ(oledb::DatabaseForCatalog(L"Velix"), "Velix");
}

} // namespace
