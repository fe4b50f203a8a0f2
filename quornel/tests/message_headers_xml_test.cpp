// The "Header" element: what we write is read by xmllint and Python's
// xml.dom.minidom, and what Python writes is read by us.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "outside_tools.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_headers.h"
#include "quornel_texts.h"

namespace {

using quornel_test::FromUtf8;
using quornel_test::Quoted;
using quornel_test::Utf8;
using quornel_test::kNamespace;
using velix::messaging::CMessageHeaders;
using velix::messaging::EnvelopeNamespace;
using velix::messaging::HeaderKey;
using velix::messaging::IMessageHeaders;
using velix::network::CEndpointAddress;
using velix::network::CEndpointComponent;
using velix::network::CEndpointPort;

// Text with markup characters, a letter outside ASCII and one outside the BMP.
std::wstring const kAwkward = L"a <b> & \"c\" 'd' \u00e9 \U0001D11E";

CEndpointAddress Address(wchar_t const* name, wchar_t const* port)
{
    return CEndpointAddress(CEndpointComponent(L"Server", L"Halcyra", name, L"S-1-5-21-1"),
                            CEndpointPort(port, 443, L"7"), L"");
}

// The thirteen well-known headers, addresses as values, and one of our own.
SmartPtr<CMessageHeaders> AllHeaders()
{
    SmartPtr<CMessageHeaders> const headers(new CMessageHeaders());
    IMessageHeaders::CWellKnownHeaders& known = headers->GetWellKnownHeaders();
    known.SetAction(kAwkward);
    known.SetFrom(Address(L"AGENT1", L"ZemClient"));
    known.SetTo(Address(L"SERVER1", L"Halcyra"));
    known.SetReplyTo(CEndpointAddress(CEndpointComponent(L"Service", L"Agent", L"", L""),
                                      CEndpointPort(L"", 443, L""), L""));
    known.SetMessageID(L"1c8a2b0e-57a5-4e3c-9d1e-3f0a6c2b9d41");
    known.SetRelatesTo(L"9d1e3f0a-6c2b-4e3c-57a5-1c8a2b0e9d41");
    known.SetSessionID(L"s-1");
    known.SetTaskID(L"t-1");
    known.SetCompression(true);
    known.SetUserSid(L"S-1-5-21-1-2-3-1001");
    known.SetUserName(L"DOMAIN\\user");
    known.SetPublicKey(std::vector<unsigned char>{1, 2, 3, 250, 251, 252});
    known.SetSalt(std::vector<unsigned char>{9, 8, 7});
    headers->Add(HeaderKey(L"x:Count", L"urn:example:mine"), 5);
    return headers;
}

std::wstring AddressFields(SmartPtr<CEndpointAddress> const& a)
{
    if (!a)
        return L"<null>";
    CEndpointComponent const& c = a->GetComponent();
    return c.GetClass() + L"|" + c.GetType() + L"|" + c.GetName() + L"|" + c.GetID() + L"|" + a->GetPort().GetName() +
           L"|" + a->GetPort().GetInstanceID();
}

// The headers read back from the "Header" element of the document's root.
SmartPtr<CMessageHeaders> Read(std::wstring const& markup)
{
    xml::pdocument doc;
    if (!doc.put_xml(_bstr_t(std::wstring_view(markup))))
        throw std::runtime_error("the document does not parse");
    return SmartPtr<CMessageHeaders>(new CMessageHeaders(doc.get_root() >> xml::element(L"Header")));
}

std::wstring Written(IMessageHeaders const& headers)
{
    xml::pdocument doc;
    xml::pnode envelope = doc << xml::element(L"Envelope");
    headers.Serialize(envelope);
    return doc.get_xml().wstr();
}

class MessageHeadersXml : public testing::Test {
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

    std::string Path(char const* name) const { return m_root.Path() + "/" + name; }

