#include "platform/services.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unistd.h>

#include "control_message.h"
#include "control_socket.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "service_config.h"

struct SC_HANDLE__ {
    bool manager = false;
    std::wstring name;       // the service's key (upper case) for a service handle
    bool registered = false; // a registered service rather than an in-process one
    std::wstring spelling;   // a registered service's name as the registry has it
};

namespace {

struct Service {
    std::wstring spelling;
    DWORD state = SERVICE_STOPPED;
};

struct Table {
    std::mutex lock;
    std::map<std::wstring, Service> services;
    std::set<SC_HANDLE> handles;
};

Table& TheTable()
{
    static Table* const table = new Table; // outlives every static destructor that may still close handles
    return *table;
}

std::wstring Key(std::wstring_view name)
{
    std::wstring key(name);
    for (wchar_t& c : key) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    return key;
}

bool ThisMachine(wchar_t const* machine)
{
    if (machine == nullptr || *machine == L'\0') {
        return true;
    }
    std::wstring_view name(machine);
    if (name.starts_with(L"\\\\")) {
        name.remove_prefix(2);
    }
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return false;
    }
    std::wstring own;
    for (char const* p = host; *p != '\0' && *p != '.'; ++p) {
        own += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    }
    std::wstring const asked = Key(name.substr(0, name.find(L'.')));
    return asked == Key(own) || asked == L"LOCALHOST";
}

BOOL Fail(DWORD code)
{
    SetLastError(code);
    return FALSE;
}

// What the daemon's absence gives, as an unreachable manager does on Windows.
constexpr DWORD kNoManager = 1722; // RPC_S_SERVER_UNAVAILABLE

SC_HANDLE NewHandle(std::unique_ptr<SC_HANDLE__> handle)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    table.handles.insert(handle.get());
    SetLastError(ERROR_SUCCESS);
    return handle.release();
}

// The registered service a handle names: false (last error set) for a bad
// handle or an in-process service.
bool RegisteredHandle(SC_HANDLE service, std::wstring& name)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    if (!table.handles.contains(service) || service->manager || !service->registered) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    name = service->spelling;
    return true;
}

bool IsManager(SC_HANDLE manager)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    return table.handles.contains(manager) && manager->manager;
}

bool ValidType(DWORD type)
{
    DWORD const kind = type & ~SERVICE_INTERACTIVE_PROCESS;
    return kind == SERVICE_KERNEL_DRIVER || kind == SERVICE_FILE_SYSTEM_DRIVER || kind == SERVICE_WIN32_OWN_PROCESS ||
           kind == SERVICE_WIN32_SHARE_PROCESS;
}

class ServiceKey {
public:
    ServiceKey(std::wstring const& name, bool create)
    {
        std::wstring const path = std::wstring(platform::scm::kServicesKey) + L"\\" + name;
        m_status = create ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                            &m_key, nullptr)
                          : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &m_key);
        if (m_status != ERROR_SUCCESS) {
            m_key = nullptr;
        }
    }
    ~ServiceKey()
    {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    ServiceKey(ServiceKey const&) = delete;
    ServiceKey& operator=(ServiceKey const&) = delete;
    HKEY get() const { return m_key; }
    LSTATUS status() const { return m_status; }

private:
    HKEY m_key = nullptr;
    LSTATUS m_status = ERROR_SUCCESS;
};

// Writes what is given; the first registry failure is the result.
LSTATUS WriteConfig(HKEY key, DWORD type, DWORD start, DWORD errorControl, wchar_t const* path, wchar_t const* group,
                    wchar_t const* dependencies, wchar_t const* account, wchar_t const* displayName)
{
    using namespace platform::scm;
    LSTATUS status = ERROR_SUCCESS;
    auto const keep = [&status](LSTATUS result) {
        if (status == ERROR_SUCCESS) {
            status = result;
        }
    };
    if (type != SERVICE_NO_CHANGE) {
        keep(WriteNumber(key, L"Type", type));
    }
    if (start != SERVICE_NO_CHANGE) {
        keep(WriteNumber(key, L"Start", start));
    }
    if (errorControl != SERVICE_NO_CHANGE) {
        keep(WriteNumber(key, L"ErrorControl", errorControl));
    }
    if (path != nullptr) {
        keep(WriteText(key, L"ImagePath", path, REG_EXPAND_SZ));
    }
    if (group != nullptr) {
        keep(WriteText(key, L"Group", group));
    }
    if (dependencies != nullptr) {
        keep(WriteList(key, L"DependOnService", dependencies));
    }
    if (account != nullptr) {
        keep(WriteText(key, L"ObjectName", account));
    }
    if (displayName != nullptr) {
        keep(WriteText(key, L"DisplayName", displayName));
    }
    return status;
}

