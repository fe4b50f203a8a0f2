// A console's command on the real runtime: the fan-out over a real object
// model with Windows and Linux agents, requests and replies that arrive as
// real envelopes with their attachments written to files, the real merge
// service and the firewall product's real state file. The journal and the
// passport store are recorders: what reaches them is what is checked.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "caught.h"
#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "meridot/command_activities.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "meridot_test_support.h"
#include "message_helpers.h"
#include "platform/account_store.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/data_streams.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "runtime_outputs.h"
#include "saffen/merge_service.h"
#include "saffen/rix_service.h"
#include "saffen/sw_passport_service.h"
#include "saffen/tracking_service.h"
#include "server_info_fake.h"
#include "tiberan/penlark_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CInvokeCommandActivity;
using VelixServer::CInvokeCommandCompleteActivity;
using VelixServer::CGetDbStateActivity;
using VelixServer::CServerCommandRootActivity;
using VelixServer::ITrackingService;
using OperationContext = VelixServer::CSendMessage2ClientsActivity::COperationContext;
using ObjectList = std::list<SmartPtr<SmartPtrObj>>;

// The trailing hyphen matters: CommandSid appends the last part, so L"1" becomes
// S-1-5-21-40-50-60-1, and TargetsOf cuts exactly this many characters off again to compare short
// ids.
std::wstring const kCommandDomain = L"S-1-5-21-40-50-60-";
// BuildModel gives the session object this id, and FromConsole and FanOut send the same one. The
// three must agree for a command to belong to the session of the model.
std::wstring const kCommandConsoleSession = L"{C0000000-0000-4000-8000-00000000C0DE}";
std::wstring const kParent = kCommandDomain + L"1000";

std::wstring CommandSid(std::wstring const& rid) { return kCommandDomain + rid; }
Rix::CObjectKey CommandAgent(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", CommandSid(rid));
}

// The instance's values, shared by every activity linked to them.
std::vector<std::wstring> const kRootNames = {
    L"Message",        L"Exception", L"SessionId",         L"ServicesList", L"ServiceMessage",
    L"InvokeBalance",  L"CommandId", L"Results",           L"Action",       L"Response",
    L"TempFiles",      L"Journal",   L"MessagesList",      L"BalancingParameter", L"OutMessage",
    L"TamselClass",    L"TamselType"};

// The root of the "fanout" and "complete" schemas. It has no logic of its own: it registers a
// property for each of kRootNames, the child activity links its own properties to them, and the
// tests read the results from them when the instance ends.
class CCommandRoot : public CSequenceActivity {
public:
    CCommandRoot() : CSequenceActivity(2)
    {
        for (auto const& property : Properties())
            RegisterProperty(property);
    }
    static std::vector<SmartPtr<CDependencyProperty>> const& Properties()
    {
        // The list is built on first use and then shared, so each name is passed to
        // CDependencyProperty::Register once here and all instances of the root register the same
        // property objects.
        static std::vector<SmartPtr<CDependencyProperty>> const list = [] {
            std::vector<SmartPtr<CDependencyProperty>> made;
            for (auto const& name : kRootNames)
                made.push_back(CDependencyProperty::Register(name, new CValuePropertyMetadata, false));
            return made;
        }();
        return list;
    }
};

// Logs what the server-command root left for its child.
class CSeen : public CActivity {
public:
    static SmartPtr<CDependencyProperty> const& Balance()
    {
        static auto const p = CDependencyProperty::Register(L"BalancingParameter", new CValuePropertyMetadata, false);
        return p;
    }
    static SmartPtr<CDependencyProperty> const& Exception()
    {
        static auto const p = CDependencyProperty::Register(L"Exception", new CValuePropertyMetadata, false);
        return p;
    }
    CSeen() : CActivity(1)
    {
        RegisterProperty(Balance());
        RegisterProperty(Exception());
    }
    // Writes one line to the probe's log for each run: the balance or "-", then the outcome. A
    // balance of 3 and no exception gives "3 ok"; no balance and a held exception gives "-
    // failed". A holder that is set but null counts as "ok". has_value comes first so that an
    // unset property is never cast.
    EStatus Execute(SmartPtr<CActivityExecutionContext> context) override
    {
        _value_t const balance = GetValue(Balance());
        _value_t const held = GetValue(Exception());
        drumlet_test::ProbeOf(*context)->Log(
            (balance.has_value() ? std::to_wstring(balance.as_ulong()) : std::wstring(L"-")) +
            (held.has_value() && value_cast<SmartPtr<qe::CExceptionHolder>>(held) ? L" failed" : L" ok"));
        return Closed;
    }
};

// The two balances differ on purpose, so a test can tell which getter an activity asked: 7 has to
// show up after a fan-out and 3 under the server-command root. The temporary directory is one of
// the folders SetUp creates.
class CCommandServerInfo : public CServerInfoFake {
public:
    ULONG GetInvokeBalanceParameter() override { return 7; }
    ULONG GetCollectBalanceParameter() override { return 3; }
    std::wstring GetTempDirectory() override { return L"C:\\tmp"; }
};

// Keeps the session actions in the order written, each with the id of the session it was written
// for; the other calls do nothing. Written returns a copy made under the lock, so a test can walk
// it without holding the lock.
class CActionJournal : public ITrackingService {
public:
    void OpenSession(CSessionInfo const&, CClientInfo const&, COpeningSessionInfo const&, bool) override {}
    void CloseSession(CSessionInfo const&, CClosingSessionInfo const&) override {}
    void WriteSessionAction(CSessionInfo const& session, CSessionActionInfo const& action) override
    {
        std::lock_guard lock(m_lock);
        m_written.emplace_back(session.sessionId, action);
    }
    void CloseAbortedSessions() override {}
    std::vector<std::pair<std::wstring, CSessionActionInfo>> Written()
    {
        std::lock_guard lock(m_lock);
        return m_written;
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<std::wstring, CSessionActionInfo>> m_written;
};

// What the passport store was given; it answers with the status set.
class CPassports : public VelixServer::ISWPassportService {
public:
    struct Saved {
        std::wstring csid, type, objectClass, id, file;
        _time_t generated{0LL};
        std::string content;
    };
    // SavePassport answers with this value, and a test sets it before the command is completed. 0
    // and 4 count as stored, while 1 and 5 turn the agent's answer into an error.
    std::int32_t status = 0;
    std::vector<Saved> saved;

