// The channel dispatcher: queueing, the worker's handling of one request,
// the session test, the routing and the creators of the routes' contexts.

#include "channel_dispatcher_core.h"

#include <cstdint>
#include <exception>
#include <map>
#include <utility>

#include "drumlet/runtime_services.h"
#include "halcyra/server_info_service.h"
#include "message_ids.h"
#include "meridot/activity_helper.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/perf.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/endpoint_address.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"

namespace Halcyra {

namespace {

using VelixServer::CTaskContext;
namespace messaging = velix::messaging;
namespace network = velix::network;

constexpr wchar_t kHandlerPrefix[] = L"[Halcyra::CChannelDispatcherCore::ChannelHandler] ";

bool IsConsoleType(std::wstring const& type)
{
    return type == L"TamselMonitoring" || type == L"TamselAdministration" || type == L"TamselConfiguration";
}

std::uintptr_t Address(void const* p) { return reinterpret_cast<std::uintptr_t>(p); }

SmartPtr<Rix::IRix> ChannelDispatcherCoreModelOf(SmartPtr<qe::IServiceLocator> const& locator)
{
    return locator->Get<VelixServer::IRixService>()->GetRix();
}

Rix::CObjectKey SessionKeyOf(messaging::IMessageHeaders::CWellKnownHeaders const& headers)
{
    return Rix::MakeObjectKey(L"Session", L"Logic", headers.GetSessionID());
}

void Insert(SmartPtr<qe::IServiceLocator> const& locator, SmartPtr<CTaskContext> const& context)
{
    SmartPtr<Rix::CRixObject> object(context);
    ChannelDispatcherCoreModelOf(locator)->Insert(object);
}

void Reply(SmartPtr<network::IRequestContext> const& request, EGeneric const& answer)
{
    SmartPtr<messaging::IMessagingFactories> const factories = messaging::CreateMessagingFactories();
    request->Reply(factories->CreateExceptionMessage(factories->GetMessageDefaultVersion(), answer));
}

// A guarded route's creator: the guard is taken before the context exists and
// given back on every way out that leaves no context in the model.
template <class Context>
// The guard is taken only for a caller whose session holds the route's
// right: a refused caller would otherwise keep the guard from everyone
// until its instance reached the privilege check and ended.
SmartPtr<CTaskContext> GuardedCreator(SmartPtr<qe::IServiceLocator> const& locator,
                                      SmartPtr<messaging::IMessage> const& message, bool (IServerInfoService::*take)(),
                                      bool (IServerInfoService::*give)(), unsigned busyMessage, char const* function,
                                      bool keyedByTask, ULONG right)
{
    SmartPtr<VelixServer::CSession> const session(
        ChannelDispatcherCoreModelOf(locator)->TrySelect(SessionKeyOf(message->GetHeaders()->GetWellKnownHeaders())));
    if (!session || (session->GetAccessMask() & right) != right) {
        qe::Guard::ThrowPrivilegeNotHeldException(QE_THROW_PLACE(function));
    }
    SmartPtr<IServerInfoService> const server = locator->Get<IServerInfoService>();
    if (!((*server).*take)()) {
        qe::Guard::ThrowServiceBusyException(LoadResourceString(busyMessage), QE_THROW_PLACE(function));
    }
    try {
        auto const& headers = message->GetHeaders()->GetWellKnownHeaders();
        std::wstring const id = keyedByTask ? headers.GetTaskID() : headers.GetMessageID();
        SmartPtr<CTaskContext> const context(new Context(SessionKeyOf(headers),
                                                         Rix::MakeObjectKey(L"TaskContext", L"TaskContext", id),
                                                         headers.GetAction(), locator));
        // A request whose MessageId (or TaskID) names a context already in
        // the model fails here, after the guard was taken.
        Insert(locator, context);
        return context;
    } catch (...) {
        ((*server).*give)();
        throw;
    }
}

} // namespace

// One queued request. It stays in the dispatcher's list of waiting jobs until
// a worker takes it, so that a job the pool drops is still answered.
class CChannelDispatcherCore::CJob : public IThreadJob {
public:
    CJob(CChannelDispatcherCore& dispatcher, SmartPtr<network::IReplyChannel> channel, bool fromParentLink)
        : m_dispatcher(dispatcher), m_channel(std::move(channel)), m_fromParentLink(fromParentLink)
    {
    }
    void Run(SmartPtr<IThreadContext> const&) override
    {
        {
            TLock lock(m_dispatcher.m_lock);
            if (m_dispatcher.m_waiting.erase(this) == 0) {
                // Already answered as dropped.
                return;
            }
        }
        m_dispatcher.ChannelHandler(m_channel, m_fromParentLink);
    }
    SmartPtr<network::IReplyChannel> const& Channel() const { return m_channel; }

private:
    CChannelDispatcherCore& m_dispatcher;
    SmartPtr<network::IReplyChannel> m_channel;
    bool const m_fromParentLink;
};

CChannelDispatcherCore::CActionData::CActionData(std::wstring schemaName, TaskContextCreator const& creator)
    : m_schemaName(std::move(schemaName)), m_creator(creator)
{
}

CChannelDispatcherCore::CChannelDispatcherCore(SmartPtr<Velix::CVelixRuntime> runtime,
                                               SmartPtr<qe::IServiceLocator> locator, std::int32_t loadLimit)
    : qe::CTraceObject(locator, nullptr), m_runtime(std::move(runtime)), m_locator(std::move(locator)),
      m_pool(CreateNewThreadPool(3, 3)), m_loadLimit(loadLimit)
{
    m_rix = ChannelDispatcherCoreModelOf(m_locator);
}

CChannelDispatcherCore::~CChannelDispatcherCore()
{
    try {
        m_pool->CancelPendingJobs();
    } VELIX_CATCH_EVERYTHING {
    }
    // Every job no worker has taken is dropped here, also one a worker has
    // just popped (it finds itself gone from the list and returns): each
    // still gets its answer, and its count comes down.
    std::map<CJob*, SmartPtr<CJob>> dropped;
    {
        TLock lock(m_lock);
        dropped.swap(m_waiting);
    }
    for (auto const& [raw, job] : dropped) {
        try {
            AnswerUnqueued(job->Channel(), EGeneric(named_value("Text", LoadResourceString(msg::ServerStopping))));
            qe::perf::DecCounterValue(0, 1, 1);
        } VELIX_CATCH_EVERYTHING {
        }
    }
    try {
        m_pool->WaitForJobsFinish(-1);
        m_pool->KillAllThreads();
    } VELIX_CATCH_EVERYTHING {
    }
}

void CChannelDispatcherCore::SetQueueLimit(int limit)
{
    TLock lock(m_lock);
    m_queueLimit = limit;
}

void CChannelDispatcherCore::Dispatch(SmartPtr<network::IReplyChannel> channel, bool fromParentLink)
{
    // Counted before it is queued, so a quick worker never takes the
    // counter below its start.
    try {
        qe::perf::IncCounterValue(0, 1, 1);
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CChannelDispatcherCore::Dispatch] ", e);
    }
    SmartPtr<CJob> const job(new CJob(*this, channel, fromParentLink));
    try {
        {
            TLock lock(m_lock);
            if (static_cast<int>(m_waiting.size()) >= m_queueLimit) {
                qe::Guard::ThrowServiceBusyException(LoadResourceString(msg::ServerBusy),
                                                     QE_THROW_PLACE("Halcyra::CChannelDispatcherCore::Dispatch"));
            }
            m_waiting.emplace(job.get(), job);
        }
        m_pool->RunAnyJob(SmartPtr<IThreadJob>(job));
        return;
    } catch (EGeneric const& e) {
        WriteTraceEx("[Halcyra::CChannelDispatcherCore::Dispatch] ", e);
    }
    // Not queued: nobody else will answer this request or count it down.
    {
        TLock lock(m_lock);
        m_waiting.erase(job.get());
    }
    AnswerUnqueued(channel, EGeneric(named_value("Text", LoadResourceString(msg::ServerBusy))));
    try {
        qe::perf::DecCounterValue(0, 1, 1);
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CChannelDispatcherCore::Dispatch] ", e);
    }
}

