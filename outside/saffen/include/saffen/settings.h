#pragma once
// The server's setting objects, each filled from its own part of the loaded
// "ServerConfig.xml" and then only read, from any thread.
//
// Every part lies below /ServerConfiguration/Properties; a document without
// that element is refused. Elements and attributes that are absent take the
// default shown; unknown ones are ignored; where a name occurs twice the first
// one counts. Texts are taken without the blanks and line breaks around them.
//
//   <ServerConfiguration>
//     <Properties>
//       <TempDirectory>D:\Srv\Temp\</TempDirectory>           install + "Temp\"
//       <ArchivesDirectory>...</ArchivesDirectory>            install + "Archives\"
//       <RepositoryDirectory>...</RepositoryDirectory>        install + "Repository\"
//       <PassportDirectory>...</PassportDirectory>            install + "Passports\"
//       <UaDataSchemaFileName>...</UaDataSchemaFileName>      "UaDataSchema.xml"
//       <EventDataSchemaFileName>...</EventDataSchemaFileName>   "EventDataSchema.xml"
//       <ServerDataSchemaFileName>...</ServerDataSchemaFileName> "ServerDataSchema.xml"
//
//       <DB type="2" dataSource="..." schemaName="..." userNameEx="..."
//           userName="..." userPassword="..." poolSize="10"/>
//
//       <DirectoryService type="LDS">
//         <Name>...</Name> <DomainDN>...</DomainDN>
//         <Port>0</Port> <SSLPort>0</SSLPort> <LocalPort>0</LocalPort> <LocalSSLPort>0</LocalSSLPort>
//         <UseSSLConnection>false</UseSSLConnection>
//         <PollTime>60</PollTime> <FederationPollTime>300</FederationPollTime>
//         <GlobalCatalogSync>60</GlobalCatalogSync> <SchemaMasterCheckPeriod>10</SchemaMasterCheckPeriod>
//       </DirectoryService>
//
//       <System>
//         <DelayStart>0</DelayStart>  <MultiEventMaxSize>67108864</MultiEventMaxSize>
//         <DbCheckPeriod>10</DbCheckPeriod>  <DbCheckLimit>90</DbCheckLimit>
//         <ReportBalanceParameter>20</ReportBalanceParameter>
//         <InvokeBalanceParameter>20</InvokeBalanceParameter>
//         <CollectBalanceParameter>20</CollectBalanceParameter>
//         <ZemPoliciesUpdateBalanceParameter>20</ZemPoliciesUpdateBalanceParameter>
//         <HideConfigurationNames>true</HideConfigurationNames>  <DebugMode>false</DebugMode>
//         <ServerPolicyEnabled>true</ServerPolicyEnabled>
//         <ServerHierarchyEnabled>true</ServerHierarchyEnabled>
//         <ServerPolicyOrderReversed>false</ServerPolicyOrderReversed>
//         <ParentServerReconnectPeriod>60</ParentServerReconnectPeriod>  <StartRetry>3</StartRetry>
//         <ActivityThreadPoolMaxThreads>32</ActivityThreadPoolMaxThreads>
//         <ActivityThreadPoolMinThreads>4</ActivityThreadPoolMinThreads>
//         <ZemPoliciesUpdateDelay>30</ZemPoliciesUpdateDelay>
//         <ZemTasksBalanceParameter>10</ZemTasksBalanceParameter>
//         <ZemTasksCheckTimeout>60</ZemTasksCheckTimeout>
//         <ZemTasksResumeTimeout>600</ZemTasksResumeTimeout>
//         <UaLifeTime>600</UaLifeTime>  <DeleteTempFiles>true</DeleteTempFiles>
//       </System>
//
//       <Tracking default="on"> <Event code="40" on="off"/> ... </Tracking>
//
//       <Penlark login="..." password="..." apiDirectory="..."/>   apiDirectory: install
//     </Properties>
//   </ServerConfiguration>
//
// Value forms:
//  - Directories may lack their final "\", which is added; an empty text counts
//    as absent. Schema file names are plain file names in the install directory
//    (no separator, no ".."), since they are joined to it.
//  - Numbers are unsigned decimal digits. Anything else, a value outside the
//    32-bit range or outside the limits below raises an EGeneric (the argument
//    error, named by the value's path) and the object keeps what it had.
//    Periods that drive timers or count polls (DbCheckPeriod, PollTime,
//    FederationPollTime, GlobalCatalogSync, SchemaMasterCheckPeriod,
//    ParentServerReconnectPeriod, ZemTasksCheckTimeout, UaLifeTime) must not be
//    0; times in seconds stay below 4294968 and minutes below 71583, so that
//    their milliseconds fit 32 bits; StartRetry, MultiEventMaxSize, poolSize and
//    ActivityThreadPoolMaxThreads are at least 1, the minimum of the thread pool
//    at most its maximum, DbCheckLimit at most 100, Port and LocalPort at most
//    65535. SSLPort and LocalSSLPort read as 0 when absent or not a port.
//  - Switches of System take "true"/"false" or "1"/"0"; tracking switches also
//    "on"/"off"; all without regard to case. UseSSLConnection takes only
//    "true"/"false" (any case): the certificate library reads the same element
//    and treats any other text as false, so the server refuses what the two
//    could read differently.
//  - DB type: 2 SQL Server, 1 Oracle; others are refused. userNameEx and
//    userPassword are the base64 of the machine-scope blob that
//    qe::CCryptDataService makes of the text's UTF-16LE units (no terminator);
//    a present userNameEx is used and userName is then ignored. A blob that
//    cannot be opened (made on another machine) is refused, so the server does
//    not go on with an empty user or password.
//  - Penlark password: the stored Base64 text, handed out as it is.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/types.h"
#include "qe/secure_buf.h"

