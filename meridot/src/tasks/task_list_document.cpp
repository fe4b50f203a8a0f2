// The task list document of "GetZemTasksInfo" and the names of task
// statuses and history levels, which the server's own task notice shares.

#include <deque>
#include <exception>
#include <list>
#include <optional>
#include <string>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/message_ids.h"
#include "meridot/task_activities.h"
#include "platform/safe_child_path.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/trace_service.h"
#include "quornel/message.h"

namespace VelixServer {

namespace {

char const kTasksInfoExecute[] = "VelixServer::CGetZemTasksInfoActivity::Execute";
char const kTasksInfoExecutePrefix[] = "[VelixServer::CGetZemTasksInfoActivity::Execute] ";

using TaskManager = ITaskManagerService;

SmartPtr<Velix::CDependencyProperty> RegisterTaskListProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

// The root element of an XML text, copied under the parent; a text that is
// empty or not a document adds nothing.
void AppendFailure(xml::pnode& failed, std::wstring const& failure)
{
    if (failure.empty())
        return;
    xml::pdocument document;
    if (!document.put_xml_text(failure))
        return;
    xml::pnode const root = document.get_root();
    if (root.valid())
        failed.append(root);
}

void AddAttribute(xml::pnode& node, wchar_t const* name, std::wstring const& value)
{
    node << xml::attribute(name) << value;
}

} // namespace

wchar_t const* GetStatusName(std::uint32_t status)
{
    static wchar_t const* const names[] = {L"idle", L"running", L"completed", L"failed", L"canceled"};
    if (status >= sizeof names / sizeof names[0])
        qe::Guard::ThrowArgumentException(L"status", L"Unknows status code",
                                          QE_THROW_PLACE("VelixServer::GetStatusName"));
    return names[status];
}

std::wstring GetLevel(std::uint32_t level)
{
    static wchar_t const* const names[] = {L"information", L"warning", L"error", L"critical"};
    if (level >= sizeof names / sizeof names[0])
        qe::Guard::ThrowArgumentException(L"Message Level", L"Unknows message level",
                                          QE_THROW_PLACE("VelixServer::GetLevel"));
    return names[level];
}

wchar_t const* const CGetZemTasksInfoActivity::m_name = L"GetZemTasksInfoActivity";

SmartPtr<Velix::CDependencyProperty> const CGetZemTasksInfoActivity::m_dpInMessage = RegisterTaskListProperty(L"Message");
SmartPtr<Velix::CDependencyProperty> const CGetZemTasksInfoActivity::m_dpResponseFile =
    RegisterTaskListProperty(L"ResponseFile");
SmartPtr<Velix::CDependencyProperty> const CGetZemTasksInfoActivity::m_dpException = RegisterTaskListProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CGetZemTasksInfoActivity::m_dpTempFiles = RegisterTaskListProperty(L"TempFiles");

CGetZemTasksInfoActivity::CGetZemTasksInfoActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpResponseFile);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpTempFiles);
    SetValue(m_dpTempFiles, _value_t(std::list<std::wstring>()));
}

Velix::CActivity::EStatus CGetZemTasksInfoActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    try {
        ko::CoInitializeEx const com;
        m_trace = SmartPtr<qe::ITraceService>(CActivityHelper::GetService(provider, typeid(qe::ITraceService)));
        SmartPtr<TaskManager> const tasks(CActivityHelper::GetService(provider, typeid(TaskManager)));
        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));

        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        xml::pdocument body;
        if (!body.put_xml_text(message->GetBody()))
            qe::Guard::ThrowInvalidOperationException(as_wstring(kTasksInfoExecute), LoadResourceString(msg::RequestBodyNotValid),
                                                      QE_THROW_PLACE(kTasksInfoExecute));

        std::list<TaskManager::CTaskInfo> const list = tasks->GetTasks();
        xml::pdocument const document = CreateZemTasksXml(list, tasks->GetRepeatPeriod());

        // The file name is ours; the folder is the host's, and the file must stay inside it.
        std::optional<std::wstring> const path =
            platform::SafeChildPath(server->GetTempDirectory(), qe::CGuid::Generate()->toString() + L".vttl");
        if (!path || !document.valid() || !document.save_xml(as_string(*path)))
            qe::Guard::ThrowInvalidOperationException(as_wstring(kTasksInfoExecute), LoadResourceString(msg::TaskListNotSaved),
                                                      QE_THROW_PLACE(kTasksInfoExecute));
        CActivityHelper::SetTempFiles(SmartPtr<Velix::CDependencyObject>(this), m_dpTempFiles, *path);
        SetValue(m_dpResponseFile, _value_t(*path));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kTasksInfoExecutePrefix, e);
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
    }
    return Closed;
}

