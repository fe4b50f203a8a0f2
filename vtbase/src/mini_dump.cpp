#include "vtbase/mini_dump.h"

#include <vector>

#include "platform/catch_all.h"
#include "platform/clock.h"
#include "platform/dbghelp.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_paths.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/security_attributes.h"
#include "platform/security_descriptor.h"
#include "platform/threads.h"
#include "vtbase/error_text.h"

namespace VtBase {

namespace {

constexpr DWORD kPathSize = 520;
// Names tried after the first when they exist already.
constexpr DWORD kMoreNames = 64;

std::wstring ProgramBaseName()
{
    wchar_t program[kPathSize] = {};
    DWORD const length = GetModuleFileNameW(nullptr, program, kPathSize);
    if (length == 0 || length >= kPathSize)
        return L"dmpfile";
    std::wstring name(program, length);
    // A program outside the machine root has a host path.
    if (std::size_t const slash = name.find_last_of(L"\\/"); slash != std::wstring::npos)
        name.erase(0, slash + 1);
    if (std::size_t const dot = name.rfind(L'.'); dot != std::wstring::npos)
        name.erase(dot);
    return name.empty() ? std::wstring(L"dmpfile") : name;
}

std::wstring TempFolder()
{
    wchar_t folder[kPathSize] = {};
    DWORD const length = GetTempPathW(kPathSize, folder);
    return length > 0 && length < kPathSize ? std::wstring(folder, length) : std::wstring();
}

bool WriteDump(HANDLE file, EXCEPTION_POINTERS const* pointers)
{
    HMODULE const library = LoadLibraryW(L"dbghelp.dll");
    if (!library)
        return false;
    auto const write = reinterpret_cast<decltype(&::MiniDumpWriteDump)>(GetProcAddress(library, "MiniDumpWriteDump"));
    bool written = false;
    if (write) {
        MINIDUMP_EXCEPTION_INFORMATION information{GetCurrentThreadId(), const_cast<EXCEPTION_POINTERS*>(pointers),
                                                   FALSE};
        MINIDUMP_EXCEPTION_INFORMATION const* const exception = pointers ? &information : nullptr;
        written = write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithFullMemory, exception, nullptr,
                        nullptr) != FALSE ||
                  write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, exception, nullptr,
                        nullptr) != FALSE;
    } else {
        SetLastError(127);
    }
    DWORD const error = GetLastError();
    FreeLibrary(library);
    SetLastError(error);
    return written;
}

} // namespace

std::wstring WriteMiniDump(EXCEPTION_POINTERS const* pointers) noexcept
{
    try {
        std::wstring const prefix = TempFolder() + ProgramBaseName();
        // The account's alone: a dump holds what the process held.
        std::vector<BYTE> descriptor = platform::SecurityDescriptorFromSddl(L"D:P(A;;FA;;;CO)");
        SECURITY_ATTRIBUTES attributes{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)), descriptor.empty() ? nullptr : descriptor.data(), FALSE};
        DWORD const stamp = static_cast<DWORD>(GetTickCount64());
        HANDLE file = INVALID_HANDLE_VALUE;
        std::wstring path;
        for (DWORD k = 0; k <= kMoreNames; ++k) {
            path = prefix + platform::FormatW(L"-%08X.dmp", stamp + k);
            file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
                break;
        }
        if (file == INVALID_HANDLE_VALUE)
            return L"Can't create file in temp folder!";
        bool const written = WriteDump(file, pointers);
        DWORD const error = GetLastError();
        CloseHandle(file);
        return written ? path : FormatErrorCode(error);
    } VELIX_CATCH_EVERYTHING {
        return L"Can't create file in temp folder!";
    }
}

} // namespace VtBase
