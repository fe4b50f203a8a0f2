// Crash dumps and the fault location and stack of exceptions.

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>

#include "ko/structured_exception.h"
#include "ko/symbols.h"
#include "platform/catch_all.h"
#include "platform/crash_dump_folder.h"
#include "platform/module.h"
#include "platform/systime.h"
#include "platform/threads.h"

namespace {

// These flags are read on whichever thread raises or reports an exception, without a lock, so they
// have to be atomic. They are loaded one by one, so code must not rely on seeing two of them
// change together.
std::atomic<bool> g_dumpSwitch{false};
std::atomic<bool> g_stackSwitch{false};
std::atomic<bool> g_firstChanceRegistered{false};

constexpr char kDumpExclusions[] = "EThreadInterrupt;EStructuredException;C++";
constexpr int kMaxFrames = 64;
constexpr std::size_t kMaxPath = 260;

// The folder is cut off before the last dot is looked for, so a dot in a folder name does no harm:
// "C:\my.app\server.exe" gives "server". Should the module path be unavailable, the zeroed buffer
// makes the name empty.
std::string ProgramName()
{
    char path[kMaxPath] = {};
    GetModuleFileNameA(nullptr, path, static_cast<DWORD>(sizeof path));
    std::string name = path;
    // Our module paths are host paths for now: either separator ends the folder.
    std::size_t const slash = name.find_last_of("\\/");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    std::size_t const dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}

std::string HexCode(DWORD code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(code));
    return text;
}

// Step 3 of both: the fault location and the stack, from the context or from
// the caller; needs a library reference held.
void AddStackValues(EGeneric& e, CONTEXT const* context)
{
    DWORD64 frames[kMaxFrames];
    int const count = SymCaptureStack(frames, context, nullptr, context ? 0 : 3, kMaxFrames);
    DWORD64 location = SymFindFirstForeignFrame(frames, count);
    // When no foreign frame is found, the instruction pointer of the context stands in as the
    // fault location. Without a context there is no such substitute, and both name values are left
    // out.
    if (location == 0 && context)
        location = context->Rip;
    if (location != 0) {
        e.put_value("ModuleName", SymGetModuleFromAddress(location));
        e.put_value("AddressName", SymGetFullNameFromAddress(location));
    }
    if (count > 0)
        e.put_value("Stack", SymFormatStack(frames, static_cast<unsigned>(count)));
}

} // namespace