namespace xml {
class pdocument;
}

namespace Halcyra::setting {

namespace detail {

// The values of one setting object: each read builds a new immutable set and
// publishes it whole, readers take the current set under a short lock, so a
// getter never sees half a read and a failed read leaves the old set.
template <class T>
class Published {
public:
    Published() = default;
    Published(Published const& other) : m_values(other.Get()) {}
    Published& operator=(Published const& other)
    {
        auto values = other.Get();
        std::lock_guard<std::mutex> lock(m_lock);
        m_values = std::move(values);
        return *this;
    }

    std::shared_ptr<T const> Get() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_values;
    }
    void Set(std::shared_ptr<T const> values)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_values = std::move(values);
    }
    // Replaces the set by a changed copy, under the lock, so that two writers
    // never lose each other's change.
    template <class F>
    void Update(F&& change)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto next = std::make_shared<T>(*m_values);
        change(*next);
        m_values = std::move(next);
    }

private:
    mutable std::mutex m_lock;
    std::shared_ptr<T const> m_values;
};

} // namespace detail

// The server's directories and the names of its data schema files.
class CDirectorySetting {
public:
    CDirectorySetting();
    ~CDirectorySetting();
    CDirectorySetting(CDirectorySetting const& other);
    CDirectorySetting& operator=(CDirectorySetting const& other);

    // The module directory, the base of the default directories; set before
    // the file is read.
    void SetInstallDirectory(std::wstring const& directory);
    std::wstring GetInstallDirectory() const;

    void ReadSettings(xml::pdocument document);

    std::wstring GetTempDirectory() const;
    std::wstring GetArchiveDirectory() const;
    std::wstring GetRepositoryDirectory() const;
    std::wstring GetPassportDirectory() const;
    // File names relative to the install directory.
    std::wstring GetUaDataSchemaFileName() const;
    std::wstring GetEventDataSchemaFileName() const;
    std::wstring GetServerDataSchemaFileName() const;

private:
    struct Values;
    detail::Published<Values> m_values;
};

class CSystemSetting {
public:
    CSystemSetting();
    ~CSystemSetting();
    CSystemSetting(CSystemSetting const& other);
    CSystemSetting& operator=(CSystemSetting const& other);

    void ReadSetting(xml::pdocument document);

