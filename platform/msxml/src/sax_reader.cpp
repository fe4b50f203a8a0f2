// The SAX reader over libxml2's SAX2 push parser: the bytes go in as they are
// read, the events come out to the content handler as wide text.

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "com_object.h"
#include "platform/catch_all.h"
#include "platform/msxml.h"
#include "platform/utf16.h"
#include "xml_text.h"

using namespace MSXML2_VELIX;
using platform::msxml_detail::AssignWide;
using platform::msxml_detail::ComRef;
using platform::msxml_detail::RefCounted;

namespace {

// 1 << 16 is 65536 bytes, the amount asked of the stream in each read. Run takes any shorter read
// as the end of the input, so the value also decides when the loop stops.
constexpr ULONG kChunk = 1 << 16;
wchar_t const kSource[] = L"MSXML2_VELIX.SAXXMLReader";

char const* C(xmlChar const* s) { return reinterpret_cast<char const*>(s); }

// libxml2 passes null for what is absent, such as the prefix of an unprefixed name, the URI of a
// name in no namespace or the data of a bare processing instruction. All of these become an empty
// string here, so the callers need no null checks of their own.
void Assign(xmlChar const* utf8, std::wstring& out)
{
    if (utf8)
        AssignWide(C(utf8), std::strlen(C(utf8)), out);
    else
        out.clear();
}

int Length(std::wstring const& s) { return static_cast<int>(s.size()); }

class Reader;

// The attributes of the start tag being reported, converted when asked for.
class AttributeView final : public ISAXAttributes {
public:
    // The view has no reference count of its own. AddRef and Release go to the owner, so a handler
    // that keeps this pointer keeps the whole Reader alive, and the view can be a plain member of
    // it.
    explicit AttributeView(RefCounted& owner) : m_owner(owner) {}

    // Points the view at a new tag without converting anything. The array belongs to libxml2 and
    // holds only for the callback, so OnStartElement calls this again with null and 0 once the
    // handler has returned. After that every index is out of range.
    void Set(xmlChar const** attributes, int count)
    {
        m_raw = attributes;
        m_count = count;
        // The vector grows but does not shrink, so the strings of earlier tags lend their room to
        // later ones. m_count, not the vector's size, says how many items are real.
        if (m_items.size() < static_cast<std::size_t>(count))
            m_items.resize(static_cast<std::size_t>(count));
        // Without this reset a slot would still hold the attribute of an earlier tag and Convert
        // would hand that out.
        for (int i = 0; i < count; ++i)
            m_items[static_cast<std::size_t>(i)].converted = false;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ISAXAttributes) {
            *object = static_cast<ISAXAttributes*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_owner.AddRefImpl(); }
    ULONG Release() override { return m_owner.ReleaseImpl(); }

