#include "rixserver/task_context.h"

#include <exception>
#include <utility>

#include "ko/lock.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/response_activities.h"
#include "platform/format.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/reply_channel.h"
#include "rix/rix.h"
#include "saffen/post_message_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

using Velix::CVelixInstance;
using Velix::CVelixRuntime;

using CompletedHandler = void (CTaskContext::*)(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance>,
                                                Velix::CInstanceCompletedEventArgs&);
using TerminatedHandler = void (CTaskContext::*)(SmartPtr<CVelixRuntime>, SmartPtr<CVelixInstance>,
                                                 Velix::CInstanceTerminatedEventArgs&);

std::pair<SmartPtr<CTaskContext>, CompletedHandler> OnCompletedOf(SmartPtr<CTaskContext> const& context)
{
    return {context, &CTaskContext::OnCompletedInstance};
}
std::pair<SmartPtr<CTaskContext>, TerminatedHandler> OnTerminatedOf(SmartPtr<CTaskContext> const& context)
{
    return {context, &CTaskContext::OnTerminatedInstance};
}

SmartPtr<Rix::IRix> ModelOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<IRixService>(CActivityHelper::GetService(provider, qe::TypeInfo(typeid(IRixService))))->GetRix();
}

SmartPtr<Halcyra::IServerInfoService> ServerOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return provider ? SmartPtr<Halcyra::IServerInfoService>(
                          provider->Get(qe::TypeInfo(typeid(Halcyra::IServerInfoService))))
                    : SmartPtr<Halcyra::IServerInfoService>();
}

SmartPtr<qe::CExceptionHolder> HolderIn(_value_t const& value)
{
    if (!value.has_value() || !value.is_object())
        return nullptr;
    return smart_cast<qe::CExceptionHolder>(value_cast<SmartPtr<SmartPtrObj>>(value));
}

// The exception an ended instance's root holds in "Exception", or null.
SmartPtr<qe::CExceptionHolder> HeldFailure(Velix::TPropertyMap const& outputs)
{
    auto const found = outputs.find(L"Exception");
    return found == outputs.end() ? nullptr : HolderIn(found->second);
}

// What an ended instance failed with: its root's "Exception", else the first
// one a node kept in its own "Exception" (a failure it answered or traced
// without handing it to the root), in tree order; null when none failed.
SmartPtr<qe::CExceptionHolder> HeldFailure(Velix::CInstanceCompletedEventArgs const& args)
{
    if (SmartPtr<qe::CExceptionHolder> const failure = HeldFailure(args.GetOutputProperties()))
        return failure;
    for (SmartPtr<Velix::CActivity> const& activity : args.GetActivities()) {
        if (!activity)
            continue;
        for (SmartPtr<Velix::CDependencyProperty> const& property : activity->GetProperties()) {
            if (property->GetName() != L"Exception")
                continue;
            if (SmartPtr<qe::CExceptionHolder> const failure = HolderIn(activity->GetValue(property)))
                return failure;
        }
    }
    return nullptr;
}

// Ends the exchange once the fault reply went out, or failed to.
class CUnansweredReply : public virtual SmartPtrObj {
public:
    CUnansweredReply(SmartPtr<velix::network::IRequestContext> request,
                     SmartPtr<velix::network::IReplyChannel> channel)
        : m_request(std::move(request)), m_channel(std::move(channel))
    {
    }
    void Sent(SmartPtr<velix::IAsyncHandle> handle)
    {
        try {
            m_request->EndReply(handle);
        } VELIX_CATCH_ALL {
            // The client is gone; the channel is closed all the same.
        }
        try {
            m_channel->CloseIfOpened();
        } VELIX_CATCH_ALL {
        }
    }

private:
    SmartPtr<velix::network::IRequestContext> const m_request;
    SmartPtr<velix::network::IReplyChannel> const m_channel;
};