void CChannelDispatcherCore::AnswerUnqueued(SmartPtr<network::IReplyChannel> const& channel, EGeneric const& answer)
{
    try {
        if (!channel) {
            return;
        }
        channel->Open();
        SmartPtr<network::IRequestContext> const request = channel->ReceiveRequest();
        if (request) {
            Reply(request, answer);
        }
    } catch (std::exception const& e) {
        WriteTrace(qe::ITraceService::Error, "Exception:%s", e.what());
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Error, "Unknown exception");
    }
}

void CChannelDispatcherCore::RegisterHandler(std::wstring const& action, std::wstring const& schemaName,
                                             TaskContextCreator const& creator)
{
    m_handlers.Add(action, CActionData(schemaName, creator));
}

void CChannelDispatcherCore::ChannelHandler(SmartPtr<network::IReplyChannel> channel, bool fromParentLink)
{
    {
        qe::CTraceScope const scope(GetTraceService(), kHandlerPrefix);
        try {
            if (!channel) {
                qe::Guard::ThrowNullArgumentException(
                    L"spReplyChannel", QE_THROW_PLACE("Halcyra::CChannelDispatcherCore::ChannelHandler"));
            }
            channel->Open();
            SmartPtr<network::IRequestContext> const request = channel->ReceiveRequest();
            if (!request) {
                qe::Guard::ThrowNullPointerException(
                    L"spReplyChannel", QE_THROW_PLACE("Halcyra::CChannelDispatcherCore::ChannelHandler"));
            }
            SmartPtr<messaging::IMessage> const message = request->GetRequestMessage();
            if (!message) {
                qe::Guard::ThrowNullPointerException(
                    L"spMessage", QE_THROW_PLACE("Halcyra::CChannelDispatcherCore::ChannelHandler"));
            }
            try {
                HandleRequest(channel, request, message, fromParentLink);
            } catch (EGeneric const& e) {
                WriteTrace(qe::ITraceService::Exception, "An error occurred while processing the message:%s",
                           e.what());
                Reply(request, e);
            } VELIX_CATCH_ALL {
                WriteTrace(qe::ITraceService::Exception, "An unknown error occurred while processing the message");
                Reply(request, EGeneric(named_value("Text", LoadResourceString(msg::UnknownProcessingError))));
            }
        } catch (std::exception const& e) {
            WriteTrace(qe::ITraceService::Error, "Exception:%s", e.what());
        } VELIX_CATCH_ALL {
            WriteTrace(qe::ITraceService::Error, "Unknown exception");
        }
    }
    try {
        qe::perf::DecCounterValue(0, 1, 1);
    } catch (std::exception const& e) {
        WriteTrace(qe::ITraceService::Error, "Exception:%s", e.what());
    }
}

