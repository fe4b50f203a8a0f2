// The product site's endpoint in the IIS configuration, the other sites'
// conflicting https bindings, and the SSL check of the product's virtual
// directory.

#include <cwchar>
#include <vector>

#include "com_ref.h"
#include "iis/admin.h"
#include "ko/strings.h"
#include "library.h"
#include "platform/utf16.h"
#include "vossik/vossik.h"

namespace vossik {

namespace {

constexpr DWORD kNotFound = 1;

DWORD Status(HRESULT hr)
{
    return static_cast<DWORD>(hr);
}

_bstr_t Bstr(wchar_t const* text)
{
    return _bstr_t(text);
}

std::wstring Text(BSTR value)
{
    return value ? platform::FromUtf16(value, SysStringLen(value)) : std::wstring();
}

// A string property of an element: the property is fetched, then its value.
HRESULT ReadProperty(IAppHostElement* element, wchar_t const* name, std::wstring* value, bool* fetchFailed)
{
    Ref<IAppHostProperty> property;
    HRESULT hr = element->GetPropertyByName(Bstr(name).GetBSTR(), &property);
    if (FAILED(hr)) {
        *fetchFailed = true;
        return hr;
    }
    *fetchFailed = false;
    BSTR text = nullptr;
    hr = property->get_StringValue(&text);
    if (SUCCEEDED(hr))
        *value = Text(text);
    SysFreeString(text);
    return hr;
}

HRESULT SitesCollection(IAppHostWritableAdminManager* manager, IAppHostElementCollection** sites, int* failedStep)
{
    Ref<IAppHostElement> section;
    HRESULT hr = manager->GetAdminSection(Bstr(L"system.applicationHost/sites").GetBSTR(),
                                          Bstr(L"MACHINE/WEBROOT/APPHOST").GetBSTR(), &section);
    if (FAILED(hr)) {
        *failedStep = 0;
        return hr;
    }
    hr = section->get_Collection(sites);
    *failedStep = 1;
    return hr;
}

HRESULT BindingsCollection(IAppHostElement* site, IAppHostElementCollection** bindings, int* failedStep)
{
    Ref<IAppHostChildElementCollection> children;
    HRESULT hr = site->get_ChildElements(&children);
    if (FAILED(hr)) {
        *failedStep = 0;
        return hr;
    }
    Ref<IAppHostElement> element;
    VARIANT name;
    VariantInit(&name);
    name.vt = VT_BSTR;
    name.bstrVal = SysAllocString(u"bindings");
    hr = children->get_Item(name, &element);
    VariantClear(&name);
    if (FAILED(hr)) {
        *failedStep = 1;
        return hr;
    }
    *failedStep = 2;
    return element->get_Collection(bindings);
}

VARIANT IndexVariant(DWORD i)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UI4;
    v.ulVal = i;
    return v;
}

HRESULT FindElementVtss(IAppHostElementCollection* collection, std::wstring const& wanted, IAppHostElement** site)
{
    Trace().Trace(kInfo, L"FindElementVtss IN");
    DWORD count = 0;
    HRESULT hr = collection->get_Count(&count);
    if (FAILED(hr)) {
        Trace().Trace(kWarning, L"FindElementVtss pCollection->get_Count = 0x%X", Status(hr));
        return hr;
    }
    if (count == 0) {
        Trace().Trace(kWarning, L"FindElementVtss No any sites in IIS");
        return kNotFound;
    }
    for (DWORD i = 0; i < count; ++i) {
        Ref<IAppHostElement> item;
        hr = collection->get_Item(IndexVariant(i), &item);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, L"FindElementVtss pCollection->get_Item = 0x%X", Status(hr));
            return hr;
        }
        std::wstring name;
        bool fetchFailed = false;
        hr = ReadProperty(item.get(), L"name", &name, &fetchFailed);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, fetchFailed ? L"FindElementVtss site->GetPropertyByName = 0x%X"
                                                : L"FindElementVtss prop->get_StringValue = 0x%X",
                          Status(hr));
            return hr;
        }
        if (name == wanted) {
            *site = item.get();
            (*site)->AddRef();
            Trace().Trace(kInfo, L"FindElementVtss OUT");
            return S_OK;
        }
    }
    Trace().Trace(kWarning, L"FindElementVtss No site appropriately named");
    return kNotFound;
}

} // namespace