    HRESULT getLength(int* length) override
    {
        if (!length)
            return E_POINTER;
        *length = m_count;
        return S_OK;
    }
    HRESULT getURI(int index, wchar_t const** uri, int* uriLength) override
    {
        return Give(index, &Item::uri, uri, uriLength);
    }
    HRESULT getLocalName(int index, wchar_t const** localName, int* localNameLength) override
    {
        return Give(index, &Item::localName, localName, localNameLength);
    }
    HRESULT getQName(int index, wchar_t const** qName, int* qNameLength) override
    {
        return Give(index, &Item::qName, qName, qNameLength);
    }
    // Stops at the first failure. Outputs filled before that keep their values, so a caller must
    // look at the result before using any of them.
    HRESULT getName(int index, wchar_t const** uri, int* uriLength, wchar_t const** localName, int* localNameLength,
                    wchar_t const** qName, int* qNameLength) override
    {
        HRESULT hr = Give(index, &Item::uri, uri, uriLength);
        if (SUCCEEDED(hr))
            hr = Give(index, &Item::localName, localName, localNameLength);
        if (SUCCEEDED(hr))
            hr = Give(index, &Item::qName, qName, qNameLength);
        return hr;
    }
    // Walks the attributes in document order and converts each one it passes. A null or empty URI
    // matches attributes in no namespace, as theirs is converted to an empty string. A miss sets
    // the index to -1 and returns E_INVALIDARG.
    HRESULT getIndexFromName(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                             int* index) override
    {
        if (!index)
            return E_POINTER;
        std::wstring_view const u = uri && uriLength > 0 ? std::wstring_view(uri, uriLength) : std::wstring_view();
        std::wstring_view const l =
            localName && localNameLength > 0 ? std::wstring_view(localName, localNameLength) : std::wstring_view();
        for (int i = 0; i < m_count; ++i) {
            Item const& item = Convert(i);
            if (item.uri == u && item.localName == l) {
                *index = i;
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
        std::wstring_view const q = qName && qNameLength > 0 ? std::wstring_view(qName, qNameLength) : std::wstring_view();
        for (int i = 0; i < m_count; ++i) {
            if (Convert(i).qName == q) {
                *index = i;
                return S_OK;
            }
        }
        *index = -1;
        return E_INVALIDARG;
    }
    HRESULT getType(int index, wchar_t const** type, int* typeLength) override
    {
        if (!type || !typeLength)
            return E_POINTER;
        if (index < 0 || index >= m_count)
            return E_INVALIDARG;
        *type = L"CDATA"; // without a DTD every attribute is of this type
        *typeLength = 5;
        return S_OK;
    }
    // The lookup's own failure is returned first, so getType only sees an index that was found.
    // The value getters by name are built the same way.
    HRESULT getTypeFromName(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                            wchar_t const** type, int* typeLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromName(uri, uriLength, localName, localNameLength, &index);
        return FAILED(hr) ? hr : getType(index, type, typeLength);
    }
    HRESULT getTypeFromQName(wchar_t const* qName, int qNameLength, wchar_t const** type, int* typeLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromQName(qName, qNameLength, &index);
        return FAILED(hr) ? hr : getType(index, type, typeLength);
    }
    HRESULT getValue(int index, wchar_t const** value, int* valueLength) override
    {
        return Give(index, &Item::value, value, valueLength);
    }
    HRESULT getValueFromName(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                             wchar_t const** value, int* valueLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromName(uri, uriLength, localName, localNameLength, &index);
        return FAILED(hr) ? hr : Give(index, &Item::value, value, valueLength);
    }
    HRESULT getValueFromQName(wchar_t const* qName, int qNameLength, wchar_t const** value,
                              int* valueLength) override
    {
        int index = -1;
        HRESULT const hr = getIndexFromQName(qName, qNameLength, &index);
        return FAILED(hr) ? hr : Give(index, &Item::value, value, valueLength);
    }

private:
    struct Item {
        bool converted = false;
        std::wstring uri, localName, qName, value;
    };

    // Turns one raw attribute into wide strings the first time any part of it is asked for; later
    // calls for the same tag return the stored item. The index is not checked here, so callers
    // must have compared it with m_count.
    Item const& Convert(int index)
    {
        Item& item = m_items[static_cast<std::size_t>(index)];
        if (!item.converted) {
            // libxml2 gives five pointers per attribute: local name, prefix,
            // URI, start and end of the value.
            xmlChar const* const* const a = m_raw + 5 * index;
            Assign(a[0], item.localName);
            Assign(a[2], item.uri);
            // The qualified name is put together again from its parts: prefix "p" and local name
            // "id" give "p:id". Without a prefix it equals the local name.
            if (a[1]) {
                Assign(a[1], item.qName);
                item.qName += L':';
                item.qName += item.localName;
            } else {
                item.qName = item.localName;
            }
            // The value has no terminating zero; it runs from a[3] up to but not including a[4].
            // The length must therefore come from the two pointers, not from strlen.
            AssignWide(C(a[3]), static_cast<std::size_t>(a[4] - a[3]), item.value);
            item.converted = true;
        }
        return item;
    }

    // The one place that checks outputs and range for the getters by index. The member pointer
    // picks which string of the item to return. The text stays the property of the view and should
    // be copied by a handler that needs it after startElement returns.
    HRESULT Give(int index, std::wstring Item::*field, wchar_t const** text, int* length)
    {
        if (!text || !length)
            return E_POINTER;
        if (index < 0 || index >= m_count)
            return E_INVALIDARG;
        std::wstring const& s = Convert(index).*field;
        *text = s.c_str();
        *length = Length(s);
        return S_OK;
    }

    RefCounted& m_owner;
    xmlChar const** m_raw = nullptr;
    int m_count = 0;
    std::vector<Item> m_items;
};

// Where the parser stands; it answers only while a parse runs.
class Locator final : public ISAXLocator {
public:
    explicit Locator(RefCounted& owner) : m_owner(owner) {}
    // Null outside a parse. Run sets it once the parser exists and clears it before the parser is
    // freed, so a handler that kept the locator gets 0 for line and column instead of reading
    // freed memory.
    xmlParserCtxtPtr ctxt = nullptr;
    std::wstring systemId;

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown) {
            *object = static_cast<ISAXLocator*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return m_owner.AddRefImpl(); }
    ULONG Release() override { return m_owner.ReleaseImpl(); }
    HRESULT getColumnNumber(int* column) override
    {
        if (!column)
            return E_POINTER;
        *column = ctxt ? xmlSAX2GetColumnNumber(ctxt) : 0;
        return S_OK;
    }
    HRESULT getLineNumber(int* line) override
    {
        if (!line)
            return E_POINTER;
        *line = ctxt ? xmlSAX2GetLineNumber(ctxt) : 0;
        return S_OK;
    }
    HRESULT getPublicId(wchar_t const** publicId) override
    {
        if (!publicId)
            return E_POINTER;
        *publicId = nullptr;
        return S_OK;
    }
    // Only parseURL supplies a name. For a parse from a string or a stream systemId is empty and
    // the caller gets S_OK with a null pointer.
    HRESULT getSystemId(wchar_t const** id) override
    {
        if (!id)
            return E_POINTER;
        *id = systemId.empty() ? nullptr : systemId.c_str();
        return S_OK;
    }

private:
    RefCounted& m_owner;
};

// Runs one parse at a time. parse and parseURL turn their input into a stream and give it to Run,
// which pushes it chunk by chunk into libxml2. libxml2 calls the static On... functions, which
// convert the data and call the handler. These cannot return an error to libxml2, so they record
// it in m_result or m_refusedDoctype and stop the parser, and Run turns the recorded state into
// its HRESULT.
class Reader final : public ISAXXMLReader, public RefCounted {
public:
    Reader() : m_attributes(*this), m_locator(*this) {}
    PLATFORM_MSXML_UNKNOWN

