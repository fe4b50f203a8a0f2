// The extension host: where configured extension paths are loaded from, the
// relays of session openings and closings to the host event, the host
// service, and a started server that loads real extension libraries from its
// install folder below the machine root, starts them once it has the
// transport, stops them at Stop, in configuration order, and fails its start
// with the loader's codes.

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension_host.h"
#include "extension_journal.h"
#include "halcyra.h"
#include "install_data.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/extension_host.h"
#include "quornel/session_parameters.h"
#include "quornel/session_tracking.h"
#include "raised.h"
#include "recording_trace.h"
#include "servicehost/host_transport.h"
#include "halcyra/velix_session_info_service.h"

namespace {

namespace fs = std::filesystem;
using Halcyra::CExtensionHostEvent;
using Halcyra::CHalcyra;
using halcyra_test::kInstall;
using halcyra_test::Raised;
using velix::extension::IExtensionHostService;
using velix::network::CEndpointComponent;
using velix::network::CSessionParameters;
using velix::networkwraper::IVelixSessionInfoService;
using velix::networkwraper::IVelixSessionTrackingService;

std::string DescribeComponent(CEndpointComponent const& c)
{
    return as_string(c.GetClass() + L"|" + c.GetType() + L"|" + c.GetName() + L"|" + c.GetID());
}

// Handlers of the host event's delegates, which take objects and members.
struct CSeen {
    std::vector<std::pair<std::string, CSessionParameters>> parameters;
    int shutdowns = 0;
};
struct CSink {
    std::string name;
    CSeen* seen;
    void Heard(CSessionParameters const& p) { seen->parameters.emplace_back(name, p); }
    void Shutdown() { ++seen->shutdowns; }
};

TEST(ExtensionPaths, RelativePathsStayBelowTheInstallFolder)
{
    platform::ScopedMachineRoot const root;
    struct Case {
        std::wstring configured;
        std::optional<std::wstring> loaded;
    };
    for (Case const& c : {
             Case{L"Ext.dll", L"C:\\Srv\\Ext.dll"},
             Case{L"ext\\Ext.dll", L"C:\\Srv\\ext\\Ext.dll"},
             Case{L"ext/sub/Ext.dll", L"C:\\Srv\\ext\\sub\\Ext.dll"},
             // What the administrator wrote in full is taken as written.
             Case{L"C:\\Other\\Ext.dll", L"C:\\Other\\Ext.dll"},
             Case{L"d:/other/Ext.dll", L"d:/other/Ext.dll"},
             Case{L"\\\\server\\share\\Ext.dll", L"\\\\server\\share\\Ext.dll"},
             // No way out of the folder, nor to a device or another drive.
             Case{L"..\\Ext.dll", std::nullopt},
             Case{L"ext\\..\\..\\Ext.dll", std::nullopt},
             Case{L"C:Ext.dll", std::nullopt},
             Case{L"\\Ext.dll", std::nullopt},
             Case{L"ext\\\\Ext.dll", std::nullopt},
             Case{L"ext\\", std::nullopt},
             Case{L"NUL.dll", std::nullopt},
             Case{L"", std::nullopt},
         }) {
        SCOPED_TRACE(as_string(c.configured));
        SetLastError(0);
        std::optional<std::wstring> const loaded = Halcyra::ResolveExtensionPath(kInstall, c.configured);
        EXPECT_EQ(c.loaded, loaded);
        if (!c.loaded) {
            EXPECT_EQ(ERROR_INVALID_NAME, GetLastError());
        }
    }
}

TEST(ExtensionPaths, ThePathsOfTheConfigurationInDocumentOrder)
{
    platform::ScopedMachineRoot const root;
    struct Case {
        char const* name;
        std::string text;
        std::vector<std::wstring> paths;
    };
    for (Case const& c : {
             Case{"in order, one without a path",
                  "<ServerConfiguration><Extensions><Extension path=\"b.dll\"/><Extension/>"
                  "<Other path=\"x.dll\"/><Extension path=\"a&amp;.dll\"/></Extensions>"
                  "<Extensions><Extension path=\"c.dll\"/></Extensions></ServerConfiguration>",
                  {L"b.dll", L"", L"a&.dll", L"c.dll"}},
             Case{"no extensions", "<ServerConfiguration><Properties/></ServerConfiguration>", {}},
             Case{"another root", "<Configuration><Extensions><Extension path=\"a.dll\"/></Extensions></Configuration>",
                  {}},
             Case{"no XML", "<ServerConfiguration><Extensions>", {}},
         }) {
        SCOPED_TRACE(c.name);
        fs::create_directories(platform::HostPathFromWindows(kInstall));
        std::wstring const file = std::wstring(kInstall) + L"ServerConfig.xml";
        std::ofstream(platform::HostPathFromWindows(file), std::ios::binary) << c.text;
        EXPECT_EQ(c.paths, Halcyra::LoadExtensionPaths(file));
    }
    EXPECT_TRUE(Halcyra::LoadExtensionPaths(L"C:\\Srv\\Missing.xml").empty());
}

// The host event hears the session information service as the server wires it.
class HostEventRelays : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_sessions->GetSessionOpenedEvent().Add(std::make_pair(m_event, &CExtensionHostEvent::OnSessionOpened));
        m_sessions->GetSessionClosedEvent().Add(std::make_pair(m_event, &CExtensionHostEvent::OnSessionClosed));
    }

    static IVelixSessionInfoService::CSessionInfo Session()
    {
        IVelixSessionInfoService::CSessionInfo info;
        info.clientId = L"S-1-5-21-7-7-7-1001";
        info.clientClass = L"Service";
        info.clientType = L"Vantorel";
        info.session = qe::CGuid(std::wstring(L"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
        return info;
    }

    SmartPtr<qe::CServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<Halcyra::CVelixSessionInfoService> m_sessions{
        new Halcyra::CVelixSessionInfoService(SmartPtr<qe::IServiceLocator>(m_locator))};
    SmartPtr<CExtensionHostEvent> m_event{new CExtensionHostEvent};
};

TEST_F(HostEventRelays, OpenedAndClosedSessionsReachTheirEventWithTheSessionsParameters)
{
    CSeen seen;
    CSink opened{"opened", &seen};
    CSink closed{"closed", &seen};
    m_event->GetSessionOpenedEvent().Add(std::make_pair(&opened, &CSink::Heard));
    m_event->GetSessionClosedEvent().Add(std::make_pair(&closed, &CSink::Heard));

    CEndpointComponent const console(L"Console", L"TamselMonitoring", L"monitor", L"C-42");
    m_sessions->NotifySessionOpened(Session(), console);
    m_sessions->NotifySessionClosed(Session());

    ASSERT_EQ(2u, seen.parameters.size());
    struct Expected {
        char const* event;
        std::string remote;
    };
    Expected const expected[] = {{"opened", "Console|TamselMonitoring|monitor|C-42"},
                                 {"closed", "Server|Vantorel||"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].event);
        CSessionParameters const& p = seen.parameters[i].second;
        EXPECT_EQ(expected[i].event, seen.parameters[i].first);
        EXPECT_EQ(Session().session, p.GetSessionGuid());
        EXPECT_EQ(expected[i].remote, DescribeComponent(p.GetRemoteAddress().GetComponent()));
        EXPECT_EQ("Service|Vantorel||S-1-5-21-7-7-7-1001", DescribeComponent(p.GetLocalAddress().GetComponent()));
        EXPECT_TRUE(p.HasCommunicationTimeout());
        auto const& t = p.GetCommunicationTimeout();
        EXPECT_EQ((std::vector<std::uint32_t>{60, 60, 60, 60, 1024, 1024, 180, 60}),
                  (std::vector<std::uint32_t>{t.GetResolveTimeout(), t.GetConnectTimeout(), t.GetSendTimeout(),
                                              t.GetTransmissionBlockTimeout(), t.GetTransmissionBlockSize(),
                                              t.GetReceiveBlockSize(), t.GetClientPollingTimeout(),
                                              t.GetClientResponseTimeout()}));
    }
}

