// The task store of both server types and the task list of SQL Server.

#include "task_manager.h"

#include <utility>

#include "column_name_maps.h"
#include "dorvel/request_translation.h"
#include "lost_connection.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace Dorvel {

namespace {

constexpr ULONG kTaskManagerIn = 1;

_bstr_t TaskManagerText(std::wstring const& s) { return _bstr_t(std::wstring_view(s)); }
std::wstring TaskManagerWide(_bstr_t const& text) { return !text ? std::wstring() : text.wstr(); }

SmartPtr<dbc::CDbCommand> TaskManagerCommand(CDBConnection* connection, std::wstring const& text)
{
    return SmartPtr<dbc::CDbCommand>(connection->GetDbConnection()->CreateCommand(_bstr_t(text.c_str())));
}

void Add(dbc::CDbCommand& command, std::wstring const& value) { command.AddParameter(TaskManagerText(value)); }
void Add(dbc::CDbCommand& command, _time_t value) { command.AddParameter(value); }
void Add(dbc::CDbCommand& command, std::int32_t value) { command.AddParameter(static_cast<int>(value)); }

// The task fields of a request.
class CTaskManagerColumnNameMap : public sql_genarate_helper::CColumnNameMapCore {
public:
    CTaskManagerColumnNameMap()
    {
        static wchar_t const* const entries[][2] = {
            {L"TaskCategory", L"t.category"},  {L"tc", L"t.category"},      {L"TaskStatus", L"t.status"},
            {L"ts", L"t.status"},              {L"TaskRDate", L"t.date_running"}, {L"trd", L"t.date_running"},
            {L"TaskEDate", L"t.date_ending"},  {L"ted", L"t.date_ending"},  {L"TaskOwnerSid", L"t.owner_sid"},
            {L"tos", L"t.owner_sid"},          {L"TaskEndingSid", L"t.ending_sid"},
        };
        for (auto const& entry : entries)
            Set(entry[0], L"", entry[1]);
    }
};

// The task fields and the item fields, for the statements that read items.
class CColumnNameMapItems : public CTaskManagerColumnNameMap {
public:
    CColumnNameMapItems()
    {
        static wchar_t const* const entries[][2] = {
            {L"TaskItemStatus", L"ti.status"},   {L"tis", L"ti.status"},
            {L"TaskItemEDate", L"ti.date_ending"}, {L"tied", L"ti.date_ending"},
            {L"TaskItemEndingSid", L"ti.ending_sid"},
        };
        for (auto const& entry : entries)
            Set(entry[0], L"", entry[1]);
    }
};

wchar_t const kTasksSelect[] =
    L"select task_id, name, category, date_created, date_running, date_ending, status, owner_sid, ending_sid, "
    L"command, command_result, description from task t";
wchar_t const kItemsSelect[] =
    L"select ti.task_id, ti.object_id, ti.name, ti.date_running, ti.date_ending, ti.status, ti.ending_sid, "
    L"ti.item_context, ti.command_result from taskitems ti left join task t on ti.task_id = t.task_id";
wchar_t const kHistorySelect[] =
    L"select h.task_id, h.object_id, h.time_generated, h.display_time, h.status, h.substatus, h.level, h.code, "
    L"h.description from TASKHISTORY h inner join task t on h.task_id = t.task_id";
// A condition may name the item columns (alias ti), which the history select
// does not read otherwise; an item has at most one row per task and object,
// so the join adds no history row.
wchar_t const kHistoryItemsJoin[] = L" left join taskitems ti on h.task_id = ti.task_id and h.object_id = ti.object_id";

// The task columns in select-list order.
struct CTaskFields {
    dbc::CDbFieldString<0> taskId;
    dbc::CDbFieldString<0> name;
    dbc::CDbFieldString<0> category;
    dbc::CDbFieldDateTime<1> dateCreated;
    dbc::CDbFieldDateTime<1> dateRunning;
    dbc::CDbFieldDateTime<1> dateEnding;
    dbc::CDbFieldInteger<0> status;
    dbc::CDbFieldString<1> ownerSid;
    dbc::CDbFieldString<1> endingSid;
    dbc::CDbFieldText<0> command;
    dbc::CDbFieldString<1> commandResult;
    dbc::CDbFieldText<1> description;

