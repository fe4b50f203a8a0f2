/*
 * Reads request documents with the SAX parser of MSXML and passes its events to handlers. Two
 * handlers fill a map whose keys, put in beforehand, say what to look for: one stores whole
 * elements as XML text, the other stores single values found by path. When each key has been
 * found, their next startElement returns E_FAIL, which ends the parse early. A third handler
 * forwards events to another handler and remembers the open elements, so that they can be closed
 * if the events stop midway.
 */
#include "reports/report_readers.h"

#include <algorithm>
#include <cwctype>

#include "platform/utf16.h"
#include "reports/report_trace.h"
#include "toolkit_com.h"
#include "vtbase/vt_error.h"

using MSXML2_VELIX::CLSID_MXXMLWriter30;
using MSXML2_VELIX::CLSID_MXXMLWriter40;
using MSXML2_VELIX::CLSID_MXXMLWriter60;
using MSXML2_VELIX::CLSID_SAXXMLReader30;
using MSXML2_VELIX::CLSID_SAXXMLReader40;
using MSXML2_VELIX::CLSID_SAXXMLReader60;
using MSXML2_VELIX::IID_IMXWriter;
using MSXML2_VELIX::IID_ISAXContentHandler;
using MSXML2_VELIX::IID_ISAXXMLReader;
using MSXML2_VELIX::ISAXAttributes;
using MSXML2_VELIX::ISAXContentHandler;
using MSXML2_VELIX::ISAXXMLReader;

namespace {

// These paths and line numbers go to VtBase::ThrowError as the place of a failure. They are fixed
// values and do not follow changes to the code here.
constexpr wchar_t kReadersInclude[] = L"Common\\VtReport\\Include\\ReportReaders";
constexpr wchar_t kReadersTools[] = L"Common\\VtReport\\VtReportTools\\ReportReaders";
constexpr int kReaderCreateLine = 118;
constexpr int kHandlerLine = 127;
constexpr int kExtractorLine = 64;
constexpr DWORD kAllContexts = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// SAX strings come with a length and need not end in a zero; null or a length of 0 or less gives
// an empty string.
std::wstring ReaderText(wchar_t const* text, int length)
{
    return text && length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

// Blanks, carriage returns and line feeds only; a tab is text.
bool IsLayoutOnly(wchar_t const* chars, int length)
{
    for (int i = 0; i < length; ++i) {
        if (chars[i] != L' ' && chars[i] != L'\r' && chars[i] != L'\n')
            return false;
    }
    return true;
}

// Adds a key once, because the size of the list is compared with the number of keys wanted. A
// repeated element counted twice would end the parse before the others were found.
void MarkDone(std::vector<std::wstring>& done, std::wstring const& key)
{
    if (std::find(done.begin(), done.end(), key) == done.end())
        done.push_back(key);
}

} // namespace

// Equal names give false, as an ordered map requires of its comparison.
bool OrdinalLess::operator()(std::wstring const& a, std::wstring const& b) const
{
    return platform::CompareUtf16Units(a, b) < 0;
}

// The keys are the elements to extract. One that the request lacks keeps its empty text.
RequestFormat::RequestFormat()
{
    emplace(L"FormatSettings", L"");
    emplace(L"FormatOutput", L"");
}

// True for "true" in any mix of cases, such as "TRUE". A missing key, "1" or "true " with a blank
// gives false.
bool GetBoolValue(StringMap const& map, std::wstring const& key)
{
    auto const found = map.find(key);
    if (found == map.end())
        return false;
    static constexpr wchar_t kTrue[] = L"true";
    std::wstring const& value = found->second;
    if (value.size() != 4)
        return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(value[i]))) != kTrue[i])
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

