// Post-initialisation: after the start delay the server waits for its
// database, then brings up what needs the directory store, the database and
// the certificates, and arms its schedulers.
//
// The steps that repeat until they succeed (the directory-dependent and the
// database-dependent services) take the server lock for one attempt at a
// time, never across the pause between attempts: the listeners' admission
// and the network thread take that lock too, and must not wait out a
// directory that stays away.

#include <exception>
#include <memory>
#include <string>

#include "dorvel/connection_manager.h"
#include "drumlet/runtime.h"
#include "halcyra.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "message_ids.h"
#include "meridot/activity_helper.h"
#include "meridot/close_tracking_session_activity.h"
#include "meridot/config/load_zem_configuration_activity.h"
#include "meridot/init_schedule_activities.h"
#include "meridot/load_federation_activity.h"
#include "meridot/open_tracking_session_activity.h"
#include "meridot/ua_statistics.h"
#include "platform/catch_all.h"
#include "platform/scoped_identity.h"
#include "platform/services.h"
#include "platform/wait.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/nt_system_service.h"
#include "qe/type_info.h"
#include "rixserver/halcyra.h"
#include "saffen/black_list_service.h"
#include "saffen/dashboard_service.h"
#include "saffen/log_services.h"
#include "saffen/repository_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "saffen/yarrick_service.h"
#include "tiberan/access_folder_service.h"
#include "tiberan/certificate_service.h"
#include "tiberan/corbisk_service.h"
#include "tiberan/gost_crypto_service.h"
#include "tiberan/penlark_service.h"
#include "yarrick/yarrick.h"

namespace Halcyra {

namespace {

constexpr DWORD kNetRetryPause = 1000;
constexpr wchar_t kHalcyraInitializeCertificateCryptName[] = L"Brelmont Certificate Crypt";

template <class I>
qe::TypeInfo HalcyraInitializeKey()
{
    return qe::TypeInfo(typeid(I));
}

bool Stopping(TEvent const& stop, DWORD wait = 0) { return stop.WaitForSingleObject(wait, FALSE) == WAIT_OBJECT_0; }

// Closes a service-control handle however the scope ends.
class CScHandle {
public:
    explicit CScHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~CScHandle()
    {
        if (m_handle != nullptr) {
            CloseServiceHandle(m_handle);
        }
    }
    CScHandle(CScHandle const&) = delete;
    CScHandle& operator=(CScHandle const&) = delete;
    SC_HANDLE get() const { return m_handle; }

private:
    SC_HANDLE m_handle;
};

} // namespace

std::set<int> CHalcyra::GetHealthProblems() const
{
    std::lock_guard<std::mutex> const lock(m_healthLock);
    return m_healthProblems;
}

void CHalcyra::Initialize()
{
    qe::CTraceScope const scope(GetTraceService(), L"[Halcyra::CHalcyra::Initialize] Postinitialize");
    if (m_initialising.exchange(true)) {
        return;
    }
    SetHealthProblem(1, false);
    SetHealthProblem(3, true);
    if (!WaitForDatabase() || Stopping(m_stopEvent, 100)) {
        return;
    }
    try {
        if (!InitializeNetDependentServices()) {
            return;
        }
        {
            TLock lock(m_lock);
            SynchronizeSdAndGc();
        }
        if (!InitializeDbDependentServices()) {
            return;
        }
        TLock lock(m_lock);
        if (Stopping(m_stopEvent)) {
            return;
        }
        InitializeCertificateCrypt();
        CheckSsl();
        InitializeSchedulers();
        m_watchdogThread = SmartPtr<IThread>(new TThread_0<CHalcyra>(this, &CHalcyra::ClientSessionWatchDog));
        WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::Initialize] ClientSessionWatchDog: started\n");
        m_initialising = false;
        SetHealthProblem(3, false);
        WriteTrace(qe::ITraceService::Information,
                   "[Halcyra::CHalcyra::Initialize] Full initialization server success\n");
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::Initialize] Server initialization error", e);
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::Initialize] Server initialization error");
    }
}

bool CHalcyra::InitializeNetDependentServices()
{
    qe::CTraceScope const scope(GetTraceService(), L"[Halcyra::CHalcyra::InitializeNetDependentServices] ");
    for (;;) {
        if (Stopping(m_stopEvent)) {
            return false;
        }
        try {
            TLock lock(m_lock);
            NetDependentAttempt();
            return true;
        } catch (Yarrick2::CAdConnectionLostException const& e) {
            SetHealthProblem(9, true);
            WriteTraceEx("[Halcyra::CHalcyra::InitializeNetDependentServices] AD connection error\n", e);
        } catch (std::exception const& e) {
            WriteTraceEx("[Halcyra::CHalcyra::InitializeNetDependentServices] error\n", e);
        }
        if (Stopping(m_stopEvent, kNetRetryPause)) {
            return false;
        }
    }
}

