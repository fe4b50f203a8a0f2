// An agent's alert batch from the step that answers it to the load that
// stores it: the "PutUALog" body and its alert file through the keep
// (CKeepUALogActivity, on the real alert-log service and its intake, over
// this program's database), then, when the keep has acknowledged the batch,
// the load it feeds (LoadUALogToDB under the kept id, as the intake step
// calls it) to its verdict.
//
// The keep's acknowledgement ("Kept") is the answer's promise: the agent
// drops the batch. What it acknowledges is the batch's records, as many as
// its journal record (event 23, stored with the batch) counts. So an
// acknowledged batch must be stored: the load succeeds and commits exactly
// that many alert rows, every one under the batch's id and the agent's
// client, with the journal record; nothing else is ever committed, and a
// batch the keep refuses leaves no copy behind. A mismatch aborts.
//
// Input: the body up to the first newline (a byte a character), the rest
// the alert file, attached as "ua".

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../tests/support/load_services.h"
#include "../tests/support/server_info_fake.h"
#include "dorvel/log_rec_set.h"
#include "dorvel/request.h"
#include "drumlet/core_runtime.h"
#include "drumlet/queues.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/ua_log_activities.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "platform/system_folders.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/log_services.h"
#include "tiberan/ua_log_service.h"

#include "fuzz_database.h"
#include "fuzz_runtime.h"

namespace ua_log_keep_load_fuzz {

using VelixServer::CKeepUALogActivity;
using VelixServer::IOperationResult;

// Used both for the agent's object key and for the registry's one known client, so the client
// lookup succeeds for this agent.
std::wstring const kAgentSid = L"S-1-5-21-90-91-92-1101";
// Not zero, so a row whose client id was left at 0 fails the comparison in Run.
std::int32_t const kAgentClientId = 7;
// One path for all inputs: Run overwrites the file, attaches it to the message and also names it
// in the call that starts the load.
wchar_t const kFile[] = L"C:\\in\\ua.xml";

// Aborting leaves no way for a catch to hide a finding, and no later input runs on the state that
// caused it.
[[noreturn]] void Finding(char const* what)
{
    std::fprintf(stderr, "ua_log_keep_load: %s\n", what);
    std::abort();
}

// Keeps of an alert row just the two values that Run compares; the record's content is dropped.
struct Row {
    std::int32_t clientId;
    std::wstring uaId;
};

// Keeps the event code and the parameter text, from which JournaledCount reads the number of
// records acknowledged.
struct Journaled {
    std::int32_t eventCode;
    std::wstring parameters;
};

// The alert rows and journal records, as written in the open transaction and
// as committed. The load writes on the intake's worker while the fuzz loop
// waits for its verdict, and reads afterwards.
class CAlertTables : public meridot_fuzz::CNoTables {
public:
    // There is one pending set for the whole object, so this models a single open transaction at a
    // time. Beginning again discards what an earlier transaction left uncommitted.
    void Begin() override
    {
        std::lock_guard const lock(m_lock);
        m_pendingRows.clear();
        m_pendingJournal.clear();
    }
    // Rows and journal records move under one lock, so a reader sees both or neither. Emptying the
    // pending lists keeps a second Commit from repeating them: 3 pending rows give 3 committed
    // rows, and another Commit adds none.
    void Commit() override
    {
        std::lock_guard const lock(m_lock);
        m_rows.insert(m_rows.end(), m_pendingRows.begin(), m_pendingRows.end());
        m_journal.insert(m_journal.end(), m_pendingJournal.begin(), m_pendingJournal.end());
        m_pendingRows.clear();
        m_pendingJournal.clear();
    }
    // Drops the pending writes and leaves committed ones alone, so a load that rolls back adds
    // nothing to what Rows and Journal return.
    void Rollback() override
    {
        std::lock_guard const lock(m_lock);
        m_pendingRows.clear();
        m_pendingJournal.clear();
    }

