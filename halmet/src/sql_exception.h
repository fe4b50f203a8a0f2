#pragma once
// The provider's native exception: the calling thread's OLE DB error state
// turned into the named values callers read ("ERROR", "DbError",
// "Description", "Text", "HRESULT", "SQL"), and the one table from SQL Server's
// native numbers to the portable error classes.
//
// Build it on the thread whose call failed, before any other call there: it
// consumes the thread's error object. Pass result codes as HRESULT values (the
// named constants): an unsigned literal picks the native-number form.

#include <string>

#include "dbc/exceptions.h"
#include "dbc/types.h"
#include "platform/bstr.h"
#include "platform/types.h"

class CSqlException : public dbc::CDbNativeException {
public:
    // The thread's error records, then "Text" and "HRESULT".
    explicit CSqlException(HRESULT hr);
    // As above, then "SQL": the statement as the caller wrote it.
    CSqlException(HRESULT hr, _bstr_t const& statement);
    // "ERROR", its "DbError" and the class's text as "Description".
    explicit CSqlException(ULONG nativeError);
    // "DbError" and its text as "Description".
    explicit CSqlException(dbc::DbError code);
    CSqlException(CSqlException const&) = default;
    ~CSqlException() override;

    static dbc::DbError GetDbError(ULONG nativeError) noexcept;
    static std::wstring GetDbErrorText(dbc::DbError code);

private:
    void ReadErrorState(HRESULT hr);
};
