// Folder searches and Windows' wildcard rules.

#include "platform/find_file.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_times.h"
#include "host_names.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/kernel_object.h"
#include "platform/last_error.h"
#include "platform/machine_root.h"

namespace platform {

namespace {

// A mask as Windows' file system sees it: "?" and some "*" and "." become
// their DOS forms before matching.
enum class Token { Literal, Star, DosStar, DosQuestion, DosDot };

struct MaskPart {
    Token token;
    wchar_t c;
};

std::vector<MaskPart> Compile(std::wstring_view mask)
{
    std::vector<MaskPart> parts;
    if (mask == L"*.*")
        mask = L"*";
    for (std::size_t i = 0; i < mask.size(); ++i) {
        wchar_t const c = mask[i];
        wchar_t const next = i + 1 < mask.size() ? mask[i + 1] : L'\0';
        if (c == L'*')
            parts.push_back({next == L'.' ? Token::DosStar : Token::Star, 0});
        else if (c == L'?')
            parts.push_back({Token::DosQuestion, 0});
        else if (c == L'.' && (next == L'?' || next == L'*' || next == L'\0'))
            parts.push_back({Token::DosDot, 0});
        else
            parts.push_back({Token::Literal, file::UpperCase(c)});
    }
    return parts;
}

class Matcher {
public:
    Matcher(std::vector<MaskPart> const& mask, std::wstring_view name)
        : m_mask(mask), m_name(name), m_lastDot(name.rfind(L'.')),
          m_memo((mask.size() + 1) * (name.size() + 1), kUnknown)
    {
    }

    bool Match(std::size_t t, std::size_t n)
    {
        signed char& memo = m_memo[t * (m_name.size() + 1) + n];
        if (memo == kUnknown)
            memo = Compute(t, n) ? 1 : 0;
        return memo == 1;
    }

private:
    static constexpr signed char kUnknown = -1;

    bool Compute(std::size_t t, std::size_t n)
    {
        std::size_t const size = m_name.size();
        if (t == m_mask.size())
            return n == size;
        MaskPart const& part = m_mask[t];
        switch (part.token) {
        case Token::Literal:
            return n < size && file::UpperCase(m_name[n]) == part.c && Match(t + 1, n + 1);
        case Token::Star:
            for (std::size_t k = n; k <= size; ++k) {
                if (Match(t + 1, k))
                    return true;
            }
            return false;
        case Token::DosStar: {
            // Any run that stops short of the name's last dot.
            std::size_t const limit = m_lastDot != std::wstring_view::npos && n <= m_lastDot ? m_lastDot : size;
            for (std::size_t k = n; k <= limit; ++k) {
                if (Match(t + 1, k))
                    return true;
            }
            return false;
        }
        case Token::DosQuestion:
            if (n == size || m_name[n] == L'.')
                return Match(t + 1, n);
            return Match(t + 1, n + 1);
        case Token::DosDot:
            if (n < size && m_name[n] == L'.')
                return Match(t + 1, n + 1);
            return n == size && Match(t + 1, n);
        }
        return false;
    }

    std::vector<MaskPart> const& m_mask;
    std::wstring_view m_name;
    std::size_t m_lastDot;
    std::vector<signed char> m_memo;
};

struct FoundName {
    std::wstring name;
    std::string host;
};

class Search final : public kernel::Object {
public:
    explicit Search(std::vector<FoundName> found) : m_found(std::move(found)) {}

