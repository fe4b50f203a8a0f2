// The "TraceSettings" element: the writer against golden files, the reader
// on what the writer made and on documents written by Python's DOM.

#include <filesystem>
#include <string>

#include "golden_files.h"
#include "ko/xml.h"
#include "ko/xml_exception.h"
#include "meridot/activity_helper.h"
#include "object_document.h"
#include "outside_tools.h"
#include "platform/scoped_machine_root.h"
#include "tiberan/trace_settings.h"

namespace {

using meridot_test::ObjectDocument;
using VelixServer::CActivityHelper;
using Item = Tiberan::CTraceSettings::CItem;

constexpr std::uint32_t kEventBits = 0x1 | 0x2 | 0x4 | 0x8;
constexpr std::uint32_t kOutputBits = 0x1 | 0x8 | 0x100 | 0x400 | 0x800 | 0x4000 | 0x8000;

SmartPtr<Tiberan::CTraceSettings> FullSettings()
{
    SmartPtr<Tiberan::CTraceSettings> const settings(new Tiberan::CTraceSettings());
    Item& common = settings->m_common;
    common.m_useCommon = 1;
    common.m_eventTypes = kEventBits | 0x10;
    common.m_outputs = kOutputBits | 0x10;
    common.m_commonFile = true;
    common.m_path = L"C:\\Trace & <logs>";
    Item b;
    b.m_useCommon = 7;
    b.m_eventTypes = 0x4 | 0x8;
    b.m_outputs = 0x1 | 0x800;
    b.m_path = L"D:\\b.log";
    settings->AddModule(L"b", b);
    Item a;
    a.m_commonFile = true;
    a.m_eventTypes = 0x2;
    a.m_outputs = 0x8000 | 0x400;
    settings->AddModule(L"a", a);
    Item lost;
    lost.m_eventTypes = 0x1;
    settings->AddModule(L"", lost);
    return settings;
}

void ExpectItem(Item const& expected, Item const& read, std::wstring const& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(expected.m_useCommon, read.m_useCommon);
    EXPECT_EQ(expected.m_eventTypes & kEventBits, read.m_eventTypes);
    EXPECT_EQ((expected.m_outputs & kOutputBits) | 0x3000, read.m_outputs);
    EXPECT_EQ(expected.m_commonFile, read.m_commonFile);
    EXPECT_EQ(expected.m_path, read.m_path);
    EXPECT_TRUE(read.m_useCommonPresent);
    EXPECT_TRUE(read.m_commonFilePresent);
    EXPECT_TRUE(read.m_pathPresent);
    EXPECT_EQ(0xFu, read.m_eventTypesPresent);
    EXPECT_EQ(0xFD09u, read.m_outputsPresent);
}

TEST(TraceSettingsXml, NullSettingsWriteTheDefaultsAndReadBackPresent)
{
    ObjectDocument d;
    CActivityHelper::SaveTraceSettings(d.object, SmartPtr<Tiberan::CTraceSettings const>(), false);
    meridot_test::ExpectGolden(d.document, "trace_settings_null.xml");

    // Read from the object's element, the parent of "TraceSettings".
    SmartPtr<Tiberan::CTraceSettings> const read = CActivityHelper::LoadTraceSettings(d.object);
    ASSERT_TRUE(read);
    ExpectItem(Item(), read->m_common, L"common");
    EXPECT_TRUE(read->m_modules.empty());
}

TEST(TraceSettingsXml, FullSettingsRoundTrip)
{
    SmartPtr<Tiberan::CTraceSettings> const settings = FullSettings();
    ObjectDocument d;
    CActivityHelper::SaveTraceSettings(d.object, SmartPtr<Tiberan::CTraceSettings const>(settings), true);
    meridot_test::ExpectGolden(d.document, "trace_settings_full.xml");

    // The element itself reads as its parent does.
    for (xml::pnode const& from : {d.object, d.object >> xml::element(L"TraceSettings")}) {
        SmartPtr<Tiberan::CTraceSettings> const read = CActivityHelper::LoadTraceSettings(from);
        ASSERT_TRUE(read);
        ExpectItem(settings->m_common, read->m_common, L"common");
        ASSERT_EQ(2u, read->m_modules.size());
        ExpectItem(settings->m_modules.at(L"a"), read->m_modules.at(L"a"), L"a");
        ExpectItem(settings->m_modules.at(L"b"), read->m_modules.at(L"b"), L"b");
    }
}

TEST(TraceSettingsXml, GoldenFilesAreWellFormedWithoutNamespaces)
{
    for (char const* name : {"trace_settings_null.xml", "trace_settings_full.xml"})
        meridot_test::CheckGoldenFile(name);
}

TEST(TraceSettingsXml, WithoutTheElementNothingIsRead)
{
    EXPECT_FALSE(CActivityHelper::LoadTraceSettings(xml::pnode()));
    xml::pdocument const other(L"<ZemObject><Other/></ZemObject>");
    EXPECT_FALSE(CActivityHelper::LoadTraceSettings(other.get_root()));
    // Only a child is looked at, and the name is compared exactly.
    xml::pdocument const deeper(L"<ZemObject><X><TraceSettings/></X><tracesettings/></ZemObject>");
    EXPECT_FALSE(CActivityHelper::LoadTraceSettings(deeper.get_root()));
}

// The reader on documents that Python's DOM wrote, as a sender might.
class TraceSettingsFromPython : public ::testing::Test {
protected:
    SmartPtr<Tiberan::CTraceSettings> Read(std::string const& build)
    {
        std::string const script = "from xml.dom import minidom\n"
                                   "import sys\n"
                                   "doc = minidom.Document()\n"
                                   "root = doc.createElement('Object')\n"
                                   "doc.appendChild(root)\n"
                                   "ts = doc.createElement('TraceSettings')\n"
                                   "root.appendChild(ts)\n"
                                   "def el(parent, tag, **attrs):\n"
                                   "    e = doc.createElement(tag)\n"
                                   "    for k, v in attrs.items():\n"
                                   "        e.setAttribute(k, v)\n"
                                   "    parent.appendChild(e)\n"
                                   "    return e\n" +
                                   build +
                                   "open(sys.argv[1], 'w', encoding='utf-8').write(doc.toxml())\n";
        std::string const folder = m_root.Path() + "/c";
        std::filesystem::create_directories(folder);
        quornel_test::WriteFile(folder + "/make.py", script);
        int status = 0;
        std::string const output = quornel_test::Run(quornel_test::Python() + " " + quornel_test::Quoted(folder + "/make.py") +
                                                         " " + quornel_test::Quoted(folder + "/in.xml") + " 2>&1",
                                                     status);
        EXPECT_EQ(0, status) << output;
        xml::pdocument const document(quornel_test::FromUtf8(quornel_test::ReadFile(folder + "/in.xml")).c_str());
        EXPECT_TRUE(document.get_root().valid());
        return CActivityHelper::LoadTraceSettings(document.get_root());
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(TraceSettingsFromPython, PartialAttributesMarkOnlyWhatWasThere)
{
    SmartPtr<Tiberan::CTraceSettings> const read =
        Read("c = el(ts, 'Common', traceDir='C:\\\\t\\u00e9')\n"
             "el(c, 'EventTypes', errors='on', normalEvents='off')\n"
             "el(c, 'OutputSettings', outputToFile='On', moduleName='on', bogus='on')\n");
    ASSERT_TRUE(read);
    Item const& c = read->m_common;
    EXPECT_EQ(L"C:\\t\u00e9", c.m_path);
    EXPECT_TRUE(c.m_pathPresent);
    EXPECT_FALSE(c.m_commonFile);
    EXPECT_FALSE(c.m_commonFilePresent);
    EXPECT_FALSE(c.m_useCommonPresent);
    EXPECT_EQ(0x4u, c.m_eventTypes);
    EXPECT_EQ(0x6u, c.m_eventTypesPresent);
    EXPECT_EQ(0x8000u | 0x3000u, c.m_outputs);
    EXPECT_EQ(0x8001u | 0x3000u, c.m_outputsPresent);
}

TEST_F(TraceSettingsFromPython, ModulesEmptyNamesSkippedDuplicatesKeepTheFirst)
{
    SmartPtr<Tiberan::CTraceSettings> const read =
        Read("m = el(ts, 'Modules')\n"
             "x = el(m, 'Module', name='x', commonFile='On', filePath='p1', takeFromCommonSettings='3')\n"
             "el(x, 'EventTypes', criticalErrors='on')\n"
             "el(m, 'Module', name='', commonFile='on')\n"
             "el(m, 'Module', name='x', commonFile='on', filePath='p2')\n"
             "el(m, 'Module', name='y', commonFile='on')\n");
    ASSERT_TRUE(read);
    // Without "Common" the common item stays new.
    EXPECT_EQ(0u, read->m_common.m_outputs);
    EXPECT_EQ(0u, read->m_common.m_outputsPresent);
    ASSERT_EQ(2u, read->m_modules.size());
    Item const& x = read->m_modules.at(L"x");
    EXPECT_EQ(L"p1", x.m_path);
    EXPECT_FALSE(x.m_commonFile);
    EXPECT_TRUE(x.m_commonFilePresent);
    EXPECT_EQ(3u, x.m_useCommon);
    EXPECT_EQ(0x8u, x.m_eventTypes);
    EXPECT_EQ(0x3000u, x.m_outputs);
    Item const& y = read->m_modules.at(L"y");
    EXPECT_TRUE(y.m_commonFile);
    EXPECT_FALSE(y.m_pathPresent);
    EXPECT_FALSE(y.m_useCommonPresent);
}

TEST_F(TraceSettingsFromPython, AModuleWithoutANameEndsTheRead)
{
    EXPECT_THROW(Read("m = el(ts, 'Modules')\n"
                      "el(m, 'Module', name='a')\n"
                      "el(m, 'Module', filePath='p')\n"),
                 EXmlException);
}

TEST(TraceSettingsXml, ReadingAddsBitsNeverClears)
{
    xml::pdocument const document(L"<Common><EventTypes errors='off' normalEvents='on'/>"
                                  L"<OutputSettings outputToFile='off'/></Common>");
    Item item;
    item.m_eventTypes = 0x4 | 0x10;
    item.m_outputs = 0x1;
    CActivityHelper::LoadTraceItem(document.get_root(), item);
    EXPECT_EQ(0x4u | 0x10u | 0x2u, item.m_eventTypes);
    EXPECT_EQ(0x6u, item.m_eventTypesPresent);
    EXPECT_EQ(0x3001u, item.m_outputs);
    EXPECT_EQ(0x3001u, item.m_outputsPresent);
}

} // namespace
