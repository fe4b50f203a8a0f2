#pragma once
// Reading a report request file once with the SAX reader into small maps:
// RequestFormat captures the markup of the request's FormatSettings and
// FormatOutput elements, which every report copies into its own output; a
// data source's RequestAttributes (a class of its own, whose constructor
// inserts its keys) takes its options by keys of the form "Path@attribute"
// (an attribute) or "Path" (the character data), where the path is one or
// more local element names joined by "/" that the stack of open elements
// must end with.
//
// Requests come from consoles: the reader takes no document type
// declaration, loads nothing and expands no entity beyond XML's own five, so
// such a request yields nothing. A parse ends early once every key has a
// value; a key found twice counts once.

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/msxml.h"

// Ordinal comparison of the texts' UTF-16 units.
struct OrdinalLess {
    bool operator()(std::wstring const& a, std::wstring const& b) const;
};

using StringMap = std::map<std::wstring, std::wstring, OrdinalLess>;

class RequestFormat : public StringMap {
public:
    RequestFormat();
};

class RequestAttributes : public StringMap {};

// The three SAX events the extractors take; each returns an HRESULT, and a
// failure ends the parse.
struct ISAX2Extractor {
    virtual HRESULT startElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                                 wchar_t const* qName, int qNameLength,
                                 MSXML2_VELIX::ISAXAttributes* attributes) = 0;
    virtual HRESULT endElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                               wchar_t const* qName, int qNameLength) = 0;
    virtual HRESULT characters(wchar_t const* chars, int length) = 0;

protected:
    ~ISAX2Extractor() = default;
};

// The content handler given to the reader: start tags, end tags and
// character data go to the extractor, everything else is dropped. Lives as
// long as the routine that made it; references are not counted.
class CSAX2ContextHandlerImpl final : public MSXML2_VELIX::ISAXContentHandler {
public:
    explicit CSAX2ContextHandlerImpl(ISAX2Extractor* extractor) noexcept : m_pExtractor(extractor) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }
    HRESULT putDocumentLocator(MSXML2_VELIX::ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT endPrefixMapping(wchar_t const*, int) override { return S_OK; }
    HRESULT startElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                         wchar_t const* qName, int qNameLength, MSXML2_VELIX::ISAXAttributes* attributes) override
    {
        return m_pExtractor->startElement(uri, uriLength, localName, localNameLength, qName, qNameLength,
                                          attributes);
    }
    HRESULT endElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                       wchar_t const* qName, int qNameLength) override
    {
        return m_pExtractor->endElement(uri, uriLength, localName, localNameLength, qName, qNameLength);
    }
    HRESULT characters(wchar_t const* chars, int length) override { return m_pExtractor->characters(chars, length); }
    HRESULT ignorableWhitespace(wchar_t const*, int) override { return S_OK; }
    HRESULT processingInstruction(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT skippedEntity(wchar_t const*, int) override { return S_OK; }

private:
    ISAX2Extractor* m_pExtractor;
};

// Captures the markup of each element whose name is a key of the map through
// an XML writer of its own.
class CSAX2ElementExtractor final : public ISAX2Extractor {
public:
    explicit CSAX2ElementExtractor(RequestFormat* target);
    ~CSAX2ElementExtractor();
    CSAX2ElementExtractor(CSAX2ElementExtractor const&) = delete;
    CSAX2ElementExtractor& operator=(CSAX2ElementExtractor const&) = delete;

    HRESULT startElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                         wchar_t const* qName, int qNameLength, MSXML2_VELIX::ISAXAttributes* attributes) override;
    HRESULT endElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                       wchar_t const* qName, int qNameLength) override;
    HRESULT characters(wchar_t const* chars, int length) override;

private:
    RequestFormat* m_target;
    MSXML2_VELIX::ISAXContentHandler* m_pHandler = nullptr;
    MSXML2_VELIX::IMXWriter* m_pWriter = nullptr;
    std::wstring m_captured;
    // The distinct keys captured so far.
    std::vector<std::wstring> m_done;
};

// Stores attribute values and character data under the keys whose paths the
// open elements end with.
class CSAX2ValueExtractor final : public ISAX2Extractor {
public:
    explicit CSAX2ValueExtractor(RequestAttributes* target) : m_target(target) {}

    HRESULT startElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                         wchar_t const* qName, int qNameLength, MSXML2_VELIX::ISAXAttributes* attributes) override;
    HRESULT endElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                       wchar_t const* qName, int qNameLength) override;
    HRESULT characters(wchar_t const* chars, int length) override;

private:
    bool ScopeEndsWith(std::wstring const& path) const;
    void Stored(std::wstring const& key);

    RequestAttributes* m_target;
    std::vector<std::wstring> m_scope;
    // The distinct keys stored so far: a key found again replaces its value
    // and counts no more, so that the early end waits for every key.
    std::vector<std::wstring> m_stored;
};

// Forwards the events to another content handler (the report writer's). The
// names of the elements it opened and did not close yet are kept, so that
// the forwarder of a fragment that broke off can close them.
class CSAX2ElementMover final : public ISAX2Extractor {
public:
    explicit CSAX2ElementMover(MSXML2_VELIX::ISAXContentHandler* target) noexcept : m_target(target) {}

    HRESULT startElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                         wchar_t const* qName, int qNameLength, MSXML2_VELIX::ISAXAttributes* attributes) override;
    HRESULT endElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                       wchar_t const* qName, int qNameLength) override;
    HRESULT characters(wchar_t const* chars, int length) override;

    // Ends the elements still open, innermost first.
    void CloseOpenElements();

private:
    MSXML2_VELIX::ISAXContentHandler* m_target;
    std::vector<std::wstring> m_open;
};

namespace reports_detail {
// A SAX reader of the first class that can be made (versions 4.0, 6.0, 3.0);
// the last failure when none can.
HRESULT CreateSaxReader(MSXML2_VELIX::ISAXXMLReader** reader);
// Reads the file at path into the handler; raises CVtError naming the
// function when no reader exists or the handler is refused.
void ReadRequestFile(wchar_t const* path, MSXML2_VELIX::ISAXContentHandler* handler, wchar_t const* function);
} // namespace reports_detail

// The map of its argument class, filled from the request file at the path. A
// file that cannot be read, or breaks off, leaves what was found before.
template <class TMap>
class TSAX2DocumentReader : public TMap {
public:
    explicit TSAX2DocumentReader(wchar_t const* path)
    {
        if constexpr (std::is_base_of_v<RequestFormat, TMap>) {
            CSAX2ElementExtractor extractor(this);
            CSAX2ContextHandlerImpl handler(&extractor);
            reports_detail::ReadRequestFile(path, &handler,
                                            L"TSAX2DocumentReader<class RequestFormat>::TSAX2DocumentReader");
        } else {
            static_assert(std::is_base_of_v<RequestAttributes, TMap>, "a request map");
            CSAX2ValueExtractor extractor(this);
            CSAX2ContextHandlerImpl handler(&extractor);
            reports_detail::ReadRequestFile(path, &handler,
                                            L"TSAX2DocumentReader<class RequestAttributes>::TSAX2DocumentReader");
        }
    }
};

// False for a key not in the map; otherwise whether its value is "true" in
// any case.
bool GetBoolValue(StringMap const& map, std::wstring const& key);
