/*
 * Hands the addresses of the symbol, stack walk, dump and module snapshot functions to the builtin
 * module registry, under the names of the Windows libraries that export them. The registration
 * runs while static objects are initialised, before any explicit call is needed.
 */
#include "platform/builtin_module.h"
#include "platform/context.h"
#include "platform/dbghelp.h"
#include "platform/tlhelp32.h"

namespace platform {

// Each entry pairs an export name with a function's address. The name is plain text that the
// compiler does not compare with the function, so the two have to be kept in step by hand.
void RegisterDbghelpModule()
{
    RegisterBuiltinModule(L"dbghelp.dll", {
                                              {"SymSetOptions", ExportAddress(&::SymSetOptions)},
                                              {"SymGetOptions", ExportAddress(&::SymGetOptions)},
                                              {"SymInitialize", ExportAddress(&::SymInitialize)},
                                              {"SymCleanup", ExportAddress(&::SymCleanup)},
                                              {"SymRefreshModuleList", ExportAddress(&::SymRefreshModuleList)},
                                              {"SymGetModuleInfo64", ExportAddress(&::SymGetModuleInfo64)},
                                              {"SymGetModuleBase64", ExportAddress(&::SymGetModuleBase64)},
                                              {"SymFunctionTableAccess64", ExportAddress(&::SymFunctionTableAccess64)},
                                              {"SymFromAddr", ExportAddress(&::SymFromAddr)},
                                              {"SymGetSymFromAddr64", ExportAddress(&::SymGetSymFromAddr64)},
                                              {"SymGetLineFromAddr64", ExportAddress(&::SymGetLineFromAddr64)},
                                              {"SymSetContext", ExportAddress(&::SymSetContext)},
                                              {"SymEnumSymbols", ExportAddress(&::SymEnumSymbols)},
                                              {"SymGetTypeInfo", ExportAddress(&::SymGetTypeInfo)},
                                              {"StackWalk64", ExportAddress(&::StackWalk64)},
                                              {"MiniDumpWriteDump", ExportAddress(&::MiniDumpWriteDump)},
                                          });
    // The context capture is the system's own, in both of its libraries.
    RegisterBuiltinModule(L"kernel32.dll", {
                                               {"RtlCaptureContext", ExportAddress(&::RtlCaptureContext)},
                                               {"CreateToolhelp32Snapshot", ExportAddress(&::CreateToolhelp32Snapshot)},
                                               {"Module32FirstW", ExportAddress(&::Module32FirstW)},
                                               {"Module32NextW", ExportAddress(&::Module32NextW)},
                                           });
    // The same address as under kernel32.dll, so both names lead to one function.
    RegisterBuiltinModule(L"ntdll.dll", {{"RtlCaptureContext", ExportAddress(&::RtlCaptureContext)}});
}

namespace {

// The comma turns a function without a result into an initialiser for the constant, which nothing
// reads. Its order against initialisers in other source files is not fixed, so the registry has to
// work that early. When linked from a static library, the object must be pulled in, or the
// initialiser never runs.
[[maybe_unused]] bool const g_registered = (RegisterDbghelpModule(), true);

} // namespace

} // namespace platform
