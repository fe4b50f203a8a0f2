// The command line of tovrin-task and the status pipe's answer.
#include "tovrin/task_tool.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "ko/handle.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handles.h"
#include "platform/named_pipe.h"
#include "platform/wait.h"
#include "platform/utf16.h"
#include "tovrin/service.h"
#include "vtinstalllib/install_task.h"

namespace Tovrin {

namespace {

bool Widen(std::string const& text, std::wstring& out)
{
    out.clear();
    if (text.empty())
        return true;
    int const units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0);
    if (units <= 0)
        return false;
    out.resize(static_cast<std::size_t>(units));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(),
                               units) == units;
}

bool IsLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// A component of a folder path: never a step up or aside, nor a character
// that Windows refuses in a name or that the task's patch list uses as its
// separator ('*').
bool IsFolderStep(std::wstring_view step)
{
    if (step.empty() || step == L"." || step == L"..")
        return false;
    for (wchar_t const c : step) {
        if (c < 0x20 || c == 0x7F || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
            c == L'>' || c == L'|')
            return false;
    }
    return true;
}

// The steps of path from start on, each a folder step; a trailing
// backslash is allowed.
bool AreFolderSteps(std::wstring_view path, std::size_t start)
{
    if (path.size() > kTaskToolMaxFolder)
        return false;
    while (start < path.size()) {
        std::size_t const end = std::min(path.find(L'\\', start), path.size());
        if (!IsFolderStep(path.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

// "X:\..." or "X:" with plain steps: the agent reads the folder as the local
// system account.
bool IsWindowsFolder(std::wstring const& path)
{
    if (path.size() < 2 || !IsLetter(path[0]) || path[1] != L':' || (path.size() > 2 && path[2] != L'\\'))
        return false;
    return AreFolderSteps(path, 3);
}

// "\\host\share" with plain steps below it; no device or long-path form
// ("\\.\", "\\?\"), which the steps' check refuses.
bool IsShareFolder(std::wstring const& path)
{
    if (path.size() < 5 || path[0] != L'\\' || path[1] != L'\\')
        return false;
    std::size_t const hostEnd = path.find(L'\\', 2);
    if (hostEnd == std::wstring::npos || hostEnd + 1 >= path.size())
        return false;
    return AreFolderSteps(path, 2);
}

bool IsLocaleName(std::wstring const& name)
{
    if (name.empty() || name.size() > kTaskToolMaxLocale)
        return false;
    for (wchar_t const c : name) {
        if (!IsLetter(c) && !(c >= L'0' && c <= L'9') && c != L'-' && c != L'_')
            return false;
    }
    return true;
}

bool ParseSeconds(std::string const& text, int& seconds)
{
    if (text.empty() || text.size() > 6)
        return false;
    int value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > kTaskToolMaxTimeout)
        return false;
    seconds = value;
    return true;
}

std::optional<TaskToolCommand> Refuse(std::string& error, std::string why)
{
    error = std::move(why);
    return std::nullopt;
}

} // namespace

std::optional<TaskToolCommand> ParseTaskToolCommand(std::vector<std::string> const& arguments, std::string& error)
{
    if (arguments.empty())
        return Refuse(error, "no command");
    TaskToolCommand command;
    std::string const& word = arguments[0];
    if (word == "install")
        command.word = TaskToolWord::Install;
    else if (word == "repair")
        command.word = TaskToolWord::Repair;
    else if (word == "uninstall")
        command.word = TaskToolWord::Uninstall;
    else if (word == "upgrade")
        command.word = TaskToolWord::Upgrade;
    else if (word == "status")
        command.word = TaskToolWord::Status;
    else
        return Refuse(error, "unknown command '" + word + "'");

    if (command.word == TaskToolWord::Status) {
        if (arguments.size() != 2)
            return Refuse(error, "status takes one task id");
        if (!Widen(arguments[1], command.id) || !IsValidTaskId(command.id))
            return Refuse(error, "a task id is a GUID in braces");
        return command;
    }

    bool seen[5] = {};
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        std::string const& option = arguments[i];
        if (option == "--interactive") {
            command.interactive = true;
            continue;
        }
        int const which = option == "--source"    ? 0
                          : option == "--id"      ? 1
                          : option == "--timeout" ? 2
                          : option == "--locale"  ? 3
                          : option == "--patch"   ? 4
                                                  : -1;
        if (which < 0)
            return Refuse(error, "unknown option '" + option + "'");
        if (which != 4 && seen[which])
            return Refuse(error, option + " given twice");
        seen[which] = true;
        if (i + 1 == arguments.size())
            return Refuse(error, option + " needs a value");
        std::string const& value = arguments[++i];
        switch (which) {
        case 0:
            if (command.word == TaskToolWord::Upgrade) {
                if (!Widen(value, command.source) || !(IsWindowsFolder(command.source) || IsShareFolder(command.source)))
                    return Refuse(error, "--source takes a Windows folder such as C:\\Dist or a share's folder "
                                         "such as \\\\host\\share\\Dist");
                break;
            }
            if (command.word != TaskToolWord::Install)
                return Refuse(error, "--source goes with install or upgrade");
            if (!Widen(value, command.source) || !IsWindowsFolder(command.source))
                return Refuse(error, "--source takes a Windows folder such as C:\\Dist");
            break;
        case 1:
            if (!Widen(value, command.id) || !IsValidTaskId(command.id))
                return Refuse(error, "a task id is a GUID in braces");
            break;
        case 2:
            if (!ParseSeconds(value, command.timeout))
                return Refuse(error, "--timeout takes whole seconds from 0 to " + std::to_string(kTaskToolMaxTimeout));
            break;
        case 3:
            if (!Widen(value, command.locale) || !IsLocaleName(command.locale))
                return Refuse(error, "--locale takes a locale name such as en-US");
            break;
        default: {
            if (command.word != TaskToolWord::Upgrade)
                return Refuse(error, "--patch goes with upgrade");
            if (command.patches.size() == kTaskToolMaxPatches)
                return Refuse(error, "at most " + std::to_string(kTaskToolMaxPatches) + " patch folders");
            std::wstring folder;
            if (!Widen(value, folder) || !(IsWindowsFolder(folder) || IsShareFolder(folder)))
                return Refuse(error, "--patch takes a Windows folder such as C:\\Patches\\1 or a share's folder "
                                     "such as \\\\host\\share\\Patches\\1");
            command.patches.push_back(std::move(folder));
            break;
        }
        }
    }
    if (command.word == TaskToolWord::Upgrade && command.source.empty())
        return Refuse(error, "upgrade needs --source, the new package's folder");
    return command;
}

StatusAnswer ParseStatusAnswer(unsigned char const* data, std::size_t size, std::wstring& text)
{
    text.clear();
    if (!data || size < 2)
        return StatusAnswer::Malformed;
    std::size_t const count = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
    if (count == 0)
        return size == 2 ? StatusAnswer::NoResult : StatusAnswer::Malformed;
    // The count holds itself and the terminator.
    if (count < 2 || size != 2 * count || data[size - 2] != 0 || data[size - 1] != 0)
        return StatusAnswer::Malformed;
    text = platform::FromUtf16LeBytes(data + 2, size - 4);
    return StatusAnswer::Result;
}

StatusAsk AskStatusPipe(std::wstring const& id, int busyTries, unsigned long busyPauseMs, unsigned long answerWaitMs)
{
    constexpr DWORD kAnswerPollMs = 10;
    StatusAsk ask;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < busyTries; ++attempt) {
        pipe = CreateFileW(kStatusPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY)
            break;
        Sleep(busyPauseMs);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        ask.failed = StatusAsk::Step::Open;
        ask.error = GetLastError();
        return ask;
    }
    THandle const held(pipe); // closed on every way out
    auto const fail = [&ask](StatusAsk::Step step, DWORD error) {
        ask.failed = step;
        ask.error = error;
        return ask;
    };
    std::vector<std::uint8_t> request = platform::ToUtf16LeBytes(id);
    request.insert(request.end(), {0, 0});
    DWORD written = 0;
    if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr) ||
        written != request.size())
        return fail(StatusAsk::Step::Write, GetLastError());
    DWORD available = 0;
    for (DWORD waited = 0; available == 0; waited += kAnswerPollMs) {
        // A pipe that broke gives no answer: that is no time-out.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return fail(StatusAsk::Step::Read, GetLastError());
        if (available == 0) {
            if (waited >= answerWaitMs)
                return fail(StatusAsk::Step::Wait, 0);
            Sleep(kAnswerPollMs);
        }
    }
    // The longest answer: a u16 count of units, so at most 65,535 of them.
    std::vector<unsigned char> answer(2 * 65536);
    DWORD got = 0;
    if (!ReadFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &got, nullptr))
        return fail(StatusAsk::Step::Read, GetLastError());
    ask.answer = ParseStatusAnswer(answer.data(), got, ask.text);
    return ask;
}

} // namespace Tovrin