    // Empties the committed lists only; pending writes are dropped by the next Begin.
    void Clear()
    {
        std::lock_guard const lock(m_lock);
        m_rows.clear();
        m_journal.clear();
    }
    // Returns a copy, so the caller can walk the rows without holding the lock.
    std::vector<Row> Rows() const
    {
        std::lock_guard const lock(m_lock);
        return m_rows;
    }
    std::vector<Journaled> Journal() const
    {
        std::lock_guard const lock(m_lock);
        return m_journal;
    }
    // Looks at committed rows only: a batch still being written in an open transaction doesn't
    // count as stored.
    bool Holds(std::wstring const& uaId) const
    {
        std::lock_guard const lock(m_lock);
        return std::any_of(m_rows.begin(), m_rows.end(), [&](Row const& row) { return row.uaId == uaId; });
    }
    // The row stays invisible to Rows and Holds until Commit. One added outside a transaction
    // would be thrown away by the next Begin.
    void Add(Row row)
    {
        std::lock_guard const lock(m_lock);
        m_pendingRows.push_back(std::move(row));
    }
    void Add(Journaled record)
    {
        std::lock_guard const lock(m_lock);
        m_pendingJournal.push_back(std::move(record));
    }

    // These four are defined further down, after the classes they create, because making an object
    // needs its complete type.
    SmartPtr<Dorvel::IClient> GetClient() override;
    SmartPtr<Dorvel::ISessionAction> GetSessionAction() override;
    SmartPtr<Dorvel::IUaLogRec> GetUaLogRec(Dorvel::TMetaData const&) override;
    SmartPtr<Dorvel::IUaLogRecSet> GetUaLogRecSet(SmartPtr<Dorvel::TRequest> request,
                                                  Dorvel::TMetaData const&) override;

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex m_lock;
    std::vector<Row> m_rows, m_pendingRows;
    std::vector<Journaled> m_journal, m_pendingJournal;
};

// The client registry knows the one agent.
class CClients : public Dorvel::IClient {
public:
    // Compares without regard to case, so "Service" and "Vantorel" from the agent's key match. A
    // different client gets an exception and not some number, so a load under the wrong key can't
    // produce rows with the expected client id.
    ULONG GetClientId(std::wstring const& clientClass, std::wstring const& clientType,
                      std::wstring const& msid) override
    {
        if (strupper(clientClass) != L"SERVICE" || strupper(clientType) != L"VANTOREL" ||
            strupper(msid) != strupper(kAgentSid))
            throw EGeneric(named_value("Text", std::string("the client is not registered")));
        return kAgentClientId;
    }

