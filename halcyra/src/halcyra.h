#pragma once
// The server object: created by the export Start, it owns the server's
// settings, its service locators, the workflow runtime, the server
// communication manager and the threads that take requests, and it answers
// IServerInfoService for activities and services.
//
// Locks: the server lock (re-entrant) guards start, stop, the configuration
// file and the pending configuration requests; the health set has a lock of
// its own, held only to read or change the set, so that a listener that
// answers an unhealthy request never waits behind a start-up that holds the
// server lock through long retries. Guards, counters and flags are atomics.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db_subsystem.h"
#include "halcyra/server_info_service.h"
#include "ko/critical_section.h"
#include "ko/handle.h"
#include "ko/smart_ptr.h"
#include "ko/thread.h"
#include "ko/xml_object.h"
#include "qe/locator.h"
#include "qe/timer_scheduler.h"
#include "qe/trace_service.h"
#include "saffen/settings.h"

#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "quornel/communication_manager.h"
#include "quornel/reply_channel.h"
#include "rix/rix.h"
#include "saffen/repository_service.h"
#include "saffen/task_manager_service.h"
#include "tiberan/file_system_service.h"

struct IZempNetTransport;

namespace Halcyra {

class CChannelDispatcherCore;
class CExtensionSet;

// Ends the client session that the server communication manager lost: finds
// the session's owner in the object model and starts the internal command
// "ZEM\InternalCommand\TerminateSession" for it. Framework errors are traced
// and swallowed.
void TerminateLostSession(qe::CTraceObject const& trace, SmartPtr<Velix::CVelixRuntime> const& runtime,
                          SmartPtr<qe::IServiceLocator> const& locator, std::wstring const& sessionId);

// The module's version, as the start trace reports it.
inline constexpr int kVersionMajor = 8;
inline constexpr int kVersionMinor = 8;
inline constexpr int kVersionBuild = 15891;
inline constexpr int kVersionRevision = 0;

// The module's trace service ("Halcyra"), made on first use and kept until unload.
SmartPtr<qe::ITraceService> ModuleTraceService();

class CHalcyra : public qe::CTraceObject, public virtual IServerInfoService {
public:
    // Traces go to the given service; the module's by default.
    explicit CHalcyra(SmartPtr<qe::ITraceService> trace = ModuleTraceService());
    ~CHalcyra() override;
    CHalcyra(CHalcyra const&) = delete;
    CHalcyra& operator=(CHalcyra const&) = delete;

    // Reads the configuration beside the module and brings up what takes the
    // transport; raises on failure, leaving what was made for Stop.
    void Start();
    // The same with the install directory given (a Windows path with its
    // final separator), for a server whose files lie elsewhere.
    void Start(std::wstring const& installDirectory);
    // Raises health problem 2, ends every thread and disposes the services.
    // Never raises; a second call does nothing.
    void Stop();
    // Wraps the host's transport, starts the network listener and returns
    // once it listens. Raises what the wrapping or the thread start raises.
    void SetServerTransport(IZempNetTransport* transport);

    // Loads the file into the six setting objects and traces it with every
    // password masked; a file that does not load raises the invalid-operation
    // error "load_xml".
    void ReadConfigurationFile(std::wstring const& path);
    // Replaces the first child element of that name below the node at the
    // path by a new last child holding the value (as text, or parsed as XML),
    // under the server lock; the file is written only when all went well.
    void ChangeConfigurationElement(std::wstring const& filePath, std::wstring const& nodePath,
                                    std::wstring const& elementName, std::wstring const& value, bool asXml);

    // The preferred UI languages the constructor set for its thread (a list
    // of names, each terminated, and one more zero).
    std::vector<wchar_t> const& GetPreferredUILanguages() const { return m_preferredLanguages; }
    // Asks for the list into the buffer; 0, or 122 with the length needed,
    // or the error of reading a locale.
    static DWORD GetPreferredUILanguages(wchar_t* buffer, DWORD* length);

