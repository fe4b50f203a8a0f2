// The runtime services of a started server: where each service is found (the
// workflow runtime, the main and the transport locator), that every key of a
// service leads to the one object, the members the server keeps, and the
// retries of a start-up step that fails.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halcyra/velix_program.h"

#include "outside_tools.h"
#include "servicehost/host_transport.h"

#include "install_data.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/runtime_services.h"
#include "halcyra.h"
#include "halcyra/server_services.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/async_delete_file_service.h"
#include "qe/crypt_data_service.h"
#include "qe/guid.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "qe/throw_place.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_component.h"
#include "quornel/session_tracking.h"
#include "recording_trace.h"
#include "saffen/archive_log_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/client_info_service.h"
#include "saffen/log_services.h"
#include "saffen/merge_service.h"
#include "saffen/pending_services.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/sw_passport_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "saffen/ua_confirm_service.h"
#include "saffen/yarrick_service.h"
#include "saffen/zem_task.h"
#include "tiberan/certificate_service.h"
#include "tiberan/corbisk_service.h"
#include "tiberan/file_system_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/trace_settings_service.h"
#include "tiberan/ua_log_service.h"
#include "tiberan/users_service.h"
#include "tiberan/vt_client_objects_service.h"
#include "tiberan/vt_token_service.h"
#include "ua_cashe_service.h"
#include "ua_notice_dispatch_service.h"
#include "zem_policy_notify_service.h"

