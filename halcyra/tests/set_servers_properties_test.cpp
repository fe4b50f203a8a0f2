// A console's "SetServersProperties" request on the real server object: the
// directories land in "ServerConfig.xml" (read back with xmllint), the trace
// settings in the registry's trace key, the alert filter in the directory
// store (read back with ldapsearch from a private slapd); a request that
// names another server changes nothing, and the journal entry follows.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halcyra.h"
#include "install_data.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "meridot/config/configuration_activities.h"
#include "meridot/message_ids.h"
#include "outside_tools.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/ua_filter.h"
#include "saffen/rix_service.h"
#include "saffen/tracking_service.h"
#include "saffen/yarrick_service.h"
#include "seed_writer.h"
#include "server_directory.h"
#include "slapd_server.h"
#include "tiberan/trace_settings_service.h"
#include "toys.h"
#include "yarrick/endpoint_map.h"

namespace {

using namespace Velix;
namespace fs = std::filesystem;
using halcyra_test::kInstall;
using Record = SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>;

constexpr wchar_t kPropertiesDirectoryHost[] = L"dirsrv.properties.test";
std::wstring const kPropertiesSecurityDomain = L"d0000000-0000-4000-8000-0000000000b7";
std::wstring const kPropertiesSession = L"{D0000000-0000-4000-8000-000000000001}";

std::string PropertiesXPath(std::string const& file, std::string const& expression)
{
    int status = 0;
    std::string const out =
        quornel_test::Run("xmllint --xpath '" + expression + "' " + quornel_test::Quoted(file) + " 2>&1", status);
    EXPECT_EQ(0, status) << out;
    return !out.empty() && out.back() == '\n' ? out.substr(0, out.size() - 1) : out;
}

// A text value of the trace key or of one of its module keys.
std::wstring TraceText(std::wstring const& module, wchar_t const* name)
{
    std::wstring key = Tiberan::CTraceSettingsService::TraceKey;
    if (!module.empty())
        key += L"\\" + module;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return L"(no key)";
    std::vector<BYTE> bytes(1024);
    DWORD size = static_cast<DWORD>(bytes.size());
    DWORD type = 0;
    LONG const status = RegQueryValueExW(handle, name, nullptr, &type, bytes.data(), &size);
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        return L"(no value)";
    // The registry keeps UTF-16 units.
    std::wstring text;
    for (DWORD i = 0; i + 1 < size; i += 2)
        text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

class CPropertiesRoot : public CSequenceActivity {
public:
    static SmartPtr<CDependencyProperty> const& Property(wchar_t const* name)
    {
        static std::mutex lock;
        static std::map<std::wstring, SmartPtr<CDependencyProperty>> properties;
        std::lock_guard guard(lock);
        auto& p = properties[name];
        if (!p)
            p = CDependencyProperty::Register(name, new CValuePropertyMetadata, false);
        return p;
    }
    CPropertiesRoot() : CSequenceActivity(2)
    {
        for (wchar_t const* name : {L"Message", L"SessionId", L"OutMessage", L"Exception", L"SessionActionInfo"})
            RegisterProperty(Property(name));
    }
};

struct Answer {
    SmartPtr<velix::messaging::IMessage> reply;
    SmartPtr<qe::CExceptionHolder> exception;
    Record record;
};

class ServerProperties : public drumlet_test::RuntimeFixture {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        fs::create_directories(platform::HostPathFromWindows(kInstall));
        halcyra_test::CopyInstallData(kInstall);
        quornel_test::WriteFile(ConfigFile(), "<?xml version=\"1.0\"?>\n<ServerConfiguration><Properties>"
                                              "<TempDirectory>C:\\Srv\\Temp\\</TempDirectory>"
                                              "<ArchivesDirectory>C:\\Srv\\Archives\\</ArchivesDirectory>"
                                              "<RepositoryDirectory>C:\\Srv\\Repository\\</RepositoryDirectory>"
                                              "<System><DelayStart>3600</DelayStart><StartPause>0</StartPause>"
                                              "</System></Properties></ServerConfiguration>\n");
        m_server = SmartPtr<Halcyra::CHalcyra>(new Halcyra::CHalcyra(SmartPtr<qe::ITraceService>(trace)));
        m_server->Start(kInstall);

        RuntimeFixture::SetUp();
        m_system = SmartPtr<qe::INtSystemService>(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        m_self = m_system->GetDomainComputerSID()->toString();
        m_locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(trace));
        m_rix = Rix::CreateRix(SmartPtr<qe::IServiceLocator>(m_locator));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(m_server));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(m_system));
        runtime->AddService(typeid(Tiberan::ITraceSettingsService),
                            SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
        m_manager = velix::network::CreateCommunicationManager(
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()), L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(m_manager)));

        // The store with this server's record, over a private slapd.
        char pattern[] = "/tmp/properties.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_slapd = halcyra_test::StartSeededSlapd(halcyra_test::ServerSeed(kPropertiesSecurityDomain), m_folder);
        ASSERT_EQ(0, Yarrick2::SetEndpoint(kPropertiesDirectoryHost, halcyra_test::kDirectoryPort,
                                           as_wstring(m_slapd->Ldapi())));
        m_directory = SmartPtr<VelixServer::CYarrickServiceCore>(new VelixServer::CYarrickServiceCore(
            SmartPtr<qe::IServiceLocator>(m_locator), false, kPropertiesDirectoryHost, 0, 0,
            halcyra_test::kDirectoryPort, 0, L"DC={" + kPropertiesSecurityDomain + L"},DC=Vantorel-GC"));
        runtime->AddService(typeid(VelixServer::IYarrickService), SmartPtr<qe::IService>(m_directory));

        // This server's own object and the console's session.
        m_own = SmartPtr<VelixServer::CHalcyra>(
            new VelixServer::CHalcyra(Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", m_self)));
        SmartPtr<Rix::CRixObject> own(m_own);
        m_rix->Insert(own);
        SmartPtr<VelixServer::CSession> const session(new VelixServer::CSession(
            Rix::MakeObjectKey(L"Console", L"Vantorel", L"console"),
            Rix::MakeObjectKey(L"Session", L"Logic", kPropertiesSession)));
        session->SetUserName(L"ALPHA\\operator");
        session->SetUserSid(L"S-1-5-21-9-1105");
        SmartPtr<Rix::CRixObject> node(session);
        m_rix->Insert(node);

        auto const activities = runtime->GetActivityFactoryLocatorService();
        using VelixServer::CSetServersPropertiesActivity;
        using VelixServer::CSetServersPropertiesErrorActivity;
        activities->Add(CSetServersPropertiesActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CSetServersPropertiesActivity>));
        activities->Add(CSetServersPropertiesErrorActivity::m_name,
                        SmartPtr<IActivityFactory>(new CActivityFactory<CSetServersPropertiesErrorActivity>));
        activities->Add(L"PropertiesRoot", SmartPtr<IActivityFactory>(new CActivityFactory<CPropertiesRoot>));
        for (std::wstring const type : {CSetServersPropertiesActivity::m_name, CSetServersPropertiesErrorActivity::m_name}) {
            SmartPtr<CSchemaNode> step = drumlet_test::Node(type, type);
            drumlet_test::Linked(step, L"Root", L"Message", L"InMessage");
            for (wchar_t const* name : {L"SessionId", L"OutMessage", L"Exception", L"SessionActionInfo"})
                if (type == CSetServersPropertiesActivity::m_name || std::wstring(name) != L"OutMessage")
                    drumlet_test::Linked(step, L"Root", name, name);
            AddSchema(type, drumlet_test::Node(L"PropertiesRoot", L"Root", {step}));
        }
    }
    void TearDown() override
    {
        RuntimeFixture::TearDown();
        m_manager->Dispose();
        m_directory->Dispose();
        m_slapd.reset();
        if (!m_folder.empty())
            fs::remove_all(m_folder);
        m_server->Stop();
    }

    std::string ConfigFile() const { return platform::HostPathFromWindows(std::wstring(kInstall) + L"ServerConfig.xml"); }

    std::wstring Body(std::wstring const& property, std::wstring const& servers = L"") const
    {
        std::wstring const named = servers.empty() ? L"<Server type=\"Vantorel\" class=\"Server\" CSID=\"S-1-5-21-5-1\"/>"
                                                     L"<Server type=\"Vantorel\" class=\"Server\" CSID=\"" + m_self + L"\"/>"
                                                   : servers;
        return L"<SetServersProperties><Servers>" + named + L"</Servers><Properties>" + property +
               L"</Properties></SetServersProperties>";
    }

    Answer Ask(std::wstring const& body, std::wstring const& schema = VelixServer::CSetServersPropertiesActivity::m_name,
               SmartPtr<qe::CExceptionHolder> const& held = {})
    {
        SmartPtr<velix::messaging::IMessage> const message =
            velix::messaging::CreateMessage(3, L"SetServersProperties", body);
        message->GetHeaders()->GetWellKnownHeaders().SetSessionID(kPropertiesSession);
        drumlet_test::Ending const ending = RunToEnd(schema, {{L"Message", _value_t(message)},
                                                              {L"SessionId", _value_t(kPropertiesSession)},
                                                              {L"Exception", _value_t(held)}});
        EXPECT_FALSE(ending.terminated) << as_string(ending.description);
        Answer answer;
        auto const get = [&](wchar_t const* name) {
            auto const found = ending.outputs.find(name);
            return found == ending.outputs.end() ? _value_t() : found->second;
        };
        if (_value_t const v = get(L"OutMessage"); v.has_value() && v.is_object())
            answer.reply = value_cast<SmartPtr<velix::messaging::IMessage>>(v);
        if (_value_t const v = get(L"Exception"); v.has_value() && v.is_object())
            answer.exception = value_cast<SmartPtr<qe::CExceptionHolder>>(v);
        if (_value_t const v = get(L"SessionActionInfo"); v.has_value())
            answer.record = value_cast<Record>(v);
        return answer;
    }

    // "code reboot" of the reply's one Server element, after checking it names this server.
    std::wstring Reply(Answer const& answer) const
    {
        if (!answer.reply)
            return L"(no reply)";
        EXPECT_EQ(L"SetServersProperties.Response", answer.reply->GetHeaders()->GetWellKnownHeaders().GetAction());
        xml::pdocument document;
        EXPECT_TRUE(document.put_xml_text(answer.reply->GetBody()));
        xml::pnodelist const servers =
            document >> xml::nodelist(L"/SetServersProperties.Response/ResponseServers/Server");
        EXPECT_EQ(1, servers.length());
        xml::pnode const server = servers.item(0);
        EXPECT_EQ(L"Vantorel", server.get_attribute(L"type").get_text().wstr());
        EXPECT_EQ(L"Server", server.get_attribute(L"class").get_text().wstr());
        EXPECT_EQ(m_self, server.get_attribute(L"CSID").get_text().wstr());
        xml::pnode const reboot = server.get_attribute(L"rebootRequired");
        return server.get_attribute(L"responseCode").get_text().wstr() + L" " +
               (reboot.valid() ? reboot.get_text().wstr() : L"-");
    }

    // "ServerUAFilter" of this server's record as ldapsearch prints it.
    std::string StoredFilter() const
    {
        std::string const ldif =
            m_slapd->Search("DC={" + as_string(kPropertiesSecurityDomain) + "},DC=Vantorel-GC",
                            "(&(objectClass=yrkServer)(cn=" + as_string(m_self) + "))", "yrkServerUaFilter");
        EXPECT_NE(std::string::npos, ldif.find("dn:")) << ldif;
        std::size_t const at = ldif.find("yrkServerUaFilter:");
        if (at == std::string::npos)
            return "(none)";
        std::size_t const end = ldif.find('\n', at);
        std::string value = ldif.substr(at + 18, end - at - 18);
        // "::" and base64 for a value LDIF cannot show as it is.
        if (!value.empty() && value[0] == ':') {
            std::vector<unsigned char> const bytes = qe::base64::Decode(value.substr(value.find_first_not_of(": ")));
            return std::string(bytes.begin(), bytes.end());
        }
        std::size_t const first = value.find_first_not_of(' ');
        return first == std::string::npos ? std::string() : value.substr(first);
    }

    std::vector<std::wstring> Parameters(Record const& record) const
    {
        return record ? std::vector<std::wstring>(record->parameters.begin(), record->parameters.end())
                      : std::vector<std::wstring>();
    }
    std::vector<std::wstring> Requester() const
    {
        return {L"ALPHA\\operator", L"S-1-5-21-9-1105", m_system->GetComputerNameW(), m_self};
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<Halcyra::CHalcyra> m_server;
    SmartPtr<qe::INtSystemService> m_system;
    std::wstring m_self;
    SmartPtr<qe::CServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<Rix::IRix> m_rix;
    SmartPtr<VelixServer::CHalcyra> m_own;
    SmartPtr<velix::network::ICommunicationManager> m_manager;
    std::string m_folder;
    std::unique_ptr<yarrick_test::SlapdServer> m_slapd;
    SmartPtr<VelixServer::CYarrickServiceCore> m_directory;
};

