// The SAX writer and its attribute collector over libxml2's xmlTextWriter,
// which streams through a small buffer into the output stream.

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cwctype>
#include <new>
#include <string>
#include <vector>

#include "com_object.h"
#include "platform/msxml.h"
#include "platform/utf16.h"
#include "xml_text.h"

using namespace MSXML2_VELIX;
using platform::msxml_detail::AppendXmlUtf8;
using platform::msxml_detail::ComRef;
using platform::msxml_detail::RefCounted;

namespace {

// XML 1.0 fifth edition, the rule libxml2's parser reads names by (its
// xmlValidateName still follows the fourth edition's letter tables, which would
// refuse names the parser took, so that a parsed document could not be written).
bool IsNameChar(char32_t c, bool first)
{
    // These characters may stand anywhere in a name. The colon is among them, so prefixed names
    // such as "p:id" pass.
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || c == U'_' || c == U':' ||
        (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
        (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
        (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
        (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF))
        return true;
    // Digits, the hyphen, the full stop and combining marks may follow but not lead: "a1" is a
    // name and "1a" is not.
    return !first && ((c >= U'0' && c <= U'9') || c == U'-' || c == U'.' || c == 0xB7 ||
                      (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040));
}

// The text is UTF-8 this file made itself, so every sequence is whole.
bool IsName(std::string const& utf8)
{
    if (utf8.empty())
        return false;
    for (std::size_t i = 0; i < utf8.size();) {
        auto const lead = static_cast<unsigned char>(utf8[i]);
        // The lead byte tells how many bytes follow. For the bytes C3 A9 it is 1: the lead gives
        // 3, and (3 << 6) | 0x29 makes 0xE9, which is a letter.
        int const extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        if (i + static_cast<std::size_t>(extra) >= utf8.size())
            return false;
        char32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
        for (int k = 1; k <= extra; ++k)
            c = (c << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        if (!IsNameChar(c, i == 0))
            return false;
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

// The four characters XML counts as white space. Empty text passes, so an empty characters call
// outside the root is no error.
bool IsWhitespace(std::wstring_view text)
{
    for (wchar_t const c : text) {
        if (c != L' ' && c != L'\t' && c != L'\n' && c != L'\r')
            return false;
    }
    return true;
}

// A null pointer or a length of zero or less gives an empty view. Text from the interface is
// measured by its length and needs no terminating zero.
std::wstring_view View(wchar_t const* text, int length)
{
    return text && length > 0 ? std::wstring_view(text, static_cast<std::size_t>(length)) : std::wstring_view();
}

std::wstring WideOf(BSTR text) { return text ? platform::FromUtf16(text, SysStringLen(text)) : std::wstring(); }

// ---------------------------------------------------------------------------

class Attributes final : public IMXAttributes, public ISAXAttributes, public RefCounted {
public:
    PLATFORM_MSXML_UNKNOWN

    HRESULT addAttribute(BSTR uri, BSTR localName, BSTR qName, BSTR type, BSTR value) override
    {
        // All five strings are converted before anything is checked or stored, so a refused call
        // leaves the list as it was.
        Entry entry{WideOf(uri), WideOf(localName), WideOf(qName), WideOf(type), WideOf(value)};
        // Refused here already, so that the caller learns of it where it happened.
        std::string check;
        if (!AppendXmlUtf8(entry.value, check))
            return E_INVALIDARG;
        // AppendXmlUtf8 adds to the end, so the value has to go before the name is tested.
        check.clear();
        // The name tested is the one Writer::startElement will write: the qualified name, or the
        // local name if that is empty. The two places must keep the same fallback.
        if (!AppendXmlUtf8(entry.qName.empty() ? entry.localName : entry.qName, check) || !IsName(check))
            return E_INVALIDARG;
        // After clear the old entries are still in the vector. With three of them and m_count at
        // 0, the next attribute goes into slot 0 and the vector does not grow.
        if (m_count < m_entries.size())
            m_entries[m_count] = std::move(entry);
        else
            m_entries.push_back(std::move(entry));
        ++m_count;
        return S_OK;
    }
    HRESULT clear() override
    {
        // Only the count goes back. Every lookup is bounded by m_count, so the entries behind it
        // are as good as gone.
        m_count = 0;
        return S_OK;
    }

    HRESULT getLength(int* length) override
    {
        if (!length)
            return E_POINTER;
        *length = static_cast<int>(m_count);
        return S_OK;
    }
    HRESULT getURI(int index, wchar_t const** uri, int* uriLength) override
    {
        return Give(index, &Entry::uri, uri, uriLength);
    }
    HRESULT getLocalName(int index, wchar_t const** localName, int* localNameLength) override
    {
        return Give(index, &Entry::localName, localName, localNameLength);
    }
    HRESULT getQName(int index, wchar_t const** qName, int* qNameLength) override
    {
        return Give(index, &Entry::qName, qName, qNameLength);
    }
    HRESULT getName(int index, wchar_t const** uri, int* uriLength, wchar_t const** localName, int* localNameLength,
                    wchar_t const** qName, int* qNameLength) override
    {
        HRESULT hr = Give(index, &Entry::uri, uri, uriLength);
        if (SUCCEEDED(hr))
            hr = Give(index, &Entry::localName, localName, localNameLength);
        if (SUCCEEDED(hr))
            hr = Give(index, &Entry::qName, qName, qNameLength);
        return hr;
    }
    HRESULT getIndexFromName(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                             int* index) override
    {
        if (!index)
            return E_POINTER;
        // addAttribute does not refuse duplicates, and the first match is the one returned. A
        // repeated name is refused later, when the writer gets the tag.
        for (std::size_t i = 0; i < m_count; ++i) {
            if (m_entries[i].uri == View(uri, uriLength) && m_entries[i].localName == View(localName, localNameLength)) {
                *index = static_cast<int>(i);
                return S_OK;
            }
        }
        *index = -1;
        return E_INVALIDARG;
    }
    HRESULT getIndexFromQName(wchar_t const* qName, int qNameLength, int* index) override
    {
        if (!index)
            return E_POINTER;
        for (std::size_t i = 0; i < m_count; ++i) {
            if (m_entries[i].qName == View(qName, qNameLength)) {
                *index = static_cast<int>(i);
                return S_OK;
            }
        }
        *index = -1;
        return E_INVALIDARG;
    }
    HRESULT getType(int index, wchar_t const** type, int* typeLength) override
    {
        return Give(index, &Entry::type, type, typeLength);
    }
    HRESULT getTypeFromName(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                            wchar_t const** type, int* typeLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromName(uri, uriLength, localName, localNameLength, &index);
        return FAILED(hr) ? hr : Give(index, &Entry::type, type, typeLength);
    }
    HRESULT getTypeFromQName(wchar_t const* qName, int qNameLength, wchar_t const** type, int* typeLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromQName(qName, qNameLength, &index);
        return FAILED(hr) ? hr : Give(index, &Entry::type, type, typeLength);
    }
    HRESULT getValue(int index, wchar_t const** value, int* valueLength) override
    {
        return Give(index, &Entry::value, value, valueLength);
    }
    HRESULT getValueFromName(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                             wchar_t const** value, int* valueLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromName(uri, uriLength, localName, localNameLength, &index);
        return FAILED(hr) ? hr : Give(index, &Entry::value, value, valueLength);
    }
    HRESULT getValueFromQName(wchar_t const* qName, int qNameLength, wchar_t const** value,
                              int* valueLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromQName(qName, qNameLength, &index);
        return FAILED(hr) ? hr : Give(index, &Entry::value, value, valueLength);
    }

private:
    struct Entry {
        std::wstring uri, localName, qName, type, value;
    };

    // The class has two interface bases, each with its own IUnknown. IUnknown is answered through
    // IMXAttributes every time, as COM tells objects apart by comparing that pointer.
    void* Find(REFIID iid)
    {
        if (iid == IID_IUnknown || iid == IID_IMXAttributes)
            return static_cast<IMXAttributes*>(this);
        if (iid == IID_ISAXAttributes)
            return static_cast<ISAXAttributes*>(this);
        return nullptr;
    }

    // Checks against m_count and not the vector's size, so a cleared entry cannot be reached. The
    // text points into the entry and should be used before the next addAttribute, which may
    // overwrite the entry or move the vector.
    HRESULT Give(int index, std::wstring Entry::*field, wchar_t const** text, int* length) const
    {
        if (!text || !length)
            return E_POINTER;
        if (index < 0 || static_cast<std::size_t>(index) >= m_count)
            return E_INVALIDARG;
        std::wstring const& s = m_entries[static_cast<std::size_t>(index)].*field;
        *text = s.c_str();
        *length = static_cast<int>(s.size());
        return S_OK;
    }

    // Entries past the count keep their strings' room for the next tags.
    std::vector<Entry> m_entries;
    std::size_t m_count = 0;
};

// ---------------------------------------------------------------------------

// The string a writer collects when its output is a string.
class StringSink final : public ISequentialStream, public RefCounted {
public:
    PLATFORM_MSXML_UNKNOWN

    HRESULT Read(void*, ULONG, ULONG* read) override
    {
        // This sink only collects. A reader is told that it got 0 bytes, so it does not go by an
        // unset count.
        if (read)
            *read = 0;
        return E_NOTIMPL;
    }
    HRESULT Write(void const* buffer, ULONG size, ULONG* written) override
    {
        bytes.append(static_cast<char const*>(buffer), size);
        if (written)
            *written = size;
        return S_OK;
    }

    // The UTF-8 text as written so far. get_output reads it directly instead of going through the
    // interface.
    std::string bytes;

private:
    void* Find(REFIID iid)
    {
        return iid == IID_IUnknown || iid == IID_ISequentialStream ? static_cast<ISequentialStream*>(this) : nullptr;
    }
};

// Checks each event, turns it into UTF-8 and passes it to libxml2's text writer, whose buffer
// empties through WriteOut into m_out. put_output has to come first: without a writer the events
// that write return E_UNEXPECTED. libxml2 reports a failure only as a negative number, so the
// stream's HRESULT is kept in m_streamError and brought back by Failure.
class Writer final : public IMXWriter, public ISAXContentHandler, public RefCounted {
public:
    PLATFORM_MSXML_UNKNOWN

    HRESULT put_output(VARIANT destination) override
    {
        // The new destination is settled in a local first. A bad argument then returns before
        // Close, and the old output goes on undisturbed.
        ComRef<ISequentialStream> stream;
        bool const toString = destination.vt == VT_EMPTY;
        if (toString) {
            stream.Reset(new (std::nothrow) StringSink, false);
            if (!stream)
                return E_OUTOFMEMORY;
        } else {
            if (destination.vt != VT_UNKNOWN || !destination.punkVal)
                return E_INVALIDARG;
            HRESULT const hr = destination.punkVal->QueryInterface(IID_ISequentialStream, stream.out());
            if (FAILED(hr))
                return hr;
        }
        // Closing pushes out the last bytes of the old output. If that fails, the new output is
        // still set up and the old one's error is returned at the end.
        HRESULT hr = Close();
        m_toString = toString;
        // No encoder is given, so the bytes reach WriteOut as the UTF-8 they were written in.
        xmlOutputBufferPtr const buffer = xmlOutputBufferCreateIO(&WriteOut, &CloseOut, this, nullptr);
        if (!buffer)
            return E_OUTOFMEMORY;
        m_writer = xmlNewTextWriter(buffer); // owns the buffer from here, also when it fails
        if (!m_writer)
            return E_OUTOFMEMORY;
        // Set last, after the writer exists. If one of the steps above fails, m_out and m_writer
        // are both null, as Close left them.
        m_out.Reset(stream.get());
        m_streamError = S_OK;
        m_open.clear();
        return hr;
    }
    HRESULT put_encoding(BSTR encoding) override
    {
        std::wstring const name = WideOf(encoding);
        // The loop below reads five characters, so the length is settled first. "UTF-8" and
        // "utf-8" pass; "utf8" has four characters and is refused. Nothing is stored, because the
        // output is UTF-8 in any case.
        if (name.size() != 5)
            return E_INVALIDARG;
        static wchar_t const utf8[] = L"utf-8";
        for (std::size_t i = 0; i < 5; ++i) {
            if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(name[i]))) != utf8[i])
                return E_INVALIDARG;
        }
        return S_OK;
    }
    HRESULT put_indent(VARIANT_BOOL indentMode) override
    {
        // Only remembered here. startDocument hands it to the text writer, so a change in the
        // middle of a document waits for the next startDocument.
        m_indent = indentMode != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_output(VARIANT* destination) override
    {
        if (!destination)
            return E_POINTER;
        // VariantInit overwrites without releasing, so the caller must not pass a VARIANT that
        // still owns something. With no output set it comes back as VT_EMPTY with S_OK.
        VariantInit(destination);
        if (!m_out)
            return S_OK;
        if (!m_toString) {
            // The VARIANT holds a reference of its own, which the caller gives back with
            // VariantClear.
            m_out->AddRef();
            destination->vt = VT_UNKNOWN;
            destination->punkVal = m_out.get();
            return S_OK;
        }
        // Part of the text may still sit in libxml2's buffer, so it is pushed into the sink before
        // the bytes are read. This also works in the middle of a document and then gives the text
        // so far.
        if (m_writer && xmlTextWriterFlush(m_writer) < 0)
            return Failure();
        // The cast holds only because m_toString is set together with a StringSink in put_output.
        std::string const& bytes = static_cast<StringSink*>(m_out.get())->bytes;
        std::wstring text;
        platform::msxml_detail::AssignWide(bytes.data(), bytes.size(), text);
        std::u16string const units = platform::ToUtf16(text);
        BSTR const out = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
        if (!out)
            return E_OUTOFMEMORY;
        destination->vt = VT_BSTR;
        destination->bstrVal = out;
        return S_OK;
    }
    HRESULT flush() override
    {
        if (!m_writer)
            return E_UNEXPECTED;
        if (xmlTextWriterFlush(m_writer) < 0)
            return Failure();
        // A destination that is a full IStream is also told to commit, and that result is
        // returned. StringSink does not offer IStream, so it takes the last line.
        if (ComRef<IStream> stream; SUCCEEDED(m_out->QueryInterface(IID_IStream, stream.out())))
            return stream->Commit(0);
        return m_streamError;
    }

    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override
    {
        if (!m_writer)
            return E_UNEXPECTED;
        xmlTextWriterSetIndent(m_writer, m_indent ? 1 : 0);
        // The text writer would spell the encoding "UTF-8" and add a line break.
        return Done(xmlTextWriterWriteRaw(m_writer, X("<?xml version=\"1.0\" encoding=\"utf-8\"?>")));
    }
    // Does not end elements that are still open; the caller has to send every endElement itself.
    HRESULT endDocument() override { return flush(); }
    // Mappings write nothing. A namespace declaration gets into the output only when it is passed
    // to startElement as an attribute, such as xmlns:p.
    HRESULT startPrefixMapping(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT endPrefixMapping(wchar_t const*, int) override { return S_OK; }

    HRESULT startElement(wchar_t const*, int, wchar_t const* localName, int localNameLength, wchar_t const* qName,
                         int qNameLength, ISAXAttributes* attributes) override
    {
        if (!m_writer)
            return E_UNEXPECTED;
        std::wstring_view const name = qNameLength > 0 ? View(qName, qNameLength) : View(localName, localNameLength);
        m_name.clear();
        if (!AppendXmlUtf8(name, m_name) || !IsName(m_name))
            return E_INVALIDARG;
        // Everything is checked before the first byte of the tag is written.
        int count = 0;
        if (attributes && FAILED(attributes->getLength(&count)))
            return E_INVALIDARG;
        // Grows only, so that the strings keep their room from tag to tag. The loops go by count,
        // not by the vector's size.
        if (m_attributes.size() < static_cast<std::size_t>(count))
            m_attributes.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            wchar_t const* text = nullptr;
            int length = 0;
            auto& [attributeName, attributeValue] = m_attributes[static_cast<std::size_t>(i)];
            attributeName.clear();
            attributeValue.clear();
            HRESULT hr = attributes->getQName(i, &text, &length);
            // Attributes without a qualified name are written under their local name.
            if (SUCCEEDED(hr) && length == 0)
                hr = attributes->getLocalName(i, &text, &length);
            if (FAILED(hr) || !AppendXmlUtf8(View(text, length), attributeName) || !IsName(attributeName))
                return E_INVALIDARG;
            // Compares the names as they will be written, each one against those before it. p:a
            // and q:a are different here, even if both prefixes stand for the same URI.
            for (int j = 0; j < i; ++j) {
                if (m_attributes[static_cast<std::size_t>(j)].first == attributeName)
                    return E_INVALIDARG; // a second one would make the tag unreadable
            }
            hr = attributes->getValue(i, &text, &length);
            if (FAILED(hr) || !AppendXmlUtf8(View(text, length), attributeValue))
                return E_INVALIDARG;
        }
        if (xmlTextWriterStartElement(m_writer, X(m_name)) < 0)
            return Failure();
        // Pushed only after libxml2 has accepted the start, so that m_open and the text writer's
        // own stack stay level.
        m_open.push_back(m_name);
        for (int i = 0; i < count; ++i) {
            auto const& [attributeName, attributeValue] = m_attributes[static_cast<std::size_t>(i)];
            // The value goes in as plain text; libxml2 escapes quotes, ampersands and angle
            // brackets as it writes.
            if (xmlTextWriterWriteAttribute(m_writer, X(attributeName), X(attributeValue)) < 0)
                return Failure();
        }
        return S_OK;
    }
    HRESULT endElement(wchar_t const*, int, wchar_t const* localName, int localNameLength, wchar_t const* qName,
                       int qNameLength) override
    {
        if (!m_writer)
            return E_UNEXPECTED;
        std::wstring_view const name = qNameLength > 0 ? View(qName, qNameLength) : View(localName, localNameLength);
        m_name.clear();
        // Only the element that is open can end: any other name would leave the
        // file unreadable.
        if (!AppendXmlUtf8(name, m_name) || m_open.empty() || m_open.back() != m_name)
            return E_INVALIDARG;
        m_open.pop_back();
        // libxml2 remembers the name itself. An element that got no content comes out in the short
        // form, as <a/>.
        return Done(xmlTextWriterEndElement(m_writer));
    }
    HRESULT characters(wchar_t const* chars, int length) override
    {
        if (!m_writer)
            return E_UNEXPECTED;
        std::wstring_view const text = View(chars, length);
        // Outside the root only white space may stand; the text writer would
        // not escape anything there.
        if (m_open.empty() && !IsWhitespace(text))
            return E_INVALIDARG;
        m_text.clear();
        if (!AppendXmlUtf8(text, m_text))
            return E_INVALIDARG;
        // Writing an empty string would still make libxml2 close the start tag, and <a/> would
        // become <a></a>.
        if (m_text.empty())
            return S_OK;
        return Done(xmlTextWriterWriteString(m_writer, X(m_text)));
    }
    HRESULT ignorableWhitespace(wchar_t const* chars, int length) override { return characters(chars, length); }
    HRESULT processingInstruction(wchar_t const* target, int targetLength, wchar_t const* data,
                                  int dataLength) override
    {
        if (!m_writer)
            return E_UNEXPECTED;
        m_name.clear();
        m_text.clear();
        // Data with "?>" in it would end the instruction early and leave the rest as text in the
        // document. There is no way to escape it, so it is refused.
        if (!AppendXmlUtf8(View(target, targetLength), m_name) || !IsName(m_name) ||
            !AppendXmlUtf8(View(data, dataLength), m_text) || m_text.find("?>") != std::string::npos)
            return E_INVALIDARG;
        return Done(xmlTextWriterWritePI(m_writer, X(m_name), X(m_text)));
    }
    HRESULT skippedEntity(wchar_t const*, int) override { return S_OK; }

private:
    // The last buffered bytes go out here, but a failure can no longer be reported. A caller who
    // needs to know must call flush or endDocument before the last Release.
    ~Writer() override { Close(); }

    // The pointer is good only while the string is unchanged, so it is used directly within the
    // call.
    static xmlChar const* X(std::string const& s) { return reinterpret_cast<xmlChar const*>(s.c_str()); }
    static xmlChar const* X(char const* s) { return reinterpret_cast<xmlChar const*>(s); }

    // IUnknown goes through IMXWriter every time, for the same reason as in Attributes. Events
    // come in through the other base, ISAXContentHandler.
    void* Find(REFIID iid)
    {
        if (iid == IID_IUnknown || iid == IID_IMXWriter)
            return static_cast<IMXWriter*>(this);
        if (iid == IID_ISAXContentHandler)
            return static_cast<ISAXContentHandler*>(this);
        return nullptr;
    }

    // Writes what is buffered and lets go of the stream.
    HRESULT Close()
    {
        HRESULT hr = S_OK;
        if (m_writer) {
            // Freeing the writer flushes its buffer through WriteOut. m_out must therefore still
            // be set, and m_streamError can be read only afterwards.
            xmlFreeTextWriter(m_writer);
            m_writer = nullptr;
            hr = m_streamError;
        }
        m_out.Reset();
        return hr;
    }

    // Prefers the stream's own error, such as a full disk. E_FAIL remains for failures inside
    // libxml2.
    HRESULT Failure() const { return FAILED(m_streamError) ? m_streamError : E_FAIL; }
    HRESULT Done(int written) const { return written < 0 ? Failure() : S_OK; }

    // Called by libxml2 when its buffer is to be emptied. It has to return the full length or -1;
    // the HRESULT is put aside for Failure.
    static int WriteOut(void* context, char const* bytes, int length)
    {
        auto* const self = static_cast<Writer*>(context);
        // Once a write has failed, nothing more is sent. Otherwise later parts could follow a gap
        // in the output.
        if (FAILED(self->m_streamError) || !self->m_out)
            return -1;
        ULONG written = 0;
        HRESULT const hr = self->m_out->Write(bytes, static_cast<ULONG>(length), &written);
        // A short write counts as a failure even if the stream reports success: 3000 of 4000 bytes
        // written gives E_FAIL.
        if (FAILED(hr) || written != static_cast<ULONG>(length)) {
            self->m_streamError = FAILED(hr) ? hr : E_FAIL;
            return -1;
        }
        return length;
    }
    // Nothing to do: the stream is released by Close, not by libxml2.
    static int CloseOut(void*) { return 0; }

    ComRef<ISequentialStream> m_out;
    bool m_toString = false; // m_out is a StringSink
    xmlTextWriterPtr m_writer = nullptr;
    // Keeps the first failure until put_output sets a new destination.
    HRESULT m_streamError = S_OK;
    bool m_indent = false;
    std::vector<std::string> m_open; // names of the open elements, outermost first
    // Name and value of each attribute of the current tag in UTF-8, filled while checking and read
    // again while writing.
    std::vector<std::pair<std::string, std::string>> m_attributes;
    std::string m_name;
    std::string m_text;
};

} // namespace

namespace platform {

// Makes the object for a class id and asks it for the wanted interface. The output is set to null
// before anything else can fail, so it holds a pointer only on success.
HRESULT CreateMsxmlInstance(CLSID const& clsid, IUnknown* outer, DWORD, REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    *object = nullptr;
    msxml_detail::InitLibxml();
    if (outer)
        return MakeHResult(0x80040110u); // CLASS_E_NOAGGREGATION
    IUnknown* made = nullptr;
    // Writer derives from IUnknown along more than one path, so the cast names the one to take. A
    // null from the failed allocation stays null through the cast and is caught below.
    if (clsid == CLSID_MXXMLWriter60)
        made = static_cast<IMXWriter*>(new (std::nothrow) Writer);
    else if (clsid == CLSID_SAXAttributes60)
        made = static_cast<IMXAttributes*>(new (std::nothrow) Attributes);
    else if (clsid == CLSID_SAXXMLReader60)
        made = platform::CreateSAXXMLReader();
    else if (clsid == CLSID_DOMDocument60 || clsid == CLSID_DOMDocument)
        made = msxml_detail::CreateDomDocument();
    else
        return REGDB_E_CLASSNOTREG;
    if (!made)
        return E_OUTOFMEMORY;
    // QueryInterface adds the caller's reference, and Release then drops the one from creation. If
    // the interface is not supported, that Release destroys the object and the error is returned.
    HRESULT const hr = made->QueryInterface(iid, object);
    made->Release();
    return hr;
}

} // namespace platform
