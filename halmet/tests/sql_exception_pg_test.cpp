// The native exception over real failures: what the data layer reports from
// the test cluster arrives as the error classes the server's callers expect.

#include <gtest/gtest.h>

#include <string>

#include "oledb_consumer.h"
#include "sql_exception.h"

namespace {

using namespace halmet_test;

class SqlExceptionOnTheCluster : public LayerTest {};

TEST_F(SqlExceptionOnTheCluster, DuplicateKeyCarriesTheStatementAsWritten)
{
    Psql("create table t (id integer primary key, name text)");
    Ref<IDBInitialize> source;
    Ref<IOpenRowset> session;
    Open(source, session);
    // The layer runs this with $1 and $2; the exception keeps the caller's text.
    std::wstring const text = L"insert into t ( id, name ) values ( ?, ? )";
    Statement insert(session.p, text);
    ASSERT_EQ(insert.Execute({Param::I(7), Param::T(L"first")}), S_OK);
    HRESULT const hr = insert.Execute({Param::I(7), Param::T(L"second")});
    ASSERT_LT(hr, 0);
    CSqlException const e(hr, _bstr_t(text.c_str()));
    EXPECT_EQ(static_cast<ULONG>(e.get_value("ERROR")), 2627u);
    EXPECT_EQ(static_cast<int>(e.get_value("DbError")), 9);
    EXPECT_NE(e.get_value("Description").as_wstring().find(L"duplicate key"), std::wstring::npos)
        << e.get_value("Description").as_wstring();
    EXPECT_EQ(e.get_value("SQL").as_wstring(), text);
    EXPECT_EQ(static_cast<int>(e.get_value("HRESULT")), hr);
    EXPECT_EQ(e.get_value("Text").as_wstring(), _com_error(hr).ErrorMessage());
}

TEST_F(SqlExceptionOnTheCluster, RefusedLoginAndMissingServer)
{
    cluster.CreateLogin("velix_refused", "Right-pass'1");
    struct Case {
        char const* name;
        Props props;
        ULONG native;
        int error;
    };
    Case const cases[] = {
        {"wrong password", {Folder(), Db(), L"velix_refused", L"Wrong-pass'2"}, 18456, 2},
        {"no server in that folder", {L"/tmp/vpg.none", Db(), L"velix_refused", L"Right-pass'1"}, 17, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IDBInitialize> source;
        HRESULT const hr = OpenDataSource(c.props, source);
        ASSERT_LT(hr, 0);
        CSqlException const e(hr);
        EXPECT_EQ(static_cast<ULONG>(e.get_value("ERROR")), c.native);
        EXPECT_EQ(static_cast<int>(e.get_value("DbError")), c.error);
        // Neither password reaches any text of the exception.
        std::string const all = e.what();
        EXPECT_EQ(all.find("-pass'"), std::string::npos) << all;
    }
}

} // namespace