TEST_F(HostEventRelays, WithoutListenersNothingIsRaised)
{
    // Only the other event has a listener: neither relay reaches it.
    CSeen seen;
    CSink lost{"lost", &seen};
    m_event->GetSessionLostEvent().Add(std::make_pair(&lost, &CSink::Heard));
    EXPECT_NO_THROW(m_sessions->NotifySessionOpened(Session(), CEndpointComponent()));
    EXPECT_NO_THROW(m_sessions->NotifySessionClosed(Session()));
    EXPECT_TRUE(seen.parameters.empty());
}

// Sessions open and close on many threads while listeners come and go.
TEST_F(HostEventRelays, ManyThreadsRelayWhileListenersComeAndGo)
{
    constexpr int kRelayThreads = 6;
    constexpr int kRounds = 300;
    std::atomic<int> heard{0};
    struct Listener {
        std::atomic<int>* heard;
        void Heard(CSessionParameters const& p)
        {
            if (p.HasCommunicationTimeout()) {
                heard->fetch_add(1);
            }
        }
    };
    std::vector<std::thread> threads;
    // One listener stays all along, so every relay has someone to tell.
    Listener steady{&heard};
    m_event->GetSessionOpenedEvent().Add(std::make_pair(&steady, &Listener::Heard));
    m_event->GetSessionClosedEvent().Add(std::make_pair(&steady, &Listener::Heard));
    for (int t = 0; t < kRelayThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                m_sessions->NotifySessionOpened(Session(), CEndpointComponent(L"Console", L"T", L"", L"1"));
                m_sessions->NotifySessionClosed(Session());
            }
        });
    }
    // A relay may still call a listener it took before the listener left,
    // so the passing ones outlive every relay thread.
    std::atomic<int> passingHeard{0};
    Listener passingListeners[2] = {{&passingHeard}, {&passingHeard}};
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            Listener& passing = passingListeners[t];
            for (int i = 0; i < kRounds; ++i) {
                m_event->GetSessionOpenedEvent().Add(std::make_pair(&passing, &Listener::Heard));
                m_event->GetSessionClosedEvent().Add(std::make_pair(&passing, &Listener::Heard));
                m_event->GetSessionOpenedEvent().Remove(std::make_pair(&passing, &Listener::Heard));
                m_event->GetSessionClosedEvent().Remove(std::make_pair(&passing, &Listener::Heard));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(2 * kRelayThreads * kRounds, heard.load());
}