    std::vector<CClientInfo> GetClients(std::wstring const&, std::wstring const&, bool) override { No(); }
    ULONG AddClient(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&, bool) override
    {
        No();
    }
    void DeleteClient(std::wstring const&, std::wstring const&, std::wstring const&) override { No(); }
    void UpdateVersion(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        No();
    }
    void UpdateLastActivity(std::wstring const&, std::wstring const&, std::wstring const&, _time_t) override { No(); }
    void UpdatePolicy(ULONG, std::wstring const&, std::wstring const&) override { No(); }
    void DeletePolicy(ULONG, std::wstring const&) override { No(); }
    void DeleteAllPolicies(ULONG) override { No(); }
    void UpdatePatchInfo(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&) override
    {
        No();
    }
    void DeleteAllSubsystems(ULONG) override { No(); }
    void DeleteSubsystem(ULONG, std::wstring const&) override { No(); }
    void DeleteSubsystemBlock1(ULONG, std::wstring const&, std::wstring const&) override { No(); }
    void DeleteSubsystemBlock2(ULONG, std::wstring const&, std::wstring const&) override { No(); }
    void UpdateSubsystem(ULONG, std::wstring const&, std::wstring const&, std::wstring const&) override { No(); }
    void UpdateVtSubsystem(ULONG, std::wstring const&, std::wstring const&) override { No(); }
    void UpdateSubsystemBlock1(ULONG, std::wstring const&, std::wstring const&, std::wstring const&) override { No(); }
    void UpdateSubsystemBlock2(ULONG, std::wstring const&, std::wstring const&, std::wstring const&) override { No(); }
    std::vector<CClientInfo> GetAllClients() override { No(); }

private:
    // Being noreturn lets overrides with a result, such as GetClients, end without a return
    // statement. It also requires that the function called here doesn't come back.
    [[noreturn]] static void No() { meridot_fuzz::NotInTheProgram("this client call"); }
};

class CAlertRows : public Dorvel::IUaLogRec {
public:
    explicit CAlertRows(SmartPtr<CAlertTables> tables) : m_tables(std::move(tables)) {}
    // Returns 0 for every row, so the result doesn't identify a row; Run counts the rows instead.
    std::int64_t AddUaLogRec(std::int32_t clientId, std::int32_t, std::wstring const& uaId,
                             SmartPtr<Dorvel::ILogRecord> const&) override
    {
        m_tables->Add(Row{clientId, uaId});
        return 0;
    }

private:
    // Shares ownership, so the tables outlive a writer still in use on the intake's worker.
    SmartPtr<CAlertTables> const m_tables;
};

class CJournal : public Dorvel::ISessionAction {
public:
    explicit CJournal(SmartPtr<CAlertTables> tables) : m_tables(std::move(tables)) {}
    // Puts the record into the same pending set as the alert rows, so one Commit stores them
    // together and one Rollback drops them together.
    void AddSessionAction(std::int32_t actionCode, std::int32_t, _time_t, std::wstring const& parameters, std::int32_t,
                          std::wstring const&) override
    {
        m_tables->Add(Journaled{actionCode, parameters});
    }

private:
    SmartPtr<CAlertTables> const m_tables;
};

// The load asks whether the batch is stored already: one row of its id.
class CStoredBatch : public Dorvel::IUaLogRecSet {
public:
    // Whether the batch exists is settled when this object is made, not when it is opened; rows
    // committed in between don't change the answer.
    explicit CStoredBatch(bool found) : m_found(found) {}
    void Open() override { m_open = true; }
    void Close() override { m_open = false; }
    // Gives at most one row: for a stored batch the calls after Open return true, then false,
    // which ends a reading loop. The record itself is left unfilled, so the answer is existence
    // alone. Open has to come first, because a call before it returns false and uses the row up.
    bool GetCurrent(Dorvel::CRecord&) override
    {
        bool const found = m_open && m_found;
        m_found = false;
        return found;
    }

private:
    bool m_found;
    bool m_open = false;
};

SmartPtr<Dorvel::IClient> CAlertTables::GetClient() { return SmartPtr<Dorvel::IClient>(new CClients); }
SmartPtr<Dorvel::ISessionAction> CAlertTables::GetSessionAction()
{
    // Making a new SmartPtr from this relies on the reference count living in the object itself,
    // and on the tables being made with new and held by a SmartPtr, as World does.
    return SmartPtr<Dorvel::ISessionAction>(new CJournal(SmartPtr<CAlertTables>(this)));
}
SmartPtr<Dorvel::IUaLogRec> CAlertTables::GetUaLogRec(Dorvel::TMetaData const&)
{
    return SmartPtr<Dorvel::IUaLogRec>(new CAlertRows(SmartPtr<CAlertTables>(this)));
}
SmartPtr<Dorvel::IUaLogRecSet> CAlertTables::GetUaLogRecSet(SmartPtr<Dorvel::TRequest> request,
                                                            Dorvel::TMetaData const&)
{
    std::wstring uaId;
    // Picks the batch id out of the request's rules. The cast gives null for an expression that is
    // not a string one, and such rules are passed over. If several UAID rules carry values, the
    // last one wins, with its first value.
    for (SmartPtr<Dorvel::CRule> const& rule : request->rules) {
        auto const* same = dynamic_cast<Dorvel::CRule::TStringExpression const*>(rule->expression.get());
        if (rule->name == L"UAID" && same && !same->values.empty())
            uaId = same->values.front();
    }
    return SmartPtr<Dorvel::IUaLogRecSet>(new CStoredBatch(Holds(uaId)));
}

// The instance the load reports to: its queuing service takes the verdict.
class CVerdict : public Velix::ICoreRuntime, public Velix::IRuntimeQueuingService {
public:
    // The object is both the runtime and its own queuing service, so it hands itself out; the cast
    // is needed because this method is const and the service isn't. Other service types get an
    // empty pointer.
    SmartPtr<qe::IService> GetService(qe::TypeInfo const& type) const override
    {
        if (type.Get() != typeid(Velix::IRuntimeQueuingService))
            return {};
        return SmartPtr<qe::IService>(const_cast<CVerdict*>(this));
    }
    _GUID GetInstanceId() const override { return m_instance.GetGuid(); }
    // Runs on the thread that finishes the load. The instance id and queue name are ignored, so
    // whatever is enqueued counts as a verdict.
    void EnqueueItem(_GUID const&, std::wstring const&, _value_t const& item) override
    {
        std::lock_guard const lock(m_lock);
        m_items.push_back(value_cast<SmartPtr<IOperationResult>>(item));
        m_arrived.notify_all();
    }

