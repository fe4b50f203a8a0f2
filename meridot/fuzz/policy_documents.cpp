// Arbitrary bytes as a policy document that an agent sent, written into the
// agent's element unfiltered and filtered by type, and as the stored blocks
// of a group policy at both detail levels: nothing may come out.
//
// The same bytes as the attached document of a console's "ApplyZemPolicies"
// through the activity that applies it, on an object model holding this
// server, a domain "dc-1" and a unit "ou-1" below it, and a store kept in
// memory: the apply either refuses with an EGeneric and leaves the store as
// it was, or answers and has stored every container of the document.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "../tests/support/server_info_fake.h"
#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "fuzz_services.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/policy_objects.h"
#include "meridot/zem_policies_activities.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/halcyra.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "platform/codepage.h"
#include "qe/locator.h"
#include "rix/object_key.h"
#include "rixserver/policy_manager.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"

namespace {

// Read-only view of a locator. A service that was not added comes back as a null pointer, because
// Get asks IsContains first and does not leave the missing case to the locator.
class CPolicyDocumentsProvider : public qe::IServiceProvider {
public:
    explicit CPolicyDocumentsProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        // The lookup uses the same type and name as the test, so a service present only under
        // another name is not returned in its place.
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

// Ends the process, so the fuzzer keeps the input. The checks below rely on it not returning: they
// go on to use a list or an iterator that the finding has just ruled out as missing.
[[noreturn]] void PolicyDocumentsFinding(char const* what)
{
    std::fprintf(stderr, "policy_documents: %s\n", what);
    std::abort();
}

// Being noreturn, it lets the overrides below that have a result do without a return statement. It
// throws instead of aborting, so a call to an unexpected operation first passes through the code
// that made it.
[[noreturn]] void PolicyDocumentsUnused() { throw ENotImplemented("CPolicyDocumentsStore", __FILE__, __LINE__); }

// The store's policy operations in memory; nothing else is called.
class CPolicyDocumentsStore : public Yarrick2::IYarrick {
public:
    using Lists = std::map<std::wstring, Yarrick2::PolicyTemplateList>;
    // Server lists are keyed by the id's toString, container lists by the plain id member. The
    // check after an apply looks up the document's ids in these same maps, so the key forms must
    // not change on one side only.
    Lists servers;
    Lists containers;

    // Gives a list the identity and version a store would assign. The new list is taken by value
    // and returned, while the held one is only read, so a caller may pass the very entry it is
    // about to overwrite.
    static Yarrick2::PolicyTemplateList Versioned(Yarrick2::PolicyTemplateList list, Yarrick2::PolicyTemplateList const& held)
    {
        for (Yarrick2::PolicyTemplate& t : list) {
            // Only a block without a guid gets one, and it is the same constant each time. Fixed
            // text keeps runs repeatable, but guids made here don't tell two blocks apart.
            if (t.guid.empty())
                t.guid = L"{made}";
            t.version = 1;
            // Blocks are matched by revision and type, not by guid. A held block at version 3
            // makes its successor version 4, and a block with no match stays at 1. If several held
            // blocks match, the last one decides. Held blocks that the new list lacks are dropped,
            // since the result replaces the whole list.
            for (Yarrick2::PolicyTemplate const& h : held)
                if (h.revision == t.revision && h.type == t.type)
                    t.version = h.version + 1;
        }
        return list;
    }
    void SetServerProperty(Yarrick2::CServerId const& id, Yarrick2::PropertyList const& properties) override
    {
        // Properties with other names are passed over without an error. The held list is read
        // before the assignment replaces it, so versions count up across calls and across inputs.
        for (auto const& [name, value] : properties)
            if (name == L"ServerPolicyList")
                servers[id.toString()] = Versioned(Yarrick2::Unbox<Yarrick2::PolicyTemplateList>(value)->Get(),
                                                   servers[id.toString()]);
    }
    // Replaces the container's whole list; an empty list therefore leaves an entry with no blocks
    // and does not remove the id.
    void SetContainerPolicies(Yarrick2::CContainerId const& id, Yarrick2::PolicyTemplateList const& templates) override
    {
        containers[id.id] = Versioned(templates, containers[id.id]);
    }
    // An id not held yet gives an empty list, not an error, and the lookup itself adds that empty
    // entry to the map.
    Yarrick2::CServerInfo GetServer(Yarrick2::CServerId const& id) override
    {
        Yarrick2::CServerInfo info;
        info.id = id.toString();
        info.properties.emplace_back(L"ZemPolicyList", Yarrick2::Box(servers[id.toString()]));
        return info;
    }
    Yarrick2::CContainerInfo GetContainer(Yarrick2::CContainerId const& id) override
    {
        Yarrick2::CContainerInfo info;
        info.id = id;
        info.policies = containers[id.id];
        return info;
    }