// The daemon's answer: its code, then the status it carries when there is one.
BOOL FromReply(std::optional<platform::scm::Message> const& reply, SERVICE_STATUS_PROCESS* status)
{
    if (!reply) {
        return Fail(kNoManager);
    }
    DWORD const code = reply->NumberAt(0).value_or(ERROR_INVALID_DATA);
    if (status != nullptr && reply->fields.size() >= 9) {
        DWORD* const out[] = {&status->dwServiceType, &status->dwCurrentState, &status->dwControlsAccepted,
                              &status->dwWin32ExitCode, &status->dwServiceSpecificExitCode, &status->dwCheckPoint,
                              &status->dwWaitHint, &status->dwProcessId};
        for (std::size_t i = 0; i < 8; ++i) {
            *out[i] = reply->NumberAt(i + 1).value_or(0);
        }
        status->dwServiceFlags = 0;
    }
    if (code != ERROR_SUCCESS) {
        return Fail(code);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// A registered service's status from the daemon; stopped when none runs.
BOOL RegisteredStatus(std::wstring const& name, SERVICE_STATUS_PROCESS& status)
{
    platform::scm::Message query;
    query.kind = platform::scm::Kind::Query;
    query.Text(name);
    std::optional<platform::scm::Message> const reply = platform::scm::Ask(query);
    if (!reply) {
        std::optional<platform::scm::ServiceConfig> const config = platform::scm::ReadConfig(name);
        if (!config) {
            return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
        }
        status = SERVICE_STATUS_PROCESS{};
        status.dwServiceType = config->type;
        status.dwCurrentState = SERVICE_STOPPED;
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return FromReply(reply, &status);
}

} // namespace

SC_HANDLE OpenSCManagerW(wchar_t const* machine, wchar_t const* database, DWORD /*access*/)
{
    if (!ThisMachine(machine)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (database != nullptr && Key(database) != L"SERVICESACTIVE") {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    auto handle = std::make_unique<SC_HANDLE__>();
    handle->manager = true;
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    table.handles.insert(handle.get());
    SetLastError(ERROR_SUCCESS);
    return handle.release();
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, wchar_t const* name, DWORD /*access*/)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    if (!table.handles.contains(manager) || !manager->manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (name == nullptr || *name == L'\0') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::wstring key = Key(name);
    auto handle = std::make_unique<SC_HANDLE__>();
    if (!table.services.contains(key)) {
        std::optional<platform::scm::ServiceConfig> const config = platform::scm::ReadConfig(name);
        if (!config) {
            SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
            return nullptr;
        }
        handle->registered = true;
        handle->spelling = config->name;
    }
    handle->name = std::move(key);
    table.handles.insert(handle.get());
    SetLastError(ERROR_SUCCESS);
    return handle.release();
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded)
{
    Table& table = TheTable();
    std::unique_lock guard(table.lock);
    if (!table.handles.contains(service) || service->manager) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (level != SC_STATUS_PROCESS_INFO) {
        return Fail(ERROR_INVALID_LEVEL);
    }
    if (bytesNeeded == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *bytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    if (buffer == nullptr || bufferSize < sizeof(SERVICE_STATUS_PROCESS)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (service->registered) {
        std::wstring const name = service->spelling;
        guard.unlock();
        SERVICE_STATUS_PROCESS status{};
        if (!RegisteredStatus(name, status)) {
            return FALSE;
        }
        std::memcpy(buffer, &status, sizeof status);
        return TRUE;
    }
    auto const found = table.services.find(service->name);
    if (found == table.services.end()) {
        // Forgotten since the handle was opened.
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    DWORD const state = found->second.state;
    SERVICE_STATUS_PROCESS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    status.dwProcessId = state == SERVICE_STOPPED ? 0 : static_cast<DWORD>(getpid());
    *reinterpret_cast<SERVICE_STATUS_PROCESS*>(buffer) = status;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, wchar_t const** argv)
{
    Table& table = TheTable();
    std::unique_lock guard(table.lock);
    if (!table.handles.contains(service) || service->manager) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (service->registered) {
        platform::scm::Message start;
        start.kind = platform::scm::Kind::Start;
        start.Text(service->spelling);
        guard.unlock();
        for (DWORD i = 0; argv != nullptr && i < argc; ++i) {
            start.Text(argv[i] != nullptr ? argv[i] : L"");
        }
        return FromReply(platform::scm::Ask(start), nullptr);
    }
    auto const found = table.services.find(service->name);
    if (found == table.services.end()) {
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    if (found->second.state != SERVICE_STOPPED) {
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    }
    found->second.state = SERVICE_START_PENDING;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    Table& table = TheTable();
    {
        std::lock_guard guard(table.lock);
        if (table.handles.erase(handle) == 0) {
            return Fail(ERROR_INVALID_HANDLE);
        }
    }
    delete handle;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, wchar_t const* name, wchar_t const* displayName, DWORD /*access*/,
                         DWORD serviceType, DWORD startType, DWORD errorControl, wchar_t const* binaryPath,
                         wchar_t const* loadOrderGroup, DWORD* tagId, wchar_t const* dependencies,
                         wchar_t const* account, wchar_t const* /*password*/)
{
    if (!IsManager(manager)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (name == nullptr || *name == L'\0' || std::wcspbrk(name, L"\\/") != nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (binaryPath == nullptr || *binaryPath == L'\0' || !ValidType(serviceType) || startType > SERVICE_DISABLED ||
        errorControl > SERVICE_ERROR_CRITICAL ||
        (startType < SERVICE_AUTO_START && (serviceType & (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    {
        Table& table = TheTable();
        std::lock_guard guard(table.lock);
        if (table.services.contains(Key(name))) {
            SetLastError(ERROR_SERVICE_EXISTS);
            return nullptr;
        }
    }
    if (platform::scm::ReadConfig(name)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    ServiceKey const key(name, true);
    if (key.get() == nullptr) {
        SetLastError(static_cast<DWORD>(key.status()));
        return nullptr;
    }
    LSTATUS const written = WriteConfig(key.get(), serviceType, startType, errorControl, binaryPath, loadOrderGroup,
                                        dependencies, account, displayName != nullptr ? displayName : name);
    if (written != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(written));
        return nullptr;
    }
    if (tagId != nullptr) {
        *tagId = 0;
    }
    auto handle = std::make_unique<SC_HANDLE__>();
    handle->name = Key(name);
    handle->registered = true;
    handle->spelling = name;
    return NewHandle(std::move(handle));
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          wchar_t const* binaryPath, wchar_t const* loadOrderGroup, DWORD* tagId,
                          wchar_t const* dependencies, wchar_t const* account, wchar_t const* /*password*/,
                          wchar_t const* displayName)
{
    std::wstring name;
    if (!RegisteredHandle(service, name)) {
        return FALSE;
    }
    if ((serviceType != SERVICE_NO_CHANGE && !ValidType(serviceType)) ||
        (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) ||
        (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ServiceKey const key(name, false);
    if (key.get() == nullptr) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    LSTATUS const written = WriteConfig(key.get(), serviceType, startType, errorControl, binaryPath, loadOrderGroup,
                                        dependencies, account, displayName);
    if (written != ERROR_SUCCESS) {
        return Fail(static_cast<DWORD>(written));
    }
    if (tagId != nullptr) {
        *tagId = 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, void* info)
{
    std::wstring name;
    if (!RegisteredHandle(service, name)) {
        return FALSE;
    }
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION && infoLevel != SERVICE_CONFIG_PRESHUTDOWN_INFO) {
        return Fail(ERROR_INVALID_LEVEL);
    }
    if (info == nullptr) {
        return Fail(ERROR_INVALID_ADDRESS);
    }
    ServiceKey const key(name, false);
    if (key.get() == nullptr) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    LSTATUS written = ERROR_SUCCESS;
    if (infoLevel == SERVICE_CONFIG_DESCRIPTION) {
        wchar_t const* const text = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
        if (text != nullptr && *text == L'\0') {
            written = RegDeleteValueW(key.get(), L"Description");
            written = written == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : written;
        } else if (text != nullptr) {
            written = platform::scm::WriteText(key.get(), L"Description", text);
        }
    } else {
        written = platform::scm::WriteNumber(key.get(), L"PreshutdownTimeout",
                                             static_cast<SERVICE_PRESHUTDOWN_INFO*>(info)->dwPreshutdownTimeout);
    }
    if (written != ERROR_SUCCESS) {
        return Fail(static_cast<DWORD>(written));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service)
{
    std::wstring name;
    if (!RegisteredHandle(service, name)) {
        return FALSE;
    }
    std::wstring const path = std::wstring(platform::scm::kServicesKey) + L"\\" + name;
    LSTATUS const deleted = RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
    if (deleted == ERROR_FILE_NOT_FOUND) {
        return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (deleted == ERROR_SUCCESS) {
        // RegDeleteTreeW with a sub-key removes the key itself as well.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    return Fail(static_cast<DWORD>(deleted));
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status)
{
    std::wstring name;
    if (!RegisteredHandle(service, name)) {
        return FALSE;
    }
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    platform::scm::Message request;
    request.kind = platform::scm::Kind::Control;
    request.Text(name).Number(control);
    SERVICE_STATUS_PROCESS full{};
    BOOL const done = FromReply(platform::scm::Ask(request), &full);
    DWORD const error = GetLastError();
    std::memcpy(status, &full, sizeof *status);
    SetLastError(error);
    return done;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    if (status == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SERVICE_STATUS_PROCESS full{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&full), sizeof full,
                              &needed)) {
        return FALSE;
    }
    std::memcpy(status, &full, sizeof *status);
    return TRUE;
}

namespace platform {

void DefineService(std::wstring const& name)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    table.services.try_emplace(Key(name), Service{name, SERVICE_STOPPED});
}

bool SetServiceState(std::wstring const& name, DWORD state)
{
    if (state < SERVICE_STOPPED || state > SERVICE_RUNNING) {
        return false;
    }
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    auto const found = table.services.find(Key(name));
    if (found == table.services.end()) {
        return false;
    }
    found->second.state = state;
    return true;
}

void ResetServices()
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    table.services.clear();
}

} // namespace platform