void CChannelDispatcherCore::HandleRequest(SmartPtr<network::IReplyChannel> const& channel,
                                           SmartPtr<network::IRequestContext> const& request,
                                           SmartPtr<messaging::IMessage> const& message, bool fromParentLink)
{
    auto const& headers = message->GetHeaders()->GetWellKnownHeaders();
    std::wstring const action = headers.GetAction();
    std::wstring const sessionId = headers.GetSessionID();
    network::CEndpointComponent const from = headers.GetFrom()->GetComponent();
    network::CEndpointComponent const to = headers.GetTo()->GetComponent();

    // The body may hold credentials and keys: it never reaches the trace.
    WriteTrace(qe::ITraceService::Information,
               L"[Halcyra::CChannelDispatcherCore::ChannelHandler] spReplyChannel: %X\nThe message received. "
               L"Action: %s. Session:%s.\nFrom: class-%s, type-%s, sid-%s.\nTo: class-%s, type-%s, sid-%s.\n"
               L"Content = %s\n",
               static_cast<unsigned>(Address(channel.get())), action.c_str(), sessionId.c_str(),
               from.GetClass().c_str(), from.GetType().c_str(), from.GetID().c_str(), to.GetClass().c_str(),
               to.GetType().c_str(), to.GetID().c_str(), L"*****");

    SmartPtr<Rix::CObjectKey> const parent = ParentKey();
    // The From header is the sender's own word: a request that came in
    // through the front is checked whatever it says.
    bool const fromParent = fromParentLink && from.GetID() == parent->GetInstanceID() &&
                            from.GetType() == Rix::GetTypeValue(*parent) &&
                            from.GetClass() == Rix::GetClassValue(*parent);
    if (action != L"OpenSession" && !fromParent) {
        CheckSessionExist(sessionId);
    }

    if (IsConsoleType(from.GetType())) {
        RunHandler(channel, request, message, Velix::EExecutionPriority::Immediate);
        return;
    }
    m_locator->Get<Velix::IRuntimeHighloadService>()->CheckLoad(static_cast<std::int64_t>(m_loadLimit));
    RunHandler(channel, request, message, Velix::EExecutionPriority::Normal);
}

