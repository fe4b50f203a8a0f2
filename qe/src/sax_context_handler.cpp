#include "qe/sax_context_handler.h"

#include <exception>
#include <string>
#include <utility>

#include "ko/exceptions.h"
#include "platform/catch_all.h"
#include "platform/com.h"

using namespace MSXML2_VELIX;

namespace qe {

namespace {

wchar_t const kSource[] = L"qe::CSAXContextHandler";

// Keeps what an escaping exception said where the parse's caller can find
// it, and gives the result that ends the parse.
HRESULT Failed(char const* what, HRESULT hr) noexcept
{
    try {
        std::string const text = what ? what : "";
        std::wstring const description(text.begin(), text.end());
        if (IErrorInfo* const info = platform::CreateErrorInfoObject(description, kSource)) {
            SetErrorInfo(0, info);
            info->Release();
        }
    } VELIX_CATCH_EVERYTHING {
    }
    return hr;
}

// The reader's call, with any exception turned into a result: it must not
// cross the SAX reader's frames.
template <class Call>
HRESULT Guarded(Call&& call) noexcept
{
    try {
        return call();
    } catch (EComException const& e) {
        HRESULT const hr = static_cast<HRESULT>(e.get_value("Code").as_int());
        return Failed(e.what(), FAILED(hr) ? hr : E_FAIL);
    } catch (std::exception const& e) {
        return Failed(e.what(), E_FAIL);
    } VELIX_CATCH_EVERYTHING {
        return Failed("An unknown exception left a SAX reader callback.", E_UNEXPECTED);
    }
}

} // namespace

CSAXContextHandler::CSAXContextHandler(SmartPtr<ISAXReader> reader) : m_reader(std::move(reader)) {}

CSAXContextHandler::CSAXContextHandler(CSAXContextHandler const& other)
    : m_reader(other.m_reader), m_path(other.m_path), m_context(other.m_context)
{
    if (m_context)
        m_context->AddRef();
}

CSAXContextHandler::CSAXContextHandler(CSAXContextHandler&& other) noexcept
    : m_reader(std::move(other.m_reader)), m_path(std::move(other.m_path)), m_context(std::exchange(other.m_context, nullptr))
{
}

CSAXContextHandler& CSAXContextHandler::operator=(CSAXContextHandler const& other)
{
    if (this != &other) {
        if (other.m_context)
            other.m_context->AddRef();
        if (m_context)
            m_context->Release();
        m_context = other.m_context;
        m_reader = other.m_reader;
        m_path = other.m_path;
    }
    return *this;
}

CSAXContextHandler& CSAXContextHandler::operator=(CSAXContextHandler&& other) noexcept
{
    if (this != &other) {
        if (m_context)
            m_context->Release();
        m_context = std::exchange(other.m_context, nullptr);
        m_reader = std::move(other.m_reader);
        m_path = std::move(other.m_path);
    }
    return *this;
}

CSAXContextHandler::~CSAXContextHandler()
{
    if (m_context)
        m_context->Release();
}

HRESULT CSAXContextHandler::QueryInterface(REFIID iid, void** object)
{
    if (!object)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISAXContentHandler) {
        *object = static_cast<ISAXContentHandler*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT CSAXContextHandler::putDocumentLocator(ISAXLocator*)
{
    m_path.clear();
    return S_OK;
}

HRESULT CSAXContextHandler::startElement(wchar_t const* namespaceUri, int namespaceUriLength, wchar_t const* localName,
                                         int localNameLength, wchar_t const* qName, int qNameLength,
                                         ISAXAttributes* attributes)
{
    HRESULT const hr = Guarded([&] {
        return m_reader ? m_reader->OnStartElement(namespaceUri, namespaceUriLength, localName, localNameLength, qName,
                                                   qNameLength, attributes, m_context, m_path)
                        : S_OK;
    });
    try {
        m_path += L'/';
        if (localName && localNameLength > 0)
            m_path.append(localName, static_cast<std::size_t>(localNameLength));
    } VELIX_CATCH_EVERYTHING {
        return E_OUTOFMEMORY;
    }
    return hr;
}

HRESULT CSAXContextHandler::endElement(wchar_t const* namespaceUri, int namespaceUriLength, wchar_t const* localName,
                                       int localNameLength, wchar_t const* qName, int qNameLength)
{
    std::size_t const slash = m_path.rfind(L'/');
    if (slash != std::wstring::npos)
        m_path.erase(slash);
    return Guarded([&] {
        return m_reader ? m_reader->OnEndElement(namespaceUri, namespaceUriLength, localName, localNameLength, qName,
                                                 qNameLength, m_context, m_path)
                        : S_OK;
    });
}

HRESULT CSAXContextHandler::characters(wchar_t const* chars, int length)
{
    return Guarded([&] { return m_reader ? m_reader->OnCharacters(chars, length, m_context, m_path) : S_OK; });
}

} // namespace qe