    // IServerInfoService.
    setting::CDirectorySetting& GetDirectorySetting() override { return m_directorySetting; }
    setting::CSystemSetting& GetSystemSetting() override { return m_systemSetting; }
    setting::CDirectoryServiceSetting& GetDirectoryServiceSetting() override { return m_directoryServiceSetting; }
    setting::CDBSetting& GetDBSetting() override { return m_dbSetting; }
    setting::CPenlarkSetting& GetPenlarkSetting() override { return m_penlarkSetting; }
    std::wstring GetTempDirectory() override;
    std::wstring GetInstallDirectory() override;
    std::wstring GetArchiveDirectory() override;
    std::wstring GetRepositoryDirectory() override;
    std::wstring GetValidPath(std::wstring const& path) override;
    void SetTempDirectory(std::wstring const& path) override;
    void SetArchiveDirectory(std::wstring const& path) override;
    void SetRepositoryDirectory(std::wstring const& path) override;
    std::wstring GetSelfSessionId() override;
    SmartPtr<Tiberan::IDataSchema> GetUaDataSchema() override;
    SmartPtr<velix::network::ISession> GetParentSession() override;
    void ReconnectParentServer() override;
    bool TryBeginArchive() override;
    bool EndArchive() override;
    bool TryBeginReport() override;
    bool EndReport() override;
    bool TryBeginFederationSync() override;
    bool EndFederationSync() override;
    LONG BeginConfigurationLoad() override;
    LONG EndConfigurationLoad() override;
    LONG BeginFederationLoad() override;
    LONG EndFederationLoad() override;
    void AddConfigurationRequest(SmartPtr<Rix::CObjectKey> key) override;
    ConfigurationRequests GetConfigurationRequests(bool take) override;
    ULONG GetReportBalanceParameter() override;
    ULONG GetInvokeBalanceParameter() override;
    ULONG GetCollectBalanceParameter() override;
    ULONG GetZemPoliciesUpdateBalanceParameter() override;
    bool IsTrackingOn(std::uint32_t eventAction) override;
    void SetReloadRequired(bool required) override;
    bool IsReloadRequired() override;
    void SetHealthProblem(int code, bool raise) override;
    bool IsHealthy() override;
    std::wstring GetHealthReason() override;
    void SetCorruptJournalPending(bool pending) override;
    bool IsCorruptJournalPending() override;
    void SignalSelfServerMoved() override;

    // The reason text of a health set as GetHealthReason words it: the
    // smallest code's, but the database's while the initialisation waits for it.
    static std::wstring HealthReason(std::set<int> const& problems, int dbErrorCode, std::wstring const& dbErrorText);

    // Offers the extension host in the main locator, relays the session
    // events to it and loads the configured extension libraries; raises
    // when one of them cannot be loaded or made. (extension_host.cpp)
    void InitExtensions();
    // The start and the stop of every loaded extension, in configuration order.
    void StartExtensions();
    void StopExtensions();

    // Creates the channel dispatcher over the runtime and the main locator
    // (which must hold the object-model service) and fills its routing table.
    void InitializeMessageHandlers();
    SmartPtr<CChannelDispatcherCore> GetChannelDispatcher();

    // The pause between two attempts of a start-up step that failed, 3000 ms
    // unless set before Start.
    void SetStartRetryPause(DWORD milliseconds) { m_startRetryPause = milliseconds; }
    // For tests: called with the step's number at the end of every attempt of
    // a guarded start-up step, after its registrations; what it throws
    // counts as the step's failure. Set before Start.
    void SetStartStepCheck(std::function<void(int step)> check) { m_startStepCheck = std::move(check); }

