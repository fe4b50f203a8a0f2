/*
 * Writes an XML report by sending SAX events to an MSXML writer, whose output is a file stream or,
 * without a path, a string. The constructors open the document and the destructor ends it, so
 * elements are written in between, with starts and ends paired by the caller. Failed COM calls on
 * the element path become thrown errors; only the copying of foreign XML catches them, logs them
 * and lets the report go on. The free functions at the end turn values into attribute text.
 */
#include "reports/report_writer.h"

#include "platform/com_stream.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "reports/error_report.h"
#include "reports/report_trace.h"
#include "toolkit_com.h"
#include "vtbase/vt_error.h"

namespace {

// Location values handed to ThrowError with a failure. They are fixed, so they do not follow the
// code when it moves.
constexpr wchar_t kWritersFile[] = L"Common\\VtReport\\VtReportTools\\ReportWriters";
constexpr int kStartDocumentLine = 41;
constexpr int kStartElementLine = 97;
constexpr int kElementValueLine = 111;
constexpr int kEndElementLine = 121;
constexpr int kWriteElementToContentLine = 146;
constexpr DWORD kWriterContexts =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Success codes other than S_OK, such as S_FALSE, pass without an error.
void CheckWriter(HRESULT hr, int line, wchar_t const* function)
{
    if (FAILED(hr))
        VtBase::ThrowError(static_cast<DWORD>(hr), kWritersFile, line, function);
}

// The first class of the three versions that can be made.
HRESULT CreateFirst(CLSID const (&classes)[3], REFIID iid, void** object)
{
    HRESULT hr = REGDB_E_CLASSNOTREG;
    for (CLSID const& clsid : classes) {
        hr = platform::CreateMsxmlInstance(clsid, nullptr, kWriterContexts, iid, object);
        if (SUCCEEDED(hr))
            break;
    }
    return hr;
}

} // namespace

CReportWriter::CReportWriter(wchar_t const* resultPath)
{
    try {
        // A null path would make a string writer of what is meant to be a file.
        StartDocument(resultPath ? resultPath : L"");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so interfaces
        // already obtained must be released here.
        ReleaseAll();
        throw;
    }
}

CReportWriter::CReportWriter()
{
    try {
        StartDocument(nullptr);
    } catch (...) {
        ReleaseAll();
        throw;
    }
}

CReportWriter::~CReportWriter()
{
    // Must come before ReleaseAll: ending the document needs the content handler, and the writer
    // may still have output for the stream.
    EndDocument();
    ReleaseAll();
}

// Each pointer is nulled as it is released, so a repeated call does nothing.
void CReportWriter::ReleaseAll() noexcept
{
    reports_detail::ReleaseInterface(m_pContentHandler);
    reports_detail::ReleaseInterface(m_pAttributes);
    reports_detail::ReleaseInterface(m_pWriter);
    reports_detail::ReleaseInterface(m_pStream);
}

void CReportWriter::StartDocument(wchar_t const* path)
{
    // An open document is left as it is; a new one can start only after EndDocument.
    if (!m_bClosed)
        return;
    wchar_t const* const function = L"CReportWriter::StartDocument";
    // The writer, its content handler and the attribute list are made once and reused by later
    // documents.
    if (!m_pWriter) {
        static CLSID const writers[3] = {MSXML2_VELIX::CLSID_MXXMLWriter40, MSXML2_VELIX::CLSID_MXXMLWriter60,
                                         MSXML2_VELIX::CLSID_MXXMLWriter30};
        static CLSID const attributes[3] = {MSXML2_VELIX::CLSID_SAXAttributes40, MSXML2_VELIX::CLSID_SAXAttributes60,
                                            MSXML2_VELIX::CLSID_SAXAttributes30};
        CheckWriter(CreateFirst(writers, MSXML2_VELIX::IID_IMXWriter, reinterpret_cast<void**>(&m_pWriter)),
                    kStartDocumentLine, function);
        // The content handler is a second interface of the same writer object: events sent to it
        // come out at the writer's output.
        CheckWriter(m_pWriter->QueryInterface(MSXML2_VELIX::IID_ISAXContentHandler,
                                              reinterpret_cast<void**>(&m_pContentHandler)),
                    kStartDocumentLine, function);
        CheckWriter(CreateFirst(attributes, MSXML2_VELIX::IID_IMXAttributes, reinterpret_cast<void**>(&m_pAttributes)),
                    kStartDocumentLine, function);
    }
    // Left as VT_EMPTY when there is no path, which makes the writer collect its output as a
    // string for GetXml.
    VARIANT output;
    VariantInit(&output);
    if (path) {
        reports_detail::ReleaseInterface(m_pStream);
        CheckWriter(SHCreateStreamOnFileW(path, STGM_CREATE | STGM_WRITE, &m_pStream), kStartDocumentLine, function);
        output.vt = VT_UNKNOWN;
        // The variant borrows the member's reference and is deliberately not cleared; VariantClear
        // would release the stream once too often.
        output.punkVal = m_pStream;
    }
    CheckWriter(m_pWriter->put_output(output), kStartDocumentLine, function);
    m_pWriter->put_indent(VARIANT_TRUE);
    reports_detail::ToolkitBstr const encoding(L"utf-8");
    m_pWriter->put_encoding(encoding.get());
    CheckWriter(m_pContentHandler->startDocument(), kStartDocumentLine, function);
    // Set only after startDocument succeeded, so a failed start is never followed by endDocument.
    m_bClosed = false;
}

