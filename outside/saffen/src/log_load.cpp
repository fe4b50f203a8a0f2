// Loading agents' event-log and alert files into the database.
//
// An event-log file is loaded as it is, and only as the records of the agent
// it is handed in for: its caller answers the agent only once every load has
// reported, and a lost database reaches the agent as a failure it sends
// again. An alert batch is answered before it is loaded, so it is first read
// with the load's own checks, then kept (see ua_intake.h) until the database
// holds it.

#include "dorvel/connection_manager.h"
#include "drumlet/runtime.h"
#include "log_file_store.h"
#include "log_work.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/throw_place.h"
#include "saffen/log_services.h"
#include "tiberan/event_log_reader.h"
#include "ua_intake.h"

#include <optional>

namespace VelixServer {

void CVelixEventLogService::LoadEventLogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                             std::wstring const& file, ULONG criticality, TLogSender const& sender)
{
    // Without a sender the file's own word would decide whose records they
    // are; no caller may hand a file in for nobody.
    if (sender.clientSid.empty())
        qe::Guard::ThrowNullArgumentException(L"sender", L"The event log is handed in for no agent.",
                                              QE_THROW_PLACE("VelixServer::CVelixEventLogService::LoadEventLogToDB"));
    SmartPtr<qe::IServiceLocator> const locator = m_locator;
    Work()->Post(runtime, queueName, [locator, file, criticality, sender] {
        qe::CTraceObject const trace(locator, L"Saffen");
        detail::TLogFileStored stored;
        try {
            SmartPtr<Dorvel::IDBConnectionManagerService> const pool =
                locator->Get<Dorvel::IDBConnectionManagerService>();
            if (!pool)
                qe::Guard::ThrowInvalidOperationException(
                    L"the database connection pool is not registered",
                    QE_THROW_PLACE("VelixServer::CVelixEventLogService::LoadEventLogToDB"));
            Tiberan::CXmlEventLogReader const reader(file);
            detail::TLogFileLoad load{false, std::wstring(), criticality};
            load.senderClass = sender.clientClass;
            load.senderType = sender.clientType;
            load.senderSid = sender.clientSid;
            stored = detail::StoreLogFile(*pool, reader, load);
        } catch (EGeneric const& e) {
            // A collection's caller looks at a failed item only for a lost
            // database; what else kept the file out is told here.
            trace.WriteTrace(qe::ITraceService::Error,
                             L"[VelixServer::CVelixEventLogService::LoadEventLogToDB] The event log %s of %s cannot "
                             L"be stored: %s\n",
                             file.c_str(), sender.clientSid.c_str(), detail::FailureWhy(e).c_str());
            throw;
        } catch (std::exception const& e) {
            trace.WriteTrace(qe::ITraceService::Error,
                             "[VelixServer::CVelixEventLogService::LoadEventLogToDB] An event log cannot be stored: "
                             "%s\n",
                             e.what());
            throw;
        }
        if (stored.replacedCharacters != 0)
            trace.WriteTrace(qe::ITraceService::Warning,
                             L"[VelixServer::CVelixEventLogService::LoadEventLogToDB] %lu characters of %s could not "
                             L"be stored and read U+FFFD\n",
                             static_cast<unsigned long>(stored.replacedCharacters), file.c_str());
    });
}

std::shared_ptr<detail::CUaIntake> CVelixUaLogService::Intake()
{
    std::shared_ptr<detail::CUaIntake> intake;
    {
        std::lock_guard<std::mutex> guard(m_intakeLock);
        if (!m_intake)
            m_intake = std::make_shared<detail::CUaIntake>(qe::CTraceObject(m_locator, L"Saffen"), m_locator);
        intake = m_intake;
    }
    intake->Start();
    return intake;
}

std::shared_ptr<detail::CUaIntake> CVelixUaLogService::RunningIntake()
{
    std::lock_guard<std::mutex> guard(m_intakeLock);
    return m_intake;
}

void CVelixUaLogService::EndIntake()
{
    std::shared_ptr<detail::CUaIntake> intake;
    {
        std::lock_guard<std::mutex> guard(m_intakeLock);
        intake.swap(m_intake);
    }
    if (intake)
        intake->End();
}

