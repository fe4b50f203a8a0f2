/*
 * Turns error codes into message text and writes error objects to the Windows event log.
 * ReportErrorToEventLog decides whether an error is logged at all: it opens two named kernel
 * events, looks the code up in the quiet and warning tables and then calls WriteEventLogEntry.
 * That function obeys a registry switch cached in g_noReportError and gathers the program path,
 * code, description, debug strings and user for the entry. GetErrorText works apart from this
 * path: it picks a message library from the bits of the code and falls back to the code in
 * hexadecimal when no message is found.
 */
#include "reports/error_report.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/access_token.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/event_log.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/native_objects.h"
#include "platform/registry.h"
#include "platform/sid.h"
#include "platform/wait.h"
#include "vtbase/error_text.h"

namespace {

// Dropped only while the setup event exists. Outside setup they go on to the tables below, so
// 0xE6010006 is silent during setup and a warning otherwise.
constexpr std::uint32_t kSetupQuietCodes[] = {0xE6010006, 0xE6010060, 0xE6010061, 0xE601003D,
                                              0xE6090001, 0xE6070011, 0x00000426, 0xE6010009,
                                              0xE6010007, 0xE601002B, 0x000006F7, 0xE6250005};

// Dropped whether or not setup runs. Codes are compared as whole 32-bit values: 0x000004C7 is
// quiet, 0x800704C7 is not.
constexpr std::uint32_t kQuietCodes[] = {
    0xE601005B, 0xE6010029, 0xE6010076, 0xE6010023, 0xE601002F, 0xE6080006, 0xE6010018,
    0xE6010043, 0xE6200002, 0xE6200007, 0xE607002F, 0xE6010067, 0x00000BC4, 0xE601006A,
    0x66010064, 0xE6010075, 0x000004C7, 0xE60A0001, 0xE60A0003, 0xE60A0004, 0x00000426,
    0xE6010001, 0x00000006, 0xE601006B, 0xE60A0013, 0x000006B3, 0x86E06900, 0x80080005};

constexpr std::uint32_t kWarningCodes[] = {0xE6010006, 0xE6010060, 0xE6010061, 0xE6090004,
                                           0xE620000C, 0xE6090015, 0xE6090016};

// The top two bits of an event identifier are its severity: 0xE6000007 begins with 11 (error),
// 0xA6000008 with 10 (warning). They have to agree with the entry type chosen in
// WriteEventLogEntry.
constexpr DWORD kErrorEventId = 0xE6000007;
constexpr DWORD kWarningEventId = 0xA6000008;
constexpr DWORD kSwitchUnread = 0xFFFFFFFF;

// Shared by the threads that report. kSwitchUnread means the registry has not been read since the
// start or since ForgetEventLogSwitch.
std::atomic<DWORD> g_noReportError{kSwitchUnread};

template <std::size_t N>
bool IsListed(std::uint32_t const (&table)[N], std::uint32_t code)
{
    return std::find(std::begin(table), std::end(table), code) != std::end(table);
}

// Picks the DLL whose message table holds the code; null means the system's own table. 0xE6010006
// has both 0x04000000 and 0x02000000 set and goes to VtError.dll, 0x80005008 goes to ActiveDS.dll.
wchar_t const* MessageLibraryOf(std::uint32_t code)
{
    if ((code & 0x04000000u) && (code & 0x02000000u))
        return L"VtError.dll";
    if ((code & 0xFFFFF000u) == 0x80005000u || (code & 0xFFFFF000u) == 0x00005000u)
        return L"ActiveDS.dll";
    if ((code & 0xFFFF0000u) == 0xC0020000u)
        return L"NtDll.dll";
    return nullptr;
}

// Size must be at least 1, or size - 1 wraps around. The text has 12 characters and is cut to fit:
// with size 5 the buffer gets "<0x8" and the zero.
void WriteFallback(std::uint32_t code, wchar_t* buffer, DWORD size)
{
    std::wstring const text = platform::FormatW(L"<0x%08X>", code);
    std::size_t const n = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.begin(), n, buffer);
    buffer[n] = L'\0';
}