    // Calls that the commands have no reason to make end in NotInTheTest. It must not return,
    // since these bodies have no value of their own to give back.
    std::int32_t UploadSes(std::wstring const&, std::wstring const&, std::wstring const&, _time_t, std::wstring const&,
                           std::wstring const&) override
    {
        NotInTheTest("UploadSes");
    }
    std::int32_t DeletePassport(std::wstring const&) override { NotInTheTest("DeletePassport"); }
    std::int32_t SetMasterPassport(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&,
                                   _time_t, std::wstring const&) override
    {
        NotInTheTest("SetMasterPassport");
    }
    SmartPtr<qe::IEnumerator<VelixServer::PassportRecord>> GetPassports(SmartPtr<Dorvel::TRequest>) override
    {
        NotInTheTest("GetPassports");
    }
    VelixServer::PassportRecord GetPassport(std::wstring const&) override { NotInTheTest("GetPassport"); }
    std::int32_t Synchronize(std::wstring const&) override { NotInTheTest("Synchronize"); }
    std::int32_t SavePassport(std::wstring const& csid, std::wstring const& type, std::wstring const& objectClass,
                              _time_t generated, std::wstring const& id, std::wstring const& file) override
    {
        // The file is read while the call is still running, so its content is kept even if the
        // file is gone afterwards. The path comes in Windows form and has to be mapped to the
        // host's before it can be opened.
        std::ifstream in(platform::HostPathFromWindows(file), std::ios::binary);
        // The values follow the order of Saved's fields, not of the parameters: id and file come
        // before the generation time. Five of them are strings, so two of those swapped would
        // still compile and show up only as wrong values in a test.
        saved.push_back({csid, type, objectClass, id, file, generated,
                         std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
        return status;
    }
};

// The short ids of the agents in ServicesList, with order and duplicates kept. A missing or unset
// property gives an empty list, the same as a list without agents. The prefix is cut by length
// without being compared, and an id shorter than it makes substr throw.
std::vector<std::wstring> TargetsOf(TPropertyMap const& map)
{
    std::vector<std::wstring> ids;
    auto const found = map.find(L"ServicesList");
    if (found == map.end() || !found->second.has_value())
        return ids;
    for (SmartPtr<SmartPtrObj> const& entry : static_cast<ObjectList>(found->second))
        ids.push_back(
            value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(entry))->GetInstanceID().substr(kCommandDomain.size()));
    return ids;
}

// The records an instance left in Journal. The property may hold a container of records or one
// bare record; both come back as a vector, so the tests can check the count the same way. A
// missing or unset property gives an empty vector.
std::vector<SmartPtr<ITrackingService::CSessionActionInfo>> JournalOf(TPropertyMap const& map)
{
    std::vector<SmartPtr<ITrackingService::CSessionActionInfo>> records;
    auto const found = map.find(L"Journal");
    if (found == map.end() || !found->second.has_value())
        return records;
    _value_t const& value = found->second;
    if (value.container()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            records.push_back(value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(value[i]));
    } else {
        records.push_back(value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(value));
    }
    return records;
}

// The agents are written in the order given and repeated ids stay repeated, which the case with
// agent 1 listed twice relies on. An empty list gives an Agents element with no children.
std::wstring CommandAgents(std::vector<std::wstring> const& rids)
{
    std::wstring text = L"<Agents>";
    for (auto const& rid : rids)
        text += L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"" + CommandSid(rid) + L"\"/>";
    return text + L"</Agents>";
}

// The inner markup goes in front of the agent list as a child of Invoke. The attributes are pasted
// straight after the closing quote of the command, so they must begin with a space, as in L"
// serverProcess=\"true\"".
std::wstring InvokeBody(std::wstring const& command, std::vector<std::wstring> const& rids,
                        std::wstring const& inner = L"", std::wstring const& attributes = L"")
{
    return L"<InvokeCommand><Invoke command=\"" + command + L"\"" + attributes + L">" + inner + CommandAgents(rids) +
           L"</Invoke></InvokeCommand>";
}

// Sets up the runtime with the services, the object model and four schemas. A test builds a
// request with FromConsole, sends it through FanOut, or through Complete together with hand-made
// results, and then looks at the outputs of the root and at what the recorders were given.
class Commands : public MeridotRuntime {
protected:
    void SetUp() override
    {
        // The base goes first because the steps below use its runtime.
        MeridotRuntime::SetUp();
        // These are the host's side of the Windows paths used below: C:\in receives arriving
        // attachments, C:\out holds those about to be sent, C:\tmp is the server's temporary
        // directory and C:\penlark holds the firewall product's state.
        for (char const* folder : {"/c/in", "/c/out", "/c/tmp", "/c/penlark"})
            std::filesystem::create_directories(m_root.Path() + folder);
        // The recorder takes the place of the trace service already in the runtime, so that
        // TraceCount sees the lines the activities write.
        runtime->RemoveService(typeid(qe::ITraceService));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_info));
        runtime->AddService(typeid(ITrackingService), SmartPtr<qe::IService>(m_journal));
        runtime->AddService(typeid(VelixServer::ISWPassportService), SmartPtr<qe::IService>(m_passports));
        runtime->AddService(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        runtime->AddService(typeid(VelixServer::IMergeService),
                            SmartPtr<qe::IService>(new VelixServer::CMergeServiceCore(L"C:\\templates")));
        // The fixture keeps the manager itself as well as handing it to the runtime inside a
        // service, because TearDown has to dispose it.
        m_manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                               L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

        auto const activities = runtime->GetActivityFactoryLocatorService();
        // An activity is registered under the name that the schema nodes below use for it, so the
        // two have to be changed together.
        activities->Add(CInvokeCommandActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CInvokeCommandActivity>));
        activities->Add(CInvokeCommandCompleteActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CInvokeCommandCompleteActivity>));
        activities->Add(CServerCommandRootActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CServerCommandRootActivity>));
        activities->Add(L"CommandRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CCommandRoot>));
        activities->Add(L"Seen", SmartPtr<IActivityFactory>(new CActivityFactory<CSeen>));
        BuildModel();

        using drumlet_test::Linked;
        using drumlet_test::Node;
        std::wstring const fanOut = CInvokeCommandActivity::m_name;
        SmartPtr<CSchemaNode> fanOutNode = Node(fanOut, fanOut);
        // In each pair the root's property comes first and the activity's second. The names are
        // mostly the same; the balance differs, so a test reads InvokeBalance from the outputs
        // although the activity calls it InvokeBalanceParameter.
        for (auto const& [from, to] : std::vector<std::pair<wchar_t const*, wchar_t const*>>{
                 {L"Message", L"Message"}, {L"Exception", L"Exception"}, {L"SessionId", L"SessionId"},
                 {L"ServicesList", L"ServicesList"}, {L"ServiceMessage", L"ServiceMessage"},
                 {L"InvokeBalance", L"InvokeBalanceParameter"}, {L"CommandId", L"CommandId"}})
            Linked(fanOutNode, L"Root", from, to);
        AddSchema(L"fanout", Node(L"CommandRoot", L"Root", {fanOutNode}));

        std::wstring const complete = CInvokeCommandCompleteActivity::m_name;
        SmartPtr<CSchemaNode> completeNode = Node(complete, complete);
        // Message changes its meaning across this link. The root's Message is the request and goes
        // to the activity's InMessage, while the activity's own Message is the answer and comes
        // out as the root's Response. In the same way the activity's SessionActionInfo is read as
        // Journal.
        for (auto const& [from, to] : std::vector<std::pair<wchar_t const*, wchar_t const*>>{
                 {L"Message", L"InMessage"}, {L"Exception", L"Exception"}, {L"Results", L"Results"},
                 {L"Action", L"Action"}, {L"CommandId", L"CommandId"}, {L"Response", L"Message"},
                 {L"TempFiles", L"TempFiles"}, {L"Journal", L"SessionActionInfo"}, {L"ServicesList", L"ServicesList"}})
            Linked(completeNode, L"Root", from, to);
        AddSchema(L"complete", Node(L"CommandRoot", L"Root", {completeNode}));

        // Here the activity under test is the root itself, and the child shows what it was left
        // with by the time it ran.
        SmartPtr<CSchemaNode> seen = Node(L"Seen", L"Seen");
        Linked(seen, L"Root", L"BalancingParameter", L"BalancingParameter");
        Linked(seen, L"Root", L"Exception", L"Exception");
        AddSchema(L"servercommand", Node(CServerCommandRootActivity::m_name, L"Root", {seen}));
        activities->Add(CGetDbStateActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CGetDbStateActivity>));
        // The child adds a line to the probe's log on each run, which is how the test knows that
        // the children ran after a failure too.
        AddSchema(L"dbstate", Node(CGetDbStateActivity::m_name, L"Root", {Node(L"Record", L"child")}));
    }
    // The runtime's service refers to the manager, so the runtime is shut down first and the
    // manager is disposed after it.
    void TearDown() override
    {
        MeridotRuntime::TearDown();
        m_manager->Dispose();
    }

    // Takes ownership of a newly made object before anything can throw, puts it into the model and
    // returns a typed pointer to that same object. This lets the callers insert first and set the
    // host name, user or state afterwards.
    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    // The parent server P ("parent.alpha.test") with the Windows agents 1
    // and 2 and the Linux agent 3; agent 4 has no parent in the model; the
    // console's session of user "ALPHA\\admin".
    void BuildModel()
    {
        Rix::CObjectKey const parent = Rix::MakeObjectKey(L"Server", L"Vantorel", kParent);
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, parent))->SetHostName(L"parent.alpha.test");
        // The three agents hang under the parent server's key, which is what leads a firewall join
        // to the host "parent.alpha.test". The flag marks agent 3 as the Linux one.
        for (auto const& [rid, isLinux] : std::vector<std::pair<std::wstring, bool>>{{L"1", false}, {L"2", false}, {L"3", true}})
            Insert(new VelixServer::CZemService(parent, CommandAgent(rid), isLinux))
                ->SetHostName(L"pc" + rid + L".alpha.test");
        // With the null key as its parent this agent can be found in the model but leads to no
        // server, so a join has to pass an empty host for it.
        Insert(new VelixServer::CZemService(Rix::g_NullKey, CommandAgent(L"4"), false))->SetHostName(L"pc4.alpha.test");
        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"{CONSOLE}");
        SmartPtr<VelixServer::CSession> const session = Insert(
            new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", kCommandConsoleSession)));
        // The same user that Arrive puts into the headers of a console's request, so the journal's
        // user reads the same whether it is taken from the session or from the message.
        session->SetUserName(L"ALPHA\\admin");
        session->SetUserSid(CommandSid(L"500"));
    }

    // The request as it arrives from the console, its attachments as files.
    SmartPtr<messaging::IMessage> Arrive(Request request, std::vector<SentAttachment> const& attachments = {},
                                         std::wstring const& userSid = L"")
    {
        SmartPtr<messaging::IMessage> const composed = Compose(request);
        // The user headers are set for a console's request and left out for an agent's reply,
        // which passes no SID.
        if (!userSid.empty()) {
            composed->GetHeaders()->GetWellKnownHeaders().SetUserSid(userSid);
            composed->GetHeaders()->GetWellKnownHeaders().SetUserName(L"ALPHA\\admin");
        }
        for (auto const& a : attachments) {
            // The counter runs on for the whole test, giving a0, a1 and so on, so a later message
            // never overwrites a file that an earlier one may still be reading.
            std::string const name = "a" + std::to_string(m_files++);
            // The stream is a temporary and is closed at the end of this statement, so the content
            // is complete on disk before the read stream below opens the file.
            std::ofstream(m_root.Path() + "/c/out/" + name, std::ios::binary) << a.content;
            composed->GetAttachments().Add(a.name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                                                       L"C:\\out\\" + std::wstring(name.begin(), name.end()))));
        }
        return Receive(composed, L"C:\\in\\");
    }

    // A request from the console of the model. Its host name and id come back as the third and
    // fourth parameters of the command's journal record, and the SID given to Arrive comes back as
    // the second.
    SmartPtr<messaging::IMessage> FromConsole(std::wstring const& body,
                                              std::vector<SentAttachment> const& attachments = {})
    {
        Request request;
        request.action = L"InvokeCommand";
        request.sessionId = kCommandConsoleSession;
        request.fromClass = L"Console";
        request.fromType = L"TamselAdministration";
        request.fromName = L"console.alpha.test";
        request.fromId = L"{CONSOLE}";
        request.body = body;
        return Arrive(request, attachments, CommandSid(L"500"));
    }

    // A reply from the agent with this id, sent without a user or a session. The sender's class
    // and type stay at the defaults of Request.
    SmartPtr<messaging::IMessage> FromAgent(std::wstring const& rid, std::wstring const& body,
                                            std::vector<SentAttachment> const& attachments = {})
    {
        Request request;
        request.action = L"InvokeCommand.Response";
        request.fromName = L"pc" + rid + L".alpha.test";
        request.fromId = CommandSid(rid);
        request.body = body;
        return Arrive(request, attachments);
    }

    // A bad request has to pass the check here as well: the activity puts its failure into the
    // Exception property and lets the instance end normally, so a terminated instance always means
    // something unexpected.
    drumlet_test::Ending FanOut(SmartPtr<messaging::IMessage> const& request)
    {
        drumlet_test::Ending const end =
            RunToEnd(L"fanout",
                     {{L"Message", _value_t(request)}, {L"SessionId", _value_t(std::wstring(kCommandConsoleSession))}});
        EXPECT_FALSE(end.terminated) << end.description;
        return end;
    }

    // Runs the second half of a command without sending anything: the records stand for what the
    // agents returned, and their order becomes the order of the answers. An exception stands for a
    // failure of an earlier step.
    drumlet_test::Ending Complete(std::wstring const& command, SmartPtr<messaging::IMessage> const& request,
                                  std::vector<SmartPtr<OperationContext>> const& records,
                                  _value_t exception = _value_t())
    {
        ObjectList results;
        for (auto const& r : records)
            results.push_back(SmartPtr<SmartPtrObj>(r));
        TPropertyMap properties = {{L"Message", _value_t(request)},
                                   {L"Results", _value_t(results)},
                                   {L"Action", _value_t(std::wstring(L"InvokeCommand"))},
                                   {L"CommandId", _value_t(command)}};
        // The property is left unset when there is no failure, rather than being given an empty
        // value.
        if (exception.has_value())
            properties[L"Exception"] = exception;
        drumlet_test::Ending const end = RunToEnd(L"complete", properties);
        EXPECT_FALSE(end.terminated) << end.description;
        return end;
    }

    // A result that came to its end. With a null reply it is completed but holds neither a reply
    // nor an exception, which is the case that gets a line in the journal and no Agent element in
    // the response.
    static SmartPtr<OperationContext> Replied(std::wstring const& rid, SmartPtr<messaging::IMessage> const& reply)
    {
        SmartPtr<OperationContext> const record(new OperationContext(CommandAgent(rid)));
        if (reply)
            record->SetReply(reply);
        record->SetCompleted();
        return record;
    }
    // A result where the exchange itself failed. The exception sits in the record, unlike an
    // agent's refusal, which arrives as a reply that carries an exception.
    static SmartPtr<OperationContext> Failed(std::wstring const& rid, EGeneric const& e)
    {
        SmartPtr<OperationContext> const record(new OperationContext(CommandAgent(rid)));
        record->SetException(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e)));
        record->SetCompleted();
        return record;
    }

    // Counts the lines that contain the text, one per line however often it occurs in it. The
    // recorder is not emptied between the runs of a test, so the count covers everything since
    // SetUp and a loop has to allow for its earlier cases.
    std::size_t TraceCount(std::wstring const& text)
    {
        std::size_t count = 0;
        for (auto const& [category, line] : m_trace->Lines())
            count += line.find(text) != std::wstring::npos ? 1 : 0;
        return count;
    }

    // Declared before the other members, so it is built before them and destroyed after them; the
    // firewall service among them is given a folder under this root.
    platform::ScopedMachineRoot m_root;
    int m_files = 0;
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CTraceLines> m_trace{new CTraceLines};
    SmartPtr<CCommandServerInfo> m_info{new CCommandServerInfo};
    SmartPtr<CActionJournal> m_journal{new CActionJournal};
    SmartPtr<CPassports> m_passports{new CPassports};
    SmartPtr<Tiberan::CPenlarkService> m_penlark{
        new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\penlark")};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

// Throws through the real guard and catches the result, so the exception carries the operation and
// description fields just as one from the product does. The last return is there for the compiler
// and is not reached while the guard throws.
EGeneric InvalidOperation(wchar_t const* operation, wchar_t const* description)
{
    try {
        qe::Guard::ThrowInvalidOperationException(operation, description, QE_THROW_PLACE("test"));
    } catch (EGeneric const& e) {
        return e;
    }
    return EGeneric();
}

std::wstring const kLinuxDropped =
    L"[VelixServer::CInvokeCommandActivity::SetServicesList]  Service %s removed from the list to transfer the command, "
    L"because of linux does not support this command type";

// The trace line for one agent: the two characters of %s give way to its SID. If the placeholder
// were taken out of the text, find would return npos and replace would throw.
std::wstring Dropped(std::wstring const& rid)
{
    std::wstring line = kLinuxDropped;
    return line.replace(line.find(L"%s"), 2, CommandSid(rid));
}

} // namespace