    std::wstring GetHostName() override { PolicyDocumentsUnused(); }
    void CheckConnection() override { PolicyDocumentsUnused(); }
    bool IsSslConnection() override { PolicyDocumentsUnused(); }
    Yarrick2::CServerId GetServerId(bool) override { PolicyDocumentsUnused(); }
    Yarrick2::CObjectId GetOwnDomainId(bool) override { PolicyDocumentsUnused(); }
    Yarrick2::CComputerInfo GetComputerInfo(Yarrick2::CObjectId const&) override { PolicyDocumentsUnused(); }
    std::pair<std::wstring, std::wstring> GetSchemaMaster() override { PolicyDocumentsUnused(); }
    std::wstring GetForestAdminsSid() override { PolicyDocumentsUnused(); }
    Yarrick2::CKeySettings GetKeySettings() override { PolicyDocumentsUnused(); }
    std::vector<Yarrick2::CDomainInfo> GetDomains() override { PolicyDocumentsUnused(); }
    void GetServers(std::vector<Yarrick2::CServerInfo>&, std::vector<Yarrick2::CServerInfo>&) override
    {
        PolicyDocumentsUnused();
    }
    void GetServices(std::vector<Yarrick2::CServiceInfo>&, std::vector<Yarrick2::CServiceInfo>&) override
    {
        PolicyDocumentsUnused();
    }
    std::vector<Yarrick2::CContainerInfo> GetContainers() override { PolicyDocumentsUnused(); }
    Yarrick2::CServiceInfo GetService(Yarrick2::CServiceId const&) override { PolicyDocumentsUnused(); }
    std::vector<Yarrick2::CComputerInfo> GetComputers(std::wstring const&, std::uint32_t, std::uint32_t) override
    {
        PolicyDocumentsUnused();
    }
    std::shared_ptr<Yarrick2::ICryptoKeys> GetCryptoKeys() override { PolicyDocumentsUnused(); }
    std::shared_ptr<Yarrick2::IRecoveryKeys> GetRecoveryKeys() override { PolicyDocumentsUnused(); }
    bool IsChanged() override { PolicyDocumentsUnused(); }
    bool CheckSchemaMaster() override { PolicyDocumentsUnused(); }
    void CreateServer(Yarrick2::CServerId const&, std::uint32_t, std::uint32_t) override { PolicyDocumentsUnused(); }
    void CreateService(Yarrick2::CServiceId const&, std::uint32_t, std::uint32_t) override { PolicyDocumentsUnused(); }
    void SetServerParent(Yarrick2::CServerId const&, Yarrick2::CServerId const&) override { PolicyDocumentsUnused(); }
    void SetServiceServer(Yarrick2::CServiceId const&, Yarrick2::CServerId const&) override { PolicyDocumentsUnused(); }
    void SetServiceProperties(Yarrick2::CServiceId const&, Yarrick2::PropertyList const&) override
    {
        PolicyDocumentsUnused();
    }
    void SetServiceVersion(Yarrick2::CServiceId const&, std::uint32_t, std::uint32_t) override
    {
        PolicyDocumentsUnused();
    }
    void DeleteServer(Yarrick2::CServerId const&) override { PolicyDocumentsUnused(); }
    void DeleteService(Yarrick2::CServiceId const&) override { PolicyDocumentsUnused(); }
    void SynchronizeSdAndGc(bool) override { PolicyDocumentsUnused(); }
    std::shared_ptr<Yarrick2::IFederation> GetFederation() override { PolicyDocumentsUnused(); }
    std::int64_t GetBlackListVersion(Yarrick2::CServerId const&) override { PolicyDocumentsUnused(); }
};

// Shares ownership of the store with the world, so what an activity writes through the service is
// what the checks then read from the world.
class CPolicyDocumentsStoreService : public VelixServer::IYarrickService {
public:
    explicit CPolicyDocumentsStoreService(std::shared_ptr<CPolicyDocumentsStore> store) : m_store(std::move(store)) {}
    std::shared_ptr<Yarrick2::IYarrick> GetStore() override { return m_store; }

private:
    std::shared_ptr<CPolicyDocumentsStore> m_store;
};

// The settings come from a fixed text parsed in the constructor, not from a file on the machine,
// so they are the same in every run. An XML parser must already be registered when an object of
// this class is made.
class CPolicyDocumentsServer : public meridot_test::CServerInfoFake {
public:
    CPolicyDocumentsServer()
    {
        xml::pdocument document;
        document.put_xml_text(L"<ServerConfiguration><Properties><System><DebugMode>true</DebugMode></System>"
                              L"</Properties></ServerConfiguration>");
        GetSystemSetting().ReadSetting(document);
    }
    // Begin and end report constants and keep no count, so no load is ever tracked here.
    LONG BeginConfigurationLoad() override { return 1; }
    LONG EndConfigurationLoad() override { return 0; }
};

// Lives as long as the process, so the store's contents carry over from one input to the next.
// Members are destroyed in reverse order, which leaves root, the first, in place until the
// runtime, the store and the object model are gone.
struct PolicyDocumentsWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    std::shared_ptr<CPolicyDocumentsStore> store = std::make_shared<CPolicyDocumentsStore>();
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;
    std::wstring self;