    HRESULT getContentHandler(ISAXContentHandler** handler) override
    {
        if (!handler)
            return E_POINTER;
        *handler = m_handler.get();
        if (*handler)
            (*handler)->AddRef();
        return S_OK;
    }
    // A null handler is accepted here; the next parse then returns E_UNEXPECTED.
    HRESULT putContentHandler(ISAXContentHandler* handler) override
    {
        m_handler.Reset(handler);
        return S_OK;
    }

    HRESULT parse(VARIANT input) override
    {
        // A null BSTR is a valid empty string, and SysStringLen gives 0 for it. It goes on as an
        // empty document, which Run then reports as not well-formed because no root element ended.
        if (input.vt == VT_BSTR) {
            std::u16string_view const units(input.bstrVal ? input.bstrVal : u"", SysStringLen(input.bstrVal));
            std::string text;
            // The text is characters already; only XML's own limits apply to them.
            for (wchar_t const c : platform::FromUtf16(units.data(), units.size())) {
                if (!platform::msxml_detail::AppendXmlUtf8(std::wstring_view(&c, 1), text))
                    text += "\xEF\xBF\xBF"; // U+FFFF: refused by the parser with its place
            }
            ComRef<IStream> stream(SHCreateMemStream(reinterpret_cast<BYTE const*>(text.data()),
                                                     static_cast<UINT>(text.size())),
                                   false);
            if (!stream)
                return E_OUTOFMEMORY;
            return Run(stream.get(), true, L"");
        }
        // Any object that offers ISequentialStream will do. Whatever error QueryInterface gives,
        // the caller sees E_INVALIDARG, since the fault lies in the argument.
        if (input.vt == VT_UNKNOWN && input.punkVal) {
            ComRef<ISequentialStream> stream;
            HRESULT const hr = input.punkVal->QueryInterface(IID_ISequentialStream, stream.out());
            if (FAILED(hr))
                return E_INVALIDARG;
            return Run(stream.get(), false, L"");
        }
        return E_INVALIDARG;
    }

