// An agent's alert batch ("PutUALog") through a chain of three servers in one
// process (top, middle, bottom), over the real messaging side: the agent's
// request on its own session to the bottom server, and each server's
// forwarded batch up its link as the child's own request to its parent. The
// bottom stores the batch in its PostgreSQL database (read back with psql);
// every level caches it and passes it on with a reference of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/host_path.h"
#include "qe/guid.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/ua_filter.h"
#include "rixserver/zem_service.h"
#include "support/chain/relay_net.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/event_log_writer.h"
#include "wait_until.h"

extern char** environ;

namespace {

using halcyra_test::CAgentBoard;
using halcyra_test::CServerLink;
using halcyra_test::CTestAgent;
using halcyra_test::CWorkflowHost;
using halcyra_test::CZempFront;
using halcyra_test::HostOptions;
using halcyra_test::InstanceEnd;
namespace messaging = velix::messaging;
namespace network = velix::network;
namespace fs = std::filesystem;
using halcyra_test::Level;
using halcyra_test::Narrow;
using halcyra_test::WaitUntil;
using enum halcyra_test::Level;

// One alert record as the agent writes it.
struct Alert {
    int eventId;
    int category;
    std::wstring source;
    int threatLevel;
};

// The loopback mail server of the mail client's own tests; it stores every
// message it receives as <n>.eml in its folder.
class MailSink {
public:
    explicit MailSink(fs::path out) : m_out(std::move(out))
    {
        fs::create_directories(m_out);
        std::string python = "/usr/bin/python3", script = HALCYRA_SMTP_SERVER, folder = m_out.string();
        char* argv[] = {python.data(), script.data(), folder.data(), nullptr};
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        if (posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        std::string line;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(pipeFds[0]);
        if (line.rfind("PORT ", 0) == 0)
            m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~MailSink()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        std::error_code ignored;
        fs::remove_all(m_out, ignored);
    }
    MailSink(MailSink const&) = delete;
    MailSink& operator=(MailSink const&) = delete;
    std::uint16_t Port() const { return m_port; }
    std::vector<std::string> Letters() const
    {
        std::vector<std::string> letters;
        for (int n = 1;; ++n) {
            std::ifstream in(m_out / (std::to_string(n) + ".eml"), std::ios::binary);
            if (!in)
                return letters;
            std::ostringstream text;
            text << in.rdbuf();
            letters.push_back(text.str());
        }
    }

private:
    fs::path m_out;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

class UaChain : public ::testing::Test {
protected:
    UaChain()
    {
        m_hosts[Top] = std::make_unique<CWorkflowHost>();
        m_domain = m_hosts[Top]->DomainSid();
        HostOptions middle;
        middle.parent = m_hosts[Top].get();
        middle.computerSid = m_domain + L"-1200";
        m_hosts[Middle] = std::make_unique<CWorkflowHost>(middle);
        HostOptions bottom;
        bottom.parent = m_hosts[Middle].get();
        bottom.computerSid = m_domain + L"-1300";
        m_hosts[Bottom] = std::make_unique<CWorkflowHost>(bottom);
        for (auto& host : m_hosts)
            m_fronts.push_back(std::make_unique<CZempFront>(*host));
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Top], Host(Middle), true));
        m_links.push_back(std::make_unique<CServerLink>(*m_fronts[Middle], Host(Bottom), true));
        // Each server knows the one above it, whose alert filter it applies.
        Host(Bottom).AddServerUnder(Host(Top).SelfKey(), Host(Middle).SelfKey().GetInstanceID(), Host(Middle).HostName());
        Host(Middle).AddServerUnder(Rix::g_NullKey, Host(Top).SelfKey().GetInstanceID(), Host(Top).HostName());

        // The agent of the bottom server, known above it; alerts of its
        // computer count two levels more.
        std::wstring const sid = m_domain + L"-2001";
        Rix::CObjectKey const key = Host(Bottom).AddAgent(sid, kAgentName);
        for (Level above : {Middle, Top})
            Host(above).AddAgentUnder(Host(Bottom).SelfKey(), sid, kAgentName);
        SmartPtr<VelixServer::CZemService>(Host(Bottom).Model()->Select(key))->SetCriticalityLevel(2);
        m_agent = std::make_unique<CTestAgent>(*m_fronts[Bottom], m_board, key, CTestAgent::Kind::Answers);
        // Its session as its opening leaves it: the agent's account, and
        // the right to hand in logs.
        SmartPtr<VelixServer::CSession> const session(
            Host(Bottom).Model()->Select(Rix::MakeObjectKey(L"Session", L"Logic", m_agent->Session().toString())));
        session->SetAccessMask(0x80);
        session->SetUserSid(sid);
        fs::create_directories(platform::HostPathFromWindows(L"C:\\out"));
    }

