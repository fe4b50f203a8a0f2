#include "rixserver/zem_object.h"

#include "ko/lock.h"

namespace VelixServer {

CZemObject::CProductInfo::CProductInfo(ULONG build, ULONG version, ULONG versionFlags, ULONG productType,
                                       ULONG productFlags, bool reported)
    : m_build(build), m_version(version), m_versionFlags(versionFlags), m_productType(productType),
      m_productFlags(productFlags), m_reported(reported)
{
}

CZemObject::CZemObject(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key) : Rix::CRixObject(parentKey, key)
{
    m_uaCounters = SmartPtr<CUaCounters>(new CUaCounters);
    m_patchesInfo = SmartPtr<CPatchesInfo>(new CPatchesInfo);
    m_reasonCorrupt = SmartPtr<CReasonCorrupt>(new CReasonCorrupt);
    m_productInfo = SmartPtr<CProductInfo>(new CProductInfo);
    SetUaMarker(0);
    SetIsDC(false);
    SetMajorVersion(0);
    SetMinorVersion(0);
}

CZemObject::~CZemObject() = default;

// The accessors of plain fields: a copy in or out under the object's lock.
#define VELIX_ZEM_FIELD(Type, Getter, Setter, member)                                                             \
    Type CZemObject::Getter() const                                                                              \
    {                                                                                                            \
        TLock const lock(*this);                                                                                 \
        return member;                                                                                           \
    }                                                                                                            \
    void CZemObject::Setter(Type const& value)                                                                   \
    {                                                                                                            \
        TLock const lock(*this);                                                            \
        member = value;                                                                                          \
    }

VELIX_ZEM_FIELD(std::wstring, GetHostName, SetHostName, m_hostName)
VELIX_ZEM_FIELD(std::wstring, GetSecurityDomainId, SetSecurityDomainId, m_securityDomainId)
VELIX_ZEM_FIELD(std::wstring, GetADPath, SetADPath, m_adPath)
VELIX_ZEM_FIELD(std::wstring, GetADContainer, SetADContainer, m_adContainer)
VELIX_ZEM_FIELD(std::wstring, GetLDAPPath, SetLDAPPath, m_ldapPath)
VELIX_ZEM_FIELD(std::wstring, GetProperties, SetProperties, m_properties)
VELIX_ZEM_FIELD(SmartPtr<CSchedule const>, GetCollectSchedule, SetCollectSchedule, m_collectSchedule)
VELIX_ZEM_FIELD(SmartPtr<CZemObject::CProductInfo>, GetProductInfo, SetProductInfo, m_productInfo)
VELIX_ZEM_FIELD(SmartPtr<CZemObject::CPatchesInfo>, GetPatchesInfo, SetPatchesInfo, m_patchesInfo)
VELIX_ZEM_FIELD(SmartPtr<CZemObject::CUaCounters>, GetUaCounters, SetUaCounters, m_uaCounters)
VELIX_ZEM_FIELD(SmartPtr<CZemObject::CReasonCorrupt>, GetReasonCorrupt, SetReasonCorrupt, m_reasonCorrupt)
VELIX_ZEM_FIELD(std::wstring, GetGateway, SetGateway, m_gateway)

#undef VELIX_ZEM_FIELD

ULONG CZemObject::GetUserAccountControl() const
{
    TLock const lock(*this);
    return m_userAccountControl;
}

void CZemObject::SetUserAccountControl(ULONG value)
{
    TLock const lock(*this);
    m_userAccountControl = value;
}

SmartPtr<CZemObject::HttpTransportBox> CZemObject::GetHttpTransportSettings() const
{
    TLock const lock(*this);
    return m_httpTransportSettings;
}

void CZemObject::SetHttpTransportSettings(SmartPtr<HttpTransportBox> const& value)
{
    TLock const lock(*this);
    m_httpTransportSettings = value;
}

ULONG CZemObject::GetUaMarker() const
{
    TLock const lock(*this);
    return m_uaMarker;
}

void CZemObject::SetUaMarker(ULONG value)
{
    TLock const lock(*this);
    m_uaMarker = value;
}

void CZemObject::SetComputerInfo(SmartPtr<ComputerInfoBox> const& value)
{
    TLock const lock(*this);
    m_computerInfo = value;
}

ULONG CZemObject::GetMajorVersion() const
{
    TLock const lock(*this);
    return m_majorVersion;
}

void CZemObject::SetMajorVersion(ULONG value)
{
    TLock const lock(*this);
    m_productInfo->m_version = (value << 16) | (m_productInfo->m_version & 0xFFFFu);
    m_majorVersion = value;
}

ULONG CZemObject::GetMinorVersion() const
{
    TLock const lock(*this);
    return m_minorVersion;
}

void CZemObject::SetMinorVersion(ULONG value)
{
    TLock const lock(*this);
    m_productInfo->m_version = (m_productInfo->m_version & 0xFFFF0000u) | (value & 0xFFFFu);
    m_minorVersion = value;
}

bool CZemObject::IsDC() const
{
    TLock const lock(*this);
    return m_isDC;
}

void CZemObject::SetIsDC(bool value)
{
    TLock const lock(*this);
    m_isDC = value;
}

bool CZemObject::IsCorrupted() const
{
    TLock const lock(*this);
    return m_reasonCorrupt && !m_reasonCorrupt->m_reasons.empty();
}

} // namespace VelixServer
