#include "saffen/settings.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/value_convert.h"
#include "ko/xml.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/base64.h"
#include "qe/crypt_data_service.h"
#include "qe/guard.h"

namespace {

using namespace Halcyra::setting;
using WideBuf = qe::SecureBuf<wchar_t, 0>;

constexpr wchar_t kInstall[] = L"D:\\Srv";

std::wstring Open(WideBuf const& secret)
{
    auto const plain = secret.GetPlainText();
    return std::wstring(plain.Data(), plain.Length());
}

// What the credentials tool stores: the machine-scope blob of the text's
// UTF-16LE units, in base64.
std::wstring Protect(std::wstring text)
{
    SmartPtr<qe::ICryptDataService> const crypt(new qe::CCryptDataService);
    WideBuf const secret(text);
    return as_wstring(qe::base64::Encode(crypt->ProtectData(secret, qe::ICryptDataService::LocalMachine)));
}

xml::pdocument Parse(std::wstring const& text)
{
    xml::pdocument document;
    EXPECT_TRUE(document.put_xml_text(text)) << ko::wstring_to_string(text);
    return document;
}

// A configuration whose Properties hold the given markup.
xml::pdocument WithProperties(std::wstring const& inner)
{
    return Parse(L"<ServerConfiguration><Properties>" + inner + L"</Properties></ServerConfiguration>");
}

// The six objects, read in the server's order.
struct Settings {
    CDirectorySetting directory;
    CSystemSetting system;
    CDirectoryServiceSetting directoryService;
    CDBSetting db;
    CTrackingSetting tracking;
    CPenlarkSetting penlark;

    void Read(xml::pdocument const& document)
    {
        directory.SetInstallDirectory(kInstall);
        directory.ReadSettings(document);
        db.ReadSetting(document);
        directoryService.ReadSettings(document);
        system.ReadSetting(document);
        tracking.ReadSetting(document);
        penlark.ReadSettings(document, directory.GetInstallDirectory());
    }
};

// Every reader by name, for the tables of refusals.
std::vector<std::pair<char const*, std::function<void(Settings&, xml::pdocument const&)>>> const kReaders = {
    {"directory", [](Settings& s, xml::pdocument const& d) { s.directory.ReadSettings(d); }},
    {"system", [](Settings& s, xml::pdocument const& d) { s.system.ReadSetting(d); }},
    {"directory service", [](Settings& s, xml::pdocument const& d) { s.directoryService.ReadSettings(d); }},
    {"db", [](Settings& s, xml::pdocument const& d) { s.db.ReadSetting(d); }},
    {"tracking", [](Settings& s, xml::pdocument const& d) { s.tracking.ReadSetting(d); }},
    {"penlark", [](Settings& s, xml::pdocument const& d) { s.penlark.ReadSettings(d, kInstall); }},
};

class SettingsTest : public ::testing::Test {
protected:
    // Loads a golden file as the server does: from the install directory, by its Windows path.
    xml::pdocument LoadGolden(char const* name)
    {
        std::filesystem::path const folder = platform::HostPathFromWindows(L"D:\\Srv");
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(std::filesystem::path(SAFFEN_SETTINGS_TEST_DATA) / name / "ServerConfig.xml",
                                   folder / "ServerConfig.xml", std::filesystem::copy_options::overwrite_existing);
        xml::pdocument document;
        EXPECT_TRUE(document.load_xml("D:\\Srv\\ServerConfig.xml"));
        return document;
    }

