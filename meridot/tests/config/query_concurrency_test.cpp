// Hierarchy queries on several threads over one object model while another
// thread reloads the configuration from a private slapd into the same model
// and a third changes the agents' state as the state intake does. Before
// each load the agents are marked lost, so that the load deletes them and
// builds them anew while queries hold them, and reads the deleted ones for
// its journal under the model's lock. Every query must succeed with an
// answer that parses; the run is meant for ThreadSanitizer as much as for
// the answers (a lock taken in the wrong order shows there as an inversion).

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_services.h"
#include "hierarchy_query.h"
#include "meridot/activity_helper.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "seeded_model.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_info_fake.h"
#include "slapd_server.h"
#include "tiberan/trace_settings_service.h"
#include "trace_lines.h"
#include "tracking_recorder.h"
#include "yarrick/endpoint_map.h"
#include "yarrick/yarrick.h"

namespace {

using meridot_test::AgentKey;
using meridot_test::Hierarchy;
using meridot_test::kSeededTemp;
using meridot_test::SiblingSid;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CZemService;

constexpr wchar_t kConcurrencyHost[] = L"dirsrv.concurrency.test";
std::wstring const kConcurrencyDomain = L"d0000000-0000-4000-8000-0000000000c1";
std::wstring const kConcurrencySession = L"5e55104e-0000-4000-8000-0000000000c1";
std::wstring const kConcurrencyKey = L"{7e000000-0000-4000-8000-0000000000c1}";
meridot_test::SeededDomain const kConcurrencySeed{"/tmp/merconc.XXXXXX", kConcurrencyHost, kConcurrencyDomain,
                                                  kConcurrencyKey};

constexpr int kQueryThreads = 4;
// Each query thread runs at least this many queries, and goes on until the
// loader has finished this many loads, so that loads and queries overlap.
constexpr int kMinQueries = 8;
constexpr int kMinLoads = 20;
// Bounds the run should the loader stall.
constexpr int kMaxQueries = 400;

// A GUID-shaped message id per query, so that every answer has a file of its own.
std::wstring MessageId(int thread, int query)
{
    wchar_t text[40];
    std::swprintf(text, 40, L"4d0c%04x-0000-4000-8000-%012x", static_cast<unsigned>(thread),
                  static_cast<unsigned>(query));
    return text;
}

// Failures seen on the worker threads, reported once they are joined.
class CFailures {
public:
    void Add(std::string text)
    {
        std::lock_guard lock(m_lock);
        m_texts.push_back(std::move(text));
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard lock(m_lock);
        return m_texts;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_texts;
};

class QueryConcurrency : public meridot_test::SeededModelTest {
protected:
    QueryConcurrency() : SeededModelTest(kConcurrencySeed) {}
    static void SetUpTestSuite() { StartDirectory(kConcurrencySeed); }
    static void TearDownTestSuite() { StopDirectory(); }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AddServices());
        // With the server's own session open the load journals corrupted
        // objects: it reads the ones it deleted while it holds the model.
        m_locator->Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(new meridot_test::CTrackingRecorder));
        m_server->SetSelfSessionId(L"self-session");
        LoadModel();
        SmartPtr<CHalcyra> const self = CActivityHelper::GetSelfServer(m_provider);
        SmartPtr<Rix::CRixObject> session(
            new VelixServer::CSession(self->GetKey(), Rix::MakeObjectKey(L"Session", L"Logic", kConcurrencySession)));
        m_rix->Insert(session);
        // SRV2 on, so that the walk goes below it too.
        SmartPtr<CHalcyra>(m_rix->Select(Rix::MakeObjectKey(L"Server", L"Vantorel", SiblingSid(s_self, 4100))))
            ->SetState(CHalcyra::On);
    }

    // One query with its own message id: the failure text, empty on success.
    std::string Query(int thread, int index)
    {
        std::wstring const id = MessageId(thread, index);
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(
            velix::messaging::GetMessageDefaultVersion(), L"GetZemHierarchy",
            L"<GetZemHierarchy><Scale>tree</Scale></GetZemHierarchy>");
        message->GetHeaders()->GetWellKnownHeaders().SetMessageID(id);
        message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kConcurrencySession);
        Hierarchy query;
        query.SetValue(Hierarchy::m_dpMessage, _value_t(message));
        query.Run(m_provider);
        _value_t const failure = query.GetValue(Hierarchy::m_dpException);
        if (failure.is_object()) {
            return std::string("query failed: ") +
                   value_cast<SmartPtr<qe::CExceptionHolder>>(failure)->GetException().what();
        }
        std::wstring const path = static_cast<std::wstring>(query.GetValue(Hierarchy::m_dpConfigurationFile));
        if (path != kSeededTemp + id + L".vtcfg")
            return "unexpected answer file " + std::string(path.begin(), path.end());
        xml::pdocument document;
        if (!document.load_xml(std::string(path.begin(), path.end())))
            return "the answer does not parse: " + std::string(path.begin(), path.end());
        // This server is always there, whatever the load is doing.
        if ((document >> xml::nodelist(_bstr_t(L"/ZemConfiguration/ZemObjects/ZemObject[@id='" + s_self + L"']"))).length() != 1)
            return "this server is missing from " + std::string(path.begin(), path.end());
        return {};
    }
};

