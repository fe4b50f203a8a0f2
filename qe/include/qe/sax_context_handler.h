#pragma once
// A SAX content handler that keeps the path of the element being parsed
// ("/" and the local name of each open element, outermost first, so "p:a"
// counts as "/a") and hands the start-element, character and end-element
// events with it to a qe::ISAXReader. The path starts empty at every parse
// (putDocumentLocator), also after one that was broken off.
//
// It counts no references: it must outlive every parse that uses it. One
// thread at a time.

#include <string>

#include "ko/smart_ptr.h"
#include "platform/msxml.h"
#include "qe/sax_reader.h"

namespace qe {

class CSAXContextHandler : public MSXML2_VELIX::ISAXContentHandler {
public:
    explicit CSAXContextHandler(SmartPtr<ISAXReader> reader);
    // A copy shares the reader and the context and copies the path.
    CSAXContextHandler(CSAXContextHandler const& other);
    CSAXContextHandler(CSAXContextHandler&& other) noexcept;
    CSAXContextHandler& operator=(CSAXContextHandler const& other);
    CSAXContextHandler& operator=(CSAXContextHandler&& other) noexcept;
    virtual ~CSAXContextHandler();

    // The handler itself for IUnknown and ISAXContentHandler, uncounted.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }

    HRESULT putDocumentLocator(MSXML2_VELIX::ISAXLocator* locator) override;
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT endPrefixMapping(wchar_t const*, int) override { return S_OK; }
    HRESULT startElement(wchar_t const* namespaceUri, int namespaceUriLength, wchar_t const* localName,
                         int localNameLength, wchar_t const* qName, int qNameLength,
                         MSXML2_VELIX::ISAXAttributes* attributes) override;
    HRESULT endElement(wchar_t const* namespaceUri, int namespaceUriLength, wchar_t const* localName,
                       int localNameLength, wchar_t const* qName, int qNameLength) override;
    HRESULT characters(wchar_t const* chars, int length) override;
    HRESULT ignorableWhitespace(wchar_t const*, int) override { return S_OK; }
    HRESULT processingInstruction(wchar_t const*, int, wchar_t const*, int) override { return S_OK; }
    HRESULT skippedEntity(wchar_t const*, int) override { return S_OK; }

    std::wstring const& Path() const noexcept { return m_path; }

private:
    SmartPtr<ISAXReader> m_reader;
    std::wstring m_path;
    IUnknown* m_context = nullptr;
};

} // namespace qe
