// The software-install service as a stand-in for the target computers: a
// script below the machine root answers for them, and each start is written
// down for the tests to read.

#include "saffen/software_install_service.h"

#include <cstdint>
#include <cwctype>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/throw_place.h"

namespace VelixServer {

namespace {

std::wstring InstallWiden(std::string const& utf8)
{
    if (utf8.empty())
        return {};
    int const n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// UTF-8 on one line: tabs and line breaks become blanks.
std::string InstallField(std::wstring text)
{
    for (wchar_t& c : text) {
        if (c == L'\t' || c == L'\r' || c == L'\n')
            c = L' ';
    }
    if (text.empty())
        return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring InstallLower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::string InstallFolder() { return platform::MachineRoot() + "/InstallTargets"; }

std::vector<std::wstring> InstallSplitTabs(std::wstring const& line)
{
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const tab = line.find(L'\t', start);
        parts.push_back(line.substr(start, tab == std::wstring::npos ? std::wstring::npos : tab - start));
        if (tab == std::wstring::npos)
            return parts;
        start = tab + 1;
    }
}

bool InstallFlag(std::wstring const& text) { return text == L"1"; }

// What the script says about one computer.
struct TargetScript {
    bool ready = false;
    bool refused = false;
    std::vector<ISoftwareInstallService::CInstallStatus> statuses;
};

TargetScript ReadTargetScript(std::wstring const& lowerName)
{
    TargetScript script;
    std::ifstream in(InstallFolder() + "/script", std::ios::binary);
    std::string raw;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        std::vector<std::wstring> const f = InstallSplitTabs(InstallWiden(raw));
        if (f.size() < 2 || InstallLower(f[1]) != lowerName)
            continue;
        if (f[0] == L"ready" && f.size() == 2) {
            script.ready = true;
        } else if (f[0] == L"refuse" && f.size() == 2) {
            script.refused = true;
        } else if (f[0] == L"status" && f.size() == 5) {
            ISoftwareInstallService::CInstallStatus status;
            status.news = InstallFlag(f[2]);
            status.failed = InstallFlag(f[3]);
            status.errorText = f[4];
            script.statuses.push_back(std::move(status));
        } else if (f[0] == L"record" && f.size() == 6 && !script.statuses.empty()) {
            ISoftwareInstallService::CInstallRecord record;
            try {
                std::size_t used = 0;
                long long const code = std::stoll(f[2], &used, 10);
                if (used != f[2].size() || code < INT32_MIN || code > INT32_MAX)
                    continue;
                record.code = static_cast<std::int32_t>(code);
            } catch (std::exception const&) {
                continue; // not a number: the line is passed over
            }
            record.error = InstallFlag(f[3]);
            record.date = f[4];
            record.text = f[5];
            script.statuses.back().records.push_back(std::move(record));
        }
    }
    return script;
}

std::wstring TargetNameOf(ISoftwareInstallService::CInstallTarget const& target, char const* function)
{
    if (target.name.empty())
        qe::Guard::ThrowArgumentException(L"target", L"The installation needs a computer name",
                                          QE_THROW_PLACE(function));
    return InstallLower(target.name);
}

} // namespace

CSoftwareInstallService::CSoftwareInstallService(SmartPtr<qe::IServiceLocator> locator)
    : m_locator(std::move(locator))
{
}

CSoftwareInstallService::~CSoftwareInstallService() = default;

void CSoftwareInstallService::PrepareInstallation(CInstallTarget const& target, qe::AuthIdentity const& /*account*/)
{
    std::wstring const name = TargetNameOf(target, "VelixServer::CSoftwareInstallService::PrepareInstallation");
    std::lock_guard<std::mutex> lock(m_lock);
    m_pending[name].prepared = true;
}

std::wstring CSoftwareInstallService::GetInstallFolderName(HInstallation installation)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_installations.count(installation) == 0)
        qe::Guard::ThrowArgumentException(L"installation", L"No installation has this handle",
                                          QE_THROW_PLACE("VelixServer::CSoftwareInstallService::GetInstallFolderName"));
    return L"Install" + std::to_wstring(installation);
}

bool CSoftwareInstallService::IsTargetReady(CInstallTarget const& target)
{
    std::wstring const name = TargetNameOf(target, "VelixServer::CSoftwareInstallService::IsTargetReady");
    return ReadTargetScript(name).ready;
}

void CSoftwareInstallService::BeginTarget(CInstallTarget const& target)
{
    std::wstring const name = TargetNameOf(target, "VelixServer::CSoftwareInstallService::BeginTarget");
    std::lock_guard<std::mutex> lock(m_lock);
    // A first run starts over: nothing given before counts.
    m_pending[name] = Pending();
    for (auto it = m_installations.begin(); it != m_installations.end();) {
        if (it->second == name)
            it = m_installations.erase(it);
        else
            ++it;
    }
}

