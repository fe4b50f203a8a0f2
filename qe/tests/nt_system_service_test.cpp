#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/com_call_context.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/os_version.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "platform/system_shutdown.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/type_info.h"
#include "qe/win_api_wrappers.h"
#include "raised_errors.h"

namespace {

using qe_test::ErrorOf;

// A trace sink that keeps its lines.
struct SeenTrace final : qe::ITraceService {
    std::vector<std::wstring> lines;
    void WriteTrace(_trc_category, wchar_t const* format, std::va_list args) override
    {
        lines.push_back(platform::VFormatW(format, args));
    }
    void WriteTrace(_trc_category c, wchar_t const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void WriteTrace(_trc_category, char const* format, std::va_list args) override
    {
        std::string const text = platform::VFormatA(format, args);
        lines.emplace_back(text.begin(), text.end());
    }
    void WriteTrace(_trc_category c, char const* format, ...) override
    {
        std::va_list args;
        va_start(args, format);
        WriteTrace(c, format, args);
        va_end(args);
    }
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}

    bool Saw(std::wstring const& text) const
    {
        for (std::wstring const& line : lines) {
            if (line.find(text) != std::wstring::npos) {
                return true;
            }
        }
        return false;
    }
};

std::wstring SidText(std::vector<BYTE> sid) { return platform::SidToString(sid.data()); }

class NtSystemService : public ::testing::Test {
protected:
    NtSystemService()
        : m_sink(new SeenTrace), m_locator(new qe::CServiceLocator)
    {
        m_locator->Add(qe::TypeInfo(typeid(qe::ITraceService)), SmartPtr<qe::IService>(m_sink.get()));
        m_service = SmartPtr<qe::CNtSystemService>(new qe::CNtSystemService(m_locator));
    }

    static std::wstring Name(COMPUTER_NAME_FORMAT format)
    {
        wchar_t buffer[256] = {};
        DWORD size = 256;
        GetComputerNameExW(format, buffer, &size);
        return buffer;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<SeenTrace> m_sink;
    SmartPtr<qe::IServiceLocator> m_locator;
    SmartPtr<qe::CNtSystemService> m_service;
};

TEST_F(NtSystemService, NamesAndSidsAreKeptAfterTheFirstCall)
{
    qe::INtSystemService& service = *m_service;
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    std::wstring const dns = service.GetComputerNameW();
    EXPECT_EQ(dns, Name(ComputerNameDnsFullyQualified));
    EXPECT_NE(dns.find(L".contoso.example"), std::wstring::npos);
    std::wstring const netBios = service.GetNetBiosComputerName();
    EXPECT_EQ(netBios, Name(ComputerNameNetBIOS));
    EXPECT_EQ(service.GetDomainName(), L"CONTOSO");

    SmartPtr<qe::CSid> const user = service.GetUserSID();
    SmartPtr<qe::CSid> const again = service.GetUserSID();
    EXPECT_NE(user.get(), again.get()) << "callers never share the kept object";
    EXPECT_TRUE(*user == *again);
    EXPECT_EQ(user->toString(), SidText(platform::UserSid(::geteuid())));

    std::wstring const domainSid = SidText(platform::CurrentDomain()->sid);
    SmartPtr<qe::CSid> const account = service.GetDomainComputerSID();
    EXPECT_EQ(account->toString(), domainSid + L"-1000") << "<NAME>$ in the domain";
    SmartPtr<qe::CSid> const computer = service.GetComputerSID();
    EXPECT_EQ(computer->toString(), SidText(platform::MachineDomainSid())) << "the bare name: the machine's domain";
    EXPECT_EQ(service.GetComputerSID(netBios, true)->toString(), domainSid + L"-1000");
    EXPECT_EQ(service.GetComputerSID(dns, false)->toString(), computer->toString()) << "a DNS name is converted";

    // The machine changes under the service: what it kept stays, a fresh
    // service sees the new machine.
    platform::ScopedMachineRoot other;
    ASSERT_EQ(platform::JoinDomain(L"FABRIKAM", L"fabrikam.example"), ERROR_SUCCESS);
    EXPECT_EQ(service.GetComputerNameW(), dns);
    EXPECT_EQ(service.GetDomainName(), L"CONTOSO");
    EXPECT_EQ(service.GetUserSID()->toString(), user->toString());
    EXPECT_EQ(service.GetDomainComputerSID()->toString(), account->toString());
    EXPECT_EQ(service.GetComputerSID()->toString(), computer->toString());
    qe::CNtSystemService fresh(m_locator);
    EXPECT_NE(fresh.GetUserSID()->toString(), user->toString());
    EXPECT_EQ(fresh.GetDomainName(), L"FABRIKAM");
    EXPECT_NE(fresh.GetComputerNameW(), dns);
}

TEST_F(NtSystemService, CallersOnManyThreadsSeeOneValue)
{
    std::vector<std::wstring> names(6);
    std::vector<std::wstring> sids(6);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < names.size(); ++k) {
        threads.emplace_back([&, k] {
            names[k] = m_service->GetComputerNameW();
            sids[k] = m_service->GetUserSID()->toString();
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        EXPECT_EQ(names[k], Name(ComputerNameDnsFullyQualified));
        EXPECT_EQ(sids[k], SidText(platform::UserSid(::geteuid())));
    }
}

TEST_F(NtSystemService, FailuresAreTracedAndTriedAgain)
{
    // Without a domain the computer has no domain account.
    EGeneric const e = ErrorOf([&] { m_service->GetDomainComputerSID(); });
    EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_NONE_MAPPED));
    EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::CNtSystemService::CNtSystemHelper::GetComputerSID");
    EXPECT_TRUE(m_sink->Saw(L"[qe::CNtSystemService::GetDomainComputerSID] "));
    EXPECT_EQ(ErrorOf([&] { m_service->GetDomainName(); }).get_value("SourceFunction").as_string(),
              "qe::CNtSystemService::CNtSystemHelper::GetDomainName");
    EXPECT_TRUE(m_sink->Saw(L"[qe::CNtSystemService::GetDomainName] "));

    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    EXPECT_EQ(m_service->GetDomainName(), L"CONTOSO") << "nothing was kept from the failure";
    EXPECT_TRUE(m_service->GetDomainComputerSID()->IsValidSid());
}

TEST_F(NtSystemService, ThreadUserAndUserName)
{
    EGeneric const e = ErrorOf([&] { m_service->GetThreadUserSid(); });
    EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_NO_TOKEN));
    EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::CNtSystemService::GetThreadUserSid");
    EXPECT_FALSE(m_sink->Saw(L"GetThreadUserSid")) << "this operation does not trace";

    passwd const* entry = ::getpwuid(::geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(m_service->GetUserNameW(), std::wstring(entry->pw_name, entry->pw_name + std::strlen(entry->pw_name)));

    std::vector<BYTE> const system = platform::SidFromString(L"S-1-5-18");
    HANDLE const client = platform::CreateAccountToken(const_cast<BYTE*>(system.data()));
    {
        platform::ComCallScope call(client);
        qe::CCoImpersonationScope impersonation;
        EXPECT_EQ(m_service->GetThreadUserSid()->toString(), L"S-1-5-18");
        EXPECT_EQ(m_service->GetUserNameW(), L"SYSTEM");
        EXPECT_EQ(m_service->GetUserSID()->toString(), SidText(platform::UserSid(::geteuid())))
            << "the process's user, whoever the thread acts for";
    }
    CloseHandle(client);
}

