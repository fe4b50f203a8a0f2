// An installer's notifications on a task item: history, the end of the item,
// and the accounts that the end of an install or an uninstall leaves behind.

#include "meridot/install_notify_activity.h"

#include <cstdint>
#include <exception>
#include <list>
#include <string>

#include "drumlet/execution_context.h"
#include "install/install_accounts.h"
#include "halcyra/server_info_service.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/time.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/message_ids.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/message.h"
#include "rix/object_key.h"

namespace VelixServer {

namespace {

char const kNotifyExecute[] = "VelixServer::CInstallCommandNotifyActivity::Execute";
wchar_t const kProcessPrefix[] = L"[VelixServer::CInstallCommandNotifyActivity::ProcessNotification] ";

using Item = ITaskManagerService::CItemInfo;
using Task = ITaskManagerService::CTaskInfo;

SmartPtr<Velix::CDependencyProperty> RegisterInstallNotifyProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

template <class T>
SmartPtr<T> InstallNotifyServiceOf(SmartPtr<qe::IServiceProvider> const& provider)
{
    return SmartPtr<T>(CActivityHelper::GetService(provider, typeid(T)));
}

template <class T>
SmartPtr<T> InstallNotifyObjectOf(_value_t const& value)
{
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
}

// "year-month-dayThour:minute:second" and whatever follows, as UTC: the
// agent writes its times in UTC with a "Z", whatever the server's zone.
_time_t InstallNotifyUtcTime(std::wstring const& text) { return _time_t::mkgmtime(as_string(text)); }

std::wstring InstallNotifyText(xml::pnode const& notification, wchar_t const* child)
{
    return notification.get_checked_node(child).get_text().wstr();
}

// A signed 32-bit decimal, nothing else: a code that is no number fails the
// request rather than turning into 0.
std::int32_t InstallNotifyCode(std::wstring const& text)
{
    std::size_t used = 0;
    long long value = 0;
    try {
        value = std::stoll(text, &used, 10);
    } catch (std::exception const&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || value < INT32_MIN || value > INT32_MAX)
        qe::Guard::ThrowArgumentException(L"Notification/Code", text,
                                          QE_THROW_PLACE("VelixServer::CInstallCommandNotifyActivity::ReadNotifications"));
    return static_cast<std::int32_t>(value);
}

// The item of the object in the task (ids compare without letter case, as
// the task manager compares them), or null.
Item const* InstallNotifyItemOf(Task const& task, std::wstring const& objectId)
{
    std::wstring const wanted = strlower(objectId);
    for (Item const& item : task.items)
        if (strlower(item.objectId) == wanted)
            return &item;
    return nullptr;
}

} // namespace

wchar_t const* const CInstallCommandNotifyActivity::m_name = L"CInstallCommandNotifyActivity";

SmartPtr<Velix::CDependencyProperty> const CInstallCommandNotifyActivity::m_dpMessage =
    RegisterInstallNotifyProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandNotifyActivity::m_dpServiceKey =
    RegisterInstallNotifyProperty(L"ServiceKey");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandNotifyActivity::m_dpException =
    RegisterInstallNotifyProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CInstallCommandNotifyActivity::m_dpClientSessionId =
    RegisterInstallNotifyProperty(L"ClientSessionId");

CInstallCommandNotifyActivity::CInstallCommandNotifyActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpMessage);
    RegisterProperty(m_dpServiceKey);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpClientSessionId);
}

Velix::CActivity::EStatus CInstallCommandNotifyActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    Run(SmartPtr<qe::IServiceProvider>(context));
    return Closed;
}

void CInstallCommandNotifyActivity::Run(SmartPtr<qe::IServiceProvider> const& provider)
{
    try {
        SmartPtr<velix::messaging::IMessage> const message =
            InstallNotifyObjectOf<velix::messaging::IMessage>(GetValue(m_dpMessage));
        SmartPtr<Rix::CObjectKey> const key = InstallNotifyObjectOf<Rix::CObjectKey>(GetValue(m_dpServiceKey));
        if (!message)
            qe::Guard::ThrowNullPointerException(L"Message", QE_THROW_PLACE(kNotifyExecute));
        if (!key)
            qe::Guard::ThrowNullPointerException(L"ServiceKey", QE_THROW_PLACE(kNotifyExecute));

        ko::CoInitializeEx const com;
        xml::pdocument document;
        if (!document.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(LoadResourceString(msg::RequestBodyNotValid), L"",
                                                      QE_THROW_PLACE(kNotifyExecute));
        xml::pnode const root = document >> xml::node(L"/InstallCommandNotify");
        if (!root.valid())
            qe::Guard::ThrowInvalidOperationException(
                FormatMessageString(LoadResourceString(msg::ConfirmedNodeMissing), L"InstallCommandNotify"), L"",
                QE_THROW_PLACE(kNotifyExecute));
        std::wstring const list = root.get_xml_text();
        CActivityHelper::WriteTrace(provider,
                                    L"[VelixServer::CInstallCommandNotifyActivity::Execute] Notification List: %s",
                                    list.c_str());
        std::wstring const taskId = root.get_checked_attribute(L"context").get_text().wstr();
        std::wstring const objectId = key->GetInstanceID();
        ProcessNotification(provider, taskId, objectId, ReadNotifications(root));
        SetValue(m_dpClientSessionId,
                 _value_t(InstallNotifyServiceOf<Halcyra::IServerInfoService>(provider)->GetSelfSessionId()));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandNotifyActivity::Execute] ", e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, "[VelixServer::CInstallCommandNotifyActivity::Execute] ", e);
        EGeneric const failure(named_value(qe::Guard::Param_ExceptionText, std::string(e.what())),
                               named_value(qe::Guard::Param_InvalidOperationName,
                                           LoadResourceString(msg::RequestHandlingFailed)));
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(failure))));
    }
}

