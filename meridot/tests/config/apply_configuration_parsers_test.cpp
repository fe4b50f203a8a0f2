// The property parsers of a configuration change: the "Properties" children
// a console sends as the store's property list, the two records with their
// required parts, the stored list of a new record as model state and
// Properties text, and the merge of new properties into an object's copy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/config/apply_zem_configuration_activity.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "rix/object_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "text_helpers.h"
#include "yarrick/types.h"

namespace {

using meridot_test::Ansi;
using meridot_test::LoadText;
using meridot_test::ParseXml;
using VelixServer::CApplyZemConfigurationActivity;
using VelixServer::CHalcyra;
using VelixServer::CZemService;
using Yarrick2::Box;
using Bytes = Yarrick2::ByteVector;

xml::pnodelist PropertiesOf(xml::pdocument const& document) { return document >> xml::nodelist(L"/Properties/*"); }

std::vector<std::wstring> PropertyNames(Yarrick2::PropertyList const& list)
{
    std::vector<std::wstring> names;
    for (auto const& pair : list)
        names.push_back(pair.first);
    return names;
}

// The child elements of a Properties text, by name, in order.
std::vector<std::wstring> ElementChildren(std::wstring const& text)
{
    xml::pdocument const document(text.c_str());
    xml::pnode const root = document.get_root();
    if (!root.valid() || root.get_name().wstr() != L"Properties")
        return {L"(no Properties root)"};
    std::vector<std::wstring> names;
    xml::pnodelist children = root.children();
    for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
        if (child.get_type() == xml::NODE_ELEMENT)
            names.push_back(child.get_name().wstr());
    return names;
}

std::wstring const kTransport =
    L"<TransportSettings><ResolveTimeout>1</ResolveTimeout><ConnectTimeout>2</ConnectTimeout>"
    L"<SendTimeout>3</SendTimeout><ReceiveTimeout>4</ReceiveTimeout><BufferSize>5</BufferSize>"
    L"<TransmitionBlockSize>6</TransmitionBlockSize><TransmitionBlockTimeout>7</TransmitionBlockTimeout>"
    L"<ClientPollingTimeout>8</ClientPollingTimeout><ClientResponseTimeout>9</ClientResponseTimeout>"
    L"</TransportSettings>";
std::wstring const kInfo = L"<RegistrationInfo department=\"d\" system=\"s\" location=\"l\" number=\"n\"/>";

SmartPtr<CApplyZemConfigurationActivity> Activity()
{
    return SmartPtr<CApplyZemConfigurationActivity>(new CApplyZemConfigurationActivity());
}

SmartPtr<CHalcyra> SampleServer()
{
    return SmartPtr<CHalcyra>(new CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-1-2-3-1000")));
}
SmartPtr<CZemService> SampleAgent()
{
    return SmartPtr<CZemService>(
        new CZemService(Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1100"), false));
}

// Which children become which store properties, for servers and agents.
TEST(ApplyConfigurationParsers, PropertiesChildrenBecomeTheStoresListInDocumentOrder)
{
    struct Case {
        char const* what;
        std::wstring properties; // the children of "Properties"
        std::vector<std::wstring> server, agent;
    } const cases[] = {
        {"no children", L"", {}, {}},
        {"only other names, and a name in another case",
         L"<Unknown/><transportSettings/><logSchedule/>",
         {},
         {}},
        {"two schedules give two pairs",
         L"<LogSchedule a=\"1\"/><LogSchedule a=\"2\"/>",
         {L"ZemObjectCollectSchedule", L"ZemObjectCollectSchedule"},
         {L"ZemObjectCollectSchedule", L"ZemObjectCollectSchedule"}},
        {"a server's kinds",
         L"<UAFilter enable=\"true\"/><ArchiveSchedule/>" + kTransport + L"<SecurityDescriptor>AQID</SecurityDescriptor>",
         {L"ServerUAFilter", L"ArchiveSchedule", L"ZemObjectHttpTransportSetting", L"SecurityDescriptor"},
         {L"ZemObjectHttpTransportSetting"}},
        {"an agent's kinds",
         kInfo + L"<CriticalityLevel>-3</CriticalityLevel>" + kTransport,
         {L"ZemObjectHttpTransportSetting"},
         {L"ServiceVtComputerInfo", L"ServiceVtComputerCriticalityLevel", L"ZemObjectHttpTransportSetting"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        xml::pdocument const document = ParseXml(L"<Properties>" + c.properties + L"</Properties>");
        Yarrick2::PropertyList const server =
            Activity()->ParseServerProperties(PropertiesOf(document), SmartPtr<qe::IServiceProvider>(), SampleServer());
        EXPECT_EQ(c.server, PropertyNames(server));
        EXPECT_EQ(c.agent,
                  PropertyNames(CApplyZemConfigurationActivity::ParseServiceProperties(PropertiesOf(document))));
    }
}

TEST(ApplyConfigurationParsers, ValuesAreTheElementsTextsBoxesAndNumbers)
{
    xml::pdocument const document =
        ParseXml(L"<Properties><LogSchedule a=\"1\"/><SecurityDescriptor>AQID/w==</SecurityDescriptor>"
                 L"<CriticalityLevel>-3</CriticalityLevel></Properties>");
    Yarrick2::PropertyList const server =
        Activity()->ParseServerProperties(PropertiesOf(document), SmartPtr<qe::IServiceProvider>(), SampleServer());
    ASSERT_EQ(2u, server.size());
    EXPECT_EQ(L"<LogSchedule a=\"1\"/>", static_cast<std::wstring>(server[0].second));
    EXPECT_EQ((Bytes{1, 2, 3, 0xff}), Yarrick2::Unbox<Bytes>(server[1].second)->Get());
    Yarrick2::PropertyList const agent = CApplyZemConfigurationActivity::ParseServiceProperties(PropertiesOf(document));
    ASSERT_EQ(2u, agent.size());
    EXPECT_EQ(-3, agent[1].second.as_int());
}

// Nine children in any order are read whole; eight are refused, whichever
// one is missing.
TEST(ApplyConfigurationParsers, TransportSettingsNeedAllNineValues)
{
    xml::pdocument const reversed = ParseXml(
        L"<TransportSettings><ClientResponseTimeout>9</ClientResponseTimeout><ClientPollingTimeout>8</ClientPollingTimeout>"
        L"<TransmitionBlockTimeout>7</TransmitionBlockTimeout><TransmitionBlockSize>6</TransmitionBlockSize>"
        L"<BufferSize>5</BufferSize><ReceiveTimeout>4</ReceiveTimeout><SendTimeout>3</SendTimeout>"
        L"<ConnectTimeout>2</ConnectTimeout><ResolveTimeout>4294967295</ResolveTimeout></TransportSettings>");
    auto const box = CApplyZemConfigurationActivity::ParseTransportSetting(reversed.get_root());
    Yarrick2::HttpTransportSettings const& s = box->Get();
    EXPECT_EQ((std::vector<std::uint32_t>{4294967295u, 2, 3, 4, 5, 6, 7, 8, 9}),
              (std::vector<std::uint32_t>{s.ResolveTimeout, s.ConnectTimeout, s.SendTimeout, s.ReceiveTimeout,
                                          s.BufferSize, s.TransmitionBlockSize, s.TransmitionBlockTimeout,
                                          s.ClientPollingTimeout, s.ClientResponseTimeout}));

    for (wchar_t const* missing :
         {L"ResolveTimeout", L"ConnectTimeout", L"SendTimeout", L"ReceiveTimeout", L"BufferSize",
          L"TransmitionBlockSize", L"TransmitionBlockTimeout", L"ClientPollingTimeout", L"ClientResponseTimeout"}) {
        SCOPED_TRACE(Ansi(missing));
        xml::pdocument const document = ParseXml(kTransport);
        xml::pnode root = document.get_root();
        root.remove(root.get_node(missing));
        try {
            CApplyZemConfigurationActivity::ParseTransportSetting(root);
            ADD_FAILURE() << "eight values were taken";
        } catch (EGeneric const& e) {
            EXPECT_EQ(LoadText(VelixServer::msg::TransportSettingsIncomplete),
                      e.get_value("InvalidOperationName").as_wstring());
            EXPECT_EQ("VelixServer::CApplyZemConfigurationActivity::ParseTransportSetting",
                      e.get_value("SourceFunction").as_string());
        }
    }
}

TEST(ApplyConfigurationParsers, RegistrationInfoNeedsItsFourAttributesOnly)
{
    xml::pdocument const whole = ParseXml(L"<RegistrationInfo number=\"7\" location=\"room &amp; 1\" system=\"s\" "
                                       L"department=\"d\" dbms=\"pg\" operatingSystem=\"os\"/>");
    Yarrick2::VtComputerInfo const info = CApplyZemConfigurationActivity::ParseComputerInfo(whole.get_root())->Get();
    EXPECT_EQ((Yarrick2::VtComputerInfo{L"d", L"s", L"room & 1", L"7", L"", L"", L"", L"os", L"pg"}), info);

    for (wchar_t const* missing : {L"department", L"system", L"location", L"number"}) {
        SCOPED_TRACE(Ansi(missing));
        xml::pdocument const document = ParseXml(kInfo);
        xml::pnode root = document.get_root();
        root.remove(root.get_attribute(missing));
        try {
            CApplyZemConfigurationActivity::ParseComputerInfo(root);
            ADD_FAILURE() << "three attributes were taken";
        } catch (EGeneric const& e) {
            EXPECT_EQ(LoadText(VelixServer::msg::RegistrationInfoIncomplete),
                      e.get_value("InvalidOperationName").as_wstring());
        }
    }
}

// A new agent's stored list: an empty transport box gives the defaults, the
// criticality level reaches the store only, and the Properties text is
// always there.
TEST(ApplyConfigurationParsers, AStoredListBecomesTheNewAgentsState)
{
    using TransportBox = Yarrick2::CObjectContainer<Yarrick2::HttpTransportSettings>;
    SmartPtr<CZemService> const agent = SampleAgent();
    CApplyZemConfigurationActivity::ParseLdsProperties(
        agent, {{L"ZemObjectHttpTransportSetting", _value_t(SmartPtr<TransportBox>())},
                {L"ServiceVtComputerCriticalityLevel", _value_t(std::int32_t(3))},
                {L"ServiceVtComputerInfo", Box(Yarrick2::VtComputerInfo{L"d", L"s", L"l", L"n"})},
                {L"ServiceVtComputerOsType", _value_t(std::int32_t(10))}});
    ASSERT_TRUE(agent->GetHttpTransportSettings());
    EXPECT_EQ(Yarrick2::HttpTransportSettings(), agent->GetHttpTransportSettings()->Get());
    EXPECT_EQ(0u, agent->GetCriticalityLevel());
    EXPECT_EQ((std::vector<std::wstring>{L"TransportSettings", L"RegistrationInfo"}),
              ElementChildren(agent->GetProperties()));

    SmartPtr<CZemService> const bare = SampleAgent();
    CApplyZemConfigurationActivity::ParseLdsProperties(bare, {});
    EXPECT_EQ(std::vector<std::wstring>{}, ElementChildren(bare->GetProperties()));
}

TEST(ApplyConfigurationParsers, AStoredListBecomesTheNewServersState)
{
    struct Case {
        char const* what;
        Yarrick2::PropertyList properties;
        std::vector<std::wstring> children;
        bool certificate;
    } const cases[] = {
        {"an empty filter and an empty certificate add nothing",
         {{L"ServerUAFilter", _value_t(std::wstring())}, {L"ServerCertificate", Box(Bytes{})}},
         {},
         false},
        {"a filter, a certificate and the flags",
         {{L"ServerUAFilter", _value_t(std::wstring(L"<UAFilter enable=\"true\"/>"))},
          {L"ServerCertificate", Box(Bytes{0x30, 0x82})},
          {L"ServerFlags", _value_t(std::int32_t(-2))}},
         {L"UAFilter", L"Certificate", L"ServerFlags"},
         true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<CHalcyra> const server = SampleServer();
        CApplyZemConfigurationActivity::ParseLdsProperties(server, c.properties, SmartPtr<qe::IServiceProvider>());
        EXPECT_EQ(c.children, ElementChildren(server->GetProperties()));
        EXPECT_EQ(c.certificate, static_cast<bool>(server->GetServerCertificate()));
    }
    SmartPtr<CHalcyra> const flagged = SampleServer();
    CApplyZemConfigurationActivity::ParseLdsProperties(flagged, {{L"ServerFlags", _value_t(std::int32_t(-2))}},
                                                       SmartPtr<qe::IServiceProvider>());
    EXPECT_EQ(L"4294967294", xml::pdocument(flagged->GetProperties().c_str())
                                 .get_node(L"/Properties/ServerFlags")
                                 .get_text()
                                 .wstr());

    // A stored filter that is no XML stops the walk; the text stays as it was.
    SmartPtr<CHalcyra> const broken = SampleServer();
    broken->SetProperties(L"<Properties><Kept/></Properties>");
    EXPECT_THROW(CApplyZemConfigurationActivity::ParseLdsProperties(
                     broken, {{L"ServerUAFilter", _value_t(std::wstring(L"<UAFilter"))}},
                     SmartPtr<qe::IServiceProvider>()),
                 EGeneric);
    EXPECT_EQ(std::vector<std::wstring>{L"Kept"}, ElementChildren(broken->GetProperties()));
    // A value of the wrong type is the store's fault and raises the bad cast.
    EXPECT_THROW(CApplyZemConfigurationActivity::ParseLdsProperties(
                     SampleServer(), {{L"SecurityDescriptor", _value_t(std::wstring(L"AQID"))}},
                     SmartPtr<qe::IServiceProvider>()),
                 EGeneric);
}

// A property given again replaces its old copy and moves to the end; the
// others stay where they were.
TEST(ApplyConfigurationParsers, MergedPropertiesReplaceTheirOldCopies)
{
    struct Case {
        char const* what;
        std::wstring stored;
        std::wstring given; // the children of the console's "Properties"
        std::wstring merged;
    } const cases[] = {
        {"a new kind is appended", L"<Properties><A x=\"1\"/><B/></Properties>", L"<C/>",
         L"<Properties><A x=\"1\"/><B/><C/></Properties>"},
        {"a kind given again replaces the old one at the end", L"<Properties><A x=\"1\"/><B/></Properties>",
         L"<A x=\"2\"/>", L"<Properties><B/><A x=\"2\"/></Properties>"},
        {"only the first copy of a kind goes", L"<Properties><A x=\"1\"/><A x=\"2\"/></Properties>",
         L"<A x=\"3\"/>", L"<Properties><A x=\"2\"/><A x=\"3\"/></Properties>"},
        {"nothing stored yet", L"", L"<A/>", L"<Properties><A/></Properties>"},
        {"the mail settings keep no credentials", L"<Properties><B/></Properties>",
         L"<UAMailFilter authenticate=\"true\" user=\"AAEC\" password=\"AwQF\" ec=\"ck\" server=\"mail\"/>",
         L"<Properties><B/><UAMailFilter authenticate=\"true\" server=\"mail\"/></Properties>"},
    };
    // Every child as it reads, in order.
    auto const texts = [](xml::pdocument const& document) {
        std::vector<std::wstring> out;
        xml::pnodelist children = document.get_root().children();
        for (xml::pnode child = children.nextnode(); child.valid(); child = children.nextnode())
            out.push_back(child.get_xml_text());
        return out;
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SmartPtr<CZemService> const agent = SampleAgent();
        agent->SetProperties(c.stored);
        xml::pdocument const given = ParseXml(L"<Properties>" + c.given + L"</Properties>");
        CApplyZemConfigurationActivity::MergeApplyProperties(PropertiesOf(given), agent);
        // Compared as documents read back, so that namespace declarations
        // of the frame do not matter.
        xml::pdocument const merged(agent->GetProperties().c_str());
        xml::pdocument const expected(c.merged.c_str());
        EXPECT_EQ(ElementChildren(expected.get_xml_text()), ElementChildren(merged.get_xml_text()));
        EXPECT_EQ(texts(expected), texts(merged));
    }
}

} // namespace
