// Messages: the envelope they write (read by xmllint and Python's minidom),
// envelopes Python writes rebuilt by us, attachments and clones.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "outside_tools.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message.h"
#include "quornel/message_ids.h"
#include "quornel/stream_factories.h"
#include "quornel_texts.h"
#include "stream_bytes.h"

namespace {

namespace data = velix::data;
using quornel_test::FromUtf8;
using quornel_test::Memory;
using quornel_test::kNamespace;
using quornel_test::Quoted;
using quornel_test::Utf8;
using velix::messaging::CMessage;
using velix::messaging::EnvelopeNamespace;
using velix::messaging::HeaderFilter;
using velix::messaging::HeaderKey;
using velix::messaging::IMessage;
using velix::messaging::IMessageHeader;

std::wstring const kBody = L"<Request a=\"1\">x &lt; y & z < w \u00e9</Request>";

// The bytes of a file of the text in UTF-16LE with its byte-order mark.
std::string Utf16File(std::wstring const& text)
{
    std::string bytes = "\xFF\xFE";
    auto const unit = [&](unsigned u) {
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    };
    for (wchar_t const c : text) {
        auto const code = static_cast<unsigned>(c);
        if (code > 0xFFFF) {
            unit(0xD800 + ((code - 0x10000) >> 10));
            unit(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            unit(code);
        }
    }
    return bytes;
}

// The envelope text the encoder makes of a message: declaration, then the message.
std::wstring EnvelopeText(IMessage const& message)
{
    xml::pdocument doc;
    doc << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-16\"");
    message.Serialize(doc);
    return doc.get_xml().wstr();
}

SmartPtr<IMessage> Rebuilt(std::wstring const& markup)
{
    xml::pdocument doc;
    if (!doc.put_xml(_bstr_t(std::wstring_view(markup))))
        throw std::runtime_error("the envelope does not parse");
    return SmartPtr<IMessage>(new CMessage(doc.get_root()));
}

// Seven bytes a read, to the read that gives none.
std::string ReadSevenAtATime(SmartPtr<data::IReadStream> const& stream)
{
    std::string bytes;
    char buffer[7];
    for (std::uint64_t n; (n = stream->Read(buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(n));
    return bytes;
}

std::wstring AttachmentNames(IMessage::CMessageAttachments& attachments)
{
    std::wstring names;
    SmartPtr<IMessage::AttachmentEnumerator> const e = attachments.GetEnumerator();
    while (e->MoveNext())
        names += e->GetCurrent().GetName() + L";";
    return names;
}

std::wstring HeaderNames(IMessage const& message)
{
    std::wstring names;
    SmartPtr<velix::messaging::IMessageHeaders> const headers = message.GetHeaders();
    for (std::uint64_t i = 0; i < headers->GetCount(); ++i)
        names += headers->GetHeader(i)->GetName() + L";";
    return names;
}

class Message : public testing::Test {
protected:
    void SetUp() override
    {
        m_previous = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        std::filesystem::create_directories(m_root.Path() + "/c/work");
    }
    void TearDown() override { xml::xml_register_factory(m_previous); }

    std::string Path(char const* name) const { return m_root.Path() + "/" + name; }

    std::string RunPython(char const* script, std::string const& arguments)
    {
        std::string const path = Path("script.py");
        quornel_test::WriteFile(path, script);
        int status = 0;
        std::string const output = quornel_test::Run(
            "cd " + Quoted(m_root.Path()) + " && " + quornel_test::Python() + " " + Quoted(path) + " " + arguments +
                " 2>&1",
            status);
        EXPECT_EQ(0, status) << output;
        return output;
    }

    platform::ScopedMachineRoot m_root;

private:
    xml::factory_callback m_previous = nullptr;
};

// The declaration, the root's attributes in the order the text has them, its
// children, each header's name, namespace and own prefix declaration, and the
// body's data type and text as minidom reads them.
char const kDescribeEnvelope[] = R"(import re, sys
from xml.dom import minidom
DT = 'urn:schemas-microsoft-com:datatypes'
sys.stdout.reconfigure(encoding='utf-8')
raw = open(sys.argv[1], 'rb').read()
text = raw.decode('utf-16')
print(text[:text.index('?>') + 2])
print('root attributes', re.search(r'<Envelope ([^>]*)>', text).group(1))
doc = minidom.parseString(raw)
env = doc.documentElement
print(env.tagName, env.namespaceURI, env.getAttribute('xmlns:dt'), env.getAttribute('version'))
kids = [n for n in env.childNodes if n.nodeType == n.ELEMENT_NODE]
print('children', ','.join(k.tagName for k in kids))
for h in kids[0].childNodes:
    own = h.getAttribute('xmlns:' + h.prefix) if h.prefix else ''
    print('header', h.tagName, h.namespaceURI, own == h.namespaceURI, h.getAttributeNS(DT, 'dt'), h.firstChild.data)
body = kids[1]
print('body', body.getAttributeNS(DT, 'dt'), len(body.getElementsByTagName('*')), repr(''.join(t.data for t in body.childNodes)))
)";

TEST_F(Message, TheEnvelopeIsWhatXmllintAndPythonRead)
{
    ASSERT_TRUE(quornel_test::Have("xmllint")) << "xmllint is installed by scripts/setup (libxml2-utils)";
    CMessage message(3, L"Ping", kBody);
    message.GetHeaders()->GetWellKnownHeaders().SetSessionID(L"s-1");
    message.GetHeaders()->Add(HeaderKey(L"x:Count", L"urn:example:mine"), 5);
    std::string const file = Path("envelope.xml");
    quornel_test::WriteFile(file, Utf16File(EnvelopeText(message)));

    int status = 0;
    std::string const lint = quornel_test::Run("xmllint --noout " + Quoted(file) + " 2>&1", status);
    EXPECT_EQ(0, status) << lint;

    std::string const ns = Utf8(kNamespace);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
              "root attributes xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" version=\"3\"\n"
              "Envelope None urn:schemas-microsoft-com:datatypes 3\n"
              "children Header,Body\n"
              "header vq:Action " + ns + " True string Ping\n"
              "header vq:SessionID " + ns + " True string s-1\n"
              "header x:Count urn:example:mine True int 5\n"
              "body string 0 " + "'<Request a=\"1\">x &lt; y & z < w \u00e9</Request>'\n",
              RunPython(kDescribeEnvelope, Quoted(file)));
    // The body travels as text, escaped, never as elements.
    EXPECT_NE(std::wstring::npos, EnvelopeText(message).find(L"x &amp;lt; y &amp; z &lt; w"));
}

TEST_F(Message, AMessageRebuiltFromItsEnvelope)
{
    struct Case {
        char const* name;
        std::int32_t version;
        std::wstring body;
    } const cases[] = {
        {"markup in the body", 3, kBody},
        {"empty body", -1, L""},
        {"blanks and line breaks", 7, L"  a\r\n\tb  "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CMessage message(c.version, L"Ping", c.body);
        message.GetHeaders()->GetWellKnownHeaders().SetTaskID(L"t-1");
        std::wstring const text = EnvelopeText(message);
        SmartPtr<IMessage> const back = Rebuilt(text);
        // The version attribute is never read back.
        EXPECT_EQ(0, back->GetVersion());
        EXPECT_EQ(c.body, back->GetBody());
        EXPECT_EQ(L"vq:Action;vq:TaskID;", HeaderNames(*back));
        EXPECT_EQ(L"Ping", back->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(0u, back->GetAttachments().GetCount());
    }

    // An action alone: one header, and an empty typed "Body".
    xml::pdocument doc;
    CMessage(0, L"Ping").Serialize(doc);
    xml::pnode const root = doc.get_root();
    xml::pnode const header = root >> xml::element(L"Header");
    ASSERT_EQ(1, header.children().length());
    EXPECT_EQ(L"vq:Action", header.children().item(0).get_name().wstr());
    xml::pnode const body = root >> xml::element(L"Body");
    EXPECT_EQ(0, body.children().length());
    EXPECT_EQ(L"string", body.get_attribute(L"dt:dt").get_text().wstr());
}

TEST_F(Message, SerialisedIntoAnElementOrAnotherNode)
{
    CMessage const message(2, L"Ping", L"b");
    xml::pdocument doc;
    xml::pnode outer = doc << xml::element(L"Outer");
    message.Serialize(outer);
    xml::pnode const envelope = outer >> xml::element(L"Envelope");
    ASSERT_TRUE(envelope.valid());
    std::wstring const start = envelope.get_xml().wstr();
    EXPECT_EQ(0u, start.find(L"<Envelope version=\"2\">")) << start;
    EXPECT_EQ(L"b", SmartPtr<IMessage>(new CMessage(envelope))->GetBody());

    // A processing instruction gets nothing.
    xml::pdocument other;
    xml::pnode const pi = other << xml::instruction(L"xml", L"version=\"1.0\"");
    message.Serialize(pi);
    EXPECT_FALSE(other.get_root().valid());
}

// Envelopes as a peer writes them, one file per name.
char const kWriteEnvelopes[] = R"(import sys
from xml.dom import minidom
NS = sys.argv[1]
DT = 'urn:schemas-microsoft-com:datatypes'

def envelope(name, version, header=True, body=None, typed=True):
    doc = minidom.getDOMImplementation().createDocument(None, 'Envelope', None)
    env = doc.documentElement
    env.setAttribute('xmlns:dt', DT)
    env.setAttribute('version', version)
    if header:
        h = doc.createElement('Header')
        a = doc.createElementNS(NS, 'vq:Action')
        a.setAttribute('xmlns:vq', NS)
        a.setAttributeNS(DT, 'dt:dt', 'string')
        a.appendChild(doc.createTextNode('Ping'))
        h.appendChild(a)
        env.appendChild(h)
    if body is not None:
        b = doc.createElement('Body')
        if typed:
            b.setAttributeNS(DT, 'dt:dt', 'string')
        body(doc, b)
        env.appendChild(b)
    with open(name, 'wb') as f:
        f.write(doc.toxml(encoding='utf-16'))

def text(value):
    return lambda doc, b: b.appendChild(doc.createTextNode(value))

def elements(doc, b):
    r = doc.createElement('Result')
    r.setAttribute('code', '1')
    r.appendChild(doc.createTextNode('ok'))
    b.appendChild(r)

envelope('typed.xml', '9', body=text('a < b & c'))
envelope('untyped.xml', 'x', body=text('plain'), typed=False)
envelope('elements.xml', '1', body=elements, typed=False)
envelope('noheader.xml', '0', header=False, body=text('b'))
envelope('nobody.xml', '0')
)";

TEST_F(Message, EnvelopesAPeerWroteAreRebuilt)
{
    RunPython(kWriteEnvelopes, Quoted(Utf8(kNamespace)));
    auto const read = [&](char const* name) {
        std::string const bytes = quornel_test::ReadFile(Path(name));
        // minidom writes UTF-16 with a byte-order mark.
        std::wstring text;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Rebuilt(text);
    };

    struct Good {
        char const* file;
        std::wstring body;
    } const good[] = {
        {"typed.xml", L"a < b & c"},
        {"untyped.xml", L"plain"},
        // No data type and child elements: the "Body" element's own markup.
        {"elements.xml", L"<Body><Result code=\"1\">ok</Result></Body>"},
    };
    for (Good const& g : good) {
        SCOPED_TRACE(g.file);
        SmartPtr<IMessage> const message = read(g.file);
        EXPECT_EQ(0, message->GetVersion());
        EXPECT_EQ(g.body, message->GetBody());
        EXPECT_EQ(L"Ping", message->GetHeaders()->GetWellKnownHeaders().GetAction());
    }
    for (char const* file : {"noheader.xml", "nobody.xml"}) {
        SCOPED_TRACE(file);
        try {
            read(file);
            ADD_FAILURE() << "a message was built";
        } catch (EComException const& e) {
            EXPECT_EQ(static_cast<int>(E_POINTER), e.get_value("Code").as_int());
        }
    }
}

TEST_F(Message, AnEnvelopeWithADocumentTypeIsRefused)
{
    // Envelopes come from the peer: entities that name files or expand
    // without bound never reach a message.
    std::string const secret = Path("secret.txt");
    quornel_test::WriteFile(secret, "secret");
    for (std::wstring const& doctype :
         {L"<!DOCTYPE Envelope [<!ENTITY x SYSTEM \"file://" + FromUtf8(secret) + L"\">]>",
          std::wstring(L"<!DOCTYPE Envelope [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>")}) {
        std::wstring const markup = doctype + L"<Envelope><Header/><Body>&x;&b;</Body></Envelope>";
        xml::pdocument doc;
        EXPECT_FALSE(doc.put_xml(_bstr_t(std::wstring_view(markup))));
        EXPECT_FALSE(doc.get_root().valid());
    }
}

TEST_F(Message, AttachmentsKeepOrderAndDuplicatesAndTheFirstWins)
{
    CMessage message(0, L"Ping");
    IMessage::CMessageAttachments& attachments = message.GetAttachments();
    attachments.Add(L"b", Memory("first b"));
    attachments.Add(L"a", Memory("a"));
    attachments.Add(L"b", Memory("second b"));
    attachments.Add(L"", Memory("no name"));
    EXPECT_EQ(L"b;a;b;;", AttachmentNames(attachments));
    EXPECT_EQ(4u, message.GetAttachments().GetCount());

    IMessage::CMessageAttachments const& constant = message.GetAttachments();
    EXPECT_EQ("second b", ReadSevenAtATime(constant.GetAt(2).GetStream()));
    EXPECT_EQ("first b", ReadSevenAtATime(constant.FindAttachment(L"b")));
    EXPECT_EQ("no name", ReadSevenAtATime(constant.GetAttachment(L"")));
    EXPECT_FALSE(constant.FindAttachment(L"B"));
    EXPECT_THROW(constant.GetAt(4), qe::Guard::CArgumentOutOfRangeException);

    for (wchar_t const* name : {L"B", L"a ", L"c"}) {
        try {
            constant.GetAttachment(name);
            ADD_FAILURE() << "found";
        } catch (qe::Guard::CInvalidOperationException const& e) {
            EXPECT_EQ(L"GetAttachment", e.get_value("InvalidOperationName").as_wstring());
            EXPECT_EQ(std::wstring(L"There is no attachment with this name."), e.get_value("Description").as_wstring());
        }
    }

    // An enumerator made before a change is refused after it.
    SmartPtr<IMessage::AttachmentEnumerator> const stale = attachments.GetEnumerator();
    attachments.Add(L"c", Memory("c"));
    EXPECT_THROW(stale->MoveNext(), qe::Guard::CInvalidOperationException);
}

bool RefuseHeader(SmartPtr<IMessageHeader>) { return false; }
bool OnlyTask(SmartPtr<IMessageHeader> header) { return header->GetName() == L"vq:TaskID"; }
bool RefuseAttachment(velix::messaging::CItemAttachmentImpl const&) { return false; }
bool AllButDrop(velix::messaging::CItemAttachmentImpl const& a) { return a.GetName() != L"drop"; }

TEST_F(Message, ClonesFollowTheirFilters)
{
    CMessage source(5, L"Ping", kBody);
    velix::messaging::IMessageHeaders::CWellKnownHeaders& known = source.GetHeaders()->GetWellKnownHeaders();
    known.SetSessionID(L"s-1");
    known.SetTaskID(L"t-1");
    // The action last, so that its place in the clone shows.
    known.SetAction(L"Pong");
    source.GetAttachments().Add(L"keep", Memory("k"));
    source.GetAttachments().Add(L"drop", Memory("d"));
    source.GetAttachments().Add(L"keep", Memory("k2"));

    using HeaderHandler = bool (*)(SmartPtr<IMessageHeader>);
    using AttachmentHandler = bool (*)(velix::messaging::CItemAttachmentImpl const&);
    struct Case {
        char const* name;
        std::vector<HeaderHandler> headerHandlers;
        std::vector<AttachmentHandler> attachmentHandlers;
        std::wstring expectedHeaders;
        std::wstring expectedAttachments;
    } const cases[] = {
        {"no filters", {}, {}, L"vq:Action;vq:SessionID;vq:TaskID;", L"keep;drop;keep;"},
        {"refuse every header", {&RefuseHeader}, {}, L"vq:Action;", L"keep;drop;keep;"},
        // Several handlers: the last one's answer counts.
        {"only the task", {&RefuseHeader, &OnlyTask}, {&RefuseAttachment, &AllButDrop}, L"vq:Action;vq:TaskID;",
         L"keep;keep;"},
        {"no attachment", {}, {&AllButDrop, &RefuseAttachment}, L"vq:Action;vq:SessionID;vq:TaskID;", L""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderFilter headerFilter;
        for (HeaderHandler const handler : c.headerHandlers)
            headerFilter.Add(handler);
        IMessage::AttachmentFilter attachmentFilter;
        for (AttachmentHandler const handler : c.attachmentHandlers)
            attachmentFilter.Add(handler);
        SmartPtr<IMessage> const clone = source.Clone(headerFilter, attachmentFilter);
        EXPECT_EQ(5, clone->GetVersion());
        EXPECT_EQ(kBody, clone->GetBody());
        EXPECT_EQ(L"Pong", clone->GetHeaders()->GetWellKnownHeaders().GetAction());
        EXPECT_EQ(c.expectedHeaders, HeaderNames(*clone));
        EXPECT_EQ(c.expectedAttachments, AttachmentNames(clone->GetAttachments()));
        // The clone's collection is its own.
        EXPECT_NE(clone->GetHeaders().get(), source.GetHeaders().get());
    }
    EXPECT_EQ(L"vq:SessionID;vq:TaskID;vq:Action;", HeaderNames(source));

    CMessage bare(0, L"");
    bare.GetHeaders()->Clear();
    try {
        bare.Clone();
        ADD_FAILURE() << "cloned";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(L"CMessageHeaders::GetHeader", e.get_value("InvalidOperationName").as_wstring());
    }
}

TEST_F(Message, AClonesMemoryAndTextAreItsOwnButFilesAreShared)
{
    std::string const content(1000, 'f');
    quornel_test::WriteFile(m_root.Path() + "/c/work/a.bin", content);
    SmartPtr<data::IFileReadStream> const file = data::CreateFileReadStream(L"C:\\work\\a.bin");

    CMessage source(0, L"Ping");
    source.GetAttachments().Add(L"memory", Memory("memory bytes"));
    source.GetAttachments().Add(L"text", SmartPtr<data::IReadStream>(data::CreateStringReadStream(L"text")));
    source.GetAttachments().Add(L"file", SmartPtr<data::IReadStream>(file));
    source.GetAttachments().Add(L"none", SmartPtr<data::IReadStream>());
    SmartPtr<IMessage> const clone = source.Clone();

    EXPECT_EQ("memory bytes", ReadSevenAtATime(clone->GetAttachments().GetAttachment(L"memory")));
    EXPECT_EQ("memory bytes", ReadSevenAtATime(source.GetAttachments().GetAttachment(L"memory")));
    EXPECT_EQ(8u, ReadSevenAtATime(clone->GetAttachments().GetAttachment(L"text")).size());
    EXPECT_EQ(8u, ReadSevenAtATime(source.GetAttachments().GetAttachment(L"text")).size());
    EXPECT_NE(clone->GetAttachments().GetAttachment(L"memory").get(),
              source.GetAttachments().GetAttachment(L"memory").get());

    // The file stream is the same object: reading it through the clone moves it for the source.
    EXPECT_EQ(clone->GetAttachments().GetAttachment(L"file").get(), file.get());
    char buffer[600];
    EXPECT_EQ(600u, clone->GetAttachments().GetAttachment(L"file")->Read(buffer, sizeof buffer));
    EXPECT_EQ(400u, source.GetAttachments().GetAttachment(L"file")->Read(buffer, sizeof buffer));

    EXPECT_FALSE(clone->GetAttachments().FindAttachment(L"none"));
    EXPECT_EQ(L"memory;text;file;none;", AttachmentNames(clone->GetAttachments()));
}

} // namespace