    platform::ScopedMachineRoot m_root;
};

TEST_F(SettingsTest, FullFileGivesEveryValue)
{
    Settings s;
    s.Read(LoadGolden("full"));

    EXPECT_EQ(s.directory.GetInstallDirectory(), L"D:\\Srv\\");
    EXPECT_EQ(s.directory.GetTempDirectory(), L"D:\\Data\\Tmp\\");
    EXPECT_EQ(s.directory.GetArchiveDirectory(), L"E:\\Archive\\");
    EXPECT_EQ(s.directory.GetRepositoryDirectory(), L"\\\\store\\repo\\");
    EXPECT_EQ(s.directory.GetPassportDirectory(), L"D:\\Data\\Passports/");
    EXPECT_EQ(s.directory.GetUaDataSchemaFileName(), L"Ua2.xml");
    EXPECT_EQ(s.directory.GetEventDataSchemaFileName(), L"Event2.xml");
    EXPECT_EQ(s.directory.GetServerDataSchemaFileName(), L"Server2.xml");

    EXPECT_EQ(s.db.GetDataBaseType(), CDBSetting::DataBaseOracle);
    EXPECT_EQ(s.db.GetDataSource(), L"db.example.test,1433");
    EXPECT_EQ(s.db.GetSchemaName(), L"VT_CUSTOM");
    EXPECT_EQ(s.db.GetUserNameW(), L"plainuser");
    EXPECT_TRUE(s.db.GetUserPassword().IsEmpty());
    EXPECT_EQ(s.db.GetConnectionPoolSize(), 25u);

    EXPECT_EQ(s.directoryService.GetType(), L"LDS");
    EXPECT_EQ(s.directoryService.GetServerName(), L"lds.example.test");
    EXPECT_EQ(s.directoryService.GetDomainDN(), L"CN=Vantorel,DC=example,DC=test");
    EXPECT_EQ(s.directoryService.GetPort(), 50000u);
    EXPECT_EQ(s.directoryService.GetSSLPort(), 50001u);
    EXPECT_EQ(s.directoryService.GetLocalPort(), 389u);
    EXPECT_EQ(s.directoryService.GetLocalSSLPort(), 636u);
    EXPECT_TRUE(s.directoryService.UseSSLConnection());
    EXPECT_EQ(s.directoryService.GetPollTime(), 45u);
    EXPECT_EQ(s.directoryService.GetFederationPollTime(), 900u);
    EXPECT_EQ(s.directoryService.GetGlobalCatalogSync(), 120u);
    EXPECT_EQ(s.directoryService.GetSchemaMasterCheckPeriod(), 7u);

    EXPECT_EQ(s.system.GetDelayStart(), 15u);
    EXPECT_EQ(s.system.GetStartPause(), 2500u);
    EXPECT_EQ(s.system.GetMultiEventMaxSize(), 1048576u);
    EXPECT_EQ(s.system.GetDbCheckPeriod(), 5);
    EXPECT_EQ(s.system.GetDbCheckLimit(), 75);
    EXPECT_EQ(s.system.GetReportBalanceParameter(), 21u);
    EXPECT_EQ(s.system.GetInvokeBalanceParameter(), 22u);
    EXPECT_EQ(s.system.GetCollectBalanceParameter(), 23u);
    EXPECT_EQ(s.system.GetZemPoliciesUpdateBalanceParameter(), 24u);
    EXPECT_FALSE(s.system.IsHidingConfigurationNames());
    EXPECT_TRUE(s.system.IsDebugMode());
    EXPECT_FALSE(s.system.IsServerPolicyEnabed());
    EXPECT_FALSE(s.system.IsServerHierarchyEnabled());
    EXPECT_TRUE(s.system.IsServerPolicyOrderReversed());
    EXPECT_EQ(s.system.GetParentServerReconnectPeriod(), 90u);
    EXPECT_EQ(s.system.GetStartRetry(), 5);
    EXPECT_EQ(s.system.GetActivityThreadPoolMaxThreads(), 64);
    EXPECT_EQ(s.system.GetActivityThreadPoolMinThreads(), 8);
    EXPECT_EQ(s.system.GetZemPoliciesUpdateDelay(), 0u);
    EXPECT_EQ(s.system.GetZemTasksBalanceParameter(), 11u);
    EXPECT_EQ(s.system.GetZemTasksCheckTimeout(), 120u);
    EXPECT_EQ(s.system.GetZemTasksResumeTimeout(), 1200u);
    EXPECT_EQ(s.system.GetUaLifeTime(), 300u);
    EXPECT_FALSE(s.system.GetDeleteTempFiles());

    // Off by default, the listed codes as they say, an entry without a switch on.
    EXPECT_FALSE(s.tracking.IsOn(1));
    EXPECT_TRUE(s.tracking.IsOn(40));
    EXPECT_TRUE(s.tracking.IsOn(616));
    EXPECT_FALSE(s.tracking.IsOn(609));
    EXPECT_TRUE(s.tracking.IsOn(610));

    EXPECT_EQ(s.penlark.GetLogin(), L"fwadmin");
    EXPECT_EQ(s.penlark.GetPas(), L"c2VjcmV0LWJ5dGVz");
    EXPECT_EQ(s.penlark.GetApiDirectory(), L"D:\\Penlark\\Api\\");
}

TEST_F(SettingsTest, EmptyPropertiesGiveTheDefaults)
{
    Settings s;
    s.Read(LoadGolden("defaults"));

    EXPECT_EQ(s.directory.GetTempDirectory(), L"D:\\Srv\\Temp\\");
    EXPECT_EQ(s.directory.GetArchiveDirectory(), L"D:\\Srv\\Archives\\");
    EXPECT_EQ(s.directory.GetRepositoryDirectory(), L"D:\\Srv\\Repository\\");
    EXPECT_EQ(s.directory.GetPassportDirectory(), L"D:\\Srv\\Passports\\");
    EXPECT_EQ(s.directory.GetUaDataSchemaFileName(), L"UaDataSchema.xml");
    EXPECT_EQ(s.directory.GetEventDataSchemaFileName(), L"EventDataSchema.xml");
    EXPECT_EQ(s.directory.GetServerDataSchemaFileName(), L"ServerDataSchema.xml");

    EXPECT_EQ(s.db.GetDataBaseType(), CDBSetting::DataBaseSqlServer);
    EXPECT_EQ(s.db.GetDataSource(), L"");
    EXPECT_EQ(s.db.GetSchemaName(), L"VT7_SERVER_SCHEMA");
    EXPECT_EQ(s.db.GetUserNameW(), L"");
    EXPECT_TRUE(s.db.GetUserPassword().IsEmpty());
    EXPECT_EQ(s.db.GetConnectionPoolSize(), 10u);

    EXPECT_EQ(s.directoryService.GetType(), L"");
    EXPECT_EQ(s.directoryService.GetServerName(), L"");
    EXPECT_EQ(s.directoryService.GetDomainDN(), L"");
    EXPECT_EQ(s.directoryService.GetPort(), 0u);
    EXPECT_EQ(s.directoryService.GetSSLPort(), 0u);
    EXPECT_EQ(s.directoryService.GetLocalPort(), 0u);
    EXPECT_EQ(s.directoryService.GetLocalSSLPort(), 0u);
    EXPECT_FALSE(s.directoryService.UseSSLConnection());
    EXPECT_EQ(s.directoryService.GetPollTime(), 60u);
    EXPECT_EQ(s.directoryService.GetFederationPollTime(), 300u);
    EXPECT_EQ(s.directoryService.GetGlobalCatalogSync(), 60u);
    EXPECT_EQ(s.directoryService.GetSchemaMasterCheckPeriod(), 10u);

    EXPECT_EQ(s.system.GetDelayStart(), 0u);
    EXPECT_EQ(s.system.GetStartPause(), 30000u);
    EXPECT_EQ(s.system.GetMultiEventMaxSize(), 67108864u);
    EXPECT_EQ(s.system.GetDbCheckPeriod(), 10);
    EXPECT_EQ(s.system.GetDbCheckLimit(), 90);
    EXPECT_EQ(s.system.GetReportBalanceParameter(), 20u);
    EXPECT_EQ(s.system.GetInvokeBalanceParameter(), 20u);
    EXPECT_EQ(s.system.GetCollectBalanceParameter(), 20u);
    EXPECT_EQ(s.system.GetZemPoliciesUpdateBalanceParameter(), 20u);
    EXPECT_TRUE(s.system.IsHidingConfigurationNames());
    EXPECT_FALSE(s.system.IsDebugMode());
    EXPECT_TRUE(s.system.IsServerPolicyEnabed());
    EXPECT_TRUE(s.system.IsServerHierarchyEnabled());
    EXPECT_FALSE(s.system.IsServerPolicyOrderReversed());
    EXPECT_EQ(s.system.GetParentServerReconnectPeriod(), 60u);
    EXPECT_EQ(s.system.GetStartRetry(), 3);
    EXPECT_EQ(s.system.GetActivityThreadPoolMaxThreads(), 32);
    EXPECT_EQ(s.system.GetActivityThreadPoolMinThreads(), 4);
    EXPECT_EQ(s.system.GetZemPoliciesUpdateDelay(), 30u);
    EXPECT_EQ(s.system.GetZemTasksBalanceParameter(), 10u);
    EXPECT_EQ(s.system.GetZemTasksCheckTimeout(), 60u);
    EXPECT_EQ(s.system.GetZemTasksResumeTimeout(), 600u);
    EXPECT_EQ(s.system.GetUaLifeTime(), 600u);
    EXPECT_TRUE(s.system.GetDeleteTempFiles());

    EXPECT_TRUE(s.tracking.IsOn(40));
    EXPECT_TRUE(s.tracking.IsOn(0xFFFFFFFFu));

    EXPECT_EQ(s.penlark.GetLogin(), L"");
    EXPECT_EQ(s.penlark.GetPas(), L"");
    EXPECT_EQ(s.penlark.GetApiDirectory(), L"D:\\Srv\\");
}

TEST_F(SettingsTest, ObjectsNeverReadHoldTheDefaults)
{
    Settings s;
    EXPECT_EQ(s.system.GetStartRetry(), 3);
    EXPECT_EQ(s.db.GetSchemaName(), L"VT7_SERVER_SCHEMA");
    EXPECT_TRUE(s.tracking.IsOn(40));
    // The directories follow the install directory set later.
    s.directory.SetInstallDirectory(L"C:\\Other\\");
    EXPECT_EQ(s.directory.GetTempDirectory(), L"C:\\Other\\Temp\\");
}

TEST_F(SettingsTest, DocumentWithoutPropertiesIsRefusedByEveryReader)
{
    for (wchar_t const* text : {L"<ServerConfiguration/>", L"<Other><Properties/></Other>",
                                L"<ServerConfiguration><Properties>x</Properties></ServerConfiguration>"}) {
        xml::pdocument const document = Parse(text);
        // The last one has a Properties element: it is the only one read.
        bool const valid = std::wstring(text).find(L"<ServerConfiguration><Properties>") == 0;
        for (auto const& [name, read] : kReaders) {
            Settings s;
            if (valid)
                EXPECT_NO_THROW(read(s, document)) << name;
            else
                EXPECT_THROW(read(s, document), EGeneric) << name << " " << ko::wstring_to_string(text);
        }
    }
    Settings s;
    EXPECT_THROW(s.system.ReadSetting(xml::pdocument()), EGeneric);
}

struct Refusal {
    char const* reader;
    wchar_t const* properties;
    wchar_t const* argument; // the path the refusal names
};

TEST_F(SettingsTest, MalformedAndOutOfRangeValuesAreRefused)
{
    Refusal const cases[] = {
        {"system", L"<System><StartRetry>0</StartRetry></System>", L"/ServerConfiguration/Properties/System/StartRetry"},
        {"system", L"<System><StartRetry>-1</StartRetry></System>", nullptr},
        {"system", L"<System><StartRetry>3x</StartRetry></System>", nullptr},
        {"system", L"<System><StartRetry>2147483648</StartRetry></System>", nullptr},
        {"system", L"<System><DelayStart/></System>", L"/ServerConfiguration/Properties/System/DelayStart"},
        {"system", L"<System><DelayStart>4294968</DelayStart></System>", nullptr},
        // INFINITE would never end the pause.
        {"system", L"<System><StartPause>4294967295</StartPause></System>", nullptr},
        {"system", L"<System><DelayStart>1 2</DelayStart></System>", nullptr},
        {"system", L"<System><DelayStart>0x10</DelayStart></System>", nullptr},
        {"system", L"<System><DelayStart>\x0661</DelayStart></System>", nullptr},
        {"system", L"<System><MultiEventMaxSize>4294967296</MultiEventMaxSize></System>", nullptr},
        {"system", L"<System><MultiEventMaxSize>0</MultiEventMaxSize></System>", nullptr},
        {"system", L"<System><DbCheckPeriod>0</DbCheckPeriod></System>", nullptr},
        {"system", L"<System><DbCheckLimit>101</DbCheckLimit></System>", nullptr},
        {"system", L"<System><ParentServerReconnectPeriod>0</ParentServerReconnectPeriod></System>", nullptr},
        {"system", L"<System><ZemTasksCheckTimeout>0</ZemTasksCheckTimeout></System>", nullptr},
        {"system", L"<System><UaLifeTime>0</UaLifeTime></System>", L"/ServerConfiguration/Properties/System/UaLifeTime"},
        {"system", L"<System><ActivityThreadPoolMaxThreads>0</ActivityThreadPoolMaxThreads></System>", nullptr},
        {"system", L"<System><ActivityThreadPoolMinThreads>33</ActivityThreadPoolMinThreads></System>",
         L"/ServerConfiguration/Properties/System/ActivityThreadPoolMinThreads"},
        {"system", L"<System><HideConfigurationNames>yes</HideConfigurationNames></System>",
         L"/ServerConfiguration/Properties/System/HideConfigurationNames"},
        {"system", L"<System><DeleteTempFiles>on</DeleteTempFiles></System>", nullptr},
        {"directory service", L"<DirectoryService><PollTime>0</PollTime></DirectoryService>",
         L"/ServerConfiguration/Properties/DirectoryService/PollTime"},
        {"directory service", L"<DirectoryService><FederationPollTime>0</FederationPollTime></DirectoryService>",
         nullptr},
        {"directory service", L"<DirectoryService><GlobalCatalogSync>0</GlobalCatalogSync></DirectoryService>",
         nullptr},
        {"directory service", L"<DirectoryService><GlobalCatalogSync>71583</GlobalCatalogSync></DirectoryService>",
         nullptr},
        {"directory service",
         L"<DirectoryService><SchemaMasterCheckPeriod>0</SchemaMasterCheckPeriod></DirectoryService>", nullptr},
        {"directory service", L"<DirectoryService><Port>65536</Port></DirectoryService>", nullptr},
        {"directory service", L"<DirectoryService><LocalPort>abc</LocalPort></DirectoryService>", nullptr},
        // The certificate library would read "1" as false: neither is taken.
        {"directory service", L"<DirectoryService><UseSSLConnection>1</UseSSLConnection></DirectoryService>",
         L"/ServerConfiguration/Properties/DirectoryService/UseSSLConnection"},
        {"db", L"<DB type='3'/>", L"/ServerConfiguration/Properties/DB/@type"},
        {"db", L"<DB type='0'/>", nullptr},
        {"db", L"<DB poolSize='0'/>", L"/ServerConfiguration/Properties/DB/@poolSize"},
        {"db", L"<DB poolSize='ten'/>", nullptr},
        {"tracking", L"<Tracking default='maybe'/>", L"/ServerConfiguration/Properties/Tracking/@default"},
        {"tracking", L"<Tracking><Event code='x' on='on'/></Tracking>", L"/ServerConfiguration/Properties/Tracking/Event/@code"},
        {"tracking", L"<Tracking><Event on='on'/></Tracking>", nullptr},
        {"tracking", L"<Tracking><Event code='4294967296'/></Tracking>", nullptr},
        {"tracking", L"<Tracking><Event code='40' on='2'/></Tracking>", L"/ServerConfiguration/Properties/Tracking/Event/@on"},
        {"directory", L"<UaDataSchemaFileName>..\\evil.xml</UaDataSchemaFileName>",
         L"/ServerConfiguration/Properties/UaDataSchemaFileName"},
        {"directory", L"<EventDataSchemaFileName>sub/x.xml</EventDataSchemaFileName>", nullptr},
        {"directory", L"<ServerDataSchemaFileName>C:x.xml</ServerDataSchemaFileName>", nullptr},
        {"directory", L"<ServerDataSchemaFileName>..</ServerDataSchemaFileName>", nullptr},
    };
    xml::pdocument const full = LoadGolden("full");
    for (Refusal const& c : cases) {
        SCOPED_TRACE(std::string(c.reader) + ": " + ko::wstring_to_string(c.properties));
        Settings s;
        s.Read(full);
        auto const& read = std::find_if(kReaders.begin(), kReaders.end(), [&c](auto const& r) {
                               return std::string(r.first) == c.reader;
                           })->second;
        try {
            read(s, WithProperties(c.properties));
            ADD_FAILURE() << "accepted";
        } catch (EGeneric const& e) {
            EXPECT_EQ(e.get_value("TypeName").as_string(), qe::Guard::TypeName_ArgumentException);
            if (c.argument) {
                EXPECT_EQ(e.get_value("ArgumentName").as_wstring(), c.argument);
            }
        }
        // A refused read leaves what the object had.
        EXPECT_EQ(s.system.GetStartRetry(), 5);
        EXPECT_EQ(s.directoryService.GetPollTime(), 45u);
        EXPECT_EQ(s.db.GetConnectionPoolSize(), 25u);
        EXPECT_TRUE(s.tracking.IsOn(40));
        EXPECT_EQ(s.directory.GetUaDataSchemaFileName(), L"Ua2.xml");
    }
}

TEST_F(SettingsTest, AcceptedValueForms)
{
    struct Form {
        wchar_t const* text;
        bool value;
    };
    for (Form const f : {Form{L"true", true}, Form{L"TRUE", true}, Form{L" 1 ", true}, Form{L"False", false},
                         Form{L"0", false}}) {
        CSystemSetting system;
        system.ReadSetting(WithProperties(std::wstring(L"<System><DebugMode>") + f.text + L"</DebugMode></System>"));
        EXPECT_EQ(system.IsDebugMode(), f.value) << ko::wstring_to_string(f.text);
    }
    for (Form const f : {Form{L"ON", true}, Form{L"off", false}, Form{L"1", true}, Form{L"false", false}}) {
        CTrackingSetting tracking;
        tracking.ReadSetting(
            WithProperties(std::wstring(L"<Tracking default='") + f.text + L"'><Event code='7' on='on'/></Tracking>"));
        EXPECT_EQ(tracking.IsOn(1), f.value) << ko::wstring_to_string(f.text);
        EXPECT_TRUE(tracking.IsOn(7));
    }

    // Blanks around numbers, the largest values, SSL ports that are not ports.
    CSystemSetting system;
    system.ReadSetting(WithProperties(L"<System><StartRetry>\n  7\n</StartRetry><DelayStart>4294967</DelayStart>"
                                      L"<MultiEventMaxSize>4294967295</MultiEventMaxSize>"
                                      L"<ActivityThreadPoolMaxThreads>4</ActivityThreadPoolMaxThreads></System>"));
    EXPECT_EQ(system.GetStartRetry(), 7);
    EXPECT_EQ(system.GetDelayStart(), 4294967u);
    EXPECT_EQ(system.GetMultiEventMaxSize(), 4294967295u);
    EXPECT_EQ(system.GetActivityThreadPoolMinThreads(), 4);

    CDirectoryServiceSetting directoryService;
    directoryService.ReadSettings(WithProperties(L"<DirectoryService type='lds'><SSLPort>x</SSLPort>"
                                                 L"<LocalSSLPort>70000</LocalSSLPort><GlobalCatalogSync>71582"
                                                 L"</GlobalCatalogSync><UseSSLConnection>false</UseSSLConnection>"
                                                 L"</DirectoryService>"));
    EXPECT_EQ(directoryService.GetType(), L"lds");
    EXPECT_EQ(directoryService.GetSSLPort(), 0u);
    EXPECT_EQ(directoryService.GetLocalSSLPort(), 0u);
    EXPECT_EQ(directoryService.GetGlobalCatalogSync(), 71582u);

    // An empty schema name is kept; the default is for an absent one. An
    // empty directory text counts as absent.
    CDBSetting db;
    db.ReadSetting(WithProperties(L"<DB schemaName='' type=' 2 '/>"));
    EXPECT_EQ(db.GetSchemaName(), L"");
    EXPECT_EQ(db.GetDataBaseType(), CDBSetting::DataBaseSqlServer);
    CDirectorySetting directory;
    directory.SetInstallDirectory(kInstall);
    directory.ReadSettings(WithProperties(L"<TempDirectory>  </TempDirectory>"));
    EXPECT_EQ(directory.GetTempDirectory(), L"D:\\Srv\\Temp\\");
}

TEST_F(SettingsTest, ProtectedCredentialsReadBack)
{
    // A character beyond the basic plane takes two UTF-16 units.
    std::wstring const password = L"p\u00e4ss w\U0001F600rd";
    std::wstring const user = L"sa_\u00fcser";
    xml::pdocument const document = WithProperties(L"<DB userName='plainuser' userNameEx='" + Protect(user) +
                                                   L"' userPassword='" + Protect(password) + L"'/>");
    CDBSetting db;
    db.ReadSetting(document);
    // The protected name wins over the older plain one.
    EXPECT_EQ(db.GetUserNameW(), user);
    EXPECT_EQ(Open(db.GetUserPassword()), password);
    EXPECT_EQ(db.GetUserPassword().PlainSize(), 2 * (password.size() + 1));

    // Without the protected form the plain name is used.
    CDBSetting plain;
    plain.ReadSetting(WithProperties(L"<DB userName='plainuser' userPassword=''/>"));
    EXPECT_EQ(plain.GetUserNameW(), L"plainuser");
    EXPECT_TRUE(plain.GetUserPassword().IsEmpty());
}

TEST_F(SettingsTest, CredentialsThatDoNotOpenAreRefused)
{
    // A blob of another machine root, and text that is no blob at all.
    std::wstring foreign;
    {
        platform::ScopedMachineRoot other;
        foreign = Protect(L"secret");
    }
    for (wchar_t const* attribute : {L"userNameEx", L"userPassword"}) {
        for (std::wstring const& value : {foreign, std::wstring(L"AAAAAAAA"), std::wstring(L"not base64!")}) {
            CDBSetting db;
            EXPECT_THROW(db.ReadSetting(WithProperties(L"<DB " + std::wstring(attribute) + L"='" + value + L"' userName='x'/>")),
                         EGeneric)
                << ko::wstring_to_string(attribute);
            EXPECT_EQ(db.GetUserNameW(), L"");
        }
    }
}

TEST_F(SettingsTest, SecureNameHidesOnlyWhenAsked)
{
    CSystemSetting system;
    EXPECT_EQ(system.GetSecureName(L"agent01.example.test"), L"*****");
    system.ReadSetting(WithProperties(L"<System><HideConfigurationNames>false</HideConfigurationNames></System>"));
    EXPECT_EQ(system.GetSecureName(L"agent01.example.test"), L"agent01.example.test");
    system.ReadSetting(WithProperties(L"<System><HideConfigurationNames>1</HideConfigurationNames></System>"));
    EXPECT_EQ(system.GetSecureName(L"agent01.example.test"), L"*****");
}

TEST_F(SettingsTest, MaskedTextShowsNoPassword)
{
    std::wstring const dbPassword = Protect(L"db-secret");
    xml::pdocument const document = WithProperties(
        L"<DB dataSource='db1' userPassword='" + dbPassword + L"'/><Penlark login='fw' password='UEVOTEFSSw=='/>"
        L"<x:DB xmlns:x='urn:other' x:userPassword='prefixed-secret'/>"
        L"<DB xmlns='urn:default' userPassword='default-ns-secret'/>");
    std::wstring const masked = MaskedConfigurationText(document);
    for (std::wstring const& secret : {dbPassword, std::wstring(L"UEVOTEFSSw=="), std::wstring(L"prefixed-secret"),
                                      std::wstring(L"default-ns-secret")})
        EXPECT_EQ(masked.find(secret), std::wstring::npos) << ko::wstring_to_string(secret);
    // The rest stays, and the masked text is a document of the same form.
    xml::pdocument const again = Parse(masked);
    EXPECT_EQ((again >> xml::node(L"/ServerConfiguration/Properties/DB/@userPassword")).get_text().wstr(), L"*****");
    EXPECT_EQ((again >> xml::node(L"/ServerConfiguration/Properties/DB/@dataSource")).get_text().wstr(), L"db1");
    EXPECT_EQ((again >> xml::node(L"/ServerConfiguration/Properties/Penlark/@password")).get_text().wstr(), L"*****");
    EXPECT_EQ((again >> xml::node(L"/ServerConfiguration/Properties/Penlark/@login")).get_text().wstr(), L"fw");
    // The caller's document keeps its values.
    EXPECT_EQ((document >> xml::node(L"/ServerConfiguration/Properties/DB/@userPassword")).get_text().wstr(),
              dbPassword);

    // The golden file too.
    std::wstring const golden = MaskedConfigurationText(LoadGolden("full"));
    EXPECT_EQ(golden.find(L"c2VjcmV0LWJ5dGVz"), std::wstring::npos);
    EXPECT_NE(golden.find(L"fwadmin"), std::wstring::npos);
}

TEST_F(SettingsTest, ConcurrentReadsOfFilledObjects)
{
    xml::pdocument const full = LoadGolden("full");
    Settings s;
    s.Read(full);
    std::wstring const fullText = full.get_xml_text();

    std::atomic<bool> mismatch{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&s, &mismatch] {
            for (int i = 0; i < 500; ++i) {
                bool const ok = s.system.GetStartRetry() == 5 && s.system.GetSecureName(L"h") == L"h" &&
                                s.directory.GetTempDirectory() == L"D:\\Data\\Tmp\\" &&
                                s.directoryService.GetPollTime() == 45u && s.db.GetUserNameW() == L"plainuser" &&
                                s.db.GetUserPassword().IsEmpty() && !s.tracking.IsOn(1) &&
                                s.penlark.GetLogin() == L"fwadmin";
                if (!ok)
                    mismatch = true;
            }
        });
    }
    // A reader that publishes the same values again meanwhile, from its own document.
    std::thread writer([&s, &fullText] {
        xml::pdocument const own = Parse(fullText);
        for (int i = 0; i < 50; ++i) {
            s.system.ReadSetting(own);
            s.directory.SetInstallDirectory(kInstall);
            s.directory.ReadSettings(own);
            s.tracking.ReadSetting(own);
            s.db.ReadSetting(own);
        }
    });
    for (auto& reader : readers)
        reader.join();
    writer.join();
    EXPECT_FALSE(mismatch);
}

} // namespace
