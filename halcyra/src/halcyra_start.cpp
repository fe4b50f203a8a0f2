// Start and stop of the server object. Start brings up what needs neither
// the network nor the database (configuration, locators, database subsystem,
// the workflow runtime with its services, the routing table) and the
// post-initialisation thread, which brings up the rest.

#include <exception>

#include "drumlet/runtime.h"
#include "drumlet/runtime_services.h"
#include "meridot/activity_helper.h"
#include "channel_dispatcher_core.h"
#include "halcyra.h"
#include "halcyra/velix_program.h"
#include "ko/strings.h"
#include "ko/xml_parser.h"
#include "platform/catch_all.h"
#include "platform/wait.h"
#include "qe/nt_system_service.h"
#include "qe/scheduler_service.h"
#include "qe/secure_buf.h"
#include "tiberan/certificate_service.h"
#include "tiberan/event_log_reader.h"
#include "qe/type_info.h"
#include "qe/vt_trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"

namespace Halcyra {

namespace {

constexpr wchar_t kHalcyraStartCertificateCryptName[] = L"Brelmont Certificate Crypt";

} // namespace

void CHalcyra::Start()
{
    SmartPtr<qe::CNtSystemService> const system(new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>()));
    Start(system->GetModuleDirectory(L"Halcyra.dll"));
}

void CHalcyra::Start(std::wstring const& installDirectory)
{
    ko::CoInitializeEx com;
    {
        TLock lock(m_lock);
        if (!m_xmlFactoriesInstalled) {
            m_previousXmlFactory = xml::xml_current_factory();
            xml::xml_register_factory(&XmlParser::XmlParserFactory);
            velix::network::RegisterEndpointAddressXmlFactory();
            m_xmlFactoriesInstalled = true;
        }
        m_directorySetting.SetInstallDirectory(installDirectory);
        WriteTrace(qe::ITraceService::Information, L"[Halcyra::CHalcyra::Start] Install directory: %s\n",
                   installDirectory.c_str());
        ReadConfigurationFile(m_directorySetting.GetInstallDirectory() + L"ServerConfig.xml");
        WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::Start] ReadConfigurationFile: success\n");
        ReadUaDataSchema();
        WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::Start] ReadUaDataSchema: success\n");
        InitializeComponents();
        WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::Start] InitializeComponents: success\n");
    }
    // The pause lets the runtime's services settle. It waits on the stop
    // event without the server lock, so a Stop meanwhile neither waits it out
    // nor blocks the listeners and services that take the lock.
    if (m_stopEvent.WaitForSingleObject(m_systemSetting.GetStartPause(), FALSE) == WAIT_OBJECT_0) {
        return;
    }
    TLock lock(m_lock);
    if (m_stopped) {
        return;
    }
    InitializeCertificateCryptName();
    InitializeMessageHandlers();
    WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::Start] InitializeMessageHandlers: success\n");
    InitExtensions();
    WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::Start] InitExtensions: success\n");
    m_postInitThread = SmartPtr<IThread>(new TThread_0<CHalcyra>(this, &CHalcyra::PostInitializeThread));
}

void CHalcyra::ReadUaDataSchema()
{
    Tiberan::CXmlEventLogReader const reader(m_directorySetting.GetInstallDirectory() +
                                             m_directorySetting.GetUaDataSchemaFileName());
    m_uaDataSchema = reader.GetDataSchema();
}

