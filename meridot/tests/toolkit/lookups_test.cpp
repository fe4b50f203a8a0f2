// The toolkit's lookups in a real object model: the owner of a session, the
// sender of a received envelope, direct subordinates, servers by id, and the
// checked casts of each; this server's patches from values written into the
// registry stand-in.

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/nt_system_service.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "yarrick/types.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CSession;
using VelixServer::CZemObject;
using VelixServer::CZemService;

std::wstring const kDomainSids = L"S-1-5-21-41-42-43-";

Rix::CObjectKey LookupServerKey(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", kDomainSids + rid);
}
Rix::CObjectKey LookupAgentKey(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", kDomainSids + rid);
}

// The model's refusal of an absent key.
void ExpectNoObject(std::function<void()> const& lookup, char const* what)
{
    try {
        lookup();
        ADD_FAILURE() << what << ": an absent key was found";
    } catch (qe::Guard::CInvalidOperationException const& e) {
        EXPECT_EQ(L"No Object found", e.get_value("InvalidOperationName").as_wstring()) << what;
    }
}

class Lookups : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        std::filesystem::create_directories(m_root.Path() + "/c/received");
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        m_own = Insert(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
        m_own->SetSecurityDomainId(L"0d0d0d0d-4444-4444-8444-dddddddddddd");
        m_child = Insert(new CHalcyra(m_own->GetKey(), LookupServerKey(L"2000")));
        m_near = Insert(new CZemService(m_own->GetKey(), LookupAgentKey(L"1001"), false));
        m_near->SetHostName(L"pc1.alpha.test");
        m_far = Insert(new CZemService(m_child->GetKey(), LookupAgentKey(L"1002"), false));
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        m_rix->Insert(node);
        return held;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CHalcyra> m_own, m_child;
    SmartPtr<CZemService> m_near, m_far;
};

TEST_F(Lookups, TheOwnerOfASessionNeverTheSession)
{
    SmartPtr<Rix::CRixObject> const console = Insert(new VelixServer::CTamsel(
        Rix::g_NullKey, Rix::MakeObjectKey(L"Console", L"TamselMonitoring", L"c1")));
    struct Case {
        std::wstring session;
        SmartPtr<Rix::CRixObject> owner;
    } const cases[] = {
        {L"a-1", SmartPtr<Rix::CRixObject>(m_near)},
        {L"s-1", SmartPtr<Rix::CRixObject>(m_child)},
        {L"c-1", console},
    };
    for (Case const& c : cases)
        Insert(new CSession(c.owner->GetKey(), SessionKey(c.session)));
    for (Case const& c : cases) {
        SmartPtr<Rix::CRixObject> const found = CActivityHelper::GetObjectBySessionId(m_provider, c.session);
        EXPECT_EQ(c.owner.get(), found.get()) << c.session;
    }
    ExpectNoObject([&] { CActivityHelper::GetObjectBySessionId(m_provider, L"none"); }, "session");

    // A session whose owner left the model: the owner's key is not there.
    SmartPtr<CZemService> const gone = Insert(new CZemService(m_own->GetKey(), LookupAgentKey(L"1009"), false));
    Insert(new CSession(gone->GetKey(), SessionKey(L"g-1")));
    m_rix->Delete(gone->GetKey(), nullptr);
    ExpectNoObject([&] { CActivityHelper::GetObjectBySessionId(m_provider, L"g-1"); }, "owner");
}