// The fault reply for a request its instance left unanswered: the command
// named, so that the client hears why instead of a closed channel.
bool SendUnansweredReply(CTaskContext const& context, SmartPtr<qe::IServiceProvider> const& provider,
                         Velix::TPropertyMap const& outputs, SmartPtr<velix::network::IReplyChannel> const& channel)
{
    auto const found = outputs.find(L"RequestContext");
    if (!provider || found == outputs.end() || !found->second.has_value() || !found->second.is_object())
        return false;
    SmartPtr<velix::network::IRequestContext> const request =
        value_cast<SmartPtr<velix::network::IRequestContext>>(found->second);
    if (!request)
        return false;
    EGeneric failure;
    try {
        qe::Guard::ThrowInvalidOperationException(
            platform::FormatW(LoadResourceString(msg::CommandNotAnswered).c_str(), context.GetCommandName().c_str()),
            QE_THROW_PLACE("VelixServer::CTaskContext::CloseUnansweredChannel"));
    } catch (EGeneric const& e) {
        failure = e;
    }
    SmartPtr<velix::messaging::IMessage> const reply = CResponseFileMessageActivity::CreateResponseMessage(
        provider, SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure)));
    SmartPtr<CUnansweredReply> const pending(new CUnansweredReply(request, channel));
    velix::AsyncCallback callback;
    callback.Add(std::make_pair(pending, &CUnansweredReply::Sent));
    request->BeginReply(reply, callback, SmartPtr<SmartPtrObj>());
    return true;
}

// A request whose instance ended without answering still holds its reply
// channel open: the client would wait for as long as the connection lasts, or
// the instance object goes. It gets the fault reply that names the command,
// and the channel is closed once that went out (at once when it cannot be
// sent). A reply the instance handed to the post service may not have gone
// yet: that channel is the service's, which closes it once the reply is sent.
void CloseUnansweredChannel(CTaskContext const& context, SmartPtr<qe::IServiceProvider> const& provider,
                            Velix::TPropertyMap const& outputs, _GUID const& id)
{
    auto const found = outputs.find(L"ReplyChannel");
    if (found == outputs.end() || !found->second.has_value() || !found->second.is_object()) {
        return;
    }
    try {
        SmartPtr<velix::network::IReplyChannel> const channel =
            value_cast<SmartPtr<velix::network::IReplyChannel>>(found->second);
        if (!channel || channel->GetState() != velix::network::ICommunicationObject::Opened) {
            return;
        }
        SmartPtr<IPostMessageService> const post(
            provider ? provider->Get(qe::TypeInfo(typeid(IPostMessageService))) : SmartPtr<qe::IService>());
        if (post && post->HoldsReply(channel)) {
            return;
        }
        context.WriteTrace(qe::ITraceService::Warning,
                           L"[VelixServer::CTaskContext::CloseUnansweredChannel] Instance %s ended without "
                           L"answering command %s; its reply channel is closed\n",
                           qe::CGuid(id).toString().c_str(), context.GetCommandName().c_str());
        bool sent = false;
        try {
            sent = SendUnansweredReply(context, provider, outputs, channel);
        } catch (std::exception const& e) {
            context.WriteTraceEx("[VelixServer::CTaskContext::CloseUnansweredChannel] ", e);
        }
        if (!sent)
            channel->CloseIfOpened();
    } catch (std::exception const& e) {
        context.WriteTraceEx("[VelixServer::CTaskContext::CloseUnansweredChannel] ", e);
    }
}

} // namespace

CTaskContext::CTaskContext(Rix::CObjectKey const& parentKey, Rix::CObjectKey const& key,
                           std::wstring const& commandName, SmartPtr<qe::IServiceLocator> const& locator)
    : Rix::CRixObject(parentKey, key), qe::CTraceObject(locator, nullptr), m_commandName(commandName)
{
    SetState(Running);
}

CTaskContext::~CTaskContext() = default;

void CTaskContext::SetInstanceID(_GUID const& id)
{
    TLock const lock(*this);
    m_instanceId = id;
}

_GUID CTaskContext::GetInstanceID() const
{
    TLock const lock(*this);
    return m_instanceId;
}

std::wstring CTaskContext::GetCommandName() const
{
    TLock const lock(*this);
    return m_commandName;
}

std::int32_t CTaskContext::GetState() const
{
    TLock const lock(*this);
    return m_state;
}

void CTaskContext::SetState(std::int32_t state)
{
    TLock const lock(*this);
    m_state = state;
}

Rix::CObjectKey CTaskContext::MakeInternalCommandKey()
{
    return Rix::MakeObjectKey(L"TaskContext", L"TaskContext", qe::CGuid::Generate()->toString());
}

