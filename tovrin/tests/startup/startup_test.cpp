// Linked with the agent's start-up object: what it makes is there when the
// entry point runs.

#include <gtest/gtest.h>

#include "ko/xml.h"
#include "ko/xml_parser.h"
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

} // namespace