DWORD ReportSwitch()
{
    DWORD value = g_noReportError.load();
    if (value != kSwitchUnread)
        return value;
    // A missing key or value counts as 0, which leaves reporting on, and that result is cached as
    // well.
    value = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\VtCC0", 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        DWORD data = 0;
        DWORD size = sizeof data;
        DWORD type = 0;
        // The value is taken when it is exactly four bytes long; its registry type is not
        // compared.
        if (RegQueryValueExW(key, L"NoReportError", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) ==
                ERROR_SUCCESS &&
            size == sizeof data)
            value = data;
        RegCloseKey(key);
    }
    // Concurrent first calls read the same value.
    g_noReportError.store(value);
    return value;
}

// The debug strings with their separating zeros, in the ANSI code page, at
// most 1024 bytes.
std::vector<char> RawDataOf(VtBase::IVtErrorW const& error)
{
    // The debug information is a run of zero-terminated strings ended by an empty one. "ab" and
    // "cd" become "ab", a zero, "cd", with no zero at the end.
    std::wstring strings;
    for (wchar_t const* p = error.GetDebugInfo(); p && *p; p += std::wcslen(p) + 1) {
        if (!strings.empty())
            strings += L'\0';
        strings += p;
    }
    std::vector<char> data;
    if (strings.empty())
        return data;
    // The length is passed explicitly because the text contains zeros; with -1 the conversion
    // would stop at the first.
    int const n = WideCharToMultiByte(CP_ACP, 0, strings.data(), static_cast<int>(strings.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0)
        return data;
    data.resize(static_cast<std::size_t>(n));
    if (WideCharToMultiByte(CP_ACP, 0, strings.data(), static_cast<int>(strings.size()), data.data(), n, nullptr,
                            nullptr) != n)
        return {};
    if (data.size() > 1024)
        data.resize(1024);
    return data;
}

// The process's user, or false.
bool ProcessUser(BYTE (&sid)[68])
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    // TOKEN_USER is followed in the same buffer by the SID it points to, so the buffer is larger
    // than the structure and aligned for its pointer.
    alignas(8) BYTE information[1024];
    DWORD length = 0;
    bool const read = GetTokenInformation(token, TokenUser, information, sizeof information, &length) != FALSE;
    CloseHandle(token);
    if (!read)
        return false;
    auto const* const user = reinterpret_cast<TOKEN_USER const*>(information);
    // The SID lies inside the local buffer and must be copied out before returning.
    return CopySid(sizeof sid, sid, user->User.Sid) != FALSE;
}

void WriteEventLogEntry(VtBase::IVtErrorW const& error, bool warning)
{
    WORD const type = warning ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE;
    DWORD const eventId = warning ? kWarningEventId : kErrorEventId;
    if (ReportSwitch() != 0)
        return;
    HANDLE const source = RegisterEventSourceW(nullptr, L"Vantorel");
    if (!source)
        return;
    wchar_t program[260] = {};
    // A return value equal to the buffer size means the path was cut; an empty name is logged
    // instead of a partial one.
    if (GetModuleFileNameW(nullptr, program, 260) >= 260)
        program[0] = L'\0';
    std::wstring const code = platform::FormatW(L"%x", error.GetCode());
    wchar_t const* description = error.GetDescription();
    // The order is fixed by the insertion numbers of the message: %1 program, %2 code, %3
    // description. A null description becomes an empty string.
    wchar_t const* strings[3] = {program, code.c_str(), description ? description : L""};
    std::vector<char> data = RawDataOf(error);
    BYTE sid[68] = {};
    bool const haveUser = ProcessUser(sid);
    ReportEventW(source, type, 0, eventId, haveUser ? sid : nullptr, 3, static_cast<DWORD>(data.size()), strings,
                 data.empty() ? nullptr : data.data());
    DeregisterEventSource(source);
}

using ZwOpenEventFunction = NTSTATUS (*)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*);

// Looks the function up once per process; a failed lookup is remembered too, and callers then get
// null.
ZwOpenEventFunction NativeOpenEvent()
{
    static std::once_flag looked;
    static ZwOpenEventFunction function = nullptr;
    std::call_once(looked, [] {
        if (HMODULE const ntdll = GetModuleHandleW(L"ntdll.dll"))
            function = reinterpret_cast<ZwOpenEventFunction>(GetProcAddress(ntdll, "ZwOpenEvent"));
    });
    return function;
}

} // namespace