    HRESULT parseURL(wchar_t const* url) override
    {
        if (!url)
            return E_POINTER;
        // A path only: nothing is ever fetched from a network.
        if (std::wstring_view(url).find(L"://") != std::wstring_view::npos)
            return E_INVALIDARG;
        ComRef<IStream> stream;
        HRESULT const hr = SHCreateStreamOnFileW(url, STGM_READ, reinterpret_cast<IStream**>(stream.out()));
        if (FAILED(hr))
            return hr;
        return Run(stream.get(), false, url);
    }

private:
    // The result is a void pointer, so the cast has to select the ISAXXMLReader base first: with
    // two base classes, the address of the object and that of the interface need not be the same.
    void* Find(REFIID iid)
    {
        return iid == IID_IUnknown || iid == IID_ISAXXMLReader ? static_cast<ISAXXMLReader*>(this) : nullptr;
    }

    // Does the whole parse on the calling thread and returns when it is over. isText says that the
    // bytes were made from characters and are UTF-8 whatever the XML declaration claims. The name
    // may be empty.
    HRESULT Run(ISequentialStream* stream, bool isText, std::wstring const& name)
    {
        if (!m_handler)
            return E_UNEXPECTED;
        if (m_ctxt)
            return E_UNEXPECTED; // a handler asked for a parse inside a parse
        // A parse that was cut short can leave a depth, open prefixes or an error behind, so
        // everything the callbacks add to starts afresh here.
        m_result = S_OK;
        m_refusedDoctype = false;
        m_chunkFailed = false;
        m_depth = 0;
        m_rootEnded = false;
        // The cache compares pointers into the parser's dictionary. That memory goes with the old
        // parser, and a new one could place a different name at the same address, so no key may
        // survive from one parse to the next.
        m_names.Reset();
        m_prefixes.clear();
        m_prefixCounts.clear();
        m_locator.systemId = name;
        // This happens before anything is read, so the handler has the locator ahead of
        // startDocument. The system id is already set, while line and column still give 0.
        HRESULT hr = m_handler->putDocumentLocator(&m_locator);
        if (FAILED(hr))
            return hr;

        xmlSAXHandler sax;
        // A null entry means that libxml2 drops the event, which is how comments disappear without
        // a callback.
        std::memset(&sax, 0, sizeof sax);
        // libxml2 uses startElementNs, endElementNs and serror only when this mark is present.
        sax.initialized = XML_SAX2_MAGIC;
        sax.startDocument = &OnStartDocument;
        sax.endDocument = &OnEndDocument;
        sax.startElementNs = &OnStartElement;
        sax.endElementNs = &OnEndElement;
        sax.characters = &OnCharacters;
        // White space, CDATA sections and plain text all arrive at the handler as characters, so
        // it cannot tell them apart.
        sax.ignorableWhitespace = &OnCharacters;
        sax.cdataBlock = &OnCharacters;
        sax.processingInstruction = &OnProcessingInstruction;
        // libxml2 makes this call when it meets a document type declaration, also one without an
        // internal subset.
        sax.internalSubset = &OnDoctype;
        // The empty callback takes the place of libxml2's default output to stderr. The error is
        // still recorded in the parser context, where Describe finds it.
        sax.serror = &OnError;

        std::vector<char> buffer(kChunk);
        ULONG got = 0;
        // The first read comes before the parser is made, because its creation wants the opening
        // bytes. A stream that fails here needs no clean-up.
        hr = stream->Read(buffer.data(), kChunk, &got);
        if (FAILED(hr))
            return hr;
        std::string const file = Utf8Name(name);
        // The first four bytes tell the encoding (a byte order mark, or how
        // "<?xm" is spelt).
        int const first = got >= 4 ? 4 : 0;
        // The this pointer is the context that libxml2 gives back to every callback and that Self
        // casts to Reader.
        xmlParserCtxtPtr const ctxt =
            xmlCreatePushParserCtxt(&sax, this, buffer.data(), first, file.empty() ? nullptr : file.c_str());
        if (!ctxt)
            return E_OUTOFMEMORY;
        // Entities are replaced so that attribute values come out as text; a
        // document type declaration, the only place one could be declared, is
        // refused, which leaves XML's five. No network, no DTD loading, and
        // libxml2's size limits stay in force.
        int options = XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
        // A string may well declare encoding="utf-16" although its text has been turned into UTF-8
        // by now. Obeying the declaration would garble it or fail.
        if (isText)
            options |= XML_PARSE_IGNORE_ENC;
        xmlCtxtUseOptions(ctxt, options);
        // Must be set before the first xmlParseChunk: the callbacks need it to stop the parser,
        // and it marks the Reader as busy, so that a nested parse is refused.
        m_ctxt = ctxt;
        m_locator.ctxt = ctxt;
        HRESULT readResult = S_OK;
        // The bytes given at creation must not be pushed twice. With a document of 10 bytes, first
        // is 4, so this pass sends the 6 bytes from offset 4. Later passes start at 0 because the
        // buffer has been filled anew.
        for (ULONG offset = static_cast<ULONG>(first);; offset = 0) {
            // A document of exactly 65536 bytes is not last in its first pass; the next read gives
            // 0 bytes, and that empty chunk carries the end mark. A stream must therefore fill the
            // buffer until it reaches its end.
            bool const last = got < kChunk;
            if (xmlParseChunk(ctxt, buffer.data() + offset, static_cast<int>(got - offset), last ? 1 : 0) != 0)
                m_chunkFailed = true; // libxml2 may halt (a bad encoding) without marking the document
            // disableSAX is set once libxml2 has met a fatal error or was stopped, and reading
            // more would then bring no further events.
            if (last || FAILED(m_result) || m_refusedDoctype || ctxt->disableSAX)
                break;
            readResult = stream->Read(buffer.data(), kChunk, &got);
            if (FAILED(readResult))
                break;
        }
        // A whole document has had its root element, and all elements ended.
        bool const wellFormed = ctxt->wellFormed != 0 && ctxt->nsWellFormed != 0 && !m_chunkFailed &&
                                m_depth == 0 && m_rootEnded;
        // The error text lives inside the parser context, so it has to be copied before the
        // context is freed.
        std::wstring description;
        if (!wellFormed || m_refusedDoctype)
            description = Describe(ctxt);
        // Both pointers go before the context does. Clearing m_ctxt also lets the Reader accept
        // its next parse.
        m_locator.ctxt = nullptr;
        m_ctxt = nullptr;
        xmlFreeParserCtxt(ctxt);
        // The order matters: stopping for a handler's failure or a failed read also leaves the
        // document incomplete. Checking well-formedness first would hide the real cause behind
        // E_FAIL.
        if (FAILED(m_result))
            return m_result;
        if (FAILED(readResult))
            return readResult;
        if (!wellFormed || m_refusedDoctype) {
            // SetErrorInfo keeps its own reference for the calling thread, so ours is released. If
            // the object cannot be made, the caller still gets E_FAIL, only without a description.
            if (IErrorInfo* const info = platform::CreateErrorInfoObject(description, kSource)) {
                SetErrorInfo(0, info);
                info->Release();
            }
            return E_FAIL;
        }
        return S_OK;
    }