HRESULT CSAX2ContextHandlerImpl::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    // One pointer serves both identifiers, since ISAXContentHandler derives from IUnknown.
    if (iid == IID_IUnknown || iid == IID_ISAXContentHandler) {
        *object = static_cast<ISAXContentHandler*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// ---------------------------------------------------------------------------

CSAX2ElementExtractor::CSAX2ElementExtractor(RequestFormat* target) : m_target(target)
{
    HRESULT hr = REGDB_E_CLASSNOTREG;
    // The first class that can be created is used; if none can, hr holds the failure of the last
    // one tried.
    for (CLSID const& clsid : {CLSID_MXXMLWriter40, CLSID_MXXMLWriter60, CLSID_MXXMLWriter30}) {
        hr = platform::CreateMsxmlInstance(clsid, nullptr, kAllContexts, IID_IMXWriter,
                                           reinterpret_cast<void**>(&m_pWriter));
        if (SUCCEEDED(hr))
            break;
    }
    if (FAILED(hr))
        VtBase::ThrowError(static_cast<DWORD>(hr), kReadersTools, kExtractorLine,
                           L"CSAX2ElementExtractor::CSAX2ElementExtractor");
    hr = m_pWriter->QueryInterface(IID_ISAXContentHandler, reinterpret_cast<void**>(&m_pHandler));
    VARIANT empty;
    VariantInit(&empty);
    // An empty variant as output makes the writer collect its text as a string, which endElement
    // fetches later.
    if (SUCCEEDED(hr))
        hr = m_pWriter->put_output(empty);
    if (FAILED(hr)) {
        // The destructor does not run when a constructor throws, so both interfaces are released
        // here.
        reports_detail::ReleaseInterface(m_pHandler);
        reports_detail::ReleaseInterface(m_pWriter);
        VtBase::ThrowError(static_cast<DWORD>(hr), kReadersTools, kExtractorLine,
                           L"CSAX2ElementExtractor::CSAX2ElementExtractor");
    }
    reports_detail::ToolkitBstr const encoding(L"utf-8");
    m_pWriter->put_encoding(encoding.get());
}

CSAX2ElementExtractor::~CSAX2ElementExtractor()
{
    reports_detail::ReleaseInterface(m_pHandler);
    reports_detail::ReleaseInterface(m_pWriter);
}

HRESULT CSAX2ElementExtractor::startElement(wchar_t const* uri, int uriLength, wchar_t const* localName,
                                            int localNameLength, wchar_t const* qName, int qNameLength,
                                            ISAXAttributes* attributes)
{
    // The parser stops on a failure code. The end comes at the first start tag after the last
    // wanted element, so that element is already stored in full.
    if (m_done.size() >= m_target->size())
        return E_FAIL;
    // Names are looked up only outside a capture: a wanted element inside another one becomes part
    // of the outer text and gets no entry of its own.
    if (m_captured.empty()) {
        std::wstring const name = ReaderText(localName, localNameLength);
        if (m_target->count(name) != 0)
            m_captured = name;
    }
    if (m_captured.empty())
        return S_OK;
    return m_pHandler->startElement(uri, uriLength, localName, localNameLength, qName, qNameLength, attributes);
}

HRESULT CSAX2ElementExtractor::characters(wchar_t const* chars, int length)
{
    // Text outside a captured element is dropped.
    return m_captured.empty() ? S_OK : m_pHandler->characters(chars, length);
}

HRESULT CSAX2ElementExtractor::endElement(wchar_t const* uri, int uriLength, wchar_t const* localName,
                                          int localNameLength, wchar_t const* qName, int qNameLength)
{
    if (m_captured.empty())
        return S_OK;
    m_pHandler->endElement(uri, uriLength, localName, localNameLength, qName, qNameLength);
    // End tags with other names belong to the content, and the capture goes on.
    if (ReaderText(localName, localNameLength) != m_captured)
        return S_OK;
    // Copied first, because m_captured is cleared to end the capture while the name is still
    // needed as the key.
    std::wstring const key = m_captured;
    m_captured.clear();
    VARIANT output;
    VariantInit(&output);
    std::wstring text;
    if (SUCCEEDED(m_pWriter->get_output(&output)))
        text = reports_detail::TextOfVariant(output);
    VariantClear(&output);
    VARIANT empty;
    VariantInit(&empty);
    // Starts a new string; otherwise the next element's text would follow this one's.
    m_pWriter->put_output(empty);
    (*m_target)[key] = std::move(text);
    // Marked even if the output could not be read; the entry is then empty.
    MarkDone(m_done, key);
    return S_OK;
}

// ---------------------------------------------------------------------------

bool CSAX2ValueExtractor::ScopeEndsWith(std::wstring const& path) const
{
    // Compares the path with the innermost open elements. With Report, Filter and User open,
    // "Filter/User" and "User" match, "Report/User" does not.
    std::vector<std::wstring> names;
    std::size_t begin = 0;
    for (;;) {
        std::size_t const slash = path.find(L'/', begin);
        names.push_back(path.substr(begin, slash == std::wstring::npos ? std::wstring::npos : slash - begin));
        if (slash == std::wstring::npos)
            break;
        begin = slash + 1;
    }
    // A path longer than the scope cannot match, and the subtraction below would go before its
    // beginning.
    if (m_scope.size() < names.size())
        return false;
    return std::equal(names.begin(), names.end(), m_scope.end() - static_cast<std::ptrdiff_t>(names.size()));
}

// Called after a value has been set; the number of stored keys is what ends the parse.
void CSAX2ValueExtractor::Stored(std::wstring const& key) { MarkDone(m_stored, key); }

HRESULT CSAX2ValueExtractor::startElement(wchar_t const*, int, wchar_t const* localName, int localNameLength,
                                          wchar_t const*, int, ISAXAttributes* attributes)
{
    if (m_stored.size() >= m_target->size())
        return E_FAIL;
    // Pushed before the keys are compared, since the last name of a path is the element now
    // starting.
    m_scope.push_back(ReaderText(localName, localNameLength));
    for (auto& [key, value] : *m_target) {
        // A key such as "Filter/User@id" is split at its last @ into the element path and the
        // attribute name. Keys without @ ask for element text and are left to characters.
        std::size_t const at = key.rfind(L'@');
        if (at == std::wstring::npos || !ScopeEndsWith(key.substr(0, at)))
            continue;
        std::wstring const attribute = key.substr(at + 1);
        wchar_t const* text = nullptr;
        int length = 0;
        HRESULT const hr = attributes ? attributes->getValueFromName(L"", 0, attribute.c_str(),
                                                                     static_cast<int>(attribute.size()), &text, &length)
                                      : E_POINTER;
        if (hr != S_OK) {
            reports::TraceToolkitWarning(L"%S: getValueFromName(%ls): %X", "CSAX2ValueExtractor::startElement",
                                         attribute.c_str(), static_cast<unsigned>(hr));
            // The key stays open and keeps its value, so a later element with the same path can
            // still supply the attribute.
            continue;
        }
        value = ReaderText(text, length);
        Stored(key);
    }
    return S_OK;
}

HRESULT CSAX2ValueExtractor::characters(wchar_t const* chars, int length)
{
    // Indentation between tags also arrives here and would otherwise be stored as the value of the
    // enclosing element.
    if (IsLayoutOnly(chars, length))
        return S_OK;
    for (auto& [key, value] : *m_target) {
        // Attribute keys are filled in startElement; here the path has to end at the element that
        // holds the text.
        if (key.find(L'@') != std::wstring::npos || !ScopeEndsWith(key))
            continue;
        value = ReaderText(chars, length);
        Stored(key);
    }
    return S_OK;
}

HRESULT CSAX2ValueExtractor::endElement(wchar_t const*, int, wchar_t const* localName, int localNameLength,
                                        wchar_t const*, int)
{
    std::wstring const name = ReaderText(localName, localNameLength);
    // Removes the innermost name when it matches. Otherwise the scope stays unchanged, a warning
    // is traced and the parse goes on.
    if (!m_scope.empty() && m_scope.back() == name) {
        m_scope.pop_back();
        return S_OK;
    }
    reports::TraceToolkitWarning(L"%S: Scope does not contain element %ls", "CSAX2ValueExtractor::endElement",
                                 name.c_str());
    return S_OK;
}

// ---------------------------------------------------------------------------

HRESULT CSAX2ElementMover::startElement(wchar_t const* uri, int uriLength, wchar_t const* localName,
                                        int localNameLength, wchar_t const* qName, int qNameLength,
                                        ISAXAttributes* attributes)
{
    HRESULT const hr =
        m_target->startElement(uri, uriLength, localName, localNameLength, qName, qNameLength, attributes);
    // Recorded only if the target accepted the element, so that CloseOpenElements closes nothing
    // the target did not open. The qualified name is preferred because it is what the closing call
    // passes.
    if (SUCCEEDED(hr))
        m_open.push_back(ReaderText(qNameLength > 0 ? qName : localName, qNameLength > 0 ? qNameLength : localNameLength));
    return hr;
}

HRESULT CSAX2ElementMover::endElement(wchar_t const* uri, int uriLength, wchar_t const* localName,
                                      int localNameLength, wchar_t const* qName, int qNameLength)
{
    HRESULT const hr = m_target->endElement(uri, uriLength, localName, localNameLength, qName, qNameLength);
    // A refused end tag leaves the element on the list, to be closed later.
    if (SUCCEEDED(hr) && !m_open.empty())
        m_open.pop_back();
    return hr;
}

HRESULT CSAX2ElementMover::characters(wchar_t const* chars, int length) { return m_target->characters(chars, length); }

void CSAX2ElementMover::CloseOpenElements()
{
    // Closes from the innermost element outwards. Each name is removed before the call, so the
    // loop ends even if the target fails.
    while (!m_open.empty()) {
        std::wstring const name = m_open.back();
        m_open.pop_back();
        m_target->endElement(L"", 0, L"", 0, name.c_str(), static_cast<int>(name.size()));
    }
}

// ---------------------------------------------------------------------------

namespace reports_detail {

// On success the caller owns the reader and releases it. The classes are tried in the same version
// order as for the writer above.
HRESULT CreateSaxReader(ISAXXMLReader** reader)
{
    HRESULT hr = REGDB_E_CLASSNOTREG;
    for (CLSID const& clsid : {CLSID_SAXXMLReader40, CLSID_SAXXMLReader60, CLSID_SAXXMLReader30}) {
        hr = platform::CreateMsxmlInstance(clsid, nullptr, kAllContexts, IID_ISAXXMLReader,
                                           reinterpret_cast<void**>(reader));
        if (SUCCEEDED(hr))
            return hr;
    }
    return hr;
}

// Raises CVtError if no reader can be created or the handler is refused; function is the name
// given with the error. With a null path nothing is parsed, and what the handler fills stays as it
// was.
void ReadRequestFile(wchar_t const* path, ISAXContentHandler* handler, wchar_t const* function)
{
    ISAXXMLReader* reader = nullptr;
    HRESULT hr = CreateSaxReader(&reader);
    if (FAILED(hr))
        VtBase::ThrowError(static_cast<DWORD>(hr), kReadersInclude, kReaderCreateLine, function);
    hr = reader->putContentHandler(handler);
    if (FAILED(hr)) {
        // The reader is a plain pointer, so it has to be released by hand before the exception
        // leaves.
        reader->Release();
        VtBase::ThrowError(static_cast<DWORD>(hr), kReadersInclude, kHandlerLine, function);
    }
    // What the parse ends with is not looked at: a missing or broken file,
    // or an early end, leaves what was found so far.
    if (path)
        reader->parseURL(path);
    // The handler belongs to the caller; it is detached so that the reader holds no pointer to it
    // when released.
    reader->putContentHandler(nullptr);
    reader->Release();
}

} // namespace reports_detail
