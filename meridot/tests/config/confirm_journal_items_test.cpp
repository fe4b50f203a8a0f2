// The journal items of an alert confirmation request: the threat levels as
// sorted display texts, each once; the agents by the host names the model
// holds; the chosen alert ids; nothing for another type.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ko/xml.h"
#include "meridot/journal_items.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "meridot_test_support.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"
#include "text_helpers.h"
#include "tracking_recorder.h"

namespace meridot_test {
namespace {

namespace msg = VelixServer::msg;

// Turns a request body into the journal items the parser writes for it. SetUp puts two agents into
// a fresh model, Items runs the parser and reads the finished record back, and Levels builds the
// threat level part of a body. An error raised by the parser leaves Items unhandled, which the
// test of unreadable requests relies on.
class ConfirmJournalItems : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pair type is spelled out on the first element because nothing can be deduced from
        // the bare braces of the second. The SIDs end in 1 and 2; the cases use one ending in 9
        // for an agent the model does not hold.
        for (auto const& [sid, host] : {std::pair<wchar_t const*, wchar_t const*>{L"S-1-5-21-7-1", L"pc1.alpha.test"},
                                        {L"S-1-5-21-7-2", L"pc2.alpha.test"}}) {
            // Class, type and SID form the key, the same three values an Agent element of a
            // request carries.
            SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(
                Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", sid), false));
            agent->SetHostName(host);
            SmartPtr<Rix::CRixObject> node(agent);
            m_rix->Insert(node);
        }
    }

    std::vector<std::wstring> Items(std::wstring const& body)
    {
        xml::pdocument document;
        EXPECT_TRUE(document.put_xml_text(body)) << Narrow(body);
        SmartPtr<VelixServer::CSessionActionWriter> const writer(new VelixServer::CSessionActionWriter(38, 39, 838, 839));
        VelixServer::ParseConfirmUAEventsRequest(m_rix, SmartPtr<VelixServer::IWriteHelperNode>(writer), document);
        // The writer fills the entry up to its template's count with "-".
        std::vector<std::wstring> items = Parameters(value_cast<Record>(writer->GetValue()));
        // Padding is cut from the end only, so a "-" between two items would stay. A record of
        // nothing but padding becomes an empty list, which is what the case of another type
        // expects.
        while (!items.empty() && items.back() == L"-")
            items.pop_back();
        return items;
    }

    static std::wstring Levels(std::vector<int> const& levels)
    {
        std::wstring text = L"<ThreatLevels>";
        for (int level : levels)
            text += L"<ThreatLevel>" + std::to_wstring(level) + L"</ThreatLevel>";
        return text + L"</ThreatLevels>";
    }