TEST_F(QueryConcurrency, QueriesSucceedWhileTheConfigurationReloadsAndAgentsReportState)
{
    CFailures failures;
    std::atomic<int> loads{0};
    std::atomic<bool> loaderEnded{false};
    std::atomic<int> queriesRunning{kQueryThreads};
    std::atomic<int> answers{0};

    std::thread loader([&] {
        try {
            while (queriesRunning.load() > 0) {
                // The agents marked lost, so that every load deletes them and builds
                // them anew under the queries' walk.
                for (unsigned const rid : {4001u, 4002u, 4003u}) {
                    SmartPtr<Rix::CRixObject> const object = m_rix->TrySelect(AgentKey(SiblingSid(s_self, rid)));
                    if (!object)
                        continue;
                    SmartPtr<CZemService::CReasonCorrupt> const reasons(new CZemService::CReasonCorrupt);
                    reasons->m_reasons[L"cn=PC" + std::to_wstring(rid - 4000)] = {kConcurrencyDomain,
                                                                                 {CZemService::CReasonCorrupt::Lost}};
                    SmartPtr<CZemService>(object)->SetReasonCorrupt(reasons);
                }
                VelixServer::CLoadZemConfigurationActivity().LoadRixFromStorage(m_provider);
                ++loads;
            }
        } catch (EGeneric const& e) {
            failures.Add(std::string("load failed: ") + e.what());
        }
        loaderEnded = true;
    });

    // As the state intake: each report carries the next marker; the session
    // flips between on and off, which also ends the agent's user sessions.
    std::thread intake([&] {
        try {
            ULONG marker = 0;
            while (queriesRunning.load() > 0) {
                ++marker;
                for (unsigned const rid : {4001u, 4002u}) {
                    SmartPtr<Rix::CRixObject> const object = m_rix->TrySelect(AgentKey(SiblingSid(s_self, rid)));
                    if (!object)
                        continue;
                    SmartPtr<CZemService> const agent(object);
                    CZemService::CState state;
                    state.m_session = marker % 2;
                    state.m_productEnabled = marker % 3 == 0;
                    state.m_teReady = marker % 2 ? L"ready" : L"undefined";
                    agent->SetState(state, marker, CZemService::SenderMarker);
                    SmartPtr<VelixServer::CUserSessions> const sessions(new VelixServer::CUserSessions);
                    VelixServer::CUserSessions::CUserSession session;
                    session.m_userName = L"user" + std::to_wstring(marker);
                    session.m_userSID = SiblingSid(s_self, 5000);
                    session.m_id = std::to_wstring(marker);
                    sessions->Add(session);
                    agent->SetUserSessions(sessions, marker, CZemService::SenderMarker);
                }
            }
        } catch (EGeneric const& e) {
            failures.Add(std::string("state change failed: ") + e.what());
        }
    });

    std::vector<std::thread> queries;
    for (int t = 0; t < kQueryThreads; ++t) {
        queries.emplace_back([&, t] {
            for (int i = 0; i < kMaxQueries; ++i) {
                if (i >= kMinQueries && (loads.load() >= kMinLoads || loaderEnded.load()))
                    break;
                std::string const failure = Query(t, i);
                if (!failure.empty()) {
                    failures.Add(failure);
                    break;
                }
                ++answers;
            }
            --queriesRunning;
        });
    }
    for (std::thread& query : queries)
        query.join();
    loader.join();
    intake.join();

    for (std::string const& failure : failures.Texts())
        ADD_FAILURE() << failure;
    RecordProperty("loads", loads.load());
    RecordProperty("answers", answers.load());
    EXPECT_GE(loads.load(), 1);
    EXPECT_GE(answers.load(), kQueryThreads * kMinQueries);
    // The answers for a second reader.
    int status = 0;
    std::string const out = yarrick_test::RunCommand(
        "xmllint --noout " + yarrick_test::Quote(platform::HostPathFromWindows(kSeededTemp)) + "/*.vtcfg 2>&1", status);
    EXPECT_EQ(0, status) << out;
}

} // namespace
