#include "qe/sax_context_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "platform/com.h"
#include "platform/msxml.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/xml_writer.h"
#include "xml_tools.h"

namespace {

using MSXML2_VELIX::ISAXAttributes;
using MSXML2_VELIX::ISAXXMLReader;

std::wstring Text(wchar_t const* text, int length)
{
    return text && length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

// Writes each event as one line: "S qname path [attributes]", "C path text"
// (pieces of one text joined) and "E qname path".
class SaxRecorder : public qe::ISAXReader {
public:
    std::vector<std::wstring> events;
    std::wstring failAt;  // a start tag whose local name ends the parse
    HRESULT failWith = E_ABORT;
    bool throwInstead = false;

    HRESULT OnStartElement(wchar_t const*, int, wchar_t const* localName, int localNameLength, wchar_t const* qName,
                           int qNameLength, ISAXAttributes* attributes, IUnknown* context,
                           std::wstring const& path) override
    {
        EXPECT_EQ(context, nullptr);
        std::wstring line = L"S " + Text(qName, qNameLength) + L" '" + path + L"'";
        int count = 0;
        EXPECT_EQ(attributes->getLength(&count), S_OK);
        for (int i = 0; i < count; ++i) {
            wchar_t const *uri, *local, *q, *value;
            int uriLength, localLength, qLength, valueLength;
            EXPECT_EQ(attributes->getName(i, &uri, &uriLength, &local, &localLength, &q, &qLength), S_OK);
            EXPECT_EQ(attributes->getValue(i, &value, &valueLength), S_OK);
            line += L" " + Text(q, qLength) + L"{" + Text(uri, uriLength) + L"}=" + Text(value, valueLength);
            wchar_t const* byName = nullptr;
            int byNameLength = 0;
            EXPECT_EQ(attributes->getValueFromQName(q, qLength, &byName, &byNameLength), S_OK);
            EXPECT_EQ(Text(byName, byNameLength), Text(value, valueLength));
        }
        wchar_t const* none = nullptr;
        int noneLength = 0;
        EXPECT_EQ(attributes->getValue(count, &none, &noneLength), E_INVALIDARG);
        events.push_back(line);
        if (Text(localName, localNameLength) == failAt) {
            if (throwInstead)
                throw std::runtime_error("reader gave up");
            return failWith;
        }
        return S_OK;
    }
    HRESULT OnEndElement(wchar_t const*, int, wchar_t const*, int, wchar_t const* qName, int qNameLength,
                         IUnknown* context, std::wstring const& path) override
    {
        EXPECT_EQ(context, nullptr);
        events.push_back(L"E " + Text(qName, qNameLength) + L" '" + path + L"'");
        return S_OK;
    }
    HRESULT OnCharacters(wchar_t const* chars, int length, IUnknown*, std::wstring const& path) override
    {
        std::wstring const head = L"C '" + path + L"' ";
        if (!events.empty() && events.back().rfind(head, 0) == 0)
            events.back() += Text(chars, length);
        else
            events.push_back(head + Text(chars, length));
        return S_OK;
    }
};

class SaxReader : public ::testing::Test {
protected:
    SaxReader() : m_recorder(new SaxRecorder), m_handler(SmartPtr<qe::ISAXReader>(m_recorder.get()))
    {
        std::filesystem::create_directories(Folder());
        m_reader = platform::CreateSAXXMLReader();
        m_reader->putContentHandler(&m_handler);
    }
    ~SaxReader() override { m_reader->Release(); }

    std::filesystem::path Folder() const { return std::filesystem::path(m_root.Path()) / "c"; }

    HRESULT ParseText(std::wstring const& text)
    {
        m_recorder->events.clear();
        _variant_t const input(text.c_str());
        return m_reader->parse(input);
    }
    HRESULT ParseFile(std::wstring const& name)
    {
        m_recorder->events.clear();
        return m_reader->parseURL(name.c_str());
    }
    static std::wstring Description()
    {
        IErrorInfo* info = nullptr;
        if (GetErrorInfo(0, &info) != S_OK)
            return L"";
        BSTR text = nullptr;
        info->GetDescription(&text);
        info->Release();
        return _bstr_t(text, false).wstr();
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<SaxRecorder> m_recorder;
    qe::CSAXContextHandler m_handler;
    ISAXXMLReader* m_reader = nullptr;
};

std::vector<std::wstring> const kNested = {
    L"S a ''", L"S b '/a'", L"C '/a/b' x", L"E b '/a'", L"E a ''",
};

// Documents that Python encodes in each of the encodings give the same events
// with the same paths; a prefix counts by its local name.
TEST_F(SaxReader, DocumentsWrittenByPythonInEachEncodingGiveTheirPaths)
{
    std::string const script = R"(
import sys
doc = '<?xml version="1.0" encoding="%s"?>\n<p:a xmlns:p="urn:p" k="1 &amp; &#x263A;"><b>x</b><p:c q="\u00e9">caf\u00e9 \U0001F600</p:c></p:a>'
for enc in sys.argv[2:]:
    with open(sys.argv[1] + '/' + enc + '.xml', 'w', encoding=enc) as f:
        f.write(doc % ('utf-16' if enc.startswith('utf-16') else enc))
)";
    qe_test::RunPython(Folder(), script, "'" + Folder().string() + "' utf-8 utf-16 utf-16-le utf-16-be");
    std::vector<std::wstring> const expected = {
        L"S p:a '' k{}=1 & \u263A", L"S b '/a'", L"C '/a/b' x", L"E b '/a'", L"S p:c '/a' q{}=\u00e9",
        L"C '/a/c' caf\u00e9 \U0001F600", L"E p:c '/a'", L"E p:a ''",
    };
    for (char const* encoding : {"utf-8", "utf-16", "utf-16-le", "utf-16-be"}) {
        std::string const name = std::string("C:\\") + encoding + ".xml";
        EXPECT_EQ(ParseFile(std::wstring(name.begin(), name.end())), S_OK) << encoding << ": " << Description();
        EXPECT_EQ(m_recorder->events, expected) << encoding;
    }
}

TEST_F(SaxReader, NestedElementsGiveTheParentsPathAndTextTheOwnOne)
{
    EXPECT_EQ(ParseText(L"<a><b>x</b></a>"), S_OK);
    EXPECT_EQ(m_recorder->events, kNested);
    EXPECT_EQ(m_handler.Path(), L"");
}

// A text longer than the reader's chunks comes in pieces, all with its path.
TEST_F(SaxReader, ALongTextComesWithItsPathWhateverThePieces)
{
    std::wstring const text(300000, L'y');
    std::ofstream(Folder() / "long.xml", std::ios::binary) << "<a><b>" << std::string(text.begin(), text.end())
                                                           << "</b></a>";
    EXPECT_EQ(ParseFile(L"C:\\long.xml"), S_OK);
    std::vector<std::wstring> const expected = {L"S a ''", L"S b '/a'", L"C '/a/b' " + text, L"E b '/a'",
                                                L"E a ''"};
    EXPECT_EQ(m_recorder->events, expected);
}

struct BrokenCase {
    char const* what;
    std::wstring document;
    HRESULT result;
    wchar_t const* description; // a part of it
};

// However a parse ends early, it ends with a failing result, and the next one
// starts from the empty path.
TEST_F(SaxReader, AParseAfterABrokenOneStartsFromTheEmptyPath)
{
    BrokenCase const cases[] = {
        {"not well-formed", L"<a><b><c>", E_FAIL, L"line 1"},
        {"reader's failure", L"<a><b><stop/></b></a>", E_ABORT, L""},
        {"reader's exception", L"<a><b><throw/></b></a>", E_FAIL, L"reader gave up"},
        {"document type", L"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", E_FAIL, L"DTD is prohibited."},
        {"undeclared entity", L"<a>&e;</a>", E_FAIL, L"line 1"},
        {"undeclared prefix", L"<a><q:b>x</q:b></a>", E_FAIL, L"line 1"},
        {"empty", L"", E_FAIL, L""},
    };
    for (BrokenCase const& c : cases) {
        m_recorder->failAt = c.document.find(L"<throw") != std::wstring::npos ? L"throw" : L"stop";
        m_recorder->throwInstead = m_recorder->failAt == L"throw";
        EXPECT_EQ(ParseText(c.document), c.result) << c.what;
        if (*c.description) {
            EXPECT_NE(Description().find(c.description), std::wstring::npos) << c.what;
        }
        for (std::wstring const& e : m_recorder->events)
            EXPECT_EQ(e.find(L"x"), std::wstring::npos) << c.what << ": the entity was expanded";
        EXPECT_EQ(ParseText(L"<a><b>x</b></a>"), S_OK) << c.what;
        EXPECT_EQ(m_recorder->events, kNested) << c.what;
    }
}

// Nothing outside the document is read: neither a DTD nor an external entity
// nor a network address.
TEST_F(SaxReader, NothingOutsideTheDocumentIsEverLoaded)
{
    std::ofstream(Folder() / "secret.txt") << "secret";
    std::string const url = "file://" + (Folder() / "secret.txt").string();
    std::wstring const document = L"<!DOCTYPE a [<!ENTITY s SYSTEM \"" + std::wstring(url.begin(), url.end()) +
                                  L"\">]><a>&s;</a>";
    EXPECT_EQ(ParseText(document), E_FAIL);
    EXPECT_TRUE(m_recorder->events.empty());
    EXPECT_EQ(m_reader->parseURL(L"http://127.0.0.1:9/doc.xml"), E_INVALIDARG);
}

// Bytes that stop making characters end the parse as a failure, never as a
// document that looked complete.
TEST_F(SaxReader, BytesThatAreNoTextEndTheParseAsAFailure)
{
    std::string bytes = "\xFF\xFE";
    for (char c : std::string("<a><b>x"))
        bytes += std::string{c, '\0'};
    bytes += std::string("\x00\xDC\x00\xDC", 4); // lone low surrogates
    for (char c : std::string("</b></a>"))
        bytes += std::string{c, '\0'};
    IStream* const stream = SHCreateMemStream(reinterpret_cast<BYTE const*>(bytes.data()), static_cast<UINT>(bytes.size()));
    _variant_t const input(static_cast<IUnknown*>(stream));
    stream->Release();
    EXPECT_EQ(m_reader->parse(input), E_FAIL);
    EXPECT_EQ(ParseText(L"<a><b>x</b></a>"), S_OK);
    EXPECT_EQ(m_recorder->events, kNested);
}

// What the writer writes, the reader reads back with its paths.
TEST_F(SaxReader, ReadsBackWhatTheWriterWrote)
{
    {
        SmartPtr<qe::CXmlWriter> writer(new qe::CXmlWriter(L"C:\\round.xml"));
        writer->StartElement(L"a", qe::CSaxAttributes().Add(L"n", ULONG{3}));
        writer->WriteElement(L"b", qe::CSaxValue(L"x<&>"), qe::CSaxAttributes::noAttributes);
        writer->EndElement(L"a");
    }
    EXPECT_EQ(ParseFile(L"C:\\round.xml"), S_OK);
    std::vector<std::wstring> const expected = {L"S a '' n{}=3", L"S b '/a'", L"C '/a/b' x<&>", L"E b '/a'",
                                                L"E a ''"};
    EXPECT_EQ(m_recorder->events, expected);
}

} // namespace
