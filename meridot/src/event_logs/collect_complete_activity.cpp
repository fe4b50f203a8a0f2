#include <list>
#include <utility>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "meridot/activity_helper.h"
#include "meridot/collect_complete_activity.h"
#include "meridot/event_log_intake_activity.h"
#include "meridot/operation_context.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"
#include "saffen/log_services.h"
#include "saffen/merge_contexts.h"
#include "saffen/merge_service.h"
#include "saffen/rix_service.h"

namespace VelixServer {

namespace {

using velix::messaging::IMessage;
using CollectCompleteRecord = CSendMessage2ClientsActivity::COperationContext;

SmartPtr<Velix::CDependencyProperty> RegisterCollectCompleteProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<Velix::IInstanceQueuingService> CollectCompleteQueuing(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    return SmartPtr<Velix::IInstanceQueuingService>(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(context), typeid(Velix::IInstanceQueuingService)));
}

// The key parts as the merge writes them.
struct CollectCompleteKeyParts {
    std::wstring type;
    std::wstring objectClass;
    std::wstring id;
};

CollectCompleteKeyParts CollectCompletePartsOf(SmartPtr<Rix::CObjectKey> const& key)
{
    if (!key)
        qe::Guard::ThrowNullPointerException(L"m_spKey",
                                             QE_THROW_PLACE("VelixServer::CCollectCompleteActivity::Execute"));
    return {key->GetObjectType().GetTypeValue(), key->GetObjectType().GetObjectClass().GetClassValue(),
            key->GetInstanceID()};
}

} // namespace

wchar_t const* const CCollectCompleteActivity::m_name = L"CollectCompleteActivity";

SmartPtr<Velix::CDependencyProperty> const CCollectCompleteActivity::m_dpResults = RegisterCollectCompleteProperty(L"Results");
SmartPtr<Velix::CDependencyProperty> const CCollectCompleteActivity::m_dpMessage = RegisterCollectCompleteProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CCollectCompleteActivity::m_dpTempFiles = RegisterCollectCompleteProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CCollectCompleteActivity::m_dpException = RegisterCollectCompleteProperty(L"Exception");

CCollectCompleteActivity::CCollectCompleteActivity() : Velix::CActivity(67)
{
    RegisterProperty(m_dpResults);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
}

CCollectCompleteActivity::~CCollectCompleteActivity() = default;