    void Bind(dbc::CDbCommand& c)
    {
        _bstr_t const none;
        c.BindColumn(taskId, none);
        c.BindColumn(name, none);
        c.BindColumn(category, none);
        c.BindColumn(dateCreated, none);
        c.BindColumn(dateRunning, none);
        c.BindColumn(dateEnding, none);
        c.BindColumn(status, none);
        c.BindColumn(ownerSid, none);
        c.BindColumn(endingSid, none);
        c.BindColumn(command, none);
        c.BindColumn(commandResult, none);
        c.BindColumn(description, none);
    }
    ITaskManager::CTaskInfo Read() const
    {
        // A null field reads as "", time 0 or 0.
        ITaskManager::CTaskInfo task;
        task.m_taskId = TaskManagerWide(taskId.GetValue());
        task.m_name = TaskManagerWide(name.GetValue());
        task.m_category = TaskManagerWide(category.GetValue());
        task.m_description = TaskManagerWide(description.GetValue());
        task.m_dateCreated = dateCreated.GetValue();
        task.m_dateRunning = dateRunning.GetValue();
        task.m_dateEnding = dateEnding.GetValue();
        task.m_status = status.GetValue();
        task.m_ownerSid = TaskManagerWide(ownerSid.GetValue());
        task.m_endingSid = TaskManagerWide(endingSid.GetValue());
        task.m_command = TaskManagerWide(command.GetValue());
        task.m_commandResult = TaskManagerWide(commandResult.GetValue());
        return task;
    }
};

// The item columns after the task id (when the select has one).
struct CItemFields {
    dbc::CDbFieldString<0> objectId;
    dbc::CDbFieldString<0> name;
    dbc::CDbFieldDateTime<1> dateRunning;
    dbc::CDbFieldDateTime<1> dateEnding;
    dbc::CDbFieldInteger<0> status;
    dbc::CDbFieldString<1> endingSid;
    dbc::CDbFieldString<1> itemContext;
    dbc::CDbFieldString<1> commandResult;

    void Bind(dbc::CDbCommand& c)
    {
        _bstr_t const none;
        c.BindColumn(objectId, none);
        c.BindColumn(name, none);
        c.BindColumn(dateRunning, none);
        c.BindColumn(dateEnding, none);
        c.BindColumn(status, none);
        c.BindColumn(endingSid, none);
        c.BindColumn(itemContext, none);
        c.BindColumn(commandResult, none);
    }
    ITaskManager::CTaskItemInfo Read() const
    {
        ITaskManager::CTaskItemInfo item;
        item.m_objectId = TaskManagerWide(objectId.GetValue());
        item.m_name = TaskManagerWide(name.GetValue());
        item.m_itemContext = TaskManagerWide(itemContext.GetValue());
        item.m_commandResult = TaskManagerWide(commandResult.GetValue());
        item.m_endingSid = TaskManagerWide(endingSid.GetValue());
        item.m_status = status.GetValue();
        item.m_dateRunning = dateRunning.GetValue();
        item.m_dateEnding = dateEnding.GetValue();
        return item;
    }
};

// The task a row belongs to: the current one while the ids stay equal, else
// looked up; null when the list has none.
ITaskManager::CTaskInfo* TaskOf(ITaskManager::CTaskInfoMap& tasks, ITaskManager::CTaskInfo* current,
                                std::wstring const& taskId)
{
    if (current && current->m_taskId == taskId)
        return current;
    auto const found = tasks.find(taskId);
    return found == tasks.end() ? nullptr : &found->second;
}

} // namespace

