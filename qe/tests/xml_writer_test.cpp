#include "qe/xml_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "platform/scoped_machine_root.h"
#include "qe/sax_attributes.h"
#include "xml_tools.h"

namespace {

using qe::CSaxAttributes;
using qe::CSaxValue;
using qe::CXmlWriter;

char const kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

class XmlWriter : public ::testing::Test {
protected:
    XmlWriter() { std::filesystem::create_directories(Folder()); }

    std::filesystem::path Folder() const { return std::filesystem::path(m_root.Path()) / "c"; }
    std::filesystem::path File() const { return Folder() / "doc.xml"; }
    static std::wstring Name() { return L"C:\\doc.xml"; }

    // The file's bytes after the declaration and the line break that follows it.
    std::string Body() const
    {
        std::string const bytes = qe_test::ReadBytes(File());
        EXPECT_EQ(bytes.rfind(kDeclaration, 0), 0u) << bytes;
        std::string body = bytes.substr(std::min(bytes.size(), sizeof kDeclaration - 1));
        if (!body.empty() && body[0] == '\n')
            body.erase(0, 1);
        return body;
    }

    void Write(std::function<void(CXmlWriter&)> const& body) const
    {
        SmartPtr<CXmlWriter> writer(new CXmlWriter(Name()));
        body(*writer);
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(XmlWriter, WritesTheElementOfTheExampleWithoutLineBreaks)
{
    Write([](CXmlWriter& w) { w.WriteElement(L"a", CSaxValue(ULONG{5}), CSaxAttributes().Add(L"b", true)); });
    EXPECT_EQ(Body(), "<a b=\"true\">5</a>");
}

TEST_F(XmlWriter, AttributesGoToTheNextStartTagPendingOnesBeforeTheList)
{
    Write([](CXmlWriter& w) {
        w.WriteAttribute(L"dropped", L"1");
        w.StartAttributes();
        w.WriteAttribute(L"p1", L"x");
        w.WriteAttribute(L"p2", ULONG{7});
        w.WriteAttribute(L"p3", _value_t(std::wstring(L"v")));
        w.StartElement(L"a", CSaxAttributes()(L"l1", L"y")(L"l2", false).Add(L"l3", -1LL));
        w.WriteAttribute(L"late", L"z");
        w.StartElement(L"b");
        w.EndElement(L"b");
        w.StartElement(L"c", CSaxAttributes::noAttributes);
        w.ElementValue(CSaxValue(L"one"));
        w.ElementValue(CSaxValue(L" two"));
        w.EndElement(L"c");
        w.EndElement(L"a");
    });
    EXPECT_EQ(Body(), "<a p1=\"x\" p2=\"7\" p3=\"v\" l1=\"y\" l2=\"false\" l3=\"-1\"><b late=\"z\"/><c>one two</c></a>");
}

// What Python's ElementTree reads back from texts that need escaping, numbers
// at their limits and bytes; xmllint must find the file well-formed too.
TEST_F(XmlWriter, IndependentReadersGetBackEveryTextAndValue)
{
    unsigned char const bytes[] = {0, 1, 2, 250, 251, 252, 253, 254, 255};
    std::wstring const tricky = L"<&>\"' \t\r\n]]> caf\u00e9 \U0001F600";
    Write([&](CXmlWriter& w) {
        w.StartElement(L"root");
        w.WriteElement(L"text", CSaxValue(tricky.c_str()), CSaxAttributes().Add(L"attr", tricky.c_str()));
        w.WriteElement(L"max", CSaxValue(ULONG{4294967295u}), CSaxAttributes::noAttributes);
        w.WriteElement(L"neg", CSaxValue(-1LL), CSaxAttributes::noAttributes);
        w.WriteElement(L"bytes", CSaxValue(bytes, static_cast<int>(sizeof bytes)),
                       CSaxAttributes().Add(L"b", bytes, static_cast<int>(sizeof bytes)));
        w.WriteElement(L"p:pre", CSaxValue(L""), CSaxAttributes().Add(L"xmlns:p", L"urn:p"));
        w.EndElement(L"root");
    });

    qe_test::ToolResult const lint = qe_test::RunTool("xmllint --noout '" + File().string() + "'");
    EXPECT_EQ(lint.status, 0) << lint.output;

    std::string const script = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
for e in root:
    print(repr((e.tag, sorted(e.attrib.items()), e.text)))
)";
    std::string const got = qe_test::RunPython(Folder(), script, "'" + File().string() + "'");
    // A CR survives only as a character reference, in text and attributes alike.
    std::string const expected =
        "('text', [('attr', '<&>\"\\' \\t\\r\\n]]> caf\u00e9 \U0001F600')], '<&>\"\\' \\t\\r\\n]]> caf\u00e9 "
        "\U0001F600')\n"
        "('max', [], '4294967295')\n"
        "('neg', [], '-1')\n"
        "('bytes', [('b', 'AAEC+vv8/f7/')], 'AAEC+vv8/f7/')\n"
        "('{urn:p}pre', [], None)\n";
    EXPECT_EQ(got, expected);
}

struct FailureCase {
    char const* what;
    std::function<void(CXmlWriter&)> call;
    char const* function;
};

// Each refused call raises the COM error naming its operation; the writer goes
// on, and the attributes a failed list added before its bad one stay pending.
TEST_F(XmlWriter, RefusedCallsRaiseTheComErrorOfTheirOperation)
{
    FailureCase const cases[] = {
        {"bad attribute name", [](CXmlWriter& w) { w.WriteAttribute(L"1x", L"v"); }, "qe::CXmlWriter::WriteAttribute"},
        {"control in value", [](CXmlWriter& w) { w.WriteAttribute(L"x", L"a\x01"); }, "qe::CXmlWriter::WriteAttribute"},
        {"bad element name", [](CXmlWriter& w) { w.StartElement(L"a b"); }, "qe::CXmlWriter::StartElement"},
        {"empty element name", [](CXmlWriter& w) { w.StartElement(L""); }, "qe::CXmlWriter::StartElement"},
        {"repeated attribute", [](CXmlWriter& w) { w.StartElement(L"d", CSaxAttributes()(L"k", L"1")(L"k", L"2")); },
         "qe::CXmlWriter::StartElement"},
        {"lone surrogate", [](CXmlWriter& w) { w.WriteAttribute(L"x", ULONG{1}), w.WriteAttribute(L"y", L"\xD800"); },
         "qe::CXmlWriter::WriteAttribute"},
        {"bad list value", [](CXmlWriter& w) { w.StartElement(L"d", CSaxAttributes()(L"kept", L"1")(L"k", L"\x02")); },
         "qe::CXmlWriter::StartElement"},
        {"control in text", [](CXmlWriter& w) { w.ElementValue(CSaxValue(L"\x1F")); }, "qe::CXmlWriter::ElementValue"},
        {"end of another element", [](CXmlWriter& w) { w.EndElement(L"other"); }, "qe::CXmlWriter::EndElement"},
    };
    Write([&](CXmlWriter& w) {
        w.StartElement(L"root");
        for (FailureCase const& c : cases) {
            try {
                c.call(w);
                ADD_FAILURE() << c.what << ": nothing raised";
            } catch (EComException const& e) {
                EXPECT_EQ(e.get_value("SourceFunction").as_string(), c.function) << c.what;
                EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(E_INVALIDARG)) << c.what;
                EXPECT_EQ(e.get_value("TypeName").as_string(), "ComException") << c.what;
            }
        }
        w.StartElement(L"next");
        w.EndElement(L"next");
        w.EndElement(L"root");
        // Outside the root element nothing is left to end.
        EXPECT_THROW(w.EndElement(L"root"), EComException);
    });
    EXPECT_EQ(Body(), "<root><next x=\"1\" kept=\"1\"/></root>");
}

TEST_F(XmlWriter, AFileThatCannotBeMadeRaisesFromStartingTheDocument)
{
    try {
        CXmlWriter writer(L"C:\\missing\\doc.xml");
        FAIL() << "made a writer without a file";
    } catch (EComException const& e) {
        EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::CXmlWriter::StartDocument");
        EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(HRESULT_FROM_WIN32(3)));
    }
}

TEST_F(XmlWriter, TruncatesAnExistingFileAndIsCompleteOnlyOnceDestroyed)
{
    std::ofstream(File(), std::ios::binary) << std::string(100000, 'x');
    {
        SmartPtr<CXmlWriter> writer(new CXmlWriter(Name()));
        writer->StartElement(L"a");
        writer->EndElement(L"a");
        EXPECT_LT(qe_test::ReadBytes(File()).size(), 100000u);
    }
    EXPECT_EQ(Body(), "<a/>");
}

} // namespace
