// The report writer, its fragments and the document frame.

#include <string>

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "platform/last_error.h"
#include "reports/report_writer.h"
#include "toolkit_fixture.h"
#include "toolkit_source.h"

#ifndef REPORTS_TOOLKIT_TEST_DATA
#error "the test data folder is not given"
#endif

namespace {

using toolkit_test::Utf8Of;

// Builds reports through the test source's frame, or drives a report writer directly, and checks
// what comes out: raw text where attribute order matters, canonical text against golden files, the
// traced lines and the event journal. File output goes to the one path in m_result, so a later
// build in the same test replaces the earlier report.
class ToolkitWriterTest : public toolkit_test::ToolkitTest {
protected:
    // Builds the test source's report for the mode; the raw file.
    std::string BuildReport(std::string const& mode, bool withFormat, std::int32_t expected = 0)
    {
        // Build runs on the calling thread and nothing here sets the abort probe, so only modes
        // that end by themselves fit: "poll" would loop without end and "ignore" would sit out the
        // gate's 20 seconds.
        std::wstring const request = Path(L"request.xml");
        toolkit_test::WriteFile(request, toolkit_test::TestRequestText(mode, withFormat));
        // The source must live on the heap and end through Release, which deletes it; its
        // destructor is protected.
        IVtReportDataSource* const source = new toolkit_test::TestSource;
        CVtReportDataSourceAsyncImpl::CReportAbort abort;
        // A non-fatal check, so that a wrong result still reaches Release and the caller still
        // gets the file's text.
        EXPECT_EQ(source->Build(request.c_str(), m_result.c_str(), &abort), expected);
        source->Release();
        return toolkit_test::ReadFile(m_result);
    }
    std::string CanonicalResult() { return toolkit_test::Canonical(platform::HostPathFromWindows(m_result)); }
    std::string Golden(std::string const& name)
    {
        return toolkit_test::Canonical(std::string(REPORTS_TOOLKIT_TEST_DATA) + "/" + name);
    }

