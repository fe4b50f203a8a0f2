// Stack walks: StackWalk64 over libdw's unwinder, one frame per call.

#include <elfutils/libdwfl.h>

#include <cstring>

#include "platform/context.h"
#include "platform/dbghelp.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/threads.h"
#include "session.h"
#include "stack_capture.h"

namespace platform::dbghelp {
namespace {

// The first call unwinds the whole stack up to this many frames, and the later calls only read
// from it.
constexpr std::size_t kMaxFrames = 512;

// Where the walk stands, kept in the caller's frame record.
constexpr std::size_t kWalkSlot = 0;
// Holds the index of the frame handed out last. The slot before it holds the walk's number, where
// 0 means none yet, so a caller has to clear the record before its first call.
constexpr std::size_t kIndexSlot = 1;

// The index must be within frames. A register the unwinder could not recover is shown as 0.
void Fill(STACKFRAME64& frame, std::vector<WalkFrame> const& frames, std::size_t index)
{
    WalkFrame const& f = frames[index];
    auto const flat = [](ADDRESS64& a, std::uint64_t offset) {
        a.Offset = offset;
        a.Segment = 0;
        a.Mode = AddrModeFlat;
    };
    flat(frame.AddrPC, f.pc);
    // The return address is simply the next frame's pc, and 0 for the outermost one.
    flat(frame.AddrReturn, index + 1 < frames.size() ? frames[index + 1].pc : 0);
    flat(frame.AddrFrame, f.registers.known.test(kRegRbp) ? f.registers.value[kRegRbp] : 0);
    flat(frame.AddrStack, f.registers.known.test(kRegRsp) ? f.registers.value[kRegRsp] : 0);
    frame.FuncTableEntry = nullptr;
    std::memset(frame.Params, 0, sizeof frame.Params);
    frame.Far = FALSE;
    frame.Virtual = FALSE;
}

} // namespace

std::vector<WalkFrame> WalkFrom(Session& session, Registers const& start, std::size_t maxFrames)
{
    return session.Unwind(start, maxFrames);
}

std::vector<WalkFrame> WalkCaller(Session& session, CONTEXT const& here, std::uint64_t callerReturn,
                                  std::size_t maxFrames)
{
    // The eight extra frames make up for those dropped below: for 512 wanted, 520 are asked for,
    // and if 2 are dropped the remaining 518 are cut to 512. If callerReturn is not among them,
    // nothing is dropped.
    std::vector<WalkFrame> frames = session.Unwind(RegistersFromContext(&here), maxFrames + 8);
    // Drop our own frames: the walk starts at the caller's return address.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].pc == callerReturn) {
            frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    if (frames.size() > maxFrames)
        frames.resize(maxFrames);
    return frames;
}

} // namespace platform::dbghelp

using namespace platform::dbghelp;

// The first call stores a walk in the session and returns its innermost frame; each later call
// with the same record returns the next. The four callback arguments have no names and are not
// used. Inlining would spoil the return address that marks the caller's frame.
__attribute__((noinline)) BOOL StackWalk64(DWORD machineType, HANDLE process, HANDLE thread, STACKFRAME64* frame,
                                           void* contextRecord, PREAD_PROCESS_MEMORY_ROUTINE64,
                                           PFUNCTION_TABLE_ACCESS_ROUTINE64, PGET_MODULE_BASE_ROUTINE64,
                                           PTRANSLATE_ADDRESS_ROUTINE64)
{
    if (machineType != IMAGE_FILE_MACHINE_AMD64 || !frame) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Taken before anything else, while this frame is still as the caller left it.
    CONTEXT here{};
    // True only for a first call that gives neither a context nor a pc. A continuing call has a
    // walk number in its record and captures nothing.
    bool const fromHere = frame->Reserved[kWalkSlot] == 0 && !contextRecord && frame->AddrPC.Offset == 0;
    if (fromHere)
        RtlCaptureContext(&here);
    auto const callerReturn = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
    // Without registers only the calling thread can be walked: another
    // thread's are read with GetThreadContext and passed in.
    if (fromHere && thread) {
        // A thread handle is accepted here only if it means the calling thread, whose registers
        // were just captured.
        DWORD const id = GetThreadId(thread);
        if (id == 0)
            return FALSE; // the handle table said why
        if (id != GetCurrentThreadId()) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
    }

    // Held until the return, because frames points into the session.
    std::lock_guard lock(TheLock());
    Session& session = SessionFor(process);
    std::uint64_t id = frame->Reserved[kWalkSlot];
    std::vector<WalkFrame>* frames = nullptr;
    std::size_t index = 0;
    if (id == 0) {
        std::vector<WalkFrame> walk;
        if (fromHere) {
            walk = WalkCaller(session, here, callerReturn, kMaxFrames);
        } else if (contextRecord) {
            walk = WalkFrom(session, RegistersFromContext(contextRecord), kMaxFrames);
        } else {
            Registers start;
            // Zero in the stack or frame field is taken as not given, and that register stays
            // unknown.
            start.Set(kRegPc, frame->AddrPC.Offset);
            if (frame->AddrStack.Offset)
                start.Set(kRegRsp, frame->AddrStack.Offset);
            if (frame->AddrFrame.Offset)
                start.Set(kRegRbp, frame->AddrFrame.Offset);
            walk = WalkFrom(session, start, kMaxFrames);
        }
        if (walk.empty())
            return FALSE;
        id = session.StoreWalk(std::move(walk));
        frame->Reserved[kWalkSlot] = id;
        frame->Reserved[kIndexSlot] = 0;
        frames = session.FindWalk(id);
    } else {
        // The number is no longer found once the walk has ended or newer walks have pushed it out.
        frames = session.FindWalk(id);
        if (!frames) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Raised before use, as the first call gave out index 0: the second call gets 1.
        index = static_cast<std::size_t>(++frame->Reserved[kIndexSlot]);
    }
    // This is the normal end. With three frames the fourth call arrives with index 3, frees the
    // walk and returns FALSE. A first call cannot end here, since an empty walk was refused above.
    if (index >= frames->size()) {
        session.DropWalk(id);
        return FALSE;
    }
    Fill(*frame, *frames, index);
    // The context is read only on the first call; on each call that yields a frame it receives the
    // registers known for it.
    if (contextRecord)
        RegistersToContext((*frames)[index].registers, contextRecord);
    return TRUE;
}

// Unlike the walker, this needs a session made for the handle and does not fall back to the shared
// one.
void* SymFunctionTableAccess64(HANDLE process, DWORD64 addressBase)
{
    std::lock_guard lock(TheLock());
    Session* const session = SessionOf(process);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ModuleEntry const* const m = session->Find(addressBase);
    if (!m || !m->module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Dwarf_Addr bias = 0;
    // The result is libdw's call-frame information for the whole module, not a table entry for the
    // address. The .eh_frame data is tried first, then .debug_frame. It belongs to the module, so
    // it must not be freed or used after the session is refreshed or destroyed.
    if (Dwarf_CFI* const cfi = dwfl_module_eh_cfi(m->module, &bias))
        return cfi;
    return dwfl_module_dwarf_cfi(m->module, &bias);
}