    // The next entry that still exists, into data.
    bool Next(WIN32_FIND_DATAW& data)
    {
        std::lock_guard lock(m_lock);
        while (m_next < m_found.size()) {
            FoundName const& entry = m_found[m_next++];
            file::FileFacts facts;
            if (!file::FactsOfPath(entry.host, facts))
                continue;
            data = WIN32_FIND_DATAW{};
            data.dwFileAttributes = facts.attributes;
            data.ftCreationTime = facts.creation;
            data.ftLastAccessTime = facts.lastAccess;
            data.ftLastWriteTime = facts.lastWrite;
            data.nFileSizeHigh = static_cast<DWORD>(facts.size >> 32);
            data.nFileSizeLow = static_cast<DWORD>(facts.size);
            std::copy(entry.name.begin(), entry.name.end(), data.cFileName);
            return true;
        }
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<FoundName> m_found;
    std::size_t m_next = 0;
};

bool ComesFirst(FoundName const& a, FoundName const& b)
{
    auto const rank = [](std::wstring const& name) { return name == L"." ? 0 : name == L".." ? 1 : 2; };
    if (rank(a.name) != rank(b.name))
        return rank(a.name) < rank(b.name);
    std::size_t const n = std::min(a.name.size(), b.name.size());
    for (std::size_t i = 0; i < n; ++i) {
        wchar_t const x = file::UpperCase(a.name[i]);
        wchar_t const y = file::UpperCase(b.name[i]);
        if (x != y)
            return x < y;
    }
    if (a.name.size() != b.name.size())
        return a.name.size() < b.name.size();
    return a.name < b.name;
}

bool IsDriveRoot(std::string const& host)
{
    std::string const root = MachineRoot();
    return host.size() == root.size() + 2 && host.compare(0, root.size(), root) == 0 && host[root.size()] == '/';
}

} // namespace

bool FileNameMatchesMask(std::wstring_view mask, std::wstring_view name)
{
    std::vector<MaskPart> const compiled = Compile(mask);
    return Matcher(compiled, name).Match(0, 0);
}

} // namespace platform

using namespace platform;

HANDLE FindFirstFileW(wchar_t const* fileName, WIN32_FIND_DATAW* findFileData)
{
    if (!fileName || !findFileData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring_view const pattern(fileName);
    std::size_t const cut = pattern.find_last_of(L"\\/");
    std::wstring folder;
    std::wstring_view mask;
    if (cut != std::wstring_view::npos) {
        folder = pattern.substr(0, cut + 1);
        mask = pattern.substr(cut + 1);
    } else if (pattern.size() >= 2 && pattern[1] == L':') {
        folder = std::wstring(pattern.substr(0, 2)) + L"\\";
        mask = pattern.substr(2);
    } else {
        mask = pattern;
    }
    if (mask.empty()) {
        SetLastError(pattern.empty() ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string host = ".";
    if (!folder.empty() && !file::HostPathOf(folder.c_str(), host))
        return INVALID_HANDLE_VALUE;

    DIR* const dir = ::opendir(host.c_str());
    if (!dir) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    bool const driveRoot = IsDriveRoot(host);
    std::vector<MaskPart> const compiled = Compile(mask);
    std::vector<FoundName> found;
    while (dirent const* entry = ::readdir(dir)) {
        std::string_view const hostName(entry->d_name);
        if (driveRoot && (hostName == "." || hostName == ".."))
            continue;
        std::wstring name = file::WideFromHost(hostName);
        if (name.size() >= MAX_PATH || !Matcher(compiled, name).Match(0, 0))
            continue;
        found.push_back(FoundName{std::move(name), host + "/" + std::string(hostName)});
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end(), ComesFirst);

    auto search = std::make_shared<Search>(std::move(found));
    if (!search->Next(*findFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE const handle = kernel::InsertHandle(std::move(search), 0, false);
    return handle ? handle : INVALID_HANDLE_VALUE;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData)
{
    auto search = kernel::ReferenceHandleAs<Search>(findFile);
    if (!search)
        return FALSE;
    if (!findFileData)
        return file::Fail(ERROR_INVALID_PARAMETER);
    if (!search->Next(*findFileData))
        return file::Fail(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL FindClose(HANDLE findFile)
{
    if (!kernel::ReferenceHandleAs<Search>(findFile))
        return FALSE;
    return CloseHandle(findFile);
}
