// The server object's timer callbacks (the directory poll, the federation
// load, the black-list poll) and its configuration notice to the monitoring
// consoles.
//
// The callbacks run on their schedulers' threads. The poll and the
// federation load share one thread, so the check of the configuration-load
// count and the start of a load need no lock of their own.

#include <atomic>
#include <exception>
#include <string>
#include <utility>

#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "halcyra.h"
#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "platform/clock.h"
#include "qe/guard.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rixserver/security_domain.h"
#include "rixserver/task_context.h"
#include "saffen/black_list_service.h"
#include "tiberan/penlark_service.h"

namespace Halcyra {

namespace {

constexpr ULONGLONG kUptimeReportPeriod = 3600000;
constexpr ULONGLONG kMsPerDay = 86400000;
constexpr ULONGLONG kMsPerHour = 3600000;
constexpr ULONGLONG kMsPerMinute = 60000;

// When the last uptime report was written, for the whole process: several
// server objects in one process report on one schedule.
std::atomic<ULONGLONG> g_lastUptimeReport{0};

struct Uptime {
    long long days;
    long long hours;
    long long minutes;
};

Uptime Split(ULONGLONG ms)
{
    return {static_cast<long long>(ms / kMsPerDay), static_cast<long long>((ms % kMsPerDay) / kMsPerHour),
            static_cast<long long>((ms % kMsPerHour) / kMsPerMinute)};
}

SmartPtr<velix::messaging::IMessagingFactories> Factories(SmartPtr<qe::IServiceLocator> const& locator)
{
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        locator->Get(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))));
    return service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
}

} // namespace

void CHalcyra::SetTickSource(std::function<ULONGLONG()> source)
{
    m_tickSource = std::move(source);
    m_startTick = m_tickSource ? m_tickSource() : GetTickCount64();
}

void CHalcyra::SendZemConfigurationChanged(std::wstring const& elementName, std::wstring const& reason)
{
    WriteTrace(qe::ITraceService::Information, "Halcyra::CHalcyra::SendZemConfigurationChanged");
    try {
        SmartPtr<qe::IServiceLocator> const locator(m_mainLocator);
        SmartPtr<velix::messaging::IMessagingFactories> const factories = Factories(locator);
        ko::CoInitializeEx com;
        xml::pdocument document;
        xml::pnode root = document << xml::element(L"ZemConfigurationChanged");
        root << xml::attribute(L"reason") << reason;
        root << xml::element(_bstr_t(elementName.c_str()));
        SmartPtr<velix::messaging::IMessage> const message =
            factories->CreateMessage(factories->GetMessageDefaultVersion(), L"ZemConfigurationChanged", document);

        SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CTaskContext(
            Rix::g_NullKey, VelixServer::CTaskContext::MakeInternalCommandKey(), L"ZemConfigurationChanged",
            locator));
        Velix::TPropertyMap properties;
        properties[L"ObjectClass"] = _value_t(std::wstring(L"Console"));
        properties[L"ObjectType"] = _value_t(std::wstring(L"TamselMonitoring"));
        properties[L"Message"] = _value_t(message);
        VelixServer::StartInternalCommand(m_runtime, context, L"ZemRepositoryChanged", properties);
    } catch (EGeneric const& e) {
        WriteTrace(qe::ITraceService::Exception, "Halcyra::CHalcyra::SendZemConfigurationChanged exception: %s\n",
                   e.what());
    }
}