    ~UaChain() override
    {
        if (HasFailure() && std::getenv("UA_CHAIN_TRACES"))
            for (int level : {Top, Middle, Bottom})
                for (std::string const& line : Host(static_cast<Level>(level)).TraceLines())
                    std::cerr << "[" << level << "] " << line << "\n";
        for (auto& front : m_fronts)
            front->Dispose();
        m_agent.reset();
        m_links.clear();
        m_fronts.clear();
        m_hosts[Bottom].reset();
        m_hosts[Middle].reset();
        m_hosts[Top].reset();
    }

    CWorkflowHost& Host(Level level) { return *m_hosts[level]; }

    // The batch as the agent's writer makes it, below C:\out.
    std::wstring AlertFile(std::vector<Alert> const& alerts)
    {
        std::wstring const path = L"C:\\out\\ua" + std::to_wstring(++m_files) + L".xml";
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"}, {L"eid", Tiberan::FieldInt32, L"Event ID"},
             {L"sn", Tiberan::FieldString, L"Source name"}, {L"o", Tiberan::FieldInt32, L"Order"},
             {L"tl", Tiberan::FieldInt32, L"Threat level"}, {L"c", Tiberan::FieldInt32, L"Category"},
             {L"cm", Tiberan::FieldString, L"Category message"}, {L"cn", Tiberan::FieldString, L"Computer"},
             {L"elt", Tiberan::FieldInt32, L"Event log type"}}));
        Tiberan::CXmlEventLogWriter writer(path);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        set->BeginWriteHeader(L"count", std::to_wstring(alerts.size()));
        set->BeginWriteHeader(L"clientSid", m_agent->Sid());
        int order = 0;
        for (Alert const& a : alerts) {
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(a.eventId),
                                               _value_t(a.source), _value_t(order), _value_t(a.threatLevel),
                                               _value_t(a.category), _value_t(L"category " + std::to_wstring(a.category)),
                                               _value_t(std::wstring(kAgentName)), _value_t(4)}));
            ++order;
        }
        set->EndWriteHeader();
        writer.EndWriteHeader();
        return path;
    }

    // The agent's request on its session to the bottom server; the reply.
    SmartPtr<messaging::IMessage> Send(std::wstring const& body, std::wstring const& file, std::wstring& messageId)
    {
        SmartPtr<messaging::IMessage> const request = messaging::CreateMessage(0, L"PutUALog", body);
        auto& known = request->GetHeaders()->GetWellKnownHeaders();
        network::CEndpointComponent const agent(L"Service", L"Vantorel", kAgentName, m_agent->Sid());
        known.SetFrom(network::CEndpointAddress(agent, network::CEndpointPort(L"ZemClient", 443, L""), L""));
        known.SetTo(network::CEndpointAddress(
            network::CEndpointComponent(L"Server", L"Vantorel", Host(Bottom).HostName(),
                                        Host(Bottom).SelfKey().GetInstanceID()),
            network::CEndpointPort(L"Halcyra", 443, L""), L""));
        messageId = qe::CGuid().toString();
        known.SetMessageID(messageId);
        known.SetSessionID(m_agent->Session().toString());
        request->GetHeaders()->Add(messaging::HeaderKey(L"Source", messaging::EnvelopeNamespace),
                                   _value_t(SmartPtr<network::CEndpointAddress>(new network::CEndpointAddress(agent))));
        request->GetAttachments().Add(L"ua",
                                      SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(file)));
        SmartPtr<messaging::IMessage> reply;
        EXPECT_EQ(0u, m_fronts[Bottom]->Request(m_agent->Session(), m_fronts[Bottom]->Encode(request), reply));
        return reply;
    }

    // The end of the batch's instance on a level above the bottom: the one
    // whose request names the batch.
    bool Forwarded(Level level, std::wstring const& uaId, InstanceEnd* found = nullptr)
    {
        for (InstanceEnd const& end : Host(level).RequestEnds()) {
            auto const message = end.outputs.find(L"Message");
            if (message == end.outputs.end())
                continue;
            auto const request = value_cast<SmartPtr<messaging::IMessage>>(message->second);
            if (request && request->GetBody().find(L"uaID=\"" + uaId + L"\"") != std::wstring::npos) {
                if (found)
                    *found = end;
                return true;
            }
        }
        return false;
    }

    // The file the level cached the batch as.
    std::wstring Cached(Level level, std::wstring const& uaId)
    {
        SmartPtr<Halcyra::IUaCasheService> const cache(Host(level).Locator()->Get(typeid(Halcyra::IUaCasheService)));
        SmartPtr<Halcyra::IUaFilesHelper> const files = cache->GetUaFiles(uaId);
        return files && !files->GetFiles().empty() ? files->GetFiles().front() : std::wstring();
    }

    // The event ids of a file and its set's declared count.
    static std::pair<std::vector<int>, std::wstring> Records(std::wstring const& path)
    {
        std::pair<std::vector<int>, std::wstring> out;
        Tiberan::CXmlEventLogReader const reader(path);
        SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
        auto const records = reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
        while (records->MoveNext())
            out.first.push_back(records->Current()->GetValue(schema->GetIndex(L"eid")).as_int());
        if (!reader.GetRecordSets().empty())
            out.second = reader.GetRecordSets().front().GetAttribute(L"count");
        return out;
    }

    std::pair<ULONG, std::vector<std::pair<ULONG, ULONG>>> Counters(Level level)
    {
        SmartPtr<VelixServer::CZemService> const agent(Host(level).Model()->Select(m_agent->Key()));
        TLock const lock(*agent);
        SmartPtr<VelixServer::CZemObject::CUaCounters> const counters = agent->GetUaCounters();
        return {agent->GetUaMarker(), counters ? counters->m_counts : std::vector<std::pair<ULONG, ULONG>>()};
    }

    static std::set<std::string> FilteredFiles()
    {
        std::set<std::string> files;
        std::error_code ignored;
        for (auto const& entry : fs::directory_iterator(platform::HostPathFromWindows(L"C:\\tmp\\"), ignored))
            if (entry.path().extension() == ".flt")
                files.insert(entry.path().filename().string());
        return files;
    }

    static constexpr wchar_t kAgentName[] = L"pc1.alpha.test";
    std::wstring m_domain;
    std::unique_ptr<CWorkflowHost> m_hosts[3];
    std::vector<std::unique_ptr<CZempFront>> m_fronts;
    std::vector<std::unique_ptr<CServerLink>> m_links;
    CAgentBoard m_board;
    std::unique_ptr<CTestAgent> m_agent;
    int m_files = 0;
};