void CHalcyra::InitializeComponents()
{
    InitializeServiceLocators();
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeComponents] InitializeServiceLocators: success\n");
    // Database types other than SQL Server (2) ask for a provider this
    // machine does not have: the subsystem refuses them and the start fails.
    m_dbSubsystem.Initialize(SmartPtr<qe::IServiceLocator>(m_mainLocator), m_dbSetting.GetDataBaseType(),
                             m_dbSetting.GetDataSource(), m_dbSetting.GetSchemaName(), m_dbSetting.GetUserNameW(),
                             m_dbSetting.GetUserPassword(), m_dbSetting.GetConnectionPoolSize());
    WriteTrace(qe::ITraceService::Information, L"[Halcyra::CHalcyra::InitializeComponents] Database server type: %s\n",
               m_dbSetting.GetDataBaseType() == setting::CDBSetting::DataBaseSqlServer ? L"MSSQL" : L"Oracle");
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeComponents] InitializeDBSubsystem: success\n");
    InitializeVelixRuntime();
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::InitializeComponents] InitializeVelixRuntime: success\n");
}

void CHalcyra::InitializeServiceLocators()
{
    SmartPtr<qe::IService> const moduleTrace(GetTraceService());
    qe::TypeInfo const traceType(typeid(qe::ITraceService));
    m_mainLocator = SmartPtr<qe::CServiceLocator>(new qe::CServiceLocator);
    if (moduleTrace) {
        m_mainLocator->Add(traceType, moduleTrace);
    }
    m_mainLocator->Add(traceType, L"Dorvel", SmartPtr<qe::IService>(new qe::CVtTraceService(L"Dorvel")));
    m_mainLocator->Add(qe::TypeInfo(typeid(qe::ISchedulerService)),
                       SmartPtr<qe::IService>(new qe::CSchedulerService(10, 10)));

    m_transportLocator = SmartPtr<qe::CServiceLocator>(new qe::CServiceLocator);
    if (moduleTrace) {
        m_transportLocator->Add(traceType, moduleTrace);
    }
    m_transportLocator->Add(traceType, L"ClientTransport",
                            SmartPtr<qe::IService>(new qe::CVtTraceService(L"HalcyraClientTransport")));
    m_transportLocator->Add(traceType, L"Fennick", SmartPtr<qe::IService>(new qe::CVtTraceService(L"HalcyraFennick")));
}

void CHalcyra::InitializeVelixRuntime()
{
    m_runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L""));
    m_runtime->GetInstanceCompletedEvent().Add(std::make_pair(this, &CHalcyra::OnInstanceCompleted));
    m_runtime->GetInstanceTerminatedEvent().Add(std::make_pair(this, &CHalcyra::OnInstanceTerminated));
    InitializeServices();
    m_runtime->StartRuntime();
    // Every class the schemas name, then the schemas; nothing is caught, so
    // a failure here fails the start.
    VelixProgram::InitializeActivityFactories(GetTraceService(), m_runtime->GetActivityFactoryLocatorService());
    VelixProgram::InitializeConditionFactories(GetTraceService(), m_runtime->GetConditionFactoryLocatorService());
    for (auto const& [name, schema] : m_schemaStandIns)
        m_runtime->GetInstanceSchemaLocatorService()->Add(name, schema);
    VelixProgram::InitializeSchemas(GetTraceService(), m_runtime->GetInstanceSchemaLocatorService());
}

void CHalcyra::SetSchemaStandIns(std::vector<std::pair<std::wstring, SmartPtr<Velix::CSchema>>> schemas)
{
    m_schemaStandIns = std::move(schemas);
}

void CHalcyra::PostInitializeThread()
{
    // Seconds below 4294968 (the setting's limit), so the wait fits 32 bits
    // and never reads as INFINITE.
    DWORD const delay = m_systemSetting.GetDelayStart() * 1000u;
    if (m_stopEvent.WaitForSingleObject(delay, FALSE) == WAIT_OBJECT_0) {
        return;
    }
    Initialize();
}

void CHalcyra::InitializeCertificateCryptName()
{
    SmartPtr<Tiberan::ICertificateService> const certificates(
        VelixServer::CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(m_runtime),
                                                 qe::TypeInfo(typeid(Tiberan::ICertificateService))));
    certificates->CreateCertificate(kHalcyraStartCertificateCryptName, L"Brelmont Ltd.", L"", 3);
}

