// The fan-out: one request per client, at most the bound in flight.

#include <algorithm>
#include <exception>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "meridot/activity_helper.h"
#include "meridot/operation_context.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/trace_service.h"
#include "quornel/async_operation.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"
#include "send_steps.h"

namespace VelixServer {

using velix::messaging::IMessage;
using velix::network::IRequestChannel;

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterSendClientsProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

using SendClientsObjectList = std::list<SmartPtr<SmartPtrObj>>;

// A property's list; nothing reads as an empty list, another type raises
// the bad-cast error.
SendClientsObjectList SendClientsListOf(_value_t const& value)
{
    return value.has_value() ? static_cast<SendClientsObjectList>(value) : SendClientsObjectList();
}

SmartPtr<qe::CExceptionHolder> SendClientsHold(EGeneric const& e) { return SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e)); }

struct Services {
    SmartPtr<Velix::IInstanceQueuingService> queuing;
    SmartPtr<Rix::IRix> store;
    SmartPtr<velix::network::ICommunicationManager> manager;
};

Services FindServices(SmartPtr<qe::IServiceProvider> const& provider)
{
    Services found;
    found.queuing = SmartPtr<Velix::IInstanceQueuingService>(
        CActivityHelper::GetService(provider, typeid(Velix::IInstanceQueuingService)));
    found.store = SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)))->GetRix();
    found.manager = SmartPtr<velix::network::ICommunicationManagerService>(
                        CActivityHelper::GetService(provider, typeid(velix::network::ICommunicationManagerService)))
                        ->GetCommunicationManager();
    return found;
}

} // namespace

wchar_t const* const CSendMessage2ClientsActivity::m_name = L"SendMessage2ClientsActivity";
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ClientsActivity::m_dpSendMessage = RegisterSendClientsProperty(L"SendMessage");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ClientsActivity::m_dpSendMessages = RegisterSendClientsProperty(L"SendMessages");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ClientsActivity::m_dpObjectKeys = RegisterSendClientsProperty(L"ObjectKeys");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ClientsActivity::m_dpBalancingParameter =
    RegisterSendClientsProperty(L"BalancingParameter");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ClientsActivity::m_dpException = RegisterSendClientsProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CSendMessage2ClientsActivity::m_dpResults = RegisterSendClientsProperty(L"Results");

CSendMessage2ClientsActivity::CSendMessage2ClientsActivity() : Velix::CActivity(143)
{
    RegisterProperty(m_dpSendMessage);
    RegisterProperty(m_dpSendMessages);
    RegisterProperty(m_dpObjectKeys);
    RegisterProperty(m_dpBalancingParameter);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpResults);
    SetValue(m_dpResults, _value_t(SendClientsObjectList()));
}

CSendMessage2ClientsActivity::~CSendMessage2ClientsActivity() = default;

Velix::CActivity::EStatus CSendMessage2ClientsActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    if (send::Object<qe::CExceptionHolder>(GetValue(m_dpException)))
        return Closed;
    _value_t const keys = GetValue(m_dpObjectKeys);
    if (!keys.has_value() || !keys.container())
        return Closed;
    m_keys = static_cast<SendClientsObjectList>(keys);
    m_message = send::Object<IMessage>(GetValue(m_dpSendMessage));
    if (!m_message) {
        m_messages = SendClientsListOf(GetValue(m_dpSendMessages));
        if (m_messages.size() != m_keys.size()) {
            // The n-th message belongs to the n-th client: with the counts
            // apart no pairing is sure, so nothing goes out, and the trace
            // says why.
            CActivityHelper::WriteTrace(SmartPtr<qe::IServiceProvider>(context),
                                        L"[VelixServer::CSendMessage2ClientsActivity::Execute] %u messages for %u "
                                        L"clients: nothing is sent",
                                        static_cast<unsigned>(m_messages.size()), static_cast<unsigned>(m_keys.size()));
            m_keys.clear();
            m_messages.clear();
            return Closed;
        }
    }
    _value_t const balance = GetValue(m_dpBalancingParameter);
    // No bound sends to all at once; a bound of 0 would send to none and
    // leave every client without its message, so it means one at a time.
    ULONG const bound = balance.has_value() ? std::max<ULONG>(balance.as_ulong(), 1) : ULONG(0xFFFFFFFF);

    SmartPtr<qe::IServiceProvider> const provider(context);
    Services const services = FindServices(provider);
    // Found before the queue is subscribed, so that a missing trace service
    // leaves no handler behind.
    m_spTrace = SmartPtr<qe::ITraceService>(CActivityHelper::GetService(provider, typeid(qe::ITraceService)));
    SmartPtr<Velix::IWorkflowQueue> const queue =
        services.queuing->QueueExists(m_name) ? services.queuing->GetQueue(m_name) : services.queuing->CreateQueue(m_name);
    auto const handler = std::make_pair(this, &CSendMessage2ClientsActivity::OnNotificationsComplete);
    queue->GetItemAvailableEvent().Add(handler);

    for (ULONG sent = 0; sent < bound && !m_keys.empty();) {
        if (SendNextMessage(services.store, services.manager))
            ++sent;
    }
    if (!IsOperationsCompleted())
        return Executing;
    // Nothing will come for this activity: a later item (a cancellation
    // sent late) must not reach a closed activity.
    queue->GetItemAvailableEvent().Remove(handler);
    services.queuing->DeleteQueue(m_name);
    m_keys.clear();
    WriteResults();
    return Closed;
}

