// The message tables of two system libraries that error texts are taken
// from: the directory service interfaces' "ActiveDS.dll" (0x80005000 to
// 0x80005FFF) and the native status texts of "NtDll.dll" (0xC002xxxx and
// others). Callers load them as data files and ask FormatMessage by the full
// code. Only the codes the system meets are here; texts end with a line
// break, as message tables store them. The product's own "VtError.dll" is a
// library file of its own whose resource section holds its tables.

#include <iterator>

#include "platform/builtin_module.h"
#include "platform/module_texts.h"

namespace {

constexpr LANGID kErrorLibEnglish = 0x0409;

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
        platform::RegisterBuiltinModule(L"ActiveDS.dll", {});
        platform::RegisterBuiltinModuleTexts(L"ActiveDS.dll", platform::TextTable::Messages, kActiveDsMessages,
                                             std::size(kActiveDsMessages));
        platform::RegisterBuiltinModule(L"NtDll.dll", {});
        platform::RegisterBuiltinModuleTexts(L"NtDll.dll", platform::TextTable::Messages, kNtDllMessages,
                                             std::size(kNtDllMessages));
    }
} const registerErrorLibraryTexts;

} // namespace
