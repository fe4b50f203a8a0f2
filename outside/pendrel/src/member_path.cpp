#include "pendrel/member_path.h"

#include <cwctype>

#include "platform/codepage.h"

namespace Pendrel {

namespace {

constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxComponent = 255;

bool IsDeviceName(std::wstring const& component)
{
    // Windows takes "NUL.txt" for the device too: only the part before the
    // first dot counts, in any case.
    std::wstring stem = component.substr(0, component.find(L'.'));
    while (!stem.empty() && stem.back() == L' ')
        stem.pop_back();
    for (wchar_t& c : stem)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    for (wchar_t const* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"})
        if (stem == device)
            return true;
    if (stem.size() == 4 && (stem.rfind(L"COM", 0) == 0 || stem.rfind(L"LPT", 0) == 0) && stem[3] >= L'1' &&
        stem[3] <= L'9')
        return true;
    return false;
}

bool PlainComponent(std::wstring const& component)
{
    if (component.empty() || component.size() > kMaxComponent || component == L"." || component == L"..")
        return false;
    for (wchar_t const c : component) {
        if (c < 0x20 || c == 0x7F)
            return false;
        switch (c) {
        case L'\\':
        case L'/':
        case L':':
        case L'<':
        case L'>':
        case L'"':
        case L'|':
        case L'?':
        case L'*':
            return false;
        default:
            break;
        }
    }
    if (component.back() == L'.' || component.back() == L' ')
        return false;
    return !IsDeviceName(component);
}

} // namespace

std::optional<MemberPath> CheckMemberPath(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameBytes || name.front() == '/')
        return std::nullopt;
    while (name.size() >= 2 && name.substr(0, 2) == "./")
        name.remove_prefix(2);
    MemberPath result;
    if (!name.empty() && name.back() == '/') {
        result.folder = true;
        name.remove_suffix(1);
    }
    if (name.empty())
        return std::nullopt;
    int const length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()),
                                           nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), wide.data(),
                            length) != length)
        return std::nullopt;
    std::size_t start = 0;
    while (true) {
        std::size_t const slash = wide.find(L'/', start);
        std::wstring const component = wide.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
        if (!PlainComponent(component))
            return std::nullopt;
        if (!result.relative.empty())
            result.relative += L'\\';
        result.relative += component;
        if (slash == std::wstring::npos)
            break;
        start = slash + 1;
    }
    return result;
}

} // namespace Pendrel