void CTaskContext::OnCompletedInstance(SmartPtr<CVelixRuntime> runtime, SmartPtr<CVelixInstance> instance,
                                       Velix::CInstanceCompletedEventArgs& args)
{
    std::wstring const id = qe::CGuid(args.GetInstanceID()).toString();
    // A workflow that caught its failure answers with it and still completes:
    // an exception its root or any of its nodes holds says the command failed.
    if (SmartPtr<qe::CExceptionHolder> const failure = HeldFailure(args)) {
        _value_t const text = failure->GetException().get_value(qe::Guard::Param_ExceptionText);
        std::wstring const description = text.has_value() ? text.as_wstring() : std::wstring();
        WriteTrace(qe::ITraceService::Information,
                   L"[VelixServer::CTaskContext::OnCompletedInstance] Instance %s completed, command %s failed, "
                   L"error description: %s\n",
                   id.c_str(), GetCommandName().c_str(), description.c_str());
    } else {
        WriteTrace(qe::ITraceService::Information,
                   L"[VelixServer::CTaskContext::OnCompletedInstance] Instance %s completed, command %s successfully "
                   L"executed\n",
                   id.c_str(), GetCommandName().c_str());
    }
    SetState(Completed);
    CloseUnansweredChannel(*this, SmartPtr<qe::IServiceProvider>(runtime), args.GetOutputProperties(),
                           args.GetInstanceID());
    DetachInstance(std::move(runtime), std::move(instance));
}

void CTaskContext::OnTerminatedInstance(SmartPtr<CVelixRuntime> runtime, SmartPtr<CVelixInstance> instance,
                                        Velix::CInstanceTerminatedEventArgs& args)
{
    std::wstring const description = args.GetErrorDescription();
    WriteTrace(qe::ITraceService::Information,
               L"[VelixServer::CTaskContext::OnTerminatedInstance] Instance %s failed, command %s not executed, "
               L"error description: %s\n",
               qe::CGuid(args.GetInstanceID()).toString().c_str(), GetCommandName().c_str(), description.c_str());
    SetState(Terminated);
    CloseUnansweredChannel(*this, SmartPtr<qe::IServiceProvider>(runtime), args.GetOutputProperties(),
                           args.GetInstanceID());
    DetachInstance(std::move(runtime), std::move(instance));
}

void CTaskContext::DetachInstance(SmartPtr<CVelixRuntime> runtime, SmartPtr<CVelixInstance> instance)
{
    if (GetState() == Running) {
        return;
    }
    // The handlers hold this context; keep it alive until the store let go.
    SmartPtr<CTaskContext> const self(this);
    if (instance) {
        instance->GetCompletedEvent().Remove(OnCompletedOf(self));
        instance->GetTerminatedEvent().Remove(OnTerminatedOf(self));
    }
    ModelOf(runtime)->Delete(SmartPtr<Rix::CRixObject>(self), nullptr);
}

void CTaskContext::Abandon(SmartPtr<CVelixRuntime> const& runtime, SmartPtr<CVelixInstance> const& instance)
{
    SetState(Terminated);
    DetachInstance(runtime, instance);
}

// ------------------------------------------------------------ guarded contexts

void CGuardedTaskContext::ReleaseGuard(SmartPtr<Halcyra::IServerInfoService> const& server)
{
    if (server && !m_guardReleased.exchange(true)) {
        EndGuard(*server);
    }
}

void CGuardedTaskContext::DetachInstance(SmartPtr<CVelixRuntime> runtime, SmartPtr<CVelixInstance> instance)
{
    if (GetState() == Running) {
        return;
    }
    // Given back once: should the base fail, a second release here could end
    // the guard of a run that began since.
    ReleaseGuard(ServerOf(runtime));
    CTaskContext::DetachInstance(std::move(runtime), std::move(instance));
}

void CBackupEventLogTaskContext::EndGuard(Halcyra::IServerInfoService& server) { server.EndArchive(); }
void CBackupEventLogInternalTaskContext::EndGuard(Halcyra::IServerInfoService& server) { server.EndArchive(); }
void CBuildReportTaskContext::EndGuard(Halcyra::IServerInfoService& server) { server.EndReport(); }
void CSyncFederationTaskContext::EndGuard(Halcyra::IServerInfoService& server) { server.EndFederationSync(); }

bool CBuildReportTaskContext::IsServerReport() const
{
    TLock const lock(*this);
    return m_serverReport;
}

void CBuildReportTaskContext::SetServerReport(bool serverReport)
{
    TLock const lock(*this);
    m_serverReport = serverReport;
}

std::wstring CBuildReportTaskContext::GetUserSid() const
{
    TLock const lock(*this);
    return m_userSid;
}

void CBuildReportTaskContext::SetUserSid(std::wstring const& userSid)
{
    TLock const lock(*this);
    m_userSid = userSid;
}

// ------------------------------------------------------- configuration loads

