#include "qe/nt_system_service.h"

#include <memory>
#include <vector>

#include "ko/lock.h"
#include "platform/access_token.h"
#include "platform/account_lookup.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/os_version.h"
#include "platform/privilege.h"
#include "platform/process.h"
#include "platform/system_shutdown.h"
#include "platform/threads.h"
#include "platform/user_name.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

constexpr unsigned int kOldWindowsMessage = 2225;
constexpr DWORD kNameBuffer = 1024;
constexpr DWORD kSidBuffer = 68;

char const kComputerNameFunction[] = "qe::CNtSystemService::CNtSystemHelper::GetComputerNameW";
char const kUserSidFunction[] = "qe::CNtSystemService::CNtSystemHelper::GetUserSID";
char const kComputerSidFunction[] = "qe::CNtSystemService::CNtSystemHelper::GetComputerSID";
char const kDomainNameFunction[] = "qe::CNtSystemService::CNtSystemHelper::GetDomainName";
char const kRestartShutdownFunction[] = "qe::CNtSystemService::CNtSystemHelper::RestartShutdown";

[[noreturn]] void RaiseSystemError(DWORD code, char const* function)
{
    Guard::ThrowSystemException(static_cast<int>(code), QE_THROW_PLACE(function));
}

[[noreturn]] void RaiseLast(char const* function) { RaiseSystemError(GetLastError(), function); }

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_handle(h) {}
    ~Handle()
    {
        if (m_handle != nullptr) {
            CloseHandle(m_handle);
        }
    }
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    HANDLE* Out() { return &m_handle; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
};

bool Filled(SmartPtr<CSid> const& sid) { return sid && sid->IsValidSid(); }

SmartPtr<CSid> CopyOfSid(SmartPtr<CSid> const& sid) { return SmartPtr<CSid>(new CSid(*sid)); }

std::wstring ComputerName(COMPUTER_NAME_FORMAT format)
{
    std::vector<wchar_t> buffer(kNameBuffer, L'\0');
    DWORD size = kNameBuffer - 1;
    if (!GetComputerNameExW(format, buffer.data(), &size)) {
        RaiseLast(kComputerNameFunction);
    }
    return buffer.data();
}

std::wstring NetBiosName(char const* function)
{
    std::vector<wchar_t> buffer(kNameBuffer, L'\0');
    DWORD size = kNameBuffer - 1;
    if (!::GetComputerNameW(buffer.data(), &size)) {
        RaiseLast(function);
    }
    return buffer.data();
}

// The user of a token, as a new CSid.
SmartPtr<CSid> TokenUserSid(HANDLE token, char const* function)
{
    DWORD length = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &length)) {
        DWORD const error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            RaiseSystemError(error, function);
        }
    }
    std::vector<BYTE> buffer(length);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), length, &length)) {
        RaiseLast(function);
    }
    auto const* user = reinterpret_cast<TOKEN_USER const*>(buffer.data());
    return SmartPtr<CSid>(new CSid(user->User.Sid));
}

SmartPtr<CSid> LookupComputerAccount(std::wstring const& computerName, bool domainAccount)
{
    std::wstring name = computerName;
    std::vector<wchar_t> converted(256, L'\0');
    DWORD size = static_cast<DWORD>(converted.size());
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (DnsHostnameToComputerNameW(computerName.c_str(), converted.data(), &size)) {
            name = converted.data();
            break;
        }
        if (GetLastError() != ERROR_MORE_DATA) {
            break;
        }
        converted.assign(static_cast<std::size_t>(size) + 1, L'\0');
        size = static_cast<DWORD>(converted.size());
    }
    if (domainAccount) {
        name += L"$";
    }
    std::vector<BYTE> sid(kSidBuffer, 0);
    DWORD sidSize = kSidBuffer;
    std::vector<wchar_t> domain(kNameBuffer, L'\0');
    DWORD domainSize = kNameBuffer - 1;
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
        RaiseLast(kComputerSidFunction);
    }
    if (!::IsValidSid(sid.data())) {
        RaiseSystemError(ERROR_INVALID_PARAMETER, kComputerSidFunction);
    }
    return SmartPtr<CSid>(new CSid(static_cast<void*>(sid.data())));
}

