/*
 * Loads dbghelp.dll on demand and uses it to name addresses, walk stacks and write minidumps. The
 * state sits in one Library object under one lock: the first SymLibraryAddRef loads and prepares
 * it, the last SymLibraryRelease tears it down, and lookups give results only in between. They go
 * through SymEnsureModule, which remembers what it has asked; the full name joins the name and
 * line lookups, and SymFormatStack builds on that. Some functions take the lock while their caller
 * holds it, so it must allow re-entry by its owner.
 */
#include "ko/symbols.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/sync.h"
#include "platform/catch_all.h"
#include "platform/dbghelp.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/loader_lock.h"
#include "platform/module.h"
#include "platform/security_attributes.h"
#include "platform/threads.h"
#include "platform/tlhelp32.h"

namespace {

// kernel32's own and the runtime's modules stand where they stand on Windows:
// "platform" is our kernel32 and ntdll, the C and C++ runtimes (and the
// unwinder and sanitizer runtimes under them) are MSVCR90 and MSVCP90.
char const kExcludedModules[] =
    "kernel32;ntdll;nt;ko;MSVCR90D;MSVCR90;MSVCP90D;MSVCP90;KERNELBASE;platform;c;stdc++;gcc_s;asan;ubsan;tsan";

constexpr DWORD kOptions = SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS; // 6
constexpr DWORD kLockTimeout = 20000;
constexpr std::size_t kPiece = 1024;
constexpr DWORD kNameRoom = 1960;

// The ready flag tells whether the dbghelp pointers may be called: a release unloads the module
// but leaves their old values in place. The known ranges are those already asked about.
struct Library {
    long references = 0;
    bool ready = false;
    HMODULE module = nullptr;
    HANDLE snapshot = nullptr;
    std::vector<std::pair<DWORD64, DWORD64>> known; // start, size; sorted by start

    decltype(&::SymInitialize) initialize = nullptr;
    decltype(&::SymCleanup) cleanup = nullptr;
    decltype(&::SymGetLineFromAddr64) getLine = nullptr;
    decltype(&::SymGetModuleInfo64) getModuleInfo = nullptr;
    decltype(&::SymGetSymFromAddr64) getSymFromAddr = nullptr;
    decltype(&::SymSetOptions) setOptions = nullptr;
    decltype(&::SymGetTypeInfo) getTypeInfo = nullptr;
    decltype(&::SymSetContext) setContext = nullptr;
    decltype(&::SymEnumSymbols) enumSymbols = nullptr;
    decltype(&::SymFromAddr) fromAddr = nullptr;
    decltype(&::StackWalk64) stackWalk = nullptr;
    decltype(&::MiniDumpWriteDump) writeDump = nullptr;
    decltype(&::SymRefreshModuleList) refreshModules = nullptr; // optional
    // kernel32's, looked up with the library: a lookup takes the loader lock,
    // which a dump must not wait for.
    HANDLE (*createFile)(wchar_t const*, DWORD, DWORD, SECURITY_ATTRIBUTES*, DWORD, DWORD, HANDLE) = nullptr;
};

// Both live for the whole process: crash reports may come late at exit.
TMutex& SymLock()
{
    static auto* lock = new TMutex;
    return *lock;
}

Library& Lib()
{
    static auto* library = new Library;
    return *library;
}

template <typename F>
bool Resolve(HMODULE module, char const* name, F& out)
{
    out = reinterpret_cast<F>(GetProcAddress(module, name));
    return out != nullptr;
}

// Each lookup stands before "&& ok", so that it runs even after another has failed.
// SymRefreshModuleList does not count towards the result, so its pointer may stay null and has to
// be tested before use.
bool ResolveAll(Library& l)
{
    bool ok = Resolve(l.module, "SymInitialize", l.initialize);
    ok = Resolve(l.module, "SymCleanup", l.cleanup) && ok;
    ok = Resolve(l.module, "SymGetLineFromAddr64", l.getLine) && ok;
    ok = Resolve(l.module, "SymGetModuleInfo64", l.getModuleInfo) && ok;
    ok = Resolve(l.module, "SymGetSymFromAddr64", l.getSymFromAddr) && ok;
    ok = Resolve(l.module, "SymSetOptions", l.setOptions) && ok;
    ok = Resolve(l.module, "SymGetTypeInfo", l.getTypeInfo) && ok;
    ok = Resolve(l.module, "SymSetContext", l.setContext) && ok;
    ok = Resolve(l.module, "SymEnumSymbols", l.enumSymbols) && ok;
    ok = Resolve(l.module, "SymFromAddr", l.fromAddr) && ok;
    ok = Resolve(l.module, "StackWalk64", l.stackWalk) && ok;
    ok = Resolve(l.module, "MiniDumpWriteDump", l.writeDump) && ok;
    Resolve(l.module, "SymRefreshModuleList", l.refreshModules);
    return ok;
}

// Ranges are half open. With a known range of 0x100 bytes at 0x1000, 8 bytes at 0x10fc overlap it,
// but 8 bytes at 0x1100 do not.
bool Overlaps(std::vector<std::pair<DWORD64, DWORD64>> const& ranges, DWORD64 start, DWORD64 size)
{
    // Ranges sorted by start: only those starting before our end can reach in.
    for (auto const& r : ranges) {
        if (r.first >= start + size)
            break;
        if (r.first + r.second > start)
            return true;
    }
    return false;
}

// Inserts at the sorted place, since Overlaps stops at the first range that starts too late.
void AddRange(std::vector<std::pair<DWORD64, DWORD64>>& ranges, DWORD64 start, DWORD64 size)
{
    auto const at = std::lower_bound(ranges.begin(), ranges.end(), std::make_pair(start, size));
    ranges.insert(at, {start, size});
}

// Text beyond 1023 characters is cut, and a formatting error gives an empty text.
template <typename... A>
std::string Piece(char const* format, A... arguments)
{
    char buffer[kPiece];
    int const n = std::snprintf(buffer, sizeof buffer, format, arguments...);
    return n < 0 ? std::string() : std::string(buffer);
}

// Call it with the lock held. The size must be set before the query, because dbghelp tells from it
// which layout the caller has.
bool ModuleInfo(DWORD64 address, IMAGEHLP_MODULE64& info)
{
    Library& l = Lib();
    std::memset(&info, 0, sizeof info);
    info.SizeOfStruct = sizeof info;
    return l.ready && l.getModuleInfo(GetCurrentProcess(), address, &info);
}

// Changes ASCII letters alone, so the result does not depend on a locale.
std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + ('a' - 'A'));
    }
    return text;
}

