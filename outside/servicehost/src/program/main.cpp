// The service host program: loads the server module "Halcyra.dll", hands it
// the transport, serves the web extension "Peltro.dll" over HTTPS and stops
// both in the order they need.
//
// Without --cert and --key the front uses a self-issued certificate of this
// computer, made once below the machine root.
//
// Without --keytab the front authenticates nobody and every caller runs as
// the AnonymousUser account, so it listens on loopback only; with one,
// callers authenticate with Negotiate and run as the accounts of their
// principals in the joined domain (platform/account_store.h).
//
// Exit codes: 0 a clean stop; 1 the web extension refused to start, the
// listener could not be opened or no certificate could be made; 2 a bad command line or setting; 13 the
// module's SetServerTransport threw; 126 a module could not be loaded; 127 a
// module lacks an export; any other: the module's Start result (1 for one
// that does not fit an exit status).

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bound_certificate.h"
#include "default_certificate.h"
#include "host_options.h"
#include "shutdown_event.h"
#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/catch_all.h"
#include "platform/com.h"
#include "platform/com_guid.h"
#include "platform/errors.h"
#include "platform/isapi.h"
#include "platform/last_error.h"
#include "platform/library_folder.h"
#include "platform/machine_root.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/utf16.h"
#include "servicehost/host_transport.h"
#include "servicehost/zem_gate_object.h"
#include "w3svc/https_front.h"

namespace {

using servicehost::HostOptions;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTransportThrew = 13;
constexpr int kExitNoModule = 126;
constexpr int kExitMissingExport = 127;

constexpr wchar_t kWebService[] = L"W3SVC";
// The control a service stop hands to the module.
constexpr int kServiceControlStop = 1;
// How long answers may take to go out once the extension is terminated.
constexpr std::chrono::seconds kFlushTime{5};

void Say(std::string const& text)
{
    std::fprintf(stderr, "servicehost: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string Narrow(std::wstring const& text)
{
    std::string out;
    for (wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// A text from outside as a log line may carry it: controls and bytes beyond
// ASCII as \xHH.
std::string Printable(std::string const& text)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
        }
    }
    return out;
}

// A line of the front's trace: it quotes text callers choose (GSS-API's words
// on their tokens, their principals), so that every control byte, CR and ESC
// included, is written as \xHH and no caller starts a line of the log or
// steers a terminal showing it.
std::string TraceLine(std::string const& text)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string Narrow(wchar_t const* text)
{
    return text == nullptr ? std::string("(none)") : Narrow(std::wstring(text));
}

// The server module's nine exports.
struct ServerModule {
    wchar_t const* (*GetServiceName)() = nullptr;
    wchar_t const* (*GetDisplayName)() = nullptr;
    wchar_t const* (*GetDescription)() = nullptr;
    int (*RegisterService)() = nullptr;
    int (*UnRegisterService)() = nullptr;
    void (*ServiceControlHandler)(int) = nullptr;
    int (*Start)() = nullptr;
    void (*SetServerTransport)(IZempNetTransport*) = nullptr;
    void (*Stop)() = nullptr;
};

// The web extension's three entries.
struct WebExtension {
    PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
    PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
    PFN_TERMINATEEXTENSION TerminateExtension = nullptr;
};

template <typename F>
bool Bind(HMODULE module, char const* name, F& target)
{
    target = reinterpret_cast<F>(GetProcAddress(module, name));
    if (target == nullptr) {
        Say(std::string("the module lacks the export ") + name);
        return false;
    }
    return true;
}

bool BindServerModule(HMODULE module, ServerModule& m)
{
    return Bind(module, "GetServiceName", m.GetServiceName) && Bind(module, "GetDisplayName", m.GetDisplayName) &&
           Bind(module, "GetDescription", m.GetDescription) && Bind(module, "RegisterService", m.RegisterService) &&
           Bind(module, "UnRegisterService", m.UnRegisterService) &&
           Bind(module, "ServiceControlHandler", m.ServiceControlHandler) && Bind(module, "Start", m.Start) &&
           Bind(module, "SetServerTransport", m.SetServerTransport) && Bind(module, "Stop", m.Stop);
}

void RaiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            Say("the limit of open files stays at " + std::to_string(limit.rlim_cur));
        }
    }
}

