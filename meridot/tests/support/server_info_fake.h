/*
 * Stands in for the server information and client registry services that activities ask for. A
 * call is answered from fields the test has set, or goes to NotInTheTest, which throws, so a
 * dependency nobody prepared shows up by name. Most of the state sits behind a mutex, because the
 * code under test may ask from other threads while the test sets or reads it. CParentServerInfo
 * adds a parent session to the general fake, and fixtures derive further fakes that replace a
 * raising method with an answer.
 */
#pragma once
// The running server as the activities ask it, for tests: the tracking
// switch per event, this server's own session ids; whatever a test does not
// set raises when asked.

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/xml.h"
#include "quornel/session_tracking.h"
#include "saffen/client_info_service.h"

namespace meridot_test {

// This server's own session, as the tests set it.
inline std::wstring const kOwnSession = L"7f3c2a10-5b4e-4c1d-9e8f-0a1b2c3d4e5f";

// Being noreturn, it can be the whole body of an override that returns a value or a reference. The
// text reads, for example, "GetDBSetting is not part of this test".
[[noreturn]] inline void NotInTheTest(char const* what)
{
    throw EGeneric(named_value("Text", std::string(what) + " is not part of this test"));
}

// Untouched, it reports tracking on for every event, an empty session id, no parent session, no
// waiting requests and no reload required. To give a test one of the raising methods, derive and
// override it, as CQueryServerFake does for the directories.
class CServerInfoFake : public Halcyra::IServerInfoService {
public:
    // Events whose journal entries the tracking setting switches off.
    void SwitchOff(std::uint32_t eventAction)
    {
        std::lock_guard lock(m_lock);
        // A set, so switching the same event off twice changes nothing. There is no way to switch
        // one on again; a test that needs it takes a new fake.
        m_off.insert(eventAction);
    }
    void SetSelfSessionId(std::wstring id)
    {
        std::lock_guard lock(m_lock);
        m_selfSession = std::move(id);
    }

    bool IsTrackingOn(std::uint32_t eventAction) override
    {
        std::lock_guard lock(m_lock);
        // Only events switched off are stored: after SwitchOff(600), 600 gives false and 601 still
        // gives true.
        return m_off.count(eventAction) == 0;
    }
    std::wstring GetSelfSessionId() override
    {
        std::lock_guard lock(m_lock);
        return m_selfSession;
    }
    // Null means that this server has no parent. CParentServerInfo overrides it for tests that
    // need one.
    SmartPtr<velix::network::ISession> GetParentSession() override { return {}; }
    // The system settings as a "ServerConfig.xml" with that one switch gives them.
    void HideNames(bool hide)
    {
        // The switch goes in through ReadSetting as XML, so a test also exercises the reading of
        // the setting and not just a stored flag.
        xml::pdocument document;
        document.put_xml_text(std::wstring(L"<ServerConfiguration><Properties><System><HideConfigurationNames>") +
                              (hide ? L"true" : L"false") +
                              L"</HideConfigurationNames></System></Properties></ServerConfiguration>");
        m_system.ReadSetting(document);
    }
    // Hands out a reference to the member itself, which m_lock does not cover. Call HideNames
    // before other threads start reading the settings.
    Halcyra::setting::CSystemSetting& GetSystemSetting() override { return m_system; }

