#include "rixserver/zem_service.h"

#include "ko/lock.h"
#include "model_xml.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace VelixServer {

using detail::PutAttribute;
using detail::Text;

CUserSessions::CUserSessions(xml::pnode node)
{
    if (!node.valid())
        return;
    xml::pnodelist const items = node >> xml::nodelist(L"UserSession");
    for (LONG i = 0; i < items.length(); ++i) {
        xml::pnode const item = items.item(i);
        CUserSession session;
        session.m_userName = Text(item.get_checked_attribute(L"userName"));
        session.m_userSID = Text(item.get_checked_attribute(L"userSID"));
        // Only the exact word makes an interactive session.
        session.m_interactive = Text(item.get_checked_attribute(L"type")) == L"interactive";
        if (!session.m_interactive)
            session.m_remoteIP = Text(item.get_checked_attribute(L"remoteIP"));
        xml::pnode const level = item.get_attribute(L"mandatLevel");
        xml::pnode const admin = item.get_attribute(L"isLocalAdmin");
        if (level.valid() && admin.valid()) {
            session.m_integrityPresent = true;
            session.m_mandatLevel = Text(level);
            session.m_isLocalAdmin = admin.get_value().as_bool();
        }
        xml::pnode const id = item.get_attribute(L"id");
        if (id.valid())
            session.m_id = Text(id);
        m_sessions.push_back(session);
    }
}

xml::pnode CUserSessions::WriteXml(xml::pnode parent, ULONG marker) const
{
    xml::pnode list = parent << xml::element(L"UserSessions");
    PutAttribute(list, L"timeMarker", std::to_wstring(marker));
    for (CUserSession const& session : m_sessions) {
        xml::pnode item = list << xml::element(L"UserSession");
        PutAttribute(item, L"type", session.m_interactive ? L"interactive" : L"terminal");
        if (!session.m_interactive)
            PutAttribute(item, L"remoteIP", session.m_remoteIP);
        PutAttribute(item, L"userName", session.m_userName);
        PutAttribute(item, L"userSID", session.m_userSID);
        if (session.m_integrityPresent) {
            PutAttribute(item, L"mandatLevel", session.m_mandatLevel);
            PutAttribute(item, L"isLocalAdmin", detail::BoolText(session.m_isLocalAdmin));
        }
        PutAttribute(item, L"id", session.m_id);
    }
    return list;
}

CZemService::CZemService(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key, bool isLinux)
    : CZemObject(parentKey, key),
      m_state(new MarkedState),
      m_userSessions(new MarkedUserSessions(SmartPtr<CUserSessions>(new CUserSessions), 0)),
      m_securitySubsystemInfo(
          new MarkedSecuritySubsystemInfo(SmartPtr<CSecuritySubsystemInfo>(new CSecuritySubsystemInfo), 0)),
      m_policyManager(new CPolicyManager),
      m_hwConfigurationChange(new MarkedText(std::wstring(), 0)),
      m_traceSettings(new Tiberan::CTraceSettings)
{
    if (isLinux)
        GetProductInfo()->m_productType = 10;
}

CZemService::~CZemService() = default;

template <class T>
T CZemService::SetMarkedValue(SmartPtr<CMarkedValue<T>>& marked, T const& value, ULONG marker,
                              EMarkerStrategy strategy)
{
    T previous = marked->m_value;
    ULONG next = marked->m_marker;
    switch (strategy) {
    case KeepMarker:
        break;
    case NextMarker:
        ++next;
        break;
    case SenderMarker:
        if (marker != 0 && marker <= next)
            return previous;
        next = marker;
        break;
    default:
        qe::Guard::ThrowArgumentException(L"markerStrategy",
                                          QE_THROW_PLACE_AT(296, "VelixServer::CZemService::SetMarkedValue"));
    }
    // A new object, never the old one changed: readers keep what the getter
    // gave them and read it without the lock.
    marked = SmartPtr<CMarkedValue<T>>(new CMarkedValue<T>(value, next));
    return previous;
}

SmartPtr<CZemService::MarkedState const> CZemService::GetState() const
{
    TLock const lock(*this);
    return m_state;
}

