#pragma once
// OLE DB error records: what a failed (or notice-carrying) call of the data
// layer leaves as the calling thread's error object (platform's SetErrorInfo /
// GetErrorInfo). The object answers QueryInterface for IErrorInfo and
// IErrorRecords; record i gives its basic information (the HRESULT and, as the
// minor code, the native error number SQL Server would have reported) and an
// IErrorInfo whose description is the server's message for that record.
//
// Which calls leave an object:
// - a failing call leaves one with the failure's records, in the order the
//   server sent them: the notices of the failed statement first, the error
//   itself last (so a reader that keeps the last readable record gets the
//   error's number);
// - ICommand::Execute and IMultipleResults::GetResult, when they hand out a
//   result, leave one holding that result's notices (native number 0), with
//   no records when the server sent none;
// - every other successful call leaves the thread's error object as it was.

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/types.h"

using DISPID = LONG;

// {0C733A67-2A1C-11CE-ADE5-00AA0044773D}
inline constexpr IID IID_IErrorRecords{0x0C733A67, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};

struct ERRORINFO {
    HRESULT hrError;
    DWORD dwMinor; // the native error number
    CLSID clsid;
    IID iid;
    DISPID dispid;
};

// The record part of OLE DB's IErrorRecords that the provider reads.
struct IErrorRecords : IUnknown {
    // E_INVALIDARG past the last record or for a null output.
    virtual HRESULT GetBasicErrorInfo(ULONG recordNumber, ERRORINFO* info) = 0;
    // A new reference to the record's error object (its description is the
    // record's message, its source "Halmet"); the locale is not used.
    virtual HRESULT GetErrorInfo(ULONG recordNumber, LCID locale, IErrorInfo** info) = 0;
    virtual HRESULT GetRecordCount(ULONG* count) = 0;

protected:
    ~IErrorRecords() = default;
};

namespace oledb {

// One record as the layer builds it. sqlState is PostgreSQL's five-character
// code when the server gave one ("" otherwise); it stays inside the layer.
struct ErrorRecord {
    HRESULT hr = 0;
    DWORD native = 0;
    std::wstring message;
    std::string sqlState;
};

// A new error object (reference count 1) over the records. Its own
// IErrorInfo description is the first record's message ("" without records).
IErrorInfo* CreateErrorObject(std::vector<ErrorRecord> records);

// Replaces the calling thread's error object by one over the records.
void PostErrorRecords(std::vector<ErrorRecord> records);

} // namespace oledb
