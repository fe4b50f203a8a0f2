// The elements of corrupted objects, written for a server found in a real
// object model: shown only to a server of one of the records' domains.

#include <initializer_list>
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include "golden_files.h"
#include "ko/lock.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot_test_support.h"
#include "object_keys.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CZemObject;
using VelixServer::CZemService;

// The security domain SetUp gives the fixture's own server. A record with this domain makes the
// object visible to that server, and one with kOtherDomain does not.
std::wstring const kOwnDomain = L"0d0d0d0d-4444-4444-8444-dddddddddddd";

// SetUp builds a model that holds one server under the key GetSelfServerKey reports, so the writer
// can find it there. The agent under test stays out of the model and is handed to the writer
// directly.
class CorruptedObjectXml : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal assertion in SetUp keeps the test body from running, so a failed join shows up
        // here and not as a wrong document later.
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_locator->Add(typeid(qe::INtSystemService),
                       SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        // GetSelfServerKey works through m_provider, so the services are registered before this
        // call.
        SmartPtr<CHalcyra> const own(new CHalcyra(Rix::g_NullKey, CActivityHelper::GetSelfServerKey(m_provider)));
        own->SetSecurityDomainId(kOwnDomain);
        SmartPtr<Rix::CRixObject> node(own);
        m_rix->Insert(node);
        m_agent = SmartPtr<CZemService>(new CZemService(own->GetKey(), Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-41-42-43-1001"), false));
        m_list = m_document << xml::element(L"CorruptedZemObjects");
    }

    void SetReasons(std::initializer_list<std::pair<std::wstring const, CZemObject::CReasonCorrupt::CReason>> reasons)
    {
        // A new list replaces the old one instead of being edited in place, so a call drops the
        // earlier records.
        SmartPtr<CZemObject::CReasonCorrupt> const list(new CZemObject::CReasonCorrupt());
        list->m_reasons = reasons;
        m_agent->SetReasonCorrupt(list);
    }

    void Save() { CActivityHelper::SaveCorruptedObject(m_provider, m_list, SmartPtr<CZemObject>(m_agent)); }

    platform::ScopedMachineRoot m_root;
    // m_provider is built from m_locator, and members are initialized in the order of declaration,
    // so the locator has to stay above it.
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
    SmartPtr<Rix::IRix> m_rix = Rix::CreateRix(nullptr);
    SmartPtr<CZemService> m_agent;
    xml::pdocument m_document;
    xml::pnode m_list;
};

TEST_F(CorruptedObjectXml, EveryRecordInKeyOrderWhenOneIsOfThisDomain)
{
    m_agent->SetHostName(L"pc1.alpha.test");
    // The records are given with OU=b before OU=a, and the one of this server's domain comes
    // second, so neither the order of input nor the first record alone can produce the expected
    // file.
    SetReasons({
        {L"CN=pc1,OU=b,DC=alpha,DC=test", {kOtherDomain, {7}}},
        {L"CN=pc1,OU=a,DC=alpha,DC=test", {kOwnDomain, {2, 1}}},
    });
    Save();
    ExpectGolden(m_document, "corrupted_object.xml");
    CheckGoldenFile("corrupted_object.xml");
}

TEST_F(CorruptedObjectXml, NothingForAnotherDomainOrWithoutReasons)
{
    // The three calls write to the same m_list: first with no list set, then with an empty one,
    // then with a foreign record. The single count at the end covers them together.
    Save();
    SetReasons({});
    Save();
    SetReasons({{L"CN=pc1,DC=beta,DC=test", {kOtherDomain, {1}}}});
    Save();
    EXPECT_EQ(0, m_list.children().length());
}

TEST_F(CorruptedObjectXml, WithoutAHostNameTheSidIsTheName)
{
    SetReasons({{L"CN=pc1,DC=alpha,DC=test", {kOwnDomain, {1}}}});
    Save();
    xml::pnode const element = m_list >> xml::element(L"ZemObject");
    ASSERT_TRUE(element.valid());
    EXPECT_EQ(L"S-1-5-21-41-42-43-1001", (element >> xml::element(L"Name")).get_text().wstr());
    EXPECT_EQ(L"S-1-5-21-41-42-43-1001", (element >> xml::element(L"SID")).get_text().wstr());
}

TEST_F(CorruptedObjectXml, WithoutThisServerInTheModelTheLookupFails)
{
    m_rix = Rix::CreateRix(nullptr);
    // The service in the old locator was built on the old model, so replacing m_rix alone would
    // leave this server findable. Locator and provider are built anew around the empty model.
    m_locator = SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator());
    m_locator->Add(typeid(qe::INtSystemService),
                   SmartPtr<qe::IService>(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    m_locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
    m_provider = SmartPtr<qe::IServiceProvider>(new CLocatorProvider(m_locator));
    SetReasons({{L"CN=pc1,DC=alpha,DC=test", {kOwnDomain, {1}}}});
    EXPECT_THROW(Save(), qe::Guard::CInvalidOperationException);
}

// Writers see the records and the host name of one state while another
// thread changes both under the object's lock.
TEST_F(CorruptedObjectXml, ConcurrentWritersSeeOneState)
{
    auto const change = [&](bool second) {
        // The lock spans both setters. Without it a writer could read the new host name with the
        // old records.
        TLock const lock(*m_agent);
        m_agent->SetHostName(second ? L"h2" : L"h1");
        if (second)
            SetReasons({{L"CN=a", {kOwnDomain, {2}}}, {L"CN=b", {kOtherDomain, {1}}}});
        else
            SetReasons({{L"CN=a", {kOwnDomain, {1}}}});
    };
    // Gives the agent a complete first state before a writer can start; without reasons a writer
    // would produce no element to read.
    change(false);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop; ++i)
            change(i % 2 == 1);
    });
    std::vector<std::thread> writers;
    std::atomic<int> inconsistent{0};
    for (int t = 0; t < 6; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                // Each pass writes to its own document, so the threads share the agent and the
                // provider but no XML.
                xml::pdocument document;
                xml::pnode list = document << xml::element(L"CorruptedZemObjects");
                CActivityHelper::SaveCorruptedObject(m_provider, list, SmartPtr<CZemObject>(m_agent));
                xml::pnode const first = list >> xml::element(L"ZemObject");
                std::wstring const name = (first >> xml::element(L"Name")).get_text().wstr();
                std::wstring const item = (first >> xml::nodelist(L"Reasons/Item")).item(0).get_text().wstr();
                LONG const count = list.children().length();
                // State h1 has one record with reason 1, written as Lost; state h2 has two, the
                // first with reason 2, written as Duplicate. A mix such as h1 with two elements
                // matches neither and is counted.
                bool const one = name == L"h1" && count == 1 && item == L"Lost";
                bool const two = name == L"h2" && count == 2 && item == L"Duplicate";
                if (!one && !two)
                    ++inconsistent;
            }
        });
    for (std::thread& w : writers)
        w.join();
    // Set after the writers are joined, so the agent keeps changing for as long as they run.
    stop = true;
    changer.join();
    EXPECT_EQ(0, inconsistent.load());
}

} // namespace
