// The toolkit's date text, the XML documents of attachments (a received
// envelope's files, string and memory streams), the parsing-error texts and
// the passport journal record, also from many threads at once.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "ko/time.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "platform/scoped_machine_root.h"
#include "platform/systime.h"
#include "qe/guard.h"
#include "quornel/data_streams.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
namespace data = velix::data;
namespace msg = VelixServer::msg;

// The true given to mktime has the fields read as UTC rather than local time, so the test below
// gets 15:25:47 back unchanged whatever the machine's zone. Fields left unset, the milliseconds
// among them, stay zero from the braces.
_time_t UtcTime(int year, int month, int day, int hour, int minute, int second)
{
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(year);
    st.wMonth = static_cast<WORD>(month);
    st.wDay = static_cast<WORD>(day);
    st.wHour = static_cast<WORD>(hour);
    st.wMinute = static_cast<WORD>(minute);
    st.wSecond = static_cast<WORD>(second);
    return _time_t::mktime(st, true);
}

TEST(FormatDate, ZeroIsEmptyOtherTimesIsoUtc)
{
    // Zero stands for no time and gives empty text, not the start of 1970; one second later is the
    // first time that is written out.
    EXPECT_EQ(L"", CActivityHelper::FormatDate(_time_t(0)));
    EXPECT_EQ(L"1970-01-01T00:00:01.000Z", CActivityHelper::FormatDate(_time_t(1)));
    // The time keeps whole seconds: the milliseconds are always 000.
    EXPECT_EQ(L"2021-09-01T15:25:47.000Z", CActivityHelper::FormatDate(UtcTime(2021, 9, 1, 15, 25, 47)));
    // 2147483648 is 2 to the 31st, one second more than a signed 32-bit count can hold, so a time
    // cut to 32 bits anywhere on the way would show here.
    EXPECT_EQ(L"2038-01-19T03:14:08.000Z", CActivityHelper::FormatDate(_time_t(2147483648LL)));
}

// A stream of none of the kinds an attachment is read from.
class COtherStream : public data::IReadStream {
public:
    // Deriving straight from the interface is the point: the stream matches no concrete kind the
    // toolkit looks for. Its methods do nothing, since the refusal depends on the kind and not on
    // the content.
    std::uint64_t GetSize() override { return 0; }
    void Reset() override {}
    void Dispose() override {}
    std::uint64_t Read(void*, std::uint64_t) override { return 0; }
    // A clone is again a COtherStream, so a copied attachment stays of an unknown kind.
    SmartPtr<data::IReadStream> Clone() override { return SmartPtr<data::IReadStream>(new COtherStream); }
};

// Each test gets its own fixture object and so its own machine root; files written by one test are
// not seen by another through it.
class XmlFromAttach : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        // These host folders are what the code under test sees as C:\in and C:\received. They must
        // exist before a test writes its files, because an output file stream does not create
        // folders.
        std::filesystem::create_directories(m_root.Path() + "/c/in");
        std::filesystem::create_directories(m_root.Path() + "/c/received");
    }

    // The body's "R" node names the attachment.
    static xml::pnode Reference(std::wstring const& name)
    {
        xml::pdocument document;
        // The name goes into the markup unescaped, so callers must keep to names without
        // characters such as & or <. The node is used after this local document is gone and has to
        // keep its own tree alive.
        document.put_xml_text(L"<P><R>" + name + L"</R></P>");
        return document.get_checked_node(L"//R");
    }

    // The raised invalid-operation error's line, or 0 when nothing was raised.
    static int RefusedAt(SmartPtr<messaging::IMessage> const& message, std::wstring const& name)
    {
        // Only the invalid-operation error is caught; another kind leaves this method and fails
        // the test. Both refusals carry the same description and names, so the source line
        // returned is what tells them apart: 1326 for a file stream without usable XML, 1339 for a
        // stream of an unknown kind.
        try {
            CActivityHelper::XmlFromAttach(message, Reference(name));
        } catch (qe::Guard::CInvalidOperationException const& e) {
            EXPECT_EQ(msg::MessageText(msg::AttachmentNotXml), e.get_value("Description").as_wstring());
            EXPECT_EQ(L"VelixServer::CActivityHelper::XmlFromAttach", e.get_value("InvalidOperationName").as_wstring());
            EXPECT_EQ("VelixServer::CActivityHelper::XmlFromAttach", e.get_value("SourceFunction").as_string());
            return e.get_value("SourceLine").as_int();
        }
        return 0;
    }

    static std::wstring RootName(xml::pdocument const& document)
    {
        xml::pnode const root = document.get_root();
        // The parentheses cannot occur in an XML element name, so the marker for a missing root is
        // never mistaken for a real one.
        return root.valid() ? root.get_name().wstr() : L"(none)";
    }

    platform::ScopedMachineRoot m_root;
};