// The front's event loops: one per core the host may run on (its
// affinity, as a taskset or a container gives it), at least two. Each loop
// shakes hands and calls the extension on its own thread, so fewer loops than
// cores leave cores idle while agents connect.
unsigned FrontLoops()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = std::thread::hardware_concurrency();
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(2u, cores);
}

LSTATUS SetText(wchar_t const* subKey, std::wstring const& value)
{
    std::u16string const text = platform::ToUtf16(value);
    return RegSetKeyValueW(HKEY_CLASSES_ROOT, subKey, nullptr, REG_SZ, text.c_str(),
                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// What /RegServer writes for the gate: the ProgID to the class, the class to
// the ProgID and to this program as its local server.
bool RegisterGateClass()
{
    wchar_t clsid[64] = {};
    StringFromGUID2(servicehost::CLSID_ZemGate, clsid, 64);
    wchar_t program[4096] = {};
    DWORD const length = GetModuleFileNameW(nullptr, program, 4096);
    if (length == 0 || length >= 4096) {
        return false;
    }
    std::wstring const progId = servicehost::kZemGateProgId;
    std::wstring const classKey = L"CLSID\\" + std::wstring(clsid);
    return SetText(progId.c_str(), L"ZemGate Class") == ERROR_SUCCESS &&
           SetText((progId + L"\\CLSID").c_str(), clsid) == ERROR_SUCCESS &&
           SetText(classKey.c_str(), L"ZemGate Class") == ERROR_SUCCESS &&
           SetText((classKey + L"\\ProgID").c_str(), progId) == ERROR_SUCCESS &&
           SetText((classKey + L"\\LocalServer32").c_str(), program) == ERROR_SUCCESS;
}

// The SID of the account every caller runs as: a SID text as it stands, else
// a name of the account store.
std::vector<BYTE> AccountSid(std::wstring const& account)
{
    if (account.size() > 4 && (account.compare(0, 4, L"S-1-") == 0 || account.compare(0, 4, L"s-1-") == 0)) {
        return platform::SidFromString(account);
    }
    std::vector<BYTE> sid(256);
    DWORD sidSize = static_cast<DWORD>(sid.size());
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain, &domainSize, &use)) {
        return {};
    }
    return sid;
}

// A request for the extension's path while no extension is installed.
DWORD NoExtension(EXTENSION_CONTROL_BLOCK*)
{
    return HSE_STATUS_ERROR;
}

