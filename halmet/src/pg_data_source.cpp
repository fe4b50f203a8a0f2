#include "pg_data_source.h"

#include <string_view>

#include <cwctype>

#include "pg_text.h"

namespace oledb {
namespace {

std::wstring_view PgDataSourceTrim(std::wstring_view text)
{
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t'))
        text.remove_suffix(1);
    return text;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (static_cast<wchar_t>(std::towlower(static_cast<wint_t>(text[i]))) != prefix[i])
            return false;
    return true;
}

} // namespace

std::optional<PgAddress> ParseDataSource(std::wstring const& text)
{
    for (wchar_t c : text)
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
    std::wstring_view rest = PgDataSourceTrim(text);
    PgAddress address;
    // A socket folder names itself; nothing in it is a port or an instance.
    if (!rest.empty() && rest.front() == L'/') {
        address.host = Utf8(rest);
        return address;
    }
    if (StartsWithNoCase(rest, L"tcp:"))
        rest = PgDataSourceTrim(rest.substr(4));
    std::size_t const comma = rest.find(L',');
    if (comma != std::wstring_view::npos) {
        std::wstring_view const port = PgDataSourceTrim(rest.substr(comma + 1));
        if (port.empty() || port.size() > 5 || port.find(L',') != std::wstring_view::npos)
            return std::nullopt;
        unsigned value = 0;
        for (wchar_t c : port) {
            if (c < L'0' || c > L'9')
                return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - L'0');
        }
        if (value < 1 || value > 65535)
            return std::nullopt;
        address.port = std::to_string(value);
        rest = PgDataSourceTrim(rest.substr(0, comma));
        if (rest.empty())
            return std::nullopt;
    }
    std::size_t const slash = rest.find(L'\\');
    if (slash != std::wstring_view::npos) {
        std::wstring_view const instance = PgDataSourceTrim(rest.substr(slash + 1));
        if (instance.empty() || instance.find(L'\\') != std::wstring_view::npos)
            return std::nullopt;
        address.instance = Utf8(instance);
        rest = PgDataSourceTrim(rest.substr(0, slash));
        if (rest.empty())
            return std::nullopt;
    }
    if (rest.find_first_of(L" \t/") != std::wstring_view::npos)
        return std::nullopt;
    bool const local = rest.empty() || rest == L"." || (rest.size() == 7 && StartsWithNoCase(rest, L"(local)"));
    if (!local)
        address.host = Utf8(rest);
    return address;
}

std::string DatabaseForCatalog(std::wstring const& catalog)
{
    return catalog.empty() ? std::string("postgres") : Utf8(catalog);
}

} // namespace oledb