std::optional<BindingFields> ParseBindingInformation(std::wstring const& text)
{
    std::vector<std::wstring> fields;
    divide_string(text, fields, L":");
    std::size_t const n = fields.size();
    if (n < 2)
        return std::nullopt;
    bool const open = !text.empty() && text.back() == L':';
    if (open)
        return BindingFields{fields[n - 2], fields[n - 1]};
    // Two fields and a host header leave no address field: a bad binding.
    if (n < 3)
        return std::nullopt;
    return BindingFields{fields[n - 3], fields[n - 2]};
}

USHORT PortOf(std::wstring const& portField)
{
    unsigned long value = 0;
    for (wchar_t c : portField) {
        if (c < L'0' || c > L'9')
            break;
        value = value * 10 + static_cast<unsigned long>(c - L'0');
        value &= 0xFFFFFFFFul;
    }
    return static_cast<USHORT>(value);
}

DWORD GetVtssAddress(std::wstring* address, USHORT* port)
{
    Trace().Trace(kInfo, L"GetVtssAddress IN");
    ko::CoInitialize com;
    Ref<IAppHostWritableAdminManager> manager;
    HRESULT hr = IisCoCreateInstance(CLSID_AppHostWritableAdminManager, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IAppHostWritableAdminManager, reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) {
        Trace().Trace(kWarning, L"GetVtssAddress CreateInstance = 0x%X", Status(hr));
        return Status(hr);
    }
    Ref<IAppHostElementCollection> sites;
    int step = 0;
    hr = SitesCollection(manager.get(), &sites, &step);
    if (FAILED(hr)) {
        Trace().Trace(kWarning, step == 0 ? L"GetVtssAddress pMgr->GetAdminSection = 0x%X"
                                          : L"GetVtssAddress pElem->get_Collection = 0x%X",
                      Status(hr));
        return Status(hr);
    }
    Ref<IAppHostElement> site;
    hr = FindElementVtss(sites.get(), kProductSiteName, &site);
    if (hr != S_OK) {
        Trace().Trace(kWarning, L"GetVtssAddress FindElementVtss = 0x%X", Status(hr));
        return Status(hr);
    }
    Ref<IAppHostElementCollection> bindings;
    hr = BindingsCollection(site.get(), &bindings, &step);
    if (FAILED(hr)) {
        static wchar_t const* const texts[] = {L"GetVtssAddress pSite->get_ChildElements = 0x%X",
                                               L"GetVtssAddress pChildElements->get_Item = 0x%X",
                                               L"GetVtssAddress pBindings->get_Collection = 0x%X"};
        Trace().Trace(kWarning, texts[step], Status(hr));
        return Status(hr);
    }
    DWORD count = 0;
    hr = bindings->get_Count(&count);
    if (FAILED(hr)) {
        Trace().Trace(kWarning, L"GetVtssAddress pBindingsCollection->get_Count = 0x%X", Status(hr));
        return Status(hr);
    }
    int https = 0;
    std::optional<BindingFields> endpoint;
    for (DWORD i = 0; i < count; ++i) {
        Ref<IAppHostElement> binding;
        hr = bindings->get_Item(IndexVariant(i), &binding);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, L"GetVtssAddress pBindingsCollection->get_Item = 0x%X", Status(hr));
            return Status(hr);
        }
        std::wstring protocol, information;
        bool fetchFailed = false;
        hr = ReadProperty(binding.get(), L"protocol", &protocol, &fetchFailed);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, fetchFailed ? L"GetVtssAddress pBinding->GetPropertyByName = 0x%X"
                                                : L"GetVtssAddress pProtocol->get_StringValue = 0x%X",
                          Status(hr));
            return Status(hr);
        }
        hr = ReadProperty(binding.get(), L"bindingInformation", &information, &fetchFailed);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, fetchFailed ? L"GetVtssAddress pBinding->GetPropertyByName = 0x%X"
                                                : L"GetVtssAddress pBindingInformation->get_StringValue = 0x%X",
                          Status(hr));
            return Status(hr);
        }
        if (protocol != L"https")
            continue;
        Trace().Trace(kInfo, L"GetVtssAddress binding information is: \"%s\"", information.c_str());
        if (++https == 1) {
            endpoint = ParseBindingInformation(information);
            if (!endpoint)
                Trace().Trace(kWarning, L"GetVtssAddress bad binding");
        }
    }
    if (https == 0 || !endpoint) {
        Trace().Trace(kWarning, L"GetVtssAddress https port not found");
        return kNotFound;
    }
    *port = PortOf(endpoint->port);
    *address = endpoint->address;
    Trace().Trace(kInfo, L"GetVtssAddress OK. Port is \"%d\"", static_cast<int>(*port));
    if (https > 1)
        Trace().Trace(kWarning, L"GetVtssAddress Warning: several https ports in Server Site");
    Trace().Trace(kInfo, L"GetVtssAddress OUT");
    return 0;
}

