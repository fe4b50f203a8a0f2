// The database state of the server: losing and regaining the database, the
// filling of a size-limited database, the consoles' notice of both, and the
// two periodic checks the directory poll runs.

#include <exception>

#include "dorvel/connection.h"
#include "dorvel/connection_manager.h"
#include "dorvel/database_info.h"
#include "dorvel/object_creator.h"
#include "drumlet/runtime.h"
#include "halcyra.h"
#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "message_ids.h"
#include "platform/wait.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/type_info.h"
#include "rix/object_key.h"
#include "rixserver/halcyra.h"
#include "rixserver/task_context.h"
#include "saffen/yarrick_service.h"

namespace Halcyra {

namespace {

using DbState = VelixServer::CHalcyra::DbState;

// The waits of WaitForDatabase between two looks at the connection.
constexpr DWORD kDatabaseWaitStep = 100;

// A period below 1 would divide by zero; such a value counts as 1, so the
// check runs on every call.
ULONG Period(long long period) { return period < 1 ? 1u : static_cast<ULONG>(period); }

// The state of this server's own object; a model without it is traced,
// since losing the database must still be waited out.
void SetOwnDbState(qe::CTraceObject const& trace, SmartPtr<Velix::CVelixRuntime> const& runtime,
                   DbState::EHealthCode code, std::wstring const& reason)
{
    try {
        VelixServer::CActivityHelper::GetSelfServer(SmartPtr<qe::IServiceProvider>(runtime))->SetDbState(code, reason);
    } catch (std::exception const& e) {
        trace.WriteTraceEx("[Halcyra::CHalcyra::HandleDbError] ", e);
    }
}

bool IsDue(std::atomic<LONG>& tick, ULONG period)
{
    // The tick wraps; as an unsigned count it stays continuous.
    ULONG const count = static_cast<ULONG>(tick.fetch_add(1)) + 1u;
    return count % period == 0;
}

} // namespace

bool CHalcyra::WaitForDatabase()
{
    {
        TLock lock(m_lock);
        m_dbSubsystem.Reconnect();
    }
    for (;;) {
        if (m_stopEvent.WaitForSingleObject(kDatabaseWaitStep, FALSE) == WAIT_OBJECT_0) {
            return false;
        }
        TLock lock(m_lock);
        if (m_dbSubsystem.IsConnected()) {
            SetHealthProblem(6, false);
            return true;
        }
        SetHealthProblem(6, true);
    }
}

void CHalcyra::HandleDbError()
{
    WriteTrace(qe::ITraceService::Exception, "[Halcyra::CHalcyra::HandleDbError] No connection to the database");
    SetOwnDbState(*this, m_runtime, DbState::ConnectionLost, LoadResourceString(msg::DatabaseNotConnected));
    NotifyDbState();
    if (!WaitForDatabase()) {
        return;
    }
    SetOwnDbState(*this, m_runtime, DbState::Healthy, std::wstring());
    CheckDatabaseFilling();
    NotifyDbState();
    WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::HandleDbError] Connected to the database");
}

void CHalcyra::NotifyDbState()
{
    WriteTrace("[Halcyra::CHalcyra::NotifyDbState] Notifying about database state changes. ");
    try {
        SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CLoadZemConfigurationContext(
            Rix::g_NullKey, VelixServer::CTaskContext::MakeInternalCommandKey(),
            L"ZEM\\InternalCommand\\NotifyConsole", SmartPtr<qe::IServiceLocator>(m_mainLocator)));
        VelixServer::StartInternalCommand(m_runtime, context, L"NotifyDbState", Velix::TPropertyMap());
    } catch (EGeneric const& e) {
        WriteTrace(qe::ITraceService::Exception, "Checking state exception: %s\n", e.what());
    }
}

bool CHalcyra::CheckDatabaseFilling()
{
    try {
        SmartPtr<Dorvel::IDBConnectionManagerService> const manager(
            m_mainLocator->Get(qe::TypeInfo(typeid(Dorvel::IDBConnectionManagerService))));
        Dorvel::CScopedDBConnection connection(manager->GrabFreeConnection());
        SmartPtr<Dorvel::IDBObjectCreator> const creator = connection->GetDBObjectCreator();
        connection->StartTransaction();
        try {
            Dorvel::TDatabaseUtilization const utilization = creator->GetDatabaseInfo()->GetDatabaseUtilization();
            bool changed = false;
            if (utilization.express) {
                SmartPtr<VelixServer::CHalcyra> const self =
                    VelixServer::CActivityHelper::GetSelfServer(SmartPtr<qe::IServiceProvider>(m_runtime));
                int const percent = utilization.utilization;
                // Held across the look and the change, so a concurrent
                // change of the state is not overwritten half-read.
                TLock const objectLock(*self);
                self->SetDbFilling(percent);
                bool const healthyBefore = self->GetDbState()->GetHealthCode() == DbState::Healthy;
                bool const withinLimit = m_systemSetting.GetDbCheckLimit() >= percent;
                changed = healthyBefore != withinLimit;
                if (!withinLimit) {
                    self->SetDbState(DbState::DBFull, FormatResourceString(msg::DatabaseNearlyFull, percent));
                    WriteTrace(qe::ITraceService::Warning, "Check database filling Database filled on %d %%\n",
                               percent);
                } else if (changed) {
                    self->SetDbState(DbState::Healthy, std::wstring());
                }
            }
            connection->Commit();
            return changed;
        } catch (...) {
            // The transaction goes back before the connection does.
            try {
                connection->Rollback();
            } catch (std::exception const& e) {
                WriteTraceEx("Check database filling ", e);
            }
            throw;
        }
    } catch (qe::Guard::CDBConnectionLostException const& e) {
        WriteTrace(qe::ITraceService::Exception, "Check database filling CheckDatabaseFilling exception: %s\n",
                   e.what());
        // Only a failed instance would otherwise ask for the reconnect: a
        // server that nobody calls would stay without its database after it
        // came back.
        TLock lock(m_lock);
        m_dbSubsystem.Reconnect();
        return false;
    } catch (std::exception const& e) {
        WriteTrace(qe::ITraceService::Exception, "Check database filling CheckDatabaseFilling exception: %s\n",
                   e.what());
        return false;
    }
}

bool CHalcyra::CheckDatabase()
{
    if (!IsDue(m_dbCheckTick, Period(m_systemSetting.GetDbCheckPeriod()))) {
        return false;
    }
    bool const changed = CheckDatabaseFilling();
    NotifyDbState();
    return changed;
}

bool CHalcyra::CheckDirectoryChanges()
{
    SmartPtr<VelixServer::IYarrickService> const service(
        m_mainLocator->Get(qe::TypeInfo(typeid(VelixServer::IYarrickService))));
    std::shared_ptr<Yarrick2::IYarrick> const store = service->GetStore();
    bool const changed = store->IsChanged();
    ULONG const period = Period(m_directoryServiceSetting.GetSchemaMasterCheckPeriod());
    bool const askSchemaMaster = period == 1 || IsDue(m_schemaMasterTick, period);
    bool const schemaMasterChanged = askSchemaMaster && store->CheckSchemaMaster();
    return changed || schemaMasterChanged;
}

} // namespace Halcyra