void CHalcyra::Stop()
{
    try {
        {
            TLock lock(m_lock);
            if (m_stopped) {
                return;
            }
            m_stopped = true;
        }
        SetHealthProblem(2, true);
        m_stopEvent.SetEvent();
        {
            TLock lock(m_lock);
            StopExtensions();
            StopSchedulers();
            CloseSelfTrackingSession();
            // The instance scheduler is left to the runtime's stop below: it
            // ends the instances still running (one waiting for a child's
            // answer that will not come) on that scheduler, and stops it
            // once they are drained. Stopped here, it would drop those
            // endings and the stop would wait out the whole drain time.
            if (m_serverManager) {
                // Closing the manager closes the listener's port, which ends
                // the network listener's accept.
                m_serverManager->GetConnectionLostEvent().Remove(std::make_pair(this, &CHalcyra::NetworkErrorEvent));
                try {
                    m_serverManager->CloseIfOpened();
                } catch (std::exception const& e) {
                    WriteTraceEx("[Halcyra::CHalcyra::Stop] ", e);
                }
                m_serverManager = nullptr;
            }
            if (m_upstreamManager) {
                m_upstreamManager->GetConnectionLostEvent().Remove(
                    std::make_pair(this, &CHalcyra::ParentLinkWakeHandler));
                try {
                    m_upstreamManager->CloseIfOpened();
                } catch (std::exception const& e) {
                    WriteTraceEx("[Halcyra::CHalcyra::Stop] ", e);
                }
                m_upstreamManager = nullptr;
            }
            if (m_repository) {
                m_repository->GetUpdateEvent().Remove(std::make_pair(this, &CHalcyra::OnUpdateRepository));
                m_repository = nullptr;
            }
            if (m_taskManager) {
                m_taskManager->GetTasksUpdatedEvent().Remove(std::make_pair(this, &CHalcyra::OnUpdateTasks));
            }
        }
        // Without the lock: the threads take it.
        JoinThreads();
        // No listener hands it requests any more; it answers what still
        // waits and lets its workers finish before the runtime stops.
        SmartPtr<CChannelDispatcherCore> dispatcher;
        {
            TLock lock(m_lock);
            dispatcher = std::move(m_channelDispatcher);
        }
        dispatcher = nullptr;
        {
            TLock lock(m_lock);
            if (m_mainLocator) {
                m_mainLocator->Dispose();
            }
            if (m_transportLocator) {
                m_transportLocator->Dispose();
            }
        }
        // Without the lock too: the instances the runtime's stop ends run
        // their endings on its workers, and those may take it.
        UninitializeVelixRuntime();
        TLock lock(m_lock);
        if (m_xmlFactoriesInstalled) {
            velix::network::DeregisterEndpointAddressXmlFactory();
            xml::xml_register_factory(m_previousXmlFactory);
            m_xmlFactoriesInstalled = false;
        }
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::Stop] Unknown exception...");
    }
}

void CHalcyra::JoinThreads()
{
    for (SmartPtr<IThread>* thread : {&m_postInitThread, &m_networkThread, &m_watchdogThread}) {
        SmartPtr<IThread> const running = *thread;
        if (running) {
            running->WaitForSingleObject(INFINITE, FALSE);
        }
    }
}

void CHalcyra::UninitializeVelixRuntime()
{
    if (!m_runtime) {
        return;
    }
    m_runtime->StopRuntime();
    m_runtime->GetInstanceCompletedEvent().Remove(std::make_pair(this, &CHalcyra::OnInstanceCompleted));
    m_runtime->GetInstanceTerminatedEvent().Remove(std::make_pair(this, &CHalcyra::OnInstanceTerminated));
    UninitializeServices();
}

void CHalcyra::UninitializeServices()
{
    qe::TypeInfo const self(typeid(IServerInfoService));
    if (m_mainLocator) {
        m_mainLocator->Remove(self);
    }
    m_runtime->RemoveService(self);
}

} // namespace Halcyra
