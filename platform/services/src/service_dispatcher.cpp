// The service process's side of the control socket.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "control_message.h"
#include "control_socket.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/services.h"

struct SERVICE_STATUS_HANDLE__ {
    int unused = 0;
};

namespace {

struct Dispatcher {
    std::mutex lock;
    int socket = -1;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    void* context = nullptr;
    std::mutex writeLock;
    SERVICE_STATUS_HANDLE__ handle;
};

Dispatcher& TheDispatcher()
{
    static Dispatcher* const dispatcher = new Dispatcher; // the service's threads may outlive static destructors
    return *dispatcher;
}

bool SendFrame(Dispatcher& d, int socket, platform::scm::Message const& message)
{
    std::lock_guard writing(d.writeLock);
    return platform::scm::Send(socket, message);
}

} // namespace

BOOL StartServiceCtrlDispatcherW(SERVICE_TABLE_ENTRYW const* table)
{
    if (table == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard held(d.lock);
        if (d.socket >= 0) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
    }
    int const socket = platform::scm::Connect();
    if (socket < 0) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    platform::scm::Message hello;
    hello.kind = platform::scm::Kind::Hello;
    hello.Text(table[0].lpServiceName != nullptr ? table[0].lpServiceName : L"");
    std::optional<platform::scm::Message> welcome;
    if (platform::scm::Send(socket, hello)) {
        welcome = platform::scm::Receive(socket);
    }
    if (!welcome || welcome->kind != platform::scm::Kind::Welcome || welcome->fields.empty()) {
        ::close(socket);
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    std::vector<std::wstring> args;
    for (std::size_t i = 0; i < welcome->fields.size(); ++i) {
        args.push_back(welcome->TextAt(i).value_or(std::wstring{}));
    }
    std::vector<wchar_t*> argv;
    for (std::wstring& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    {
        std::lock_guard held(d.lock);
        d.socket = socket;
    }
    LPSERVICE_MAIN_FUNCTIONW const main = table[0].lpServiceProc;
    std::thread serviceMain([&] { main(static_cast<DWORD>(args.size()), argv.data()); });
    // Controls run on this thread, one after the other, until the service
    // reports that it stopped or the daemon goes.
    for (;;) {
        std::optional<platform::scm::Message> const order = platform::scm::Receive(socket);
        if (!order) {
            break;
        }
        std::optional<std::uint32_t> const sequence = order->NumberAt(0);
        std::optional<std::uint32_t> const control = order->NumberAt(1);
        if (order->kind != platform::scm::Kind::DoControl || !sequence || !control) {
            continue;
        }
        LPHANDLER_FUNCTION_EX handler = nullptr;
        void* context = nullptr;
        {
            std::lock_guard held(d.lock);
            handler = d.handler;
            context = d.context;
        }
        DWORD const result = handler != nullptr ? handler(*control, 0, nullptr, context) : ERROR_CALL_NOT_IMPLEMENTED;
        platform::scm::Message done;
        done.kind = platform::scm::Kind::ControlDone;
        done.Number(*sequence).Number(result);
        SendFrame(d, socket, done);
    }
    serviceMain.join();
    {
        std::lock_guard held(d.lock);
        d.socket = -1;
        d.handler = nullptr;
        d.context = nullptr;
    }
    ::close(socket);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(wchar_t const* /*name*/, LPHANDLER_FUNCTION_EX handler,
                                                    void* context)
{
    Dispatcher& d = TheDispatcher();
    std::lock_guard held(d.lock);
    if (d.socket < 0) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    d.handler = handler;
    d.context = context;
    SetLastError(ERROR_SUCCESS);
    return &d.handle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status)
{
    Dispatcher& d = TheDispatcher();
    int socket = -1;
    {
        std::lock_guard held(d.lock);
        socket = d.socket;
    }
    if (handle != &d.handle || socket < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    platform::scm::Message report;
    report.kind = platform::scm::Kind::Status;
    for (DWORD value : {status->dwServiceType, status->dwCurrentState, status->dwControlsAccepted,
                        status->dwWin32ExitCode, status->dwServiceSpecificExitCode, status->dwCheckPoint,
                        status->dwWaitHint}) {
        report.Number(value);
    }
    if (!SendFrame(d, socket, report)) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
        // The dispatcher's loop ends; what is still being answered goes out.
        ::shutdown(socket, SHUT_RD);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
