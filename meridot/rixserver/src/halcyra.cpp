#include "rixserver/halcyra.h"

#include "ko/lock.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace VelixServer {

CHalcyra::DbState::DbState() : m_names{L"", L"ConnectionLost", L"DBFull"} {}

std::wstring CHalcyra::DbState::SerializeHealthCode(EHealthCode code) const
{
    if (code < Healthy || code >= SizeOf)
        qe::Guard::ThrowArgumentOutOfRangeException(
            L"Serialising CHalcyra::DbState::EHealthCode::SizeOf", L"EHealthCode members without EHealthCode::SizeOf only",
            QE_THROW_PLACE_AT(83, "VelixServer::CHalcyra::DbState::SerializeHealthCode"));
    return m_names[static_cast<std::size_t>(code)];
}

CHalcyra::DbState::EHealthCode CHalcyra::DbState::DeserializeHealthCode(std::wstring const& text) const
{
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i] == text)
            return static_cast<EHealthCode>(i);
    }
    qe::Guard::ThrowArgumentOutOfRangeException(
        L"Deserialising CHalcyra::DbState::EHealthCode with wrong value", L"DBFull, ConnectionLost",
        QE_THROW_PLACE_AT(99, "VelixServer::CHalcyra::DbState::DeserializeHealthCode"));
}

std::wstring CHalcyra::DbState::GetHealthCodeText() const { return SerializeHealthCode(m_code); }

CHalcyra::CHalcyra(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key) : CZemObject(parentKey, key)
{
    SetState(Off);
    SetMailSettings(nullptr);
    SetServerHealth(true);
    SetServerHealthReason(std::wstring());
    SetServerCertificate(nullptr);
    SetCertificateCrypt(nullptr);
    SetPolicyContainer(SmartPtr<CZemPolicyContainer>(new CZemPolicyContainer));
    m_traceSettings = SmartPtr<Tiberan::CTraceSettings>(new Tiberan::CTraceSettings);
    m_uaFilter = SmartPtr<CUaFilter const>(new CUaFilter);
    m_dbState = SmartPtr<DbState>(new DbState);
    m_backupSchedule = SmartPtr<CSchedule const>(new CSchedule);
}

CHalcyra::~CHalcyra() = default;

CHalcyra::EServerState CHalcyra::GetState() const
{
    TLock const lock(*this);
    return m_state;
}

void CHalcyra::SetState(EServerState state)
{
    TLock const lock(*this);
    m_state = state;
}

SmartPtr<CHalcyra::DbState const> CHalcyra::GetDbState() const
{
    TLock const lock(*this);
    return m_dbState;
}

void CHalcyra::SetDbState(DbState::EHealthCode code, std::wstring const& reason)
{
    TLock const lock(*this);
    m_dbState->m_code = code;
    m_dbState->m_reason = reason;
}

// The accessors of plain fields: a copy in or out under the object's lock.
#define VELIX_HALCYRA_FIELD(Type, Getter, Setter, member)                                                        \
    Type CHalcyra::Getter() const                                                                                \
    {                                                                                                            \
        TLock const lock(*this);                                                                                 \
        return member;                                                                                           \
    }                                                                                                            \
    void CHalcyra::Setter(Type const& value)                                                                     \
    {                                                                                                            \
        TLock const lock(*this);                                                                                 \
        member = value;                                                                                          \
    }

VELIX_HALCYRA_FIELD(SmartPtr<CZemPolicyContainer>, GetPolicyContainer, SetPolicyContainer, m_policyContainer)
VELIX_HALCYRA_FIELD(SmartPtr<CSchedule const>, GetBackupSchedule, SetBackupSchedule, m_backupSchedule)
VELIX_HALCYRA_FIELD(SmartPtr<CHalcyra::CMailSettings const>, GetMailSettings, SetMailSettings, m_mailSettings)
VELIX_HALCYRA_FIELD(SmartPtr<CHalcyra::ByteBox>, GetSecurityDescriptor, SetSecurityDescriptor, m_securityDescriptor)
VELIX_HALCYRA_FIELD(std::wstring, GetServerHealthReason, SetServerHealthReason, m_serverHealthReason)
VELIX_HALCYRA_FIELD(SmartPtr<CHalcyra::ByteBox>, GetCertificateCrypt, SetCertificateCrypt, m_certificateCrypt)
VELIX_HALCYRA_FIELD(SmartPtr<CUaFilter const>, GetUaFilter, SetUaFilter, m_uaFilter)
VELIX_HALCYRA_FIELD(std::int32_t, GetDbFilling, SetDbFilling, m_dbFilling)

