// The runtime services of the server: every service object is made here, in
// one fixed order, and registered under the interface it answers to in the
// workflow runtime (where activities find it), in the main service locator
// (where services, the network layer and extensions find it) and, for the
// few the transport side needs, in the transport service locator.
//
// Each step after the first two is retried as a whole when it fails, with
// fresh objects, up to StartRetry attempts. A registration an earlier attempt
// made is not undone: the locators keep the first entry of a key.

#include <climits>
#include <functional>
#include <list>
#include <optional>
#include <vector>

#include "backup_event_log_scheduler_service.h"
#include "collect_event_log_scheduler_service.h"
#include "drumlet/runtime.h"
#include "drumlet/runtime_services.h"
#include "extra_locator_service.h"
#include "fd_sync_service.h"
#include "halcyra.h"
#include "halcyra/velix_session_info_service.h"
#include "platform/catch_all.h"
#include "platform/wait.h"
#include "qe/async_delete_file_service.h"
#include "qe/crypt_data_service.h"
#include "qe/guard.h"
#include "qe/secure_buf.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/session_tracking.h"
#include "rix/rix.h"
#include "saffen/archive_log_service.h"
#include "saffen/check_integrity_service.h"
#include "saffen/client_info_service.h"
#include "saffen/log_services.h"
#include "saffen/merge_service.h"
#include "saffen/pending_services.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/sw_passport_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "saffen/ua_confirm_service.h"
#include "saffen/yarrick_service.h"
#include "saffen/zem_task.h"
#include "server_command_service.h"
#include "tiberan/certificate_service.h"
#include "tiberan/corbisk_service.h"
#include "tiberan/file_system_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/trace_settings_service.h"
#include "tiberan/ua_log_service.h"
#include "tiberan/users_service.h"
#include "tiberan/vt_client_objects_service.h"
#include "tiberan/vt_token_service.h"
#include "ua_cashe_service.h"
#include "ua_notice_dispatch_service.h"
#include "zem_policy_notify_service.h"
#include "zem_task_executor_service.h"