void CVelixUaLogService::Start(SmartPtr<Velix::CVelixRuntime> runtime)
{
    Velix::IRuntimeService::Start(std::move(runtime));
    Intake();
}

void CVelixUaLogService::LoadUALogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                       std::wstring const& uaId, std::wstring const& file, ULONG criticality)
{
    LoadFrom(runtime, queueName, uaId, file, criticality, nullptr);
}

void CVelixUaLogService::LoadAgentUALogToDB(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                            std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                                            TLogSender const& sender)
{
    if (sender.clientSid.empty())
        qe::Guard::ThrowNullArgumentException(L"sender", L"The alert batch is handed in for no agent.",
                                              QE_THROW_PLACE("VelixServer::CVelixUaLogService::LoadUALogToDB"));
    LoadFrom(runtime, queueName, uaId, file, criticality, &sender);
}

void CVelixUaLogService::LoadFrom(Velix::ICoreRuntimeInfo* runtime, std::wstring const& queueName,
                                  std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                                  TLogSender const* sender)
{
    if (runtime == nullptr)
        qe::Guard::ThrowNullArgumentException(L"runtime", QE_THROW_PLACE("VelixServer::CVelixUaLogService::LoadUALogToDB"));
    std::shared_ptr<detail::CUaIntake> const intake = Intake();
    // Kept before the call returns (or already, by KeepUALog before its
    // sender was answered): from here on a crash or a lost database does
    // not lose the batch. One kept already carries its sender; any other is
    // kept now with the one named here.
    std::optional<detail::TUaBatch> held = intake->TakeHeld(uaId, file);
    if (!held && !sender)
        qe::Guard::ThrowNullArgumentException(L"sender", L"The alert batch is handed in for no agent.",
                                              QE_THROW_PLACE("VelixServer::CVelixUaLogService::LoadUALogToDB"));
    detail::TUaBatch const batch = held ? std::move(*held) : intake->Keep(uaId, file, criticality, *sender);
    try {
        Work()->Post(runtime, queueName, [intake, batch] { intake->Load(batch); });
    } catch (...) {
        intake->Discard(batch);
        throw;
    }
}

} // namespace VelixServer

namespace VelixServer {

void CVelixUaLogService::KeepUALog(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                                   TUaBatchOrigin const& origin)
{
    Intake()->KeepDurably(uaId, file, criticality, origin);
}

std::uint32_t CVelixUaLogService::CheckUALog(std::wstring const& file, TLogSender const& sender)
{
    if (sender.clientSid.empty())
        qe::Guard::ThrowNullArgumentException(L"sender", L"The alert batch is handed in for no agent.",
                                              QE_THROW_PLACE("VelixServer::CVelixUaLogService::CheckUALog"));
    detail::TLogFileLoad load{true, std::wstring(), 0};
    load.senderClass = sender.clientClass;
    load.senderType = sender.clientType;
    load.senderSid = sender.clientSid;
    std::size_t const records = detail::CheckLogFile(Tiberan::CXmlEventLogReader(file), load).records;
    if (records > 0xFFFFFFFFu)
        qe::Guard::ThrowArgumentException(L"count", L"the alert batch holds more records than a 32-bit count",
                                          QE_THROW_PLACE("VelixServer::CVelixUaLogService::CheckUALog"));
    return static_cast<std::uint32_t>(records);
}

void CVelixUaLogService::RefuseKeptUALog(std::wstring const& uaId, std::wstring const& file, std::wstring const& why)
{
    // A stopped service holds nothing: what it kept is on disk for its next
    // start.
    if (std::shared_ptr<detail::CUaIntake> const intake = RunningIntake())
        intake->RefuseHeld(uaId, file, why);
}

void CVelixUaLogService::ReleaseKeptUALog(std::wstring const& uaId, std::wstring const& file)
{
    if (std::shared_ptr<detail::CUaIntake> const intake = RunningIntake())
        intake->ReleaseHeld(uaId, file);
}

} // namespace VelixServer