TEST_F(Lookups, DirectSubordinatesAreThoseWhoseParentIsThisServer)
{
    struct Case {
        SmartPtr<CZemObject> object;
        bool direct;
        char const* what;
    } const cases[] = {
        {SmartPtr<CZemObject>(m_near), true, "agent of this server"},
        {SmartPtr<CZemObject>(m_child), true, "child server"},
        {SmartPtr<CZemObject>(m_far), false, "agent of the child server"},
        {SmartPtr<CZemObject>(m_own), false, "this server itself"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(c.direct, CActivityHelper::IsDirectSubordinateObject(m_provider, c.object)) << c.what;
        EXPECT_EQ(c.direct, CActivityHelper::IsDirectSubordinateObject(m_provider, c.object->GetKey())) << c.what;
    }
    // The current parent counts: an agent moved away is no longer direct.
    m_near->SetParentKey(m_child->GetKey());
    EXPECT_FALSE(CActivityHelper::IsDirectSubordinateObject(m_provider, SmartPtr<CZemObject>(m_near)));
    ExpectNoObject([&] { CActivityHelper::IsDirectSubordinateObject(m_provider, LookupAgentKey(L"4242")); }, "agent");
}

TEST_F(Lookups, ServersByIdAndTheOwnDomainId)
{
    EXPECT_EQ(m_child.get(), CActivityHelper::FindServer(m_provider, Yarrick2::CServerId(kDomainSids + L"2000")).get());
    EXPECT_EQ(m_own.get(),
              CActivityHelper::FindServer(m_provider, Yarrick2::CServerId(m_own->GetKey().GetInstanceID())).get());
    ExpectNoObject([&] { CActivityHelper::FindServer(m_provider, Yarrick2::CServerId(kDomainSids + L"1001")); },
                   "an agent's id");
    EXPECT_EQ(L"0d0d0d0d-4444-4444-8444-dddddddddddd", CActivityHelper::GetSelfDomainId(m_provider));

    m_rix->Delete(m_own->GetKey(), nullptr);
    ExpectNoObject([&] { CActivityHelper::GetSelfDomainId(m_provider); }, "own server");
}

TEST_F(Lookups, TheSenderOfAReceivedEnvelope)
{
    Request request;
    request.sourceClass = L"Service";
    request.sourceType = L"Vantorel";
    request.sourceId = kDomainSids + L"1002";
    // The "From" address names another machine: only "Source" counts.
    request.fromId = kDomainSids + L"1001";
    SmartPtr<messaging::IMessage> const received = Receive(Compose(request), L"C:\\received\\");
    EXPECT_EQ(m_far.get(), CActivityHelper::GetObjectFromMessage(m_provider, received).get());

    request.sourceClass = L"Server";
    request.sourceId = kDomainSids + L"2000";
    EXPECT_EQ(m_child.get(),
              CActivityHelper::GetObjectFromMessage(m_provider, Receive(Compose(request), L"C:\\received\\")).get());

    request.sourceId = kDomainSids + L"4242";
    ExpectNoObject([&] { CActivityHelper::GetObjectFromMessage(m_provider, Receive(Compose(request), L"C:\\received\\")); },
                   "an unknown sender");

    // Without a "Source" header the messaging library refuses.
    request.sourceClass.clear();
    SmartPtr<messaging::IMessage> const bare = Receive(Compose(request), L"C:\\received\\");
    EXPECT_THROW(CActivityHelper::GetObjectFromMessage(m_provider, bare), EGeneric);

    // A "Source" in another namespace is not the envelope's.
    SmartPtr<messaging::IMessage> const foreign = Compose(request);
    foreign->GetHeaders()->Add(messaging::HeaderKey{L"Source", L"urn:other"},
                               _value_t(SmartPtr<network::CEndpointAddress>(new network::CEndpointAddress(
                                   network::CEndpointComponent(L"Service", L"Vantorel", L"x", kDomainSids + L"1001")))));
    EXPECT_THROW(CActivityHelper::GetObjectFromMessage(m_provider, Receive(foreign, L"C:\\received\\")), EGeneric);
}

TEST_F(Lookups, EveryModelCastIsChecked)
{
    // Objects of the wrong class under the keys the lookups build.
    Insert(new CZemService(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", kDomainSids + L"3000"), false));
    Insert(new CHalcyra(m_own->GetKey(), SessionKey(L"wrong")));
    Insert(new CSession(m_own->GetKey(), LookupAgentKey(L"3001")));
    Insert(new CSession(m_near->GetKey(), SessionKey(L"sess")));

    EXPECT_THROW(CActivityHelper::FindServer(m_provider, Yarrick2::CServerId(kDomainSids + L"3000")), EBadCastException);
    EXPECT_THROW(CActivityHelper::GetObjectBySessionId(m_provider, L"wrong"), EBadCastException);
    EXPECT_THROW(CActivityHelper::IsDirectSubordinateObject(m_provider, LookupAgentKey(L"3001")), EBadCastException);
    Request request;
    request.sourceClass = L"Session";
    request.sourceType = L"Logic";
    request.sourceId = L"sess";
    EXPECT_THROW(CActivityHelper::GetObjectFromMessage(m_provider, Receive(Compose(request), L"C:\\received\\")),
                 EBadCastException);
    // The own server's key holding an agent.
    m_rix->Delete(m_own->GetKey(), nullptr);
    Insert(new CZemService(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider), false));
    EXPECT_THROW(CActivityHelper::IsDirectSubordinateObject(m_provider, SmartPtr<CZemObject>(m_near)), EBadCastException);
    EXPECT_THROW(CActivityHelper::GetSelfDomainId(m_provider), EBadCastException);
}

TEST_F(Lookups, WithoutTheModelServiceEveryLookupRaises)
{
    m_locator->Remove(typeid(VelixServer::IRixService));
    std::vector<std::function<void()>> const lookups = {
        [&] { CActivityHelper::FindServer(m_provider, Yarrick2::CServerId(kDomainSids + L"2000")); },
        [&] { CActivityHelper::GetObjectBySessionId(m_provider, L"a-1"); },
        [&] { CActivityHelper::IsDirectSubordinateObject(m_provider, LookupAgentKey(L"1001")); },
        [&] { CActivityHelper::GetSelfDomainId(m_provider); },
    };
    for (auto const& lookup : lookups) {
        try {
            lookup();
            ADD_FAILURE() << "a lookup ran without the model";
        } catch (EGeneric const& e) {
            EXPECT_EQ(L"ServiceNotFoundException", e.get_value("TypeName").as_wstring());
        }
    }
}

// The patches of this server, from values another writer put into the
// registry stand-in.
class SelfServerPatches : public ::testing::Test {
protected:
    static constexpr wchar_t kUpdates[] = L"SOFTWARE\\Brelmont\\Vantorel\\Server\\Security Server\\Updates";

    struct Update {
        std::wstring name, description, version;
        // Absent when negative.
        long long severity = 0;
    };

    static void Write(std::vector<Update> const& updates)
    {
        LSTATUS const cleared = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUpdates);
        ASSERT_TRUE(cleared == ERROR_SUCCESS || cleared == ERROR_FILE_NOT_FOUND) << cleared;
        for (Update const& u : updates) {
            HKEY key = nullptr;
            std::wstring const path = std::wstring(kUpdates) + L"\\" + u.name;
            ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                     nullptr, &key, nullptr));
            SetText(key, L"Description", u.description);
            SetText(key, L"Version", u.version);
            if (u.severity >= 0) {
                DWORD const severity = static_cast<DWORD>(u.severity);
                ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Severity", 0, REG_DWORD,
                                                        reinterpret_cast<BYTE const*>(&severity), sizeof severity));
            }
            RegCloseKey(key);
        }
    }

    // As the installer writes them: UTF-16 with the terminator.
    static void SetText(HKEY key, wchar_t const* name, std::wstring const& text)
    {
        std::vector<char16_t> units(text.begin(), text.end());
        units.push_back(0);
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<BYTE const*>(units.data()),
                                                static_cast<DWORD>(units.size() * 2)));
    }

    static std::vector<CZemObject::CPatchesInfo::CPatch> Read()
    {
        SmartPtr<CZemObject::CPatchesInfo> const info = CActivityHelper::GetSelfServerPatches();
        return {info->m_patches.begin(), info->m_patches.end()};
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(SelfServerPatches, AMissingKeyIsMadeAndGivesNoPatches)
{
    HKEY key = nullptr;
    ASSERT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdates, 0, KEY_READ, &key));
    EXPECT_TRUE(Read().empty());
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdates, 0, KEY_READ, &key));
    RegCloseKey(key);
    EXPECT_TRUE(Read().empty());
}

