// The journal entries of a configuration change on the real runtime: the
// request arrives as a real envelope with its configuration document written
// to a file, the objects it names are in a real object model, and the entry
// goes through the journal-entry activity and the real session journal into
// a private PostgreSQL database, from which it is read back.

#include <string>
#include <vector>

#include "event_log_fixture.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/write_session_action_activity.h"
#include "qe/guard.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "server_info_fake.h"

namespace {

using namespace meridot_test;
using VelixServer::CApplyZemConfigurationCompleteActivity;
using VelixServer::CApplyZemConfigurationErrorActivity;
using VelixServer::ITrackingService;

std::wstring const kJournalDomain = L"S-1-5-21-70-71-72-";
std::wstring const kJournalSession = L"c0c0c0c0-1111-4111-8111-000000000001";
// Open in the journal, unknown to the object model.
std::wstring const kStranger = L"c0c0c0c0-2222-4222-8222-000000000002";
std::wstring const kConsoleSid = kJournalDomain + L"2001";

std::wstring const kComplete = CApplyZemConfigurationCompleteActivity::m_name;
std::wstring const kError = CApplyZemConfigurationErrorActivity::m_name;

std::wstring AgentChange(std::wstring const& rid, std::wstring const& action, std::wstring const& inner = L"")
{
    return L"<ZemObject action=\"" + action + L"\" class=\"Service\" type=\"Vantorel\" CSID=\"" + kJournalDomain + rid +
           L"\" hostName=\"pc" + rid + L".alpha.test\">" + inner + L"</ZemObject>";
}
std::wstring ConfigurationDocument(std::wstring const& inner)
{
    return L"<ZemConfiguration>" + inner + L"</ZemConfiguration>";
}

// Adds 1101 and 1199 (not in the model), updates 1102 and 1104 with their
// properties, and carries a firewall configuration.
std::wstring const kChanges = ConfigurationDocument(
    L"<ZemObjects>" + AgentChange(L"1101", L"Add") + AgentChange(L"1199", L"Add") +
    AgentChange(L"1102", L"Update", L"<Properties><LogSchedule/><TransportSettings/></Properties>") +
    AgentChange(L"1104", L"Update", L"<Properties><LogSchedule/></Properties>") +
    L"</ZemObjects><Penlark><Configuration><Nodes/></Configuration></Penlark>");
std::wstring const kChangedProperties = L"Changed properties of the updated objects:\n\n"
                                        L"\t- Event-log collection schedule: pc1102.alpha.test, pc1104.alpha.test\n\n"
                                        L"\t- Transport settings: pc1102.alpha.test\n\n";
std::wstring const kNothing = ConfigurationDocument(L"<ZemObjects/>");
std::wstring const kOnlyCorrupted =
    ConfigurationDocument(L"<ZemObjects/><CorruptedZemObjects><ZemObject action=\"Remove\">"
                          L"<Class>Server</Class><SID>S-1-5-21-1</SID>"
                          L"<SecurityDomainId>7</SecurityDomainId></ZemObject>"
                          L"</CorruptedZemObjects>");
std::wstring const kOnlyFirewallRemovals = ConfigurationDocument(L"<ZemObjects/><Penlark><Remove/></Penlark>");
// What a refused console wanted: one agent added, one removed.
std::wstring const kAddAndRemove = ConfigurationDocument(L"<ZemObjects>" + AgentChange(L"1101", L"Add") +
                                                         AgentChange(L"1103", L"Remove") + L"</ZemObjects>");

EGeneric RefusedChange()
{
    try {
        qe::Guard::ThrowInvalidOperationException(L"Apply", L"the directory store refused the change");
    } catch (EGeneric const& e) {
        return e;
    }
    return EGeneric();
}

std::string RefusalText() { return Narrow(velix::messaging::GetMessageExceptionDescription(RefusedChange())); }

// Parameters as the read-back shows them: line breaks and tabs spelt out.
std::string Flat(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c == L'\n' ? std::string("\\n") : c == L'\t' ? std::string("\\t") : std::string(1, static_cast<char>(c));
    return out;
}

std::string EntryLine(char const* codes, std::vector<std::wstring> const& parameters, bool failed = false)
{
    std::string line = codes;
    std::string joined;
    for (std::wstring const& p : parameters)
        joined += (joined.empty() ? "" : ";") + Flat(p);
    line += "|" + joined;
    if (failed)
        line += ";" + RefusalText();
    return line;
}

// Who sent the request: parameters 1 to 4 of every entry.
std::vector<std::wstring> Requester(std::vector<std::wstring> rest, bool knownSession = true)
{
    std::vector<std::wstring> all = {knownSession ? L"operator" : L"-", knownSession ? kConsoleSid : L"-",
                                     L"console1.alpha.test", kJournalDomain + L"3001"};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

class ApplyConfigurationJournal : public EventLogFixture {
protected:
    void SetUp() override
    {
        EventLogFixture::SetUp();
        m_server->SetSelfSessionId(L"0a0a0a0a-1111-4111-8111-00000000000a");
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_journal = SmartPtr<ITrackingService>(new VelixServer::CTrackingService(m_dbLocator));
        runtime->AddService(typeid(ITrackingService), SmartPtr<qe::IService>(m_journal));
        for (std::wstring const& session : {kJournalSession, kStranger})
            m_journal->OpenSession({session},
                                   {L"Console", L"TamselConfiguration", kConsoleSid, kJournalDomain + L"3001",
                                    L"operator", L"console1.alpha.test"},
                                   {_time_t(1700000000LL)}, true);

        SmartPtr<VelixServer::CSession> const session = Insert(
            new VelixServer::CSession(Rix::g_NullKey, Rix::MakeObjectKey(L"Session", L"Logic", kJournalSession)));
        session->SetUserName(L"operator");
        session->SetUserSid(kConsoleSid);
        for (wchar_t const* rid : {L"1101", L"1102", L"1103", L"1104"}) {
            Rix::CObjectKey const key = Rix::MakeObjectKey(L"Service", L"Vantorel", kJournalDomain + rid);
            Insert(new VelixServer::CZemService(Rix::g_NullKey, key, false))->SetHostName(L"pc" + std::wstring(rid) +
                                                                                          L".alpha.test");
        }

        auto const activities = runtime->GetActivityFactoryLocatorService();
        activities->Add(kComplete,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CApplyZemConfigurationCompleteActivity>));
        activities->Add(kError, SmartPtr<IActivityFactory>(new CActivityFactory<CApplyZemConfigurationErrorActivity>));
        activities->Add(VelixServer::CWriteSessionActionActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CWriteSessionActionActivity>));
    }

