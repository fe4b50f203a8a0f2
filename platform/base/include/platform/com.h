#pragma once
// The COM surface the system uses: GUIDs, IUnknown, error information,
// _com_error and the per-thread COM initialisation.

#include <cstdint>
#include <string>

#include "platform/bstr.h"
#include "platform/types.h"

// Kept in Windows' byte order: the first three fields little-endian in memory.
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = IID const&;
using REFGUID = GUID const&;

inline bool operator==(GUID const& a, GUID const& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::char_traits<char>::compare(reinterpret_cast<char const*>(a.Data4),
                                           reinterpret_cast<char const*>(b.Data4), 8) == 0;
}
inline bool operator!=(GUID const& a, GUID const& b) { return !(a == b); }

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IErrorInfo{0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

protected:
    ~IErrorInfo() = default;
};

// The calling thread's error information object: SetErrorInfo keeps a
// reference, GetErrorInfo hands it over and clears it (S_FALSE when none).
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);

namespace platform {
// A simple error information object holding a description and a source.
IErrorInfo* CreateErrorInfoObject(std::wstring const& description, std::wstring const& source);
} // namespace platform

class _com_error {
public:
    explicit _com_error(HRESULT hr, IErrorInfo* info = nullptr, bool addRef = false) noexcept;
    _com_error(_com_error const& other) noexcept;
    _com_error& operator=(_com_error const& other) noexcept;
    virtual ~_com_error();

    HRESULT Error() const noexcept { return m_hr; }
    IErrorInfo* ErrorInfo() const noexcept; // a new reference, or null
    _bstr_t Description() const;
    _bstr_t Source() const;
    // The system's text for the code; without one, "IDispatch error #n" for
    // 0x80040200 + n up to 0x8004FFFF, else "Unknown error 0x%X".
    std::wstring ErrorMessage() const;

private:
    HRESULT m_hr;
    IErrorInfo* m_info;
};

// Raises a COM failure: through the installed handler, by default by throwing _com_error.
using ComErrorHandler = void (*)(HRESULT hr, IErrorInfo* info);
[[noreturn]] void _com_raise_error(HRESULT hr, IErrorInfo* info = nullptr);
[[noreturn]] void _com_issue_error(HRESULT hr);
[[noreturn]] void _com_issue_errorex(HRESULT hr, IUnknown* object, REFIID iid);
void _set_com_error_handler(ComErrorHandler handler);

// Apartment models.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Per thread: the first call gives S_OK, later calls of the same model S_FALSE,
// of the other model RPC_E_CHANGED_MODE; each success needs one CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD model);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// Class contexts and the codes of object creation.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
inline constexpr HRESULT CO_E_OBJNOTREG = MakeHResult(0x800401FAu);
inline constexpr HRESULT CO_E_OBJISREG = MakeHResult(0x800401FBu);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005u);

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// The process's class table. A local server registers its class objects
// here; since every process here is its own server, a creation with
// CLSCTX_LOCAL_SERVER is answered from this table, and a class that is not
// in it gives CO_E_SERVER_EXEC_FAILURE (no other process is started). A
// context without CLSCTX_LOCAL_SERVER gives REGDB_E_CLASSNOTREG. The table
// keeps a reference to each object until it is revoked; a class registered
// twice gives CO_E_OBJISREG.
HRESULT CoRegisterClassObject(REFIID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
HRESULT CoCreateInstance(REFIID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in either case; else CO_E_CLASSSTRING.
HRESULT CLSIDFromString(wchar_t const* text, CLSID* clsid);
