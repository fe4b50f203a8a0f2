// The server object in this process: its guards, counters and health, its
// preferred UI languages, the configuration file as it is read and traced,
// and the directory setters rewriting the real file (read back with xmllint).

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install_data.h"
#include "halcyra.h"
#include "ko/strings.h"
#include "outside_tools.h"
#include "platform/host_path.h"
#include "platform/locale_name.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/ui_language.h"
#include "platform/utf16.h"
#include "qe/base64.h"
#include "qe/crypt_data_service.h"
#include "qe/secure_buf.h"
#include "raised.h"
#include "recording_trace.h"
#include "rix/object_key.h"
#include "tiberan/file_system_service.h"

namespace {

namespace fs = std::filesystem;
using Halcyra::CHalcyra;
using halcyra_test::kInstall;
using halcyra_test::Raised;

// The tests name files by their Windows path, while std::filesystem, WriteFile and xmllint work on
// the host's, so paths are converted here first.
std::string HostPath(std::wstring const& windowsPath) { return platform::HostPathFromWindows(windowsPath); }

// Binary mode keeps the bytes as they are, so comparing two readings also notices a change of line
// ends alone. A file that cannot be opened reads as an empty string.
std::string ReadText(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What xmllint reads at the path of the file.
std::string XPath(std::string const& file, std::string const& expression)
{
    int status = 0;
    // The expression stands between single quotes on the command line, so it must not hold one
    // itself. The error output joins the normal output, which lets the check below print xmllint's
    // own complaint.
    std::string const out =
        quornel_test::Run("xmllint --xpath '" + expression + "' " + quornel_test::Quoted(file) + " 2>&1", status);
    EXPECT_EQ(0, status) << out;
    // xmllint ends what it prints with a line break.
    return !out.empty() && out.back() == '\n' ? out.substr(0, out.size() - 1) : out;
}

// The credentials tool's form of a secret: base64 of the machine-scope blob.
std::string Protected(std::wstring text)
{
    SmartPtr<qe::ICryptDataService> const crypt(new qe::CCryptDataService);
    qe::SecureBuf<wchar_t, 0> const secret(text);
    // The blob is binary; base64 gives it a form that can stand in an XML attribute.
    return qe::base64::Encode(crypt->ProtectData(secret, qe::ICryptDataService::LocalMachine));
}

// gtest builds a new fixture for each test, so the lines recorded in m_trace never carry over. A
// server object given m_trace writes to the recorder that AllTrace reads.
class ServerObject : public ::testing::Test {
protected:
    SmartPtr<quornel_test::CRecordingTrace> m_trace{new quornel_test::CRecordingTrace};
    platform::ScopedMachineRoot m_root;

    // The file name is appended without a separator, so kInstall has to end in one.
    std::string ConfigFile() const { return HostPath(std::wstring(kInstall) + L"ServerConfig.xml"); }

    // The start delay in seconds: a long one keeps post-initialisation away.
    void WriteConfiguration(std::string const& properties, std::string const& delayStart = "0")
    {
        // The directory must exist before anything is put in it, and the configuration is written
        // last so that it stands whatever the copied install data brought. The properties go in as
        // raw XML: a caller has to escape its own values.
        fs::create_directories(HostPath(kInstall));
        halcyra_test::CopyInstallData(kInstall);
        quornel_test::WriteFile(ConfigFile(),
                                "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>" + properties +
                                    "<System><DelayStart>" + delayStart +
                                    "</DelayStart><StartPause>0</StartPause></System></Properties>"
                                    "</ServerConfiguration>\n");
    }

    // The break after each line keeps a search from matching text that only arises where two lines
    // meet.
    std::string AllTrace() const
    {
        std::string all;
        for (std::string const& line : m_trace->Lines()) {
            all += line + "\n";
        }
        return all;
    }
};

TEST_F(ServerObject, GuardsAreTakenOnceAndCountersCount)
{
    SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
    // Member pointers let one sequence run against all three guards. Begin returns true only when
    // it takes the guard and End only when it releases one, so the answers false, true, false,
    // true, false leave each guard free again.
    struct Guard {
        char const* name;
        bool (CHalcyra::*begin)();
        bool (CHalcyra::*end)();
    };
    for (Guard const& g : {Guard{"archive", &CHalcyra::TryBeginArchive, &CHalcyra::EndArchive},
                           Guard{"report", &CHalcyra::TryBeginReport, &CHalcyra::EndReport},
                           Guard{"federation", &CHalcyra::TryBeginFederationSync, &CHalcyra::EndFederationSync}}) {
        SCOPED_TRACE(g.name);
        EXPECT_FALSE((*server.*g.end)()); // not taken
        EXPECT_TRUE((*server.*g.begin)());
        EXPECT_FALSE((*server.*g.begin)());
        EXPECT_TRUE((*server.*g.end)());
        EXPECT_FALSE((*server.*g.end)());
    }
    // Begin returns the count after adding, End the count after subtracting: 1, 2, then 1. The
    // configuration count stays at 1 here, so the federation's first answer of 1 shows that it is
    // counted separately.
    EXPECT_EQ(1, server->BeginConfigurationLoad());
    EXPECT_EQ(2, server->BeginConfigurationLoad());
    EXPECT_EQ(1, server->EndConfigurationLoad());
    EXPECT_EQ(1, server->BeginFederationLoad());
    EXPECT_EQ(0, server->EndFederationLoad());

    server->AddConfigurationRequest(Rix::MakePObjectKey(L"Server", L"Vantorel", L"S-1-5-21-1"));
    server->AddConfigurationRequest(Rix::MakePObjectKey(L"Server", L"Vantorel", L"S-1-5-21-2"));
    // With false the list is only looked at, so both requests are still there for the next call;
    // with true it is handed over and emptied. The oldest request comes first.
    EXPECT_EQ(2u, server->GetConfigurationRequests(false).size());
    Halcyra::ConfigurationRequests const taken = server->GetConfigurationRequests(true);
    ASSERT_EQ(2u, taken.size());
    EXPECT_EQ(L"S-1-5-21-1", taken.front()->GetInstanceID());
    EXPECT_TRUE(server->GetConfigurationRequests(true).empty());

    EXPECT_FALSE(server->IsReloadRequired());
    server->SetReloadRequired(true);
    EXPECT_TRUE(server->IsReloadRequired());
    EXPECT_FALSE(server->IsCorruptJournalPending());
    server->SetCorruptJournalPending(true);
    EXPECT_TRUE(server->IsCorruptJournalPending());
    server->SetCorruptJournalPending(false);
    EXPECT_FALSE(server->IsCorruptJournalPending());

    // Both wake the parent link once (the event resets itself).
    EXPECT_FALSE(server->ParentLinkWakeEvent().Signaled(0));
    server->SignalSelfServerMoved();
    EXPECT_TRUE(server->ParentLinkWakeEvent().Signaled(0));
    EXPECT_FALSE(server->ParentLinkWakeEvent().Signaled(0));
    // The check before this has found the event cleared, so the signal seen next can only come
    // from this call.
    server->ReconnectParentServer();
    EXPECT_TRUE(server->ParentLinkWakeEvent().Signaled(0));
}

TEST_F(ServerObject, TheSmallestHealthProblemNamesTheReason)
{
    struct Case {
        // A set is sorted, so {3, 1} and {1, 3} are the same input and the order of reporting
        // cannot matter.
        std::set<int> problems;
        std::wstring reason;
    };
    std::wstring const unhealthy = L"The server cannot take requests at the moment.";
    // The smallest number picks the sentence: {9, 5} gives that of 5. If the smallest has no
    // sentence of its own the general one is used, as for {-1, 1}, although 1 has one. Number 3 is
    // the exception: with 6 present it steps aside and the next smallest speaks, which is 5 in {3,
    // 5, 6}. A 1 or 2 still wins over both.
    Case const cases[] = {
        {{}, unhealthy},
        {{1}, L"The server is starting and does not take requests yet."},
        {{2}, L"The server is stopping."},
        {{3, 1}, L"The server is starting and does not take requests yet."},
        {{3}, L"The server is initializing."},
        // The initialisation waits for the database: the database is named.
        {{3, 6}, L"The server is not connected to the database."},
        {{3, 5, 6}, L"The directory services of the server are not running."},
        {{1, 3, 6}, L"The server is starting and does not take requests yet."},
        {{2, 3, 6}, L"The server is stopping."},
        {{4}, L"The server is not available."},
        {{9, 5}, L"The directory services of the server are not running."},
        {{6}, L"The server is not connected to the database."},
        {{7}, L"The server's own object is missing from the directory."},
        {{8, 9}, L"The server's own object in the directory is damaged."},
        {{9}, L"The connection to the directory was lost."},
        {{10}, unhealthy},
        {{-1, 1}, unhealthy},
    };
    for (Case const& c : cases) {
        // With error code 0 and an empty text, problem 6 keeps its plain sentence.
        EXPECT_EQ(c.reason, CHalcyra::HealthReason(c.problems, 0, L""));
    }
    // Once a code and a text are passed, problem 6 puts both into its sentence. The second call
    // shows that 3 steps aside for this form as well.
    EXPECT_EQ(L"The database is not available (error 4060: login failed).",
              CHalcyra::HealthReason({6, 7}, 4060, L"login failed"));
    EXPECT_EQ(L"The database is not available (error 2: refused).", CHalcyra::HealthReason({3, 6}, 2, L"refused"));

    SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
    EXPECT_FALSE(server->IsHealthy()); // problem 1 from construction
    EXPECT_EQ(L"The server is starting and does not take requests yet.", server->GetHealthReason());
    // Problem 6 is set before 1 is cleared, so the server has a problem throughout and only the
    // reason changes.
    server->SetHealthProblem(6, true);
    server->SetHealthProblem(1, false);
    EXPECT_EQ(L"The server is not connected to the database.", server->GetHealthReason());
    // Problems are present or absent, not counted. Clearing one a second time changes nothing.
    server->SetHealthProblem(6, false);
    server->SetHealthProblem(6, false);
    EXPECT_TRUE(server->IsHealthy());
    // A healthy server still returns the general sentence, so a caller has to ask IsHealthy and
    // cannot take an empty reason as the sign of health.
    EXPECT_EQ(unhealthy, server->GetHealthReason());
}

TEST_F(ServerObject, ManyThreadsOnGuardsCountersRequestsAndHealth)
{
    SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    std::atomic<int> archives{0};
    std::atomic<int> taken{0};
    std::atomic<bool> endedWithoutBegin{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run; everything else is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Losing the guard to another thread is expected and simply skipped. The thread
                // that did take it must be the one able to release it, so a false from EndArchive
                // here means that the guard was disturbed.
                if (server->TryBeginArchive()) {
                    ++archives;
                    if (!server->EndArchive()) {
                        endedWithoutBegin = true;
                    }
                }
                server->BeginConfigurationLoad();
                server->EndConfigurationLoad();
                server->AddConfigurationRequest(Rix::MakePObjectKey(L"Server", L"Vantorel", std::to_wstring(i)));
                // Each thread empties the list in rounds 0, 50 and so on up to 450, ten times in
                // all. It also takes requests of the other threads, so only the sum over all
                // threads means something.
                if (i % 50 == 0) {
                    taken += static_cast<int>(server->GetConfigurationRequests(true).size());
                }
                // Codes 10 to 17, one for each thread: no thread can clear the problem of another,
                // and its own keeps the server unhealthy between the two calls.
                int const code = 10 + t;
                server->SetHealthProblem(code, true);
                EXPECT_FALSE(server->IsHealthy());
                EXPECT_FALSE(server->GetHealthReason().empty());
                server->SetHealthProblem(code, false);
                server->SetReloadRequired(i % 2 == 0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Requests added after the last emptying are still in the list. They are collected once all
    // threads have ended, otherwise the total would fall short.
    taken += static_cast<int>(server->GetConfigurationRequests(true).size());
    // The very first attempt finds the guard free, so at least one has to succeed however the
    // threads are scheduled.
    EXPECT_GT(archives.load(), 0);
    EXPECT_FALSE(endedWithoutBegin.load());
    // Begin returns one more than the count it found, so subtracting 1 shows what the threads left
    // behind: 0 if every Begin was matched by its End.
    EXPECT_EQ(0, server->BeginConfigurationLoad() - 1);
    // 8 threads with 500 rounds make 4000 requests. One lost would lower the sum, one handed out
    // twice would raise it.
    EXPECT_EQ(kThreads * kRounds, taken.load());
    // Only problem 1 of construction is left.
    server->SetHealthProblem(1, false);
    EXPECT_TRUE(server->IsHealthy());
}

TEST_F(ServerObject, PreferredUILanguagesOrTheEnglishFallback)
{
    {
        // The inner block ends this server before the locale values are written, so the one built
        // further down starts with them in place.
        SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        // No product locale (and no program export): "en-us" alone.
        std::vector<wchar_t> const fallback{L'e', L'n', L'-', L'u', L's', L'\0', L'\0'};
        EXPECT_EQ(fallback, server->GetPreferredUILanguages());
    }

    // The size of a REG_SZ value counts its terminator, hence the two extra zero bytes: 5
    // characters make 10 bytes, 12 with the terminator.
    std::vector<std::uint8_t> locale = platform::ToUtf16LeBytes(L"ru-RU");
    locale.insert(locale.end(), {0, 0});
    ASSERT_EQ(0, RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", REG_SZ,
                                 locale.data(), static_cast<DWORD>(locale.size())));
    ASSERT_EQ(0, platform::SetSystemDefaultLocaleName(L"de-DE"));
    // The length is given because the literal holds nulls and would otherwise end at the first.
    // Three names of 5 characters with a null each make 18, and the null that closes the list
    // makes 19. The product's locale comes first, then English, then the system default.
    std::wstring const expected(L"ru-RU\0en-US\0de-DE\0\0", 19);
    // A length of 4 is too small on purpose: the call fails but stores the 19 it needs. That still
    // fits the buffer of 32, so the second call runs with exactly the reported length.
    DWORD length = 4;
    wchar_t buffer[32];
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, CHalcyra::GetPreferredUILanguages(buffer, &length));
    EXPECT_EQ(19u, length);
    EXPECT_EQ(ERROR_SUCCESS, CHalcyra::GetPreferredUILanguages(buffer, &length));
    EXPECT_EQ(expected, std::wstring(buffer, length));

    SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
    EXPECT_EQ(std::vector<wchar_t>(expected.begin(), expected.end()), server->GetPreferredUILanguages());
    // The constructing thread prefers them from now on.
    ULONG count = 0;
    ULONG size = 32;
    ASSERT_TRUE(GetThreadPreferredUILanguages(MUI_LANGUAGE_NAME | MUI_THREAD_LANGUAGES, &count, buffer, &size));
    // Building the string from the buffer stops at the first null, so only the first language of
    // the list is compared.
    EXPECT_EQ(L"ru-RU", std::wstring(buffer));
    // Zero flags and a null list clear the thread's languages again. The test thread goes on to
    // run other tests, which would inherit them.
    SetThreadPreferredUILanguages(0, nullptr, nullptr);
}

TEST_F(ServerObject, TheConfigurationTraceNeverShowsAPassword)
{
    std::string const dbPassword = Protected(L"db-secret");
    // Unlike the database password this value is not protected: the last check gets it back just
    // as it stands in the file.
    std::string const penlarkPassword = "UGYhmOGcsk1sZEHpUVT=";
    WriteConfiguration("<DB type=\"2\" dataSource=\"srv\" schemaName=\"velix\" userName=\"sa\" userPassword=\"" +
                       dbPassword + "\"/><Penlark login=\"fw\" password=\"" + penlarkPassword + "\"/>");
    SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
    // Start is not called here, so the install directory is set by hand before the file is read.
    server->GetDirectorySetting().SetInstallDirectory(kInstall);
    server->ReadConfigurationFile(std::wstring(kInstall) + L"ServerConfig.xml");
    std::string const trace = AllTrace();
    EXPECT_NE(std::string::npos, trace.find("[Halcyra::CHalcyra::ReadConfigurationFile] Configuration: \n<?xml"))
        << trace;
    EXPECT_NE(std::string::npos, trace.find("userPassword=\"*****\"")) << trace;
    // The search minds upper and lower case, so the masked userPassword does not match it. A hit
    // has to come from the Penlark attribute.
    EXPECT_NE(std::string::npos, trace.find("password=\"*****\"")) << trace;
    // The values themselves are looked for in the whole trace, not just in their attributes, so a
    // message quoting one elsewhere would fail too.
    EXPECT_EQ(std::string::npos, trace.find(dbPassword)) << trace;
    EXPECT_EQ(std::string::npos, trace.find(penlarkPassword)) << trace;
    EXPECT_NE(std::string::npos, trace.find("dataSource=\"srv\"")) << trace;
    // The setting objects got the values.
    EXPECT_EQ(L"srv", server->GetDBSetting().GetDataSource());
    EXPECT_EQ(L"UGYhmOGcsk1sZEHpUVT=", server->GetPenlarkSetting().GetPas());
}

TEST_F(ServerObject, TheTraceOfOddOrBrokenDocumentsShowsNoPasswordEither)
{
    // Documents a setting object may refuse (the start then fails), with the
    // password where a careless masking would miss it.
    std::string const secret = "Zm1bXejwOJAjVKQgJ8FtzY==";
    // The forms vary what a text search might rely on: a second attribute with a similar name, a
    // namespace prefix, single quotes and a repeated element, an entity behind the secret, a
    // deeper parent, and a start delay that is not a number.
    std::string const cases[] = {
        "<DB userPassword=\"" + secret + "\" userPassword2=\"x\"/>",
        "<DB xmlns:p=\"urn:p\" p:userPassword=\"" + secret + "\"/>",
        "<DB userPassword='" + secret + "'/><DB userPassword=\"" + secret + "\"/>",
        "<Penlark password=\"" + secret + "&amp;more\"/>",
        "<Other><Penlark password=\"" + secret + "\"/></Other>",
        "<DB userPassword=\"" + secret + "\"><!-- --></DB><System><DelayStart>x</DelayStart></System>",
    };
    for (std::string const& properties : cases) {
        SCOPED_TRACE(properties);
        WriteConfiguration(properties);
        // Each case gets its own recorder. With a shared one, the masked text of an earlier case
        // could satisfy the checks of a later one.
        SmartPtr<quornel_test::CRecordingTrace> const trace(new quornel_test::CRecordingTrace);
        SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(trace)));
        server->GetDirectorySetting().SetInstallDirectory(kInstall);
        try {
            server->ReadConfigurationFile(std::wstring(kInstall) + L"ServerConfig.xml");
        } catch (EGeneric const&) {
            // refused by a setting object: the trace was written before
        }
        // The lines are joined without breaks here, so a secret split over two of them would still
        // be found.
        std::string all;
        for (std::string const& line : trace->Lines()) {
            all += line;
        }
        // This proves that the document was traced at all; without it the search for the secret
        // would also succeed on an empty trace.
        EXPECT_NE(std::string::npos, all.find("Configuration:")) << all;
        // Only the first 12 characters are looked for, so a masking that hides just the end of the
        // value fails as well.
        EXPECT_EQ(std::string::npos, all.find(secret.substr(0, 12))) << all;
        EXPECT_NE(std::string::npos, all.find("*****")) << all;
    }

