// The alert-log intake on the real runtime: agents' alert files written by
// their own writer arrive as real envelopes; batches of this server's agents
// are loaded into a private PostgreSQL database and read back with psql, the
// unconfirmed counts come from the same database; relayed batches keep the
// child server's counters under the marker rule. The cached ".vtua" file,
// the ".flt" file of the parent's filter, the forwarded message, the notice
// for the monitoring consoles, the journal records, the consoles the gateway
// filter leaves out and the letters a loopback mail server received. Then a
// console's confirmation of the stored alerts with the real confirmation
// service, its journal entry, and a confirmation beside a batch of the same
// agent.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "event_log_fixture.h"
#include "halcyra/server_services.h"
#include "ko/lock.h"
#include "meridot/gateway_filter_activity.h"
#include "meridot/message_ids.h"
#include "meridot/ua_log_activities.h"
#include "meridot/ua_statistics.h"
#include "platform/account_store.h"
#include "platform/file_management.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "rixserver/console.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/ua_confirm_service.h"
#include "tiberan/event_log_reader.h"
#include "tiberan/ua_log_service.h"

// posix_spawn takes the child's environment as an explicit argument; MailSink passes this
// process's own, so the Python server starts with the same variables as the tests.
extern char** environ;

namespace meridot_test {
namespace {

using VelixServer::CHalcyra;
using VelixServer::CPutUALogActivity;
using VelixServer::CUaFilter;
using VelixServer::CZemObject;
using VelixServer::CZemService;
namespace fs = std::filesystem;

// The two identities of a relayed batch: the child server that sends the message and, below, the
// agent whose alerts it carries. Arrive puts the first into the sender and the second into the
// source, so a mix-up of the two shows in the tests.
std::wstring const kChildSid = L"S-1-5-21-1-2-3-2001";
std::wstring const kRelayedSid = L"S-1-5-21-1-2-3-3001";

// What the notice dispatch was handed.
struct Notice {
    Rix::CObjectKey agent = Rix::g_NullKey;
    std::wstring uaId;
    std::uint32_t count = 0;
    // Pairs of threat level and number of unconfirmed alerts, as in the agent's own counters. The
    // list is empty both when the intake passed no counters and when it passed counters without
    // entries.
    std::vector<std::pair<ULONG, ULONG>> counters;
    std::uint32_t marker = 0;
    std::vector<Halcyra::IUaNoticeDispatchService::UaInfoItem> events;
    // Ids of the consoles that are to be left out of the notice; empty means that nobody is left
    // out.
    std::list<std::wstring> excluded;
};

// The consoles' side of the notices is the server module's; here only what
// the intake hands over is recorded.
class CNoticeRecorder : public Halcyra::IUaNoticeDispatchService {
public:
    // Requests run on the runtime's threads, and the concurrency test has 24 of them under way at
    // once, so both the append and the reading copy take the lock.
    void DispatchUaNotice(Rix::CObjectKey const& agent, std::wstring const& uaId, std::uint32_t count,
                          SmartPtr<CZemObject::CUaCounters const> const& counters, std::uint32_t uaMarker,
                          std::vector<UaInfoItem> const& events, std::list<std::wstring> const& excluded) override
    {
        std::lock_guard guard(m_lock);
        // The counts are copied out of the shared object here. A test therefore compares what was
        // handed over at this moment, even if the agent receives other counters later.
        m_notices.push_back({agent, uaId, count, counters ? counters->m_counts : decltype(Notice::counters)(),
                             uaMarker, events, excluded});
    }
    void Dispose() override {}
    std::vector<Notice> All()
    {
        // A copy leaves the lock, not a reference: a dispatch that arrives while a test is looking
        // at its list would otherwise reallocate the vector underneath it.
        std::lock_guard guard(m_lock);
        return m_notices;
    }

private:
    std::mutex m_lock;
    std::vector<Notice> m_notices;
};

class CFiles : public Halcyra::IUaFilesHelper {
public:
    explicit CFiles(std::list<std::wstring> files) : m_files(std::move(files)) {}
    std::list<std::wstring> const& GetFiles() const override { return m_files; }

private:
    std::list<std::wstring> m_files;
};

// The cache as the intake and the mail see it: ids to files.
class CCacheRecorder : public Halcyra::IUaCasheService {
public:
    void AddUaFile(std::wstring const& uaId, std::wstring const& path) override
    {
        std::lock_guard guard(m_lock);
        // A map's emplace keeps the entry it has, so a second file under the same id is ignored
        // and the first path stays. Tests that look up their file therefore give each batch an id
        // of its own or let the intake make one.
        m_files.emplace(uaId, path);
    }
    SmartPtr<Halcyra::IUaFilesHelper> GetUaFiles(std::wstring const& uaId) override
    {
        return GetUaFiles(std::vector<std::wstring>{uaId});
    }
    SmartPtr<Halcyra::IUaFilesHelper> GetUaFiles(std::vector<std::wstring> const& uaIds) override
    {
        std::lock_guard guard(m_lock);
        std::list<std::wstring> files;
        for (std::wstring const& id : uaIds) {
            // The files come back in the order of the ids asked for, not in the map's order.
            auto const found = m_files.find(id);
            // One unknown id makes the whole answer null; the files already found are not returned
            // as a shorter list.
            if (found == m_files.end())
                return {};
            files.push_back(found->second);
        }
        return SmartPtr<Halcyra::IUaFilesHelper>(new CFiles(files));
    }
    void Dispose() override {}
    std::map<std::wstring, std::wstring> All()
    {
        std::lock_guard guard(m_lock);
        return m_files;
    }

private:
    std::mutex m_lock;
    std::map<std::wstring, std::wstring> m_files;
};

// The loopback mail server of the mail client's own tests, started here;
// it stores every message it receives as <n>.eml in its folder.
class MailSink {
public:
    // Starts the server and waits until it has reported its port on standard output. Any step that
    // fails leaves the port at 0 instead of throwing, so a test has to check Port() before it
    // relies on the server.
    explicit MailSink(fs::path out) : m_out(std::move(out))
    {
        fs::create_directories(m_out);
        // argv needs writable, terminated character arrays that live until the spawn has returned,
        // hence named strings and their data() instead of temporaries.
        std::string python = "/usr/bin/python3", script = MERIDOT_SMTP_SERVER, folder = m_out.string();
        char* argv[] = {python.data(), script.data(), folder.data(), nullptr};
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe, which is where the
        // constructor reads the port line from. The read end is closed in the child because it
        // belongs to the parent alone.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        if (posix_spawn(&m_pid, python.c_str(), &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        // After the spawn the parent gives up its own copy of the write end. While that copy is
        // open, the read below sees no end of file, and a child that ended without printing a line
        // would leave the constructor waiting forever.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        // Read byte by byte, so that the loop ends at the first newline or when the child closes
        // its output, without waiting for the server itself to finish.
        std::string line;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(pipeFds[0]);
        // A line "PORT 2525" has its number from position 5 on and gives port 2525. Any other
        // first line, an empty one included, leaves the port at 0.
        if (line.rfind("PORT ", 0) == 0)
            m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    }
    ~MailSink()
    {
        // The check is needed for more than tidiness: a failed spawn leaves -1 here, and kill with
        // -1 signals every process this user may signal. The wait then reaps the child and makes
        // sure it has ended before its folder is removed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        // The overload with an error code does not throw when the folder cannot be removed, which
        // matters inside a destructor.
        std::error_code ignored;
        fs::remove_all(m_out, ignored);
    }
    std::uint16_t Port() const { return m_port; }
    // The letters received, in order (the client has had the server's
    // answer to the end of data, so each is complete).
    std::vector<std::string> Letters() const
    {
        std::vector<std::string> letters;
        // Files are numbered from 1 without gaps, so the first number that cannot be opened ends
        // the list.
        for (int n = 1;; ++n) {
            std::ifstream in(m_out / (std::to_string(n) + ".eml"), std::ios::binary);
            if (!in)
                return letters;
            std::ostringstream text;
            text << in.rdbuf();
            letters.push_back(text.str());
        }
    }

    // What Python's mail parser reads in letter n (1-based), the attachment
    // compared with the file given.
    std::string Parsed(int n, std::string const& attachment = "") const
    {
        // The paths are put in single quotes because popen hands the whole command to a shell.
        // Without an attachment the reader script gets the letter alone.
        std::string command = std::string("/usr/bin/python3 ") + MERIDOT_SMTP_READER + " '" +
                              (m_out / (std::to_string(n) + ".eml")).string() + "'";
        if (!attachment.empty())
            command += " '" + attachment + "'";
        std::string output;
        // The output is read to its end before pclose, which then gives the script's exit status.
        // A status other than 0 marks the test as failed, but the text read so far is still
        // returned for the caller's own checks. If popen itself fails, the result is empty.
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char chunk[4096];
            for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
                output.append(chunk, got);
            EXPECT_EQ(::pclose(pipe), 0) << command;
        }
        return output;
    }

private:
    fs::path m_out;
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

// A step before the error journal that failed the request.
class CFail : public CActivity {
public:
    // The property has to be registered under this name because the schemas link the error
    // journal's "Exception" to the same property of the node "Fail".
    CFail() : CActivity(1) { RegisterProperty(COutcome::Property(L"Exception")); }
    // The failure is held as a property and the activity still closes normally. That way the
    // request goes on to the error journal, which reads the held exception; its text "no
    // privilege" is what the journal tests look for at the end of the entry.
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        EGeneric failure;
        failure.put_value("Text", _value_t(std::wstring(L"no privilege")));
        SetValue(COutcome::Property(L"Exception"),
                 _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
        return Closed;
    }
};

// One alert record as the agent writes it.
struct Alert {
    int eventId;
    int category;
    std::wstring source;
    // The level as sent. For an agent of this server the intake adds the agent's criticality, so a
    // level of 1 from an agent with criticality 2 is stored and announced as 3.
    int threatLevel;
    std::wstring comment = L"alert";
};

// A test writes a file with AlertFile, wraps it with Body and Arrive, and passes the message to
// Run. What came of it is then read in four places: the returned Outcome, the two recorders, the
// agent objects of the tree and the database. The recorders and the trace accumulate within one
// test, so loops over cases compare with the number seen before the run.
class UaLogIntake : public EventLogFixture {
protected:
    void SetUp() override
    {
        EventLogFixture::SetUp();
        // The machine has to be in the domain before the system service is asked for the domain
        // computer's SID, from which this server's key is built below. A failed assertion in SetUp
        // also keeps the test body from running.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        SmartPtr<qe::CNtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                               L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_alerts = SmartPtr<VelixServer::CVelixUaLogService>(new VelixServer::CVelixUaLogService(m_dbLocator));
        // The runtime is given the very object that the member holds, so TearDown can stop the
        // service which the activities used.
        runtime->AddService(typeid(VelixServer::IVelixUaLogService), SmartPtr<qe::IService>(m_alerts.get()));
        runtime->AddService(typeid(VelixServer::IUaConfirmService),
                            SmartPtr<qe::IService>(new VelixServer::CUaConfirmService(m_dbLocator)));
        runtime->AddService(typeid(Tiberan::IUaLogService),
                            SmartPtr<qe::IService>(new Tiberan::CUaLogService(m_dbLocator)));
        // The recorders take the places of the cache and the notice dispatch. They are shared with
        // the members, so whatever the activities hand over can be read by the tests.
        runtime->AddService(typeid(Halcyra::IUaCasheService), SmartPtr<qe::IService>(m_cache.get()));
        runtime->AddService(typeid(Halcyra::IUaNoticeDispatchService), SmartPtr<qe::IService>(m_notices.get()));

        // This server below its parent; an agent of its own (criticality 2)
        // and one of a child server.
        m_selfKey = Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString());
        // The tree is built from the top down: parent, this server, then below this server both
        // its own agent and the child server, and below that the relayed agent. An agent's place
        // decides how its batch is treated: the tests expect rows in the database for the agent
        // directly below this server and none for the relayed one.
        m_parent = Insert(new CHalcyra(Rix::g_NullKey, kParentKey));
        m_self = Insert(new CHalcyra(kParentKey, m_selfKey));
        m_self->SetHostName(L"srv1.alpha.test");
        Rix::CObjectKey const child = Rix::MakeObjectKey(L"Server", L"Vantorel", kChildSid);
        Insert(new CHalcyra(m_selfKey, child))->SetHostName(L"srv2.beta.test");
        m_agent = Insert(new CZemService(m_selfKey, Rix::MakeObjectKey(L"Service", L"Vantorel", kAgentSid), false));
        // Added to every threat level this agent sends. The relayed agent further down gets no
        // criticality, so its levels pass unchanged.
        m_agent->SetCriticalityLevel(2);
        m_agent->SetHostName(L"pc1.alpha.test");
        m_relayed = Insert(new CZemService(child, Rix::MakeObjectKey(L"Service", L"Vantorel", kRelayedSid), false));
        m_relayed->SetHostName(L"pc9.beta.test");
        // Registers the agent in the database as client 7, the number by which the SQL of the
        // tests finds its alerts. The relayed agent gets no row.
        AddClient(7, kAgentSid);