    // The script's output, run with the arguments from the temporary folder.
    std::string RunPython(char const* script, std::string const& arguments)
    {
        std::string const path = Path("script.py");
        quornel_test::WriteFile(path, script);
        int status = 0;
        std::string const output = quornel_test::Run(
            "cd " + Quoted(m_root.Path()) + " && " + quornel_test::Python() + " " + Quoted(path) + " " + arguments,
            status);
        EXPECT_EQ(0, status) << output;
        return output;
    }

private:
    platform::ScopedMachineRoot m_root;
    xml::factory_callback m_previous = nullptr;
};

// One line per child of the first "Header": the qualified name, its namespace,
// the declaration of its prefix on the element itself, the data type in the
// data-type namespace, "typeid", and the text or the child elements.
char const kDescribeHeaders[] = R"(import sys
from xml.dom import minidom
DT = 'urn:schemas-microsoft-com:datatypes'
sys.stdout.reconfigure(encoding='utf-8')
doc = minidom.parse(sys.argv[1])
header = [n for n in doc.documentElement.childNodes if n.nodeType == n.ELEMENT_NODE][0]
print('Header|%s|%s' % (header.tagName, header.namespaceURI))
for c in header.childNodes:
    if c.nodeType != c.ELEMENT_NODE:
        print('not an element', c.nodeType)
        continue
    own = c.getAttribute('xmlns:' + c.prefix) if c.prefix else ''
    dt = c.getAttributeNodeNS(DT, 'dt')
    kids = [k for k in c.childNodes if k.nodeType == k.ELEMENT_NODE]
    if kids:
        content = ';'.join(k.tagName + '(' + (k.namespaceURI or '') + ')' +
                           ''.join(' %s=%s' % (a, k.getAttribute(a)) for a in sorted(k.attributes.keys()))
                           for k in kids)
    else:
        content = ''.join(t.data for t in c.childNodes if t.nodeType == t.TEXT_NODE)
    print('|'.join([c.tagName, c.namespaceURI or '', own, dt.value if dt else '', c.getAttribute('typeid'), content]))
)";

TEST_F(MessageHeadersXml, WrittenHeadersAreWhatXmllintAndPythonRead)
{
    ASSERT_TRUE(quornel_test::Have("xmllint")) << "xmllint is installed by scripts/setup (libxml2-utils)";
    SmartPtr<CMessageHeaders> const headers = AllHeaders();
    std::string const file = Path("envelope.xml");
    quornel_test::WriteFile(file, Utf8(Written(*headers)));

    int status = 0;
    std::string const lint = quornel_test::Run("xmllint --noout " + Quoted(file) + " 2>&1", status);
    EXPECT_EQ(0, status) << lint;

    std::string const ns = Utf8(kNamespace);
    std::string const address = "class velix::network::CEndpointAddress";
    std::string const expected =
        "Header|Header|None\n"
        "vq:Action|" + ns + "|" + ns + "|string||" + Utf8(kAwkward) + "\n"
        "vq:From|" + ns + "|" + ns + "||" + address +
        "|Component() Class=Server ID=S-1-5-21-1 Name=AGENT1 Type=Halcyra;Port() InstanceID=7 Name=ZemClient\n"
        "vq:To|" + ns + "|" + ns + "||" + address +
        "|Component() Class=Server ID=S-1-5-21-1 Name=SERVER1 Type=Halcyra;Port() InstanceID=7 Name=Halcyra\n"
        "vq:ReplyTo|" + ns + "|" + ns + "||" + address + "|Component() Class=Service Type=Agent\n"
        "vq:MessageId|" + ns + "|" + ns + "|string||1c8a2b0e-57a5-4e3c-9d1e-3f0a6c2b9d41\n"
        "vq:RelatesTo|" + ns + "|" + ns + "|string||9d1e3f0a-6c2b-4e3c-57a5-1c8a2b0e9d41\n"
        "vq:SessionID|" + ns + "|" + ns + "|string||s-1\n"
        "vq:TaskID|" + ns + "|" + ns + "|string||t-1\n"
        "vq:Compression|" + ns + "|" + ns + "|string||true\n"
        "vq:UserSid|" + ns + "|" + ns + "|string||S-1-5-21-1-2-3-1001\n"
        "vq:UserName|" + ns + "|" + ns + "|string||DOMAIN\\user\n"
        "vq:PublicKey|" + ns + "|" + ns + "|string||AQID+vv8\n"
        "vq:Salt|" + ns + "|" + ns + "|string||CQgH\n"
        "x:Count|urn:example:mine|urn:example:mine|int||5\n";
    EXPECT_EQ(expected, RunPython(kDescribeHeaders, Quoted(file)));
}

