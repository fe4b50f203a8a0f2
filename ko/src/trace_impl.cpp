#include "trace_impl.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "ko/vt_trace.h"
#include "last_error_kept.h"
#include "platform/codepage.h"
#include "platform/console.h"
#include "platform/debug_output.h"
#include "platform/error_text.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/last_error.h"
#include "platform/log_file.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "platform/systime.h"
#include "platform/threads.h"
#include "platform/utf16.h"

namespace VtBase {

namespace {

// ParamsMask switches.
constexpr DWORD kToFile = 0x1;
constexpr DWORD kToDebugger = 0x8;
constexpr DWORD kToConsole = 0x10;
constexpr DWORD kAppend = 0x100;
constexpr DWORD kMilliseconds = 0x400;
constexpr DWORD kIds = 0x800;
constexpr DWORD kTime = 0x1000;
constexpr DWORD kDate = 0x2000;
constexpr DWORD kSession = 0x4000;
constexpr DWORD kName = 0x8000;

// Trace lines are bytes in the Cyrillic page the writer has always used.
constexpr UINT kTracePage = 1251;

wchar_t const kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
wchar_t const kCommonBaseName[] = L"VtTrace";
char const kBreakNotice[] = "W> A break is requested after last output, but ommitted in release.\n";

// Registry texts are read into buffers of 520 characters; a longer value reads as absent.
constexpr DWORD kTextBufferChars = 520;
constexpr std::size_t kMaxPathChars = 519;
// The name prefix was a 48-byte field: "[", the name, "] " and a terminator.
constexpr std::size_t kMaxPrefixNameChars = 41;

class Key {
public:
    Key() = default;
    ~Key()
    {
        if (m_key)
            RegCloseKey(m_key);
    }
    Key(Key const&) = delete;
    Key& operator=(Key const&) = delete;

    bool Open(HKEY parent, wchar_t const* subKey)
    {
        return RegOpenKeyExW(parent, subKey, 0, KEY_QUERY_VALUE, &m_key) == ERROR_SUCCESS;
    }
    HKEY Get() const { return m_key; }

    // Four bytes whatever the type; a shorter value replaces only its own bytes,
    // as reading into the candidate in place does.
    void ReadNumber(wchar_t const* name, DWORD& value) const
    {
        DWORD candidate = value;
        DWORD size = sizeof(candidate);
        if (RegQueryValueExW(m_key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&candidate), &size) ==
            ERROR_SUCCESS)
            value = candidate;
    }

