#include "platform/service_manager.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cwctype>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include "control_message.h"
#include "control_socket.h"
#include "platform/catch_all.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/sync.h"
#include "platform/wait.h"
#include "service_config.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return text;
}

bool IsDriver(DWORD type)
{
    return (type & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) != 0;
}

// The control a service must have said it accepts; 0 for those that need
// nothing (interrogation, user controls), ~0 for those that are not sent.
DWORD AcceptNeeded(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_SHUTDOWN:
        return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PRESHUTDOWN:
        return SERVICE_ACCEPT_PRESHUTDOWN;
    case SERVICE_CONTROL_INTERROGATE:
        return 0;
    default:
        return control >= 128 && control <= 255 ? 0 : ~DWORD{0};
    }
}

scm::Message Reply(DWORD code)
{
    scm::Message reply;
    reply.kind = scm::Kind::Reply;
    reply.Number(code);
    return reply;
}

} // namespace

struct ServiceManager::State {
    struct Service {
        std::wstring name;
        SERVICE_STATUS status{};
        DWORD pid = 0;
        HANDLE process = nullptr;
        int connection = -1;
        bool greeted = false;
        std::vector<std::wstring> args;
        std::mutex writeLock; // one frame at a time on the connection
        std::uint32_t nextSequence = 1;
        std::map<std::uint32_t, DWORD> done; // handler results by sequence
    };
    struct Connection {
        std::thread thread;
        bool finished = false;
    };

    ServiceManagerTimeouts timeouts;
    int listener = -1;
    HANDLE stopEvent = nullptr;

    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    bool running = false;
    std::map<std::wstring, std::unique_ptr<Service>> services; // by upper-case name
    std::list<Connection> connections;
    std::set<int> sockets; // open connections, woken at the end
    std::list<Connection> waiters; // process waiters and the auto-start

    // A thread of the list that marks itself finished (with the lock held
    // by the caller) so that the serving loop can join it.
    template <class Body>
    void Spawn(std::list<Connection>& list, Body body)
    {
        Connection& entry = list.emplace_back();
        entry.thread = std::thread([this, &entry, body] {
            body();
            std::lock_guard held(lock);
            entry.finished = true;
        });
    }
    // With the lock held.
    static void Reap(std::list<Connection>& list)
    {
        for (auto at = list.begin(); at != list.end();) {
            if (at->finished) {
                at->thread.join();
                at = list.erase(at);
            } else {
                ++at;
            }
        }
    }

    void Serve(int socket, DWORD peerPid, Connection* self);
    void ServeService(int socket, Service& service);
    scm::Message Start(std::wstring const& name, std::vector<std::wstring> args);
    scm::Message Control(std::wstring const& name, DWORD control);
    scm::Message Query(std::wstring const& name);
    void Shutdown();
    void StartAutomatic();
    void Wait(Service& service, HANDLE process);
    void EndAll();
    void Join();

    // With the lock held.
    Service& Entry(std::wstring const& name);
    scm::Message StatusReply(DWORD code, Service const& service) const;
    bool WaitStopped(std::unique_lock<std::mutex>& held, Service& service, Clock::time_point deadline);
};

ServiceManager::State::Service& ServiceManager::State::Entry(std::wstring const& name)
{
    auto& slot = services[Upper(name)];
    if (!slot) {
        slot = std::make_unique<Service>();
        slot->name = name;
        slot->status.dwCurrentState = SERVICE_STOPPED;
    }
    return *slot;
}

scm::Message ServiceManager::State::StatusReply(DWORD code, Service const& service) const
{
    scm::Message reply = Reply(code);
    SERVICE_STATUS const& s = service.status;
    for (DWORD value : {s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
                        s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, service.pid}) {
        reply.Number(value);
    }
    return reply;
}

bool ServiceManager::State::WaitStopped(std::unique_lock<std::mutex>& held, Service& service,
                                        Clock::time_point deadline)
{
    return changed.wait_until(held, deadline,
                              [&] { return stopping || service.status.dwCurrentState == SERVICE_STOPPED; }) &&
           service.status.dwCurrentState == SERVICE_STOPPED;
}

