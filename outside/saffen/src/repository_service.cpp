#include "saffen/repository_service.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cwctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/last_error.h"
#include "platform/host_path.h"
#include "platform/safe_child_path.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "repository_index.h"
#include "stored_file.h"

namespace VelixServer {

namespace {

[[noreturn]] void RepositoryFail(DWORD code, char const* function)
{
    qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
}

std::wstring RepositoryJoin(std::wstring const& folder, std::wstring const& relative)
{
    return folder + L"\\" + relative;
}

// The last component of a path, whichever separator it uses.
std::wstring RepositoryFileNameOf(std::wstring const& path)
{
    std::size_t const separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// "1.2.3.4": the two halves of the version, then of the build.
std::wstring VersionText(std::uint32_t version, std::uint32_t build)
{
    return std::to_wstring(version >> 16) + L"." + std::to_wstring(version & 0xFFFF) + L"." +
           std::to_wstring(build >> 16) + L"." + std::to_wstring(build & 0xFFFF);
}

bool IsHostFolder(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

RepositoryService::RepositoryService(SmartPtr<qe::IServiceLocator> locator,
                                     SmartPtr<Tiberan::IAccessFolderService> accessFolder, std::wstring directory)
    : m_trace(locator, nullptr), m_accessFolder(std::move(accessFolder)), m_directory(std::move(directory))
{
    char const* const function = "VelixServer::RepositoryService::RepositoryService";
    if (!m_accessFolder)
        qe::Guard::ThrowNullArgumentException(L"accessFolder", QE_THROW_PLACE(function));
    while (m_directory.size() > 3 && (m_directory.back() == L'\\' || m_directory.back() == L'/'))
        m_directory.pop_back();
    std::string const host = platform::HostPathFromWindows(m_directory);
    if (m_directory.empty() || host.empty() || host.front() != '/')
        qe::Guard::ThrowArgumentException(L"directory", L"The repository needs a folder path with a drive",
                                          QE_THROW_PLACE(function));
    for (wchar_t const* kind : {L"install", L"patch"}) {
        DWORD const rc = detail::MakeHostFolder(platform::HostPathFromWindows(RepositoryJoin(m_directory, kind)), 0755);
        if (rc != ERROR_SUCCESS)
            RepositoryFail(rc, function);
    }

    std::string const index = platform::HostPathFromWindows(RepositoryJoin(m_directory, IndexFileName));
    std::vector<unsigned char> bytes;
    DWORD const rc = detail::ReadHostFile(index, detail::kMaxIndexBytes, bytes);
    if (rc == ERROR_SUCCESS) {
        if (!detail::ReadRepositoryIndex(reinterpret_cast<char const*>(bytes.data()), bytes.size(), m_list)) {
            // Kept for the operator rather than overwritten by the next change;
            // the repository starts empty and the package folders stay.
            std::string const aside = index + ".bad";
            std::error_code error;
            std::filesystem::rename(index, aside, error);
            m_trace.WriteTrace(qe::ITraceService::Exception,
                               L"[VelixServer::RepositoryService::RepositoryService] The index is not valid; it "
                               L"is kept as %s and the repository starts empty\n",
                               (std::wstring(IndexFileName) + L".bad").c_str());
        }
    } else if (rc != ERROR_FILE_NOT_FOUND) {
        RepositoryFail(rc, function);
    }

    m_accessFolder->ShareFolder(ShareName, m_directory);
}

RepositoryService::~RepositoryService() = default;

void RepositoryService::Dispose() { m_update.Clear(); }

std::wstring RepositoryService::GetShareName() { return ShareName; }

std::wstring RepositoryService::GetPackagePath(std::uint32_t type, std::uint32_t version, std::uint32_t build)
{
    std::optional<std::wstring> path = detail::PackageRelativePath(type, version, build);
    if (!path)
        qe::Guard::ThrowArgumentException(L"type", L"The repository holds kinds 1 (patch) and 2 (install)",
                                          QE_THROW_PLACE("VelixServer::RepositoryService::GetPackagePath"));
    return *path;
}

std::wstring RepositoryService::GetPatchPath(std::uint32_t version, std::uint32_t build)
{
    return GetPackagePath(Patch, version, build);
}

std::wstring RepositoryService::PackageFolder(CSoftwareId const& id) const
{
    return RepositoryJoin(m_directory, detail::PackageRelativePath(id.type, id.version, id.build).value_or(L""));
}

bool RepositoryService::PreparePackage(CSoftwareId const& id, std::uint32_t /*version*/, std::uint32_t /*build*/)
{
    // The identity names the package; the two numbers are the caller's copy
    // of its version and build.
    bool present = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        present = m_list.count(id) != 0 && IsHostFolder(platform::HostPathFromWindows(PackageFolder(id)));
    }
    // The installation reads the package through the share, which an
    // operator may have removed since the start.
    m_accessFolder->ShareFolder(ShareName, m_directory);
    if (!present)
        m_trace.WriteTrace(qe::ITraceService::Warning,
                           L"[VelixServer::RepositoryService::PreparePackage] No package of kind %u, version %s\n",
                           static_cast<unsigned>(id.type), VersionText(id.version, id.build).c_str());
    return present;
}

IRepositoryService::SoftwareList RepositoryService::GetSoftwareList()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_list;
}

void RepositoryService::WriteIndex(SoftwareList const& list, char const* function)
{
    std::string const text = detail::WriteRepositoryIndex(list);
    if (text.empty())
        RepositoryFail(ERROR_WRITE_FAULT, function);
    DWORD const rc = detail::ReplaceHostFile(platform::HostPathFromWindows(RepositoryJoin(m_directory, IndexFileName)),
                                             reinterpret_cast<unsigned char const*>(text.data()), text.size(), 0644);
    if (rc != ERROR_SUCCESS)
        RepositoryFail(rc, function);
}

void RepositoryService::AddSoftware(std::wstring const& /*sessionId*/, std::uint32_t type, std::uint32_t version,
                                    std::uint32_t build, std::vector<std::wstring> const& files)
{
    char const* const function = "VelixServer::RepositoryService::AddSoftware";
    CSoftwareId const id{type, version, build};
    std::wstring const relative = GetPackagePath(type, version, build);
    if (files.empty())
        qe::Guard::ThrowArgumentException(L"files", L"A package holds at least one file", QE_THROW_PLACE(function));
    auto const refuseListed = [&] {
        if (m_list.count(id) != 0)
            qe::Guard::ThrowArgumentException(L"version", L"The repository holds this software already",
                                              QE_THROW_PLACE(function));
    };
    {
        std::lock_guard<std::mutex> guard(m_lock);
        refuseListed();
    }

    // The files are copied into a private folder beside the packages without
    // the lock (packages are large), and that folder is renamed into place
    // under it. Its leading dot keeps it apart from every package folder.
    std::string staging = platform::HostPathFromWindows(m_directory) + "/.staging-XXXXXX";
    if (!::mkdtemp(staging.data()))
        RepositoryFail(ERROR_ACCESS_DENIED, function);
    ::chmod(staging.c_str(), 0755);
    std::wstring const stagingFolder =
        RepositoryJoin(m_directory, std::wstring(staging.begin() + static_cast<std::ptrdiff_t>(staging.rfind('/') + 1),
                                       staging.end()));
    std::error_code error;
    auto const removeStaging = [&] { std::filesystem::remove_all(staging, error); };
    try {
        // File names come from consoles: each must be one plain name that
        // stays in the package folder, and no two may name the same file.
        std::set<std::wstring> seen;
        for (std::wstring const& file : files) {
            std::wstring const name = RepositoryFileNameOf(file);
            std::optional<std::wstring> const target = platform::SafeChildPath(stagingFolder, name);
            if (!target)
                qe::Guard::ThrowArgumentException(L"files", L"Not a file name a package can hold",
                                                  QE_THROW_PLACE(function));
            if (!seen.insert(Lower(name)).second)
                qe::Guard::ThrowArgumentException(L"files", L"Two files of the package have one name",
                                                  QE_THROW_PLACE(function));
            if (!CopyFileW(file.c_str(), target->c_str(), TRUE))
                RepositoryFail(GetLastError(), function);
        }
    } catch (...) {
        removeStaging();
        throw;
    }

    {
        // Undone under the lock too: once unlocked, another add may own the folder.
        std::lock_guard<std::mutex> guard(m_lock);
        try {
            refuseListed();
            // A folder without an entry is what an interrupted change leaves.
            std::string const host = platform::HostPathFromWindows(RepositoryJoin(m_directory, relative));
            std::filesystem::remove_all(host, error);
            if (::rename(staging.c_str(), host.c_str()) != 0)
                RepositoryFail(ERROR_ACCESS_DENIED, function);
            staging = host;
            SoftwareList list = m_list;
            CSoftwareInfo info;
            info.name = RepositoryFileNameOf(files.front());
            info.buildDate = _time_t::time();
            info.path = relative;
            list.emplace(id, std::move(info));
            WriteIndex(list, function);
            m_list.swap(list);
        } catch (...) {
            removeStaging();
            throw;
        }
    }
    m_trace.WriteTrace(L"[VelixServer::RepositoryService::AddSoftware] Added kind %u, version %s\n",
                       static_cast<unsigned>(type), VersionText(version, build).c_str());
    RaiseUpdate();
}

void RepositoryService::RemoveSoftware(std::wstring const& /*sessionId*/, std::uint32_t type, std::uint32_t version,
                                       std::uint32_t build)
{
    char const* const function = "VelixServer::RepositoryService::RemoveSoftware";
    CSoftwareId const id{type, version, build};
    std::wstring const folder = RepositoryJoin(m_directory, GetPackagePath(type, version, build));
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_list.count(id) == 0)
            qe::Guard::ThrowArgumentException(L"version", L"The repository does not hold this software",
                                              QE_THROW_PLACE(function));
        SoftwareList list = m_list;
        list.erase(id);
        WriteIndex(list, function);
        m_list.swap(list);
        // Unlisted first: a folder left behind is cleared by the next add.
        std::error_code error;
        std::filesystem::remove_all(platform::HostPathFromWindows(folder), error);
        if (error)
            m_trace.WriteTrace(qe::ITraceService::Warning,
                               L"[VelixServer::RepositoryService::RemoveSoftware] The folder %s stays (error %d)\n",
                               folder.c_str(), error.value());
    }
    m_trace.WriteTrace(L"[VelixServer::RepositoryService::RemoveSoftware] Removed kind %u, version %s\n",
                       static_cast<unsigned>(type), VersionText(version, build).c_str());
    RaiseUpdate();
}

IRepositoryService::UpdateEvent& RepositoryService::GetUpdateEvent() { return m_update; }

// The change is made whatever a handler does: its failure is traced, not
// reported as the failure of the add or remove, and the next handler runs.
void RepositoryService::RaiseUpdate()
{
    std::vector<SmartPtr<UpdateEvent::IDelegateHandler>> handlers;
    m_update.GetHandlers(handlers);
    for (auto const& handler : handlers) {
        try {
            handler->Invoke();
        } catch (std::exception const& e) {
            m_trace.WriteTraceEx("[VelixServer::RepositoryService::RaiseUpdate]", e);
        } VELIX_CATCH_ALL {
            m_trace.WriteTrace(qe::ITraceService::Exception,
                               "[VelixServer::RepositoryService::RaiseUpdate] Unknown exception of a handler\n");
        }
    }
}

} // namespace VelixServer
