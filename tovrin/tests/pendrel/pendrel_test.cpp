// A stand-in of the installer main library for the agent's end-to-end tests:
// each call answers what the test asked for the task, in a small file the
// test writes below the machine root, "pendrel-test/<task id>":
//
//   <code> [hold] [throw] [reboot=<type>] [text=<the rest of the line>]
//
// The call first leaves "<task id>.running" (the task type) beside it. With
// "hold" it then waits until "<task id>.release" appears (the code is
// answered; the release is used up, so a run of the same task again holds
// again) or the job cancels it ("<task id>.cancel", answered 1602), so a test
// can keep a task running without guessing how long. A missing file
// answers ERROR_FILE_NOT_FOUND; an id that is not a task id is refused.
//
// It also exports the installer main library's VtInstMain and
// VtInstMainSilent, which answer the same way for the task of the context
// they are given; VtInstMainSilent writes the file's text (ASCII) into its
// text; with "throw" they throw a standard exception instead of answering.
// Each leaves "<task id>.called" first: the export's name and the context's
// source, a line each. They reach the context and the task only
// through their virtual operations, so this library links nothing of the
// installer library.
//
// The exports that get no context (components, patch list, patch event)
// answer from "pendrel-test/exports" alike, with "installed=<n>" for the
// is-installed answer, and append a line to "exports.called" for each call:
// the export's name and its arguments, apart by blanks. The patch objects of
// VtInstGetPatchesPathList are the installer library's own, so it is not
// here: tests of it use the product package engine itself.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"

