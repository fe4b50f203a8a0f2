#include "principal.h"

#include "accounts.h"

namespace platform::security {

namespace {

// The text between separators, refused when empty.
bool TakePrincipalPart(std::wstring const& text, std::size_t begin, std::size_t end, std::vector<std::wstring>& parts)
{
    if (end <= begin)
        return false;
    parts.push_back(text.substr(begin, end - begin));
    return true;
}

} // namespace

std::optional<PrincipalName> ParsePrincipal(std::string const& text)
{
    if (text.empty() || text.size() > kMaxPrincipalBytes)
        return std::nullopt;
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // A backslash is the escape of '@' and '/' in a principal's text;
        // no account of ours has either in its name, so no escape is taken.
        if (byte < 0x20 || byte == 0x7F || c == '\\')
            return std::nullopt;
    }
    std::wstring const wide = WideFromUtf8(text);
    // Only what reads back to the same bytes is UTF-8 as it should be.
    if (Utf8FromWide(wide) != text)
        return std::nullopt;
    std::size_t const at = wide.find(L'@');
    if (at == std::wstring::npos || wide.find(L'@', at + 1) != std::wstring::npos)
        return std::nullopt;
    PrincipalName name;
    name.realm = wide.substr(at + 1);
    if (name.realm.empty() || name.realm.find(L'/') != std::wstring::npos)
        return std::nullopt;
    std::size_t const slash = wide.find(L'/');
    if (slash == std::wstring::npos || slash > at) {
        if (!TakePrincipalPart(wide, 0, at, name.components))
            return std::nullopt;
    } else {
        if (wide.find(L'/', slash + 1) < at || !TakePrincipalPart(wide, 0, slash, name.components) ||
            !TakePrincipalPart(wide, slash + 1, at, name.components))
            return std::nullopt;
    }
    return name;
}

} // namespace platform::security