    // A document that does not parse is never traced.
    quornel_test::WriteFile(ConfigFile(),
                            "<ServerConfiguration><Properties><DB userPassword=\"" + secret + "\"></Properties>");
    // The cases above wrote to recorders of their own, so m_trace holds nothing but the lines of
    // this server.
    SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
    EGeneric const e = Raised([&] { server->ReadConfigurationFile(std::wstring(kInstall) + L"ServerConfig.xml"); });
    EXPECT_EQ(L"InvalidOperationException", e.get_value("TypeName").as_wstring());
    EXPECT_EQ(L"load_xml", e.get_value("InvalidOperationName").as_wstring());
    EXPECT_EQ(L"The server configuration file could not be loaded.", e.get_value("Description").as_wstring());
    EXPECT_EQ(L"Halcyra::CHalcyra::ReadConfigurationFile", e.get_value("SourceFunction").as_wstring());
    EXPECT_EQ(std::string::npos, AllTrace().find(secret.substr(0, 12))) << AllTrace();
}

// Each attached file is spooled into the temporary directory: reading the
// configuration makes a missing one, and one that cannot be made leaves the
// start going with its name in the trace.
TEST_F(ServerObject, TheTemporaryDirectoryIsMadeWhenTheConfigurationIsRead)
{
    // A null in traced means that no line about the temporary directory may appear at all.
    struct Case {
        char const* name;
        wchar_t const* directory;
        bool made; // there afterwards
        char const* traced;
    } const cases[] = {
        {"missing", L"C:\\Srv\\Made\\Temp\\", true, "The temporary directory C:\\Srv\\Made\\Temp\\ was made"},
        {"there already", L"C:\\Srv\\", true, nullptr},
        {"below a file", L"C:\\Srv\\Blocked\\Temp\\", false,
         "The temporary directory C:\\Srv\\Blocked\\Temp\\ cannot be made"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        WriteConfiguration("<TempDirectory>" + as_string(c.directory) + "</TempDirectory>");
        // A plain file stands where the third case needs a parent directory, so that one cannot be
        // made. As the file lies in C:\Srv, the directory of the second case exists before the
        // server reads its configuration.
        quornel_test::WriteFile(HostPath(L"C:\\Srv\\Blocked"), "a file");
        SmartPtr<quornel_test::CRecordingTrace> const trace(new quornel_test::CRecordingTrace);
        SmartPtr<CHalcyra> const server(new CHalcyra(SmartPtr<qe::ITraceService>(trace)));
        server->GetDirectorySetting().SetInstallDirectory(kInstall);
        // There is no try around this call: even for the directory that cannot be made, reading
        // has to return normally.
        server->ReadConfigurationFile(std::wstring(kInstall) + L"ServerConfig.xml");
        EXPECT_EQ(c.made, fs::is_directory(HostPath(c.directory)));
        std::string all;
        for (std::string const& line : trace->Lines()) {
            all += line + "\n";
        }
        if (c.traced) {
            EXPECT_NE(std::string::npos, all.find(c.traced)) << all;
        } else {
            EXPECT_EQ(std::string::npos, all.find("The temporary directory")) << all;
        }
    }
}

// A started server: the file-system service exists, the file is beside it.
class StartedServer : public ServerObject {
protected:
    // The file must be written before Start reads it. The directories given here are the old
    // values that the setter tests later expect in the trace and in the running server.
    void SetUp() override
    {
        WriteConfiguration("<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
                           "<ArchivesDirectory>C:\\Srv\\Archives\\</ArchivesDirectory>"
                           "<RepositoryDirectory>C:\\Srv\\Repository\\</RepositoryDirectory>",
                           // Started, not post-initialised: the server stays "starting".
                           "3600");
        m_server = SmartPtr<CHalcyra>(new CHalcyra(SmartPtr<qe::ITraceService>(m_trace)));
        m_server->Start(kInstall);
    }
    // gtest also calls this after a SetUp that failed, when m_server may still be empty. A test
    // that has stopped the server itself gets a further Stop here, which has to do no harm.
    void TearDown() override
    {
        if (m_server) {
            m_server->Stop();
        }
    }

    // As a member of the derived class it is destroyed before the recorder and the machine root of
    // the base, so both outlive the server.
    SmartPtr<CHalcyra> m_server;
};

TEST_F(StartedServer, ValidPaths)
{
    std::wstring const base = Tiberan::CFileSystemService().GetBaseDirectory();
    // This has to end the test on an empty base, since back() on an empty string is undefined.
    ASSERT_FALSE(base.empty());
    bool const baseEnds = base.back() == L'\\' || base.back() == L'/';
    std::wstring const below = baseEnds ? base : base + L"\\";
    struct Case {
        std::wstring path;
        std::wstring valid;
    };
    // A path is absolute if a drive, its colon and a separator begin it, or two separators with
    // more behind them; others go below the base directory. Then a separator is added at the end
    // unless one is there. Either slash counts and is kept as written, so d:/data/ comes back
    // unchanged.
    Case const cases[] = {
        {L"D:\\Data", L"D:\\Data\\"},
        {L"d:/data/", L"d:/data/"},
        {L"C:\\", L"C:\\"},
        {L"\\\\srv\\share", L"\\\\srv\\share\\"},
        {L"\\\\srv\\share\\", L"\\\\srv\\share\\"},
        {L"C:", below + L"C:\\"},           // a drive alone is relative
        {L"C", below + L"C\\"},             // so is a single letter
        {L"C:x", below + L"C:x\\"},
        {L"Temp\\", below + L"Temp\\"},     // no second separator at the end
        {L"Data\\Sub", below + L"Data\\Sub\\"},
        {L"\\Data", base + L"\\Data\\"},    // no separator added before it
        {L"\\\\", base + L"\\\\"},          // two characters only: relative
        {L"", below},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.valid, m_server->GetValidPath(c.path)) << as_string(c.path);
    }
}

