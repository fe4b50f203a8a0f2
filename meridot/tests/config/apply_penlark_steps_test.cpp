// The firewall product's configuration steps that the configuration change
// also calls, against the real product service, read back through its state
// file and call journal.

#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/config/apply_penlark_activity.h"
#include "meridot_test_support.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "tiberan/penlark_service.h"

namespace {

using namespace meridot_test;
using VelixServer::CApplyPenlarkActivity;

// Fixture in which the steps find the product through m_provider, and the tests read the outcome
// straight from m_penlark. Both paths have to lead to the same service object, so the service, the
// locator and the provider are replaced together or not at all.
class PenlarkSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        RegisterXmlFactories();
        m_locator->Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
    }

    // A product of its own folder, which knows nothing yet.
    void UseFolder(std::wstring const& folder)
    {
        // The provider wraps the locator and the locator holds the service, so they are rebuilt in
        // that order. A new m_penlark alone would leave the steps calling the former product while
        // the test reads the new one.
        m_penlark = SmartPtr<Tiberan::CPenlarkService>(
            new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\Penlark\\" + folder));
        m_locator = SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator());
        m_locator->Add(typeid(Tiberan::IPenlarkService), SmartPtr<qe::IService>(m_penlark));
        m_provider = SmartPtr<qe::IServiceProvider>(new CLocatorProvider(m_locator));
    }

    // The argument is joined with a space only when there is one, so the list reads
    // "UpdateConfiguration" but "RemoveItem {b}".
    std::vector<std::wstring> Calls()
    {
        std::vector<std::wstring> calls;
        for (auto const& call : m_penlark->ReadJournal())
            calls.push_back(call.m_operation + (call.m_argument.empty() ? L"" : L" " + call.m_argument));
        return calls;
    }

    // Declared first, so it is constructed before the service below and destroyed after it.
    // Likewise m_locator has to stand before m_provider, whose initializer uses it.
    platform::ScopedMachineRoot m_root;
    SmartPtr<Tiberan::CPenlarkService> m_penlark{
        new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{}, L"C:\\Penlark\\API")};
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> m_provider{new CLocatorProvider(m_locator)};
};

TEST_F(PenlarkSteps, ConfigurationAndRemovedItems)
{
    struct Case {
        char const* what;
        std::wstring body;
        std::vector<std::wstring> calls;
        std::wstring configuration;
        std::vector<std::wstring> removed;
    } const cases[] = {
        {"no firewall part", L"<ZemConfiguration/>", {}, L"", {}},
        {"a configuration", L"<ZemConfiguration><Penlark><Configuration><Nodes>&lt;Rules&gt;&lt;Rule id=\"1\"/&gt;"
                            L"&lt;/Rules&gt;</Nodes></Configuration></Penlark></ZemConfiguration>",
         {L"UpdateConfiguration"}, L"<Rules><Rule id=\"1\"/></Rules>", {}},
        {"a Remove without items", L"<ZemConfiguration><Penlark><Remove/></Penlark></ZemConfiguration>", {}, L"", {}},
        {"items in document order",
         L"<ZemConfiguration><Penlark><Remove><Items><Item>{b}</Item><Item>{a}</Item></Items></Remove></Penlark>"
         L"</ZemConfiguration>",
         {L"RemoveItem {b}", L"RemoveItem {a}"}, L"", {L"{b}", L"{a}"}},
        {"both", L"<ZemConfiguration><Penlark><Configuration><Nodes>cfg</Nodes></Configuration><Remove><Items>"
                 L"<Item>x</Item></Items></Remove></Penlark></ZemConfiguration>",
         {L"UpdateConfiguration", L"RemoveItem x"}, L"cfg", {L"x"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder named after the case, such as C:\Penlark\both, keeps the calls and items of one
        // case out of the next.
        UseFolder(as_wstring(c.what));
        xml::pdocument document(c.body.c_str());
        // Both steps run for every case, also when the path finds no node; the first case expects
        // no product call then. Update before Remove gives the order that the case "both" expects.
        CApplyPenlarkActivity::UpdatePenlark(m_provider, document >> xml::node(L"//Penlark/Configuration/Nodes"));
        CApplyPenlarkActivity::RemovePenlark(m_provider, document >> xml::node(L"//Penlark/Remove"));
        EXPECT_EQ(c.calls, Calls());
        EXPECT_EQ(c.configuration, m_penlark->ReadConfiguration());
        EXPECT_EQ(c.removed, m_penlark->ReadRemovedItems());
    }
}

TEST_F(PenlarkSteps, AnItemWithoutIdentifierStopsTheRemoval)
{
    // The empty item stands in the middle to show both sides of the failure: "a" is already
    // removed and stays so, "c" is not reached.
    xml::pdocument document(L"<Penlark><Remove><Items><Item>a</Item><Item/><Item>c</Item></Items></Remove></Penlark>");
    EXPECT_THROW(CApplyPenlarkActivity::RemovePenlark(m_provider, document >> xml::node(L"//Penlark/Remove")),
                 qe::Guard::CArgumentException);
    EXPECT_EQ((std::vector<std::wstring>{L"a"}), m_penlark->ReadRemovedItems());
}

TEST_F(PenlarkSteps, WithoutTheServiceAPresentPartFails)
{
    // With an empty locator, the missing service matters only once there is work for it: the
    // absent Remove part passes, the present Nodes part throws.
    SmartPtr<qe::IServiceLocator> const empty(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const none(new CLocatorProvider(empty));
    xml::pdocument document(L"<Penlark><Configuration><Nodes>x</Nodes></Configuration></Penlark>");
    EXPECT_NO_THROW(CApplyPenlarkActivity::RemovePenlark(none, document >> xml::node(L"//Penlark/Remove")));
    EXPECT_THROW(CApplyPenlarkActivity::UpdatePenlark(none, document >> xml::node(L"//Penlark/Configuration/Nodes")),
                 EGeneric);
}

} // namespace
