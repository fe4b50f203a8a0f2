/*
 * Checks the WMI queries from the outside, through the calls a program would make. The fixture
 * fills two objects of one class before each test; one test then runs a table of queries against
 * them, and the other switches the service off and on again.
 */
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include "platform/scoped_machine_root.h"

namespace {

constexpr wchar_t kCimv2[] = L"\\\\.\\root\\cimv2";

// The machine root is a member, so it exists before SetUp() writes the objects and each test
// starts with its own.
class Wmi : public testing::Test {
protected:
    void SetUp() override
    {
        WmiObject update;
        update.properties = {{L"HotFixID", L"KB2919355"}, {L"Description", L"Update"}};
        ASSERT_EQ(platform::AddWmiObject(L"root\\cimv2", L"Win32_QuickFixEngineering", L"1", update), 0);
        // The assignment replaces the whole list, so the second object has a HotFixID and no
        // Description.
        update.properties = {{L"HotFixID", L"KB3033929"}};
        ASSERT_EQ(platform::AddWmiObject(L"root\\cimv2", L"Win32_QuickFixEngineering", L"2", update), 0);
    }
    platform::ScopedMachineRoot m_root;
};

TEST_F(Wmi, QueriesAnswerFromTheMachinesObjects)
{
    struct Case {
        wchar_t const* nameSpace;
        wchar_t const* language;
        wchar_t const* query;
        ULONG max;
        HRESULT result;
        std::size_t objects;
    };
    // Rows that differ in one thing show what decides: without a where clause, a limit of 10 gives
    // both objects and a limit of 1 gives one. Class, property and value are written in other
    // letter cases than stored, and the failing rows cover each error but the service being off.
    Case const cases[] = {
        {kCimv2, L"WQL", L"select * from win32_quickfixengineering where hotfixid='KB2919355'", 1, S_OK, 1},
        {L"root\\CIMV2", L"wql", L"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = \"kb3033929\"", 1, S_OK, 1},
        {kCimv2, L"WQL", L"select * from win32_quickfixengineering where hotfixid='KB1'", 1, S_OK, 0},
        {kCimv2, L"WQL", L"select * from win32_quickfixengineering", 10, S_OK, 2},
        {kCimv2, L"WQL", L"select * from win32_quickfixengineering", 1, S_OK, 1},
        {kCimv2, L"WQL", L"select * from Win32_NoSuchClass", 1, S_OK, 0},
        {L"\\\\.\\root\\default", L"WQL", L"select * from win32_quickfixengineering", 1, S_OK, 0},
        {L"\\\\other\\root\\cimv2", L"WQL", L"select * from x", 1, WBEM_E_INVALID_NAMESPACE, 0},
        {L"", L"WQL", L"select * from x", 1, WBEM_E_INVALID_NAMESPACE, 0},
        {kCimv2, L"SQL", L"select * from x", 1, WBEM_E_INVALID_QUERY_TYPE, 0},
        {kCimv2, L"WQL", L"select * from x where hotfixid='KB2919355", 1, WBEM_E_INVALID_QUERY, 0},
        {kCimv2, L"WQL", L"select name from x", 1, WBEM_E_INVALID_QUERY, 0},
        {kCimv2, L"WQL", L"select * from x where a='1' and b='2'", 1, WBEM_E_INVALID_QUERY, 0},
        {kCimv2, L"WQL", L"", 1, WBEM_E_INVALID_QUERY, 0},
    };
    for (Case const& c : cases) {
        // Copying character by character is enough for the trace, as the queries are ASCII.
        SCOPED_TRACE(testing::Message() << std::string(c.query, c.query + std::wcslen(c.query)));
        std::vector<WmiObject> objects;
        EXPECT_EQ(WmiExecQuery(c.nameSpace, c.language, c.query, c.max, objects), c.result);
        EXPECT_EQ(objects.size(), c.objects);
    }
    std::vector<WmiObject> objects;
    ASSERT_EQ(WmiExecQuery(kCimv2, L"WQL", L"select * from win32_quickfixengineering where hotfixid='kb2919355'", 1,
                           objects),
              S_OK);
    ASSERT_EQ(objects.size(), 1u);
    // The where clause chooses objects, not properties: the match brings its Description along
    // with the HotFixID that was asked about.
    EXPECT_EQ(objects[0].properties.size(), 2u);
}

TEST_F(Wmi, TheServiceOffFailsEveryQueryUntilItIsOnAgain)
{
    ASSERT_EQ(platform::SetWmiEnabled(false), 0);
    std::vector<WmiObject> objects;
    EXPECT_EQ(WmiExecQuery(kCimv2, L"WQL", L"select * from win32_quickfixengineering", 5, objects),
              WBEM_SERVICE_UNAVAILABLE);
    // The objects are still in the registry, but a refused query must not show them.
    EXPECT_TRUE(objects.empty());
    ASSERT_EQ(platform::SetWmiEnabled(true), 0);
    EXPECT_EQ(WmiExecQuery(kCimv2, L"WQL", L"select * from win32_quickfixengineering", 5, objects), S_OK);
    // Both objects are back without being added again, since the switch changes one value and
    // leaves the objects alone.
    EXPECT_EQ(objects.size(), 2u);
}

} // namespace