        auto const activities = runtime->GetActivityFactoryLocatorService();
        Add<CPutUALogActivity>(activities);
        Add<VelixServer::CPutUaLogResultActivity>(activities);
        Add<VelixServer::CUaMailActivity>(activities);
        Add<VelixServer::GatewayFilterActivity>(activities);

        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const identify = VelixServer::CGetClientInfoActivity::m_name;
        std::wstring const gateway = VelixServer::GatewayFilterActivity::m_name;
        std::wstring const intake = CPutUALogActivity::m_name;
        std::wstring const result = VelixServer::CPutUaLogResultActivity::m_name;
        std::wstring const mail = VelixServer::CUaMailActivity::m_name;
        SmartPtr<CSchemaNode> gatewayNode = Node(gateway, gateway);
        // Linked takes the node that receives, the node that supplies, the supplier's property and
        // last the receiver's property. The names differ in places: the intake's
        // "ParentServerMessage" arrives in the outcome as "Message".
        Linked(gatewayNode, identify, L"ClientKey", L"ClientKey");
        SmartPtr<CSchemaNode> intakeNode = Node(intake, intake);
        Linked(intakeNode, L"Root", L"Message", L"Message");
        Linked(intakeNode, identify, L"Source", L"ServiceKey");
        // The list the gateway filter makes reaches the intake here and ends up as the excluded
        // consoles of the notice.
        Linked(intakeNode, gateway, L"BlackListSessions", L"BlackListSessions");
        SmartPtr<CSchemaNode> resultNode = Node(result, result);
        // These three come from the intake. The exception is what turns the journal entry from a
        // success (event 23) into a failure (event 24), and the count is the one the file
        // declares.
        for (wchar_t const* name : {L"UaId", L"UaCount", L"Exception"})
            Linked(resultNode, intake, name, name);
        Linked(resultNode, identify, L"ClientComputerName", L"ClientComputerName");
        Linked(resultNode, identify, L"ClientKey", L"ClientKey");
        // The mail step is told just the agent and the batch id, not the file. It has to stand
        // after the intake, which supplies the id and puts the file into the cache under it.
        SmartPtr<CSchemaNode> mailNode = Node(mail, mail);
        Linked(mailNode, identify, L"Source", L"ServiceKey");
        Linked(mailNode, intake, L"UaId", L"UaId");
        // The last node collects what a test wants to see. Nothing of the mail step is linked into
        // it, so a letter that could not be sent shows in the trace and not in the outcome.
        SmartPtr<CSchemaNode> outcome = Node(L"Outcome", L"Outcome");
        Linked(outcome, intake, L"Exception", L"Exception");
        Linked(outcome, intake, L"TempFiles", L"TempFiles");
        Linked(outcome, intake, L"ParentServerMessage", L"Message");
        Linked(outcome, result, L"SessionActionInfo", L"SessionActionInfo");
        // The branch of a refused request: the error journal after a failure.
        activities->Add(L"Fail", SmartPtr<IActivityFactory>(new CActivityFactory<CFail>));
        Add<VelixServer::CPutUaLogErrorActivity>(activities);
        std::wstring const error = VelixServer::CPutUaLogErrorActivity::m_name;
        SmartPtr<CSchemaNode> errorNode = Node(error, error);
        Linked(errorNode, L"Fail", L"Exception", L"Exception");
        Linked(errorNode, L"Root", L"Message", L"Message");
        Linked(errorNode, identify, L"ClientComputerName", L"ClientComputerName");
        Linked(errorNode, identify, L"ClientKey", L"ClientKey");
        SmartPtr<CSchemaNode> errorOutcome = Node(L"Outcome", L"Outcome");
        Linked(errorOutcome, error, L"SessionActionInfo", L"SessionActionInfo");
        // The same request with "Fail" in the place of the intake. The error journal gets the
        // original message and the client's identity, but nothing an intake would have worked out,
        // so it has to read the batch id and the file itself.
        AddSchema(L"PutUALogRefused",
                  Node(L"RequestRoot", L"Root",
                       {Linked(Node(identify, identify), L"Root", L"Message", L"Message"), Node(L"Fail", L"Fail"),
                        errorNode, errorOutcome}));
        // The nodes stand in the order their links need: each one follows the nodes it reads from.
        // A node moved ahead of its supplier would find the linked property not yet set.
        AddSchema(L"PutUALog", Node(L"RequestRoot", L"Root",
                                    {Linked(Node(identify, identify), L"Root", L"Message", L"Message"), gatewayNode,
                                     intakeNode, resultNode, mailNode, outcome}));
    }
    void TearDown() override
    {
        // The base goes down first, while the alert service and the communication manager that the
        // runtime was given still work. Those two are stopped afterwards through the members kept
        // for this purpose.
        EventLogFixture::TearDown();
        m_alerts->Stop();
        m_manager->Dispose();
    }

    // Registers an activity under its static m_name, the same string from which the schema nodes
    // are made. The type has to have that member and be one the factory template can create.
    template <class T>
    static void Add(SmartPtr<IActivityFactoryLocatorService> const& activities)
    {
        activities->Add(T::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<T>));
    }

    // An alert batch as the agent's writer makes it; "count" as declared.
    std::wstring AlertFile(std::vector<Alert> const& alerts, std::wstring const& name = L"",
                           bool shortNames = true, long long declared = -1)
    {
        // Without a given name, a counter makes a new file for each call, so batches of one test
        // do not overwrite one another.
        std::wstring const path = name.empty() ? L"C:\\out\\ua" + std::to_wstring(++m_files) + L".xml" : name;
        fs::create_directories(fs::path(platform::HostPathFromWindows(path)).parent_path());
        auto field = [&](wchar_t const* shortName, wchar_t const* longName) {
            return std::wstring(shortNames ? shortName : longName);
        };
        // The columns form a contract with the record values written below, which follow the same
        // order. Only five names have a long form to choose; the time, comment and log type
        // columns keep their short names in both variants.
        SmartPtr<Tiberan::CDataSchema> const schema(new Tiberan::CDataSchema(
            {{L"tg", Tiberan::FieldDateTime, L"Time generated"},
             {field(L"eid", L"EventID"), Tiberan::FieldInt32, L"Event ID"},
             {field(L"sn", L"SourceName"), Tiberan::FieldString, L"Source name"},
             {field(L"o", L"Order"), Tiberan::FieldInt32, L"Order"},
             {field(L"tl", L"ThreatLevel"), Tiberan::FieldInt32, L"Threat level"},
             {field(L"c", L"Category"), Tiberan::FieldInt32, L"Category"},
             {L"cm", Tiberan::FieldString, L"Comment"},
             {L"elt", Tiberan::FieldInt32, L"Event log type"}}));
        Tiberan::CXmlEventLogWriter writer(path);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        SmartPtr<Tiberan::CRecordWriterBase> const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        // A negative "declared" stands for the true number of records. Any other value is written
        // as it is, so that a file can claim more than it holds, such as 4000000000 for one
        // record.
        set->BeginWriteHeader(L"count", std::to_wstring(declared < 0 ? static_cast<long long>(alerts.size()) : declared));
        // The set names the own agent even when the file is sent as a relayed batch. The relayed
        // tests still expect the relayed agent in the notice, so it is the message's source and
        // not this attribute that decides whose alerts they are.
        set->BeginWriteHeader(L"clientSid", kAgentSid);
        int order = 0;
        for (Alert const& a : alerts) {
            // The values have to match the schema's columns one for one. Order counts from 0 and
            // comes back as the order column in the database and in the notice; the time rises
            // with it, so no two records of a file share one.
            set->WriteRecord(Tiberan::TRecord({_value_t(_time_t(1767225600LL + order)), _value_t(a.eventId),
                                               _value_t(a.source), _value_t(order), _value_t(a.threatLevel),
                                               _value_t(a.category), _value_t(a.comment), _value_t(4)}));
            ++order;
        }
        set->EndWriteHeader();
        writer.EndWriteHeader();
        return path;
    }

    // The attributes are pasted directly behind the element's name, so the caller's text has to
    // begin with a space. Counts are signed so that a test can also write one the intake has to
    // refuse, such as -1.
    static std::wstring Body(std::wstring const& attributes, std::vector<std::pair<int, int>> const& counts,
                             std::wstring const& reference = L"ua")
    {
        std::wstring body = L"<PutUALog" + attributes + L">";
        // Without counts the whole element is left out, which is not the same as an empty one. An
        // agent's own batch carries no counts, and a relayed one without them must not change the
        // stored counters.
        if (!counts.empty()) {
            body += L"<UACounts>";
            for (auto const& [level, count] : counts)
                body += L"<Count threatLevel=\"" + std::to_wstring(level) + L"\">" + std::to_wstring(count) +
                        L"</Count>";
            body += L"</UACounts>";
        }
        return body + L"<Reference>" + reference + L"</Reference></PutUALog>";
    }