TEST_F(Commands, TargetsFollowTheCommandLinuxAgentsGetOnlyTheirCommandsAndUnknownAgentsFailOnlyWhereLooked)
{
    // Restart, InvokeComponentCommand and Lock reach Linux agents, and the listed agents are
    // passed on unchecked. Another command looks each agent up in the model: ApplyProperties for
    // 1, 3, 2 drops 3 and keeps 1, 2 in their order, and an agent that is not found fails the
    // whole command.
    struct Case {
        wchar_t const* command;
        std::vector<std::wstring> agents;
        std::vector<std::wstring> targets; // empty with a failure
        std::vector<std::wstring> dropped;
        bool fails = false;
    } const cases[] = {
        {L"Restart", {L"1", L"3"}, {L"1", L"3"}, {}},
        {L"InvokeComponentCommand", {L"3"}, {L"3"}, {}},
        {L"ApplyProperties", {L"1", L"3", L"2"}, {L"1", L"2"}, {L"3"}},
        // Not "Lock": the names are compared exactly.
        {L"lock", {L"3", L"1"}, {L"1"}, {L"3"}},
        {L"NoSuchCommand", {L"3"}, {}, {L"3"}},
        // The Linux commands do not ask the model, so an unknown agent stays.
        {L"Lock", {L"9", L"1", L"1"}, {L"9", L"1", L"1"}, {}},
        {L"ApplyProperties", {L"1", L"9"}, {}, {}, true},
    };
    for (Case const& c : cases) {
        // Taken before the run, because the lines of the earlier cases are still in the recorder.
        std::size_t const before = TraceCount(L"removed from the list");
        drumlet_test::Ending const end = FanOut(FromConsole(InvokeBody(c.command, c.agents)));
        SCOPED_TRACE(as_string(c.command, 0));
        auto const held = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        EXPECT_EQ(c.fails, static_cast<bool>(held)) << (held ? held->GetException().what() : "");
        // The command's name and the balance must be set after a failure too, so they are checked
        // before the cases part.
        EXPECT_EQ(std::wstring(c.command), end.outputs.at(L"CommandId").as_wstring());
        EXPECT_EQ(7u, end.outputs.at(L"InvokeBalance").as_ulong());
        if (c.fails) {
            EXPECT_TRUE(held->IsInvalidOperationException());
            EXPECT_NE(std::string::npos, std::string(held->GetException().what()).find("No Object found"))
                << held->GetException().what();
            EXPECT_FALSE(ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage"));
            // One line for the whole test, since a single case fails and it is the last. Another
            // failing case in the table would raise this count.
            EXPECT_EQ(1u, TraceCount(L"[VelixServer::CInvokeCommandActivity::Execute] "));
            continue;
        }
        // An empty list is not a failure: NoSuchCommand for agent 3 leaves no target, yet the
        // message for the agents is still made.
        EXPECT_EQ(c.targets, TargetsOf(end.outputs));
        EXPECT_TRUE(ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage"));
        EXPECT_EQ(before + c.dropped.size(), TraceCount(L"removed from the list"));
        // At least one, not exactly one: agent 3 is dropped in three of the cases, so its line
        // adds up over the loop. The exact number for this case is checked by the count above.
        for (auto const& rid : c.dropped)
            EXPECT_LE(1u, TraceCount(Dropped(rid))) << as_string(rid, 0);
    }
}

// The cases follow the order in which a request can fall short: the XML, the Invoke element, its
// command, the agents, and then the server part. The last case has a server part but does not
// switch it on, so it must go through.
TEST_F(Commands, ABadRequestIsHeldInExceptionWithItsTextAndNoMessageIsMade)
{
    std::wstring const nodes = L"<ServerProcess type=\"Firewall\"><Firewall><Nodes/></Firewall></ServerProcess>";
    struct Case {
        char const* name;
        std::wstring body;
        unsigned text; // 0: no failure
    } const cases[] = {
        {"not XML", L"<InvokeCommand><Invoke", VelixServer::msg::RequestBodyNotValid},
        {"no Invoke", L"<InvokeCommand/>", VelixServer::msg::RequestBodyNotValid},
        {"no command", L"<InvokeCommand><Invoke>" + CommandAgents({L"1"}) + L"</Invoke></InvokeCommand>",
         VelixServer::msg::RequestBodyNotValid},
        {"no agents", L"<InvokeCommand><Invoke command=\"Lock\"><Agents/></Invoke></InvokeCommand>",
         VelixServer::msg::AgentsMissing},
        {"server part named but missing", InvokeBody(L"Lock", {L"1"}, L"", L" serverProcess=\"true\""),
         VelixServer::msg::ServerProcessMissing},
        {"server part of no known type",
         InvokeBody(L"Lock", {L"1"}, L"<ServerProcess type=\"Mail\"/>", L" serverProcess=\"true\""),
         VelixServer::msg::ServerProcessTypeUnknown},
        // Only the exact text switches the server part on.
        {"TRUE is not true", InvokeBody(L"Lock", {L"1"}, nodes, L" serverProcess=\"TRUE\""), 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        drumlet_test::Ending const end = FanOut(FromConsole(c.body));
        auto const held = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        // The balance is there even for a body that is not XML, so it cannot depend on the request
        // having been read.
        EXPECT_EQ(7u, end.outputs.at(L"InvokeBalance").as_ulong());
        if (c.text == 0) {
            EXPECT_FALSE(held);
            EXPECT_TRUE(ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage"));
            continue;
        }
        ASSERT_TRUE(held);
        EXPECT_TRUE(held->IsInvalidOperationException());
        // The message text is held in the exception's InvalidOperationName, not in its
        // Description, which is the field the agents' failures are compared by elsewhere.
        EXPECT_EQ(LoadText(c.text), Named(held->GetException(), "InvalidOperationName"));
        EXPECT_FALSE(ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage"));
    }
}

TEST_F(Commands, TheAgentsMessageLacksOnlyTheAgentListAndCarriesTheNamedAttachmentsAndTheUser)
{
    // One Reference at each depth below Invoke: "top" at one, "cfg" at two and "deep" at three.
    // Each has an attachment of its own, so the attachments that arrive show which depth is
    // searched.
    std::wstring const inner =
        L"<Policies><Reference>cfg</Reference><Deep><Reference>deep</Reference></Deep></Policies>"
        L"<Reference>top</Reference><Options timeout=\"5\">keep</Options>";
    SmartPtr<messaging::IMessage> const request =
        FromConsole(InvokeBody(L"Policies", {L"1", L"2"}, inner),
                    {{L"cfg", "<ZemConfiguration/>"}, {L"deep", "deep bytes"}, {L"top", "top bytes"}});
    drumlet_test::Ending const end = FanOut(request);
    ASSERT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    auto const message = ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage");
    ASSERT_TRUE(message);
    auto const& headers = message->GetHeaders()->GetWellKnownHeaders();
    EXPECT_EQ(L"InvokeCommand", headers.GetAction());
    EXPECT_EQ(CommandSid(L"500"), headers.GetUserSid());
    EXPECT_EQ(L"ALPHA\\admin", headers.GetUserName());

    // The body is parsed rather than compared as text, so the checks do not hang on spacing or on
    // the order of attributes.
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(message->GetBody()));
    EXPECT_FALSE(body.exist_node(L"//Agents"));
    EXPECT_FALSE(body.exist_node(L"//Agent"));
    EXPECT_EQ(L"Policies", body.get_checked_node(L"/InvokeCommand/Invoke/@command").get_text().wstr());
    EXPECT_EQ(L"5", body.get_checked_node(L"/InvokeCommand/Invoke/Options/@timeout").get_text().wstr());
    EXPECT_EQ(L"deep", body.get_checked_node(L"/InvokeCommand/Invoke/Policies/Deep/Reference").get_text().wstr());
    // The request itself is left as it came.
    EXPECT_NE(std::wstring::npos, request->GetBody().find(L"<Agents>"));

    // Only "cfg" is a Reference two levels below Invoke.
    std::vector<std::wstring> names;
    // Listing the attachments by index shows that nothing besides the named one was carried over,
    // which a lookup by name would not.
    for (std::uint64_t i = 0; i < message->GetAttachments().GetCount(); ++i)
        names.push_back(message->GetAttachments().GetAt(i).GetName());
    EXPECT_EQ(std::vector<std::wstring>{L"cfg"}, names);
    EXPECT_EQ("<ZemConfiguration/>", ReadAll(message->GetAttachments().GetAttachment(L"cfg")));
}

// Agent 1 has a parent, agent 4 has none and agent 3 runs Linux, so one ApplyProperties covers a
// join with a host, a join with an empty host and an agent that is left out.
TEST_F(Commands, AFirewallJoinAddsEveryTargetWithItsParentsHostAndTheCommandStillGoesOut)
{
    std::wstring const join = L"<ServerProcess type=\"Firewall\"><JoinRealm/></ServerProcess>";
    drumlet_test::Ending const end =
        FanOut(FromConsole(InvokeBody(L"ApplyProperties", {L"1", L"4", L"3"}, join, L" serverProcess=\"true\"")));
    ASSERT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    EXPECT_TRUE(ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage"));
    // The Linux agent is no target, so it is not joined either.
    std::vector<std::pair<std::wstring, std::wstring>> added;
    // The journal of the firewall service may hold other operations as well, so the joins are
    // picked out by name and keep their order.
    for (auto const& call : m_penlark->ReadJournal())
        if (call.m_operation == L"AddComputer")
            added.emplace_back(call.m_sid, call.m_host);
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{{CommandSid(L"1"), L"parent.alpha.test"},
                                                                  {CommandSid(L"4"), L""}}),
              added);

    // The product's configuration goes to it once, as the Nodes element's
    // markup, before the joins; the command still goes out.
    std::wstring const nodes =
        L"<ServerProcess type=\"Firewall\"><Firewall><Nodes><Rule id=\"r1\"/></Nodes></Firewall><JoinRealm/></ServerProcess>";
    // The service's journal goes on from the first command, so its length marks where the entries
    // of the second one begin.
    std::size_t const before = m_penlark->ReadJournal().size();
    drumlet_test::Ending const configured =
        FanOut(FromConsole(InvokeBody(L"Lock", {L"2"}, nodes, L" serverProcess=\"true\"")));
    ASSERT_FALSE(ObjectOf<qe::CExceptionHolder>(configured.outputs, L"Exception"));
    EXPECT_TRUE(ObjectOf<messaging::IMessage>(configured.outputs, L"ServiceMessage"));
    std::vector<std::wstring> operations;
    auto const journal = m_penlark->ReadJournal();
    for (std::size_t i = before; i < journal.size(); ++i)
        operations.push_back(journal[i].m_operation);
    EXPECT_EQ((std::vector<std::wstring>{L"UpdateConfiguration", L"AddComputer"}), operations);
    // The stored text starts at the Nodes element itself, without the Firewall element around it.
    EXPECT_EQ(L"<Nodes><Rule id=\"r1\"/></Nodes>", m_penlark->ReadConfiguration());
}

// Both runs have the server part switched on with the same type, so GetSES is the one thing that
// decides whether a record is written.
TEST_F(Commands, APassportRequestJournalsEveryTargetOnlyWithGetSes)
{
    std::wstring const component = L"<InvokeComponentCommand><Reference>cmd</Reference></InvokeComponentCommand>";
    std::wstring const withSes = L"<ServerProcess type=\"SoftwarePassport\"><GetSES/></ServerProcess>";
    std::wstring const withoutSes = L"<ServerProcess type=\"SoftwarePassport\"/>";
    FanOut(FromConsole(
        InvokeBody(L"InvokeComponentCommand", {L"1", L"3"}, component + withoutSes, L" serverProcess=\"true\""),
        {{L"cmd", "<x/>"}}));
    EXPECT_TRUE(m_journal->Written().empty());

    drumlet_test::Ending const end = FanOut(FromConsole(
        InvokeBody(L"InvokeComponentCommand", {L"1", L"3"}, component + withSes, L" serverProcess=\"true\""),
        {{L"cmd", "<x/>"}}));
    ASSERT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    EXPECT_TRUE(ObjectOf<messaging::IMessage>(end.outputs, L"ServiceMessage"));
    auto const written = m_journal->Written();
    // One record covers the whole command; the two targets are listed inside its third parameter.
    ASSERT_EQ(1u, written.size());
    EXPECT_EQ(kCommandConsoleSession, written[0].first);
    ITrackingService::CSessionActionInfo const& record = written[0].second;
    EXPECT_EQ(613u, record.eventCode);
    EXPECT_EQ(613u, record.messageTemplate);
    EXPECT_EQ(0u, record.result);
    // Copied into a vector so that the parameters can be read by position.
    std::vector<std::wstring> const parameters(record.parameters.begin(), record.parameters.end());
    ASSERT_EQ(3u, parameters.size());
    EXPECT_EQ(L"ALPHA\\admin", parameters[0]);
    EXPECT_EQ(CommandSid(L"500"), parameters[1]);
    // Each target is written as host and SID in brackets, with a comma between them in target
    // order. Agent 3 is among them because InvokeComponentCommand is one of the commands a Linux
    // agent receives.
    EXPECT_EQ(L"pc1.alpha.test (" + CommandSid(L"1") + L"), pc3.alpha.test (" + CommandSid(L"3") + L")", parameters[2]);
}

// The four results cover the four ways an agent can end: a proper reply, a refusal, a failed
// exchange, and nothing at all. The response has room for three of them, while the journal has a
// line for each.
TEST_F(Commands, TheResponseListsEachAgentsAnswerInResultOrderAndTheJournalItsLine)
{
    SmartPtr<messaging::IMessage> const request = FromConsole(InvokeBody(L"Lock", {L"1", L"2", L"3", L"4"}));
    SmartPtr<messaging::IMessage> const ok =
        FromAgent(L"1", L"<Lock rebootRequired=\"true\"><SecuritySubsystem state=\"on\"/></Lock>");
    // A refusal is an ordinary reply whose content is an exception, so the record of agent 2 has a
    // reply and no exception of its own. The response still has to give it the code "Error".
    SmartPtr<messaging::IMessage> const refusal =
        messaging::CreateExceptionMessage(0, InvalidOperation(L"Lock", L"the agent is busy"));
    drumlet_test::Ending const end =
        Complete(L"Lock", request,
                 {Replied(L"1", ok), Replied(L"2", refusal), Failed(L"3", InvalidOperation(L"Send", L"no session")),
                  Replied(L"4", nullptr)});
    ASSERT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    auto const response = ObjectOf<messaging::IMessage>(end.outputs, L"Response");
    ASSERT_TRUE(response);
    EXPECT_EQ(L"InvokeCommand.Response", response->GetHeaders()->GetWellKnownHeaders().GetAction());

    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(response->GetBody())) << as_string(response->GetBody(), 0);
    xml::pnodelist agents = body >> xml::nodelist(L"/InvokeCommand.Response/ResponseAgents/Agent");
    // The result without a reply or an exception adds nothing.
    ASSERT_EQ(3, agents.length()) << as_string(response->GetBody(), 0);
    std::vector<std::pair<std::wstring, std::wstring>> seen;
    // The codes are collected in document order, so the comparison also proves that the answers
    // follow the results and not, say, the outcome.
    for (xml::pnode agent = agents.nextnode(); agent.valid(); agent = agents.nextnode())
        seen.emplace_back(agent.get_checked_attribute(L"CSID").get_text().wstr().substr(kCommandDomain.size()),
                          agent.get_checked_attribute(L"responseCode").get_text().wstr());
    EXPECT_EQ((std::vector<std::pair<std::wstring, std::wstring>>{{L"1", L"OK"}, {L"2", L"Error"}, {L"3", L"Error"}}),
              seen);
    EXPECT_EQ(L"on",
              body.get_checked_node((L"//Agent[@CSID='" + CommandSid(L"1") + L"']//SecuritySubsystem/@state").c_str())
                  .get_text()
                  .wstr());
    EXPECT_NE(std::wstring::npos, response->GetBody().find(L"the agent is busy"));
    EXPECT_NE(std::wstring::npos, response->GetBody().find(L"no session"));

    auto const journal = JournalOf(end.outputs);
    // One record for the whole command, even though two agents failed: failures of single agents
    // do not change its event from 10 to 12.
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(10u, journal[0]->eventCode);
    EXPECT_EQ(810u, journal[0]->messageTemplate);
    std::vector<std::wstring> const parameters(journal[0]->parameters.begin(), journal[0]->parameters.end());
    ASSERT_EQ(6u, parameters.size());
    EXPECT_EQ(L"ALPHA\\admin", parameters[0]);
    EXPECT_EQ(CommandSid(L"500"), parameters[1]);
    EXPECT_EQ(L"console.alpha.test", parameters[2]);
    EXPECT_EQ(L"{CONSOLE}", parameters[3]);
    // A line per agent: a line break, four tabs, the host name from the model, a tab and the
    // result text, with a colon and the description after a failure. Agent 4 shows up here with
    // the text for no result although the response leaves it out.
    EXPECT_EQ(L"\n\t\t\t\tpc1.alpha.test\t" + LoadText(VelixServer::msg::CommandResultDone) +
                  L"\n\t\t\t\tpc2.alpha.test\t" + LoadText(VelixServer::msg::CommandResultFailed) +
                  L": the agent is busy\n\t\t\t\tpc3.alpha.test\t" + LoadText(VelixServer::msg::CommandResultFailed) +
                  L": no session\n\t\t\t\tpc4.alpha.test\t" + LoadText(VelixServer::msg::CommandResultNone),
              parameters[5]);
}

// Compare the test before: there an agent's failure is part of the answer, here the command as a
// whole fails. Any one of these cases leaves no Response, a held exception and one record with
// event 12, template 812 and result 1.
TEST_F(Commands, AnEarlierFailureOrAnUnreadableReplyEndsWithoutAResponseAndJournalsTheFailure)
{
    SmartPtr<messaging::IMessage> const request = FromConsole(InvokeBody(L"Lock", {L"1"}));
    EGeneric const earlier = InvalidOperation(L"earlier", L"the fan-out failed");
    struct Case {
        char const* name;
        SmartPtr<messaging::IMessage> reply;
        _value_t exception;
        // Left empty where the failure comes from reading the reply; then it is enough that some
        // exception is held.
        std::wstring description;
    } const cases[] = {
        {"an earlier failure", FromAgent(L"1", L"<Lock rebootRequired=\"false\"/>"),
         _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(earlier))), L"the fan-out failed"},
        {"a reply without rebootRequired", FromAgent(L"1", L"<Lock/>"), _value_t(), L""},
        {"a reply that is no XML", FromAgent(L"1", L"<Lock"), _value_t(), L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // In the first case the reply is a good one, so the exception handed in is the only thing
        // that can stop the response from being made.
        drumlet_test::Ending const end = Complete(L"Lock", request, {Replied(L"1", c.reply)}, c.exception);
        auto const held = ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception");
        ASSERT_TRUE(held);
        if (!c.description.empty()) {
            EXPECT_EQ(c.description, Named(held->GetException(), "Description"));
        }
        EXPECT_FALSE(ObjectOf<messaging::IMessage>(end.outputs, L"Response"));
        auto const journal = JournalOf(end.outputs);
        ASSERT_EQ(1u, journal.size());
        EXPECT_EQ(12u, journal[0]->eventCode);
        EXPECT_EQ(812u, journal[0]->messageTemplate);
        EXPECT_EQ(1u, journal[0]->result);
    }
}

// Unlike the answer to Lock, the agents' answers are not in the body: they are merged into a file,
// the file is attached to the response, and the body gives the attachment's name.
TEST_F(Commands, AComponentCommandAnswersWithTheMergedFileAsAnAttachment)
{
    std::wstring const component = L"<InvokeComponentCommand><Reference>cmd</Reference></InvokeComponentCommand>";
    SmartPtr<messaging::IMessage> const request =
        FromConsole(InvokeBody(L"InvokeComponentCommand", {L"1", L"2"}, component), {{L"cmd", "<x/>"}});
    // The element in the body names the attachment "out", and the component's answer is the
    // content of that attachment.
    SmartPtr<messaging::IMessage> const ok =
        FromAgent(L"1",
                  L"<InvokeCommand.Response rebootRequired=\"true\"><InvokeComponentCommand><Reference>out</Reference>"
                  L"</InvokeComponentCommand></InvokeCommand.Response>",
                  {{L"out", "<ComponentAnswer value=\"42\"/>"}});
    SmartPtr<messaging::IMessage> const refusal =
        messaging::CreateExceptionMessage(0, InvalidOperation(L"Scan", L"not now"));
    drumlet_test::Ending const end =
        Complete(L"InvokeComponentCommand", request, {Replied(L"1", ok), Replied(L"2", refusal)});
    ASSERT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    auto const response = ObjectOf<messaging::IMessage>(end.outputs, L"Response");
    ASSERT_TRUE(response);
    EXPECT_EQ(L"InvokeCommand.Response", response->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(response->GetBody()));
    // The name is made anew for each answer, so the test takes it from the body, checks its length
    // and that the attribute repeats it, and later uses it to find the attachment.
    std::wstring const name = body.get_checked_node(L"/InvokeCommand.Response/ResponseAgents").get_text().wstr();
    EXPECT_EQ(name, body.get_checked_node(L"/InvokeCommand.Response/ResponseAgents/@externalInfo").get_text().wstr());
    EXPECT_EQ(36u, name.size());

    auto const files = end.outputs.at(L"TempFiles");
    std::vector<std::wstring> const paths = static_cast<std::vector<std::wstring>>(files);
    ASSERT_EQ(1u, paths.size());
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // path begins with the temporary directory.
    EXPECT_EQ(0u, paths[0].rfind(L"C:\\tmp\\", 0)) << as_string(paths[0], 0);
    std::string const merged = ReadAll(response->GetAttachments().GetAttachment(name));
    xml::pdocument file;
    // The file holds UTF-8 bytes and the parser is given wide text, so it is converted first.
    ASSERT_TRUE(file.put_xml_text(as_wstring(merged, static_cast<int>(CP_UTF8)))) << merged;
    EXPECT_EQ(L"42", file.get_checked_node(L"//Agent[@responseCode='OK']//ComponentAnswer/@value").get_text().wstr());
    // The refusal of agent 2 is merged into the same file as the answer of agent 1, so one failed
    // agent does not cost the others their results.
    EXPECT_TRUE(file.exist_node(L"//Agent[@responseCode='Error']"));
    // The file outlives the activity: it is still there when the instance has ended, and its path
    // in TempFiles is what is left for removing it.
    EXPECT_TRUE(std::filesystem::exists(platform::HostPathFromWindows(paths[0])));
}

// The request asks for passports with GetSES, so the completing step looks for them in the
// replies, stores each through the passport service and lets the returned status decide that
// agent's code in the response.
TEST_F(Commands, ReturnedPassportsAreStoredAndAFailedStoreTurnsThatAgentIntoAnError)
{
    std::wstring const component = L"<InvokeComponentCommand><Reference>cmd</Reference></InvokeComponentCommand>";
    std::wstring const ses = L"<ServerProcess type=\"SoftwarePassport\"><GetSES/></ServerProcess>";
    SmartPtr<messaging::IMessage> const request =
        FromConsole(InvokeBody(L"InvokeComponentCommand", {L"1"}, component + ses, L" serverProcess=\"true\""),
                    {{L"cmd", "<x/>"}});
    // Month and day have no leading zero here, so reading the date must not depend on fixed
    // positions.
    std::string const passport = "<SoftwarePassport><UniqueId>pp-1</UniqueId>"
                                 "<DateGenerated>2024-3-5T14:07:09.000</DateGenerated></SoftwarePassport>";
    // 0 and 4 both count as stored. 1 has a text of its own, and 5 falls to the text for unknown
    // statuses with the number filled in.
    struct Case {
        std::int32_t status;
        bool stored;
        std::wstring failure; // the description of a failed store
    } const cases[] = {
        {0, true, L""},
        {4, true, L""},
        {1, false, LoadText(VelixServer::msg::PassportAgentNotRegistered)},
        {5, false, platform::FormatW(LoadText(VelixServer::msg::PassportStatusUnknown).c_str(), 5u)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.status);
        m_passports->status = c.status;
        // The store is shared by the whole loop, so what it kept from the last case is dropped
        // before the next run.
        m_passports->saved.clear();
        // The passport is reached in two steps: the body refers to "out", the OutParam.Aspect
        // inside that file reads "ses", and the attachment of that name holds the passport.
        SmartPtr<messaging::IMessage> const reply =
            FromAgent(L"1",
                      L"<InvokeCommand.Response><InvokeComponentCommand><Reference>out</Reference>"
                      L"</InvokeComponentCommand></InvokeCommand.Response>",
                      {{L"out", "<SecuritySubsystemInfo><Component><Command><OutParam.Aspect>ses</OutParam.Aspect>"
                                "</Command></Component></SecuritySubsystemInfo>"},
                       {L"ses", passport}});
        drumlet_test::Ending const end = Complete(L"InvokeComponentCommand", request, {Replied(L"1", reply)});
        // A store that fails does not fail the command: the exception stays empty and the response
        // is made in each of the four cases.
        ASSERT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
        ASSERT_EQ(1u, m_passports->saved.size());
        CPassports::Saved const& saved = m_passports->saved[0];
        EXPECT_EQ(CommandSid(L"1"), saved.csid);
        // Type and class are those of the agent's key in the model, and the id comes from the
        // UniqueId of the passport.
        EXPECT_EQ(L"Vantorel", saved.type);
        EXPECT_EQ(L"Service", saved.objectClass);
        EXPECT_EQ(L"pp-1", saved.id);
        EXPECT_EQ(passport, saved.content);
        EXPECT_EQ(_time_t::mktime(std::string("2024-3-5T14:07:09.000")), saved.generated);

        auto const response = ObjectOf<messaging::IMessage>(end.outputs, L"Response");
        ASSERT_TRUE(response);
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(response->GetBody())) << as_string(response->GetBody(), 0);
        auto const journal = JournalOf(end.outputs);
        // The command's entry, then the stored passports' or this failure's.
        ASSERT_EQ(2u, journal.size());
        // The command's own record keeps event 10 even when the store refused the passport; that
        // failure is told by the second record alone.
        EXPECT_EQ(10u, journal[0]->eventCode);
        std::vector<std::wstring> const parameters(journal[1]->parameters.begin(), journal[1]->parameters.end());
        ASSERT_EQ(4u, parameters.size());
        EXPECT_EQ(L"ALPHA\\admin", parameters[0]);
        EXPECT_EQ(CommandSid(L"500"), parameters[1]);
        EXPECT_NE(std::wstring::npos, parameters[2].find(L"pc1.alpha.test")) << as_string(parameters[2], 0);
        // With status 0 or 4 the second record is event 614 and names the passport beside the
        // host. Otherwise it is event 615 with result 1, and the failure's text stands both in its
        // fourth parameter and in the response.
        if (c.stored) {
            EXPECT_EQ(L"pp-1", body.get_checked_node(L"//Agent/@passportId").get_text().wstr());
            EXPECT_EQ(L"OK", body.get_checked_node(L"//Agent/@responseCode").get_text().wstr());
            EXPECT_EQ(614u, journal[1]->eventCode);
            EXPECT_EQ(0u, journal[1]->result);
            EXPECT_NE(std::wstring::npos, parameters[2].find(L"pp-1")) << as_string(parameters[2], 0);
        } else {
            EXPECT_EQ(L"Error", body.get_checked_node(L"//Agent/@responseCode").get_text().wstr());
            EXPECT_NE(std::wstring::npos, response->GetBody().find(c.failure)) << as_string(response->GetBody(), 0);
            EXPECT_EQ(615u, journal[1]->eventCode);
            EXPECT_EQ(1u, journal[1]->result);
            EXPECT_NE(std::wstring::npos, parameters[3].find(c.failure)) << as_string(parameters[3], 0);
        }
    }
}