// Attachments backed by files are strict: content that does not parse raises an error, whereas the
// string and memory streams of the next test then give a document without root.
TEST_F(XmlFromAttach, FilesOfAReceivedEnvelope)
{
    // UTF-16 with its mark, as the server's own writers make attachments, and UTF-8.
    std::u16string const utf16 = u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><Policies n=\"\u00e9\"/>";
    // The units are written as raw bytes in the host's order, with the mark in front showing that
    // order. Each char16_t is two bytes, hence the doubled size, and binary mode keeps the bytes
    // from being translated.
    std::ofstream(m_root.Path() + "/c/in/wide.xml", std::ios::binary)
        .write(reinterpret_cast<char const*>(utf16.data()), static_cast<std::streamsize>(utf16.size() * 2));
    std::ofstream(m_root.Path() + "/c/in/narrow.xml") << "<Config><Item>1</Item></Config>";
    std::ofstream(m_root.Path() + "/c/in/text.bin") << "not <xml";
    std::ofstream(m_root.Path() + "/c/in/empty.bin");
    SmartPtr<messaging::IMessage> const sent = messaging::CreateMessage(3, L"Put", std::wstring(L"<P/>"));
    for (wchar_t const* name : {L"wide.xml", L"narrow.xml", L"text.bin"})
        sent->GetAttachments().Add(name, SmartPtr<data::IReadStream>(
                                             data::CreateFileReadStream(std::wstring(L"C:\\in\\") + name)));
    // Receiving puts the attachments under C:\received\, so the reads below go through the
    // envelope's files and not through the streams added above.
    SmartPtr<messaging::IMessage> const received = Receive(sent, L"C:\\received\\");

    xml::pdocument const wide = CActivityHelper::XmlFromAttach(received, Reference(L"wide.xml"));
    EXPECT_EQ(L"Policies", RootName(wide));
    // The accented letter comes back only if the bytes were decoded as UTF-16; the root's name
    // alone would say less about the decoding.
    EXPECT_EQ(L"\u00e9", wide.get_checked_node(L"/Policies/@n").get_text().wstr());
    EXPECT_EQ(L"Config", RootName(CActivityHelper::XmlFromAttach(received, Reference(L"narrow.xml"))));
    EXPECT_EQ(1326, RefusedAt(received, L"text.bin"));
    // An empty file does not travel; a file stream of the server's own over one is read the same way.
    SmartPtr<messaging::IMessage> const local = messaging::CreateMessage(3, L"Put", std::wstring(L"<P/>"));
    local->GetAttachments().Add(L"empty.bin",
                                SmartPtr<data::IReadStream>(data::CreateFileReadStream(L"C:\\in\\empty.bin")));
    EXPECT_EQ(1326, RefusedAt(local, L"empty.bin"));

    try {
        // The error comes from the lookup, before there is a stream to judge, so it names
        // GetAttachment and not XmlFromAttach. RefusedAt would therefore report the wrong
        // operation name here.
        CActivityHelper::XmlFromAttach(received, Reference(L"missing.xml"));
        ADD_FAILURE() << "an absent attachment was read";
    } catch (EGeneric const& e) {
        EXPECT_EQ(L"GetAttachment", e.get_value("InvalidOperationName").as_wstring());
    }
}

