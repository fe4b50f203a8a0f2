// The server module in the real service host: the program as a child process
// loads this very module as "Halcyra.dll" from an install folder below a fresh
// machine root, with a real "ServerConfig.xml" beside it, and serves the real
// web extension; a frame posted with curl gets the module's health answer.

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_data.h"
#include "ko/strings.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/host_path.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"

#include "client_codec.h"
#include "host_process.h"
#include "outside_tools.h"

namespace {

namespace fs = std::filesystem;
using host_test::HostProcess;
using velix::messaging::IMessage;

constexpr wchar_t kProgramFilesInstall[] = L"C:\\Program Files\\Brelmont\\Server\\";

// The test process works in the child's machine root while it prepares it
// (registry and files), and goes back to its own afterwards.
class CRootOf {
public:
    explicit CRootOf(fs::path const& root)
    {
        if (char const* previous = getenv("VELIX_ROOT")) {
            m_previous = previous;
        }
        fs::create_directories(root);
        setenv("VELIX_ROOT", root.c_str(), 1);
        platform::ReloadMachineRoot();
    }
    ~CRootOf()
    {
        if (m_previous) {
            setenv("VELIX_ROOT", m_previous->c_str(), 1);
        } else {
            unsetenv("VELIX_ROOT");
        }
        platform::ReloadMachineRoot();
    }
    CRootOf(CRootOf const&) = delete;
    CRootOf& operator=(CRootOf const&) = delete;

private:
    std::optional<std::string> m_previous;
};

void SetText(HKEY root, std::wstring const& key, wchar_t const* name, std::wstring const& value)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(value);
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(0, RegSetKeyValueW(root, key.c_str(), name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())));
}

void SetNumber(HKEY root, std::wstring const& key, wchar_t const* name, DWORD value)
{
    ASSERT_EQ(0, RegSetKeyValueW(root, key.c_str(), name, REG_DWORD, &value, sizeof value));
}


class HalcyraHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        CRootOf const root(m_host.Root());
        std::wstring const traceKey = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
        SetText(HKEY_LOCAL_MACHINE, traceKey, L"TracePath", L"C:\\traces");
        SetNumber(HKEY_LOCAL_MACHINE, traceKey + L"\\Halcyra", L"EnableMask", 0x0E);
        SetNumber(HKEY_LOCAL_MACHINE, traceKey + L"\\Halcyra", L"ParamsMask", 0x101);
        m_install = platform::HostPathFromWindows(kProgramFilesInstall);
        fs::create_directories(m_install);
        halcyra_test::CopyInstallDataToHost(m_install);
        fs::create_symlink(HALCYRA_MODULE, m_install / "libHalcyra.so");
        fs::create_symlink(PELTRO_EXTENSION, m_install / "libPeltro.so");
        // The database subsystem loads the SQL Server provider at start.
        fs::create_symlink(HALMET_PROVIDER, m_install / "libHalmet.so");
        m_trace = platform::HostPathFromWindows(L"C:\\traces\\Halcyra.log");
        m_host.SetEnv("VELIX_LIBRARY_DIR", m_install.string());
        m_work = m_host.Dir() / "work";
        fs::create_directories(m_work);
    }

    void WriteConfiguration(std::string const& text)
    {
        std::ofstream(m_install / "ServerConfig.xml", std::ios::binary) << text;
    }

    static std::string Configuration(unsigned delayStart)
    {
        return "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
               "<TempDirectory>C:\\Program Files\\Brelmont\\Server\\Temp\\</TempDirectory>"
               "<System><DelayStart>" +
               std::to_string(delayStart) + "</DelayStart><StartPause>0</StartPause></System>"
               "</Properties></ServerConfiguration>\n";
    }

    std::string Trace() const { return host_test::Slurp(m_trace); }

    // Posts one request frame with curl; the decoded reply.
    SmartPtr<IMessage> Post(std::string const& url, std::wstring const& action)
    {
        std::string failure;
        SmartPtr<IMessage> const reply = m_codec.Post(url, action, (m_work / "request").string(), failure);
        EXPECT_TRUE(failure.empty()) << failure << m_host.Errors() << Trace();
        return reply;
    }

    HostProcess m_host;
    fs::path m_install;
    fs::path m_trace;
    fs::path m_work;
    halcyra_test::CClientCodec m_codec;
};

