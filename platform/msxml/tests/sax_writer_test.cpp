/*
 * Drives the version 6.0 XML writer through its content handler and checks the markup that comes
 * out, the results of refused calls and the references it holds. Writer connects a new writer
 * object to a LimitedStream, which collects the bytes and can run out of room. The stream has to
 * outlive the Writer, so the tests keep the Writer in an inner block and look at the final bytes
 * and reference count after it has ended. The last test uses the string output instead and needs
 * neither helper.
 */
#include "platform/msxml.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cwchar>
#include <string>

using namespace MSXML2_VELIX;

namespace {

// A stream that takes a number of bytes and then fails as a full disk does.
class LimitedStream final : public ISequentialStream {
public:
    explicit LimitedStream(std::size_t room) : m_room(room) {}
    std::string bytes;
    // Starts at 1 for the test that owns the object, so a count of 1 at the end means that every
    // other reference was given back.
    ULONG refs = 1;

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (iid == IID_IUnknown || iid == IID_ISequentialStream) {
            *object = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Only counts and never deletes, because the stream is a local variable of the test.
    ULONG Release() override { return --refs; }
    HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    HRESULT Write(void const* data, ULONG size, ULONG* written) override
    {
        // A write is taken whole or not at all, so bytes never grows past the room. With room for
        // 10000 and 9990 held, a write of 20 is refused, while one of 10 still fits.
        if (bytes.size() + size > m_room) {
            *written = 0;
            return HRESULT_FROM_WIN32(112); // ERROR_DISK_FULL
        }
        bytes.append(static_cast<char const*>(data), size);
        *written = size;
        return S_OK;
    }

private:
    std::size_t m_room;
};

// Holds two interfaces of one writer object, each with its own reference: writer sets the output
// and encoding, handler takes the document's events.
struct Writer {
    IMXWriter* writer = nullptr;
    ISAXContentHandler* handler = nullptr;