namespace Halcyra {

namespace {

// InitializeServices runs numbered steps in sequence, each through RunGuardedStep, and each step
// makes its service and registers it under the typeid of an interface, not of the implementing
// class. The order matters where a step uses an earlier one's result, as step 29 does with the
// task manager of step 28; services that need later ones look them up in the locator when used.
// Start calls this with the server lock held, and a step that finally fails throws out of it and
// fails the start. The getters at the end hand the members filled here to other threads, and Stop
// takes the event handlers off again.
template <class I>
qe::TypeInfo RuntimeServicesKey()
{
    return qe::TypeInfo(typeid(I));
}

// The time-outs of both communication managers (the type's defaults):
// resolve, connect, send and transmission block in seconds, the transmission
// and receive block sizes, client polling and client response in seconds.
velix::network::CCommunicationTimeout ManagerTimeouts()
{
    return velix::network::CCommunicationTimeout(60, 60, 60, 60, 1024, 1024, 180, 60);
}

} // namespace

// Runs the body until it succeeds or the attempt number equals StartRetry, when the last exception
// is passed on. With StartRetry 3, attempts 1 and 2 fail and pause, and a failing third one
// throws; 0 matches no attempt, so the step is repeated until it succeeds. The body must therefore
// bear being run again. The step number goes only to m_startStepCheck and does not affect the
// order.
void CHalcyra::RunGuardedStep(int step, std::function<void()> const& body)
{
    // The counter stops at INT_MAX, because a signed overflow would be undefined behaviour.
    for (int attempt = 1;; attempt = attempt < INT_MAX ? attempt + 1 : attempt) {
        try {
            body();
            // Called inside the try block, so a check that throws counts as a failed attempt and
            // the whole body runs again.
            if (m_startStepCheck) {
                m_startStepCheck(step);
            }
            return;
        } catch (EGeneric const& e) {
            WriteTraceEx("Unsuccessful initiation attempt\n", e);
            // Read again each time: the count is the configuration's to change.
            if (m_systemSetting.GetStartRetry() == attempt) {
                throw;
            }
        } VELIX_CATCH_ALL {
            WriteTrace(qe::ITraceService::Exception, "Unsuccessful initiation attempt");
            if (m_systemSetting.GetStartRetry() == attempt) {
                throw;
            }
        }
        // A plain sleep that does not watch the stop event. During start-up the server lock is
        // held here too, so Stop, which takes the lock first, waits until the retries are over.
        Sleep(m_startRetryPause);
    }
}

// Start-up holds the server lock throughout, so the members it fills are
// written under it.
void CHalcyra::InitializeServices()
{
    qe::CTraceScope const scope(GetTraceService(), L"[Halcyra::CHalcyra::InitializeServices] ");
    // These share the locator objects themselves, not a snapshot, so a service built early can
    // later find what the following steps add.
    SmartPtr<qe::IServiceLocator> const main(m_mainLocator);
    SmartPtr<qe::IServiceLocator> const transport(m_transportLocator);
    SmartPtr<qe::ITraceService> const moduleTrace(GetTraceService());

    auto const R = [this](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
        m_runtime->AddService(type, service);
    };
    // Every named entry has the same type key, IRuntimeService, so the name alone tells these
    // services apart and has to be unique.
    auto const RNamed = [this](std::wstring const& name, SmartPtr<qe::IService> const& service) {
        m_runtime->AddService(RuntimeServicesKey<Velix::IRuntimeService>(), name, service);
    };
    auto const L = [this](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
        m_mainLocator->Add(type, service);
    };
    auto const T = [this](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
        m_transportLocator->Add(type, service);
    };
    // The two orders the table uses for a service under one key.
    auto const RL = [&](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
        // If the second call throws, the first registration stays, and the retry then offers a new
        // object to both places.
        R(type, service);
        L(type, service);
    };
    auto const LR = [&](qe::TypeInfo const& type, SmartPtr<qe::IService> const& service) {
        L(type, service);
        R(type, service);
    };
    // A log service: its interface, its runtime name, then the main locator.
    auto const LogService = [&](qe::TypeInfo const& type, wchar_t const* name, SmartPtr<qe::IService> const& service) {
        R(type, service);
        RNamed(name, service);
        L(type, service);
    };

    // Not guarded: the module's trace (the main locator holds it already) and
    // the server object itself.
    if (moduleTrace) {
        // The server may run without a module trace; the runtime then simply gets no trace entry.
        R(RuntimeServicesKey<qe::ITraceService>(), moduleTrace);
    }
    // The server registers itself, so the runtime and the main locator both hold a reference to
    // it. UninitializeServices removes exactly these two entries when the server stops.
    SmartPtr<qe::IService> const self(static_cast<IServerInfoService*>(this));
    L(RuntimeServicesKey<IServerInfoService>(), self);
    R(RuntimeServicesKey<IServerInfoService>(), self);

    // References, not copies: a step that is repeated reads the settings as they are at that
    // moment.
    setting::CSystemSetting const& system = m_systemSetting;
    setting::CDirectorySetting const& directories = m_directorySetting;
    setting::CDirectoryServiceSetting const& directory = m_directoryServiceSetting;

    RunGuardedStep(1, [&] {
        // A retry makes a new store and keeps that one.
        m_rix = Rix::CreateRix(main);
        RL(RuntimeServicesKey<VelixServer::IRixService>(), SmartPtr<qe::IService>(new VelixServer::CRixService(m_rix)));
    });
    // One scheduler object gets two keys, the category name and the interface, so both lookups
    // reach the same thread pool. It is registered in the runtime only. Stop leaves it to the
    // runtime, which still needs it to end the running instances.
    RunGuardedStep(2, [&] {
        SmartPtr<qe::IService> const service(new Velix::CDefaultInstanceSchedulerService(
            system.GetActivityThreadPoolMaxThreads(), system.GetActivityThreadPoolMinThreads()));
        RNamed(Velix::CVelixRuntime::InstanceSchedulerServiceCategory, service);
        R(RuntimeServicesKey<Velix::ISchedulerService>(), service);
    });
    // Kept under its own interface type because m_fileSystem, which GetFileSystemService returns,
    // must be the same object that is registered.
    RunGuardedStep(3, [&] {
        SmartPtr<Tiberan::IFileSystemService> const service(new Tiberan::CFileSystemService);
        m_fileSystem = service;
        LR(RuntimeServicesKey<Tiberan::IFileSystemService>(), service);
    });
    RunGuardedStep(4, [&] {
        // The stand-in reads the trace switches from the registry itself and
        // takes no locator.
        LR(RuntimeServicesKey<Tiberan::ITraceSettingsService>(), SmartPtr<qe::IService>(new Tiberan::CTraceSettingsService));
    });
    RunGuardedStep(5, [&] { LR(RuntimeServicesKey<qe::ICryptDataService>(), SmartPtr<qe::IService>(new qe::CCryptDataService)); });
    RunGuardedStep(6, [&] {
        LR(RuntimeServicesKey<VelixServer::ISoftwareInstallService>(),
           SmartPtr<qe::IService>(new VelixServer::CSoftwareInstallService(main)));
    });
    RunGuardedStep(7, [&] { LR(RuntimeServicesKey<qe::INtSystemService>(), SmartPtr<qe::IService>(new qe::CNtSystemService(main))); });
    RunGuardedStep(8, [&] {
        // The token keys' secrets are kept sealed with the server's own key
        // in its encrypted-data store; both are registered later, so they
        // are looked up at each challenge.
        Tiberan::CVtTokenService::CSecretSource secrets =
            [this](std::wstring const& name) -> std::optional<qe::SecureBuf<char>> {
            // Looked up at every call and not captured: the crypto service comes only in step 41
            // and the store in step 42, so a lookup made while this step runs would come too
            // early.
            SmartPtr<VelixServer::IStorageEncryptedDataService> const store(
                m_mainLocator->Get(RuntimeServicesKey<VelixServer::IStorageEncryptedDataService>()));
            SmartPtr<Tiberan::IGostCryptoService> const crypto(
                m_mainLocator->Get(RuntimeServicesKey<Tiberan::IGostCryptoService>()));
            std::vector<unsigned char> sealed;
            // An argument exception from the store is read as "no secret under this name" and
            // becomes an empty result. Other failures, and those of the decryption, go on to the
            // caller, so a broken store is not mistaken for a missing key.
            try {
                sealed = store->Load(name);
            } catch (qe::Guard::CArgumentException const&) {
                return std::nullopt;
            }
            std::vector<unsigned char> plain = crypto->Decrypt(sealed);
            qe::SecureBuf<char> secret(reinterpret_cast<char*>(plain.data()), plain.size());
            return secret;
        };
        LR(RuntimeServicesKey<Tiberan::IVtTokenService>(),
           SmartPtr<qe::IService>(new Tiberan::CVtTokenService(std::move(secrets))));
    });
    // This interface and the one of step 12 share the name IUaLogService but live in different
    // namespaces. Their typeids differ, so both can be registered; dropping the namespace
    // qualifier could register or look up the wrong one.
    RunGuardedStep(9, [&] {
        LR(RuntimeServicesKey<Tiberan::IUaLogService>(), SmartPtr<qe::IService>(new Tiberan::CUaLogService(main)));
    });
    RunGuardedStep(10, [&] {
        LogService(RuntimeServicesKey<VelixServer::IEventLogService>(), L"RuntimeService.EventLogService",
                   SmartPtr<qe::IService>(new VelixServer::CEventLogService(main)));
    });
    RunGuardedStep(11, [&] {
        LogService(RuntimeServicesKey<VelixServer::IVelixEventLogService>(), L"RuntimeService.VelixEventLogService",
                   SmartPtr<qe::IService>(new VelixServer::CVelixEventLogService(main)));
    });
    RunGuardedStep(12, [&] {
        LogService(RuntimeServicesKey<VelixServer::IUaLogService>(), L"RuntimeService.UaLogService",
                   SmartPtr<qe::IService>(new VelixServer::CUaLogService(main)));
    });
    RunGuardedStep(13, [&] {
        LogService(RuntimeServicesKey<VelixServer::IVelixUaLogService>(), L"RuntimeService.VelixUaLogService",
                   SmartPtr<qe::IService>(new VelixServer::CVelixUaLogService(main)));
    });
    // Registered without a runtime name, unlike the log services around it, so it can be found by
    // its interface only.
    RunGuardedStep(14, [&] {
        RL(RuntimeServicesKey<VelixServer::IUaConfirmService>(), SmartPtr<qe::IService>(new VelixServer::CUaConfirmService(main)));
    });
    RunGuardedStep(15, [&] {
        LogService(RuntimeServicesKey<VelixServer::IServerEventLogService>(), L"RuntimeService.ServerEventLogService",
                   SmartPtr<qe::IService>(new VelixServer::CServerEventLogService(main)));
    });
    RunGuardedStep(16, [&] {
        LogService(RuntimeServicesKey<VelixServer::IVelixServerEventLogService>(), L"RuntimeService.VelixServerEventLogService",
                   SmartPtr<qe::IService>(new VelixServer::CVelixServerEventLogService(main)));
    });
    // One object under two different keys: the runtime knows only the tracking interface and the
    // main locator only the information interface. Asking either place for the other interface
    // does not find it, and two separate objects would leave the subscribers without the sessions
    // the activities report.
    RunGuardedStep(17, [&] {
        // Activities report sessions through the tracking side; the server's
        // components subscribe through the information side.
        SmartPtr<qe::IService> const service(static_cast<velix::networkwraper::IVelixSessionInfoService*>(
            new CVelixSessionInfoService(main)));
        R(RuntimeServicesKey<velix::networkwraper::IVelixSessionTrackingService>(), service);
        L(RuntimeServicesKey<velix::networkwraper::IVelixSessionInfoService>(), service);
    });
    RunGuardedStep(18, [&] {
        RL(RuntimeServicesKey<ICollectEventLogSchedulerService>(),
           SmartPtr<qe::IService>(new CCollectEventLogSchedulerServiceCore(main)));
    });
    RunGuardedStep(19, [&] {
        RL(RuntimeServicesKey<IBackupEventLogSchedulerService>(),
           SmartPtr<qe::IService>(new CBackupEventLogSchedulerServiceCore(main)));
    });
    RunGuardedStep(20, [&] { RL(RuntimeServicesKey<IFdSyncService>(), SmartPtr<qe::IService>(new FdSyncService(main))); });
    // The delay is read when the service is made, here and in the other steps that pass a setting
    // to a constructor.
    RunGuardedStep(21, [&] {
        RL(RuntimeServicesKey<IZemPolicyNotifyService>(),
           SmartPtr<qe::IService>(new CZemPolicyNotifyService(main, system.GetZemPoliciesUpdateDelay())));
    });
    RunGuardedStep(22, [&] {
        RL(RuntimeServicesKey<IServerCommandService>(), SmartPtr<qe::IService>(new CServerCommandService(main)));
    });
    RunGuardedStep(23, [&] {
        // The install directory carries its final separator: plain joins.
        std::wstring const install = GetInstallDirectory();
        RL(RuntimeServicesKey<VelixServer::IArchiveLogService>(),
           SmartPtr<qe::IService>(new VelixServer::CArchiveLogService(
               install + directories.GetEventDataSchemaFileName(), install + directories.GetUaDataSchemaFileName(),
               install + directories.GetServerDataSchemaFileName(), main)));
    });
    RunGuardedStep(24, [&] {
        RL(RuntimeServicesKey<VelixServer::ITrackingService>(), SmartPtr<qe::IService>(new VelixServer::CTrackingService(main)));
    });
    RunGuardedStep(25, [&] {
        RL(RuntimeServicesKey<VelixServer::IClientInfoService>(), SmartPtr<qe::IService>(new VelixServer::CClientInfoService(main)));
    });
    // The passport directory is passed as configured, without the install directory in front,
    // unlike the schema files of step 23.
    RunGuardedStep(26, [&] {
        RL(RuntimeServicesKey<VelixServer::ISWPassportService>(),
           SmartPtr<qe::IService>(new VelixServer::CSWPassportService(main, directories.GetPassportDirectory())));
    });
    RunGuardedStep(27, [&] {
        RL(RuntimeServicesKey<IZemTaskExecutorService>(), SmartPtr<qe::IService>(new CZemTaskExecutorService(main)));
    });
    RunGuardedStep(28, [&] {
        SmartPtr<VelixServer::ITaskManagerService> const service(new VelixServer::CTaskManagerService(
            main, system.GetZemTasksBalanceParameter(), system.GetZemTasksCheckTimeout(),
            system.GetZemTasksResumeTimeout()));
        // Step 29 and GetTaskManagerService read this member, so it has to be set before this step
        // ends.
        m_taskManager = service;
        RL(RuntimeServicesKey<VelixServer::ITaskManagerService>(), service);
        // Subscribed last, so a failed registration leaves no handler behind on an object that the
        // retry replaces. Stop removes the handler with the same pair of object and method.
        service->GetTasksUpdatedEvent().Add(std::make_pair(this, &CHalcyra::OnUpdateTasks));
    });
    // GetTaskManagerService takes the server lock that Start already holds on this thread, so the
    // lock has to be recursive. Registering the existing object, not a new one, lets notifications
    // reach the manager that holds the tasks.
    RunGuardedStep(29, [&] {
        // The task manager of the previous step under its second interface.
        RL(RuntimeServicesKey<VelixServer::ITaskNotifyService>(), SmartPtr<qe::IService>(GetTaskManagerService()));
    });
    RunGuardedStep(30, [&] {
        // Held by its concrete type, so that one object can be registered under both interfaces
        // below.
        SmartPtr<VelixServer::CYarrickServiceCore> const service(new VelixServer::CYarrickServiceCore(
            main, directory.UseSSLConnection(), directory.GetServerName(), directory.GetPort(),
            directory.GetSSLPort(), directory.GetLocalPort(), directory.GetLocalSSLPort(), directory.GetDomainDN()));
        RL(RuntimeServicesKey<VelixServer::IYarrickService>(), SmartPtr<qe::IService>(service));
        // The same store under the interface the activities that make and
        // remove agents' accounts, federation commands and crypto keys look
        // up: without it each of them fails with the service not found.
        RL(RuntimeServicesKey<VelixServer::IVtServerObjectsService>(), SmartPtr<qe::IService>(service));
    });
    RunGuardedStep(31, [&] {
        SmartPtr<qe::IAsyncDeleteFileService> const service(
            new qe::CAsyncDeleteFileServiceCore(main, system.GetDeleteTempFiles()));
        // Asked for before steps 35 and 36 hand the same directory to the communication managers;
        // moved behind them, the clearing could meet files the managers have in use.
        service->ForceDeleteTempFiles(GetTempDirectory());
        RL(RuntimeServicesKey<qe::IAsyncDeleteFileService>(), service);
        T(RuntimeServicesKey<qe::IAsyncDeleteFileService>(), service);
    });
    // Built over the transport locator although it is registered in the runtime and the main
    // locator. Passing main here would compile just as well, as both have the same type, but would
    // give it the other set of services.
    RunGuardedStep(32, [&] {
        RL(RuntimeServicesKey<IExtraLocatorService>(), SmartPtr<qe::IService>(new CExtraLocatorServiceCore(transport)));
    });
    RunGuardedStep(33, [&] {
        RL(RuntimeServicesKey<IUaCasheService>(), SmartPtr<qe::IService>(new CUaCasheServiceCore(main, system.GetUaLifeTime())));
    });
    // This plain join also relies on the install directory's final separator, and the result ends
    // in one as well.
    RunGuardedStep(34, [&] {
        RL(RuntimeServicesKey<VelixServer::IMergeService>(),
           SmartPtr<qe::IService>(new VelixServer::CMergeServiceCore(GetInstallDirectory() + L"ResponseTemplate\\")));
    });
    RunGuardedStep(35, [&] {
        // Its endpoint dispatcher makes the network listener's port; a lost
        // client session reaches NetworkErrorEvent.
        SmartPtr<velix::network::ICommunicationManager> const manager =
            velix::network::CreateCommunicationManager(main, GetTempDirectory(), ManagerTimeouts());
        m_serverManager = manager;
        SmartPtr<qe::IService> const service(velix::network::CreateCommunicationManagerService(manager));
        LR(RuntimeServicesKey<velix::network::ICommunicationManagerService>(), service);
        // The handler is attached before Open, so a session lost right after the opening is
        // already reported.
        manager->GetConnectionLostEvent().Add(std::make_pair(this, &CHalcyra::NetworkErrorEvent));
        manager->Open();
    });
    RunGuardedStep(36, [&] {
        // The parent link's manager: only the transport side sees it.
        SmartPtr<velix::network::ICommunicationManager> const manager =
            velix::network::CreateCommunicationManager(transport, GetTempDirectory(), ManagerTimeouts());
        m_upstreamManager = manager;
        // The key is the same as in step 35, and the locator decides which manager answers: main
        // gives the one for clients, transport the one for the parent. Added to the main locator,
        // this entry would lose to the one of step 35, and the parent link would find no manager
        // where it looks.
        T(RuntimeServicesKey<velix::network::ICommunicationManagerService>(),
          SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        // Any session lost on this manager wakes the watchdog, which ends Connect's wait and leads
        // to a new pass. It is attached before Open for the same reason as in step 35.
        manager->GetConnectionLostEvent().Add(std::make_pair(this, &CHalcyra::ParentLinkWakeHandler));
        manager->Open();
    });
    RunGuardedStep(37, [&] {
        RL(RuntimeServicesKey<IUaNoticeDispatchService>(), SmartPtr<qe::IService>(new CUaNoticeDispatchServiceCore(main)));
    });
    // Takes only the local ports, while step 30 passes the general ones too; step 43 gets the
    // local ports as well, but without the SSL switch.
    RunGuardedStep(38, [&] {
        RL(RuntimeServicesKey<VelixServer::ICheckIntegrityService>(),
           SmartPtr<qe::IService>(new VelixServer::CCheckIntegrityService(
               main, directory.UseSSLConnection(), directory.GetServerName(), directory.GetLocalPort(),
               directory.GetLocalSSLPort(), directory.GetDomainDN())));
    });
    // Takes the trace itself in place of a locator, as step 44 does. The pointer may be null,
    // since the server can run without a module trace.
    RunGuardedStep(39, [&] {
        RL(RuntimeServicesKey<VelixServer::IPostMessageService>(),
           SmartPtr<qe::IService>(new VelixServer::CPostMessageService(moduleTrace)));
    });
    RunGuardedStep(40, [&] {
        RL(RuntimeServicesKey<VelixServer::ICabinetService>(), SmartPtr<qe::IService>(new VelixServer::CCabinetService));
    });
    // The secret source of step 8 decrypts with this service and finds it in the main locator, so
    // the entry there is needed, not only the one in the runtime.
    RunGuardedStep(41, [&] {
        LR(RuntimeServicesKey<Tiberan::IGostCryptoService>(), SmartPtr<qe::IService>(new Tiberan::CGostCryptoService));
    });
    // The secret source of step 8 loads the sealed token secrets from here; before this step has
    // run, it finds no store.
    RunGuardedStep(42, [&] {
        LR(RuntimeServicesKey<VelixServer::IStorageEncryptedDataService>(),
           SmartPtr<qe::IService>(new VelixServer::CStorageEncryptedDataService));
    });
    RunGuardedStep(43, [&] {
        LR(RuntimeServicesKey<Tiberan::IUsersService>(),
           SmartPtr<qe::IService>(new Tiberan::CUsersService(directory.GetServerName(), directory.GetLocalPort(),
                                                             directory.GetLocalSSLPort(), directory.GetDomainDN())));
    });
    RunGuardedStep(44, [&] {
        LR(RuntimeServicesKey<Tiberan::ICertificateService>(), SmartPtr<qe::IService>(new Tiberan::CCertificateService(moduleTrace)));
    });
    RunGuardedStep(45, [&] {
        LR(RuntimeServicesKey<Tiberan::IVtClientObjectsService>(), SmartPtr<qe::IService>(new Tiberan::CVtClientObjectsService));
    });
    RunGuardedStep(46, [&] {
        LR(RuntimeServicesKey<Tiberan::ITeCryptService>(), SmartPtr<qe::IService>(new Tiberan::TeCryptService));
    });
    RunGuardedStep(47, [&] {
        LR(RuntimeServicesKey<Tiberan::ICorbiskService>(), SmartPtr<qe::IService>(new Tiberan::CorbiskService));
    });
    // The same object goes under the runtime's category name and under the interface in both
    // places; separate objects would keep separate states.
    RunGuardedStep(48, [&] {
        SmartPtr<qe::IService> const service(new Velix::RuntimeHighloadService);
        RNamed(Velix::CVelixRuntime::RuntimeHighloadServiceCategory, service);
        R(RuntimeServicesKey<Velix::IRuntimeHighloadService>(), service);
        L(RuntimeServicesKey<Velix::IRuntimeHighloadService>(), service);
    });
}

// Both arguments are ignored: the upstream manager serves the parent link alone, so whichever
// session was lost, the watchdog has to wake. It only sets an event and takes no lock, so it
// cannot block the manager that calls it.
void CHalcyra::ParentLinkWakeHandler(SmartPtr<velix::network::ICommunicationManager> /*manager*/,
                                     SmartPtr<velix::network::ISession> /*session*/)
{
    m_parentLinkWake.SetEvent();
}

// Like the getters below, returns a counted pointer copied under the lock, so the object outlives
// the call even if the member changes afterwards. It is null until InitializeVelixRuntime has made
// the runtime; Stop does not clear the member.
SmartPtr<Velix::CVelixRuntime> CHalcyra::GetRuntime()
{
    TLock lock(m_lock);
    return m_runtime;
}

SmartPtr<qe::CServiceLocator> CHalcyra::GetMainLocator()
{
    TLock lock(m_lock);
    return m_mainLocator;
}

// Stop disposes this locator but does not clear the member, and does so only after the threads
// have been joined, so the watchdog can use it until it ends.
SmartPtr<qe::CServiceLocator> CHalcyra::GetTransportLocator()
{
    TLock lock(m_lock);
    return m_transportLocator;
}

SmartPtr<Rix::IRix> CHalcyra::GetObjectModel()
{
    TLock lock(m_lock);
    return m_rix;
}

SmartPtr<Tiberan::IFileSystemService> CHalcyra::GetFileSystemService()
{
    TLock lock(m_lock);
    return m_fileSystem;
}

SmartPtr<VelixServer::ITaskManagerService> CHalcyra::GetTaskManagerService()
{
    TLock lock(m_lock);
    return m_taskManager;
}

// Null before step 35 and again once Stop has closed the manager, so callers on other threads have
// to check the result.
SmartPtr<velix::network::ICommunicationManager> CHalcyra::GetServerCommunicationManager()
{
    TLock lock(m_lock);
    return m_serverManager;
}

// Null before step 36 and after Stop has closed the manager. Stop clears it before it joins the
// watchdog, which is why the parent link asks the transport locator for its manager and not this
// getter.
SmartPtr<velix::network::ICommunicationManager> CHalcyra::GetUpstreamCommunicationManager()
{
    TLock lock(m_lock);
    return m_upstreamManager;
}

} // namespace Halcyra