TEST(ExtensionHostService, HandsOutTheHostUntilDisposed)
{
    platform::ScopedMachineRoot const root;
    SmartPtr<qe::CServiceLocator> const locator(new qe::CServiceLocator);
    SmartPtr<velix::network::ICommunicationManager> const manager = velix::network::CreateCommunicationManager(
        SmartPtr<qe::IServiceLocator>(locator), L"C:\\Temp\\", velix::network::CCommunicationTimeout());
    SmartPtr<CExtensionHostEvent> const event(new CExtensionHostEvent);
    CSeen seen;
    CSink sink{"shutdown", &seen};
    event->GetShutdownEvent().Add(std::make_pair(&sink, &CSink::Shutdown));
    SmartPtr<Halcyra::CExtensionHostService> const service(
        new Halcyra::CExtensionHostService(manager, SmartPtr<velix::extension::IExtensionHostEvent>(event)));

    SmartPtr<velix::extension::IExtensionHost> const host = service->GetExtensionHost();
    ASSERT_TRUE(host);
    EXPECT_EQ(static_cast<velix::extension::IExtensionHostEvent*>(event.get()), host->GetHostEvent().get());
    EXPECT_EQ(manager.get(), host->GetCommunicationManager().get());

    service->Dispose();
    service->Dispose();
    EXPECT_EQ(1, seen.shutdowns);
    EGeneric const e = Raised([&] { service->GetExtensionHost(); });
    EXPECT_EQ(L"NullPointerException", e.get_value("TypeName").as_wstring());
    EXPECT_EQ(L"m_spExtensionHost", e.get_value("PointerName").as_wstring());
}

// What the extension libraries write, in the order it happened.
class CJournal final : public halcyra_test::IExtensionJournal {
public:
    void Record(std::wstring const& line) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.push_back(as_string(line));
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

using Lines = std::vector<std::string>;

class ServerExtensions : public ::testing::Test {
protected:
    platform::ScopedMachineRoot m_root;
    // Declared before the server: it must outlive the server's use of it.
    servicehost::CZempNetTransport m_transport;
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    SmartPtr<CJournal> m_journal{new CJournal};
    SmartPtr<CHalcyra> m_server;

