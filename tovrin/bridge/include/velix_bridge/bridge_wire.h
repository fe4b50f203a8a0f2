#pragma once
// What the computer's agent bridge sends the management server about a task
// it ran: the command's result, one event-log record per task and one alert
// per failed task, in the bodies and files the server's schemas read.
#include <cstdint>
#include <string>

namespace VelixBridge {

// The answer to an "InstallCommand" taken as a local task.
inline constexpr wchar_t kPostponed[] = L"<InstallCommand.Response result=\"postponed\"/>";

// How a task ended, as the bridge reports it.
struct TaskOutcome {
    std::wstring id;      // the task's id, a GUID in braces
    std::wstring command; // the server's command ("update", ...)
    int type = 0;
    std::uint32_t code = 0; // 0: done
    std::wstring text;      // the result's description
    long long time = 0;     // when it ended, seconds since 1970 (UTC)
};

// The exception XML ("<Exception>" with "Code" and "Text") of a failure.
std::wstring ExceptionXml(std::uint32_t code, std::wstring const& text);

// "<InstallCommandResult context=ID result="true"/>" for code 0; for any
// other code result "false" with the exception XML ("Code", "Text") inside.
std::wstring InstallCommandResultBody(TaskOutcome const& outcome);

// The "PutEventLog" body naming one "Application" log attached under
// reference.
std::wstring PutEventLogBody(std::wstring const& reference);
// The "PutUALog" body of one alert batch attached under reference.
std::wstring PutUaLogBody(std::wstring const& uaId, std::wstring const& reference);

// The event-log file of one record for the task (a Windows path of the
// machine root): time, event id = result code, source "Tovrin", order 1,
// threat level 1 for success and 4 for failure, for the computer's SID.
void WriteTaskEventLog(std::wstring const& path, std::wstring const& computerSid, TaskOutcome const& outcome);
// The alert batch of one record for a failed task, under the batch id uaId.
void WriteTaskAlert(std::wstring const& path, std::wstring const& computerSid, std::wstring const& uaId,
                    TaskOutcome const& outcome);

// The source name the records carry.
inline constexpr wchar_t kRecordSource[] = L"Tovrin";

} // namespace VelixBridge
