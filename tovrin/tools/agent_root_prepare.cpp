// agent-root-prepare: what scripts/agent-root asks of a machine root
// (VELIX_ROOT) that a shell cannot do itself.
//
//   agent-root-prepare prepare           what every Windows machine holds and
//                                        the agent reads at its start: the key
//                                        HKLM\SYSTEM\CurrentControlSet\Control
//                                        (the pre-shutdown order lives there)
//                                        the MSXML 6.0 document class and the
//                                        program files folder; the agent's trace switched on into
//                                        C:\ProgramData\Brelmont\Vantorel\Logs;
//                                        the domain CORP with the user alice.
//                                        Prints TRACE=, USER=.
//   agent-root-prepare server NAME FLAT DNS DOMAIN_SID RID
//                                        the management server NAME of the
//                                        domain FLAT (DNS name DNS, SID
//                                        DOMAIN_SID) that this computer, its
//                                        account RID there, is joined to: the
//                                        agent then tells NAME, the directory
//                                        store's server, of its tasks' progress
//   agent-root-prepare hostpath WINPATH  the host path of a Windows path
//   agent-root-prepare wait NAME STATE SECONDS
//                                        waits until the service reports the
//                                        state (stopped, running); prints it
//
// Exit codes: 0 done, 1 a step failed (said on standard error), 2 usage.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/account_store.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/utf16.h"

