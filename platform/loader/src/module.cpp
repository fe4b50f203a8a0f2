/*
 * Provides the Windows calls for loading, querying and freeing modules on top of dlopen and the
 * built-in registry. A handle is the address of a Builtin, the base of a mapped image, or the
 * address of a DataFile with its lowest bit set, and the functions find out which before they use
 * it. Built-ins are asked first and so hide library files of the same name. LoadFile and
 * AddReference record file modules in the shared State, and FreeLibrary takes them out again. That
 * state is touched under the loader lock, which is recursive so that a DllMain may call back into
 * these functions.
 */
#include "platform/module.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "loader_internal.h"
#include "platform/builtin_module.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/library_folder.h"
#include "platform/module_list.h"

namespace platform::loader {
namespace {

using DllMainFunction = BOOL (*)(HMODULE, DWORD, void*);

// A library this loader opened, by its image base. Every LoadLibrary of it did
// one dlopen, so every FreeLibrary does one dlclose.
struct FileModule {
    // dlopen returns the same handle for a library that is already open, so one field serves
    // however many references there are.
    void* handle = nullptr;
    std::string path;
    long references = 0;
    bool attached = false; // DllMain saw DLL_PROCESS_ATTACH
    // Once set, FreeLibrary succeeds without dropping anything and AddReference no longer counts.
    bool pinned = false;
};

// A file loaded as data: found, never mapped as code.
struct DataFile {
    std::string path;
    long references = 0;
};

// Files are keyed by image base, which is also the HMODULE value. Data files sit behind unique_ptr
// because their address is the handle and must not change.
struct State {
    std::map<std::uintptr_t, FileModule> files;
    std::map<std::string, std::unique_ptr<DataFile>> dataFiles;
};

// Used under the loader lock only.
State& TheState()
{
    static State* const state = new State;
    return *state;
}

HMODULE AsHandle(std::uintptr_t base) { return reinterpret_cast<HMODULE>(base); }
std::uintptr_t AsBase(HMODULE module) { return reinterpret_cast<std::uintptr_t>(module); }

// Data-file handles have their lowest bit set, as Windows marks them, so they
// can never be mistaken for an image.
HMODULE DataHandle(DataFile* file) { return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(file) | 1u); }

// Searches the live entries instead of stripping the bit and following the pointer, so a handle
// that was already freed gives null.
DataFile* DataFileFromHandle(HMODULE module)
{
    if ((AsBase(module) & 1u) == 0)
        return nullptr;
    for (auto& [path, file] : TheState().dataFiles) {
        if (DataHandle(file.get()) == module)
            return file.get();
    }
    return nullptr;
}

HMODULE Fail(DWORD code)
{
    SetLastError(code);
    return nullptr;
}

std::wstring LastComponent(std::wstring const& name)
{
    std::size_t const slash = name.find_last_of(L"\\/");
    return slash == std::wstring::npos ? name : name.substr(slash + 1);
}

bool EndsWithNoCase(std::string const& text, char const* tail)
{
    std::size_t const n = std::strlen(tail);
    return text.size() >= n && ::strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

// Versioned names count too: "libz.so.1" holds ".so." and is taken as a host library name.
bool IsHostLibraryFile(std::string const& fileName)
{
    return EndsWithNoCase(fileName, ".so") || fileName.find(".so.") != std::string::npos;
}

// The host file a library name stands for: a plain name is found in the library
// folder, a host path ("/...") is taken as it is, a Windows path goes through
// the machine root. Returns the folder and the file name apart.
bool HostCandidate(std::wstring const& name, std::string& folder, std::string& file)
{
    // A drive prefix counts as a folder even without a slash, so "C:foo.dll" is not looked up in
    // the library folder.
    bool const hasFolder = name.find_first_of(L"\\/") != std::wstring::npos || (name.size() >= 2 && name[1] == L':');
    std::wstring const last = LastComponent(name);
    if (last.empty())
        return false;
    if (!hasFolder) {
        folder = LibraryFolder();
        file = HostLibraryFileName(last);
        return true;
    }
    std::string hostPath;
    // A leading slash marks a host path only when no backslash follows; "/a\b.dll" is treated as a
    // Windows path.
    if (name[0] == L'/' && name.find(L'\\') == std::wstring::npos)
        hostPath = HostFromWide(name);
    else
        hostPath = HostPathFromWindows(name);
    std::size_t const slash = hostPath.rfind('/');
    if (hostPath.empty() || slash == std::string::npos)
        return false;
    folder = slash == 0 ? std::string("/") : hostPath.substr(0, slash);
    std::string const hostLast = hostPath.substr(slash + 1);
    // A name already in host form is kept, as in "/opt/libz.so.1". Otherwise "x64\Pendrel.dll" is
    // looked for as "libPendrel.so" in that folder.
    file = IsHostLibraryFile(hostLast) ? hostLast : HostLibraryFileName(last);
    return true;
}

// The file a path names as it stands, for reading resources: any file, a
// program ("patch.exe") as well as a library.
bool ExactHostFile(std::wstring const& name, std::string& folder, std::string& file)
{
    if (name.find_first_of(L"\\/") == std::wstring::npos && !(name.size() >= 2 && name[1] == L':'))
        return false;
    std::string const hostPath = name[0] == L'/' && name.find(L'\\') == std::wstring::npos ? HostFromWide(name)
                                                                                          : HostPathFromWindows(name);
    std::size_t const slash = hostPath.rfind('/');
    // A path that ends in a slash names a folder and is refused.
    if (hostPath.empty() || slash == std::string::npos || slash + 1 == hostPath.size())
        return false;
    folder = slash == 0 ? std::string("/") : hostPath.substr(0, slash);
    file = hostPath.substr(slash + 1);
    return true;
}

// Windows file names compare without regard to case: when the exact file is not
// there, a file of the folder that differs only in case is taken.
bool FindFile(std::string const& folder, std::string const& file, std::string& path)
{
    // The root is treated apart so that the result is "/file" and not "//file".
    std::string const exact = (folder == "/" ? std::string() : folder) + "/" + file;
    struct stat st{};
    if (::stat(exact.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        path = exact;
        return true;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        if (::strcasecmp(entry->d_name, file.c_str()) == 0) {
            path = (folder == "/" ? std::string() : folder) + "/" + entry->d_name;
            // A match that is not a regular file, such as a folder of that name, is passed over
            // and the scan goes on. The path may therefore have been written even when the result
            // is false.
            found = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
            if (found)
                break;
        }
    }
    ::closedir(dir);
    return found;
}

// A dlopen handle is not an address in the image, so the link map is used to match it with the
// module list. Bias and path are compared together, since the bias alone need not be unique.
std::uintptr_t BaseOfHandle(void* handle)
{
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return 0;
    for (LoadedModule const& m : LoadedModules()) {
        if (m.bias == map->l_addr && !m.isProgram && m.path == (map->l_name ? map->l_name : ""))
            return m.base;
    }
    // When the list has no match, the dynamic section, which lies inside the image, lets dladdr
    // name the base.
    Dl_info info{};
    if (map->l_ld && ::dladdr(map->l_ld, &info) && info.dli_fbase)
        return reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return 0;
}

DWORD ErrorOfDlopen()
{
    // dlerror hands out the pending message and clears it, so this must run before any other dl
    // call after the failed dlopen.
    char const* text = ::dlerror();
    std::string const message = text ? text : "";
    if (message.find("cannot open shared object file") != std::string::npos)
        return ERROR_MOD_NOT_FOUND; // a library it needs is missing, as on Windows
    if (message.find("undefined symbol") != std::string::npos)
        return ERROR_PROC_NOT_FOUND; // an import it needs is missing
    return ERROR_BAD_FORMAT;
}

// A symbol of this module itself, not one a dependency brings in.
void* OwnSymbol(void* handle, std::uintptr_t base, char const* name)
{
    ::dlerror();
    void* const address = ::dlsym(handle, name);
    if (!address)
        return nullptr;
    // dlsym also searches the dependencies of a handle. Without this check a library with no
    // DllMain of its own could have a dependency's DllMain called in its name.
    Dl_info info{};
    if (!::dladdr(address, &info) || reinterpret_cast<std::uintptr_t>(info.dli_fbase) != base)
        return nullptr;
    return address;
}

// Takes a fresh list on each call, so a base that has been unmapped since is not found.
std::optional<LoadedModule> ModuleAtBase(std::uintptr_t base)
{
    for (LoadedModule& m : LoadedModules()) {
        if (m.base == base)
            return std::move(m);
    }
    return std::nullopt;
}

// A dlopen handle of a module already in the process, or null.
void* OpenLoaded(LoadedModule const& m, int extraFlags = 0)
{
    if (m.isProgram)
        return ::dlopen(nullptr, RTLD_LAZY);
    // RTLD_NOLOAD never maps anything new, but a successful call still takes a reference that the
    // caller has to give back with dlclose or record.
    return ::dlopen(m.path.c_str(), RTLD_LAZY | RTLD_NOLOAD | extraFlags);
}

HMODULE LoadDataFile(std::string const& path)
{
    // The lookup creates an empty slot for a new path. Loading the same path again returns the
    // same handle with a higher count.
    auto& slot = TheState().dataFiles[path];
    if (!slot) {
        slot = std::make_unique<DataFile>();
        slot->path = path;
    }
    ++slot->references;
    return DataHandle(slot.get());
}

HMODULE LoadFile(std::string const& path, DWORD flags)
{
    bool const noInit = (flags & DONT_RESOLVE_DLL_REFERENCES) != 0;
    // Only asks whether the library is in the process already. The reference is returned at once,
    // and afterwards the pointer serves merely as a yes or no.
    void* const before = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (before)
        ::dlclose(before);
    // RTLD_NOW makes a missing import fail here, where it can be reported, and not at the first
    // call. With DONT_RESOLVE_DLL_REFERENCES functions are bound lazily.
    void* const handle = ::dlopen(path.c_str(), (noInit ? RTLD_LAZY : RTLD_NOW) | RTLD_LOCAL);
    if (!handle)
        return Fail(ErrorOfDlopen());
    std::uintptr_t const base = BaseOfHandle(handle);
    if (base == 0) {
        ::dlclose(handle);
        return Fail(ERROR_BAD_FORMAT);
    }
    FileModule& module = TheState().files[base];
    if (module.references == 0) {
        module.path = path;
        module.handle = handle;
    }
    ++module.references;
    // DllMain runs only when this call brought the library in. One that the program was linked
    // with, or that was first loaded with DONT_RESOLVE_DLL_REFERENCES and is still mapped, does
    // not get the attach call here.
    if (!before && !noInit && !module.attached) {
        if (auto* entry = reinterpret_cast<DllMainFunction>(OwnSymbol(handle, base, "DllMain"))) {
            // Set before the call, so a nested load from inside DllMain finds the module attached
            // already.
            module.attached = true;
            if (!entry(AsHandle(base), DLL_PROCESS_ATTACH, nullptr)) {
                // As on Windows, a refused attach is followed by a detach so that the library can
                // clean up. That has to happen before dlclose, while its code is still mapped.
                entry(AsHandle(base), DLL_PROCESS_DETACH, nullptr);
                TheState().files.erase(base);
                ::dlclose(handle);
                return Fail(ERROR_DLL_INIT_FAILED);
            }
        }
    }
    return AsHandle(base);
}

// Takes one reference on a module that is in the process, as LoadLibrary would.
bool AddReference(std::uintptr_t base, bool pin)
{
    State& state = TheState();
    auto found = state.files.find(base);
    if (found != state.files.end()) {
        if (found->second.pinned)
            return true;
        if (pin) {
            // RTLD_NODELETE sticks to the library after this handle is closed, so the pin needs no
            // reference of its own.
            void* const pinning = ::dlopen(found->second.path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
            if (!pinning)
                return false;
            ::dlclose(pinning);
            found->second.pinned = true;
            return true;
        }
        // The handle is not stored because it equals the recorded one. What matters is the extra
        // dlopen, which a later FreeLibrary balances with one dlclose.
        void* const again = ::dlopen(found->second.path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!again)
            return false;
        ++found->second.references;
        return true;
    }
    std::optional<LoadedModule> const m = ModuleAtBase(base);
    if (!m)
        return false;
    if (m->isProgram || m->path.empty())
        return true; // the program and the vDSO stay for good anyway
    void* const handle = OpenLoaded(*m, pin ? RTLD_NODELETE : 0);
    if (!handle)
        return false;
    // The attached flag stays false: this loader never sent the library an attach, so FreeLibrary
    // will not send it a detach.
    FileModule& module = state.files[base];
    module.handle = handle;
    module.path = m->path;
    module.references = 1;
    module.pinned = pin;
    return true;
}

// For a program file "tool", both "tool" and "TOOL.EXE" match.
bool NameIsProgram(std::wstring const& last)
{
    std::string const program = ProgramHostPath().substr(ProgramHostPath().rfind('/') + 1);
    std::string name = HostFromWide(last);
    if (EndsWithNoCase(name, ".exe"))
        name.resize(name.size() - 4);
    return ::strcasecmp(name.c_str(), program.c_str()) == 0;
}

// Only the last component counts; a folder in the name is ignored. No reference is taken.
HMODULE FindLoaded(std::wstring const& name)
{
    std::wstring const last = LastComponent(name);
    if (last.empty())
        return nullptr;
    // A known built-in settles the search: if it is not loaded the answer is null, even when a
    // library file of that name is mapped.
    if (Builtin* builtin = FindBuiltin(CanonicalBuiltinName(last)))
        return BuiltinLoaded(builtin) ? HandleOfBuiltin(builtin) : nullptr;
    std::vector<LoadedModule> const modules = LoadedModules();
    if (NameIsProgram(last))
        return AsHandle(modules.front().base);
    // "Pendrel.dll" becomes "libPendrel.so" and is compared, without regard to case, with the file
    // name of each mapped library.
    std::string const hostLast = HostFromWide(last);
    std::string const file = IsHostLibraryFile(hostLast) ? hostLast : HostLibraryFileName(last);
    for (LoadedModule const& m : modules) {
        std::string const base = m.path.substr(m.path.rfind('/') + 1);
        if (!m.isProgram && ::strcasecmp(base.c_str(), file.c_str()) == 0)
            return AsHandle(m.base);
    }
    return nullptr;
}

// Knows nothing of built-ins, so callers have to sort those out first. An unknown handle gives an
// empty path.
std::string HostPathOf(HMODULE module)
{
    if (!module)
        return ProgramHostPath();
    if (DataFile* data = DataFileFromHandle(module))
        return data->path;
    if (std::optional<LoadedModule> const m = ModuleAtBase(AsBase(module)))
        return m->path;
    return {};
}

} // namespace
} // namespace platform::loader

using namespace platform::loader;

HMODULE LoadLibraryExW(wchar_t const* fileName, HANDLE hFile, DWORD flags)
{
    if (!fileName || !*fileName || hFile)
        return Fail(ERROR_INVALID_PARAMETER);
    std::wstring const name(fileName);
    LoaderLockGuard guard;
    // The folder is dropped for this lookup, so "x64\kernel32.dll" also gives the built-in,
    // whatever the flags say.
    if (Builtin* builtin = FindBuiltin(CanonicalBuiltinName(LastComponent(name)))) {
        AddBuiltinReference(builtin);
        return HandleOfBuiltin(builtin);
    }
    std::string folder;
    std::string file;
    std::string path;
    bool const asData =
        (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) != 0;
    // For data the file is first tried exactly as named, since resources may be wanted from a
    // program or from a library in Windows form. Loading as code prefers the "lib...so" spelling.
    if (asData && ExactHostFile(name, folder, file) && FindFile(folder, file, path))
        return LoadDataFile(path);
    if (!HostCandidate(name, folder, file) || !FindFile(folder, file, path)) {
        // A path names its file, as on Windows: a folder that holds the
        // library under its Windows name ("x64\Pendrel.dll", as a package
        // carries it) and no libName.so loads that file.
        if (!ExactHostFile(name, folder, file) || !FindFile(folder, file, path))
            return Fail(ERROR_MOD_NOT_FOUND);
    }
    if (asData)
        return LoadDataFile(path);
    return LoadFile(path, flags);
}

HMODULE LoadLibraryW(wchar_t const* fileName) { return LoadLibraryExW(fileName, nullptr, 0); }

// An empty string converts without error and is then refused by LoadLibraryExW, with the same
// error as null.
HMODULE LoadLibraryExA(char const* fileName, HANDLE hFile, DWORD flags)
{
    std::wstring wide;
    if (!fileName || !WideFromAnsi(fileName, wide))
        return Fail(ERROR_INVALID_PARAMETER);
    return LoadLibraryExW(wide.c_str(), hFile, flags);
}

HMODULE LoadLibraryA(char const* fileName) { return LoadLibraryExA(fileName, nullptr, 0); }

FARPROC GetProcAddress(HMODULE module, char const* procName)
{
    // Names below 64 KiB are ordinals. Only a built-in can have them: it
    // registers an export by ordinal under the name "#<ordinal>".
    std::string ordinalName;
    bool const byOrdinal = reinterpret_cast<std::uintptr_t>(procName) < 0x10000;
    if (byOrdinal) {
        // Ordinal 7 is looked up as "#7". The string is declared outside this block because
        // procName points into it until the lookup is done.
        ordinalName = "#" + std::to_string(reinterpret_cast<std::uintptr_t>(procName));
        procName = ordinalName.c_str();
    }
    LoaderLockGuard guard;
    void* address = nullptr;
    Builtin* const builtin = BuiltinFromHandle(module);
    if (byOrdinal && !builtin) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (builtin) {
        // A handle outlives its last reference, so a built-in that has been released must be
        // refused here explicitly.
        if (!BuiltinLoaded(builtin)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        address = BuiltinExportAddress(builtin, procName);
    } else {
        // A null module stands for the program, which is first in the list.
        std::uintptr_t const base = module ? AsBase(module) : platform::LoadedModules().front().base;
        std::optional<platform::LoadedModule> const m = ModuleAtBase(base);
        if (!m) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // Borrows a handle just for the lookup, and closing it returns the reference OpenLoaded
        // took.
        if (void* const handle = OpenLoaded(*m)) {
            address = OwnSymbol(handle, base, procName);
            ::dlclose(handle);
        }
    }
    if (!address)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(address);
}

// Tries the kinds of handle in turn: built-in, data file, recorded file module, and last any other
// image in the process.
BOOL FreeLibrary(HMODULE module)
{
    LoaderLockGuard guard;
    if (Builtin* builtin = BuiltinFromHandle(module)) {
        if (ReleaseBuiltinReference(builtin))
            return TRUE;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    State& state = TheState();
    if (DataFile* data = DataFileFromHandle(module)) {
        if (--data->references == 0)
            state.dataFiles.erase(data->path);
        return TRUE;
    }
    std::uintptr_t const base = AsBase(module);
    auto found = state.files.find(base);
    if (found == state.files.end()) {
        // A module the process has without our reference (the program, a
        // library it was linked with): nothing to drop.
        if (module && ModuleAtBase(base))
            return TRUE;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    FileModule& file = found->second;
    if (file.pinned)
        return TRUE;
    // The last reference needs a fixed order: DllMain is told while its code is still mapped, then
    // the record goes, then the library is closed.
    if (file.references == 1) {
        if (file.attached) {
            if (auto* entry = reinterpret_cast<DllMainFunction>(OwnSymbol(file.handle, base, "DllMain")))
                entry(module, DLL_PROCESS_DETACH, nullptr);
        }
        // Copied first, because erasing the record destroys the field. Destructors that run inside
        // dlclose no longer find the module in the table.
        void* const handle = file.handle;
        state.files.erase(found);
        ::dlclose(handle);
        return TRUE;
    }
    // Each counted reference stands for one dlopen, so the count and dlclose go down together.
    --file.references;
    ::dlclose(file.handle);
    return TRUE;
}

// The handle comes without a reference, so the caller must not pass it to FreeLibrary on account
// of this call.
HMODULE GetModuleHandleW(wchar_t const* moduleName)
{
    LoaderLockGuard guard;
    if (!moduleName)
        return AsHandle(platform::LoadedModules().front().base);
    if (HMODULE const found = FindLoaded(moduleName))
        return found;
    return Fail(ERROR_MOD_NOT_FOUND);
}

HMODULE GetModuleHandleA(char const* moduleName)
{
    // Null is handled before the conversion, which reads the first character of its argument.
    if (!moduleName)
        return GetModuleHandleW(nullptr);
    std::wstring wide;
    if (!WideFromAnsi(moduleName, wide))
        return Fail(ERROR_INVALID_PARAMETER);
    return GetModuleHandleW(wide.c_str());
}

BOOL GetModuleHandleExW(DWORD flags, wchar_t const* moduleName, HMODULE* module)
{
    constexpr DWORD known = GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    // Cleared before any check, so every failure leaves the caller with null.
    if (module)
        *module = nullptr;
    bool const pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    bool const unchanged = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
    // Pinning changes the lifetime of the module and UNCHANGED_REFCOUNT forbids that, so the two
    // together are refused.
    if (!module || (flags & ~known) || (pin && unchanged)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Held over both the search and the new reference; otherwise another thread could free the
    // module in between.
    LoaderLockGuard guard;
    HMODULE found = nullptr;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        // Here moduleName is not a string but an address anywhere in an image. An address in a
        // built-in's code gives the image that holds the code, not the built-in's handle.
        if (auto const m = platform::ModuleContaining(reinterpret_cast<std::uintptr_t>(moduleName)))
            found = AsHandle(m->base);
    } else {
        found = moduleName ? FindLoaded(moduleName) : AsHandle(platform::LoadedModules().front().base);
    }
    if (!found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Without the unchanged flag the caller receives a reference to release with FreeLibrary, or a
    // lasting pin.
    if (!unchanged) {
        if (Builtin* builtin = BuiltinFromHandle(found)) {
            if (pin)
                platform::MakeBuiltinModuleResident(BuiltinName(builtin));
            else
                AddBuiltinReference(builtin);
        } else if (!AddReference(AsBase(found), pin)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    }
    *module = found;
    return TRUE;
}

namespace {

// The size counts characters including the terminator. "abc" with size 4 is copied whole and
// returns 3; with size 3 the buffer gets "ab" and a terminator, and the result is 3 with
// ERROR_INSUFFICIENT_BUFFER. A result equal to the size thus means the text was cut.
template <typename Char>
DWORD CopyOut(std::basic_string<Char> const& text, Char* out, DWORD size)
{
    if (size == 0 || !out) {
        SetLastError(size == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (text.size() < size) {
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = Char{};
        return static_cast<DWORD>(text.size());
    }
    std::copy(text.begin(), text.begin() + (size - 1), out);
    out[size - 1] = Char{};
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

bool CallerFileName(HMODULE module, std::wstring& name)
{
    LoaderLockGuard guard;
    if (Builtin* builtin = BuiltinFromHandle(module)) {
        if (!BuiltinLoaded(builtin))
            return false;
        // A built-in has no file, so its canonical name stands alone, such as "kernel32.dll"
        // without a folder.
        name = BuiltinName(builtin);
        return true;
    }
    if (DataFileFromHandle(module))
        return false; // not a loaded image, as on Windows
    std::string const path = HostPathOf(module);
    if (path.empty())
        return false;
    name = platform::CallerPathFromHost(path);
    return true;
}

} // namespace

DWORD GetModuleFileNameW(HMODULE module, wchar_t* fileName, DWORD size)
{
    // The name is a copy made under the loader lock, so it can be written out after the lock is
    // released.
    std::wstring name;
    if (!CallerFileName(module, name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyOut(name, fileName, size);
}

DWORD GetModuleFileNameA(HMODULE module, char* fileName, DWORD size)
{
    std::wstring name;
    if (!CallerFileName(module, name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string narrow;
    // The first call measures and the second fills. The length is passed explicitly, so n counts
    // no terminator; CopyOut adds it.
    int const n = WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr,
                                      nullptr);
    if (n > 0) {
        narrow.assign(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_ACP, 0, name.data(), static_cast<int>(name.size()), narrow.data(), n, nullptr,
                            nullptr);
    }
    return CopyOut(narrow, fileName, size);
}

namespace platform {

std::string ModuleHostPath(HMODULE module)
{
    LoaderLockGuard guard;
    // Null does not stand for the program here: it gives an empty path, as built-ins do. A
    // data-file handle gives the path of its file.
    if (!module || BuiltinFromHandle(module))
        return {};
    return HostPathOf(module);
}

} // namespace platform
