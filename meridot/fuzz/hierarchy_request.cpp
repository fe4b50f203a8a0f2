// Arbitrary "GetZemHierarchy" request bodies, as a console sends them,
// through the hierarchy query over a small model: this server with a child,
// agents, a gateway with a federated server below it and the console's
// session subscribed to it. Only the EGeneric family is caught inside the
// activity. The query either fails with its exception and no file, or
// leaves one configuration document; the gateway's counters and the
// session's subscriptions change only where the body asked for it.
//
// Input: the body text, a byte a character.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>

#include "../tests/support/server_info_fake.h"
#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/config/get_zem_hierarchy_activity.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

namespace {

// Ends in a dash because the callers append only the last part of a SID: the child's "11" gives
// S-1-5-21-77-88-97-11.
std::wstring const kHierarchyRequestDomain = L"S-1-5-21-77-88-97-";
std::wstring const kHierarchyRequestSession = L"5e55104e-0000-4000-8000-0000000000a7";
// Doubles as the name of the answer file: the harness looks for this text plus ".vtcfg" in the
// temporary directory, so it has to stay plain ASCII and valid in a file name.
std::wstring const kHierarchyRequestMessage = L"4d0c0000-0000-4000-8000-0000000000a7";
// The gateway object, the far server and the session's subscription all refer to this same text,
// braces included; a different spelling in one of them would break the link.
std::wstring const kHierarchyRequestGate = L"{9a000000-0000-4000-8000-0000000000a7}";
std::wstring const kHierarchyRequestSecurityDomain = L"d0000000-0000-4000-8000-0000000000a7";

// Ends the process by abort, so the fuzzer keeps the input as a crash; code after a call to it can
// rely on the checked condition.
[[noreturn]] void HierarchyRequestFinding(char const* what)
{
    std::fprintf(stderr, "hierarchy_request: %s\n", what);
    std::abort();
}

// Lets the activity ask for services through the locator it shares with the harness. Since it
// holds the locator and copies nothing, services added after its construction are found too.
class HierarchyRequestProvider : public qe::IServiceProvider {
public:
    explicit HierarchyRequestProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        // Asks first, so a service that was not registered comes back as a null pointer and the
        // locator's own Get is not reached for it.
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

class HierarchyRequestServerInfo : public meridot_test::CServerInfoFake {
public:
    // The Windows spelling of the "/c/tmp" directory below the machine root. The trailing
    // backslash matters: the harness expects the file name directly after it.
    std::wstring GetTempDirectory() override { return L"C:\\tmp\\"; }
};

// Makes Run public, so the harness can call it with just a provider and read the outcome from the
// activity's properties.
class HierarchyRequestQuery : public VelixServer::CGetZemHierarchyActivity {
public:
    using CGetZemHierarchyActivity::Run;
};

// Takes over a freshly allocated object, puts it into the model and returns a typed pointer to
// that same object. Callers go on setting its state after the insertion, and the checks at the end
// read it through that pointer.
template <class T>
SmartPtr<T> HierarchyRequestInsert(SmartPtr<Rix::IRix> const& rix, T* object)
{
    SmartPtr<T> const held(object);
    SmartPtr<Rix::CRixObject> node(held);
    rix->Insert(node);
    return held;
}

// Servers and agents differ in the class part of the key, "Server" against "Service"; the instance
// is a SID under the same domain prefix in both.
Rix::CObjectKey HierarchyRequestServer(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Server", L"Vantorel", kHierarchyRequestDomain + rid);
}
Rix::CObjectKey HierarchyRequestAgent(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", kHierarchyRequestDomain + rid);
}

} // namespace

// The machine root and the domain join last for the whole process, while the services, the model
// and the message are built anew for each input. The final checks depend on that: counters and
// subscriptions must start from known values whatever the previous input did.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Declared before the setup below, which uses its path; function statics are initialized in
    // the order control reaches them.
    static platform::ScopedMachineRoot const root;
    // Runs once, on the first input. The parser factory has to be registered before XML is read,
    // and the directory has to exist before a query can write its answer there.
    static bool const ready = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        std::filesystem::create_directories(root.Path() + "/c/tmp");
        return platform::JoinDomain(L"ALPHA", L"alpha.test") == ERROR_SUCCESS;
    }();
    if (!ready)
        std::abort();

    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    // Built over a locator that is still empty; the services added next become visible through it.
    SmartPtr<qe::IServiceProvider> const provider(new HierarchyRequestProvider(locator));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                   SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
    locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new HierarchyRequestServerInfo));

    // Goes through the provider, so it stays after the registrations above. The model is then hung
    // on the key it returns, which makes the server inserted below "this server".
    Rix::CObjectKey const selfKey = VelixServer::CActivityHelper::GetSelfServerKey(provider);
    Rix::CObjectKey const domainKey =
        Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kHierarchyRequestSecurityDomain);
    HierarchyRequestInsert(rix, new VelixServer::CSecurityDomain(Rix::g_NullKey, domainKey));
    auto const key = HierarchyRequestInsert(
        rix, new VelixServer::CryptoKey(domainKey, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", L"{k1}")));
    // The key belongs to the security domain through its parent key, and this server names the
    // same domain by its id further down; the three objects have to agree on that id.
    key->SetStatus(VelixServer::CryptoKey::Active);
    // The null parent makes this the top of the tree; the child and the far server name its key as
    // their parent.
    auto const self = HierarchyRequestInsert(rix, new VelixServer::CHalcyra(Rix::g_NullKey, selfKey));
    self->SetState(VelixServer::CHalcyra::On);
    self->SetSecurityDomainId(kHierarchyRequestSecurityDomain);
    self->SetProperties(L"<Properties/>");
    auto const child = HierarchyRequestInsert(rix, new VelixServer::CHalcyra(selfKey, HierarchyRequestServer(L"11")));
    child->SetState(VelixServer::CHalcyra::On);
    child->SetHostName(L"child.alpha.test");
    child->SetProperties(L"<Properties/>");
    // Gives one agent to each of two servers: 501 directly below this server, 1101 below the child
    // and marked as Linux. The first becomes S-1-5-21-77-88-97-501 with the host pc501.alpha.test.
    for (auto const& [parent, rid, onLinux] :
         {std::tuple{selfKey, L"501", false}, std::tuple{HierarchyRequestServer(L"11"), L"1101", true}}) {
        auto const agent =
            HierarchyRequestInsert(rix, new VelixServer::CZemService(parent, HierarchyRequestAgent(rid), onLinux));
        agent->SetHostName(std::wstring(L"pc") + rid + L".alpha.test");
        agent->SetProperties(L"<Properties/>");
    }
    auto const gate = HierarchyRequestInsert(rix, new VelixServer::Gateway(kHierarchyRequestGate, 2));
    gate->SetServerId(selfKey.GetInstanceID());
    // Marker values: the check after the run compares with the same 7 and 9, so change them in
    // both places.
    gate->SetObjectsUsn(7);
    gate->SetGateUsn(9);
    // A child of this server by its key, like the one above, but tied to the gateway as well,
    // which is what makes it the federated one.
    auto const far = HierarchyRequestInsert(rix, new VelixServer::CHalcyra(selfKey, HierarchyRequestServer(L"91")));
    far->SetGateway(kHierarchyRequestGate);
    far->SetState(VelixServer::CHalcyra::On);
    far->SetHostName(L"far.beta.test");
    far->SetProperties(L"<Properties/>");
    auto const session = HierarchyRequestInsert(
        rix, new VelixServer::CSession(selfKey, Rix::MakeObjectKey(L"Session", L"Logic", kHierarchyRequestSession)));
    // Subscribed before the run, so the last check can tell a dropped subscription from one that
    // was kept.
    session->AddGateway(kHierarchyRequestGate);

    std::string const bytes(reinterpret_cast<char const*>(data), size);
    std::wstring body;
    // Going through unsigned char keeps bytes from 0x80 up positive: 0xE9 becomes U+00E9 and not a
    // sign-extended value. The narrow copy stays for the name searches at the end.
    for (unsigned char c : bytes)
        body += static_cast<wchar_t>(c);
    SmartPtr<velix::messaging::IMessage> const message =
        velix::messaging::CreateMessage(velix::messaging::GetMessageDefaultVersion(), L"GetZemHierarchy", body);
    message->GetHeaders()->GetWellKnownHeaders().SetMessageID(kHierarchyRequestMessage);
    // Has to be the id of the session inserted above, since that is how the message points at its
    // subscriptions.
    message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kHierarchyRequestSession);

    SmartPtr<HierarchyRequestQuery> const query(new HierarchyRequestQuery);
    query->SetValue(VelixServer::CGetZemHierarchyActivity::m_dpMessage, _value_t(message));
    // A failing query must close too; its failure shows in the exception property and not in this
    // status. Nothing here catches, so an exception that leaves Run ends the process.
    if (query->Run(provider) != Velix::CActivity::Closed)
        HierarchyRequestFinding("the query did not close");

    // The same file that the activity knows as C:\tmp\, by its path on the host.
    std::string const file = root.Path() + "/c/tmp/" + std::string(kHierarchyRequestMessage.begin(),
                                                                   kHierarchyRequestMessage.end()) + ".vtcfg";
    bool const failed = query->GetValue(VelixServer::CGetZemHierarchyActivity::m_dpException).has_value();
    bool const written = std::filesystem::exists(file);
    // For a look at why seeds fail: HIERARCHY_REQUEST_SHOW=1.
    if (std::getenv("HIERARCHY_REQUEST_SHOW") && failed) {
        auto const held = value_cast<SmartPtr<qe::CExceptionHolder>>(
            query->GetValue(VelixServer::CGetZemHierarchyActivity::m_dpException));
        std::fprintf(stderr, "hierarchy_request: %ls\n",
                     VelixServer::CActivityHelper::Exception2XmlString(held->GetException()).c_str());
    }
    // Equality catches both bad outcomes at once: true and true is a failure that left its file,
    // false and false is a success without one.
    if (failed == written)
        HierarchyRequestFinding(failed ? "a failed query left its file" : "neither a file nor a failure");
    if (written) {
        xml::pdocument answer;
        std::string const windowsPath =
            "C:\\tmp\\" + std::string(kHierarchyRequestMessage.begin(), kHierarchyRequestMessage.end()) + ".vtcfg";
        // Read back by the Windows path. Text that parses is not enough; the objects node must be
        // there as well.
        if (!answer.load_xml(windowsPath) || !answer.exist_node(L"/ZemConfiguration/ZemObjects"))
            HierarchyRequestFinding("the file is no configuration document");
        // The message id is constant, so a file left behind would make the next failing input look
        // as if it had written one.
        std::filesystem::remove(file);
    }
    // Only a body that names them changes the counters or the subscriptions.
    if ((gate->GetObjectsUsn() != 7 || gate->GetGateUsn() != 9) &&
        bytes.find("ForceReadPersistentStorage") == std::string::npos)
        HierarchyRequestFinding("the gateway was reset unasked");
    // A successful query drops the session's subscriptions unless the body names the option. The
    // search is for the bare word anywhere in the body, so a mention in plain text also lifts the
    // check. Failed queries are exempt, while the counter check above holds for them too.
    if (session->HasGateway(kHierarchyRequestGate) && !failed && bytes.find("GatewaysUnsubscribe") == std::string::npos)
        HierarchyRequestFinding("the subscriptions stayed without being kept");
    return 0;
}