CSendMessage2ClientsActivity::MessagePair CSendMessage2ClientsActivity::NextSendingPair()
{
    SmartPtr<Rix::CObjectKey> const key = value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(m_keys.front()));
    m_keys.pop_front();
    SmartPtr<IMessage> source = m_message;
    if (!source) {
        source = value_cast<SmartPtr<IMessage>>(_value_t(m_messages.front()));
        m_messages.pop_front();
    }
    if (!key)
        qe::Guard::ThrowNullPointerException(L"spKey", QE_THROW_PLACE("VelixServer::CSendMessage2ClientsActivity::NextSendingPair"));
    if (!source)
        qe::Guard::ThrowNullPointerException(L"spMessage", QE_THROW_PLACE("VelixServer::CSendMessage2ClientsActivity::NextSendingPair"));
    return {key, send::CopyForClient(source)};
}

void CSendMessage2ClientsActivity::Trace(wchar_t const* format, std::wstring const& id) const
{
    if (m_spTrace)
        m_spTrace->WriteTrace(qe::ITraceService::Information, format, id.c_str());
}

bool CSendMessage2ClientsActivity::SendNextMessage(SmartPtr<Rix::IRix> const& store,
                                                   SmartPtr<velix::network::ICommunicationManager> const& manager)
{
    std::lock_guard guard(m_lock);
    MessagePair const pair = NextSendingPair();
    SmartPtr<COperationContext> const record(new COperationContext(*pair.first));
    m_operations.push_back(record);
    std::wstring const id = pair.first->GetInstanceID();
    SmartPtr<qe::CExceptionHolder> failure;
    try {
        Trace(L"[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Send a request to the client %s", id);
        SmartPtr<IRequestChannel> const channel = send::OpenClientChannel(send::ClientSession(store, manager, *pair.first));
        // Set before the request goes out: its completion may come at once.
        record->SetChannel(channel);
        velix::AsyncCallback callback;
        callback.Add(std::make_pair(SmartPtr<CSendMessage2ClientsActivity>(this),
                                    &CSendMessage2ClientsActivity::OnNotificationCallBack));
        try {
            channel->BeginRequest(pair.second, callback, SmartPtr<SmartPtrObj>(record));
        } catch (...) {
            // No completion will come to close it.
            record->TakeChannel();
            try {
                channel->CloseIfOpened();
            } VELIX_CATCH_ALL {
            }
            throw;
        }
        return true;
    } catch (EGeneric const& e) {
        failure = SendClientsHold(e);
    } catch (std::exception const& e) {
        failure = SendClientsHold(EGeneric(named_value(qe::Guard::Param_ExceptionText, std::string(e.what()))));
    }
    Trace(L"[VelixServer::CSendMessage2ClientsActivity::SendNextMessage] Failed to send the request to the client %s", id);
    record->SetException(failure);
    record->SetCompleted();
    return false;
}

void CSendMessage2ClientsActivity::OnNotificationCallBack(SmartPtr<velix::IAsyncHandle> handle)
{
    qe::CTraceScope const scope(m_spTrace, L"[VelixServer::CSendMessage2ClientsActivity::OnNotificationCallBack] ");
    SmartPtr<COperationContext> record;
    try {
        record = SmartPtr<COperationContext>(handle->GetAsyncState());
        SmartPtr<IRequestChannel> const channel = record->TakeChannel();
        try {
            record->SetReply(channel->EndRequest(handle));
        } catch (EGeneric const& e) {
            record->SetException(SendClientsHold(e));
        }
        channel->Close();
    } catch (EGeneric const&) {
        // A channel that cannot close has still delivered what it had.
    }
    try {
        send::Enqueue(*this, m_name, _value_t(record));
    } catch (EGeneric const& e) {
        // The activity closed already (its wait for this client was given up
        // after a failed abort): the reply stays in the record.
        if (m_spTrace)
            m_spTrace->WriteTrace(qe::ITraceService::Exception,
                                  "[VelixServer::CSendMessage2ClientsActivity::OnNotificationCallBack] exception\n%s\n",
                                  e.what());
    }
}

