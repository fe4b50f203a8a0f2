// The agent's direct answer to an install command, and the end of an
// uninstall once the agent's session closes.

#include "meridot/install_complete_activity.h"

#include <atomic>
#include <cstdarg>
#include <list>
#include <string>
#include <utility>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "install/install_accounts.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/install_result_activity.h"
#include "meridot/message_ids.h"
#include "meridot/operation_context.h"
#include "meridot/send_activities.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_object.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/session.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "saffen/zem_task.h"

namespace VelixServer {

namespace {

char const kCompleteExecute[] = "VelixServer::CInstallCommandCompleteActivity::Execute";
wchar_t const kCompletePrefix[] = L"[VelixServer::CInstallCommandCompleteActivity::Execute] ";
using CompleteRecord = CSendMessage2ClientsActivity::COperationContext;

SmartPtr<Velix::CDependencyProperty> RegisterInstallCompleteProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> InstallCompleteServiceOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

[[noreturn]] void InstallCompleteRefuse(std::wstring const& operation, std::wstring const& description)
{
    qe::Guard::ThrowInvalidOperationException(operation, description, QE_THROW_PLACE(kCompleteExecute));
}

// Ends an uninstall's item when the agent's session closes. It outlives the
// workflow instance, so it keeps the services it needs, never the instance.
class CTaskCompleteFunctor : public virtual SmartPtrObj {
public:
    CTaskCompleteFunctor(std::wstring taskId, std::wstring objectId, SmartPtr<qe::IServiceProvider> const& provider)
        : m_taskId(std::move(taskId)), m_objectId(std::move(objectId)),
          m_tasks(InstallCompleteServiceOf<ITaskManagerService>(provider)),
          m_notify(InstallCompleteServiceOf<ITaskNotifyService>(provider)),
          m_model(InstallCompleteServiceOf<IRixService>(provider)),
          m_tracking(InstallCompleteServiceOf<ITrackingService>(provider)),
          m_server(InstallCompleteServiceOf<Halcyra::IServerInfoService>(provider)),
          m_accounts(CInstallAccountServices::Of(provider)), m_host(HostName(std::wstring()))
    {
    }

    void OnSessionClosed(SmartPtr<velix::network::ICommunicationObject>)
    {
        if (m_ran.exchange(true))
            return;
        qe::CTraceScope const scope(m_accounts.trace,
                                    L"[`anonymous-namespace'::CTaskCompleteFunctor::OnSessionClosed] ",
                                    qe::ITraceService::Information);
        Trace(qe::ITraceService::Information, L"Deleting client %s", m_objectId.c_str());
        if (!IsOpen()) {
            Trace(qe::ITraceService::Information,
                  L"[`anonymous-namespace'::CTaskCompleteFunctor::OnSessionClosed]  Task canceled or ended\n");
            return;
        }
        // Read while the agent is in the model: once its account is gone the
        // directory's next reload takes it out.
        std::wstring const host = HostName(m_host);
        // The item ends before the account goes. A run of the item that met
        // the agent gone from the model while the item was still open would
        // fail an uninstall that the agent had done, and this end would then
        // come too late to count.
        SmartPtr<qe::CExceptionHolder> failure;
        try {
            m_notify->ItemSucceeded(m_taskId, m_objectId);
        } catch (EGeneric const& e) {
            TraceException(e);
            failure = SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e));
            try {
                m_notify->ItemFailed(m_taskId, m_objectId, e);
            } catch (EGeneric const& again) {
                TraceException(again);
            }
        }
        // The agent is uninstalled either way; a removal that fails (a slow
        // or lost directory) is traced and changes no item.
        m_accounts.DeleteZemService(m_objectId);
        // The journal tells the end the item got; it cannot change it now.
        try {
            Journal(host, failure);
        } catch (EGeneric const& e) {
            TraceException(e);
        }
    }

private:
    // The item is still idle or running; an item the task no longer has,
    // and any failure to tell, count as ended.
    bool IsOpen()
    {
        try {
            ITaskManagerService::CTaskInfo const task = m_tasks->GetTask(m_taskId);
            for (ITaskManagerService::CItemInfo const& item : task.items)
                if (item.objectId == m_objectId)
                    return item.status == ITaskManagerService::Idle || item.status == ITaskManagerService::Running;
        } catch (EGeneric const& e) {
            TraceException(e);
        }
        return false;
    }

