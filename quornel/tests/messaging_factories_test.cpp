// The messaging factories: the copy through a transform schema, exception
// messages there and back, their descriptions, and the naming of replies.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_ids.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "stream_bytes.h"

namespace {

namespace data = velix::data;
namespace messaging = velix::messaging;
using messaging::CItemAttachmentImpl;
using messaging::CMessageHeaders;
using messaging::CTransformSchema;
using messaging::EnvelopeNamespace;
using messaging::HeaderKey;
using messaging::IMessage;
using messaging::IMessageHeader;
using quornel_test::Memory;

std::wstring HeaderList(IMessage const& message)
{
    std::wstring list;
    SmartPtr<messaging::IMessageHeaders> const headers = message.GetHeaders();
    for (std::uint64_t i = 0; i < headers->GetCount(); ++i)
        list += headers->GetHeader(i)->GetName() + L"=" + headers->GetHeader(i)->GetValue().as_wstring() + L";";
    return list;
}

std::wstring AttachmentList(IMessage const& message)
{
    std::wstring list;
    IMessage::CMessageAttachments const& attachments = message.GetAttachments();
    for (std::uint64_t i = 0; i < attachments.GetCount(); ++i)
        list += attachments.GetAt(i).GetName() + L";";
    return list;
}

// A schema that writes down what it was asked, in order, and leaves out or
// adds what it is told to.
class CRecordingSchema : public CTransformSchema {
public:
    std::wstring calls;
    std::set<std::wstring> dropHeaders;
    std::set<std::wstring> dropAttachments;
    std::wstring bodySuffix;
    SmartPtr<CMessageHeaders> extraHeaders;
    std::vector<CItemAttachmentImpl> extraAttachments;
    bool overrideBody = true;

