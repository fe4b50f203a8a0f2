// The dump writer: what the dump format holds, gathered from this process.

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/dbghelp.h"
#include "platform/dump_file.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/module_list.h"
#include "session.h"
#include "stack_capture.h"
#include "undecorate.h"

// The file module's, looked up at run time; called through its own type.
struct OVERLAPPED;

namespace platform::dbghelp {
namespace {

// The longest stack a dump holds; deeper frames are left out.
constexpr std::size_t kMaxDumpFrames = 256;

// A Windows error code goes in and its HRESULT becomes the last error, so 87 is stored as
// 0x80070057. The constant FALSE lets a caller set the error and leave in one statement.
BOOL FailAsHresult(DWORD code)
{
    // The dump writer reports its failures as HRESULTs.
    SetLastError(static_cast<DWORD>(HRESULT_FROM_WIN32(code)));
    return FALSE;
}

// Copies from memory the caller vouched for, failing instead of faulting.
template <typename T>
bool ReadRecord(void const* address, T& out)
{
    // The kernel does the copying even though the target is this very process: an unreadable
    // address then comes back as an error or a short count, not as a signal. Only a full count is
    // success, so out must not be used after false.
    iovec local{&out, sizeof out};
    iovec remote{const_cast<void*>(address), sizeof out};
    return address && ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof out);
}

// The kernel names each entry of this directory after a thread id. If the directory cannot be
// opened the list is empty, and the dump is still written.
std::vector<std::uint32_t> ThreadIds()
{
    std::vector<std::uint32_t> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            unsigned long const id = std::strtoul(entry->d_name, &end, 10);
            // The first test drops "." and "..", where no digit is read, and the second drops
            // names with anything after the digits.
            if (end != entry->d_name && *end == '\0')
                ids.push_back(static_cast<std::uint32_t>(id));
        }
        ::closedir(dir);
    }
    return ids;
}

// Each walked frame gives one entry, even when no module, symbol or line is found; those fields
// then keep their defaults. The caller holds TheLock(), since the session is read throughout.
void Describe(Session& session, std::vector<WalkFrame> const& frames, DumpContents& dump)
{
    for (WalkFrame const& f : frames) {
        DumpFrame out;
        out.address = f.pc;
        // A return address names the call: look up the byte before it.
        std::uint64_t const at = f.activation || f.pc == 0 ? f.pc : f.pc - 1;
        if (ModuleEntry const* m = session.Find(at)) {
            out.module = m->name;
            if (auto const symbol = session.Symbol(*m, at)) {
                out.symbol = UndecorateSymbolName(symbol->rawName.c_str());
                // Measured from the real pc, not from the address looked up. For a symbol at
                // 0x1000 and a return address of 0x1020, the lookup uses 0x101f and the
                // displacement is 0x20.
                out.displacement = f.pc - symbol->start;
            }
            if (auto const line = session.Line(*m, at)) {
                out.file = line->file;
                out.line = static_cast<std::uint32_t>(line->line);
            }
        }
        dump.stack.push_back(std::move(out));
    }
}

using WriteFileFunction = BOOL (*)(HANDLE, void const*, DWORD, DWORD*, OVERLAPPED*);

} // namespace
} // namespace platform::dbghelp

using namespace platform::dbghelp;

