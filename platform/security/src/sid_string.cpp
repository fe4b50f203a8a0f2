#include "platform/sid_string.h"

#include <cstring>
#include <optional>
#include <string>

#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "sid_value.h"
#include "well_known_table.h"

using namespace platform::security;

namespace {

std::optional<SidValue> FromSddlName(std::wstring const& text)
{
    if (text.size() != 2)
        return std::nullopt;
    for (WellKnownAccount const& account : WellKnownAccounts())
        if (account.sddl && text == account.sddl)
            return account.Sid();
    return std::nullopt;
}

} // namespace

BOOL ConvertSidToStringSidW(PSID sid, wchar_t** text)
{
    if (!text) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::optional<SidValue> const value = ReadSid(sid);
    if (!value) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    std::wstring const form = SidText(*value);
    auto* const out = static_cast<wchar_t*>(LocalAlloc(LMEM_FIXED, (form.size() + 1) * sizeof(wchar_t)));
    if (!out)
        return FALSE;
    std::memcpy(out, form.c_str(), (form.size() + 1) * sizeof(wchar_t));
    *text = out;
    return TRUE;
}

BOOL ConvertStringSidToSidW(wchar_t const* text, PSID* sid)
{
    if (!text || !sid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::wstring const form(text);
    std::optional<SidValue> value = FromSddlName(form);
    if (!value)
        value = ParseSidText(form);
    if (!value) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    void* const out = LocalAlloc(LMEM_FIXED, 8 + 4 * value->subs.size());
    if (!out)
        return FALSE;
    WriteSid(*value, out);
    *sid = out;
    return TRUE;
}

namespace platform {

std::wstring SidToString(PSID sid)
{
    std::optional<SidValue> const value = ReadSid(sid);
    return value ? SidText(*value) : std::wstring();
}

std::vector<BYTE> SidFromString(std::wstring const& text)
{
    std::optional<SidValue> const value = ParseSidText(text);
    return value ? SidBytes(*value) : std::vector<BYTE>();
}

} // namespace platform
