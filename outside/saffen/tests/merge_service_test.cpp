// The merged replies: documents of every root against golden files, read by
// xmllint; the text form against the file form; a large file entry streamed
// without a whole copy; entries whose XML cannot be taken; empty roots;
// several threads merging the same contexts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_helpers.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "saffen/merge_contexts.h"
#include "saffen/merge_service.h"

// The sanitizers' allocation hooks, present only in sanitized builds.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace {

using namespace VelixServer;
using ContextList = IMergeService::ContextList;
using saffen_test::Host;
using saffen_test::ReadBytes;

std::string const kDataDir = SAFFEN_MERGE_DATA_DIR;

template <class T, class... Args>
SmartPtr<IMergeService::IContext> Entry(Args&&... args)
{
    return SmartPtr<IMergeService::IContext>(new T(std::forward<Args>(args)...));
}

template <class T, class... Args>
SmartPtr<IMergeService::IRootContext> Root(Args&&... args)
{
    return SmartPtr<IMergeService::IRootContext>(new T(std::forward<Args>(args)...));
}

void WriteBytes(std::string const& host, std::string const& bytes)
{
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string InQuotes(std::string const& text) { return "'" + text + "'"; }

// What the command prints, and its exit status (-1 when it did not start).
std::string RunWithStatus(std::string const& command, int& status)
{
    std::string output;
    std::FILE* const pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    status = pclose(pipe);
    return output;
}

// xmllint's verdict on a file: empty when it is well-formed.
std::string XmllintErrors(std::string const& host)
{
    int status = 0;
    std::string const output = RunWithStatus("xmllint --noout " + InQuotes(host) + " 2>&1", status);
    return status == 0 ? std::string() : "xmllint failed: " + output;
}

std::string XPath(std::string const& host, std::string const& expression)
{
    int status = 0;
    std::string const output =
        RunWithStatus("xmllint --xpath " + InQuotes(expression) + " " + InQuotes(host) + " 2>&1", status);
    if (status != 0)
        return "xmllint failed: " + output;
    std::string value = output;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

std::string Utf8(std::wstring const& text) { return as_string(text, CP_UTF8); }

// An exception report as the agents' exception messages carry it.
std::wstring ExceptionReport(std::wstring const& type, std::wstring const& text)
{
    return L"<Exception xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><TypeName dt:dt=\"string\">" + type +
           L"</TypeName><Text dt:dt=\"string\">" + text + L"</Text></Exception>";
}

class MergeService : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Host(L"C:\\merge"));
        std::filesystem::create_directories(Host(L"C:\\Windows\\Temp"));
    }

    std::wstring File(std::wstring const& name, std::string const& bytes)
    {
        std::wstring const path = L"C:\\merge\\" + name;
        WriteBytes(Host(path), bytes);
        return path;
    }

    // Merges to a file, checks it with xmllint and that the text form is the
    // same document; gives the file's bytes.
    std::string MergeChecked(SmartPtr<IMergeService::IRootContext> const& root, std::wstring const& name)
    {
        std::wstring const path = L"C:\\merge\\" + name;
        m_service->Merge(root, path);
        std::string const bytes = ReadBytes(Host(path));
        EXPECT_EQ(XmllintErrors(Host(path)), "");
        EXPECT_EQ(Utf8(m_service->MergeToText(root)), bytes);
        return bytes;
    }

    void ExpectGolden(std::string const& bytes, std::string const& golden)
    {
        std::string const goldenPath = kDataDir + "/" + golden;
        if (std::getenv("SAFFEN_UPDATE_GOLDEN"))
            WriteBytes(goldenPath, bytes);
        EXPECT_EQ(bytes, ReadBytes(goldenPath)) << golden;
        EXPECT_EQ(XmllintErrors(goldenPath), "");
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<IMergeService> m_service{new CMergeServiceCore(L"C:\\Server\\ResponseTemplate\\")};
};

