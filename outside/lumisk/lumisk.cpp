// The tray notifier the agent starts in every user session while an install
// runs. Here it shows nothing: each start leaves one line in
// C:\ProgramData\Lumisk\Lumisk.log below the machine root and ends with 0,
// the quit command alike, so that a caller can see who started it where and
// with which words.
//
// A line is the session id (the process's session, VELIX_SESSION_ID), a tab,
// the user (VELIX_USER, which its start as a user sets, else USERNAME), a tab and the command line exactly
// as given, in UTF-16LE, ended by CR LF. Copies in several sessions start at
// once, so each line is appended with one write.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/threads.h"
#include "platform/utf16.h"

namespace {

std::wstring Variable(wchar_t const* name)
{
    wchar_t buffer[512];
    DWORD const n = GetEnvironmentVariableW(name, buffer, 512);
    return n > 0 && n < 512 ? std::wstring(buffer, n) : std::wstring();
}

} // namespace

int main()
{
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::wstring user = Variable(L"VELIX_USER");
    if (user.empty())
        user = Variable(L"USERNAME");
    std::wstring const line = std::to_wstring(session) + L"\t" + user + L"\t" + GetCommandLineW() + L"\r\n";
    CreateDirectoryW(L"C:\\ProgramData", nullptr);
    CreateDirectoryW(L"C:\\ProgramData\\Lumisk", nullptr);
    std::string const path = platform::HostPathFromWindows(L"C:\\ProgramData\\Lumisk\\Lumisk.log");
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(line);
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    bool const written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written ? 0 : 1;
}