TEST_F(XmlFromAttach, StringAndMemoryStreamsAreUtf16Text)
{
    // U+1D11E lies beyond 16 bits and takes two char16_t units. Where wchar_t is wider, a reader
    // that turned each unit into one character would not match the wide literal compared below.
    std::u16string const text = u"<Doc a=\"\u00e9\u20ac\U0001D11E\"><b>x</b></Doc>";
    // The text has 28 units and so 56 bytes. With one byte appended, the odd copy has 57, of which
    // the reader must use the 28 whole units and drop the rest.
    std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t const*>(text.data()),
                                    reinterpret_cast<std::uint8_t const*>(text.data()) + text.size() * 2);
    std::vector<std::uint8_t> odd = bytes;
    odd.push_back('Z'); // half a character: no character
    SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(3, L"Put", std::wstring(L"<P/>"));
    auto& attachments = message->GetAttachments();
    attachments.Add(L"s", SmartPtr<data::IReadStream>(
                              data::CreateStringReadStream(L"<Doc a=\"\u00e9\u20ac\U0001D11E\"><b>x</b></Doc>")));
    // Both vectors live until the end of the test, so the streams may refer to these bytes without
    // holding a copy.
    attachments.Add(L"m", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream(bytes.data(), bytes.size())));
    attachments.Add(L"odd", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream(odd.data(), odd.size())));
    attachments.Add(L"bad", SmartPtr<data::IReadStream>(data::CreateStringReadStream(L"<Doc>")));
    attachments.Add(L"none", SmartPtr<data::IReadStream>(data::CreateMemoryReadStream(nullptr, 0)));
    attachments.Add(L"other", SmartPtr<data::IReadStream>(new COtherStream));

    // The same document arrives in three ways, and the checks are the same for each; the streamed
    // name tells which one failed.
    for (wchar_t const* name : {L"s", L"m", L"odd"}) {
        xml::pdocument const document = CActivityHelper::XmlFromAttach(message, Reference(name));
        EXPECT_EQ(L"Doc", RootName(document)) << name;
        EXPECT_EQ(L"\u00e9\u20ac\U0001D11E", document.get_checked_node(L"/Doc/@a").get_text().wstr()) << name;
    }
    // Text that does not parse gives a document without root, as the XML
    // library's constructor makes it.
    EXPECT_EQ(L"(none)", RootName(CActivityHelper::XmlFromAttach(message, Reference(L"bad"))));
    // No bytes at all count as text that does not parse, unlike the empty file above, which is
    // refused.
    EXPECT_EQ(L"(none)", RootName(CActivityHelper::XmlFromAttach(message, Reference(L"none"))));
    EXPECT_EQ(1339, RefusedAt(message, L"other"));
}

TEST(XmlParsingErrorMessage, OneTextPerCodeWithTheName)
{
    // The ids are written as plain numbers, so a renumbered message shows up here instead of being
    // followed silently.
    struct Case {
        CActivityHelper::EXmlParsingError code;
        unsigned id;
    } const cases[] = {
        {CActivityHelper::XmlParsingErrorObject, 270},
        {CActivityHelper::XmlParsingErrorSecuritySubsystemInfo, 271},
        {CActivityHelper::XmlParsingErrorPolicies, 272},
    };
    std::set<std::wstring> texts;
    for (Case const& c : cases) {
        std::wstring const text = CActivityHelper::GetXmlParsingErrorMessage(c.code, L"pc1.alpha.test");
        std::wstring const message = msg::MessageText(c.id);
        std::size_t const insert = message.find(L"%1");
        // This must stop the test, because replace throws when its position is npos.
        ASSERT_NE(std::wstring::npos, insert) << c.id;
        // The expected text is built by putting the name where the two characters %1 stand, so the
        // rest of the message must come through unchanged.
        EXPECT_EQ(std::wstring(message).replace(insert, 2, L"pc1.alpha.test"), text);
        texts.insert(text);
    }
    // A set drops duplicates, so three entries mean that no two codes share a text.
    EXPECT_EQ(3u, texts.size());
    // An insert's text is not read as a format.
    EXPECT_NE(std::wstring::npos,
              CActivityHelper::GetXmlParsingErrorMessage(CActivityHelper::XmlParsingErrorObject, L"a %1 %s b").find(L"a %1 %s b"));

    try {
        // The cast makes a value that is none of the three codes above; it must raise an argument
        // error, not fall back to one of the texts.
        CActivityHelper::GetXmlParsingErrorMessage(static_cast<CActivityHelper::EXmlParsingError>(3), L"x");
        ADD_FAILURE() << "code 3 has a text";
    } catch (qe::Guard::CArgumentException const& e) {
        EXPECT_EQ(L"error", e.get_value("ArgumentName").as_wstring());
        EXPECT_EQ(1353, e.get_value("SourceLine").as_int());
        EXPECT_EQ("VelixServer::CActivityHelper::GetXmlParsingErrorMessage", e.get_value("SourceFunction").as_string());
    }
}

