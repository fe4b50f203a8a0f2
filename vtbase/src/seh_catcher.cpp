#include "vtbase/seh_catcher.h"

#include "platform/handles.h"
#include "platform/process_memory.h"
#include "vtbase/vt_error.h"

namespace VtBase {

bool CSehCatcher::SafeRead(void* target, void const* source, std::size_t size) noexcept
{
    std::size_t read = 0;
    return ReadProcessMemory(GetCurrentProcess(), source, target, size, &read) != FALSE && read == size;
}

void CSehCatcher::CopyIn(void* target, void const* source, std::size_t size, wchar_t const* sourceFile, int line,
                         wchar_t const* function)
{
    if (!SafeRead(target, source, size))
        ThrowError(0xC0000005u, sourceFile, line, function);
}

} // namespace VtBase