namespace {

namespace fs = std::filesystem;
using Halcyra::CHalcyra;
using halcyra_test::kInstall;

// Compared as the start of a line, so a line that goes on with the exception's text counts as well
// as the bare words.
constexpr char kWarning[] = "Unsuccessful initiation attempt";

// Builds the key from the interface's type, so the same key can be asked of the runtime and of
// both locators, and a lookup needs no name of the class behind it.
template <class I>
qe::TypeInfo Key()
{
    return qe::TypeInfo(typeid(I));
}

// One key of a service and where it must be found: a subset of "RLT" (the
// runtime, the main locator, the transport locator); it must be missing from
// the others. A small letter: the key is there too, with another service.
struct Registration {
    // The interface asked for. The same interface may appear in two rows when different objects
    // stand under it in different places, as in rows 35 and 36.
    qe::TypeInfo key;
    // A capital letter both demands the key and feeds the object found into the row's identity
    // check. A small letter demands the key but leaves its object out, and a place with neither
    // letter must not know the key.
    std::string places;
};

// One service object: every key and runtime name it stands under.
struct Service {
    // Used for the failure message alone: SCOPED_TRACE prints it, so a failed expectation tells
    // which entry of the table it belongs to.
    int row;
    std::vector<Registration> keys;
    // Asked of the runtime together with the type Velix::IRuntimeService, not with the interfaces
    // in keys. The object found must still be the one the keys lead to.
    std::vector<std::wstring> runtimeNames;
};

std::vector<Service> Table()
{
    using namespace VelixServer;
    namespace H = Halcyra;
    namespace T = Tiberan;
    namespace N = velix::network;
    namespace W = velix::networkwraper;
    std::wstring const scheduler = Velix::CVelixRuntime::InstanceSchedulerServiceCategory;
    std::wstring const highload = Velix::CVelixRuntime::RuntimeHighloadServiceCategory;
    // Row 17 is one object split over two places: the runtime knows it by the tracking interface
    // alone, the main locator by the information interface alone. The marks "R" and "L" therefore
    // also check that neither interface leaks into the other place.
    return {
        {1, {{Key<IRixService>(), "RL"}}, {}},
        {2, {{Key<Velix::ISchedulerService>(), "R"}}, {scheduler}},
        {3, {{Key<T::IFileSystemService>(), "RL"}}, {}},
        {4, {{Key<T::ITraceSettingsService>(), "RL"}}, {}},
        {5, {{Key<qe::ICryptDataService>(), "RL"}}, {}},
        {6, {{Key<ISoftwareInstallService>(), "RL"}}, {}},
        {7, {{Key<qe::INtSystemService>(), "RL"}}, {}},
        {8, {{Key<T::IVtTokenService>(), "RL"}}, {}},
        {9, {{Key<T::IUaLogService>(), "RL"}}, {}},
        {10, {{Key<IEventLogService>(), "RL"}}, {L"RuntimeService.EventLogService"}},
        {11, {{Key<IVelixEventLogService>(), "RL"}}, {L"RuntimeService.VelixEventLogService"}},
        {12, {{Key<IUaLogService>(), "RL"}}, {L"RuntimeService.UaLogService"}},
        {13, {{Key<IVelixUaLogService>(), "RL"}}, {L"RuntimeService.VelixUaLogService"}},
        {14, {{Key<IUaConfirmService>(), "RL"}}, {}},
        {15, {{Key<IServerEventLogService>(), "RL"}}, {L"RuntimeService.ServerEventLogService"}},
        {16, {{Key<IVelixServerEventLogService>(), "RL"}}, {L"RuntimeService.VelixServerEventLogService"}},
        {17, {{Key<W::IVelixSessionTrackingService>(), "R"}, {Key<W::IVelixSessionInfoService>(), "L"}}, {}},
        {18, {{Key<H::ICollectEventLogSchedulerService>(), "RL"}}, {}},
        {19, {{Key<H::IBackupEventLogSchedulerService>(), "RL"}}, {}},
        {20, {{Key<H::IFdSyncService>(), "RL"}}, {}},
        {21, {{Key<H::IZemPolicyNotifyService>(), "RL"}}, {}},
        {22, {{Key<H::IServerCommandService>(), "RL"}}, {}},
        {23, {{Key<IArchiveLogService>(), "RL"}}, {}},
        {24, {{Key<ITrackingService>(), "RL"}}, {}},
        {25, {{Key<IClientInfoService>(), "RL"}}, {}},
        {26, {{Key<ISWPassportService>(), "RL"}}, {}},
        {27, {{Key<H::IZemTaskExecutorService>(), "RL"}}, {}},
        // Rows 28 and 29: one task manager under both interfaces.
        {28, {{Key<ITaskManagerService>(), "RL"}, {Key<ITaskNotifyService>(), "RL"}}, {}},
        // One directory store under both interfaces.
        {30, {{Key<IYarrickService>(), "RL"}, {Key<IVtServerObjectsService>(), "RL"}}, {}},
        {31, {{Key<qe::IAsyncDeleteFileService>(), "RLT"}}, {}},
        {32, {{Key<H::IExtraLocatorService>(), "RL"}}, {}},
        {33, {{Key<H::IUaCasheService>(), "RL"}}, {}},
        {34, {{Key<IMergeService>(), "RL"}}, {}},
        // Rows 35 and 36: the server manager and the upstream manager.
        {35, {{Key<N::ICommunicationManagerService>(), "RLt"}}, {}},
        {36, {{Key<N::ICommunicationManagerService>(), "rlT"}}, {}},
        {37, {{Key<H::IUaNoticeDispatchService>(), "RL"}}, {}},
        {38, {{Key<ICheckIntegrityService>(), "RL"}}, {}},
        {39, {{Key<IPostMessageService>(), "RL"}}, {}},
        {40, {{Key<ICabinetService>(), "RL"}}, {}},
        {41, {{Key<T::IGostCryptoService>(), "RL"}}, {}},
        {42, {{Key<IStorageEncryptedDataService>(), "RL"}}, {}},
        {43, {{Key<T::IUsersService>(), "RL"}}, {}},
        {44, {{Key<T::ICertificateService>(), "RL"}}, {}},
        {45, {{Key<T::IVtClientObjectsService>(), "RL"}}, {}},
        {46, {{Key<T::ITeCryptService>(), "RL"}}, {}},
        {47, {{Key<T::ICorbiskService>(), "RL"}}, {}},
        {48, {{Key<Velix::IRuntimeHighloadService>(), "RL"}}, {highload}},
    };
}

// The main locator's entry as the interface, as a caller of the service sees it.
template <class I>
SmartPtr<I> Find(SmartPtr<qe::CServiceLocator> const& locator)
{
    // The lookup key and the type of the result come from the same I, so the two cannot drift
    // apart in a test.
    return SmartPtr<I>(locator->Get(Key<I>()));
}

// Throws the framework's kind of exception. The name "probe" is read back from the caught
// exception as InvalidOperationName, which tells this planned refusal from a real failure of the
// start.
[[noreturn]] void Refuse()
{
    qe::Guard::ThrowInvalidOperationException(L"probe", L"the step is refused", QE_THROW_PLACE("probe"));
}

// Gives each test its own machine root, recording trace and written configuration. A test then
// makes its server through NewServer, and whatever is still held in m_server at the end is stopped
// by TearDown.
class RuntimeServices : public ::testing::Test {
protected:
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    // Declared before m_server, and members are destroyed in reverse order, so the fixture lets go
    // of the server while this root still stands.
    platform::ScopedMachineRoot m_root;
    // Keeps the server where TearDown can reach it even when an ASSERT leaves the test early. A
    // test that stops the server itself must clear this pointer, or Stop is called a second time.
    SmartPtr<CHalcyra> m_server;

