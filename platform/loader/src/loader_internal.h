#pragma once
// What the loader's source files share.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/module.h"

namespace platform::loader {

// The loader lock: a recursive mutex that knows its owner, so that an unlock by
// another thread can be refused instead of being undefined.
class LoaderLock {
public:
    void Lock();
    bool TryLock();
    bool Unlock(); // false when the calling thread does not hold it
    bool HeldByCurrentThread() const;

private:
    std::recursive_mutex m_mutex;
    std::atomic<std::uintptr_t> m_owner{0};
    unsigned m_depth = 0;
};

LoaderLock& TheLoaderLock();

struct LoaderLockGuard {
    LoaderLockGuard() { TheLoaderLock().Lock(); }
    ~LoaderLockGuard() { TheLoaderLock().Unlock(); }
    LoaderLockGuard(LoaderLockGuard const&) = delete;
    LoaderLockGuard& operator=(LoaderLockGuard const&) = delete;
};

// Host text is UTF-8; wide text is what the callers speak.
std::string HostFromWide(std::wstring_view text);
std::wstring WideFromHost(std::string_view text);
// Narrow text of the caller's ANSI code page.
bool WideFromAnsi(char const* text, std::wstring& out);

// Built-in modules (builtin_registry.cpp). A built-in is named by its canonical
// name: lower case, with an extension (".dll" when none was given).
std::wstring CanonicalBuiltinName(std::wstring_view name);
struct Builtin;
Builtin* FindBuiltin(std::wstring_view canonicalName);
Builtin* BuiltinFromHandle(HMODULE module);
HMODULE HandleOfBuiltin(Builtin* builtin);
bool BuiltinLoaded(Builtin const* builtin);
void AddBuiltinReference(Builtin* builtin);
bool ReleaseBuiltinReference(Builtin* builtin); // false when it held none
void* BuiltinExportAddress(Builtin const* builtin, char const* name);
std::wstring const& BuiltinName(Builtin const* builtin);

// The program's own file, resolved.
std::string const& ProgramHostPath();

} // namespace platform::loader
