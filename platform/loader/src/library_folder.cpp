/*
 * Decides in which host folder plain library names are looked up and how a Windows library name is
 * spelled as a host file. A folder given to SetLibraryFolder wins over the default, which is
 * worked out once from the environment or from the program's own location.
 */
#include "platform/library_folder.h"

#include <cstdlib>
#include <cwctype>
#include <mutex>

#include "loader_internal.h"

namespace platform {

namespace {

struct FolderSetting {
    std::mutex mutex;
    // Empty means no override, so setting an empty folder brings the default back.
    std::string override;
};

FolderSetting& Setting()
{
    static FolderSetting setting;
    return setting;
}

std::string DefaultFolder()
{
    static std::string const folder = [] {
        if (char const* env = std::getenv("VELIX_LIBRARY_DIR"); env && *env) {
            std::string value(env);
            // The size check keeps a lone "/" intact.
            while (value.size() > 1 && value.back() == '/')
                value.pop_back();
            return value;
        }
        std::string const& program = loader::ProgramHostPath();
        // "/opt/app/tool" gives "/opt/app", and "/tool" gives "/".
        std::size_t const slash = program.rfind('/');
        return slash == std::string::npos ? std::string(".")
                                          : slash == 0 ? std::string("/") : program.substr(0, slash);
    }();
    return folder;
}

} // namespace

std::string LibraryFolder()
{
    FolderSetting& s = Setting();
    {
        std::lock_guard lock(s.mutex);
        if (!s.override.empty())
            return s.override;
    }
    return DefaultFolder();
}

void SetLibraryFolder(std::string const& hostFolder)
{
    FolderSetting& s = Setting();
    std::lock_guard lock(s.mutex);
    s.override = hostFolder;
    while (s.override.size() > 1 && s.override.back() == '/')
        s.override.pop_back();
}

// "Pendrel.DLL" gives "libPendrel.so": the extension matches in any case, and the stem keeps its
// own. Other extensions stay, so "x.drv" gives "libx.drv.so".
std::string HostLibraryFileName(std::wstring const& windowsFileName)
{
    std::wstring stem = windowsFileName;
    while (!stem.empty() && stem.back() == L'.')
        stem.pop_back();
    if (stem.size() > 4) {
        std::wstring tail = stem.substr(stem.size() - 4);
        for (wchar_t& c : tail)
            c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        if (tail == L".dll")
            stem.resize(stem.size() - 4);
    }
    return "lib" + loader::HostFromWide(stem) + ".so";
}

} // namespace platform
