// The event-log archive activities on the real runtime and a real archive-log
// service over a private PostgreSQL database: what a console's archive takes
// out of the database is compared, row by row through psql, with what its
// restore puts back; the listing's times in UTC on a server three hours ahead
// of it; the busy answer while another archive job runs; the journal entries
// of the console's and the schedule's route; and the archive guard, given
// back once per job.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dorvel/connection_manager.h"
#include "dorvel_test_support.h"
#include "drumlet/execution_context.h"
#include "log_schema.h"
#include "meridot/archive_activities.h"
#include "meridot/session_action_writer.h"
#include "meridot_test_support.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/task_context.h"
#include "saffen/archive_log_service.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "testsupport/pg_cluster.h"
#include "text_helpers.h"
#include "trace_lines.h"
#include "tracking_recorder.h"

namespace {

using namespace meridot_test;
using namespace VelixServer;
namespace fs = std::filesystem;

std::wstring const kArchiveDir = L"C:\\Archives";
std::wstring const kConsoleSession = L"{C0000000-0000-4000-8000-00000000000A}";
std::wstring const kUser = L"ALPHA\\operator";
std::wstring const kUserSid = L"S-1-5-21-9-1105";
// 15:30:45 local on a server three hours ahead of UTC.
std::wstring const kLimitText = L"2021-9-1T15:30:45.000";

// The records the archive takes (all of 2020) and gives back, as the database
// shows them, ids left out: restored rows get new ones.
char const kOldRows[] =
    "select coalesce(string_agg(t::text, E'\\n' order by t::text), '') from ("
    "select 'e', c.msid, e.eventlogtype, e.logname, e.timegenerated, e.eventid, e.eventmessage, e.threatlevel, "
    "(select string_agg(r.orderparam || ':' || r.value, ',' order by r.orderparam) from replacementstring r "
    "where r.eventlogrecid = e.eventlogrecid) "
    "from eventlogrec e join client c on c.clientid = e.clientid where e.timegenerated < '2021-01-01' "
    "union all select 'u', c.msid, u.eventlogtype, u.logname, u.timegenerated, u.eventid, u.eventmessage, "
    "u.threatlevel, f.confirmationusername || '/' || f.note || '/' || f.time "
    "from ua u join client c on c.clientid = u.clientid left join uaconfirmation f "
    "on f.uaconfirmationid = u.uaconfirmationid where u.timegenerated < '2021-01-01' "
    "union all select 's', c.msid, null, s.uname, s.datestart, s.exitcode, a.actionparameters, a.actioncode, "
    "s.sessionguid from clientsession s join client c on c.clientid = s.clientid "
    "left join sessionaction a on a.clientsessionid = s.clientsessionid where s.dateend < '2021-01-01') t";
// What no archive of the limit may touch: the records of 2030.
char const kNewRows[] =
    "select (select count(*) from eventlogrec where timegenerated > '2030-01-01') || ' ' || "
    "(select count(*) from ua where timegenerated > '2030-01-01') || ' ' || "
    "(select count(*) from clientsession where dateend > '2030-01-01')";

// The archive guard of a running server, and this server's own session.
class CArchiveServer final : public CServerInfoFake {
public:
    // Locked because a job may read the directory while a test sets it.
    std::wstring GetArchiveDirectory() override
    {
        std::lock_guard lock(m_directoryLock);
        return m_directory;
    }
    void SetArchiveDirectoryText(std::wstring directory)
    {
        std::lock_guard lock(m_directoryLock);
        m_directory = std::move(directory);
    }
    // The exchange goes from 0 to 1 for one caller alone; a second one gets false until
    // EndArchive. A failed exchange writes the found value into expected, which is why that is a
    // local set anew on each call.
    bool TryBeginArchive() override
    {
        LONG expected = 0;
        return m_guard.compare_exchange_strong(expected, 1);
    }
    bool EndArchive() override
    {
        LONG expected = 1;
        return m_guard.compare_exchange_strong(expected, 0);
    }
    bool Held() const { return m_guard.load() != 0; }

private:
    std::atomic<LONG> m_guard{0};
    std::mutex m_directoryLock;
    std::wstring m_directory = kArchiveDir;
};

// The root of the test schemas: the request and the slots all share.
class CArchiveRoot : public CSequenceActivity {
public:
    // Hands out one property object per name, registered on the first request. The root and the
    // journal step thus share the same object for a name, however many instances the runtime
    // creates.
    static SmartPtr<CDependencyProperty> const& Property(wchar_t const* name)
    {
        static std::mutex lock;
        static std::map<std::wstring, SmartPtr<CDependencyProperty>> properties;
        std::lock_guard guard(lock);
        // The index operator makes a null entry for a new name, which the test below then fills.
        // std::map leaves its elements in place on later inserts, so the returned reference stays
        // good after the lock is gone.
        auto& p = properties[name];
        if (!p)
            p = CDependencyProperty::Register(name, new CValuePropertyMetadata, false);
        return p;
    }
    CArchiveRoot() : CSequenceActivity(2)
    {
        // One root serves all four schemas, so a schema may leave a slot empty: TypeLogs is linked
        // by the restore alone.
        for (wchar_t const* name : {L"Message", L"Exception", L"OutMessage", L"TypeLogs"})
            RegisterProperty(Property(name));
    }
};

// The step is the node's name in the schema, "begin" or "end"; record and sessionId stay empty if
// the linked activity gave none.
struct JournalEntry {
    std::wstring step;
    Record record;
    std::wstring sessionId;
};

// Takes the entry a journal step of the schema would write.
class CJournalStep : public CActivity {
public:
    CJournalStep() : CActivity(1)
    {
        RegisterProperty(CArchiveRoot::Property(L"SessionActionInfo"));
        RegisterProperty(CArchiveRoot::Property(L"SessionId"));
    }
    // Copies what the links delivered and keeps it in memory. Both values are tested first,
    // because the restore's journal steps have no SessionId linked and a record may be absent.
    EStatus Execute(SmartPtr<CActivityExecutionContext>) override
    {
        JournalEntry entry{GetName(), {}, {}};
        _value_t const record = GetValue(CArchiveRoot::Property(L"SessionActionInfo"));
        if (record.has_value())
            entry.record = value_cast<Record>(record);
        _value_t const session = GetValue(CArchiveRoot::Property(L"SessionId"));
        if (session.has_value())
            entry.sessionId = session.as_wstring();
        std::lock_guard lock(s_lock);
        s_entries.push_back(entry);
        return Closed;
    }
    // Empties the list as it reads it, so that each job's result holds the entries of that job
    // alone.
    static std::vector<JournalEntry> Take()
    {
        std::lock_guard lock(s_lock);
        return std::exchange(s_entries, {});
    }

private:
    // Static, as the runtime creates the step objects and the test has no pointer to them.
    static inline std::mutex s_lock;
    static inline std::vector<JournalEntry> s_entries;
};

// A job that starts as soon as this one has given the guard back.
class CNextJob : public CActivity {
public:
    CNextJob() : CActivity(1) {}
    // Stands after the End activity in the guarded schemas. If that activity kept the guard, the
    // attempt fails and s_took becomes false, which Run reports.
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        SmartPtr<Halcyra::IServerInfoService> const server(
            SmartPtr<qe::IServiceProvider>(context)->Get(typeid(Halcyra::IServerInfoService)));
        s_took = server->TryBeginArchive();
        return Closed;
    }
    static inline std::atomic<bool> s_took{false};
};

