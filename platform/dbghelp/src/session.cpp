/*
 * Keeps the symbol sessions by process handle and answers questions about modules, symbols, lines
 * and stacks through libdwfl. A session lists the loaded modules sorted by base; Find picks the
 * entry that Symbol and Line then work on. Unwind takes in new modules, attaches libdwfl to this
 * process once, and leaves the start registers in the session for the callbacks that run during
 * the walk. Nothing here takes TheLock(), so callers hold it from finding a session until they are
 * done with what it returned.
 */
#include "session.h"

#include <elf.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/context.h"
#include "platform/dbghelp.h"
#include "platform/module_list.h"
#include "undecorate.h"

namespace platform::dbghelp {
namespace {

// A null path makes libdwfl search its default places for separate debug information.
char* g_debuginfoPath = nullptr;

Dwfl_Callbacks const kCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    &g_debuginfoPath,
};

// Memory of this process, read so that a bad address fails instead of faulting.
bool ReadWord(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void*)
{
    // Only a whole word counts; false tells the unwinder that the stack cannot be read there.
    iovec local{result, sizeof *result};
    iovec remote{reinterpret_cast<void*>(address), sizeof *result};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof *result);
}

// The unwinder's only thread is whatever stack the session's initial registers
// describe; its argument is the session.
pid_t NextThread(Dwfl*, void* session, void** threadArg)
{
    // The argument is null on the first call and the session on the next, so the list ends after
    // one thread.
    if (*threadArg)
        return 0;
    *threadArg = session;
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Any thread number is accepted, because the session's registers alone decide which stack is
// walked.
bool GetThread(Dwfl*, pid_t, void* session, void** threadArg)
{
    *threadArg = session;
    return true;
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArg)
{
    auto const* registers = static_cast<Session*>(threadArg)->initialRegisters;
    // The pointer is set only while Unwind runs, and no walk can start without a pc.
    if (!registers || !registers->known.test(kRegPc))
        return false;
    // Unknown registers are left out, not passed as zero. A start that has just a pc and a stack
    // pointer therefore claims nothing about the others.
    for (unsigned r = 0; r < kRegisterCount; ++r) {
        if (registers->known.test(r)) {
            Dwarf_Word const value = registers->value[r];
            if (!dwfl_thread_state_registers(thread, static_cast<int>(r), 1, &value))
                return false;
        }
    }
    dwfl_thread_state_register_pc(thread, registers->value[kRegPc]);
    return true;
}

// The two null entries are the detach callbacks; the callbacks above allocate nothing that would
// need releasing.
Dwfl_Thread_Callbacks const kThreadCallbacks = {
    NextThread, GetThread, ReadWord, SetInitialRegisters, nullptr, nullptr,
};

struct UnwindState {
    std::vector<WalkFrame>* frames;
    std::size_t max;
};

// Called once per frame, innermost first. Aborting is also how a full list ends the walk: with a
// max of 2, the second frame is stored and then stops it.
int TakeFrame(Dwfl_Frame* frame, void* arg)
{
    auto& state = *static_cast<UnwindState*>(arg);
    WalkFrame f;
    Dwarf_Addr pc = 0;
    if (!dwfl_frame_pc(frame, &pc, &f.activation))
        return DWARF_CB_ABORT;
    f.pc = pc;
    for (unsigned r = 0; r < kRegisterCount; ++r) {
        Dwarf_Word value = 0;
        if (dwfl_frame_reg(frame, r, &value) == 0)
            f.registers.Set(r, value);
    }
    // Set after the loop, so that the pc is known in each frame and agrees with f.pc, whatever the
    // unwinder said about that column.
    f.registers.Set(kRegPc, pc);
    state.frames->push_back(f);
    return state.frames->size() >= state.max ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// The vDSO has no file: its image is copied into an anonymous one for libdw.
int VdsoFile(ModuleEntry const& m)
{
    int const fd = ::memfd_create("vdso", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    auto const* data = reinterpret_cast<char const*>(m.base);
    std::size_t done = 0;
    // A write may take only part of the image, so the rest is tried again; an error or no progress
    // closes the descriptor and gives up.
    while (done < m.size) {
        ssize_t const n = ::write(fd, data + done, m.size - done);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    // The caller takes over the descriptor.
    return fd;
}

} // namespace

// Symbols of versioned libraries come as "name@@VERSION"; the version is not
// part of the name.
std::string WithoutVersion(char const* name)
{
    // Cutting at the first '@' handles both "name@VERSION" and "name@@VERSION":
    // "memcpy@@GLIBC_2.14" becomes "memcpy". A name that begins with '@' is kept whole, as cutting
    // it would leave nothing.
    char const* const at = std::strchr(name, '@');
    return at && at != name ? std::string(name, at) : std::string(name);
}

namespace {

std::atomic<DWORD> g_options{SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS};

constexpr std::size_t kMaxStoredWalks = 16;

} // namespace

// Opening libdwfl can fail and leave null, which Valid() reports. No module is known until Refresh
// or AddMissing runs.
Session::Session() : m_dwfl(dwfl_begin(&kCallbacks)) {}

Session::~Session()
{
    if (m_dwfl)
        dwfl_end(m_dwfl);
}

// Brings the module list and libdwfl's own list up to date together. With keepOld the earlier
// modules stay in both, even if unloaded since; without it the list is built from nothing.
void Session::Report(bool keepOld)
{
    if (!m_dwfl)
        return;
    std::vector<LoadedModule> const loaded = LoadedModules();
    std::vector<ModuleEntry> modules;
    if (keepOld) {
        modules = m_modules;
        dwfl_report_begin_add(m_dwfl);
    } else {
        dwfl_report_begin(m_dwfl);
    }
    for (LoadedModule const& l : loaded) {
        // Without a path there is nothing to report, and front() below needs at least one
        // character.
        if (l.path.empty())
            continue;
        // Base and path must both match, so another file loaded at a known address counts as new.
        auto const same = [&](ModuleEntry const& e) { return e.base == l.base && e.path == l.path; };
        if (keepOld && std::any_of(modules.begin(), modules.end(), same))
            continue;
        ModuleEntry e;
        e.base = l.base;
        e.size = l.size;
        e.bias = l.bias;
        e.path = l.path;
        e.name = ModuleNameFromPath(l.path);
        bool const hasFile = l.path.front() == '/';
        int const fd = hasFile ? -1 : VdsoFile(e);
        // The final true makes libdwfl add the file's own first segment address to the bias:
        // 0x10000 and 0x400 place the module at 0x10400. If the image cannot be read, the module
        // stays null but the entry is kept, so Find can still name it.
        if (hasFile || fd >= 0)
            e.module = dwfl_report_elf(m_dwfl, l.path.c_str(), l.path.c_str(), fd, l.bias, true);
        modules.push_back(std::move(e));
    }
    dwfl_report_end(m_dwfl, nullptr, nullptr);
    // Find searches by halves and depends on this order.
    std::sort(modules.begin(), modules.end(), [](ModuleEntry const& a, ModuleEntry const& b) { return a.base < b.base; });
    // This ends the life of entry pointers that Find returned earlier.
    m_modules = std::move(modules);
}

void Session::Refresh()
{
    // A module reported again into the same libdwfl session lost its symbols
    // and lines: start a session of its own for the new list instead.
    if (m_dwfl)
        dwfl_end(m_dwfl);
    m_dwfl = dwfl_begin(&kCallbacks);
    // The attachment belonged to the session just ended, and so did the module pointers in the
    // list; keeping either would refer to freed memory.
    m_attached = false;
    m_modules.clear();
    Report(false);
}

void Session::AddMissing() { Report(true); }

ModuleEntry const* Session::Find(std::uint64_t address) const
{
    // The search finds the first module that starts above the address, and one step back is the
    // only candidate. With bases 0x1000 and 0x5000 and sizes of 0x1000, 0x1800 lies 0x800 into the
    // first, while 0x3000 lies 0x2000 in and belongs to none.
    auto it = std::upper_bound(m_modules.begin(), m_modules.end(), address,
                               [](std::uint64_t a, ModuleEntry const& m) { return a < m.base; });
    if (it == m_modules.begin())
        return nullptr;
    --it;
    // The base is not above the address here, so the subtraction cannot wrap.
    return address - it->base < it->size ? &*it : nullptr;
}

std::optional<SymbolHit> Session::Symbol(ModuleEntry const& m, std::uint64_t address) const
{
    if (!m.module)
        return std::nullopt;
    GElf_Off offset = 0;
    GElf_Sym sym{};
    char const* const name = dwfl_module_addrinfo(m.module, address, &offset, &sym, nullptr, nullptr, nullptr);
    if (!name || !*name)
        return std::nullopt;
    SymbolHit hit;
    hit.rawName = WithoutVersion(name);
    // The offset counts from the symbol's start: 0x401234 with an offset of 0x34 gives 0x401200.
    hit.start = address - offset;
    hit.size = sym.st_size;
    hit.type = static_cast<unsigned char>(GELF_ST_TYPE(sym.st_info));
    return hit;
}

namespace {

// The line of a unit that covers the address by its own ranges. libdw finds
// a unit through the address ranges table alone, where clang's table may lack
// ranges its units hold.
std::optional<LineHit> LineOfCoveringUnit(Dwfl_Module* module, std::uint64_t address)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = nullptr;
    while ((unit = dwfl_module_nextcu(module, unit, &bias)) != nullptr) {
        // The unit's ranges are in the file's own addresses, so the bias comes off here and is
        // added back to the result.
        Dwarf_Addr const at = address - bias;
        Dwarf_Addr base = 0, start = 0, end = 0;
        bool covered = false;
        // Each call returns the offset for the next one; zero ends the ranges and a negative value
        // is an error. Testing covered first keeps the loop from moving past the match.
        for (ptrdiff_t offset = 0; !covered && (offset = dwarf_ranges(unit, offset, &base, &start, &end)) > 0;)
            covered = at >= start && at < end;
        if (!covered)
            continue;
        // The first covering unit settles the answer: if it has no usable line, no other unit is
        // tried.
        Dwarf_Line* const line = dwarf_getsrc_die(unit, at);
        int number = 0;
        Dwarf_Addr lineAddress = 0;
        char const* const file = line ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
        if (!file || dwarf_lineno(line, &number) != 0 || number <= 0 || dwarf_lineaddr(line, &lineAddress) != 0)
            return std::nullopt;
        return LineHit{file, number, static_cast<std::uintptr_t>(lineAddress + bias)};
    }
    return std::nullopt;
}

} // namespace

std::optional<LineHit> Session::Line(ModuleEntry const& m, std::uint64_t address) const
{
    if (!m.module)
        return std::nullopt;
    Dwfl_Line* const line = dwfl_module_getsrc(m.module, address);
    // The slower pass over the units runs only when the quick lookup finds no line at all.
    if (!line)
        return LineOfCoveringUnit(m.module, address);
    Dwarf_Addr lineAddress = 0;
    int number = 0;
    char const* const file = dwfl_lineinfo(line, &lineAddress, &number, nullptr, nullptr, nullptr);
    if (!file || number <= 0)
        return std::nullopt;
    return LineHit{file, number, static_cast<std::uintptr_t>(lineAddress)};
}

// Equal texts share one stored copy, so asking again returns the same pointer and adds nothing.
char* Session::Intern(std::string const& text)
{
    // Set elements never move; the text is handed out for the caller to read.
    return const_cast<char*>(m_texts.insert(text).first->c_str());
}

// Attaches at most once per libdwfl session. A failure is not remembered, so the next walk tries
// again.
bool Session::EnsureAttached()
{
    if (m_attached)
        return true;
    if (!m_dwfl || m_modules.empty())
        return false;
    Elf* elf = nullptr;
    // Any module with a readable image will do, as it only tells libdwfl which machine's registers
    // and rules apply.
    for (ModuleEntry const& m : m_modules) {
        GElf_Addr bias = 0;
        if (m.module && (elf = dwfl_module_getelf(m.module, &bias)))
            break;
    }
    m_attached = elf && dwfl_attach_state(m_dwfl, elf, ::getpid(), &kThreadCallbacks, this);
    return m_attached;
}

// New modules are taken in first, since a frame in an unreported module would end the walk. The
// result is empty if maxFrames is 0 or attaching fails; otherwise it has at least one frame.
std::vector<WalkFrame> Session::Unwind(Registers const& start, std::size_t maxFrames)
{
    std::vector<WalkFrame> frames;
    AddMissing();
    if (maxFrames == 0 || !EnsureAttached())
        return frames;
    initialRegisters = &start;
    UnwindState state{&frames, maxFrames};
    // The walk ends with an error at the outermost frame or where no unwind
    // information is left; the frames found until then are the stack.
    dwfl_getthread_frames(m_dwfl, static_cast<pid_t>(::syscall(SYS_gettid)), &TakeFrame, &state);
    // The pointer refers to the caller's object and must not outlive this call.
    initialRegisters = nullptr;
    // When not even the first frame could be unwound, the start itself is returned as an exact pc.
    if (frames.empty()) {
        WalkFrame only;
        only.pc = start.value[kRegPc];
        only.activation = true;
        only.registers = start;
        frames.push_back(only);
    }
    return frames;
}

std::uint64_t Session::StoreWalk(std::vector<WalkFrame> frames)
{
    // A caller may stop a walk early and never come back for it.
    while (m_walks.size() >= kMaxStoredWalks)
        m_walks.erase(m_walks.begin());
    // Numbers only rise, so the first entry of the map is the oldest walk and is dropped first:
    // with 16 stored, a new one pushes out the lowest number. Counting starts at 1 because 0 in a
    // caller's record means no walk.
    std::uint64_t const id = m_nextWalk++;
    m_walks.emplace(id, std::move(frames));
    return id;
}

// The pointer holds until that walk is dropped or pushed out; storing others does not move it.
std::vector<WalkFrame>* Session::FindWalk(std::uint64_t id)
{
    auto const found = m_walks.find(id);
    return found == m_walks.end() ? nullptr : &found->second;
}

void Session::DropWalk(std::uint64_t id) { m_walks.erase(id); }

std::mutex& TheLock()
{
    // Never deleted, so the lock still works for calls made while static objects are being
    // destroyed.
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

namespace {

std::map<HANDLE, std::unique_ptr<Session>>& Sessions()
{
    static auto* const sessions = new std::map<HANDLE, std::unique_ptr<Session>>;
    return *sessions;
}

} // namespace

Session* SessionOf(HANDLE process)
{
    auto& sessions = Sessions();
    auto const found = sessions.find(process);
    return found == sessions.end() ? nullptr : found->second.get();
}

// A handle that already has a session is refused and its session left alone. Without invade, the
// module list starts empty.
bool CreateSession(HANDLE process, bool invade)
{
    auto& sessions = Sessions();
    if (sessions.count(process))
        return false;
    auto session = std::make_unique<Session>();
    if (!session->Valid())
        return false;
    if (invade)
        session->Refresh();
    sessions.emplace(process, std::move(session));
    return true;
}

bool DestroySession(HANDLE process) { return Sessions().erase(process) != 0; }

// Never fails to give a session: all handles without one share a single fallback, whose list grows
// as walks call AddMissing.
Session& SessionFor(HANDLE process)
{
    if (Session* s = SessionOf(process))
        return *s;
    // Kept for the process, so that walks and dumps made without SymInitialize
    // do not read every module's debug information again each time.
    static Session* const own = [] {
        auto* s = new Session;
        s->Refresh();
        return s;
    }();
    return *own;
}

DWORD CurrentOptions() { return g_options; }

std::string ShownName(std::string const& rawName)
{
    return (g_options & SYMOPT_UNDNAME) ? UndecorateSymbolName(rawName.c_str()) : rawName;
}

Registers RegistersFromContext(void const* context)
{
    auto const& c = *static_cast<CONTEXT const*>(context);
    Registers r;
    // The position is the DWARF number, so Rdx comes before Rcx, and Rbp, Rsp and Rip must sit at
    // 6, 7 and 16 to match the constants.
    std::uint64_t const values[kRegisterCount] = {c.Rax, c.Rdx, c.Rcx, c.Rbx, c.Rsi, c.Rdi, c.Rbp, c.Rsp, c.R8,
                                                  c.R9,  c.R10, c.R11, c.R12, c.R13, c.R14, c.R15, c.Rip};
    for (unsigned i = 0; i < kRegisterCount; ++i)
        r.Set(i, values[i]);
    return r;
}

void RegistersToContext(Registers const& registers, void* context)
{
    auto& c = *static_cast<CONTEXT*>(context);
    DWORD64* const slots[kRegisterCount] = {&c.Rax, &c.Rdx, &c.Rcx, &c.Rbx, &c.Rsi, &c.Rdi, &c.Rbp, &c.Rsp, &c.R8,
                                            &c.R9,  &c.R10, &c.R11, &c.R12, &c.R13, &c.R14, &c.R15, &c.Rip};
    // A register the unwinder could not recover leaves its slot as it was. The slots must keep the
    // same order as in RegistersFromContext.
    for (unsigned i = 0; i < kRegisterCount; ++i) {
        if (registers.known.test(i))
            *slots[i] = registers.value[i];
    }
}

void SetOptions(DWORD options) { g_options = options; }

} // namespace platform::dbghelp