    // From the agent itself, or relayed by the child server for its agent.
    SmartPtr<messaging::IMessage> Arrive(std::wstring const& body, std::wstring const& file, bool relayed = false)
    {
        // The sender and the source are separate fields. In a batch straight from the agent both
        // name the same agent.
        Request request;
        request.action = L"PutUALog";
        request.body = body;
        request.fromClass = L"Service";
        request.fromId = kAgentSid;
        request.sourceClass = L"Service";
        request.sourceType = L"Vantorel";
        request.sourceId = kAgentSid;
        // A relayed message comes from the child server, while its source stays the agent behind
        // that server. The source's class and type remain as set above.
        if (relayed) {
            request.fromClass = L"Server";
            request.fromId = kChildSid;
            request.sourceId = kRelayedSid;
        }
        // The attachment's name "ua" is the default reference in Body. A body with another
        // reference points at no attachment, which is how a test makes that failure.
        return Received(request, {{L"ua", file}});
    }

    // Runs one request to its end and returns the outcome captured last, so it suits requests that
    // run one at a time. A failed intake is no termination: the request still ends normally and
    // carries the failure in outcome.exception, which each test checks for itself.
    Outcome Run(SmartPtr<messaging::IMessage> const& arrived)
    {
        drumlet_test::Ending const ending = RunToEnd(L"PutUALog", {{L"Message", _value_t(arrived)}});
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
        return COutcome::Last();
    }

    // The filter belongs to the parent's object, not to this server's, since it describes what the
    // parent wants to receive. It is filled completely before it is set, and m_valid is always
    // true here; an invalid filter is tried in the rules test at the end.
    void SetParentFilter(bool enable, bool inversion, std::vector<CUaFilter::CRule> rules)
    {
        SmartPtr<CUaFilter> const filter(new CUaFilter);
        filter->m_valid = true;
        filter->m_enable = enable;
        filter->m_inversion = inversion;
        filter->m_rules = std::move(rules);
        m_parent->SetUaFilter(SmartPtr<CUaFilter const>(filter));
    }

    static std::wstring Exists(std::wstring const& windowsPath)
    {
        return fs::exists(platform::HostPathFromWindows(windowsPath)) ? L"yes" : L"no";
    }

    // The forwarded message's body, its attachment's records and declared count.
    struct Forwarded {
        std::wstring body;
        std::wstring reference;
        std::vector<int> eventIds;
        // The set's attribute as text. It can differ from eventIds.size(), because a filtered file
        // keeps the count of the whole file.
        std::wstring count;
        std::wstring source;
    };
    // A null message gives an empty Forwarded. Empty ids can therefore mean either no message or a
    // message without records, and tests that care check the message itself.
    static Forwarded Read(SmartPtr<messaging::IMessage> const& message)
    {
        Forwarded f;
        if (!message)
            return f;
        f.body = message->GetBody();
        xml::pdocument document;
        EXPECT_TRUE(document.put_xml_text(f.body));
        // The attachment is looked up by the reference in the body, so the later checks also prove
        // that the fresh reference and the attachment's name agree.
        f.reference = (document >> xml::node(L"/PutUALog/Reference")).get_text().wstr();
        SmartPtr<velix::data::IFileReadStream> const file(message->GetAttachments().GetAttachment(f.reference));
        Tiberan::CXmlEventLogReader const reader(file->GetFileName());
        SmartPtr<Tiberan::IDataSchema> const schema = reader.GetDataSchema();
        auto const records = reader.GetRecordEnumerator(SmartPtr<Tiberan::IDataSchema const>(schema));
        // GetIndex gives a negative number for a column that is not in the schema, in which case
        // the long name is tried.
        std::int32_t const eid = schema->GetIndex(L"eid") >= 0 ? schema->GetIndex(L"eid") : schema->GetIndex(L"EventID");
        while (records->MoveNext()) {
            f.eventIds.push_back(records->Current()->GetValue(eid).as_int());
            f.count = records->CurrentRecordSet().GetAttribute(L"count");
        }
        // A set without records never enters the loop above, so its count has to be taken from the
        // list of sets instead.
        if (f.eventIds.empty() && !reader.GetRecordSets().empty())
            f.count = reader.GetRecordSets().front().GetAttribute(L"count");
        messaging::HeaderKey const source(L"Source", messaging::EnvelopeNamespace);
        // The source header's value is an endpoint address, and the id of its component is the
        // agent's SID. Without the header the field stays empty.
        if (auto const header = message->GetHeaders()->FindHeader(source))
            f.source = value_cast<SmartPtr<network::CEndpointAddress const>>(header->GetValue())
                           ->GetComponent()
                           .GetID();
        return f;
    }

    // Searches the whole trace of the test, from SetUp on. A text that an earlier step already
    // traced satisfies it too; where a particular run has to be the cause, compare counts before
    // and after.
    bool Traced(std::string const& text) const
    {
        for (auto const& line : m_trace->Lines())
            if (Narrow(line.second).find(text) != std::string::npos)
                return true;
        return false;
    }

    static std::vector<std::pair<ULONG, ULONG>> CountsOf(SmartPtr<CZemService> const& agent)
    {
        // The counters are replaced as a whole while requests run, so the pointer and the list
        // behind it are read under the agent's lock. An agent without counters gives an empty
        // list.
        TLock const lock(*agent);
        SmartPtr<CZemObject::CUaCounters> const counters = agent->GetUaCounters();
        return counters ? counters->m_counts : std::vector<std::pair<ULONG, ULONG>>();
    }

    // Fixed, unlike this server's own key, which depends on the SID the system service reports and
    // is therefore filled in SetUp.
    Rix::CObjectKey const kParentKey = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-9-9-1000");
    Rix::CObjectKey m_selfKey = Rix::g_NullKey;
    SmartPtr<CHalcyra> m_parent, m_self;
    SmartPtr<CZemService> m_agent, m_relayed;
    SmartPtr<network::ICommunicationManager> m_manager;
    SmartPtr<VelixServer::CVelixUaLogService> m_alerts;
    // Both recorders exist before SetUp runs, since SetUp hands them to the runtime.
    SmartPtr<CCacheRecorder> m_cache{new CCacheRecorder};
    SmartPtr<CNoticeRecorder> m_notices{new CNoticeRecorder};
};

TEST_F(UaLogIntake, AnOwnAgentsBatchIsStoredCountedCachedAnnouncedJournaledAndForwarded)
{
    // An unconfirmed alert of level 3 is already stored. The batch adds 1+2=3 and 0+2=2, so the
    // database then counts one alert of level 2 and two of level 3. Counting the batch alone would
    // give one of each and fail the test.
    Sql("insert into ua (clientid, eventlogtype, uataskid, eventid, threatlevel, orderrecord) "
        "values (7, 4, 'older', 1, 3, 0)");
    std::wstring const file = AlertFile({{4625, 2, L"Audit", 1}, {4626, 3, L"Audit", 0}});
    SmartPtr<messaging::IMessage> const arrived = Arrive(Body(L" uaID=\"batch-1\"", {}), file);
    // The path has to be taken before the run, because the intake moves the file away from it.
    std::wstring const received = ReceivedFile(arrived, L"ua");
    ULONG const before = m_agent->GetUaMarker();

    Outcome const outcome = Run(arrived);
    ASSERT_FALSE(outcome.exception);

    // Stored with the threat levels raised by the agent's criticality.
    EXPECT_EQ(Sql("select uataskid, eventid, threatlevel from ua where uataskid = 'batch-1' order by orderrecord"),
              "batch-1|4625|3\nbatch-1|4626|2");
    // The agent's counters are the database's unconfirmed counts, under a new marker.
    EXPECT_GT(m_agent->GetUaMarker(), before);
    // The pairs are in ascending order of the threat level, which the vector comparison and the
    // forwarded body below both depend on.
    EXPECT_EQ(CountsOf(m_agent), (std::vector<std::pair<ULONG, ULONG>>{{2, 1}, {3, 2}}));

    // The file moved to its cached name, next to where it arrived.
    std::wstring const cached = received.substr(0, received.rfind(L'.')) + L".vtua";
    EXPECT_EQ(m_cache->All(), (std::map<std::wstring, std::wstring>{{L"batch-1", cached}}));
    EXPECT_EQ(Exists(cached), L"yes");
    EXPECT_EQ(Exists(received), L"no");

    std::vector<Notice> const notices = m_notices->All();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].agent, m_agent->GetKey());
    EXPECT_EQ(notices[0].uaId, L"batch-1");
    EXPECT_EQ(notices[0].count, 2u);
    EXPECT_EQ(notices[0].marker, m_agent->GetUaMarker());
    EXPECT_EQ(notices[0].counters, CountsOf(m_agent));
    ASSERT_EQ(notices[0].events.size(), 2u);
    EXPECT_EQ(notices[0].events[0].id, 4625u);
    EXPECT_EQ(notices[0].events[0].c, 2u);
    // The notice carries the raised level, 1+2, and not the one in the file.
    EXPECT_EQ(notices[0].events[0].tl, 3);
    EXPECT_EQ(notices[0].events[1].o, 1u);
    EXPECT_EQ(notices[0].events[1].s, L"Audit");
    EXPECT_TRUE(notices[0].excluded.empty());

    ASSERT_TRUE(outcome.record);
    // Event 23 with text 823 is the entry of a successful intake. Its parameters are the agent's
    // computer, its SID, the batch id and the count; a failure is written as event 24 with text
    // 824.
    EXPECT_EQ(outcome.record->eventCode, 23u);
    EXPECT_EQ(outcome.record->messageTemplate, 823u);
    EXPECT_EQ(outcome.record->parameters,
              (std::list<std::wstring>{L"pc1.alpha.test", kAgentSid, L"batch-1", L"2"}));

    // Forwarded whole (no filter) with the new marker and counts, a fresh
    // reference and the agent as its source.
    Forwarded const up = Read(outcome.message);
    // Read returns empty fields for a missing message, so this stops the test with a clear reason
    // before the body is compared.
    ASSERT_FALSE(up.reference.empty());
    // The whole body is compared as text, so the order of the attributes and of the counts matters
    // as well. The marker is not a fixed number, as the intake takes a new one, and is read back
    // from the agent.
    EXPECT_EQ(up.body, L"<PutUALog uaMarker=\"" + std::to_wstring(m_agent->GetUaMarker()) +
                           L"\" uaID=\"batch-1\"><UACounts><Count threatLevel=\"2\">1</Count>"
                           L"<Count threatLevel=\"3\">2</Count></UACounts><Reference>" +
                           up.reference + L"</Reference></PutUALog>");
    EXPECT_NE(up.reference, L"ua");
    EXPECT_EQ(up.eventIds, (std::vector<int>{4625, 4626}));
    EXPECT_EQ(up.source, kAgentSid);
    // Without a filter the received file itself goes up, and there is nothing left over to clean
    // up after sending.
    EXPECT_TRUE(outcome.tempFiles.empty());
}