Velix::CActivity::EStatus CCollectCompleteActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    _value_t const pending = GetValue(m_dpException);
    if (pending.has_value() && value_cast<SmartPtr<qe::CExceptionHolder>>(pending))
        return Closed;

    SmartPtr<qe::IServiceProvider> const provider(context);
    SmartPtr<IMergeService> const merge(CActivityHelper::GetService(provider, typeid(IMergeService)));
    IMergeService::ContextList contexts;

    CollectCompleteQueuing(context)->CreateQueue(m_name)->GetItemAvailableEvent().Add(
        std::make_pair(this, &CCollectCompleteActivity::LoadEventLogToDBComplete));
    m_listening = true;

    SmartPtr<IVelixEventLogService> const service(
        CActivityHelper::GetService(provider, typeid(IVelixEventLogService)));
    SmartPtr<Rix::IRix> const rix =
        SmartPtr<IRixService>(CActivityHelper::GetService(provider, typeid(IRixService)))->GetRix();

    try {
        ko::CoInitializeEx const com;
        std::vector<std::wstring> tempFiles;
        _value_t const results = GetValue(m_dpResults);
        std::list<SmartPtr<SmartPtrObj>> const entries =
            results.has_value() ? static_cast<std::list<SmartPtr<SmartPtrObj>>>(results)
                                : std::list<SmartPtr<SmartPtrObj>>();
        for (SmartPtr<SmartPtrObj> const& entry : entries) {
            SmartPtr<CollectCompleteRecord> const record(entry);
            SmartPtr<SmartPtrObj> const outcome = record ? record->GetResult() : SmartPtr<SmartPtrObj>();
            SmartPtr<IMergeService::IContext> item;
            if (auto* const message = dynamic_cast<IMessage*>(outcome.get())) {
                SmartPtr<IMessage> const reply(message);
                CollectCompleteKeyParts const key = CollectCompletePartsOf(record->GetKey());
                if (velix::messaging::IsMessageException(reply)) {
                    item = SmartPtr<IMergeService::IContext>(
                        new CollectEventLog::CErrorContext(reply->GetBody(), key.type, key.objectClass, key.id));
                } else {
                    item = SmartPtr<IMergeService::IContext>(
                        new CollectEventLog::COKContext(key.type, key.objectClass, key.id));
                    // An agent gone from the model fails here ("No Object found").
                    SmartPtr<CZemService> const agent(rix->Select(*record->GetKey()));
                    // The reply is the asked agent's: its files may hold that
                    // agent's records only.
                    m_outstanding += ProcessNextMessage(context->GetCoreRuntimeInfo(), service, reply, tempFiles,
                                                        agent->GetCriticalityLevel(),
                                                        TLogSender{key.objectClass, key.type, key.id});
                }
            } else if (auto* const held = dynamic_cast<qe::CExceptionHolder*>(outcome.get())) {
                CollectCompleteKeyParts const key = CollectCompletePartsOf(record->GetKey());
                item = SmartPtr<IMergeService::IContext>(new CollectEventLog::CErrorContext(
                    CActivityHelper::Exception2XmlString(held->GetException()), key.type, key.objectClass, key.id));
            }
            // A target never sent adds an empty entry, which the merge skips.
            contexts.push_back(item);
        }
        SetValue(m_dpTempFiles, _value_t(tempFiles));

        SmartPtr<IMergeService::IRootContext> const root(new CollectEventLog::CRootContext);
        root->AddContexts(contexts);
        SetValue(m_dpMessage,
                 _value_t(CActivityHelper::CreateMessage(provider, L"CollectEventLog.Response",
                                                         merge->MergeToText(root))));
    } catch (EGeneric const& e) {
        // Loads that did start report into a queue no one listens to any
        // more; a closed activity must not be called back.
        StopListening(context);
        m_outstanding = 0;
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CCollectCompleteActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        return Closed;
    }
    if (m_outstanding != 0)
        return Executing;
    // No load was started, so no result will come.
    StopListening(context);
    return Closed;
}

std::uint64_t CCollectCompleteActivity::ProcessNextMessage(Velix::ICoreRuntimeInfo* runtime,
                                                           SmartPtr<IVelixEventLogService> const& service,
                                                           SmartPtr<IMessage> const& reply,
                                                           std::vector<std::wstring>& tempFiles, ULONG criticality,
                                                           TLogSender const& sender)
{
    // Every path is the file the receiving side wrote for one of this
    // reply's attachments; a reference to anything else fails before a load.
    CPutEventLogActivity::EventLogInfo const info = CPutEventLogActivity::DisassembleMessage(reply);
    for (std::wstring const& file : info.files) {
        tempFiles.push_back(file);
        service->LoadEventLogToDB(runtime, m_name, file, criticality, sender);
    }
    return info.files.size();
}

void CCollectCompleteActivity::LoadEventLogToDBComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                        Velix::CQueueEventArgs& args)
{
    // An item delivered after the activity closed belongs to no collection.
    if (!m_listening)
        return;
    if (m_outstanding > 0)
        --m_outstanding;
    SmartPtr<Velix::IInstanceQueuingService> const queuing = CollectCompleteQueuing(context);
    auto const result = value_cast<SmartPtr<IOperationResult>>(queuing->GetQueue(args.GetQueueName())->Dequeue());
    if (result->GetStatus() == IOperationResult::Failed) {
        SmartPtr<qe::CExceptionHolder> const held = SmartPtr<IOperationError>(result)->GetExceptionHolder();
        if (held && held->IsDBConnectionLostException())
            SetValue(m_dpException, _value_t(held));
    }
    if (m_outstanding > 0)
        return;
    StopListening(context);
    context->CloseActivity();
}

void CCollectCompleteActivity::StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    if (!m_listening)
        return;
    m_listening = false;
    SmartPtr<Velix::IInstanceQueuingService> const queuing = CollectCompleteQueuing(context);
    if (queuing->QueueExists(m_name))
        queuing->GetQueue(m_name)->GetItemAvailableEvent().Remove(
            std::make_pair(this, &CCollectCompleteActivity::LoadEventLogToDBComplete));
    queuing->DeleteQueue(m_name);
}

} // namespace VelixServer
