// Arbitrary texts through the readers of the command documents: an agent's
// install-type command description, an agent's service commands, a token's
// flash challenge, a security-domain listing request and a log-template
// request, over an object model with this server, its security domain's
// active key, an agent and the sessions of both, an in-memory directory
// store and token service, and the real firewall product service. Only the
// framework's exceptions may leave a reader, every activity ends, and no
// file is made outside the server's temporary folder.
//
// Input: the first byte picks the reader; the rest is the text, a byte a
// character.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../tests/support/server_info_fake.h"
#include "ko/exceptions.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/token_service_commands.h"
#include "platform/account_store.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/crypto_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/security_domain.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/penlark_service.h"
#include "tiberan/vt_token_service.h"
#include "yarrick/yarrick.h"

#include "fuzz_services.h"

namespace {

// These ids tie the object model to the requests. The domain id keys the inserted security domain
// and is also set on the server object, and the agent id keys the agent object and is the one
// computer the store accepts keys for. A change to one use must reach the others.
std::wstring const kDocumentsDomain = L"d0000000-0000-4000-8000-0000000000d1";
std::wstring const kDocumentsAgent = L"S-1-5-21-77-88-98-1001";
// The first session belongs to the agent and the second to the server. Service commands run on the
// agent's; the token, listing and log-template requests run on the server's.
std::wstring const kDocumentsAgentSession = L"5e55104e-0000-4000-8000-0000000000d1";
std::wstring const kDocumentsConsoleSession = L"5e55104e-0000-4000-8000-0000000000d2";
// The folder as the server sees it. It has to name the same place as the world's host path
// "/c/tmp" under the machine root, or files the readers properly put there would count as made
// outside.
constexpr wchar_t kDocumentsTemp[] = L"C:\\tmp\\";

// Aborts instead of throwing, since a thrown framework exception would be caught by the entry
// point and pass for a reader's refusal of a bad text.
[[noreturn]] void CommandDocumentsFinding(char const* what)
{
    std::fprintf(stderr, "command_documents: %s\n", what);
    std::abort();
}

// The lookup the activities are given. It shares the locator instead of copying its contents, so
// services added after the provider was built are found too; the world depends on that, because it
// makes the provider before it adds the first service.
class CommandDocumentsProvider : public qe::IServiceProvider {
public:
    explicit CommandDocumentsProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        // Asking first turns an unregistered service into a null pointer, whatever the locator's
        // own Get does with an unknown type.
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

class CommandDocumentsServerInfo : public meridot_test::CServerInfoFake {
public:
    // Has to agree with the folder the world creates, leaves out of the file check and empties
    // after an input.
    std::wstring GetTempDirectory() override { return kDocumentsTemp; }
    // Lies outside the temporary folder, so a new file written under it is a finding.
    std::wstring GetInstallDirectory() override { return L"C:\\Server"; }
};

// The store's two operations these readers reach; every other one is no
// part of them.
class CommandDocumentsStore : public Yarrick2::IYarrick, public Yarrick2::IRecoveryKeys,
                              public std::enable_shared_from_this<CommandDocumentsStore> {
public:
    // Being noreturn, it can stand as the whole body of an override that returns a value. It ends
    // the process, so an unexpected call cannot be mistaken for a failure that a reader reported.
    [[noreturn]] static void Other() { CommandDocumentsFinding("a store operation no reader calls"); }

    void SetRecoveryKey(Yarrick2::CObjectId const& computer, Yarrick2::CRecoveryKeyRecord const& key) override
    {
        // A service command arrives on the agent's session, so its key may be stored for that
        // agent alone, whatever computer the text or the sender's address names.
        if (computer.toString() != kDocumentsAgent)
            CommandDocumentsFinding("a key stored for another computer");
        // A record with an id already held replaces the older one. The map lives as long as the
        // world, so keys from earlier inputs are still in it when a later one runs.
        m_keys[key.id] = key;
    }
    // Store and recovery keys are one object under two interfaces, and the returned pointer shares
    // its ownership. shared_from_this needs an object already owned by a shared_ptr, so the store
    // has to be created with make_shared or the like, not on the stack.
    std::shared_ptr<Yarrick2::IRecoveryKeys> GetRecoveryKeys() override { return shared_from_this(); }
    std::shared_ptr<Yarrick2::IRecoveryKeyEnumerator> EnumerateKeys(Yarrick2::TKeyTypeList const&,
                                                                    std::wstring const&) override
    {
        Other();
    }
    std::shared_ptr<Yarrick2::IRecoveryKeyEnumerator> EnumerateKeysByIds(Yarrick2::TextList const&) override
    {
        Other();
    }
    std::shared_ptr<Yarrick2::IRecoveryKeyEnumerator> EnumerateKeysBySids(Yarrick2::TextList const&,
                                                                          Yarrick2::TKeyTypeList const&,
                                                                          std::wstring const&) override
    {
        Other();
    }
    std::shared_ptr<Yarrick2::IRecoveryKeyEnumerator> EnumerateAllKeys(Yarrick2::TKeyTypeList const&,
                                                                       std::wstring const&) override
    {
        Other();
    }
    std::unique_ptr<Yarrick2::IRecoveryKey> FindKey(std::wstring const&) override { Other(); }
    void RemoveKey(std::wstring const&) override { Other(); }
    void SetContainerPolicies(Yarrick2::CContainerId const&, Yarrick2::PolicyTemplateList const&) override { Other(); }
    // The name filter is ignored and the answer is at most two fixed computers. A value of 2
    // leaves that kind out and any other value lets it in: agents 2 with servers 0 gives the
    // server alone, and 2 for both gives an empty list.
    std::vector<Yarrick2::CComputerInfo> GetComputers(std::wstring const&, std::uint32_t agents,
                                                      std::uint32_t servers) override
    {
        Yarrick2::CComputerInfo agent;
        agent.id = Yarrick2::CObjectId(kDocumentsAgent);
        agent.dnsName = L"pc1.alpha.test";
        // XML 1.0 cannot hold the character U+0001, so a reply that lists this path has to cope
        // with directory text that does not fit a document as it stands.
        agent.adPath = L"cn=PC1\x01,dc=alpha";
        // The explicit length keeps the embedded null: 4 characters, the null, 7 more and the
        // final \x7f make 13. Built from the literal alone, the string would stop at "desc". A
        // change to the text needs a new count.
        agent.description = std::wstring(L"desc\0ription\x7f", 13);
        agent.flags = 1;
        // Copied before the id and flags are changed, so the server carries the same awkward path
        // and description as the agent.
        Yarrick2::CComputerInfo server = agent;
        server.id = Yarrick2::CObjectId(L"S-1-5-21-77-88-98-1000");
        server.flags = 2;
        std::vector<Yarrick2::CComputerInfo> out;
        if (agents != 2)
            out.push_back(agent);
        if (servers != 2)
            out.push_back(server);
        return out;
    }

    std::wstring GetHostName() override { Other(); }
    void CheckConnection() override { Other(); }
    bool IsSslConnection() override { Other(); }
    Yarrick2::CServerId GetServerId(bool) override { Other(); }
    Yarrick2::CObjectId GetOwnDomainId(bool) override { Other(); }
    Yarrick2::CComputerInfo GetComputerInfo(Yarrick2::CObjectId const&) override { Other(); }
    std::pair<std::wstring, std::wstring> GetSchemaMaster() override { Other(); }
    std::wstring GetForestAdminsSid() override { Other(); }
    Yarrick2::CKeySettings GetKeySettings() override { Other(); }
    std::vector<Yarrick2::CDomainInfo> GetDomains() override { Other(); }
    void GetServers(std::vector<Yarrick2::CServerInfo>&, std::vector<Yarrick2::CServerInfo>&) override { Other(); }
    void GetServices(std::vector<Yarrick2::CServiceInfo>&, std::vector<Yarrick2::CServiceInfo>&) override { Other(); }
    std::vector<Yarrick2::CContainerInfo> GetContainers() override { Other(); }
    Yarrick2::CServerInfo GetServer(Yarrick2::CServerId const&) override { Other(); }
    Yarrick2::CServiceInfo GetService(Yarrick2::CServiceId const&) override { Other(); }
    Yarrick2::CContainerInfo GetContainer(Yarrick2::CContainerId const&) override { Other(); }
    std::shared_ptr<Yarrick2::ICryptoKeys> GetCryptoKeys() override { Other(); }
    bool IsChanged() override { Other(); }
    bool CheckSchemaMaster() override { Other(); }
    void CreateServer(Yarrick2::CServerId const&, std::uint32_t, std::uint32_t) override { Other(); }
    void CreateService(Yarrick2::CServiceId const&, std::uint32_t, std::uint32_t) override { Other(); }
    void SetServerParent(Yarrick2::CServerId const&, Yarrick2::CServerId const&) override { Other(); }
    void SetServiceServer(Yarrick2::CServiceId const&, Yarrick2::CServerId const&) override { Other(); }
    void SetServerProperty(Yarrick2::CServerId const&, Yarrick2::PropertyList const&) override { Other(); }
    void SetServiceProperties(Yarrick2::CServiceId const&, Yarrick2::PropertyList const&) override { Other(); }
    void SetServiceVersion(Yarrick2::CServiceId const&, std::uint32_t, std::uint32_t) override { Other(); }
    void DeleteServer(Yarrick2::CServerId const&) override { Other(); }
    void DeleteService(Yarrick2::CServiceId const&) override { Other(); }
    void SynchronizeSdAndGc(bool) override { Other(); }
    std::shared_ptr<Yarrick2::IFederation> GetFederation() override { Other(); }
    std::int64_t GetBlackListVersion(Yarrick2::CServerId const&) override { Other(); }

private:
    std::map<std::wstring, Yarrick2::CRecoveryKeyRecord> m_keys;
};

// Hands out one store for its whole life, so a key stored through one call of GetStore is in the
// store the next call returns.
class CommandDocumentsStoreService : public VelixServer::IYarrickService {
public:
    std::shared_ptr<Yarrick2::IYarrick> GetStore() override { return m_store; }

private:
    std::shared_ptr<CommandDocumentsStore> m_store = std::make_shared<CommandDocumentsStore>();
};

// The using-declaration makes Run public, so the harness can call it on the activity directly,
// with a service provider and no workflow runtime. Nothing is overridden, so the activity behaves
// as it would without the wrapper.
template <class A>
struct CommandDocumentsRun : A {
    using A::Run;
};

// Takes ownership of a newly made object and puts it into the model. The returned pointer keeps
// the concrete type and refers to the inserted object, so a caller can still set its status or
// domain afterwards.
template <class T>
SmartPtr<T> CommandDocumentsInsert(SmartPtr<Rix::IRix> const& rix, T* object)
{
    // The object gets its owner before the insertion, so it is released if Insert throws.
    SmartPtr<T> const held(object);
    SmartPtr<Rix::CRixObject> node(held);
    rix->Insert(node);
    return held;
}

// Members are built in the order they are declared and destroyed in reverse. The machine root
// therefore comes first and outlives the services and the model, and the locator has to stand
// before the provider that is initialised from it.
struct CommandDocumentsWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> provider{new CommandDocumentsProvider(locator)};
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<velix::network::ICommunicationManager> manager;
    std::string temp;