TEST_F(NtSystemService, OsVersionTable)
{
    struct Case {
        DWORD major, minor;
        BYTE type;
        qe::INtSystemService::eOSVersion expected;
    };
    Case const cases[] = {
        {5, 1, VER_NT_WORKSTATION, static_cast<qe::INtSystemService::eOSVersion>(2)},
        {5, 2, VER_NT_SERVER, static_cast<qe::INtSystemService::eOSVersion>(3)},
        {6, 0, VER_NT_WORKSTATION, static_cast<qe::INtSystemService::eOSVersion>(4)},
        {6, 0, VER_NT_DOMAIN_CONTROLLER, static_cast<qe::INtSystemService::eOSVersion>(5)},
        {6, 1, VER_NT_SERVER, static_cast<qe::INtSystemService::eOSVersion>(6)},
        {6, 1, VER_NT_WORKSTATION, static_cast<qe::INtSystemService::eOSVersion>(7)},
        {6, 2, VER_NT_WORKSTATION, static_cast<qe::INtSystemService::eOSVersion>(8)},
        {6, 2, VER_NT_SERVER, static_cast<qe::INtSystemService::eOSVersion>(9)},
        {6, 3, VER_NT_WORKSTATION, static_cast<qe::INtSystemService::eOSVersion>(10)},
        {10, 0, VER_NT_WORKSTATION, static_cast<qe::INtSystemService::eOSVersion>(10)},
        {10, 0, VER_NT_SERVER, static_cast<qe::INtSystemService::eOSVersion>(11)},
    };
    for (Case const& c : cases) {
        platform::WindowsVersion version;
        version.major = c.major;
        version.minor = c.minor;
        version.productType = c.type;
        ASSERT_EQ(platform::SetReportedWindowsVersion(version), ERROR_SUCCESS);
        EXPECT_EQ(m_service->GetOSVersion(), c.expected) << c.major << "." << c.minor << " type " << int(c.type);
    }
    platform::WindowsVersion old;
    old.major = 5;
    old.minor = 0;
    ASSERT_EQ(platform::SetReportedWindowsVersion(old), ERROR_SUCCESS);
    EGeneric const e = ErrorOf([&] { m_service->GetOSVersion(); });
    EXPECT_EQ(e.get_value("TypeName").as_string(), "InvalidOperationException");
    EXPECT_EQ(e.get_value("InvalidOperationName").as_wstring(), qe::LoadModuleString(GetModuleHandleW(L"qe.dll"), 2225));
    EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::CNtSystemService::GetOSVersion");
    platform::ResetReportedWindowsVersion();
    EXPECT_EQ(m_service->GetOSVersion(), qe::INtSystemService::eWindowsServer2012R2OrLater) << "Server 2019";
}

