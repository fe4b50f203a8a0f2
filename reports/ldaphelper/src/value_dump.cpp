#include <cwctype>
#include <set>

#include "ldaphelper/value_dump.h"

namespace LdapHelper {

namespace {

std::wstring dump_lower(wchar_t const* name)
{
    std::wstring lower = name;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower;
}

} // namespace

std::wstring hex_dump(unsigned char const* bytes, std::size_t size)
{
    static wchar_t const digits[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve((size / 16 + 1) * 71);
    for (std::size_t line = 0; line < size; line += 16) {
        out += L' ';
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8)
                out += L' ';
            out += L' ';
            if (line + i < size) {
                out += digits[bytes[line + i] >> 4];
                out += digits[bytes[line + i] & 0xF];
            } else {
                out += L"  ";
            }
        }
        out += L" | ";
        for (std::size_t i = 0; i < 16 && line + i < size; ++i) {
            unsigned char const c = bytes[line + i];
            out += c >= 0x20 && c <= 0x7E ? static_cast<wchar_t>(c) : L'.';
        }
        out += L"\r\n";
    }
    return out;
}

bool is_never_dumped(wchar_t const* name)
{
    if (!name)
        return false;
    // The names the directory's secrets go by; the three listed ones by name,
    // and any other that says what it holds.
    static std::set<std::wstring> const named{L"userpassword", L"dunmarrowvtprivatekey",
                                              L"dunmarrowvtsignprivatekey"};
    std::wstring const lower = dump_lower(name);
    if (named.count(lower))
        return true;
    for (wchar_t const* part : {L"password", L"pwd", L"privatekey"})
        if (lower.find(part) != std::wstring::npos)
            return true;
    return false;
}

} // namespace LdapHelper