TEST_F(ServerProperties, EachDirectoryIsWrittenForTheNextStartAndIntoTheModel)
{
    struct Case {
        wchar_t const* element;
        std::wstring text;
        std::string configured; // as "ServerConfig.xml" holds it
        std::wstring (VelixServer::CHalcyra::*model)() const;
        unsigned displayName;
    };
    Case const cases[] = {
        {L"ArchivesDirectory", L"C:\\Srv\\NewArchives", "C:\\Srv\\NewArchives\\", &VelixServer::CHalcyra::GetArchivesDirectory,
         VelixServer::msg::PropertyArchivesDirectory},
        {L"TempDirectory", L"C:\\Srv\\NewTemp\\", "C:\\Srv\\NewTemp\\", &VelixServer::CHalcyra::GetTempDirectory,
         VelixServer::msg::PropertyTempDirectory},
        {L"RepositoryDirectory", L"C:/Srv/Repository2", "C:/Srv/Repository2\\", &VelixServer::CHalcyra::GetRepositoryDirectory,
         VelixServer::msg::PropertyRepositoryDirectory},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(as_string(c.element));
        // A second property is ignored.
        Answer const answer = Ask(Body(std::wstring(L"<") + c.element + L">" + c.text + L"</" + c.element +
                                       L"><TempDirectory>C:\\Srv\\Ignored</TempDirectory>"));
        EXPECT_FALSE(answer.exception);
        EXPECT_EQ(L"OK true", Reply(answer));
        EXPECT_EQ(c.configured, PropertiesXPath(ConfigFile(), "string(/ServerConfiguration/Properties/" +
                                                                   as_string(c.element) + ")"));
        EXPECT_TRUE(fs::is_directory(platform::HostPathFromWindows(as_wstring(c.configured))));
        EXPECT_EQ(as_wstring(c.configured), ((*m_own).*c.model)());
        ASSERT_TRUE(answer.record);
        EXPECT_EQ(500u, answer.record->eventCode);
        EXPECT_EQ(870u, answer.record->messageTemplate);
        std::vector<std::wstring> expected = Requester();
        expected.push_back(qe::LoadModuleString(
            qe::ModuleOfAddress(reinterpret_cast<void const*>(&VelixServer::CActivityHelper::Exception2XmlString)),
            c.displayName));
        EXPECT_EQ(expected, Parameters(answer.record));
    }
    EXPECT_FALSE(fs::exists(platform::HostPathFromWindows(L"C:\\Srv\\Ignored")));

    // A path that climbs is answered with the error and changes nothing.
    std::string const before = PropertiesXPath(ConfigFile(), "string(/ServerConfiguration/Properties/ArchivesDirectory)");
    Answer const climbing = Ask(Body(L"<ArchivesDirectory>C:\\Srv\\NewArchives\\..\\..\\Windows</ArchivesDirectory>"));
    EXPECT_FALSE(climbing.exception);
    EXPECT_EQ(L"Error -", Reply(climbing));
    EXPECT_NE(std::wstring::npos, climbing.reply->GetBody().find(L"ArgumentException"));
    EXPECT_EQ(before, PropertiesXPath(ConfigFile(), "string(/ServerConfiguration/Properties/ArchivesDirectory)"));
    EXPECT_EQ(500u, climbing.record->eventCode);
}