    // The next verdict; none within a deadline far beyond any load's time.
    SmartPtr<IOperationResult> Wait()
    {
        std::unique_lock lock(m_lock);
        // The predicate covers a verdict that arrived before the wait began, as well as wakeups
        // without one. Without it, a fast load would be missed and reported as silent after 60
        // seconds.
        if (!m_arrived.wait_for(lock, std::chrono::seconds(60), [this] { return !m_items.empty(); }))
            Finding("the load gave no verdict");
        SmartPtr<IOperationResult> const result = m_items.front();
        // Each verdict is taken off the queue as it is returned. Run waits once for each load it
        // starts, so an old verdict isn't mistaken for the next one.
        m_items.erase(m_items.begin());
        return result;
    }

private:
    qe::CGuid const m_instance;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<SmartPtr<IOperationResult>> m_items;
};

// A single instance serves the whole process. The machine root is declared first, so the folders
// exist before the other members need them and are given up after those members are gone.
struct World {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<CAlertTables> tables{new CAlertTables};
    SmartPtr<VelixServer::CVelixUaLogService> alerts;
    SmartPtr<CVerdict> verdict{new CVerdict};
    // Optional so that the constructor can build it after the alert service, and the destructor
    // can end it before that service is disposed of.
    std::optional<meridot_fuzz::CActivityRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;
    Rix::CObjectKey agent = Rix::MakeObjectKey(L"Service", L"Vantorel", kAgentSid);
    std::string in, spool, refused;

    World()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        // The server's own key is its computer's SID in the domain.
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            Finding("no domain to join");
        in = root.Path() + "/c/in";
        // Only the incoming folder is made here. The intake's two folders may be missing at first,
        // which Files counts as empty.
        std::filesystem::create_directories(in);
        // The intake's folders: the copies it keeps and those it refused.
        std::wstring const saffen =
            platform::SystemFolderPath(platform::SystemFolder::ProgramData) + L"\\Velix\\Saffen";
        spool = platform::HostPathFromWindows(saffen + L"\\UaIntake");
        refused = platform::HostPathFromWindows(saffen + L"\\UaRefused");

        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator);
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        // The pool hands out the very tables object that Run reads, so what the load commits can
        // be compared directly.
        locator->Add(typeid(Dorvel::IDBConnectionManagerService),
                     SmartPtr<qe::IService>(new meridot_fuzz::CFuzzPool(SmartPtr<meridot_fuzz::CNoTables>(tables))));
        // One alert service is used twice: the runtime gets it for the keep, and Run calls it for
        // the load. Both must reach the same intake, or the load couldn't find the batch under the
        // id the keep returned.
        alerts = SmartPtr<VelixServer::CVelixUaLogService>(new VelixServer::CVelixUaLogService(locator));

