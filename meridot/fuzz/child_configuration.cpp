// Arbitrary bytes as a child server's change announcement (the body) and as
// the configuration document its "GetZemConfiguration" reply attaches,
// applied to a small model. Only the EGeneric family is caught inside the
// activities; whatever the bytes, no agent changes its parent, and this
// server, its parent and its other child keep their state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../tests/support/server_info_fake.h"
#include "fuzz_services.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/config/configuration_activities.h"
#include "platform/account_store.h"
#include "platform/codepage.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace {

// Runs one input through two activities against a small server tree and then compares the tree
// with what was placed in it. The machine root, the registered XML factories, the joined domain
// and the communication manager are set up once and shared by all runs, while the locator, the
// model and its objects are built anew for each input. The bytes go first as the text of an
// announcement and then, through a file under the machine root, as a reply's attachment. Both
// messages name child 11 as their sender, and the checks follow after both, so an abort there does
// not tell which of the two caused it.
std::wstring const kChildConfigurationDomain = L"S-1-5-21-77-88-99-";

// Presents the locator as the provider the activities expect. Both Get overloads ask IsContains
// first, so a service that was not added comes back as an empty pointer, whatever the locator's
// own Get would do with an unknown type.
class ChildConfigurationProvider : public qe::IServiceProvider {
public:
    explicit ChildConfigurationProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

// Takes over a freshly allocated object. The typed pointer holds it before anything else happens,
// a second pointer to the base type goes to the model, and the typed one is returned so that the
// caller can set the state and read it again after the activities.
template <class T>
SmartPtr<T> ChildConfigurationInsert(SmartPtr<Rix::IRix> const& rix, T* object)
{
    SmartPtr<T> const held(object);
    SmartPtr<Rix::CRixObject> node(held);
    rix->Insert(node);
    return held;
}

// The rid is appended to the domain prefix, so L"11" gives S-1-5-21-77-88-99-11. Servers and
// agents differ in the first part of the key as well, so equal rids would still make different
// keys.
Rix::CObjectKey ChildConfigurationServer(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", kChildConfigurationDomain + rid);
}
Rix::CObjectKey ChildConfigurationAgent(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", kChildConfigurationDomain + rid);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Static locals are initialised in order on the first call and destroyed in reverse, so the
    // root exists before the domain is joined below and outlives the manager.
    static platform::ScopedMachineRoot const root;
    static SmartPtr<velix::network::ICommunicationManager> const manager = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        // A failed join stops the process at once, since each later input would run on a machine
        // that was only half set up.
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            std::abort();
        return velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), L"",
                                                          velix::network::CCommunicationTimeout());
    }();
    // Built with an explicit length, so zero bytes inside the input are kept and do not cut it
    // short.
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the reply opens it as C:\configuration.xml. Opening it truncates, so a shorter input
    // keeps no tail of a longer one before it.
    std::ofstream(root.Path() + "/c/configuration.xml", std::ios::binary) << bytes;

    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new ChildConfigurationProvider(locator));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    // The system service gets an empty locator of its own and not the one it is added to, so the
    // two do not hold references to each other.
    locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                   SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
    locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
    locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new meridot_test::CServerInfoFake));
    locator->Add(typeid(velix::network::ICommunicationManagerService),
                 SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));

    // This server below its parent, with two children; the first answers,
    // with a grandchild and agents below it. The ids match the seeds.
    Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(provider);
    // The tree is 1 above this server, this server above 11 and 12, and 21 below 11. Server 1 has
    // the null key as parent and is the top.
    auto const parent = ChildConfigurationInsert(rix, new VelixServer::CHalcyra(Rix::g_NullKey, ChildConfigurationServer(L"1")));
    parent->SetState(VelixServer::CHalcyra::On);
    auto const own = ChildConfigurationInsert(rix, new VelixServer::CHalcyra(ChildConfigurationServer(L"1"), self));
    own->SetState(VelixServer::CHalcyra::On);
    // The pointer to child 11 is not kept: both messages come from that child, so its state may
    // change and is not checked at the end.
    ChildConfigurationInsert(rix, new VelixServer::CHalcyra(self, ChildConfigurationServer(L"11")))
        ->SetState(VelixServer::CHalcyra::On);
    auto const sibling = ChildConfigurationInsert(rix, new VelixServer::CHalcyra(self, ChildConfigurationServer(L"12")));
    sibling->SetState(VelixServer::CHalcyra::On);
    ChildConfigurationInsert(rix, new VelixServer::CHalcyra(ChildConfigurationServer(L"11"), ChildConfigurationServer(L"21")));
    // Keeps beside each agent the parent key it was inserted under, so that the final comparison
    // does not depend on the model. The order matters: entries 0 and 1 lie in the branch of child
    // 11, entries 2 and 3 outside it, and the code below uses these indexes.
    struct Placed {
        SmartPtr<VelixServer::CZemService> agent;
        Rix::CObjectKey parent;
    } const agents[] = {
        {ChildConfigurationInsert(rix, new VelixServer::CZemService(ChildConfigurationServer(L"11"),
                                                                    ChildConfigurationAgent(L"1001"), false)),
         ChildConfigurationServer(L"11")},
        {ChildConfigurationInsert(rix, new VelixServer::CZemService(ChildConfigurationServer(L"21"),
                                                                    ChildConfigurationAgent(L"2001"), false)),
         ChildConfigurationServer(L"21")},
        {ChildConfigurationInsert(rix, new VelixServer::CZemService(self, ChildConfigurationAgent(L"501"), false)), self},
        {ChildConfigurationInsert(rix, new VelixServer::CZemService(ChildConfigurationServer(L"12"),
                                                                    ChildConfigurationAgent(L"1201"), false)),
         ChildConfigurationServer(L"12")},
    };
    // Covers entries 2 and 3, agents 501 and 1201, which are the two whose marker is read at the
    // end; 1001 and 2001 get no state here.
    for (std::size_t i = 2; i < std::size(agents); ++i)
        agents[i].agent->SetState({}, 0, VelixServer::CZemService::KeepMarker);
    velix::network::CEndpointAddress const from(velix::network::CEndpointComponent(
        L"Server", L"Vantorel", L"child", kChildConfigurationDomain + L"11"));

    // The bytes as an announcement's body.
    SmartPtr<velix::messaging::IMessage> const announcement =
        velix::messaging::CreateMessage(0, L"ZemConfigurationChanged", as_wstring(bytes, static_cast<int>(CP_UTF8)));
    // The sender is child 11, which the model holds as a direct child of this server, so the
    // announcement comes from a server the model knows.
    announcement->GetHeaders()->GetWellKnownHeaders().SetFrom(from);
    VelixServer::CZemConfigurationChangedActivity changed;
    // The activity takes its message through this property, so it has to be set before Run.
    changed.SetValue(VelixServer::CZemConfigurationChangedActivity::m_dpMessage, _value_t(announcement));
    // No try surrounds this call or the second Run, so an exception that gets out of an activity
    // ends the process and is reported.
    changed.Run(provider);

    // The bytes as the attached configuration document.
    SmartPtr<velix::messaging::IMessage> const reply = velix::messaging::CreateMessage(
        0, L"GetZemConfiguration.Response", std::wstring(L"<R><Reference>c</Reference></R>"));
    reply->GetHeaders()->GetWellKnownHeaders().SetFrom(from);
    // The attachment's name is the one the Reference element in the body gives; the two have to
    // stay equal for the body to point at this document.
    reply->GetAttachments().Add(
        L"c", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\configuration.xml")));
    VelixServer::CZemConfigurationParseActivity parse;
    parse.SetValue(VelixServer::CZemConfigurationParseActivity::m_dpMessage, _value_t(reply));
    // Names the same server as the sender, child 11, so the reply and the key agree on whose
    // configuration this is.
    parse.SetValue(VelixServer::CZemConfigurationParseActivity::m_dpServerKey,
                   _value_t(SmartPtr<Rix::CObjectKey>(new Rix::CObjectKey(ChildConfigurationServer(L"11")))));
    parse.Run(provider);

    // What the reply may not reach.
    for (Placed const& placed : agents)
        if (placed.agent->GetParentKey() != placed.parent)
            std::abort();
    // Entries 2 and 3 are the agent of this server and the agent of child 12. A marker other than
    // 0 on either means that data about child 11 reached an agent outside its branch.
    if (own->GetState() != VelixServer::CHalcyra::On || parent->GetState() != VelixServer::CHalcyra::On ||
        sibling->GetState() != VelixServer::CHalcyra::On || agents[2].agent->GetState()->m_marker != 0 ||
        agents[3].agent->GetState()->m_marker != 0)
        std::abort();
    return 0;
}
