// A console's "GetRecoveryKeys" on the workflow test host, through the
// server's own schema (the query or, with a failure pending, its error step;
// the reply; the journal; the reply's files dropped), over a private
// slapd seeded with recovery keys: the keys of the agents below this server
// come back in the attached file, the journal is read back with psql and
// the temporary folder is empty afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <stdlib.h>

#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/conditions.h"
#include "meridot/file_deleting_activities.h"
#include "meridot/get_client_info_activity.h"
#include "meridot/recovery_key_query.h"
#include "meridot/response_activities.h"
#include "meridot/root_network_activity.h"
#include "meridot/write_session_action_activity.h"
#include "platform/host_path.h"
#include "qe/async_delete_file_service.h"
#include "qe/guid.h"
#include "qe/type_info.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "support/recording_schema.h"
#include "support/text_helpers.h"
#include "support/workflow_host.h"
#include "yarrick/endpoint_map.h"

namespace {

using halcyra_test::ClientReply;
using halcyra_test::ClientRequest;
using halcyra_test::CWorkflowHost;
using halcyra_test::HostOptions;
using halcyra_test::kDirectoryPort;
using halcyra_test::Narrow;
using halcyra_test::WideAscii;
using namespace VelixServer;

namespace fs = std::filesystem;

// The host name is not meant to resolve. SetUp ties it, together with kDirectoryPort, to the
// private slapd's own endpoint, so the service and SetEndpoint must be given the same pair.
constexpr wchar_t kRecoveryDirectoryHost[] = L"dirsrv.recovery-schema.test";
// Used twice in SetUp, for the seeded directory and for the DC= name given to the directory
// service. Both must carry the same value.
constexpr wchar_t kRecoverySecurityDomain[] = L"0f0f0f0f-7777-4777-8777-c5c5c5c5c5c5";

// Every test gets its own host, slapd and folder. SetUp points the server at a temporary
// directory, seeds the directory, starts slapd and then puts a directory service over it into the
// host's runtime. The tests open a session, send a request, wait for the task contexts to end, and
// only then read the journal and the temporary folder.
class RecoveryKeySchema : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Replaces the placeholder key the member starts with. ConsoleSession attaches its
        // sessions to this key, so it must be set before the first session is opened.
        m_console = m_host.AddConsole(L"TamselConfiguration", kConsoleId);
        SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        // The temporary directory is set by feeding the server a configuration document, the same
        // way TheKeysFileLiesInTheTemporaryDirectory changes it later on a running host.
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>C:\\rktmp\\</TempDirectory>"
                              L"</Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        // The server keeps a Windows path, while the test looks at the folder through the host's
        // file system. The path is therefore read back from the server and translated, so
        // TempEmpties watches the folder the server really uses.
        m_temp = platform::HostPathFromWindows(server->GetTempDirectory());
        fs::create_directories(m_temp);