bool VersionAtLeast(DWORD major, DWORD minor)
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = major;
    wanted.dwMinorVersion = minor;
    wanted.wServicePackMajor = 0;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

bool IsServer()
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.wProductType = VER_NT_WORKSTATION;
    return VerifyVersionInfoW(&wanted, VER_PRODUCT_TYPE, VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL)) ==
           FALSE;
}

void RestartShutdown(ULONG timeout, int forceAppsClosed, wchar_t* message, ULONG reason, bool reboot)
{
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.Out())) {
        RaiseLast(kRestartShutdownFunction);
    }
    TOKEN_PRIVILEGES privileges{};
    if (!LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
        RaiseLast(kRestartShutdownFunction);
    }
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!AdjustTokenPrivileges(token.Get(), FALSE, &privileges, 0, nullptr, nullptr)) {
        RaiseLast(kRestartShutdownFunction);
    }
    if (!InitiateSystemShutdownExW(nullptr, message, timeout, forceAppsClosed, reboot ? TRUE : FALSE, reason)) {
        RaiseLast(kRestartShutdownFunction);
    }
}

} // namespace

CNtSystemService::CNtSystemService(SmartPtr<IServiceLocator> locator)
    : CTraceObject(std::move(locator), nullptr), m_userSid(new CSid), m_computerSid(new CSid),
      m_domainComputerSid(new CSid)
{
}

SmartPtr<CSid> CNtSystemService::GetUserSID()
{
    try {
        TLock lock(m_lock);
        if (!Filled(m_userSid)) {
            Handle process(OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId()));
            if (process.Get() == nullptr) {
                RaiseLast(kUserSidFunction);
            }
            Handle token;
            if (!OpenProcessToken(process.Get(), TOKEN_QUERY, token.Out())) {
                RaiseLast(kUserSidFunction);
            }
            m_userSid = TokenUserSid(token.Get(), kUserSidFunction);
        }
        return CopyOfSid(m_userSid);
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::GetUserSID] ", e);
        throw;
    }
}

std::wstring CNtSystemService::GetUserNameW()
{
    std::vector<wchar_t> buffer(257, L'\0');
    DWORD size = 257;
    if (!::GetUserNameW(buffer.data(), &size)) {
        RaiseLast("qe::CNtSystemService::GetUserNameW");
    }
    return buffer.data();
}

SmartPtr<CSid> CNtSystemService::GetThreadUserSid() const
{
    char const* const function = "qe::CNtSystemService::GetThreadUserSid";
    Handle thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId()));
    if (thread.Get() == nullptr) {
        RaiseLast(function);
    }
    Handle token;
    if (!OpenThreadToken(thread.Get(), TOKEN_QUERY, FALSE, token.Out())) {
        RaiseLast(function);
    }
    return TokenUserSid(token.Get(), function);
}

SmartPtr<CSid> CNtSystemService::GetComputerSID(std::wstring const& computerName, bool domainAccount)
{
    try {
        return LookupComputerAccount(computerName, domainAccount);
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::GetComputerSID] ", e);
        throw;
    }
}

SmartPtr<CSid> CNtSystemService::GetComputerSID()
{
    try {
        TLock lock(m_lock);
        if (!Filled(m_computerSid)) {
            m_computerSid = LookupComputerAccount(NetBiosName(kComputerSidFunction), false);
        }
        return CopyOfSid(m_computerSid);
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::GetComputerSID] ", e);
        throw;
    }
}

SmartPtr<CSid> CNtSystemService::GetDomainComputerSID()
{
    try {
        TLock lock(m_lock);
        if (!Filled(m_domainComputerSid)) {
            m_domainComputerSid = LookupComputerAccount(NetBiosName(kComputerSidFunction), true);
        }
        return CopyOfSid(m_domainComputerSid);
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::GetDomainComputerSID] ", e);
        throw;
    }
}