std::wstring TaskListStatement(ETaskListStatement statement, SmartPtr<TRequest> request, TParamList& params)
{
    CTaskManagerColumnNameMap const tasksMap;
    CColumnNameMapItems const itemsMap;
    std::wstring text;
    wchar_t const* tail = L"";
    sql_genarate_helper::IColumnNameMap const* map = &itemsMap;
    switch (statement) {
    case ETaskListStatement::Tasks:
        text = kTasksSelect;
        map = &tasksMap;
        break;
    case ETaskListStatement::Items:
        text = kItemsSelect;
        tail = L" order by ti.task_id, ti.object_id";
        break;
    case ETaskListStatement::History:
        text = kHistorySelect;
        tail = L" order by h.task_id, h.object_id, h.time_generated";
        break;
    }
    params.clear();
    if (request) {
        sql_genarate_helper::CReq2MSSQL translation;
        translation.Translate(std::move(request), *map);
        params = std::move(translation.params);
        if (!translation.condition.empty()) {
            if (statement == ETaskListStatement::History)
                text += kHistoryItemsJoin;
            text += L" where " + translation.condition;
        }
    }
    return text + tail;
}

CTaskManagerBase::CTaskManagerBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace)
    : CDBObject(connection, std::move(trace))
{
}

template <class... Args>
void CTaskManagerBase::Call(std::wstring const& text, Args const&... args)
{
    SmartPtr<dbc::CDbCommand> command = TaskManagerCommand(Connection(), text);
    (Add(*command, args), ...);
    command->Execute();
}

void CTaskManagerBase::AddTask(std::wstring const& text, std::wstring const& taskId, std::wstring const& name,
                               std::wstring const& category, std::wstring const& ownerSid, _time_t dateCreated,
                               std::int32_t status, std::wstring const& command, std::wstring const& description)
{
    try {
        // The description always has a value: an empty one goes out as an
        // empty text, not NULL.
        dbc::CDbFieldText<0> commandField(TaskManagerText(command));
        dbc::CDbFieldText<1> descriptionField(TaskManagerText(description));
        SmartPtr<dbc::CDbCommand> statement = TaskManagerCommand(Connection(), text);
        Add(*statement, taskId);
        Add(*statement, name);
        Add(*statement, category);
        Add(*statement, ownerSid);
        Add(*statement, dateCreated);
        Add(*statement, status);
        statement->BindParameter(commandField, kTaskManagerIn);
        statement->BindParameter(descriptionField, kTaskManagerIn);
        statement->Execute();
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::AddTask] ", "Dorvel::CTaskManagerBase::AddTask")
}

void CTaskManagerBase::AddTaskItem(std::wstring const& text, std::wstring const& taskId, std::wstring const& objectId,
                                   std::wstring const& name)
{
    try {
        Call(text, taskId, objectId, name);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::AddTaskItem] ", "Dorvel::CTaskManagerBase::AddTaskItem")
}

void CTaskManagerBase::DeleteTask(std::wstring const& text, std::wstring const& taskId)
{
    try {
        Call(text, taskId);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::DeleteTask] ", "Dorvel::CTaskManagerBase::DeleteTask")
}

void CTaskManagerBase::DeleteTaskItem(std::wstring const& text, std::wstring const& taskId,
                                      std::wstring const& objectId)
{
    try {
        Call(text, taskId, objectId);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::DeleteTaskItem] ",
                                "Dorvel::CTaskManagerBase::DeleteTaskItem")
}

void CTaskManagerBase::SetTaskStatus(std::wstring const& text, std::wstring const& taskId,
                                     std::wstring const& endingSid, _time_t time, std::int32_t status,
                                     std::wstring const& commandResult)
{
    try {
        Call(text, taskId, endingSid, time, status, commandResult);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::SetTaskStatus] ",
                                "Dorvel::CTaskManagerBase::SetTaskStatus")
}

void CTaskManagerBase::SetTaskItemStatus(std::wstring const& text, std::wstring const& taskId,
                                         std::wstring const& objectId, std::wstring const& endingSid, _time_t time,
                                         std::int32_t status, std::wstring const& commandResult)
{
    try {
        Call(text, taskId, objectId, endingSid, time, status, commandResult);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::SetTaskItemStatus] ",
                                "Dorvel::CTaskManagerBase::SetTaskItemStatus")
}