TEST_F(MergeService, CommandRepliesMatchTheirGoldenFiles)
{
    // Attached results: namespaces, escapes, CDATA, a comment, and one file
    // in UTF-16 with its byte order mark.
    std::wstring const attachA =
        File(L"a.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- result -->\n"
                       "<SecuritySubsystemInfo xmlns=\"urn:velix:ssi\" xmlns:v=\"urn:velix:v\" v:n=\"1 &lt; 2\">"
                       "<Component name=\"a&amp;b\"><![CDATA[x < y]]><?skip me?></Component>"
                       "<v:Empty/></SecuritySubsystemInfo>\n");
    std::u16string const utf16 = u"<?xml version=\"1.0\" encoding=\"utf-16\"?><Result state=\"caf\u00e9\">\U0001D11E</Result>";
    std::string bytes16 = "\xFF\xFE";
    for (char16_t const unit : utf16) {
        bytes16.push_back(static_cast<char>(unit & 0xFF));
        bytes16.push_back(static_cast<char>(unit >> 8));
    }
    std::wstring const attachB = File(L"b.xml", bytes16);
    std::wstring const passport = File(L"ses.xml", "<SecuritySubsystemInfo><Component id=\"p\"/></SecuritySubsystemInfo>");

    auto ses = SmartPtr<InvokeCommand::COKGetSesContext>(
        new InvokeCommand::COKGetSesContext(passport, L"Workstation", L"Computer", L"agent-7", false));
    ses->SetPassportId(L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    ses->SetDateGenerated(L"2026-12-17T10:00:00Z");

    ContextList const contexts{
        Entry<InvokeCommand::COKContext>(L"Workstation", L"Computer", L"agent-1", true,
                                      L"<ApplyHWChangeConfiguration mode=\"all\"><Device id=\"1\"/></ApplyHWChangeConfiguration>"),
        Entry<InvokeCommand::COKContext>(L"Server", L"Computer", L"agent-2", false,
                                      L"<?xml version=\"1.0\" encoding=\"utf-16\"?><SecuritySubsystem>\u00e9 &amp; \u00fc</SecuritySubsystem>"),
        Entry<InvokeCommand::COKContext>(L"Workstation", L"Computer", L"agent-3", false, L""),
        Entry<InvokeCommand::CErrorContext>(ExceptionReport(L"InvalidOperationException", L"Lock &lt;failed&gt;"),
                                         L"Workstation", L"Computer", L"agent-4"),
        nullptr, // a result without reply or failure
        Entry<InvokeCommand::CErrorContext>(ExceptionReport(L"TransportException", L"no session"), L"Notebook",
                                         L"Computer", L"agent-5"),
        Entry<InvokeCommand::COKAttachContext>(attachA, L"Workstation", L"Computer", L"agent-6", true),
        ses,
        Entry<InvokeCommand::COKAttachContext>(attachB, L"Workstation", L"Computer", L"agent-8", false),
    };

    struct Case {
        SmartPtr<IMergeService::IRootContext> root;
        wchar_t const* output;
        char const* golden;
    } const cases[] = {
        {Root<InvokeCommand::CRootContext>(), L"text.xml", "invoke_command.xml"},
        {Root<InvokeCommand::CRootAttachContext>(), L"attach.xml", "invoke_command_attach.xml"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.golden);
        c.root->SetContexts(contexts);
        ExpectGolden(MergeChecked(c.root, c.output), c.golden);
    }
    std::string const host = Host(L"C:\\merge\\text.xml");
    EXPECT_EQ(XPath(host, "count(/InvokeCommand.Response/ResponseAgents/Agent)"), "8");
    EXPECT_EQ(XPath(host, "string(//Agent[@CSID=\"agent-8\"]/Result)"), "\xF0\x9D\x84\x9E");
    EXPECT_EQ(XPath(host, "string(//Agent[@CSID=\"agent-4\"]/Exception/Text)"), "Lock <failed>");
    EXPECT_EQ(XPath(Host(L"C:\\merge\\attach.xml"), "string(/ResponseAgents/Agent[7]/@passportId)"),
              "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
}

TEST_F(MergeService, ReportAndCollectionMatchTheirGoldenFiles)
{
    std::wstring const result = File(L"r.vtrep", "<Report><Body><Row n=\"1\">one</Row></Body></Report>");
    std::wstring const server = File(L"s.vtrep", "<Report><Body/></Report>");

    SmartPtr<IMergeService::IRootContext> const report(
        Root<BuildReport::CRootContext>(L"<FormatSettings language=\"en\"><Page size=\"A4\"/></FormatSettings>"));
    report->SetContexts({
        Entry<BuildReport::COKContext>(result, L"Workstation", L"Computer", L"agent-1", L"ws1.example", false),
        Entry<BuildReport::CAbortContext>(L"Workstation", L"Computer", L"agent-2", L"ws2.example", false),
        Entry<BuildReport::CErrorContext>(ExceptionReport(L"ComException", L"E_ABORT"), L"Workstation", L"Computer",
                                       L"agent-3", L"ws3.example", false),
        Entry<BuildReport::COKContext>(server, L"Server", L"Computer", L"server-1", L"srv.example", true),
    });
    ExpectGolden(MergeChecked(report, L"report.vtrep"), "build_report.xml");

    // The collection's contexts arrive in two batches.
    SmartPtr<IMergeService::IRootContext> const collect(Root<CollectEventLog::CRootContext>());
    collect->AddContexts({Entry<CollectEventLog::COKContext>(L"Workstation", L"Computer", L"agent-1")});
    collect->AddContexts({
        Entry<CollectEventLog::CErrorContext>(ExceptionReport(L"InvalidOperationException", L"no log"), L"Workstation",
                                           L"Computer", L"agent-2"),
        nullptr,
        Entry<CollectEventLog::COKContext>(L"Server", L"Computer", L"agent-3"),
    });
    std::string const collected = MergeChecked(collect, L"collect.xml");
    ExpectGolden(collected, "collect_event_log.xml");
    std::string const host = Host(L"C:\\merge\\collect.xml");
    EXPECT_EQ(XPath(host, "count(//CollectEventLog.Response/ResponseAgents/Agent[@responseCode=\"OK\"])"), "2");
    EXPECT_EQ(XPath(host, "string(//Agent[@responseCode=\"Error\"]/Exception/Text)"), "no log");
}

TEST_F(MergeService, EmptyRootsGiveTheirFrameAlone)
{
    struct Case {
        SmartPtr<IMergeService::IRootContext> root;
        ContextList contexts;
        char const* expected;
    } const cases[] = {
        {Root<InvokeCommand::CRootContext>(), {}, "<InvokeCommand.Response><ResponseAgents/></InvokeCommand.Response>"},
        {Root<InvokeCommand::CRootContext>(), {nullptr, nullptr},
         "<InvokeCommand.Response><ResponseAgents/></InvokeCommand.Response>"},
        {Root<InvokeCommand::CRootAttachContext>(), {}, "<ResponseAgents/>"},
        {Root<CollectEventLog::CRootContext>(), {},
         "<CollectEventLog.Response><ResponseAgents/></CollectEventLog.Response>"},
        {Root<BuildReport::CRootContext>(L"<FormatSettings/>"), {}, "<MergedReport><FormatSettings/></MergedReport>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        c.root->SetContexts(c.contexts);
        EXPECT_EQ(MergeChecked(c.root, L"empty.xml"),
                  std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>") + c.expected);
    }
    // A second SetContexts replaces the first list.
    SmartPtr<IMergeService::IRootContext> const root(Root<InvokeCommand::CRootAttachContext>());
    root->SetContexts({Entry<InvokeCommand::COKContext>(L"t", L"c", L"x", false, L"")});
    root->SetContexts({});
    EXPECT_EQ(Utf8(m_service->MergeToText(root)), "<?xml version=\"1.0\" encoding=\"utf-8\"?><ResponseAgents/>");
}

TEST_F(MergeService, EntriesWhoseXmlCannotBeTakenBecomeErrorEntries)
{
    std::string const laughs = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
                               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>";
    struct Case {
        char const* name;
        std::string bytes; // the file; empty name: no file at all
        char const* reason;
    } const cases[] = {
        {"mismatch", "<a><b></a>", "not well-formed (line 1)"},
        {"truncated", "<a><b>text", "not well-formed"},
        {"two roots", "<a/><b/>", "not well-formed"},
        {"text only", "just text", "not well-formed"},
        {"empty", "", "not well-formed"},
        {"unbound prefix", "<p:a/>", "not well-formed"},
        {"entities", laughs, "document type declaration"},
        {"bad byte", "<a>\xFF\xFE\x01</a>", "not well-formed"},
        {nullptr, "", "cannot be opened"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "missing file");
        std::wstring const path = c.name ? File(L"bad.xml", c.bytes) : L"C:\\merge\\missing.xml";
        SmartPtr<IMergeService::IRootContext> const root(Root<InvokeCommand::CRootAttachContext>());
        root->SetContexts({
            Entry<InvokeCommand::COKAttachContext>(path, L"Workstation", L"Computer", L"bad", true),
            Entry<InvokeCommand::COKContext>(L"Workstation", L"Computer", L"good", false, L"<SecuritySubsystem/>"),
        });
        std::string const bytes = MergeChecked(root, L"out.xml");
        std::string const host = Host(L"C:\\merge\\out.xml");
        EXPECT_EQ(XPath(host, "string(/ResponseAgents/Agent[1]/@responseCode)"), "Error");
        // An entry that failed keeps its key and drops what success would say.
        EXPECT_EQ(XPath(host, "count(/ResponseAgents/Agent[1]/@rebootRequired)"), "0");
        EXPECT_EQ(XPath(host, "string(/ResponseAgents/Agent[1]/@CSID)"), "bad");
        EXPECT_EQ(XPath(host, "string(/ResponseAgents/Agent[1]/Exception/InvalidOperationName)"),
                  "VelixServer::CMergeServiceCore::Merge");
        EXPECT_NE(XPath(host, "string(/ResponseAgents/Agent[1]/Exception/Description)").find(c.reason),
                  std::string::npos)
            << bytes;
        EXPECT_EQ(XPath(host, "string(/ResponseAgents/Agent[2]/@responseCode)"), "OK");
        EXPECT_EQ(bytes.find("aaaaaaaaaa"), std::string::npos);
    }

    // Error reports and reply data are outside XML too.
    SmartPtr<IMergeService::IRootContext> const root(Root<InvokeCommand::CRootContext>());
    root->SetContexts({
        Entry<InvokeCommand::CErrorContext>(L"<Exception><Text>cut", L"t", L"c", L"e1"),
        Entry<InvokeCommand::CErrorContext>(L"", L"t", L"c", L"e2"),
        Entry<InvokeCommand::CErrorContext>(L"plain words & more", L"t", L"c", L"e3"),
        Entry<InvokeCommand::COKContext>(L"t", L"c", L"d1", true, L"<SecuritySubsystem></Other>"),
        Entry<BuildReport::CErrorContext>(L"<x:Exception/>", L"t", L"c", L"e4", L"n", false),
    });
    MergeChecked(root, L"texts.xml");
    std::string const host = Host(L"C:\\merge\\texts.xml");
    EXPECT_EQ(XPath(host, "count(//ResponseAgents/*[@responseCode=\"Error\"]/Exception/InvalidOperationName)"), "5");
}

TEST_F(MergeService, FailedMergesRaiseAndLeaveNoFile)
{
    for (wchar_t const* settings : {L"<FormatSettings>", L"", L"<!DOCTYPE x><FormatSettings/>"}) {
        SmartPtr<IMergeService::IRootContext> const root(Root<BuildReport::CRootContext>(settings));
        std::wstring const path = L"C:\\merge\\report.vtrep";
        WriteBytes(Host(path), "old");
        try {
            m_service->Merge(root, path);
            ADD_FAILURE() << "merged";
        } catch (EGeneric const& e) {
            EXPECT_TRUE(qe::CExceptionHolder(e).IsInvalidOperationException()) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(Host(path)));
        EXPECT_THROW(m_service->MergeToText(root), EGeneric);
    }
    // A full disk takes the writer's last flush, which it cannot report; the
    // merge must not pass for done.
    std::filesystem::create_symlink("/dev/full", Host(L"C:\\merge\\full.xml"));
    SmartPtr<IMergeService::IRootContext> const small = Root<InvokeCommand::CRootContext>();
    EXPECT_THROW(m_service->Merge(small, L"C:\\merge\\full.xml"), EGeneric);
    EXPECT_FALSE(std::filesystem::is_symlink(Host(L"C:\\merge\\full.xml")));

    // An output folder that does not exist fails the merge.
    SmartPtr<IMergeService::IRootContext> const root(Root<InvokeCommand::CRootContext>());
    EXPECT_THROW(m_service->Merge(root, L"C:\\nowhere\\out.xml"), EGeneric);
    EXPECT_THROW(m_service->Merge(nullptr, L"C:\\merge\\out.xml"), EGeneric);
}

// The largest single allocation while recording; a whole copy of a file
// would need one at least its size.
std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_largest{0};

void OnMalloc(const volatile void*, std::size_t size)
{
    if (!g_recording.load(std::memory_order_relaxed))
        return;
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}
void OnFree(const volatile void*) {}

TEST_F(MergeService, LargeFileEntriesAreStreamed)
{
    std::string bytes = "<Report><Body>";
    int const rows = 60000;
    for (int i = 0; i < rows; ++i)
        bytes += "<Row n=\"" + std::to_string(i) + "\">value &amp; more</Row>";
    bytes += "</Body></Report>";
    ASSERT_GT(bytes.size(), 2u << 20);
    std::wstring const big = File(L"big.vtrep", bytes);

    SmartPtr<IMergeService::IRootContext> const root(Root<BuildReport::CRootContext>(L"<FormatSettings/>"));
    root->SetContexts({Entry<BuildReport::COKContext>(big, L"Workstation", L"Computer", L"agent-1", L"ws1", false)});

    static bool const hooked = __sanitizer_install_malloc_and_free_hooks &&
                               __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    g_largest = 0;
    g_recording = true;
    m_service->Merge(root, L"C:\\merge\\big-out.vtrep");
    g_recording = false;
    if (hooked)
        EXPECT_LT(g_largest.load(), std::size_t{256} << 10) << "a merge held a large block";
    else
        GTEST_LOG_(INFO) << "no allocation hooks in this build; only the output is checked";

    std::string const host = Host(L"C:\\merge\\big-out.vtrep");
    EXPECT_EQ(XmllintErrors(host), "");
    EXPECT_EQ(XPath(host, "count(/MergedReport/Source/Report/Body/Row)"), std::to_string(rows));
    EXPECT_EQ(XPath(host, "string(/MergedReport/Source/Report/Body/Row[last()]/@n)"), std::to_string(rows - 1));
}

TEST_F(MergeService, ThreadsMergeTheSameContextsAlike)
{
    std::wstring const file = File(L"shared.xml", "<Result><Item>1</Item><Item>2</Item></Result>");
    auto ses = SmartPtr<InvokeCommand::COKGetSesContext>(
        new InvokeCommand::COKGetSesContext(file, L"Workstation", L"Computer", L"agent-2", false));
    SmartPtr<IMergeService::IRootContext> const root(Root<InvokeCommand::CRootContext>());
    ContextList const contexts{
        Entry<InvokeCommand::COKAttachContext>(file, L"Workstation", L"Computer", L"agent-1", true),
        ses,
        Entry<InvokeCommand::CErrorContext>(ExceptionReport(L"TransportException", L"gone"), L"t", L"c", L"agent-3"),
    };
    root->SetContexts(contexts);
    ses->SetPassportId(L"id");
    std::string const expected = Utf8(m_service->MergeToText(root));

    int const threads = 8;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Writers of the same contexts run beside the merges.
                if (t == 0) {
                    root->SetContexts(contexts);
                    ses->SetPassportId(L"id");
                }
                std::wstring const path = L"C:\\merge\\thread" + std::to_wstring(t) + L".xml";
                m_service->Merge(root, path);
                if (ReadBytes(Host(path)) != expected || Utf8(m_service->MergeToText(root)) != expected)
                    ++mismatches;
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
