#include "toolkit/plain_names.h"

#include "platform/safe_child_path.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace VelixServer {

namespace {

[[noreturn]] void RefuseName(wchar_t const* argument, char const* function)
{
    qe::Guard::ThrowArgumentException(argument, L"The name is not one plain file name.", QE_THROW_PLACE(function));
}

} // namespace

std::wstring PlainChildPath(std::wstring const& folder, std::wstring const& name, wchar_t const* argument,
                            char const* function)
{
    // The check joins with a separator of its own; the path keeps the
    // folder's text followed directly by the name.
    if (folder.empty() || !platform::SafeChildPath(folder, name))
        RefuseName(argument, function);
    return folder + name;
}

std::wstring JoinDirectory(std::wstring const& folder, std::wstring const& name)
{
    if (folder.empty())
        return name;
    std::size_t const end = folder.find_last_not_of(L"\\/");
    return (end == std::wstring::npos ? std::wstring() : folder.substr(0, end + 1)) + L"\\" + name;
}

void RequirePlainName(std::wstring const& name, wchar_t const* argument, char const* function)
{
    if (!platform::SafeChildPath(L"C:\\", name))
        RefuseName(argument, function);
}

} // namespace VelixServer