SmartPtr<Rix::CObjectKey> CChannelDispatcherCore::ParentKey()
{
    TLock lock(m_lock);
    if (!m_parentKey) {
        // Until the configuration is loaded this raises, and the next
        // message tries again.
        SmartPtr<VelixServer::CHalcyra> const self =
            VelixServer::CActivityHelper::GetSelfServer(SmartPtr<qe::IServiceProvider>(m_runtime));
        m_parentKey = Rix::MakePObjectKey(self->GetParentKey());
    }
    return m_parentKey;
}

void CChannelDispatcherCore::CheckSessionExist(std::wstring const& sessionId)
{
    std::list<Rix::CObjectKey> const keys{Rix::MakeObjectKey(L"Session", L"Logic", sessionId)};
    if (m_rix->Select(keys).empty()) {
        qe::Guard::ThrowInvalidOperationException(
            L"CheckSessionExist", FormatResourceMessage(msg::NoSession, sessionId),
            QE_THROW_PLACE("Halcyra::CChannelDispatcherCore::CheckSessionExist"));
    }
}

void CChannelDispatcherCore::RunHandler(SmartPtr<network::IReplyChannel> const& channel,
                                        SmartPtr<network::IRequestContext> const& request,
                                        SmartPtr<messaging::IMessage> const& message,
                                        Velix::EExecutionPriority priority)
{
    std::wstring const action = message->GetHeaders()->GetWellKnownHeaders().GetAction();
    // The storage's own text would tell the sender only that something was
    // not found: the answer names the action, as the same argument error
    // clients know.
    if (!m_handlers.IsContains(action)) {
        qe::Guard::ThrowArgumentException(L"i_refKey", FormatResourceMessage(msg::NoSchemaForAction, action),
                                          QE_THROW_PLACE("Halcyra::CChannelDispatcherCore::RunHandler"));
    }
    CActionData const route = m_handlers.Get(action);
    TaskContextCreator creator = route.GetCreator();
    SmartPtr<CTaskContext> const context = creator.Invoke(m_locator, message);
    Velix::TPropertyMap properties;
    properties[L"ReplyChannel"] = _value_t(channel);
    properties[L"RequestContext"] = _value_t(request);
    properties[L"Message"] = _value_t(message);
    VelixServer::StartTaskInstance(m_runtime, context, priority, route.GetSchemaName(), properties);
}

SmartPtr<CTaskContext> CChannelDispatcherCore::DefaultTaskContextCreator(SmartPtr<qe::IServiceLocator> locator,
                                                                         SmartPtr<messaging::IMessage> message)
{
    auto const& headers = message->GetHeaders()->GetWellKnownHeaders();
    SmartPtr<CTaskContext> const context(new CTaskContext(
        SessionKeyOf(headers), Rix::MakeObjectKey(L"TaskContext", L"TaskContext", headers.GetMessageID()),
        headers.GetAction(), locator));
    Insert(locator, context);
    return context;
}

SmartPtr<CTaskContext> CChannelDispatcherCore::BackupEventLogTaskContextCreator(
    SmartPtr<qe::IServiceLocator> locator, SmartPtr<messaging::IMessage> message)
{
    return GuardedCreator<VelixServer::CBackupEventLogTaskContext>(
        locator, message, &IServerInfoService::TryBeginArchive, &IServerInfoService::EndArchive, msg::ArchiveRunning,
        "VelixServer::CBackupEventLogTaskContext::TaskContextCreator", false, 0x2);
}