constexpr DWORD kGenericWrite = 0x40000000;
constexpr DWORD kFileShareRead = 0x00000001;
constexpr DWORD kCreateAlways = 2;
constexpr DWORD kFileAttributeNormal = 0x00000080;

} // namespace

namespace ko {

char const* excluded_symbol_modules() { return kExcludedModules; }

} // namespace ko

bool SymLibraryAddRef()
{
    try {
        TLock lock(SymLock());
        Library& l = Lib();
        if (++l.references > 1)
            return true;
        l.module = LoadLibraryW(L"dbghelp.dll");
        // A failed load takes its reference back, so the count returns to 0 and the next call
        // tries again.
        if (!l.module || !ResolveAll(l)) {
            if (l.module)
                FreeLibrary(l.module);
            l.module = nullptr;
            --l.references;
            return false;
        }
        l.createFile = reinterpret_cast<decltype(l.createFile)>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW"));
        SymSystemLockEntries(); // so that no dump has to look them up
        l.ready = true;
        // Options come before SymInitialize, whose TRUE makes it go through the loaded modules:
        // with deferred loading on, their symbols are read when first needed and not all at once.
        l.setOptions(kOptions);
        l.initialize(GetCurrentProcess(), nullptr, TRUE);
        l.snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
        return true;
    } VELIX_CATCH_ALL {
        return false;
    }
}

void SymLibraryRelease() noexcept
{
    try {
        TLock lock(SymLock());
        Library& l = Lib();
        // A release without a matching reference is ignored, and one that is not the last just
        // counts down.
        if (l.references == 0 || --l.references != 0 || !l.ready)
            return;
        if (l.snapshot && l.snapshot != INVALID_HANDLE_VALUE)
            CloseHandle(l.snapshot);
        l.snapshot = nullptr;
        // The cleanup function lies in the library, so it runs before FreeLibrary. The known
        // ranges go too, since modules may have changed by the time the library is loaded again.
        l.cleanup(GetCurrentProcess());
        l.known.clear();
        FreeLibrary(l.module);
        l.module = nullptr;
        l.ready = false;
    } VELIX_CATCH_EVERYTHING {
        // A release throws nothing: it runs on the way out. A thread that is
        // ended in the wait keeps its reference (the library stays loaded)
        // and ends at its next wait.
    }
}