void CTaskManagerBase::AddNotification(std::wstring const& text, std::wstring const& taskId,
                                       std::wstring const& objectId, _time_t timeGenerated,
                                       std::wstring const& displayTime, std::int32_t status, std::int32_t level,
                                       std::int32_t code, std::wstring const& description)
{
    try {
        Call(text, taskId, objectId, timeGenerated, displayTime, status, level, code, description);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::AddNotification] ",
                                "Dorvel::CTaskManagerBase::AddNotification")
}

std::wstring CTaskManagerBase::GetTaskItemContext(std::wstring const& text, std::wstring const& taskId,
                                                  std::wstring const& objectId)
{
    try {
        dbc::CDbFieldString<1> context;
        SmartPtr<dbc::CDbCommand> command = TaskManagerCommand(Connection(), text);
        command->BindColumn(context, _bstr_t());
        Add(*command, taskId);
        Add(*command, objectId);
        command->Execute();
        if (!command->Fetch())
            return std::wstring();
        return TaskManagerWide(context.GetValue());
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::GetTaskItemContext] ",
                                "Dorvel::CTaskManagerBase::GetTaskItemContext")
}

void CTaskManagerBase::SetTaskItemContext(std::wstring const& text, std::wstring const& taskId,
                                          std::wstring const& objectId, std::wstring const& context)
{
    try {
        Call(text, taskId, objectId, context);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::SetTaskItemContext] ",
                                "Dorvel::CTaskManagerBase::SetTaskItemContext")
}

ITaskManager::CTaskInfo CTaskManagerBase::GetTask(std::wstring const& taskText, std::wstring const& itemsText,
                                                  std::wstring const& taskId)
{
    try {
        CTaskInfo task;
        {
            CTaskFields fields;
            SmartPtr<dbc::CDbCommand> command = TaskManagerCommand(Connection(), taskText);
            fields.Bind(*command);
            Add(*command, taskId);
            command->Execute();
            if (command->Fetch())
                task = fields.Read();
        }
        if (!task.m_taskId.empty()) {
            CItemFields fields;
            SmartPtr<dbc::CDbCommand> command = TaskManagerCommand(Connection(), itemsText);
            fields.Bind(*command);
            Add(*command, taskId);
            command->Execute();
            while (command->Fetch())
                task.m_items.push_back(fields.Read());
        }
        return task;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::GetTask] ", "Dorvel::CTaskManagerBase::GetTask")
}

ITaskManager::CTaskInfoMap CTaskManagerBase::GetTaskList(std::wstring const& tasksText, std::wstring const& itemsText,
                                                         std::wstring const& historyText, SmartPtr<TRequest> request,
                                                         bool withDetails)
{
    try {
        request = SmartPtr<TRequest>(); // the texts carry all of it
        CTaskInfoMap tasks = ReadTasks(tasksText);
        if (withDetails) {
            ReadTaskItems(itemsText, tasks);
            ReadTaskHistory(historyText, tasks);
        }
        return tasks;
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::GetTaskList] ", "Dorvel::CTaskManagerBase::GetTaskList")
}

ITaskManager::CTaskInfoMap CTaskManagerBase::ReadTasks(std::wstring const& text)
{
    CTaskFields fields;
    SmartPtr<dbc::CDbCommand> command = TaskManagerCommand(Connection(), text);
    fields.Bind(*command);
    BindParams(command, m_taskParams);
    command->Execute();
    CTaskInfoMap tasks;
    while (command->Fetch()) {
        CTaskInfo task = fields.Read();
        // Of two rows with one id the first is kept.
        tasks.emplace(task.m_taskId, std::move(task));
    }
    return tasks;
}