    ULONG GetDelayStart() const;        // seconds
    // The pause of Start after the runtime came up, in milliseconds.
    ULONG GetStartPause() const;
    ULONG GetMultiEventMaxSize() const; // bytes
    int GetDbCheckPeriod() const;       // directory polls
    int GetDbCheckLimit() const;        // percent
    ULONG GetReportBalanceParameter() const;
    ULONG GetInvokeBalanceParameter() const;
    ULONG GetCollectBalanceParameter() const;
    ULONG GetZemPoliciesUpdateBalanceParameter() const;
    bool IsHidingConfigurationNames() const;
    // The form of a computer name that may appear in traces: "*****" while
    // names are hidden, else the name.
    std::wstring GetSecureName(std::wstring const& hostName) const;
    bool IsDebugMode() const;
    bool IsServerPolicyEnabed() const;
    bool IsServerHierarchyEnabled() const;
    bool IsServerPolicyOrderReversed() const;
    ULONG GetParentServerReconnectPeriod() const; // seconds
    int GetStartRetry() const;                    // attempts
    int GetActivityThreadPoolMaxThreads() const;
    int GetActivityThreadPoolMinThreads() const;
    ULONG GetZemPoliciesUpdateDelay() const; // seconds
    ULONG GetZemTasksBalanceParameter() const;
    ULONG GetZemTasksCheckTimeout() const;  // seconds
    ULONG GetZemTasksResumeTimeout() const; // seconds
    ULONG GetUaLifeTime() const;            // seconds
    bool GetDeleteTempFiles() const;

private:
    struct Values;
    detail::Published<Values> m_values;
};

// Where the directory store is and how often the server looks at it.
class CDirectoryServiceSetting {
public:
    CDirectoryServiceSetting();
    ~CDirectoryServiceSetting();
    CDirectoryServiceSetting(CDirectoryServiceSetting const& other);
    CDirectoryServiceSetting& operator=(CDirectoryServiceSetting const& other);

    void ReadSettings(xml::pdocument document);

    // The "type" attribute as written ("LDS" for an AD LDS store).
    std::wstring GetType() const;
    std::wstring GetServerName() const;
    std::wstring GetDomainDN() const;
    ULONG GetPort() const;
    ULONG GetSSLPort() const;
    ULONG GetLocalPort() const;
    ULONG GetLocalSSLPort() const;
    bool UseSSLConnection() const;
    ULONG GetPollTime() const;                // seconds
    ULONG GetFederationPollTime() const;      // seconds
    ULONG GetGlobalCatalogSync() const;       // minutes
    ULONG GetSchemaMasterCheckPeriod() const; // directory polls

private:
    struct Values;
    detail::Published<Values> m_values;
};

// The database connection. The password never leaves its protected buffer.
class CDBSetting {
public:
    enum EDataBaseType : std::int32_t {
        DataBaseOracle = 1,
        DataBaseSqlServer = 2,
    };

    CDBSetting();
    ~CDBSetting();
    CDBSetting(CDBSetting const& other);
    CDBSetting& operator=(CDBSetting const& other);

    void ReadSetting(xml::pdocument document);

    EDataBaseType GetDataBaseType() const;
    std::wstring GetDataSource() const;
    std::wstring GetSchemaName() const;
    std::wstring GetUserNameW() const;
    qe::SecureBuf<wchar_t, 0> GetUserPassword() const;
    ULONG GetConnectionPoolSize() const;

private:
    struct Values;
    detail::Published<Values> m_values;
};

// Which session actions the journal records.
class CTrackingSetting {
public:
    CTrackingSetting();
    ~CTrackingSetting();
    CTrackingSetting(CTrackingSetting const& other);
    CTrackingSetting& operator=(CTrackingSetting const& other);

    void ReadSetting(xml::pdocument document);

    // Whether actions with this event code are journaled: the code's own
    // Event entry, else the default (on when nothing says otherwise).
    bool IsOn(std::uint32_t eventCode) const;

private:
    struct Values;
    detail::Published<Values> m_values;
};

// The logon of the firewall-product service.
class CPenlarkSetting {
public:
    CPenlarkSetting();
    ~CPenlarkSetting();
    CPenlarkSetting(CPenlarkSetting const& other);
    CPenlarkSetting& operator=(CPenlarkSetting const& other);

    // The install directory is the API directory when the file names none.
    void ReadSettings(xml::pdocument document, std::wstring const& installDirectory);

    std::wstring GetLogin() const;
    // The password as stored: Base64 text of its encrypted bytes.
    std::wstring GetPas() const;
    std::wstring GetApiDirectory() const;

private:
    struct Values;
    detail::Published<Values> m_values;
};

// The document's markup with the value of every password attribute (the
// userPassword of DB, the password of Penlark, wherever they stand and
// whatever their namespace) replaced by "*****": the form in which the
// configuration may be traced. The document itself is left as it is.
std::wstring MaskedConfigurationText(xml::pdocument const& document);

} // namespace Halcyra::setting
