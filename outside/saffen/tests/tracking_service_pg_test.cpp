// The session journal and the log types on a real database: what the
// tracking service writes is read back through the server-log view, as the
// server log's readers see it.

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "log_schema.h"
#include "qe/locator.h"
#include "saffen/log_services.h"
#include "saffen/tracking_service.h"
#include "text_helpers.h"

namespace {

using saffen_test::Wide;
using VelixServer::ITrackingService;

class TrackingServicePgTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_locator = dorvel_test::LocatorWith(m_sink);
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_locator, 2, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        m_pool->Connect();
        m_locator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_tracking = SmartPtr<ITrackingService>(new VelixServer::CTrackingService(m_locator));
    }
    void TearDown() override
    {
        m_tracking.Release();
        m_locator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        m_pool->Disconnect();
    }
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    static ITrackingService::CClientInfo Agent(std::wstring const& sid, std::wstring const& computer)
    {
        return {L"Service", L"Vantorel", L"S-1-5-21-9-9-9-500", sid, L"admin", computer};
    }

    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<ITrackingService> m_tracking;
};

// The parameters text, parsed by libxml2: each "p" in order, values intact.
std::vector<std::string> ParsedValues(std::string const& text)
{
    std::vector<std::string> values;
    xmlDocPtr const doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET);
    if (!doc)
        return {"<does not parse>"};
    for (xmlNodePtr p = xmlDocGetRootElement(doc)->children; p; p = p->next) {
        xmlChar* const o = xmlGetProp(p, BAD_CAST "o");
        xmlChar* const v = xmlGetProp(p, BAD_CAST "v");
        values.push_back(std::string(reinterpret_cast<char*>(o)) + "=" + reinterpret_cast<char*>(v));
        xmlFree(o);
        xmlFree(v);
    }
    xmlFreeDoc(doc);
    return values;
}

TEST_F(TrackingServicePgTest, ASessionIsOpenedJournaledAndClosed)
{
    ITrackingService::CSessionInfo const session{L"5a0d8d6e-3c1f-4b5e-9a77-0c2f5d1e9b01"};
    m_tracking->OpenSession(session, Agent(L"S-1-5-21-1-2-3-1001", L"ws1.corp.example"), {_time_t(1700000000LL)},
                            true);
    ITrackingService::CSessionActionInfo action;
    action.eventCode = 602;
    action.messageTemplate = 602;
    action.time = _time_t(1700000100LL);
    action.result = 1;
    // Client texts: markup, quotes and line ends must come back as they were.
    action.parameters = {L"a<b>&\"c'", L"line\none\ttab", L"plain"};
    m_tracking->WriteSessionAction(session, action);
    m_tracking->CloseSession(session, {_time_t(1700000200LL), 0});

    EXPECT_EQ(Sql("select clientclass || '|' || clienttype || '|' || msid || '|' || mname || '|' || uname || '|' || "
                  "usid || '|' || extract(epoch from datestart)::bigint || '|' || "
                  "extract(epoch from dateend)::bigint || '|' || exitcode || '|' || actioncode || '|' || "
                  "templatecode || '|' || resultcode from serverlog"),
              "Service|Vantorel|S-1-5-21-1-2-3-1001|ws1.corp.example|admin|S-1-5-21-9-9-9-500|1700000000|"
              "1700000200|0|602|602|1");
    std::string const parameters = Sql("select actionparameters from serverlog");
    EXPECT_EQ(ParsedValues(parameters),
              (std::vector<std::string>{"1=a<b>&\"c'", "2=line\none\ttab", "3=plain"}));
    // The text is data, never statement text: the quote reached the row as written.
    EXPECT_NE(parameters.find("&apos;"), std::string::npos);
}

TEST_F(TrackingServicePgTest, ARecordWithoutParametersKeepsAnEmptyList)
{
    EXPECT_EQ(VelixServer::SessionActionParameters({}), L"<ps/>");
    EXPECT_EQ(VelixServer::SessionActionParameters({L""}), L"<ps><p o=\"1\" t=\"\" v=\"\"/></ps>");
}

TEST_F(TrackingServicePgTest, AbortedSessionsAreClosedAndClosedOnesKeepTheirEnd)
{
    for (std::wstring const id : {L"open-1", L"open-2", L"closed"})
        m_tracking->OpenSession({id}, Agent(L"S-1-5-21-1-2-3-1001", L"ws1"), {_time_t(1700000000LL)}, true);
    m_tracking->CloseSession({L"closed"}, {_time_t(1700000050LL), 0});
    m_tracking->CloseAbortedSessions();
    EXPECT_EQ(Sql("select string_agg(sessionguid || ':' || exitcode || ':' || "
                  "(dateend >= now() - interval '1 hour')::text, ',' order by sessionguid) from serverlog"),
              "closed:0:false,open-1:1:true,open-2:1:true");
    // The same computer opened three sessions: one client row.
    EXPECT_EQ(Sql("select count(*) from client"), "1");
}

TEST_F(TrackingServicePgTest, ALostDatabaseSurfacesAsALostConnection)
{
    m_tracking->OpenSession({L"s"}, Agent(L"S-1-5-21-1-2-3-1001", L"ws1"), {_time_t(1700000000LL)}, true);
    Sql("select pg_terminate_backend(pid) from pg_stat_activity where datname = '" + m_db.Name() +
        "' and pid <> pg_backend_pid()");
    ITrackingService::CSessionActionInfo action;
    action.eventCode = 602;
    EXPECT_THROW(m_tracking->WriteSessionAction({L"s"}, action), qe::Guard::CDBConnectionLostException);
}

TEST_F(TrackingServicePgTest, LogTypesArePresentOnceAfterTwoStarts)
{
    SmartPtr<VelixServer::IEventLogService> const logs(new VelixServer::CEventLogService(m_locator));
    logs->InitializeLogTypes();
    logs->InitializeLogTypes();
    EXPECT_EQ(Sql("select string_agg(logtype || '=' || logname, ',' order by logtype) from eventlog"),
              "1=Application,2=System,3=Security,4=Vantorel");
}

} // namespace