    std::wstring Describe(xmlParserCtxtPtr ctxt) const
    {
        std::wstring text;
        if (m_refusedDoctype) {
            text = L"DTD is prohibited.";
        } else {
            xmlErrorPtr const e = xmlCtxtGetLastError(ctxt);
            if (e && e->message)
                Assign(reinterpret_cast<xmlChar const*>(e->message), text);
            // libxml2 ends its messages with a line break, which has no place in a description.
            while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
                text.pop_back();
            if (text.empty())
                text = L"The document is not well-formed.";
            if (e)
                text = L"line " + std::to_wstring(e->line) + L", column " + std::to_wstring(e->int2) + L": " + text;
        }
        return text;
    }

    static std::string Utf8Name(std::wstring const& name)
    {
        std::string out;
        platform::msxml_detail::AppendXmlUtf8(name, out);
        return out;
    }

    static Reader& Self(void* context) { return *static_cast<Reader*>(context); }

    // The handler's failure, or a fault of ours, ends the parse.
    void Stop(HRESULT hr) noexcept
    {
        // The first failure wins. If the handler returned E_ABORT and something fails afterwards,
        // the caller of parse still gets E_ABORT.
        if (SUCCEEDED(m_result))
            m_result = hr;
        if (m_ctxt)
            xmlStopParser(m_ctxt);
    }
    // A namespace error (an undeclared prefix) ends the parse as MSXML's
    // does; libxml2 would go on with the prefix inside the local name.
    bool Going() noexcept
    {
        // libxml2 reports an undeclared prefix before it calls startElementNs, so the faulty tag
        // never reaches the handler. m_result stays S_OK here; Run sees the cleared nsWellFormed
        // and returns E_FAIL with libxml2's message.
        if (m_ctxt && !m_ctxt->nsWellFormed) {
            xmlStopParser(m_ctxt);
            return false;
        }
        return SUCCEEDED(m_result) && !m_refusedDoctype;
    }
    void Check(HRESULT hr) noexcept
    {
        if (FAILED(hr))
            Stop(hr);
    }