TEST_F(NtSystemService, ModuleDirectory)
{
    EGeneric const missing = ErrorOf([&] { m_service->GetModuleDirectory(L"NotLoadedAnywhere.dll"); });
    EXPECT_EQ(missing.get_value("Code").as_int(), static_cast<int>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(missing.get_value("SourceFunction").as_string(), "qe::CNtSystemService::GetModuleDirectory");
    ASSERT_GE(m_sink->lines.size(), 2u);
    EXPECT_EQ(m_sink->lines[m_sink->lines.size() - 2], L"[qe::CNtSystemService::GetModuleDirectory] Begin \n");
    EXPECT_EQ(m_sink->lines.back(), L"[qe::CNtSystemService::GetModuleDirectory] End\n") << "also on the way out";

    // The folder up to and including the last backslash of the module's file
    // name; a name without one has no folder to give.
    wchar_t path[260] = {};
    DWORD const n = GetModuleFileNameW(GetModuleHandleW(L"qe.dll"), path, 260);
    ASSERT_GT(n, 0u);
    std::wstring const file(path, n);
    std::size_t const slash = file.rfind(L'\\');
    if (slash == std::wstring::npos) {
        EGeneric const e = ErrorOf([&] { m_service->GetModuleDirectory(L"qe.dll"); });
        EXPECT_EQ(e.get_value("TypeName").as_string(), "ArgumentOutOfRangeException");
        EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), L"position");
    } else {
        EXPECT_EQ(m_service->GetModuleDirectory(L"qe.dll"), file.substr(0, slash + 1));
    }
}

// A module installed below the machine root has a Windows folder.
TEST_F(NtSystemService, ModuleDirectoryOfAnInstalledModule)
{
    platform::ScopedMachineRoot const root;
    HMODULE const probe = LoadLibraryW(L"QeTextProbeTwo.dll");
    ASSERT_NE(probe, nullptr);
    std::string const source = platform::ModuleHostPath(probe);
    FreeLibrary(probe);
    ASSERT_FALSE(source.empty());
    std::filesystem::path const folder = std::filesystem::path(root.Path()) / "c" / "Program Files" / "Velix";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(source, folder / "libQeTextProbeTwo.so");
    HMODULE const installed = LoadLibraryW(L"C:\\Program Files\\Velix\\QeTextProbeTwo.dll");
    ASSERT_NE(installed, nullptr) << GetLastError();
    EXPECT_EQ(m_service->GetModuleDirectory(L"QeTextProbeTwo.dll"), L"C:\\Program Files\\Velix\\");
    EXPECT_TRUE(FreeLibrary(installed));
}

TEST_F(NtSystemService, RestartAndShutdownAreRequested)
{
    platform::ClearRecordedShutdowns();
    wchar_t message[] = L"Applying the update";
    m_service->Restart(0, 1, message, SHTDN_REASON_MAJOR_APPLICATION);
    m_service->Shutdown(0, 0, message, 0);
    std::vector<platform::ShutdownRequest> const requests = platform::RecordedShutdowns();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].reboot);
    EXPECT_TRUE(requests[0].force);
    EXPECT_EQ(requests[0].message, L"Applying the update");
    EXPECT_EQ(requests[0].reason, SHTDN_REASON_MAJOR_APPLICATION);
    EXPECT_FALSE(requests[1].reboot);

    // A caller acting for an account without the right to shut down.
    std::vector<BYTE> const user = platform::UserSid(4242);
    HANDLE const token = platform::CreateAccountToken(const_cast<BYTE*>(user.data()));
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    EGeneric const e = ErrorOf([&] { m_service->Restart(0, 0, message, 0); });
    RevertToSelf();
    CloseHandle(token);
    EXPECT_EQ(e.get_value("Code").as_int(), static_cast<int>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::CNtSystemService::CNtSystemHelper::RestartShutdown");
    EXPECT_TRUE(m_sink->Saw(L"[qe::CNtSystemService::Restart] "));
    EXPECT_EQ(platform::RecordedShutdowns().size(), 2u);
    platform::ClearRecordedShutdowns();
}

} // namespace
