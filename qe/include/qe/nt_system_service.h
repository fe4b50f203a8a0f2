#pragma once
// What server components ask about the machine and the account they run
// under: user and computer names and SIDs, the domain, a module's folder, the
// Windows version; and restarting or shutting the computer down. Names and
// SIDs that cannot change while the process runs are computed once, under the
// service's lock, and kept; a failure leaves them to be computed next time.

#include <string>

#include "ko/critical_section.h"
#include "ko/smart_ptr.h"
#include "qe/locator.h"
#include "qe/service.h"
#include "qe/sid.h"
#include "qe/trace_service.h"

namespace qe {

struct INtSystemService : IService {
    // "Server" means a product type other than workstation. For 6.1 the
    // server value is the lower one.
    enum eOSVersion : std::int32_t {
        eWindowsXP = 2,
        eWindowsServer2003 = 3,
        eWindowsVista = 4,
        eWindowsServer2008 = 5,
        eWindowsServer2008R2 = 6,
        eWindows7 = 7,
        eWindows8 = 8,
        eWindowsServer2012 = 9,
        eWindows81OrLater = 10,
        eWindowsServer2012R2OrLater = 11,
    };

    // The process's user (kept).
    virtual SmartPtr<CSid> GetUserSID() = 0;
    // The calling thread's user.
    virtual std::wstring GetUserNameW() = 0;
    // The user of the thread's impersonation token; a thread that does not
    // impersonate raises the system error ERROR_NO_TOKEN.
    virtual SmartPtr<CSid> GetThreadUserSid() const = 0;
    // What the computer's name (or with the flag its domain account,
    // "<name>$") resolves to.
    virtual SmartPtr<CSid> GetComputerSID(std::wstring const& computerName, bool domainAccount) = 0;
    // The local computer's (kept).
    virtual SmartPtr<CSid> GetComputerSID() = 0;
    // The local computer's domain account (kept).
    virtual SmartPtr<CSid> GetDomainComputerSID() = 0;
    // The folder of a loaded module, with its trailing backslash.
    virtual std::wstring GetModuleDirectory(std::wstring const& moduleName) const = 0;
    virtual eOSVersion GetOSVersion() const = 0;
    // The fully qualified DNS name (kept).
    virtual std::wstring GetComputerNameW() = 0;
    // The NetBIOS name (kept).
    virtual std::wstring GetNetBiosComputerName() = 0;
    // The domain of the computer's account (kept).
    virtual std::wstring GetDomainName() = 0;
    virtual void Restart(ULONG timeout, int forceAppsClosed, wchar_t* message, ULONG reason) = 0;
    virtual void Shutdown(ULONG timeout, int forceAppsClosed, wchar_t* message, ULONG reason) = 0;
};

class CNtSystemService : public INtSystemService, private CTraceObject {
public:
    explicit CNtSystemService(SmartPtr<IServiceLocator> locator);
    CNtSystemService(CNtSystemService const& other) = default;
    CNtSystemService& operator=(CNtSystemService const& other) = default;

    SmartPtr<CSid> GetUserSID() override;
    std::wstring GetUserNameW() override;
    SmartPtr<CSid> GetThreadUserSid() const override;
    SmartPtr<CSid> GetComputerSID(std::wstring const& computerName, bool domainAccount) override;
    SmartPtr<CSid> GetComputerSID() override;
    SmartPtr<CSid> GetDomainComputerSID() override;
    std::wstring GetModuleDirectory(std::wstring const& moduleName) const override;
    eOSVersion GetOSVersion() const override;
    std::wstring GetComputerNameW() override;
    std::wstring GetNetBiosComputerName() override;
    std::wstring GetDomainName() override;
    void Restart(ULONG timeout, int forceAppsClosed, wchar_t* message, ULONG reason) override;
    void Shutdown(ULONG timeout, int forceAppsClosed, wchar_t* message, ULONG reason) override;

private:
    SmartPtr<CSid> m_userSid;
    SmartPtr<CSid> m_computerSid;
    SmartPtr<CSid> m_domainComputerSid;
    std::wstring m_dnsName;
    std::wstring m_netBiosName;
    std::wstring m_domainName;
    TCriticalSection m_lock;
};

} // namespace qe
