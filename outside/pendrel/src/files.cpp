#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "engine_internal.h"
#include "platform/file_management.h"
#include "platform/host_path.h"

namespace Pendrel {

namespace {

std::wstring WindowsRelative(std::filesystem::path const& relative)
{
    std::wstring text;
    for (auto const& part : relative) {
        if (!text.empty())
            text += L'\\';
        text += part.wstring();
    }
    return text;
}

} // namespace

std::wstring JoinPath(std::wstring const& folder, std::wstring const& name)
{
    if (folder.empty())
        return name;
    if (folder.back() == L'\\')
        return folder + name;
    return folder + L'\\' + name;
}

std::wstring ParentPath(std::wstring const& path)
{
    std::size_t const slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos)
        return {};
    if (slash == 2 && path.size() > 1 && path[1] == L':')
        return path.substr(0, 3);
    return path.substr(0, slash);
}

std::string Hex(unsigned char const* data, unsigned length)
{
    static char const digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

std::string HostPath(std::wstring const& windowsPath) { return platform::HostPathFromWindows(windowsPath); }

bool FileExists(std::wstring const& path)
{
    struct stat st{};
    std::string const host = HostPath(path);
    return !host.empty() && ::lstat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool FolderExists(std::wstring const& path)
{
    struct stat st{};
    std::string const host = HostPath(path);
    return !host.empty() && ::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> ReadWholeFile(std::wstring const& path, std::size_t cap)
{
    std::string const host = HostPath(path);
    int const fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > cap) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return bytes;
}

std::optional<std::string> FileSha256(std::wstring const& path)
{
    std::string const host = HostPath(path);
    int const fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    while (ok) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!ok)
        return std::nullopt;
    return Hex(digest, length);
}

std::vector<std::wstring> FilesIn(std::wstring const& folder)
{
    std::vector<std::wstring> names;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(HostPath(folder), error)) {
        if (entry.is_regular_file(error) && !entry.is_symlink(error))
            names.push_back(entry.path().filename().wstring());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void WalkTree(std::wstring const& folder, std::vector<std::wstring>& files, std::vector<std::wstring>& folders)
{
    std::filesystem::path const base = HostPath(folder);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(base, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        std::wstring const relative = WindowsRelative(it->path().lexically_relative(base));
        if (it->is_directory(error) && !it->is_symlink(error))
            folders.push_back(relative);
        else
            files.push_back(relative);
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
}

bool PassesLink(std::wstring const& base, std::wstring const& path)
{
    std::string const hostBase = HostPath(base);
    std::string const host = HostPath(path);
    if (host.compare(0, hostBase.size(), hostBase) != 0)
        return true;
    std::string walked = hostBase;
    struct stat st{};
    if (::lstat(walked.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return true;
    std::size_t position = hostBase.size();
    while (position < host.size()) {
        std::size_t const next = host.find('/', position + 1);
        walked = host.substr(0, next);
        if (::lstat(walked.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return true;
        if (next == std::string::npos)
            break;
        position = next;
    }
    return false;
}

} // namespace Pendrel