void CHalcyra::CheckLdapChanges(SmartPtr<SmartPtrObj> /*parameter*/)
{
    try {
        ULONGLONG const now = m_tickSource ? m_tickSource() : GetTickCount64();
        if (now - g_lastUptimeReport.load() > kUptimeReportPeriod) {
            Uptime const system = Split(now);
            WriteTrace(qe::ITraceService::Information, "Time after start system: %lld days, %lld hours, %lld min",
                       system.days, system.hours, system.minutes);
            Uptime const server = Split(now - m_startTick);
            WriteTrace(qe::ITraceService::Information, "Time after start server: %lld days, %lld hours, %lld min",
                       server.days, server.hours, server.minutes);
            g_lastUptimeReport.store(now);
        }

        bool reloaded = false;
        if (m_configurationLoads.load() == 0) {
            if (CheckDatabase() || CheckDirectoryChanges() || IsReloadRequired()) {
                LoadRixFromStorage();
                reloaded = true;
            }
        }

        SmartPtr<Tiberan::IPenlarkService> const penlark(
            m_mainLocator->Get(qe::TypeInfo(typeid(Tiberan::IPenlarkService))));
        if (!penlark->IsConfigurationChanged()) {
            return;
        }
        VelixServer::CSecurityDomain::CWindowsTrustMode const wanted(
            penlark->IsUserSyncAllowed() ? L"allowUserSync" : L"disabled");

        SmartPtr<VelixServer::CSecurityDomain> const domain =
            VelixServer::CActivityHelper::GetSelfDomain(SmartPtr<qe::IServiceProvider>(m_runtime));
        if (!domain) {
            // The model has not (yet) loaded this server's domain: nothing to
            // compare against, the next poll looks again.
            qe::Guard::ThrowInvalidOperationException(L"GetSelfDomain", L"The own security domain is not loaded",
                                                      L"");
        }
        if (!(domain->GetWindowsTrustMode() == wanted)) {
            domain->SetWindowsTrustMode(wanted);
            SendZemConfigurationChanged(L"Hierarchy", L"ServerAuthorization");
        } else if (!reloaded) {
            SendZemConfigurationChanged(L"Properties", L"ServerAuthorization");
        }
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::CheckLdapChanges] ", e);
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::CheckLdapChanges] Unhandled exception has "
                                                 "occurred while checking AD/Database changes\n");
    }
}

void CHalcyra::LoadFederation(SmartPtr<SmartPtrObj> /*parameter*/)
{
    qe::CTraceScope const scope(GetTraceService(), L"Halcyra::CHalcyra::LoadFederation");
    // Every failure is caught: one escaping would end the poll scheduler's
    // thread, and with it the directory poll, for the rest of the server's life.
    try {
        if (m_federationLoads.load() != 0) {
            WriteTrace(qe::ITraceService::Information, "Previous LoadFederation still works");
            return;
        }
        SmartPtr<qe::IServiceLocator> const locator(m_mainLocator);
        SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CLoadZemConfigurationContext(
            Rix::g_NullKey, VelixServer::CTaskContext::MakeInternalCommandKey(),
            L"ZEM\\InternalCommand\\LoadFederation", locator));
        VelixServer::StartInternalCommand(m_runtime, context, L"LoadFederation", Velix::TPropertyMap());
    } catch (std::exception const& e) {
        WriteTrace(qe::ITraceService::Exception, "%s", e.what());
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::LoadFederation] Unknown exception\n");
    }
}

void CHalcyra::SyncBlackList(SmartPtr<SmartPtrObj> /*parameter*/)
{
    // As LoadFederation: nothing may escape and stop the black-list scheduler.
    try {
        SmartPtr<VelixServer::IBlackListService> const blackList(
            m_mainLocator->Get(qe::TypeInfo(typeid(VelixServer::IBlackListService))));
        if (!blackList->IsBlackListChanged()) {
            return;
        }
        // The service has re-read its list already; a run is started only
        // where a workflow of the change's name is registered, for a run of
        // no schema would fail on every change.
        if (!m_runtime->GetInstanceSchemaLocatorService()->Find(L"BlackListChanged")) {
            WriteTrace(qe::ITraceService::Information,
                       "[Halcyra::CHalcyra::SyncBlackList] No workflow handles the black list change\n");
            return;
        }
        SmartPtr<qe::IServiceLocator> const locator(m_mainLocator);
        SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CTaskContext(
            Rix::g_NullKey, VelixServer::CTaskContext::MakeInternalCommandKey(),
            L"ZEM\\InternalCommand\\SyncBlackList", locator));
        VelixServer::StartInternalCommand(m_runtime, context, L"BlackListChanged", Velix::TPropertyMap());
    } catch (std::exception const& e) {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::SyncBlackList] %s", e.what());
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::SyncBlackList] Unknown exception\n");
    }
}

} // namespace Halcyra