    // gtest builds a new fixture for each test, so no test sees agents another one inserted.
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
};

TEST_F(ConfirmJournalItems, ThreatLevelsAreSortedDisplayTextsEachOnce)
{
    std::wstring const low = LoadText(msg::ThreatLow), medium = LoadText(msg::ThreatMedium),
                       high = LoadText(msg::ThreatHigh), any = LoadText(msg::ThreatLevelsAny);
    // The wording is pinned because the order expected below depends on it: the levels are sorted
    // by these texts, not by number.
    ASSERT_EQ(low, L"Low");
    ASSERT_EQ(medium, L"Medium");
    ASSERT_EQ(high, L"High");
    ASSERT_FALSE(any.empty());
    // Levels 3 and 4 both show as "Low", so the text appears once. In the third case four levels
    // give three texts, as two of them share one.
    struct Case {
        std::vector<int> levels;
        std::wstring text;
    } const cases[] = {
        {{3, 4}, low},
        {{7, 3}, low + L", " + medium},
        // Sorted as texts: "High" before "Low" before "Medium".
        {{10, 25, 9, 0}, high + L", " + low + L", " + medium},
        // A negative level is shown as written.
        {{-2, -2}, L"-2"},
    };
    std::wstring const label = LoadText(msg::ConfirmThreatLevels) + L"\t";
    for (Case const& c : cases) {
        std::vector<std::wstring> const items =
            Items(L"<ConfirmUAEvents type=\"All\">" + Levels(c.levels) + L"<Note>n</Note></ConfirmUAEvents>");
        EXPECT_EQ(items, (std::vector<std::wstring>{LoadText(msg::ConfirmAllAlerts), label + c.text}))
            << c.levels.size();
    }
}

TEST_F(ConfirmJournalItems, EachTypeGivesItsTwoItemsAndAnyOtherNone)
{
    // The separators differ: a tab after the threat level label, a colon and a blank for agents, a
    // colon and two tabs for ids.
    std::wstring const levels = LoadText(msg::ConfirmThreatLevels) + L"\t";
    std::wstring const agents = LoadText(msg::ConfirmAgents) + L": ";
    std::wstring const ids = LoadText(msg::ConfirmAlertIds) + L":\t\t";
    // Agents and ids keep the request's order, pc2 before pc1 and 17 before 4, unlike the sorted
    // threat levels. An empty list shows as "0", missing threat levels as the text for any level.
    // The type is compared with regard to case: "All" gives two items, "all" none.
    struct Case {
        char const* name;
        std::wstring body;
        std::vector<std::wstring> items;
    } const cases[] = {
        {"agents the model holds, in request order; an unknown one skipped",
         L"<ConfirmUAEvents type=\"Agents\"><Agents><Agent class=\"Service\" type=\"Vantorel\" CSID=\"S-1-5-21-7-2\"/>"
         L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"S-1-5-21-7-9\"/>"
         L"<Agent class=\"Service\" type=\"Vantorel\" CSID=\"S-1-5-21-7-1\"/></Agents>" +
             Levels({12}) + L"<Note/></ConfirmUAEvents>",
         {agents + L"pc2.alpha.test, pc1.alpha.test", levels + LoadText(msg::ThreatHigh)}},
        {"no agent the model holds",
         L"<ConfirmUAEvents type=\"Agents\"><Agents><Agent class=\"Service\" type=\"Vantorel\" CSID=\"S-1-5-21-7-9\"/>"
         L"</Agents><Note/></ConfirmUAEvents>",
         {agents + L"0", levels + LoadText(msg::ThreatLevelsAny)}},
        {"alert ids, threat levels not shown",
         L"<ConfirmUAEvents type=\"UAEvents\"><UAEvents><ID>17</ID><ID>4</ID></UAEvents>" + Levels({1}) +
             L"<Note/></ConfirmUAEvents>",
         {LoadText(msg::ConfirmChosenAlerts), ids + L"17, 4"}},
        {"no alert id", L"<ConfirmUAEvents type=\"UAEvents\"><Note/></ConfirmUAEvents>",
         {LoadText(msg::ConfirmChosenAlerts), ids + L"0"}},
        {"another type", L"<ConfirmUAEvents type=\"all\">" + Levels({1}) + L"<Note/></ConfirmUAEvents>", {}},
    };
    for (Case const& c : cases)
        EXPECT_EQ(Items(c.body), c.items) << c.name;
}

TEST_F(ConfirmJournalItems, ARequestItCannotReadRaisesTheFrameworksError)
{
    // No type, a level that is a word, and an agent without type and CSID. All three are
    // well-formed XML, so the error comes from the contents and not from loading the document.
    for (wchar_t const* body :
         {L"<ConfirmUAEvents><Note/></ConfirmUAEvents>",
          L"<ConfirmUAEvents type=\"All\"><ThreatLevels><ThreatLevel>high</ThreatLevel></ThreatLevels></ConfirmUAEvents>",
          L"<ConfirmUAEvents type=\"Agents\"><Agents><Agent class=\"Service\"/></Agents></ConfirmUAEvents>"}) {
        EXPECT_THROW(Items(body), EGeneric) << Narrow(body);
    }
}

TEST(ConfirmRequestNumbers, OnlyDecimalsInRangeAreRead)
{
    // The field wide picks the limits, and value is not looked at when valid is false. The
    // 21-digit number is ten times 2 to the power of 64: unchecked 64-bit arithmetic would wrap it
    // to 0, which is in range, so it shows that overflow is noticed while reading.
    struct Case {
        wchar_t const* text;
        bool wide;
        bool valid;
        long long value;
    } const cases[] = {
        {L"12", false, true, 12},
        {L" -3\n", false, true, -3},
        {L"+7", false, true, 7},
        {L"2147483647", false, true, INT32_MAX},
        {L"-2147483648", false, true, INT32_MIN},
        {L"2147483648", false, false, 0},
        {L"9223372036854775807", true, true, INT64_MAX},
        {L"-9223372036854775808", true, true, INT64_MIN},
        {L"9223372036854775808", true, false, 0},
        {L"184467440737095516160", true, false, 0},
        {L"", false, false, 0},
        {L"-", false, false, 0},
        {L"1e3", false, false, 0},
        {L"high", false, false, 0},
        {L"0x10", false, false, 0},
    };
    for (Case const& c : cases) {
        xml::pdocument document;
        ASSERT_TRUE(document.put_xml_text(std::wstring(L"<ID>") + c.text + L"</ID>"));
        xml::pnode const node = document.get_root();
        // The reader takes its limits from the caller. 2147483648 is refused here with the narrow
        // limits, though it would fit the wide ones.
        long long const min = c.wide ? INT64_MIN : INT32_MIN, max = c.wide ? INT64_MAX : INT32_MAX;
        if (c.valid) {
            EXPECT_EQ(VelixServer::ReadDecimalNode(node, min, max), c.value) << Narrow(c.text);
        } else {
            EXPECT_THROW(VelixServer::ReadDecimalNode(node, min, max), EGeneric) << Narrow(c.text);
        }
    }
}

} // namespace
} // namespace meridot_test
