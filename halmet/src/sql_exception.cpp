#include "sql_exception.h"

#include "oledb_error_records.h"
#include "platform/com.h"
#include "qe/messages.h"

namespace {

// The locale the records' texts are asked in (the user's default).
constexpr LCID kUserDefaultLocale = 0x0400;

// Releases a COM reference when the scope ends.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(ComRef const&) = delete;
    ComRef& operator=(ComRef const&) = delete;
    ~ComRef()
    {
        if (m_p)
            m_p->Release();
    }
    T** out() noexcept { return &m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

std::wstring TakeText(BSTR text) { return _bstr_t(text, false).wstr(); }

} // namespace

CSqlException::CSqlException(HRESULT hr) { ReadErrorState(hr); }

CSqlException::CSqlException(HRESULT hr, _bstr_t const& statement)
{
    ReadErrorState(hr);
    put_value("SQL", _value_t(statement.wstr()));
}

CSqlException::CSqlException(ULONG nativeError)
{
    dbc::DbError const error = GetDbError(nativeError);
    put_value("ERROR", _value_t(nativeError));
    put_value("DbError", _value_t(static_cast<int>(error)));
    put_value("Description", _value_t(GetDbErrorText(error)));
}

CSqlException::CSqlException(dbc::DbError code)
{
    put_value("DbError", _value_t(static_cast<int>(code)));
    put_value("Description", _value_t(GetDbErrorText(code)));
}

CSqlException::~CSqlException() = default;

dbc::DbError CSqlException::GetDbError(ULONG nativeError) noexcept
{
    switch (nativeError) {
    case 11:    // general network error
    case 53:    // network path not found
    case 10054: // connection reset by the peer
        return dbc::DbError::ConnectionBroken;
    case 17: // server does not exist or access denied
        return dbc::DbError::ServerNotReachable;
    case 18456: // login failed
        return dbc::DbError::LoginFailed;
    case 1205: // deadlock victim
        return dbc::DbError::DeadlockVictim;
    case 2627: // unique constraint violated
        return dbc::DbError::DuplicateKey;
    default:
        return dbc::DbError::Other;
    }
}

std::wstring CSqlException::GetDbErrorText(dbc::DbError code)
{
    return LoadResourceString(dbc::DbErrorMessageId(code));
}

// What cannot be read is left out rather than failing: an exception is being
// built, and "Text" and "HRESULT" are always there.
void CSqlException::ReadErrorState(HRESULT hr)
{
    ComRef<IErrorInfo> info;
    if (::GetErrorInfo(0, info.out()) == S_OK && info) {
        ComRef<IErrorRecords> records;
        if (SUCCEEDED(info->QueryInterface(IID_IErrorRecords, reinterpret_cast<void**>(records.out()))) &&
            records) {
            ULONG count = 0;
            if (SUCCEEDED(records->GetRecordCount(&count))) {
                std::wstring description;
                for (ULONG i = 0; i < count; ++i) {
                    ERRORINFO basic{};
                    if (SUCCEEDED(records->GetBasicErrorInfo(i, &basic))) {
                        // The last readable record names the error.
                        put_value("ERROR", _value_t(static_cast<ULONG>(basic.dwMinor)));
                        put_value("DbError", _value_t(static_cast<int>(GetDbError(basic.dwMinor))));
                    }
                    if (i > 0)
                        description += L"; ";
                    ComRef<IErrorInfo> record;
                    BSTR text = nullptr;
                    if (SUCCEEDED(records->GetErrorInfo(i, kUserDefaultLocale, record.out())) && record &&
                        SUCCEEDED(record->GetDescription(&text)))
                        description += TakeText(text);
                }
                put_value("Description", _value_t(description));
            }
        } else {
            // An error object without records: its own description and source.
            BSTR text = nullptr;
            if (SUCCEEDED(info->GetDescription(&text))) {
                std::wstring const description = TakeText(text);
                put_value("Description", _value_t(description));
                put_value("ErrorDescription", _value_t(description));
            }
            BSTR source = nullptr;
            if (SUCCEEDED(info->GetSource(&source)))
                put_value("ErrorSource", _value_t(TakeText(source)));
        }
    }
    put_value("Text", _value_t(_com_error(hr).ErrorMessage()));
    put_value("HRESULT", _value_t(static_cast<int>(hr)));
}