// True means that nothing is left to look up, not that a module was found: an address that failed
// is remembered as a range of 8 bytes, and a later call for it returns true. Callers therefore
// still check the result of their own module or line query.
bool SymEnsureModule(DWORD64 address)
{
    Library& l = Lib();
    if (!l.ready)
        return false;
    try {
        // A timeout leaves before the Unlock guard is made, so a lock that was not obtained is not
        // released.
        if (!SymLock().Lock(kLockTimeout))
            ThrowTimeoutException();
        struct Unlock {
            ~Unlock()
            {
                try {
                    SymLock().Unlock();
                } VELIX_CATCH_EVERYTHING {
                }
            }
        } const unlock;
        // The last reference may have gone during the wait.
        if (!l.ready)
            return false;
        if (Overlaps(l.known, address, 8))
            return true;
        IMAGEHLP_MODULE64 info;
        bool found = ModuleInfo(address, info);
        // A module loaded after SymInitialize may be unknown until the list is refreshed, so the
        // query is made once more. GetLastError has to be read straight after ModuleInfo, before
        // another call can change it.
        if (!found && GetLastError() == ERROR_MOD_NOT_FOUND && l.refreshModules) {
            l.refreshModules(GetCurrentProcess());
            found = ModuleInfo(address, info);
        }
        if (found) {
            AddRange(l.known, info.BaseOfImage, info.ImageSize);
            return true;
        }
        // Not looked up again.
        AddRange(l.known, address, 8);
        return false;
    } VELIX_CATCH_ALL {
        return false;
    }
}

std::string SymGetModuleFromAddress(DWORD64 address)
{
    try {
        TLock lock(SymLock());
        IMAGEHLP_MODULE64 info;
        if (SymEnsureModule(address) && ModuleInfo(address, info))
            return info.ModuleName;
    } VELIX_CATCH_ALL {
    }
    return {};
}

// Without a symbol the offset counts from the module's base: 0x401020 in a module at 0x400000
// gives the module name and "!+1020". With neither module nor symbol the text is "!0x401020".
std::string SymGetNameFromAddress(DWORD64 address)
{
    std::string text;
    try {
        DWORD64 base = 0;
        bool haveBase = false;
        {
            TLock lock(SymLock());
            IMAGEHLP_MODULE64 info;
            if (SymEnsureModule(address) && ModuleInfo(address, info)) {
                text += Piece("%s", info.ModuleName);
                base = info.BaseOfImage;
                haveBase = true;
            }
        }
        text += "!";
        // SYMBOL_INFO ends in a name of variable length, so the buffer has room for it behind the
        // structure, and MaxNameLen tells dbghelp how much.
        alignas(SYMBOL_INFO) char room[sizeof(SYMBOL_INFO) + kNameRoom] = {};
        auto* symbol = reinterpret_cast<SYMBOL_INFO*>(room);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = kNameRoom;
        DWORD64 displacement = 0;
        bool found = false;
        {
            // The lock was let go in between, so ready is tested again.
            TLock lock(SymLock());
            Library& l = Lib();
            found = l.ready && l.fromAddr(GetCurrentProcess(), address, &displacement, symbol);
        }
        if (found) {
            text += Piece("%s", symbol->Name);
            if (displacement != 0)
                text += Piece("+%llx", static_cast<unsigned long long>(displacement));
        } else if (haveBase) {
            if (address != base)
                text += Piece("+%llx", static_cast<unsigned long long>(address - base));
        } else {
            text += Piece("0x%llx", static_cast<unsigned long long>(address));
        }
    } VELIX_CATCH_ALL {
        // The text as far as it got.
    }
    return text;
}

std::string SymGetLineFromAddress(DWORD64 address)
{
    try {
        TLock lock(SymLock());
        Library& l = Lib();
        if (!SymEnsureModule(address) || !l.ready)
            return {};
        IMAGEHLP_LINE64 line{};
        line.SizeOfStruct = sizeof line;
        DWORD displacement = 0;
        if (!l.getLine(GetCurrentProcess(), address, &displacement, &line) || !line.FileName)
            return {};
        // The file's name and extension, without drive and folders.
        std::string const path = line.FileName;
        std::size_t const slash = path.find_last_of("\\/:");
        std::string const file = slash == std::string::npos ? path : path.substr(slash + 1);
        std::size_t const dot = file.rfind('.');
        std::string const name = dot == std::string::npos ? file : file.substr(0, dot);
        std::string const extension = dot == std::string::npos ? std::string() : file.substr(dot);
        return Piece("%s%s#%d", name.c_str(), extension.c_str(), static_cast<int>(line.LineNumber));
    } VELIX_CATCH_ALL {
        return {};
    }
}

