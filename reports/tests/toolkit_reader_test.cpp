// Reading report requests into their maps.

#include <string>

#include <gtest/gtest.h>

#include "platform/host_path.h"
#include "reports/report_readers.h"
#include "toolkit_fixture.h"

namespace {

// Checks how request documents are read into maps whose keys, put in beforehand, say what to look
// for. A key is a path of elements, with an attribute after the at sign where one is wanted, and
// its value stays empty when nothing is found. Most tests pass XML text to Read, which writes it
// to a file and parses that file, and then compare the map's values. Warnings are checked through
// the lines kept by the fixture's trace, and one test calls CSAX2ValueExtractor without a parser.
class ToolkitReaderOptions : public RequestAttributes {
public:
    ToolkitReaderOptions()
    {
        for (wchar_t const* key : {L"Workstations@showOnlyQuister", L"UsersElidInfo/Users@showLocalUsers",
                                   L"Request/Users@deep", L"Server", L"UsersElidInfo/Users/Name", L"Last@value"})
            emplace(key, L"");
    }
};

class ToolkitReaderTest : public toolkit_test::ToolkitTest {
protected:
    // The reader is converted to the plain map on return, so the tests look at values that no
    // longer depend on the reader or the file.
    template <class TMap>
    TMap Read(std::string const& text)
    {
        std::wstring const path = Path(L"request.xml");
        // Each call replaces the same file. The stream is closed when WriteFile returns, so the
        // parser sees the whole text.
        toolkit_test::WriteFile(path, text);
        return TSAX2DocumentReader<TMap>(path.c_str());
    }
};

TEST_F(ToolkitReaderTest, FormatElementsAreCapturedWholeOrLeftEmpty)
{
    RequestFormat const none = Read<RequestFormat>("<Request><Test mode=\"x\"/></Request>");
    EXPECT_EQ(none.at(L"FormatSettings"), L"");
    EXPECT_EQ(none.at(L"FormatOutput"), L"");
    // Elements that were not asked for, such as Test here, add no entry: the map keeps its two
    // keys.
    EXPECT_EQ(none.size(), 2u);

    // The comment and the processing instruction are left out, the ampersand is escaped again and
    // an empty element stays in its short form. The last FormatSettings is not taken, because both
    // keys already have values when it starts.
    RequestFormat const both = Read<RequestFormat>(
        "<?xml version=\"1.0\"?><Request><!-- c --><FormatSettings lang=\"ru\">"
        "<Column id=\"1\"><?pi x?>A &amp; B</Column></FormatSettings>"
        "<FormatOutput type=\"html\"/><FormatSettings>later</FormatSettings></Request>");
    EXPECT_EQ(both.at(L"FormatSettings"), L"<FormatSettings lang=\"ru\"><Column id=\"1\">A &amp; B</Column></FormatSettings>");
    EXPECT_EQ(both.at(L"FormatOutput"), L"<FormatOutput type=\"html\"/>");

    // A second copy of one element does not keep the other from being read.
    RequestFormat const repeated = Read<RequestFormat>(
        "<Request><FormatSettings a=\"1\"/><FormatSettings a=\"2\"/><FormatOutput b=\"3\"/></Request>");
    // Here the second copy does win: FormatOutput was still without a value, so the parse was
    // still going on and the later element replaced the first.
    EXPECT_EQ(repeated.at(L"FormatSettings"), L"<FormatSettings a=\"2\"/>");
    EXPECT_EQ(repeated.at(L"FormatOutput"), L"<FormatOutput b=\"3\"/>");
}

TEST_F(ToolkitReaderTest, KeysMatchTheEndOfTheOpenElements)
{
    ToolkitReaderOptions const options = Read<ToolkitReaderOptions>(
        "<Request><Server>dc1.example</Server>"
        "<A><B><Workstations showOnlyQuister=\"True\"/></B></A>"
        "<Other><Users showLocalUsers=\"no\"/></Other>"
        "<UsersElidInfo><Users showLocalUsers=\"true\"><Name>\t tab</Name><Name>  \r\n </Name></Users></UsersElidInfo>"
        "<Last value=\"end\"/></Request>");
    // Only the end of the path has to match: the element is found although A and B lie between it
    // and Request.
    EXPECT_EQ(options.at(L"Workstations@showOnlyQuister"), L"True");
    EXPECT_EQ(options.at(L"UsersElidInfo/Users@showLocalUsers"), L"true");
    EXPECT_EQ(options.at(L"Server"), L"dc1.example");
    // The first Name keeps its leading tab and space, while the second, which holds only white
    // space, does not replace it.
    EXPECT_EQ(options.at(L"UsersElidInfo/Users/Name"), L"\t tab"); // layout alone is no text
    EXPECT_EQ(options.at(L"Request/Users@deep"), L"");               // Users is not a child of Request
    EXPECT_EQ(options.at(L"Last@value"), L"end");
    EXPECT_TRUE(GetBoolValue(options, L"Workstations@showOnlyQuister"));

    // The absent attribute is traced at each start tag it was looked for at.
    std::vector<std::wstring> const lines = m_trace.Lines();
    // The 4 in front is the trace level, which KeptTrace puts before each line. The count compares
    // whole lines, so the wording and the error code must match exactly.
    std::size_t const absent = std::count(lines.begin(), lines.end(),
        L"4:CSAX2ValueExtractor::startElement: getValueFromName(showLocalUsers): 80070057");
    EXPECT_EQ(absent, 0u); // present wherever the path matched
}

TEST_F(ToolkitReaderTest, AnAbsentAttributeWarnsAtEveryMatchingTag)
{
    // Both Workstations tags match the key, at different depths, and neither has the attribute,
    // which makes two warnings and leaves the value empty.
    ToolkitReaderOptions const options =
        Read<ToolkitReaderOptions>("<Request><Workstations/><x><Workstations other=\"1\"/></x></Request>");
    EXPECT_EQ(options.at(L"Workstations@showOnlyQuister"), L"");
    std::vector<std::wstring> const lines = m_trace.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         L"4:CSAX2ValueExtractor::startElement: getValueFromName(showOnlyQuister): 80070057"),
              2);
}

