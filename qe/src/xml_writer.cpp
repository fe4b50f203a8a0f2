#include "qe/xml_writer.h"

#include <cwchar>

#include "ko/value.h"
#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/msxml.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

using namespace MSXML2_VELIX;

namespace qe {

namespace {

// Every server kind the writer's classes may come from.
constexpr DWORD kServerContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
constexpr DWORD kCreateWrite = STGM_CREATE | STGM_WRITE;

int Length(wchar_t const* text) { return text ? static_cast<int>(std::wcslen(text)) : 0; }

template <class I>
void Release(I*& p) noexcept
{
    if (p) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

// Raises the COM error of a failing call, naming the operation.
#define QE_XML_CHECK(expression, function)                                                                        \
    do {                                                                                                          \
        HRESULT const hr_ = (expression);                                                                         \
        if (FAILED(hr_))                                                                                          \
            ::qe::Guard::ThrowComException(_com_error(hr_), QE_THROW_PLACE(function));                            \
    } while (false)

CXmlWriter::CXmlWriter(std::wstring const& fileName) : m_fileName(fileName), m_empty(L"")
{
    try {
        StartDocument();
    } catch (...) {
        ReleaseAll(); // no destructor runs for a writer that was never made
        throw;
    }
}

CXmlWriter::~CXmlWriter()
{
    EndDocument();
    ReleaseAll();
}

void CXmlWriter::ReleaseAll() noexcept
{
    Release(m_stream);
    Release(m_handler);
    Release(m_attributes);
    Release(m_writer);
}

void CXmlWriter::StartDocument()
{
    char const* const function = "qe::CXmlWriter::StartDocument";
    QE_XML_CHECK(platform::CreateMsxmlInstance(CLSID_MXXMLWriter60, nullptr, kServerContext, IID_IMXWriter,
                                               reinterpret_cast<void**>(&m_writer)),
                 function);
    QE_XML_CHECK(m_writer->QueryInterface(IID_ISAXContentHandler, reinterpret_cast<void**>(&m_handler)), function);
    QE_XML_CHECK(platform::CreateMsxmlInstance(CLSID_SAXAttributes60, nullptr, kServerContext, IID_IMXAttributes,
                                               reinterpret_cast<void**>(&m_attributes)),
                 function);
    QE_XML_CHECK(SHCreateStreamOnFileW(m_fileName.c_str(), kCreateWrite, &m_stream), function);
    _variant_t const output(static_cast<IUnknown*>(m_stream));
    QE_XML_CHECK(m_writer->put_output(output), function);
    QE_XML_CHECK(m_writer->put_indent(VARIANT_FALSE), function);
    _bstr_t const encoding(L"utf-8");
    QE_XML_CHECK(m_writer->put_encoding(encoding.GetBSTR()), function);
    QE_XML_CHECK(m_handler->startDocument(), function);
}

void CXmlWriter::EndDocument() noexcept
{
    try {
        if (m_handler)
            m_handler->endDocument(); // its result is of no use to anyone here
    } VELIX_CATCH_EVERYTHING {
    }
}

void CXmlWriter::StartAttributes() { m_attributes->clear(); }

void CXmlWriter::AddPending(wchar_t const* name, BSTR value, char const* function)
{
    _bstr_t const qName(name ? name : L"");
    BSTR const empty = m_empty.GetBSTR();
    QE_XML_CHECK(m_attributes->addAttribute(empty, empty, qName.GetBSTR(), empty, value), function);
}

void CXmlWriter::WriteAttribute(wchar_t const* name, wchar_t const* value)
{
    _bstr_t const text(value ? value : L"");
    AddPending(name, text.GetBSTR(), "qe::CXmlWriter::WriteAttribute");
}

void CXmlWriter::WriteAttribute(wchar_t const* name, _value_t const& value)
{
    _bstr_t const text = value.as_bstr();
    AddPending(name, !text ? m_empty.GetBSTR() : text.GetBSTR(), "qe::CXmlWriter::WriteAttribute");
}

void CXmlWriter::WriteAttribute(wchar_t const* name, ULONG value)
{
    _bstr_t const text(std::to_wstring(value).c_str());
    AddPending(name, text.GetBSTR(), "qe::CXmlWriter::WriteAttribute");
}

void CXmlWriter::StartElement(wchar_t const* name)
{
    char const* const function = "qe::CXmlWriter::StartElement";
    ISAXAttributes* view = nullptr;
    QE_XML_CHECK(m_attributes->QueryInterface(IID_ISAXAttributes, reinterpret_cast<void**>(&view)), function);
    HRESULT const hr = m_handler->startElement(L"", 0, L"", 0, name ? name : L"", Length(name), view);
    view->Release();
    // The attributes belonged to this tag, written or not.
    m_attributes->clear();
    QE_XML_CHECK(hr, function);
}

void CXmlWriter::StartElement(wchar_t const* name, CSaxAttributes const& attributes)
{
    for (CSaxAttributes::Item const& item : attributes.Items()) {
        _bstr_t const text(item.second.Buffer());
        AddPending(item.first.c_str(), text.GetBSTR(), "qe::CXmlWriter::StartElement");
    }
    StartElement(name);
}

void CXmlWriter::ElementValue(CSaxValue const& value)
{
    wchar_t const* const text = value.Buffer();
    QE_XML_CHECK(m_handler->characters(text, Length(text)), "qe::CXmlWriter::ElementValue");
}

void CXmlWriter::EndElement(wchar_t const* name)
{
    QE_XML_CHECK(m_handler->endElement(L"", 0, L"", 0, name ? name : L"", Length(name)),
                 "qe::CXmlWriter::EndElement");
}

void CXmlWriter::WriteElement(wchar_t const* name, CSaxValue const& value, CSaxAttributes const& attributes)
{
    StartElement(name, attributes);
    ElementValue(value);
    EndElement(name);
}

} // namespace qe

#undef QE_XML_CHECK