// One agent with a host name lies in the store, and the records are made through the model over
// that same store. What a test inserts into m_rix is therefore visible to the calls that take
// m_model.
class PassportLogRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        SmartPtr<VelixServer::CZemService> const agent(
            new VelixServer::CZemService(Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", kAgent), false));
        agent->SetHostName(L"pc1.alpha.test");
        SmartPtr<Rix::CRixObject> node(agent);
        m_rix->Insert(node);
    }

    static constexpr wchar_t kAgent[] = L"S-1-5-21-7-22-33-1001";
    // This must stay declared before m_model, whose initializer uses it; members are initialized
    // in the order of their declaration.
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_model{new VelixServer::CRixService(m_rix)};
};

TEST_F(PassportLogRecord, NamesTheAgentByHostAndId)
{
    // Without an operation text the record is one line: host name and id for a known agent, the
    // bare id for one the store does not have.
    EXPECT_EQ(L"pc1.alpha.test (S-1-5-21-7-22-33-1001)", CActivityHelper::CreatePassportLogRecord(m_model, kAgent));
    EXPECT_EQ(L"S-1-5-21-7-22-33-4242", CActivityHelper::CreatePassportLogRecord(m_model, L"S-1-5-21-7-22-33-4242"));
    EXPECT_EQ(L"\n\t" + msg::MessageText(msg::PassportOperationLabel) + L": Master passport set\n\t" +
                  msg::MessageText(msg::PassportAgentLabel) + L": pc1.alpha.test (S-1-5-21-7-22-33-1001)\n",
              CActivityHelper::CreatePassportLogRecord(m_model, kAgent, L"Master passport set"));
    // The labels are spelled out here, while the check above takes them from the messages;
    // together they fix both the layout and the wording.
    EXPECT_EQ(L"\n\tOperation: x\n\tComputer: S-1-5-21-7-22-33-9\n",
              CActivityHelper::CreatePassportLogRecord(m_model, L"S-1-5-21-7-22-33-9", L"x"));

    // A server under an agent's key is refused, not taken for one.
    SmartPtr<Rix::CRixObject> wrong(
        new VelixServer::CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-7-22-33-5")));
    m_rix->Insert(wrong);
    // The lookup finds an object under the key, so this is not the unknown-agent case that falls
    // back to the bare id: the cast to the agent's type has to throw.
    EXPECT_THROW(CActivityHelper::CreatePassportLogRecord(m_model, L"S-1-5-21-7-22-33-5"), EBadCastException);
}

// Readers build records and dates while another thread keeps adding and removing one agent.
// Whichever state a reader meets, only two texts are right for that agent, and the fixture's own
// agent must never be disturbed.
TEST_F(PassportLogRecord, ManyThreadsWhileAgentsComeAndGo)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (unsigned i = 0; !stop; ++i) {
            Rix::CObjectKey const key = Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-7-22-33-2000");
            if (i % 2 == 0) {
                // The host name is set before the insert, so no reader can find this agent without
                // it; the other way round, a record with an empty name would be possible.
                SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(Rix::g_NullKey, key, false));
                agent->SetHostName(L"pc2.alpha.test");
                SmartPtr<Rix::CRixObject> node(agent);
                m_rix->Insert(node);
            } else {
                m_rix->Delete(key, nullptr);
            }
        }
    });
    // Mismatches from all threads are added up here and judged once, after the threads have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t)
        readers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::wstring const coming = CActivityHelper::CreatePassportLogRecord(m_model, L"S-1-5-21-7-22-33-2000");
                if (coming != L"S-1-5-21-7-22-33-2000" && coming != L"pc2.alpha.test (S-1-5-21-7-22-33-2000)")
                    ++wrong;
                if (CActivityHelper::CreatePassportLogRecord(m_model, kAgent) != L"pc1.alpha.test (S-1-5-21-7-22-33-1001)")
                    ++wrong;
                // The argument is never zero: it runs from 1 (t = 0, i = 0) to 7300 (t = 7, i =
                // 299). No two threads share a value, as 300 rounds stay below the step of 1000.
                if (CActivityHelper::FormatDate(_time_t(t * 1000 + i + 1)).empty())
                    ++wrong;
                if (!CActivityHelper::FormatDate(_time_t(0)).empty())
                    ++wrong;
            }
        });
    for (auto& reader : readers)
        reader.join();
    // The changer is stopped only after the last reader has ended, so the store may change during
    // every round. It must be joined before it goes out of scope, since destroying a joinable
    // thread ends the program.
    stop = true;
    changer.join();
    EXPECT_EQ(0, wrong.load());
}

} // namespace
