// Feeds arbitrary bytes to the principal reader as an acceptor would hand
// them over. Whatever it takes must be plain: parts without separators,
// escapes or control characters, which written back give the input again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "accounts.h"
#include "principal.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    std::optional<platform::security::PrincipalName> const name = platform::security::ParsePrincipal(text);
    if (!name)
        return 0;
    if (name->components.empty() || name->components.size() > 2 || name->realm.empty())
        std::abort();
    std::wstring joined;
    for (std::wstring const& part : name->components) {
        if (part.empty() || part.find_first_of(L"@/\\") != std::wstring::npos)
            std::abort();
        joined += (joined.empty() ? L"" : L"/") + part;
    }
    if (name->realm.find_first_of(L"@/\\") != std::wstring::npos)
        std::abort();
    joined += L"@" + name->realm;
    for (wchar_t const c : joined)
        if (c < 0x20 || c == 0x7F)
            std::abort();
    if (platform::security::Utf8FromWide(joined) != text)
        std::abort();
    return 0;
}