// Checks the arguments, gathers the dump in memory, and only then encodes and writes it, so a
// failure while gathering leaves the file untouched. It must not be inlined: the captured
// registers and the return address have to belong to a frame of its own for WalkCaller to find
// where the caller's stack begins.
__attribute__((noinline)) BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                                                 MINIDUMP_EXCEPTION_INFORMATION const* exceptionParam,
                                                 MINIDUMP_USER_STREAM_INFORMATION const* userStreamParam,
                                                 MINIDUMP_CALLBACK_INFORMATION const* callbackParam)
{
    CONTEXT here{};
    RtlCaptureContext(&here);
    auto const callerReturn = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));

    // The id decides which process is dumped, and only this one is accepted; the handle merely
    // picks the symbol session further down.
    if (processId != static_cast<DWORD>(::getpid()))
        return FailAsHresult(ERROR_INVALID_PARAMETER);
    if (userStreamParam || callbackParam)
        return FailAsHresult(ERROR_NOT_SUPPORTED);
    if (!file || file == INVALID_HANDLE_VALUE)
        return FailAsHresult(ERROR_INVALID_HANDLE);
    // The file is written through kernel32, whichever stand-in made the handle.
    HMODULE const kernel32 = GetModuleHandleW(L"kernel32.dll");
    auto const writeFile = reinterpret_cast<WriteFileFunction>(GetProcAddress(kernel32, "WriteFile"));
    if (!writeFile)
        return FailAsHresult(ERROR_INVALID_HANDLE);

    platform::DumpContents dump;
    dump.processId = processId;
    // The calling thread stands unless exception information names another.
    dump.threadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    dump.dumpType = static_cast<std::uint32_t>(dumpType);
    dump.timeMilliseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    dump.programPath = platform::LoadedModules().front().path;

    EXCEPTION_POINTERS pointers{};
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    bool haveContext = false;
    if (exceptionParam) {
        dump.threadId = exceptionParam->ThreadId;
        // These records are reached through pointers that may be bad in a crashing process, so
        // each is copied by ReadRecord before a field is used.
        if (!ReadRecord(exceptionParam->ExceptionPointers, pointers))
            return FailAsHresult(ERROR_INVALID_PARAMETER);
        // Either pointer may be null. Without a record the dump has no exception, and without a
        // context it has no registers and the walk starts from the caller.
        if (pointers.ExceptionRecord) {
            if (!ReadRecord(pointers.ExceptionRecord, record))
                return FailAsHresult(ERROR_INVALID_PARAMETER);
            platform::DumpException e;
            e.code = record.ExceptionCode;
            e.flags = record.ExceptionFlags;
            e.address = reinterpret_cast<std::uint64_t>(record.ExceptionAddress);
            // The count comes from the record and may exceed its array of 15; a count of 40 copies
            // 15 values.
            DWORD const n = std::min<DWORD>(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
            e.parameters.assign(record.ExceptionInformation, record.ExceptionInformation + n);
            dump.exception = std::move(e);
        }
        if (pointers.ContextRecord) {
            if (!ReadRecord(pointers.ContextRecord, context))
                return FailAsHresult(ERROR_INVALID_PARAMETER);
            haveContext = true;
            // This order is not the DWARF one of Registers: Rcx comes before Rdx here, and the
            // flags follow Rip as the last of the 18 values.
            dump.registers = {context.Rax, context.Rcx, context.Rdx, context.Rbx, context.Rsp, context.Rbp,
                              context.Rsi, context.Rdi, context.R8,  context.R9,  context.R10, context.R11,
                              context.R12, context.R13, context.R14, context.R15, context.Rip, context.EFlags};
        }
    }

    {
        // The session and its module list are only stable under the lock. The scope ends before
        // encoding and writing, so a slow file does not hold up other symbol calls.
        std::lock_guard lock(TheLock());
        Session& session = SessionFor(process);
        // A given context already describes the wanted frame, so nothing is trimmed from it; the
        // registers captured here still include this function, which WalkCaller removes.
        std::vector<WalkFrame> const frames = haveContext
                                                  ? WalkFrom(session, RegistersFromContext(&context), kMaxDumpFrames)
                                                  : WalkCaller(session, here, callerReturn, kMaxDumpFrames);
        dump.stackThreadId = dump.threadId;
        Describe(session, frames, dump);
        for (platform::LoadedModule const& m : platform::LoadedModules())
            dump.modules.push_back({m.base, m.size, platform::ModuleNameFromPath(m.path), m.path});
    }
    dump.threads = ThreadIds();

    std::vector<std::uint8_t> const bytes = platform::EncodeDump(dump);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        // At most 1 MiB per call, which also keeps the cast to DWORD lossless. A dump of 2.5 MiB
        // takes three calls when each writes all it is given.
        DWORD const chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!writeFile(file, bytes.data() + done, chunk, &written, nullptr))
            return FailAsHresult(GetLastError());
        // A success that wrote nothing would keep this loop running for ever.
        if (written == 0)
            return FailAsHresult(ERROR_WRITE_FAULT);
        // A short write moves on only by what was taken, and the next chunk starts there.
        done += written;
    }
    return TRUE;
}
