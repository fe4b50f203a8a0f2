// Arbitrary hierarchy documents, as a child server's reply attaches them,
// applied to a small model: the report may only be traced and skipped where
// it does not fit. Whatever the bytes, this server, its other child's branch
// and its own agents keep their state, and only the EGeneric family is
// caught inside the activity.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/config/zem_hierarchy_parse_activity.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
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

// Writes the input to a file, attaches that file to a hierarchy reply from child 11 and lets the
// parse activity apply it to a model built for this run. The machine root, the XML factories and
// the joined domain are set up once, on the first input, and the file is overwritten each time.
// Pointers to the objects outside the branch of child 11 are kept from the setup, and their states
// are compared after the activity has run.
std::wstring const kDomain = L"S-1-5-21-77-88-99-";

// Hands the locator's services to the activity. A type or name the locator does not contain gives
// an empty pointer, because IsContains is asked before the locator's Get.
class CProvider : public qe::IServiceProvider {
public:
    explicit CProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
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

// Owns the new object from the first line on, passes the model a pointer to its base type and
// returns the typed one. Callers that check an object later keep the result; the others drop it.
template <class T>
SmartPtr<T> Insert(SmartPtr<Rix::IRix> const& rix, T* object)
{
    SmartPtr<T> const held(object);
    SmartPtr<Rix::CRixObject> node(held);
    rix->Insert(node);
    return held;
}

// For rid L"21" the SID is S-1-5-21-77-88-99-21; the first key part separates a server from an
// agent.
Rix::CObjectKey Server(std::wstring const& rid) { return Rix::MakeObjectKey(L"Server", L"Vantorel", kDomain + rid); }
Rix::CObjectKey Agent(std::wstring const& rid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", kDomain + rid); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Comes before the setup below, which joins the domain and so needs the root in place; both
    // happen on the first call only.
    static platform::ScopedMachineRoot const root;
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        return platform::JoinDomain(L"ALPHA", L"alpha.test") == ERROR_SUCCESS;
    }();
    // The setup runs once and its result is kept, so a failed join ends the process on the first
    // input.
    if (!ready)
        std::abort();
    // Written with its length, so zero bytes reach the file too. The temporary stream closes with
    // the statement, and the previous input's content is truncated on opening, so the activity
    // reads exactly this input.
    std::ofstream(root.Path() + "/c/report.vtcfg", std::ios::binary)
        .write(reinterpret_cast<char const*>(data), static_cast<std::streamsize>(size));

    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new CProvider(locator));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    // The inner locator is a separate, empty one, which keeps the service from holding a reference
    // to the locator that holds it.
    locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                   SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));

    // This server with two children; the first reports, with a grandchild
    // and agents below it. The ids match the seed documents.
    Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(provider);
    // This server is the top of the tree here, with the null key as parent. Below it are 11 and
    // 12, and 21 is below 11.
    auto const own = Insert(rix, new VelixServer::CHalcyra(Rix::g_NullKey, self));
    own->SetState(VelixServer::CHalcyra::On);
    // The reporting child starts as On, but its pointer is dropped: the report is about its
    // branch, so its state is free to change.
    Insert(rix, new VelixServer::CHalcyra(self, Server(L"11")))->SetState(VelixServer::CHalcyra::On);
    auto const sibling = Insert(rix, new VelixServer::CHalcyra(self, Server(L"12")));
    sibling->SetState(VelixServer::CHalcyra::On);
    Insert(rix, new VelixServer::CHalcyra(Server(L"11"), Server(L"21")));
    // Agents 1001 and 2001 belong to the reporting branch and get neither a state nor a check.
    Insert(rix, new VelixServer::CZemService(Server(L"11"), Agent(L"1001"), false));
    Insert(rix, new VelixServer::CZemService(Server(L"21"), Agent(L"2001"), false));
    auto const ownAgent = Insert(rix, new VelixServer::CZemService(self, Agent(L"501"), false));
    auto const siblingAgent = Insert(rix, new VelixServer::CZemService(Server(L"12"), Agent(L"1201"), false));
    // Both agents outside the reporting branch get a state before the run, because the check after
    // it reads their marker through GetState() and expects 0.
    ownAgent->SetState({}, 0, VelixServer::CZemService::KeepMarker);
    siblingAgent->SetState({}, 0, VelixServer::CZemService::KeepMarker);

    // The body carries no hierarchy itself, only a Reference to the attachment named h, which is
    // added below under the same name.
    SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(
        3, L"GetZemHierarchy.Response", std::wstring(L"<R><Reference>h</Reference></R>"));
    // The sender's SID ends in 11, so the reply comes from the child whose branch it may describe.
    message->GetHeaders()->GetWellKnownHeaders().SetFrom(velix::network::CEndpointAddress(
        velix::network::CEndpointComponent(L"Server", L"Vantorel", L"child", kDomain + L"11")));
    // C:\report.vtcfg is the file written above as /c/report.vtcfg under the machine root.
    message->GetAttachments().Add(
        L"h", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\report.vtcfg")));

    SmartPtr<VelixServer::CZemHierarchyParseActivity> const activity(new VelixServer::CZemHierarchyParseActivity());
    // The message has to be in place before Run, which gets nothing but the provider.
    activity->SetValue(VelixServer::CZemHierarchyParseActivity::m_dpMessage, _value_t(message));
    // Called outside any try, so an exception the activity does not catch itself ends the process.
    activity->Run(provider);

    // What the report may not reach.
    if (own->GetState() != VelixServer::CHalcyra::On || sibling->GetState() != VelixServer::CHalcyra::On ||
        ownAgent->GetState()->m_marker != 0 || siblingAgent->GetState()->m_marker != 0)
        std::abort();
    return 0;
}