    bool ReadText(wchar_t const* name, std::wstring& text) const
    {
        BYTE buffer[kTextBufferChars * 2] = {};
        DWORD size = sizeof(buffer);
        if (RegQueryValueExW(m_key, name, nullptr, nullptr, buffer, &size) != ERROR_SUCCESS)
            return false;
        text = platform::FromUtf16LeBytes(buffer, size);
        if (std::size_t const end = text.find(L'\0'); end != std::wstring::npos)
            text.resize(end);
        return true;
    }

private:
    HKEY m_key = nullptr;
};

std::string ToTracePage(std::wstring_view text)
{
    if (text.empty())
        return {};
    std::string bytes(text.size(), '\0');
    int const n = WideCharToMultiByte(kTracePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                                      static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Environment names compare without regard to case on Windows; the spellings
// met in practice are the given one and upper case.
std::optional<std::wstring> Environment(char const* name)
{
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    char const* value = std::getenv(name);
    if (!value || !*value)
        value = std::getenv(upper.c_str());
    if (!value || !*value)
        return std::nullopt;
    int const n = MultiByteToWideChar(CP_UTF8, 0, value, -1, nullptr, 0);
    if (n <= 1)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, value, -1, wide.data(), n);
    wide.resize(static_cast<std::size_t>(n - 1));
    return wide;
}

// "x." gives "x.log", "a.txt" stays, "a.text" and "a" gain ".log".
std::wstring TraceFileName(std::wstring name)
{
    if (!name.empty() && name.back() == L'.') {
        name += L"log";
    } else {
        std::size_t const dot = name.rfind(L'.');
        if (dot == std::wstring::npos || name.size() - dot - 1 != 3)
            name += L".log";
    }
    return name;
}

using DebuggerFunction = void (*)(char const*);

DebuggerFunction Debugger()
{
    // A host program may take the debugger lines itself through this export.
    static DebuggerFunction const function = [] {
        FARPROC const exported = GetProcAddress(GetModuleHandleW(nullptr), "VtOutputDebugString");
        return exported ? reinterpret_cast<DebuggerFunction>(exported) : &OutputDebugStringA;
    }();
    return function;
}

bool ValidHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Opens the trace file, creating its folders when the first try fails.
bool OpenTraceFile(std::wstring const& path, platform::LogFileOpening opening, platform::LogFile& file)
{
    if (path.empty())
        return false;
    if (file.Open(path, opening) == ERROR_SUCCESS)
        return true;
    return platform::CreateLogFolders(path) == ERROR_SUCCESS && file.Open(path, opening) == ERROR_SUCCESS;
}

bool Enabled(TraceSettings const& settings, unsigned level)
{
    return settings.enableMask != 0 && (settings.paramsMask & 0xFF) != 0 && (level & settings.enableMask) != 0;
}

std::wstring Digits(DWORD value, unsigned base)
{
    wchar_t const* const symbols = L"0123456789ABCDEF";
    std::wstring text;
    do {
        text.insert(text.begin(), symbols[value % base]);
        value /= base;
    } while (value != 0);
    return text;
}

// One item of a dump, or any number, in the base and width the flags give.
std::wstring NumberText(DWORD value, unsigned flags)
{
    if (flags & DumpMessageText) {
        if (std::optional<std::wstring> text = platform::SystemMessageText(value))
            return *text;
        flags = (flags & ~DumpMessageText) | DumpHex;
    }
    std::size_t const size = (flags & DumpDoubleWords) ? 2 : (flags & DumpWords) ? 1 : 0;
    std::wstring text;
    std::size_t width = 0;
    wchar_t pad = L'0';
    if (!(flags & DumpHex) && (flags & DumpDecimal)) {
        // Decimal numbers are signed and padded with blanks, one less for a sign.
        std::size_t const widths[] = {3, 5, 10};
        LONG const number = static_cast<LONG>(value);
        text = number < 0 ? L"-" + Digits(0u - value, 10) : Digits(value, 10);
        width = widths[size] - (number < 0 ? 1 : 0);
        pad = L' ';
    } else if (!(flags & DumpHex) && (flags & DumpBinary)) {
        std::size_t const widths[] = {8, 16, 32};
        text = Digits(value, 2);
        width = widths[size];
    } else {
        std::size_t const widths[] = {2, 4, 8};
        text = Digits(value, 16);
        width = widths[size];
    }
    if (text.size() < width)
        text.insert(0, width - text.size(), pad);
    return text;
}

std::wstring IndexText(std::size_t index, std::size_t count)
{
    std::wstring text = Digits(static_cast<DWORD>(index), 16);
    std::size_t const width = count < 0x100 ? 2 : count < 0x10000 ? 4 : 8;
    if (text.size() < width)
        text.insert(0, width - text.size(), L'0');
    return text;
}

std::string NamePrefix(std::wstring const& name)
{
    return "[" + ToTracePage(std::wstring_view(name).substr(0, kMaxPrefixNameChars)) + "] ";
}

} // namespace

CTraceImpl::CTraceImpl(std::wstring traceName)
    : m_locale(_create_locale(CRT_LC_ALL, "Russian")), m_name(std::move(traceName)), m_namePrefix(NamePrefix(m_name))
{
    Reload();
}

CTraceImpl::~CTraceImpl() = default;

bool CTraceImpl::ReadSettings(TraceSettings& settings) const
{
    Key trace;
    if (!trace.Open(HKEY_LOCAL_MACHINE, kTraceKey))
        return false;
    DWORD enableMask = 0;
    DWORD paramsMask = 0;
    DWORD commonFileFlag = 0;
    DWORD contextMask = 0xFFFFFFFFu;
    std::wstring commonFileName;
    trace.ReadNumber(L"EnableMask", enableMask);
    trace.ReadNumber(L"ParamsMask", paramsMask);
    trace.ReadNumber(L"CommonFileFlag", commonFileFlag);
    {
        Key source;
        if (!m_name.empty() && source.Open(trace.Get(), m_name.c_str())) {
            source.ReadNumber(L"EnableMask", enableMask);
            source.ReadNumber(L"ParamsMask", paramsMask);
            source.ReadNumber(L"CommonFileFlag", commonFileFlag);
            source.ReadNumber(L"ContextMask", contextMask);
            if (commonFileFlag != 0)
                source.ReadText(L"CommonFileName", commonFileName);
        }
    }
    trace.ReadNumber(L"ForceEnableMask", enableMask);
    trace.ReadNumber(L"ForceParamsMask", paramsMask);
    trace.ReadNumber(L"ForceCommonFileFlag", commonFileFlag);
    DWORD disableContext = 0;
    trace.ReadNumber(L"DisableContextFlag", disableContext);
    if (disableContext != 0)
        contextMask = 0xFFFFFFFFu;

    std::wstring path;
    if (commonFileFlag != 0 && !commonFileName.empty()) {
        path = commonFileName;
    } else {
        std::wstring const file = TraceFileName(commonFileFlag != 0 ? std::wstring(kCommonBaseName) : m_name);
        std::wstring folder;
        if (!trace.ReadText(L"TracePath", folder)) {
            std::optional<std::wstring> found;
            for (char const* name : {"Temp", "Tmp", "windir"}) {
                if ((found = Environment(name)))
                    break;
            }
            folder = found ? *found : L"C:\\";
        }
        if (folder.empty() || folder.back() != L'\\')
            folder += L'\\';
        path = folder + file;
    }
    // Paths the old fixed buffers could not hold reach no file rather than a
    // cut-off one.
    if (path.size() > kMaxPathChars)
        path.clear();

    settings.enableMask = enableMask;
    settings.paramsMask = paramsMask;
    settings.commonFileFlag = commonFileFlag;
    settings.contextMask = contextMask;
    settings.filePath = std::move(path);
    return true;
}

bool CTraceImpl::Reload()
{
    ko::detail::LastErrorKept const kept;
    std::lock_guard lock(m_reloading);
    auto next = std::make_shared<TraceSettings>();
    if (!ReadSettings(*next))
        return false;
    std::shared_ptr<TraceSettings const> const previous = m_settings.Load();

    if (next->paramsMask & kToFile) {
        bool const keep = next->commonFileFlag != 0 || (next->paramsMask & kAppend) != 0;
        platform::LogFile file;
        if (OpenTraceFile(next->filePath, keep ? platform::LogFileOpening::KeepContent : platform::LogFileOpening::Empty,
                          file) &&
            next->commonFileFlag == 0 && (next->paramsMask & kAppend) != 0) {
            std::string const separator = "\r\n" + std::string(68, '*') + "\r\n\r\n";
            file.Append(separator.data(), separator.size());
        }
    }

    // A process here always has its console: the standard output, which is
    // never allocated or freed by the writer.
    if (next->paramsMask & kToConsole) {
        next->console = previous && previous->console ? previous->console : GetStdHandle(STD_OUTPUT_HANDLE);
        if (ValidHandle(next->console))
            SetConsoleTitleW(m_name.c_str());
    }

    m_settings.Store(next);
    m_enableMask.store(next->enableMask, std::memory_order_relaxed);
    m_paramsMask.store(next->paramsMask, std::memory_order_relaxed);
    m_commonFileFlag.store(next->commonFileFlag, std::memory_order_relaxed);
    m_contextMask.store(next->contextMask, std::memory_order_relaxed);
    return true;
}

bool CTraceImpl::IsEnabled() const
{
    return m_enableMask.load(std::memory_order_relaxed) != 0 && (m_paramsMask.load(std::memory_order_relaxed) & 0xFF) != 0;
}

bool CTraceImpl::IsLevelEnabled(unsigned level) const
{
    return (level & m_enableMask.load(std::memory_order_relaxed)) != 0;
}

bool CTraceImpl::IsContext(unsigned context) const { return context == m_contextMask.load(std::memory_order_relaxed); }

bool CTraceImpl::IsTimeEnabled() const { return (m_paramsMask.load(std::memory_order_relaxed) & kTime) != 0; }

bool CTraceImpl::IsMillisecondsEnabled() const
{
    return (m_paramsMask.load(std::memory_order_relaxed) & kMilliseconds) != 0;
}

std::shared_ptr<TraceSettings const> CTraceImpl::SettingsFor(unsigned level) const
{
    // The two flag tests of a disabled writer come first; the snapshot decides.
    if (!IsEnabled() || !IsLevelEnabled(level))
        return nullptr;
    std::shared_ptr<TraceSettings const> settings = m_settings.Load();
    return settings && Enabled(*settings, level) ? settings : nullptr;
}

void CTraceImpl::Write(unsigned level, char const* format, va_list args)
{
    ko::detail::LastErrorKept const kept;
    if (!format || !*format)
        return;
    std::shared_ptr<TraceSettings const> const settings = SettingsFor(level);
    if (!settings)
        return;
    std::string message;
    // A format the formatter refuses drops the message.
    if (!platform::AppendFormattedV(message, format, m_locale.get(), args))
        return;
    Output(*settings, level, FormatLine(*settings, level, message));
}

void CTraceImpl::Write(unsigned level, wchar_t const* format, va_list args)
{
    ko::detail::LastErrorKept const kept;
    if (!format || !*format)
        return;
    std::shared_ptr<TraceSettings const> const settings = SettingsFor(level);
    if (!settings)
        return;
    std::wstring message;
    if (!platform::AppendFormattedV(message, format, m_locale.get(), args))
        return;
    Output(*settings, level, FormatLine(*settings, level, ToTracePage(message)));
}

void CTraceImpl::Dump(unsigned level, wchar_t const* title, void const* data, ULONG size, unsigned flags)
{
    ko::detail::LastErrorKept const kept;
    if (!data || size == 0)
        return;
    std::shared_ptr<TraceSettings const> const settings = SettingsFor(level);
    if (!settings)
        return;
    std::size_t const itemSize = (flags & DumpDoubleWords) ? 4 : (flags & DumpWords) ? 2 : 1;
    std::size_t const count = size / itemSize;
    std::size_t const perRow = 32 / itemSize;
    auto const* bytes = static_cast<unsigned char const*>(data);
    std::wstring text = title ? title : L"";
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t const column = i % perRow;
        if (column == 0)
            text += L"\r\n " + IndexText(i, count) + L":";
        if ((itemSize == 2 && column == 8) || (itemSize == 1 && column != 0 && column % 8 == 0))
            text += L" -";
        DWORD value = 0;
        for (std::size_t b = 0; b < itemSize; ++b)
            value |= static_cast<DWORD>(bytes[i * itemSize + b]) << (8 * b);
        text += L" " + NumberText(value, flags);
    }
    if (count % perRow != 0)
        text += L"\r\n";
    Output(*settings, level, FormatLine(*settings, level, ToTracePage(text)));
}