// A name over 80 characters keeps its first and last 40 around two dots, 82 in all. When no line
// is known the name is given uncut.
std::string SymGetFullNameFromAddress(DWORD64 address)
{
    std::string const line = SymGetLineFromAddress(address);
    if (line.empty())
        return SymGetNameFromAddress(address);
    std::string name = SymGetNameFromAddress(address);
    if (name.size() > 80)
        name = name.substr(0, 40) + ".." + name.substr(name.size() - 40);
    return name + "[" + line + "]";
}

// The array needs room for maximum entries; the result tells how many were stored. Inlining is
// ruled out because a walk without a context starts in this function's own frame: merged into its
// caller, skip would drop the wrong ones.
__attribute__((noinline)) int SymCaptureStack(DWORD64* frames, CONTEXT const* context, HANDLE thread, int skip,
                                              int maximum)
{
    if (!frames || maximum <= 0)
        return 0;
    ko::TSymLibraryReference const reference;
    if (!reference.Held())
        return 0;
    int stored = 0;
    try {
        STACKFRAME64 frame{};
        CONTEXT copy{};
        if (context) {
            // StackWalk64 may change the context as it goes, so it works on a copy.
            copy = *context;
            frame.AddrPC = {copy.Rip, 0, AddrModeFlat};
            frame.AddrFrame = {copy.Rbp, 0, AddrModeFlat};
            frame.AddrStack = {copy.Rsp, 0, AddrModeFlat};
        }
        // With skip 2 and maximum 3 there are 5 steps, of which steps 2, 3 and 4 are stored,
        // counted from 0. A negative skip counts as 0.
        int const steps = std::max(skip, 0) + maximum;
        for (int i = 0; i < steps; ++i) {
            BOOL walked = FALSE;
            {
                // Locked for each step and not for the whole walk, so other threads can use the
                // symbols in between; the walk's state is in frame and copy.
                TLock lock(SymLock());
                Library& l = Lib();
                if (!l.ready)
                    break;
                // A walk without registers starts in this function, on this thread.
                walked = l.stackWalk(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), thread, &frame,
                                     context ? &copy : nullptr, nullptr, nullptr, nullptr, nullptr);
            }
            if (!walked)
                break;
            if (i >= skip)
                frames[stored++] = frame.AddrPC.Offset;
        }
    } VELIX_CATCH_ALL {
        // What was walked so far.
    }
    return stored;
}

std::string SymFormatStack(DWORD64 const* frames, unsigned int count)
{
    ko::TSymLibraryReference const reference;
    if (!reference.Held())
        return {};
    // Each frame goes in front of the earlier ones, so frames[0] ends up last: frames a, b and c
    // give c, b, a, one per line.
    std::string text;
    try {
        for (unsigned int i = 0; i < count; ++i)
            text = "\n-> " + SymGetFullNameFromAddress(frames[i]) + text;
    } VELIX_CATCH_ALL {
    }
    return text;
}

// A frame whose module is unknown counts as foreign. The answer is 0 when each frame lies in an
// excluded module, and the first frame when the library cannot be loaded.
DWORD64 SymFindFirstForeignFrame(DWORD64 const* frames, int count)
{
    std::vector<std::string> excluded;
    for (char const* p = kExcludedModules; *p;) {
        char const* end = std::strchr(p, ';');
        std::size_t const n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        excluded.push_back(Lower(std::string(p, n)));
        // Steps over the name and its semicolon, 8 + 1 for "kernel32". The last name has no
        // semicolon, so p stops on the terminator.
        p += n + (end ? 1 : 0);
    }
    // The binary search below needs sorted names, and both sides are in lower case.
    std::sort(excluded.begin(), excluded.end());
    ko::TSymLibraryReference const reference;
    if (!reference.Held())
        return count > 0 ? frames[0] : 0;
    DWORD64 result = 0;
    try {
        for (int i = 0; i < count && result == 0; ++i) {
            std::string const module = Lower(SymGetModuleFromAddress(frames[i]));
            if (module.empty() || !std::binary_search(excluded.begin(), excluded.end(), module))
                result = frames[i];
        }
    } VELIX_CATCH_ALL {
    }
    return result;
}