    // Expects the XML parser to be registered by the caller. Inside, the domain is joined before
    // the SID is read, and services, factory and schema are added before the runtime starts and
    // the instance is created.
    PolicyDocumentsWorld()
    {
        velix::network::RegisterEndpointAddressXmlFactory();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            PolicyDocumentsFinding("no domain to join");
        SmartPtr<qe::INtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        // Read once and used for the key of the server object below, so that object stands for
        // this computer.
        self = system->GetDomainComputerSID()->toString();
        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CPolicyDocumentsServer));
        // The service gets the same store pointer the world holds; a separate store would leave
        // the checks looking at maps that no apply ever touched.
        runtime->AddService(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(new CPolicyDocumentsStoreService(store)));
        SmartPtr<velix::network::ICommunicationManager> const manager = velix::network::CreateCommunicationManager(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        // The factory's name and the schema's root node both use m_name, and the schema's own name
        // is what CreateInstance asks for. Each pair has to match.
        runtime->GetActivityFactoryLocatorService()->Add(
            VelixServer::CApplyZemPoliciesActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<VelixServer::CApplyZemPoliciesActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"policies");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(VelixServer::CApplyZemPoliciesActivity::m_name)));
        runtime->GetInstanceSchemaLocatorService()->Add(L"policies", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activity runs on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"policies", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        // The activity in the context is only there to build it. Each input executes an activity
        // of its own against this context.
        context = SmartPtr<Velix::CActivityExecutionContext>(new Velix::CActivityExecutionContext(
            instance, SmartPtr<Velix::CActivity>(new VelixServer::CApplyZemPoliciesActivity)));

        SmartPtr<VelixServer::CHalcyra> const server(
            new VelixServer::CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", self)));
        server->SetHostName(L"srv.alpha.test");
        Insert(server);
        // The domain comes first because the unit below takes the domain's key as its parent.
        SmartPtr<VelixServer::CAdDomain> const domain(new VelixServer::CAdDomain(Rix::g_NullKey, L"dc-1"));
        domain->SetName(L"alpha");
        Insert(domain);
        SmartPtr<VelixServer::CAdOrganizationUnit> const unit(
            new VelixServer::CAdOrganizationUnit(domain->GetKey(), L"ou-1"));
        unit->SetName(L"Sales");
        Insert(unit);
    }
    // The context is dropped before the runtime stops, since it still holds an instance of that
    // runtime.
    ~PolicyDocumentsWorld()
    {
        context = nullptr;
        runtime->StopRuntime();
    }
    // The object model takes nodes by their base class, so the typed pointer is first turned into
    // a base pointer. Both share one object, and the caller may go on using its own pointer.
    template <class T>
    void Insert(SmartPtr<T> const& object)
    {
        SmartPtr<Rix::CRixObject> node(object);
        rix->Insert(node);
    }
};