    CommandDocumentsWorld()
    {
        // Both registrations come before any request is built or text parsed; the second covers
        // the endpoint addresses found in documents.
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        // A failed join stops the run here, so that no input is tried against a half-built world.
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            CommandDocumentsFinding("no domain to join");
        // The host's view of the server's temporary folder. It has to exist before the first
        // input, because the entry point lists it after the readers and the listing throws on a
        // missing folder, outside the try block.
        temp = root.Path() + "/c/tmp";
        std::filesystem::create_directories(temp);
        // Created with an empty locator of its own, not the world's. The world keeps a pointer
        // besides the one handed to the service below.
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                             L"", velix::network::CCommunicationTimeout());
        locator->Add(typeid(velix::network::ICommunicationManagerService),
                     SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                       SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
        locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CommandDocumentsServerInfo));
        locator->Add(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(new CommandDocumentsStoreService));
        // The real service with an empty logon. Its directory lies below "/Penlark/", the piece of
        // a path by which FilesOutside leaves the product's own files out.
        locator->Add(typeid(Tiberan::IPenlarkService),
                     SmartPtr<qe::IService>(new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{},
                                                                         L"C:\\Penlark\\API")));
        locator->Add(typeid(Tiberan::IVtTokenService),
                     SmartPtr<qe::IService>(new Tiberan::CVtTokenService(
                         [](std::wstring const& name) -> std::optional<qe::SecureBuf<char>> {
                             // One name has a stored value and any other yields nullopt, so the
                             // token service can meet both a configured and an unconfigured name.
                             if (name != L"VtToken.01")
                                 return std::nullopt;
                             std::string secret = "secret";
                             return qe::SecureBuf<char>(secret);
                         })));

        // The key is computed by the server's own helper, so that the object inserted below is the
        // one the activities find when they look for this server. The helper is given the
        // provider, hence its place after the services are added.
        Rix::CObjectKey const selfKey = VelixServer::CActivityHelper::GetSelfServerKey(provider);
        Rix::CObjectKey const domainKey = Rix::MakeObjectKey(L"SecurityDomain", L"SecurityDomain", kDocumentsDomain);
        // The first argument is the parent's key and the second the object's own. Parents go in
        // before their children: the domain before its crypto key, the server before the agent,
        // the agent before its session.
        CommandDocumentsInsert(rix, new VelixServer::CSecurityDomain(Rix::g_NullKey, domainKey));
        CommandDocumentsInsert(rix, new VelixServer::CryptoKey(
                                        domainKey, Rix::MakeObjectKey(L"CryptoKeyClass", L"CryptoKeyType", L"{k1}")))
            ->SetStatus(VelixServer::CryptoKey::Active);
        auto const self = CommandDocumentsInsert(rix, new VelixServer::CHalcyra(Rix::g_NullKey, selfKey));
        // Server and domain are both top-level objects, so it is this id, not a parent key, that
        // links them.
        self->SetSecurityDomainId(kDocumentsDomain);
        Rix::CObjectKey const agentKey = Rix::MakeObjectKey(L"Service", L"Vantorel", kDocumentsAgent);
        CommandDocumentsInsert(rix, new VelixServer::CZemService(selfKey, agentKey, false));
        // Its parent is the agent's key, which is how a request that carries this session id is
        // traced back to the agent.
        CommandDocumentsInsert(rix, new VelixServer::CSession(
                                        agentKey, Rix::MakeObjectKey(L"Session", L"Logic", kDocumentsAgentSession)));
        CommandDocumentsInsert(rix, new VelixServer::CSession(
                                        selfKey, Rix::MakeObjectKey(L"Session", L"Logic", kDocumentsConsoleSession)));
    }

    // Builds the message an activity reads. Action, body and session vary; the message id and the
    // sender are the same for all requests.
    static SmartPtr<velix::messaging::IMessage> Request(wchar_t const* action, std::wstring const& body,
                                                        std::wstring const& session)
    {
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(3, action, body);
        // The reference matters: with a plain auto the setters would fill in a copy and the
        // message would keep its headers unset.
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(session);
        known.SetMessageID(L"{4d0c0000-0000-4000-8000-0000000000d1}");
        // The sender's id ends in 1002 while the session's agent ends in 1001. An activity that
        // took the computer from the sender instead of the session would store a key for the wrong
        // one and trip the store's check.
        known.SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Service", L"Vantorel", L"pc1", L"S-1-5-21-77-88-98-1002")));
        return message;
    }

    // Every file below the machine root but the temporary folder's and the
    // firewall product's own.
    std::set<std::string> FilesOutside() const
    {
        // The set holds the paths of regular files. New folders and changed contents do not show
        // in it; a file that appears or disappears does.
        std::set<std::string> files;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(root.Path())) {
            std::string const path = entry.path().string();
            // rfind with position 0 tests for a prefix, so a path that merely contains the
            // temporary folder's name further along is still counted.
            if (entry.is_regular_file() && path.rfind(temp, 0) != 0 && path.find("/Penlark/") == std::string::npos)
                files.insert(path);
        }
        return files;
    }
};