    std::wstring HostName(std::wstring const& otherwise)
    {
        try {
            SmartPtr<CZemService> const agent(
                m_model->GetRix()->TrySelect(Rix::MakeObjectKey(L"Service", L"Vantorel", m_objectId)));
            return agent ? agent->GetHostName() : otherwise;
        } catch (EGeneric const& e) {
            TraceException(e);
        }
        return otherwise;
    }

    void Journal(std::wstring const& host, SmartPtr<qe::CExceptionHolder> const& failure)
    {
        ITaskManagerService::CTaskInfo const task = m_tasks->GetTask(m_taskId);
        SmartPtr<ITrackingService::CSessionActionInfo> const record =
            MakeInstallSessionAction(CCommandInfo(task.command), m_objectId, host, task.id, failure, false);
        m_tracking->WriteSessionAction({m_server->GetSelfSessionId()}, *record);
    }

    void TraceException(EGeneric const& e)
    {
        Trace(qe::ITraceService::Exception,
              L"[`anonymous-namespace'::CTaskCompleteFunctor::OnSessionClosed]  exception\n%s\n",
              as_wstring(e.what()).c_str());
    }

    void Trace(qe::ITraceService::_trc_category category, wchar_t const* format, ...)
    {
        if (!m_accounts.trace)
            return;
        std::va_list args;
        va_start(args, format);
        m_accounts.trace->WriteTrace(category, format, args);
        va_end(args);
    }

    std::wstring const m_taskId;
    std::wstring const m_objectId;
    SmartPtr<ITaskManagerService> const m_tasks;
    SmartPtr<ITaskNotifyService> const m_notify;
    SmartPtr<IRixService> const m_model;
    SmartPtr<ITrackingService> const m_tracking;
    SmartPtr<Halcyra::IServerInfoService> const m_server;
    CInstallAccountServices const m_accounts;
    std::wstring const m_host; // the agent's host name when the functor was made
    std::atomic<bool> m_ran{false};
};

} // namespace

wchar_t const* const CInstallCommandCompleteActivity::m_name = L"InstallCommandCompleteActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallCommandCompleteActivity::m_dpContext =
    RegisterInstallCompleteProperty(L"Context");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandCompleteActivity::m_dpResults =
    RegisterInstallCompleteProperty(L"Results");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandCompleteActivity::m_dpException =
    RegisterInstallCompleteProperty(L"Exception");

CInstallCommandCompleteActivity::CInstallCommandCompleteActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpContext);
    RegisterProperty(m_dpResults);
    RegisterProperty(m_dpException);
}

