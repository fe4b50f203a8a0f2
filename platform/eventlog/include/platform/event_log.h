#pragma once
// The event log as far as the system writes to it: an event source is
// registered by name, its entries are reported, and the source is let go.
// Entries go to one journal file below the machine root,
// "C:\Windows\System32\winevt\Logs\Application.journal", one line each in
// UTF-8, fields separated by tabs:
//
//   time  source  type  category  event id  user  strings  data
//
// time is UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ"; type is "Error", "Warning",
// "Information", "AuditSuccess" or "AuditFailure"; category is decimal; the
// event id is "0x" and eight upper-case hexadecimal digits; user is the SID's
// string form or "-"; strings are the insertion strings, each escaped
// ("\\" for a backslash, "\t", "\r", "\n" for those characters) and joined by
// "|" after their count ("3|a|b|c"; a "|" inside a string is written "\|");
// data is the raw data in lower-case hexadecimal, "-" when there is none.
// The source's message file is not looked at: the entry keeps what was given.

#include <string>

#include "platform/types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Only the local computer (a null or empty server name) has a log; another
// gives RPC_S_SERVER_UNAVAILABLE (1722). An empty source name gives 87.
HANDLE RegisterEventSourceW(wchar_t const* serverName, wchar_t const* sourceName);
BOOL DeregisterEventSource(HANDLE eventLog);
// One line in the journal; 87 for an unknown type, more than 256 strings, a
// null string among them or data without its pointer, 6 for a handle that is
// no registered source.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid, WORD numStrings,
                  DWORD dataSize, wchar_t const** strings, void* rawData);

namespace platform {

// The journal's Windows path.
std::wstring EventLogJournalPath();

} // namespace platform
