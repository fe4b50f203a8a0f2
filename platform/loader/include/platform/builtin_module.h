#pragma once
// The registry of built-in modules: our stand-ins for the system's own
// libraries. A stand-in registers the functions it exports under the library's
// name once (from a static initialiser or on first use), and LoadLibrary and
// GetProcAddress find them there. A registered name always wins over a file of
// the same name; a name nobody registered is looked for as a file.

#include <initializer_list>
#include <string_view>

namespace platform {

struct BuiltinExport {
    char const* name;
    void* address;
};

// Adds exports to the built-in module of that name, creating it on first use.
// The name compares without regard to case, with or without ".dll". Several
// stand-ins may add to one module (kernel32 is made by many). A name that is
// already registered keeps its first address; the result is false when any
// export was refused that way. Thread-safe.
bool RegisterBuiltinModule(std::wstring_view name, std::initializer_list<BuiltinExport> exports);

// A function's address as an export gives it.
template <typename F>
void* ExportAddress(F* function)
{
    return reinterpret_cast<void*>(function);
}

// A resident built-in is loaded from the start and never unloaded, as kernel32
// and ntdll are; other built-ins are loaded only while LoadLibrary references
// them, so GetModuleHandleW finds them only then.
void MakeBuiltinModuleResident(std::wstring_view name);

// While absent, LoadLibrary and GetModuleHandle do not find the built-in of
// that name, as on a machine that lacks the system library; handles already
// held keep working. For tests of callers that must cope without it.
void SetBuiltinModuleAbsent(std::wstring_view name, bool absent);

// While absent, GetProcAddress does not find that export of the built-in, as
// on a system whose library is of a version without it.
void SetBuiltinExportAbsent(std::wstring_view module, char const* exportName, bool absent);

} // namespace platform
