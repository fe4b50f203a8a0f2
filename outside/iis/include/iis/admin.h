#pragma once
// The IIS administration objects as an in-process server: the writable admin
// manager over the machine's applicationHost.config, and the ADSI view of a
// virtual directory's SSL flags.
//
// The configuration file is %windir%\System32\inetsrv\config\applicationHost.config
// below the machine root (C:\Windows\...), read with libxml2 without network
// access or DTD loading. A manager reads it at its first GetAdminSection and
// keeps that copy: deletions are made in memory and reach the file only with
// CommitChanges, which writes a new file beside it and renames it over, so a
// reader sees the old file or the new one whole.
//
// Collections: "sites" holds "site" elements, a site's "bindings" child holds
// "binding" elements, a site holds "application" elements and an application
// "virtualDirectory" ones. Items are asked for by a VT_UI4 (or VT_I4) index;
// child elements by name (VT_BSTR) or index. A property that the element does
// not carry reads as the empty text.

#include <string>

#include "platform/bstr.h"
#include "platform/com.h"
#include "platform/types.h"
#include "platform/variant.h"

using REFCLSID = CLSID const&;

inline constexpr CLSID CLSID_AppHostWritableAdminManager{
    0x2B72133B, 0x3F5B, 0x4602, {0x89, 0x52, 0x80, 0x35, 0x46, 0xCE, 0x33, 0x44}};
inline constexpr IID IID_IAppHostWritableAdminManager{
    0xFA7660F6, 0x7B3F, 0x4237, {0xA8, 0xBF, 0xED, 0x0A, 0xD0, 0xDC, 0xBB, 0xD9}};
inline constexpr IID IID_IADs{0xFD8256D0, 0xFD15, 0x11CE, {0xAB, 0xC4, 0x02, 0x60, 0x8C, 0x9E, 0x75, 0x53}};

// The codes the objects give beyond the common ones.
inline constexpr HRESULT HRESULT_PATH_NOT_FOUND = MakeHResult(0x80070003u);     // no such object
inline constexpr HRESULT HRESULT_FILE_NOT_FOUND = MakeHResult(0x80070002u);     // no configuration file
inline constexpr HRESULT HRESULT_INVALID_DATA = MakeHResult(0x8007000Du);       // the file is not XML
inline constexpr HRESULT HRESULT_INDEX_NOT_FOUND = MakeHResult(0x80070585u);    // ERROR_INVALID_INDEX
inline constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = MakeHResult(0x8000500Du);

struct IAppHostElement;

struct IAppHostProperty : IUnknown {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Value(VARIANT* value) = 0;
    virtual HRESULT put_Value(VARIANT value) = 0;
    virtual HRESULT Clear() = 0;
    virtual HRESULT get_StringValue(BSTR* value) = 0;

protected:
    ~IAppHostProperty() = default;
};

struct IAppHostElementCollection : IUnknown {
    virtual HRESULT get_Count(DWORD* count) = 0;
    virtual HRESULT get_Item(VARIANT index, IAppHostElement** element) = 0;
    virtual HRESULT AddElement(IAppHostElement* element, int position) = 0;
    virtual HRESULT DeleteElement(VARIANT index) = 0;
    virtual HRESULT Clear() = 0;
    virtual HRESULT CreateNewElement(BSTR name, IAppHostElement** element) = 0;

protected:
    ~IAppHostElementCollection() = default;
};

struct IAppHostChildElementCollection : IUnknown {
    virtual HRESULT get_Count(DWORD* count) = 0;
    virtual HRESULT get_Item(VARIANT index, IAppHostElement** element) = 0;

protected:
    ~IAppHostChildElementCollection() = default;
};

struct IAppHostElement : IUnknown {
    virtual HRESULT get_Name(BSTR* name) = 0;
    virtual HRESULT get_Collection(IAppHostElementCollection** collection) = 0;
    virtual HRESULT get_ChildElements(IAppHostChildElementCollection** children) = 0;
    virtual HRESULT GetElementByName(BSTR name, IAppHostElement** element) = 0;
    virtual HRESULT GetPropertyByName(BSTR name, IAppHostProperty** property) = 0;
    virtual HRESULT Clear() = 0;

protected:
    ~IAppHostElement() = default;
};

struct IAppHostAdminManager : IUnknown {
    virtual HRESULT GetAdminSection(BSTR sectionName, BSTR path, IAppHostElement** section) = 0;

protected:
    ~IAppHostAdminManager() = default;
};

struct IAppHostWritableAdminManager : IAppHostAdminManager {
    virtual HRESULT CommitChanges() = 0;

protected:
    ~IAppHostWritableAdminManager() = default;
};

struct IADs : IUnknown {
    virtual HRESULT Get(BSTR name, VARIANT* value) = 0;

protected:
    ~IADs() = default;
};

// Creates the admin manager in process (CLSCTX_INPROC_SERVER); any other
// class or context goes on to CoCreateInstance.
HRESULT IisCoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// "IIS://localhost/W3SVC/<site id>/Root[/<vdir>]": the virtual directory of
// that site; its "AccessSSLFlags" are the sslFlags of the location
// "<site name>/<vdir>" as the metabase numbers them (Ssl 0x8,
// SslNegotiateCert 0x20, SslRequireCert 0x40, SslMapCert 0x80, Ssl128 0x100).
// A path that names nothing gives HRESULT_PATH_NOT_FOUND. This provider sets
// no extended error, so ADsGetLastError gives 0 after its failures.
HRESULT ADsGetObject(wchar_t const* path, REFIID iid, void** object);
HRESULT ADsGetLastError(DWORD* error, wchar_t* errorText, DWORD errorLength, wchar_t* providerName,
                        DWORD providerLength);
HRESULT ADsSetLastError(DWORD error, wchar_t const* errorText, wchar_t const* providerName);

namespace iis {

// The host path of the configuration file.
std::string ConfigurationPath();

} // namespace iis
