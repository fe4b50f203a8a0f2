#include "platform/services.h"

#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unistd.h>

#include "platform/errors.h"
#include "platform/last_error.h"

struct SC_HANDLE__ {
    bool manager = false;
    std::wstring name; // the service's key (upper case) for a service handle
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
    if (!table.services.contains(key)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto handle = std::make_unique<SC_HANDLE__>();
    handle->name = std::move(key);
    table.handles.insert(handle.get());
    SetLastError(ERROR_SUCCESS);
    return handle.release();
}

BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE level, BYTE* buffer, DWORD bufferSize,
                          DWORD* bytesNeeded)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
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

BOOL StartServiceW(SC_HANDLE service, DWORD /*argc*/, wchar_t const** /*argv*/)
{
    Table& table = TheTable();
    std::lock_guard guard(table.lock);
    if (!table.handles.contains(service) || service->manager) {
        return Fail(ERROR_INVALID_HANDLE);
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