bool WritePortFile(std::string const& path, std::uint16_t port)
{
    // Written aside and renamed, so that a reader never sees half of it.
    std::string const aside = path + ".part";
    {
        std::ofstream out(aside, std::ios::trunc);
        out << port << "\n";
        if (!out.flush()) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(aside, path, error);
    return !error;
}

class Host {
public:
    explicit Host(HostOptions options) : m_options(std::move(options)) {}
    ~Host()
    {
        if (m_gateCookie != 0) {
            CoRevokeClassObject(m_gateCookie);
        }
        if (m_gate != nullptr) {
            m_gate->Release();
        }
    }
    Host(Host const&) = delete;
    Host& operator=(Host const&) = delete;

    int Run(sigset_t const& signals);

private:
    int StartAll();
    // The stop after the module started: extension, front, web service, module.
    void StopAll();
    void SetOwnState(DWORD state)
    {
        if (m_options.service) {
            platform::SetServiceState(m_serviceName, state);
        }
    }

    HostOptions m_options;
    ServerModule m_module;
    std::wstring m_serviceName = L"Halcyra";
    std::optional<servicehost::CZempNetTransport> m_transport;
    servicehost::CZemGate* m_gate = nullptr;
    DWORD m_gateCookie = 0;
    bool m_extensionStarted = false;
    WebExtension m_extension;
    std::optional<w3svc::CHttpsFront> m_front;
    bool m_frontStarted = false;
    servicehost::ShutdownEvent m_shutdown;
};

int Host::Run(sigset_t const& signals)
{
    int const started = StartAll();
    if (started != 0) {
        return started;
    }
    for (;;) {
        siginfo_t info{};
        int const signal = sigwaitinfo(&signals, &info);
        if (signal == SIGHUP) {
            try {
                m_front->ReloadCertificate();
                Say("certificate loaded again");
            } catch (std::exception const& e) {
                Say(std::string("the certificate stays as it was: ") + e.what());
            }
            continue;
        }
        if (signal == SIGTERM || signal == SIGINT) {
            break;
        }
    }
    Say("stopping");
    m_shutdown.Set();
    if (m_options.service) {
        SetOwnState(SERVICE_STOP_PENDING);
        m_module.ServiceControlHandler(kServiceControlStop);
    }
    StopAll();
    SetOwnState(SERVICE_STOPPED);
    Say("stopped");
    return 0;
}

int Host::StartAll()
{
    ApplySettings(m_options);
    ZempNetSettings const& settings = m_options.settings;
    std::vector<BYTE> const callerSid = AccountSid(settings.AnonymousUser);
    if (callerSid.empty()) {
        Say("AnonymousUser: no account \"" + Narrow(settings.AnonymousUser) + "\"");
        return kExitUsage;
    }
    std::vector<std::vector<BYTE>> callerGroups;
    for (std::string const& group : m_options.callerGroups) {
        callerGroups.push_back(AccountSid(std::wstring(group.begin(), group.end())));
        if (callerGroups.back().empty()) {
            Say("--caller-group: no account \"" + group + "\"");
            return kExitUsage;
        }
    }
    RaiseFileLimit();
    for (std::string const& name : m_options.runningServices) {
        std::wstring const wide(name.begin(), name.end());
        platform::DefineService(wide);
        platform::SetServiceState(wide, SERVICE_RUNNING);
    }
    if (m_options.certificateFile.empty()) {
        try {
            servicehost::CertificateFiles const made = servicehost::DefaultCertificate();
            m_options.certificateFile = made.certificateFile;
            m_options.keyFile = made.keyFile;
        } catch (std::exception const& e) {
            Say(std::string("no certificate: ") + e.what());
            return kExitFailed;
        }
    }
    if (!RegisterGateClass()) {
        Say("the gate's class cannot be registered");
        return kExitFailed;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    m_transport.emplace(settings);
    m_gate = new servicehost::CZemGate(*m_transport);
    HRESULT const registered =
        CoRegisterClassObject(servicehost::CLSID_ZemGate, static_cast<IClassFactory*>(m_gate), CLSCTX_LOCAL_SERVER,
                              REGCLS_MULTIPLEUSE, &m_gateCookie);
    if (FAILED(registered)) {
        Say("the gate's class object cannot be registered");
        return kExitFailed;
    }

    HMODULE const module = LoadLibraryW(L"Halcyra.dll");
    if (module == nullptr) {
        Say("Halcyra.dll cannot be loaded (" + std::to_string(GetLastError()) + ")");
        return kExitNoModule;
    }
    if (!BindServerModule(module, m_module)) {
        return kExitMissingExport;
    }
    if (wchar_t const* name = m_module.GetServiceName(); name != nullptr && *name != L'\0') {
        m_serviceName = name;
    }
    std::string const displayName = Narrow(m_module.GetDisplayName());
    std::string const description = Narrow(m_module.GetDescription());
    Say("service " + Narrow(m_serviceName) + ": " + displayName + " - " + description);
    if (m_options.service) {
        platform::DefineService(m_serviceName);
        SetOwnState(SERVICE_START_PENDING);
        if (int const code = m_module.RegisterService(); code != 0) {
            Say("RegisterService gave " + std::to_string(code));
        }
    }

    if (std::string error; !m_shutdown.Create(&error)) {
        Say("the shutdown event cannot be made (" + error + "): the server writes no error reports");
    }
    if (int const code = m_module.Start(); code != 0) {
        Say("Start gave " + std::to_string(code));
        m_shutdown.Set();
        m_module.Stop();
        SetOwnState(SERVICE_STOPPED);
        // An exit status keeps 8 bits: a code beyond them must not read as success.
        return code >= 1 && code <= 255 ? code : kExitFailed;
    }
    try {
        m_module.SetServerTransport(&*m_transport);
    } catch (std::exception const& e) {
        Say(std::string("SetServerTransport threw: ") + e.what());
        m_module.Stop();
        SetOwnState(SERVICE_STOPPED);
        return kExitTransportThrew;
    } VELIX_CATCH_ALL {
        Say("SetServerTransport threw an unknown exception");
        m_module.Stop();
        SetOwnState(SERVICE_STOPPED);
        return kExitTransportThrew;
    }

    platform::DefineService(kWebService);
    platform::SetServiceState(kWebService, SERVICE_START_PENDING);
    platform::SetServiceState(kWebService, SERVICE_RUNNING);

    std::string const extensionFile =
        platform::LibraryFolder() + "/" + platform::HostLibraryFileName(L"Peltro.dll");
    if (std::filesystem::exists(extensionFile)) {
        HMODULE const extension = LoadLibraryW(L"Peltro.dll");
        if (extension == nullptr) {
            Say("Peltro.dll cannot be loaded (" + std::to_string(GetLastError()) + ")");
            StopAll();
            SetOwnState(SERVICE_STOPPED);
            return kExitNoModule;
        }
        if (!Bind(extension, "GetExtensionVersion", m_extension.GetExtensionVersion) ||
            !Bind(extension, "HttpExtensionProc", m_extension.HttpExtensionProc) ||
            !Bind(extension, "TerminateExtension", m_extension.TerminateExtension)) {
            StopAll();
            SetOwnState(SERVICE_STOPPED);
            return kExitMissingExport;
        }
        HSE_VERSION_INFO version{};
        if (!m_extension.GetExtensionVersion(&version)) {
            Say("Peltro.dll refused to start");
            StopAll();
            SetOwnState(SERVICE_STOPPED);
            return kExitFailed;
        }
        m_extensionStarted = true;
    }

    w3svc::FrontSettings front;
    front.address = m_options.address;
    front.port = m_options.port;
    front.certificateFile = m_options.certificateFile;
    front.keyFile = m_options.keyFile;
    // A certificate bound to the endpoint through the HTTP Server API wins.
    front.certificateSource = &servicehost::BoundCertificate;
    front.securityLevel = static_cast<int>(settings.SecurityLevel);
    front.requestThreads = settings.RequestThreads;
    front.ioThreads = FrontLoops();
    front.maxConnections = settings.MaxConnections;
    front.maxBodyBytes = settings.MaxBodyBytes;
    front.readAheadBytes = settings.ReadAheadBytes;
    // Without a keytab the front authenticates nobody: every caller is the
    // anonymous one, which is why it listens on loopback only.
    bool const authenticated = !m_options.keytabFile.empty();
    front.keytabFile = m_options.keytabFile;
    front.servicePrincipal = m_options.servicePrincipal;
    front.anonymousAccess = !authenticated || m_options.anonymousAccess;
    bool const anonymousServed = front.anonymousAccess;
    // The front's own reasons for refusing a caller go to this host's log.
    front.trace = [](std::string const& line) { Say(TraceLine(line)); };
    front.connectionToken = [callerSid, callerGroups, authenticated, anonymousServed](std::string const& principal) {
        if (!principal.empty() && authenticated) {
            HANDLE const token = platform::CreatePrincipalToken(principal);
            if (token == nullptr) {
                Say("the principal \"" + Printable(principal) + "\" has no account here: answered 401");
            }
            return token;
        }
        if (!principal.empty() || !anonymousServed) {
            return static_cast<HANDLE>(nullptr);
        }
        std::vector<PSID> groups;
        for (std::vector<BYTE> const& group : callerGroups) {
            groups.push_back(const_cast<BYTE*>(group.data()));
        }
        return platform::CreateAccountToken(const_cast<BYTE*>(callerSid.data()), groups.data(),
                                            static_cast<DWORD>(groups.size()));
    };
    m_front.emplace(front, w3svc::ExtensionEntry{m_extensionStarted ? m_extension.HttpExtensionProc : &NoExtension});
    try {
        m_front->Start();
        m_frontStarted = true;
    } catch (std::exception const& e) {
        Say(std::string("the listener cannot be opened: ") + e.what() +
            (authenticated ? " (keytab " + m_options.keytabFile + ")" : std::string()));
        StopAll();
        SetOwnState(SERVICE_STOPPED);
        return kExitFailed;
    }
    // The port file first: whoever reads the URL may look for it at once.
    if (!m_options.portFile.empty() && !WritePortFile(m_options.portFile, m_front->Port())) {
        Say("the port file cannot be written: " + m_options.portFile);
    }
    if (authenticated) {
        Say("callers authenticate with Negotiate (keytab " + m_options.keytabFile + ")" +
            (anonymousServed ? "; callers without credentials run as " + Narrow(settings.AnonymousUser) : ""));
    } else {
        Say("no keytab: every caller runs as " + Narrow(settings.AnonymousUser) + ", on loopback only");
    }
    std::string const host =
        m_options.address.find(':') != std::string::npos ? "[" + m_options.address + "]" : m_options.address;
    std::printf("https://%s:%u/Peltro/Peltro.dll\n", host.c_str(), static_cast<unsigned>(m_front->Port()));
    std::fflush(stdout);
    SetOwnState(SERVICE_RUNNING);
    return 0;
}

void Host::StopAll()
{
    m_shutdown.Set();
    if (m_front && m_frontStarted) {
        m_front->CloseListeners();
    }
    // The extension goes while the web service still reads running: its own
    // watcher of the service would otherwise tear it down on a thread that
    // the terminate waits for.
    if (m_extensionStarted) {
        m_extension.TerminateExtension(HSE_TERM_MUST_UNLOAD);
        m_extensionStarted = false;
    }
    platform::SetServiceState(kWebService, SERVICE_STOP_PENDING);
    if (m_front && m_frontStarted) {
        if (!m_front->WaitForRequests(kFlushTime)) {
            Say("requests still open after the flush time are dropped");
        }
        m_front->Stop();
    }
    platform::SetServiceState(kWebService, SERVICE_STOPPED);
    m_module.Stop();
    // Modules stay loaded: threads of theirs may still be on their way out.
}

} // namespace

int main(int argc, char** argv)
{
    // Signals are taken by the main thread alone, from a wait, never in a
    // handler: every thread made from here on inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    HostOptions options;
    try {
        options = servicehost::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (!options.root.empty()) {
            setenv("VELIX_ROOT", options.root.c_str(), 1);
            platform::ReloadMachineRoot();
        }
    } catch (std::invalid_argument const& e) {
        std::fprintf(stderr,
                     "servicehost: %s\n"
                     "usage: servicehost [--root DIR] [--listen ADDR:PORT] [--port-file FILE] [--service]\n"
                     "                   [--running-service NAME]... [--caller-group ACCOUNT]...\n"
                     "                   [--cert PEM --key PEM] [--keytab FILE [--service-principal NAME]]\n"
                     "                   [--set NAME=VALUE]...\n"
                     "Without --keytab the front authenticates nobody: every caller runs as the\n"
                     "AnonymousUser account with the --caller-group groups, and ADDR must be a\n"
                     "loopback address. With --keytab FILE (readable by its owner alone) callers\n"
                     "authenticate with Negotiate and run as their accounts of the joined domain;\n"
                     "--service-principal HTTP/HOST[@REALM] picks the keytab's key (default any);\n"
                     "callers without credentials are answered 401 unless AnonymousAccess=1, and\n"
                     "--caller-group applies to them alone.\n",
                     e.what());
        return kExitUsage;
    }
    try {
        Host host(std::move(options));
        return host.Run(signals);
    } catch (std::invalid_argument const& e) {
        Say(e.what());
        return kExitUsage;
    }
}
