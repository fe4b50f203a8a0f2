/*
 * Finds binary resources by reading a module's file from disk, and answers version queries through
 * the same lookup. TablesOf supplies a file's parsed tables from a process-wide cache, and Find
 * picks the type and then the number in them. The result is a pointer to the cached string, which
 * serves as the HRSRC: LoadResource passes it through and LockResource yields its bytes. Cache
 * entries are never removed, and that is what keeps these handles valid. Failures leave their
 * reason in the last error.
 */
#include "platform/binary_resource.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/resource_errors.h"
#include "platform/utf8_encode.h"
#include "resource_section.h"

namespace {

struct Resource {
    std::string bytes;
};

// The resources of each file read, kept for the life of the process.
struct Files {
    std::mutex lock;
    // A null value records a file whose tables could not be read, so it is not parsed again while
    // its key stays the same.
    std::map<std::string, std::unique_ptr<platform::resources::Tables>> tables;
};

Files& Cache()
{
    // Never deleted, so handles stay usable even while static objects are being destroyed at exit.
    static auto* files = new Files;
    return *files;
}

std::string ProgramPath()
{
    char buffer[4096];
    ssize_t const n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminator and cuts a long path without an error. A result that fills all
    // 4096 bytes may have been cut, so it counts as a failure; 4095 bytes is the longest path
    // accepted.
    return n > 0 && static_cast<std::size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(n))
                                                                 : std::string();
}

// The file's tables, or null with the last error set.
platform::resources::Tables const* TablesOf(std::string const& host)
{
    struct stat st{};
    if (::stat(host.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // A file written anew is read anew.
    std::string const key = host + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                            std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec);
    Files& files = Cache();
    // The lock is held while the file is read, so threads asking for the same new file parse it
    // once; lookups in other files wait meanwhile.
    std::lock_guard guard(files.lock);
    auto found = files.tables.find(key);
    if (found == files.tables.end()) {
        auto read = platform::resources::ReadFileTables(host);
        found = files.tables.emplace(key, read ? std::make_unique<platform::resources::Tables>(std::move(*read))
                                               : nullptr)
                    .first;
    }
    if (!found->second)
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    // The caller uses this pointer after the lock is released. That works because entries are
    // neither changed nor erased once they are in the map.
    return found->second.get();
}

std::string TypeName(wchar_t const* type)
{
    // The number 16 becomes "#16". A text keeps its case, and characters from 0x80 up become '?'.
    if (IS_INTRESOURCE(type))
        return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(type));
    std::string name;
    for (; *type; ++type)
        name.push_back(*type < 0x80 ? static_cast<char>(*type) : '?');
    return name;
}

// The type is checked before the name, so an unknown type is reported as such whatever the name
// is.
std::string const* Find(std::string const& host, wchar_t const* name, wchar_t const* type)
{
    platform::resources::Tables const* tables = TablesOf(host);
    if (!tables)
        return nullptr;
    // A numbered type is kept under its number's name ("#16"), RT_VERSION also
    // as "VERSION".
    std::string typeName = TypeName(type);
    auto table = tables->binaries.find(typeName);
    if (table == tables->binaries.end() && typeName == "#16")
        table = tables->binaries.find("VERSION");
    if (table == tables->binaries.end()) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    // Entries are keyed by number, so a text name cannot match one.
    if (!IS_INTRESOURCE(name)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto const entry = table->second.find(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(name)));
    if (entry == table->second.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return &entry->second;
}

constexpr DWORD kVersionSignature = 0xFEEF04BD;

// A Windows path below the machine root, or a host path as module file names
// of files outside it are given.
std::string HostOf(wchar_t const* fileName)
{
    std::wstring const name(fileName);
    // A name starting with '/' is already a host path and is only converted to UTF-8; others, the
    // empty name included, go through the Windows mapping.
    if (name.empty() || name[0] != L'/')
        return platform::HostPathFromWindows(name);
    return platform::Utf8Of(name);
}

} // namespace

HRSRC FindResourceW(HMODULE module, wchar_t const* name, wchar_t const* type)
{
    std::string const host = module ? platform::ModuleHostPath(module) : ProgramPath();
    if (host.empty()) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    return const_cast<std::string*>(Find(host, name, type));
}

DWORD SizeofResource(HMODULE, HRSRC resource)
{
    if (!resource) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(static_cast<std::string const*>(resource)->size());
}

HGLOBAL LoadResource(HMODULE, HRSRC resource)
{
    if (!resource)
        SetLastError(ERROR_INVALID_HANDLE);
    return resource;
}

// The bytes belong to the cache and are shared by all users of the resource, so a write through
// this pointer would show up in later lookups.
void* LockResource(HGLOBAL data)
{
    return data ? static_cast<std::string*>(data)->data() : nullptr;
}

DWORD GetFileVersionInfoSizeW(wchar_t const* fileName, DWORD* handle)
{
    if (handle)
        *handle = 0;
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string const host = HostOf(fileName);
    std::string const* version = host.empty() ? nullptr : Find(host, MAKEINTRESOURCEW(1), RT_VERSION);
    if (host.empty())
        SetLastError(ERROR_PATH_NOT_FOUND);
    // A record shorter than the thirteen DWORDs of VS_FIXEDFILEINFO counts as missing, because
    // VerQueryValueW hands out the whole structure without knowing the block's size.
    if (version && version->size() < sizeof(VS_FIXEDFILEINFO)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    return version ? static_cast<DWORD>(version->size()) : 0;
}

BOOL GetFileVersionInfoW(wchar_t const* fileName, DWORD, DWORD length, void* data)
{
    // A size of 0 means the last error is already set, so it is left as it is.
    DWORD const size = GetFileVersionInfoSizeW(fileName, nullptr);
    if (size == 0)
        return FALSE;
    if (!data || length < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::string const* version = Find(HostOf(fileName), MAKEINTRESOURCEW(1), RT_VERSION);
    std::memcpy(data, version->data(), size);
    return TRUE;
}

// Copies nothing: *buffer is the caller's own block, so the result lives only as long as that
// block does. The length is that of the fixed structure, even when the resource holds more bytes.
BOOL VerQueryValueW(void const* block, wchar_t const* subBlock, void** buffer, UINT* length)
{
    if (!block || !subBlock || !buffer || !length || std::wstring(subBlock) != L"\\") {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // Copying the signature out avoids assuming that the caller's block is aligned for a DWORD.
    DWORD signature = 0;
    std::memcpy(&signature, block, sizeof signature);
    if (signature != kVersionSignature) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    *buffer = const_cast<void*>(block);
    *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}