    // What start-up made; empty before it.
    SmartPtr<Velix::CVelixRuntime> GetRuntime();
    SmartPtr<qe::CServiceLocator> GetMainLocator();
    SmartPtr<qe::CServiceLocator> GetTransportLocator();
    SmartPtr<Rix::IRix> GetObjectModel();
    SmartPtr<Tiberan::IFileSystemService> GetFileSystemService();
    SmartPtr<VelixServer::ITaskManagerService> GetTaskManagerService();
    SmartPtr<velix::network::ICommunicationManager> GetServerCommunicationManager();
    SmartPtr<velix::network::ICommunicationManager> GetUpstreamCommunicationManager();

    // The events other parts of the server wait on.
    TEvent const& StopEvent() const { return m_stopEvent; }
    TEvent const& ParentLinkWakeEvent() const { return m_parentLinkWake; }

    // Thread bodies.
    void PostInitializeThread();
    void NetworkEvent();
    // Hands the failure to make the listener to the caller waiting for it.
    void ReportListenerFailure(std::exception_ptr failure);
    void ClientNetworkEvent();
    // A client session the server communication manager lost.
    void NetworkErrorEvent(SmartPtr<velix::network::ICommunicationManager> manager,
                           SmartPtr<velix::network::ISession> session);
    // Keeps one session open to the parent server while the server runs;
    // reconnects after every failure, ends with the stop event.
    void ClientSessionWatchDog();
    // For tests: the pause between two connections to the parent, in place
    // of the configured reconnect period. Set before Start.
    void SetParentLinkPause(DWORD milliseconds) { m_parentLinkPause = static_cast<LONG>(milliseconds); }
    // A lost session to the parent server: wakes the parent-link watchdog.
    void ParentLinkWakeHandler(SmartPtr<velix::network::ICommunicationManager> manager,
                               SmartPtr<velix::network::ISession> session);

    // ---- events of the runtime and the services, two start-up steps (server_events.cpp) ----
    // An instance whose "Exception" output is a lost database connection
    // starts the handling of the lost database; a terminated one does nothing.
    void OnInstanceCompleted(SmartPtr<Velix::CVelixRuntime> runtime, Velix::CInstanceCompletedEventArgs& args);
    void OnInstanceTerminated(SmartPtr<Velix::CVelixRuntime> runtime, Velix::CInstanceTerminatedEventArgs& args);
    // Tell the monitoring consoles; framework errors are traced, not raised.
    void OnUpdateRepository();
    void OnUpdateTasks(std::list<VelixServer::ITaskManagerService::CTaskInfo> const& tasks);
    // Starts the load of the object model from storage; framework errors are traced.
    void LoadRixFromStorage();

    // ---- server checks, scheduled loads, configuration notices (server_checks.cpp) ----
    // The directory poll: uptime report, database and directory checks (a
    // reload on the first yes) and the firewall product's trust mode. Never raises.
    void CheckLdapChanges(SmartPtr<SmartPtrObj> parameter);
    // Starts the federation load unless one still runs. Never raises.
    void LoadFederation(SmartPtr<SmartPtrObj> parameter);
    // Starts the black-list workflow when the black list changed. Never raises.
    void SyncBlackList(SmartPtr<SmartPtrObj> parameter);
    // Tells the monitoring consoles that a part of the configuration changed;
    // framework errors are traced, not raised.
    void SendZemConfigurationChanged(std::wstring const& elementName, std::wstring const& reason);
    // The tick count the uptime report reads (GetTickCount64 unless set); the
    // server's start tick is taken again from the new source. Set it before
    // the schedulers run.
    void SetTickSource(std::function<ULONGLONG()> source);
    // Schemas registered before the server's own when the runtime starts: one
    // of a server schema's name stands in for it, since the locator keeps the
    // first of a name. Set it before Start.
    void SetSchemaStandIns(std::vector<std::pair<std::wstring, SmartPtr<Velix::CSchema>>> schemas);
    // Writes the server's language into its directory record: the first call
    // that succeeds makes later ones do nothing, a failed one leaves it to the
    // next. Never raises.
    void SaveLocale2Lds();
    // The work of SaveLocale2Lds; raises on error.
    void SaveLocaleImpl();

private:
    // Held while SaveLocaleImpl runs, so that concurrent first calls run it once.
    std::mutex m_localeLock;
    bool m_localeSaved = false;

