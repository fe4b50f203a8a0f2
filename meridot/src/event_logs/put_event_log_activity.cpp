#include <utility>

#include "drumlet/execution_context.h"
#include "drumlet/queues.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/event_log_intake_activity.h"
#include "meridot/journal_names.h"
#include "meridot/session_action_writer.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "rixserver/zem_service.h"
#include "saffen/log_services.h"

namespace VelixServer {

namespace {

SmartPtr<Velix::CDependencyProperty> RegisterPutEventLogProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

SmartPtr<Velix::IInstanceQueuingService> PutEventLogQueuing(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    return SmartPtr<Velix::IInstanceQueuingService>(
        CActivityHelper::GetService(SmartPtr<qe::IServiceProvider>(context), typeid(Velix::IInstanceQueuingService)));
}

// The display texts each followed by ", ", the last separator dropped; "0"
// when there are none.
std::wstring JoinLogTypes(std::set<std::wstring> const& types)
{
    if (types.empty())
        return L"0";
    std::wstring text;
    for (std::wstring const& type : types)
        text += type + L", ";
    text.resize(text.size() - 2);
    return text;
}

} // namespace

wchar_t const* const CPutEventLogActivity::m_name = L"PutEventLogActivity";
wchar_t const* const CPutEventLogActivity::m_queueName = L"LoadEventLogToDB";

SmartPtr<Velix::CDependencyProperty> const CPutEventLogActivity::m_dpSessionId = RegisterPutEventLogProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CPutEventLogActivity::m_dpMessage = RegisterPutEventLogProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CPutEventLogActivity::m_dpSessionActionInfo =
    RegisterPutEventLogProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CPutEventLogActivity::m_dpTempFiles = RegisterPutEventLogProperty(L"TempFiles");
SmartPtr<Velix::CDependencyProperty> const CPutEventLogActivity::m_dpException = RegisterPutEventLogProperty(L"Exception");

CPutEventLogActivity::CPutEventLogActivity()
    : Velix::CActivity(75), m_writer(new CSessionActionWriter(25, 26, 825, 826))
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpTempFiles);
    RegisterProperty(m_dpException);
}

CPutEventLogActivity::~CPutEventLogActivity() = default;

Velix::CActivity::EStatus CPutEventLogActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    _value_t const pending = GetValue(m_dpException);
    if (auto const held = pending.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(pending)
                                              : SmartPtr<qe::CExceptionHolder>()) {
        m_writer->SetError(held->GetException());
        SetValue(m_dpSessionActionInfo, m_writer->GetValue());
        return Closed;
    }

    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        StartLoads(context);
    } catch (EGeneric const& e) {
        // Loads that did start report into a queue no one listens to any
        // more; the activity must not be called back once it is closed.
        StopListening(context);
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CPutEventLogActivity::Execute] ", e);
        m_writer->SetError(e);
        SetValue(m_dpSessionActionInfo, m_writer->GetValue());
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        return Closed;
    }
    if (m_outstanding > 0)
        return Executing;
    // Nothing to load: no result will ever come, so the record is complete now.
    CompleteJournal();
    return Closed;
}

void CPutEventLogActivity::StartLoads(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
    SmartPtr<CZemService> const agent(CActivityHelper::GetObjectBySessionId(provider, sessionId));
    ULONG const criticality = agent->GetCriticalityLevel();
    // The session says who sends; the files may hold that agent's records only.
    Rix::CObjectKey const key = agent->GetKey();
    TLogSender const sender{key.GetObjectType().GetObjectClass().GetClassValue(), key.GetObjectType().GetTypeValue(),
                            key.GetInstanceID()};

    auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpMessage));
    EventLogInfo const info = DisassembleMessage(message);
    m_outstanding = static_cast<ULONG>(info.files.size());
    SetValue(m_dpTempFiles, _value_t(info.files));
    m_logTypes = JoinLogTypes(info.logTypes);
    m_senderName = GetSenderName(message);
    m_senderInstanceId = GetSenderInstanceId(message);
    if (info.files.empty())
        return;

    SmartPtr<IVelixEventLogService> const service(CActivityHelper::GetService(provider, typeid(IVelixEventLogService)));
    PutEventLogQueuing(context)->CreateQueue(m_queueName)->GetItemAvailableEvent().Add(
        std::make_pair(this, &CPutEventLogActivity::LoadEventLogToDBComplete));
    m_listening = true;
    for (std::wstring const& file : info.files)
        service->LoadEventLogToDB(context->GetCoreRuntimeInfo(), m_queueName, file, criticality, sender);
}

