/*
 * Keeps the process-wide table of modules that live inside the program instead of in library
 * files, and answers the loader's questions about them. Registration and lookup meet on the
 * canonical name, so a name must pass through CanonicalBuiltinName before it is used as a key.
 * Whichever call names a module first creates its entry, and the address of that entry is the
 * HMODULE from then on. One mutex guards the containers and the export maps; the reference count
 * and the flags are atomics that are also read without it.
 */
#include <atomic>
#include <cwctype>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "loader_internal.h"
#include "platform/builtin_module.h"
#include "platform/loader_lock.h"
#include "platform/module.h"

namespace platform::loader {

// An entry counts as loaded while it is resident or its count is above zero. The absent flag only
// hides it from lookup by name: a handle given out earlier still resolves through
// BuiltinFromHandle.
struct Builtin {
    std::wstring name;
    std::map<std::string, void*> exports;
    std::atomic<long> references{0};
    std::atomic<bool> resident{false};
    std::atomic<bool> absent{false};
    std::map<std::string, void*> hidden; // exports taken out by SetBuiltinExportAbsent
};

namespace {

struct Registry {
    // Not recursive, so code that holds it must not call a function that locks it again.
    std::mutex mutex;
    std::deque<Builtin> modules; // never shrinks: handles stay valid for the process
    std::map<std::wstring, Builtin*> byName;
};

// Finds or creates the entry. The caller holds the mutex, except while the registry is still being
// built and no other thread can reach it.
Builtin& Add(Registry& r, std::wstring const& canonical)
{
    auto found = r.byName.find(canonical);
    if (found != r.byName.end())
        return *found->second;
    // Growing a deque at its end leaves the existing elements where they are, which keeps both the
    // pointers in byName and the handles valid.
    Builtin& b = r.modules.emplace_back();
    b.name = canonical;
    r.byName.emplace(canonical, &b);
    return b;
}

// The loader's own exports live in kernel32 and ntdll, which are always there.
void AddLoaderExports(Registry& r)
{
    Builtin& kernel32 = Add(r, L"kernel32.dll");
    kernel32.resident = true;
    kernel32.exports = {
        {"LoadLibraryW", ExportAddress(&::LoadLibraryW)},
        {"LoadLibraryA", ExportAddress(&::LoadLibraryA)},
        {"LoadLibraryExW", ExportAddress(&::LoadLibraryExW)},
        {"LoadLibraryExA", ExportAddress(&::LoadLibraryExA)},
        {"GetProcAddress", ExportAddress(&::GetProcAddress)},
        {"FreeLibrary", ExportAddress(&::FreeLibrary)},
        {"GetModuleHandleW", ExportAddress(&::GetModuleHandleW)},
        {"GetModuleHandleA", ExportAddress(&::GetModuleHandleA)},
        {"GetModuleHandleExW", ExportAddress(&::GetModuleHandleExW)},
        {"GetModuleFileNameW", ExportAddress(&::GetModuleFileNameW)},
        {"GetModuleFileNameA", ExportAddress(&::GetModuleFileNameA)},
    };
    Builtin& ntdll = Add(r, L"ntdll.dll");
    ntdll.resident = true;
    ntdll.exports = {
        {"LdrLockLoaderLock", ExportAddress(&::LdrLockLoaderLock)},
        {"LdrUnlockLoaderLock", ExportAddress(&::LdrUnlockLoaderLock)},
    };
}

// Created on first use and kept to the very end, so that static initialisers
// of any module may register and exit-time code may still look up.
Registry& TheRegistry()
{
    // The language runs this initialiser once even when threads race for it. The object is never
    // deleted, so no destructor takes it away at exit.
    static Registry* const registry = [] {
        auto* r = new Registry;
        AddLoaderExports(*r);
        return r;
    }();
    return *registry;
}

} // namespace

// "C:\App\KERNEL32" gives "kernel32.dll", "foo." gives "foo.dll" and "winspool.drv" stays as it
// is. A name that ends in a slash or holds nothing but dots gives an empty string, which the
// registering functions turn away.
std::wstring CanonicalBuiltinName(std::wstring_view name)
{
    std::size_t const slash = name.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos)
        name.remove_prefix(slash + 1);
    while (!name.empty() && name.back() == L'.')
        name.remove_suffix(1);
    std::wstring out;
    out.reserve(name.size() + 4);
    for (wchar_t const c : name)
        out += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    if (!out.empty() && out.find(L'.') == std::wstring::npos)
        out += L".dll";
    return out;
}