    void SetUp() override
    {
        // The libraries as an administrator would install them, under the
        // names the configurations give.
        for (auto const& [built, name] : {std::pair{HALCYRA_EXT_JOURNAL, "libAlpha.so"},
                                          std::pair{HALCYRA_EXT_JOURNAL, "libBeta.so"},
                                          std::pair{HALCYRA_EXT_FAILING, "libFailing.so"},
                                          std::pair{HALCYRA_EXT_EMPTY, "libEmpty.so"},
                                          std::pair{HALCYRA_EXT_PLAIN, "libPlain.so"},
                                          std::pair{HALCYRA_EXT_NO_ENTRY, "libNoEntry.so"}}) {
            fs::create_directories(ExtensionFolder());
            fs::copy_file(built, ExtensionFolder() / name);
        }
    }
    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
        }
        m_server = nullptr;
    }

    SmartPtr<IExtensionHostService> HostService() const
    {
        return SmartPtr<IExtensionHostService>(
            m_server->GetMainLocator()->Get(qe::TypeInfo(typeid(IExtensionHostService))));
    }

    static fs::path ExtensionFolder() { return platform::HostPathFromWindows(L"C:\\Srv\\ext\\"); }

    // A start delay of an hour keeps post-initialisation away.
    void WriteConfiguration(std::vector<std::string> const& paths, bool withExtensions = true)
    {
        halcyra_test::CopyInstallData(kInstall);
        std::string extensions;
        if (withExtensions) {
            extensions = "<Extensions>";
            for (std::string const& path : paths) {
                extensions += "<Extension path=\"" + path + "\"/>";
            }
            extensions += "</Extensions>";
        }
        std::ofstream(platform::HostPathFromWindows(std::wstring(kInstall) + L"ServerConfig.xml"), std::ios::binary)
            << "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
               "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
               "<System><DelayStart>3600</DelayStart><StartPause>0</StartPause></System></Properties>"
            << extensions << "</ServerConfiguration>\n";
    }

    // Starts a server whose main locator holds the journal before the
    // extensions load.
    void Start()
    {
        m_server = SmartPtr<CHalcyra>(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        CHalcyra* const server = m_server.get();
        SmartPtr<CJournal> const journal = m_journal;
        m_server->SetStartStepCheck([server, journal](int) {
            server->GetMainLocator()->Add(qe::TypeInfo(typeid(halcyra_test::IExtensionJournal)),
                                          SmartPtr<qe::IService>(journal));
        });
        m_server->Start(kInstall);
    }

    // Whether the library file is mapped in the process.
    static bool Resident(std::string const& name)
    {
        void* const handle = ::dlopen((ExtensionFolder() / name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle) {
            ::dlclose(handle);
        }
        return handle != nullptr;
    }
};

TEST_F(ServerExtensions, LoadedInOrderStartedWithTheTransportStoppedAtStop)
{
    // The same library twice makes two extensions of one module.
    WriteConfiguration({"ext\\Alpha.dll", "C:\\Srv\\ext\\Beta.dll", "ext/Alpha.dll"});
    ASSERT_NO_THROW(Start());
    EXPECT_EQ((Lines{"libAlpha.so create", "libBeta.so create", "libAlpha.so create"}), m_journal->Take());
    EXPECT_EQ(1u, m_trace->CountStarting("[Halcyra::CHalcyra::Start] InitExtensions: success"));

    m_server->SetServerTransport(&m_transport);
    EXPECT_EQ((Lines{"libAlpha.so start after transport", "libBeta.so start after transport",
                     "libAlpha.so start after transport"}),
              m_journal->Take());
    // The host is offered, and the session relays reach its event. Sessions
    // come in through the transport: the server's manager binds each one
    // announced as well.
    SmartPtr<IExtensionHostService> const hostService = HostService();
    SmartPtr<velix::extension::IExtensionHost> const host = hostService->GetExtensionHost();
    EXPECT_EQ(m_server->GetServerCommunicationManager().get(), host->GetCommunicationManager().get());
    CSeen seen;
    CSink sink{"opened", &seen};
    host->GetHostEvent()->GetSessionOpenedEvent().Add(std::make_pair(&sink, &CSink::Heard));
    IVelixSessionInfoService::CSessionInfo info{L"S-1-5-21-1-2-3-500", L"Server", L"Vantorel", qe::CGuid()};
    SmartPtr<IVelixSessionTrackingService>(
        m_server->GetRuntime()->Get(qe::TypeInfo(typeid(IVelixSessionTrackingService))))
        ->NotifySessionOpened(info, CEndpointComponent(L"Server", L"Vantorel", L"", L"S-1-5-21-1-2-3-500"));
    ASSERT_EQ(1u, seen.parameters.size());
    EXPECT_EQ(info.session, seen.parameters[0].second.GetSessionGuid());
    EXPECT_EQ("Server|Vantorel||S-1-5-21-1-2-3-500",
              DescribeComponent(seen.parameters[0].second.GetLocalAddress().GetComponent()));
    host->GetHostEvent()->GetSessionOpenedEvent().Remove(std::make_pair(&sink, &CSink::Heard));
    EXPECT_TRUE(m_server->GetServerCommunicationManager()->FindSession(info.session));

    m_server->Stop();
    EXPECT_EQ((Lines{"libAlpha.so stop with host", "libBeta.so stop with host", "libAlpha.so stop with host"}),
              m_journal->Take());
    // The locator's disposal shut the host down.
    EXPECT_EQ(L"m_spExtensionHost",
              Raised([&] { hostService->GetExtensionHost(); }).get_value("PointerName").as_wstring());

    // The server takes its extensions along, the last one first, and frees
    // the libraries after them.
    EXPECT_TRUE(Resident("libAlpha.so"));
    m_server = nullptr;
    EXPECT_EQ((Lines{"libAlpha.so destroy", "libBeta.so destroy", "libAlpha.so destroy"}), m_journal->Take());
    EXPECT_FALSE(Resident("libAlpha.so"));
    EXPECT_FALSE(Resident("libBeta.so"));
}

TEST_F(ServerExtensions, WithoutExtensionsTheHostIsStillOffered)
{
    for (bool const element : {false, true}) {
        SCOPED_TRACE(element ? "empty Extensions element" : "no Extensions element");
        WriteConfiguration({}, element);
        ASSERT_NO_THROW(Start());
        EXPECT_TRUE(HostService()->GetExtensionHost());
        m_server->SetServerTransport(&m_transport);
        m_server->Stop();
        m_server = nullptr;
        EXPECT_TRUE(m_journal->Take().empty());
    }
}

TEST_F(ServerExtensions, AnExtensionThatCannotBeMadeFailsTheStartAndTheEarlierOnesGo)
{
    struct Case {
        char const* name;
        std::string path;
        std::wstring kind;
        int code; // of a system exception
    };
    for (Case const& c : {
             Case{"missing library", "ext\\Missing.dll", L"SystemException", 126},
             Case{"no CreateExtension", "ext\\NoEntry.dll", L"SystemException", 127},
             Case{"empty object", "ext\\Empty.dll", L"NullPointerException", 0},
             Case{"object that is no extension", "ext\\Plain.dll", L"BadCastException", 0},
             // In the program's library folder, where the loader's own search
             // would have found it: not below the install folder.
             Case{"planted library", "HalcyraExtJournal.dll", L"SystemException", 126},
             Case{"path out of the install folder", "..\\Srv\\ext\\Beta.dll", L"SystemException", 123},
         }) {
        SCOPED_TRACE(c.name);
        WriteConfiguration({"ext\\Alpha.dll", c.path, "ext\\Beta.dll"});
        EGeneric const e = Raised([&] { Start(); });
        SCOPED_TRACE(e.what());
        EXPECT_EQ(c.kind, e.get_value("TypeName").as_wstring());
        if (c.code) {
            EXPECT_EQ(c.code, e.get_value("Code").as_int());
        }
        if (c.kind == L"NullPointerException") {
            EXPECT_EQ(L"CreateExtension", e.get_value("PointerName").as_wstring());
        }
        if (c.kind != L"SystemException" || c.code != 123) {
            EXPECT_NE(std::wstring::npos, e.get_value("Path").as_wstring().find(L"C:\\Srv\\"));
        }
        // The one made before is gone with its library, none started, and
        // none after the failing one was made.
        Lines const expected = c.code == 123 ? Lines{} : Lines{"libAlpha.so create", "libAlpha.so destroy"};
        EXPECT_EQ(expected, m_journal->Take());
        EXPECT_FALSE(Resident("libAlpha.so"));
        m_server->Stop();
        m_server = nullptr;
        EXPECT_TRUE(m_journal->Take().empty());
    }
}

TEST_F(ServerExtensions, AFailingStartEndsThePassAndAFailingStopDoesNotEndTheServersStop)
{
    WriteConfiguration({"ext\\Alpha.dll", "ext\\Failing.dll", "ext\\Beta.dll"});
    ASSERT_NO_THROW(Start());
    m_journal->Take();

    EXPECT_THROW(m_server->SetServerTransport(&m_transport), std::runtime_error);
    EXPECT_EQ((Lines{"libAlpha.so start after transport", "libFailing.so start after transport"}), m_journal->Take());

    SmartPtr<IExtensionHostService> const hostService = HostService();
    m_server->Stop();
    EXPECT_EQ((Lines{"libAlpha.so stop with host", "libFailing.so stop with host", "libBeta.so stop with host"}),
              m_journal->Take());
    EXPECT_EQ(1u, m_trace->CountContaining("the extension refuses to stop"));
    // The rest of the stop ran: the threads ended and the locators were disposed.
    EXPECT_THROW(hostService->GetExtensionHost(), EGeneric);
    EXPECT_TRUE(m_server->GetHealthProblems().count(2));
}

} // namespace