ISoftwareInstallService::HInstallation CSoftwareInstallService::OpenInstallation(CInstallTarget const& target,
                                                                                 qe::AuthIdentity const& /*account*/)
{
    std::wstring const name = TargetNameOf(target, "VelixServer::CSoftwareInstallService::OpenInstallation");
    TargetScript const script = ReadTargetScript(name);
    if (!script.ready || script.refused)
        return 0;
    std::lock_guard<std::mutex> lock(m_lock);
    HInstallation const handle = ++m_lastHandle;
    m_installations[handle] = name;
    return handle;
}

void CSoftwareInstallService::SetInstallPath(std::wstring const& path, CInstallTarget const& target)
{
    std::wstring const name = TargetNameOf(target, "VelixServer::CSoftwareInstallService::SetInstallPath");
    std::lock_guard<std::mutex> lock(m_lock);
    Pending& pending = m_pending[name];
    pending.path = path;
    pending.pathSet = true;
}

void CSoftwareInstallService::SetInstallParameters(std::map<std::wstring, std::wstring> const& parameters,
                                                   std::vector<std::wstring> const& components,
                                                   std::vector<std::wstring> const& patchFolders,
                                                   CInstallTarget const& target)
{
    std::wstring const name = TargetNameOf(target, "VelixServer::CSoftwareInstallService::SetInstallParameters");
    std::lock_guard<std::mutex> lock(m_lock);
    Pending& pending = m_pending[name];
    pending.parameters = parameters;
    pending.components = components;
    pending.patchFolders = patchFolders;
    pending.parametersSet = true;
}

void CSoftwareInstallService::StartInstallation(std::wstring const& taskId, CInstallTarget const& target,
                                                qe::AuthIdentity const& account, HInstallation installation)
{
    char const* const function = "VelixServer::CSoftwareInstallService::StartInstallation";
    std::wstring const name = TargetNameOf(target, function);
    std::lock_guard<std::mutex> lock(m_lock);
    auto const opened = m_installations.find(installation);
    if (opened == m_installations.end() || opened->second != name)
        qe::Guard::ThrowInvalidOperationException(L"StartInstallation",
                                                  L"The installation was not opened for this computer",
                                                  QE_THROW_PLACE(function));
    Pending const& pending = m_pending[name];
    if (!pending.prepared || !pending.pathSet || !pending.parametersSet)
        qe::Guard::ThrowInvalidOperationException(L"StartInstallation",
                                                  L"The installation has not been prepared, given its path and "
                                                  L"its parameters",
                                                  QE_THROW_PLACE(function));
    std::ostringstream out;
    out << "task\t" << InstallField(taskId) << "\n";
    out << "target\t" << InstallField(target.name) << "\t" << target.version << "\t" << target.build << "\n";
    out << "account\t" << InstallField(account.DomainName()) << "\\" << InstallField(account.UserName()) << "\n";
    out << "handle\t" << installation << "\n";
    out << "path\t" << InstallField(pending.path) << "\n";
    for (auto const& parameter : pending.parameters)
        out << "parameter\t" << InstallField(parameter.first) << "\t" << InstallField(parameter.second) << "\n";
    for (std::wstring const& component : pending.components)
        out << "component\t" << InstallField(component) << "\n";
    for (std::wstring const& folder : pending.patchFolders)
        out << "patch\t" << InstallField(folder) << "\n";
    out << "end\n";
    std::string const folder = InstallFolder();
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    std::ofstream file(folder + "/started", std::ios::binary | std::ios::app);
    if (!file)
        qe::Guard::ThrowInvalidOperationException(L"StartInstallation", L"The start cannot be recorded",
                                                  QE_THROW_PLACE(function));
    file << out.str();
    file.flush();
    if (!file)
        qe::Guard::ThrowInvalidOperationException(L"StartInstallation", L"The start cannot be recorded",
                                                  QE_THROW_PLACE(function));
}

ISoftwareInstallService::CInstallStatus CSoftwareInstallService::GetInstallStatus(CInstallTarget const& target)
{
    std::wstring const name = TargetNameOf(target, "VelixServer::CSoftwareInstallService::GetInstallStatus");
    TargetScript script = ReadTargetScript(name);
    std::lock_guard<std::mutex> lock(m_lock);
    Pending& pending = m_pending[name];
    if (pending.statusesGiven >= script.statuses.size())
        return CInstallStatus();
    return std::move(script.statuses[pending.statusesGiven++]);
}

} // namespace VelixServer