    void InitializeServiceLocators();
    void InitializeVelixRuntime();
    void InitializeServices();
    // Runs one guarded start-up step until it succeeds or has used up the
    // attempts StartRetry allows; the last failure is thrown on.
    void RunGuardedStep(int step, std::function<void()> const& body);
    void UninitializeVelixRuntime();
    void Initialize();
    // Answers or dispatches one request a listener took (fromParentLink: the
    // upstream listener of the link to the parent).
    void AdmitRequest(SmartPtr<velix::network::IReplyChannel> const& channel, bool fromParentLink);
    void SetDirectory(std::wstring const& path, wchar_t const* parameterName, unsigned int emptyMessage,
                      wchar_t const* elementName, char const* traceFormat, std::wstring const& previous,
                      bool grantAuthenticatedUsers);
    void JoinThreads();
    // ---- the parent-server link (parent_link.cpp) ----
    // One pass of the watchdog: false when there is no parent (the poll wait is done).
    bool ParentLinkPass();
    bool Connect();
    void EndUpstreamListener(SmartPtr<IThread> const& listener);
    void WriteConnectParentServerError(std::wstring errorText, std::list<std::wstring> parameters);
    void SetParentSession(SmartPtr<velix::network::ISession> session);

    // Members in the order they are made; destroyed in reverse.
    // The loaded extensions, first so that they go last: their libraries
    // stay until nothing that holds code of theirs is left.
    std::shared_ptr<CExtensionSet> m_extensions;
    std::set<int> m_healthProblems{1};
    mutable std::mutex m_healthLock;
    TCriticalSection m_lock;
    SmartPtr<Velix::CVelixRuntime> m_runtime;
    std::vector<std::pair<std::wstring, SmartPtr<Velix::CSchema>>> m_schemaStandIns;
    SmartPtr<qe::CServiceLocator> m_mainLocator;
    SmartPtr<qe::CServiceLocator> m_transportLocator;
    SmartPtr<Rix::IRix> m_rix;
    qe::timer::CTimerScheduler m_pollScheduler;
    qe::timer::CTimerScheduler m_globalCatalogScheduler;
    qe::timer::CTimerScheduler m_blackListScheduler;
    setting::CDirectorySetting m_directorySetting;
    setting::CSystemSetting m_systemSetting;
    setting::CDirectoryServiceSetting m_directoryServiceSetting;
    setting::CDBSetting m_dbSetting;
    setting::CTrackingSetting m_trackingSetting;
    setting::CPenlarkSetting m_penlarkSetting;
    SmartPtr<IThread> m_postInitThread;
    TEvent m_stopEvent{true, false};
    TEvent m_parentLinkWake{false, false};
    TEvent m_listenerReady{true, false};
    std::atomic<bool> m_initialising{false};
    ULONGLONG m_startTick = 0;
    std::function<ULONGLONG()> m_tickSource;
    SmartPtr<IThread> m_networkThread;
    SmartPtr<IThread> m_watchdogThread;
    // Read by activities that may hold the model's lock, which the start
    // takes while it holds the server lock: under a lock of its own.
    mutable std::mutex m_selfSessionLock;
    std::wstring m_selfSessionId;
    SmartPtr<Tiberan::IDataSchema> m_uaDataSchema;
    // Written by the watchdog, read by any thread: under its own lock, never
    // behind a start-up that holds the server lock.
    mutable std::mutex m_parentSessionLock;
    SmartPtr<velix::network::ISession> m_parentSession;
    std::atomic<LONG> m_parentLinkPause{-1};
    SmartPtr<velix::network::ICommunicationManager> m_serverManager;
    SmartPtr<velix::network::ICommunicationManager> m_upstreamManager;
    SmartPtr<Tiberan::IFileSystemService> m_fileSystem;
    SmartPtr<VelixServer::ITaskManagerService> m_taskManager;
    std::atomic<LONG> m_archiveGuard{0};
    std::atomic<LONG> m_reportGuard{0};
    std::atomic<LONG> m_federationSyncGuard{0};
    std::atomic<LONG> m_configurationLoads{0};
    std::atomic<LONG> m_federationLoads{0};
    std::atomic<LONG> m_dbCheckTick{0};
    std::atomic<LONG> m_schemaMasterTick{0};
    std::atomic<LONG> m_reloadRequired{0};
    std::atomic<LONG> m_corruptJournalPending{0};
    ConfigurationRequests m_configurationRequests;
    std::wstring m_lastParentLinkError;
    std::vector<wchar_t> m_preferredLanguages;
    // Why the network listener could not start, for SetServerTransport.
    std::mutex m_listenerFailureLock;
    std::exception_ptr m_listenerFailure;
    // The XML object factories the message codec needs, installed by Start
    // for the process and put back by Stop.
    xml::factory_callback m_previousXmlFactory = nullptr;
    bool m_xmlFactoriesInstalled = false;
    bool m_stopped = false;
    DWORD m_startRetryPause = 3000;
    std::function<void(int step)> m_startStepCheck;
    SmartPtr<CChannelDispatcherCore> m_channelDispatcher;