CPutEventLogActivity::EventLogInfo CPutEventLogActivity::DisassembleMessage(
    SmartPtr<velix::messaging::IMessage> const& message)
{
    char const function[] = "VelixServer::CPutEventLogActivity::DisassembleMessage";
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(message->GetBody()))
        qe::Guard::ThrowInvalidOperationException(L"xml::pdocument pDoc()", QE_THROW_PLACE(function));

    EventLogInfo info;
    xml::pnodelist const logs = document >> xml::nodelist(L"/*/EventLogs/EventLog");
    for (LONG i = 0; i < logs.length(); ++i) {
        xml::pnode const log = logs.item(i);
        // The file the receiving side wrote for that attachment, never a path
        // made from the text: a reference to anything else fails here.
        info.files.push_back(CActivityHelper::GetAttachmentFileName(message, log.get_checked_node(L"Reference")));
        info.logTypes.insert(GetEventLogTypeDisplayName(log.get_checked_attribute(L"type").get_text().wstr()));
    }
    return info;
}

void CPutEventLogActivity::LoadEventLogToDBComplete(SmartPtr<Velix::CActivityExecutionContext> context,
                                                    Velix::CQueueEventArgs& args)
{
    if (m_outstanding > 0)
        --m_outstanding;
    SmartPtr<Velix::IWorkflowQueue> const queue = PutEventLogQueuing(context)->GetQueue(args.GetQueueName());
    auto const result = value_cast<SmartPtr<IOperationResult>>(queue->Dequeue());
    m_results.push_back(result);
    if (result->GetStatus() == IOperationResult::Failed) {
        SmartPtr<IOperationError> const error(result);
        SmartPtr<qe::CExceptionHolder> const held = error->GetExceptionHolder();
        if (held && held->IsDBConnectionLostException())
            SetValue(m_dpException, _value_t(held));
    }
    if (m_outstanding > 0)
        return;
    StopListening(context);
    CompleteJournal();
    context->CloseActivity();
}

bool CPutEventLogActivity::IsFailOperations(EGeneric& exception) const
{
    for (SmartPtr<IOperationResult> const& result : m_results) {
        if (result->GetStatus() != IOperationResult::Failed)
            continue;
        exception = SmartPtr<IOperationError>(result)->GetError();
        return true;
    }
    return false;
}

void CPutEventLogActivity::CompleteJournal()
{
    m_writer->AddParameter(m_senderName);
    m_writer->AddParameter(m_senderInstanceId);
    m_writer->AddParameter(m_logTypes);
    EGeneric failure;
    if (IsFailOperations(failure))
        m_writer->SetError(failure);
    SetValue(m_dpSessionActionInfo, m_writer->GetValue());
}

void CPutEventLogActivity::StopListening(SmartPtr<Velix::CActivityExecutionContext> const& context)
{
    if (!m_listening)
        return;
    m_listening = false;
    SmartPtr<Velix::IInstanceQueuingService> const queuing = PutEventLogQueuing(context);
    if (queuing->QueueExists(m_queueName))
        queuing->GetQueue(m_queueName)->GetItemAvailableEvent().Remove(
            std::make_pair(this, &CPutEventLogActivity::LoadEventLogToDBComplete));
    queuing->DeleteQueue(m_queueName);
}

} // namespace VelixServer