enum class Filter { None, EnabledWithoutRules, InvertedWithoutRules, CategoryRule };

// A batch is answered at once, stored with every field by the bottom server,
// cached by every level and passed up with a new reference per hop and the
// same batch id, as far as the filter of the server above lets it; the
// level above takes the agent's counters the bottom computed.
TEST_F(UaChain, ABatchIsAnsweredStoredCachedAndPassedUpWithANewReferencePerHop)
{
    std::vector<Alert> const alerts = {{4625, 2, L"Audit", 1}, {4626, 3, L"audit", 0}, {4700, 3, L"Disk", 3}};
    struct Case {
        char const* what;
        bool namesBatch;
        std::wstring attributes; // beside uaID
        std::wstring counts;
        Filter filter; // the middle server's, which the bottom applies
        std::vector<int> up; // the event ids forwarded; empty: no message at all
    } const cases[] = {
        {"marker and counts, no filter", true, L" uaMarker=\"5\"", L"<UACounts><Count threatLevel=\"1\">9</Count></UACounts>",
         Filter::None, {4625, 4626, 4700}},
        {"no uaID", false, L"", L"", Filter::EnabledWithoutRules, {4625, 4626, 4700}},
        // Nothing passes: no message goes up; the next case shows the order.
        {"a marker but no counts", true, L" uaMarker=\"7\"", L"", Filter::InvertedWithoutRules, {}},
        {"a category rule", true, L"", L"", Filter::CategoryRule, {4625}},
    };
    std::wregex const shape(LR"re(<PutUALog uaMarker="\d+" uaID="([^"]+)"><UACounts>(<Count threatLevel="\d+">\d+</Count>)*)re"
                            LR"re(</UACounts><Reference>([^<]+)</Reference></PutUALog>)re");
    std::vector<std::wstring> held; // batches that went nowhere
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<VelixServer::CUaFilter> const filter(new VelixServer::CUaFilter);
        filter->m_valid = true;
        filter->m_enable = c.filter != Filter::None;
        filter->m_inversion = c.filter == Filter::InvertedWithoutRules;
        if (c.filter == Filter::CategoryRule)
            filter->m_rules = {VelixServer::CUaFilter::CRule{L"c", L"", 3, {}}};
        SmartPtr<VelixServer::CHalcyra>(Host(Bottom).Model()->Select(Host(Middle).SelfKey()))
            ->SetUaFilter(SmartPtr<VelixServer::CUaFilter const>(filter));

        std::wstring const named = qe::CGuid().toString();
        std::wstring const body = L"<PutUALog" + c.attributes + (c.namesBatch ? L" uaID=\"" + named + L"\"" : L"") +
                                  L">" + c.counts + L"<Reference>ua</Reference></PutUALog>";
        std::wstring messageId;
        SmartPtr<messaging::IMessage> const reply = Send(body, AlertFile(alerts), messageId);
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"PutUALog.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(L"", reply->GetBody());
        InstanceEnd const end = Host(Bottom).WaitRequestEnd(messageId);
        ASSERT_TRUE(end.ended && !end.terminated) << Narrow(end.description);

        // Stored by the bottom, each field as sent, the threat level raised
        // by the computer's criticality.
        std::string const uaId = c.namesBatch
                                     ? Narrow(named)
                                     : Host(Bottom).Psql("select uataskid from dbo.ua order by uaid desc limit 1");
        if (!c.namesBatch) {
            EXPECT_TRUE(qe::CGuid::IsValid(as_wstring(uaId))) << uaId;
        }
        std::string expected;
        for (std::size_t i = 0; i < alerts.size(); ++i)
            expected += (i ? "\n" : "") + std::to_string(alerts[i].eventId) + "|" + std::to_string(alerts[i].category) +
                        "|category " + std::to_string(alerts[i].category) + "|" + Narrow(alerts[i].source) + "|" +
                        std::to_string(alerts[i].threatLevel + 2) + "|" + std::to_string(i) + "|" +
                        Narrow(kAgentName) + "|4|2026-01-01 00:00:0" + std::to_string(i) + "|" + Narrow(m_agent->Sid());
        EXPECT_EQ(expected, Host(Bottom).Psql(
                                "select u.eventid || '|' || u.eventcategory || '|' || u.categorymessage || '|' || "
                                "u.sourcename || '|' || u.threatlevel || '|' || u.orderrecord || '|' || u.computername "
                                "|| '|' || u.eventlogtype || '|' || to_char(u.timegenerated, 'YYYY-MM-DD HH24:MI:SS') "
                                "|| '|' || c.msid from dbo.ua u join dbo.client c on c.clientid = u.clientid "
                                "where u.uataskid = '" + uaId + "' order by u.orderrecord"));

        // Cached by the bottom under the received file's name, its extension
        // made ".vtua", in the folder it arrived in.
        std::wstring const cached = Cached(Bottom, as_wstring(uaId));
        EXPECT_EQ(0u, cached.rfind(L"C:\\tmp\\", 0)) << Narrow(cached);
        EXPECT_EQ(L".vtua", fs::path(cached).extension().wstring());
        EXPECT_EQ((std::vector<int>{4625, 4626, 4700}), Records(cached).first);

        if (c.up.empty()) {
            held.push_back(as_wstring(uaId));
            continue;
        }
        // Up both levels: a new reference each time, naming the one
        // attachment; the batch id unchanged; each level caches what came.
        std::set<std::wstring> references{L"ua"};
        for (Level level : {Middle, Top}) {
            InstanceEnd up;
            ASSERT_TRUE(WaitUntil([&] { return Forwarded(level, as_wstring(uaId), &up); })) << level;
            EXPECT_TRUE(up.ended && !up.terminated) << Narrow(up.description);
            auto const request = value_cast<SmartPtr<messaging::IMessage>>(up.outputs.at(L"Message"));
            std::wsmatch parts;
            std::wstring const text = request->GetBody();
            ASSERT_TRUE(std::regex_match(text, parts, shape)) << Narrow(text);
            EXPECT_EQ(as_wstring(uaId), parts[1].str());
            EXPECT_TRUE(references.insert(parts[3].str()).second) << "a reference of its own: " << Narrow(text);
            ASSERT_EQ(1u, request->GetAttachments().GetCount());
            EXPECT_EQ(parts[3].str(), request->GetAttachments().GetAt(0).GetName());
            // What passed the filter, under the whole file's count.
            EXPECT_EQ(std::make_pair(c.up, std::wstring(L"3")), Records(Cached(level, as_wstring(uaId)))) << level;
            // The counters the bottom made from its database, under its marker.
            EXPECT_EQ(Counters(Bottom), Counters(level)) << level;
        }
        EXPECT_FALSE(Counters(Bottom).second.empty());
        // The journal: the bottom under the agent's session, the middle
        // under the bottom's.
        EXPECT_EQ(std::string("23|823|0|") + uaId,
                  Host(Bottom).Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
                                    "(xpath('/ps/p/@v', a.actionparameters::xml))[3]::text from dbo.sessionaction a "
                                    "join dbo.clientsession s on s.clientsessionid = a.clientsessionid where "
                                    "s.sessionguid = '" + Narrow(m_agent->Session().toString()) +
                                    "' order by a.sessionactionid desc limit 1"));
        EXPECT_EQ("23|823|0",
                  Host(Middle).Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode from "
                                    "dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = "
                                    "a.clientsessionid where s.sessionguid = '" +
                                    Narrow(m_links.back()->Session().toString()) +
                                    "' order by a.sessionactionid desc limit 1"));
    }
    // Messages up go in the order they were made: a batch held back by the
    // filter would have arrived before the later ones that did.
    for (std::wstring const& id : held)
        for (Level level : {Middle, Top})
            EXPECT_FALSE(Forwarded(level, id)) << Narrow(id) << " reached level " << level;
    EXPECT_TRUE(WaitUntil([] { return FilteredFiles().empty(); })) << "the filtered files are deleted";
    for (auto& host : m_hosts)
        host->WaitNoTaskContexts();
}