TEST_F(StartedServer, SettersRewriteTheFileForTheNextStartOnly)
{
    // The three paths differ in form on purpose: without a final separator, with one, and with
    // forward slashes. Only the first is changed on its way into the file.
    m_server->SetTempDirectory(L"C:\\Srv\\NewTemp");
    m_server->SetArchiveDirectory(L"C:\\Srv\\NewArchives\\");
    m_server->SetRepositoryDirectory(L"C:/Srv/NewRepository/");
    std::string const file = ConfigFile();
    EXPECT_EQ("C:\\Srv\\NewTemp\\", XPath(file, "string(/ServerConfiguration/Properties/TempDirectory)"));
    EXPECT_EQ("C:\\Srv\\NewArchives\\", XPath(file, "string(/ServerConfiguration/Properties/ArchivesDirectory)"));
    // The setter says ArchiveDirectory but the element is ArchivesDirectory; an element named
    // after the setter would be a stray one.
    EXPECT_EQ("0", XPath(file, "count(//ArchiveDirectory)"));
    EXPECT_EQ("C:/Srv/NewRepository/", XPath(file, "string(/ServerConfiguration/Properties/RepositoryDirectory)"));
    // The old element is replaced rather than joined by a second, and the start delay, which no
    // setter touches, survives the rewriting.
    EXPECT_EQ("1", XPath(file, "count(/ServerConfiguration/Properties/TempDirectory)"));
    EXPECT_EQ("3600", XPath(file, "string(/ServerConfiguration/Properties/System/DelayStart)"));
    for (wchar_t const* made : {L"C:\\Srv\\NewTemp", L"C:\\Srv\\NewArchives", L"C:\\Srv\\NewRepository"}) {
        EXPECT_TRUE(fs::is_directory(HostPath(made))) << as_string(made);
    }
    // Only the temporary directory is opened to the authenticated users.
    std::vector<Tiberan::CFileSystemService::CGrant> const grants = Tiberan::CFileSystemService::ReadGrants();
    ASSERT_EQ(1u, grants.size());
    EXPECT_NE(std::wstring::npos, grants[0].m_path.find(L"NewTemp"));
    EXPECT_EQ(L"S-1-5-11", grants[0].m_sid);
    EXPECT_EQ(0x1F01FFu, grants[0].m_accessMask);
    EXPECT_EQ(3u, grants[0].m_inheritance);
    // The running server keeps what it read.
    EXPECT_EQ(L"C:\\Srv\\Temp\\", m_server->GetTempDirectory());
    EXPECT_EQ(L"C:\\Srv\\Archives\\", m_server->GetArchiveDirectory());
    std::string const trace = AllTrace();
    EXPECT_NE(std::string::npos,
              trace.find("Directory for temporary files changed from [C:\\Srv\\Temp\\] to [C:\\Srv\\NewTemp\\]"))
        << trace;
    EXPECT_NE(std::string::npos,
              trace.find("Directory for archives changed from [C:\\Srv\\Archives\\] to [C:\\Srv\\NewArchives\\]"))
        << trace;
}

