// What tovrin-task reads from outside: its command line (the input's pieces
// between zero bytes, as UTF-8 arguments) and the status pipe's answer (the
// input's bytes). A command taken stays within the usage's bounds; an answer
// read as a result is exactly the bytes' text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf16.h"
#include "tovrin/task_tool.h"
#include "vtinstalllib/install_task.h"

namespace {

[[noreturn]] void TaskToolFinding(char const* what)
{
    std::fputs("task tool: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size && arguments.size() <= 16; ++i) {
        if (data[i] == 0)
            arguments.emplace_back();
        else
            arguments.back().push_back(static_cast<char>(data[i]));
    }
    std::string error;
    if (auto const command = Tovrin::ParseTaskToolCommand(arguments, error)) {
        if (!command->id.empty() && !IsValidTaskId(command->id))
            TaskToolFinding("an id that is no task id");
        if (command->timeout < 0 || command->timeout > Tovrin::kTaskToolMaxTimeout)
            TaskToolFinding("a time-out out of bounds");
        if (command->locale.size() > Tovrin::kTaskToolMaxLocale)
            TaskToolFinding("a locale too long");
        for (wchar_t const c : command->locale)
            if (c == L' ' || c == L'"' || c == L'/')
                TaskToolFinding("a locale that could add a switch");
        if (!command->source.empty() && command->word != Tovrin::TaskToolWord::Install &&
            command->word != Tovrin::TaskToolWord::Upgrade)
            TaskToolFinding("a source for another task than an install or an upgrade");
        if (command->word == Tovrin::TaskToolWord::Upgrade && command->source.empty())
            TaskToolFinding("an upgrade without its source");
        if (!command->patches.empty() && command->word != Tovrin::TaskToolWord::Upgrade)
            TaskToolFinding("patch folders for another task than an upgrade");
        if (command->patches.size() > Tovrin::kTaskToolMaxPatches)
            TaskToolFinding("too many patch folders");
        std::vector<std::wstring> folders = command->patches;
        folders.push_back(command->source);
        for (std::wstring const& folder : folders) {
            // The patch list's separator, or a step out of the folder.
            if (folder.find(L'*') != std::wstring::npos)
                TaskToolFinding("a folder with the patch list's separator");
            if (folder.find(L"\\..\\") != std::wstring::npos ||
                (folder.size() >= 3 && folder.compare(folder.size() - 3, 3, L"\\..") == 0))
                TaskToolFinding("a folder with a step up");
        }
    } else if (error.empty()) {
        TaskToolFinding("a refusal without its reason");
    }

    // A copy of exactly the input's size, so a read past it is caught.
    std::vector<unsigned char> const answer(data, data + size);
    std::wstring text;
    Tovrin::StatusAnswer const read = Tovrin::ParseStatusAnswer(answer.data(), answer.size(), text);
    if (read != Tovrin::StatusAnswer::Result && !text.empty())
        TaskToolFinding("text from an answer that holds none");
    if (read == Tovrin::StatusAnswer::Result && platform::ToUtf16LeBytes(text).size() + 4 > size)
        TaskToolFinding("more text than the answer holds");
    return 0;
}
