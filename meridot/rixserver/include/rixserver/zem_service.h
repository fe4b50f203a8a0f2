#pragma once
// The model object of one agent: beside the machine data, what the agent
// reports of itself at run time. Reports of one agent can arrive out of
// order, so its state, user sessions, security subsystems and hardware
// change note are marked values: each keeps the marker of the report that
// set it, and a new value replaces it only as the caller's strategy allows.
//
// Marked values are changed in place under the object's lock, so every
// holder of one sees the change; a reader that needs value and marker (or
// several fields) consistent holds the object's lock while it reads.

#include <string>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "ko/xml.h"
#include "platform/types.h"
#include "rixserver/policy_manager.h"
#include "rixserver/security_subsystem.h"
#include "rixserver/zem_object.h"
#include "tiberan/trace_settings.h"

namespace VelixServer {

// An agent's user logon sessions, in document order.
class CUserSessions : public virtual SmartPtrObj {
public:
    struct CUserSession : public virtual SmartPtrObj {
        // "type": "interactive" when set, "terminal" otherwise.
        bool m_interactive = true;
        // Terminal sessions only.
        std::wstring m_remoteIP;
        std::wstring m_userName;
        std::wstring m_userSID;
        std::wstring m_id;
        // Set when both "mandatLevel" and "isLocalAdmin" were read.
        bool m_integrityPresent = false;
        std::wstring m_mandatLevel;
        bool m_isLocalAdmin = false;
    };

    CUserSessions() = default;
    // From a "UserSessions" element; an invalid node gives the empty list. A
    // session without "userName", "userSID" or "type", or a terminal one
    // without "remoteIP", raises the XML layer's exception.
    explicit CUserSessions(xml::pnode node);

    std::vector<CUserSession> const& GetSessions() const { return m_sessions; }
    void Add(CUserSession const& session) { m_sessions.push_back(session); }

    // Appends "UserSessions" with "timeMarker" and one "UserSession" per
    // session to the parent, and returns it.
    xml::pnode WriteXml(xml::pnode parent, ULONG marker) const;

private:
    std::vector<CUserSession> m_sessions;
};

class CZemService : public CZemObject {
public:
    enum EMarkerStrategy : ULONG {
        // The value is replaced, the marker stays.
        KeepMarker = 1,
        // The value is replaced, the marker counts on by one (wrapping).
        NextMarker = 2,
        // Value and marker are replaced when the incoming marker is 0 or
        // greater than the stored one; otherwise nothing changes.
        SenderMarker = 3,
    };

    struct CState {
        // Non-zero: on ("session" "on"); 1 means the agent is connected.
        ULONG m_session = 0;
        bool m_lock = false;
        ULONG m_lockReason = 0;
        bool m_functionCheck = true;
        ULONG m_functionCheckReason = 0;
        // "vantorel": the protection product is enabled.
        bool m_productEnabled = false;
        bool m_alarmFilter = false;
        // -1: none (not written).
        LONG m_ginaMode = -1;
        LONG m_authenticationMode = -1;
        std::wstring m_teReady = L"undefined";
        std::wstring m_teReadyDescription;
        std::wstring m_sandReady = L"undefined";
        std::wstring m_sandReadyDescription;
    };

    template <class T>
    class CMarkedValue : public virtual SmartPtrObj {
    public:
        CMarkedValue() = default;
        CMarkedValue(T const& value, ULONG marker) : m_value(value), m_marker(marker) {}

        T m_value{};
        ULONG m_marker = 0;
    };

    using MarkedState = CMarkedValue<CState>;
    using MarkedUserSessions = CMarkedValue<SmartPtr<CUserSessions>>;
    using MarkedSecuritySubsystemInfo = CMarkedValue<SmartPtr<CSecuritySubsystemInfo>>;
    using MarkedText = CMarkedValue<std::wstring>;

    // A Linux agent has the product type 10.
    CZemService(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key, bool isLinux);
    ~CZemService() override;

    SmartPtr<MarkedState const> GetState() const;
    // A state whose session is 0 while the stored one was 1 (the agent has
    // just gone off) also empties the user sessions and stamps the last
    // activity, whether or not the strategy takes the state itself.
    void SetState(CState const& state, ULONG marker, EMarkerStrategy strategy);
    SmartPtr<MarkedUserSessions const> GetUserSessions() const;
    void SetUserSessions(SmartPtr<CUserSessions> const& sessions, ULONG marker, EMarkerStrategy strategy);
    // The info records are shared with the marked value: to change one, build
    // a new record and store it through the setter.
    SmartPtr<MarkedSecuritySubsystemInfo const> GetSecuritySubsystemInfo() const;
    void SetSecuritySubsystemInfo(SmartPtr<CSecuritySubsystemInfo> const& info, ULONG marker,
                                  EMarkerStrategy strategy);
    // The manager is its own lock: its operations are safe from any thread.
    SmartPtr<CPolicyManager> GetPolicyManager() const;
    void SetPolicyManager(SmartPtr<CPolicyManager> const& manager);
    SmartPtr<MarkedText const> GetHWConfigurationChange() const;
    void SetHWConfigurationChange(std::wstring const& text, ULONG marker, EMarkerStrategy strategy);
    void SetProductChanged(bool changed);
    _time_t GetLastActivity() const;
    void SetLastActivity(_time_t const& time);
    SmartPtr<Tiberan::CTraceSettings> GetTraceSettings() const;
    bool IsTraceRebootRequired() const;
    void SetTraceSettings(SmartPtr<Tiberan::CTraceSettings> const& settings, bool rebootRequired);
    ULONG GetCriticalityLevel() const;
    void SetCriticalityLevel(ULONG level);

    // The four markers to 0, and the policy manager's, so that the agent's
    // next report is taken whatever its marker.
    void ResetMarkers();
    bool IsLinux() const;

private:
    // The previous value; called with the object's lock held. A strategy
    // other than 1, 2 or 3 raises the argument exception "markerStrategy" and
    // changes nothing.
    template <class T>
    static T SetMarkedValue(SmartPtr<CMarkedValue<T>>& marked, T const& value, ULONG marker,
                            EMarkerStrategy strategy);

    SmartPtr<MarkedState> m_state;
    SmartPtr<MarkedUserSessions> m_userSessions;
    SmartPtr<MarkedSecuritySubsystemInfo> m_securitySubsystemInfo;
    SmartPtr<CPolicyManager> m_policyManager;
    SmartPtr<MarkedText> m_hwConfigurationChange;
    bool m_productChanged = false;
    _time_t m_lastActivity = 0;
    SmartPtr<Tiberan::CTraceSettings> m_traceSettings;
    bool m_traceRebootRequired = false;
    ULONG m_criticalityLevel = 0;
};

} // namespace VelixServer