std::wstring CNtSystemService::GetModuleDirectory(std::wstring const& moduleName) const
{
    CTraceBlock const block(GetTraceService(), ITraceService::Information,
                            L"[qe::CNtSystemService::GetModuleDirectory] ");
    char const* const function = "qe::CNtSystemService::GetModuleDirectory";
    HMODULE const module = GetModuleHandleW(moduleName.c_str());
    if (module == nullptr) {
        RaiseLast(function);
    }
    std::vector<wchar_t> path(260, L'\0');
    DWORD const length = GetModuleFileNameW(module, path.data(), 260);
    if (length == 0) {
        RaiseLast(function);
    }
    std::wstring const text(path.data(), length < 260 ? length : 259);
    std::size_t const slash = text.rfind(L'\\');
    if (slash == std::wstring::npos) {
        Guard::ThrowArgumentOutOfRangeException(L"position", L"", QE_THROW_PLACE(function));
    }
    return text.substr(0, slash + 1);
}

INtSystemService::eOSVersion CNtSystemService::GetOSVersion() const
{
    if (VersionAtLeast(6, 3)) {
        return IsServer() ? eWindowsServer2012R2OrLater : eWindows81OrLater;
    }
    if (VersionAtLeast(6, 2)) {
        return IsServer() ? eWindowsServer2012 : eWindows8;
    }
    if (VersionAtLeast(6, 1)) {
        return IsServer() ? eWindowsServer2008R2 : eWindows7;
    }
    if (VersionAtLeast(6, 0)) {
        return IsServer() ? eWindowsServer2008 : eWindowsVista;
    }
    if (VersionAtLeast(5, 1)) {
        return IsServer() ? eWindowsServer2003 : eWindowsXP;
    }
    Guard::ThrowInvalidOperationException(LoadResourceString(kOldWindowsMessage),
                                          QE_THROW_PLACE("qe::CNtSystemService::GetOSVersion"));
}

std::wstring CNtSystemService::GetComputerNameW()
{
    try {
        TLock lock(m_lock);
        if (m_dnsName.empty()) {
            m_dnsName = ComputerName(ComputerNameDnsFullyQualified);
        }
        return m_dnsName;
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::GetComputerNameW] ", e);
        throw;
    }
}

std::wstring CNtSystemService::GetNetBiosComputerName()
{
    try {
        TLock lock(m_lock);
        if (m_netBiosName.empty()) {
            m_netBiosName = ComputerName(ComputerNameNetBIOS);
        }
        return m_netBiosName;
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::GetNetBiosComputerName] ", e);
        throw;
    }
}

std::wstring CNtSystemService::GetDomainName()
{
    try {
        TLock lock(m_lock);
        if (m_domainName.empty()) {
            std::wstring const account = NetBiosName(kDomainNameFunction) + L"$";
            std::vector<BYTE> sid(kSidBuffer, 0);
            DWORD sidSize = kSidBuffer;
            std::vector<wchar_t> domain(kNameBuffer, L'\0');
            DWORD domainSize = kNameBuffer - 1;
            SID_NAME_USE use{};
            if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, domain.data(), &domainSize,
                                    &use)) {
                RaiseLast(kDomainNameFunction);
            }
            m_domainName = domain.data();
        }
        return m_domainName;
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::GetDomainName] ", e);
        throw;
    }
}

void CNtSystemService::Restart(ULONG timeout, int forceAppsClosed, wchar_t* message, ULONG reason)
{
    try {
        RestartShutdown(timeout, forceAppsClosed, message, reason, true);
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::Restart] ", e);
        throw;
    }
}

void CNtSystemService::Shutdown(ULONG timeout, int forceAppsClosed, wchar_t* message, ULONG reason)
{
    try {
        RestartShutdown(timeout, forceAppsClosed, message, reason, false);
    } catch (std::exception const& e) {
        WriteTraceEx("[qe::CNtSystemService::Shutdown] ", e);
        throw;
    }
}

} // namespace qe
