// A stand-in of the installer main library for the agent's end-to-end tests:
// each call answers what the test asked for the task, in a small file the
// test writes below the machine root, "pendrel-test/<task id>":
//
//   <code> [hold] [reboot=<type>]
//
// The call first leaves "<task id>.running" (the task type) beside it. With
// "hold" it then waits until "<task id>.release" appears (the code is
// answered; the release is used up, so a run of the same task again holds
// again) or the job cancels it ("<task id>.cancel", answered 1602), so a test
// can keep a task running without guessing how long. A missing file
// answers ERROR_FILE_NOT_FOUND; an id that is not a task id is refused.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
    int reboot = 1;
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
    std::ifstream in(Folder() / name);
    if (!in)
        return answer;
    answer.found = static_cast<bool>(in >> answer.code);
    for (std::string word; in >> word;) {
        if (word == "hold")
            answer.hold = true;
        else if (word.rfind("reboot=", 0) == 0)
            answer.reboot = std::atoi(word.c_str() + 7);
    }
    return answer;
}

bool Exists(std::string const& name)
{
    std::error_code error;
    return std::filesystem::exists(Folder() / name, error);
}

} // namespace

extern "C" std::uint32_t PendrelTestRun(int taskType, wchar_t const* taskId)
{
    std::string name;
    if (!FileName(taskId, name))
        return kInvalidParameter;
    Answer const answer = Read(name);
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