TEST_F(StartedServer, SettersRefuseEmptyPathsAndFiles)
{
    struct Case {
        void (CHalcyra::*set)(std::wstring const&);
        std::wstring parameter;
        std::wstring description;
    };
    Case const cases[] = {
        {&CHalcyra::SetTempDirectory, L"TempDirectory", L"The directory for temporary files must not be empty."},
        {&CHalcyra::SetArchiveDirectory, L"ArchiveDirectory", L"The directory for archives must not be empty."},
        {&CHalcyra::SetRepositoryDirectory, L"RepositoryDirectory",
         L"The directory for the repository must not be empty."},
    };
    // The bytes are kept so that the end of the test can show that neither refusal touched the
    // file.
    std::string const before = ReadText(ConfigFile());
    fs::create_directories(HostPath(L"C:\\Srv\\Data"));
    quornel_test::WriteFile(HostPath(L"C:\\Srv\\Data\\file"), "not a directory");
    for (Case const& c : cases) {
        EGeneric const empty = Raised([&] { (*m_server.*c.set)(L""); });
        EXPECT_EQ(L"ArgumentException", empty.get_value("TypeName").as_wstring());
        EXPECT_EQ(c.parameter, empty.get_value("ArgumentName").as_wstring());
        EXPECT_EQ(c.description, empty.get_value("Description").as_wstring());
        // The path of an existing file passes the check for emptiness and fails later, as a system
        // error instead of an argument error.
        EGeneric const file = Raised([&] { (*m_server.*c.set)(L"C:\\Srv\\Data\\file"); });
        EXPECT_EQ(L"SystemException", file.get_value("TypeName").as_wstring());
        EXPECT_EQ(29, file.get_value("Code").as_int());
    }
    // Both refusals have to come before anything is saved or opened: one rewritten byte or a
    // single grant would show here.
    EXPECT_EQ(before, ReadText(ConfigFile()));
    EXPECT_TRUE(Tiberan::CFileSystemService::ReadGrants().empty());
}

