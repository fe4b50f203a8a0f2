#pragma once
// Writes one XML file in a single forward pass: the caller starts elements,
// gives attributes, character data and end tags in document order, and the
// writer streams them into the file (UTF-8, no indentation). What it holds is
// the attributes of the next start tag and a small output buffer, whatever the
// size of the document. The file is complete once the writer is destroyed.
//
// Every failure raises the COM exception (qe::Guard::ThrowComException) with
// the HRESULT and a "SourceFunction" naming the operation, for example
// "qe::CXmlWriter::StartElement". A name XML cannot carry, a character outside
// XML's range, an end tag other than the open element's, or a second attribute
// of one name on a tag is refused (E_INVALIDARG) rather than written.

#include <string>

#include "ko/smart_ptr.h"
#include "platform/bstr.h"
#include "platform/types.h"
#include "qe/sax_attributes.h"
#include "qe/sax_value.h"

class _value_t;
struct IStream;
namespace MSXML2_VELIX {
struct IMXWriter;
struct IMXAttributes;
struct ISAXContentHandler;
} // namespace MSXML2_VELIX

namespace qe {

class CXmlWriter : public SmartPtrObj {
public:
    // Creates or truncates the file (a Windows path) and writes the XML
    // declaration.
    explicit CXmlWriter(std::wstring const& fileName);
    // Ends the document and closes the file; never raises.
    ~CXmlWriter() override;

    CXmlWriter(CXmlWriter const&) = delete;
    CXmlWriter& operator=(CXmlWriter const&) = delete;

    // Forgets the attributes given since the last start tag.
    void StartAttributes();
    // Attributes for the next start tag written.
    void WriteAttribute(wchar_t const* name, wchar_t const* value);
    void WriteAttribute(wchar_t const* name, _value_t const& value); // its as_bstr text
    void WriteAttribute(wchar_t const* name, ULONG value);

    // The start tag with the pending attributes, then the list's in order.
    void StartElement(wchar_t const* name);
    void StartElement(wchar_t const* name, CSaxAttributes const& attributes);
    // Character data, escaped; several calls write their texts one after another.
    void ElementValue(CSaxValue const& value);
    // The end tag of the element open last, which must have this name.
    void EndElement(wchar_t const* name);
    // StartElement, ElementValue and EndElement in one.
    void WriteElement(wchar_t const* name, CSaxValue const& value, CSaxAttributes const& attributes);

private:
    void StartDocument();
    void EndDocument() noexcept;
    void AddPending(wchar_t const* name, BSTR value, char const* function);
    void ReleaseAll() noexcept;

    std::wstring m_fileName;
    _bstr_t m_empty;
    MSXML2_VELIX::IMXWriter* m_writer = nullptr;
    MSXML2_VELIX::IMXAttributes* m_attributes = nullptr;
    MSXML2_VELIX::ISAXContentHandler* m_handler = nullptr;
    IStream* m_stream = nullptr;
};

} // namespace qe
