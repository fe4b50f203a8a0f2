#include <string>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "quornel/endpoint_address.h"

namespace {

using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;

char const kTypeName[] = "class velix::network::CEndpointAddress";

// Everything an address shows, in one text: "class|type|name|id / port name|number|instance".
std::wstring Fields(CEndpointAddress const& address)
{
    CEndpointComponent const& c = address.GetComponent();
    CEndpointPort const& p = address.GetPort();
    return c.GetClass() + L"|" + c.GetType() + L"|" + c.GetName() + L"|" + c.GetID() + L" / " + p.GetName() + L"|" +
           std::to_wstring(p.GetPort()) + L"|" + p.GetInstanceID();
}

// The same fields as they come back from XML: the number is always 443.
std::wstring FieldsFromXml(CEndpointAddress const& address)
{
    CEndpointAddress copy(address);
    copy.SetPort(CEndpointPort(address.GetPort().GetName(), 443, address.GetPort().GetInstanceID()));
    return Fields(copy);
}

class EndpointAddress : public testing::Test {
protected:
    void SetUp() override
    {
        m_previous = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
    }
    void TearDown() override
    {
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previous);
    }

private:
    xml::factory_callback m_previous = nullptr;
};

TEST_F(EndpointAddress, WritesOnlyTheTextsThatAreNotEmpty)
{
    struct Case {
        CEndpointAddress address;
        wchar_t const* markup;
    } const cases[] = {
        // A component alone has port number 443 but no port to write.
        {CEndpointAddress(CEndpointComponent(L"Server", L"Halcyra", L"HOST1", L"S-1-5-21-7")),
         L"<a><Component Class=\"Server\" Type=\"Halcyra\" Name=\"HOST1\" ID=\"S-1-5-21-7\"/></a>"},
        {CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"HOST2", L"")),
         L"<a><Component Class=\"Service\" Type=\"Agent\" Name=\"HOST2\"/></a>"},
        {CEndpointAddress(CEndpointComponent(), CEndpointPort(L"ZemClient", 443, L""), L""),
         L"<a><Port Name=\"ZemClient\"/></a>"},
        {CEndpointAddress(CEndpointComponent(L"", L"", L"", L"id"), CEndpointPort(L"", 8080, L"7"), L"note"),
         L"<a><Component ID=\"id\"/><Port InstanceID=\"7\"/></a>"},
        {CEndpointAddress(CEndpointComponent(L"Console", L"Admin", L"PC", L"c-1"),
                          CEndpointPort(L"Halcyra", 8080, L"inst"), L"note"),
         L"<a><Component Class=\"Console\" Type=\"Admin\" Name=\"PC\" ID=\"c-1\"/>"
         L"<Port Name=\"Halcyra\" InstanceID=\"inst\"/></a>"},
        // The texts go in as they stand, blanks and markup characters too.
        {CEndpointAddress(CEndpointComponent(L" a<b & \"c\" ", L"\u00e9\U0001D11E", L"", L""),
                          CEndpointPort(L"p'q", 1, L""), L""),
         L"<a><Component Class=\" a&lt;b &amp; &quot;c&quot; \" Type=\"\u00e9\U0001D11E\"/><Port Name=\"p'q\"/></a>"},
        // Neither number nor free text is written, so this leaves nothing.
        {CEndpointAddress(CEndpointComponent(), CEndpointPort(L"", 8080, L""), L"note"), L"<a/>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml::pdocument doc;
        xml::pnode a = (doc << xml::element(L"root")) << xml::element(L"a");
        c.address.Serialize(a);
        EXPECT_EQ(a.get_xml().wstr(), c.markup);

        xml::pdocument const back(doc.get_xml());
        CEndpointAddress const read(back.get_checked_node(L"root/a"));
        EXPECT_EQ(Fields(read), FieldsFromXml(c.address));
    }
}