    explicit Writer(LimitedStream& stream)
    {
        EXPECT_EQ(platform::CreateMsxmlInstance(CLSID_MXXMLWriter60, nullptr, CLSCTX_INPROC_SERVER, IID_IMXWriter,
                                                reinterpret_cast<void**>(&writer)),
                  S_OK);
        EXPECT_EQ(writer->QueryInterface(IID_ISAXContentHandler, reinterpret_cast<void**>(&handler)), S_OK);
        VARIANT output;
        VariantInit(&output);
        output.vt = VT_UNKNOWN;
        // The pointer goes in without an AddRef and the VARIANT is not cleared, so the stream's
        // first reference stays with the test; the writer has to add its own.
        output.punkVal = &stream;
        EXPECT_EQ(writer->put_output(output), S_OK);
    }
    ~Writer()
    {
        handler->Release();
        writer->Release();
    }
    // Sends one element with text and no attributes, and stops at the first call that fails, so
    // the caller sees that call's result and not a later one. The name travels only as the
    // qualified name; namespace and local name stay empty.
    HRESULT Element(std::wstring const& name, std::wstring const& text)
    {
        HRESULT hr = handler->startElement(L"", 0, L"", 0, name.c_str(), static_cast<int>(name.size()), nullptr);
        if (SUCCEEDED(hr))
            hr = handler->characters(text.c_str(), static_cast<int>(text.size()));
        if (SUCCEEDED(hr))
            hr = handler->endElement(L"", 0, L"", 0, name.c_str(), static_cast<int>(name.size()));
        return hr;
    }
};

// A failing write reaches the caller with the stream's own result, at the
// call whose bytes no longer fit or at the latest when the document ends;
// the writer holds its reference to the stream until it is released.
TEST(SaxWriter, AStreamFailureComesBackWithTheStreamsResult)
{
    LimitedStream stream(10000);
    HRESULT hr = S_OK;
    {
        Writer w(stream);
        EXPECT_EQ(w.handler->startDocument(), S_OK);
        EXPECT_EQ(w.handler->startElement(L"", 0, L"", 0, L"r", 1, nullptr), S_OK);
        // Each element takes 57 bytes, 3 for the start tag, 50 for the text and 4 for the end tag.
        // A thousand would need 57000, so the stream is sure to run out; a writer that buffers may
        // report it only at endDocument.
        for (int i = 0; i < 1000 && SUCCEEDED(hr); ++i)
            hr = w.Element(L"e", std::wstring(50, L'z'));
        if (SUCCEEDED(hr))
            hr = w.handler->endDocument();
        EXPECT_GT(stream.refs, 1u);
    }
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(112));
    EXPECT_EQ(stream.refs, 1u);
    EXPECT_LE(stream.bytes.size(), 10000u);
}

TEST(SaxWriter, RefusesWhatWouldNotReadBack)
{
    // Far more room than the test needs, so no call here fails for lack of space.
    LimitedStream stream(1 << 20);
    {
        Writer w(stream);
        _bstr_t const latin(L"iso-8859-1"), utf8(L"UTF-8");
        EXPECT_EQ(w.writer->put_encoding(latin.GetBSTR()), E_INVALIDARG);
        EXPECT_EQ(w.writer->put_encoding(utf8.GetBSTR()), S_OK);
        EXPECT_EQ(w.handler->startDocument(), S_OK);
        // Outside the root XML allows white space but no other text, so "x" is refused and the
        // line feed below is taken.
        EXPECT_EQ(w.handler->characters(L"x", 1), E_INVALIDARG) << "text outside the root";
        EXPECT_EQ(w.handler->characters(L"\n", 1), S_OK);
        // The data holds "?>", which would end the instruction after "a" when read back.
        EXPECT_EQ(w.handler->processingInstruction(L"pi", 2, L"a?>b", 4), E_INVALIDARG);
        EXPECT_EQ(w.Element(L"r", L"<&>"), S_OK);
        // Element has already closed r, so this end tag matches nothing.
        EXPECT_EQ(w.handler->endElement(L"", 0, L"", 0, L"r", 1), E_INVALIDARG) << "nothing open";
        EXPECT_EQ(w.handler->endDocument(), S_OK);
    }
    // The declaration names the encoding in lower case although it was set as "UTF-8", and the
    // refused calls leave nothing in the output.
    EXPECT_EQ(stream.bytes, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<r>&lt;&amp;&gt;</r>");
}

// A name is written exactly when libxml2's parser would read it back as one:
// the writer must take every name a parsed document can hold.
TEST(SaxWriter, TakesTheNamesTheParserReads)
{
    // The rows sit near the edges of what XML takes as a name. A digit, a hyphen or U+00B7 may
    // follow the first character; "1a" and "-a" fail because they start with one. U+FFFD is the
    // last character allowed below U+10000 and U+FFFE lies just past it, while U+00D7 is a gap
    // among the letters around it.
    struct Case {
        std::wstring name;
        bool written;
    } const cases[] = {
        {L"a", true},           {L"dt:x", true},         {L"_a-b.c9", true},
        {L"a\u00B7b", true},   {L"\uFFFD\uFFFD", true}, {L"\u0D78x", true},
        {L"x\U00010400", true}, {L"\u3001", true},       {L"1a", false},
        {L"-a", false},         {L"a b", false},         {L"a>", false},
        {L"\u00D7", false},     {L"\uFFFE", false},      {L"", false},
    };
    for (Case const& c : cases) {
        // Each name gets its own stream and writer, so a refused one cannot affect the next.
        LimitedStream stream(1 << 16);
        HRESULT hr = S_OK;
        {
            Writer w(stream);
            EXPECT_EQ(w.handler->startDocument(), S_OK);
            hr = w.Element(c.name, L"v");
            // Ending the document has to succeed even when the name was refused and no root was
            // written.
            EXPECT_EQ(w.handler->endDocument(), S_OK);
        }
        EXPECT_EQ(SUCCEEDED(hr), c.written) << c.name.size();
        if (SUCCEEDED(hr)) {
            // The parser itself is the judge of an accepted name. Its own messages are switched
            // off because the expectation below prints the markup on failure.
            xmlDocPtr const doc = xmlReadMemory(stream.bytes.data(), static_cast<int>(stream.bytes.size()), nullptr,
                                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
            EXPECT_NE(doc, nullptr) << stream.bytes;
            // xmlFreeDoc accepts null, so a failed parse needs no branch of its own.
            xmlFreeDoc(doc);
        }
    }
}

} // namespace

namespace {

// Only version 6.0 of each class is there; a string output collects the
// markup and is emptied by the next put_output.
TEST(SaxWriter, StringOutputAndTheClassesOfOtherVersions)
{
    void* object = nullptr;
    for (CLSID const& absent : {CLSID_MXXMLWriter40, CLSID_MXXMLWriter30, CLSID_SAXAttributes40,
                                CLSID_SAXAttributes30, CLSID_SAXXMLReader40, CLSID_SAXXMLReader30}) {
        // Nothing is created on this path, so object has nothing to release.
        EXPECT_EQ(platform::CreateMsxmlInstance(absent, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
                  REGDB_E_CLASSNOTREG);
    }
    ISAXXMLReader* reader = nullptr;
    ASSERT_EQ(platform::CreateMsxmlInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_INPROC_SERVER, IID_ISAXXMLReader,
                                            reinterpret_cast<void**>(&reader)),
              S_OK);
    reader->Release();

    IMXWriter* writer = nullptr;
    ASSERT_EQ(platform::CreateMsxmlInstance(CLSID_MXXMLWriter60, nullptr, CLSCTX_INPROC_SERVER, IID_IMXWriter,
                                            reinterpret_cast<void**>(&writer)),
              S_OK);
    ISAXContentHandler* handler = nullptr;
    ASSERT_EQ(writer->QueryInterface(IID_ISAXContentHandler, reinterpret_cast<void**>(&handler)), S_OK);
    // A VARIANT left as VT_EMPTY is what asks the writer for string output.
    VARIANT empty;
    VariantInit(&empty);
    // The second round makes the emptying visible: its result has to be <a>b</a> alone, with
    // nothing left of the first round. Neither round calls startDocument, and no XML declaration
    // is expected.
    for (wchar_t const* text : {L"\u0416<", L"b"}) {
        ASSERT_EQ(writer->put_output(empty), S_OK);
        ASSERT_EQ(handler->startElement(L"", 0, L"", 0, L"a", 1, nullptr), S_OK);
        ASSERT_EQ(handler->characters(text, static_cast<int>(std::wcslen(text))), S_OK);
        ASSERT_EQ(handler->endElement(L"", 0, L"", 0, L"a", 1), S_OK);
        VARIANT out;
        ASSERT_EQ(writer->get_output(&out), S_OK);
        ASSERT_EQ(out.vt, VT_BSTR);
        std::u16string const expected = std::wstring(text) == L"b" ? u"<a>b</a>" : u"<a>\u0416&lt;</a>";
        // The length comes from the BSTR itself, so the whole string is compared, not just the
        // part before a first null character.
        EXPECT_EQ(std::u16string(out.bstrVal, SysStringLen(out.bstrVal)), expected);
        // The string from get_output belongs to the caller and is freed in each round.
        VariantClear(&out);
    }
    handler->Release();
    writer->Release();
}

} // namespace