// A mail rule of the top server that an alert of the batch matches: one
// letter, received by the loopback mail server, naming the agent's computer.
TEST_F(UaChain, AMatchingMailRuleTwoLevelsUpSendsALetter)
{
    MailSink sink(fs::temp_directory_path() / ("halcyra-ua-mail-" + std::to_string(::getpid())));
    ASSERT_NE(0, sink.Port());
    SmartPtr<VelixServer::CHalcyra::CMailSettings> const settings(new VelixServer::CHalcyra::CMailSettings);
    settings->m_mailServer = "127.0.0.1";
    settings->m_port = sink.Port();
    settings->m_from = "alerts@alpha.test";
    VelixServer::CHalcyra::CMailSettings::CMailRule rule;
    rule.m_name = L"disk";
    rule.m_subject = "disk alert";
    rule.m_sourceName = L"DISK";
    rule.m_addresses = {"sec@alpha.test"};
    settings->m_rules = {rule};
    SmartPtr<VelixServer::CHalcyra>(Host(Top).Model()->Select(Host(Top).SelfKey()))
        ->SetMailSettings(SmartPtr<VelixServer::CHalcyra::CMailSettings const>(settings));

    std::wstring messageId;
    std::wstring const uaId = qe::CGuid().toString();
    SmartPtr<messaging::IMessage> const reply =
        Send(L"<PutUALog uaID=\"" + uaId + L"\"><Reference>ua</Reference></PutUALog>",
             AlertFile({{4625, 2, L"Audit", 1}, {4700, 3, L"Disk", 3}}), messageId);
    ASSERT_TRUE(reply);
    EXPECT_EQ(L"PutUALog.Response", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    ASSERT_TRUE(WaitUntil([&] { return Forwarded(Top, uaId); }));
    std::vector<std::string> const letters = sink.Letters();
    ASSERT_EQ(1u, letters.size());
    // The subject goes Q-encoded: its blank as "_".
    std::size_t const subject = letters[0].find("Subject: ");
    ASSERT_NE(std::string::npos, subject) << letters[0];
    EXPECT_NE(std::string::npos, letters[0].substr(subject, letters[0].find('\n', subject) - subject).find("disk_alert"))
        << letters[0];
    EXPECT_NE(std::string::npos, letters[0].find("sec@alpha.test")) << letters[0];
    EXPECT_NE(std::string::npos, letters[0].find("Computer: " + Narrow(kAgentName) + "\r\n")) << letters[0];
    for (auto& host : m_hosts)
        host->WaitNoTaskContexts();
}

} // namespace
