// An administrator's install-type task documents through the request
// builder that turns them into the agent's "InstallCommand": for each of the
// commands, any text gives a request or raises the library's exception, and
// always ends. The repository hands out one folder that would leave its
// share, for the version 4294967295, which must be refused.
//
// Input: the first byte picks the command; the rest is the task document, a
// byte a character.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/support/server_info_fake.h"
#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/install_command_activity.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/scoped_machine_root.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "saffen/repository_service.h"
#include "saffen/rix_service.h"

#include "fuzz_services.h"

namespace {

// Reports on stderr and aborts, which the fuzzer records as a crash. The handler for EGeneric in
// the entry point cannot swallow it, because nothing is thrown.
[[noreturn]] void InstallRequestsFinding(char const* what)
{
    std::fprintf(stderr, "install_requests: %s\n", what);
    std::abort();
}

// Hands the builder the services of a shared locator. It keeps a reference and no list of its own,
// so the world can create it first and register services afterwards.
class InstallRequestsProvider : public qe::IServiceProvider {
public:
    explicit InstallRequestsProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
    bool IsContains(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        return m_locator->IsContains(type, name);
    }
    bool IsContains(qe::TypeInfo const& type) const override { return m_locator->IsContains(type); }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type, std::wstring const& name) const override
    {
        // An unregistered service gives a null pointer here; the locator is asked for it only once
        // it is known to be there.
        return IsContains(type, name) ? m_locator->Get(type, name) : SmartPtr<qe::IService>();
    }
    SmartPtr<qe::IService> Get(qe::TypeInfo const& type) const override
    {
        return IsContains(type) ? m_locator->Get(type) : SmartPtr<qe::IService>();
    }

private:
    SmartPtr<qe::IServiceLocator> m_locator;
};

// The two reads the builder makes; nothing else of the repository is its.
class InstallRequestsRepository : public VelixServer::IRepositoryService {
public:
    std::wstring GetShareName() override { return L"Repository"; }
    std::wstring GetPackagePath(std::uint32_t type, std::uint32_t version, std::uint32_t build) override
    {
        // The kind is checked before the version, so a request for another kind is a finding even
        // with the special version below.
        if (type != Install && type != Patch)
            InstallRequestsFinding("a package of another kind");
        if (version == 0xFFFFFFFFu)
            return L"..\\outside";
        // The path is relative and made from the caller's numbers: Install with version 10 and
        // build 5 gives install\10.5, Patch gives patch\10.5.
        return std::wstring(type == Install ? L"install\\" : L"patch\\") + std::to_wstring(version) + L"." +
               std::to_wstring(build);
    }
    // This and the overrides below need no return value, because Other does not return. Reaching
    // one of them means the builder has started to use more of the repository than its two reads.
    std::wstring GetPatchPath(std::uint32_t, std::uint32_t) override { Other(); }
    bool PreparePackage(CSoftwareId const&, std::uint32_t, std::uint32_t) override { Other(); }
    SoftwareList GetSoftwareList() override { Other(); }
    void AddSoftware(std::wstring const&, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::vector<std::wstring> const&) override
    {
        Other();
    }
    void RemoveSoftware(std::wstring const&, std::uint32_t, std::uint32_t, std::uint32_t) override { Other(); }
    UpdateEvent& GetUpdateEvent() override { Other(); }

private:
    [[noreturn]] static void Other() { InstallRequestsFinding("a repository operation the builder does not make"); }
};

// The builder with the command a first run would have read.
struct InstallRequestsBuilder : VelixServer::CInstallCommandActivity {
    // Sets the command directly, so CreateAgentMessage can be called without running the activity
    // first.
    explicit InstallRequestsBuilder(std::wstring command) { m_command = std::move(command); }
};

// Takes over a newly allocated object and returns nothing, so the caller sets the object up before
// handing it in.
template <class T>
void InstallRequestsInsert(SmartPtr<Rix::IRix> const& rix, T* object)
{
    SmartPtr<T> const held(object);
    SmartPtr<Rix::CRixObject> node(held);
    rix->Insert(node);
}

// Built once and reused for all inputs; nothing restores it in between, so state left in it by one
// input is seen by the next. The order of the members counts: the provider is initialized from the
// locator, and the machine root, being first, is destroyed last.
struct InstallRequestsWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator()};
    SmartPtr<qe::IServiceProvider> provider{new InstallRequestsProvider(locator)};
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    // Empty until the constructor body assigns it, after the domain join.
    SmartPtr<velix::network::ICommunicationManager> manager;

    InstallRequestsWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        // Without a domain the rest of the setup has nothing to stand on, so a failed join stops
        // the run at once and is not blamed on an input.
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            InstallRequestsFinding("no domain to join");
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()),
                                                             L"", velix::network::CCommunicationTimeout());
        // The service wraps the manager kept in the world, so both refer to one manager.
        locator->Add(typeid(velix::network::ICommunicationManagerService),
                     SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                       SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(rix)));
        locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new meridot_test::CServerInfoFake));
        // The repository that aborts on unexpected calls, so registering it also checks which
        // operations the builder uses.
        locator->Add(typeid(VelixServer::IRepositoryService), SmartPtr<qe::IService>(new InstallRequestsRepository));
        // Looked up through the provider, hence after the services are registered.
        Rix::CObjectKey const selfKey = VelixServer::CActivityHelper::GetSelfServerKey(provider);
        auto* self = new VelixServer::CHalcyra(Rix::g_NullKey, selfKey);
        self->SetHostName(L"srv1.alpha.test");
        // The host name is already set at this point. The null parent key makes this server the
        // top of the model, and it is the model's only object.
        InstallRequestsInsert(rix, self);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Constructed on the first call, even when that input is empty.
    static InstallRequestsWorld world;
    // Without a first byte there is no command to pick, and data[0] must not be read.
    if (size == 0)
        return 0;
    // The last entry repeats the first with a capital letter, so a command in another case goes
    // through the builder as well.
    static wchar_t const* const kCommands[] = {L"update", L"installPatch", L"uninstallAllPatches", L"repair",
                                               L"uninstall", L"Update"};
    // The remainder maps every byte value to an entry: 10 % 6 is 4, "uninstall", and 255 % 6 is 3,
    // "repair". The count comes from the array, but adding a command changes what existing inputs
    // select.
    std::wstring const command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
    std::wstring text;
    // Starts after the command byte. The bytes are unsigned, so 0xFF becomes U+00FF and not a
    // negative value.
    for (std::size_t i = 1; i < size; ++i)
        text += static_cast<wchar_t>(data[i]);
    // Covers the parsing as well as the builder, since both may raise the library's exception.
    // Other exception types are not caught and end the process.
    try {
        xml::pdocument document;
        // Text that is not XML never reaches the builder and counts as an ordinary end, not as a
        // finding.
        if (!document.put_xml_text(text))
            return 0;
        // Takes the root whatever its name is, so the builder also meets documents that are no
        // task at all.
        xml::pnode const root = document.get_root();
        if (!root.valid())
            return 0;
        // A new builder for each input, so its command and other state do not carry over.
        InstallRequestsBuilder builder(command);
        SmartPtr<velix::messaging::IMessage> const request =
            builder.CreateAgentMessage(world.provider, root, L"{7a5c0000-0000-4000-8000-000000000001}");
        // A refusal has to come as an exception; a null request would leave the caller with
        // neither a message nor a reason.
        if (!request)
            InstallRequestsFinding("no request and no exception");
    } catch (EGeneric const&) {
    }
    // Reached both with a finished request and after a caught refusal; the two are equally good
    // outcomes.
    return 0;
}