TEST_F(UaLogIntake, ARelayedBatchTakesTheChildsCountersOnlyUnderAGreaterMarker)
{
    struct Case {
        char const* name;
        // The marker the agent has before the batch arrives; the body's marker is compared with
        // it. The last-but-one case sends 4294967295 against a stored 6 and expects it to win, so
        // the comparison has to be unsigned: as a signed 32-bit value it would be -1 and lose.
        ULONG stored;
        std::wstring attributes;
        std::vector<std::pair<int, int>> counts;
        ULONG expectMarker;
        // The pair {7, 7} is planted before each case, so finding it here means that the counters
        // were left alone. That is expected for an equal marker and for a marker that comes
        // without counts.
        std::vector<std::pair<ULONG, ULONG>> expectCounts;
        // What goes up follows the body, not the agent. With equal markers the agent keeps {7, 7}
        // while 9 alerts of level 1 are forwarded. A marker without counts is not used at all:
        // marker 9 goes up as 0 with an empty list.
        std::wstring forwardedHead;
    } const cases[] = {
        {"greater marker", 5, L" uaMarker=\"6\" uaID=\"r1\"", {{1, 4}, {3, 1}}, 6, {{1, 4}, {3, 1}},
         L"<PutUALog uaMarker=\"6\" uaID=\"r1\"><UACounts><Count threatLevel=\"1\">4</Count>"
         L"<Count threatLevel=\"3\">1</Count></UACounts>"},
        {"equal marker", 6, L" uaMarker=\"6\" uaID=\"r2\"", {{1, 9}}, 6, {{7, 7}},
         L"<PutUALog uaMarker=\"6\" uaID=\"r2\"><UACounts><Count threatLevel=\"1\">9</Count></UACounts>"},
        {"smaller marker", 6, L" uaMarker=\"4294967295\" uaID=\"r3\"", {{2, 2}}, 4294967295u, {{2, 2}},
         L"<PutUALog uaMarker=\"4294967295\" uaID=\"r3\"><UACounts><Count threatLevel=\"2\">2</Count></UACounts>"},
        {"marker without counts", 1, L" uaMarker=\"9\" uaID=\"r4\"", {}, 1, {{7, 7}},
         L"<PutUALog uaMarker=\"0\" uaID=\"r4\"><UACounts></UACounts>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Marker and counters are planted together under the agent's lock, in a block of their
            // own, so the lock is released before the intake needs the same agent.
            TLock const lock(*m_relayed);
            m_relayed->SetUaMarker(c.stored);
            SmartPtr<CZemObject::CUaCounters> const old(new CZemObject::CUaCounters);
            old->m_counts = {{7, 7}};
            m_relayed->SetUaCounters(old);
        }
        // The recorder keeps the notices of the earlier cases, so each case checks that exactly
        // one was added.
        std::size_t const notices = m_notices->All().size();
        Outcome const outcome = Run(Arrive(Body(c.attributes, c.counts), AlertFile({{1, 1, L"A", 1}}), true));
        ASSERT_FALSE(outcome.exception);
        EXPECT_EQ(m_relayed->GetUaMarker(), c.expectMarker);
        EXPECT_EQ(CountsOf(m_relayed), c.expectCounts);
        // Announced with the body's own marker and counts, whatever was kept.
        ASSERT_EQ(m_notices->All().size(), notices + 1);
        Notice const notice = m_notices->All().back();
        EXPECT_EQ(notice.agent, m_relayed->GetKey());
        // The relayed agent has criticality 0: threat levels as sent.
        EXPECT_EQ(notice.events.at(0).tl, 1);
        Forwarded const up = Read(outcome.message);
        // Only the beginning is compared, since the reference behind it is made anew for each
        // message.
        EXPECT_EQ(up.body.substr(0, c.forwardedHead.size()), c.forwardedHead);
        EXPECT_EQ(up.source, kRelayedSid);
    }
    // Nothing of a relayed batch reaches this server's database.
    EXPECT_EQ(Sql("select count(*) from ua"), "0");
}

TEST_F(UaLogIntake, TheParentsFilterDecidesWhatGoesUp)
{
    std::vector<Alert> const alerts = {{100, 2, L"Audit", 1}, {200, 3, L"audit", 1}, {300, 3, L"Disk", 1}};
    CUaFilter::CRule const byCategory{L"c", L"", 3, {}};
    // Both criteria have to hold. Event 200 has a listed id and the source "audit"; 300 has a
    // listed id but comes from "Disk", and 100 has the right source but no listed id. So 200 alone
    // is held back.
    CUaFilter::CRule const byIdAndSource{L"i", L"AUDIT", 0, {200, 300}};
    CUaFilter::CRule const noCriteria{L"n", L"", 0, {}};
    struct Case {
        char const* name;
        // Without inversion a matching event is held back; with it, only matching events pass.
        // That is why an inverted filter without rules lets nothing through, while a plain one
        // without rules is not applied at all.
        bool enable, inversion;
        std::vector<CUaFilter::CRule> rules;
        bool filtered; // a ".flt" file is made
        std::vector<int> forwarded; // empty with filtered: no message at all
    } const cases[] = {
        {"disabled", false, false, {byCategory}, false, {100, 200, 300}},
        {"enabled without rules", true, false, {}, false, {100, 200, 300}},
        {"category rule excludes", true, false, {byCategory}, true, {100}},
        {"id and source rule, case ignored", true, false, {byIdAndSource}, true, {100, 300}},
        {"rule without criteria matches nothing", true, false, {noCriteria}, true, {100, 200, 300}},
        {"inverted: only matched events", true, true, {byCategory}, true, {200, 300}},
        {"inverted without rules: nothing passes", true, true, {}, true, {}},
    };
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SetParentFilter(c.enable, c.inversion, c.rules);
        // A new id for each case keeps the cache entries and the stored batches of the cases
        // apart.
        std::wstring const id = L"f" + std::to_wstring(++n);
        SmartPtr<messaging::IMessage> const arrived = Arrive(Body(L" uaID=\"" + id + L"\"", {}), AlertFile(alerts));
        std::wstring const received = ReceivedFile(arrived, L"ua");
        Outcome const outcome = Run(arrived);
        ASSERT_FALSE(outcome.exception);
        // Every event is announced, held back or not.
        EXPECT_EQ(m_notices->All().back().events.size(), 3u);
        // The filtered copy's name is the received name with the extension appended, whereas the
        // cached name replaces the extension. Both can therefore be derived from the same received
        // path without colliding.
        std::wstring const filtered = received + L".flt";
        if (!c.filtered) {
            EXPECT_TRUE(outcome.tempFiles.empty());
            EXPECT_EQ(Exists(filtered), L"no");
            EXPECT_EQ(Read(outcome.message).eventIds, c.forwarded);
            continue;
        }
        // The filtered file still exists when the request ends and is listed in the outcome.
        // Whoever sends the message has to read it first, so the intake reports the file and does
        // not delete it itself.
        EXPECT_EQ(outcome.tempFiles, std::vector<std::wstring>{filtered});
        ASSERT_EQ(Exists(filtered), L"yes");
        // The filtered file's set declares the whole file's count.
        Tiberan::CXmlEventLogReader const reader(filtered);
        ASSERT_EQ(reader.GetRecordSets().size(), 1u);
        EXPECT_EQ(reader.GetRecordSets().front().name, L"EventLogRecords");
        EXPECT_EQ(reader.GetRecordSets().front().GetAttribute(L"count"), L"3");
        // When every event is held back, the filtered file is still written but no message goes
        // up, not even an empty one.
        if (c.forwarded.empty()) {
            EXPECT_FALSE(outcome.message);
        } else {
            Forwarded const up = Read(outcome.message);
            EXPECT_EQ(up.eventIds, c.forwarded);
            EXPECT_EQ(up.count, L"3");
        }
    }
}

TEST_F(UaLogIntake, ConcurrentBatchesNeverMoveTheAgentBackToOlderCounters)
{
    // Relayed batches with markers 1..n, started in a scrambled order and
    // run at once: the agent ends with the greatest marker and its counts.
    constexpr int n = 24;
    std::vector<SmartPtr<messaging::IMessage>> requests;
    for (int i = 0; i < n; ++i) {
        // 7 and 24 have no common factor, so this gives each marker from 1 to 24 exactly once: 1,
        // 8, 15, 22, 5 and so on. The greatest, 24, comes at i=17 and the last request carries 18,
        // so simply keeping the latest arrival would fail. An n divisible by 7 would repeat
        // markers.
        int const marker = (i * 7) % n + 1;
        // The count equals the marker, so counters stored with the marker of another batch would
        // be noticed. The bodies have no id; each batch gets a new one, which is why the cache
        // holds n entries at the end.
        requests.push_back(Arrive(Body(L" uaMarker=\"" + std::to_wstring(marker) + L"\"", {{1, marker}}),
                                  AlertFile({{marker, 1, L"A", 1}}), true));
    }
    std::size_t const before = probe->Endings().size();
    // The base fixture's Run is called by its full name because this fixture's own Run hides it.
    // It starts a request without waiting for its end, and the probe then waits until n more
    // endings than before have been seen.
    for (auto const& request : requests)
        drumlet_test::RuntimeFixture::Run(L"PutUALog", {{L"Message", _value_t(request)}});
    probe->WaitEndings(before + n);
    EXPECT_EQ(m_relayed->GetUaMarker(), static_cast<ULONG>(n));
    EXPECT_EQ(CountsOf(m_relayed), (std::vector<std::pair<ULONG, ULONG>>{{1, n}}));
    EXPECT_EQ(m_notices->All().size(), static_cast<std::size_t>(n));
    EXPECT_EQ(m_cache->All().size(), static_cast<std::size_t>(n));
}

