#pragma once
// One symbol session per process handle: the modules it knows, reported to a
// libdw session (Dwfl) that reads their symbols, lines and call-frame
// information. Everything here runs under TheLock().

#include <elfutils/libdwfl.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::dbghelp {

struct ModuleEntry {
    std::uintptr_t base = 0;
    std::uintptr_t size = 0;
    std::uintptr_t bias = 0;
    std::string path; // host path, or the vDSO's name
    std::string name; // Windows' module name
    Dwfl_Module* module = nullptr; // null when the image could not be read
};

struct SymbolHit {
    std::string rawName;
    std::uintptr_t start = 0;
    std::uint64_t size = 0;
    unsigned char type = 0; // STT_*
    bool fromModule = false;
};

struct LineHit {
    std::string file;
    int line = 0;
    std::uintptr_t address = 0;
};

// Registers in DWARF numbering: rax rdx rcx rbx rsi rdi rbp rsp r8-r15, 16 the
// return address column (the program counter).
inline constexpr unsigned kRegisterCount = 17;
inline constexpr unsigned kRegRbp = 6;
inline constexpr unsigned kRegRsp = 7;
inline constexpr unsigned kRegPc = 16;

struct Registers {
    std::array<std::uint64_t, kRegisterCount> value{};
    std::bitset<kRegisterCount> known;
    void Set(unsigned r, std::uint64_t v)
    {
        value[r] = v;
        known.set(r);
    }
};

struct WalkFrame {
    std::uint64_t pc = 0;
    bool activation = false; // the pc is exact, not a return address
    Registers registers;
};

class Session {
public:
    Session();
    ~Session();
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;

    bool Valid() const { return m_dwfl != nullptr; }

    // Forgets what went and takes in what came (SymRefreshModuleList).
    void Refresh();
    // Takes in modules loaded since, forgetting none (a walk needs every module).
    void AddMissing();

    ModuleEntry const* Find(std::uint64_t address) const;

    std::optional<SymbolHit> Symbol(ModuleEntry const& m, std::uint64_t address) const;
    std::optional<LineHit> Line(ModuleEntry const& m, std::uint64_t address) const;

    // A text that stays valid as long as the session.
    char* Intern(std::string const& text);

    // Unwinds from the registers, innermost frame first.
    std::vector<WalkFrame> Unwind(Registers const& start, std::size_t maxFrames);

    // Walks in progress of StackWalk64, by the number kept in the caller's frame.
    std::uint64_t StoreWalk(std::vector<WalkFrame> frames);
    std::vector<WalkFrame>* FindWalk(std::uint64_t id);
    void DropWalk(std::uint64_t id);


    // Used by the unwinder's callbacks.
    Registers const* initialRegisters = nullptr;

private:
    void Report(bool keepOld);
    bool EnsureAttached();

    Dwfl* m_dwfl = nullptr;
    bool m_attached = false;
    std::vector<ModuleEntry> m_modules; // sorted by base
    std::set<std::string> m_texts;
    std::map<std::uint64_t, std::vector<WalkFrame>> m_walks;
    std::uint64_t m_nextWalk = 1;
};

// The one lock that serialises every call.
std::mutex& TheLock();

// The session of a process handle (null when not initialised), and the ones the
// writer and the walker use when the caller made none.
Session* SessionOf(HANDLE process);
bool CreateSession(HANDLE process, bool invade);
bool DestroySession(HANDLE process);
Session& SessionFor(HANDLE process);

DWORD CurrentOptions();
void SetOptions(DWORD options);

std::string WithoutVersion(char const* name);

// The name a symbol is shown by under the current options.
std::string ShownName(std::string const& rawName);

// The registers of a CONTEXT, and back.
Registers RegistersFromContext(void const* context);
void RegistersToContext(Registers const& registers, void* context);

} // namespace platform::dbghelp
