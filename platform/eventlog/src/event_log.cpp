#include "platform/event_log.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/log_file.h"
#include "platform/sid_string.h"
#include "platform/systime.h"

namespace {

constexpr DWORD kServerUnavailable = 1722;

struct EventSource {
    std::wstring name;
};

// The registered sources; a handle is the address of its record.
struct Sources {
    std::mutex lock;
    std::set<EventSource*> live;
};

Sources& TheSources()
{
    static Sources* const sources = new Sources;
    return *sources;
}

std::string Utf8(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string Escaped(std::wstring const& text)
{
    std::string out;
    for (char const c : Utf8(text)) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '|':
            out += "\\|";
            break;
        default:
            out += c;
        }
    }
    return out;
}

char const* TypeName(WORD type)
{
    switch (type) {
    case EVENTLOG_SUCCESS:
    case EVENTLOG_INFORMATION_TYPE:
        return "Information";
    case EVENTLOG_ERROR_TYPE:
        return "Error";
    case EVENTLOG_WARNING_TYPE:
        return "Warning";
    case EVENTLOG_AUDIT_SUCCESS:
        return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE:
        return "AuditFailure";
    default:
        return nullptr;
    }
}

} // namespace

namespace platform {

std::wstring EventLogJournalPath() { return L"C:\\Windows\\System32\\winevt\\Logs\\Application.journal"; }

} // namespace platform

HANDLE RegisterEventSourceW(wchar_t const* serverName, wchar_t const* sourceName)
{
    if (serverName && *serverName) {
        SetLastError(kServerUnavailable);
        return nullptr;
    }
    if (!sourceName || !*sourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* const source = new EventSource{sourceName};
    Sources& sources = TheSources();
    std::lock_guard guard(sources.lock);
    sources.live.insert(source);
    return source;
}

BOOL DeregisterEventSource(HANDLE eventLog)
{
    auto* const source = static_cast<EventSource*>(eventLog);
    Sources& sources = TheSources();
    {
        std::lock_guard guard(sources.lock);
        if (sources.live.erase(source) == 0)
            return platform::FailWith(ERROR_INVALID_HANDLE);
    }
    delete source;
    return TRUE;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, wchar_t const** strings, void* rawData)
{
    char const* const typeName = TypeName(type);
    if (!typeName || numStrings > 256 || (numStrings > 0 && !strings) || (dataSize > 0 && !rawData))
        return platform::FailWith(ERROR_INVALID_PARAMETER);
    for (WORD k = 0; k < numStrings; ++k) {
        if (!strings[k])
            return platform::FailWith(ERROR_INVALID_PARAMETER);
    }
    std::wstring sourceName;
    {
        Sources& sources = TheSources();
        std::lock_guard guard(sources.lock);
        auto const found = sources.live.find(static_cast<EventSource*>(eventLog));
        if (found == sources.live.end())
            return platform::FailWith(ERROR_INVALID_HANDLE);
        sourceName = (*found)->name;
    }
    std::string user = "-";
    if (userSid) {
        wchar_t* text = nullptr;
        if (!ConvertSidToStringSidW(userSid, &text))
            return platform::FailWith(1337); // ERROR_INVALID_SID
        user = Utf8(text);
        LocalFree(text);
    }
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", eventId);

    std::string line = std::string(stamp) + '\t' + Utf8(sourceName) + '\t' + typeName + '\t' +
                       std::to_string(category) + '\t' + id + '\t' + user + '\t' + std::to_string(numStrings);
    for (WORD k = 0; k < numStrings; ++k)
        line += '|' + Escaped(strings[k]);
    line += '\t';
    if (dataSize == 0) {
        line += '-';
    } else {
        static constexpr char kDigits[] = "0123456789abcdef";
        auto const* bytes = static_cast<unsigned char const*>(rawData);
        for (DWORD k = 0; k < dataSize; ++k) {
            line += kDigits[bytes[k] >> 4];
            line += kDigits[bytes[k] & 0xF];
        }
    }
    line += '\n';

    std::wstring const path = platform::EventLogJournalPath();
    platform::LogFile journal;
    DWORD error = journal.Open(path, platform::LogFileOpening::KeepContent);
    if (error == ERROR_PATH_NOT_FOUND && platform::CreateLogFolders(path) == ERROR_SUCCESS)
        error = journal.Open(path, platform::LogFileOpening::KeepContent);
    if (error == ERROR_SUCCESS)
        error = journal.Append(line.data(), line.size());
    if (error != ERROR_SUCCESS)
        return platform::FailWith(error);
    return TRUE;
}