CInstallCommandNotifyActivity::History CInstallCommandNotifyActivity::ReadNotifications(xml::pnode const& root)
{
    History records;
    xml::pnodelist const notifications = root >> xml::nodelist(L"Notification");
    for (LONG i = 0; i < notifications.length(); ++i) {
        xml::pnode const notification = notifications.item(i);
        ITaskManagerService::CItemHistory record;
        record.dateText = InstallNotifyText(notification, L"DateGenerated");
        record.date = InstallNotifyUtcTime(record.dateText);
        record.status = GetPhase(InstallNotifyText(notification, L"Phase"));
        record.level = GetLevel(InstallNotifyText(notification, L"Level"));
        record.code = InstallNotifyCode(InstallNotifyText(notification, L"Code"));
        record.description = InstallNotifyText(notification, L"Description");
        records.push_back(std::move(record));
    }
    return records;
}

ITaskManagerService::Status CInstallCommandNotifyActivity::GetPhase(std::wstring const& phase)
{
    return phase == L"finished" ? ITaskManagerService::Completed : ITaskManagerService::Running;
}

ITaskManagerService::Level CInstallCommandNotifyActivity::GetLevel(std::wstring const& level)
{
    if (level == L"info")
        return ITaskManagerService::Info;
    if (level == L"warning")
        return ITaskManagerService::Warning;
    if (level == L"error")
        return ITaskManagerService::Error;
    if (level == L"critical")
        return ITaskManagerService::Critical;
    qe::Guard::ThrowArgumentException(L"Notification/Level", level,
                                      QE_THROW_PLACE("VelixServer::CInstallCommandNotifyActivity::GetLevel"));
}

void CInstallCommandNotifyActivity::ProcessNotification(SmartPtr<qe::IServiceProvider> const& provider,
                                                        std::wstring const& taskId, std::wstring const& objectId,
                                                        History const& records)
{
    SmartPtr<qe::ITraceService> const trace =
        provider ? SmartPtr<qe::ITraceService>(provider->Get(typeid(qe::ITraceService))) : SmartPtr<qe::ITraceService>();
    qe::CTraceScope const scope(trace, kProcessPrefix, qe::ITraceService::Information);

    SmartPtr<ITaskManagerService> const tasks = InstallNotifyServiceOf<ITaskManagerService>(provider);
    SmartPtr<ITaskNotifyService> const notify = InstallNotifyServiceOf<ITaskNotifyService>(provider);
    // The task as it stood before this request: whether the agent has an
    // item at all, and whether an uninstall's item was still open.
    Task const task = tasks->GetTask(taskId);
    Item const* const item = InstallNotifyItemOf(task, objectId);
    if (item == nullptr)
        qe::Guard::ThrowArgumentException(objectId, LoadResourceString(msg::InstallItemNotFound),
                                          QE_THROW_PLACE("VelixServer::CInstallCommandNotifyActivity::ProcessNotification"));

    notify->AddItemHistory(taskId, objectId, records);
    std::wstring const command = CCommandInfo(task.command).m_command;

    bool remove = false;
    for (ITaskManagerService::CItemHistory const& record : records) {
        if (record.level == ITaskManagerService::Critical) {
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CInstallCommandNotifyActivity::ProcessNotification] Task '%s' "
                                        L"ERROR notification for object: '%s': %s",
                                        taskId.c_str(), objectId.c_str(), record.description.c_str());
            EGeneric const failure(named_value(qe::Guard::Param_ExceptionText, record.description),
                                   named_value(qe::Guard::Param_InvalidOperationName,
                                               LoadResourceString(msg::InstallOperationFailed)));
            notify->ItemFailed(taskId, objectId, failure);
            remove = command == L"install";
            break;
        }
        if (record.status == ITaskManagerService::Completed) {
            CActivityHelper::WriteTrace(provider,
                                        L"[VelixServer::CInstallCommandNotifyActivity::ProcessNotification] Task '%s' "
                                        L"COMPLETED notification for object: '%s': %s",
                                        taskId.c_str(), objectId.c_str(), record.description.c_str());
            notify->ItemSucceeded(taskId, objectId);
            bool const open = item->status == ITaskManagerService::Idle || item->status == ITaskManagerService::Running;
            remove = open && command == L"uninstall";
            break;
        }
    }
    if (!remove)
        return;
    CActivityHelper::WriteTrace(provider,
                                L"[VelixServer::CInstallCommandNotifyActivity::ProcessNotification] Delete ZEM "
                                L"service: '%s'. Task: '%s'",
                                objectId.c_str(), taskId.c_str());
    CInstallAccountServices::Of(provider).DeleteZemService(objectId);
}

} // namespace VelixServer