    void BeginTransform(std::wstring const& body) override { calls += L"begin(" + body + L") "; }
    std::wstring TransformBody(std::wstring const& body) override
    {
        calls += L"body ";
        return body + bodySuffix;
    }
    SmartPtr<IMessageHeader> TransformHeader(SmartPtr<IMessageHeader> const& header) override
    {
        calls += L"header(" + header->GetName() + L") ";
        return dropHeaders.count(header->GetName()) ? SmartPtr<IMessageHeader>() : header;
    }
    SmartPtr<qe::IEnumerator<SmartPtr<IMessageHeader>>> GetAdditionalHeaders() override
    {
        calls += L"more-headers ";
        return extraHeaders ? extraHeaders->GetEnumerator() : CTransformSchema::GetAdditionalHeaders();
    }
    SmartPtr<data::IReadStream> TransformAttachment(std::wstring const& name,
                                                    SmartPtr<data::IReadStream> const& stream) override
    {
        calls += L"attachment(" + name + L") ";
        return dropAttachments.count(name) ? SmartPtr<data::IReadStream>() : stream;
    }
    SmartPtr<IMessage::AttachmentEnumerator> GetAdditionalAttachments() override
    {
        calls += L"more-attachments ";
        if (extraAttachments.empty())
            return CTransformSchema::GetAdditionalAttachments();
        SmartPtr<IMessage::AttachmentEnumerator> const e = messaging::CreateAttachmentEnumerator(extraAttachments);
        // Left on its first item: the copy rewinds it.
        e->MoveNext();
        return e;
    }
};

SmartPtr<IMessage const> Source()
{
    SmartPtr<IMessage> const message = messaging::CreateMessage(6, std::wstring(L"Ping"), std::wstring(L"<b/>"));
    message->GetHeaders()->GetWellKnownHeaders().SetSessionID(L"s-1");
    message->GetHeaders()->GetWellKnownHeaders().SetTaskID(L"t-1");
    message->GetAttachments().Add(L"a", Memory("a"));
    message->GetAttachments().Add(L"b", Memory("b"));
    return message;
}

TEST(MessagingFactories, ACopyThroughATransformSchema)
{
    SmartPtr<data::IReadStream> const extra = Memory("extra");
    struct Case {
        char const* name;
        std::function<void(CRecordingSchema&)> configure;
        std::wstring headers;
        std::wstring attachments;
        std::wstring body;
    } const cases[] = {
        {"the base schema copies all", [](CRecordingSchema&) {},
         L"vq:Action=Ping;vq:SessionID=s-1;vq:TaskID=t-1;", L"a;b;", L"<b/>"},
        {"every header left out, the action too",
         [](CRecordingSchema& s) { s.dropHeaders = {L"vq:Action", L"vq:SessionID", L"vq:TaskID"}; }, L"", L"a;b;",
         L"<b/>"},
        {"the action left out", [](CRecordingSchema& s) { s.dropHeaders = {L"vq:Action"}; },
         L"vq:SessionID=s-1;vq:TaskID=t-1;", L"a;b;", L"<b/>"},
        {"additional headers replace theirs and go last",
         [](CRecordingSchema& s) {
             s.extraHeaders = SmartPtr<CMessageHeaders>(new CMessageHeaders());
             s.extraHeaders->GetWellKnownHeaders().SetSessionID(L"s-2");
             s.extraHeaders->Add(HeaderKey(L"x:New", L"urn:example:mine"), L"n");
         },
         L"vq:Action=Ping;vq:TaskID=t-1;vq:SessionID=s-2;x:New=n;", L"a;b;", L"<b/>"},
        {"an additional action comes back after the schema dropped it",
         [](CRecordingSchema& s) {
             s.dropHeaders = {L"vq:Action"};
             s.extraHeaders = SmartPtr<CMessageHeaders>(new CMessageHeaders());
             s.extraHeaders->GetWellKnownHeaders().SetAction(L"Pong");
         },
         L"vq:SessionID=s-1;vq:TaskID=t-1;vq:Action=Pong;", L"a;b;", L"<b/>"},
        {"attachments left out and added after the copied ones",
         [&extra](CRecordingSchema& s) {
             s.dropAttachments = {L"a"};
             s.extraAttachments = {CItemAttachmentImpl(L"c", extra), CItemAttachmentImpl(L"b", extra)};
         },
         L"vq:Action=Ping;vq:SessionID=s-1;vq:TaskID=t-1;", L"b;c;b;", L"<b/>"},
        {"a new body", [](CRecordingSchema& s) { s.bodySuffix = L"<more/>"; },
         L"vq:Action=Ping;vq:SessionID=s-1;vq:TaskID=t-1;", L"a;b;", L"<b/><more/>"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPtr<IMessage const> const source = Source();
        CRecordingSchema schema;
        c.configure(schema);
        SmartPtr<IMessage> const copy = messaging::CreateMessage(source, schema);
        EXPECT_EQ(6, copy->GetVersion());
        EXPECT_EQ(c.body, copy->GetBody());
        EXPECT_EQ(c.headers, HeaderList(*copy));
        EXPECT_EQ(c.attachments, AttachmentList(*copy));
        // The steps in their order: body, attachments, then headers.
        EXPECT_EQ(L"begin(<b/>) body attachment(a) attachment(b) more-attachments header(vq:Action) "
                  L"header(vq:SessionID) header(vq:TaskID) more-headers ",
                  schema.calls);
        // The source is as it was.
        EXPECT_EQ(L"vq:Action=Ping;vq:SessionID=s-1;vq:TaskID=t-1;", HeaderList(*source));
        EXPECT_EQ(L"a;b;", AttachmentList(*source));
    }

    // Copied attachments are the source's streams, not clones of them.
    SmartPtr<IMessage const> const source = Source();
    CTransformSchema plain;
    SmartPtr<IMessage> const copy = messaging::CreateMessagingFactories()->CreateMessage(source, plain);
    EXPECT_EQ(source->GetAttachments().GetAttachment(L"a").get(), copy->GetAttachments().GetAttachment(L"a").get());
    // Headers are new objects of the new collection.
    EXPECT_NE(source->GetHeaders().get(), copy->GetHeaders().get());
}

TEST(MessagingFactories, ACopyRefusesWhatItCannotMake)
{
    // Every header turned into the source's action: the second is a key already there.
    class CSameHeader : public CTransformSchema {
    public:
        explicit CSameHeader(SmartPtr<IMessageHeader> header) : m_header(header) {}
        SmartPtr<IMessageHeader> TransformHeader(SmartPtr<IMessageHeader> const&) override { return m_header; }

    private:
        SmartPtr<IMessageHeader> m_header;
    };
    SmartPtr<IMessage const> const source = Source();
    CSameHeader same(source->GetHeaders()->GetWellKnownHeaders().GetActionHeader());
    try {
        messaging::CreateMessage(source, same);
        ADD_FAILURE() << "copied";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(L"CMessageHeaders::Add", e.get_value("InvalidOperationName").as_wstring());
        EXPECT_EQ(std::wstring(L"A header with this name and namespace is already present."), e.get_value("Description").as_wstring());
    }

    SmartPtr<IMessage> const noAction = messaging::CreateMessage(0, std::wstring(L"Ping"));
    noAction->GetHeaders()->Clear();
    CTransformSchema plain;
    try {
        messaging::CreateMessage(SmartPtr<IMessage const>(noAction), plain);
        ADD_FAILURE() << "copied";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(L"CMessageHeaders::GetHeader", e.get_value("InvalidOperationName").as_wstring());
    }
}

TEST(MessagingFactories, TheMessageForms)
{
    SmartPtr<messaging::IMessagingFactories> const factories = messaging::CreateMessagingFactories();

    SmartPtr<IMessage> const element = factories->CreateMessage(1, L"Put", L"Data", _value_t(5));
    xml::pdocument parsed;
    ASSERT_TRUE(parsed.put_xml(_bstr_t(std::wstring_view(element->GetBody())))) << element->GetBody();
    EXPECT_EQ(L"Data", parsed.get_root().get_name().wstr());
    EXPECT_EQ(L"", parsed.get_root().get_namespaceURI().wstr());
    EXPECT_EQ(5, parsed.get_root().get_value().as_int());
    EXPECT_NE(std::wstring::npos, element->GetBody().find(L"xmlns:dt=\"urn:schemas-microsoft-com:datatypes\""));

    xml::pdocument doc(L"<Query id=\"7\"/>");
    EXPECT_EQ(doc.get_xml().wstr(), factories->CreateMessage(1, L"Q", doc)->GetBody());

    TXmlPropertyList list;
    list.SetPropertiesXml(L"<Props xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"/>");
    list.PutProperty(L"Name", _value_t(std::wstring(L"n")));
    EXPECT_EQ(list.GetPropertiesXml().wstr(), factories->CreateMessage(1, L"P", list)->GetBody());

    SmartPtr<IMessage> const nullAction = factories->CreateMessage(2, static_cast<wchar_t const*>(nullptr));
    EXPECT_EQ(L"vq:Action=;", HeaderList(*nullAction));
    EXPECT_EQ(L"", nullAction->GetBody());
    EXPECT_EQ(2, nullAction->GetVersion());

    EXPECT_EQ(0, messaging::GetMessageDefaultVersion());
    EXPECT_EQ(0, factories->GetMessageDefaultVersion());

    SmartPtr<messaging::IMessageHeaders> const headers = factories->CreateMessageHeaders();
    headers->Add(HeaderKey(L"vq:Action", EnvelopeNamespace), L"A");
    SmartPtr<messaging::IMessageHeaders> const copy =
        factories->CreateMessageHeaders(SmartPtr<messaging::IMessageHeaders const>(headers));
    copy->Clear();
    EXPECT_EQ(1u, headers->GetCount());
    try {
        factories->CreateMessageHeaders(SmartPtr<messaging::IMessageHeaders const>());
        ADD_FAILURE() << "copied";
    } catch (qe::Guard::CNullArgumentException const& e) {
        EXPECT_EQ(L"spMessageHeaders", e.get_value("ArgumentName").as_wstring());
    }
}

TEST(MessagingFactories, ResponseActionNames)
{
    EXPECT_EQ(L"OpenSession.Response", messaging::GetResponseActionName(L"OpenSession"));
    EXPECT_EQ(L".Response", messaging::GetResponseActionName(L""));
    EXPECT_EQ(L"a.Response.Response", messaging::GetResponseActionName(L"a.Response"));
    try {
        messaging::GetResponseActionName(nullptr);
        ADD_FAILURE() << "named";
    } catch (qe::Guard::CNullArgumentException const& e) {
        EXPECT_EQ(L"action", e.get_value("ArgumentName").as_wstring());
    }
}

TEST(MessagingFactories, AnExceptionMessageIsOnlyTheExactAction)
{
    for (wchar_t const* action : {L"exception", L"Exception ", L"Exception.Response", L"EXCEPTION", L""}) {
        SCOPED_TRACE(as_string(action, 65001));
        EXPECT_FALSE(messaging::IsMessageException(messaging::CreateMessage(0, action)));
        messaging::CheckMessageException(messaging::CreateMessage(0, action));
    }
    EXPECT_TRUE(messaging::IsMessageException(messaging::CreateMessage(0, L"Exception")));
    SmartPtr<IMessage> const bare = messaging::CreateMessage(0, L"Exception");
    bare->GetHeaders()->Clear();
    EXPECT_THROW(messaging::IsMessageException(bare), qe::Guard::CInvalidOperationException);
}

EGeneric Caught(std::function<void()> const& raise)
{
    try {
        raise();
    } catch (EGeneric const& e) {
        return e;
    }
    ADD_FAILURE() << "nothing was raised";
    return EGeneric();
}

std::vector<std::string> NamesOf(EGeneric const& e)
{
    std::vector<std::string> names;
    for (named_value const& v : e.values())
        names.push_back(v.first);
    return names;
}

TEST(MessagingFactories, ExceptionMessagesRoundTrip)
{
    EGeneric argument = Caught([] {
        qe::Guard::ThrowArgumentException(L"spLocator", L"a <description> & more",
                                          QE_THROW_PLACE("velix::network::CCommunicationManager::Open"));
    });
    argument.put_value("Count", 7);
    argument.put_value("Flag", true);
    EGeneric const transport = Caught([] { qe::Guard::ThrowTransportException(12029, QE_THROW_PLACE("f")); });

    for (EGeneric const* original : {static_cast<EGeneric const*>(&argument), &transport}) {
        SmartPtr<IMessage> const message = messaging::CreateExceptionMessage(9, *original);
        EXPECT_EQ(9, message->GetVersion());
        EXPECT_EQ(L"vq:Action=Exception;", HeaderList(*message));
        EXPECT_EQ(0u, message->GetBody().find(L"<Exception xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"));
        ASSERT_TRUE(messaging::IsMessageException(message));

        EGeneric const parsed = messaging::ParseMessageException(message);
        ASSERT_EQ(NamesOf(*original), NamesOf(parsed));
        for (named_value const& v : original->values())
            EXPECT_EQ(v.second.as_wstring(), parsed.get_value(v.first).as_wstring()) << v.first;
        EXPECT_EQ(messaging::GetMessageExceptionDescription(*original),
                  messaging::GetMessageExceptionDescription(parsed));

        // Raised again as a plain exception with the same values.
        for (auto const raise : {&messaging::ThrowMessageException, &messaging::CheckMessageException}) {
            try {
                raise(message);
                ADD_FAILURE() << "nothing was raised";
            } catch (qe::Guard::CVelixBaseException const&) {
                ADD_FAILURE() << "the sender's class came back";
            } catch (EGeneric const& e) {
                EXPECT_EQ(NamesOf(*original), NamesOf(e));
            }
        }
    }
    EXPECT_EQ(7, messaging::ParseMessageException(messaging::CreateExceptionMessage(0, argument))
                     .get_value("Count")
                     .as_int());
}

TEST(MessagingFactories, ExceptionXmlIsReadFromItsFirstTag)
{
    std::wstring const dt = L" xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"";
    struct Case {
        std::wstring text;
        std::vector<std::string> names;
    } const cases[] = {
        {L"garbage > before\r\n<Exception" + dt + L"><Text dt:dt=\"string\">t</Text><B dt:dt=\"int\">2</B></Exception>",
         {"Text", "B"}},
        {L"<Exception><Z>1</Z><A>2</A><M/></Exception>", {"Z", "A", "M"}},
        {L"<Exception/>", {}},
        {L"<?xml version=\"1.0\"?><Exception><Text>t</Text></Exception>", {}},
        {L"<Other><Text>t</Text></Other>", {}},
        {L"no markup at all", {}},
        {L"", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EGeneric const e = messaging::ParseMessageExceptionFromXml(c.text);
        EXPECT_EQ(c.names, NamesOf(e));
    }
    EXPECT_EQ(L"t", messaging::ParseMessageExceptionFromXml(cases[0].text).get_value("Text").as_wstring());
    EXPECT_EQ(2, messaging::ParseMessageExceptionFromXml(cases[0].text).get_value("B").as_int());
}

TEST(MessagingFactories, ExceptionDescriptions)
{
    std::wstring const caption = L"Network error";
    using NV = named_value;
    NV const abort("TypeName", std::string("AbortOperationException"));
    NV const transport("TypeName", std::string("TransportException"));
    NV const other("TypeName", std::string("ArgumentException"));
    NV const text("Text", std::wstring(L"T"));
    NV const op("AbortOperationName", std::wstring(L"Op"));
    NV const description("Description", std::wstring(L"D"));
    NV const code("Param_NetworkError", 12029);
    struct Case {
        EGeneric e;
        std::wstring expected;
    } const cases[] = {
        {EGeneric(abort, text, op, description), L"T Op - D"},
        {EGeneric(abort, text, description), L"T D"},
        {EGeneric(abort, op, description), L"Op - D"},
        {EGeneric(abort, description), L"D"},
        {EGeneric(abort, op), L"Op"},
        {EGeneric(transport, text, code), L"T " + caption + L" - 12029(0x2efd)."},
        {EGeneric(transport, code), caption + L" - 12029(0x2efd)."},
        {EGeneric(transport, NV("Param_NetworkError", 255)), caption + L" - 255(0xff)."},
        {EGeneric(transport, text, description), L"T"},
        {EGeneric(other, text, description), L"T D"},
        {EGeneric(other, op, description), L"D"},
        {EGeneric(text, description), L"T D"},
        {EGeneric(NV("TypeName", std::string("abortoperationexception")), text, op), L"T"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(c.expected, messaging::GetMessageExceptionDescription(c.e));
    }
    // Nothing to say: the exception's own text.
    for (EGeneric const& e : {EGeneric(other), EGeneric(transport, op), EGeneric(NV("Code", 5))}) {
        std::wstring const what = as_wstring(std::string(e.what()), 0);
        ASSERT_FALSE(what.empty());
        EXPECT_EQ(what, messaging::GetMessageExceptionDescription(e));
    }
}

} // namespace
