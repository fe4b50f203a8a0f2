#pragma once
// The model object of one management server: this server, its parent, its
// subordinates and servers known through federation. Beside the machine
// data it holds the connection state, the database health, the server-wide
// settings and the agents reported through it before the model knew them.
//
// Locking as for every machine object: each accessor holds the object's
// lock. The database-health record is changed in place by SetDbState under
// that lock; a reader of a record it got earlier holds the object's lock.

#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/secure_buf.h"
#include "rixserver/schedule.h"
#include "rixserver/ua_filter.h"
#include "rixserver/zem_object.h"
#include "rixserver/zem_policy.h"
#include "tiberan/trace_settings.h"
#include "yarrick/types.h"

namespace VelixServer {

class CHalcyra : public CZemObject {
public:
    enum EServerState : ULONG { Off = 0, On = 1 };

    // The health of the server's database.
    class DbState : public virtual SmartPtrObj {
    public:
        enum EHealthCode : long long { Healthy = 0, ConnectionLost = 1, DBFull = 2, SizeOf = 3 };

        DbState();

        // "", "ConnectionLost" or "DBFull"; any other code raises the
        // argument-out-of-range exception.
        std::wstring SerializeHealthCode(EHealthCode code) const;
        // The code of one of the three names (case counts); any other text
        // raises the argument-out-of-range exception.
        EHealthCode DeserializeHealthCode(std::wstring const& text) const;
        std::wstring GetHealthCodeText() const;
        EHealthCode GetHealthCode() const { return m_code; }
        std::wstring GetReason() const { return m_reason; }

    private:
        friend class CHalcyra;

        EHealthCode m_code = Healthy;
        std::wstring m_reason;
        std::vector<std::wstring> m_names;
    };

    // The mail server and the alert-mail rules. Texts that go to the mail
    // server are narrow (the system code page); the login and password are
    // held only in protected buffers and are never written to a trace.
    struct CMailSettings : public virtual SmartPtrObj {
        struct CMailRule {
            std::wstring m_name;
            std::string m_subject;
            bool m_attach = false;
            std::wstring m_sourceName;
            // At least 1 when present.
            std::optional<ULONG> m_category;
            std::set<ULONG> m_eventIds;
            std::list<std::string> m_addresses;
        };

        std::string m_mailServer;
        std::uint16_t m_port = 0;
        bool m_authenticate = false;
        qe::SecureBuf<char> m_login;
        qe::SecureBuf<char> m_password;
        std::string m_from;
        std::list<CMailRule> m_rules;
    };

    using ByteBox = Yarrick2::CObjectContainer<Yarrick2::ByteVector>;

    CHalcyra(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key);
    ~CHalcyra() override;

    EServerState GetState() const;
    void SetState(EServerState state);
    SmartPtr<DbState const> GetDbState() const;
    // Sets both fields of the held record in place.
    void SetDbState(DbState::EHealthCode code, std::wstring const& reason);
    // The filling of a size-limited database in percent, as the server last
    // measured it; 0 until then.
    std::int32_t GetDbFilling() const;
    void SetDbFilling(std::int32_t const& percent);
    SmartPtr<CZemPolicyContainer> GetPolicyContainer() const;
    void SetPolicyContainer(SmartPtr<CZemPolicyContainer> const& container);
    SmartPtr<CSchedule const> GetBackupSchedule() const;
    void SetBackupSchedule(SmartPtr<CSchedule const> const& schedule);
    SmartPtr<CMailSettings const> GetMailSettings() const;
    void SetMailSettings(SmartPtr<CMailSettings const> const& settings);
    SmartPtr<ByteBox> GetSecurityDescriptor() const;
    void SetSecurityDescriptor(SmartPtr<ByteBox> const& descriptor);
    bool IsServerHealthy() const;
    void SetServerHealth(bool healthy);
    bool IsLdsSsl() const;
    void SetLdsSsl(bool ssl);
    std::wstring GetServerHealthReason() const;
    void SetServerHealthReason(std::wstring const& reason);
    // The certificate the server presents to its clients; null when unknown.
    SmartPtr<ByteBox> GetServerCertificate() const;
    void SetServerCertificate(SmartPtr<ByteBox> const& certificate);
    SmartPtr<ByteBox> GetCertificateCrypt() const;
    void SetCertificateCrypt(SmartPtr<ByteBox> const& crypt);
    std::wstring GetArchivesDirectory() const;
    bool IsArchivesDirectoryRebootRequired() const;
    void SetArchivesDirectory(std::wstring const& path, bool rebootRequired);
    std::wstring GetTempDirectory() const;
    bool IsTempDirectoryRebootRequired() const;
    void SetTempDirectory(std::wstring const& path, bool rebootRequired);
    std::wstring GetRepositoryDirectory() const;
    void SetRepositoryDirectory(std::wstring const& path, bool rebootRequired);
    SmartPtr<Tiberan::CTraceSettings> GetTraceSettings() const;
    bool IsTraceRebootRequired() const;
    void SetTraceSettings(SmartPtr<Tiberan::CTraceSettings> const& settings, bool rebootRequired);
    SmartPtr<CUaFilter const> GetUaFilter() const;
    void SetUaFilter(SmartPtr<CUaFilter const> const& filter);

    // Agent ids reported through this server while the model had no such agent.
    void AddGhostService(std::wstring const& agentId);
    bool IsGhostService(std::wstring const& agentId) const;
    // True when the id was there.
    bool RemoveGhostService(std::wstring const& agentId);
    void ClearGhostServices();

private:
    struct Directory {
        std::wstring m_path;
        bool m_rebootRequired = false;
    };

    EServerState m_state = Off;
    SmartPtr<DbState> m_dbState;
    std::int32_t m_dbFilling = 0;
    SmartPtr<CZemPolicyContainer> m_policyContainer;
    SmartPtr<CSchedule const> m_backupSchedule;
    SmartPtr<CMailSettings const> m_mailSettings;
    SmartPtr<ByteBox> m_securityDescriptor;
    bool m_serverHealth = true;
    bool m_ldsSsl = false;
    std::wstring m_serverHealthReason;
    SmartPtr<ByteBox> m_serverCertificate;
    SmartPtr<ByteBox> m_certificateCrypt;
    Directory m_archivesDirectory;
    Directory m_tempDirectory;
    Directory m_repositoryDirectory;
    SmartPtr<Tiberan::CTraceSettings> m_traceSettings;
    bool m_traceRebootRequired = false;
    SmartPtr<CUaFilter const> m_uaFilter;
    std::set<std::wstring> m_ghostServices;
};

} // namespace VelixServer
