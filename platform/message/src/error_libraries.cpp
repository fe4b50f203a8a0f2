// The message tables of three libraries that error texts are taken from:
// the product's error-message library "VtError.dll" (the product's own codes,
// bits 25 and 26 set), the directory service interfaces' "ActiveDS.dll"
// (0x80005000 to 0x80005FFF) and the native status texts of "NtDll.dll"
// (0xC002xxxx and others). Callers load them as data files and ask
// FormatMessage by the full code. Only the codes the system meets are here;
// texts end with a line break, as message tables store them.

#include <iterator>

#include "platform/builtin_module.h"
#include "platform/module_texts.h"

namespace {

constexpr LANGID kErrorLibEnglish = 0x0409;

constexpr platform::ModuleText kVtErrorMessages[] = {
    {kErrorLibEnglish, 0xE6000002, L"An internal error occurred in the product.\r\n"},
    {kErrorLibEnglish, 0xE6000007, L"%1: error %2: %3\r\n"},
    {kErrorLibEnglish, 0xA6000008, L"%1: warning %2: %3\r\n"},
    {kErrorLibEnglish, 0xE6060003, L"write\r\n"},
    {kErrorLibEnglish, 0xE6060004, L"read\r\n"},
    {kErrorLibEnglish, 0xE6060005, L"The instruction at %1 tried to %2 the memory at %3.\r\n"},
    {kErrorLibEnglish, 0xE6060006, L"Array bounds exceeded at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060007, L"A breakpoint was reached at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060008, L"Misaligned data was accessed at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060009, L"A denormal floating-point operand was used at %1.\r\n"},
    {kErrorLibEnglish, 0xE606000A, L"A floating-point division by zero occurred at %1.\r\n"},
    {kErrorLibEnglish, 0xE606000B, L"An inexact floating-point result occurred at %1.\r\n"},
    {kErrorLibEnglish, 0xE606000C, L"An invalid floating-point operation occurred at %1.\r\n"},
    {kErrorLibEnglish, 0xE606000D, L"A floating-point overflow occurred at %1.\r\n"},
    {kErrorLibEnglish, 0xE606000E, L"The floating-point stack check failed at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060010, L"An illegal instruction or a floating-point underflow occurred at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060011, L"A page of memory could not be read in at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060012, L"An integer division by zero occurred at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060013, L"An integer overflow occurred at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060014, L"An exception handler returned an invalid disposition at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060015, L"Execution continued after a non-continuable exception at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060016, L"A privileged instruction was executed at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060017, L"A single step was taken at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060018, L"The stack overflowed at %1.\r\n"},
    {kErrorLibEnglish, 0xE6060019, L"An invalid parameter was passed to a runtime function at %1.\r\n"},
    {kErrorLibEnglish, 0xE6010007, L"The operation was cancelled.\r\n"},
    {kErrorLibEnglish, 0xE6090004, L"The directory object was not found.\r\n"},
    {kErrorLibEnglish, 0xE6210001, L"A report is already being built by this data source.\r\n"},
    {kErrorLibEnglish, 0xE6210002, L"The report algorithm could not be created.\r\n"},
    {kErrorLibEnglish, 0xE6280003, L"The configuration image has a wrong revision.\r\n"},
    {kErrorLibEnglish, 0xE6280004, L"The configuration image has a wrong signature.\r\n"},
};

constexpr platform::ModuleText kActiveDsMessages[] = {
    {kErrorLibEnglish, 0x80005000, L"An invalid directory pathname was passed\r\n"},
    {kErrorLibEnglish, 0x80005001, L"An unknown directory object was requested\r\n"},
    {kErrorLibEnglish, 0x80005002, L"An unknown directory datatype was requested\r\n"},
    {kErrorLibEnglish, 0x80005003, L"The directory object has not been bound to its data\r\n"},
    {kErrorLibEnglish, 0x80005006, L"The directory property cannot be found in the cache.\r\n"},
    {kErrorLibEnglish, 0x80005008, L"One or more input parameters are invalid\r\n"},
    {kErrorLibEnglish, 0x8000500D, L"The directory property cannot be found in the cache.\r\n"},
    {kErrorLibEnglish, 0x80005010, L"The search did not return any results\r\n"},
};

constexpr platform::ModuleText kNtDllMessages[] = {
    {kErrorLibEnglish, 0xC0000005,
     L"The instruction at 0x%p referenced memory at 0x%p. The memory could not be %s.\r\n"},
    {kErrorLibEnglish, 0xC0000022,
     L"{Access Denied}\r\nA process has requested access to an object, but has not been granted those access "
     L"rights.\r\n"},
    {kErrorLibEnglish, 0xC0000034, L"Object Name not found.\r\n"},
    {kErrorLibEnglish, 0xC0020001, L"The string binding is invalid.\r\n"},
    {kErrorLibEnglish, 0xC0020002, L"The binding handle is not the correct type.\r\n"},
    {kErrorLibEnglish, 0xC0020003, L"The binding handle is invalid.\r\n"},
    {kErrorLibEnglish, 0xC0020017, L"The RPC server is unavailable.\r\n"},
};

struct ErrorLibraryTexts {
    ErrorLibraryTexts()
    {
        platform::RegisterBuiltinModule(L"VtError.dll", {});
        platform::RegisterBuiltinModuleTexts(L"VtError.dll", platform::TextTable::Messages, kVtErrorMessages,
                                             std::size(kVtErrorMessages));
        platform::RegisterBuiltinModule(L"ActiveDS.dll", {});
        platform::RegisterBuiltinModuleTexts(L"ActiveDS.dll", platform::TextTable::Messages, kActiveDsMessages,
                                             std::size(kActiveDsMessages));
        platform::RegisterBuiltinModule(L"NtDll.dll", {});
        platform::RegisterBuiltinModuleTexts(L"NtDll.dll", platform::TextTable::Messages, kNtDllMessages,
                                             std::size(kNtDllMessages));
    }
} const registerErrorLibraryTexts;

} // namespace