namespace ko {

// The exchange returns the previous setting, so a caller can put it back later.
bool set_dump_switch(bool on) { return g_dumpSwitch.exchange(on); }
bool set_stack_switch(bool on) { return g_stackSwitch.exchange(on); }
bool dump_switch() { return g_dumpSwitch.load(); }
bool stack_switch() { return g_stackSwitch.load(); }
bool first_chance_handler_registered() { return g_firstChanceRegistered.load(); }
void set_first_chance_handler_registered(bool registered) { g_firstChanceRegistered.store(registered); }

// The name is searched as a substring of the list, so the separators are not examined. An empty
// name is found at position 0 and therefore counts as excluded.
bool is_dump_excluded(std::string const& typeName)
{
    return std::string(kDumpExclusions).find(typeName) != std::string::npos;
}

// Builds the file name only and writes nothing. The module comes from the thrown object's
// "ModuleName", else from the first foreign stack frame, else from the program name. The kind is
// "Dump" without pointers, the type name or "C++" for a thrown object, and the hexadecimal code
// for another fault, such as "C0000005". The result is empty when there is no dump folder.
std::string crash_dump_path(EXCEPTION_POINTERS* pointers)
{
    // Kept in an optional so that it can be given up right after the last symbol lookup, before
    // the end of the scope.
    std::optional<TSymLibraryReference> reference(std::in_place);
    bool const referenced = reference->Held();
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::string module;
    std::string kind = "Dump";
    if (pointers) {
        EXCEPTION_RECORD const* record = pointers->ExceptionRecord;
        bool const thrown = record && record->ExceptionCode == kThrownExceptionCode;
        if (thrown) {
            if (EGeneric const* g = thrown_egeneric(record)) {
                try {
                    module = static_cast<std::string>(g->get_value("ModuleName"));
                } VELIX_CATCH_ALL {
                    module.clear();
                }
            }
            std::string const name = thrown_type_name(record);
            kind = name.empty() ? "C++" : name;
        } else if (record) {
            kind = HexCode(record->ExceptionCode);
        }
        if (module.empty() && pointers->ContextRecord && referenced) {
            DWORD64 frames[kMaxFrames];
            int const count = SymCaptureStack(frames, pointers->ContextRecord, nullptr, 0, kMaxFrames);
            if (DWORD64 const foreign = SymFindFirstForeignFrame(frames, count))
                module = SymGetModuleFromAddress(foreign);
        }
    }
    reference.reset();
    if (module.empty())
        module = ProgramName();
    // Windows file names may not contain these characters, but C++ type names do: "ns::Box<int>"
    // becomes "nsBoxint".
    std::erase_if(kind, [](char c) { return c == '<' || c == '>' || c == ':'; });

    std::string const folder = platform::CrashDumpFolder();
    if (folder.empty())
        return {};
    char path[kMaxPath];
    // Zero padding makes names of the same module and kind sort by time: month 3 is written as
    // "03" and 42 milliseconds as "042".
    std::snprintf(path, sizeof path, "%s\\%s_%s_%04hd_%02hd_%02hd_%02hd_%02hd_%02hd_%03hd.dmp", folder.c_str(),
                  module.c_str(), kind.c_str(), static_cast<short>(now.wYear), static_cast<short>(now.wMonth),
                  static_cast<short>(now.wDay), static_cast<short>(now.wHour), static_cast<short>(now.wMinute),
                  static_cast<short>(now.wSecond), static_cast<short>(now.wMilliseconds));
    return path;
}

} // namespace ko

std::string WriteCrashDump(EXCEPTION_POINTERS* pointers, DWORD threadId)
{
    try {
        // Spans both steps, because crash_dump_path drops its own reference before the dump is
        // written. A failure in either step comes back as an empty path.
        ko::TSymLibraryReference const reference;
        std::string path = ko::crash_dump_path(pointers);
        bool const written = !path.empty() && SymWriteMiniDump(path, pointers, 0, threadId);
        return written ? path : std::string();
    } VELIX_CATCH_ALL {
        return {};
    }
}

void EGeneric::add_crash_info(EXCEPTION_POINTERS* pointers)
{
    ko::TSymLibraryReference const reference;
    std::string const path = WriteCrashDump(pointers, GetCurrentThreadId());
    if (!path.empty())
        put_value("MiniDump", path);
    // The check comes after the dump, so "MiniDump" is recorded even when no reference is held;
    // only the stack values depend on it.
    if (!reference.Held())
        return;
    try {
        if (ko::stack_switch())
            AddStackValues(*this, pointers ? pointers->ContextRecord : nullptr);
    } VELIX_CATCH_ALL {
    }
}

void EGeneric::add_stack_info(CONTEXT const* context)
{
    // A registered first-chance handler writes the dump and finds the stack
    // itself; without one the throw site does both.
    bool const handled = ko::first_chance_handler_registered();
    if (ko::dump_switch() && !handled && !dynamic_cast<EStructuredException*>(this)) {
        std::string const path = WriteCrashDump(nullptr, GetCurrentThreadId());
        if (!path.empty())
            put_value("MiniDump", path);
    }
    // With a handler registered, the stack is added here only if the caller supplied a context.
    // Without a handler it is added either way, from the context or from the current call stack.
    if (!ko::stack_switch() || (handled && !context))
        return;
    ko::TSymLibraryReference const reference;
    if (!reference.Held())
        return;
    try {
        AddStackValues(*this, context);
    } VELIX_CATCH_ALL {
    }
}