        runtime.emplace(rix);
        runtime->Add(typeid(qe::INtSystemService),
                     SmartPtr<qe::IService>(
                         new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator))));
        runtime->Add(typeid(Tiberan::IUaLogService), SmartPtr<qe::IService>(new Tiberan::CUaLogService(locator)));
        SmartPtr<meridot_test::CServerInfoFake> const server(new meridot_test::CServerInfoFake);
        server->SetSelfSessionId(meridot_test::kOwnSession);
        runtime->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));
        runtime->Add(typeid(VelixServer::IVelixUaLogService), SmartPtr<qe::IService>(alerts));
        // Starts the runtime once its services are added, and gives the context in which Run
        // executes each keep.
        context = runtime->Start<CKeepUALogActivity>();

        Rix::CObjectKey const self = Rix::MakeObjectKey(L"Server", L"Vantorel", meridot_test::SelfSid());
        // The server's object goes in first, because the agent's object inserted next refers to
        // the server's key.
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, self));
        Insert(new VelixServer::CZemService(self, agent, false))->SetCriticalityLevel(2);
    }

    ~World()
    {
        // The context is dropped before the runtime it came from, and the runtime ends before the
        // alert service it was given is disposed of.
        context = nullptr;
        runtime.reset();
        alerts->Dispose();
    }

    // Takes ownership of the raw pointer at once, so a throwing insert doesn't leak it. The typed
    // pointer is returned so that the caller can go on setting the object up, as done for the
    // criticality level.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }

    // Counts the entries directly in the folder through the overloads that report errors by code.
    // A folder that doesn't exist yet gives 0 instead of an exception, so the first comparison in
    // Run works before the intake has made it.
    static std::size_t Files(std::string const& folder)
    {
        std::error_code error;
        std::size_t count = 0;
        for (auto it = std::filesystem::directory_iterator(folder, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++count;
        return count;
    }

    // No rows, no copies: the next input starts where this one did.
    void Sweep()
    {
        // Needed for the exact counts in Run: rows or a journal record left from the last batch
        // would make the next input look wrong.
        tables->Clear();
        std::error_code error;
        // The error code is ignored on purpose of the check: a folder that was never made is
        // simply nothing to remove. The spool is not touched, because Run demands that its count
        // ends where it began.
        std::filesystem::remove_all(refused, error);
    }
};

// The count of records the journal record names (its fourth parameter).
std::optional<unsigned long> JournaledCount(std::wstring const& parameters)
{
    // Declared before the document, so it is destroyed after it and COM stays initialised for the
    // document's whole life.
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(parameters))
        return std::nullopt;
    // Finds the parameter by its o attribute and not by its position: from a ps element holding a
    // p with o="4" and v="12", the text is 12.
    xml::pnode const count = document >> xml::node(L"/ps/p[@o=\"4\"]/@v");
    if (!count.valid())
        return std::nullopt;
    std::wstring const text = count.get_text().wstr();
    // Checked before the conversion because stoul is more lenient: it would wrap "-1" to a huge
    // count and read "12x" as 12. The limit of ten digits keeps the value within a 64-bit unsigned
    // long.
    if (text.empty() || text.size() > 10 || text.find_first_not_of(L"0123456789") != std::wstring::npos)
        return std::nullopt;
    return std::stoul(text);
}