void CHalcyra::NetDependentAttempt()
{
    CheckAndStartLdsServices();
    SaveLocale2Lds();
    SmartPtr<qe::IServiceLocator> const main(m_mainLocator);
    // A service an earlier attempt registered is taken as it is.
    auto const Ensure = [&](qe::TypeInfo const& type, auto make) {
        if (m_mainLocator->IsContains(type)) {
            return SmartPtr<qe::IService>(m_mainLocator->Get(type));
        }
        SmartPtr<qe::IService> const made = make();
        m_mainLocator->Add(type, made);
        m_runtime->AddService(type, made);
        return made;
    };

    SmartPtr<Tiberan::IAccessFolderService> const accessFolder(Ensure(HalcyraInitializeKey<Tiberan::IAccessFolderService>(), [] {
        return SmartPtr<qe::IService>(new Tiberan::CAccessFolderService);
    }));
    Ensure(HalcyraInitializeKey<VelixServer::IRepositoryService>(), [&] {
        SmartPtr<VelixServer::IRepositoryService> const made(
            new VelixServer::RepositoryService(main, accessFolder, m_directorySetting.GetRepositoryDirectory()));
        made->GetUpdateEvent().Add(std::make_pair(this, &CHalcyra::OnUpdateRepository));
        m_repository = made;
        return SmartPtr<qe::IService>(made);
    });
    SmartPtr<VelixServer::IYarrickService> const directory(
        VelixServer::CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(m_runtime),
                                                 HalcyraInitializeKey<VelixServer::IYarrickService>()));
    Ensure(HalcyraInitializeKey<VelixServer::IBlackListService>(), [&] {
        SmartPtr<qe::CNtSystemService> const system(new qe::CNtSystemService(main));
        return SmartPtr<qe::IService>(new VelixServer::CBlackListService(
            system->GetDomainComputerSID()->toString(), directory,
            SmartPtr<Tiberan::ICorbiskService>(m_mainLocator->Get(HalcyraInitializeKey<Tiberan::ICorbiskService>())),
            GetTraceService()));
    });
    Ensure(HalcyraInitializeKey<Tiberan::IPenlarkService>(), [&] {
        Tiberan::IPenlarkService::CLogonInfo logon;
        logon.m_host = L"localhost";
        std::shared_ptr<Yarrick2::IYarrick> const store = directory->GetStore();
        logon.m_domain = store->GetServer(store->GetServerId(true)).hostName;
        logon.m_login = m_penlarkSetting.GetLogin();
        // Stored as Base64 of the encrypted bytes; no password is stored as
        // nothing, not as a decryption failure.
        std::wstring const stored = m_penlarkSetting.GetPas();
        if (!stored.empty()) {
            SmartPtr<Tiberan::IGostCryptoService> const gost(
                VelixServer::CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(m_runtime),
                                                         HalcyraInitializeKey<Tiberan::IGostCryptoService>()));
            logon.m_password = gost->DecryptPassword(qe::base64::Decode(as_string(stored, 0)));
        }
        return SmartPtr<qe::IService>(
            new Tiberan::CPenlarkService(std::move(logon), m_penlarkSetting.GetApiDirectory()));
    });
}

void CHalcyra::CheckAndStartLdsServices()
{
    // The second is asked only once the first runs.
    if (EnsureServiceRunning(L"ADAM_Vantorel") && EnsureServiceRunning(L"ADAM_Vantorel-GC")) {
        SetHealthProblem(5, false);
        return;
    }
    SetHealthProblem(5, true);
    qe::Guard::ThrowInvalidOperationException(L"StartService", LoadResourceString(msg::DirectoryServicesNotRunning),
                                              QE_THROW_PLACE("Halcyra::CHalcyra::CheckAndStartLdsServices"));
}

bool CHalcyra::EnsureServiceRunning(std::wstring const& serviceName)
{
    CScHandle const manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager.get() == nullptr) {
        return false;
    }
    CScHandle const service(OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_ALL_ACCESS));
    if (service.get() == nullptr) {
        return false;
    }
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
        return false;
    }
    switch (status.dwCurrentState) {
    case SERVICE_STOPPED:
        StartServiceW(service.get(), 0, nullptr);
        return false;
    case SERVICE_START_PENDING:
    case SERVICE_STOP_PENDING:
        return false;
    default:
        return true;
    }
}