xml::pdocument CGetZemTasksInfoActivity::CreateZemTasksXml(std::list<TaskManager::CTaskInfo> const& tasks,
                                                           std::uint32_t repeatPeriod) const
{
    xml::pdocument document;
    document << xml::instruction(L"xml", L"version=\"1.0\" encoding=\"utf-8\"");
    xml::pnode root = document << xml::element(L"Tasks");
    AddAttribute(root, L"version", L"1.0");
    for (TaskManager::CTaskInfo const& task : tasks)
        SaveZemTask(root, task, repeatPeriod);
    return document;
}

void CGetZemTasksInfoActivity::SaveZemTask(xml::pnode& parent, TaskManager::CTaskInfo const& task,
                                           std::uint32_t repeatPeriod) const
{
    xml::pnode node = parent << xml::element(L"Task");
    AddAttribute(node, L"action", L"info");
    AddAttribute(node, L"id", task.id);
    AddAttribute(node, L"name", task.name);
    AddAttribute(node, L"category", task.category);
    AddAttribute(node, L"dateRunning", CActivityHelper::FormatDate(task.dateRunning));
    AddAttribute(node, L"dateEnding", CActivityHelper::FormatDate(task.dateEnding));
    AddAttribute(node, L"status", GetStatusName(task.status));
    AddAttribute(node, L"owner", task.owner);
    AddAttribute(node, L"description", task.description);
    AddAttribute(node, L"timeMarker", std::to_wstring(task.timeMarker));

    if (task.status == TaskManager::Canceled) {
        xml::pnode canceled = node << xml::element(L"Canceled");
        AddAttribute(canceled, L"owner", task.canceledBy);
    } else if (task.status == TaskManager::Failed) {
        xml::pnode failed = node << xml::element(L"Failed");
        AppendFailure(failed, task.failure);
    }
    SaveZemTaskCommand(node, task.id, task.command);
    if (!task.items.empty()) {
        xml::pnode items = node << xml::element(L"TaskItems");
        for (TaskManager::CItemInfo const& item : task.items)
            SaveZemTaskItem(items, item, repeatPeriod);
    }
}

void CGetZemTasksInfoActivity::SaveZemTaskCommand(xml::pnode& task, std::wstring const& id,
                                                  std::wstring const& command) const
{
    bool invalid = true;
    try {
        xml::pdocument document;
        if (document.put_xml_text(command)) {
            xml::pnode const root = document.get_root();
            if (root.valid()) {
                task.append(root);
                invalid = false;
            }
        }
    } catch (std::exception const&) {
        // A broken command is shown as such below; the list is still answered.
    }
    if (!invalid)
        return;
    if (m_trace)
        m_trace->WriteTrace(qe::ITraceService::Warning,
                            L"VelixServer::CGetZemTasksInfoActivity::SaveZemTaskCommand For task [%s] is missing the "
                            L"description of the command or command description is broken! The task will not be "
                            L"executed!",
                            id.c_str());
    xml::pnode invoke = task << xml::element(L"Invoke");
    AddAttribute(invoke, L"command", L"INVALID");
}

void CGetZemTasksInfoActivity::SaveZemTaskItem(xml::pnode& parent, TaskManager::CItemInfo const& item,
                                               std::uint32_t repeatPeriod) const
{
    xml::pnode node = parent << xml::element(L"TaskItem");
    AddAttribute(node, L"action", L"info");
    AddAttribute(node, L"objectId", item.objectId);
    AddAttribute(node, L"name", item.name);
    AddAttribute(node, L"dateRunning", CActivityHelper::FormatDate(item.dateRunning));
    AddAttribute(node, L"dateEnding", CActivityHelper::FormatDate(item.dateEnding));
    AddAttribute(node, L"status", GetStatusName(item.status));
    AddAttribute(node, L"timeMarker", std::to_wstring(item.timeMarker));

    if (item.status == TaskManager::Canceled) {
        xml::pnode canceled = node << xml::element(L"Canceled");
        AddAttribute(canceled, L"owner", item.canceledBy);
    } else if (item.status == TaskManager::Failed) {
        xml::pnode failed = node << xml::element(L"Failed");
        AppendFailure(failed, item.failure);
    } else if (item.status == TaskManager::Idle) {
        xml::pnode info = node << xml::element(L"Idle") << xml::element(L"Info");
        AddAttribute(info, L"subStatus", L"notReady");
        AddAttribute(info, L"lastActivity", CActivityHelper::FormatDate(item.lastActivity));
        AddAttribute(info, L"repeatPeriod", std::to_wstring(repeatPeriod / 1000u));
    }
    SaveHistory(node, item.history);
}

void CGetZemTasksInfoActivity::SaveHistory(xml::pnode& item,
                                           std::deque<TaskManager::CItemHistory> const& history) const
{
    xml::pnode node = item << xml::element(L"History");
    for (TaskManager::CItemHistory const& entry : history) {
        xml::pnode record = node << xml::element(L"Record");
        record << xml::element(L"Date") << entry.dateText;
        record << xml::element(L"Level") << GetLevel(entry.level);
        record << xml::element(L"Message") << entry.description;
    }
}

} // namespace VelixServer