    // An exception must not cross libxml2's frames: the callbacks end the
    // parse with E_UNEXPECTED instead.
    static void OnStartDocument(void* context) noexcept
    {
        Reader& r = Self(context);
        try {
            if (r.Going())
                r.Check(r.m_handler->startDocument());
        } VELIX_CATCH_EVERYTHING {
            r.Stop(E_UNEXPECTED);
        }
    }
    static void OnEndDocument(void* context) noexcept
    {
        Reader& r = Self(context);
        try {
            // libxml2 can call this at the end of a faulty document too. The extra test keeps the
            // handler from taking such a document as complete.
            if (r.Going() && r.m_ctxt->wellFormed)
                r.Check(r.m_handler->endDocument());
        } VELIX_CATCH_EVERYTHING {
            r.Stop(E_UNEXPECTED);
        }
    }
    // Reports the prefix mappings first and then the element. Namespace declarations come in pairs
    // of prefix and URI, apart from the attributes, so the handler does not find them in the
    // attribute list.
    static void OnStartElement(void* context, xmlChar const* localName, xmlChar const* prefix, xmlChar const* uri,
                               int namespaceCount, xmlChar const** namespaces, int attributeCount, int,
                               xmlChar const** attributes) noexcept
    {
        Reader& r = Self(context);
        try {
            if (!r.Going())
                return;
            // Pushed for every element, also with 0, so that each end tag can take off exactly one
            // count.
            r.m_prefixCounts.push_back(namespaceCount);
            // For xmlns="u" xmlns:p="v" the count is 2 and m_prefixes gains "" and "p". The
            // prefixes are kept because the end tag's callback does not name them again.
            for (int i = 0; i < namespaceCount && r.Going(); ++i) {
                r.m_prefixes.emplace_back();
                Assign(namespaces[2 * i], r.m_prefixes.back());
                Assign(namespaces[2 * i + 1], r.m_uri);
                r.Check(r.m_handler->startPrefixMapping(r.m_prefixes.back().c_str(), Length(r.m_prefixes.back()),
                                                        r.m_uri.c_str(), Length(r.m_uri)));
            }
            if (!r.Going())
                return;
            ++r.m_depth;
            r.Names(localName, prefix, uri);
            r.m_attributes.Set(attributes, attributeCount);
            r.Check(r.m_handler->startElement(r.m_names.uri->c_str(), Length(*r.m_names.uri),
                                              r.m_names.local->c_str(), Length(*r.m_names.local),
                                              r.m_names.qName->c_str(), Length(*r.m_names.qName),
                                              &r.m_attributes));
            r.m_attributes.Set(nullptr, 0);
        } VELIX_CATCH_EVERYTHING {
            r.Stop(E_UNEXPECTED);
        }
    }
    static void OnEndElement(void* context, xmlChar const* localName, xmlChar const* prefix,
                             xmlChar const* uri) noexcept
    {
        Reader& r = Self(context);
        try {
            if (!r.Going())
                return;
            // For <a><b/></a> the depth goes 1, 2, 1, 0, and only the last step marks the root as
            // ended.
            if (--r.m_depth == 0)
                r.m_rootEnded = true;
            r.Names(localName, prefix, uri);
            r.Check(r.m_handler->endElement(r.m_names.uri->c_str(), Length(*r.m_names.uri),
                                            r.m_names.local->c_str(), Length(*r.m_names.local),
                                            r.m_names.qName->c_str(), Length(*r.m_names.qName)));
            int count = r.m_prefixCounts.empty() ? 0 : r.m_prefixCounts.back();
            if (!r.m_prefixCounts.empty())
                r.m_prefixCounts.pop_back();
            // Taken from the back, so the mappings end in the reverse order of their start, after
            // endElement. The entry is popped only after the call, since p refers to it.
            for (; count > 0 && r.Going(); --count) {
                std::wstring const& p = r.m_prefixes.back();
                r.Check(r.m_handler->endPrefixMapping(p.c_str(), Length(p)));
                r.m_prefixes.pop_back();
            }
        } VELIX_CATCH_EVERYTHING {
            r.Stop(E_UNEXPECTED);
        }
    }
    // The length is in bytes and the text has no terminating zero. libxml2 may deliver one run of
    // text in several calls, so a handler has to join the pieces itself.
    static void OnCharacters(void* context, xmlChar const* chars, int length) noexcept
    {
        Reader& r = Self(context);
        try {
            if (!r.Going())
                return;
            AssignWide(C(chars), static_cast<std::size_t>(length), r.m_text);
            r.Check(r.m_handler->characters(r.m_text.data(), Length(r.m_text)));
        } VELIX_CATCH_EVERYTHING {
            r.Stop(E_UNEXPECTED);
        }
    }
    static void OnProcessingInstruction(void* context, xmlChar const* target, xmlChar const* data) noexcept
    {
        Reader& r = Self(context);
        try {
            if (!r.Going())
                return;
            Assign(target, r.m_local);
            Assign(data, r.m_text);
            r.Check(r.m_handler->processingInstruction(r.m_local.c_str(), Length(r.m_local), r.m_text.c_str(),
                                                       Length(r.m_text)));
        } VELIX_CATCH_EVERYTHING {
            r.Stop(E_UNEXPECTED);
        }
    }
    // Records the refusal in its own flag, because stopping the parser is not in itself an error
    // that would tell Run why the document was given up. From here on Going answers false.
    static void OnDoctype(void* context, xmlChar const*, xmlChar const*, xmlChar const*) noexcept
    {
        Reader& r = Self(context);
        r.m_refusedDoctype = true;
        if (r.m_ctxt)
            xmlStopParser(r.m_ctxt);
    }
    static void OnError(void*, xmlErrorPtr) noexcept {}