void CHalcyra::SynchronizeSdAndGc()
{
    try {
        SmartPtr<VelixServer::IYarrickService> const directory(
            VelixServer::CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(m_runtime),
                                                     HalcyraInitializeKey<VelixServer::IYarrickService>()));
        std::shared_ptr<Yarrick2::IYarrick> const store = directory->GetStore();
        SmartPtr<qe::CNtSystemService> const system(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(m_mainLocator)));
        if (strupper(store->GetHostName()) == strupper(system->GetComputerNameW())) {
            platform::ScopedServiceIdentity const identity;
            store->SynchronizeSdAndGc(false);
        }
    } catch (std::exception const& e) {
        WriteTrace(qe::ITraceService::Exception, " [Syncronize SD & GC] Exception has occurred while SD & GC:\n%s\n",
                   e.what());
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception,
                   " [Syncronize SD & GC] Unhandled exception has occurred while syncronize SD & GC\n");
    }
}

void CHalcyra::OnGlobalCatalogTimer(SmartPtr<SmartPtrObj> /*parameter*/) { SynchronizeSdAndGc(); }

bool CHalcyra::InitializeDbDependentServices()
{
    qe::CTraceScope const scope(GetTraceService(), L"[Halcyra::CHalcyra::InitializeDbDependentServices] ");
    for (;;) {
        try {
            TLock lock(m_lock);
            if (Stopping(m_stopEvent)) {
                return false;
            }
            DbDependentAttempt();
            return true;
        } catch (std::exception const& e) {
            WriteTraceEx("[Halcyra::CHalcyra::InitializeDbDependentServices] Server initialization error", e);
        }
        if (!WaitForDatabase()) {
            return false;
        }
    }
}

void CHalcyra::DbDependentAttempt()
{
    SmartPtr<qe::IServiceProvider> const provider(m_runtime);
    InitializeSelfTrackingSession();
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeDbDependentServices] InitializeSelfTrackingSession: success\n");
    VelixServer::CLoadZemConfigurationActivity load;
    load.LoadRixFromStorage(provider);
    VelixServer::CLoadFederationActivity federation;
    federation.ExecuteImpl(provider);
    SetHealthProblem(9, false);
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeDbDependentServices] LoadRixFromStorage: success\n");
    if (m_taskManager) {
        m_taskManager->Start();
    }
    if (!m_mainLocator->IsContains(HalcyraInitializeKey<VelixServer::IDashboardService>())) {
        SmartPtr<VelixServer::IRixService> const model(
            VelixServer::CActivityHelper::GetService(provider, HalcyraInitializeKey<VelixServer::IRixService>()));
        SmartPtr<qe::IService> const dashboard(new VelixServer::CDashboardService(
            model,
            SmartPtr<Dorvel::IDBConnectionManagerService>(
                m_mainLocator->Get(HalcyraInitializeKey<Dorvel::IDBConnectionManagerService>())),
            VelixServer::CActivityHelper::GetSelfServerKey(provider)));
        m_runtime->AddService(HalcyraInitializeKey<VelixServer::IDashboardService>(), dashboard);
        m_mainLocator->Add(HalcyraInitializeKey<VelixServer::IDashboardService>(), dashboard);
    }
    if (m_mainLocator->IsContains(HalcyraInitializeKey<VelixServer::IEventLogService>())) {
        SmartPtr<VelixServer::IEventLogService> const logs(m_mainLocator->Get(HalcyraInitializeKey<VelixServer::IEventLogService>()));
        logs->InitializeLogTypes();
    }
}

void CHalcyra::InitializeSelfTrackingSession()
{
    SmartPtr<qe::IServiceProvider> const provider(m_runtime);
    SmartPtr<qe::INtSystemService> const system(m_mainLocator->Get(HalcyraInitializeKey<qe::INtSystemService>()));
    SmartPtr<VelixServer::ITrackingService> const tracking(
        VelixServer::CActivityHelper::GetService(provider, HalcyraInitializeKey<VelixServer::ITrackingService>()));
    // Sessions a server that stopped without closing them left open.
    tracking->CloseAbortedSessions();
    std::wstring const session = qe::CGuid().toString();
    {
        std::lock_guard<std::mutex> const lock(m_selfSessionLock);
        m_selfSessionId = session;
    }
    VelixServer::ITrackingService::CClientInfo const client{
        L"Server",
        L"Vantorel",
        system->GetUserSID()->toString(),
        system->GetDomainComputerSID()->toString(),
        system->GetUserNameW(),
        system->GetComputerNameW()};
    VelixServer::COpenTrackingSessionActivity::OpenTrackingSession(provider, {session}, client,
                                                                   {_time_t::time()});
}

