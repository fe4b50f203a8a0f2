// The agent's report of how an install command ended, and the journal
// record that every install activity writes.

#include "meridot/install_result_activity.h"

#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/message_ids.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"
#include "saffen/task_manager_service.h"

namespace VelixServer {

namespace {

char const kResultExecute[] = "VelixServer::CInstallCommandResultActivity::Execute";
wchar_t const kResultPrefix[] = L"[VelixServer::CInstallCommandResultActivity::Execute] ";

SmartPtr<Velix::CDependencyProperty> RegisterInstallResultProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> InstallResultServiceOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

template <class T>
SmartPtr<T> InstallResultObjectOf(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
}

[[noreturn]] void InstallResultRefuse(std::wstring const& operation)
{
    qe::Guard::ThrowInvalidOperationException(operation, L"", QE_THROW_PLACE(kResultExecute));
}

bool IsUninstallCommand(std::wstring const& command)
{
    return command == L"uninstall" || command == L"uninstallAllPatches";
}

} // namespace

SmartPtr<ITrackingService::CSessionActionInfo> MakeInstallSessionAction(CCommandInfo const& command,
                                                                       std::wstring const& objectId,
                                                                       std::wstring const& host,
                                                                       std::wstring const& taskId,
                                                                       SmartPtr<qe::CExceptionHolder> const& exception,
                                                                       bool start)
{
    SmartPtr<ITrackingService::CSessionActionInfo> record(new ITrackingService::CSessionActionInfo);
    std::uint32_t code = 0;
    if (exception)
        code = 520;
    else if (IsUninstallCommand(command.m_command))
        code = start ? 525 : 526;
    else
        code = start ? 518 : 519;
    record->eventCode = code;
    record->messageTemplate = code;
    record->time = _time_t::time();
    record->result = exception ? 1 : 0;
    record->parameters = {host, objectId, GetCommandVersionText(command), taskId};
    if (exception)
        record->parameters.push_back(velix::messaging::GetMessageExceptionDescription(exception->GetException()));
    return record;
}

void InstallExecutionError(SmartPtr<qe::IServiceProvider> const& provider, std::wstring const& taskId,
                           std::wstring const& objectId, EGeneric const& error)
{
    try {
        InstallResultServiceOf<ITaskNotifyService>(provider)->ItemFailed(taskId, objectId, error);
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[`anonymous-namespace'::ExecutionError] ", e);
    } VELIX_CATCH_ALL {
        CActivityHelper::WriteTrace(provider,
                                    L"[`anonymous-namespace'::ExecutionError] Impossible to execute task: [%s] for "
                                    L"object: [%s]",
                                    taskId.c_str(), objectId.c_str());
    }
}

wchar_t const* const CInstallCommandResultActivity::m_name = L"CInstallCommandResultActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallCommandResultActivity::m_dpMessage =
    RegisterInstallResultProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandResultActivity::m_dpServiceKey =
    RegisterInstallResultProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandResultActivity::m_dpException =
    RegisterInstallResultProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandResultActivity::m_dpSessionActionInfo =
    RegisterInstallResultProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandResultActivity::m_dpClientSessionId =
    RegisterInstallResultProperty(L"ClientSessionId");

CInstallCommandResultActivity::CInstallCommandResultActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpClientSessionId);
}

Velix::CActivity::EStatus CInstallCommandResultActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CInstallCommandResultActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    std::wstring taskId;
    std::wstring objectId;
    // Set once the task is known to hold the sender's item: only then may a
    // failure of this request end that item.
    bool ownItem = false;
    try {
        SmartPtr<velix::messaging::IMessage> const message =
            InstallResultObjectOf<velix::messaging::IMessage>(GetValue(m_dpMessage));
        SmartPtr<Rix::CObjectKey> const key = InstallResultObjectOf<Rix::CObjectKey>(GetValue(m_dpServiceKey));
        if (!message)
            qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kResultExecute));
        if (!key)
            qe::Guard::ThrowNullPointerException(L"ServiceKey", QE_THROW_PLACE(kResultExecute));

        SmartPtr<CZemService> const agent(InstallResultServiceOf<IRixService>(provider)->GetRix()->Select(*key));
        if (!agent)
            qe::Guard::ThrowNullPointerException(L"ServiceKey", QE_THROW_PLACE(kResultExecute));
        objectId = agent->GetKey().GetInstanceID();
        std::wstring const host = agent->GetHostName();

        ko::CoInitializeEx const com;
        xml::pdocument document;
        if (!document.put_xml_text(message->GetBody()))
            InstallResultRefuse(std::wstring(kResultPrefix) + L"spMessage->GetContent().c_str()");
        xml::pnode const root = document >> xml::node(L"/InstallCommandResult");
        if (!root.valid())
            InstallResultRefuse(std::wstring(kResultPrefix) +
                                FormatMessageString(LoadResourceString(msg::ConfirmedNodeMissing),
                                                    L"InstallCommandResult"));
        taskId = root.get_checked_attribute(L"context").get_text().wstr();
        std::wstring const result = root.get_checked_attribute(L"result").get_text().wstr();

        // The task as it stands: it must hold the sender's own item.
        ITaskManagerService::CTaskInfo const task = InstallResultServiceOf<ITaskManagerService>(provider)->GetTask(taskId);
        std::wstring const wanted = strlower(objectId);
        for (ITaskManagerService::CItemInfo const& item : task.items)
            ownItem = ownItem || strlower(item.objectId) == wanted;
        if (!ownItem)
            qe::Guard::ThrowArgumentException(objectId, LoadResourceString(msg::InstallItemNotFound),
                                              QE_THROW_PLACE(kResultExecute));

        SmartPtr<ITaskNotifyService> const notify = InstallResultServiceOf<ITaskNotifyService>(provider);
        SmartPtr<qe::CExceptionHolder> failure;
        if (result == L"true") {
            notify->ItemSucceeded(taskId, objectId);
        } else {
            xml::pnode const exception = root >> xml::node(L"Exception");
            if (!exception.valid())
                InstallResultRefuse(std::wstring(kResultPrefix) +
                                    FormatMessageString(LoadResourceString(msg::ConfirmedNodeMissing), L"Exception"));
            std::wstring const text = exception.get_xml_text();
            notify->ItemFailed(taskId, objectId, velix::messaging::ParseMessageExceptionFromXml(text));
            failure = SmartPtr<qe::CExceptionHolder>(
                new qe::CExceptionHolder(velix::messaging::ParseMessageExceptionFromXml(text)));
            SetValue(m_dpException, _value_t(failure));
        }
        SetValue(m_dpSessionActionInfo,
                 _value_t(MakeInstallSessionAction(CCommandInfo(task.command), objectId, host, taskId, failure, false)));
        SetValue(m_dpClientSessionId,
                 _value_t(InstallResultServiceOf<Halcyra::IServerInfoService>(provider)->GetSelfSessionId()));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandResultActivity::Execute] ", e);
        if (ownItem)
            InstallExecutionError(provider, taskId, objectId, e);
        else
            SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandResultActivity::Execute] ", e);
        EGeneric const failure(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                               named_value(qe::Guard::Param_InvalidOperationName,
                                           LoadResourceString(msg::InstallOperationFailed)));
        if (ownItem)
            InstallExecutionError(provider, taskId, objectId, failure);
        else
            SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
    }
}

} // namespace VelixServer