    // Element names come from the parser's dictionary, one pointer for each
    // distinct name for the whole parse, so their wide forms are kept by
    // pointer instead of being converted at every tag.
    struct NameCache {
        struct Entry {
            xmlChar const* key = nullptr;
            xmlChar const* prefix = nullptr; // qualified names only
            std::wstring text;
        };
        // Each name has just one possible slot. When two names share it, the later one replaces
        // the earlier, which costs a new conversion but keeps the memory bounded.
        static constexpr std::size_t kSize = 256;
        std::vector<Entry> plain = std::vector<Entry>(kSize);
        std::vector<Entry> qualified = std::vector<Entry>(kSize);
        std::wstring const empty;
        std::wstring const* uri = &empty;
        std::wstring const* local = &empty;
        std::wstring const* qName = &empty;

        // Mixes the higher address bits into the low ones that pick the slot: for a = 0x1200 and b
        // null, h >> 9 is 9 and the slot is 0x1209 % 256 = 9. The shift of b keeps equal pointers,
        // as in <a:a>, from cancelling out to 0.
        static std::size_t Slot(xmlChar const* a, xmlChar const* b)
        {
            auto const h = reinterpret_cast<std::uintptr_t>(a) ^ (reinterpret_cast<std::uintptr_t>(b) >> 4);
            return (h ^ (h >> 9)) % kSize;
        }
        void Reset()
        {
            for (Entry& e : plain)
                e.key = nullptr;
            for (Entry& e : qualified)
                e.key = nullptr;
        }
        std::wstring const& Plain(xmlChar const* name)
        {
            // Null has to be caught before the lookup: a cleared entry has a null key too and
            // would pass for a hit, giving out the text of an old name.
            if (!name)
                return empty;
            Entry& e = plain[Slot(name, nullptr)];
            if (e.key != name) {
                Assign(name, e.text);
                e.key = name;
            }
            return e.text;
        }
        std::wstring const& Qualified(xmlChar const* prefix, xmlChar const* localName)
        {
            Entry& e = qualified[Slot(localName, prefix)];
            // Both pointers must match, since the same local name can appear under several
            // prefixes.
            if (e.key != localName || e.prefix != prefix) {
                Assign(prefix, e.text);
                e.text += L':';
                e.text += Plain(localName);
                e.key = localName;
                e.prefix = prefix;
            }
            return e.text;
        }
    };