bool CSendMessage2ClientsActivity::IsOperationsCompleted() const
{
    return std::all_of(m_operations.begin(), m_operations.end(),
                       [](SmartPtr<COperationContext> const& record) { return record->IsCompleted(); });
}

bool CSendMessage2ClientsActivity::IsOwnOperation(COperationContext const* record) const
{
    return std::any_of(m_operations.begin(), m_operations.end(),
                       [record](SmartPtr<COperationContext> const& own) { return own.get() == record; });
}

void CSendMessage2ClientsActivity::OnNotificationsComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                           Velix::CQueueEventArgs& args)
{
    Services const services = FindServices(SmartPtr<qe::IServiceProvider>(context));
    SmartPtr<Velix::IWorkflowQueue> const queue = services.queuing->GetQueue(args.GetQueueName());
    _value_t const item = queue->Dequeue();
    SmartPtr<SmartPtrObj> const object =
        item.has_value() && item.is_object() ? ko::detail::value_object(item) : SmartPtr<SmartPtrObj>();
    if (auto* const record = dynamic_cast<COperationContext*>(object.get())) {
        // The queue is found by name: a record of an earlier activity of this
        // class in the same instance is not one of ours.
        if (IsOwnOperation(record)) {
            SmartPtr<Rix::CObjectKey> const key = record->GetKey();
            Trace(L"[VelixServer::CSendMessage2ClientsActivity::OnNotificationsComplete] Client %s sent a reply\n",
                  key ? key->GetInstanceID() : std::wstring());
            record->SetCompleted();
            while (!m_keys.empty() && !SendNextMessage(services.store, services.manager)) {
            }
        }
    } else if (dynamic_cast<qe::CExceptionHolder*>(object.get())) {
        CancelOperation(services.store, services.manager);
    }
    if (!IsOperationsCompleted())
        return;
    queue->GetItemAvailableEvent().Remove(std::make_pair(this, &CSendMessage2ClientsActivity::OnNotificationsComplete));
    services.queuing->DeleteQueue(args.GetQueueName());
    WriteResults();
    context->CloseActivity();
}

void CSendMessage2ClientsActivity::CancelOperation(SmartPtr<Rix::IRix> const& store,
                                                   SmartPtr<velix::network::ICommunicationManager> const& manager)
{
    // The targets not yet sent are recorded with no result; their messages
    // are not copied.
    while (!m_keys.empty()) {
        SmartPtr<Rix::CObjectKey> const key = value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(m_keys.front()));
        m_keys.pop_front();
        if (!m_message && !m_messages.empty())
            m_messages.pop_front();
        SmartPtr<COperationContext> const record(key ? new COperationContext(*key) : new COperationContext());
        record->SetCompleted();
        m_operations.push_back(record);
    }
    SmartPtr<velix::messaging::IMessagingFactories> const factories =
        manager->GetEnvironment()->GetMessagingFactories();
    SmartPtr<IMessage> const abort = factories->CreateMessage(factories->GetMessageDefaultVersion(), L"AbortReport");
    for (SmartPtr<COperationContext> const& record : m_operations) {
        if (record->IsCompleted())
            continue;
        try {
            std::optional<Rix::CObjectKey> const target = record->GetTarget();
            if (!target)
                qe::Guard::ThrowNullPointerException(L"spKey", QE_THROW_PLACE("VelixServer::CSendMessage2ClientsActivity::CancelOperation"));
            SmartPtr<IRequestChannel> const channel = send::OpenClientChannel(send::ClientSession(store, manager, *target));
            velix::AsyncCallback callback;
            callback.Add(&CSendMessage2ClientsActivity::OnCancelOperationCallBack);
            channel->BeginRequest(send::BareCopy(abort), callback, SmartPtr<SmartPtrObj>(channel));
        } catch (EGeneric const&) {
            Trace(L"[VelixServer::CSendMessage2ClientsActivity::CancelOperation] Failed to abort the request to the "
                  L"client %s",
                  record->GetKey() ? record->GetKey()->GetInstanceID() : std::wstring());
            record->SetCompleted();
        }
    }
}

void CSendMessage2ClientsActivity::OnCancelOperationCallBack(SmartPtr<velix::IAsyncHandle> handle)
{
    try {
        SmartPtr<IRequestChannel> const channel(handle->GetAsyncState());
        try {
            channel->EndRequest(handle);
        } catch (EGeneric const&) {
            // What the client says to the abort is of no interest.
        }
        channel->Close();
    } catch (EGeneric const&) {
    }
}

void CSendMessage2ClientsActivity::WriteResults()
{
    SendClientsObjectList results;
    for (SmartPtr<COperationContext> const& record : m_operations)
        results.push_back(SmartPtr<SmartPtrObj>(record));
    SetValue(m_dpResults, _value_t(results));
}

} // namespace VelixServer