void CReportWriter::EndDocument()
{
    // The flag makes a second call harmless, for instance an explicit call followed by the
    // destructor.
    if (m_pContentHandler && !m_bClosed) {
        m_pContentHandler->endDocument();
        m_bClosed = true;
    }
}

// Fills the shared attribute list, passes it to the writer with the start tag and empties it
// again. Errors are held in hr until that cleanup is done.
void CReportWriter::StartElement(wchar_t const* name, StringMap const& attributes)
{
    wchar_t const* const function = L"CReportWriter::StartElement";
    std::wstring const qName = name ? name : L"";
    reports_detail::ToolkitBstr const empty(L"");
    HRESULT hr = S_OK;
    for (auto const& [attribute, text] : attributes) {
        reports_detail::ToolkitBstr const attributeName(attribute);
        reports_detail::ToolkitBstr const value(text);
        hr = m_pAttributes->addAttribute(empty.get(), empty.get(), attributeName.get(), empty.get(), value.get());
        if (FAILED(hr))
            break;
    }
    MSXML2_VELIX::ISAXAttributes* view = nullptr;
    if (SUCCEEDED(hr))
        hr = m_pAttributes->QueryInterface(MSXML2_VELIX::IID_ISAXAttributes, reinterpret_cast<void**>(&view));
    if (SUCCEEDED(hr))
        hr = m_pContentHandler->startElement(L"", 0, L"", 0, qName.c_str(), static_cast<int>(qName.size()), view);
    reports_detail::ReleaseInterface(view);
    // Runs on failure too; otherwise these attributes would turn up again on the next element.
    m_pAttributes->clear();
    CheckWriter(hr, kStartElementLine, function);
}

void CReportWriter::ElementValue(std::wstring const& text)
{
    CheckWriter(m_pContentHandler->characters(text.c_str(), static_cast<int>(text.size())), kElementValueLine,
                L"CReportWriter::ElementValue");
}

void CReportWriter::EndElement(wchar_t const* name)
{
    std::wstring const qName = name ? name : L"";
    CheckWriter(m_pContentHandler->endElement(L"", 0, L"", 0, qName.c_str(), static_cast<int>(qName.size())),
                kEndElementLine, L"CReportWriter::EndElement");
}

void CReportWriter::WriteElement(wchar_t const* name, std::wstring const& text, StringMap const& attributes)
{
    StartElement(name, attributes);
    ElementValue(text);
    EndElement(name);
}