TEST_F(MessageHeadersXml, WrittenHeadersReadBackAsTheyWere)
{
    SmartPtr<CMessageHeaders> const headers = AllHeaders();
    std::wstring const markup = Written(*headers);
    SmartPtr<CMessageHeaders> const back = Read(markup);
    ASSERT_EQ(headers->GetCount(), back->GetCount());
    for (std::uint64_t i = 0; i < headers->GetCount(); ++i) {
        EXPECT_EQ(headers->GetHeader(i)->GetKey(), back->GetHeader(i)->GetKey());
        EXPECT_EQ(headers->GetHeader(i)->IsSystemHeader(), back->GetHeader(i)->IsSystemHeader());
    }
    IMessageHeaders::CWellKnownHeaders& known = back->GetWellKnownHeaders();
    EXPECT_EQ(kAwkward, known.GetAction());
    EXPECT_EQ(L"Server|Halcyra|AGENT1|S-1-5-21-1|ZemClient|7", AddressFields(known.GetFrom()));
    EXPECT_EQ(L"Server|Halcyra|SERVER1|S-1-5-21-1|Halcyra|7", AddressFields(known.GetTo()));
    EXPECT_EQ(L"Service|Agent||||", AddressFields(known.GetReplyTo()));
    EXPECT_EQ(L"1c8a2b0e-57a5-4e3c-9d1e-3f0a6c2b9d41", known.GetMessageID());
    EXPECT_EQ(L"9d1e3f0a-6c2b-4e3c-57a5-1c8a2b0e9d41", known.GetRelatesTo());
    EXPECT_EQ(L"s-1", known.GetSessionID());
    EXPECT_EQ(L"t-1", known.GetTaskID());
    EXPECT_TRUE(known.GetCompression());
    EXPECT_EQ(L"S-1-5-21-1-2-3-1001", known.GetUserSid());
    EXPECT_EQ(L"DOMAIN\\user", known.GetUserName());
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 250, 251, 252}), known.GetPublicKey());
    EXPECT_EQ((std::vector<unsigned char>{9, 8, 7}), known.GetSalt());
    EXPECT_EQ(5, back->GetHeader(HeaderKey(L"x:Count", L"urn:example:mine"))->GetValue().as_int());
    // Read and written again, the text is the same.
    EXPECT_EQ(markup, Written(*back));
}

TEST_F(MessageHeadersXml, HeadersUnderAnElementInADefaultNamespaceStayInNone)
{
    SmartPtr<CMessageHeaders> const headers(new CMessageHeaders());
    headers->GetWellKnownHeaders().SetAction(L"Ping");
    xml::pdocument doc;
    xml::pnode outer = doc << xml::element(L"Outer", L"urn:example:outer");
    headers->Serialize(outer);
    xml::pnode const header = outer.children().item(0);
    EXPECT_EQ(L"Header", header.get_name().wstr());
    EXPECT_EQ(L"", header.get_namespaceURI().wstr());
    xml::pnode const action = header.children().item(0);
    EXPECT_EQ(kNamespace, action.get_namespaceURI().wstr());
    EXPECT_EQ(L"Ping", SmartPtr<CMessageHeaders>(new CMessageHeaders(header))->GetWellKnownHeaders().GetAction());
}

// Envelopes as Python writes them, one file per argument name.
char const kWriteHeaderEnvelopes[] = R"(import sys
from xml.dom import minidom
NS = sys.argv[1]
DT = 'urn:schemas-microsoft-com:datatypes'

def envelope(name, children):
    doc = minidom.getDOMImplementation().createDocument(None, 'Envelope', None)
    env = doc.documentElement
    env.setAttribute('xmlns:dt', DT)
    header = doc.createElement('Header')
    env.appendChild(header)
    for make in children:
        header.appendChild(make(doc))
    with open(name, 'wb') as f:
        f.write(doc.toxml(encoding='utf-8'))

def text(qname, ns, value, typed=True, declare=True):
    def make(doc):
        e = doc.createElementNS(ns, qname)
        if declare and ns:
            prefix = qname.split(':')[0] if ':' in qname else None
            e.setAttribute('xmlns:' + prefix if prefix else 'xmlns', ns)
        if typed:
            e.setAttributeNS(DT, 'dt:dt', 'string')
        e.appendChild(doc.createTextNode(value))
        return e
    return make

def address(qname, name):
    def make(doc):
        e = doc.createElementNS(NS, qname)
        e.setAttribute('xmlns:' + qname.split(':')[0], NS)
        e.setAttribute('typeid', 'class velix::network::CEndpointAddress')
        c = doc.createElement('Component')
        for k, v in (('Class', 'Server'), ('Type', 'Halcyra'), ('Name', name), ('ID', 'S-1')):
            c.setAttribute(k, v)
        e.appendChild(c)
        p = doc.createElement('Port')
        p.setAttribute('Name', 'ZemClient')
        e.appendChild(p)
        return e
    return make

envelope('prefix.xml', [text('m:Action', NS, 'Ping'), text('vq:SessionID', NS, 's-1'),
                        address('vq:To', 'HOST1'), text('Compression', NS, 'true', typed=False),
                        text('vq:UserName', NS, 'caf\u00e9 <&>')])
