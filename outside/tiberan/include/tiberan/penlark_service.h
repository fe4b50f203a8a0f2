#pragma once
// The distributed firewall product "Penlark" as the server sees it: the
// computers it protects, its change flag, its Windows-account mode, its own
// configuration and its administrator account. The product's state is one
// XML file in its API folder, shared by every process of the machine, with a
// journal of the calls made on it (names, SIDs, hosts and item ids; never a
// password). The administrator's password is kept only as a salted
// PBKDF2-SHA256 hash.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qe/secure_buf.h"
#include "qe/service.h"

namespace Tiberan {

// Operations in slot order: AddComputer, RemoveComputer,
// IsConfigurationChanged, IsUserSyncAllowed, GetComputerName,
// GetConfiguration, UpdateConfiguration, RemoveItem, AllowUserSync,
// CreateAdministrator, RemoveComputerByName, MoveComputer, GetLogTemplates.
struct IPenlarkService : virtual qe::IService {
    static constexpr char const TypeName[] = "class Tiberan::IPenlarkService";

    // How the server logs on to the product.
    struct CLogonInfo {
        std::wstring m_host;
        std::wstring m_domain;
        std::wstring m_login;
        qe::SecureBuf<wchar_t> m_password;
    };

    // Protects the computer of the SID, managed by the host.
    virtual void AddComputer(std::wstring const& sid, std::wstring const& host) = 0;
    // A SID the product does not know succeeds; one that is no SID raises.
    virtual void RemoveComputer(std::wstring const& sid) = 0;
    // Whether the product's configuration changed since last asked.
    virtual bool IsConfigurationChanged() = 0;
    // Whether Windows accounts are synchronised with the product's users.
    virtual bool IsUserSyncAllowed() = 0;
    // The host recorded for the SID, else the account's name, else empty.
    virtual std::wstring GetComputerName(std::wstring const& sid) = 0;
    // An XML document of the computers among the ids that the product knows.
    virtual std::wstring GetConfiguration(std::vector<std::wstring> const& ids) = 0;
    // The product's own configuration, in its own format, replaced whole.
    virtual void UpdateConfiguration(std::wstring const& configuration) = 0;
    // Removes an item of the product's configuration by its identifier; an
    // empty identifier raises.
    virtual void RemoveItem(std::wstring const& id) = 0;
    // Switches the product to Windows accounts (true) or to its own (false).
    virtual void AllowUserSync(bool allowed) = 0;
    // The product's own administrator account, replacing any before it. An
    // empty name raises; the password is never kept in the clear.
    virtual void CreateAdministrator(std::wstring const& name, qe::SecureBuf<wchar_t> const& password) = 0;
    // Forgets the computers of that account name (without regard to case);
    // a name the product does not know succeeds.
    virtual void RemoveComputerByName(std::wstring const& name) = 0;
    // The computer of the SID is managed by the host from now on; the old
    // parent server's id is what the product recorded before.
    virtual void MoveComputer(std::wstring const& sid, std::wstring const& oldParentId, std::wstring const& host) = 0;
    // The templates of the product's log records, a whole XML document in
    // the product's log-template namespace. A product that was given none
    // answers an empty templates document; a stored text that is no XML
    // document raises.
    virtual std::wstring GetLogTemplates() = 0;

    // The namespace of the product's log templates.
    static constexpr wchar_t const LogTemplatesNamespace[] = L"http://www.penlark.com/XMLSchema/VTL80/PK";
};

class CPenlarkService : public IPenlarkService {
public:
    // Touches nothing: the state is read at the first call.
    CPenlarkService(CLogonInfo logon, std::wstring apiDirectory);
    ~CPenlarkService() override;

    void AddComputer(std::wstring const& sid, std::wstring const& host) override;
    void RemoveComputer(std::wstring const& sid) override;
    bool IsConfigurationChanged() override;
    bool IsUserSyncAllowed() override;
    std::wstring GetComputerName(std::wstring const& sid) override;
    std::wstring GetConfiguration(std::vector<std::wstring> const& ids) override;
    void UpdateConfiguration(std::wstring const& configuration) override;
    void RemoveItem(std::wstring const& id) override;
    void AllowUserSync(bool allowed) override;
    void CreateAdministrator(std::wstring const& name, qe::SecureBuf<wchar_t> const& password) override;
    void RemoveComputerByName(std::wstring const& name) override;
    void MoveComputer(std::wstring const& sid, std::wstring const& oldParentId, std::wstring const& host) override;
    std::wstring GetLogTemplates() override;

    // The product's side, for its tools and tests: the mode is switched (and
    // the configuration marked changed), calls for a SID made to fail.
    void SetUserSyncAllowed(bool allowed);
    void InjectFailure(std::wstring const& sid, bool fail);
    // The configuration last set, and the ids of the items removed since,
    // oldest first (the latest thousand).
    std::wstring ReadConfiguration();
    std::vector<std::wstring> ReadRemovedItems();
    // The administrator's name ("" when none was made), and whether the
    // password is the one it was made with.
    std::wstring ReadAdministrator();
    bool CheckAdministratorPassword(qe::SecureBuf<wchar_t> const& password);

    struct CCall {
        std::wstring m_operation;
        std::wstring m_sid;
        std::wstring m_host;
        bool m_failed = false;
        // The item id, the administrator's name, or "1"/"0" for the mode.
        std::wstring m_argument = {};
    };
    // The journal, oldest call first.
    std::vector<CCall> ReadJournal();

    // The state file's Windows path.
    std::wstring StatePath() const;
    // The product's side: the log templates it answers from now on (UTF-8
    // in LogTemplatesPath), and that file's Windows path.
    void SetLogTemplates(std::wstring const& document);
    std::wstring LogTemplatesPath() const;

private:
    struct CState;
    template <class F>
    auto WithState(F&& work);
    template <class F>
    auto Update(F&& change);
    // The same, for a look that changes nothing: the file is not written.
    template <class F>
    auto Read(F&& look);

    CLogonInfo m_logon;
    std::wstring m_apiDirectory;
    std::mutex m_lock;
};

} // namespace Tiberan
