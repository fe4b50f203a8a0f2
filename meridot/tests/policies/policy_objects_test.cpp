// The policy part of configuration documents, and single policies of a block.

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "meridot/policy_objects.h"
#include "qe/guard.h"
#include "meridot_test_support.h"

namespace {

using namespace VelixServer;
using meridot_test::LoadText;
using meridot_test::ParseXml;

std::wstring ConfigurationXml(std::wstring const& adObjects, std::wstring const& zemObjects)
{
    return L"<ZemConfiguration><AdObjects>" + adObjects + L"</AdObjects><ZemObjects>" + zemObjects +
           L"</ZemObjects></ZemConfiguration>";
}

TEST(PolicyContainerList, ContainersThenServersWithTheirBlocks)
{
    std::wstring const text = ConfigurationXml(
        L"<OU id=\"ou-1\" type=\"OU\"><Policies revision=\"2\" guid=\"g-basic\" type=\"Basic\"><Policy a=\"1\"/>"
        L"</Policies><Policies revision=\"2\" guid=\"g-dacs\" type=\"Dacs\"><Dacl/></Policies>"
        L"<Policies revision=\"1\" guid=\"\" type=\"Firewall\"><Rules n=\"3\"/></Policies>"
        L"<Policies revision=\"3\" guid=\"g-f3\" type=\"Firewall\"><Rules n=\"4\"/></Policies></OU>"
        L"<DC><Other/></DC>",
        L"<ZemObject class=\"Server\" CSID=\"S-1-5-21-1-2-3-1000\"><Policies revision=\"7\" guid=\"s\" type=\"Basic\">"
        L"<Policy/></Policies></ZemObject><ZemObject class=\"Service\" CSID=\"x\"><Policies revision=\"1\" "
        L"guid=\"a\" type=\"Basic\"/></ZemObject><ZemObject class=\"Server\"/>");
    xml::pdocument const document = ParseXml(text);
    PolicyContainerList const list(document.get_root());
    ASSERT_EQ(2u, list.size());
    PolicyContainer const& ou = list[0];
    EXPECT_EQ(L"ou-1", ou.id);
    EXPECT_EQ(L"OU", ou.type);
    ASSERT_EQ(3u, ou.blocks.size());
    PolicyObject const& merged = ou.blocks.at({2, L""});
    EXPECT_EQ(L"g-basic", merged.guid);
    EXPECT_EQ(L"<Policies revision=\"2\" guid=\"g-basic\" type=\"Basic\"><Policy a=\"1\"/></Policies>", merged.basicXml);
    EXPECT_EQ(L"<Policies revision=\"2\" guid=\"g-dacs\" type=\"Dacs\"><Dacl/></Policies>", merged.dacsXml);
    PolicyObject const& firewall = ou.blocks.at({1, L"Firewall"});
    EXPECT_EQ(L"<Rules n=\"3\"/>", firewall.basicXml);
    EXPECT_TRUE(firewall.dacsXml.empty());
    EXPECT_EQ(36u, firewall.guid.size()) << "an empty guid gets a new one";
    EXPECT_EQ(firewall.guid.find_first_of(L"ABCDEF{}"), std::wstring::npos);
    EXPECT_EQ(L"<Rules n=\"4\"/>", ou.blocks.at({3, L"Firewall"}).basicXml);
    EXPECT_EQ(L"S-1-5-21-1-2-3-1000", list[1].id);
    EXPECT_EQ(L"ZEM", list[1].type);

    // Two Basic elements of one revision: the later text, the first guid.
    xml::pdocument const twice = ParseXml(ConfigurationXml(
        L"<OU id=\"o\" type=\"OU\"><Policies revision=\"1\" guid=\"first\" type=\"Basic\"><A/></Policies>"
        L"<Policies revision=\"1\" guid=\"second\" type=\"Basic\"><B/></Policies></OU>",
        L""));
    PolicyContainerList const merged2(twice.get_root());
    ASSERT_EQ(1u, merged2.size());
    EXPECT_EQ(L"first", merged2[0].blocks.at({1, L""}).guid);
    EXPECT_NE(std::wstring::npos, merged2[0].blocks.at({1, L""}).basicXml.find(L"<B/>"));
}

TEST(PolicyContainerList, BadBlocksEndTheReading)
{
    struct Case {
        std::wstring policies;
        std::wstring argument;
        unsigned text;
    } const cases[] = {
        {L"<Policies revision=\"0\" guid=\"g\" type=\"Basic\"/>", L"revision", 97},
        {L"<Policies revision=\"-1\" guid=\"g\" type=\"Basic\"/>", L"revision", 97},
        {L"<Policies revision=\"1\" guid=\"g\" type=\"Firewall\"/>", L"Firewall", 98},
        {L"<Policies revision=\"1\" guid=\"g\" type=\"Firewall\"><A/><B/></Policies>", L"Firewall", 98},
        {L"<Policies revision=\"1\" guid=\"g\" type=\"Firewall\"><A/></Policies>"
         L"<Policies revision=\"1\" guid=\"h\" type=\"Firewall\"><B/></Policies>",
         L"Firewall", 99},
    };
    for (Case const& c : cases) {
        xml::pdocument const document =
            ParseXml(ConfigurationXml(L"<OU id=\"o\" type=\"OU\">" + c.policies + L"</OU>", L""));
        try {
            PolicyContainerList const list(document.get_root());
            ADD_FAILURE() << "read " << list.size();
        } catch (EGeneric const& e) {
            EXPECT_EQ(c.argument, e.get_value("ArgumentName").as_wstring());
            EXPECT_EQ(LoadText(c.text), e.get_value("Description").as_wstring());
        }
    }
    // A container with blocks but no "id" raises the XML layer's error.
    xml::pdocument const missing =
        ParseXml(ConfigurationXml(L"<OU type=\"OU\"><Policies revision=\"1\" guid=\"g\" type=\"Basic\"/></OU>", L""));
    EXPECT_THROW(PolicyContainerList{missing.get_root()}, EGeneric);
}

TEST(PolicyBlock, PoliciesByUniqueName)
{
    PolicyBlock const block(L"<Policies revision=\"1\" type=\"Basic\"><Policy uniqueName=\"SelfProtectMode\" "
                            L"value=\"2\" type=\"int\"/><Policy uniqueName=\"SelfProtectEmergency\" value=\"false\" "
                            L"type=\"bool\"/></Policies>");
    auto [mode, found] = block.GetPolicy(L"SelfProtectMode");
    ASSERT_TRUE(found);
    EXPECT_EQ(L"SelfProtectMode", mode->GetUniqueName());
    EXPECT_EQ(L"2", mode->GetValue());
    EXPECT_EQ(L"int", mode->GetType());
    EXPECT_EQ(L"false", block.GetPolicy(L"SelfProtectEmergency").first->GetValue());
    auto const absent = block.GetPolicy(L"ControlSelfProtectPrivilege");
    EXPECT_FALSE(absent.second);
    EXPECT_EQ(nullptr, absent.first);
    // A name that would close the quoted name and widen the selection is
    // refused, not spliced into the path.
    EXPECT_THROW(block.GetPolicy(L"x\" or @uniqueName=\"SelfProtectMode"), qe::Guard::CArgumentException);

    try {
        PolicyBlock const broken(L"<Policies>");
        ADD_FAILURE() << "a broken block was read";
    } catch (EGeneric const& e) {
        EXPECT_EQ(L"VelixServer::PolicyBlock::PolicyBlock", e.get_value("InvalidOperationName").as_wstring());
        EXPECT_EQ(LoadText(11), e.get_value("Description").as_wstring());
    }
}

} // namespace