        // Two agents below this server, with accounts and keys; a third
        // computer with an account and a key but no agent here.
        yarrick_test::SeedDirectory seed = halcyra_test::ServerSeed(kRecoverySecurityDomain);
        // Adds one key under the account with the given RID. The usn also becomes the second byte
        // of the container, so the blobs differ: usn 4 gives {7, 4}. The cast keeps only the low
        // eight bits.
        auto key = [&](unsigned rid, std::wstring const& id, std::uint32_t kind, long long usn) {
            Yarrick2::CRecoveryKeyRecord r;
            r.id = id;
            r.kind = kind;
            r.subsystem = L"FDE";
            r.bindName = L"C:";
            r.cryptoContainer = {7, static_cast<std::uint8_t>(usn)};
            r.time = 1700000000;
            seed.recoveryKeys.push_back({Sibling(rid), r, usn});
        };
        // Three computers get accounts, but only 1401 and 1402 are added as agents below. 1409 is
        // the control: its key may turn up in a list by id, never under scale 'self'.
        for (unsigned rid : {1401u, 1402u, 1409u})
            seed.computers.push_back({"cn=PC" + std::to_string(rid) + ",cn=Computers,dc=alpha,dc=test", Sibling(rid),
                                      yarrick_test::Guid(rid), "pc" + std::to_string(rid) + ".alpha.test", 4096, ""});
        key(1401, L"RK-1401", 1, 1);
        key(1402, L"RK-1402", 1, 2);
        key(1409, L"RK-1409", 1, 3);
        // A second key for 1402, of another kind. It shows that a query over the agents does not
        // stop at one key per computer or at one kind.
        key(1402, L"RK-1402-R", 2, 4);
        m_host.AddAgent(Sibling(1401), L"pc1401.alpha.test");
        m_host.AddAgent(Sibling(1402), L"pc1402.alpha.test");

        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/rkschema.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Set only once the folder exists. If mkdtemp fails, the name stays empty and TearDown
        // removes nothing.
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(seed, m_folder);
        // The endpoint comes from the running slapd, so the server has to be started first. The
        // mapping is in place before the service that uses this host and port is built.
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kRecoveryDirectoryHost, kDirectoryPort, WideAscii(m_slapd->Ldapi())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            halcyra_test::ServiceLocatorOf(m_host), false, kRecoveryDirectoryHost, 0, 0, kDirectoryPort, 0,
            L"DC={" + std::wstring(kRecoverySecurityDomain) + L"},DC=Vantorel-GC"));
        // The pointer goes through IVtServerObjectsService on its way to IService, so the base
        // handed over is the one that belongs to the interface it is registered under.
        m_host.Runtime().AddService(
            qe::TypeInfo(typeid(VelixServer::IVtServerObjectsService)),
            SmartPtr<qe::IService>(SmartPtr<VelixServer::IVtServerObjectsService>(m_directory)));
    }

    void TearDown() override
    {
        // slapd is stopped before its folder is deleted. TearDown also runs after a failed
        // assertion in SetUp, when both the server and the folder name may still be empty.
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
    }

    // Builds an account id in this server's own domain by swapping the part after the last hyphen.
    // If the server's id ends in -500, Sibling(1401) is the same id ending in -1401.
    std::wstring Sibling(unsigned rid) const
    {
        std::wstring const self = m_host.SelfKey().GetInstanceID();
        return self.substr(0, self.rfind(L'-')) + L"-" + std::to_wstring(rid);
    }

    // Fills in the test console as the sender. A test that speaks for another client overwrites
    // the from fields afterwards.
    ClientRequest Request(std::wstring const& session, std::wstring const& body) const
    {
        ClientRequest request;
        request.action = L"GetRecoveryKeys";
        request.sessionId = session;
        request.fromClass = L"Console";
        request.fromType = L"TamselConfiguration";
        request.fromName = L"CONSOLE-7";
        request.fromId = kConsoleId;
        request.body = body;
        return request;
    }

    // A session of the test's console holding mask.
    std::wstring ConsoleSession(ULONG mask)
    {
        // A new GUID per call keeps the journals apart, because Entries selects by this value.
        std::wstring const session = qe::CGuid::Generate()->toString();
        m_host.AddSession(m_console, session);
        // The session object can be selected only after AddSession has put it into the model. The
        // mask is set on that object directly.
        SmartPtr<CSession>(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", session)))
            ->SetAccessMask(mask);
        return session;
    }

    // Gives the session's journal as one "action|template|result" line per entry, oldest first.
    // Two entries read "628|628|0\n629|629|1".
    std::string Entries(std::wstring const& session) const
    {
        return m_host.Psql("select a.actioncode || '|' || a.templatecode || '|' || a.resultcode "
                           "from dbo.sessionaction a join dbo.clientsession s on s.clientsessionid = a.clientsessionid "
                           "where s.sessionguid = '" + Narrow(session) + "' order by a.sessionactionid");
    }

    // The temporary files go on the deleting service's thread: poll, with a cap.
    bool TempEmpties() const
    {
        // The folder is looked at once more after the loop, so a timeout comes back as false and
        // files that vanish right at the deadline still count as gone.
        auto const until = std::chrono::steady_clock::now() + halcyra_test::kHostWait;
        while (!fs::is_empty(m_temp) && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        return fs::is_empty(m_temp);
    }

    static inline std::wstring const kConsoleId = L"{C0C0C0C0-0000-4000-8000-0000000000c5}";
    // Declared before the directory service, which is built over a locator of this host. Members
    // are destroyed in reverse order, so the host goes after the fixture's reference to the
    // service.
    CWorkflowHost m_host{HostOptions()};
    Rix::CObjectKey m_console = Rix::MakeObjectKey(L"Console", L"-", L"-");
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
    std::string m_folder;
    std::string m_temp;
};

TEST_F(RecoveryKeySchema, TheAgentsKeysComeBackAttachedAndTheQueryIsJournaled)
{
    std::wstring const session = ConsoleSession(0x8);

    // scale 'self' with bind 'computer' asks for the keys of this server's agents, so 1401 and
    // 1402 count and 1409 does not.
    ClientReply const reply = m_host.Request(
        Request(session, L"<GetRecoveryKeys scale='self' bind='computer' subSystem='FDE'/>"));
    ASSERT_TRUE(reply.answered);
    ASSERT_EQ(L"GetRecoveryKeys.Response", reply.action) << Narrow(reply.body);
    xml::pdocument body;
    ASSERT_TRUE(body.put_xml_text(reply.body));
    std::wstring const reference = body.get_node(L"/GetRecoveryKeys.Response/Reference").get_text().wstr();
    ASSERT_EQ(1u, reply.attachments.size());
    // The reply body only names the file. The name must match the attachment's, or a console could
    // not find the keys that belong to the reply.
    EXPECT_EQ(reference, reply.attachments[0].first);
    xml::pdocument keys;
    ASSERT_TRUE(keys.put_xml_text(as_wstring(reply.attachments[0].second))) << reply.attachments[0].second;
    std::vector<std::wstring> ids;
    // The ids are collected in document order and compared as a list, so a changed order fails as
    // well as a missing key.
    xml::pnodelist found = keys >> xml::nodelist(L"/RecoveryKeys/RecoveryKey/@id");
    for (xml::pnode id = found.nextnode(); id.valid(); id = found.nextnode())
        ids.push_back(id.get_text().wstr());
    // The agents' keys of every kind; not the key of the computer that has no agent here.
    EXPECT_EQ((std::vector<std::wstring>{L"RK-1401", L"RK-1402", L"RK-1402-R"}), ids);

    // The same query with the subsystem in lower case. Subsystem names are matched by case, so
    // this one must be refused, and it runs in the same session to put a second entry in its
    // journal.
    ClientReply const refused =
        m_host.Request(Request(session, L"<GetRecoveryKeys scale='self' bind='computer' subSystem='fde'/>"));
    ASSERT_TRUE(refused.answered);
    EXPECT_EQ(L"Exception", refused.action) << Narrow(refused.body);
    // The reply goes out before the journal entry is written and the files are dropped. Without
    // this wait the two checks below could run too early.
    m_host.WaitNoTaskContexts();
    EXPECT_EQ("628|628|0\n629|629|1", Entries(session));
    EXPECT_TRUE(TempEmpties());
}

// The query's edges: an empty list is an empty keys document, a subsystem
// of no kind is refused with nothing left behind, and an agent's session
// reads no key at all.
TEST_F(RecoveryKeySchema, EmptyListsUnknownSubsystemsAndAgentsSessions)
{
    // The agent's session holds every bit of the mask, so its refusal cannot be put down to a
    // missing access bit.
    std::wstring const agentSession = qe::CGuid::Generate()->toString();
    Rix::CObjectKey const agent = Rix::MakeObjectKey(L"Service", L"Vantorel", Sibling(1401));
    m_host.AddSession(agent, agentSession);
    SmartPtr<CSession>(m_host.Model()->TrySelect(Rix::MakeObjectKey(L"Session", L"Logic", agentSession)))
        ->SetAccessMask(0xFFFFFFFF);
    // Each console row opens its own session, so its journal holds one entry. In the second row
    // RK-1409 is found by id although its computer has no agent here and its subsystem is FDE,
    // while the SID of 1401 adds nothing under DSKCRYPT.
    struct Case {
        char const* what;
        std::wstring session;
        bool fromAgent;
        std::wstring body;
        // The ids in the attached keys document, or "Exception".
        std::vector<std::wstring> keys;
        std::string entries;
    } const cases[] = {
        {"a list without keys", ConsoleSession(0x8), false,
         L"<GetRecoveryKeys scale='list' bind='all' subSystem='DSKCRYPT'/>", {}, "628|628|0"},
        {"a list by id and by SID", ConsoleSession(0x8), false,
         L"<GetRecoveryKeys scale='list' bind='computer' subSystem='DSKCRYPT'>"
         L"<RecoveryKey propertyType='id' propertyValue='RK-1409'/>"
         L"<RecoveryKey propertyType='sid' propertyValue='" + Sibling(1401) + L"'/></GetRecoveryKeys>",
         {L"RK-1409"}, "628|628|0"},
        {"an unknown subsystem", ConsoleSession(0x8), false,
         L"<GetRecoveryKeys scale='all' bind='all' subSystem='XTS'/>", {L"Exception"}, "629|629|1"},
        {"an agent's session", agentSession, true, L"<GetRecoveryKeys scale='all' bind='all' subSystem='FDE'/>",
         {L"Exception"}, "629|629|1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ClientRequest request = Request(c.session, c.body);
        // The sender must agree with the client the session was opened for, here the service with
        // the id of 1401.
        if (c.fromAgent) {
            request.fromClass = L"Service";
            request.fromType = L"Vantorel";
            request.fromName = L"pc1401.alpha.test";
            request.fromId = Sibling(1401);
        }
        ClientReply const reply = m_host.Request(request);
        ASSERT_TRUE(reply.answered);
        std::vector<std::wstring> keys;
        // A refusal is folded into the id list as the single word "Exception", so one comparison
        // covers both outcomes. No file may come with it.
        if (reply.action == L"Exception") {
            keys.push_back(L"Exception");
            EXPECT_TRUE(reply.attachments.empty());
        } else {
            ASSERT_EQ(L"GetRecoveryKeys.Response", reply.action) << Narrow(reply.body);
            ASSERT_EQ(1u, reply.attachments.size());
            xml::pdocument document;
            ASSERT_TRUE(document.put_xml_text(as_wstring(reply.attachments[0].second))) << reply.attachments[0].second;
            // A document with another root would also yield no ids and pass for an empty list. The
            // root is therefore checked on its own.
            ASSERT_TRUE(document.get_node(L"/RecoveryKeys").valid()) << reply.attachments[0].second;
            xml::pnodelist found = document >> xml::nodelist(L"/RecoveryKeys/RecoveryKey/@id");
            for (xml::pnode id = found.nextnode(); id.valid(); id = found.nextnode())
                keys.push_back(id.get_text().wstr());
        }
        EXPECT_EQ(c.keys, keys) << Narrow(reply.body);
        m_host.WaitNoTaskContexts();
        EXPECT_EQ(c.entries, Entries(c.session));
        EXPECT_TRUE(TempEmpties());
    }
}

// Takes the paths handed over for deletion and keeps the files.
class CKeepingDeleter : public qe::IAsyncDeleteFileService {
public:
    // Called by the workflow while the test's thread waits in the host, hence the lock shared with
    // Take.
    void PushFileForDelete(std::wstring path) override
    {
        std::lock_guard<std::mutex> const lock(m_mutex);
        m_paths.push_back(std::move(path));
    }
    void ForceDeleteTempFiles(std::wstring) override {}
    // Hands over the paths and leaves the list empty, so each round of a test sees only what was
    // pushed since the last call.
    std::vector<std::wstring> Take()
    {
        std::lock_guard<std::mutex> const lock(m_mutex);
        return std::exchange(m_paths, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::wstring> m_paths;
};

// The keys file lies in the temporary directory under the name the reply
// gives, one separator after the directory whatever the directory ends with.
TEST_F(RecoveryKeySchema, TheKeysFileLiesInTheTemporaryDirectory)
{
    SmartPtr<CKeepingDeleter> const deleter(new CKeepingDeleter);
    m_host.Runtime().RemoveService(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService)));
    m_host.Runtime().AddService(qe::TypeInfo(typeid(qe::IAsyncDeleteFileService)), SmartPtr<qe::IService>(deleter));
    SmartPtr<qe::IServiceProvider> const provider(&m_host.Runtime());
    SmartPtr<Halcyra::IServerInfoService> const server(
        CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
    fs::create_directories(platform::HostPathFromWindows(L"C:\\rktmp2"));
    std::wstring const session = ConsoleSession(0x8);
    // The same folder is written with no separator, with a forward slash and with two backslashes
    // at the end.
    for (wchar_t const* directory : {L"C:\\rktmp2", L"C:\\rktmp2/", L"C:\\rktmp2\\\\"}) {
        SCOPED_TRACE(Narrow(directory));
        xml::pdocument settings;
        settings.put_xml_text(L"<ServerConfiguration><Properties><TempDirectory>" + std::wstring(directory) +
                              L"</TempDirectory></Properties></ServerConfiguration>");
        server->GetDirectorySetting().ReadSettings(settings);
        ClientReply const reply =
            m_host.Request(Request(session, L"<GetRecoveryKeys scale='self' bind='computer' subSystem='FDE'/>"));
        ASSERT_EQ(L"GetRecoveryKeys.Response", reply.action) << Narrow(reply.body);
        xml::pdocument body;
        ASSERT_TRUE(body.put_xml_text(reply.body));
        std::wstring const reference = body.get_node(L"/GetRecoveryKeys.Response/Reference").get_text().wstr();
        m_host.WaitNoTaskContexts();
        std::vector<std::wstring> const handed = deleter->Take();
        // With the reference "abc" the path must be C:\rktmp2\abc.tmp in all three rounds.
        // Comparing the whole list also shows that exactly one file was handed over.
        EXPECT_EQ(std::vector<std::wstring>{L"C:\\rktmp2\\" + reference + L".tmp"}, handed);
        // remove returns false when there is no such file, so the clean-up also proves that the
        // keys file was really written there.
        for (std::wstring const& path : handed)
            EXPECT_TRUE(fs::remove(platform::HostPathFromWindows(path))) << Narrow(path);
    }
}

} // namespace