SmartPtr<CTaskContext> CChannelDispatcherCore::BuildReportTaskContextCreator(SmartPtr<qe::IServiceLocator> locator,
                                                                             SmartPtr<messaging::IMessage> message)
{
    return GuardedCreator<VelixServer::CBuildReportTaskContext>(
        locator, message, &IServerInfoService::TryBeginReport, &IServerInfoService::EndReport, msg::ReportRunning,
        "VelixServer::CBuildReportTaskContext::TaskContextCreator", true, 0x1);
}

void CChannelDispatcherCore::RegisterRoutes(CChannelDispatcherCore& dispatcher)
{
    enum class Creator { Default, Backup, Report };
    struct Route {
        wchar_t const* action;
        wchar_t const* schema; // null: the action's own name
        Creator creator;
    };
    static constexpr Route kRoutes[] = {
        {L"OpenSession", nullptr, Creator::Default},
        {L"CloseSession", nullptr, Creator::Default},
        {L"GetZemConfiguration", nullptr, Creator::Default},
        {L"ApplyZemConfiguration", nullptr, Creator::Default},
        {L"PutZemConfiguration", nullptr, Creator::Default},
        {L"CreateArchive", nullptr, Creator::Backup},
        {L"GetArchivesInfo", nullptr, Creator::Default},
        {L"RestoreArchive", nullptr, Creator::Backup},
        {L"GetServerLogTemplates", L"GetServerLogTemplate", Creator::Default},
        {L"GetEventLog", nullptr, Creator::Default},
        {L"PutEventLog", nullptr, Creator::Default},
        {L"CollectEventLog", nullptr, Creator::Default},
        {L"InvokeCommand", nullptr, Creator::Default},
        {L"GetUADescription", L"GetUALog", Creator::Default},
        {L"PutUALog", nullptr, Creator::Default},
        {L"ConfirmUAEvents", L"ConfirmUaEvent", Creator::Default},
        {L"ZemConfigurationChanged", nullptr, Creator::Default},
        {L"GetSecurityDomainInfo", nullptr, Creator::Default},
        {L"BuildReport", nullptr, Creator::Report},
        {L"AbortReport", nullptr, Creator::Default},
        {L"GetServiceInfo", nullptr, Creator::Default},
        {L"SetServersProperties", nullptr, Creator::Default},
        {L"ApplyZemPolicies", nullptr, Creator::Default},
        {L"GetZemPolicies", nullptr, Creator::Default},
        {L"GetZemRepositoryInfo", nullptr, Creator::Default},
        {L"ApplyZemRepository", nullptr, Creator::Default},
        {L"GetZemTasksInfo", nullptr, Creator::Default},
        {L"ApplyZemTasks", L"ApplyZemTask", Creator::Default},
        {L"InstallCommandResult", nullptr, Creator::Default},
        {L"InstallCommandNotify", nullptr, Creator::Default},
        {L"ApplyPenlark", nullptr, Creator::Default},
        {L"GetZemHierarchy", nullptr, Creator::Default},
        {L"GetZemFederation", nullptr, Creator::Default},
        {L"GetZemObjectsProperties", nullptr, Creator::Default},
        {L"SoftwarePassport", nullptr, Creator::Default},
        {L"GetDashboardStatistics", nullptr, Creator::Default},
        {L"JaCartaCommand", nullptr, Creator::Default},
        {L"FederationCommand", nullptr, Creator::Default},
        {L"ApplyCryptoKey", nullptr, Creator::Default},
        {L"GetRecoveryKeys", nullptr, Creator::Default},
        {L"ServiceCommand", nullptr, Creator::Default},
        {L"GetCryptoKeys", nullptr, Creator::Default},
    };
    static_assert(sizeof kRoutes / sizeof kRoutes[0] == 42);
    for (Route const& route : kRoutes) {
        TaskContextCreator creator;
        switch (route.creator) {
        case Creator::Default:
            creator.Add(&DefaultTaskContextCreator);
            break;
        case Creator::Backup:
            creator.Add(&BackupEventLogTaskContextCreator);
            break;
        case Creator::Report:
            creator.Add(&BuildReportTaskContextCreator);
            break;
        }
        dispatcher.RegisterHandler(route.action, route.schema ? route.schema : route.action, creator);
    }
}

} // namespace Halcyra