namespace {

constexpr wchar_t kTraceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
constexpr wchar_t kLogs[] = L"C:\\ProgramData\\Brelmont\\Vantorel\\Logs";
constexpr wchar_t kMsxmlClass[] = L"{88D96A05-F192-11D4-A65F-0040963251E5}";

int Failed(char const* what, long code)
{
    std::fprintf(stderr, "agent-root-prepare: %s (%ld)\n", what, code);
    return 1;
}

std::vector<std::uint8_t> Text(std::wstring const& text)
{
    std::vector<std::uint8_t> bytes = platform::ToUtf16LeBytes(text);
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

LSTATUS SetText(HKEY root, std::wstring const& key, wchar_t const* name, std::wstring const& value)
{
    std::vector<std::uint8_t> const bytes = Text(value);
    return RegSetKeyValueW(root, key.c_str(), name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LSTATUS SetDword(std::wstring const& key, wchar_t const* name, DWORD value)
{
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_DWORD, &value, sizeof value);
}

std::string Narrow(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

int Prepare()
{
    HKEY control = nullptr;
    if (LSTATUS const status = RegCreateKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", &control);
        status != ERROR_SUCCESS)
        return Failed("the control key cannot be made", status);
    RegCloseKey(control);
    if (LSTATUS const status = SetText(HKEY_CLASSES_ROOT, L"Msxml2.DOMDocument.6.0\\CLSID", nullptr, kMsxmlClass);
        status != ERROR_SUCCESS)
        return Failed("the XML document class cannot be registered", status);
    // Where programs go: the agent's cache for a package fetched from a
    // share lies below it.
    if (LSTATUS const status = SetText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                                       L"ProgramFilesDir", L"C:\\Program Files");
        status != ERROR_SUCCESS)
        return Failed("the program files folder cannot be set", status);
    std::wstring const agent = std::wstring(kTraceKey) + L"\\Tovrin";
    if (LSTATUS const status = SetText(HKEY_LOCAL_MACHINE, kTraceKey, L"TracePath", kLogs); status != ERROR_SUCCESS)
        return Failed("the trace folder cannot be set", status);
    if (LSTATUS const status = SetDword(agent, L"EnableMask", 0x1E); status != ERROR_SUCCESS)
        return Failed("the agent's trace cannot be switched on", status);
    // To the file (1), kept across the agent's restarts (0x100) with each
    // line's process and thread (0x800): an upgrade's two runs are two
    // processes, and a restart of the root must not wipe what came before.
    if (LSTATUS const status = SetDword(agent, L"ParamsMask", 0x901); status != ERROR_SUCCESS)
        return Failed("the agent's trace cannot be switched on", status);
    if (LONG const status = platform::JoinDomain(L"CORP", L"corp.example"); status != ERROR_SUCCESS)
        return Failed("the domain cannot be joined", status);
    if (LONG const status = platform::AddDomainAccount({L"alice", 1105, {}}); status != ERROR_SUCCESS)
        return Failed("the user cannot be added", status);
    std::printf("TRACE=%s\\Tovrin.log\nUSER=CORP\\alice\n", Narrow(kLogs).c_str());
    return 0;
}

constexpr wchar_t kDomainKey[] = L"SOFTWARE\\Velix\\Platform\\Domain";
constexpr wchar_t kDirectoryStoreKey[] = L"Software\\Dunmarrow\\Vantorel 5\\LDS";

int Server(std::wstring const& name, std::wstring const& flat, std::wstring const& dns, std::wstring const& sid,
           DWORD rid)
{
    if (LONG const status = platform::JoinDomain(flat, dns); status != ERROR_SUCCESS)
        return Failed("the domain cannot be joined", status);
    if (LSTATUS const status = SetText(HKEY_LOCAL_MACHINE, kDomainKey, L"Sid", sid); status != ERROR_SUCCESS)
        return Failed("the domain's SID cannot be set", status);
    if (LSTATUS const status = SetDword(kDomainKey, L"ComputerRid", rid); status != ERROR_SUCCESS)
        return Failed("the computer's account cannot be set", status);
    for (wchar_t const* value : {L"srvName", L"gcName"}) {
        if (LSTATUS const status = SetText(HKEY_LOCAL_MACHINE, kDirectoryStoreKey, value, name); status != ERROR_SUCCESS)
            return Failed("the directory store's server cannot be set", status);
    }
    if (LSTATUS const status = SetText(HKEY_LOCAL_MACHINE, kDirectoryStoreKey, L"DomainName", dns);
        status != ERROR_SUCCESS)
        return Failed("the directory store's domain cannot be set", status);
    if (SetDword(kDirectoryStoreKey, L"gcPort", 389) != ERROR_SUCCESS ||
        SetDword(kDirectoryStoreKey, L"gcSSLPort", 636) != ERROR_SUCCESS)
        return Failed("the directory store's ports cannot be set", 0);
    return 0;
}

int Wait(std::wstring const& name, std::string const& state, int seconds)
{
    DWORD wanted = 0;
    if (state == "stopped")
        wanted = SERVICE_STOPPED;
    else if (state == "running")
        wanted = SERVICE_RUNNING;
    else
        return 2;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    SC_HANDLE const manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return Failed("no service manager", static_cast<long>(GetLastError()));
    SC_HANDLE const service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    if (!service) {
        CloseServiceHandle(manager);
        return Failed("no such service", static_cast<long>(GetLastError()));
    }
    SERVICE_STATUS status{};
    bool reached = false;
    while (!reached) {
        reached = QueryServiceStatus(service, &status) && status.dwCurrentState == wanted;
        if (reached || std::chrono::steady_clock::now() > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!reached)
        return Failed("the service did not reach the state; its state", static_cast<long>(status.dwCurrentState));
    std::printf("%s\n", state.c_str());
    return 0;
}

std::wstring Wide(char const* text)
{
    int const units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 1)
        return {};
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    wide.resize(static_cast<std::size_t>(units - 1));
    return wide;
}

} // namespace

int main(int argc, char** argv)
{
    std::string const command = argc > 1 ? argv[1] : "";
    if (command == "prepare" && argc == 2)
        return Prepare();
    if (command == "hostpath" && argc == 3) {
        std::string const path = platform::HostPathFromWindows(Wide(argv[2]));
        if (path.empty())
            return Failed("no host path for that Windows path", 0);
        std::printf("%s\n", path.c_str());
        return 0;
    }
    if (command == "server" && argc == 7) {
        char* end = nullptr;
        unsigned long const rid = std::strtoul(argv[6], &end, 10);
        if (!end || *end != '\0' || rid < 1000 || rid > 0x7FFFFFFF)
            return 2;
        return Server(Wide(argv[2]), Wide(argv[3]), Wide(argv[4]), Wide(argv[5]), static_cast<DWORD>(rid));
    }
    if (command == "wait" && argc == 5)
        return Wait(Wide(argv[2]), argv[3], std::atoi(argv[4]));
    std::fprintf(stderr, "usage: agent-root-prepare prepare | server NAME FLAT DNS DOMAIN_SID RID | hostpath WINPATH | wait NAME stopped|running SECONDS\n");
    return 2;
}