CLoadZemConfigurationContext::CLoadZemConfigurationContext(Rix::CObjectKey const& parentKey,
                                                           Rix::CObjectKey const& key,
                                                           std::wstring const& commandName,
                                                           SmartPtr<qe::IServiceLocator> const& locator)
    : CTaskContext(parentKey, key, commandName, locator), m_locator(locator)
{
}

SmartPtr<qe::IServiceLocator> CLoadZemConfigurationContext::TakeLocator()
{
    TLock const lock(*this);
    return std::exchange(m_locator, nullptr);
}

void CLoadZemConfigurationContext::OnCompletedInstance(SmartPtr<CVelixRuntime> runtime,
                                                       SmartPtr<CVelixInstance> instance,
                                                       Velix::CInstanceCompletedEventArgs& args)
{
    static constexpr char kPrefix[] = "[VelixServer::CLoadZemConfigurationContext::OnCompletedInstance] ";
    auto const& outputs = args.GetOutputProperties();
    auto const exception = outputs.find(L"Exception");
    bool const clean = exception != outputs.end() &&
                       (!exception->second.has_value() ||
                        !value_cast<SmartPtr<qe::CExceptionHolder>>(exception->second));
    SmartPtr<qe::IServiceLocator> locator;
    {
        TLock const lock(*this);
        locator = m_locator;
    }
    SmartPtr<Halcyra::IServerInfoService> const server = clean ? ServerOf(runtime) : nullptr;
    if (server) {
        for (SmartPtr<Rix::CObjectKey> const& child : server->GetConfigurationRequests(true)) {
            try {
                WriteTrace(qe::ITraceService::Information,
                           L"[VelixServer::CLoadZemConfigurationContext::OnCompletedInstance] Starts the "
                           L"configuration request from the child server: %s\n",
                           child ? child->GetInstanceID().c_str() : L"");
                SmartPtr<CTaskContext> const request(new CTaskContext(
                    Rix::g_NullKey, MakeInternalCommandKey(), L"ZEM\\InternalCommand\\LoadChildConfiguration",
                    locator));
                Velix::TPropertyMap properties;
                properties[L"ServerKey"] = _value_t(child);
                StartInternalCommand(runtime, request, L"GetChildServerConfiguration", properties);
            } catch (EGeneric const& e) {
                WriteTraceEx(kPrefix, e);
            }
        }
    }
    CTaskContext::OnCompletedInstance(std::move(runtime), std::move(instance), args);
}

void CLoadZemConfigurationContext::DetachInstance(SmartPtr<CVelixRuntime> runtime, SmartPtr<CVelixInstance> instance)
{
    if (GetState() == Running) {
        return;
    }
    CTaskContext::DetachInstance(std::move(runtime), std::move(instance));
    TakeLocator();
}

// ------------------------------------------------------------------ starters

void StartTaskInstance(SmartPtr<CVelixRuntime> const& runtime, SmartPtr<CTaskContext> const& context,
                       Velix::EExecutionPriority priority, std::wstring const& schemaName,
                       Velix::TPropertyMap const& properties)
{
    SmartPtr<CVelixInstance> instance;
    try {
        instance = runtime->CreateInstance(priority, schemaName, properties, CVelixRuntime::CreateNewInstanceID());
        context->SetInstanceID(instance->GetInstanceID());
        instance->GetCompletedEvent().Add(OnCompletedOf(context));
        instance->GetTerminatedEvent().Add(OnTerminatedOf(context));
        instance->Start();
    } catch (...) {
        // Nothing runs for this context: it must not stay in the model, nor
        // keep a guard, until the server restarts.
        try {
            context->Abandon(runtime, instance);
        } catch (std::exception const& e) {
            context->WriteTraceEx("[VelixServer::StartTaskInstance] ", e);
        }
        throw;
    }
}

void StartInternalCommand(SmartPtr<CVelixRuntime> const& runtime, SmartPtr<CTaskContext> const& context,
                          std::wstring const& schemaName, Velix::TPropertyMap const& properties)
{
    try {
        SmartPtr<Rix::CRixObject> object(context);
        ModelOf(runtime)->Insert(object);
    } catch (...) {
        if (auto* const guarded = dynamic_cast<CGuardedTaskContext*>(context.get())) {
            guarded->ReleaseGuard(ServerOf(runtime));
        }
        throw;
    }
    StartTaskInstance(runtime, context, Velix::EExecutionPriority::Normal, schemaName, properties);
}

} // namespace VelixServer
