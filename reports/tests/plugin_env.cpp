/*
 * Sets up once per process what the plug-in tests run against, then offers helpers to find, read
 * and compare the files the builds produce. The constructor works in dependency order: directory
 * and accounts, seeded files, trace settings in the registry, and last the two libraries. Tests
 * take request and result paths from the environment, start a build through an object made by a
 * plug-in's export, wait on the completion recorder, and compare canonical XML. A failed required
 * step throws, so no test runs on a half-made environment.
 */
#include "plugin_env.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ldap_directory_env.h"
#include "platform/account_lookup.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/library_folder.h"
#include "platform/local_memory.h"
#include "platform/registry.h"
#include "platform/sid_string.h"

namespace plugin_test {

namespace {

// Standard error is folded into the output so that the exception carries the tool's own message.
// The command is a shell line, so callers quote paths themselves.
std::string PluginRun(std::string const& command)
{
    int status = 0;
    std::string const out = yarrick_test::RunCommand(command + " 2>&1", status);
    if (status != 0)
        throw std::runtime_error(command + ": " + out);
    return out;
}

std::string PluginDomainSid()
{
    BYTE sid[68] = {};
    DWORD sidSize = sizeof sid;
    wchar_t domain[64] = {};
    // Counted in characters, whereas sidSize counts bytes.
    DWORD domainSize = 64;
    SID_NAME_USE use = SidTypeUnknown;
    if (!LookupAccountNameW(nullptr, L"DOM", sid, &sidSize, domain, &domainSize, &use))
        throw std::runtime_error("the domain's SID is not known");
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        throw std::runtime_error("the domain's SID has no text");
    std::string const out = ldap_test::Narrow(text);
    LocalFree(text);
    return out;
}

// Opens the key if it exists already. The caller owns the handle and closes it.
HKEY PluginCreateKey(wchar_t const* path)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        throw std::runtime_error("registry key not made");
    return key;
}

void PluginSetText(wchar_t const* path, wchar_t const* name, wchar_t const* text)
{
    HKEY const key = PluginCreateKey(path);
    std::vector<std::uint8_t> data;
    // Writes two bytes per character, low byte first, because wchar_t may be wider than the 16
    // bits REG_SZ data uses. L"en-US" becomes 10 bytes plus the 2-byte terminator.
    for (wchar_t const* c = text; *c; ++c) {
        data.push_back(static_cast<std::uint8_t>(*c & 0xFF));
        data.push_back(static_cast<std::uint8_t>(*c >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    RegSetValueExW(key, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
}

void PluginSetNumber(wchar_t const* path, wchar_t const* name, DWORD value)
{
    HKEY const key = PluginCreateKey(path);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value);
    RegCloseKey(key);
}

} // namespace

// The first call does the whole setup. If the constructor throws, the static stays unmade and the
// next call runs it again.
PluginEnv& PluginEnv::Get()
{
    static PluginEnv env;
    return env;
}

// POSIX TZ offsets count west of UTC as positive, so the three hours east are written "XYZ-3".
PluginEnv::PluginEnv()
{
    ldap_test::LdapDirectoryEnv& directory = ldap_test::Env();
    // Local time is a fixed offset east of UTC, whatever the host says.
    ::setenv("TZ", ("XYZ-" + std::to_string(kUtcOffsetHours)).c_str(), 1);
    ::tzset();
    PluginSetText(L"SOFTWARE\\Brelmont\\Vantorel", L"ProductLocale", L"en-US");
    for (auto const& [name, rid] : {std::pair{L"alice", 1101u}, {L"bob", 1102u}, {L"carol", 1103u}}) {
        platform::DomainUserAccount account;
        account.name = name;
        account.rid = rid;
        if (platform::AddDomainAccount(account) != 0)
            throw std::runtime_error("domain account not added");
    }

    m_folder = L"C:\\PluginReports";
    std::string const host = platform::HostPathFromWindows(m_folder);
    ::mkdir(host.c_str(), 0700);
    // Must run before ldapadd, which reads plugins.ldif from this same folder.
    PluginRun("python3 " + yarrick_test::Quote(std::string(REPORTS_PLUGIN_SEEDER)) + " " + yarrick_test::Quote(host) +
              " " + PluginDomainSid() + " " + ldap_test::kDomain + " dom.example DOM " +
              std::to_string(kUtcOffsetHours) + " " + ldap_test::Narrow(ldap_test::kHost) + " 389");
    yarrick_test::SlapdServer& server = directory.Server();
    // Binds over the local socket with the password taken from a file, which keeps it off the
    // command line. ldapadd fails on an entry that already exists, so this can run only once
    // against one directory.
    PluginRun("ldapadd -x -H " + yarrick_test::Quote(server.Ldapi()) + " -D " +
              yarrick_test::Quote(server.Value("ADMIN_DN")) + " -y " +
              yarrick_test::Quote(server.Value("ADMIN_PW_FILE")) + " -f " + yarrick_test::Quote(host + "/plugins.ldif"));

    // Each plug-in traces every level into its own file, from its load on.
    wchar_t const traceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    PluginSetText(traceKey, L"TracePath", (m_folder + L"\\traces").c_str());
    ::mkdir((host + "/traces").c_str(), 0700);
    for (wchar_t const* source : {L"Ferovin", L"Lusmere"}) {
        std::wstring const sourceKey = std::wstring(traceKey) + L"\\" + source;
        PluginSetNumber(sourceKey.c_str(), L"EnableMask", 0xFF);
        PluginSetNumber(sourceKey.c_str(), L"ParamsMask", 0x101);
    }

    // The plug-ins lie beside the server module, where the report activity
    // loads them by path.
    std::string const install = platform::HostPathFromWindows(L"C:\\Vantorel\\Server");
    PluginRun("mkdir -p " + yarrick_test::Quote(install));
    for (char const* library : {"libFerovin.so", "libLusmere.so"})
        ::symlink((platform::LibraryFolder() + "/" + library).c_str(), (install + "/" + library).c_str());
    // Loaded last because the plug-ins already trace while loading: the tests look for their
    // "DllMain" load lines, which need the trace path and masks set above.
    m_ferovin = LoadLibraryW(L"C:\\Vantorel\\Server\\Ferovin.dll");
    m_lusmere = LoadLibraryW(L"C:\\Vantorel\\Server\\Lusmere.dll");
    if (!m_ferovin || !m_lusmere)
        throw std::runtime_error("a plug-in did not load");
}

std::wstring PluginEnv::Request(std::string const& name) const
{
    return m_folder + L"\\request_" + ldap_test::Widen(name) + L".xml";
}

// Rereads the whole log each time. A test can note the size first and later search from that
// offset to see only new lines.
std::string PluginEnv::TraceText(wchar_t const* source) const
{
    return ReadHost(platform::HostPathFromWindows(m_folder + L"\\traces\\" + source + L".log"));
}

std::string PluginEnv::ExpectedHostPath(std::string const& name) const
{
    return platform::HostPathFromWindows(m_folder) + "/expect_" + name + ".xml";
}

// Only builds the path. The same name gives the same file, so builds that must not share a result
// need different names.
std::wstring PluginEnv::ResultPath(std::string const& name) const
{
    return m_folder + L"\\" + ldap_test::Widen(name) + L".vtrep";
}

// A file that cannot be opened reads as empty text.
std::string ReadHost(std::string const& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string CanonicalReport(std::string const& hostPath)
{
    int status = 0;
    std::string out = yarrick_test::RunCommand("xmllint --noblanks " + yarrick_test::Quote(hostPath) +
                                                   " | xmllint --c14n - 2>&1",
                                               status);
    std::string const open = "<Description>";
    // Turns <Description>Access denied.</Description> into <Description>*</Description>. The
    // search resumes just past the opening tag, so each element is handled once.
    for (std::size_t at = out.find(open); at != std::string::npos; at = out.find(open, at + open.size())) {
        std::size_t const text = at + open.size();
        std::size_t const end = out.find('<', text);
        if (end == std::string::npos)
            break;
        out.replace(text, end - text, "*");
    }
    // The exit status becomes part of the compared text, so output from a failed xmllint cannot
    // equal a good report.
    return out + "\nstatus " + std::to_string(status);
}

void PluginCompletions::OnComplete(std::int32_t hrResult)
{
    std::lock_guard guard(m_lock);
    m_results.push_back(hrResult);
    // Notifies while the lock is held, so a waiter cannot return and destroy this object before
    // the call is done with m_changed.
    m_changed.notify_all();
}

// Counts completions since construction, not since this call, and returns at once if enough have
// come. False means 30 seconds passed without them.
bool PluginCompletions::WaitFor(std::size_t count)
{
    std::unique_lock guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::seconds(30), [&] { return m_results.size() >= count; });
}

std::vector<std::int32_t> PluginCompletions::Results()
{
    std::lock_guard guard(m_lock);
    return m_results;
}

// Null if the library lacks the export. Otherwise the caller ends the object with Release.
IVtReportDataSourceAsync* NewAsync(HMODULE plugin)
{
    auto const make = reinterpret_cast<VtGetReportDataSourceAsyncFunction>(
        GetProcAddress(plugin, kVtGetReportDataSourceAsyncName));
    return make ? make() : nullptr;
}

IVtReportDataSource* NewSync(HMODULE plugin)
{
    using Function = IVtReportDataSource* (*)();
    // The cast is unchecked, so Function must match the export's real signature.
    auto const make = reinterpret_cast<Function>(GetProcAddress(plugin, "VtGetReportDataSource"));
    return make ? make() : nullptr;
}

} // namespace plugin_test