    void Names(xmlChar const* localName, xmlChar const* prefix, xmlChar const* uri)
    {
        m_names.uri = &m_names.Plain(uri);
        m_names.local = &m_names.Plain(localName);
        m_names.qName = prefix ? &m_names.Qualified(prefix, localName) : m_names.local;
    }

    ComRef<ISAXContentHandler> m_handler;
    AttributeView m_attributes;
    Locator m_locator;
    // Not null only while Run pushes data.
    xmlParserCtxtPtr m_ctxt = nullptr;
    HRESULT m_result = S_OK;
    bool m_refusedDoctype = false;
    bool m_chunkFailed = false;
    long long m_depth = 0;
    bool m_rootEnded = false;
    NameCache m_names;
    std::wstring m_uri, m_local, m_text;
    // Two stacks that belong together: m_prefixes lists the declared prefixes of all open elements
    // in one row, and m_prefixCounts says how many of them belong to each element.
    std::vector<std::wstring> m_prefixes;
    std::vector<int> m_prefixCounts;
};

} // namespace

namespace platform {

// The result carries one reference, which the caller has to release.
MSXML2_VELIX::ISAXXMLReader* CreateSAXXMLReader()
{
    msxml_detail::InitLibxml();
    return new (std::nothrow) Reader;
}

} // namespace platform