// Returns 0 with the message in the buffer, or an error code with the fallback text in it. On
// ERROR_INVALID_PARAMETER the buffer is not touched.
DWORD GetErrorText(std::uint32_t code, wchar_t* buffer, DWORD size)
{
    if (!buffer || size == 0)
        return ERROR_INVALID_PARAMETER;
    // The replacement also shows in the fallback, which then reads "<0x8000FFFF>".
    if (code == 0xFFFFFFFFu)
        code = 0x8000FFFFu;
    HMODULE library = nullptr;
    wchar_t const* const name = MessageLibraryOf(code);
    // Loaded as data, the library gives access to its message table without its code being run.
    if (name)
        library = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    WriteFallback(code, buffer, size);
    // Without its library the lookup goes to the program's own table, which
    // normally has nothing.
    DWORD const flags = FORMAT_MESSAGE_IGNORE_INSERTS | (name ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    DWORD length = FormatMessageW(flags, library, code, VtBase::GetProductLangId(), buffer, size, nullptr);
    // Language 0 leaves the choice to the system's own search order when the product language has
    // no such message.
    if (length == 0)
        length = FormatMessageW(flags, library, code, 0, buffer, size, nullptr);
    // Fetched before FreeLibrary, which may change the last error.
    DWORD const error = length == 0 ? GetLastError() : 0;
    if (library)
        FreeLibrary(library);
    if (length == 0) {
        WriteFallback(code, buffer, size);
        // The nonzero 317 keeps a failed lookup from being returned as success.
        return error != 0 ? error : 317u;
    }
    std::wstring text(buffer, length);
    // Cuts at the last carriage return, so "Access denied." followed by CR LF loses its line end.
    if (std::size_t const cr = text.rfind(L'\r'); cr != std::wstring::npos)
        text.erase(cr);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%')
            continue;
        // Inserts were not filled in, so a percent sign and the character after it become dots:
        // "file %1" turns into "file ..", and a final "100%" into "100.". The length stays the
        // same, so the text still fits the buffer.
        text[i] = L'.';
        if (i + 1 < text.size())
            text[++i] = L'.';
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = L'\0';
    return 0;
}

// The name is a path in the kernel's object namespace, hence the leading backslash. The caller
// closes the handle; null stands for every kind of failure.
HANDLE OpenKernelEvent(wchar_t const* name)
{
    ZwOpenEventFunction const open = NativeOpenEvent();
    if (!open || !name)
        return nullptr;
    std::size_t const length = std::wcslen(name);
    // UNICODE_STRING counts bytes in 16 bits, and MaximumLength adds 2 for the zero: a name of 20
    // characters gives 40 and 42. The limit 0xFFFC keeps that sum within range.
    if (length * 2 > 0xFFFC)
        return nullptr;
    UNICODE_STRING text{static_cast<USHORT>(length * 2), static_cast<USHORT>(length * 2 + 2),
                        const_cast<wchar_t*>(name)};
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &text, 0, nullptr, nullptr};
    HANDLE event = nullptr;
    if (!NT_SUCCESS(open(&event, SYNCHRONIZE, &attributes)))
        return nullptr;
    return event;
}

void ReportErrorToEventLog(VtBase::IVtErrorW const& error)
{
    // Without this event nothing is logged, whatever the code.
    HANDLE const shutdown = OpenKernelEvent(L"\\VtSrvShutdown_Event");
    if (!shutdown)
        return;
    // A zero timeout reads the state without waiting.
    bool const shuttingDown = WaitForSingleObject(shutdown, 0) == WAIT_OBJECT_0;
    CloseHandle(shutdown);
    if (shuttingDown)
        return;
    std::uint32_t const code = error.GetCode();
    // Here the existence of the event counts, not its state, so the handle is closed unread.
    if (HANDLE const setup = OpenKernelEvent(L"\\VtSetupIsRunning_Event")) {
        CloseHandle(setup);
        if (IsListed(kSetupQuietCodes, code))
            return;
    }
    if (IsListed(kQuietCodes, code))
        return;
    WriteEventLogEntry(error, IsListed(kWarningCodes, code));
}

namespace reports {

// The next report reads the registry again.
void ForgetEventLogSwitch() { g_noReportError.store(kSwitchUnread); }

} // namespace reports
