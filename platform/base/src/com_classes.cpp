#include <map>
#include <mutex>

#include "platform/com.h"

namespace {

struct Registration {
    CLSID clsid;
    IUnknown* object;
    DWORD context;
};

struct ClassTable {
    std::mutex lock;
    std::map<DWORD, Registration> entries;
    DWORD next = 1;
};

ClassTable& TheTable()
{
    static ClassTable* const table = new ClassTable; // revocations may come from static destructors
    return *table;
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

} // namespace

HRESULT CoRegisterClassObject(REFIID clsid, IUnknown* classObject, DWORD context, DWORD /*flags*/, DWORD* cookie)
{
    if (classObject == nullptr || cookie == nullptr)
        return E_INVALIDARG;
    *cookie = 0;
    ClassTable& table = TheTable();
    {
        std::lock_guard guard(table.lock);
        for (auto const& [key, entry] : table.entries) {
            if (entry.clsid == clsid)
                return CO_E_OBJISREG;
        }
        classObject->AddRef();
        *cookie = table.next++;
        table.entries.emplace(*cookie, Registration{clsid, classObject, context});
    }
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie)
{
    IUnknown* object = nullptr;
    ClassTable& table = TheTable();
    {
        std::lock_guard guard(table.lock);
        auto const found = table.entries.find(cookie);
        if (found == table.entries.end())
            return CO_E_OBJNOTREG;
        object = found->second.object;
        table.entries.erase(found);
    }
    // Released outside the lock: the object's teardown may use the table.
    object->Release();
    return S_OK;
}

HRESULT CoCreateInstance(REFIID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if ((context & CLSCTX_LOCAL_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    IUnknown* classObject = nullptr;
    {
        ClassTable& table = TheTable();
        std::lock_guard guard(table.lock);
        for (auto const& [key, entry] : table.entries) {
            if (entry.clsid == clsid && (entry.context & CLSCTX_LOCAL_SERVER) != 0) {
                classObject = entry.object;
                classObject->AddRef(); // held across the call, which a revocation may race
                break;
            }
        }
    }
    if (classObject == nullptr)
        return CO_E_SERVER_EXEC_FAILURE;
    IClassFactory* factory = nullptr;
    HRESULT hr = classObject->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    classObject->Release();
    if (FAILED(hr) || factory == nullptr)
        return FAILED(hr) ? hr : E_NOINTERFACE;
    hr = factory->CreateInstance(outer, iid, object);
    factory->Release();
    if (FAILED(hr))
        *object = nullptr;
    return hr;
}

HRESULT CLSIDFromString(wchar_t const* text, CLSID* clsid)
{
    if (text == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    // {8-4-4-4-12}: positions of the dashes and the braces in 38 characters.
    std::wstring_view const s(text);
    if (s.size() != 38 || s[0] != L'{' || s[37] != L'}' || s[9] != L'-' || s[14] != L'-' || s[19] != L'-' ||
        s[24] != L'-')
        return CO_E_CLASSSTRING;
    BYTE bytes[16];
    int n = 0;
    for (std::size_t i = 1; i < 37; ++i) {
        if (s[i] == L'-')
            continue;
        int const high = HexDigit(s[i]);
        int const low = i + 1 < 37 ? HexDigit(s[i + 1]) : -1;
        if (high < 0 || low < 0)
            return CO_E_CLASSSTRING;
        bytes[n++] = static_cast<BYTE>(high * 16 + low);
        ++i;
    }
    if (n != 16)
        return CO_E_CLASSSTRING;
    CLSID value{};
    value.Data1 = (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
    value.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
    value.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
    for (int k = 0; k < 8; ++k)
        value.Data4[k] = bytes[8 + k];
    *clsid = value;
    return S_OK;
}
