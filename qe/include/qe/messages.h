#pragma once
// The message texts of a deliverable: its string table, looked up by message
// id so that texts follow the user interface language, and the formatting of
// texts with FormatMessage inserts (%1, %2!u! ...).
//
// Every deliverable with texts of its own compiles these helpers in and reads
// its own table: LoadResourceString and the others are private to the module
// that includes this header (never bound to another module's copy), and each
// such module defines its own g_hSelfInstance, normally with
// QE_DEFINE_SELF_INSTANCE() in one of its sources. A program may instead set
// it to null, which names the program itself.

#include <cstdarg>
#include <string>

#include "platform/module.h"

// Marks a name as private to the module it is compiled into.
#define VELIX_MODULE_LOCAL __attribute__((visibility("hidden")))

// The module whose string table this deliverable reads.
extern HMODULE g_hSelfInstance VELIX_MODULE_LOCAL;

namespace qe {

// The shared work behind the helpers below, for any module.

// The text of a string of the module's table; when there is none (or it is
// empty), the fallback "<ERROR (e) LOADING STRING: id, g_hSelfInstance = h>"
// with the last error, the id and the handle as a pointer.
std::wstring LoadModuleString(HMODULE module, unsigned int id);
// The format text with its inserts filled from the list; the format text
// itself when FormatMessage refuses it.
std::wstring FormatMessageStringV(std::wstring const& format, va_list args);
std::wstring FormatMessageStringArgs(std::wstring const* format, ...);
// The module's text of the id, formatted with the arguments.
std::wstring FormatModuleMessageV(HMODULE module, unsigned int id, va_list args);
std::wstring FormatModuleMessageArgs(HMODULE module, unsigned int id, ...);

// The handle of the module whose image holds the address.
HMODULE ModuleOfAddress(void const* address);

} // namespace qe

VELIX_MODULE_LOCAL inline std::wstring LoadResourceString(unsigned int id)
{
    return qe::LoadModuleString(g_hSelfInstance, id);
}

VELIX_MODULE_LOCAL inline std::wstring FormatMessageString(std::wstring const& format, va_list args)
{
    return qe::FormatMessageStringV(format, args);
}

// The variable arguments go on as they are, so a va_list is only ever started
// in a function whose last named parameter is no reference.
template <class... Args>
VELIX_MODULE_LOCAL inline std::wstring FormatMessageString(std::wstring const& format, Args... args)
{
    return qe::FormatMessageStringArgs(&format, args...);
}

VELIX_MODULE_LOCAL inline std::wstring FormatResourceMessage(unsigned int id, va_list args)
{
    return qe::FormatModuleMessageV(g_hSelfInstance, id, args);
}

template <class... Args>
VELIX_MODULE_LOCAL inline std::wstring FormatResourceMessage(unsigned int id, Args... args)
{
    return qe::FormatModuleMessageArgs(g_hSelfInstance, id, args...);
}

// Defines this module's g_hSelfInstance as its own handle, set when the module
// is loaded.
#define QE_DEFINE_SELF_INSTANCE() HMODULE g_hSelfInstance = qe::ModuleOfAddress(&g_hSelfInstance)