    // ---- the database and its state (halcyra_database.cpp) ----
public:
    CDBSubsystem& GetDBSubsystem() { return m_dbSubsystem; }
    // Marks the database of this server's own object as lost, announces it,
    // waits for the database and announces it back; returns early only when
    // the server stops.
    void HandleDbError();
    // Starts the internal command that tells the consoles the database state.
    void NotifyDbState();
    // Asks for a reconnect and waits, with health problem 6 raised, until the
    // database is connected (true) or the server stops (false).
    bool WaitForDatabase();
    // For a size-limited database: stores the filling and moves the state
    // between healthy and full; true when the state changed.
    bool CheckDatabaseFilling();
    // Every GetDbCheckPeriod-th call: the filling check and its announcement.
    bool CheckDatabase();
    // Whether the directory store changed, or (every
    // GetSchemaMasterCheckPeriod-th call) its schema master did.
    bool CheckDirectoryChanges();

private:
    // ---- start-up and post-initialisation (halcyra_start.cpp, halcyra_initialize.cpp) ----
public:
    // True when the service runs (neither stopped nor pending); a stopped one
    // is asked to start. A service that cannot be opened or queried is not
    // running.
    static bool EnsureServiceRunning(std::wstring const& serviceName);
    // Synchronises security descriptors and the global catalog when this
    // computer is the directory store's host. Never raises.
    void SynchronizeSdAndGc();
    // A copy of the current health problems.
    std::set<int> GetHealthProblems() const;

private:
    void ReadUaDataSchema();
    void InitializeComponents();
    void InitializeCertificateCryptName();
    // Each returns false when the server stopped before the step succeeded.
    bool InitializeNetDependentServices();
    void NetDependentAttempt();
    void CheckAndStartLdsServices();
    bool InitializeDbDependentServices();
    void DbDependentAttempt();
    void InitializeSelfTrackingSession();
    void InitializeCertificateCrypt();
    void CheckSsl();
    void InitializeSchedulers();
    void InitializeStorageSpectator();
    void StopSchedulers();
    void CloseSelfTrackingSession();
    void UninitializeServices();
    void OnGlobalCatalogTimer(SmartPtr<SmartPtrObj> parameter);

    // The repository service whose change event the server hears, once made.
    SmartPtr<VelixServer::IRepositoryService> m_repository;

    // Declared last, so its thread ends before the other members go.
    CDBSubsystem m_dbSubsystem;
};

} // namespace Halcyra
