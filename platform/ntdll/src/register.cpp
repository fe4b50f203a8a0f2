// The native calls of ntdll that the system looks up by name.

#include "platform/builtin_module.h"
#include "platform/native_objects.h"

namespace {

[[maybe_unused]] bool const g_ntdllRegistered = platform::RegisterBuiltinModule(
    L"ntdll.dll", {
                      {"RtlInitUnicodeString", platform::ExportAddress(&::RtlInitUnicodeString)},
                      {"ZwCreateEvent", platform::ExportAddress(&::ZwCreateEvent)},
                      {"NtCreateEvent", platform::ExportAddress(&::ZwCreateEvent)},
                      {"ZwOpenEvent", platform::ExportAddress(&::ZwOpenEvent)},
                      {"NtOpenEvent", platform::ExportAddress(&::ZwOpenEvent)},
                  });

} // namespace