// Looked up once and kept. An entry the system lacks stays null, so users have to test each before
// the call.
SystemLockEntries const& SymSystemLockEntries()
{
    static SystemLockEntries const entries = [] {
        SystemLockEntries e{};
        HMODULE const ntdll = GetModuleHandleW(L"ntdll");
        if (!ntdll)
            return e;
        auto const find = [ntdll](auto& entry, char const* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(GetProcAddress(ntdll, name));
        };
        find(e.acquirePebLock, "RtlAcquirePebLock");
        find(e.tryAcquirePebLock, "RtlTryAcquirePebLock");
        find(e.releasePebLock, "RtlReleasePebLock");
        find(e.lockLoaderLock, "LdrLockLoaderLock");
        find(e.unlockLoaderLock, "LdrUnlockLoaderLock");
        find(e.lockHeap, "RtlLockHeap");
        find(e.unlockHeap, "RtlUnlockHeap");
        return e;
    }();
    return entries;
}

// The file is made before the locks are tried, so it can exist even when the result is false, for
// instance because a system lock was busy.
bool SymWriteMiniDump(std::string const& file, EXCEPTION_POINTERS* pointers, int dumpType, DWORD threadId)
{
    ko::TSymLibraryReference const reference;
    if (!reference.Held())
        return false;
    bool written = false;
    // Closed also when the thread ends while the dump is written.
    struct File {
        HANDLE handle = INVALID_HANDLE_VALUE;
        ~File()
        {
            if (handle && handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
        }
    } dump;
    try {
        auto const createFile = Lib().createFile;
        if (createFile)
            dump.handle = createFile(as_wstring(file).c_str(), kGenericWrite, kFileShareRead, nullptr,
                                     kCreateAlways, kFileAttributeNormal, nullptr);
        if (dump.handle && dump.handle != INVALID_HANDLE_VALUE) {
            // The locks are taken in the order symbols, loader, environment block, and go in
            // reverse.
            TLock lock(SymLock());
            Library& l = Lib();
            SystemLockEntries const& system = SymSystemLockEntries();
            // The loader lock, when free, so that the module list holds still;
            // then the environment block's lock, tried where it can be. A
            // lock the system does not offer is done without. No heap lock is
            // taken: the allocator here keeps its lock to itself, and no
            // process heap handle exists to lock.
            bool taken = l.ready;
            bool loader = false;
            void* cookie = nullptr;
            if (taken && system.lockLoaderLock && system.unlockLoaderLock) {
                ULONG disposition = LDR_LOCK_LOADER_LOCK_DISPOSITION_INVALID;
                // A try that finds the lock busy can also return 0, so the disposition has to be
                // checked as well.
                loader = system.lockLoaderLock(LDR_LOCK_LOADER_LOCK_FLAG_TRY_ONLY, &disposition, &cookie) == 0 &&
                         disposition == LDR_LOCK_LOADER_LOCK_DISPOSITION_LOCK_ACQUIRED;
                taken = loader;
            }
            bool environment = false;
            if (taken && system.releasePebLock && (system.tryAcquirePebLock || system.acquirePebLock)) {
                if (system.tryAcquirePebLock) {
                    environment = system.tryAcquirePebLock() != 0;
                } else {
                    system.acquirePebLock();
                    environment = true;
                }
                taken = environment;
            }
            if (taken) {
                // FALSE states that the pointers are addresses in this process. With null pointers
                // the dump is written without exception information.
                MINIDUMP_EXCEPTION_INFORMATION information{threadId, pointers, FALSE};
                written = l.writeDump(GetCurrentProcess(), GetCurrentProcessId(), dump.handle,
                                      static_cast<MINIDUMP_TYPE>(dumpType), pointers ? &information : nullptr,
                                      nullptr, nullptr) != FALSE;
            }
            // Each lock is released on its own flag, not on taken: when the environment lock is
            // busy no dump is written, but the loader lock still has to be freed.
            if (environment)
                system.releasePebLock();
            if (loader)
                system.unlockLoaderLock(0, cookie);
        }
    } VELIX_CATCH_ALL {
        written = false;
    }
    return written;
}