// Parses the text with a separate SAX reader whose events go through the handler and the mover
// into this report's content handler. Elements are passed on while parsing runs, so a late syntax
// error comes after part of the fragment is already written.
void CReportWriter::CopyFragment(wchar_t const* xml)
{
    wchar_t const* const function = L"WriteElementToContent";
    CSAX2ElementMover mover(m_pContentHandler);
    CSAX2ContextHandlerImpl handler(&mover);
    MSXML2_VELIX::ISAXXMLReader* reader = nullptr;
    HRESULT hr = reports_detail::CreateSaxReader(&reader);
    if (SUCCEEDED(hr))
        hr = reader->putContentHandler(&handler);
    // The line break is written before the input is looked at, so it appears even for null or
    // malformed text.
    if (SUCCEEDED(hr))
        hr = m_pContentHandler->ignorableWhitespace(L"\n", 1);
    if (SUCCEEDED(hr)) {
        if (xml) {
            reports_detail::ToolkitBstr const text(xml);
            VARIANT input;
            VariantInit(&input);
            input.vt = VT_BSTR;
            // The variant only borrows the string; the ToolkitBstr frees it at the end of the
            // block.
            input.bstrVal = text.get();
            hr = reader->parse(input);
        } else {
            hr = E_INVALIDARG;
        }
    }
    if (reader) {
        // The handler lives on this stack frame, so the reader is detached from it before being
        // released, whether or not parsing succeeded.
        reader->putContentHandler(nullptr);
        reader->Release();
    }
    if (FAILED(hr)) {
        // What came over before the fault stays; the elements it left open
        // are closed so that the report goes on well-formed.
        mover.CloseOpenElements();
        VtBase::ThrowError(static_cast<DWORD>(hr), kWritersFile, kWriteElementToContentLine, function);
    }
}

// A CVtError does not reach the caller, who can learn of it only through the last error code.
// Other exception types pass through.
void CReportWriter::WriteElementToContent(wchar_t const* xml)
{
    try {
        CopyFragment(xml);
    } catch (VtBase::CVtError const& error) {
        if (!xml) {
            reports::TraceToolkitWarning(L"Null passed to WriteElementToContent!");
        } else {
            reports::TraceToolkitWarning(L"Invalid XML passed to WriteElementToContent!");
            // The XML goes in as an argument, not as the format, so percent signs in it are not
            // taken as format specifiers.
            reports::TraceToolkitWarning(L"%s", xml);
        }
        reports::TraceToolkitWarning(L"%s", error.GetDump());
        ReportErrorToEventLog(error);
        // Done last, because the tracing and event log calls above could overwrite the thread's
        // last error.
        SetLastError(error.GetCode());
    }
}

void CReportWriter::WriteError(std::uint32_t code)
{
    wchar_t text[1024];
    GetErrorText(code, text, 1024);
    StartElement(L"Error", NoAttributes());
    // Hexadecimal without prefix or padding: 5 gives "5" and 0x80070005 gives "80070005".
    WriteElement(L"Code", platform::FormatW(L"%x", code), NoAttributes());
    WriteElement(L"Description", text, NoAttributes());
    EndElement(L"Error");
}

// Gives text only when the writer's output is a BSTR; a failed call or any other output type gives
// an empty string.
std::wstring CReportWriter::GetXml()
{
    VARIANT output;
    VariantInit(&output);
    std::wstring text;
    if (m_pWriter && SUCCEEDED(m_pWriter->get_output(&output)))
        text = reports_detail::TextOfVariant(output);
    // The returned BSTR belongs to the caller and is freed here, after its text was copied.
    VariantClear(&output);
    return text;
}

// ---------------------------------------------------------------------------

StringMap const& NoAttributes()
{
    // Static, so the returned reference stays valid after the call.
    static StringMap const empty;
    return empty;
}

StringMap& AddAttribute(StringMap& map, std::wstring const& name, std::wstring const& text)
{
    map.emplace(name, text);
    return map;
}

// Needed beside the bool overload: a wide literal converts to bool in preference to std::wstring,
// so without this one it would be stored as "true". Null is stored as empty text.
StringMap& AddAttribute(StringMap& map, std::wstring const& name, wchar_t const* text)
{
    return AddAttribute(map, name, std::wstring(text ? text : L""));
}

StringMap& AddAttribute(StringMap& map, std::wstring const& name, bool flag)
{
    return AddAttribute(map, name, BoolToText(flag));
}

std::wstring BoolToText(bool flag) { return flag ? L"true" : L"false"; }

// Zero gives empty text, and the rest is printed as signed: 7 gives "7", 0xFFFFFFFF gives "-1".
std::wstring UIntToText(std::uint32_t number)
{
    return number == 0 ? std::wstring() : std::to_wstring(static_cast<std::int32_t>(number));
}
