#include "vtbase/paths.h"

#include <mutex>

#include "platform/codepage.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/file_paths.h"
#include "platform/last_error.h"
#include "platform/max_path.h"
#include "platform/registry.h"
#include "platform/system_folders.h"
#include "vtbase/buffer.h"
#include "vtbase/registry_key.h"
#include "vtbase/vt_error.h"

namespace VtBase {

namespace {

constexpr DWORD kFolderBuffer = MAX_PATH + 1;
constexpr DWORD kExpansionBuffer = MAX_PATH;
constexpr int kFolderKinds = 4;

// One process-wide folder text, filled by its first successful lookup; a
// failed lookup leaves it empty for the next call to try again.
struct FolderCache {
    std::mutex lock;
    std::wstring text;
};

FolderCache& CacheOf(int kind)
{
    static FolderCache caches[kFolderKinds];
    return caches[kind];
}

template <class Call>
std::wstring FromSystemCall(Call const& call)
{
    CBuffer<wchar_t> buffer(kFolderBuffer);
    DWORD const length = call(buffer.Data(), kFolderBuffer);
    if (length == 0 || length >= kFolderBuffer)
        return {};
    return buffer.Data();
}

std::wstring ProgramFilesFromRegistry()
{
    CRegistryKey machine(3);
    CRegistryKey key(0);
    std::wstring folder;
    if (key.Open(machine, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", false, KEY_READ) == ERROR_SUCCESS)
        key.GetString(L"ProgramFilesDir", folder, L"");
    key.Close();
    return folder;
}

std::wstring LookUpFolder(int kind)
{
    switch (kind) {
    case kWindowsFolder:
        return FromSystemCall([](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); });
    case kSystemFolder:
        return FromSystemCall([](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); });
    case kProgramFilesFolder:
        return ProgramFilesFromRegistry();
    default:
        return FromSystemCall([](wchar_t* b, DWORD n) { return GetTempPathW(n, b); });
    }
}

// The shell's rule for the start of the file name: after the last separator
// (backslash, slash or colon) that something other than a separator follows.
wchar_t const* FileNamePart(wchar_t const* path)
{
    wchar_t const* name = path;
    for (wchar_t const* p = path; *p; ++p) {
        bool const separator = *p == L'\\' || *p == L'/' || *p == L':';
        if (separator && p[1] && p[1] != L'\\' && p[1] != L'/')
            name = p + 1;
    }
    return name;
}

} // namespace

std::wstring A2W(std::string const& text, int codePage)
{
    auto const length = static_cast<DWORD>(text.size());
    CBuffer<wchar_t> buffer(length + 1);
    int const converted = MultiByteToWideChar(static_cast<UINT>(codePage), 0, text.data(),
                                              static_cast<int>(length), buffer.Data(), static_cast<int>(length + 1));
    if (converted <= 0)
        return {};
    return std::wstring(buffer.Data(), static_cast<std::size_t>(converted));
}

std::wstring JoinPath(wchar_t const* base, wchar_t const* part, wchar_t separator)
{
    std::wstring joined = base ? base : L"";
    if (!part)
        return joined;
    if (!joined.empty()) {
        bool const baseEnds = joined.back() == separator;
        bool const partStarts = part[0] == separator;
        if (baseEnds && partStarts)
            joined.pop_back();
        else if (!baseEnds && !partStarts)
            joined += separator;
    }
    joined += part;
    return joined;
}

std::wstring GetSystemFolder(int kind, wchar_t const* name)
{
    if (kind < 0 || kind >= kFolderKinds)
        return {};
    FolderCache& cache = CacheOf(kind);
    std::wstring folder;
    {
        std::lock_guard guard(cache.lock);
        if (cache.text.empty())
            cache.text = LookUpFolder(kind);
        folder = cache.text;
    }
    return JoinPath(folder.c_str(), name, L'\\');
}

std::wstring ExpandAndJoinPath(std::wstring folder, std::wstring name)
{
    CBuffer<wchar_t> expanded(kExpansionBuffer);
    DWORD const needed = ExpandEnvironmentStringsW(folder.c_str(), expanded.Data(), kExpansionBuffer);
    // The size needed comes with the terminator; a longer result would be cut.
    if (needed == 0) {
        DWORD const code = GetLastError();
        ThrowError(code ? code : ERROR_INVALID_PARAMETER, L"" __FILE__, __LINE__, L"VtBase::ExpandAndJoinPath");
    }
    if (needed > kExpansionBuffer)
        ThrowError(ERROR_FILENAME_EXCED_RANGE, L"" __FILE__, __LINE__, L"VtBase::ExpandAndJoinPath");
    return JoinPath(expanded.Data(), name.c_str(), L'\\');
}

std::wstring ExtractFileName(wchar_t const* path)
{
    if (!path)
        return {};
    wchar_t const* const name = FileNamePart(path);
    if (name == path)
        return {};
    return name;
}

} // namespace VtBase
