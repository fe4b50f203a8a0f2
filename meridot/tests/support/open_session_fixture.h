#pragma once
// What the tests of the console and server openers share: a real object
// model holding this server with a console security descriptor, real tokens
// of the joined domain, a journal that keeps its calls, the real network
// session-information service with a listener, and the communication
// manager's messaging factories.

#include <mutex>
#include <string>
#include <vector>

#include "halcyra/velix_session_info_service.h"
#include "ko/exceptions.h"
#include "ko/value.h"
#include "meridot_test_support.h"
#include "platform/access_token.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "platform/security_descriptor.h"
#include "platform/sid_string.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/server/handle_smart_ptr.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "server_info_fake.h"
#include "tracking_recorder.h"

namespace meridot_test {

// A journal whose next open, or next entry, raises the lost-database-connection error.
class CLosingJournal : public CTrackingRecorder {
public:
    void LoseNextOpen()
    {
        std::lock_guard lock(m_mutex);
        m_lose = true;
    }
    void LoseNextEntry()
    {
        std::lock_guard lock(m_mutex);
        m_loseEntry = true;
    }
    void WriteSessionAction(CSessionInfo const& session, CSessionActionInfo const& action) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_loseEntry) {
                m_loseEntry = false;
                throw qe::Guard::CDBConnectionLostException();
            }
        }
        CTrackingRecorder::WriteSessionAction(session, action);
    }
    void OpenSession(CSessionInfo const& session, CClientInfo const& client, COpeningSessionInfo const& opening,
                     bool updateName) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_lose) {
                m_lose = false;
                throw qe::Guard::CDBConnectionLostException();
            }
        }
        CTrackingRecorder::OpenSession(session, client, opening, updateName);
    }

private:
    std::mutex m_mutex;
    bool m_lose = false;
    bool m_loseEntry = false;
};

// Announced sessions as "class|type|id|session guid @ class|type|name|id".
struct COpenedSessions {
    std::mutex lock;
    std::vector<std::wstring> heard;
    void OnOpened(velix::networkwraper::IVelixSessionInfoService::CSessionInfo const& info,
                  velix::network::CEndpointComponent const& endpoint)
    {
        std::lock_guard guard(lock);
        heard.push_back(info.clientClass + L"|" + info.clientType + L"|" + info.clientId + L"|" +
                        info.session.toString() + L" @ " + endpoint.GetClass() + L"|" + endpoint.GetType() + L"|" +
                        endpoint.GetName() + L"|" + endpoint.GetID());
    }
    std::vector<std::wstring> Heard()
    {
        std::lock_guard guard(lock);
        return heard;
    }
};

class OpenSessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_domain = platform::SidToString(platform::CurrentDomain()->sid.data());
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(
                           new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(m_model));
        m_locator->Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(m_journal));
        m_locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        m_locator->Add(typeid(velix::networkwraper::IVelixSessionTrackingService),
                       SmartPtr<qe::IService>(m_sessions));
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
        m_locator->Add(typeid(velix::network::ICommunicationManagerService),
                       SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));
        m_sessions->GetSessionOpenedEvent().Add(std::make_pair(&m_opened, &COpenedSessions::OnOpened));
        m_server->SetSelfSessionId(kSelfSession);

        m_own = Insert(new VelixServer::CHalcyra(Rix::g_NullKey,
                                                 VelixServer::CActivityHelper::GetSelfServerKey(m_provider)));
        m_own->SetHostName(L"srv1.alpha.test");
        // Console rights 0x25 for the domain's administrator, none for anyone else.
        std::vector<BYTE> const descriptor =
            platform::SecurityDescriptorFromSddl(L"D:(A;;0x25;;;" + m_domain + L"-500)");
        ASSERT_FALSE(descriptor.empty());
        m_own->SetSecurityDescriptor(SmartPtr<VelixServer::CHalcyra::ByteBox>(
            new VelixServer::CHalcyra::ByteBox(Yarrick2::ByteVector(descriptor.begin(), descriptor.end()))));
    }

    // The manager and the session service hold the locator that holds them.
    void TearDown() override { m_locator->RemoveAll(); }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    void DebugMode(bool on)
    {
        xml::pdocument document;
        document.put_xml_text(std::wstring(L"<ServerConfiguration><Properties><System><DebugMode>") +
                              (on ? L"true" : L"false") + L"</DebugMode></System></Properties></ServerConfiguration>");
        m_server->GetSystemSetting().ReadSetting(document);
    }

    // An impersonation token holder for the user (a relative id of the domain, or a whole
    // SID) with the groups (relative ids of the domain); "-" gives no holder.
    _value_t Token(std::wstring const& user, std::vector<std::wstring> const& groups = {}) const
    {
        if (user == L"-")
            return _value_t(SmartPtr<qe::CHandleSmartPtr const>());
        auto const sidOf = [&](std::wstring const& rid) {
            return platform::SidFromString(rid.rfind(L"S-", 0) == 0 ? rid : m_domain + L"-" + rid);
        };
        std::vector<BYTE> userSid = sidOf(user);
        std::vector<std::vector<BYTE>> groupSids;
        std::vector<PSID> pointers;
        for (auto const& group : groups)
            groupSids.push_back(sidOf(group));
        for (auto& sid : groupSids)
            pointers.push_back(sid.data());
        HANDLE const primary =
            platform::CreateAccountToken(userSid.data(), pointers.data(), static_cast<DWORD>(pointers.size()));
        // The front end hands the caller's token over as an impersonation token.
        HANDLE handle = nullptr;
        EXPECT_TRUE(DuplicateTokenEx(primary, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                     &handle));
        CloseHandle(primary);
        return _value_t(SmartPtr<qe::CHandleSmartPtr const>(new qe::CHandleSmartPtr(handle)));
    }

    // "ok" or the held exception: its type name and the named value that
    // says which (operation, argument or code).
    static std::wstring Outcome(Velix::CDependencyObject& activity, SmartPtr<Velix::CDependencyProperty> const& held)
    {
        _value_t const value = activity.GetValue(held);
        if (!value.has_value())
            return L"ok";
        EGeneric const& e = value_cast<SmartPtr<qe::CExceptionHolder>>(value)->GetException();
        _value_t const type = e.get_value("TypeName");
        std::wstring text = type.has_value() ? type.as_wstring() : std::wstring(L"EGeneric");
        for (char const* name : {"InvalidOperationName", "ArgumentName"}) {
            _value_t const detail = e.get_value(name);
            if (detail.has_value())
                return text + L" " + detail.as_wstring();
        }
        _value_t const code = e.get_value("Code");
        if (code.has_value())
            text += L" " + std::to_wstring(code.as_int());
        return text;
    }

    // The journal's calls with the opening times left out.
    std::vector<std::wstring> Journal() const
    {
        std::vector<std::wstring> calls = m_journal->Calls();
        for (auto& call : calls)
            if (call.rfind(L"open ", 0) == 0) {
                auto const end = call.size() - 7; // " update"
                call = call.substr(0, call.rfind(L' ', end - 1)) + L" update";
            }
        return calls;
    }

    static inline std::wstring const kSelfSession = L"5e1f0000-0000-4000-8000-000000000001";

    platform::ScopedMachineRoot m_root;
    std::wstring m_domain;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<VelixServer::IRixService> m_model{new VelixServer::CRixService(m_rix)};
    SmartPtr<CLosingJournal> m_journal{new CLosingJournal};
    SmartPtr<CServerInfoFake> m_server{new CServerInfoFake};
    SmartPtr<Halcyra::CVelixSessionInfoService> m_sessions{new Halcyra::CVelixSessionInfoService(m_locator)};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    COpenedSessions m_opened;
    SmartPtr<VelixServer::CHalcyra> m_own;
};

} // namespace meridot_test