namespace {

constexpr std::uint32_t kInvalidParameter = 87;
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kUserExit = 1602;
constexpr std::uint32_t kTimeout = 1460;
// A test that died leaves no task running for ever.
constexpr auto kHoldLimit = std::chrono::minutes(2);

struct Answer {
    bool found = false;
    std::uint32_t code = 0;
    bool hold = false;
    bool raise = false;
    int reboot = 1;
    int installed = 0;
    std::string text;
};

// The id names files: only the characters of a task id in braces.
bool FileName(wchar_t const* id, std::string& name)
{
    if (id == nullptr || *id == L'\0')
        return false;
    name.clear();
    for (wchar_t const* c = id; *c; ++c) {
        bool const allowed = (*c >= L'0' && *c <= L'9') || (*c >= L'A' && *c <= L'F') ||
                             (*c >= L'a' && *c <= L'f') || *c == L'{' || *c == L'}' || *c == L'-';
        if (!allowed || name.size() > 64)
            return false;
        name += static_cast<char>(*c);
    }
    return true;
}

std::filesystem::path Folder()
{
    char const* root = std::getenv("VELIX_ROOT");
    return std::filesystem::path(root ? root : ".") / "pendrel-test";
}

Answer Read(std::string const& name)
{
    Answer answer;
    std::ifstream file(Folder() / name);
    std::string line;
    if (!file || !std::getline(file, line))
        return answer;
    std::istringstream in(line);
    answer.found = static_cast<bool>(in >> answer.code);
    for (std::string word; in >> word;) {
        if (word == "hold") {
            answer.hold = true;
        } else if (word == "throw") {
            answer.raise = true;
        } else if (word.rfind("installed=", 0) == 0) {
            answer.installed = std::atoi(word.c_str() + 10);
        } else if (word.rfind("reboot=", 0) == 0) {
            answer.reboot = std::atoi(word.c_str() + 7);
        } else if (word.rfind("text=", 0) == 0) {
            std::string rest;
            std::getline(in, rest);
            answer.text = word.substr(5) + rest;
            break;
        }
    }
    return answer;
}

bool Exists(std::string const& name)
{
    std::error_code error;
    return std::filesystem::exists(Folder() / name, error);
}

// The answer of the file, held as it asks.
std::uint32_t Answered(int taskType, std::string const& name, Answer const& answer)
{
    if (!answer.found)
        return kFileNotFound;
    std::ofstream(Folder() / (name + ".running")) << taskType << '\n';
    if (!answer.hold)
        return answer.code;
    auto const until = std::chrono::steady_clock::now() + kHoldLimit;
    while (std::chrono::steady_clock::now() < until) {
        if (Exists(name + ".cancel"))
            return kUserExit;
        std::error_code error;
        if (std::filesystem::remove(Folder() / (name + ".release"), error))
            return answer.code;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kTimeout;
}

std::string Ascii(std::wstring const& text)
{
    std::string out;
    for (wchar_t const c : text)
        out += c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The task file's name for the context's task, after the call's marker.
bool ContextTask(std::shared_ptr<CInstallContext> const& context, char const* exportName, std::string& name,
                 int& type)
{
    if (!context)
        return false;
    std::shared_ptr<CCommonInstallTask> const task = context->GetTask();
    if (!task)
        return false;
    std::wstring const id = task->GetId();
    if (!FileName(id.c_str(), name))
        return false;
    type = task->GetType();
    std::ofstream(Folder() / (name + ".called")) << exportName << '\n' << Ascii(context->GetSource()) << '\n';
    return true;
}

} // namespace

extern "C" std::uint32_t PendrelTestRun(int taskType, wchar_t const* taskId)
{
    std::string name;
    if (!FileName(taskId, name))
        return kInvalidParameter;
    return Answered(taskType, name, Read(name));
}

extern "C" unsigned int VtInstMain(std::shared_ptr<CInstallContext> context)
{
    std::string name;
    int type = 0;
    if (!ContextTask(context, "VtInstMain", name, type))
        return kInvalidParameter;
    Answer const answer = Read(name);
    if (answer.raise)
        throw std::runtime_error("Pendrel test: thrown as asked");
    return Answered(type, name, answer);
}

extern "C" unsigned int VtInstMainSilent(std::shared_ptr<CInstallContext> context, std::wstring& text)
{
    std::string name;
    int type = 0;
    if (!ContextTask(context, "VtInstMainSilent", name, type))
        return kInvalidParameter;
    Answer const answer = Read(name);
    if (answer.raise)
        throw std::runtime_error("Pendrel test: thrown as asked");
    text.assign(answer.text.begin(), answer.text.end());
    return Answered(type, name, answer);
}

extern "C" void PendrelTestCancel(wchar_t const* taskId)
{
    std::string name;
    if (FileName(taskId, name))
        std::ofstream(Folder() / (name + ".cancel")) << "cancel\n";
}

// The restart the task's job asks for: 1 (none) unless the file says.
extern "C" int PendrelTestRebootType(wchar_t const* taskId)
{
    std::string name;
    if (!FileName(taskId, name))
        return 1;
    Answer const answer = Read(name);
    return answer.found ? answer.reboot : 1;
}

namespace {

// The answer of "exports" after the call's line in "exports.called".
Answer ExportCall(std::string const& line)
{
    std::ofstream(Folder() / "exports.called", std::ios::app) << line << '\n';
    return Read("exports");
}

unsigned int Answered(Answer const& answer, std::wstring& text)
{
    if (!answer.found)
        return kFileNotFound;
    text.assign(answer.text.begin(), answer.text.end());
    return answer.code;
}

} // namespace

extern "C" unsigned int VtInstIsInstalled(std::uint32_t component, int* installed, std::wstring& text)
{
    Answer const answer = ExportCall("VtInstIsInstalled " + std::to_string(component));
    if (installed)
        *installed = answer.installed;
    return Answered(answer, text);
}

extern "C" unsigned int VtInstInstallComponent(std::uint32_t component, std::wstring& text)
{
    return Answered(ExportCall("VtInstInstallComponent " + std::to_string(component)), text);
}

extern "C" unsigned int VtInstUninstallComponentEx(std::uint32_t component, std::uint32_t options, bool force,
                                                   std::wstring& text)
{
    return Answered(ExportCall("VtInstUninstallComponentEx " + std::to_string(component) + " " +
                               std::to_string(options) + " " + (force ? "true" : "false")),
                    text);
}

extern "C" unsigned int VtGetPatchesList(std::wstring& text)
{
    return Answered(ExportCall("VtGetPatchesList"), text);
}

extern "C" void VtInstReportEvent(std::uint32_t operation, std::uint32_t code, std::wstring text)
{
    ExportCall("VtInstReportEvent " + std::to_string(operation) + " " + std::to_string(code) + " " + Ascii(text));
}