// The containers the document names with blocks, as the reader sees them;
// none when it refuses the document.
VelixServer::PolicyContainerList const* PolicyDocumentsReadable(std::string const& path, std::unique_ptr<VelixServer::PolicyContainerList>& held)
{
    xml::pdocument document;
    // A document that does not load and one that loads without a root are treated alike, as
    // nothing to read.
    if (!document.load_xml(path) || !document.get_root().valid())
        return nullptr;
    try {
        // The list is owned by the caller's held; the returned pointer only borrows it and is good
        // as long as held is neither reset nor destroyed.
        held = std::make_unique<VelixServer::PolicyContainerList>(document.get_root());
    } catch (EGeneric const&) {
        // Only the reader's ordinary refusal is turned into null. An exception of another kind is
        // let through and ends the run as a crash.
        return nullptr;
    }
    return held.get();
}

// Runs one apply and judges it by comparing the store before and after, then by reading the
// document a second time on its own. The bytes must be on disk before the message is built, and
// the store must be copied before Execute.
void PolicyDocumentsApply(PolicyDocumentsWorld& world, std::string const& bytes)
{
    std::string const host = platform::HostPathFromWindows(L"C:\\policies.xml");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the attachment opens it. Truncation matters when a short input follows a long one:
    // the old tail would otherwise become part of the document.
    std::ofstream(host, std::ios::binary | std::ios::trunc) << bytes;
    SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(
        3, L"ApplyZemPolicies", L"<ApplyZemPolicies><Reference>policies</Reference></ApplyZemPolicies>");
    auto& known = message->GetHeaders()->GetWellKnownHeaders();
    known.SetSessionID(L"{C0000000-0000-4000-8000-000000000002}");
    known.SetFrom(velix::network::CEndpointAddress(
        velix::network::CEndpointComponent(L"Console", L"TamselConfiguration", L"console", L"{CONSOLE}")));
    // The attachment's name equals the Reference text in the body; that is the link between the
    // request and its document.
    message->GetAttachments().Add(L"policies", SmartPtr<velix::data::IReadStream>(
                                                   velix::data::CreateFileReadStream(L"C:\\policies.xml")));

    // These are full copies, not references, because the apply changes the maps in place. The
    // store is not emptied between inputs, so a refusal has to be measured against what earlier
    // inputs left there.
    CPolicyDocumentsStore::Lists const servers = world.store->servers;
    CPolicyDocumentsStore::Lists const containers = world.store->containers;
    SmartPtr<VelixServer::CApplyZemPoliciesActivity> const apply(new VelixServer::CApplyZemPoliciesActivity);
    apply->SetValue(VelixServer::CApplyZemPoliciesActivity::m_dpInMessage, _value_t(message));
    if (apply->Execute(world.context) != Velix::CActivity::Closed)
        PolicyDocumentsFinding("the apply did not close");
    _value_t const failure = apply->GetValue(VelixServer::CApplyZemPoliciesActivity::m_dpException);
    // A value that is set but is no object, or holds a null pointer, does not count as a failure.
    // Only a real exception holder does.
    bool const failed = failure.has_value() && failure.is_object() &&
                        value_cast<SmartPtr<qe::CExceptionHolder>>(failure);
    bool const answered = apply->GetValue(VelixServer::CApplyZemPoliciesActivity::m_dpOutMessage).has_value();
    // Both true would be a refusal that also answered, both false an apply that ended silently;
    // either is a finding.
    if (failed == answered)
        PolicyDocumentsFinding("the apply must either refuse or answer");
    // This stands ahead of the return for refusals, so the journal entry is demanded for both
    // outcomes.
    if (!apply->GetValue(VelixServer::CApplyZemPoliciesActivity::m_dpSessionActionInfo).has_value())
        PolicyDocumentsFinding("the apply left no journal entry");
    if (failed) {
        // Whole lists are compared, so a single block or version that moved is enough. It also
        // catches an apply that stored one container and then failed on the next.
        if (world.store->servers != servers || world.store->containers != containers)
            PolicyDocumentsFinding("a refused apply changed the store");
        return;
    }
    std::unique_ptr<VelixServer::PolicyContainerList> held;
    // The document is read again here independently of the activity, to learn what should have
    // been stored. held stays in scope until the end, since the pointers collected below lead into
    // its list.
    VelixServer::PolicyContainerList const* list = PolicyDocumentsReadable("C:\\policies.xml", held);
    if (!list || list->empty())
        PolicyDocumentsFinding("an apply of a document without blocks answered");
    // A container named twice is stored as its later blocks.
    std::map<std::pair<bool, std::wstring>, VelixServer::PolicyContainer const*> last;
    // Later assignments overwrite earlier ones. If ou-1 comes first with two blocks and again with
    // one, only the second is kept and one stored block is expected. The flag in the key parts ZEM
    // containers from the others, so equal ids of the two kinds don't displace each other.
    for (VelixServer::PolicyContainer const& container : *list)
        last[{container.type == L"ZEM", container.id}] = &container;
    for (auto const& [which, container] : last) {
        // ZEM containers are expected among the servers and other types among the containers,
        // following the two setters of the store.
        CPolicyDocumentsStore::Lists const& stored = which.first ? world.store->servers : world.store->containers;
        auto const found = stored.find(which.second);
        // find is used because indexing would create the missing entry and hide that nothing was
        // stored. Equal sizes are required, so a block that was left out shows up here.
        if (found == stored.end() || found->second.size() != container->blocks.size())
            PolicyDocumentsFinding("an answered apply did not store a container whole");
        // Blocks are compared by revision and type alone. Guid and version are left out, since the
        // store assigns them itself and they may differ from the document's.
        for (Yarrick2::PolicyTemplate const& t : found->second)
            if (!container->blocks.count({static_cast<std::int32_t>(t.revision), t.type}))
                PolicyDocumentsFinding("an answered apply stored a block the document does not hold");
    }
}

} // namespace