    struct Change {
        std::wstring activity;
        std::wstring body; // empty: the request as a console sends it
        std::wstring document; // the attachment's file content
        bool failed = false;   // "Exception" holds the apply's (or the privilege check's) error
        std::wstring removed = L"0", corrupted;
        std::wstring session = kJournalSession;
        bool withMessage = true;
    };

    // Runs the activity and the journal entry after it; the journal's
    // entries of the session, read back from the database.
    std::vector<std::string> Journal(Change const& r)
    {
        using drumlet_test::Linked;
        using drumlet_test::Node;
        using drumlet_test::With;
        SmartPtr<CSchemaNode> activity = Node(r.activity, r.activity);
        if (r.withMessage)
            Linked(activity, L"Root", L"Message", L"Message");
        if (r.failed)
            With(activity, L"Exception",
                 _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(RefusedChange()))));
        if (r.activity == kComplete) {
            With(activity, L"RemovedObjects", _value_t(r.removed));
            With(activity, L"CorruptedRemovedObjects", _value_t(r.corrupted));
        }
        SmartPtr<CSchemaNode> write = With(Node(VelixServer::CWriteSessionActionActivity::m_name, L"Write"),
                                           L"SessionId", _value_t(r.session));
        Linked(write, r.activity, L"SessionActionInfo", L"SessionActionInfo");
        std::wstring const schema = L"journal" + std::to_wstring(++m_schemas);
        AddSchema(schema, Node(L"RequestRoot", L"Root", {activity, write}));

        Request request;
        request.action = L"ApplyZemConfiguration";
        request.sessionId = r.session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"console1.alpha.test";
        request.fromId = kJournalDomain + L"3001";
        request.body =
            r.body.empty() ? L"<ApplyZemConfiguration><Reference>config</Reference></ApplyZemConfiguration>" : r.body;
        SmartPtr<messaging::IMessage> const arrived = Received(request, {{L"config", TextFile(Narrow(r.document))}});
        drumlet_test::Ending const ending = RunToEnd(schema, {{L"Message", _value_t(arrived)}});
        EXPECT_FALSE(ending.terminated) << Narrow(ending.description);

        std::string const rows = Sql(
            "select a.actioncode || '|' || a.templatecode || '|' || a.resultcode || '|' || "
            "array_to_string(array(select replace(replace(p::text, E'\\n', '\\n'), E'\\t', '\\t') "
            "from unnest(xpath('/ps/p/@v', a.actionparameters::xml)) with ordinality u(p, i) order by i), ';') "
            "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
            "where s.sessionguid = '" + Narrow(r.session) + "' order by a.sessionactionid");
        Sql("delete from dbo.sessionaction");
        std::vector<std::string> entries;
        for (std::size_t start = 0; start < rows.size();) {
            std::size_t const end = rows.find('\n', start);
            entries.push_back(rows.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? rows.size() : end + 1;
        }
        return entries;
    }

    std::size_t CollectionFailures(std::wstring const& activity)
    {
        std::wstring const line = L"[VelixServer::C" + activity +
                                  L"::Execute] An error occurred while data collect for write to server log";
        std::size_t count = 0;
        for (auto const& [category, text] : m_trace->Lines())
            count += text == line ? 1 : 0;
        return count;
    }

    SmartPtr<CServerInfoFake> m_server{new CServerInfoFake};
    SmartPtr<ITrackingService> m_journal;
    int m_schemas = 0;
};