// A console's path never climbs: a ".." step anywhere is refused, a name
// that only contains two dots is not.
TEST_F(StartedServer, AValidPathHasNoParentStep)
{
    // The steps stand at the start, in the middle and at the end, behind a drive and a share, and
    // with either separator or a mix of both.
    for (std::wstring const path : {L"..", L"..\\Windows", L"Data\\..", L"C:\\Srv\\..\\Windows", L"C:/Srv/../x",
                                    L"\\\\srv\\share\\..\\other", L"a/..\\b"}) {
        EGeneric const e = Raised([&] { m_server->GetValidPath(path); });
        EXPECT_EQ(L"ArgumentException", e.get_value("TypeName").as_wstring()) << as_string(path);
        EXPECT_EQ(L"path", e.get_value("ArgumentName").as_wstring()) << as_string(path);
    }
    EXPECT_EQ(L"D:\\a..b\\", m_server->GetValidPath(L"D:\\a..b"));
    EXPECT_EQ(L"D:\\...\\", m_server->GetValidPath(L"D:\\..."));
}

// A folder that is there already keeps the access it has: only one the server
// makes for its temporary files is opened to the authenticated users.
TEST_F(StartedServer, AnExistingTemporaryFolderIsNotOpenedUp)
{
    // The folder has to exist before the setter runs, as that alone decides whether access is
    // granted. The path is written to the file either way.
    fs::create_directories(HostPath(L"C:\\Windows\\Temp"));
    m_server->SetTempDirectory(L"C:\\Windows\\Temp\\");
    EXPECT_EQ("C:\\Windows\\Temp\\", XPath(ConfigFile(), "string(/ServerConfiguration/Properties/TempDirectory)"));
    EXPECT_TRUE(Tiberan::CFileSystemService::ReadGrants().empty());
}

