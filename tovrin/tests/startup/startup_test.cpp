// Linked with the agent's start-up object: what it makes is there when the
// entry point runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ko/structured_exception.h"
#include "ko/xml.h"
#include "ko/xml_parser.h"
#include "platform/vectored_handler.h"
#include "quornel/endpoint_address.h"

namespace {

TEST(AgentStartup, TheEndpointAddressFactoryIsRegisteredBeforeTheEntryPoint)
{
    xml::pdocument doc;
    xml::pnode node = doc << xml::element(L"From");
    xml::pnode component = node << xml::element(L"Component");
    component << xml::attribute(L"Name") << L"HOST1";
    SmartPtr<xml::xmlobject> const object = XmlParser::XmlParserFactory("class velix::network::CEndpointAddress", node);
    auto const address = smart_cast<velix::network::CEndpointAddress>(object);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->GetComponent().GetName(), L"HOST1");
}

TEST(AgentStartup, TheFirstChanceHandlerIsTheFirstVectoredHandlerBeforeTheEntryPoint)
{
    std::vector<PVECTORED_EXCEPTION_HANDLER> const handlers = platform::VectoredExceptionHandlers();
    ASSERT_FALSE(handlers.empty());
    EXPECT_EQ(handlers.front(), &ko::first_chance_handler);
    EXPECT_EQ(std::count(handlers.begin(), handlers.end(), &ko::first_chance_handler), 1);
}

} // namespace