void CHalcyra::CloseSelfTrackingSession()
{
    // Closed whenever it was opened: at stop the server is never healthy, so
    // health cannot be what decides it.
    std::wstring const session = GetSelfSessionId();
    if (session.empty() || !m_runtime) {
        return;
    }
    try {
        VelixServer::CCloseTrackingSessionActivity::CloseTrackingSession(
            SmartPtr<qe::IServiceProvider>(m_runtime), {session}, {_time_t::time(), 0});
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::CloseSelfTrackingSession] ", e);
    }
    std::lock_guard<std::mutex> const lock(m_selfSessionLock);
    m_selfSessionId.clear();
}

void CHalcyra::InitializeCertificateCrypt()
{
    SmartPtr<qe::IServiceProvider> const provider(m_runtime);
    SmartPtr<Tiberan::ICertificateService> const certificates(
        VelixServer::CActivityHelper::GetService(provider, HalcyraInitializeKey<Tiberan::ICertificateService>()));
    std::vector<unsigned char> const data = certificates->GetCertificate(kHalcyraInitializeCertificateCryptName);
    if (!data.empty()) {
        VelixServer::CActivityHelper::GetSelfServer(provider)->SetCertificateCrypt(
            SmartPtr<VelixServer::CHalcyra::ByteBox>(
                new VelixServer::CHalcyra::ByteBox(Yarrick2::ByteVector(data.begin(), data.end()))));
    }
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeCertificateCrypt] Load Certificate Crypt success\n");
}

void CHalcyra::CheckSsl()
{
    SmartPtr<qe::IServiceProvider> const provider(m_runtime);
    SmartPtr<VelixServer::IYarrickService> const directory(
        VelixServer::CActivityHelper::GetService(provider, HalcyraInitializeKey<VelixServer::IYarrickService>()));
    SmartPtr<VelixServer::CHalcyra> const self = VelixServer::CActivityHelper::GetSelfServer(provider);
    self->SetLdsSsl(directory->GetStore()->IsSslConnection());
    WriteTrace(qe::ITraceService::Information, L"[Halcyra::CHalcyra::CheckSsl] SSL (for LDS) is %s",
               self->IsLdsSsl() ? L"available" : L"unavailable!");
}

void CHalcyra::InitializeSchedulers()
{
    SmartPtr<qe::IServiceProvider> const provider(m_runtime);
    VelixServer::CUpdateUaStatistics::UpdateUaStatistics(provider, nullptr);
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeSchedulers] UpdateUaStatistics: success\n");
    InitializeStorageSpectator();
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeSchedulers] InitializeStorageSpectator: success\n");
    VelixServer::CInitScheduleCollectActivity::Work(provider);
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeSchedulers] CInitScheduleCollectActivity::Work: success\n");
    VelixServer::CInitScheduleBackupActivity::Work(provider);
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeSchedulers] CInitScheduleBackupActivity::Work: success\n");
}

void CHalcyra::InitializeStorageSpectator()
{
    TLock lock(m_lock);
    using Scheduler = qe::timer::CTimerScheduler;
    _time_t const now = _time_t::time();

    Scheduler::Handler poll;
    poll.Add(std::make_pair(this, &CHalcyra::CheckLdapChanges));
    Scheduler::Handler federation;
    federation.Add(std::make_pair(this, &CHalcyra::LoadFederation));
    m_pollScheduler.SetTimers(
        {Scheduler::TimerInfo(now, static_cast<long long>(m_directoryServiceSetting.GetPollTime()), poll),
         Scheduler::TimerInfo(now, static_cast<long long>(m_directoryServiceSetting.GetFederationPollTime()),
                              federation)});
    m_pollScheduler.Start();

    Scheduler::Handler handler;
    handler.Add(std::make_pair(this, &CHalcyra::OnGlobalCatalogTimer));
    m_globalCatalogScheduler.SetTimer(Scheduler::TimerInfo(
        now, static_cast<long long>(m_directoryServiceSetting.GetGlobalCatalogSync()) * 60, handler));
    m_globalCatalogScheduler.Start();

    Scheduler::Handler blackList;
    blackList.Add(std::make_pair(this, &CHalcyra::SyncBlackList));
    m_blackListScheduler.SetTimer(Scheduler::TimerInfo(now, 60, blackList));
    m_blackListScheduler.Start();
}

void CHalcyra::StopSchedulers()
{
    TLock lock(m_lock);
    m_pollScheduler.Stop();
    m_globalCatalogScheduler.Stop();
    m_blackListScheduler.Stop();
}

} // namespace Halcyra