void Run(World& world, std::wstring const& body, std::string const& file)
{
    // Taken before the keep runs, since the later checks compare against this count and not
    // against zero.
    std::size_t const copiesBefore = World::Files(world.spool);
    // The temporary stream closes at the end of the statement, so the content is complete before
    // the attachment stream opens the file. An input without a newline still gets an attachment,
    // an empty one.
    std::ofstream(platform::HostPathFromWindows(kFile), std::ios::binary | std::ios::trunc) << file;
    SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(3, L"PutUALog", body);
    message->GetAttachments().Add(L"ua", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(kFile)));

    SmartPtr<CKeepUALogActivity> const keep(new CKeepUALogActivity);
    keep->SetValue(CKeepUALogActivity::m_dpMessage, _value_t(message));
    // The same key serves as service and as client: the agent delivers its own alerts.
    SmartPtr<Rix::CObjectKey> const agent(new Rix::CObjectKey(world.agent));
    keep->SetValue(CKeepUALogActivity::m_dpServiceKey, _value_t(agent));
    keep->SetValue(CKeepUALogActivity::m_dpClientKey, _value_t(agent));
    keep->SetValue(CKeepUALogActivity::m_dpComputerName, _value_t(std::wstring(L"pc1")));
    keep->SetValue(CKeepUALogActivity::m_dpSessionId,
                   _value_t(std::wstring(L"{5E0C0000-0000-4000-8000-0000000A0001}")));
    // No catch surrounds this call. The keep has to report a refused batch through its exception
    // property, and an exception that leaves Execute ends the process.
    if (keep->Execute(world.context) != Velix::CActivity::Closed)
        Finding("the keep did not close");
    bool const kept = keep->GetValue(CKeepUALogActivity::m_dpKept).as_bool();
    _value_t const failure = keep->GetValue(CKeepUALogActivity::m_dpException);
    // Exactly one of the two must hold, so equal values are the error: kept with a failure object
    // means both, not kept without one means neither.
    if (kept == (failure.has_value() && failure.is_object()))
        Finding(kept ? "a batch both kept and refused" : "a batch neither kept nor refused");
    // For a look at what seeds reach: UA_LOG_KEEP_LOAD_SHOW=1.
    bool const show = std::getenv("UA_LOG_KEEP_LOAD_SHOW") != nullptr;
    if (!kept) {
        if (show)
            std::fprintf(stderr, "ua_log_keep_load: refused\n");
        // Needs no wait, because no load has been started for this batch and the comparison is
        // with the count from before the keep.
        if (World::Files(world.spool) != copiesBefore)
            Finding("a refused batch left a copy");
        if (!world.tables->Rows().empty() || !world.tables->Journal().empty())
            Finding("something was stored for a refused batch");
        return;
    }

    // The id assigned by the keep ties the steps together: the load is started with it, and each
    // stored row must carry it.
    std::wstring const uaId = static_cast<std::wstring>(keep->GetValue(CKeepUALogActivity::m_dpUaId));
    // The load finishes on another thread and reports to the verdict object through a raw pointer.
    // World holds that object for the life of the process, so the pointer stays good until the
    // report arrives.
    world.alerts->LoadUALogToDB(world.verdict.get(), L"LoadUALogToDB", uaId, kFile, 2);
    SmartPtr<IOperationResult> const result = world.verdict->Wait();
    if (result->GetStatus() != IOperationResult::Succeeded) {
        // Empty when the result doesn't offer the error interface, hence the test. The reason is
        // printed first because Finding adds only its fixed text before aborting.
        SmartPtr<VelixServer::IOperationError> const error(result);
        if (error)
            std::fprintf(stderr, "ua_log_keep_load: the load failed: %s\n", error->GetError().what());
        Finding("an acknowledged batch was not stored");
    }
    // Read after the verdict, so the load must commit before it reports success; the other order
    // could show an empty journal here and abort.
    std::vector<Journaled> const journal = world.tables->Journal();
    if (journal.size() != 1 || journal.front().eventCode != 23)
        Finding("an acknowledged batch stored without its one journal record");
    std::optional<unsigned long> const acknowledged = JournaledCount(journal.front().parameters);
    if (!acknowledged)
        Finding("the journal record names no count of records");
    std::vector<Row> const rows = world.tables->Rows();
    if (show)
        std::fprintf(stderr, "ua_log_keep_load: kept, %lu acknowledged, %zu stored\n", *acknowledged, rows.size());
    // A journal record naming 5 with 4 rows stored aborts. A count of 0 with no rows passes,
    // though the journal record itself is still required.
    if (rows.size() != *acknowledged)
        Finding("the load stored another number of records than the keep acknowledged");
    for (Row const& row : rows)
        if (row.uaId != uaId || row.clientId != kAgentClientId)
            Finding("a stored record of another batch or client");
    // The copy kept for the load must be gone by the time of the verdict: with n files before the
    // keep, there must be n again here.
    if (World::Files(world.spool) != copiesBefore)
        Finding("a stored batch's copy stays");
}

} // namespace ua_log_keep_load_fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static ua_log_keep_load_fuzz::World world;
    std::string const input(reinterpret_cast<char const*>(data), size);
    // Only the first newline splits, so the alert file may contain more of them. Without one,
    // substr takes the whole input as the body and the file is empty.
    std::size_t const split = input.find('\n');
    std::string const head = input.substr(0, split);
    std::string const file = split == std::string::npos ? std::string() : input.substr(split + 1);
    std::wstring body;
    for (char const c : head)
        body += static_cast<wchar_t>(static_cast<unsigned char>(c));
    ua_log_keep_load_fuzz::Run(world, body, file);
    // Runs after accepted and refused batches alike, since Run returns normally for both.
    world.Sweep();
    return 0;
}
