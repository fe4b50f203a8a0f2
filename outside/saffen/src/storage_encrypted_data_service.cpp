#include "saffen/storage_encrypted_data_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/safe_child_path.h"
#include "platform/system_folders.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "stored_file.h"

namespace VelixServer {

namespace {

constexpr std::size_t kMaxNameUnits = 63;

[[noreturn]] void StorageEncryptedDataFail(DWORD code, char const* function)
{
    qe::Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
}

// The host path of the name's file; refuses names that cannot be one.
std::string FileOf(std::wstring const& name, char const* function)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(name);
    if (bytes.empty() || bytes.size() / 2 > kMaxNameUnits)
        qe::Guard::ThrowArgumentException(L"name", L"A storage name holds 1 to 63 UTF-16 units",
                                          QE_THROW_PLACE(function));
    std::wstring hex;
    hex.reserve(bytes.size() * 2);
    for (std::uint8_t const b : bytes) {
        hex += L"0123456789abcdef"[b >> 4];
        hex += L"0123456789abcdef"[b & 15];
    }
    std::optional<std::wstring> const path =
        platform::SafeChildPath(CStorageEncryptedDataService::FolderPath(), hex);
    if (!path)
        StorageEncryptedDataFail(ERROR_INVALID_NAME, function);
    return platform::HostPathFromWindows(*path);
}

// The folder, made private to the service account when it is missing; one
// that is not a plain folder of this account is not used.
std::string EnsureFolder(char const* function)
{
    std::string const folder = platform::HostPathFromWindows(CStorageEncryptedDataService::FolderPath());
    platform::EnsureSystemFolder(platform::SystemFolder::ProgramData);
    DWORD const rc = detail::MakeHostFolder(folder, 0700);
    if (rc != ERROR_SUCCESS)
        StorageEncryptedDataFail(rc, function);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        StorageEncryptedDataFail(ERROR_ACCESS_DENIED, function);
    return folder;
}

} // namespace

CStorageEncryptedDataService::CStorageEncryptedDataService() = default;
CStorageEncryptedDataService::~CStorageEncryptedDataService() = default;

std::wstring CStorageEncryptedDataService::FolderPath()
{
    return platform::SystemFolderPath(platform::SystemFolder::ProgramData) + L"\\Velix\\Saffen\\EncryptedData";
}

void CStorageEncryptedDataService::Store(std::wstring const& name, std::vector<unsigned char> const& data)
{
    char const* const function = "VelixServer::CStorageEncryptedDataService::Store";
    std::string const file = FileOf(name, function);
    if (data.size() > MaxDataSize)
        qe::Guard::ThrowArgumentOutOfRangeException(L"data", L"at most 1 MiB", QE_THROW_PLACE(function));
    std::lock_guard<std::mutex> guard(m_lock);
    EnsureFolder(function);
    DWORD const rc = detail::ReplaceHostFile(file, data.data(), data.size(), 0600);
    if (rc != ERROR_SUCCESS)
        StorageEncryptedDataFail(rc, function);
}

void CStorageEncryptedDataService::Remove(std::wstring const& name)
{
    char const* const function = "VelixServer::CStorageEncryptedDataService::Remove";
    std::string const file = FileOf(name, function);
    std::lock_guard<std::mutex> guard(m_lock);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        StorageEncryptedDataFail(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT, function);
}

std::vector<unsigned char> CStorageEncryptedDataService::Load(std::wstring const& name)
{
    char const* const function = "VelixServer::CStorageEncryptedDataService::Load";
    std::string const file = FileOf(name, function);
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<unsigned char> data;
    DWORD const rc = detail::ReadHostFile(file, MaxDataSize, data);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND)
        qe::Guard::ThrowArgumentException(name, L"Nothing is stored under this name", QE_THROW_PLACE(function));
    if (rc != ERROR_SUCCESS)
        StorageEncryptedDataFail(rc, function);
    return data;
}

} // namespace VelixServer