Velix::CActivity::EStatus CInstallCommandCompleteActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CInstallCommandCompleteActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    _value_t const held = GetValue(m_dpContext);
    SmartPtr<Halcyra::IZemTaskContext> const context =
        held.has_value() && held.is_object() ? value_cast<SmartPtr<Halcyra::IZemTaskContext>>(held)
                                             : SmartPtr<Halcyra::IZemTaskContext>();
    if (!context)
        qe::Guard::ThrowNullPointerException(L"Context", QE_THROW_PLACE(kCompleteExecute));
    std::wstring const taskId = context->GetTaskId();
    std::wstring const objectId = context->GetObjectId();
    std::wstring const command = CCommandInfo(context->GetCommand()).m_command;

    auto const fail = [&](EGeneric const& e) {
        try {
            EGeneric copy(e);
            context->SetError(copy);
        } catch (EGeneric const& again) {
            CActivityHelper::WriteTraceEx(provider, "[`anonymous-namespace'::ExecutionError] ", again);
        }
    };
    try {
        _value_t const results = GetValue(m_dpResults);
        std::list<SmartPtr<SmartPtrObj>> const records =
            results.has_value() ? static_cast<std::list<SmartPtr<SmartPtrObj>>>(results)
                                : std::list<SmartPtr<SmartPtrObj>>();
        if (records.size() != 1)
            InstallCompleteRefuse(L"InstallCommand", LoadResourceString(msg::InstallResultsNotOne));
        SmartPtr<CompleteRecord> const record(records.front());
        SmartPtr<SmartPtrObj> const result = record ? record->GetResult() : SmartPtr<SmartPtrObj>();
        auto* const reply = dynamic_cast<velix::messaging::IMessage*>(result.get());
        if (reply == nullptr) {
            CActivityHelper::WriteTrace(provider, L"Computer [%s] not ready for [%s] command in task [%s].",
                                        objectId.c_str(), command.c_str(), taskId.c_str());
            context->SetNotReady();
            return;
        }
        SmartPtr<velix::messaging::IMessage const> const message(reply);
        if (velix::messaging::IsMessageException(message)) {
            EGeneric error = velix::messaging::ParseMessageException(message);
            context->SetError(error);
            return;
        }

        ko::CoInitializeEx const com;
        xml::pdocument document;
        if (!document.put_xml_text(reply->GetBody()))
            InstallCompleteRefuse(std::wstring(kCompletePrefix) + L"spMessage->GetContent().c_str()", L"");
        xml::pnode const root = document >> xml::node(L"/InstallCommand.Response");
        if (!root.valid())
            InstallCompleteRefuse(std::wstring(kCompletePrefix) +
                                      FormatMessageString(LoadResourceString(msg::ConfirmedNodeMissing),
                                                          L"InstallCommand.Response"),
                                  L"");
        std::wstring const answer = root.get_checked_attribute(L"result").get_text().wstr();
        if (answer == L"completed" && command == L"uninstall") {
            // The item's own agent, never an address the reply names.
            SmartPtr<Rix::IRix> const rix = InstallCompleteServiceOf<IRixService>(provider)->GetRix();
            SmartPtr<CSession> const session =
                CActivityHelper::GetObjectSession(rix, Rix::MakeObjectKey(L"Service", L"Vantorel", objectId));
            SmartPtr<velix::network::ICommunicationManager> const manager =
                InstallCompleteServiceOf<velix::network::ICommunicationManagerService>(provider)
                    ->GetCommunicationManager();
            SmartPtr<velix::network::ISession> const channel =
                manager->GetSession(qe::CGuid(session->GetKey().GetInstanceID()));
            if (!channel)
                qe::Guard::ThrowNullPointerException(L"session", QE_THROW_PLACE(kCompleteExecute));
            SmartPtr<CTaskCompleteFunctor> const functor(new CTaskCompleteFunctor(taskId, objectId, provider));
            context->SetContext(L"1");
            channel->GetClosedEvent().Add(std::make_pair(functor, &CTaskCompleteFunctor::OnSessionClosed));
            // A session that closed before the handler was in place would
            // leave the item waiting: end it now (the handler runs once).
            if (channel->GetState() == velix::network::ICommunicationObject::Closed)
                functor->OnSessionClosed(SmartPtr<velix::network::ICommunicationObject>(channel));
        } else if (answer == L"completed") {
            context->Finish();
        } else if (answer == L"postponed") {
            context->SetContext(L"1");
        } else {
            InstallCompleteRefuse(std::wstring(kCompletePrefix) + LoadResourceString(msg::InstallAnswerUnknown), L"");
        }
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandCompleteActivity::Execute] ", e);
        fail(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandCompleteActivity::Execute] ", e);
        fail(EGeneric(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                      named_value(qe::Guard::Param_InvalidOperationName,
                                  LoadResourceString(msg::InstallOperationFailed))));
    }
}

} // namespace VelixServer
