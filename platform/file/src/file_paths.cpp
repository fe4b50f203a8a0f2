// Temporary names, full paths and the current folder.

#include "platform/file_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_names.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/max_path.h"

namespace {

using platform::file::Fail;

// ERROR_BUFFER_OVERFLOW; another stand-in's header declares it.
constexpr DWORD kBufferOverflow = 111;

using platform::file::IsSeparator;

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

DWORD CopyOut(std::wstring const& text, DWORD size, wchar_t* buffer)
{
    if (!buffer || size < text.size() + 1)
        return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

std::wstring CurrentDirectory()
{
    std::error_code error;
    std::filesystem::path const current = std::filesystem::current_path(error);
    return error ? std::wstring(L"C:\\") : platform::file::WindowsPathFromHost(current.string());
}

// The root a path stands on ("C:\", "\\server\share\") and the rest of it.
struct Rooted {
    std::wstring root;
    std::wstring_view rest;
};

Rooted Split(std::wstring_view path)
{
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // "\\server\share" and "\\.\device": the first two names are the root.
        std::size_t i = 2;
        for (int names = 0; names < 2; ++names) {
            while (i < path.size() && !IsSeparator(path[i]))
                ++i;
            if (names == 0 && i < path.size())
                ++i;
        }
        std::wstring root(path.substr(0, i));
        for (wchar_t& c : root) {
            if (c == L'/')
                c = L'\\';
        }
        return {root + L"\\", path.substr(i)};
    }
    if (path.size() >= 2 && path[1] == L':' && IsDriveLetter(path[0]))
        return {std::wstring(path.substr(0, 2)) + L"\\", path.substr(2)};
    if (!path.empty() && IsSeparator(path[0]))
        return {L"C:\\", path};
    return {L"", path};
}

void AppendComponents(std::vector<std::wstring_view>& kept, std::wstring_view path)
{
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i]))
            ++i;
        std::size_t const start = i;
        while (i < path.size() && !IsSeparator(path[i]))
            ++i;
        std::wstring_view const part = path.substr(start, i - start);
        if (part.empty() || part == L".")
            continue;
        if (part == L"..") {
            if (!kept.empty())
                kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
}

std::wstring Join(std::wstring root, std::vector<std::wstring_view> const& parts, bool trailing)
{
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            root += L'\\';
        root += parts[i];
    }
    if (trailing && !parts.empty())
        root += L'\\';
    return root;
}

std::wstring FullPath(std::wstring_view name)
{
    if (name.substr(0, 4) == L"\\\\?\\")
        return std::wstring(name);
    bool const trailing = IsSeparator(name.back());
    Rooted const rooted = Split(name);
    std::vector<std::wstring_view> parts;
    if (!rooted.root.empty()) {
        AppendComponents(parts, rooted.rest);
        return Join(rooted.root, parts, trailing);
    }
    std::wstring const current = CurrentDirectory();
    if (current.size() < 3 || current[1] != L':') {
        // Outside the machine root there is no Windows form to resolve against.
        AppendComponents(parts, name);
        return Join(current + L"\\", parts, trailing);
    }
    Rooted const base = Split(current);
    AppendComponents(parts, base.rest);
    AppendComponents(parts, name);
    return Join(base.root, parts, trailing);
}

std::wstring WindowsTempFolder()
{
    for (char const* variable : {"TMP", "TEMP"}) {
        char const* value = std::getenv(variable);
        if (!value)
            continue;
        std::wstring const text = platform::file::WideFromHost(value);
        if (text.size() >= 3 && IsDriveLetter(text[0]) && text[1] == L':' && IsSeparator(text[2]))
            return FullPath(text);
    }
    return L"C:\\Windows\\Temp";
}

std::wstring Hex(UINT value)
{
    static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
    std::wstring out;
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value);
    return out;
}

} // namespace

DWORD GetTempPathW(DWORD bufferLength, wchar_t* buffer)
{
    std::wstring folder = WindowsTempFolder();
    if (folder.back() != L'\\')
        folder += L'\\';
    std::string host;
    if (platform::file::HostPathOf(folder.c_str(), host)) {
        std::error_code error;
        std::filesystem::create_directories(host, error);
    }
    return CopyOut(folder, bufferLength, buffer);
}

UINT GetTempFileNameW(wchar_t const* pathName, wchar_t const* prefixString, UINT unique, wchar_t* tempFileName)
{
    if (!pathName || !tempFileName)
        return Fail(ERROR_INVALID_PARAMETER);
    std::wstring folder(pathName);
    if (folder.size() > MAX_PATH - 14)
        return Fail(kBufferOverflow);
    if (!folder.empty() && !IsSeparator(folder.back()))
        folder += L'\\';
    std::wstring prefix;
    for (int i = 0; prefixString && i < 3 && prefixString[i]; ++i)
        prefix += prefixString[i];
    auto const name = [&](UINT number) { return folder + prefix + Hex(number) + L".TMP"; };
    auto const store = [&](std::wstring const& text) {
        std::copy(text.begin(), text.end(), tempFileName);
        tempFileName[text.size()] = L'\0';
    };

    unique &= 0xFFFF;
    if (unique != 0) {
        store(name(unique));
        return unique;
    }
    auto const ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
    UINT number = static_cast<UINT>(ticks) & 0xFFFF;
    for (UINT attempt = 0; attempt < 0xFFFF; ++attempt) {
        number = number % 0xFFFF + 1;
        std::wstring const candidate = name(number);
        HANDLE const file =
            CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            store(candidate);
            return number;
        }
        DWORD const code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return Fail(ERROR_DIRECTORY);
        if (code != ERROR_FILE_EXISTS && code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)
            return 0;
    }
    return Fail(ERROR_FILE_EXISTS);
}

DWORD GetFullPathNameW(wchar_t const* fileName, DWORD bufferLength, wchar_t* buffer, wchar_t** filePart)
{
    if (!fileName || !*fileName)
        return Fail(ERROR_INVALID_NAME);
    std::wstring const full = FullPath(fileName);
    DWORD const result = CopyOut(full, bufferLength, buffer);
    if (filePart && result == full.size()) {
        std::size_t const cut = full.find_last_of(L'\\');
        *filePart = full.back() == L'\\' || cut == std::wstring::npos ? nullptr : buffer + cut + 1;
    }
    return result;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, wchar_t* buffer)
{
    return CopyOut(CurrentDirectory(), bufferLength, buffer);
}

BOOL SetCurrentDirectoryW(wchar_t const* pathName)
{
    std::string host;
    if (!platform::file::HostPathOf(pathName, host))
        return FALSE;
    struct stat st{};
    if (::stat(host.c_str(), &st) != 0)
        return Fail(platform::file::CodeFromErrno(errno, host));
    if (!S_ISDIR(st.st_mode))
        return Fail(ERROR_DIRECTORY);
    if (::chdir(host.c_str()) != 0)
        return Fail(platform::file::CodeFromErrno(errno, host));
    return TRUE;
}
