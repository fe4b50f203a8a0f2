#include "oledb_error_records.h"

#include <atomic>
#include <utility>

namespace oledb {
namespace {

// The thread's error object: IErrorInfo for the whole failure (its
// description is the first record's) and IErrorRecords for the records.
class ErrorObject final : public IErrorInfo, public IErrorRecords {
public:
    explicit ErrorObject(std::vector<ErrorRecord> records) : m_records(std::move(records)) {}

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IErrorInfo)
            *object = static_cast<IErrorInfo*>(this);
        else if (iid == IID_IErrorRecords)
            *object = static_cast<IErrorRecords*>(this);
        else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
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
    HRESULT GetSource(BSTR* source) override { return Give(L"Halmet", source); }
    HRESULT GetDescription(BSTR* description) override
    {
        return Give(m_records.empty() ? std::wstring() : m_records.front().message, description);
    }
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

    HRESULT GetBasicErrorInfo(ULONG recordNumber, ERRORINFO* info) override
    {
        if (!info || recordNumber >= m_records.size())
            return E_INVALIDARG;
        ErrorRecord const& r = m_records[recordNumber];
        *info = ERRORINFO{r.hr, r.native, GUID_NULL, GUID_NULL, 0};
        return S_OK;
    }
    HRESULT GetErrorInfo(ULONG recordNumber, LCID, IErrorInfo** info) override
    {
        if (!info)
            return E_INVALIDARG;
        *info = nullptr;
        if (recordNumber >= m_records.size())
            return E_INVALIDARG;
        *info = platform::CreateErrorInfoObject(m_records[recordNumber].message, L"Halmet");
        return S_OK;
    }
    HRESULT GetRecordCount(ULONG* count) override
    {
        if (!count)
            return E_INVALIDARG;
        *count = static_cast<ULONG>(m_records.size());
        return S_OK;
    }

private:
    ~ErrorObject() = default;

    static HRESULT Give(std::wstring const& text, BSTR* out)
    {
        if (!out)
            return E_POINTER;
        *out = platform::SysAllocWide(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    std::atomic<ULONG> m_refs{1};
    std::vector<ErrorRecord> const m_records;
};

} // namespace

IErrorInfo* CreateErrorObject(std::vector<ErrorRecord> records)
{
    return static_cast<IErrorInfo*>(new ErrorObject(std::move(records)));
}

void PostErrorRecords(std::vector<ErrorRecord> records)
{
    IErrorInfo* const object = CreateErrorObject(std::move(records));
    ::SetErrorInfo(0, object);
    object->Release();
}

} // namespace oledb
