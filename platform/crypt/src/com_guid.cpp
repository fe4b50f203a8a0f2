#include "platform/com_guid.h"

#include "guid_format.h"
#include "platform/rpc_uuid.h"

HRESULT CoCreateGuid(GUID* guid)
{
    if (!guid)
        return E_INVALIDARG;
    RPC_STATUS const status = UuidCreate(guid);
    return status == RPC_S_OK ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

int StringFromGUID2(REFGUID guid, wchar_t* text, int capacity)
{
    constexpr int kLength = 38;
    if (!text || capacity < kLength + 1)
        return 0;
    text[0] = L'{';
    platform::detail::FormatGuid(guid, L"0123456789ABCDEF", text + 1);
    text[kLength - 1] = L'}';
    text[kLength] = L'\0';
    return kLength + 1;
}
