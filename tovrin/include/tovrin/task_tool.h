#pragma once
// The client tool tovrin-task: what its command line asks for, and the
// reading of the status pipe's answer. The program itself is
// tovrin/tools/tovrin_task.cpp; these parts are apart so that they can be
// tested and fuzzed.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Tovrin {

enum class TaskToolWord { Install, Repair, Uninstall, Upgrade, Status };

struct TaskToolCommand {
    TaskToolWord word = TaskToolWord::Install;
    // Empty: the tool makes a new GUID in braces.
    std::wstring id;
    // A Windows folder ("C:\Dist"); install, and upgrade, which also takes a
    // share's folder ("\\host\share\Dist") and needs one.
    std::wstring source;
    // An upgrade's patch folders, local or on a share, in their order.
    std::vector<std::wstring> patches;
    // The task's own time-out, in seconds, as the tray program shows it.
    int timeout = 0;
    std::wstring locale;
    bool interactive = false;
};

// The longest task time-out the tool accepts: a day.
inline constexpr int kTaskToolMaxTimeout = 86400;
// A locale name: letters, digits and '-' or '_', as "en-US"; it reaches the
// tray program's command line, so nothing else may pass.
inline constexpr std::size_t kTaskToolMaxLocale = 84;
// The most patch folders one upgrade takes.
inline constexpr std::size_t kTaskToolMaxPatches = 64;
// The longest folder the tool accepts, in characters.
inline constexpr std::size_t kTaskToolMaxFolder = 1024;

// The arguments after the program name, as UTF-8. Nothing, with the reason
// in error, for a command line the usage does not allow.
std::optional<TaskToolCommand> ParseTaskToolCommand(std::vector<std::string> const& arguments, std::string& error);

inline constexpr char kTaskToolUsage[] =
    "usage: tovrin-task install|repair|uninstall [--source DIR] [--id ID] [--timeout SECONDS] [--locale NAME] "
    "[--interactive]\n"
    "       tovrin-task upgrade --source DIR [--patch DIR]... [--id ID] [--timeout SECONDS] [--locale NAME] "
    "[--interactive]\n"
    "       tovrin-task status ID\n"
    "DIR is a Windows folder (C:\\Dist); an upgrade's folders may also be a share's (\\\\host\\share\\Dist).\n";

// The status pipe's answer: a u16 count n of the units that follow it and
// itself, the text, a zero unit; n = 0 when the agent holds no result.
enum class StatusAnswer { Result, NoResult, Malformed };
StatusAnswer ParseStatusAnswer(unsigned char const* data, std::size_t size, std::wstring& text);

// One question for a task's result on the agent's status pipe. A busy pipe is
// tried busyTries times, busyPauseMs apart; the answer is waited for at most
// answerWaitMs, so that an instance whose thread serves nobody holds no one.
// failed names the step that failed, with its Win32 error; answer and text
// hold what the agent said when it is StatusAsk::Step::None.
struct StatusAsk {
    enum class Step { None, Open, Write, Wait, Read };
    Step failed = Step::None;
    unsigned long error = 0;
    StatusAnswer answer = StatusAnswer::Malformed;
    std::wstring text;
};
StatusAsk AskStatusPipe(std::wstring const& id, int busyTries, unsigned long busyPauseMs, unsigned long answerWaitMs);

} // namespace Tovrin