// A job of the archive-log service that waits in its first progress call
// until the test lets it go.
class CHeldJob {
public:
    // Announces the first call, then blocks the service's thread inside the job. Calls after
    // Release find m_hold false and pass straight through.
    bool OnProgress(SmartPtr<SmartPtrObj>)
    {
        std::unique_lock lock(m_mutex);
        m_called = true;
        m_changed.notify_all();
        // Waiting gives the mutex up, which lets WaitForCall and Release get in; the predicate
        // covers spurious wake-ups and a Release that came earlier.
        m_changed.wait(lock, [&] { return !m_hold; });
        return false;
    }
    void WaitForCall()
    {
        std::unique_lock lock(m_mutex);
        // Returns at once if the call has already come, as m_called is not reset.
        m_changed.wait(lock, [&] { return m_called; });
    }
    void Release()
    {
        {
            // The flag changes under the mutex, so the waiting side cannot miss it between its
            // test and its sleep.
            std::lock_guard lock(m_mutex);
            m_hold = false;
        }
        m_changed.notify_all();
    }
    IArchiveLogService::CProgressDelegate& Delegate()
    {
        // Bound once, however often the delegate is asked for; a second handler would make a
        // progress call arrive twice. The handler is bound to a plain pointer to this object, so
        // the object has to outlive the job.
        if (m_delegate.IsEmpty())
            m_delegate.Add(std::make_pair(this, &CHeldJob::OnProgress));
        return m_delegate;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_called = false;
    bool m_hold = true;
    IArchiveLogService::CProgressDelegate m_delegate;
};

// A missing record gives an empty list, so a test fails on the comparison and does not read
// through a null pointer.
std::vector<std::wstring> ParametersOf(Record const& record)
{
    return record ? std::vector<std::wstring>(record->parameters.begin(), record->parameters.end())
                  : std::vector<std::wstring>();
}

// The time as the journal shows it.
std::wstring JournalTime(_time_t const& time)
{
    CSessionActionWriter writer(816, 818, 816, 818);
    // The real writer formats the time, so the expected text follows the journal's own format.
    writer.AddParameter(time);
    return ParametersOf(value_cast<Record>(writer.GetValue())).at(0);
}

// The time a journal parameter ("dd.mm.yyyy hh:mm:ss (UTC)") names, or the
// invalid time for a text not of that form.
_time_t JournalTimeOf(std::wstring const& text)
{
    std::tm utc{};
    int read = 0;
    // Six fields must convert, and %n, which scanf does not count, tells how far the text matched.
    // "01.09.2021 12:30:45 (UTC)" gives 6 and 25, its full length. Without "(UTC)" there are still
    // 6, but read stays 0; with more text after the bracket, read falls short of the length.
    if (std::swscanf(text.c_str(), L"%2d.%2d.%4d %2d:%2d:%2d (UTC)%n", &utc.tm_mday, &utc.tm_mon, &utc.tm_year,
                     &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &read) != 6 ||
        static_cast<std::size_t>(read) != text.size())
        return _time_t();
    // The tm structure counts months from 0 and years from 1900: 9 becomes 8, 2021 becomes 121.
    utc.tm_mon -= 1;
    utc.tm_year -= 1900;
    // Read as UTC; a local conversion would be off by the fixture's three hours.
    return _time_t::mkgmtime(utc);
}

// Both pointers are null, and typeLogs is empty, where the job left the slot without a value.
struct Result {
    SmartPtr<messaging::IMessage> reply;
    SmartPtr<qe::CExceptionHolder> exception;
    std::wstring typeLogs;
    std::vector<JournalEntry> journal;
};

class ArchiveActivities : public MeridotRuntime {
protected:
    // Builds from the bottom up: time zone, runtime, database and archive service, object model,
    // then activities and schemas. Later parts are handed the earlier ones, so the order cannot be
    // changed freely.
    void SetUp() override
    {
        // Three hours ahead of UTC, for every local time of the test.
        if (char const* zone = std::getenv("TZ"))
            m_zone = zone;
        // POSIX writes the offset with the sign turned round: "UTC-3" means local time is UTC plus
        // three hours.
        setenv("TZ", "UTC-3", 1);
        tzset();
        MeridotRuntime::SetUp();
        // The runtime's own trace service gives way to one that keeps its lines, which the busy
        // test searches.
        runtime->RemoveService(typeid(qe::ITraceService));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace.get()));

        // The Windows paths used by the activities map to host directories, which must exist
        // before schemas are copied there or archives made.
        fs::create_directories(platform::HostPathFromWindows(L"C:\\Server"));
        fs::create_directories(platform::HostPathFromWindows(kArchiveDir));
        for (char const* name : {"EventDataSchema.xml", "UaDataSchema.xml", "ServerDataSchema.xml"})
            fs::copy_file(std::string(MERIDOT_TIBERAN_SCHEMA_DIR) + "/" + name,
                          platform::HostPathFromWindows(L"C:\\Server\\" + Wide(name)));
        std::wstring password;
        m_pool = Dorvel::GetConnectionManager(m_dbLocator, 3, dbc::ServerTypeMSSQL, Wide(m_cluster.Superuser()),
                                              qe::SecureBuf<wchar_t>(password), Wide(m_cluster.SocketFolder()),
                                              Wide(m_db.Name()));
        // Connected and put into the locator before the archive service is made, as that is given
        // the same locator.
        m_pool->Connect();
        m_dbLocator->Add(typeid(Dorvel::IDBConnectionManagerService), SmartPtr<qe::IService>(m_pool.get()));
        m_archives = SmartPtr<IArchiveLogService>(new CArchiveLogService(
            L"C:\\Server\\EventDataSchema.xml", L"C:\\Server\\UaDataSchema.xml", L"C:\\Server\\ServerDataSchema.xml",
            m_dbLocator));
        // The rows go in before a job can run, straight through psql and not through the archive
        // service.
        Seed();