// Runs one activity on one request. The activities keep their message under differently named
// properties, so the caller passes the right one in. An exception from Run goes through to the
// entry point's catch; the check for Closed applies to a normal return.
template <class A>
void CommandDocumentsActivity(CommandDocumentsWorld& world, SmartPtr<Velix::CDependencyProperty> const& in,
                              wchar_t const* action, std::wstring const& body, std::wstring const& session)
{
    SmartPtr<CommandDocumentsRun<A>> const activity(new CommandDocumentsRun<A>);
    activity->SetValue(in, _value_t(CommandDocumentsWorld::Request(action, body, session)));
    if (activity->Run(world.provider) != Velix::CActivity::Closed)
        CommandDocumentsFinding("an activity did not close");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Built on the first call and shared by the inputs that follow, so what one input leaves in
    // the model or the store is there for the next.
    static CommandDocumentsWorld world;
    // Taken after the world is complete, so files made while setting it up are part of the
    // baseline. It has to follow the world, whose root it walks.
    static std::set<std::string> const before = world.FilesOutside();
    // An empty input has no first byte to choose a reader with.
    if (size == 0)
        return 0;
    // The bytes are unsigned, so they widen to U+0000 to U+00FF without sign extension: 0xE9
    // becomes U+00E9. Nulls stay inside the text, and an input of one byte gives an empty text.
    std::wstring body;
    for (std::size_t i = 1; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    using namespace VelixServer;
    try {
        // The remainder spreads the 256 byte values over the five readers: 0x07 gives 2, the token
        // challenge, and the character '0', which is 48, gives 3, the listing request. A new
        // reader needs a larger divisor, which changes what existing inputs select.
        switch (data[0] % 5) {
        case 0: {
            // This reader is a plain class, so no activity runs. The two texts are built and
            // dropped, because what counts is which exceptions come out of parsing and formatting.
            CCommandInfo const info(body);
            static_cast<void>(GetCommandVersionText(info));
            static_cast<void>(GetCommandDisplayName(info));
            break;
        }
        case 1:
            CommandDocumentsActivity<CServiceCommandActivity>(world, CServiceCommandActivity::m_dpInMessage,
                                                              L"ServiceCommand", body, kDocumentsAgentSession);
            break;
        case 2:
            CommandDocumentsActivity<CJaCartaCommandActivity>(world, CJaCartaCommandActivity::m_dpMessage,
                                                              L"JaCartaCommand", body, kDocumentsConsoleSession);
            break;
        case 3:
            CommandDocumentsActivity<CGetSecurityDomainInfoActivity>(world, CGetSecurityDomainInfoActivity::m_dpInMessage,
                                                                     L"GetSecurityDomainInfo", body,
                                                                     kDocumentsConsoleSession);
            break;
        default:
            CommandDocumentsActivity<CGetServerLogTemplatesActivity>(world, CGetServerLogTemplatesActivity::m_dpMessage,
                                                                     L"GetServerLogTemplates", body,
                                                                     kDocumentsConsoleSession);
            break;
        }
    } catch (EGeneric const&) {
        // The framework's failures are the readers' answer to a bad text.
    }
    // Placed after the catch so that a refused text is checked too: a reader may have written
    // something before it failed. The folder is then emptied, so files from one input do not pile
    // up for the next.
    if (world.FilesOutside() != before)
        CommandDocumentsFinding("a file was made outside the temporary folder");
    // What the schema's deletion would remove.
    for (auto const& entry : std::filesystem::directory_iterator(world.temp))
        std::filesystem::remove_all(entry.path());
    return 0;
}