TEST_F(ServerProperties, TraceSettingsAndTheAlertFilter)
{
    Answer const traces = Ask(Body(
        L"<TraceSettings><Common traceDir=\"C:\\Traces\" commonFile=\"on\" forceCommonSettings=\"0\"/>"
        L"<Modules><Module name=\"Halcyra\" filePath=\"C:\\Traces\\halcyra.log\" commonFile=\"off\" "
        L"takeFromCommonSettings=\"0\"/></Modules></TraceSettings>"));
    EXPECT_FALSE(traces.exception);
    EXPECT_EQ(L"OK true", Reply(traces));
    EXPECT_EQ(L"C:\\Traces", TraceText(L"", L"TracePath"));
    EXPECT_EQ(L"C:\\Traces\\halcyra.log", TraceText(L"Halcyra", L"CommonFileName"));
    ASSERT_TRUE(m_own->GetTraceSettings());
    EXPECT_EQ(L"C:\\Traces", m_own->GetTraceSettings()->m_common.m_path);
    EXPECT_EQ(1u, m_own->GetTraceSettings()->m_modules.count(L"Halcyra"));

    Answer const alerts = Ask(Body(L"<ServerSessionSettings><UAFilter enable=\"true\" inversion=\"false\">"
                                   L"<Rule name=\"r\" sourceName=\"s\" category=\"1\" eventIds=\"4625\"/></UAFilter>"
                                   L"</ServerSessionSettings>"));
    EXPECT_FALSE(alerts.exception) << (alerts.exception ? alerts.exception->GetException().what() : "");
    EXPECT_EQ(L"OK false", Reply(alerts));
    EXPECT_EQ("<UAFilter enable=\"true\" inversion=\"false\"><Rule name=\"r\" sourceName=\"s\" category=\"1\" "
              "eventIds=\"4625\"/></UAFilter>",
              StoredFilter());
    ASSERT_TRUE(m_own->GetUaFilter());
    EXPECT_TRUE(m_own->GetUaFilter()->m_enable);

    // Without a filter element: an empty, disabled filter and an empty value.
    Answer const cleared = Ask(Body(L"<ServerSessionSettings/>"));
    EXPECT_EQ(L"OK false", Reply(cleared));
    EXPECT_FALSE(m_own->GetUaFilter()->IsValid());
    EXPECT_EQ("", StoredFilter());
}