// A key found twice takes the later value and counts once, so that the
// early end of the parse still waits for the keys that follow.
TEST_F(ToolkitReaderTest, RepeatedKeysDoNotEndTheParseEarly)
{
    // The map has six keys and Server comes six times. If each find were counted, the count would
    // reach six before Last starts, and its value would be lost.
    ToolkitReaderOptions const options = Read<ToolkitReaderOptions>(
        "<Request><Server>one</Server><Server>two</Server><Server>three</Server><Server>four</Server>"
        "<Server>five</Server><Server>six</Server><Last value=\"found\"/></Request>");
    EXPECT_EQ(options.at(L"Server"), L"six");
    EXPECT_EQ(options.at(L"Last@value"), L"found");
}

TEST_F(ToolkitReaderTest, TheParseEndsOnceEveryKeyHasAValue)
{
    // With a single key, one value is enough to complete the map.
    class ToolkitOneKey : public RequestAttributes {
    public:
        ToolkitOneKey() { emplace(L"A@v", L""); }
    };
    // After A the next start tag ends the parse, so the broken rest is never read.
    ToolkitOneKey const one = Read<ToolkitOneKey>("<Request><A v=\"1\"/><B/><A v=\"2\"/><broken</Request>");
    // Had the parse gone on, the second A would have replaced the value with 2.
    EXPECT_EQ(one.at(L"A@v"), L"1");
}