void CTaskManagerBase::ReadTaskItems(std::wstring const& text, CTaskInfoMap& tasks)
{
    dbc::CDbFieldString<0> taskId;
    CItemFields fields;
    SmartPtr<dbc::CDbCommand> command = TaskManagerCommand(Connection(), text);
    command->BindColumn(taskId, _bstr_t());
    fields.Bind(*command);
    BindParams(command, m_itemParams);
    command->Execute();
    CTaskInfo* current = nullptr;
    while (command->Fetch()) {
        current = TaskOf(tasks, current, TaskManagerWide(taskId.GetValue()));
        if (current)
            current->m_items.push_back(fields.Read());
    }
}

void CTaskManagerBase::ReadTaskHistory(std::wstring const& text, CTaskInfoMap& tasks)
{
    dbc::CDbFieldString<0> taskId;
    dbc::CDbFieldString<0> objectId;
    dbc::CDbFieldDateTime<0> timeGenerated;
    dbc::CDbFieldString<0> displayTime;
    dbc::CDbFieldInteger<0> status;
    dbc::CDbFieldInteger<1> substatus;
    dbc::CDbFieldInteger<1> level;
    dbc::CDbFieldInteger<1> code;
    dbc::CDbFieldString<1> description;
    SmartPtr<dbc::CDbCommand> command = TaskManagerCommand(Connection(), text);
    _bstr_t const none;
    command->BindColumn(taskId, none);
    command->BindColumn(objectId, none);
    command->BindColumn(timeGenerated, none);
    command->BindColumn(displayTime, none);
    command->BindColumn(status, none);
    command->BindColumn(substatus, none);
    command->BindColumn(level, none);
    command->BindColumn(code, none);
    command->BindColumn(description, none);
    BindParams(command, m_historyParams);
    command->Execute();
    CTaskInfo* current = nullptr;
    while (command->Fetch()) {
        current = TaskOf(tasks, current, TaskManagerWide(taskId.GetValue()));
        if (!current)
            continue;
        std::wstring const object = TaskManagerWide(objectId.GetValue());
        for (CTaskItemInfo& item : current->m_items) {
            if (item.m_objectId != object)
                continue;
            CTaskHistoryInfo entry;
            entry.m_timeGenerated = timeGenerated.GetValue();
            entry.m_displayTime = TaskManagerWide(displayTime.GetValue());
            entry.m_status = status.GetValue();
            entry.m_substatus = substatus.GetValue();
            entry.m_level = level.GetValue();
            entry.m_code = code.GetValue();
            entry.m_description = TaskManagerWide(description.GetValue());
            item.m_history.push_back(std::move(entry));
            break;
        }
    }
}

void CTaskManagerBase::BindParams(SmartPtr<dbc::CDbCommand> command, TParamList const& params)
{
    try {
        for (auto const& param : params)
            param->Bind(command);
    }
    DORVEL_LOST_CONNECTION_RULE("[Dorvel::CTaskManagerBase::BindParams] ", "Dorvel::CTaskManagerBase::BindParams")
}

// SQL Server.

void CTaskManagerMSSQL::AddTask(std::wstring const& taskId, std::wstring const& name, std::wstring const& category,
                                std::wstring const& ownerSid, _time_t dateCreated, std::int32_t status,
                                std::wstring const& command, std::wstring const& description)
{
    CTaskManagerBase::AddTask(L"{ call pi_task(?, ?, ?, ?, ?, ?, ?, ?) }", taskId, name, category, ownerSid,
                              dateCreated, status, command, description);
}

void CTaskManagerMSSQL::AddTaskItem(std::wstring const& taskId, std::wstring const& objectId,
                                    std::wstring const& name)
{
    CTaskManagerBase::AddTaskItem(L"{ call pi_task_item(?, ?, ?) }", taskId, objectId, name);
}

void CTaskManagerMSSQL::DeleteTask(std::wstring const& taskId)
{
    CTaskManagerBase::DeleteTask(L"{ call pd_task(?) }", taskId);
}

void CTaskManagerMSSQL::DeleteTaskItem(std::wstring const& taskId, std::wstring const& objectId)
{
    CTaskManagerBase::DeleteTaskItem(L"{ call pd_task_item(?, ?) }", taskId, objectId);
}

