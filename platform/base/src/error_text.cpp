#include "platform/error_text.h"

#include <algorithm>
#include <iterator>

#include "platform/errors.h"

namespace {

struct Message {
    std::uint32_t code;
    wchar_t const* text;
};

// Sorted by code. Win32 codes first (below 0x10000), then HRESULTs.
constexpr Message kMessages[] = {
    {0, L"The operation completed successfully."},
    {1, L"Incorrect function."},
    {2, L"The system cannot find the file specified."},
    {3, L"The system cannot find the path specified."},
    {4, L"The system cannot open the file."},
    {5, L"Access is denied."},
    {6, L"The handle is invalid."},
    {8, L"Not enough memory resources are available to process this command."},
    {11, L"An attempt was made to load a program with an incorrect format."},
    {12, L"The access code is invalid."},
    {13, L"The data is invalid."},
    {14, L"Not enough memory resources are available to complete this operation."},
    {15, L"The system cannot find the drive specified."},
    {17, L"The system cannot move the file to a different disk drive."},
    {18, L"There are no more files."},
    {19, L"The media is write protected."},
    {21, L"The device is not ready."},
    {23, L"Data error (cyclic redundancy check)."},
    {24, L"The program issued a command but the command length is incorrect."},
    {25, L"The drive cannot locate a specific area or track on the disk."},
    {29, L"The system cannot write to the specified device."},
    {30, L"The system cannot read from the specified device."},
    {31, L"A device attached to the system is not functioning."},
    {32, L"The process cannot access the file because it is being used by another process."},
    {33, L"The process cannot access the file because another process has locked a portion of the file."},
    {38, L"Reached the end of the file."},
    {39, L"The disk is full."},
    {50, L"The request is not supported."},
    {53, L"The network path was not found."},
    {64, L"The specified network name is no longer available."},
    {80, L"The file exists."},
    {87, L"The parameter is incorrect."},
    {109, L"The pipe has been ended."},
    {112, L"There is not enough space on the disk."},
    {120, L"This function is not supported on this system."},
    {121, L"The semaphore timeout period has expired."},
    {122, L"The data area passed to a system call is too small."},
    {123, L"The filename, directory name, or volume label syntax is incorrect."},
    {126, L"The specified module could not be found."},
    {127, L"The specified procedure could not be found."},
    {131, L"An attempt was made to move the file pointer before the beginning of the file."},
    {145, L"The directory is not empty."},
    {161, L"The specified path is invalid."},
    {170, L"The requested resource is in use."},
    {183, L"Cannot create a file when that file already exists."},
    {203, L"The system could not find the environment option that was entered."},
    {206, L"The filename or extension is too long."},
    {231, L"All pipe instances are busy."},
    {232, L"The pipe is being closed."},
    {233, L"No process is on the other end of the pipe."},
    {234, L"More data is available."},
    {258, L"The wait operation timed out."},
    {259, L"No more data is available."},
    {267, L"The directory name is invalid."},
    {288, L"Attempt to release mutex not owned by caller."},
    {298, L"Too many posts were made to a semaphore."},
    {299, L"Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {487, L"Attempt to access invalid address."},
    {534, L"Arithmetic result exceeded 32 bits."},
    {535, L"There is a process on other end of the pipe."},
    {735, L"{Abandoned wait} The wait was abandoned."},
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, L"Overlapped I/O event is not in a signaled state."},
    {997, L"Overlapped I/O operation is in progress."},
    {998, L"Invalid access to memory location."},
    {1001, L"Recursion too deep; the stack overflowed."},
    {1004, L"Invalid flags."},
    {1008, L"An attempt was made to reference a token that does not exist."},
    {1009, L"The configuration registry database is corrupt."},
    {1010, L"The configuration registry key is invalid."},
    {1011, L"The configuration registry key could not be opened."},
    {1012, L"The configuration registry key could not be read."},
    {1013, L"The configuration registry key could not be written."},
    {1015, L"The registry is corrupted. The structure of one of the files containing registry data is corrupted, or the system's memory image of the file is corrupted, or the file could not be recovered because the alternate copy or log was absent or corrupted."},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion."},
    {1020, L"Cannot create a symbolic link in a registry key that already has subkeys or values."},
    {1053, L"The service did not respond to the start or control request in a timely fashion."},
    {1056, L"An instance of the service is already running."},
    {1060, L"The specified service does not exist as an installed service."},
    {1062, L"The service has not been started."},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    {1114, L"A dynamic link library (DLL) initialization routine failed."},
    {1167, L"The device is not connected."},
    {1168, L"Element not found."},
    {1223, L"The operation was canceled by the user."},
    {1225, L"The remote computer refused the network connection."},
    {1236, L"The network connection was aborted by the local system."},
    {1314, L"A required privilege is not held by the client."},
    {1332, L"No mapping between account names and security IDs was done."},
    {1337, L"The security ID structure is invalid."},
    {1355, L"The specified domain either does not exist or could not be contacted."},
    {1359, L"An internal error occurred."},
    {1460, L"This operation returned because the timeout period expired."},
    {1603, L"Fatal error during installation."},
    {1618, L"Another installation is already in progress. Complete that installation before proceeding with this install."},
    {0x80004001u, L"Not implemented"},
    {0x80004002u, L"No such interface supported"},
    {0x80004003u, L"Invalid pointer"},
    {0x80004004u, L"Operation aborted"},
    {0x80004005u, L"Unspecified error"},
    {0x8000FFFFu, L"Catastrophic failure"},
    {0x80010106u, L"Cannot change thread mode after it is set."},
    {0x80020005u, L"Type mismatch."},
    {0x8002000Au, L"Out of present range."},
};

static_assert(std::is_sorted(std::begin(kMessages), std::end(kMessages),
                             [](Message const& a, Message const& b) { return a.code < b.code; }));

wchar_t const* Lookup(std::uint32_t code)
{
    auto const it = std::lower_bound(std::begin(kMessages), std::end(kMessages), code,
                                     [](Message const& m, std::uint32_t c) { return m.code < c; });
    return it != std::end(kMessages) && it->code == code ? it->text : nullptr;
}

} // namespace

namespace platform {

std::optional<std::wstring> SystemMessageText(DWORD code, MessageWidth width)
{
    wchar_t const* text = Lookup(code);
    // An HRESULT of the Win32 facility carries the Win32 code in its low word.
    if (!text && (code & 0xFFFF0000u) == 0x80070000u)
        text = Lookup(code & 0xFFFFu);
    if (!text)
        return std::nullopt;
    std::wstring result(text);
    result += width == MessageWidth::Lines ? L"\r\n" : L" ";
    return result;
}

} // namespace platform
