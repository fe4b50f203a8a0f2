#include "saffen/settings.h"

#include <limits>
#include <map>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/secure_zero.h"
#include "qe/base64.h"
#include "qe/crypt_data_service.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "settings_reader.h"

namespace Halcyra::setting {

namespace {

using reader::Place;
using reader::SwitchForms;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kMaxInt = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
// Times that callers turn into 32-bit milliseconds.
constexpr std::uint32_t kMaxSeconds = kMaxU32 / 1000;
constexpr std::uint32_t kMaxMinutes = kMaxU32 / 60000;
constexpr std::uint32_t kMaxPort = 65535;

constexpr wchar_t kHidden[] = L"*****";

// Reads the children of one element: each value absent keeps its default.
class ElementReader {
public:
    ElementReader(xml::pnode element, std::wstring path, char const* function)
        : m_element(std::move(element)), m_path(std::move(path)), m_function(function)
    {
    }

    template <class T>
    void Number(wchar_t const* name, T& value, std::uint32_t low, std::uint32_t high) const
    {
        if (auto const text = reader::ChildText(m_element, name))
            value = static_cast<T>(reader::Number(*text, low, high, At(name)));
    }
    void Switch(wchar_t const* name, bool& value, SwitchForms forms) const
    {
        if (auto const text = reader::ChildText(m_element, name))
            value = reader::Switch(*text, forms, At(name));
    }
    void Text(wchar_t const* name, std::wstring& value) const
    {
        if (auto const text = reader::ChildText(m_element, name))
            value = *text;
    }
    Place At(wchar_t const* name) const { return {m_path + L"/" + name, m_function}; }

private:
    xml::pnode m_element;
    std::wstring m_path;
    char const* m_function;
};

std::wstring PathBelowProperties(wchar_t const* name) { return std::wstring(reader::kPropertiesPath) + L"/" + name; }

} // namespace

// ---- CDirectorySetting ------------------------------------------------------

struct CDirectorySetting::Values {
    std::wstring install;
    // What the file names; absent ones follow the install directory.
    std::optional<std::wstring> temp;
    std::optional<std::wstring> archives;
    std::optional<std::wstring> repository;
    std::optional<std::wstring> passports;
    std::wstring uaSchema = L"UaDataSchema.xml";
    std::wstring eventSchema = L"EventDataSchema.xml";
    std::wstring serverSchema = L"ServerDataSchema.xml";