void CTaskManagerMSSQL::SetTaskStatus(std::wstring const& taskId, std::wstring const& endingSid, _time_t time,
                                      std::int32_t status, std::wstring const& commandResult)
{
    CTaskManagerBase::SetTaskStatus(L"{ call pu_task_status(?, ?, ?, ?, ?) }", taskId, endingSid, time, status,
                                    commandResult);
}

void CTaskManagerMSSQL::SetTaskItemStatus(std::wstring const& taskId, std::wstring const& objectId,
                                          std::wstring const& endingSid, _time_t time, std::int32_t status,
                                          std::wstring const& commandResult)
{
    CTaskManagerBase::SetTaskItemStatus(L"{ call pu_task_item_status(?, ?, ?, ?, ?, ?) }", taskId, objectId,
                                        endingSid, time, status, commandResult);
}

void CTaskManagerMSSQL::AddNotification(std::wstring const& taskId, std::wstring const& objectId,
                                        _time_t timeGenerated, std::wstring const& displayTime, std::int32_t status,
                                        std::int32_t level, std::int32_t code, std::wstring const& description)
{
    CTaskManagerBase::AddNotification(L"{ call pi_task_history(?, ?, ?, ?, ?, ?, ?, ?) }", taskId, objectId,
                                      timeGenerated, displayTime, status, level, code, description);
}

std::wstring CTaskManagerMSSQL::GetTaskItemContext(std::wstring const& taskId, std::wstring const& objectId)
{
    return CTaskManagerBase::GetTaskItemContext(
        L"select item_context from taskitems where task_id = upper(?) and object_id = upper(?)", taskId, objectId);
}

void CTaskManagerMSSQL::SetTaskItemContext(std::wstring const& taskId, std::wstring const& objectId,
                                           std::wstring const& context)
{
    CTaskManagerBase::SetTaskItemContext(L"{ call pu_task_item_context(?, ?, ?) }", taskId, objectId, context);
}

ITaskManager::CTaskInfo CTaskManagerMSSQL::GetTask(std::wstring const& taskId)
{
    return CTaskManagerBase::GetTask(
        L"select task_id, name, category, date_created, date_running, date_ending, status, owner_sid, ending_sid, "
        L"command, command_result, description from task where task_id = upper(?)",
        L"select object_id, name, date_running, date_ending, status, ending_sid, item_context, command_result from "
        L"taskitems where task_id = upper(?) order by object_id",
        taskId);
}

std::wstring CTaskManagerMSSQL::CreateTaskSQL(SmartPtr<TRequest> request)
{
    std::wstring const text = TaskListStatement(ETaskListStatement::Tasks, std::move(request), m_taskParams);
    WriteTrace(L"[Dorvel::CTaskManagerMSSQL::CreateTaskSQL] %s\n", text.c_str());
    return text;
}

std::wstring CTaskManagerMSSQL::CreateTaskItemsSQL(SmartPtr<TRequest> request)
{
    std::wstring const text = TaskListStatement(ETaskListStatement::Items, std::move(request), m_itemParams);
    WriteTrace(L"[Dorvel::CTaskManagerMSSQL::CreateTaskItemsSQL] %s\n", text.c_str());
    return text;
}

std::wstring CTaskManagerMSSQL::CreateTaskHistorySQL(SmartPtr<TRequest> request)
{
    std::wstring const text = TaskListStatement(ETaskListStatement::History, std::move(request), m_historyParams);
    WriteTrace(L"[Dorvel::CTaskManagerMSSQL::CreateTaskHistorySQL] %s\n", text.c_str());
    return text;
}

ITaskManager::CTaskInfoMap CTaskManagerMSSQL::GetTaskList(SmartPtr<TRequest> request, bool withDetails)
{
    std::wstring const history = CreateTaskHistorySQL(request);
    std::wstring const items = CreateTaskItemsSQL(request);
    std::wstring const tasks = CreateTaskSQL(request);
    return CTaskManagerBase::GetTaskList(tasks, items, history, std::move(request), withDetails);
}

// Oracle.

