// Arbitrary "FederationCommand" bodies through the gateway commands and the
// two forced-synchronisation activities, on a real object model holding
// this server, a child server, a gateway of each and the console's session.
// The directory store cannot be reached (every command that needs a gate
// fails there), the certificate "decrypts" to the bytes it is given, and no
// named event exists. Every activity closes with either a reply or its
// exception, the federation-operation count is back to zero, no journal
// holds more entries than the request has gateways, and the messages to
// servers match the servers one to one.
//
// Input: the request body (UTF-8) up to a NUL, then the body of the child
// server's answer to the forced synchronisation.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "../tests/support/server_info_fake.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/federation_command_activities.h"
#include "meridot/operation_context.h"
#include "platform/account_store.h"
#include "platform/codepage.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/gateway.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/settings.h"
#include "saffen/yarrick_service.h"
#include "tiberan/certificate_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/users_service.h"

#include "fuzz_services.h"

namespace {

wchar_t const kFederationFuzzSession[] = L"{F0000000-0000-4000-8000-000000000087}";
using FederationFuzzList = std::list<SmartPtr<SmartPtrObj>>;

[[noreturn]] void FederationFuzzFinding(char const* what)
{
    std::fprintf(stderr, "federation_commands: %s\n", what);
    std::abort();
}

class FederationFuzzProvider : public qe::IServiceProvider {
public:
    explicit FederationFuzzProvider(SmartPtr<qe::IServiceLocator> locator) : m_locator(std::move(locator)) {}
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

class FederationFuzzServerInfo : public meridot_test::CServerInfoFake {
public:
    FederationFuzzServerInfo()
    {
        xml::pdocument document;
        document.put_xml_text(
            L"<ServerConfiguration><Properties><DirectoryService><Name>dirsrv</Name><DomainDN/><Port>389</Port>"
            L"<LocalPort>389</LocalPort><UseSSLConnection>false</UseSSLConnection><PollTime>60</PollTime>"
            L"<FederationPollTime>60</FederationPollTime><GlobalCatalogSync>10</GlobalCatalogSync>"
            L"<SchemaMasterCheckPeriod>5</SchemaMasterCheckPeriod></DirectoryService></Properties>"
            L"</ServerConfiguration>");
        m_directory.ReadSettings(document);
    }
    Halcyra::setting::CDirectoryServiceSetting& GetDirectoryServiceSetting() override { return m_directory; }
    LONG BeginFederationLoad() override { return ++m_operations; }
    LONG EndFederationLoad() override { return --m_operations; }
    ULONG GetCollectBalanceParameter() override { return 2; }

    LONG m_operations = 0;

private:
    Halcyra::setting::CDirectoryServiceSetting m_directory;
};

// A store that cannot be reached.
class FederationFuzzObjects : public VelixServer::IVtServerObjectsService {
public:
    std::shared_ptr<Yarrick2::IVtServerObjects> GetServerObjectsForKeys() override { Fail(); }
    std::shared_ptr<Yarrick2::IVtServerObjects> GetServerObjects() override { Fail(); }

private:
    [[noreturn]] static void Fail() { throw EGeneric(named_value("Text", std::string("directory not reachable"))); }
};

// Opens every "ciphertext" to its own bytes.
class FederationFuzzCertificates : public Tiberan::ICertificateService {
public:
    void CreateCertificate(std::wstring const&, std::wstring const&, std::wstring const&, DWORD) override {}
    std::vector<unsigned char> Decrypt(std::vector<unsigned char> const& data) override { return data; }
    void DecryptSecret(std::vector<unsigned char> const&, Tiberan::CSecretBuffer&) override
    {
        throw EGeneric(named_value("Text", std::string("no secrets here")));
    }
    std::vector<unsigned char> GetCertificate(std::wstring const&) override { return {}; }
    qe::SecureBuf<wchar_t> DecryptPassword(std::vector<unsigned char> const& data) override
    {
        std::wstring text = platform::FromUtf16LeBytes(data.data(), data.size() & ~std::size_t{1});
        return qe::SecureBuf<wchar_t>(text);
    }
};

template <class A>
struct FederationFuzzExposed : A {
    using A::GetValue;
    using A::Run;
    using A::SetValue;
};

SmartPtr<velix::messaging::IMessage> FederationFuzzMessage(std::wstring const& action, std::wstring const& body)
{
    SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(3, action, body);
    message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kFederationFuzzSession);
    return message;
}

std::size_t FederationFuzzCount(_value_t const& value)
{
    return value.has_value() ? static_cast<FederationFuzzList>(value).size() : 0;
}

void FederationFuzzClosed(_value_t const& out, _value_t const& failure, char const* what)
{
    bool const answered = out.has_value() && out.is_object() && value_cast<SmartPtr<velix::messaging::IMessage>>(out);
    bool const failed = value_cast<SmartPtr<qe::CExceptionHolder>>(failure) != nullptr;
    if (answered == failed)
        FederationFuzzFinding(what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static platform::ScopedMachineRoot const root;
    static SmartPtr<velix::network::ICommunicationManager> const manager = [] {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            FederationFuzzFinding("no domain");
        return velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator), L"",
                                                          velix::network::CCommunicationTimeout());
    }();
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    std::size_t const split = bytes.find('\0');
    std::wstring const body = as_wstring(bytes.substr(0, split), static_cast<int>(CP_UTF8));
    std::wstring const answer =
        split == std::string::npos ? std::wstring() : as_wstring(bytes.substr(split + 1), static_cast<int>(CP_UTF8));

    SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
    SmartPtr<qe::IServiceProvider> const provider(new FederationFuzzProvider(locator));
    SmartPtr<Rix::IRix> const rix = Rix::CreateRix(nullptr);
    SmartPtr<FederationFuzzServerInfo> const server(new FederationFuzzServerInfo);
    locator->Add(typeid(qe::INtSystemService), SmartPtr<qe::IService>(new qe::CNtSystemService(
                                                   SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
    locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
    locator->Add(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
    locator->Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));
    locator->Add(typeid(VelixServer::IVtServerObjectsService), SmartPtr<qe::IService>(new FederationFuzzObjects));
    locator->Add(typeid(Tiberan::ICertificateService), SmartPtr<qe::IService>(new FederationFuzzCertificates));
    locator->Add(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(new Tiberan::CGostCryptoService));
    locator->Add(typeid(Tiberan::ITeCryptService), SmartPtr<qe::IService>(new Tiberan::TeCryptService));
    locator->Add(typeid(Tiberan::IUsersService),
                 SmartPtr<qe::IService>(new Tiberan::CUsersService(L"dirsrv", 389, 0, L"")));
    locator->Add(typeid(velix::network::ICommunicationManagerService),
                 SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));

    Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(provider);
    Rix::CObjectKey const child = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-77-88-99-11");
    auto const insert = [&rix](Rix::CRixObject* object) {
        SmartPtr<Rix::CRixObject> node(object);
        rix->Insert(node);
    };
    auto* const own = new VelixServer::CHalcyra(Rix::g_NullKey, self);
    own->SetHostName(L"srv.alpha.test");
    insert(own);
    insert(new VelixServer::CHalcyra(self, child));
    auto* const mine = new VelixServer::Gateway(L"g1", 3);
    mine->SetServerId(self.GetInstanceID());
    insert(mine);
    auto* const theirs = new VelixServer::Gateway(L"g2", 2);
    theirs->SetServerId(L"S-1-5-21-1-1-1-1000");
    theirs->SetTargetServerKey(Rix::MakePObjectKey(child));
    insert(theirs);
    Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"c1");
    insert(new Rix::CRixObject(Rix::g_NullKey, console));
    auto* const session = new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", kFederationFuzzSession));
    session->SetUserName(L"ALPHA\\admin");
    session->AddGateway(L"g1");
    insert(session);

    SmartPtr<velix::messaging::IMessage> const request = FederationFuzzMessage(L"FederationCommand", body);
    std::size_t gateways = 0;
    {
        xml::pdocument document;
        if (document.put_xml_text(body) && document.get_root().valid())
            gateways = static_cast<std::size_t>(
                (document.get_root() >> xml::nodelist(L"//FederationCommand/Gateways/Gateway")).length());
    }

    using Command = FederationFuzzExposed<VelixServer::FederationCommandActivity>;
    SmartPtr<Command> const command(new Command);
    command->SetValue(Command::m_dpMessage, _value_t(request));
    command->Run(provider);
    FederationFuzzClosed(command->GetValue(Command::m_dpOutMessage), command->GetValue(Command::m_dpException),
                         "command neither answered nor failed");
    if (server->m_operations != 0)
        FederationFuzzFinding("federation operation left counted");
    if (FederationFuzzCount(command->GetValue(Command::m_dpSessionActionInfo)) > gateways)
        FederationFuzzFinding("more entries than gateways");

    using Force = FederationFuzzExposed<VelixServer::ForceSynchronizationActivity>;
    SmartPtr<Force> const force(new Force);
    force->SetValue(Force::m_dpMessage, _value_t(request));
    force->Run(provider);
    std::size_t const servers = FederationFuzzCount(force->GetValue(Force::m_dpServersList));
    _value_t const messages = force->GetValue(Force::m_dpMessagesList);
    if (servers != FederationFuzzCount(messages))
        FederationFuzzFinding("servers and messages differ");

    FederationFuzzList results;
    if (messages.has_value())
        for (SmartPtr<SmartPtrObj> const& item : static_cast<FederationFuzzList>(messages)) {
            (void)item;
            SmartPtr<VelixServer::CSendMessage2ClientsActivity::COperationContext> const record(
                new VelixServer::CSendMessage2ClientsActivity::COperationContext(child));
            record->SetReply(FederationFuzzMessage(L"FederationCommand.Response", answer));
            results.push_back(SmartPtr<SmartPtrObj>(record));
        }
    using Complete = FederationFuzzExposed<VelixServer::ForceSynchronizationCompleteActivity>;
    SmartPtr<Complete> const complete(new Complete);
    complete->SetValue(Complete::m_dpInMessage, _value_t(request));
    complete->SetValue(Complete::m_dpResults, _value_t(results));
    complete->SetValue(Complete::m_dpMessagesList, messages);
    complete->SetValue(Complete::m_dpSelfSynchronize, force->GetValue(Force::m_dpSelfSynchronize));
    complete->Run(provider);
    FederationFuzzClosed(complete->GetValue(Complete::m_dpOutMessage), complete->GetValue(Complete::m_dpException),
                         "completion neither answered nor failed");
    if (FederationFuzzCount(complete->GetValue(Complete::m_dpSessionActionInfo)) > gateways)
        FederationFuzzFinding("more synchronisation entries than gateways");
    return 0;
}