    Halcyra::setting::CDirectorySetting& GetDirectorySetting() override { NotInTheTest("GetDirectorySetting"); }
    Halcyra::setting::CDirectoryServiceSetting& GetDirectoryServiceSetting() override { NotInTheTest("settings"); }
    Halcyra::setting::CDBSetting& GetDBSetting() override { NotInTheTest("GetDBSetting"); }
    Halcyra::setting::CPenlarkSetting& GetPenlarkSetting() override { NotInTheTest("GetPenlarkSetting"); }
    std::wstring GetTempDirectory() override { NotInTheTest("GetTempDirectory"); }
    std::wstring GetInstallDirectory() override { NotInTheTest("GetInstallDirectory"); }
    std::wstring GetArchiveDirectory() override { NotInTheTest("GetArchiveDirectory"); }
    std::wstring GetRepositoryDirectory() override { NotInTheTest("GetRepositoryDirectory"); }
    std::wstring GetValidPath(std::wstring const&) override { NotInTheTest("GetValidPath"); }
    void SetTempDirectory(std::wstring const&) override { NotInTheTest("SetTempDirectory"); }
    void SetArchiveDirectory(std::wstring const&) override { NotInTheTest("SetArchiveDirectory"); }
    void SetRepositoryDirectory(std::wstring const&) override { NotInTheTest("SetRepositoryDirectory"); }
    SmartPtr<Tiberan::IDataSchema> GetUaDataSchema() override { NotInTheTest("GetUaDataSchema"); }
    void ReconnectParentServer() override { NotInTheTest("ReconnectParentServer"); }
    // The text "guards" is shared by the six calls that begin or end an archive, a report or a
    // federation sync, so the exception names the group and not the method. "counters", "balance"
    // and "health" below work the same way.
    bool TryBeginArchive() override { NotInTheTest("guards"); }
    bool EndArchive() override { NotInTheTest("guards"); }
    bool TryBeginReport() override { NotInTheTest("guards"); }
    bool EndReport() override { NotInTheTest("guards"); }
    bool TryBeginFederationSync() override { NotInTheTest("guards"); }
    bool EndFederationSync() override { NotInTheTest("guards"); }
    LONG BeginConfigurationLoad() override { NotInTheTest("counters"); }
    LONG EndConfigurationLoad() override { NotInTheTest("counters"); }
    LONG BeginFederationLoad() override { NotInTheTest("counters"); }
    LONG EndFederationLoad() override { NotInTheTest("counters"); }
    // Kept in order, as the host's list keeps them.
    void AddConfigurationRequest(SmartPtr<Rix::CObjectKey> key) override
    {
        std::lock_guard lock(m_lock);
        // Nothing is filtered: a key added twice is listed twice.
        m_requests.push_back(std::move(key));
    }
    Halcyra::ConfigurationRequests GetConfigurationRequests(bool take) override
    {
        std::lock_guard lock(m_lock);
        // Copy and clear happen under one lock, so a request that another thread adds meanwhile is
        // either in this result or kept for the next call, never lost. With A and B waiting,
        // take=false returns both and leaves them; take=true returns both, and the next call gets
        // an empty list.
        Halcyra::ConfigurationRequests requests = m_requests;
        if (take)
            m_requests.clear();
        return requests;
    }
    ULONG GetReportBalanceParameter() override { NotInTheTest("balance"); }
    ULONG GetInvokeBalanceParameter() override { NotInTheTest("balance"); }
    ULONG GetCollectBalanceParameter() override { NotInTheTest("balance"); }
    ULONG GetZemPoliciesUpdateBalanceParameter() override { NotInTheTest("balance"); }
    // A single atomic flag that depends on no other field, so it does without the lock.
    void SetReloadRequired(bool required) override { m_reload.store(required); }
    bool IsReloadRequired() override { return m_reload.load(); }
    void SetHealthProblem(int, bool) override { NotInTheTest("health"); }
    bool IsHealthy() override { NotInTheTest("health"); }
    std::wstring GetHealthReason() override { NotInTheTest("health"); }
    void SetCorruptJournalPending(bool) override { NotInTheTest("journal flag"); }
    bool IsCorruptJournalPending() override { NotInTheTest("journal flag"); }
    void SignalSelfServerMoved() override { NotInTheTest("SignalSelfServerMoved"); }

private:
    // Guards m_off, m_selfSession and m_requests. It is private, so a derived fake with state of
    // its own needs its own mutex.
    std::mutex m_lock;
    std::set<std::uint32_t> m_off;
    std::wstring m_selfSession;
    Halcyra::setting::CSystemSetting m_system;
    Halcyra::ConfigurationRequests m_requests;
    std::atomic<bool> m_reload{false};
};

// A server whose session with its parent server can be set.
class CParentServerInfo : public CServerInfoFake {
public:
    // An empty pointer takes the parent away again, which is also the state before the first call.
    void SetParentSession(SmartPtr<velix::network::ISession> session)
    {
        std::lock_guard lock(m_lock);
        m_parent = std::move(session);
    }
    SmartPtr<velix::network::ISession> GetParentSession() override
    {
        std::lock_guard lock(m_lock);
        return m_parent;
    }

private:
    // Separate from the base class's mutex of the same name, which is not reachable here; it
    // guards m_parent alone.
    std::mutex m_lock;
    SmartPtr<velix::network::ISession> m_parent;
};

// The client registry's last-activity writes, kept as lines.
class CClientInfoRecorder : public VelixServer::IClientInfoService {
public:
    void SetLastActivity(CClientId const& client, _time_t lastActivity) override
    {
        std::lock_guard lock(m_lock);
        // Records whether the time was valid, not the time itself, so expected lines do not depend
        // on the clock. Class A, type B and id 7 with a valid time give "last A|B|7 now".
        m_calls.push_back(L"last " + client.clientClass + L"|" + client.clientType + L"|" + client.id +
                          (lastActivity.valid() ? L" now" : L" invalid"));
    }
    // Returns a copy, so a test can go through the lines while other threads still add to them.
    std::vector<std::wstring> Calls()
    {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

    // Raises here because the recorder keeps no clients; a fixture whose code lists them overrides
    // it, as CFreshRegistry in seeded_model.cpp does.
    TClients GetClients(std::wstring const&, std::wstring const&) override { NotInTheTest("GetClients"); }
    void RemoveClient(CClientId const&) override { NotInTheTest("RemoveClient"); }
    void RemoveClients(std::vector<CClientId> const&) override { NotInTheTest("RemoveClients"); }
    void SetProductInfo(CClientId const&, CProductInfo const&) override { NotInTheTest("SetProductInfo"); }
    void SetPatches(CClientId const&, std::wstring const&) override { NotInTheTest("SetPatches"); }
    SmartPtr<VelixServer::IClientSecurityWriter> GetSecurityWriter(CClientId const&) override
    {
        NotInTheTest("GetSecurityWriter");
    }
    SmartPtr<VelixServer::IClientPolicyManager> GetPolicyManager(CClientId const&) override
    {
        NotInTheTest("GetPolicyManager");
    }

private:
    std::mutex m_lock;
    std::vector<std::wstring> m_calls;
};

} // namespace meridot_test