TEST_F(HalcyraHost, StartsAnswersEveryRequestWithItsStartingReasonAndEndsOnSigterm)
{
    // An hour's start delay: the post-initialisation waits it on the stop
    // event, so the server stays in health problem 1 for the whole test.
    WriteConfiguration(Configuration(3600));
    m_host.Start();
    std::string const url = m_host.ReadUrl();
    ASSERT_EQ(0u, url.rfind("https://127.0.0.1:", 0)) << url << m_host.Errors() << Trace();
    EXPECT_NE(std::string::npos,
              m_host.Errors().find("service Halcyra: Vantorel Management Server - Vantorel Management Server"))
        << m_host.Errors();
    ASSERT_TRUE(host_test::WaitForText(m_trace, "Start server success")) << Trace();
    std::string const trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("[Halcyra::Start] Server version: 8.8.15891.0 ")) << trace;
    EXPECT_NE(std::string::npos, trace.find("Install directory: C:\\Program Files\\Brelmont\\Server\\")) << trace;

    for (int i = 0; i < 2; ++i) {
        SmartPtr<IMessage> const reply = Post(url, L"OpenSession");
        ASSERT_TRUE(reply);
        EXPECT_EQ(L"Exception", reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        EGeneric const answer = velix::messaging::ParseMessageException(reply);
        EXPECT_EQ(L"The server is starting and does not take requests yet.",
                  answer.get_value("Description").as_wstring());
    }

    m_host.Signal(SIGTERM);
    EXPECT_EQ(0, m_host.Wait()) << m_host.Errors();
    EXPECT_NE(std::string::npos, Trace().find("[Halcyra::CHalcyra::~CHalcyra] End")) << Trace();
}

TEST_F(HalcyraHost, AMissingOrMalformedConfigurationEndsTheStartWith13)
{
    struct Case {
        char const* name;
        std::optional<std::string> file;
    };
    Case const cases[] = {
        {"missing", std::nullopt},
        {"malformed", std::string("<ServerConfiguration><Properties></ServerConfiguration>")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(m_install / "ServerConfig.xml", ignored);
        fs::remove(m_trace, ignored);
        if (c.file) {
            WriteConfiguration(*c.file);
        }
        m_host.Start();
        EXPECT_EQ(13, m_host.Wait()) << m_host.Errors();
        std::string const trace = Trace();
        EXPECT_NE(std::string::npos, trace.find("[Halcyra::Start] Start server failed\n")) << trace;
        EXPECT_NE(std::string::npos, trace.find("load_xml")) << trace;
        EXPECT_NE(std::string::npos, trace.find("The server configuration file could not be loaded.")) << trace;
        EXPECT_NE(std::string::npos, trace.find("Halcyra::CHalcyra::ReadConfigurationFile")) << trace;
        EXPECT_EQ(std::string::npos, trace.find("Start server success")) << trace;
    }
}

TEST_F(HalcyraHost, AnOracleDatabaseEndsTheStartWith13)
{
    // The Oracle provider is not installed: the database subsystem cannot
    // load it, and nothing after it starts.
    WriteConfiguration("<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties><DB type=\"1\"/>"
                       "<System><StartPause>0</StartPause></System></Properties></ServerConfiguration>\n");
    m_host.Start();
    EXPECT_EQ(13, m_host.Wait()) << m_host.Errors();
    std::string const trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("ReadUaDataSchema: success")) << trace;
    EXPECT_NE(std::string::npos, trace.find("DbLibError")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("InitializeDBSubsystem: success")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("Start server success")) << trace;
}

} // namespace
