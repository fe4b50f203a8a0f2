#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quornel/endpoint_port.h"

namespace {

using velix::network::CEndpointPort;

TEST(EndpointPort, TakesTheNumberBetweenNameAndInstance)
{
    CEndpointPort const port(L"ZemClient", 8080, L"instance");
    EXPECT_EQ(port.GetName(), L"ZemClient");
    EXPECT_EQ(port.GetPort(), 8080);
    EXPECT_EQ(port.GetInstanceID(), L"instance");

    CEndpointPort copy(port);
    EXPECT_EQ(copy.GetName(), L"ZemClient");
    CEndpointPort& self = copy;
    copy = self;
    EXPECT_EQ(copy.GetName(), L"ZemClient");
    EXPECT_EQ(copy.GetPort(), 8080);
    EXPECT_EQ(copy.GetInstanceID(), L"instance");
}

TEST(EndpointPort, IsEmptyLooksAtTheTextsOnly)
{
    EXPECT_TRUE(CEndpointPort(L"", 443, L"").IsEmpty());
    EXPECT_TRUE(CEndpointPort(L"", 0, L"").IsEmpty());
    EXPECT_FALSE(CEndpointPort(L"a", 443, L"").IsEmpty());
    EXPECT_FALSE(CEndpointPort(L"", 443, L"1").IsEmpty());
}

TEST(EndpointPort, OrdersByNameThenInstanceIgnoringCaseAndNumber)
{
    struct Case {
        CEndpointPort a;
        CEndpointPort b;
        bool aLess;
        bool bLess;
    } const cases[] = {
        // Equal but for letter case and number: the same port.
        {{L"ZemClient", 443, L"One"}, {L"zEMcLIENT", 8080, L"oNE"}, false, false},
        {{L"\u00c4rger", 1, L"\u00c9t\u00c9"}, {L"\u00e4RGER", 2, L"\u00e9T\u00e9"}, false, false},
        {{L"", 1, L""}, {L"", 2, L""}, false, false},
        // A case-sensitive order would put "Beta" first.
        {{L"alpha", 443, L""}, {L"Beta", 443, L""}, true, false},
        {{L"Halcyra", 443, L"b"}, {L"halcyra", 443, L"C"}, true, false},
        // The name decides before the instance.
        {{L"a", 443, L"z"}, {L"B", 443, L"a"}, true, false},
        {{L"ab", 443, L""}, {L"AbC", 443, L""}, true, false},
        {{L"x", 443, L""}, {L"x", 443, L"0"}, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(c.a < c.b, c.aLess);
        EXPECT_EQ(c.b < c.a, c.bLess);
    }
}

TEST(EndpointPort, ASetHoldsOnePortPerNameAndInstance)
{
    std::set<CEndpointPort> ports;
    EXPECT_TRUE(ports.insert(CEndpointPort(L"ZemClient", 443, L"")).second);
    EXPECT_FALSE(ports.insert(CEndpointPort(L"zemclient", 8080, L"")).second);
    EXPECT_TRUE(ports.insert(CEndpointPort(L"ZemClient", 443, L"2")).second);
    EXPECT_TRUE(ports.insert(CEndpointPort(L"Halcyra", 443, L"")).second);
    ASSERT_EQ(ports.size(), 3u);

    auto const found = ports.find(CEndpointPort(L"ZEMCLIENT", 1, L""));
    ASSERT_NE(found, ports.end());
    EXPECT_EQ(found->GetName(), L"ZemClient");
    EXPECT_EQ(found->GetPort(), 443);
    EXPECT_EQ(ports.begin()->GetName(), L"Halcyra");
}

} // namespace
