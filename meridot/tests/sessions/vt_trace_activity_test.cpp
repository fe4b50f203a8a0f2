// The workflow trace activity in a running schema: the formats a schema
// author writes, their lines next to what Python's "%" makes of the same
// format and values, and the formats it refuses without writing anything.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "drumlet/factories.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/vt_trace_activity.h"
#include "meridot_test_support.h"
#include "outside_tools.h"
#include "platform/scoped_machine_root.h"
#include "toys.h"

namespace {

using namespace Velix;
using drumlet_test::Node;
using drumlet_test::With;

struct TraceCase {
    std::wstring format;
    std::vector<_value_t> parameters;
    // The Python expression of the values, for the accepted formats; the
    // text of the refusal (124 or 125) for the others.
    std::string python;
    unsigned refusal = 0;
};

// A category no other writer uses, so the activity's lines stand apart.
constexpr int kCategory = 7;

// The activity's lines so far.
std::vector<std::wstring> Lines(drumlet_test::CRecordingTrace const& trace)
{
    std::vector<std::wstring> lines;
    for (auto const& [category, text] : trace.Find(L""))
        if (category == kCategory)
            lines.push_back(text);
    return lines;
}

std::string VtTraceUtf8(std::wstring const& text) { return as_string(text, 65001); }

class VtTraceActivity : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        drumlet_test::RuntimeFixture::SetUp();
        runtime->GetActivityFactoryLocatorService()->Add(
            L"VtTrace", SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CVtTraceActivity>));
    }

    // Runs one schema with the activity; the line it traced, or the ending's
    // description when it traced none.
    drumlet_test::Ending Trace(std::wstring const& schema, TraceCase const& c)
    {
        SmartPtr<CSchemaNode> node = With(With(Node(L"VtTrace", L"trace"), L"TraceCategory", _value_t(kCategory)),
                                          L"FormatMessage", _value_t(c.format));
        for (std::size_t i = 0; i < c.parameters.size(); ++i)
            node = With(node, L"Parameter" + std::to_wstring(i + 1), c.parameters[i]);
        AddSchema(schema, Node(L"Sequence", L"", {node}));
        return RunToEnd(schema);
    }

    platform::ScopedMachineRoot m_root;
};

} // namespace

TEST_F(VtTraceActivity, LinesMatchPythonsFormattingAndRefusedFormatsWriteNothing)
{
    std::wstring const long300(300, L'w');
    std::vector<TraceCase> const cases = {
        {L"Count: %d items", {_value_t(5)}, "'Count: %d items' % (5,)"},
        {L"a text without any percent sign", {}, "'a text without any percent sign'"},
        {L"%s=%.3f", {_value_t(L"rate"), _value_t(0.5)}, "'%s=%.3f' % ('rate', 0.5)"},
        {L"[%s]", {_value_t(long300)}, "'[%s]' % ('w' * 300,)"},
        {L"%5.2f|%8d|%x|%X|%o|%u|%i|%.2e",
         {_value_t(3.14159), _value_t(-42), _value_t(255), _value_t(48879), _value_t(8),
          _value_t(static_cast<ULONG>(4000000000u)), _value_t(-7), _value_t(12345.678)},
         "'%5.2f|%8d|%x|%X|%o|%u|%i|%.2e' % (3.14159, -42, 255, 48879, 8, 4000000000, -7, 12345.678)"},
        {L"%g %G %010.3f %E", {_value_t(12345.678), _value_t(0.0000123), _value_t(-2.5), _value_t(1.0)},
         "'%g %G %010.3f %E' % (12345.678, 0.0000123, -2.5, 1.0)"},
        // Three conversions: the fourth to eighth parameters are never read,
        // not even the one that is no number.
        {L"%d-%d-%d",
         {_value_t(1), _value_t(2), _value_t(3), _value_t(L"not a number"), _value_t(5), _value_t(6), _value_t(7),
          _value_t(8)},
         "'%d-%d-%d' % (1, 2, 3)"},
        {L"ends in a percent %", {_value_t(1)}, "", 124},
        {L"digits only %12", {_value_t(1)}, "", 124},
        {L"100%%", {}, "", 125},
        {L"%-5d", {_value_t(1)}, "", 125},
        {L"%ld", {_value_t(1)}, "", 125},
        {L"%c", {_value_t(65)}, "", 125},
        {L"%+d", {_value_t(1)}, "", 125},
    };
    std::vector<TraceCase> const& table = cases;
    std::string script = "import sys\nfor line in [\n";
    for (TraceCase const& c : table)
        if (c.refusal == 0)
            script += "    " + c.python + ",\n";
    script += "]:\n    sys.stdout.write(line + '\\n')\n";
    std::string const file = m_root.Path() + "/expected.py";
    std::ofstream(file) << script;
    int status = 0;
    std::string const expected = quornel_test::Run(quornel_test::Python() + " " + quornel_test::Quoted(file), status);
    ASSERT_EQ(0, status) << expected;
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = expected.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(expected.substr(at, end - at));

    std::size_t accepted = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        TraceCase const& c = table[i];
        std::size_t const before = Lines(*trace).size();
        drumlet_test::Ending const end = Trace(L"trace" + std::to_wstring(i), c);
        std::vector<std::wstring> const traced = Lines(*trace);
        if (c.refusal == 0) {
            ASSERT_FALSE(end.terminated) << i << " " << VtTraceUtf8(end.description);
            ASSERT_EQ(before + 1, traced.size()) << i;
            ASSERT_LT(accepted, lines.size());
            EXPECT_EQ(lines[accepted++], VtTraceUtf8(traced.back())) << i << " " << VtTraceUtf8(c.format);
        } else {
            EXPECT_TRUE(end.terminated) << i;
            ASSERT_TRUE(end.exception) << i << " " << VtTraceUtf8(end.description);
            EGeneric const& refused = end.exception->GetException();
            EXPECT_EQ("ArgumentException", refused.get_value("TypeName").as_string()) << i;
            EXPECT_EQ(L"FormatMessage", refused.get_value("ArgumentName").as_wstring()) << i;
            EXPECT_EQ(meridot_test::LoadText(c.refusal), refused.get_value("Description").as_wstring()) << i;
            EXPECT_EQ(before, traced.size()) << i;
        }
    }
    EXPECT_EQ(lines.size(), accepted);
}