#undef VELIX_HALCYRA_FIELD

bool CHalcyra::IsServerHealthy() const
{
    TLock const lock(*this);
    return m_serverHealth;
}

void CHalcyra::SetServerHealth(bool healthy)
{
    TLock const lock(*this);
    m_serverHealth = healthy;
}

bool CHalcyra::IsLdsSsl() const
{
    TLock const lock(*this);
    return m_ldsSsl;
}

void CHalcyra::SetLdsSsl(bool ssl)
{
    TLock const lock(*this);
    m_ldsSsl = ssl;
}

SmartPtr<CHalcyra::ByteBox> CHalcyra::GetServerCertificate() const
{
    TLock const lock(*this);
    return m_serverCertificate;
}

void CHalcyra::SetServerCertificate(SmartPtr<ByteBox> const& certificate)
{
    TLock const lock(*this);
    m_serverCertificate = certificate;
}

std::wstring CHalcyra::GetArchivesDirectory() const
{
    TLock const lock(*this);
    return m_archivesDirectory.m_path;
}

bool CHalcyra::IsArchivesDirectoryRebootRequired() const
{
    TLock const lock(*this);
    return m_archivesDirectory.m_rebootRequired;
}

void CHalcyra::SetArchivesDirectory(std::wstring const& path, bool rebootRequired)
{
    TLock const lock(*this);
    m_archivesDirectory = Directory{path, rebootRequired};
}

std::wstring CHalcyra::GetTempDirectory() const
{
    TLock const lock(*this);
    return m_tempDirectory.m_path;
}

bool CHalcyra::IsTempDirectoryRebootRequired() const
{
    TLock const lock(*this);
    return m_tempDirectory.m_rebootRequired;
}

void CHalcyra::SetTempDirectory(std::wstring const& path, bool rebootRequired)
{
    TLock const lock(*this);
    m_tempDirectory = Directory{path, rebootRequired};
}

std::wstring CHalcyra::GetRepositoryDirectory() const
{
    TLock const lock(*this);
    return m_repositoryDirectory.m_path;
}

void CHalcyra::SetRepositoryDirectory(std::wstring const& path, bool rebootRequired)
{
    TLock const lock(*this);
    m_repositoryDirectory = Directory{path, rebootRequired};
}

SmartPtr<Tiberan::CTraceSettings> CHalcyra::GetTraceSettings() const
{
    TLock const lock(*this);
    return m_traceSettings;
}

bool CHalcyra::IsTraceRebootRequired() const
{
    TLock const lock(*this);
    return m_traceRebootRequired;
}

void CHalcyra::SetTraceSettings(SmartPtr<Tiberan::CTraceSettings> const& settings, bool rebootRequired)
{
    TLock const lock(*this);
    m_traceSettings = settings;
    m_traceRebootRequired = rebootRequired;
}

void CHalcyra::AddGhostService(std::wstring const& agentId)
{
    TLock const lock(*this);
    m_ghostServices.insert(agentId);
}

bool CHalcyra::IsGhostService(std::wstring const& agentId) const
{
    TLock const lock(*this);
    return m_ghostServices.count(agentId) != 0;
}

bool CHalcyra::RemoveGhostService(std::wstring const& agentId)
{
    TLock const lock(*this);
    return m_ghostServices.erase(agentId) != 0;
}

void CHalcyra::ClearGhostServices()
{
    TLock const lock(*this);
    m_ghostServices.clear();
}

} // namespace VelixServer