TEST_F(Commands, TheServerCommandRootGivesItsChildTheCollectionBoundOrTheFailure)
{
    drumlet_test::Ending end = RunToEnd(L"servercommand");
    ASSERT_FALSE(end.terminated) << end.description;
    // 3 is the fake's collection balance; 7 here would mean that the root had asked for the invoke
    // balance.
    EXPECT_EQ(3u, end.outputs.at(L"BalancingParameter").as_ulong());
    // Without the server's information the child still runs and sees why.
    runtime->RemoveService(typeid(Halcyra::IServerInfoService));
    end = RunToEnd(L"servercommand");
    ASSERT_FALSE(end.terminated) << end.description;
    // The probe's log runs across both instances, so it shows the two outcomes in order: first a
    // bound and no exception, then an exception and no bound.
    EXPECT_EQ((std::vector<std::wstring>{L"3 ok", L"- failed"}), probe->LogCopy());
    EXPECT_EQ(1u, TraceCount(L"[VelixServer::CServerCommandRootActivity::Execute] "));
}

// Run twice, first without the own server in the model and then with it. The first run must hold
// the failure and make no message, and the child has to run both times.
TEST_F(Commands, TheDatabaseStateEventCarriesOnlyTheOwnServersStateParts)
{
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
    runtime->AddService(typeid(qe::INtSystemService),
                        SmartPtr<qe::IService>(new qe::CNtSystemService(
                            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    // Without the own server in the model the child still runs.
    drumlet_test::Ending end = RunToEnd(L"dbstate");
    ASSERT_FALSE(end.terminated) << end.description;
    EXPECT_TRUE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    EXPECT_FALSE(ObjectOf<messaging::IMessage>(end.outputs, L"OutMessage"));
    EXPECT_EQ(1u, TraceCount(L"[VelixServer::CGetDbStateActivity::Execute] "));

    // The key is asked from the product's own helper rather than written out, so that the object
    // inserted below is the one the activity will look up.
    Rix::CObjectKey const self =
        VelixServer::CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime));
    // The server is placed under the parent P and given a lost connection with a reason, which
    // have to come out as dbHealth "bad" and as the text of dbHealthReason.
    Insert(new VelixServer::CHalcyra(Rix::MakeObjectKey(L"Server", L"Vantorel", kParent), self))
        ->SetDbState(VelixServer::CHalcyra::DbState::ConnectionLost, L"the socket closed");
    end = RunToEnd(L"dbstate");
    ASSERT_FALSE(end.terminated) << end.description;
    EXPECT_FALSE(ObjectOf<qe::CExceptionHolder>(end.outputs, L"Exception"));
    // These two outputs tell which class and type of receiver the event is meant for.
    EXPECT_EQ(L"Console", end.outputs.at(L"TamselClass").as_wstring());
    EXPECT_EQ(L"TamselMonitoring", end.outputs.at(L"TamselType").as_wstring());
    auto const event = ObjectOf<messaging::IMessage>(end.outputs, L"OutMessage");
    ASSERT_TRUE(event);
    EXPECT_EQ(L"PutZemConfiguration", event->GetHeaders()->GetWellKnownHeaders().GetAction());
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(event->GetBody()));
    xml::pnodelist objects = body >> xml::nodelist(L"/PutZemConfiguration/ZemConfiguration/ZemObjects/ZemObject");
    // The model also holds the parent server, the agents and a session, so a single object shows
    // that the event is limited to the own server.
    ASSERT_EQ(1, objects.length()) << as_string(event->GetBody(), 0);
    xml::pnode const own = objects.item(0);
    std::vector<std::wstring> parts;
    xml::pnodelist children = own >> xml::nodelist(L"*");
    // Collects the names of the direct children, so a part nested deeper cannot be taken for one
    // of the object's own.
    for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
        parts.push_back(child.get_name().wstr());
    for (wchar_t const* absent : {L"Properties", L"Policies", L"ZemPolicies", L"TraceSettings", L"TempDirectory"})
        EXPECT_EQ(parts.end(), std::find(parts.begin(), parts.end(), absent)) << as_string(absent, 0);
    for (wchar_t const* present : {L"State", L"Version"})
        EXPECT_NE(parts.end(), std::find(parts.begin(), parts.end(), present)) << as_string(present, 0);
    EXPECT_EQ(L"bad", own.get_checked_node(L"State/@dbHealth").get_text().wstr());
    EXPECT_EQ(L"the socket closed", own.get_checked_node(L"State/@dbHealthReason").get_text().wstr());
    // The children ran both times.
    EXPECT_EQ(2u, probe->LogCopy().size());
}