TEST_F(ToolkitReaderTest, BrokenMissingAndDoctypeRequestsYieldWhatCameBefore)
{
    // Server was closed before the text breaks off, so its value is kept. The tag of Last is never
    // completed, so its attribute is not taken.
    ToolkitReaderOptions const broken = Read<ToolkitReaderOptions>("<Request><Server>kept</Server><Last value=\"x\"");
    EXPECT_EQ(broken.at(L"Server"), L"kept");
    EXPECT_EQ(broken.at(L"Last@value"), L"");

    // Read would create the file, so the reader is built directly. A file that cannot be opened
    // leaves the prepared empty values and throws nothing.
    TSAX2DocumentReader<ToolkitReaderOptions> const missing(L"C:\\no\\such\\request.xml");
    EXPECT_EQ(missing.at(L"Server"), L"");

    // An external entity would bring a file's content into the request:
    // the document type is refused before anything is fetched.
    std::wstring const secret = Path(L"secret.txt");
    toolkit_test::WriteFile(secret, "SECRET");
    // The address uses the host path, where the file really exists, so a parser that followed it
    // would bring SECRET into a value.
    std::string const uri = "file://" + platform::HostPathFromWindows(secret);
    // The three forms are an external entity, an external subset and a purely internal entity; the
    // last is refused too, although it fetches nothing.
    for (std::string const& doctype :
         {"<!DOCTYPE Request [<!ENTITY ext SYSTEM \"" + uri + "\">]>", std::string("<!DOCTYPE Request SYSTEM \"") + uri + "\">",
          std::string("<!DOCTYPE Request [<!ENTITY big \"xxxxxxxxxx\">]>")}) {
        ToolkitReaderOptions const refused = Read<ToolkitReaderOptions>(doctype + "<Request><Server>&ext;&big;</Server></Request>");
        // Every key is checked, so a value that turned up under another key would be noticed as
        // well.
        for (auto const& [key, value] : refused)
            EXPECT_EQ(value, L"") << key;
        RequestFormat const format =
            Read<RequestFormat>(doctype + "<Request><FormatSettings>&ext;</FormatSettings></Request>");
        EXPECT_EQ(format.at(L"FormatSettings"), L"");
    }
}

TEST_F(ToolkitReaderTest, ClosingAnElementOutsideTheScopeIsOnlyTraced)
{
    ToolkitReaderOptions options;
    // The extractor is called directly because a parser would reject mismatched tags itself and
    // never pass on the closing of B.
    CSAX2ValueExtractor extractor(&options);
    EXPECT_EQ(extractor.startElement(L"", 0, L"A", 1, L"A", 1, nullptr), S_OK);
    // A failing result from a handler would end a parse, so the stray close must still return
    // S_OK.
    EXPECT_EQ(extractor.endElement(L"", 0, L"B", 1, L"B", 1), S_OK);
    // A is still open after the stray B and can be closed normally.
    EXPECT_EQ(extractor.endElement(L"", 0, L"A", 1, L"A", 1), S_OK);
    std::vector<std::wstring> const lines = m_trace.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), L"4:CSAX2ValueExtractor::endElement: Scope does not contain element B"),
              1);
}

TEST(ToolkitBoolValue, OnlyTrueInAnyCaseIsTrue)
{
    // The whole value has to match: "truee" is false although it begins with "true", and "1" and
    // "yes" do not count as true.
    StringMap map{{L"a", L"true"}, {L"b", L"TRUE"}, {L"c", L"True"}, {L"d", L"1"}, {L"e", L"yes"}, {L"f", L""},
                  {L"g", L"truee"}};
    struct Case {
        wchar_t const* key;
        bool value;
    } const cases[] = {{L"a", true},  {L"b", true},  {L"c", true},  {L"d", false},
                       {L"e", false}, {L"f", false}, {L"g", false}, {L"absent", false}};
    // The key "absent" is not in the map, and looking it up gives false rather than an exception.
    for (Case const& c : cases)
        EXPECT_EQ(GetBoolValue(map, c.key), c.value) << c.key;
}

} // namespace
