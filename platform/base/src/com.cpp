#include "platform/com.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/error_text.h"

namespace {

class ErrorInfoObject final : public IErrorInfo {
public:
    ErrorInfoObject(std::wstring description, std::wstring source)
        : m_description(std::move(description)), m_source(std::move(source))
    {
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IErrorInfo) {
            AddRef();
            *object = static_cast<IErrorInfo*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        ULONG const n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }
    HRESULT GetGUID(GUID* guid) override
    {
        if (!guid)
            return E_POINTER;
        *guid = GUID_NULL;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Give(m_source, source); }
    HRESULT GetDescription(BSTR* description) override { return Give(m_description, description); }
    HRESULT GetHelpFile(BSTR* helpFile) override
    {
        if (!helpFile)
            return E_POINTER;
        *helpFile = nullptr;
        return S_OK;
    }
    HRESULT GetHelpContext(DWORD* helpContext) override
    {
        if (!helpContext)
            return E_POINTER;
        *helpContext = 0;
        return S_OK;
    }

private:
    ~ErrorInfoObject() = default;

    static HRESULT Give(std::wstring const& text, BSTR* out)
    {
        if (!out)
            return E_POINTER;
        *out = platform::SysAllocWide(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    std::atomic<ULONG> m_refs{1};
    std::wstring m_description;
    std::wstring m_source;
};

struct ThreadErrorInfo {
    IErrorInfo* info = nullptr;
    ~ThreadErrorInfo()
    {
        if (info)
            info->Release();
    }
};
thread_local ThreadErrorInfo t_errorInfo;

std::atomic<ComErrorHandler> g_handler{nullptr};

struct Apartment {
    int count = 0;
    DWORD model = 0;
};
thread_local Apartment t_apartment;

} // namespace

HRESULT SetErrorInfo(DWORD, IErrorInfo* info)
{
    if (info)
        info->AddRef();
    if (t_errorInfo.info)
        t_errorInfo.info->Release();
    t_errorInfo.info = info;
    return S_OK;
}

HRESULT GetErrorInfo(DWORD, IErrorInfo** info)
{
    if (!info)
        return E_INVALIDARG;
    *info = t_errorInfo.info;
    t_errorInfo.info = nullptr;
    return *info ? S_OK : S_FALSE;
}

namespace platform {

IErrorInfo* CreateErrorInfoObject(std::wstring const& description, std::wstring const& source)
{
    return new ErrorInfoObject(description, source);
}

} // namespace platform

_com_error::_com_error(HRESULT hr, IErrorInfo* info, bool addRef) noexcept : m_hr(hr), m_info(info)
{
    if (m_info && addRef)
        m_info->AddRef();
}

_com_error::_com_error(_com_error const& other) noexcept : m_hr(other.m_hr), m_info(other.m_info)
{
    if (m_info)
        m_info->AddRef();
}

_com_error& _com_error::operator=(_com_error const& other) noexcept
{
    if (this != &other) {
        if (other.m_info)
            other.m_info->AddRef();
        if (m_info)
            m_info->Release();
        m_hr = other.m_hr;
        m_info = other.m_info;
    }
    return *this;
}

_com_error::~_com_error()
{
    if (m_info)
        m_info->Release();
}

IErrorInfo* _com_error::ErrorInfo() const noexcept
{
    if (m_info)
        m_info->AddRef();
    return m_info;
}

_bstr_t _com_error::Description() const
{
    BSTR text = nullptr;
    if (m_info && SUCCEEDED(m_info->GetDescription(&text)))
        return _bstr_t(text, false);
    return _bstr_t();
}

_bstr_t _com_error::Source() const
{
    BSTR text = nullptr;
    if (m_info && SUCCEEDED(m_info->GetSource(&text)))
        return _bstr_t(text, false);
    return _bstr_t();
}

std::wstring _com_error::ErrorMessage() const
{
    if (auto text = platform::SystemMessageText(static_cast<DWORD>(m_hr))) {
        while (!text->empty() && (text->back() == L'\n' || text->back() == L'\r'))
            text->pop_back();
        return *text;
    }
    // Codes without a system text: the range IDispatch implementations
    // report their own errors in is numbered from its start.
    unsigned const code = static_cast<unsigned>(m_hr);
    char buffer[40];
    if (code >= 0x80040200u && code <= 0x8004FFFFu)
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>(code - 0x80040200u));
    else
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%X", code);
    return std::wstring(buffer, buffer + std::char_traits<char>::length(buffer));
}

void _set_com_error_handler(ComErrorHandler handler) { g_handler.store(handler); }

void _com_raise_error(HRESULT hr, IErrorInfo* info)
{
    if (ComErrorHandler handler = g_handler.load()) {
        // The handler owns the error information; it is expected to throw.
        handler(hr, info);
        throw _com_error(hr);
    }
    throw _com_error(hr, info);
}

void _com_issue_error(HRESULT hr) { _com_raise_error(hr, nullptr); }

void _com_issue_errorex(HRESULT hr, IUnknown*, REFIID)
{
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK)
        info = nullptr;
    _com_raise_error(hr, info);
}

HRESULT CoInitializeEx(void*, DWORD model)
{
    Apartment& a = t_apartment;
    if (a.count > 0 && a.model != model)
        return RPC_E_CHANGED_MODE;
    a.model = model;
    return a.count++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize()
{
    if (t_apartment.count > 0)
        --t_apartment.count;
}