TEST_F(SelfServerPatches, VersionsPackedOrderedAndDuplicatesDropped)
{
    Write({
        {L"KB3", L"Third", L"8.8.15891.0", 0},
        {L"KB1", L"Second", L"8.8.15891.0", 1},
        {L"KB2", L"Third", L"8.8.15891.0", 0}, // the same as KB3 in every field
        {L"KB4", L"Wide", L"40000.65535.32768.1", 7},
        {L"KB5", L"First", L"1.2.3.4", 0},
        {L"KB6", L"Second", L"7.9.15891.0", 0},
        {L"KB7", L"Carry", L"32767.65536.0.0", 0},
    });
    using CPatch = CZemObject::CPatchesInfo::CPatch;
    std::vector<CPatch> const expected = {
        // A second part past 16 bits carries into the first part's bits.
        {0u, 0x80000000u, L"Carry", L"Normal"},
        {(3u << 16) + 4u, (1u << 16) + 2u, L"First", L"Normal"},
        {15891u << 16, (7u << 16) + 9u, L"Second", L"Normal"},
        {15891u << 16, (8u << 16) + 8u, L"Second", L"Critical"},
        {15891u << 16, (8u << 16) + 8u, L"Third", L"Normal"},
        // Parts of 32768 and more keep their bits.
        {0x80000001u, 0x9C40FFFFu, L"Wide", L"Critical"},
    };
    EXPECT_EQ(expected, Read());
}

TEST_F(SelfServerPatches, UnreadableUpdatesRaise)
{
    // A Version not of four parts: the text as read is the description.
    for (std::wstring const version : {L"8.8.15891", L"8.8.15891.0.1", L"", L"8"}) {
        Write({{L"KB1", L"d", L"1.2.3.4", 0}, {L"KB2", L"d", version, 0}});
        try {
            Read();
            ADD_FAILURE() << "read " << std::string(version.begin(), version.end());
        } catch (qe::Guard::CInvalidOperationException const& e) {
            EXPECT_EQ(version, e.get_value("Description").as_wstring());
            EXPECT_EQ(391, e.get_value("SourceLine").as_int());
            EXPECT_EQ(L"VelixServer::CActivityHelper::GetSelfServerPatches",
                      e.get_value("InvalidOperationName").as_wstring());
        }
    }
    // Parts that are no numbers, or too large for one.
    for (std::wstring const version : {L"8.x.1.0", L"8..1.0", L"8.8.1."}) {
        Write({{L"KB1", L"d", version, 0}});
        EXPECT_THROW(Read(), std::invalid_argument) << std::string(version.begin(), version.end());
    }
    Write({{L"KB1", L"d", L"8.8.4294967296.0", 0}});
    EXPECT_THROW(Read(), std::out_of_range);
    // A missing value is the registry wrapper's error.
    Write({{L"KB1", L"d", L"1.2.3.4", -1}});
    EXPECT_THROW(Read(), EGeneric);
}

} // namespace