TEST_F(UaLogIntake, NamesAndFieldsOfTheAlertFile)
{
    struct Case {
        char const* name;
        std::wstring path;
        // The new extension replaces whatever follows the last dot of the file's own name:
        // "a.b.xml" becomes "a.b.vtua". A name without a dot simply gets it appended.
        std::wstring cached;
    } const cases[] = {
        {"extension replaced", L"C:\\in\\a.b.xml", L"C:\\in\\a.b.vtua"},
        {"no extension", L"C:\\in\\batch", L"C:\\in\\batch.vtua"},
        // A dot in a folder name is no extension: the file stays in its folder.
        {"dotted folder", L"C:\\in.d\\batch", L"C:\\in.d\\batch.vtua"},
        {"dotted folder, forward slash", L"C:/in.d/batch", L"C:/in.d/batch.vtua"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(CPutUALogActivity::CachedFileName(c.path), c.cached) << c.name;

    // Long field names are read as the short ones.
    Outcome const outcome =
        Run(Arrive(Body(L"", {}), AlertFile({{5, 1, L"S", 2}}, L"", /*shortNames=*/false), true));
    ASSERT_FALSE(outcome.exception);
    // The batch is a relayed one, so its level 2 is expected back unchanged.
    Notice const notice = m_notices->All().back();
    ASSERT_EQ(notice.events.size(), 1u);
    EXPECT_EQ(notice.events[0].id, 5u);
    EXPECT_EQ(notice.events[0].tl, 2);
    // Without "uaID" a new GUID names the batch everywhere.
    EXPECT_TRUE(qe::CGuid::IsValid(notice.uaId)) << Narrow(notice.uaId);
    EXPECT_EQ(m_cache->All().count(notice.uaId), 1u);
    EXPECT_NE(Read(outcome.message).body.find(L"uaID=\"" + notice.uaId + L"\""), std::wstring::npos);
    // The entry keeps its four parameters even when the body names no batch. The third one is the
    // id made by the intake, the same as in the notice, the cache and the forwarded body.
    EXPECT_EQ(outcome.record->parameters.size(), 4u);
    EXPECT_EQ(*std::next(outcome.record->parameters.begin(), 2), notice.uaId);
}

TEST_F(UaLogIntake, AFileTheServerCannotTakeFailsTheIntakeAndJournalsTheFailure)
{
    // This schema has the event id and the source but neither order, threat level nor category.
    // The order field is the one the error is expected to name, and by its long name.
    SmartPtr<Tiberan::CDataSchema> const schema(
        new Tiberan::CDataSchema({{L"eid", Tiberan::FieldInt32, L"Event ID"}, {L"sn", Tiberan::FieldString, L"S"}}));
    std::wstring const noFields = L"C:\\out\\nofields.xml";
    {
        // The writer lives in a block of its own, so the file is finished and closed before a
        // message takes it as an attachment.
        Tiberan::CXmlEventLogWriter writer(noFields);
        writer.BeginWriteHeader();
        writer.GetSchemaElementWriter().WriteDataSchema(*schema);
        auto const set = writer.GetRecordWriter2(schema, L"EventLogRecords");
        set->WriteRecord(Tiberan::TRecord({_value_t(1), _value_t(std::wstring(L"x"))}));
        set->EndWriteHeader();
        writer.EndWriteHeader();
    }
    struct Case {
        char const* name;
        std::wstring body;
        std::wstring file;
        // The bodies and files are chosen so that one thing is wrong in each case. 4294967296 is
        // one more than the greatest 32-bit marker, 4294967295, which another test expects to be
        // accepted.
        std::string argument; // the argument error's name, empty for another error
    } const cases[] = {
        {"a schema without the order field", Body(L" uaID=\"x1\"", {}), noFields, "Order"},
        {"a count that is not a number", Body(L" uaMarker=\"7\"", {{1, -1}}), AlertFile({{1, 1, L"A", 1}}), "Count"},
        {"a marker beyond 32 bits", Body(L" uaMarker=\"4294967296\"", {{1, 1}}), AlertFile({{1, 1, L"A", 1}}),
         "uaMarker"},
        {"a body that is not XML", L"<PutUALog", AlertFile({{1, 1, L"A", 1}}), ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t const notices = m_notices->All().size();
        // Sent as relayed batches, whose marker and counts are taken from the body, so the
        // malformed ones really are read.
        SmartPtr<messaging::IMessage> const arrived = Arrive(c.body, c.file, true);
        std::wstring const received = ReceivedFile(arrived, L"ua");
        Outcome const outcome = Run(arrived);
        ASSERT_TRUE(outcome.exception);
        EGeneric const e = outcome.exception->GetException();
        if (!c.argument.empty()) {
            EXPECT_EQ(e.get_value("ArgumentName").as_string(), c.argument);
        } else {
            EXPECT_EQ(e.get_value("InvalidOperationName").as_wstring(), L"xml::pdocument pDoc()");
        }
        // Not cached, announced or forwarded; the file stays where it came.
        EXPECT_EQ(m_notices->All().size(), notices);
        EXPECT_FALSE(outcome.message);
        EXPECT_EQ(Exists(received), L"yes");
        ASSERT_TRUE(outcome.record);
        EXPECT_EQ(outcome.record->eventCode, 24u);
        EXPECT_EQ(outcome.record->messageTemplate, 824u);
    }
    EXPECT_TRUE(m_cache->All().empty());
}

TEST_F(UaLogIntake, ARefusedRequestIsJournaledWithWhatCouldBeRead)
{
    struct Case {
        char const* name;
        std::wstring body;
        // The client's name and SID come from the identified client and are there in every case.
        // Batch id and count are added only when body and attachment could both be read; the "3"
        // is the number of alerts in the file.
        std::list<std::wstring> first; // the parameters before the error's
    } const cases[] = {
        {"batch and file read", Body(L" uaID=\"refused\"", {}), {L"pc1.alpha.test", kAgentSid, L"refused", L"3"}},
        // A body that is not XML: the record keeps what came before it.
        {"body not XML", L"<PutUALog", {L"pc1.alpha.test", kAgentSid}},
        // A reference to no attachment: the batch id is not written either.
        {"no such attachment", Body(L" uaID=\"r\"", {}, L"other"), {L"pc1.alpha.test", kAgentSid}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring const file = AlertFile({{1, 1, L"A", 1}, {2, 1, L"A", 1}, {3, 1, L"A", 1}});
        // In this schema a failing step stands where the intake would be, so neither the notice
        // nor the cache is involved, just the error journal.
        drumlet_test::Ending const ending =
            RunToEnd(L"PutUALogRefused", {{L"Message", _value_t(Arrive(c.body, file))}});
        ASSERT_FALSE(ending.terminated) << Narrow(ending.description);
        Record const record = COutcome::Last().record;
        ASSERT_TRUE(record);
        EXPECT_EQ(record->eventCode, 24u);
        EXPECT_EQ(record->messageTemplate, 824u);
        // Strictly greater: at least one parameter for the error has to follow. The check also
        // guards the iterator below, which would otherwise run past the end of the list.
        ASSERT_GT(record->parameters.size(), c.first.size());
        EXPECT_EQ(std::list<std::wstring>(record->parameters.begin(),
                                          std::next(record->parameters.begin(), static_cast<long>(c.first.size()))),
                  c.first);
    }
}

TEST_F(UaLogIntake, AFailedLoadStillAnnouncesCachesAndForwardsWithTheAgentsCounters)
{
    // The agent has no row in the database's client registry now.
    Sql("delete from client");
    {
        // The values 41 and {5, 5} could not come from the database or from this batch. Finding
        // them in the notice shows that the agent's previous counters were used when the load gave
        // none.
        TLock const lock(*m_agent);
        m_agent->SetUaMarker(41);
        SmartPtr<CZemObject::CUaCounters> const kept(new CZemObject::CUaCounters);
        kept->m_counts = {{5, 5}};
        m_agent->SetUaCounters(kept);
    }
    Outcome const outcome = Run(Arrive(Body(L" uaID=\"lost\"", {}), AlertFile({{1, 1, L"A", 1}})));
    // The intake reports the failed load and yet goes through with the other steps. An exception
    // in the outcome therefore does not mean that nothing was announced, cached or forwarded.
    ASSERT_TRUE(outcome.exception);
    Notice const notice = m_notices->All().back();
    EXPECT_EQ(notice.marker, 41u);
    EXPECT_EQ(notice.counters, (std::vector<std::pair<ULONG, ULONG>>{{5, 5}}));
    EXPECT_EQ(m_agent->GetUaMarker(), 41u);
    EXPECT_EQ(m_cache->All().count(L"lost"), 1u);
    // Forwarded with what the body held: nothing for an agent's own request.
    EXPECT_NE(Read(outcome.message).body.find(L"uaMarker=\"0\" uaID=\"lost\"><UACounts></UACounts>"),
              std::wstring::npos);
    EXPECT_EQ(outcome.record->eventCode, 24u);
}

TEST_F(UaLogIntake, TheDeclaredCountIsReportedButSizesNothing)
{
    // A sender that claims four billion records in a file of one: the
    // intake reads the one record and the journal reports the claim.
    Outcome const outcome =
        Run(Arrive(Body(L" uaID=\"big\"", {}), AlertFile({{1, 1, L"A", 1}}, L"", true, 4000000000LL), true));
    ASSERT_FALSE(outcome.exception);
    EXPECT_EQ(m_notices->All().back().events.size(), 1u);
    // 4000000000 is beyond a signed 32-bit number but fits an unsigned one, so the claim has to
    // pass through unsigned. The events come from reading the records, and there is one.
    EXPECT_EQ(m_notices->All().back().count, 4000000000u);
    EXPECT_EQ(outcome.record->parameters.back(), L"4000000000");
}

TEST_F(UaLogIntake, TheGatewayFilterLeavesOutMonitoringConsolesNotSubscribedToTheClientsGateway)
{
    // Makes a console below this server, its session below the console, and the gateways this
    // session is subscribed to. Console and session share the id, which is also what appears in
    // the excluded list.
    auto console = [&](std::wstring const& type, std::wstring const& id, std::vector<std::wstring> const& gateways) {
        Rix::CObjectKey const key = Rix::MakeObjectKey(L"Console", type, id);
        Insert(new VelixServer::CTamsel(m_selfKey, key));
        SmartPtr<VelixServer::CSession> const session =
            Insert(new VelixServer::CSession(key, Rix::MakeObjectKey(L"Session", L"Logic", id)));
        for (std::wstring const& g : gateways)
            session->AddGateway(g);
    };
    // One subscriber to G, one to another gateway and one to none. The configuration and
    // administration consoles have no gateway either, but only monitoring consoles are filtered,
    // so neither may appear in the list.
    console(L"TamselMonitoring", L"m1", {L"G"});
    console(L"TamselMonitoring", L"m2", {L"H"});
    console(L"TamselMonitoring", L"m3", {});
    console(L"TamselConfiguration", L"cfg", {});
    console(L"TamselAdministration", L"adm", {});

    // A local client: nobody is left out.
    Run(Arrive(Body(L"", {}), AlertFile({{1, 1, L"A", 1}}), true));
    EXPECT_TRUE(m_notices->All().back().excluded.empty());

    // The child server is known through gateway G.
    SmartPtr<CZemObject>(m_rix->Select(Rix::MakeObjectKey(L"Server", L"Vantorel", kChildSid)))->SetGateway(L"G");
    // The gateway was set on the child server, the sender of a relayed message, and not on the
    // agent. This batch now counts as coming through G, while the identical one before it was
    // local.
    Run(Arrive(Body(L"", {}), AlertFile({{1, 1, L"A", 1}}), true));
    std::list<std::wstring> excluded = m_notices->All().back().excluded;
    // Sorted because the order in which the filter visits the consoles is no part of what is
    // tested.
    excluded.sort();
    EXPECT_EQ(excluded, (std::list<std::wstring>{L"m2", L"m3"}));

    // A monitoring console without a session: traced, no list, the intake goes on.
    Insert(new VelixServer::CTamsel(m_selfKey, Rix::MakeObjectKey(L"Console", L"TamselMonitoring", L"lost")));
    // The console added just above has no session, so the filter cannot finish its list. It then
    // gives no list at all, not a partial one: m2 and m3, left out a moment ago, receive the
    // notice again.
    std::size_t const notices = m_notices->All().size();
    Outcome const outcome = Run(Arrive(Body(L"", {}), AlertFile({{1, 1, L"A", 1}}), true));
    EXPECT_FALSE(outcome.exception);
    ASSERT_EQ(m_notices->All().size(), notices + 1);
    EXPECT_TRUE(m_notices->All().back().excluded.empty());
    EXPECT_TRUE(Traced("[VelixServer::GatewayFilterActivity::Execute] "));
}

TEST_F(UaLogIntake, MatchingMailRulesSendALetterEach)
{
    // The process id in the folder name keeps test programs that run at the same time out of each
    // other's letters.
    MailSink sink(fs::temp_directory_path() / ("meridot-ua-mail-" + std::to_string(::getpid())));
    // Port 0 means that the server did not start, and nothing below would make sense without it.
    ASSERT_NE(sink.Port(), 0);
    SmartPtr<CHalcyra::CMailSettings> const settings(new CHalcyra::CMailSettings);
    settings->m_mailServer = "127.0.0.1";
    settings->m_port = sink.Port();
    settings->m_from = "alerts@alpha.test";
    // An empty source, no category and an empty set of ids each leave that criterion open. The
    // rule's name is the subject widened character by character, which works for the plain ASCII
    // used here.
    auto rule = [](std::string const& subject, std::wstring const& source, std::optional<ULONG> category,
                   std::set<ULONG> ids, bool attach, std::list<std::string> to) {
        CHalcyra::CMailSettings::CMailRule r;
        r.m_name = std::wstring(subject.begin(), subject.end());
        r.m_subject = subject;
        r.m_sourceName = source;
        r.m_category = category;
        r.m_eventIds = std::move(ids);
        r.m_attach = attach;
        r.m_addresses = std::move(to);
        return r;
    };
    // All 150 alerts are of category 2 from "AUDIT". The first rule matches by source without
    // regard to case, the second fails on its category, and the third matches through the one
    // alert with id 7. Two letters are expected, in the order of the rules.
    settings->m_rules = {rule("audit", L"Audit", std::nullopt, {}, false, {"sec@alpha.test"}),
                         rule("category 3", L"AUDIT", 3, {}, false, {"never@alpha.test"}),
                         rule("attached", L"audit", 2, {7}, true, {"a@alpha.test", "b@alpha.test"})};
    // The server holds a pointer to these settings, not a copy, so a change made through
    // "settings" later in this test reaches the mail step.
    m_self->SetMailSettings(SmartPtr<CHalcyra::CMailSettings const>(settings));

    std::vector<Alert> alerts;
    // The first alert has id 7 and the others 1001 to 1149, so a rule for id 7 matches by a single
    // record.
    for (int i = 0; i < 150; ++i)
        alerts.push_back({i == 0 ? 7 : 1000 + i, 2, L"AUDIT", 1, L"event " + std::to_wstring(i)});
    // Relayed, so the letters have to name the agent's computer pc9 and the child server srv2, not
    // this server.
    Outcome const outcome = Run(Arrive(Body(L" uaID=\"mail\"", {}), AlertFile(alerts), true));
    ASSERT_FALSE(outcome.exception);

    std::vector<std::string> const letters = sink.Letters();
    // One letter for each matching rule, whatever the number of its addresses: the third rule's
    // two recipients share one.
    ASSERT_EQ(letters.size(), 2u);
    auto lines = [](std::string const& letter, std::string const& text) {
        std::size_t n = 0;
        for (std::size_t at = letter.find(text); at != std::string::npos; at = letter.find(text, at + 1))
            ++n;
        return n;
    };
    // Rule "audit": no attachment, 100 record lines, the count of all 150.
    std::string const first = sink.Parsed(1);
    EXPECT_NE(first.find("Subject: audit\n"), std::string::npos) << first;
    EXPECT_NE(first.find("To: sec@alpha.test\n"), std::string::npos) << first;
    EXPECT_NE(first.find("From: Vantorel <alerts@alpha.test>\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Defects: 0"), std::string::npos) << first;
    EXPECT_NE(letters[0].find("The alert log holds 150 alerts."), std::string::npos);
    EXPECT_NE(letters[0].find("Computer: pc9.beta.test\r\nServer: srv2.beta.test\r\n"), std::string::npos);
    // The limit is 100 lines without an attachment, while the total in the text stays 150.
    EXPECT_EQ(lines(letters[0], "\t\tAUDIT"), 100u);
    EXPECT_EQ(first.find("Attachment "), std::string::npos);
    // Rule "attached": 10 lines, the note, the file attached.
    std::string const second =
        sink.Parsed(2, platform::HostPathFromWindows(m_cache->GetUaFiles(L"mail")->GetFiles().front()));
    // The reader was given the cached file for comparison. Its path had to be turned into a host
    // path first, as the cache holds Windows names.
    EXPECT_NE(second.find("Subject: attached\n"), std::string::npos) << second;
    EXPECT_NE(second.find("To: a@alpha.test, b@alpha.test\n"), std::string::npos) << second;
    // With the file attached, 10 lines are enough, as the rest can be read there.
    EXPECT_EQ(lines(letters[1], "\t\tAUDIT"), 10u);
    EXPECT_NE(letters[1].find("The other alerts are in the attached file."), std::string::npos);
    // The cached log itself, byte for byte.
    EXPECT_NE(second.find(" equal\n"), std::string::npos) << second;
    EXPECT_TRUE(Traced("UA does not match the filter criteria...\n"));
    EXPECT_TRUE(Traced("Letter for rule audit was successfully sent"));

    // A mail server that refuses: traced, the intake untouched.
    settings->m_port = 1;
    // The port was changed in the shared settings object to one where no mail server is listening.
    // The mail step traces the failure, and the request still ends without an exception.
    Outcome const again = Run(Arrive(Body(L" uaID=\"mail2\"", {}), AlertFile(alerts), true));
    EXPECT_FALSE(again.exception);
    EXPECT_TRUE(Traced("Failed to send the letter.\nError:"));
    EXPECT_EQ(sink.Letters().size(), 2u);
}

TEST(UaLogRules, FilterRulesAndMailRulesMatchAsTheirCriteriaSay)
{
    using Item = CPutUALogActivity::UaInfoItem;
    Item const audit2{100, 0, 2, 1, L"Audit"};
    struct Case {
        char const* name;
        // The members are name, source, category and event ids. An empty source, category 0 and an
        // empty id list mean "not set", and the criteria that are set all have to hold. A rule in
        // which none is set matches nothing, not everything.
        CUaFilter::CRule rule;
        bool matches;
    } const cases[] = {
        {"no criteria", {L"r", L"", 0, {}}, false},
        {"category only", {L"r", L"", 2, {}}, true},
        {"other category", {L"r", L"", 3, {}}, false},
        {"source without case", {L"r", L"aUDIT", 0, {}}, true},
        {"id among several", {L"r", L"", 0, {5, 100}}, true},
        {"all set, one differs", {L"r", L"Audit", 2, {5}}, false},
    };
    // AllowToSend answers the opposite question: it is false when the rule matches the event,
    // hence the negation.
    for (Case const& c : cases)
        EXPECT_EQ(!CPutUALogActivity::AllowToSend(audit2, c.rule), c.matches) << c.name;

    // Whether the filter is in use at all.
    auto filter = [](bool valid, bool enable, bool inversion, std::size_t rules) {
        SmartPtr<CUaFilter> f(new CUaFilter);
        f->m_valid = valid;
        f->m_enable = enable;
        f->m_inversion = inversion;
        f->m_rules.resize(rules);
        return SmartPtr<CUaFilter const>(f);
    };
    EXPECT_FALSE(CPutUALogActivity::UseFilter(SmartPtr<CUaFilter const>()));
    EXPECT_FALSE(CPutUALogActivity::UseFilter(filter(false, true, false, 1)));
    EXPECT_FALSE(CPutUALogActivity::UseFilter(filter(true, false, true, 1)));
    // Without rules and without inversion the filter would hold nothing back, so the file goes up
    // untouched. With inversion and no rules it would pass nothing, which is a real effect, so
    // there it is in use.
    EXPECT_FALSE(CPutUALogActivity::UseFilter(filter(true, true, false, 0)));
    EXPECT_TRUE(CPutUALogActivity::UseFilter(filter(true, true, true, 0)));
    EXPECT_TRUE(CPutUALogActivity::UseFilter(filter(true, true, false, 1)));

    using Mail = VelixServer::CUaMailActivity;
    // The entries are category, source and event id. The set ignores the case of the source, so a
    // batch of many like alerts shrinks to a few entries before the rules are tried.
    Mail::CategoryItems const items = {{2, L"Audit", 7}, {2, L"AUDIT", 7}, {3, L"Disk", 9}};
    EXPECT_EQ(items.size(), 2u); // equal but for case: kept once
    CHalcyra::CMailSettings::CMailRule rule;
    rule.m_sourceName = L"audit";
    EXPECT_TRUE(Mail::IsFindValidRecord(rule, items));
    // Category 3 and the source "audit" both occur, but not in the same entry. The criteria have
    // to be met together by one record.
    rule.m_category = 3;
    EXPECT_FALSE(Mail::IsFindValidRecord(rule, items));
    rule.m_sourceName = L"disk";
    rule.m_eventIds = {8};
    EXPECT_FALSE(Mail::IsFindValidRecord(rule, items));
    rule.m_eventIds.insert(9);
    EXPECT_TRUE(Mail::IsFindValidRecord(rule, items));
}

// A console's confirmation of alerts that the intake stored: the real
// confirmation service on the same database, read back with psql. Agent 7 is
// this server's own (its batch goes through the intake), agent 8 a second
// one whose rows are written directly.
class UaConfirmation : public UaLogIntake {
protected:
    void SetUp() override
    {
        // The base's SetUp comes first because this one adds to its runtime, uses its object tree
        // and at the end sends a batch through its PutUALog schema.
        UaLogIntake::SetUp();
        auto const activities = runtime->GetActivityFactoryLocatorService();
        Add<VelixServer::CConfirmUAEventsActivity>(activities);
        Add<VelixServer::CConfirmUAEventsErrorActivity>(activities);
        Add<VelixServer::CUpdateUaStatistics>(activities);

        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const identify = VelixServer::CGetClientInfoActivity::m_name;
        std::wstring const confirm = VelixServer::CConfirmUAEventsActivity::m_name;
        std::wstring const refresh = VelixServer::CUpdateUaStatistics::m_name;
        SmartPtr<CSchemaNode> confirmNode = Node(confirm, confirm);
        Linked(confirmNode, L"Root", L"Message", L"Message");
        // The confirming step gets the session's id, not a user. Who confirms is looked up from
        // the session, whatever user the body names; one of the cases checks just that.
        Linked(confirmNode, identify, L"ClientSessionId", L"SessionId");
        SmartPtr<CSchemaNode> outcome = Node(L"Outcome", L"Outcome");
        Linked(outcome, confirm, L"Exception", L"Exception");
        Linked(outcome, confirm, L"SessionActionInfo", L"SessionActionInfo");
        // The refresh of the statistics follows the confirmation, so it reads the counts the
        // confirmation has left. It has no links and takes nothing from the other nodes.
        AddSchema(L"ConfirmUaEvent",
                  Node(L"RequestRoot", L"Root",
                       {Linked(Node(identify, identify), L"Root", L"Message", L"Message"), confirmNode,
                        Node(refresh, refresh), outcome}));

        std::wstring const error = VelixServer::CConfirmUAEventsErrorActivity::m_name;
        SmartPtr<CSchemaNode> errorNode = Node(error, error);
        Linked(errorNode, L"Fail", L"Exception", L"Exception");
        Linked(errorNode, L"Root", L"Message", L"Message");
        SmartPtr<CSchemaNode> errorOutcome = Node(L"Outcome", L"Outcome");
        Linked(errorOutcome, error, L"SessionActionInfo", L"SessionActionInfo");
        // There is no identifying step here, and the error journal is linked to the message and
        // the failure alone. The tests still expect user and console in its entry, so it has to
        // find them through the message.
        AddSchema(L"ConfirmUaEventRefused", Node(L"RequestRoot", L"Root", {Node(L"Fail", L"Fail"), errorNode, errorOutcome}));

        // The session carries the user's name and SID, which the messages do not. Both are
        // expected in the journal's first parameters, and the name also in the confirmation row.
        SmartPtr<VelixServer::CSession> const session = Insert(new VelixServer::CSession(
            Rix::MakeObjectKey(L"Console", L"Vantorel", kConsoleSid), Rix::MakeObjectKey(L"Session", L"Logic", kSession)));
        session->SetUserName(L"ALPHA\\operator");
        session->SetUserSid(kOperatorSid);

        m_other = Insert(new CZemService(m_selfKey, Rix::MakeObjectKey(L"Service", L"Vantorel", kOtherSid), false));
        m_other->SetHostName(L"pc2.alpha.test");
        AddClient(8, kOtherSid);
        // Stored with the agent's criticality 2 added: levels 2, 6 and 11.
        Outcome const seeded =
            Run(Arrive(Body(L" uaID=\"seed\"", {}), AlertFile({{11, 1, L"A", 0}, {12, 1, L"A", 4}, {13, 1, L"A", 9}})));
        ASSERT_FALSE(seeded.exception);
        // Written past the intake, so no criticality is added. Levels 2 and 11 occur for both
        // agents, which lets a case show whether a confirmation by level or by agent reaches too
        // far.
        Sql("insert into ua (clientid, eventlogtype, uataskid, eventid, threatlevel, orderrecord) "
            "values (8, 4, 'other', 21, 2, 0), (8, 4, 'other', 22, 11, 1)");
        ASSERT_EQ(Confirmed(), "7:2=-,7:6=-,7:11=-,8:2=-,8:11=-");
    }

    // Each alert as client:level=user/note of its confirmation, "-" when unconfirmed.
    std::string Confirmed()
    {
        // The left join keeps the alerts without a confirmation, for which the joined text is null
        // and becomes "-". The ordering inside the aggregate makes the string the same for every
        // run, and the outer coalesce gives an empty string for an empty table.
        return Sql("select coalesce(string_agg(u.clientid || ':' || u.threatlevel || '=' || "
                   "coalesce(c.confirmationusername || '/' || c.note, '-'), ',' order by u.clientid, u.threatlevel, "
                   "u.uaid), '') from ua u left join uaconfirmation c on c.uaconfirmationid = u.uaconfirmationid");
    }
    std::size_t TraceCount(std::string const& text)
    {
        std::size_t n = 0;
        for (auto const& line : m_trace->Lines())
            n += Narrow(line.second).find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    static std::vector<std::string> Lines(std::string const& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The references are cleared before the confirmations they point to are deleted. The alerts
    // themselves stay, so their ids remain valid from one case to the next.
    void Unconfirm() { Sql("update ua set uaconfirmationid = null; delete from uaconfirmation;"); }
    // Expects a single alert for this client and level. With more of them the result would hold
    // several ids.
    std::wstring UaId(int client, int level)
    {
        return Wide(Sql("select uaid from ua where clientid = " + std::to_string(client) +
                        " and threatlevel = " + std::to_string(level)));
    }

    SmartPtr<messaging::IMessage> FromConsole(std::wstring const& body)
    {
        Request request;
        request.action = L"ConfirmUAEvents";
        request.sessionId = kSession;
        request.fromClass = L"Console";
        request.fromName = L"console1.alpha.test";
        request.fromId = kConsoleSid;
        request.body = body;
        return Compose(request);
    }
    Outcome Confirm(std::wstring const& body, std::wstring const& schema = L"ConfirmUaEvent")
    {
        drumlet_test::Ending const ending = RunToEnd(schema, {{L"Message", _value_t(FromConsole(body))}});
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
        return COutcome::Last();
    }

    static std::wstring AgentNode(std::wstring const& sid)
    {
        return L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + sid + L"\"/>";
    }
    static std::wstring Levels(std::vector<int> const& levels)
    {
        // Builds the list even when it is empty; a case that means every level leaves the element
        // out of its body instead.
        std::wstring text = L"<ThreatLevels>";
        for (int level : levels)
            text += L"<ThreatLevel>" + std::to_wstring(level) + L"</ThreatLevel>";
        return text + L"</ThreatLevels>";
    }

    // The four parameters with which each confirmation entry begins, successful or not: user name,
    // user SID, console name and console SID.
    std::vector<std::wstring> Leading() const
    {
        return {L"ALPHA\\operator", kOperatorSid, L"console1.alpha.test", kConsoleSid};
    }
    static std::vector<std::wstring> Padded(std::vector<std::wstring> parameters, std::size_t count)
    {
        // Fills up with "-" but never shortens: the four leading parameters become seven with
        // three dashes, and a list that is already long enough stays as it is.
        parameters.resize(std::max(parameters.size(), count), L"-");
        return parameters;
    }
    static std::vector<std::wstring> Plus(std::vector<std::wstring> first, std::vector<std::wstring> const& more)
    {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    }

    std::wstring const kSession = L"{C0F1D000-0000-4000-8000-000000000081}";
    std::wstring const kConsoleSid = L"S-1-5-21-1-2-3-5001";
    std::wstring const kOperatorSid = L"S-1-5-21-1-22-33-2001";
    std::wstring const kOtherSid = L"S-1-5-21-101";
    SmartPtr<CZemService> m_other;
};

TEST_F(UaConfirmation, EachTypeConfirmsWhatItNamesAsTheSessionsUserAndJournalsIt)
{
    // The expected texts come from the same message resources as the journal's, joined with the
    // separators the entry uses. A reworded message does not break the test, but a changed
    // separator does.
    std::wstring const levels = LoadText(VelixServer::msg::ConfirmThreatLevels) + L"\t";
    std::wstring const any = LoadText(VelixServer::msg::ThreatLevelsAny);
    std::wstring const all = LoadText(VelixServer::msg::ConfirmAllAlerts);
    std::wstring const agents = LoadText(VelixServer::msg::ConfirmAgents) + L": ";
    std::wstring const chosen = LoadText(VelixServer::msg::ConfirmChosenAlerts);
    std::wstring const ids = LoadText(VelixServer::msg::ConfirmAlertIds) + L":\t\t";
    // Read once before the loop, which works because the cases only clear confirmations and do not
    // replace the alerts.
    std::wstring const a6 = UaId(7, 6), b11 = UaId(8, 11);
    struct Case {
        char const* name;
        std::wstring body;
        std::string confirmed;
        // The parameters between the leading four and the note. Levels appear by name with the
        // highest first, so 2 and 11 give "High, Low". Agents are listed in the order of the body;
        // an unknown one is left out, and "0" stands for none.
        std::vector<std::wstring> items;
    } const cases[] = {
        {"All, every level", L"<ConfirmUAEvents type=\"All\"><Note>seen</Note></ConfirmUAEvents>",
         "7:2=ALPHA\\operator/seen,7:6=ALPHA\\operator/seen,7:11=ALPHA\\operator/seen,8:2=ALPHA\\operator/seen,"
         "8:11=ALPHA\\operator/seen",
         {all, levels + any}},
        {"All, two levels",
         L"<ConfirmUAEvents type=\"All\">" + Levels({2, 11}) + L"<Note>seen</Note></ConfirmUAEvents>",
         "7:2=ALPHA\\operator/seen,7:6=-,7:11=ALPHA\\operator/seen,8:2=ALPHA\\operator/seen,8:11=ALPHA\\operator/seen",
         {all, levels + L"High, Low"}},
        {"Agents, one agent, every level",
         L"<ConfirmUAEvents type=\"Agents\"><Agents>" + AgentNode(kAgentSid) +
             L"</Agents><Note>pc1 done</Note></ConfirmUAEvents>",
         "7:2=ALPHA\\operator/pc1 done,7:6=ALPHA\\operator/pc1 done,7:11=ALPHA\\operator/pc1 done,8:2=-,8:11=-",
         {agents + L"pc1.alpha.test", levels + any}},
        {"Agents, both and an unknown one, one level",
         L"<ConfirmUAEvents type=\"Agents\"><Agents>" + AgentNode(kOtherSid) + AgentNode(L"S-1-5-21-999") +
             AgentNode(kAgentSid) + L"</Agents>" + Levels({6}) + L"<Note>medium</Note></ConfirmUAEvents>",
         "7:2=-,7:6=ALPHA\\operator/medium,7:11=-,8:2=-,8:11=-",
         {agents + L"pc2.alpha.test, pc1.alpha.test", levels + L"Medium"}},
        {"Agents, none named", L"<ConfirmUAEvents type=\"Agents\"><Agents/><Note>none</Note></ConfirmUAEvents>",
         "7:2=-,7:6=-,7:11=-,8:2=-,8:11=-", {agents + L"0", levels + any}},
        {"UAEvents, the threat levels ignored",
         L"<ConfirmUAEvents type=\"UAEvents\">" + Levels({2}) + L"<UAEvents><ID>" + a6 + L"</ID><ID>" + b11 +
             L"</ID></UAEvents><Note>two</Note></ConfirmUAEvents>",
         "7:2=-,7:6=ALPHA\\operator/two,7:11=-,8:2=-,8:11=ALPHA\\operator/two", {chosen, ids + a6 + L", " + b11}},
        {"another type (lower case) confirms nothing",
         L"<ConfirmUAEvents type=\"all\"><Note>lower</Note></ConfirmUAEvents>", "7:2=-,7:6=-,7:11=-,8:2=-,8:11=-", {}},
        {"the user the body names is not the confirming one",
         L"<ConfirmUAEvents type=\"All\" user=\"ALPHA\\mallory\"><User>ALPHA\\mallory</User>" + Levels({11}) +
             L"<Note>x</Note></ConfirmUAEvents>",
         "7:2=-,7:6=-,7:11=ALPHA\\operator/x,8:2=-,8:11=ALPHA\\operator/x", {all, levels + L"High"}},
    };
    for (Case const& c : cases) {
        // Each case starts with every alert unconfirmed; otherwise the confirmations of the case
        // before would show up in its result.
        Unconfirm();
        Outcome const outcome = Confirm(c.body);
        EXPECT_FALSE(outcome.exception) << c.name;
        EXPECT_EQ(Confirmed(), c.confirmed) << c.name;
        ASSERT_TRUE(outcome.record) << c.name;
        EXPECT_EQ(outcome.record->eventCode, 38u) << c.name;
        EXPECT_EQ(outcome.record->messageTemplate, 838u) << c.name;
        xml::pdocument document;
        ASSERT_TRUE(document.put_xml_text(c.body));
        std::wstring const note = (document >> xml::node(L"/ConfirmUAEvents/Note")).get_text().wstr();
        // The entry is filled up to the template's seven parameters.
        EXPECT_EQ(Parameters(outcome.record), Padded(Plus(Plus(Leading(), c.items), {note}), 7)) << c.name;
    }
    // The unknown type is traced, though its entry is a success.
    EXPECT_TRUE(Traced("\"all\" is none of")) << "the unknown type is not traced";
}

TEST_F(UaConfirmation, ARequestItCannotReadConfirmsNothingAndJournalsTheFailure)
{
    struct Case {
        char const* name;
        std::wstring body;
        unsigned description;
        // The line number the exception carries is compared exactly, so each kind of failure has
        // to be raised from its own place with its own number.
        int line;
    } const cases[] = {
        {"no note, all else present",
         L"<ConfirmUAEvents type=\"All\">" + Levels({2}) + L"</ConfirmUAEvents>", VelixServer::msg::ConfirmNoteMissing,
         835},
        {"no type", L"<ConfirmUAEvents><Note>n</Note></ConfirmUAEvents>", VelixServer::msg::ConfirmTypeMissing, 831},
        {"not XML", L"<ConfirmUAEvents type=\"All\"><Note>", VelixServer::msg::ConfirmBodyNotValid, 829},
    };
    for (Case const& c : cases) {
        Outcome const outcome = Confirm(c.body);
        // In the first case the type and the levels are readable and only the note is missing.
        // Still no alert is confirmed, so the request has to be read completely before the
        // database is touched.
        EXPECT_EQ(Confirmed(), "7:2=-,7:6=-,7:11=-,8:2=-,8:11=-") << c.name;
        ASSERT_TRUE(outcome.exception) << c.name;
        EGeneric const e = outcome.exception->GetException();
        EXPECT_EQ(e.get_value("Description").as_wstring(), LoadText(c.description)) << c.name;
        EXPECT_EQ(e.get_value("SourceLine").as_int(), c.line) << c.name;
        EXPECT_EQ(e.get_value("SourceFunction").as_string(), "VelixServer::CConfirmUAEventsActivity::Execute") << c.name;
        ASSERT_TRUE(outcome.record) << c.name;
        EXPECT_EQ(outcome.record->eventCode, 39u) << c.name;
        EXPECT_EQ(outcome.record->messageTemplate, 839u) << c.name;
        // Filled up to the failure template's eight, the failure's text last.
        std::vector<std::wstring> const parameters = Parameters(outcome.record);
        // Four leading parameters, three dashes and the failure's text. This assertion also covers
        // the end() - 1 and back() below, which need a list that is not empty.
        ASSERT_EQ(parameters.size(), 8u) << c.name;
        EXPECT_EQ(std::vector<std::wstring>(parameters.begin(), parameters.end() - 1), Padded(Leading(), 7)) << c.name;
        // Searched for and not compared whole, since the last parameter may hold more than the
        // description.
        EXPECT_NE(parameters.back().find(LoadText(c.description)), std::wstring::npos) << c.name;
    }
    EXPECT_TRUE(Traced("[VelixServer::CConfirmUAEventsActivity::Execute] "));
}

TEST_F(UaConfirmation, AFailureAfterTheFirstHundredAlertsIsAFailureNotASuccess)
{
    // 150 more alerts of agent 8; the database refuses to confirm the one
    // after the first hundred, once the first chunk is committed.
    Sql("insert into ua (clientid, eventlogtype, uataskid, eventid, threatlevel, orderrecord) "
        "select 8, 4, 'many', n, 3, n from generate_series(1, 150) n");
    // Alert 120 of 150 lies in the second hundred when the ids are sent in ascending order, which
    // the query for the body asks for.
    std::string const late = Sql("select uaid from ua where uataskid = 'many' and orderrecord = 120");
    // The trigger rejects just this one row, and only when it is updated. The first hundred
    // therefore goes through, and the refusal comes from the database in the middle of the work.
    Sql("create function refuse_late() returns trigger language plpgsql as $$ begin "
        "if new.uaid = " + late + " then raise exception 'refused late'; end if; return new; end $$;"
        "create trigger refuse_late before update on ua for each row execute procedure refuse_late();");
    std::wstring body = L"<ConfirmUAEvents type=\"UAEvents\"><UAEvents>";
    for (std::string const& id : Lines(Sql("select uaid from ua where uataskid = 'many' order by uaid")))
        body += L"<ID>" + Wide(id) + L"</ID>";
    body += L"</UAEvents><Note>many</Note></ConfirmUAEvents>";

    Outcome const outcome = Confirm(body);
    // Exactly 100: the first chunk is committed and stays, while alerts 101 to 119, updated in the
    // same chunk as the refused one, are undone with it.
    EXPECT_EQ(Sql("select count(*) from ua where uataskid = 'many' and uaconfirmationid is not null"), "100");
    ASSERT_TRUE(outcome.exception);
    ASSERT_TRUE(outcome.record);
    // A partly done confirmation counts as a failure in the journal, although a hundred alerts are
    // now confirmed.
    EXPECT_EQ(outcome.record->eventCode, 39u);
    EXPECT_EQ(outcome.record->messageTemplate, 839u);
}

TEST_F(UaConfirmation, TheErrorPathJournalsWhatItCanReadThenTheHeldFailure)
{
    std::wstring const agents = LoadText(VelixServer::msg::ConfirmAgents) + L": ";
    std::wstring const levels = LoadText(VelixServer::msg::ConfirmThreatLevels) + L"\t";
    std::string const kCollectFailed = "[VelixServer::CConfirmUAEventsErrorActivity::Execute] An error occurred while "
                                       "data collect for write to server log";
    struct Case {
        char const* name;
        std::wstring body;
        // Eight in each case. A readable request gives the leading four, agents, levels and note;
        // one that cannot be read gives three dashes in their place. The text of the held failure
        // comes last either way.
        std::vector<std::wstring> parameters;
        // Whether collecting the data for the entry failed and was traced. That second failure
        // must not replace the held one in the entry.
        bool traced;
    } const cases[] = {
        {"a request it can read",
         L"<ConfirmUAEvents type=\"Agents\"><Agents>" + AgentNode(kAgentSid) + L"</Agents>" + Levels({0}) +
             L"<Note>refused</Note></ConfirmUAEvents>",
         Plus(Leading(), {agents + L"pc1.alpha.test", levels + L"Low", L"refused", L"no privilege"}), false},
        {"no note", L"<ConfirmUAEvents type=\"All\"/>", Plus(Padded(Leading(), 7), {L"no privilege"}), true},
        {"not XML", L"ConfirmUAEvents", Plus(Padded(Leading(), 7), {L"no privilege"}), true},
    };
    for (Case const& c : cases) {
        // Two of the cases trace the same text and the trace is not cleared between them, so only
        // an increase counts.
        std::size_t const tracedBefore = TraceCount(kCollectFailed);
        Outcome const outcome = Confirm(c.body, L"ConfirmUaEventRefused");
        EXPECT_EQ(Confirmed(), "7:2=-,7:6=-,7:11=-,8:2=-,8:11=-") << c.name;
        ASSERT_TRUE(outcome.record) << c.name;
        EXPECT_EQ(outcome.record->eventCode, 39u) << c.name;
        EXPECT_EQ(outcome.record->messageTemplate, 839u) << c.name;
        EXPECT_EQ(Parameters(outcome.record), c.parameters) << c.name;
        EXPECT_EQ(TraceCount(kCollectFailed) > tracedBefore, c.traced) << c.name;
    }
}

TEST_F(UaConfirmation, AConfirmationAndABatchOfTheSameAgentAtOnceLeaveItsCountersAsTheDatabaseHasThem)
{
    // Stored as levels 2, 11 and 11 once the criticality 2 is added, beside the three alerts of
    // this agent from SetUp.
    SmartPtr<messaging::IMessage> const batch =
        Arrive(Body(L" uaID=\"during\"", {}), AlertFile({{31, 1, L"A", 0}, {32, 1, L"A", 9}, {33, 1, L"A", 9}}));
    SmartPtr<messaging::IMessage> const confirmation = FromConsole(
        L"<ConfirmUAEvents type=\"Agents\"><Agents>" + AgentNode(kAgentSid) + L"</Agents><Note>at once</Note></ConfirmUAEvents>");
    // Both numbers are taken before either request starts, so the endings and outcomes of SetUp's
    // own batch are not mistaken for theirs.
    std::size_t const before = probe->Endings().size();
    std::size_t const outcomesBefore = COutcome::All().size();
    // Neither call waits, so the two requests may overlap in any order, and the checks below have
    // to hold for each order. A batch stored first is confirmed along with the older alerts; one
    // stored after the confirmation stays unconfirmed with one alert of level 2 and two of level
    // 11.
    drumlet_test::RuntimeFixture::Run(L"PutUALog", {{L"Message", _value_t(batch)}});
    drumlet_test::RuntimeFixture::Run(L"ConfirmUaEvent", {{L"Message", _value_t(confirmation)}});
    probe->WaitEndings(before + 2);
    std::vector<Outcome> const outcomes = COutcome::All();
    ASSERT_EQ(outcomes.size(), outcomesBefore + 2);
    for (std::size_t i = outcomesBefore; i < outcomes.size(); ++i)
        EXPECT_FALSE(outcomes[i].exception);

    // The refresh after the confirmation settles what either order left.
    SmartPtr<VelixServer::IUaConfirmService> const service(
        new VelixServer::CUaConfirmService(m_dbLocator));
    std::vector<std::pair<ULONG, ULONG>> expected;
    // The expectation is read from the database after both requests have ended, since it depends
    // on which one came first. The agent's counters have to equal it exactly, including the order
    // of the levels.
    for (auto const& [level, count] : service->GetUnconfirmedCounts({L"Service", L"Vantorel", kAgentSid}))
        expected.emplace_back(level, count);
    EXPECT_EQ(CountsOf(m_agent), expected);
    auto const all = service->GetUnconfirmedCounts();
    auto const own = all.find({L"Service", L"Vantorel", kAgentSid});
    // An agent with nothing left to confirm may be absent from the overall answer, which counts as
    // no levels here. What is compared is the number of levels, not of alerts.
    EXPECT_EQ(own == all.end() ? 0u : own->second.size(), expected.size());
    // Every alert of the agent is either confirmed by that confirmation or
    // counted.
    std::size_t counted = 0;
    // Sums the alerts over all levels; the total has to equal the rows of client 7 without a
    // confirmation, so none is lost between the two requests.
    for (auto const& item : expected)
        counted += item.second;
    EXPECT_EQ(std::to_string(counted),
              Sql("select count(*) from ua where clientid = 7 and uaconfirmationid is null"));
}

} // namespace
} // namespace meridot_test
