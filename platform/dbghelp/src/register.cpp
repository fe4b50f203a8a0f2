#include "platform/builtin_module.h"
#include "platform/context.h"
#include "platform/dbghelp.h"
#include "platform/tlhelp32.h"

namespace platform {

namespace {

template <typename F>
void* Address(F* function)
{
    return reinterpret_cast<void*>(function);
}

} // namespace

void RegisterDbghelpModule()
{
    RegisterBuiltinModule(L"dbghelp.dll", {
                                              {"SymSetOptions", Address(&::SymSetOptions)},
                                              {"SymGetOptions", Address(&::SymGetOptions)},
                                              {"SymInitialize", Address(&::SymInitialize)},
                                              {"SymCleanup", Address(&::SymCleanup)},
                                              {"SymRefreshModuleList", Address(&::SymRefreshModuleList)},
                                              {"SymGetModuleInfo64", Address(&::SymGetModuleInfo64)},
                                              {"SymGetModuleBase64", Address(&::SymGetModuleBase64)},
                                              {"SymFunctionTableAccess64", Address(&::SymFunctionTableAccess64)},
                                              {"SymFromAddr", Address(&::SymFromAddr)},
                                              {"SymGetSymFromAddr64", Address(&::SymGetSymFromAddr64)},
                                              {"SymGetLineFromAddr64", Address(&::SymGetLineFromAddr64)},
                                              {"SymSetContext", Address(&::SymSetContext)},
                                              {"SymEnumSymbols", Address(&::SymEnumSymbols)},
                                              {"SymGetTypeInfo", Address(&::SymGetTypeInfo)},
                                              {"StackWalk64", Address(&::StackWalk64)},
                                              {"MiniDumpWriteDump", Address(&::MiniDumpWriteDump)},
                                          });
    // The context capture is the system's own, in both of its libraries.
    RegisterBuiltinModule(L"kernel32.dll", {
                                               {"RtlCaptureContext", Address(&::RtlCaptureContext)},
                                               {"CreateToolhelp32Snapshot", Address(&::CreateToolhelp32Snapshot)},
                                               {"Module32FirstW", Address(&::Module32FirstW)},
                                               {"Module32NextW", Address(&::Module32NextW)},
                                           });
    RegisterBuiltinModule(L"ntdll.dll", {{"RtlCaptureContext", Address(&::RtlCaptureContext)}});
}

namespace {

[[maybe_unused]] bool const g_registered = (RegisterDbghelpModule(), true);

} // namespace

} // namespace platform