// An absent module looks the same as an unknown one, so LoadLibraryExW goes on to search for a
// file of that name.
Builtin* FindBuiltin(std::wstring_view canonicalName)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto const found = r.byName.find(std::wstring(canonicalName));
    return found == r.byName.end() || found->second->absent ? nullptr : found->second;
}

// Compares the handle with the known entries and never dereferences it, so an image base or a
// data-file handle may be passed and simply gives null.
Builtin* BuiltinFromHandle(HMODULE module)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (auto const& [name, builtin] : r.byName) {
        if (reinterpret_cast<HMODULE>(builtin) == module)
            return builtin;
    }
    return nullptr;
}

HMODULE HandleOfBuiltin(Builtin* builtin) { return reinterpret_cast<HMODULE>(builtin); }

bool BuiltinLoaded(Builtin const* builtin) { return builtin->resident || builtin->references > 0; }

void AddBuiltinReference(Builtin* builtin) { ++builtin->references; }

bool ReleaseBuiltinReference(Builtin* builtin)
{
    if (builtin->resident)
        return true;
    // A plain decrement could push the count below zero. With a count of 1 and two threads
    // releasing, one exchange stores 0; the other fails, reloads 0 into count and returns false.
    long count = builtin->references.load();
    while (count > 0) {
        if (builtin->references.compare_exchange_weak(count, count - 1))
            return true;
    }
    return false;
}

void* BuiltinExportAddress(Builtin const* builtin, char const* name)
{
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto const found = builtin->exports.find(name);
    return found == builtin->exports.end() ? nullptr : found->second;
}

std::wstring const& BuiltinName(Builtin const* builtin) { return builtin->name; }

} // namespace platform::loader

namespace platform {

bool RegisterBuiltinModule(std::wstring_view name, std::initializer_list<BuiltinExport> exports)
{
    std::wstring const canonical = loader::CanonicalBuiltinName(name);
    if (canonical.empty())
        return false;
    loader::Registry& r = loader::TheRegistry();
    std::lock_guard lock(r.mutex);
    loader::Builtin& b = loader::Add(r, canonical);
    bool all = true;
    for (BuiltinExport const& e : exports) {
        // One bad entry does not stop the rest from being registered. Registering a name again
        // with the same address is fine; with another address the first one stays and the result
        // is false.
        if (!e.name || !e.address)
            all = false;
        else if (!b.exports.emplace(e.name, e.address).second && b.exports[e.name] != e.address)
            all = false;
    }
    return all;
}

void MakeBuiltinModuleResident(std::wstring_view name)
{
    std::wstring const canonical = loader::CanonicalBuiltinName(name);
    if (canonical.empty())
        return;
    loader::Registry& r = loader::TheRegistry();
    std::lock_guard lock(r.mutex);
    loader::Add(r, canonical).resident = true;
}

void SetBuiltinModuleAbsent(std::wstring_view name, bool absent)
{
    std::wstring const canonical = loader::CanonicalBuiltinName(name);
    if (canonical.empty())
        return;
    loader::Registry& r = loader::TheRegistry();
    std::lock_guard lock(r.mutex);
    // The entry is created when needed, so a module can be marked absent before it registers its
    // exports.
    loader::Add(r, canonical).absent = absent;
}

void SetBuiltinExportAbsent(std::wstring_view module, char const* exportName, bool absent)
{
    std::wstring const canonical = loader::CanonicalBuiltinName(module);
    if (canonical.empty() || !exportName)
        return;
    loader::Registry& r = loader::TheRegistry();
    std::lock_guard lock(r.mutex);
    loader::Builtin& b = loader::Add(r, canonical);
    // Hiding and restoring are the same move in opposite directions. Only an export that is
    // registered at this moment can be hidden; an unknown name leaves nothing behind.
    auto& from = absent ? b.exports : b.hidden;
    auto& to = absent ? b.hidden : b.exports;
    auto const found = from.find(exportName);
    if (found == from.end())
        return;
    to.insert(*found);
    from.erase(found);
}

} // namespace platform