// Each input goes through two stages: first the helpers are called directly with the bytes as
// text, then the activity gets the same bytes as a file.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Runs on the first input only. Registering the parser here also serves the world further
    // down, whose constructor parses XML, so this has to stay ahead of it.
    static SmartPtr<qe::IServiceProvider> const provider = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
        locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new meridot_test::CServerInfoFake));
        return SmartPtr<qe::IServiceProvider>(new CPolicyDocumentsProvider(locator));
    }();
    // The direct calls take wide text, so the bytes are decoded as UTF-8 here. The length is
    // passed along, so a zero byte does not cut the input short.
    std::wstring const text =
        as_wstring(std::string(reinterpret_cast<char const*>(data), size), static_cast<int>(CP_UTF8));

    SmartPtr<VelixServer::CZemService> const agent(
        new VelixServer::CZemService(Rix::MakeObjectKey(L"Server", L"Halcyra", L"S-1-5-21-1-2-3"),
                                     Rix::MakeObjectKey(L"Service", L"Vantorel", L"S-1-5-21-1-2-3-1001"), false));
    agent->GetPolicyManager()->SetPolicy(L"t", text, 1, 1);
    SmartPtr<VelixServer::CZemPolicyContainer> const container(new VelixServer::CZemPolicyContainer());
    // The two policies differ only in type. Both content fields hold the input, so whichever of
    // them a detail level writes, it is the fuzzed text that goes out.
    for (wchar_t const* type : {L"", L"Firewall"}) {
        SmartPtr<VelixServer::CZemPolicy> const policy(new VelixServer::CZemPolicy());
        policy->m_guid = L"{G}";
        policy->m_type = type;
        policy->m_content = text;
        policy->m_extendedContent = text;
        container->Add(policy);
    }

    for (std::list<std::wstring> const& types : {std::list<std::wstring>{}, std::list<std::wstring>{L"Firewall"}}) {
        // Each filter gets a new document, so the unfiltered output is not mixed into the filtered
        // one.
        xml::pdocument out;
        xml::pnode root = out << xml::element(L"ZemObject");
        bool failed = false;
        // The failed flag is not checked: text that the helper can't use is an expected case, and
        // only an exception or a crash counts.
        VelixServer::CActivityHelper::SavePolicies(provider, root, agent, types, failed);
        // Both detail levels write under the same root that SavePolicies has already filled.
        // Turning the result into text afterwards makes sure that whatever was put into the tree
        // can also be written out.
        for (auto const detail : {VelixServer::PolicyDetailFull, VelixServer::PolicyDetailReference})
            VelixServer::CActivityHelper::SaveZemPolicies(root, container, detail, types);
        (void)out.get_xml_text();
    }

    // Created after the provider and therefore destroyed before it at exit.
    static PolicyDocumentsWorld world;
    // The raw bytes are passed on, not the decoded text, so the parser itself has to deal with
    // byte order marks, declared encodings and malformed sequences.
    PolicyDocumentsApply(world, std::string(reinterpret_cast<char const*>(data), size));
    return 0;
}
