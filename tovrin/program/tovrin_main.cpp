// The agent program "Tovrin.exe". Its command words:
//
//   Tovrin.exe /SCM                       register the program as the service
//                                         "Tovrin" (automatic start)
//   Tovrin.exe -restart                   wait until the service has stopped,
//                                         then start it again
//   Tovrin.exe /UpgradePath:"D:\Dist"     store an upgrade task from that
//                                         distributive and announce it
//   Tovrin.exe                            run as the service (started by the
//                                         service manager)
//
// A word counts after a slash or a hyphen-minus, in any letter case; "SCM"
// is tested before "restart", and that before "UpgradePath".

#include <string>
#include <vector>

#include "platform/catch_all.h"
#include "platform/command_line.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "tovrin/agent_trace.h"
#include "tovrin/cmd_line_parser.h"
#include "tovrin/install_jobs.h"
#include "tovrin/service.h"
#include "vtbase/func_trace_context.h"
#include "vtbase/guid.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/service_control.h"
#include "vtinstalllib/system_utils.h"

DWORD wWinMain(HINSTANCE instance, HINSTANCE previous, wchar_t* commandLine, int showCommand);

namespace {

constexpr wchar_t kDisplayName[] = L"Vantorel - Installer Service";
constexpr DWORD kProgramPathUnits = 260;
constexpr DWORD kUnexpected = 0x8000FFFF;
constexpr int kShowDefault = 10;

// Registers the running program; a path that does not fit the buffer is
// refused rather than registered cut short.
DWORD RegisterService(CFuncTraceContext& trace)
{
    wchar_t path[kProgramPathUnits] = {};
    DWORD const length = GetModuleFileNameW(nullptr, path, kProgramPathUnits);
    if (length == 0)
        return GetLastError();
    if (length >= kProgramPathUnits) {
        trace.Trace(VtBase::TraceWarning, L"Program path longer than %d characters", static_cast<int>(length));
        return ERROR_INSUFFICIENT_BUFFER;
    }
    try {
        return RegisterInstallerService(path, SERVICE_AUTO_START, Tovrin::kServiceName, kDisplayName);
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        return error.Code();
    }
}

// No bound on the wait: the service that relaunches the agent stops on its own.
void RestartService()
{
    while (IsServiceRunning(Tovrin::kServiceName) == 0)
        Sleep(1000);
    std::vector<std::wstring> arguments;
    StartDriver(Tovrin::kServiceName, 0, arguments);
}

// The exit code is the error of the step that failed: storing the task, or
// announcing it when no agent service is there to take it.
DWORD StoreUpgradeTask(CFuncTraceContext& trace, wchar_t const* source)
{
    try {
        VtBase::CGuid const id;
        CUpgradeTask task(id.ToString(), source ? source : L"", 0, {}, 0);
        task.Store();
        task.Run();
        return 0;
    } catch (VtBase::CVtError const& error) {
        trace.Trace(VtBase::TraceWarning, L"%s", error.GetDump());
        return error.Code();
    } VELIX_CATCH_ALL {
        trace.Trace(VtBase::TraceWarning, L"%s", L"UpgradePath unknown error");
        return kUnexpected;
    }
}

DWORD RunDispatcher()
{
    Tovrin::CService service;
    Tovrin::RegisterAgentJobs(service);
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW const table[] = {{name, &Tovrin::CService::ServiceMainEntry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table))
        return GetLastError();
    return 0;
}

// An argument with a blank, written back as it was most likely typed: the
// value of a "/key:value" word quoted, any other argument quoted whole.
std::wstring Requote(std::wstring const& argument)
{
    if (argument.find_first_of(L" \t") == std::wstring::npos || argument.find(L'"') != std::wstring::npos)
        return argument;
    std::size_t const colon = argument.find(L':');
    if ((argument[0] == L'/' || argument[0] == L'-') && colon != std::wstring::npos &&
        argument.find_first_of(L" \t") > colon)
        return argument.substr(0, colon + 1) + L"\"" + argument.substr(colon + 1) + L"\"";
    return L"\"" + argument + L"\"";
}

// What follows the program on its command line. A parent that started the
// program with a command line of its own gave the exact text; otherwise the
// arguments are joined again.
std::wstring CommandTail()
{
    std::wstring const line = GetCommandLineW();
    std::vector<std::wstring> const arguments = platform::SplitCommandLine(line);
    if (arguments.empty())
        return {};
    if (line != platform::JoinCommandLine(arguments)) {
        std::size_t at = 0;
        if (!line.empty() && line[0] == L'"') {
            std::size_t const close = line.find(L'"', 1);
            at = close == std::wstring::npos ? line.size() : close + 1;
        } else {
            at = line.find_first_of(L" \t");
            if (at == std::wstring::npos)
                at = line.size();
        }
        at = line.find_first_not_of(L" \t", at);
        return at == std::wstring::npos ? std::wstring() : line.substr(at);
    }
    std::wstring tail;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (!tail.empty())
            tail += L' ';
        tail += Requote(arguments[i]);
    }
    return tail;
}

} // namespace

DWORD wWinMain(HINSTANCE, HINSTANCE, wchar_t* commandLine, int)
{
    CFuncTraceContext trace(L"wWinMain", L"" __FILE__, __LINE__);
    if (commandLine != nullptr && *commandLine != L'\0') {
        trace.Trace(VtBase::TraceInformation, L"%s", commandLine);
        CCmdLineParser const parser(commandLine, false);
        if (parser.Contains(L"SCM"))
            return RegisterService(trace);
        if (parser.Contains(L"restart")) {
            RestartService();
            return 0;
        }
        if (parser.Contains(L"UpgradePath"))
            return StoreUpgradeTask(trace, parser.GetValue(L"UpgradePath"));
    }
    return RunDispatcher();
}

int main()
{
    Tovrin::Trace();
    std::wstring tail = CommandTail();
    DWORD const code = wWinMain(GetModuleHandleW(nullptr), nullptr, tail.data(), kShowDefault);
    // Through ExitProcess a parent sees all 32 bits of the code.
    ExitProcess(code);
}
