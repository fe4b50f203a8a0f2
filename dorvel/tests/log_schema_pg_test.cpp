// The log schema on the cluster: the parameters documents the views hand out
// (escaping, order, the empty form) and the identity the sequences read.

#include <gtest/gtest.h>

#include <string>

#include "log_schema.h"

namespace {

class LogSchemaTest : public testing::Test {
protected:
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = testsupport::PgCluster::Get().Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    dorvel_test::LogSchemaDatabase m_db;
};

TEST_F(LogSchemaTest, ParametersDocumentsAreOrderedEscapedAndEmptyWhenNone)
{
    Sql("insert into eventlogrec (eventlogrecid, clientid, eventlogtype) values (1, 7, 1), (2, 7, 1)");
    Sql("call pi_replacementstring(1, 2, null, 'a\"b<c&d>''e')");
    Sql("call pi_replacementstring(1, 1, 'path', E'x\\ty')");
    EXPECT_EQ(Sql("select dbo.get_ps(1)"),
              "<ps><p o=\"1\" t=\"path\" v=\"x&#9;y\"/><p o=\"2\" t=\"\" v=\"a&quot;b&lt;c&amp;d&gt;&apos;e\"/></ps>");
    EXPECT_EQ(Sql("select get_ps(2)"), "<ps/>");
    EXPECT_EQ(Sql("select get_uaps(5)"), "<ps/>");
    // The views' log type and the record's parameters go with the record.
    EXPECT_EQ(Sql("select logtype from serviceeventlogs where eventlogrecid = 1"), "1");
    Sql("delete from eventlogrec where eventlogrecid = 1");
    EXPECT_EQ(Sql("select count(*) from replacementstring"), "0");
}

TEST_F(LogSchemaTest, UaLogViewCarriesTheConfirmation)
{
    Sql("insert into uaconfirmation (uaconfirmationid, time, confirmationusername, note) "
        "values (3, '2026-01-02 03:04:05', 'admin', 'seen')");
    Sql("insert into ua (uaid, clientid, eventlogtype, uaconfirmationid) values (1, 7, 2, 3), (2, 7, 2, null)");
    EXPECT_EQ(Sql("select uaid, logtype, time, confirmationusername, note from serviceualog order by uaid"),
              "1|2|2026-01-02 03:04:05|admin|seen\n2|2|||");
}

} // namespace
