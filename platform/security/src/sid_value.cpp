#include "sid_value.h"

#include <cstring>

namespace platform::security {

SidValue MakeSidValue(std::uint64_t authority, std::initializer_list<DWORD> subs)
{
    return SidValue{authority, std::vector<DWORD>(subs)};
}

std::optional<SidValue> ReadSid(void const* sid)
{
    if (!sid)
        return std::nullopt;
    BYTE head[8];
    std::memcpy(head, sid, sizeof head);
    if (head[0] != SID_REVISION || head[1] > SID_MAX_SUB_AUTHORITIES)
        return std::nullopt;
    SidValue value;
    for (int i = 2; i < 8; ++i)
        value.authority = (value.authority << 8) | head[i];
    value.subs.resize(head[1]);
    if (head[1])
        std::memcpy(value.subs.data(), static_cast<BYTE const*>(sid) + 8, 4u * head[1]);
    return value;
}

void WriteSid(SidValue const& value, void* buffer)
{
    BYTE* const out = static_cast<BYTE*>(buffer);
    out[0] = SID_REVISION;
    out[1] = static_cast<BYTE>(value.subs.size());
    for (int i = 0; i < 6; ++i)
        out[2 + i] = static_cast<BYTE>(value.authority >> (8 * (5 - i)));
    // Sub-authorities are little-endian, which is this machine's own order.
    if (!value.subs.empty())
        std::memcpy(out + 8, value.subs.data(), 4 * value.subs.size());
}

std::vector<BYTE> SidBytes(SidValue const& value)
{
    std::vector<BYTE> bytes(8 + 4 * value.subs.size());
    WriteSid(value, bytes.data());
    return bytes;
}

std::wstring SidText(SidValue const& value)
{
    std::wstring text = L"S-1-";
    if (value.authority >> 32) {
        wchar_t hex[16];
        static wchar_t const digits[] = L"0123456789ABCDEF";
        for (int i = 0; i < 12; ++i)
            hex[i] = digits[(value.authority >> (4 * (11 - i))) & 0xF];
        text += L"0x";
        text.append(hex, 12);
    } else {
        text += std::to_wstring(value.authority);
    }
    for (DWORD sub : value.subs) {
        text += L'-';
        text += std::to_wstring(sub);
    }
    return text;
}

namespace {

// A run of decimal digits no larger than the limit; the position moves past it.
bool ReadDecimal(std::wstring const& text, std::size_t& pos, std::uint64_t limit, std::uint64_t& out)
{
    std::size_t const start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && text[pos] >= L'0' && text[pos] <= L'9') {
        value = value * 10 + static_cast<std::uint64_t>(text[pos] - L'0');
        if (value > limit)
            return false;
        ++pos;
    }
    out = value;
    return pos > start;
}

bool ReadHex(std::wstring const& text, std::size_t& pos, std::uint64_t limit, std::uint64_t& out)
{
    std::size_t const start = pos;
    std::uint64_t value = 0;
    while (pos < text.size()) {
        wchar_t const c = text[pos];
        int digit;
        if (c >= L'0' && c <= L'9')
            digit = c - L'0';
        else if (c >= L'a' && c <= L'f')
            digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F')
            digit = c - L'A' + 10;
        else
            break;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > limit)
            return false;
        ++pos;
    }
    out = value;
    return pos > start;
}

} // namespace

std::optional<SidValue> ParseSidText(std::wstring const& text)
{
    constexpr std::uint64_t kAuthorityLimit = (std::uint64_t{1} << 48) - 1;
    if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-')
        return std::nullopt;
    std::size_t pos = 2;
    std::uint64_t revision = 0;
    if (!ReadDecimal(text, pos, 255, revision) || revision != SID_REVISION)
        return std::nullopt;
    if (pos >= text.size() || text[pos] != L'-')
        return std::nullopt;
    ++pos;
    SidValue value;
    if (pos + 1 < text.size() && text[pos] == L'0' && (text[pos + 1] == L'x' || text[pos + 1] == L'X')) {
        pos += 2;
        if (!ReadHex(text, pos, kAuthorityLimit, value.authority))
            return std::nullopt;
    } else if (!ReadDecimal(text, pos, kAuthorityLimit, value.authority)) {
        return std::nullopt;
    }
    while (pos < text.size()) {
        if (text[pos] != L'-' || value.subs.size() == SID_MAX_SUB_AUTHORITIES)
            return std::nullopt;
        ++pos;
        std::uint64_t sub = 0;
        if (!ReadDecimal(text, pos, 0xFFFFFFFFu, sub))
            return std::nullopt;
        value.subs.push_back(static_cast<DWORD>(sub));
    }
    return value;
}

bool InDomain(SidValue const& sid, SidValue const& domain)
{
    if (sid.authority != domain.authority || sid.subs.size() != domain.subs.size() + 1)
        return false;
    for (std::size_t i = 0; i < domain.subs.size(); ++i)
        if (sid.subs[i] != domain.subs[i])
            return false;
    return true;
}

} // namespace platform::security
