#include <cstdlib>
#include <string>
#include <string_view>

#include "loader_internal.h"
#include "platform/codepage.h"
#include "platform/last_error.h"
#include "platform/windows_path.h"

namespace platform::loader {

// The conversions must not disturb the last error the caller is about to see.
std::string HostFromWide(std::wstring_view text)
{
    if (text.empty())
        return {};
    DWORD const saved = GetLastError();
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    SetLastError(saved);
    return out;
}

std::wstring WideFromHost(std::string_view text)
{
    if (text.empty())
        return {};
    DWORD const saved = GetLastError();
    int const n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    SetLastError(saved);
    return out;
}

bool WideFromAnsi(char const* text, std::wstring& out)
{
    out.clear();
    if (!*text)
        return true;
    int const n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 0)
        return false;
    out.assign(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return true;
}

} // namespace platform::loader

namespace platform {

std::wstring CallerPathFromHost(std::string const& hostPath)
{
    // Only a file below the machine root has a Windows path; a program run
    // from its build folder is named by its host path.
    DWORD const saved = GetLastError();
    std::wstring windows = WindowsPathFromHost(hostPath);
    SetLastError(saved);
    if (windows.empty()) {
        // A program started by the name of a share's file keeps that name
        // (CreateProcessW hands it over as "HOST PATH<TAB>NAME").
        if (char const* image = std::getenv("VELIX_IMAGE_NAME")) {
            std::string_view const entry(image);
            std::size_t const tab = entry.find('\t');
            if (tab != std::string_view::npos && entry.substr(0, tab) == hostPath)
                return loader::WideFromHost(entry.substr(tab + 1));
        }
    }
    return windows.empty() ? loader::WideFromHost(hostPath) : windows;
}

} // namespace platform