envelope('plain.xml', [text('vq:Action', NS, 'Ping'), text('Plain', None, 'x', declare=False)])
envelope('twice.xml', [text('vq:Action', NS, 'Ping'), text('vq:Action', NS, 'Pong')])
)";

TEST_F(MessageHeadersXml, EnvelopesPythonWroteAreReadByTheirKeys)
{
    RunPython(kWriteHeaderEnvelopes, Quoted(Utf8(kNamespace)));

    SmartPtr<CMessageHeaders> const prefixed = Read(FromUtf8(quornel_test::ReadFile(Path("prefix.xml"))));
    std::wstring names;
    for (std::uint64_t i = 0; i < prefixed->GetCount(); ++i)
        names += prefixed->GetHeader(i)->GetName() + L";";
    EXPECT_EQ(L"m:Action;vq:SessionID;vq:To;Compression;vq:UserName;", names);
    IMessageHeaders::CWellKnownHeaders& known = prefixed->GetWellKnownHeaders();
    // Another prefix is another header: there is no "vq:Action".
    try {
        known.GetAction();
        ADD_FAILURE() << "an action was found";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(L"CMessageHeaders::GetHeader", e.get_value("InvalidOperationName").as_wstring());
    }
    EXPECT_EQ(L"Ping", prefixed->GetHeader(HeaderKey(L"m:Action", kNamespace))->GetValue().as_wstring());
    EXPECT_EQ(L"s-1", known.GetSessionID());
    EXPECT_EQ(L"Server|Halcyra|HOST1|S-1|ZemClient|", AddressFields(known.GetTo()));
    EXPECT_EQ(443, known.GetTo()->GetPort().GetPort());
    // An untyped element gives its text; under the default namespace it is
    // "Compression", not "vq:Compression".
    EXPECT_EQ(L"true", prefixed->GetHeader(HeaderKey(L"Compression", kNamespace))->GetValue().as_wstring());
    EXPECT_FALSE(known.GetCompression());
    EXPECT_EQ(L"caf\u00e9 <&>", known.GetUserName());

    struct Case {
        char const* file;
        std::function<void(EGeneric const&)> check;
    } const refused[] = {
        {"plain.xml",
         [](EGeneric const& e) {
             EXPECT_NE(nullptr, dynamic_cast<qe::Guard::CNullArgumentException const*>(&e));
             EXPECT_EQ(L"objNode.get_namespaceURI()", e.get_value("ArgumentName").as_wstring());
         }},
        {"twice.xml",
         [](EGeneric const& e) {
             EXPECT_NE(nullptr, dynamic_cast<qe::Guard::CInvalidOperationException const*>(&e));
             EXPECT_EQ(L"CMessageHeaders::Add", e.get_value("InvalidOperationName").as_wstring());
         }},
    };
    for (Case const& c : refused) {
        SCOPED_TRACE(c.file);
        std::wstring const markup = FromUtf8(quornel_test::ReadFile(Path(c.file)));
        ASSERT_FALSE(markup.empty());
        try {
            Read(markup);
            ADD_FAILURE() << "the headers were read";
        } catch (EGeneric const& e) {
            c.check(e);
        }
    }
}

TEST_F(MessageHeadersXml, EveryChildNodeMustBeAHeader)
{
    struct Case {
        wchar_t const* children;
        wchar_t const* argument;
    } const cases[] = {
        {L"<!--note-->", L"objNode.get_namespaceURI()"},
        {L"<?pi data?>", L"objNode.get_namespaceURI()"},
        {L"text", L"objNode.get_namespaceURI()"},
        {L"<Plain xmlns=''/>", L"objNode.get_namespaceURI()"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        std::wstring const markup = L"<Envelope><Header><vq:Action xmlns:vq='" + kNamespace + L"'>Ping</vq:Action>" +
                                    c.children + L"</Header></Envelope>";
        try {
            Read(markup);
            ADD_FAILURE() << "the headers were read";
        } catch (qe::Guard::CNullArgumentException const& e) {
            EXPECT_EQ(c.argument, e.get_value("ArgumentName").as_wstring());
            EXPECT_EQ("velix::messaging::CMessageHeader::CMessageHeader", e.get_value("SourceFunction").as_string());
        }
    }
    // An empty "Header" gives no headers; no "Header" at all is the node library's error.
    EXPECT_EQ(0u, Read(L"<Envelope><Header/></Envelope>")->GetCount());
    EXPECT_THROW(Read(L"<Envelope/>"), EComException);
}

} // namespace
