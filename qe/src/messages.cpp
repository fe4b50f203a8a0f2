#include "qe/messages.h"

#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module_list.h"
#include "platform/string_resource.h"

// The framework library's own handle.
QE_DEFINE_SELF_INSTANCE();

namespace qe {

std::wstring LoadModuleString(HMODULE module, unsigned int id)
{
    wchar_t const* text = nullptr;
    int const length = LoadStringW(module, id, reinterpret_cast<wchar_t*>(&text), 0);
    if (length >= 1)
        return std::wstring(text, static_cast<std::size_t>(length));
    DWORD const error = GetLastError();
    return platform::FormatW(L"<ERROR (%u) LOADING STRING: %u, g_hSelfInstance = %p>", error, id,
                             static_cast<void*>(module));
}

std::wstring FormatMessageStringV(std::wstring const& format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    wchar_t* buffer = nullptr;
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER, format.c_str(),
                                        0, 0, reinterpret_cast<wchar_t*>(&buffer), 0, &copy);
    va_end(copy);
    if (length == 0)
        return format;
    std::wstring text(buffer, length);
    LocalFree(buffer);
    return text;
}

std::wstring FormatMessageStringArgs(std::wstring const* format, ...)
{
    va_list args;
    va_start(args, format);
    std::wstring text = FormatMessageStringV(*format, args);
    va_end(args);
    return text;
}

std::wstring FormatModuleMessageV(HMODULE module, unsigned int id, va_list args)
{
    return FormatMessageStringV(LoadModuleString(module, id), args);
}

std::wstring FormatModuleMessageArgs(HMODULE module, unsigned int id, ...)
{
    va_list args;
    va_start(args, id);
    std::wstring text = FormatModuleMessageV(module, id, args);
    va_end(args);
    return text;
}

HMODULE ModuleOfAddress(void const* address)
{
    auto const module = platform::ModuleContaining(reinterpret_cast<std::uintptr_t>(address));
    return module ? reinterpret_cast<HMODULE>(module->base) : nullptr;
}

} // namespace qe