    std::wstring const m_result = Path(L"result.vtrep");
};

TEST(ToolkitAttributes, MapsAndTheirTexts)
{
    StringMap map;
    // AddAttribute returns the map, which allows the nesting. The second "type" is dropped: the
    // first value, "Subsystem", stays.
    AddAttribute(AddAttribute(AddAttribute(map, L"type", L"Subsystem"), L"result", L"OK"), L"type", L"later");
    AddAttribute(map, L"flag", false);
    EXPECT_EQ(map, (StringMap{{L"flag", L"false"}, {L"result", L"OK"}, {L"type", L"Subsystem"}}));
    EXPECT_EQ(BoolToText(true), L"true");
    // Zero becomes an empty text, and the rest print as signed 32-bit numbers: 0x80000000 is
    // 2147483648, less 4294967296 gives -2147483648.
    struct Case {
        std::uint32_t number;
        wchar_t const* text;
    } const cases[] = {{0, L""}, {1, L"1"}, {2147483647u, L"2147483647"}, {0x80000000u, L"-2147483648"},
                       {0xFFFFFFFFu, L"-1"}};
    for (Case const& c : cases)
        EXPECT_EQ(UIntToText(c.number), c.text) << c.number;
}

TEST_F(ToolkitWriterTest, StringWritersTheirErrorsAndFragments)
{
    CReportWriter list;
    StringMap attributes;
    AddAttribute(attributes, L"type", L"t");
    AddAttribute(attributes, L"result", L"r");
    list.StartElement(L"List", attributes);
    list.WriteError(0xE6210002u);
    list.WriteError(0x80004005u);
    list.EndElement(L"List");
    list.EndDocument();
    std::wstring const xml = list.GetXml();
    // StringMap keeps its keys in ordinal order, so "result" is written before "type" although it
    // was added second.
    EXPECT_NE(xml.find(L"<List result=\"r\" type=\"t\">"), std::wstring::npos) << Utf8Of(xml);
    EXPECT_NE(xml.find(L"<Code>e6210002</Code>"), std::wstring::npos);
    EXPECT_NE(xml.find(L"<Description>The report algorithm could not be created.</Description>"), std::wstring::npos);
    EXPECT_NE(xml.find(L"<Code>80004005</Code>"), std::wstring::npos);
    EXPECT_NE(xml.find(L"<Description>Unspecified error</Description>"), std::wstring::npos) << Utf8Of(xml);

    // Copied into another writer, the declaration stays behind.
    CReportWriter copy;
    copy.StartElement(L"Root", NoAttributes());
    // The fragment is a whole document with its own XML declaration, which is not allowed inside
    // Root.
    copy.WriteElementToContent(xml.c_str());
    copy.EndElement(L"Root");
    copy.EndDocument();
    std::wstring const copied = copy.GetXml();
    EXPECT_EQ(copied.find(L"<?xml"), 0u);
    // The search starts at 1 to step over the copy's own declaration at 0; any further hit would
    // be the fragment's.
    EXPECT_EQ(copied.find(L"<?xml", 1), std::wstring::npos) << Utf8Of(copied);
    EXPECT_NE(copied.find(L"<Code>e6210002</Code>"), std::wstring::npos);
    EXPECT_TRUE(m_trace.Lines().empty());

    // A writer that goes to a file has no text to hand back, so GetXml gives an empty string.
    CReportWriter file(m_result.c_str());
    EXPECT_EQ(file.GetXml(), L"");
}

// A fragment that cannot be copied: traced, dumped and reported, and the
// writer goes on with what came over before the fault.
TEST_F(ToolkitWriterTest, BrokenAndNullFragmentsAreTracedAndReported)
{
    {
        // The inner scope destroys the writer before the file is read back below.
        CReportWriter writer(m_result.c_str());
        writer.StartElement(L"Root", NoAttributes());
        // Open is closed but Kept is still open where the text breaks off. The writer has to close
        // Kept itself, or After would land inside it and the end of Root would not match. The "%s
        // %n" shows that the dump is traced as plain text, not used as a format.
        writer.WriteElementToContent(L"<Kept a=\"1\"><Open>text %s %n</Open><Broken");
        writer.WriteElementToContent(nullptr);
        writer.WriteElement(L"After", L"fine", NoAttributes());
        writer.EndElement(L"Root");
    }
    std::vector<std::wstring> const lines = m_trace.Lines();
    // Three lines for the broken fragment (message, its text, the error) and two for the null one,
    // which has no text to dump. The check is fatal because the indexing below relies on it.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], L"4:Invalid XML passed to WriteElementToContent!");
    EXPECT_EQ(lines[1], L"4:<Kept a=\"1\"><Open>text %s %n</Open><Broken");
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(lines[2].rfind(L"4:Code: 0x80004005\r\n", 0), 0u) << Utf8Of(lines[2]);
    EXPECT_NE(lines[2].find(L"Function: WriteElementToContent\r\n"), std::wstring::npos);
    EXPECT_NE(lines[2].find(L"File: Common\\VtReport\\VtReportTools\\ReportWriters\r\n"), std::wstring::npos);
    EXPECT_EQ(lines[3], L"4:Null passed to WriteElementToContent!");
    EXPECT_EQ(lines[4].rfind(L"4:Code: 0x80070057\r\n", 0), 0u) << Utf8Of(lines[4]);

    std::string const report = toolkit_test::ReadFile(m_result);
    EXPECT_NE(report.find("<Kept a=\"1\">"), std::string::npos) << report;
    EXPECT_NE(report.find("<After>fine</After>"), std::string::npos) << report;
    EXPECT_NE(toolkit_test::Canonical(platform::HostPathFromWindows(m_result)).find("status 0"), std::string::npos);

    std::vector<std::string> const journal = toolkit_test::JournalLines();
    // One journal entry for each failed call, in call order, however many lines it traced.
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_NE(journal[0].find("\tVantorel\tError\t0\t0xE6000007\t"), std::string::npos) << journal[0];
    EXPECT_NE(journal[0].find("|80004005|Unspecified error\t"), std::string::npos) << journal[0];
    EXPECT_NE(journal[1].find("|80070057|The parameter is incorrect.\t"), std::string::npos) << journal[1];
}

// The frame around the algorithm's content, canonically equal to the golden
// files, and the order of the attributes as written.
TEST_F(ToolkitWriterTest, ReportsMatchTheirGoldenFiles)
{
    struct Case {
        char const* mode;
        bool withFormat;
        char const* golden;
    } const cases[] = {
        {"complete", true, "toolkit_report_complete.xml"},
        {"fail", true, "toolkit_report_fail.xml"},
        {"noalgo", false, "toolkit_report_noalgo.xml"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mode);
        // Cleared for each case, so the lines checked after the loop belong to the last one,
        // "noalgo".
        m_trace.Clear();
        // The expected result stays 0 even for "fail" and "noalgo": a failed algorithm becomes an
        // Error element in a finished report, not a failure of Build.
        std::string const raw = BuildReport(c.mode, c.withFormat);
        EXPECT_EQ(raw.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
        // The header says "OK" in all three cases, since it does not reflect how the algorithm
        // ended.
        EXPECT_NE(raw.find("<Source result=\"OK\" type=\"Subsystem\"/>"), std::string::npos) << raw;
        EXPECT_NE(raw.find("<Subsystem name=\"Ferovin\" reportTitle=\"TestReport\"/>"), std::string::npos);
        EXPECT_EQ(CanonicalResult(), Golden(c.golden)) << raw;
    }
    std::vector<std::wstring> const lines = m_trace.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"4:Ошибка при создании алгоритма отчета, зафиксируем это и выйдем из цикла");
}

TEST_F(ToolkitWriterTest, AFailureOnTheWayIsTheBuildsResult)
{
    // Unlike "fail", which returns its code, "raise" throws a CVtError, so the code comes back
    // from Build itself.
    std::string const raw = BuildReport("raise", true, static_cast<std::int32_t>(0x80070005u));
    // Release and reading the file come between Build and this check, so neither may change the
    // thread's last error.
    EXPECT_EQ(GetLastError(), 0x80070005u);
    // The format elements are written before the algorithm runs, so they are in the file despite
    // the failure.
    EXPECT_NE(raw.find("<FormatOutput type=\"html\">sheet</FormatOutput>"), std::string::npos) << raw;
    ASSERT_FALSE(m_trace.Lines().empty());
    EXPECT_EQ(m_trace.Lines().back().rfind(L"4:Code: 0x80070005\r\n", 0), 0u);

    // No file can be made where the result should go.
    std::wstring const request = Path(L"request.xml");
    // The request left by the build above still says "raise". Getting 0x80070003 instead of
    // 0x80070005 shows that the missing folder ends the build before the algorithm raises.
    IVtReportDataSource* const source = new toolkit_test::TestSource;
    CVtReportDataSourceAsyncImpl::CReportAbort abort;
    EXPECT_EQ(source->Build(request.c_str(), L"C:\\missing\\folder\\r.vtrep", &abort),
              static_cast<std::int32_t>(0x80070003u));
    source->Release();
}

} // namespace