    // Three attempts is the setting of the tests that do not care about retries; the retry test
    // writes the file again for each of its cases. The file has to be in place before Start is
    // called.
    void SetUp() override { WriteConfiguration(3); }
    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
        }
    }

    void WriteConfiguration(int startRetry)
    {
        fs::create_directories(platform::HostPathFromWindows(kInstall));
        halcyra_test::CopyInstallData(kInstall);
        // Written after the install data is copied, so this configuration is the one that stands.
        // The 7 and the 90 are checked again in TheServerKeepsWhatTheLocatorsHold, as 7000 and 90,
        // and must be changed together with it.
        quornel_test::WriteFile(platform::HostPathFromWindows(std::wstring(kInstall) + L"ServerConfig.xml"),
                                "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
                                "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
                                "<System><DelayStart>0</DelayStart><StartPause>0</StartPause><StartRetry>" +
                                    std::to_string(startRetry) +
                                    "</StartRetry><ZemPoliciesUpdateDelay>7</ZemPoliciesUpdateDelay>"
                                    "<UaLifeTime>90</UaLifeTime></System></Properties></ServerConfiguration>\n");
    }

    SmartPtr<CHalcyra> NewServer()
    {
        // The server is handed the trace that m_trace holds at this moment. A test that wants a
        // fresh trace must replace m_trace before calling here, or Warnings would read a trace the
        // server does not write to.
        m_server = SmartPtr<CHalcyra>(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        return m_server;
    }

    // The warning lines of failed attempts.
    std::vector<std::string> Warnings() const
    {
        std::vector<std::string> found;
        for (std::string const& line : m_trace->InCategory(qe::ITraceService::Exception)) {
            // With the start position 0, rfind can match at the front of the line and nowhere
            // else, so this is a test for a prefix and a warning quoted in the middle of a line
            // does not count.
            if (line.rfind(kWarning, 0) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }
};

TEST_F(RuntimeServices, EveryServiceStandsWhereTheTablePutsItAsOneObject)
{
    // The table describes the state after a complete start, so nothing is looked up before Start
    // has returned.
    NewServer()->Start(kInstall);
    SmartPtr<Velix::CVelixRuntime> const runtime = m_server->GetRuntime();
    SmartPtr<qe::CServiceLocator> const main = m_server->GetMainLocator();
    SmartPtr<qe::CServiceLocator> const transport = m_server->GetTransportLocator();

    for (Service const& service : Table()) {
        SCOPED_TRACE("row " + std::to_string(service.row));
        // Collects the address under every key and name of the row. Equal addresses fall together,
        // so a row that leads to one object ends with one element. The addresses are compared and
        // not dereferenced.
        std::set<qe::IService*> objects;
        for (Registration const& registration : service.keys) {
            SCOPED_TRACE(registration.key.GetRawName());
            struct Place {
                char mark;
                bool found;
                // Kept as a function so that the lookup is put off: IsContains is asked for all
                // three places at once, while Get is called further down and just for places that
                // pass the check there.
                std::function<SmartPtr<qe::IService>()> get;
            };
            for (Place const& place :
                 {Place{'R', runtime->IsContains(registration.key), [&] { return runtime->Get(registration.key); }},
                  Place{'L', main->IsContains(registration.key), [&] { return main->Get(registration.key); }},
                  Place{'T', transport->IsContains(registration.key),
                        [&] { return transport->Get(registration.key); }}}) {
                bool const mine = registration.places.find(place.mark) != std::string::npos;
                // Adding 'a' - 'A' turns the mark into its small letter. For row 36, "rlT", the
                // mark R is not found but r is, so the key is expected and its object ignored; T
                // is found itself, so its object is collected. For row 2, "R", neither L nor l is
                // found and the key must be missing.
                bool const expected =
                    mine || registration.places.find(static_cast<char>(place.mark + ('a' - 'A'))) != std::string::npos;
                EXPECT_EQ(expected, place.found) << place.mark;
                // A key that should be there and is not has already been reported by the
                // expectation above, so Get is not asked for it.
                if (mine && place.found) {
                    objects.insert(place.get().get());
                }
            }
        }
        for (std::wstring const& name : service.runtimeNames) {
            // A name that led to another object than the keys would add a second address here and
            // fail the size check below.
            objects.insert(runtime->Get(Key<Velix::IRuntimeService>(), name).get());
        }
        // No object found gives 0 and two different ones give 2. A null pointer would count as one
        // element like any other, which is why it is ruled out separately.
        EXPECT_EQ(1u, objects.size());
        EXPECT_EQ(0u, objects.count(nullptr));
    }

    // Before the table: the module's trace and the server object itself.
    EXPECT_EQ(static_cast<qe::IService*>(m_trace.get()), runtime->Get(Key<qe::ITraceService>()).get());
    // The conversion goes through IServerInfoService, the interface the server is registered
    // under, so that the address compared is the one of that base and not of another base of the
    // same object.
    qe::IService* const self = static_cast<Halcyra::IServerInfoService*>(m_server.get());
    EXPECT_EQ(self, runtime->Get(Key<Halcyra::IServerInfoService>()).get());
    EXPECT_EQ(self, main->Get(Key<Halcyra::IServerInfoService>()).get());

    // Exactly one Begin and one End show that the services were set up in a single pass that
    // reached its end. The empty warning list adds that no attempt failed on the way.
    EXPECT_EQ(1u, m_trace->CountStarting("[Halcyra::CHalcyra::InitializeServices] Begin "));
    EXPECT_EQ(1u, m_trace->CountStarting("[Halcyra::CHalcyra::InitializeServices] End"));
    EXPECT_TRUE(Warnings().empty());
}

TEST_F(RuntimeServices, TheServerKeepsWhatTheLocatorsHold)
{
    NewServer()->Start(kInstall);
    SmartPtr<Velix::CVelixRuntime> const runtime = m_server->GetRuntime();
    SmartPtr<qe::CServiceLocator> const main = m_server->GetMainLocator();
    SmartPtr<qe::CServiceLocator> const transport = m_server->GetTransportLocator();

    // The two agree because the first step succeeded at its first attempt. When that step is
    // retried they part, as the retry test below shows.
    EXPECT_EQ(m_server->GetObjectModel().get(), Find<VelixServer::IRixService>(main)->GetRix().get());
    EXPECT_EQ(static_cast<qe::IService*>(m_server->GetFileSystemService().get()),
              main->Get(Key<Tiberan::IFileSystemService>()).get());
    // The server's member is the task manager, while the key asked for is the notify interface, so
    // this also ties together the two interfaces of row 28.
    EXPECT_EQ(static_cast<qe::IService*>(m_server->GetTaskManagerService().get()),
              main->Get(Key<VelixServer::ITaskNotifyService>()).get());
    // Checked first, because two null pointers would make the comparison that follows pass.
    ASSERT_TRUE(Find<VelixServer::IVtServerObjectsService>(main));
    // Goes through the concrete class: the entry under one interface is converted to
    // CYarrickServiceCore and must be the same object that the other interface's key gives.
    EXPECT_EQ(static_cast<qe::IService*>(SmartPtr<VelixServer::CYarrickServiceCore>(
                                             main->Get(Key<VelixServer::IYarrickService>()))
                                             .get()),
              main->Get(Key<VelixServer::IVtServerObjectsService>()).get());

    // The server manager in the runtime and the main locator, the upstream
    // manager in the transport locator only: two managers, both open.
    SmartPtr<velix::network::ICommunicationManager> const server = m_server->GetServerCommunicationManager();
    SmartPtr<velix::network::ICommunicationManager> const upstream = m_server->GetUpstreamCommunicationManager();
    // Both must exist before they are compared, since EXPECT_NE would also be satisfied by one
    // manager and one null pointer.
    ASSERT_TRUE(server && upstream);
    EXPECT_NE(server.get(), upstream.get());
    // The locators hold a service that wraps the manager, so the manager has to be taken out
    // before it can be compared. The raw pointer is enough, as server and upstream above keep both
    // managers alive.
    auto const managerIn = [](SmartPtr<qe::IService> const& service) {
        return SmartPtr<velix::network::ICommunicationManagerService>(service)->GetCommunicationManager().get();
    };
    qe::TypeInfo const managerKey = Key<velix::network::ICommunicationManagerService>();
    EXPECT_EQ(server.get(), managerIn(main->Get(managerKey)));
    EXPECT_EQ(server.get(), managerIn(runtime->Get(managerKey)));
    // The same key as in the two lines above gives the other manager here. This is what the small
    // letters in rows 35 and 36 leave unchecked.
    EXPECT_EQ(upstream.get(), managerIn(transport->Get(managerKey)));

    // Constructor arguments that the services show.
    EXPECT_EQ(7000u, SmartPtr<Halcyra::CZemPolicyNotifyService>(main->Get(Key<Halcyra::IZemPolicyNotifyService>()))
                         ->GetDelay());
    // The life time arrives as configured, 90, while the delay above arrives multiplied by a
    // thousand, 7000 for a configured 7.
    EXPECT_EQ(90u, SmartPtr<Halcyra::CUaCasheServiceCore>(main->Get(Key<Halcyra::IUaCasheService>()))->GetLifeTime());
    // Through this entry a service that was given just the main locator can still reach the
    // transport locator.
    EXPECT_EQ(transport.get(),
              Find<Halcyra::IExtraLocatorService>(main)->GetLocator().get());

    // A lost session to the parent wakes the parent link.
    m_server->ParentLinkWakeHandler(upstream, SmartPtr<velix::network::ISession>());
    // Asked with a wait of 0, so the handler must have set the event by the time it returned. The
    // session passed to it is null, so the wake may not depend on one.
    EXPECT_TRUE(m_server->ParentLinkWakeEvent().Signaled(0));

    // The started runtime has the factories and the schemas too.
    EXPECT_TRUE(runtime->GetActivityFactoryLocatorService()->Find(L"RootNetworkActivity"));
    EXPECT_TRUE(runtime->GetConditionFactoryLocatorService()->Find(L"IsExceptionOccuredCondition"));
    // Every schema of the list, in its order (the list's own test holds the
    // order against the catalogue).
    SmartPtr<Velix::CVelixRuntime> const listed(new Velix::CVelixRuntime(L"schemas"));
    // A second runtime that is not started serves as the holder of an empty schema list. Filling
    // it with the same function gives the names to compare with, so this test needs no copy of the
    // list.
    VelixProgram::InitializeSchemas(listed->GetInstanceSchemaLocatorService());
    EXPECT_EQ(runtime->GetInstanceSchemaLocatorService()->GetNames(),
              listed->GetInstanceSchemaLocatorService()->GetNames());
}

// What the activities announce on the runtime's tracking side reaches the
// listeners that subscribed on the main locator's information side.
TEST_F(RuntimeServices, SessionAnnouncementsReachTheListenersOfTheInformationSide)
{
    namespace W = velix::networkwraper;
    NewServer()->Start(kInstall);
    // Sessions come in through the transport: the server's manager, which
    // binds each session announced, needs it.
    servicehost::CZempNetTransport transport;
    // The server is given the address of a local object, so it must be stopped before this test's
    // scope ends.
    m_server->SetServerTransport(&transport);
    // Two interfaces of the one service in row 17: announcements go in by this one, taken from the
    // runtime, and come out by the other, taken from the main locator.
    SmartPtr<W::IVelixSessionTrackingService> const tracking(
        m_server->GetRuntime()->Get(Key<W::IVelixSessionTrackingService>()));
    SmartPtr<W::IVelixSessionInfoService> const info = Find<W::IVelixSessionInfoService>(m_server->GetMainLocator());
    ASSERT_TRUE(tracking && info);
    struct Listener {
        // Both handlers write into one list, so the comparison at the end also proves the order of
        // the two events.
        std::vector<std::wstring> heard;
        void Opened(W::IVelixSessionInfoService::CSessionInfo const& session,
                    velix::network::CEndpointComponent const& endpoint)
        {
            heard.push_back(L"opened " + session.clientId + L" " + endpoint.GetName());
        }
        void Closed(W::IVelixSessionInfoService::CSessionInfo const& session)
        {
            heard.push_back(L"closed " + session.clientId);
        }
    } listener;
    // A handler is a pair of object and member function, and Remove below is given an equal pair.
    // The listener is a local, so both pairs have to be taken off before it goes out of scope.
    info->GetSessionOpenedEvent().Add(std::make_pair(&listener, &Listener::Opened));
    info->GetSessionClosedEvent().Add(std::make_pair(&listener, &Listener::Closed));
    W::IVelixSessionInfoService::CSessionInfo const session{L"S-1-5-21-1-2-3-1001", L"Service", L"Vantorel",
                                                            qe::CGuid()};
    // The name the listener hears is the third argument, so the expected text is "opened", the
    // client id and "pc1".
    tracking->NotifySessionOpened(session, velix::network::CEndpointComponent(L"Service", L"Vantorel", L"pc1", L""));
    // Checked straight after the announcement, without waiting: the session has to be bound by the
    // time NotifySessionOpened returns.
    EXPECT_TRUE(m_server->GetServerCommunicationManager()->FindSession(session.session));
    // Announced while the handlers are still attached; with the removals moved before it, the
    // closing would go unheard.
    tracking->NotifySessionClosed(session);
    info->GetSessionOpenedEvent().Remove(std::make_pair(&listener, &Listener::Opened));
    info->GetSessionClosedEvent().Remove(std::make_pair(&listener, &Listener::Closed));
    // Comparing the whole list catches a missing event, one heard twice and a wrong order alike.
    EXPECT_EQ(listener.heard,
              (std::vector<std::wstring>{L"opened S-1-5-21-1-2-3-1001 pc1", L"closed S-1-5-21-1-2-3-1001"}));
    // The announced session was bound while it was open and is gone again.
    EXPECT_FALSE(m_server->GetServerCommunicationManager()->FindSession(session.session));
    // Not left to TearDown, which runs after this body has returned and the transport has been
    // destroyed. Clearing the pointer then keeps TearDown from stopping the server again.
    m_server->Stop();
    m_server = nullptr;
}

// A step whose attempts fail as the check says: with the attempts StartRetry
// allows, the step either gets through or its last failure ends the start.
TEST_F(RuntimeServices, AFailingStepIsTriedAsOftenAsStartRetrySays)
{
    struct Case {
        char const* name;
        // Counts all attempts, the first included. With 3, two failures still leave one attempt
        // that can succeed, while three failures use them up and end the start.
        int startRetry;
        int step;
        int failures; // attempts that fail before one succeeds
        bool standard; // a std::exception instead of a framework one
        // The expected calls of the check for the failing step alone; other steps are counted too
        // but not compared.
        int attempts;
        bool startFails;
    };
    for (Case const& c : {
             Case{"one attempt", 1, 10, 1, false, 1, true},
             Case{"one attempt, not a framework exception", 1, 10, 1, true, 1, true},
             Case{"third attempt succeeds", 3, 1, 2, false, 3, false},
             Case{"every attempt fails", 3, 40, 3, false, 3, true},
         }) {
        SCOPED_TRACE(c.name);
        // A new trace for each case, set before NewServer passes it on. Otherwise the warnings of
        // earlier cases would be counted with this one's.
        m_trace = SmartPtr<quornel_test::CRecordingTrace>(new quornel_test::CRecordingTrace);
        WriteConfiguration(c.startRetry);
        SmartPtr<CHalcyra> const server = NewServer();
        // One attempt never pauses: its pause is made so long that a start
        // that paused could not pass for a slow one.
        constexpr DWORD kLongPause = 120000;
        // Must be set before Start. The cases with several attempts get no pause at all, so that
        // they do not slow the test down.
        server->SetStartRetryPause(c.startRetry == 1 ? kLongPause : 0);
        // A step seen for the first time starts from 0, so the increment in the check yields 1 for
        // its first attempt.
        std::map<int, int> attempts;
        std::vector<Rix::IRix*> stores;
        // Everything is captured by reference, the server too, so the check that the server holds
        // does not keep the server itself alive. The locals it refers to outlive the Stop at the
        // end of the loop body.
        server->SetStartStepCheck([&](int step) {
            int const attempt = ++attempts[step];
            // The check is called when the work of the step is done, so the model read here is the
            // one that this attempt has just made.
            if (step == 1) {
                stores.push_back(server->GetObjectModel().get());
            }
            // With 2 failures, attempts 1 and 2 throw and attempt 3 passes. Throwing after the
            // work makes a finished step count as failed, which is how a retry comes to meet what
            // the earlier attempt left behind.
            if (step == c.step && attempt <= c.failures) {
                if (c.standard) {
                    throw std::runtime_error("refused");
                }
                Refuse();
            }
        });

        auto const began = std::chrono::steady_clock::now();
        bool failed = false;
        try {
            server->Start(kInstall);
        } catch (EGeneric const& e) {
            failed = true;
            EXPECT_FALSE(c.standard);
            EXPECT_EQ(L"probe", e.get_value("InvalidOperationName").as_wstring());
        } catch (std::runtime_error const& e) {
            failed = true;
            EXPECT_TRUE(c.standard);
            EXPECT_STREQ("refused", e.what());
        }
        EXPECT_EQ(c.startFails, failed);
        if (c.startRetry == 1) {
            // One pause alone would take longer than this limit, so finishing below it proves that
            // none was made, however slow the machine is within those two minutes.
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kLongPause));
        }

        EXPECT_EQ(c.attempts, attempts[c.step]);
        std::vector<std::string> const warnings = Warnings();
        // Each failed attempt leaves one warning, the last one too. Three failures therefore give
        // three warnings, although no attempt follows the third.
        EXPECT_EQ(static_cast<std::size_t>(c.failures), warnings.size());
        // The framework's exception form after the context, or the context alone.
        for (std::string const& line : warnings) {
            if (c.standard) {
                EXPECT_EQ(kWarning, line);
            } else {
                // The prefix is compared without the details behind it; the exact comparison in
                // the other branch shows that a standard exception adds nothing to the line.
                EXPECT_EQ(0u, line.rfind(std::string(kWarning) + "\n Exception\n", 0)) << line;
            }
        }

        // The steps before stay registered; a failed start runs no later step.
        SmartPtr<qe::CServiceLocator> const main = server->GetMainLocator();
        EXPECT_TRUE(main->IsContains(Key<VelixServer::IRixService>()));
        // The highload service is the last row of the table, so finding it means that the start
        // went through every step.
        EXPECT_EQ(!c.startFails, main->IsContains(Key<Velix::IRuntimeHighloadService>()));
        // Step 10 was refused, so row 9 must already be registered and row 11 must not have been
        // reached.
        if (c.step == 10) {
            EXPECT_TRUE(main->IsContains(Key<Tiberan::IUaLogService>()));
            EXPECT_FALSE(main->IsContains(Key<VelixServer::IVelixEventLogService>()));
        }
        if (c.step == 1) {
            // Each attempt made its own store; the server keeps the last, the
            // locator the first attempt's registration.
            ASSERT_EQ(3u, stores.size());
            // Three distinct addresses show that no attempt took over the store of the one before.
            EXPECT_EQ(3u, std::set<Rix::IRix*>(stores.begin(), stores.end()).size());
            EXPECT_EQ(stores.back(), server->GetObjectModel().get());
            EXPECT_EQ(stores.front(), Find<VelixServer::IRixService>(main)->GetRix().get());
        }
        // Stop is called after a failed start as well, and has to cope with a server that got only
        // part of the way.
        server->Stop();
        m_server = nullptr;
    }
}

} // namespace