DWORD DeleteBindingsFromAnotherSites()
{
    Trace().Trace(kInfo, L"DeleteBindingsFromAnotherSites IN");
    std::wstring productAddress;
    USHORT productPort = 0;
    DWORD status = GetVtssAddress(&productAddress, &productPort);
    if (status != 0) {
        Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites GetVtssAddress = 0x%X", status);
        return status;
    }
    std::wstring const portText = std::to_wstring(productPort);
    ko::CoInitialize com;
    Ref<IAppHostWritableAdminManager> manager;
    HRESULT hr = IisCoCreateInstance(CLSID_AppHostWritableAdminManager, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IAppHostWritableAdminManager, reinterpret_cast<void**>(&manager));
    if (FAILED(hr)) {
        Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites  pMgr.CreateInstance = 0x%X", Status(hr));
        return Status(hr);
    }
    Ref<IAppHostElementCollection> sites;
    int step = 0;
    hr = SitesCollection(manager.get(), &sites, &step);
    if (FAILED(hr)) {
        Trace().Trace(kWarning, step == 0 ? L"DeleteBindingsFromAnotherSites pMgr->GetAdminSection = 0x%X"
                                          : L"DeleteBindingsFromAnotherSites pElem->get_Collection = 0x%X",
                      Status(hr));
        return Status(hr);
    }
    DWORD siteCount = 0;
    hr = sites->get_Count(&siteCount);
    if (FAILED(hr)) {
        Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites pSitesCollection->get_Count = 0x%X", Status(hr));
        return Status(hr);
    }
    for (DWORD s = 0; s < siteCount; ++s) {
        Ref<IAppHostElement> site;
        hr = sites->get_Item(IndexVariant(s), &site);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites pSitesCollection->get_Item = 0x%X", Status(hr));
            return Status(hr);
        }
        std::wstring name;
        bool fetchFailed = false;
        hr = ReadProperty(site.get(), L"name", &name, &fetchFailed);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, fetchFailed ? L"DeleteBindingsFromAnotherSites site->GetPropertyByName = 0x%X"
                                                : L"DeleteBindingsFromAnotherSites prop->get_StringValue = 0x%X",
                          Status(hr));
            return Status(hr);
        }
        if (name == kProductSiteName)
            continue;
        Ref<IAppHostElementCollection> bindings;
        hr = BindingsCollection(site.get(), &bindings, &step);
        if (FAILED(hr)) {
            static wchar_t const* const texts[] = {
                L"DeleteBindingsFromAnotherSites pSite->get_ChildElements = 0x%X",
                L"DeleteBindingsFromAnotherSites pChildElements->get_Item = 0x%X",
                L"DeleteBindingsFromAnotherSites pBindings->get_Collection = 0x%X"};
            Trace().Trace(kWarning, texts[step], Status(hr));
            return Status(hr);
        }
        DWORD count = 0;
        hr = bindings->get_Count(&count);
        if (FAILED(hr)) {
            Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites pBindingsCollection->get_Count = 0x%X",
                          Status(hr));
            return Status(hr);
        }
        for (DWORD i = 0; i < count; ++i) {
            Ref<IAppHostElement> binding;
            hr = bindings->get_Item(IndexVariant(i), &binding);
            if (FAILED(hr)) {
                Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites pBindingsCollection->get_Item = 0x%X",
                              Status(hr));
                return Status(hr);
            }
            std::wstring protocol, information;
            hr = ReadProperty(binding.get(), L"protocol", &protocol, &fetchFailed);
            if (FAILED(hr)) {
                Trace().Trace(kWarning, fetchFailed ? L"DeleteBindingsFromAnotherSites pBinding->GetPropertyByName = 0x%X"
                                                    : L"DeleteBindingsFromAnotherSites pProtocol->get_StringValue = 0x%X",
                              Status(hr));
                return Status(hr);
            }
            hr = ReadProperty(binding.get(), L"bindingInformation", &information, &fetchFailed);
            if (FAILED(hr)) {
                Trace().Trace(kWarning,
                              fetchFailed ? L"DeleteBindingsFromAnotherSites pBinding->GetPropertyByName = 0x%X"
                                          : L"DeleteBindingsFromAnotherSites pBindingInformation->get_StringValue = 0x%X",
                              Status(hr));
                return Status(hr);
            }
            if (protocol != L"https")
                continue;
            auto const fields = ParseBindingInformation(information);
            if (!fields) {
                Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites bad binding");
                continue;
            }
            // Only a binding that would take the product's endpoint conflicts:
            // the same port, and the same address or "*" on either side.
            bool const sameAddress =
                fields->address == productAddress || fields->address == L"*" || productAddress == L"*";
            if (fields->port != portText || !sameAddress)
                continue;
            hr = bindings->DeleteElement(IndexVariant(i));
            if (FAILED(hr)) {
                Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites pBindingsCollection->DeleteElement = 0x%X",
                              Status(hr));
                return Status(hr);
            }
            break;
        }
    }
    hr = manager->CommitChanges();
    if (FAILED(hr)) {
        Trace().Trace(kWarning, L"DeleteBindingsFromAnotherSites pMgr->CommitChanges = 0x%X", Status(hr));
        return Status(hr);
    }
    Trace().Trace(kInfo, L"DeleteBindingsFromAnotherSites OUT");
    return Status(hr);
}

} // namespace vossik

DWORD SSLCheck(DWORD* flags)
{
    *flags = 0;
    vossik::Ref<IADs> directory;
    HRESULT hr = ADsGetObject(L"IIS://localhost/W3SVC/1/Root/vt5zem", IID_IADs, reinterpret_cast<void**>(&directory));
    if (SUCCEEDED(hr)) {
        VARIANT value;
        VariantInit(&value);
        hr = directory->Get(_bstr_t(L"AccessSSLFlags").GetBSTR(), &value);
        if (SUCCEEDED(hr)) {
            *flags = static_cast<DWORD>(value.lVal);
            VariantClear(&value);
            return 0;
        }
    }
    DWORD error = 0;
    wchar_t text[260];
    wchar_t provider[260];
    ADsGetLastError(&error, text, 260, provider, 260);
    // ADSI keeps an extended error only for its providers' own failures; with
    // none, the failed call's code is the answer, never success.
    return error != 0 ? error : static_cast<DWORD>(hr);
}