TEST_F(EndpointAddress, ReadsOnlyItsOwnChildrenAndAttributes)
{
    struct Case {
        wchar_t const* markup;
        wchar_t const* fields;
    } const cases[] = {
        {L"<a><Component Class='C' ID='I' Other='x'/><Port InstanceID='7' Number='8080'/><Extra Name='e'/></a>",
         L"C|||I / |443|7"},
        {L"<a><Port/><Component/></a>", L"||| / |443|"},
        {L"<a>text</a>", L"||| / |443|"},
        // The first of two, and never one further down or in a namespace.
        {L"<a><Component Class='first'/><Component Class='second'/></a>", L"first||| / |443|"},
        {L"<a><b><Component Class='deep'/><Port Name='deep'/></b></a>", L"||| / |443|"},
        {L"<a xmlns:x='urn:x'><x:Component Class='C'/><x:Port Name='P'/></a>", L"||| / |443|"},
        {L"<a><Component Name='a&amp;b &#x1D11E;' Type=''/><Port Name=' Zem '/></a>",
         L"||a&b \U0001D11E| /  Zem |443|"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        xml::pdocument const doc(c.markup);
        ASSERT_TRUE(doc.get_root().valid());
        EXPECT_EQ(Fields(CEndpointAddress(doc.get_root())), c.fields);
    }
}

TEST_F(EndpointAddress, TravelsAsAnObjectValueOfAHeader)
{
    SmartPtr<CEndpointAddress> const address(new CEndpointAddress(
        CEndpointComponent(L"Server", L"Halcyra", L"HOST1", L"S-1"), CEndpointPort(L"ZemClient", 8080, L"2"), L"n"));
    EXPECT_EQ(address->GetTypeName(), kTypeName);

    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"root");
    xml::pnode header = root << xml::element(L"vq:From", L"urn:envelope");
    header.put_value(_value_t(address));
    EXPECT_EQ(header.get_xml().wstr(),
              L"<vq:From xmlns:vq=\"urn:envelope\" typeid=\"class velix::network::CEndpointAddress\">"
              L"<Component Class=\"Server\" Type=\"Halcyra\" Name=\"HOST1\" ID=\"S-1\"/>"
              L"<Port Name=\"ZemClient\" InstanceID=\"2\"/></vq:From>");

    xml::pdocument back(doc.get_xml());
    back.set_selection_namespaces(L"xmlns:vq='urn:envelope'");
    _value_t const value = back.get_checked_node(L"root/vq:From").get_value();
    ASSERT_TRUE(value.is_object());
    SmartPtr<CEndpointAddress> const read = value_cast<SmartPtr<CEndpointAddress>>(value);
    ASSERT_TRUE(read);
    EXPECT_NE(read.get(), address.get());
    EXPECT_EQ(Fields(*read), L"Server|Halcyra|HOST1|S-1 / ZemClient|443|2");
}

TEST_F(EndpointAddress, HeaderInADefaultNamespaceKeepsItsChildrenOutOfIt)
{
    xml::pdocument doc;
    xml::pnode header = (doc << xml::element(L"Envelope", L"urn:envelope")) << xml::element(L"From", L"urn:envelope");
    header.put_value(_value_t(SmartPtr<CEndpointAddress>(
        new CEndpointAddress(CEndpointComponent(), CEndpointPort(L"ZemClient", 443, L""), L""))));

    xml::pdocument back(doc.get_xml());
    back.set_selection_namespaces(L"xmlns:e='urn:envelope'");
    SmartPtr<CEndpointAddress> const read =
        value_cast<SmartPtr<CEndpointAddress>>(back.get_checked_node(L"e:Envelope/e:From").get_value());
    ASSERT_TRUE(read);
    EXPECT_EQ(Fields(*read), L"||| / ZemClient|443|");
}

TEST_F(EndpointAddress, WithoutTheFactoryAHeaderCannotBeRead)
{
    xml::pdocument doc;
    xml::pnode header = (doc << xml::element(L"root")) << xml::element(L"From");
    header.put_value(
        _value_t(SmartPtr<CEndpointAddress>(new CEndpointAddress(CEndpointComponent(L"C", L"", L"", L"")))));

    velix::network::DeregisterEndpointAddressXmlFactory();
    try {
        header.get_value();
        FAIL() << "read without a factory";
    } catch (EGeneric const& e) {
        EXPECT_EQ(e.get_value("typeid").as_string(), kTypeName);
    }

    velix::network::RegisterEndpointAddressXmlFactory();
    SmartPtr<CEndpointAddress> const read = value_cast<SmartPtr<CEndpointAddress>>(header.get_value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetComponent().GetClass(), L"C");
}

TEST_F(EndpointAddress, CopiesAndChangesInPlace)
{
    CEndpointAddress original(CEndpointComponent(L"Server", L"T", L"N", L"I"), CEndpointPort(L"P", 8080, L"1"), L"x");
    CEndpointAddress copy(original);
    EXPECT_EQ(Fields(copy), L"Server|T|N|I / P|8080|1");

    // The component is handed out by reference, the port replaced whole.
    original.GetComponent().SetName(L"Other");
    original.SetPort(CEndpointPort(L"Q", 9, L""));
    EXPECT_EQ(Fields(original), L"Server|T|Other|I / Q|9|");
    EXPECT_EQ(Fields(copy), L"Server|T|N|I / P|8080|1");
    EXPECT_EQ(Fields(CEndpointAddress(CEndpointComponent(L"C", L"", L"", L""))), L"C||| / |443|");

    copy = original;
    EXPECT_EQ(Fields(copy), L"Server|T|Other|I / Q|9|");

    xml::pdocument doc;
    xml::pnode a = (doc << xml::element(L"root")) << xml::element(L"a");
    original.xml_save_state(a);
    EXPECT_EQ(a.get_xml().wstr(),
              L"<a><Component Class=\"Server\" Type=\"T\" Name=\"Other\" ID=\"I\"/><Port Name=\"Q\"/></a>");

    SmartPtr<xml::xmlobject> const made = velix::network::CreateEndpointAddressFromXml(a);
    auto const* address = dynamic_cast<CEndpointAddress const*>(made.get());
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(Fields(*address), L"Server|T|Other|I / Q|443|");
}

} // namespace