TEST_F(ServerProperties, RequestsThatChangeNothing)
{
    std::string const before = PropertiesXPath(ConfigFile(), "string(/ServerConfiguration/Properties/TempDirectory)");

    // Another server, or this one under another class.
    for (std::wstring const& servers : {std::wstring(L"<Server type=\"Vantorel\" class=\"Server\" CSID=\"S-1-5-21-5-1\"/>"),
                                       L"<Server type=\"Vantorel\" class=\"Service\" CSID=\"" + m_self + L"\"/>"}) {
        Answer const answer = Ask(Body(L"<TempDirectory>C:\\Srv\\Other</TempDirectory>", servers));
        EXPECT_FALSE(answer.reply);
        ASSERT_TRUE(answer.exception);
        EXPECT_EQ(L"SetServersProperties/Servers", answer.exception->GetException().get_value("ArgumentName").as_wstring());
        ASSERT_TRUE(answer.record);
        EXPECT_EQ(501u, answer.record->eventCode);
        EXPECT_EQ(871u, answer.record->messageTemplate);
    }
    EXPECT_EQ(before, PropertiesXPath(ConfigFile(), "string(/ServerConfiguration/Properties/TempDirectory)"));
    EXPECT_FALSE(fs::exists(platform::HostPathFromWindows(L"C:\\Srv\\Other")));

    // An unknown property is answered as an error; the entry names it.
    Answer const unknown = Ask(Body(L"<Colour>blue</Colour>"));
    EXPECT_FALSE(unknown.exception);
    EXPECT_EQ(L"Error -", Reply(unknown));
    EXPECT_EQ(500u, unknown.record->eventCode);
    EXPECT_EQ(L"Colour", Parameters(unknown.record).back());
    EXPECT_FALSE(trace->Find(L"Unknown property: ").empty());

    // The error activity's entry of a request that failed before it.
    EGeneric const refused(named_value("Description", std::string("refused")));
    Answer const failed = Ask(Body(L"<TempDirectory>C:\\Srv\\Other</TempDirectory>"),
                              VelixServer::CSetServersPropertiesErrorActivity::m_name,
                              SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(refused)));
    ASSERT_TRUE(failed.record);
    EXPECT_EQ(501u, failed.record->eventCode);
    std::vector<std::wstring> const parameters = Parameters(failed.record);
    ASSERT_EQ(6u, parameters.size());
    EXPECT_EQ(Requester(), std::vector<std::wstring>(parameters.begin(), parameters.begin() + 4));
}

} // namespace