scm::Message ServiceManager::State::Start(std::wstring const& name, std::vector<std::wstring> args)
{
    std::optional<scm::ServiceConfig> const config = scm::ReadConfig(name);
    if (!config) {
        return Reply(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    if (config->start == SERVICE_DISABLED) {
        return Reply(ERROR_SERVICE_DISABLED);
    }
    std::unique_lock held(lock);
    if (stopping) {
        return Reply(ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    Service& service = Entry(config->name);
    if (service.status.dwCurrentState != SERVICE_STOPPED) {
        return Reply(ERROR_SERVICE_ALREADY_RUNNING);
    }
    service.status = SERVICE_STATUS{};
    service.status.dwServiceType = config->type;
    if (IsDriver(config->type)) {
        // Recorded as loaded; nothing is.
        service.status.dwCurrentState = SERVICE_RUNNING;
        service.status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
        changed.notify_all();
        return Reply(ERROR_SUCCESS);
    }
    std::wstring line = config->imagePath;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (line.empty() ||
        !CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        DWORD const error = line.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
        return Reply(error);
    }
    CloseHandle(info.hThread);
    service.status.dwCurrentState = SERVICE_START_PENDING;
    service.status.dwWaitHint = timeouts.startMs;
    service.pid = info.dwProcessId;
    service.process = info.hProcess;
    service.greeted = false;
    service.args.clear();
    service.args.push_back(config->name);
    service.args.insert(service.args.end(), args.begin(), args.end());
    Spawn(waiters, [this, &service, process = info.hProcess] { Wait(service, process); });
    bool const reached = changed.wait_for(held, std::chrono::milliseconds(timeouts.startMs), [&] {
        return stopping || service.greeted || service.process != info.hProcess;
    });
    if (reached && service.greeted) {
        return Reply(ERROR_SUCCESS);
    }
    if (service.process == info.hProcess) {
        // A process that never reaches its dispatcher is no service.
        TerminateProcess(info.hProcess, ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    return Reply(ERROR_SERVICE_REQUEST_TIMEOUT);
}

void ServiceManager::State::Wait(Service& service, HANDLE process)
{
    HANDLE const both[] = {process, stopEvent};
    DWORD const which = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
        // Stopping: the processes are ended and waited for here all the same.
        TerminateProcess(process, ERROR_PROCESS_ABORTED);
        WaitForSingleObject(process, INFINITE);
    }
    std::lock_guard held(lock);
    if (service.process == process) {
        // Ended without saying it stopped: it was killed or crashed.
        if (service.status.dwCurrentState != SERVICE_STOPPED) {
            service.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
        }
        service.status.dwCurrentState = SERVICE_STOPPED;
        service.status.dwControlsAccepted = 0;
        service.status.dwCheckPoint = 0;
        service.status.dwWaitHint = 0;
        service.pid = 0;
        service.process = nullptr;
        service.greeted = false;
    }
    CloseHandle(process);
    changed.notify_all();
}

scm::Message ServiceManager::State::Control(std::wstring const& name, DWORD control)
{
    std::unique_lock held(lock);
    auto const found = services.find(Upper(name));
    if (found == services.end() || found->second->status.dwCurrentState == SERVICE_STOPPED) {
        if (found == services.end() && !scm::ReadConfig(name)) {
            return Reply(ERROR_SERVICE_DOES_NOT_EXIST);
        }
        return Reply(ERROR_SERVICE_NOT_ACTIVE);
    }
    Service& service = *found->second;
    DWORD const needed = AcceptNeeded(control);
    if (needed == ~DWORD{0}) {
        return Reply(ERROR_INVALID_SERVICE_CONTROL);
    }
    if (IsDriver(service.status.dwServiceType)) {
        if (control == SERVICE_CONTROL_STOP) {
            service.status.dwCurrentState = SERVICE_STOPPED;
            service.status.dwControlsAccepted = 0;
            changed.notify_all();
        } else if (control != SERVICE_CONTROL_INTERROGATE) {
            return Reply(ERROR_INVALID_SERVICE_CONTROL);
        }
        return StatusReply(ERROR_SUCCESS, service);
    }
    DWORD const state = service.status.dwCurrentState;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || service.connection < 0) {
        return Reply(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    }
    if ((service.status.dwControlsAccepted & needed) != needed) {
        return Reply(ERROR_INVALID_SERVICE_CONTROL);
    }
    std::uint32_t const sequence = service.nextSequence++;
    int const socket = service.connection;
    scm::Message order;
    order.kind = scm::Kind::DoControl;
    order.Number(sequence).Number(control);
    held.unlock();
    bool sent = false;
    {
        std::lock_guard writing(service.writeLock);
        sent = scm::Send(socket, order);
    }
    held.lock();
    if (!sent) {
        return Reply(ERROR_SERVICE_NOT_ACTIVE);
    }
    bool const answered = changed.wait_for(held, std::chrono::milliseconds(timeouts.controlMs), [&] {
        return stopping || service.done.contains(sequence) || service.connection != socket;
    });
    auto const result = service.done.find(sequence);
    if (!answered || result == service.done.end()) {
        return Reply(service.connection != socket ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_REQUEST_TIMEOUT);
    }
    DWORD const code = result->second;
    service.done.erase(result);
    return StatusReply(code, service);
}

scm::Message ServiceManager::State::Query(std::wstring const& name)
{
    std::optional<scm::ServiceConfig> const config = scm::ReadConfig(name);
    std::lock_guard held(lock);
    auto const found = services.find(Upper(name));
    if (found != services.end()) {
        return StatusReply(ERROR_SUCCESS, *found->second);
    }
    if (!config) {
        return Reply(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    Service stopped;
    stopped.status.dwServiceType = config->type;
    stopped.status.dwCurrentState = SERVICE_STOPPED;
    return StatusReply(ERROR_SUCCESS, stopped);
}

void ServiceManager::State::Shutdown()
{
    std::vector<std::wstring> order = scm::ReadMultiString(HKEY_LOCAL_MACHINE, scm::kPreshutdownOrderKey,
                                                           L"PreshutdownOrder");
    {
        std::lock_guard held(lock);
        for (auto const& entry : services) {
            std::wstring const& key = entry.first;
            std::unique_ptr<Service> const& service = entry.second;
            bool const listed = std::any_of(order.begin(), order.end(),
                                            [&key](std::wstring const& item) { return Upper(item) == key; });
            if (!listed) {
                order.push_back(service->name);
            }
        }
    }
    auto const deliver = [&](std::wstring const& name, DWORD control, DWORD accept, DWORD waitMs) {
        {
            std::lock_guard held(lock);
            auto const found = services.find(Upper(name));
            if (found == services.end() || found->second->status.dwCurrentState == SERVICE_STOPPED ||
                (found->second->status.dwControlsAccepted & accept) == 0) {
                return;
            }
        }
        if (Control(name, control).NumberAt(0) != ERROR_SUCCESS) {
            return;
        }
        std::unique_lock held(lock);
        auto const found = services.find(Upper(name));
        if (found != services.end()) {
            WaitStopped(held, *found->second, Clock::now() + std::chrono::milliseconds(waitMs));
        }
    };
    for (std::wstring const& name : order) {
        std::optional<scm::ServiceConfig> const config = scm::ReadConfig(name);
        deliver(name, SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN,
                config ? config->preshutdownMs : scm::kDefaultPreshutdownMs);
    }
    for (std::wstring const& name : order) {
        deliver(name, SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN, timeouts.shutdownMs);
    }
}

void ServiceManager::State::StartAutomatic()
{
    for (std::wstring const& name : scm::RegisteredServices()) {
        std::optional<scm::ServiceConfig> const config = scm::ReadConfig(name);
        if (!config) {
            continue;
        }
        bool const automatic = IsDriver(config->type) ? config->start <= SERVICE_AUTO_START
                                                      : config->start == SERVICE_AUTO_START;
        if (automatic) {
            Start(config->name, {});
        }
    }
}

void ServiceManager::State::ServeService(int socket, Service& service)
{
    for (;;) {
        std::optional<scm::Message> const message = scm::Receive(socket);
        if (!message) {
            break;
        }
        std::lock_guard held(lock);
        if (message->kind == scm::Kind::Status && message->fields.size() == 7) {
            DWORD values[7];
            bool whole = true;
            for (std::size_t i = 0; i < 7; ++i) {
                std::optional<std::uint32_t> const value = message->NumberAt(i);
                whole = whole && value.has_value();
                values[i] = value.value_or(0);
            }
            if (!whole || values[1] < SERVICE_STOPPED || values[1] > SERVICE_PAUSED) {
                continue;
            }
            service.status = SERVICE_STATUS{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
            changed.notify_all();
        } else if (message->kind == scm::Kind::ControlDone) {
            std::optional<std::uint32_t> const sequence = message->NumberAt(0);
            std::optional<std::uint32_t> const result = message->NumberAt(1);
            if (sequence && result && *sequence < service.nextSequence) {
                service.done[*sequence] = *result;
                changed.notify_all();
            }
        }
    }
    std::lock_guard held(lock);
    if (service.connection == socket) {
        // The results already read stay: a control's waiter may not have
        // taken its own yet when the service's last frame is followed by
        // its end at once.
        service.connection = -1;
    }
    changed.notify_all();
}

void ServiceManager::State::Serve(int socket, DWORD peerPid, Connection* self)
{
    try {
        for (;;) {
            std::optional<scm::Message> const request = scm::Receive(socket);
            if (!request) {
                break;
            }
            std::optional<std::wstring> const name = request->TextAt(0);
            scm::Message answer = Reply(ERROR_INVALID_PARAMETER);
            switch (request->kind) {
            case scm::Kind::Hello: {
                // Only the process started for a service speaks for it: the
                // peer's process id, which the kernel vouches for, must be it.
                Service* mine = nullptr;
                {
                    std::lock_guard held(lock);
                    for (auto& [key, service] : services) {
                        if (service->pid == peerPid && service->process != nullptr && !service->greeted &&
                            service->status.dwCurrentState == SERVICE_START_PENDING) {
                            mine = service.get();
                        }
                    }
                    if (mine != nullptr) {
                        mine->greeted = true;
                        mine->connection = socket;
                        mine->done.clear();
                        scm::Message welcome;
                        welcome.kind = scm::Kind::Welcome;
                        for (std::wstring const& arg : mine->args) {
                            welcome.Text(arg);
                        }
                        std::lock_guard writing(mine->writeLock);
                        scm::Send(socket, welcome);
                        changed.notify_all();
                    }
                }
                if (mine == nullptr) {
                    scm::Send(socket, Reply(ERROR_ACCESS_DENIED));
                    break;
                }
                ServeService(socket, *mine);
                break;
            }
            case scm::Kind::Start:
                if (name) {
                    std::vector<std::wstring> args;
                    for (std::size_t i = 1; i < request->fields.size(); ++i) {
                        args.push_back(request->TextAt(i).value_or(std::wstring{}));
                    }
                    answer = Start(*name, std::move(args));
                }
                break;
            case scm::Kind::Control:
                if (name && request->NumberAt(1)) {
                    DWORD const control = *request->NumberAt(1);
                    // Shutdown controls come from the daemon's own shutdown only.
                    answer = control == SERVICE_CONTROL_SHUTDOWN || control == SERVICE_CONTROL_PRESHUTDOWN
                                 ? Reply(ERROR_INVALID_SERVICE_CONTROL)
                                 : Control(*name, control);
                }
                break;
            case scm::Kind::Query:
                if (name) {
                    answer = Query(*name);
                }
                break;
            case scm::Kind::Shutdown:
                Shutdown();
                // Answered before the daemon ends, which closes the connection.
                scm::Send(socket, Reply(ERROR_SUCCESS));
                {
                    std::lock_guard held(lock);
                    stopping = true;
                    changed.notify_all();
                }
                ::shutdown(listener, SHUT_RDWR);
                break;
            default:
                break;
            }
            if (request->kind == scm::Kind::Hello || request->kind == scm::Kind::Shutdown ||
                !scm::Send(socket, answer)) {
                break;
            }
        }
    } VELIX_CATCH_ALL {
        // A request that failed ends its connection, never the daemon.
    }
    std::lock_guard held(lock);
    sockets.erase(socket);
    ::close(socket);
    self->finished = true;
}

void ServiceManager::State::EndAll()
{
    {
        std::lock_guard held(lock);
        stopping = true;
        for (int socket : sockets) {
            ::shutdown(socket, SHUT_RDWR);
        }
        changed.notify_all();
    }
    if (listener >= 0) {
        ::shutdown(listener, SHUT_RDWR);
    }
    SetEvent(stopEvent);
}

void ServiceManager::State::Join()
{
    for (;;) {
        std::list<Connection> ending;
        {
            std::lock_guard held(lock);
            for (int socket : sockets) {
                ::shutdown(socket, SHUT_RDWR);
            }
            ending.splice(ending.end(), connections);
        }
        if (ending.empty()) {
            break;
        }
        for (Connection& connection : ending) {
            connection.thread.join();
        }
    }
    for (;;) {
        std::list<Connection> ending;
        {
            std::lock_guard held(lock);
            ending.splice(ending.end(), waiters);
        }
        if (ending.empty()) {
            break;
        }
        for (Connection& waiter : ending) {
            waiter.thread.join();
        }
    }
}

ServiceManager::ServiceManager(ServiceManagerTimeouts timeouts) : m_state(std::make_unique<State>())
{
    m_state->timeouts = timeouts;
    m_state->listener = scm::Listen();
    if (m_state->listener < 0) {
        throw std::system_error(errno, std::generic_category(), "service control socket " + scm::SocketPath());
    }
    m_state->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

ServiceManager::~ServiceManager()
{
    Stop();
    m_state->Join();
    if (m_state->listener >= 0) {
        ::close(m_state->listener);
        ::unlink(scm::SocketPath().c_str());
    }
    CloseHandle(m_state->stopEvent);
}

void ServiceManager::Run()
{
    State& state = *m_state;
    {
        // On a thread of its own: each start waits for its process to call
        // in, which needs the loop below.
        std::lock_guard held(state.lock);
        state.Spawn(state.waiters, [&state] { state.StartAutomatic(); });
    }
    for (;;) {
        {
            // Connections that ended are joined as new ones come.
            std::lock_guard held(state.lock);
            if (state.stopping) {
                break;
            }
            State::Reap(state.connections);
            State::Reap(state.waiters);
        }
        int const socket = ::accept4(state.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            break;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
            (peer.uid != ::geteuid() && peer.uid != 0)) {
            // Only this account (or the administrator) asks the daemon anything.
            ::close(socket);
            continue;
        }
        std::lock_guard held(state.lock);
        if (state.stopping) {
            ::close(socket);
            break;
        }
        state.sockets.insert(socket);
        State::Connection& connection = state.connections.emplace_back();
        connection.thread = std::thread([&state, socket, pid = static_cast<DWORD>(peer.pid), &connection] {
            state.Serve(socket, pid, &connection);
        });
    }
    state.EndAll();
    state.Join();
}

void ServiceManager::Stop()
{
    m_state->EndAll();
}

bool ShutdownServiceManager()
{
    int const socket = scm::Connect();
    if (socket < 0) {
        return false;
    }
    scm::Message request;
    request.kind = scm::Kind::Shutdown;
    bool const answered = scm::Send(socket, request) && scm::Receive(socket).has_value();
    if (answered) {
        // The daemon closes every connection as its last act.
        while (scm::Receive(socket)) {
        }
    }
    ::close(socket);
    return answered;
}

} // namespace platform