        m_server->SetSelfSessionId(kOwnSession);
        m_traceLocator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace.get()));
        m_rix = Rix::CreateRix(SmartPtr<qe::IServiceLocator>(m_traceLocator));
        runtime->AddService(typeid(IRixService), SmartPtr<qe::IService>(new CRixService(m_rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        runtime->AddService(typeid(IArchiveLogService), SmartPtr<qe::IService>(m_archives));
        m_system = SmartPtr<qe::INtSystemService>(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(m_system));
        m_manager = velix::network::CreateCommunicationManager(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

        // The console's session.
        SmartPtr<CSession> const session(new CSession(Rix::MakeObjectKey(L"Console", L"Vantorel", L"console"),
                                                      Rix::MakeObjectKey(L"Session", L"Logic", kConsoleSession)));
        // The console's journal entries show this name and SID. The request itself carries just
        // the session id, so the session has to be in the model for them to be found.
        session->SetUserName(kUser);
        session->SetUserSid(kUserSid);
        SmartPtr<Rix::CRixObject> node(session);
        m_rix->Insert(node);

        auto const activities = runtime->GetActivityFactoryLocatorService();
        Add<CCreateArchiveFileNameActivity, CGetArchiveInfoActivity, CCreateArchiveInfoActivity, CCreateArchiveActivity,
            CCreateArchiveBeginActivity, CCreateArchiveEndActivity, CGetArchivesInfoActivity, CRestoreArchiveActivity,
            CRestoreArchiveBeginActivity, CRestoreArchiveEndActivity>();
        activities->Add(L"ArchiveRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CArchiveRoot>));
        activities->Add(L"Journal", SmartPtr<IActivityFactory>(new CActivityFactory<CJournalStep>));
        activities->Add(L"NextJob", SmartPtr<IActivityFactory>(new CActivityFactory<CNextJob>));
        AddSchemas();
        // The entries are static and would otherwise carry over from a test that ended early.
        CJournalStep::Take();
    }
    void TearDown() override
    {
        // The runtime goes first, since its activities use the services taken down after it; the
        // archive service is let go before the pool is disconnected.
        MeridotRuntime::TearDown();
        m_manager->Dispose();
        m_archives.Release();
        m_dbLocator->Remove(typeid(Dorvel::IDBConnectionManagerService));
        m_pool->Disconnect();
        // A zone that was not set is removed again; leaving "UTC-3" behind would shift local times
        // in later tests of the process.
        if (m_zone)
            setenv("TZ", m_zone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Registers each activity type under its own m_name, the same name the schemas use as node
    // type.
    template <class... A>
    void Add()
    {
        auto const activities = runtime->GetActivityFactoryLocatorService();
        (activities->Add(A::m_name, SmartPtr<IActivityFactory>(new CActivityFactory<A>)), ...);
    }

    // Makes a node whose type doubles as its name, so other steps can link to it by m_name. A
    // link's source has the form "Step.Property": "Root.Message" splits into "Root" and "Message",
    // and the second half of the pair is this node's own property.
    static SmartPtr<CSchemaNode> Step(wchar_t const* type, std::vector<std::pair<std::wstring, std::wstring>> links)
    {
        using drumlet_test::Linked;
        SmartPtr<CSchemaNode> node = drumlet_test::Node(type, type);
        for (auto const& [source, property] : links) {
            std::size_t const dot = source.find(L'.');
            Linked(node, source.substr(0, dot), source.substr(dot + 1), property);
        }
        return node;
    }
    void AddSchemas()
    {
        using drumlet_test::Linked;
        using drumlet_test::Node;
        // The node gets a name of its own, begin or end, as one schema holds two journal steps.
        // The session flag is off for the restore, whose steps are not asked for a session id
        // here.
        auto journal = [](std::wstring const& name, std::wstring const& from, bool session) {
            SmartPtr<CSchemaNode> node = Node(L"Journal", name);
            Linked(node, from, L"SessionActionInfo", L"SessionActionInfo");
            if (session)
                Linked(node, from, L"SessionId", L"SessionId");
            return node;
        };
        std::wstring const begin = CCreateArchiveBeginActivity::m_name;
        std::wstring const end = CCreateArchiveEndActivity::m_name;
        std::wstring const name = CCreateArchiveFileNameActivity::m_name;
        std::wstring const create = CCreateArchiveActivity::m_name;
        std::wstring const read = CGetArchiveInfoActivity::m_name;
        std::wstring const made = CCreateArchiveInfoActivity::m_name;
        // Both routes share the steps but for the source of the ArchiveInfo: the console's is read
        // from the request, the schedule's is made without one.
        auto archiving = [&](bool console) {
            std::wstring const info = console ? read : made;
            std::vector<SmartPtr<CSchemaNode>> steps;
            // The steps linked to the one Root.Exception slot pass a failure on through it, so the
            // End activity sees what went wrong before it and journals accordingly.
            steps.push_back(Step(begin.c_str(), {{L"Root.Message", L"Message"}, {L"Root.Exception", L"Exception"}}));
            steps.push_back(journal(L"begin", begin, true));
            steps.push_back(Step(name.c_str(), {}));
            if (console)
                steps.push_back(Step(read.c_str(), {{begin + L".SessionId", L"SessionId"},
                                                     {L"Root.Message", L"Message"},
                                                     {L"Root.Exception", L"Exception"}}));
            else
                steps.push_back(Step(made.c_str(), {}));
            steps.push_back(Step(create.c_str(), {{L"Root.Message", L"InMessage"},
                                                   {name + L".ArchiveFileName", L"ArchiveFileName"},
                                                   {info + L".ArchiveInfo", L"ArchiveInfo"},
                                                   {L"Root.OutMessage", L"OutMessage"},
                                                   {L"Root.Exception", L"Exception"}}));
            // The End step gets the record again, for the journal text; after a request that could
            // not be read it finds none.
            steps.push_back(Step(end.c_str(), {{info + L".ArchiveInfo", L"ArchiveInfo"},
                                                {L"Root.Message", L"Message"},
                                                {L"Root.Exception", L"Exception"}}));
            steps.push_back(journal(L"end", end, true));
            // Last in line on purpose: it shows that the guard was given back by the End activity
            // and not by the end of the instance.
            steps.push_back(Node(L"NextJob", L"next"));
            return Node(L"ArchiveRoot", L"Root", steps);
        };
        AddSchema(L"CreateArchive", archiving(true));
        AddSchema(L"CreateScheduleArchive", archiving(false));
        // A single step: no guard, no journal and so no NextJob.
        AddSchema(L"GetArchivesInfo",
                  Node(L"ArchiveRoot", L"Root",
                       {Step(CGetArchivesInfoActivity::m_name, {{L"Root.Message", L"InMessage"},
                                                                {L"Root.OutMessage", L"OutMessage"},
                                                                {L"Root.Exception", L"Exception"}})}));
        std::wstring const restoreBegin = CRestoreArchiveBeginActivity::m_name;
        std::wstring const restore = CRestoreArchiveActivity::m_name;
        std::wstring const restoreEnd = CRestoreArchiveEndActivity::m_name;
        // TypeLogs takes the way over the root: the restore step fills it and the End step reads
        // it for its own journal entry.
        AddSchema(L"RestoreArchive",
                  Node(L"ArchiveRoot", L"Root",
                       {Step(restoreBegin.c_str(), {{L"Root.Message", L"InMessage"}, {L"Root.Exception", L"Exception"}}),
                        journal(L"begin", restoreBegin, false),
                        Step(restore.c_str(), {{L"Root.Message", L"InMessage"},
                                                {L"Root.OutMessage", L"OutMessage"},
                                                {L"Root.Exception", L"Exception"},
                                                {L"Root.TypeLogs", L"TypeLogs"}}),
                        Step(restoreEnd.c_str(), {{L"Root.TypeLogs", L"TypeLogs"},
                                                   {L"Root.Message", L"Message"},
                                                   {L"Root.Exception", L"Exception"}}),
                        journal(L"end", restoreEnd, false), Node(L"NextJob", L"next")}));
    }

    // A failed statement marks the test as failed but lets it go on. The closing line breaks of
    // psql are cut off so that results compare with plain literals such as "1 1 1".
    std::string Sql(std::string const& sql)
    {
        bool ok = false;
        std::string out = m_cluster.Psql(m_db.Name(), sql, &ok);
        EXPECT_TRUE(ok) << sql;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Two agents' event logs with replacement strings, alerts with and
    // without confirmations, and the server log; all of 2020, some of 2030.
    void Seed()
    {
        // Ids count from 1 in this database, and the later inserts rely on it. The twelve log
        // records fall on two agents and four logs, three to a log: k = 4 goes to client 1 and log
        // 1. Record 3 has two replacement strings; alerts 3 and 6 are confirmed. The texts hold
        // quotes, a backslash and markup characters, so that escaping errors would show after a
        // restore.
        Sql("insert into eventlog (logtype, logname) values (1, 'Application'), (2, 'System'), (3, 'Security'), "
            "(4, 'Vantorel');"
            "insert into client (clientclass, clienttype, msid, mname) values "
            "('Service', 'Vantorel', 'S-1-5-21-7-1001', 'pc1'), ('Service', 'Vantorel', 'S-1-5-21-7-1002', 'pc2');"
            "insert into eventlogrec (clientid, eventlogtype, logname, timegenerated, eventid, eventmessage, "
            "threatlevel) select 1 + k % 2, 1 + k % 4, (array['Application','System','Security','Vantorel'])[1 + k % 4], "
            "timestamp '2020-06-01' + k * interval '1 minute', 4600 + k, 'message ' || k || ' <&\">', k % 5 "
            "from generate_series(1, 12) k;"
            "insert into eventlogrec (clientid, eventlogtype, logname, timegenerated, eventid) "
            "values (1, 1, 'Application', '2030-06-01', 1);"
            "insert into replacementstring (eventlogrecid, orderparam, semantictype, value) values "
            "(3, 1, 'path', 'C:\\x.exe'), (3, 2, null, 'a''b');"
            "insert into uaconfirmation (time, confirmationusername, note) values ('2020-07-01 10:00', 'alice', 'seen');"
            "insert into ua (clientid, eventlogtype, logname, timegenerated, eventid, eventmessage, threatlevel, "
            "uaconfirmationid) select 1 + k % 2, 1, 'Application', timestamp '2020-06-01' + k * interval '1 hour', "
            "100 + k, 'alert ' || k, k % 4, case when k % 3 = 0 then 1 end from generate_series(1, 6) k;"
            "insert into ua (clientid, eventlogtype, timegenerated, eventid) values (2, 1, '2030-06-01', 9);"
            "insert into clientsession (clientid, uname, usid, datestart, dateend, exitcode, sessionguid) values "
            "(1, 'admin', 'S-1-5-21-7-500', '2020-05-01 08:00', '2020-05-01 09:00', 0, '{A}'), "
            "(2, 'admin', 'S-1-5-21-7-500', '2030-05-01 08:00', '2030-06-01 09:00', 0, '{B}');"
            "insert into sessionaction (clientsessionid, actioncode, templatecode, actiontime, actionparameters, "
            "resultcode) values (1, 13, 813, '2020-05-01 08:30', 'a|b', 0);");
    }

    // The session id leads to the user in the model; the sender's name and id come back as the
    // third and fourth journal parameters.
    SmartPtr<messaging::IMessage> Console(std::wstring const& action, std::wstring const& body)
    {
        Request request;
        request.action = action;
        request.body = body;
        request.sessionId = kConsoleSession;
        request.fromClass = L"Console";
        request.fromName = L"console.alpha.test";
        request.fromId = L"S-1-5-21-9-2001";
        return Receive(Compose(request), L"C:\\in\\");
    }

    // One job as the server starts it: the guard taken, a task context that
    // holds it, the instance run to its end.
    Result Run(std::wstring const& schema, SmartPtr<messaging::IMessage> const& message)
    {
        // The listing takes no guard and runs in a plain context.
        bool const guarded = schema != L"GetArchivesInfo";
        if (guarded) {
            EXPECT_TRUE(m_server->TryBeginArchive()) << "the guard is free before a job";
        }
        // Static and left over from the last job, so it is cleared before each one.
        CNextJob::s_took = false;
        Rix::CObjectKey const key = CTaskContext::MakeInternalCommandKey();
        SmartPtr<qe::IServiceLocator> const locator(m_traceLocator);
        SmartPtr<CTaskContext> const context(guarded ? new CBackupEventLogTaskContext(Rix::g_NullKey, key, schema, locator)
                                                     : new CTaskContext(Rix::g_NullKey, key, schema, locator));
        SmartPtr<Rix::CRixObject> object(context);
        m_rix->Insert(object);
        // Earlier instances have left their endings in the list. With 1 there already, the run
        // waits for 2 and takes index 1, its own.
        std::size_t const before = probe->Endings().size();
        Velix::TPropertyMap properties;
        properties[L"Message"] = _value_t(message);
        // A null holder, so the slot is there from the start and says that nothing has failed yet.
        properties[L"Exception"] = _value_t(SmartPtr<qe::CExceptionHolder>());
        StartTaskInstance(runtime, context, Velix::EExecutionPriority::Normal, schema, properties);
        drumlet_test::Ending const ending = probe->WaitEndings(before + 1).at(before);
        // Failures inside the activities are expected in the Exception slot; a terminated instance
        // is an error of the run itself.
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);
        Result result;
        // A slot the instance did not put out reads as an empty value and not as an error.
        auto const get = [&](wchar_t const* name) {
            auto const found = ending.outputs.find(name);
            return found == ending.outputs.end() ? _value_t() : found->second;
        };
        _value_t const reply = get(L"OutMessage");
        // A value may be there without being an object, so both are tested before the cast; after
        // it, the pointer may still be null.
        if (reply.has_value() && reply.is_object())
            result.reply = value_cast<SmartPtr<messaging::IMessage>>(reply);
        _value_t const exception = get(L"Exception");
        if (exception.has_value() && exception.is_object())
            result.exception = value_cast<SmartPtr<qe::CExceptionHolder>>(exception);
        _value_t const types = get(L"TypeLogs");
        if (types.has_value())
            result.typeLogs = types.as_wstring();
        result.journal = CJournalStep::Take();
        // The next job took the guard as soon as this one gave it back; the end
        // of this instance must leave that job's guard alone.
        if (guarded) {
            EXPECT_TRUE(CNextJob::s_took) << "the End activity gave the guard back";
            EXPECT_TRUE(m_server->Held()) << "the next job keeps its guard";
            // Given back in the place of the next job, so that the next Run of the same test finds
            // the guard free.
            m_server->EndArchive();
        } else {
            EXPECT_FALSE(m_server->Held());
        }
        // Nothing in this method removes the context, so it has to have been taken out by the run
        // itself.
        EXPECT_FALSE(m_rix->TrySelect(context->GetKey())) << "the context left the model";
        return result;
    }

    // Directory order is not defined, so the tests look at the list only where they expect one
    // file.
    std::vector<std::string> ArchiveFiles()
    {
        std::vector<std::string> files;
        for (auto const& entry : fs::directory_iterator(platform::HostPathFromWindows(kArchiveDir)))
            files.push_back(entry.path().filename().string());
        return files;
    }

    // The description has an ampersand, escaped here, and has to come back as a plain one in
    // listing and journal. Types and limit go in as given, so an empty types text makes a request
    // that names no type.
    static std::wstring CreateRequest(std::wstring const& types, std::wstring const& limit = kLimitText)
    {
        return L"<CreateArchive><Archive><XDateTime>" + limit +
               L"</XDateTime><Description>Before the audit &amp; after</Description><EventLogs>" + types +
               L"</EventLogs></Archive></CreateArchive>";
    }
    static std::wstring AllTypes()
    {
        // Built from the shared table of types, so they are asked for in that table's order, which
        // the check of the listing relies on.
        std::wstring types;
        for (wchar_t const* type : g_ArchiveLogTypes)
            types += L"<EventLog type=\"" + std::wstring(type) + L"\"/>";
        return types;
    }
    static std::wstring TypesText()
    {
        return GetEventLogTypesText({std::begin(g_ArchiveLogTypes), std::end(g_ArchiveLogTypes)});
    }

    std::optional<std::string> m_zone;
    // Declared before the services and so destroyed after them, with the directories they use
    // still in place.
    platform::ScopedMachineRoot m_root;
    testsupport::PgCluster& m_cluster = testsupport::PgCluster::Get();
    dorvel_test::LogSchemaDatabase m_db;
    // The initialiser of m_dbLocator uses this pointer, and members are initialised in the order
    // of their declaration.
    SmartPtr<dorvel_test::TraceSink> m_sink{new dorvel_test::TraceSink};
    SmartPtr<qe::IServiceLocator> m_dbLocator{dorvel_test::LocatorWith(m_sink, nullptr)};
    SmartPtr<qe::CServiceLocator> m_traceLocator{new qe::CServiceLocator};
    SmartPtr<Dorvel::IDBConnectionManagerService> m_pool;
    SmartPtr<IArchiveLogService> m_archives;
    SmartPtr<CArchiveServer> m_server{new CArchiveServer};
    SmartPtr<qe::INtSystemService> m_system;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    SmartPtr<Rix::IRix> m_rix;
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
};

TEST_F(ArchiveActivities, AConsolesArchiveIsMadeListedAndRestoredRowForRow)
{
    // Taken before the first job, as the measure for both the archive and the restore.
    std::string const old = Sql(kOldRows);
    std::string const kept = Sql(kNewRows);
    // Guards the test itself: without a row of 2030 in each table the later comparison would prove
    // nothing.
    ASSERT_EQ("1 1 1", kept);
    ASSERT_NE(std::string::npos, old.find("alice/seen")) << old;

    // The archive: one file of the directory, the old rows gone.
    Result const created = Run(L"CreateArchive", Console(L"CreateArchive", CreateRequest(AllTypes())));
    ASSERT_FALSE(created.exception) << created.exception->GetException().what();
    std::vector<std::string> const files = ArchiveFiles();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(".zqax", fs::path(files[0]).extension().string());
    // The query turns an empty result into an empty text through coalesce, so this means the old
    // records of all three kinds are gone.
    EXPECT_EQ("", Sql(kOldRows));
    EXPECT_EQ(kept, Sql(kNewRows));
    ASSERT_TRUE(created.reply);
    EXPECT_EQ(L"CreateArchive.Response", created.reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument const reply = ParseXml(created.reply->GetBody());
    // The reply lists the new archive alone, under the file name found on disk.
    EXPECT_EQ(Wide(files[0]), reply.get_node(L"/CreateArchive.Response/Archives/Archive/@name").get_text().wstr());
    EXPECT_EQ(1, (reply >> xml::nodelist(L"/CreateArchive.Response/Archives/Archive")).length());

    // Both entries of the console's route.
    _time_t const limit = _time_t::mktime(Narrow(kLimitText));
    std::wstring const computer = m_system->GetComputerNameW();
    // Sender first, then what was archived: user, SID, console name, console id, types,
    // description, limit. The limit is the request's local time in the journal's form.
    std::vector<std::wstring> const entry{kUser, kUserSid, L"console.alpha.test", L"S-1-5-21-9-2001", TypesText(),
                                          L"Before the audit & after", JournalTime(limit)};
    ASSERT_EQ(2u, created.journal.size());
    // Code 13 opens the job and 14 ends it well; the template number is the code plus 800.
    EXPECT_EQ(13u, created.journal[0].record->eventCode);
    EXPECT_EQ(813u, created.journal[0].record->messageTemplate);
    EXPECT_EQ(entry, ParametersOf(created.journal[0].record));
    EXPECT_EQ(kConsoleSession, created.journal[0].sessionId);
    EXPECT_EQ(14u, created.journal[1].record->eventCode);
    EXPECT_EQ(814u, created.journal[1].record->messageTemplate);
    EXPECT_EQ(entry, ParametersOf(created.journal[1].record));

    // The listing, without guard or journal, in UTC.
    Result const listed = Run(L"GetArchivesInfo", Console(L"GetArchivesInfo", L"<GetArchivesInfo/>"));
    ASSERT_FALSE(listed.exception);
    ASSERT_TRUE(listed.reply);
    EXPECT_TRUE(listed.journal.empty());
    xml::pdocument const list = ParseXml(listed.reply->GetBody());
    xml::pnode const archive = list.get_node(L"/GetArchivesInfo.Response/Archives/Archive");
    ASSERT_TRUE(archive.valid()) << Narrow(listed.reply->GetBody());
    EXPECT_EQ(Wide(files[0]), archive.get_attribute(L"name").get_text().wstr());
    std::vector<std::wstring> types;
    xml::pnodelist const logs = archive >> xml::nodelist(L"EventLogs/EventLog/@type");
    for (LONG i = 0; i < logs.length(); ++i)
        types.push_back(logs.item(i).get_text().wstr());
    EXPECT_EQ(std::vector<std::wstring>(std::begin(g_ArchiveLogTypes), std::end(g_ArchiveLogTypes)), types);
    // 15:30:45 on a server three hours ahead is 12:30:45 UTC; the one-digit month and day of the
    // request come back with two digits.
    EXPECT_EQ(L"2021-09-01T12:30:45.000Z", archive.get_node(L"XDateTime").get_text().wstr());
    EXPECT_EQ(L"Before the audit & after", archive.get_node(L"Description").get_text().wstr());
    EXPECT_EQ(kUser, archive.get_node(L"User/@name").get_text().wstr());
    EXPECT_EQ(computer, archive.get_node(L"Server/@name").get_text().wstr());
    std::vector<std::wstring> order;
    // Walks the child elements by XPath, the first child and then each next sibling, since the
    // test holds the reply to a fixed order of elements.
    for (xml::pnode child = archive.get_node(L"*[1]"); child.valid(); child = child.get_node(L"following-sibling::*[1]"))
        order.push_back(child.get_name().wstr());
    EXPECT_EQ((std::vector<std::wstring>{L"EventLogs", L"XDateTime", L"Description", L"User", L"Server"}), order);

    // The restore brings every row back as it was.
    Result const restored =
        Run(L"RestoreArchive", Console(L"RestoreArchive", L"<RestoreArchive><Archive name=\"" + Wide(files[0]) +
                                                              L"\"><EventLogs>" + AllTypes() +
                                                              L"</EventLogs></Archive></RestoreArchive>"));
    ASSERT_FALSE(restored.exception) << restored.exception->GetException().what();
    // The texts are equal only if the columns in the query all came back, confirmations and
    // replacement strings included.
    EXPECT_EQ(old, Sql(kOldRows));
    EXPECT_EQ(kept, Sql(kNewRows));
    ASSERT_TRUE(restored.reply);
    EXPECT_EQ(L"RestoreArchive.Response", restored.reply->GetHeaders()->GetWellKnownHeaders().GetAction());
    EXPECT_EQ(L"", restored.reply->GetBody());
    EXPECT_EQ(TypesText(), restored.typeLogs);
    // Shorter than the archive's entry by two: a restore has neither description nor limit.
    std::vector<std::wstring> const restoreEntry{kUser, kUserSid, L"console.alpha.test", L"S-1-5-21-9-2001",
                                                 TypesText()};
    ASSERT_EQ(2u, restored.journal.size());
    EXPECT_EQ(19u, restored.journal[0].record->eventCode);
    EXPECT_EQ(819u, restored.journal[0].record->messageTemplate);
    EXPECT_EQ(restoreEntry, ParametersOf(restored.journal[0].record));
    EXPECT_EQ(20u, restored.journal[1].record->eventCode);
    EXPECT_EQ(820u, restored.journal[1].record->messageTemplate);
    EXPECT_EQ(restoreEntry, ParametersOf(restored.journal[1].record));
}

TEST_F(ArchiveActivities, TheScheduleArchivesEveryTypeUpToNowUnderTheServersOwnSession)
{
    // The closing backslash must not spoil the path: the one file is still looked for in the same
    // directory below.
    m_server->SetArchiveDirectoryText(kArchiveDir + L"\\");
    _time_t const before = _time_t::time();
    // A null message: the schedule's job has no request and so no sender to answer.
    Result const result = Run(L"CreateScheduleArchive", SmartPtr<messaging::IMessage>());
    _time_t const after = _time_t::time();
    ASSERT_FALSE(result.exception) << result.exception->GetException().what();
    EXPECT_FALSE(result.reply);
    EXPECT_EQ(1u, ArchiveFiles().size());
    EXPECT_EQ("", Sql(kOldRows));
    // The rows of 2030 lie after now.
    EXPECT_EQ("1 1 1", Sql(kNewRows));

    ASSERT_EQ(2u, result.journal.size());
    for (JournalEntry const& entry : result.journal) {
        EXPECT_EQ(kOwnSession, entry.sessionId);
        std::vector<std::wstring> const parameters = ParametersOf(entry.record);
        // Three values and not seven: there is no user, SID or console to name.
        ASSERT_EQ(3u, parameters.size());
        EXPECT_EQ(TypesText(), parameters[0]);
        // A loaded text stands where the console's entry has the description.
        EXPECT_EQ(LoadText(18), parameters[1]);
        // Now as the schedule read it, somewhere between the two samples (a
        // slow run may take seconds).
        _time_t const limit = JournalTimeOf(parameters[2]);
        // Asserted before the two comparisons, which mean nothing for an invalid time.
        ASSERT_TRUE(limit.valid()) << Narrow(parameters[2]);
        EXPECT_LE(static_cast<long long>(before), static_cast<long long>(limit)) << Narrow(parameters[2]);
        EXPECT_LE(static_cast<long long>(limit), static_cast<long long>(after)) << Narrow(parameters[2]);
    }
    EXPECT_EQ(16u, result.journal[0].record->eventCode);
    EXPECT_EQ(816u, result.journal[0].record->messageTemplate);
    EXPECT_EQ(17u, result.journal[1].record->eventCode);
    EXPECT_EQ(817u, result.journal[1].record->messageTemplate);

    // The record names the schedule's user and this server.
    IArchiveLogService::CArchiveInfos const archives = m_archives->GetArchives(kArchiveDir, L"*.zqax");
    ASSERT_EQ(1u, archives.size());
    EXPECT_EQ(LoadText(17), archives.front()->UserName);
    EXPECT_EQ(m_system->GetComputerNameW(), archives.front()->ServerName);
}

// While another archive job runs, a console's archive is answered busy and
// leaves the rows where they are; a request that could not be read archives
// nothing and is journaled as the failure.
TEST_F(ArchiveActivities, BusyAndUnreadableRequestsArchiveNothing)
{
    std::string const old = Sql(kOldRows);
    CHeldJob held;
    SmartPtr<CArchiveInfo> const info(new CArchiveInfo);
    info->LogTypes = {L"Application"};
    info->TimeLimit = _time_t(1577836800LL); // 2020-01-01: nothing of it
    std::thread other([&] {
        // Goes straight to the service and leaves the server's guard alone, so the console's job
        // can still take the guard and meets the busy state further down, in the archive step.
        m_archives->CreateArchive(kArchiveDir + L"\\other.zqax", info, 0, held.Delegate(), SmartPtr<SmartPtrObj>());
    });
    // Without this wait the console's job could start first and archive the rows.
    held.WaitForCall();
    Result const busy = Run(L"CreateArchive", Console(L"CreateArchive", CreateRequest(AllTypes())));
    // Released and joined before the first ASSERT: a return with the thread still joinable would
    // end the whole process through std::terminate.
    held.Release();
    other.join();
    ASSERT_TRUE(busy.exception);
    EGeneric const& e = busy.exception->GetException();
    EXPECT_EQ(L"ServerBusyException", e.get_value("ZemProtocol.ExceptionCode").as_wstring());
    EXPECT_EQ(LoadText(19), e.get_value("Description").as_wstring());
    EXPECT_FALSE(busy.reply);
    // Busy is an expected answer, so the archive activity must not have written a line of its own
    // to the trace.
    for (auto const& line : m_trace->Lines())
        EXPECT_EQ(std::wstring::npos, line.second.find(L"CCreateArchiveActivity")) << Narrow(line.second);
    ASSERT_EQ(2u, busy.journal.size());
    // Code 15 is the failed end, where 14 was the good one.
    EXPECT_EQ(15u, busy.journal[1].record->eventCode);
    EXPECT_EQ(815u, busy.journal[1].record->messageTemplate);
    EXPECT_EQ(old, Sql(kOldRows));

    // The EventLogs element has no children: the request parses, but names nothing to archive.
    Result const unread = Run(L"CreateArchive", Console(L"CreateArchive", CreateRequest(L"")));
    ASSERT_TRUE(unread.exception);
    EXPECT_EQ(L"eventLogTypedNodeList", unread.exception->GetException().get_value("ArgumentName").as_wstring());
    EXPECT_FALSE(unread.reply);
    EXPECT_EQ(old, Sql(kOldRows));
    // The other job's file is the sole one, so neither the busy nor the unread request left a file
    // behind.
    EXPECT_EQ(std::vector<std::string>{"other.zqax"}, ArchiveFiles());
    // The begin entry was made before the request failed: it names no type.
    ASSERT_EQ(2u, unread.journal.size());
    EXPECT_EQ(13u, unread.journal[0].record->eventCode);
    std::vector<std::wstring> const parameters = ParametersOf(unread.journal[0].record);
    ASSERT_EQ(7u, parameters.size());
    // Index 4 is where the types stand in a full entry, here for an empty list.
    EXPECT_EQ(L"0", parameters[4]);
    EXPECT_EQ(15u, unread.journal[1].record->eventCode);
    EXPECT_EQ(815u, unread.journal[1].record->messageTemplate);
    std::vector<std::wstring> const failed = ParametersOf(unread.journal[1].record);
    // The failed end has one parameter more than the seven of a begin or a good end.
    ASSERT_EQ(8u, failed.size());
    EXPECT_EQ(L"-", failed[4]) << "no record was read";
}

TEST(ArchiveRequests, TheFileNameAndItsDirectory)
{
    SYSTEMTIME time{};
    time.wYear = 2021;
    time.wMonth = 9;
    time.wDay = 1;
    time.wHour = 5;
    time.wMinute = 3;
    time.wSecond = 4;
    time.wMilliseconds = 7;
    std::wstring const name = FormatArchiveFileName(time);
    // The parts are padded to their full width, so names sort by time: 5:03:04.007 becomes
    // 050304-007.
    EXPECT_EQ(L"2021-09-01-050304-007.zqax", name);
    struct Case {
        std::wstring directory, path;
    };
    // Either slash at the end is taken as the separator; a directory without one gets a backslash,
    // and an empty directory leaves the bare name. The restore's rule, tested further down, is
    // narrower.
    for (Case const& c : {Case{L"C:\\A", L"C:\\A\\" + name}, Case{L"C:\\A\\", L"C:\\A\\" + name},
                          Case{L"C:/A/", L"C:/A/" + name}, Case{L"", name}})
        EXPECT_EQ(c.path, JoinArchiveDirectory(c.directory, name)) << Narrow(c.directory);
}

TEST(ArchiveRequests, ACreateRequestIsReadAsTheRecord)
{
    CArchiveInfo info;
    CGetArchiveInfoActivity::ReadRequest(
        L"<CreateArchive><Archive><XDateTime>2021-9-1T15:30:45.000</XDateTime><Description>d</Description>"
        L"<EventLogs><EventLog type=\"UA\"/><EventLog type=\"Server\"/></EventLogs></Archive></CreateArchive>",
        info);
    // Both sides read the text as local time, so the check holds in whatever zone the test runs;
    // this test has no fixture to set one.
    EXPECT_EQ(static_cast<long long>(_time_t::mktime("2021-9-1T15:30:45.000")), static_cast<long long>(info.TimeLimit));
    EXPECT_TRUE(info.TimeLimit.valid());
    EXPECT_EQ(L"d", info.Description);
    EXPECT_EQ((std::list<std::wstring>{L"UA", L"Server"}), info.LogTypes);

    // A "Z" is UTC whatever the server's zone; without it the text is local.
    {
        // Nine hours ahead of UTC for this block.
        struct Zone {
            std::optional<std::string> previous;
            // Changes the zone for the whole process, so the destructor puts it back at the end of
            // the block, also if ReadRequest throws.
            Zone()
            {
                if (char const* zone = std::getenv("TZ"))
                    previous = zone;
                setenv("TZ", "UTC-9", 1);
                tzset();
            }
            ~Zone()
            {
                if (previous)
                    setenv("TZ", previous->c_str(), 1);
                else
                    unsetenv("TZ");
                tzset();
            }
        } const zone;
        struct Zoned {
            wchar_t const* text;
            // Seconds since 1970 in UTC. 09:00 local at nine hours ahead is midnight UTC, so all
            // three texts name the same second, and the quarter second of the second text is
            // dropped.
            long long expected;
        } const zoned[] = {
            {L"2021-01-01T00:00:00Z", 1609459200LL},
            {L"2021-01-01T00:00:00.250Z", 1609459200LL},
            {L"2021-01-01T09:00:00", 1609459200LL},
        };
        for (Zoned const& z : zoned) {
            // A new record each time, so a value from the last round cannot pass for this one.
            CArchiveInfo read;
            CGetArchiveInfoActivity::ReadRequest(L"<CreateArchive><Archive><XDateTime>" + std::wstring(z.text) +
                                                     L"</XDateTime><Description/><EventLogs><EventLog type=\"UA\"/>"
                                                     L"</EventLogs></Archive></CreateArchive>",
                                                 read);
            EXPECT_EQ(z.expected, static_cast<long long>(read.TimeLimit)) << Narrow(z.text);
        }
    }

    CArchiveInfo noSeconds;
    CGetArchiveInfoActivity::ReadRequest(L"<CreateArchive><Archive><XDateTime>2021-9-1T15:30</XDateTime>"
                                         L"<Description/><EventLogs><EventLog type=\"UA\"/></EventLogs></Archive>"
                                         L"</CreateArchive>",
                                         noSeconds);
    // A text without seconds is no error for the reader: it gives an invalid limit and does not
    // throw.
    EXPECT_FALSE(noSeconds.TimeLimit.valid());

    // The kind is the name of the exception value to look at, and name is the text it has to hold.
    struct Case {
        std::wstring body;
        char const* kind;
        wchar_t const* name;
    };
    // The first body is not well-formed XML; the others each lack one part. An empty XDateTime is
    // accepted as present: the third and fourth bodies have one and are refused for the
    // description and for the types.
    Case const cases[] = {
        {L"<CreateArchive", "InvalidOperationName", L"xml::pdocument doc(properties)"},
        {L"<CreateArchive><Archive><Description/><EventLogs><EventLog type=\"UA\"/></EventLogs></Archive></CreateArchive>",
         "ArgumentName", L"dateTimeNode"},
        {L"<CreateArchive><Archive><XDateTime/><EventLogs><EventLog type=\"UA\"/></EventLogs></Archive></CreateArchive>",
         "ArgumentName", L"descriptionNode"},
        {L"<CreateArchive><Archive><XDateTime/><Description/><EventLogs/></Archive></CreateArchive>", "ArgumentName",
         L"eventLogTypedNodeList"},
    };
    for (Case const& c : cases) {
        CArchiveInfo refused;
        try {
            CGetArchiveInfoActivity::ReadRequest(c.body, refused);
            ADD_FAILURE() << Narrow(c.body);
        } catch (EGeneric const& e) {
            EXPECT_EQ(c.name, e.get_value(c.kind).as_wstring()) << Narrow(c.body);
        }
    }
}

TEST(ArchiveRequests, ARestoreNamesOnePlainArchiveOfTheDirectory)
{
    std::wstring const types = L"<EventLogs><EventLog type=\"UA\"/><EventLog type=\"UA\"/></EventLogs>";
    struct Case {
        std::wstring directory;
        std::wstring archive; // the Archive element's attributes; "-": no element
        std::wstring path;    // empty: refused with the text
        unsigned text;
    };
    // The name has to be a plain file name: text 21 answers two dots in a row, either slash, a
    // drive letter, and an empty or missing name. "x..zqax" is refused too, though it has no
    // separator.
    Case const cases[] = {
        {L"C:\\Arch", L"name=\"a.zqax\"", L"C:\\Arch\\a.zqax", 0},
        {L"C:\\Arch\\", L"name=\"a.zqax\"", L"C:\\Arch\\a.zqax", 0},
        // Only a "\" ends the directory here.
        {L"C:\\Arch/", L"name=\"a.zqax\"", L"C:\\Arch/\\a.zqax", 0},
        {L"", L"name=\"a.zqax\"", L"a.zqax", 0},
        {L"C:\\Arch", L"name=\"..\\x.zqax\"", L"", 21},
        {L"C:\\Arch", L"name=\"..\"", L"", 21},
        {L"C:\\Arch", L"name=\"x..zqax\"", L"", 21},
        {L"C:\\Arch", L"name=\"sub\\a.zqax\"", L"", 21},
        {L"C:\\Arch", L"name=\"sub/a.zqax\"", L"", 21},
        {L"C:\\Arch", L"name=\"D:a.zqax\"", L"", 21},
        {L"C:\\Arch", L"name=\"\"", L"", 21},
        {L"C:\\Arch", L"other=\"a.zqax\"", L"", 21},
        {L"C:\\Arch", L"-", L"", 21},
    };
    for (Case const& c : cases) {
        std::wstring const body = c.archive == L"-"
                                      ? L"<RestoreArchive>" + types + L"</RestoreArchive>"
                                      : L"<RestoreArchive><Archive " + c.archive + L">" + types +
                                            L"</Archive></RestoreArchive>";
        std::wstring path;
        std::list<std::wstring> logs;
        try {
            CRestoreArchiveActivity::GetRestoreArchiveParameters(c.directory, body, path, logs);
            // Also catches a case that should have been refused but did not throw, since its
            // expected path is empty.
            EXPECT_EQ(c.path, path) << Narrow(body);
            // A type asked for twice goes to the service twice.
            EXPECT_EQ((std::list<std::wstring>{L"UA", L"UA"}), logs);
        } catch (EGeneric const& e) {
            // An exception is right just for the cases without a path.
            EXPECT_TRUE(c.path.empty()) << Narrow(body);
            EXPECT_EQ(L"VelixServer::CRestoreArchiveActivity::GetRestoreArchiveParameters",
                      e.get_value("InvalidOperationName").as_wstring());
            EXPECT_EQ(LoadText(c.text), e.get_value("Description").as_wstring()) << Narrow(body);
        }
    }
    std::wstring path;
    std::list<std::wstring> logs;
    try {
        // The name is good here, so the refusal is due to the empty EventLogs, and it has a text
        // of its own.
        CRestoreArchiveActivity::GetRestoreArchiveParameters(
            L"C:\\Arch", L"<RestoreArchive><Archive name=\"a.zqax\"><EventLogs/></Archive></RestoreArchive>", path, logs);
        ADD_FAILURE() << "no types";
    } catch (EGeneric const& e) {
        EXPECT_EQ(LoadText(22), e.get_value("Description").as_wstring());
    }
}

} // namespace