void CZemService::SetState(CState const& state, ULONG marker, EMarkerStrategy strategy)
{
    TLock const lock(*this);
    CState const previous = SetMarkedValue(m_state, state, marker, strategy);
    // The agent has just gone off: its sessions end with it, whatever the
    // strategy made of the state itself.
    if (state.m_session == 0 && previous.m_session == 1) {
        SetUserSessions(SmartPtr<CUserSessions>(new CUserSessions), 0, strategy);
        SetLastActivity(_time_t::time());
    }
}

SmartPtr<CZemService::MarkedUserSessions const> CZemService::GetUserSessions() const
{
    TLock const lock(*this);
    return m_userSessions;
}

void CZemService::SetUserSessions(SmartPtr<CUserSessions> const& sessions, ULONG marker, EMarkerStrategy strategy)
{
    TLock const lock(*this);
    SetMarkedValue(m_userSessions, sessions, marker, strategy);
}

SmartPtr<CZemService::MarkedSecuritySubsystemInfo const> CZemService::GetSecuritySubsystemInfo() const
{
    TLock const lock(*this);
    return m_securitySubsystemInfo;
}

void CZemService::SetSecuritySubsystemInfo(SmartPtr<CSecuritySubsystemInfo> const& info, ULONG marker,
                                           EMarkerStrategy strategy)
{
    TLock const lock(*this);
    SetMarkedValue(m_securitySubsystemInfo, info, marker, strategy);
}

SmartPtr<CPolicyManager> CZemService::GetPolicyManager() const
{
    TLock const lock(*this);
    return m_policyManager;
}

void CZemService::SetPolicyManager(SmartPtr<CPolicyManager> const& manager)
{
    TLock const lock(*this);
    m_policyManager = manager;
}

SmartPtr<CZemService::MarkedText const> CZemService::GetHWConfigurationChange() const
{
    TLock const lock(*this);
    return m_hwConfigurationChange;
}

void CZemService::SetHWConfigurationChange(std::wstring const& text, ULONG marker, EMarkerStrategy strategy)
{
    TLock const lock(*this);
    SetMarkedValue(m_hwConfigurationChange, text, marker, strategy);
}

void CZemService::SetProductChanged(bool changed)
{
    TLock const lock(*this);
    m_productChanged = changed;
}

_time_t CZemService::GetLastActivity() const
{
    TLock const lock(*this);
    return m_lastActivity;
}

void CZemService::SetLastActivity(_time_t const& time)
{
    TLock const lock(*this);
    m_lastActivity = time;
}

SmartPtr<Tiberan::CTraceSettings> CZemService::GetTraceSettings() const
{
    TLock const lock(*this);
    return m_traceSettings;
}

bool CZemService::IsTraceRebootRequired() const
{
    TLock const lock(*this);
    return m_traceRebootRequired;
}

void CZemService::SetTraceSettings(SmartPtr<Tiberan::CTraceSettings> const& settings, bool rebootRequired)
{
    TLock const lock(*this);
    m_traceSettings = settings;
    m_traceRebootRequired = rebootRequired;
}

ULONG CZemService::GetCriticalityLevel() const
{
    TLock const lock(*this);
    return m_criticalityLevel;
}

void CZemService::SetCriticalityLevel(ULONG level)
{
    TLock const lock(*this);
    m_criticalityLevel = level;
}

void CZemService::ResetMarkers()
{
    TLock const lock(*this);
    m_state = SmartPtr<MarkedState>(new MarkedState(m_state->m_value, 0));
    m_userSessions = SmartPtr<MarkedUserSessions>(new MarkedUserSessions(m_userSessions->m_value, 0));
    m_securitySubsystemInfo =
        SmartPtr<MarkedSecuritySubsystemInfo>(new MarkedSecuritySubsystemInfo(m_securitySubsystemInfo->m_value, 0));
    m_hwConfigurationChange = SmartPtr<MarkedText>(new MarkedText(m_hwConfigurationChange->m_value, 0));
    if (m_policyManager)
        m_policyManager->ResetMarkers();
}

bool CZemService::IsLinux() const
{
    TLock const lock(*this);
    return GetProductInfo()->m_productType == 10;
}

} // namespace VelixServer
