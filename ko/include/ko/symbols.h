#pragma once
// Code addresses and call stacks as text, through the debugging help library
// "dbghelp.dll", which is loaded by name while at least one reference is held
// and unloaded with the last. One process-wide lock serialises every call into
// it. Failures give shorter or empty texts, never exceptions; only a thread
// that is ended while it waits for the lock unwinds through a call.
//
// The lookups call into the library only while a reference is held; without
// one they give their raw forms. A name reads module!symbol+displacement,
// module!symbol, module!+offset (no symbol) or !0x<address> (no module).

#include <string>

#include "platform/types.h"

struct CONTEXT;
struct EXCEPTION_POINTERS;

// False when the library or one of the functions it needs is missing.
bool SymLibraryAddRef();
void SymLibraryRelease() noexcept;

// Whether the library has dealt with the address: it lies in a module it
// knows, or it was looked up before (a miss is remembered too, so that it is
// not looked up again). Both are forgotten when the library is unloaded.
bool SymEnsureModule(DWORD64 address);
std::string SymGetModuleFromAddress(DWORD64 address);
std::string SymGetNameFromAddress(DWORD64 address);
// "file.ext#line", or empty.
std::string SymGetLineFromAddress(DWORD64 address);
// The name, shortened to 40 + ".." + 40 characters when longer than 80, and
// "[file.ext#line]" when a source line is known; the name alone otherwise.
std::string SymGetFullNameFromAddress(DWORD64 address);

// Stores up to maximum return addresses after skipping skip frames, starting
// at the registers of context (a thread held still) or, without one, in the
// caller of this function on the calling thread (thread: that thread or null).
int SymCaptureStack(DWORD64* frames, CONTEXT const* context, HANDLE thread, int skip, int maximum);
// One "\n-> " line per address, the last given (the outermost caller) first.
std::string SymFormatStack(DWORD64 const* frames, unsigned int count);
// The first address outside the excluded modules (ours and the runtime's), in
// any letter case; an address in no module counts as foreign. 0 when none;
// the first address when the library cannot be used.
DWORD64 SymFindFirstForeignFrame(DWORD64 const* frames, int count);
// Writes a dump of the process (with the exception when pointers are given)
// to the file, which names a Windows path. False when nothing was written,
// also when the loader lock is held by another thread.
bool SymWriteMiniDump(std::string const& file, EXCEPTION_POINTERS* pointers, int dumpType, DWORD threadId);

// The system's own locks a dump is written under, looked up once in ntdll by
// name (the agent looks them up at start-up, so a dump never looks anything
// up); each is null where ntdll lacks it, and a dump does without it. This
// platform's ntdll has the loader lock only: the environment and the
// allocator keep their locks to themselves.
struct SystemLockEntries {
    void (*acquirePebLock)();
    BYTE (*tryAcquirePebLock)();
    void (*releasePebLock)();
    LONG (*lockLoaderLock)(ULONG flags, ULONG* disposition, void** cookie);
    LONG (*unlockLoaderLock)(ULONG flags, void* cookie);
    BYTE (*lockHeap)(HANDLE heap);
    BYTE (*unlockHeap)(HANDLE heap);
};
SystemLockEntries const& SymSystemLockEntries();

namespace ko {

// The modules SymFindFirstForeignFrame skips, separated by ";".
char const* excluded_symbol_modules();

// A reference on the library for one scope, dropped also when the thread ends
// inside it.
class TSymLibraryReference {
public:
    TSymLibraryReference() : m_held(SymLibraryAddRef()) {}
    ~TSymLibraryReference()
    {
        if (m_held)
            SymLibraryRelease();
    }
    TSymLibraryReference(TSymLibraryReference const&) = delete;
    TSymLibraryReference& operator=(TSymLibraryReference const&) = delete;

    bool Held() const noexcept { return m_held; }

private:
    bool m_held;
};

} // namespace ko