void CTaskManagerOracle::AddTask(std::wstring const& taskId, std::wstring const& name, std::wstring const& category,
                                 std::wstring const& ownerSid, _time_t dateCreated, std::int32_t status,
                                 std::wstring const& command, std::wstring const& description)
{
    CTaskManagerBase::AddTask(L"begin pi_task(:1, :2, :3, :4, :5, :6, :7, :8); end;", taskId, name, category,
                              ownerSid, dateCreated, status, command, description);
}

void CTaskManagerOracle::AddTaskItem(std::wstring const& taskId, std::wstring const& objectId,
                                     std::wstring const& name)
{
    CTaskManagerBase::AddTaskItem(L"begin pi_task_item(:1, :2, :3); end;", taskId, objectId, name);
}

void CTaskManagerOracle::DeleteTask(std::wstring const& taskId)
{
    CTaskManagerBase::DeleteTask(L"begin pd_task(:1); end;", taskId);
}

void CTaskManagerOracle::DeleteTaskItem(std::wstring const& taskId, std::wstring const& objectId)
{
    CTaskManagerBase::DeleteTaskItem(L"begin pd_task_item(:1, :2); end;", taskId, objectId);
}

void CTaskManagerOracle::SetTaskStatus(std::wstring const& taskId, std::wstring const& endingSid, _time_t time,
                                       std::int32_t status, std::wstring const& commandResult)
{
    CTaskManagerBase::SetTaskStatus(L"begin pu_task_status(:1, :2, :3, :4, :5); end;", taskId, endingSid, time,
                                    status, commandResult);
}

void CTaskManagerOracle::SetTaskItemStatus(std::wstring const& taskId, std::wstring const& objectId,
                                           std::wstring const& endingSid, _time_t time, std::int32_t status,
                                           std::wstring const& commandResult)
{
    CTaskManagerBase::SetTaskItemStatus(L"begin pu_task_item_status(:1, :2, :3, :4, :5, :6); end;", taskId,
                                        objectId, endingSid, time, status, commandResult);
}

void CTaskManagerOracle::AddNotification(std::wstring const& taskId, std::wstring const& objectId,
                                         _time_t timeGenerated, std::wstring const& displayTime, std::int32_t status,
                                         std::int32_t level, std::int32_t code, std::wstring const& description)
{
    CTaskManagerBase::AddNotification(L"begin pi_task_history(:1, :2, :3, :4, :5, :6, :7, :8); end;", taskId,
                                      objectId, timeGenerated, displayTime, status, level, code, description);
}

std::wstring CTaskManagerOracle::GetTaskItemContext(std::wstring const& taskId, std::wstring const& objectId)
{
    return CTaskManagerBase::GetTaskItemContext(
        L"select item_context from taskitems where task_id = upper(:1) and object_id = upper(:2)", taskId, objectId);
}

void CTaskManagerOracle::SetTaskItemContext(std::wstring const& taskId, std::wstring const& objectId,
                                            std::wstring const& context)
{
    CTaskManagerBase::SetTaskItemContext(L"begin pu_task_item_context(:1, :2, :3); end;", taskId, objectId, context);
}

ITaskManager::CTaskInfo CTaskManagerOracle::GetTask(std::wstring const& taskId)
{
    return CTaskManagerBase::GetTask(
        L"select task_id, name, category, date_created, date_running, date_ending, status, owner_sid, ending_sid, "
        L"command, command_result, description from task where task_id = upper(:1)",
        L"select object_id, name, date_running, date_ending, status, ending_sid, item_context, command_result from "
        L"taskitems where task_id = upper(:1) order by object_id",
        taskId);
}

ITaskManager::CTaskInfoMap CTaskManagerOracle::GetTaskList(SmartPtr<TRequest>, bool)
{
    qe::Guard::ThrowNotImplementedException(L"[Dorvel::CTaskManagerOracle::GetTaskList] ",
                                            QE_THROW_PLACE("Dorvel::CTaskManagerOracle::GetTaskList"));
}

} // namespace Dorvel