TEST_F(StartedServer, ChangingOneElementOfTheFile)
{
    // The method takes the Windows path while xmllint needs the host's, so both forms of the same
    // file are kept.
    std::wstring const path = std::wstring(kInstall) + L"ServerConfig.xml";
    std::string const file = ConfigFile();
    quornel_test::WriteFile(file,
                            "<ServerConfiguration><Properties><A>1</A><B/><A>2</A></Properties></ServerConfiguration>");
    // The first of two is removed and the new one is the last child.
    m_server->ChangeConfigurationElement(path, L"/ServerConfiguration/Properties", L"A", L"x < y & z", false);
    // A1, B, A2 has become B, A2 and the new A: still two. B is now the first child, and the first
    // A behind it holds 2.
    EXPECT_EQ("2", XPath(file, "count(/ServerConfiguration/Properties/A)"));
    EXPECT_EQ("2", XPath(file, "string(/ServerConfiguration/Properties/*[1]/following-sibling::A)"));
    // With false the value is plain text, so the characters special to XML have to be escaped in
    // the file for xmllint to read them back unchanged.
    EXPECT_EQ("x < y & z", XPath(file, "string(/ServerConfiguration/Properties/*[last()])"));
    EXPECT_EQ("A", XPath(file, "name(/ServerConfiguration/Properties/*[last()])"));

    // With true the value is taken as XML and becomes child nodes. An empty value in this mode
    // leaves the element in place without any content, as the next call shows.
    m_server->ChangeConfigurationElement(path, L"/ServerConfiguration/Properties", L"B", L"<Inner a=\"1\"><C/></Inner>",
                                         true);
    EXPECT_EQ("1", XPath(file, "string(/ServerConfiguration/Properties/B/Inner/@a)"));
    EXPECT_EQ("1", XPath(file, "count(/ServerConfiguration/Properties/B/Inner/C)"));
    m_server->ChangeConfigurationElement(path, L"/ServerConfiguration/Properties", L"B", L"", true);
    EXPECT_EQ("0", XPath(file, "count(/ServerConfiguration/Properties/B/node())"));

    std::string const before = ReadText(file);
    EGeneric const missing =
        Raised([&] { m_server->ChangeConfigurationElement(path, L"/ServerConfiguration/Nothing", L"A", L"1", false); });
    EXPECT_EQ(L"xml::element(/ServerConfiguration/Nothing)", missing.get_value("InvalidOperationName").as_wstring());
    EXPECT_EQ(L"Halcyra::CHalcyra::ChangeConfigurationElement", missing.get_value("SourceFunction").as_wstring());
    EGeneric const notXml =
        Raised([&] { m_server->ChangeConfigurationElement(path, L"/ServerConfiguration/Properties", L"B", L"<a>", true); });
    EXPECT_EQ(L"InvalidOperationException", notXml.get_value("TypeName").as_wstring());
    // A missing parent and a value that is not well-formed both raise before the file is saved, so
    // its bytes are the same as before.
    EXPECT_EQ(before, ReadText(file));
    EGeneric const noFile = Raised(
        [&] { m_server->ChangeConfigurationElement(L"C:\\Srv\\none.xml", L"/ServerConfiguration", L"A", L"1", false); });
    EXPECT_EQ(L"load_xml", noFile.get_value("InvalidOperationName").as_wstring());
}

TEST_F(StartedServer, StopEndsThePostInitialisationAndIsDoneOnce)
{
    // The post-initialisation is still 3600 seconds away, so a Stop that waited for it would keep
    // this test running for an hour.
    m_server->Stop();
    EXPECT_FALSE(m_server->IsHealthy());
    EXPECT_EQ(L"The server is starting and does not take requests yet.", m_server->GetHealthReason());
    // Stopping adds problem 2, but problem 1 from construction is smaller and hides it. Clearing 1
    // brings the sentence for stopping to light.
    m_server->SetHealthProblem(1, false);
    EXPECT_EQ(L"The server is stopping.", m_server->GetHealthReason());
    EXPECT_TRUE(m_server->StopEvent().Signaled(0));
    m_server->Stop();
}

} // namespace
