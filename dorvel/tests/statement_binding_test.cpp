// Translated requests and metadata statement pieces bound to commands: on
// Oracle through the recording provider (texts, markers, binding order, field
// kinds and values), on SQL Server through the real provider on the cluster
// (every field kind written by record parameters and read back by column
// holders).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "connection_mgr.h"
#include "dbc/dbc.h"
#include "dorvel/metadata_statements.h"
#include "dorvel/request_translation.h"
#include "log_record_helpers.h"
#include "qe/secure_buf.h"
#include "request_test_support.h"
#include "tarvish.h"
#include "testsupport/pg_cluster.h"
#include "wide_text.h"

namespace {

using namespace dorvel_test;
using namespace Dorvel::sql_genarate_helper;
using Dorvel::CRule;

SmartPtr<dbc::CDbConnection> Connect(SmartPtr<dbc::CDbConnectionCreator> const& creator, std::wstring const& dataSource,
                                     std::wstring const& user, std::wstring const& location)
{
    SmartPtr<dbc::CDbConnection> connection(creator->CreateConnection());
    std::wstring password;
    connection->Connect(dataSource, user, qe::SecureBuf<wchar_t>(password), location);
    return connection;
}

TEST(StatementBindingOracle, RequestAndInsertValuesBindInMarkerOrder)
{
    tarvish::Reset();
    SmartPtr<dbc::CDbConnectionCreator> creator(Dorvel::LoadOracleConnectionCreator());
    SmartPtr<dbc::CDbConnection> connection = Connect(creator, L"orcl", L"velix", L"VELIX");

    SmartPtr<Dorvel::IRequestBuilder> builder = Dorvel::CreateRequestBuilder(0, Dorvel::TRequest::ConfirmAny);
    builder->tg(_time_t(1767225600LL), _time_t(1767229200LL));
    builder->eid({4624});
    builder->sn({L"Security"});
    SmartPtr<Dorvel::TRequest> request = builder->GetRequest();
    request->rules.push_back(StringRule(L"msg", {L"50%"}, 2, 3));

    CReq2OracleSQL t;
    t.Translate(request, UaMap());
    std::wstring const select = L"select * from serviceualog where" + t.condition;
    EXPECT_EQ(L"select * from serviceualog where timegenerated between :1 and  :2 and eventid = :3 and sourcename = "
              L" :4 and message like N'%'|| :5||N'%' ",
              select);
    SmartPtr<dbc::CDbCommand> query(connection->CreateCommand(_bstr_t(select.c_str())));
    for (auto const& p : t.params)
        p->Bind(query);
    query->Execute();

    // Record parameters after three fixed ones, in the map's order.
    Dorvel::TMetaData const metaData = {{1, L"EventID"}, {0, L"SourceName"}, {2, L"TimeGenerated"}, {5, L"Text"}};
    ParamMap const map{{L"TimeGenerated", 0}, {L"EventID", 1}, {L"SourceName", 2}};
    CMetaData2InsertOracle insert;
    insert.Parse(metaData, map, 3);
    std::wstring const call = L"begin pi_eventlogrec2( :1, :2, :3," + insert.text + L" ); end;";
    EXPECT_EQ(L"begin pi_eventlogrec2( :1, :2, :3, :4, :5, :6 ); end;", call);
    SmartPtr<dbc::CDbCommand> command(connection->CreateCommand(_bstr_t(call.c_str())));
    for (auto const& p : insert.params)
        p->Bind(command);
    for (auto const& values : {std::vector<_value_t>{_value_t(4625), _value_t(L"System"), _value_t(_time_t(86400LL)),
                                                     _value_t(L"unused")},
                               std::vector<_value_t>{_value_t(), _value_t(), _value_t(), _value_t()}}) {
        SmartPtr<Dorvel::ILogRecord> record(new ValueRecord(values));
        for (auto const& p : insert.params)
            p->SetFromRecord(record);
        command->Execute();
    }

    EXPECT_EQ((std::vector<std::wstring>{L"bind 1: 2<0> 1", L"bind 1: 2<0> 1", L"bind 1: 1<0> 1", L"bind 1: 7<0> 1",
                                         L"bind 1: 7<0> 1", L"bind 1: 2<1> 1", L"bind 1: 1<1> 1", L"bind 1: 7<1> 1"}),
              tarvish::LogOf(L"bind "));
    EXPECT_EQ((std::vector<std::wstring>{
                  L"execute 1: " + select + L" (time 1767225600, time 1767229200, 4624, 'Security', '50%')",
                  L"execute 1: " + call + L" (time 86400, 4625, 'System')",
                  L"execute 1: " + call + L" (NULL, NULL, NULL)"}),
              tarvish::LogOf(L"execute "));
}

TEST(StatementBindingMSSQL, EveryFieldKindWrittenByRecordAndReadBackByColumn)
{
    testsupport::PgCluster& cluster = testsupport::PgCluster::Get();
    testsupport::PgDatabaseTest database;
    bool ok = false;
    cluster.Psql(database.Name(),
                 "create table recs (n integer, s text, t timestamp, b bytea, l bigint, x text, ps text)", &ok);
    ASSERT_TRUE(ok);
    SmartPtr<dbc::CDbConnectionCreator> creator(Dorvel::LoadMSSQLConnectionCreator());
    SmartPtr<dbc::CDbConnection> connection =
        Connect(creator, Wide(cluster.SocketFolder()), Wide(cluster.Superuser()), Wide(database.Name()));

    Dorvel::TMetaData const metaData = {{1, L"Number"}, {0, L"Source"}, {2, L"Time"},      {3, L"Data"},
                                        {4, L"Big"},    {5, L"Text"},   {6, L"Parameters"}};
    ParamMap const params{{L"Number", 0}, {L"Source", 1}, {L"Time", 2}, {L"Data", 3},
                          {L"Big", 4},    {L"Text", 5},   {L"Parameters", 6}};
    CMetaData2InsertMSSQL insert;
    insert.Parse(metaData, params, 0);
    std::wstring const text = L"insert into recs (n, s, t, b, l, x, ps) values (" + insert.text + L" )";
    EXPECT_EQ(L"insert into recs (n, s, t, b, l, x, ps) values ( ?, ?, ?, ?, ?, ?, ? )", text);
    SmartPtr<dbc::CDbCommand> command(connection->CreateCommand(_bstr_t(text.c_str())));
    for (auto const& p : insert.params)
        p->Bind(command);

    std::vector<_value_t> const full = {_value_t(7),
                                        _value_t(L"Sécurité"),
                                        _value_t(_time_t(1767225600LL)),
                                        _value_t(std::string("\x00\xff\x01", 3)),
                                        _value_t(1LL << 40),
                                        _value_t(std::wstring(3000, L'x')),
                                        _value_t(L"<ps/>")};
    std::vector<_value_t> const empty(metaData.size());
    for (auto const* values : {&full, &empty}) {
        SmartPtr<Dorvel::ILogRecord> record(new ValueRecord(*values));
        for (auto const& p : insert.params)
            p->SetFromRecord(record);
        EXPECT_EQ(1ull, command->Execute());
    }
    EXPECT_EQ("7|Sécurité|2026-01-01 00:00:00|\\x00ff01|1099511627776|3000|<ps/>\n||||||\n",
              cluster.Psql(database.Name(), "select n, s, t, b, l, length(x), ps from recs order by n"));

    ColumnMap const columns{{L"Number", L"n"}, {L"Source", L"s"}, {L"Time", L"t"},        {L"Data", L"b"},
                            {L"Big", L"l"},    {L"Text", L"x"},   {L"Parameters", L"ps"}};
    CMetaData2Select select(metaData, columns, false);
    EXPECT_EQ(L"n,s,t,b,l,x,ps", select.columnsText);
    EXPECT_EQ(6, select.parametersPosition);
    SmartPtr<dbc::CDbCommand> query(
        connection->CreateCommand(_bstr_t((L"select " + select.columnsText + L" from recs order by n").c_str())));
    for (auto const& c : select.columns)
        c->Bind(query);
    query->Execute();
    for (auto const* values : {&full, &empty}) {
        ASSERT_TRUE(query->Fetch());
        for (std::size_t i = 0; i < values->size(); ++i) {
            SCOPED_TRACE(i);
            _value_t const got = select.columns[i]->GetValue();
            EXPECT_EQ((*values)[i].has_value(), got.has_value());
            if (got.has_value() && i == 3) {
                EXPECT_EQ(static_cast<std::string>((*values)[i]), static_cast<std::string>(got));
            } else if (got.has_value()) {
                EXPECT_EQ((*values)[i].as_wstring(), got.as_wstring());
            }
        }
    }
    EXPECT_FALSE(query->Fetch());
    query->Close();
}

} // namespace
