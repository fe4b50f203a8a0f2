#pragma once
// The SAX side of the XML services as the system uses it: the SAX writer with
// its attribute collector, and the SAX reader that drives a content handler.
// Texts are wide characters with their lengths in characters, not terminated
// unless said so.
//
// The writer streams UTF-8 into its output stream: a declaration naming
// "utf-8", then the markup with texts and attribute values escaped. Names and
// texts that XML cannot carry (an invalid name, a character outside XML's
// range, a lone surrogate) are refused with E_INVALIDARG, so that what is
// written always reads back.
//
// The reader parses UTF-8 and UTF-16 documents (by byte order mark or
// declaration). It never loads anything: a document type declaration is
// refused, as MSXML 6.0 prohibits one by default, so no entity beyond XML's
// own five is ever expanded and no DTD or external entity is fetched.

#include "platform/com.h"
#include "platform/com_stream.h"
#include "platform/variant.h"

namespace MSXML2_VELIX {

inline constexpr CLSID CLSID_MXXMLWriter60{0x88D96A0F, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
inline constexpr CLSID CLSID_SAXAttributes60{0x88D96A0E, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
inline constexpr CLSID CLSID_SAXXMLReader60{0x88D96A0C, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
// The classes of versions 4.0 and 3.0 are not registered here: creating one
// gives REGDB_E_CLASSNOTREG, as on a machine without those versions, so
// callers that try 4.0 first go on to 6.0.
inline constexpr CLSID CLSID_SAXXMLReader40{0x7C6E29BC, 0x8B8B, 0x4C3D, {0x85, 0x9E, 0xAF, 0x6C, 0xD1, 0x58, 0xBE, 0x0F}};
inline constexpr CLSID CLSID_SAXXMLReader30{0x3124C396, 0xFB13, 0x4836, {0xA6, 0xAD, 0x13, 0x17, 0xF1, 0x71, 0x36, 0x88}};
inline constexpr CLSID CLSID_MXXMLWriter40{0x88D969C8, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
inline constexpr CLSID CLSID_MXXMLWriter30{0x3D813DFE, 0x6C91, 0x4A4E, {0x8F, 0x41, 0x04, 0x34, 0x6A, 0x84, 0x1D, 0x9C}};
inline constexpr CLSID CLSID_SAXAttributes40{0x88D969CA, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
inline constexpr CLSID CLSID_SAXAttributes30{0x3E784A01, 0xF3AE, 0x4DC0, {0x93, 0x54, 0x95, 0x26, 0xB9, 0x37, 0x0E, 0xBA}};
inline constexpr IID IID_ISAXXMLReader{0xA4F96ED0, 0xF829, 0x476E, {0x81, 0xC0, 0xCD, 0xC7, 0xBD, 0x2A, 0x08, 0x02}};
inline constexpr IID IID_IMXWriter{0x4D7FF4BA, 0x1565, 0x4EA8, {0x94, 0xE1, 0x6E, 0x72, 0x4A, 0x46, 0xF9, 0x8D}};
inline constexpr IID IID_IMXAttributes{0xF10D27CC, 0x3EC0, 0x415C, {0x8E, 0xD8, 0x77, 0xAB, 0x1C, 0x5E, 0x72, 0x62}};
inline constexpr IID IID_ISAXContentHandler{0x1545CDFA, 0x9E4E, 0x4497, {0xA8, 0xA4, 0x2B, 0xF7, 0xD0, 0x11, 0x2C, 0x44}};
inline constexpr IID IID_ISAXAttributes{0xF078ABE1, 0x45D2, 0x4832, {0x91, 0xEA, 0x44, 0x66, 0xCE, 0x2F, 0x25, 0xC9}};

// The attributes of one start tag. Index-based reads fail with E_INVALIDARG
// for an index outside the list; the texts stay valid for the call that
// handed the view out.
struct ISAXAttributes : IUnknown {
    virtual HRESULT getLength(int* length) = 0;
    virtual HRESULT getURI(int index, wchar_t const** uri, int* uriLength) = 0;
    virtual HRESULT getLocalName(int index, wchar_t const** localName, int* localNameLength) = 0;
    virtual HRESULT getQName(int index, wchar_t const** qName, int* qNameLength) = 0;
    virtual HRESULT getName(int index, wchar_t const** uri, int* uriLength, wchar_t const** localName,
                            int* localNameLength, wchar_t const** qName, int* qNameLength) = 0;
    virtual HRESULT getIndexFromName(wchar_t const* uri, int uriLength, wchar_t const* localName,
                                     int localNameLength, int* index) = 0;
    virtual HRESULT getIndexFromQName(wchar_t const* qName, int qNameLength, int* index) = 0;
    virtual HRESULT getType(int index, wchar_t const** type, int* typeLength) = 0;
    virtual HRESULT getTypeFromName(wchar_t const* uri, int uriLength, wchar_t const* localName,
                                    int localNameLength, wchar_t const** type, int* typeLength) = 0;
    virtual HRESULT getTypeFromQName(wchar_t const* qName, int qNameLength, wchar_t const** type,
                                     int* typeLength) = 0;
    virtual HRESULT getValue(int index, wchar_t const** value, int* valueLength) = 0;
    virtual HRESULT getValueFromName(wchar_t const* uri, int uriLength, wchar_t const* localName,
                                     int localNameLength, wchar_t const** value, int* valueLength) = 0;
    virtual HRESULT getValueFromQName(wchar_t const* qName, int qNameLength, wchar_t const** value,
                                      int* valueLength) = 0;

protected:
    ~ISAXAttributes() = default;
};

// Where the parse stands, for the time of the parse.
struct ISAXLocator : IUnknown {
    virtual HRESULT getColumnNumber(int* column) = 0;
    virtual HRESULT getLineNumber(int* line) = 0;
    virtual HRESULT getPublicId(wchar_t const** publicId) = 0;
    virtual HRESULT getSystemId(wchar_t const** systemId) = 0;

protected:
    ~ISAXLocator() = default;
};

// The events of a document. A failing result ends the parse with it.
struct ISAXContentHandler : IUnknown {
    virtual HRESULT putDocumentLocator(ISAXLocator* locator) = 0;
    virtual HRESULT startDocument() = 0;
    virtual HRESULT endDocument() = 0;
    virtual HRESULT startPrefixMapping(wchar_t const* prefix, int prefixLength, wchar_t const* uri,
                                       int uriLength) = 0;
    virtual HRESULT endPrefixMapping(wchar_t const* prefix, int prefixLength) = 0;
    virtual HRESULT startElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                                 wchar_t const* qName, int qNameLength, ISAXAttributes* attributes) = 0;
    virtual HRESULT endElement(wchar_t const* uri, int uriLength, wchar_t const* localName, int localNameLength,
                               wchar_t const* qName, int qNameLength) = 0;
    virtual HRESULT characters(wchar_t const* chars, int length) = 0;
    virtual HRESULT ignorableWhitespace(wchar_t const* chars, int length) = 0;
    virtual HRESULT processingInstruction(wchar_t const* target, int targetLength, wchar_t const* data,
                                          int dataLength) = 0;
    virtual HRESULT skippedEntity(wchar_t const* name, int nameLength) = 0;

protected:
    ~ISAXContentHandler() = default;
};

// The SAX writer's settings. Its content handler (QueryInterface for
// IID_ISAXContentHandler) writes the events it is given.
struct IMXWriter : IUnknown {
    // A VT_UNKNOWN variant holding an ISequentialStream, which the writer
    // keeps a reference to until it is released; what is written goes there
    // at least every few KiB and at endDocument. A VT_EMPTY variant makes the
    // writer collect a string instead, emptied by each such call.
    virtual HRESULT put_output(VARIANT destination) = 0;
    // "utf-8" in any case; other encodings give E_INVALIDARG.
    virtual HRESULT put_encoding(BSTR encoding) = 0;
    virtual HRESULT put_indent(VARIANT_BOOL indentMode) = 0;
    // Writes what is buffered to the output.
    virtual HRESULT flush() = 0;
    // A string output as a VT_BSTR (what was written so far); a stream
    // output as a VT_UNKNOWN holding a new reference to it.
    virtual HRESULT get_output(VARIANT* destination) = 0;

protected:
    ~IMXWriter() = default;
};

// A list of attributes to hand to the writer; QueryInterface for
// IID_ISAXAttributes gives its view.
struct IMXAttributes : IUnknown {
    virtual HRESULT addAttribute(BSTR uri, BSTR localName, BSTR qName, BSTR type, BSTR value) = 0;
    virtual HRESULT clear() = 0;

protected:
    ~IMXAttributes() = default;
};

// The SAX reader. parse takes a VT_BSTR variant (the document as text, its
// declared encoding ignored) or a VT_UNKNOWN one holding an ISequentialStream
// of the document's bytes; parseURL a Windows file path, never a network
// address. A document that is not well-formed ends the parse with E_FAIL and
// error information (GetErrorInfo) whose description gives line, column and
// libxml2's message; a failing result of the handler ends it with that result.
struct ISAXXMLReader : IUnknown {
    virtual HRESULT getContentHandler(ISAXContentHandler** handler) = 0;
    virtual HRESULT putContentHandler(ISAXContentHandler* handler) = 0;
    virtual HRESULT parse(VARIANT input) = 0;
    virtual HRESULT parseURL(wchar_t const* url) = 0;

protected:
    ~ISAXXMLReader() = default;
};


// The DOM document, with only what report requests need: a document loaded
// from a text and its nodes selected by an XPath expression. Like the reader
// it never loads anything: a document type declaration is refused, and no
// entity beyond XML's own five is expanded.
inline constexpr CLSID CLSID_DOMDocument60{0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
// The class that names the installed version's DOM document.
inline constexpr CLSID CLSID_DOMDocument{0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
inline constexpr IID IID_IXMLDOMDocument{0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMNodeList{0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMNode{0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr IID IID_IXMLDOMElement{0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

struct IXMLDOMNode : IUnknown {
protected:
    ~IXMLDOMNode() = default;
};

struct IXMLDOMElement : IXMLDOMNode {
    // The attribute's text as VT_BSTR; S_FALSE and VT_NULL when the element
    // has no such attribute.
    virtual HRESULT getAttribute(wchar_t const* name, VARIANT* value) = 0;
    // The text of the element and all below it, without the leading and
    // trailing white space (the document keeps no white space of its own).
    virtual HRESULT get_text(BSTR* text) = 0;

protected:
    ~IXMLDOMElement() = default;
};

struct IXMLDOMNodeList : IUnknown {
    virtual HRESULT get_length(long* length) = 0;
    // S_FALSE and null for an index outside the list.
    virtual HRESULT get_item(long index, IXMLDOMNode** node) = 0;

protected:
    ~IXMLDOMNodeList() = default;
};

struct IXMLDOMDocument : IUnknown {
    // Replaces the document with the one in the text; *succeeded says whether
    // it parsed (S_FALSE when not, and the document is empty then).
    virtual HRESULT loadXML(wchar_t const* xml, VARIANT_BOOL* succeeded) = 0;
    // The nodes the expression selects, in document order; E_FAIL for an
    // expression that does not compile or selects no node set.
    virtual HRESULT selectNodes(wchar_t const* expression, IXMLDOMNodeList** list) = 0;

protected:
    ~IXMLDOMDocument() = default;
};

} // namespace MSXML2_VELIX

namespace platform {

// Makes an object of the writer's, the collector's, the reader's or the DOM
// document's class
// (version 6.0) and gives the interface asked for (a new reference); other
// classes give
// REGDB_E_CLASSNOTREG. The context is not looked at: both classes live in
// the process.
HRESULT CreateMsxmlInstance(CLSID const& clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// A new SAX reader (a new reference), or null when there is no memory.
MSXML2_VELIX::ISAXXMLReader* CreateSAXXMLReader();

} // namespace platform