    std::wstring Below(std::optional<std::wstring> const& configured, wchar_t const* folder) const
    {
        return configured ? *configured : install + folder;
    }
};

CDirectorySetting::CDirectorySetting() { m_values.Set(std::make_shared<Values const>()); }
CDirectorySetting::~CDirectorySetting() = default;
CDirectorySetting::CDirectorySetting(CDirectorySetting const& other) = default;
CDirectorySetting& CDirectorySetting::operator=(CDirectorySetting const& other) = default;

void CDirectorySetting::SetInstallDirectory(std::wstring const& directory)
{
    std::wstring const install = directory.empty() ? directory : reader::WithSeparator(directory);
    m_values.Update([&install](Values& values) { values.install = install; });
}

std::wstring CDirectorySetting::GetInstallDirectory() const { return m_values.Get()->install; }

void CDirectorySetting::ReadSettings(xml::pdocument document)
{
    static constexpr char kFunction[] = "Halcyra::setting::CDirectorySetting::ReadSettings";
    xml::pnode const properties = reader::Properties(document, kFunction);
    ElementReader const read(properties, reader::kPropertiesPath, kFunction);

    auto const temp = reader::Directory(reader::ChildText(properties, L"TempDirectory"));
    auto const archives = reader::Directory(reader::ChildText(properties, L"ArchivesDirectory"));
    auto const repository = reader::Directory(reader::ChildText(properties, L"RepositoryDirectory"));
    auto const passports = reader::Directory(reader::ChildText(properties, L"PassportDirectory"));
    Values names;
    for (auto [name, value] : {std::pair{L"UaDataSchemaFileName", &names.uaSchema},
                               std::pair{L"EventDataSchemaFileName", &names.eventSchema},
                               std::pair{L"ServerDataSchemaFileName", &names.serverSchema}}) {
        if (auto const text = reader::ChildText(properties, name))
            *value = reader::FileName(*text, read.At(name));
    }

    m_values.Update([&](Values& values) {
        values.temp = temp;
        values.archives = archives;
        values.repository = repository;
        values.passports = passports;
        values.uaSchema = names.uaSchema;
        values.eventSchema = names.eventSchema;
        values.serverSchema = names.serverSchema;
    });
}

std::wstring CDirectorySetting::GetTempDirectory() const
{
    auto const values = m_values.Get();
    return values->Below(values->temp, L"Temp\\");
}

std::wstring CDirectorySetting::GetArchiveDirectory() const
{
    auto const values = m_values.Get();
    return values->Below(values->archives, L"Archives\\");
}

std::wstring CDirectorySetting::GetRepositoryDirectory() const
{
    auto const values = m_values.Get();
    return values->Below(values->repository, L"Repository\\");
}

std::wstring CDirectorySetting::GetPassportDirectory() const
{
    auto const values = m_values.Get();
    return values->Below(values->passports, L"Passports\\");
}

std::wstring CDirectorySetting::GetUaDataSchemaFileName() const { return m_values.Get()->uaSchema; }
std::wstring CDirectorySetting::GetEventDataSchemaFileName() const { return m_values.Get()->eventSchema; }
std::wstring CDirectorySetting::GetServerDataSchemaFileName() const { return m_values.Get()->serverSchema; }

// ---- CSystemSetting ---------------------------------------------------------

struct CSystemSetting::Values {
    ULONG delayStart = 0;
    ULONG startPause = 30000;
    ULONG multiEventMaxSize = 67108864;
    int dbCheckPeriod = 10;
    int dbCheckLimit = 90;
    ULONG reportBalance = 20;
    ULONG invokeBalance = 20;
    ULONG collectBalance = 20;
    ULONG policiesUpdateBalance = 20;
    bool hideNames = true;
    bool debugMode = false;
    bool serverPolicyEnabled = true;
    bool serverHierarchyEnabled = true;
    bool serverPolicyOrderReversed = false;
    ULONG parentReconnectPeriod = 60;
    int startRetry = 3;
    int poolMaxThreads = 32;
    int poolMinThreads = 4;
    ULONG policiesUpdateDelay = 30;
    ULONG tasksBalance = 10;
    ULONG tasksCheckTimeout = 60;
    ULONG tasksResumeTimeout = 600;
    ULONG uaLifeTime = 600;
    bool deleteTempFiles = true;
};

CSystemSetting::CSystemSetting() { m_values.Set(std::make_shared<Values const>()); }
CSystemSetting::~CSystemSetting() = default;
CSystemSetting::CSystemSetting(CSystemSetting const& other) = default;
CSystemSetting& CSystemSetting::operator=(CSystemSetting const& other) = default;

void CSystemSetting::ReadSetting(xml::pdocument document)
{
    static constexpr char kFunction[] = "Halcyra::setting::CSystemSetting::ReadSetting";
    xml::pnode const properties = reader::Properties(document, kFunction);
    ElementReader const read(reader::Child(properties, L"System"), PathBelowProperties(L"System"), kFunction);

    auto values = std::make_shared<Values>();
    read.Number(L"DelayStart", values->delayStart, 0, kMaxSeconds);
    // Below INFINITE, so the pause always ends.
    read.Number(L"StartPause", values->startPause, 0, kMaxU32 - 1);
    read.Number(L"MultiEventMaxSize", values->multiEventMaxSize, 1, kMaxU32);
    read.Number(L"DbCheckPeriod", values->dbCheckPeriod, 1, kMaxInt);
    read.Number(L"DbCheckLimit", values->dbCheckLimit, 0, 100);
    read.Number(L"ReportBalanceParameter", values->reportBalance, 0, kMaxU32);
    read.Number(L"InvokeBalanceParameter", values->invokeBalance, 0, kMaxU32);
    read.Number(L"CollectBalanceParameter", values->collectBalance, 0, kMaxU32);
    read.Number(L"ZemPoliciesUpdateBalanceParameter", values->policiesUpdateBalance, 0, kMaxU32);
    read.Switch(L"HideConfigurationNames", values->hideNames, SwitchForms::TrueFalseDigit);
    read.Switch(L"DebugMode", values->debugMode, SwitchForms::TrueFalseDigit);
    read.Switch(L"ServerPolicyEnabled", values->serverPolicyEnabled, SwitchForms::TrueFalseDigit);
    read.Switch(L"ServerHierarchyEnabled", values->serverHierarchyEnabled, SwitchForms::TrueFalseDigit);
    read.Switch(L"ServerPolicyOrderReversed", values->serverPolicyOrderReversed, SwitchForms::TrueFalseDigit);
    read.Number(L"ParentServerReconnectPeriod", values->parentReconnectPeriod, 1, kMaxSeconds);
    read.Number(L"StartRetry", values->startRetry, 1, kMaxInt);
    read.Number(L"ActivityThreadPoolMaxThreads", values->poolMaxThreads, 1, kMaxInt);
    read.Number(L"ActivityThreadPoolMinThreads", values->poolMinThreads, 0, kMaxInt);
    read.Number(L"ZemPoliciesUpdateDelay", values->policiesUpdateDelay, 0, kMaxSeconds);
    read.Number(L"ZemTasksBalanceParameter", values->tasksBalance, 0, kMaxU32);
    read.Number(L"ZemTasksCheckTimeout", values->tasksCheckTimeout, 1, kMaxSeconds);
    read.Number(L"ZemTasksResumeTimeout", values->tasksResumeTimeout, 0, kMaxSeconds);
    read.Number(L"UaLifeTime", values->uaLifeTime, 1, kMaxSeconds);
    read.Switch(L"DeleteTempFiles", values->deleteTempFiles, SwitchForms::TrueFalseDigit);
    if (values->poolMinThreads > values->poolMaxThreads)
        qe::Guard::ThrowArgumentException(read.At(L"ActivityThreadPoolMinThreads").path,
                                          L"The minimum of the activity thread pool exceeds its maximum.",
                                          QE_THROW_PLACE(kFunction));
    m_values.Set(std::move(values));
}

ULONG CSystemSetting::GetDelayStart() const { return m_values.Get()->delayStart; }
ULONG CSystemSetting::GetStartPause() const { return m_values.Get()->startPause; }
ULONG CSystemSetting::GetMultiEventMaxSize() const { return m_values.Get()->multiEventMaxSize; }
int CSystemSetting::GetDbCheckPeriod() const { return m_values.Get()->dbCheckPeriod; }
int CSystemSetting::GetDbCheckLimit() const { return m_values.Get()->dbCheckLimit; }
ULONG CSystemSetting::GetReportBalanceParameter() const { return m_values.Get()->reportBalance; }
ULONG CSystemSetting::GetInvokeBalanceParameter() const { return m_values.Get()->invokeBalance; }
ULONG CSystemSetting::GetCollectBalanceParameter() const { return m_values.Get()->collectBalance; }
ULONG CSystemSetting::GetZemPoliciesUpdateBalanceParameter() const { return m_values.Get()->policiesUpdateBalance; }
bool CSystemSetting::IsHidingConfigurationNames() const { return m_values.Get()->hideNames; }

std::wstring CSystemSetting::GetSecureName(std::wstring const& hostName) const
{
    return IsHidingConfigurationNames() ? std::wstring(kHidden) : hostName;
}

bool CSystemSetting::IsDebugMode() const { return m_values.Get()->debugMode; }
bool CSystemSetting::IsServerPolicyEnabed() const { return m_values.Get()->serverPolicyEnabled; }
bool CSystemSetting::IsServerHierarchyEnabled() const { return m_values.Get()->serverHierarchyEnabled; }
bool CSystemSetting::IsServerPolicyOrderReversed() const { return m_values.Get()->serverPolicyOrderReversed; }
ULONG CSystemSetting::GetParentServerReconnectPeriod() const { return m_values.Get()->parentReconnectPeriod; }
int CSystemSetting::GetStartRetry() const { return m_values.Get()->startRetry; }
int CSystemSetting::GetActivityThreadPoolMaxThreads() const { return m_values.Get()->poolMaxThreads; }
int CSystemSetting::GetActivityThreadPoolMinThreads() const { return m_values.Get()->poolMinThreads; }
ULONG CSystemSetting::GetZemPoliciesUpdateDelay() const { return m_values.Get()->policiesUpdateDelay; }
ULONG CSystemSetting::GetZemTasksBalanceParameter() const { return m_values.Get()->tasksBalance; }
ULONG CSystemSetting::GetZemTasksCheckTimeout() const { return m_values.Get()->tasksCheckTimeout; }
ULONG CSystemSetting::GetZemTasksResumeTimeout() const { return m_values.Get()->tasksResumeTimeout; }
ULONG CSystemSetting::GetUaLifeTime() const { return m_values.Get()->uaLifeTime; }
bool CSystemSetting::GetDeleteTempFiles() const { return m_values.Get()->deleteTempFiles; }

// ---- CDirectoryServiceSetting -----------------------------------------------

struct CDirectoryServiceSetting::Values {
    std::wstring type;
    std::wstring serverName;
    std::wstring domainDN;
    ULONG port = 0;
    ULONG sslPort = 0;
    ULONG localPort = 0;
    ULONG localSslPort = 0;
    bool useSsl = false;
    ULONG pollTime = 60;
    ULONG federationPollTime = 300;
    ULONG globalCatalogSync = 60;
    ULONG schemaMasterCheckPeriod = 10;
};

CDirectoryServiceSetting::CDirectoryServiceSetting() { m_values.Set(std::make_shared<Values const>()); }
CDirectoryServiceSetting::~CDirectoryServiceSetting() = default;
CDirectoryServiceSetting::CDirectoryServiceSetting(CDirectoryServiceSetting const& other) = default;
CDirectoryServiceSetting& CDirectoryServiceSetting::operator=(CDirectoryServiceSetting const& other) = default;

void CDirectoryServiceSetting::ReadSettings(xml::pdocument document)
{
    static constexpr char kFunction[] = "Halcyra::setting::CDirectoryServiceSetting::ReadSettings";
    xml::pnode const properties = reader::Properties(document, kFunction);
    xml::pnode const element = reader::Child(properties, L"DirectoryService");
    ElementReader const read(element, PathBelowProperties(L"DirectoryService"), kFunction);

    auto values = std::make_shared<Values>();
    if (auto const type = reader::RawAttributeText(element, L"type"))
        values->type = *type;
    read.Text(L"Name", values->serverName);
    read.Text(L"DomainDN", values->domainDN);
    read.Number(L"Port", values->port, 0, kMaxPort);
    read.Number(L"LocalPort", values->localPort, 0, kMaxPort);
    // The SSL ports are optional in the form setup writes: anything that is
    // not a port reads as none.
    for (auto [name, value] : {std::pair{L"SSLPort", &values->sslPort}, std::pair{L"LocalSSLPort", &values->localSslPort}}) {
        if (auto const text = reader::ChildText(element, name))
            *value = reader::TryNumber(*text, 0, kMaxPort).value_or(0);
    }
    read.Switch(L"UseSSLConnection", values->useSsl, SwitchForms::TrueFalse);
    read.Number(L"PollTime", values->pollTime, 1, kMaxSeconds);
    read.Number(L"FederationPollTime", values->federationPollTime, 1, kMaxSeconds);
    read.Number(L"GlobalCatalogSync", values->globalCatalogSync, 1, kMaxMinutes);
    read.Number(L"SchemaMasterCheckPeriod", values->schemaMasterCheckPeriod, 1, kMaxU32);
    m_values.Set(std::move(values));
}

std::wstring CDirectoryServiceSetting::GetType() const { return m_values.Get()->type; }
std::wstring CDirectoryServiceSetting::GetServerName() const { return m_values.Get()->serverName; }
std::wstring CDirectoryServiceSetting::GetDomainDN() const { return m_values.Get()->domainDN; }
ULONG CDirectoryServiceSetting::GetPort() const { return m_values.Get()->port; }
ULONG CDirectoryServiceSetting::GetSSLPort() const { return m_values.Get()->sslPort; }
ULONG CDirectoryServiceSetting::GetLocalPort() const { return m_values.Get()->localPort; }
ULONG CDirectoryServiceSetting::GetLocalSSLPort() const { return m_values.Get()->localSslPort; }
bool CDirectoryServiceSetting::UseSSLConnection() const { return m_values.Get()->useSsl; }
ULONG CDirectoryServiceSetting::GetPollTime() const { return m_values.Get()->pollTime; }
ULONG CDirectoryServiceSetting::GetFederationPollTime() const { return m_values.Get()->federationPollTime; }
ULONG CDirectoryServiceSetting::GetGlobalCatalogSync() const { return m_values.Get()->globalCatalogSync; }
ULONG CDirectoryServiceSetting::GetSchemaMasterCheckPeriod() const { return m_values.Get()->schemaMasterCheckPeriod; }

// ---- CDBSetting -------------------------------------------------------------

struct CDBSetting::Values {
    EDataBaseType type = DataBaseSqlServer;
    std::wstring dataSource;
    std::wstring schemaName = L"VT7_SERVER_SCHEMA";
    std::wstring userName;
    qe::SecureBuf<wchar_t, 0> password;
    ULONG poolSize = 10;
};

namespace {

// The blob of a protected attribute: base64 text of a data-protection blob.
std::vector<unsigned char> ProtectedBlob(std::wstring const& text) { return qe::base64::Decode(as_string(text)); }

} // namespace

CDBSetting::CDBSetting() { m_values.Set(std::make_shared<Values const>()); }
CDBSetting::~CDBSetting() = default;
CDBSetting::CDBSetting(CDBSetting const& other) = default;
CDBSetting& CDBSetting::operator=(CDBSetting const& other) = default;

void CDBSetting::ReadSetting(xml::pdocument document)
{
    static constexpr char kFunction[] = "Halcyra::setting::CDBSetting::ReadSetting";
    xml::pnode const properties = reader::Properties(document, kFunction);
    xml::pnode const element = reader::Child(properties, L"DB");
    std::wstring const path = PathBelowProperties(L"DB");
    auto at = [&path](wchar_t const* name) { return Place{path + L"/@" + name, kFunction}; };

    auto values = std::make_shared<Values>();
    if (auto const type = reader::AttributeText(element, L"type"))
        values->type = static_cast<EDataBaseType>(reader::Number(*type, DataBaseOracle, DataBaseSqlServer, at(L"type")));
    if (auto const dataSource = reader::RawAttributeText(element, L"dataSource"))
        values->dataSource = *dataSource;
    // An empty schema name stays empty: the default is for an absent attribute.
    if (auto const schemaName = reader::RawAttributeText(element, L"schemaName"))
        values->schemaName = *schemaName;
    if (auto const poolSize = reader::AttributeText(element, L"poolSize"))
        values->poolSize = reader::Number(*poolSize, 1, kMaxU32, at(L"poolSize"));

    SmartPtr<qe::ICryptDataService> const crypt(new qe::CCryptDataService);
    // The protected form wins; the plain user name is the older form. A
    // blob that does not open raises the crypt service's error.
    if (auto const protectedName = reader::AttributeText(element, L"userNameEx")) {
        std::vector<unsigned char> plain = crypt->UnprotectData(ProtectedBlob(*protectedName));
        values->userName = as_wstring(plain);
        SecureZeroMemory(plain.data(), plain.size());
    } else if (auto const userName = reader::RawAttributeText(element, L"userName")) {
        values->userName = *userName;
    }
    if (auto const password = reader::AttributeText(element, L"userPassword"))
        values->password = crypt->UnprotectDataSecure(ProtectedBlob(*password));
    m_values.Set(std::move(values));
}

CDBSetting::EDataBaseType CDBSetting::GetDataBaseType() const { return m_values.Get()->type; }
std::wstring CDBSetting::GetDataSource() const { return m_values.Get()->dataSource; }
std::wstring CDBSetting::GetSchemaName() const { return m_values.Get()->schemaName; }
std::wstring CDBSetting::GetUserNameW() const { return m_values.Get()->userName; }
qe::SecureBuf<wchar_t, 0> CDBSetting::GetUserPassword() const { return m_values.Get()->password; }
ULONG CDBSetting::GetConnectionPoolSize() const { return m_values.Get()->poolSize; }

// ---- CTrackingSetting -------------------------------------------------------

struct CTrackingSetting::Values {
    bool defaultOn = true;
    std::map<std::uint32_t, bool> events;
};

CTrackingSetting::CTrackingSetting() { m_values.Set(std::make_shared<Values const>()); }
CTrackingSetting::~CTrackingSetting() = default;
CTrackingSetting::CTrackingSetting(CTrackingSetting const& other) = default;
CTrackingSetting& CTrackingSetting::operator=(CTrackingSetting const& other) = default;

void CTrackingSetting::ReadSetting(xml::pdocument document)
{
    static constexpr char kFunction[] = "Halcyra::setting::CTrackingSetting::ReadSetting";
    xml::pnode const properties = reader::Properties(document, kFunction);
    xml::pnode const element = reader::Child(properties, L"Tracking");
    std::wstring const path = PathBelowProperties(L"Tracking");

    auto values = std::make_shared<Values>();
    if (auto const text = reader::AttributeText(element, L"default"))
        values->defaultOn = reader::Switch(*text, SwitchForms::Any, {path + L"/@default", kFunction});
    if (element.valid()) {
        xml::pnodelist events = element >> xml::nodelist(L"Event");
        for (xml::pnode event = events.nextnode(); event.valid(); event = events.nextnode()) {
            auto const code = reader::AttributeText(event, L"code");
            if (!code)
                qe::Guard::ThrowArgumentException(path + L"/Event/@code", L"A tracking event names no code.",
                                                  QE_THROW_PLACE(kFunction));
            std::uint32_t const number = reader::Number(*code, 0, kMaxU32, {path + L"/Event/@code", kFunction});
            // An entry without a switch turns its code on.
            bool on = true;
            if (auto const text = reader::AttributeText(event, L"on"))
                on = reader::Switch(*text, SwitchForms::Any, {path + L"/Event/@on", kFunction});
            // A later entry for the same code overrides an earlier one.
            values->events[number] = on;
        }
    }
    m_values.Set(std::move(values));
}

bool CTrackingSetting::IsOn(std::uint32_t eventCode) const
{
    auto const values = m_values.Get();
    auto const found = values->events.find(eventCode);
    return found != values->events.end() ? found->second : values->defaultOn;
}

// ---- CPenlarkSetting --------------------------------------------------------

struct CPenlarkSetting::Values {
    std::wstring login;
    std::wstring password;
    std::wstring apiDirectory;
};

CPenlarkSetting::CPenlarkSetting() { m_values.Set(std::make_shared<Values const>()); }
CPenlarkSetting::~CPenlarkSetting() = default;
CPenlarkSetting::CPenlarkSetting(CPenlarkSetting const& other) = default;
CPenlarkSetting& CPenlarkSetting::operator=(CPenlarkSetting const& other) = default;

void CPenlarkSetting::ReadSettings(xml::pdocument document, std::wstring const& installDirectory)
{
    static constexpr char kFunction[] = "Halcyra::setting::CPenlarkSetting::ReadSettings";
    xml::pnode const properties = reader::Properties(document, kFunction);
    xml::pnode const element = reader::Child(properties, L"Penlark");

    auto values = std::make_shared<Values>();
    if (auto const login = reader::RawAttributeText(element, L"login"))
        values->login = *login;
    if (auto const password = reader::RawAttributeText(element, L"password"))
        values->password = *password;
    auto const configured = reader::Directory(reader::AttributeText(element, L"apiDirectory"));
    values->apiDirectory = configured       ? *configured
                           : installDirectory.empty() ? installDirectory
                                                      : reader::WithSeparator(installDirectory);
    m_values.Set(std::move(values));
}

std::wstring CPenlarkSetting::GetLogin() const { return m_values.Get()->login; }
std::wstring CPenlarkSetting::GetPas() const { return m_values.Get()->password; }
std::wstring CPenlarkSetting::GetApiDirectory() const { return m_values.Get()->apiDirectory; }

// ---- the traced form --------------------------------------------------------

std::wstring MaskedConfigurationText(xml::pdocument const& document)
{
    if (!document.valid())
        return {};
    // A copy of its own, so the caller's document keeps its values.
    xml::pdocument copy;
    if (!copy.put_xml_text(document.get_xml_text()))
        return {};
    // By local names, so that no prefix or default namespace lets a value through.
    xml::pnodelist secrets = copy >> xml::nodelist(L"//*[local-name()='DB']/@*[local-name()='userPassword'] | "
                                                   L"//*[local-name()='Penlark']/@*[local-name()='password']");
    for (xml::pnode secret = secrets.nextnode(); secret.valid(); secret = secrets.nextnode())
        secret << kHidden;
    return copy.get_xml_text();
}

} // namespace Halcyra::setting