TEST_F(ApplyConfigurationJournal, TheCompletionJournalsWhatTheDocumentChanged)
{
    std::wstring const unreadable = L"<ZemConfiguration><ZemObjects>";
    struct Case {
        char const* what;
        Change run;
        std::vector<std::string> entries;
        std::size_t traced;
    } const cases[] = {
        {"every kind of change",
         {kComplete, {}, kChanges, false, L"pc1103.alpha.test"},
         {EntryLine("7|807|0",
                    Requester({L"pc1101.alpha.test", L"pc1102.alpha.test, pc1104.alpha.test", L"pc1103.alpha.test",
                               L"Yes", L"No", kChangedProperties}))},
         0},
        {"a document that changes nothing and no corrupted removals", {kComplete, {}, kNothing}, {}, 0},
        {"a document that changes nothing still records its corrupted removals",
         {kComplete, {}, kNothing, false, L"0", L"{Server/S-1-5-21-9/3}"},
         {"602|602|0|{Server/S-1-5-21-9/3}"},
         0},
        {"only corrupted removals",
         {kComplete, {}, kOnlyCorrupted, false, L"0", L"{Server/S-1-5-21-1/7}"},
         {"602|602|0|{Server/S-1-5-21-1/7}"},
         0},
        {"only firewall removals",
         {kComplete, {}, kOnlyFirewallRemovals},
         {EntryLine("7|807|0", Requester({L"0", L"0", L"0", L"No", L"Yes", L"-"}))},
         0},
        {"the apply failed after reading the document",
         {kComplete, {}, kChanges, true, L"pc1103.alpha.test", L"{Server/S-1-5-21-1/7}"},
         {EntryLine("8|808|1",
                    Requester({L"pc1101.alpha.test", L"pc1102.alpha.test, pc1104.alpha.test", L"pc1103.alpha.test",
                               L"Yes", L"No", kChangedProperties}),
                    true),
          "602|602|0|{Server/S-1-5-21-1/7}"},
         0},
        // The console was answered with the failure; the journal says so too.
        {"the apply failed on a document that names nothing",
         {kComplete, {}, kNothing, true},
         {EntryLine("8|808|1", Requester({L"0", L"0", L"0", L"No", L"No", L"-"}), true)},
         0},
        // "-" is the apply's own value until it read the corrupted removals.
        {"the apply failed before it read the corrupted removals",
         {kComplete, {}, kChanges, true, L"-", L"-"},
         {EntryLine("8|808|1",
                    Requester({L"pc1101.alpha.test", L"pc1102.alpha.test, pc1104.alpha.test", L"-", L"Yes", L"No",
                               kChangedProperties}),
                    true)},
         0},
        {"an attached document that does not load",
         {kComplete, {}, unreadable},
         {EntryLine("7|807|0", Requester({L"-", L"-", L"-", L"-", L"-", L"-"}))},
         1},
        {"an attached document that does not load, after a failed apply",
         {kComplete, {}, unreadable, true, L"-", L"{Server/S-1-5-21-1/7}"},
         {EntryLine("8|808|1", Requester({L"-", L"-", L"-", L"-", L"-", L"-"}), true),
          "602|602|0|{Server/S-1-5-21-1/7}"},
         1},
        {"a session the model does not know",
         {kComplete, {}, kOnlyFirewallRemovals, false, L"0", L"", kStranger},
         {EntryLine("7|807|0", Requester({L"0", L"0", L"0", L"No", L"Yes", L"-"}, false))},
         0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const before = CollectionFailures(L"ApplyZemConfigurationCompleteActivity");
        EXPECT_EQ(c.entries, Journal(c.run));
        EXPECT_EQ(before + c.traced, CollectionFailures(L"ApplyZemConfigurationCompleteActivity"));
    }
}

TEST_F(ApplyConfigurationJournal, ARefusedRequestJournalsItsFailureWithWhatItAsked)
{
    struct Case {
        char const* what;
        Change run;
        std::vector<std::string> entries;
        std::size_t traced;
    } const cases[] = {
        // The objects of the attached document, the removed one still in the model.
        {"a well-formed request",
         {kError, {}, kAddAndRemove, true},
         {EntryLine("8|808|1", Requester({L"pc1101.alpha.test", L"0", L"pc1103.alpha.test", L"No", L"No", L"-"}),
                    true)},
         0},
        {"a body that is not XML",
         {kError, L"<ApplyZemConfiguration><Reference>", kAddAndRemove, true},
         {EntryLine("8|808|1", Requester({L"-", L"-", L"-", L"-", L"-", L"-"}), true)},
         1},
        {"an attached document that does not load",
         {kError, {}, L"not xml", true},
         {EntryLine("8|808|1", Requester({L"-", L"-", L"-", L"-", L"-", L"-"}), true)},
         1},
        {"a session the model does not know",
         {kError, {}, kAddAndRemove, true, L"0", L"", kStranger},
         {EntryLine("8|808|1", Requester({L"pc1101.alpha.test", L"0", L"pc1103.alpha.test", L"No", L"No", L"-"}, false),
                    true)},
         0},
        {"no request at all",
         {kError, {}, kAddAndRemove, true, L"0", L"", kJournalSession, false},
         {EntryLine("8|808|1", {L"-", L"-", L"-", L"-", L"-", L"-", L"-", L"-", L"-", L"-"}, true)},
         1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t const before = CollectionFailures(L"ApplyZemConfigurationErrorActivity");
        EXPECT_EQ(c.entries, Journal(c.run));
        EXPECT_EQ(before + c.traced, CollectionFailures(L"ApplyZemConfigurationErrorActivity"));
    }
}

} // namespace