std::string CTraceImpl::FormatLine(TraceSettings const& settings, unsigned level, std::string_view message) const
{
    DWORD const params = settings.paramsMask;
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::string line;
    line.reserve(message.size() + 64);
    if (params & kDate)
        line += platform::FormatA("%02u.%02u.%04u ", unsigned{now.wDay}, unsigned{now.wMonth}, unsigned{now.wYear});
    if (params & kTime) {
        line += platform::FormatA("%02u:%02u:%02u", unsigned{now.wHour}, unsigned{now.wMinute}, unsigned{now.wSecond});
        if (params & kMilliseconds)
            line += platform::FormatA(".%03u", unsigned{now.wMilliseconds});
    }
    if (settings.commonFileFlag != 0 || (params & kName))
        line += m_namePrefix;
    if (params & kSession) {
        DWORD session = 0;
        if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
            session = 0xFFFFFFFFu;
        line += platform::FormatA("[%08X] ", session);
    }
    if (params & kIds)
        line += platform::FormatA("[%X:%X] ", GetCurrentProcessId(), GetCurrentThreadId());
    if (level == TraceWarning)
        line += "W> ";
    else if (level == TraceError)
        line += "E> ";
    line += message;
    line += "\r\n";
    return line;
}

void CTraceImpl::Output(TraceSettings const& settings, unsigned level, std::string const& line) const
{
    DWORD const params = settings.paramsMask;
    if (params & kToDebugger)
        Debugger()(line.c_str());
    if (params & kToFile) {
        // Opened for each line, so that processes and threads share the file;
        // the line reaches it in one write.
        platform::LogFile file;
        if (OpenTraceFile(settings.filePath, platform::LogFileOpening::KeepContent, file))
            file.Append(line.data(), line.size());
    }
    if ((params & kToConsole) && ValidHandle(settings.console)) {
        DWORD written = 0;
        WriteConsoleA(settings.console, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    if (level == TraceBreak) {
        OutputDebugStringA(line.c_str());
        OutputDebugStringA(kBreakNotice);
    }
}

} // namespace VtBase
