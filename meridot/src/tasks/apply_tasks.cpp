// The changes a console makes to the administrators' tasks, the accounts
// the added tasks run under, and the journal entries of the changes.

#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drumlet/execution_context.h"
#include "halcyra/server_info_service.h"
#include "saffen/settings.h"
#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "meridot/activity_helper.h"
#include "meridot/command_info.h"
#include "meridot/message_ids.h"
#include "meridot/session_action_writer.h"
#include "meridot/task_activities.h"
#include "platform/catch_all.h"
#include "qe/base64.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/secure_buf.h"
#include "qe/throw_place.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/storage_encrypted_data_service.h"
#include "tiberan/certificate_service.h"

namespace VelixServer {

namespace {

char const kExecute[] = "VelixServer::CApplyZemTasksActivity::Execute";
char const kExecutePrefix[] = "[VelixServer::CApplyZemTasksActivity::Execute] ";
char const kReadExecutionContext[] = "VelixServer::CApplyZemTasksActivity::ReadExecutionContext";

using TaskManager = ITaskManagerService;

SmartPtr<Velix::CDependencyProperty> RegisterApplyTasksProperty(wchar_t const* name)
{
    return Velix::CDependencyProperty::Register(name, new Velix::CValuePropertyMetadata(), false);
}

std::wstring AttributeText(xml::pnode const& node, wchar_t const* name)
{
    return node.get_checked_attribute(name).get_text().wstr();
}

// The reason a cancel gives: who asked, from the session.
std::wstring CancelReason(std::wstring const& userName)
{
    return LoadResourceString(msg::TaskCancelReason) + L" [" + userName + L"]";
}

std::vector<xml::pnode> Nodes(xml::pnodelist list)
{
    std::vector<xml::pnode> nodes;
    list.reset();
    for (xml::pnode node = list.nextnode(); node.valid(); node = list.nextnode())
        nodes.push_back(node);
    return nodes;
}

// The document as traced: the account attributes of every element are
// masked, whatever the server hides otherwise, even though they are only
// ciphertext.
std::wstring TracedDocument(xml::pdocument const& document)
{
    xml::pdocument copy;
    if (!copy.put_xml_text(document.get_xml_text()))
        return L"*****";
    for (xml::pnode node : Nodes(copy >> xml::nodelist(L"//*[@user or @password]"))) {
        for (wchar_t const* name : {L"user", L"password"})
            if (node.exist_attribute(name))
                node << xml::attribute(name) << L"*****";
    }
    return copy.get_xml_text();
}

// A failure outside the framework's errors, as one of them.
EGeneric AsFrameworkError(std::exception const& e)
{
    EGeneric failure;
    failure.put_value(qe::Guard::Param_InvalidOperationName, _value_t(LoadResourceString(msg::RequestOperationFailed)));
    failure.put_value(qe::Guard::Param_ExceptionText, _value_t(as_wstring(e.what())));
    return failure;
}

// The identities one request stores, undone when the service refuses the
// tasks they belong to: an earlier identity under the same name comes back.
class CStoredIdentities {
public:
    explicit CStoredIdentities(SmartPtr<qe::IServiceProvider> provider) : m_provider(std::move(provider)) {}

    void Store(std::wstring const& name, qe::AuthIdentity const& identity)
    {
        SmartPtr<IStorageEncryptedDataService> const storage(
            CActivityHelper::GetService(m_provider, typeid(IStorageEncryptedDataService)));
        std::optional<std::vector<unsigned char>> before;
        try {
            before = storage->Load(name);
        } catch (EGeneric const&) {
            // Nothing was kept under the name.
        }
        m_stored.emplace_back(name, std::move(before));
        CActivityHelper::StoreAuthIdentity(m_provider, name, identity);
    }

    // Called while a failure is on its way: a failure here is traced only.
    // Each name is undone on its own, so that one the store refuses (the
    // very one whose storing failed) leaves the others still undone.
    void Undo() noexcept
    {
        SmartPtr<IStorageEncryptedDataService> storage;
        try {
            storage = SmartPtr<IStorageEncryptedDataService>(
                CActivityHelper::GetService(m_provider, typeid(IStorageEncryptedDataService)));
        } catch (std::exception const& e) {
            CActivityHelper::WriteTraceEx(m_provider, kExecutePrefix, e);
            return;
        } VELIX_CATCH_EVERYTHING {
            // The failure that brought us here is the one to report.
            return;
        }
        for (auto it = m_stored.rbegin(); it != m_stored.rend(); ++it) {
            try {
                if (it->second)
                    storage->Store(it->first, *it->second);
                else
                    storage->Remove(it->first);
            } catch (std::exception const& e) {
                CActivityHelper::WriteTraceEx(m_provider, kExecutePrefix, e);
            } VELIX_CATCH_EVERYTHING {
                // As above.
            }
        }
    }

private:
    SmartPtr<qe::IServiceProvider> m_provider;
    std::list<std::pair<std::wstring, std::optional<std::vector<unsigned char>>>> m_stored;
};

// One task's entry in a step. The step's failure marks it failed unless
// reading the task already did: an entry carries one error text.
class CTaskEntry : public IWriteHelperNode {
public:
    explicit CTaskEntry(SmartPtr<CSessionActionWriter> writer) : m_writer(std::move(writer)) {}

    void AddParameter(_time_t const& time) override { m_writer->AddParameter(time); }
    void AddParameter(std::wstring text) override { m_writer->AddParameter(std::move(text)); }
    void AddDefaultParameter() override { m_writer->AddDefaultParameter(); }
    void SetError(EGeneric const& exception) override
    {
        if (value_cast<SmartPtr<ITrackingService::CSessionActionInfo>>(m_writer->GetValue())->result == 0)
            m_writer->SetError(exception);
    }
    _value_t GetValue() override { return m_writer->GetValue(); }
    SmartPtr<IWriteHelperComposite> GetComposite() override { return {}; }

private:
    SmartPtr<CSessionActionWriter> m_writer;
};

SmartPtr<IWriteHelperNode> Entry(SmartPtr<CSessionActionWriter> writer)
{
    return SmartPtr<IWriteHelperNode>(new CTaskEntry(std::move(writer)));
}

} // namespace

wchar_t const* const CApplyZemTasksActivity::m_name = L"ApplyZemTaskActivity";

SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksActivity::m_dpSessionId = RegisterApplyTasksProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksActivity::m_dpInMessage = RegisterApplyTasksProperty(L"InMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksActivity::m_dpOutMessage = RegisterApplyTasksProperty(L"OutMessage");
SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksActivity::m_dpSessionActionInfo =
    RegisterApplyTasksProperty(L"SessionActionInfo");
SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksActivity::m_dpException = RegisterApplyTasksProperty(L"Exception");

CApplyZemTasksActivity::CApplyZemTasksActivity()
    : Velix::CActivity(1), m_actions(new CSessionActionHolder), m_step(new CSessionActionHolder)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpInMessage);
    RegisterProperty(m_dpOutMessage);
    RegisterProperty(m_dpSessionActionInfo);
    RegisterProperty(m_dpException);
}

void CApplyZemTasksActivity::NextStep() { m_step = SmartPtr<CSessionActionHolder>(new CSessionActionHolder); }

Velix::CActivity::EStatus CApplyZemTasksActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    m_tasks = SmartPtr<TaskManager>(CActivityHelper::GetService(provider, typeid(TaskManager)));
    ko::CoInitializeEx const com;
    auto const fail = [&](EGeneric const& e) {
        SetValue(m_dpException, _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(e))));
        m_step->SetError(e);
        m_actions->Add(SmartPtr<IWriteHelperNode>(m_step));
    };
    try {
        // Who acts is the session's user, never what the document says.
        SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
        std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
        SmartPtr<CSession> const session(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
        std::wstring const userName = session->GetUserName();
        std::wstring const userSid = session->GetUserSid();

        auto const message = value_cast<SmartPtr<velix::messaging::IMessage>>(GetValue(m_dpInMessage));
        std::wstring const path = CActivityHelper::GetAttachmentFileName(message, L"/ApplyZemTasks/Reference");
        xml::pdocument document;
        if (!document.load_xml(as_string(path)) || !document.get_root().valid())
            qe::Guard::ThrowInvalidOperationException(as_wstring(kExecute),
                                                      LoadResourceString(msg::TaskAttachmentNotValid),
                                                      QE_THROW_PLACE(kExecute));

        SmartPtr<Halcyra::IServerInfoService> const server(
            CActivityHelper::GetService(provider, typeid(Halcyra::IServerInfoService)));
        if (server->GetSystemSetting().IsHidingConfigurationNames())
            CActivityHelper::WriteTrace(provider, L"CApplyZemTasksActivity: %s", L"*****");
        else
            CActivityHelper::WriteTrace(provider, L"CApplyZemTasksActivity: %s", TracedDocument(document).c_str());

        AddTasks(provider, document >> xml::nodelist(L"//Tasks/Task[@action=\"add\"]"), userSid, userName);
        NextStep();
        RemoveTasks(provider, document >> xml::nodelist(L"//Tasks/Task[@action=\"remove\"]"), userSid, userName);
        NextStep();
        CancelTasks(provider, document >> xml::nodelist(L"//Tasks/Task[@action=\"cancel\"]"), userSid, userName);
        NextStep();
        CancelTaskItems(provider,
                        document >> xml::nodelist(L"//Tasks/Task[@action=\"info\"]/TaskItems/TaskItem[@action=\"cancel\"]"),
                        userSid, userName);

        SetValue(m_dpOutMessage, _value_t(CActivityHelper::CreateMessage(provider, L"ApplyZemTasks.Response")));
    } catch (EGeneric const& e) {
        CActivityHelper::WriteTraceEx(provider, kExecutePrefix, e);
        fail(e);
    } catch (std::exception const& e) {
        CActivityHelper::WriteTraceEx(provider, kExecutePrefix, e);
        fail(AsFrameworkError(e));
    }
    SetValue(m_dpSessionActionInfo, m_actions->GetValue());
    return Closed;
}

void CApplyZemTasksActivity::AddTasks(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist list,
                                      std::wstring const& userSid, std::wstring const& userName)
{
    SmartPtr<TaskManager> const tasks(CActivityHelper::GetService(provider, typeid(TaskManager)));
    std::vector<xml::pnode> const nodes = Nodes(std::move(list));
    if (nodes.empty())
        return;
    CStoredIdentities stored(provider);
    if (nodes.size() == 1) {
        TaskManager::CTaskInfo const task = ReadTaskInfo(nodes.front());
        stored.Store(task.id, ReadExecutionContext(provider, nodes.front()));
        m_step->Add(Entry(CreateSessionActionInfo(task, userName, userSid, L"add")));
        try {
            tasks->AddTask(userSid, task);
        } catch (...) {
            stored.Undo();
            throw;
        }
    } else {
        std::list<TaskManager::CTaskInfo> records;
        for (xml::pnode const& node : nodes)
            records.push_back(ReadTaskInfo(node));
        try {
            for (xml::pnode const& node : nodes)
                stored.Store(AttributeText(node, L"id"), ReadExecutionContext(provider, node));
            for (TaskManager::CTaskInfo const& task : records)
                m_step->Add(Entry(CreateSessionActionInfo(task, userName, userSid, L"add")));
            tasks->AddTasks(userSid, records);
        } catch (...) {
            // A refused list adds nothing: its accounts go too.
            stored.Undo();
            throw;
        }
    }
    m_actions->Add(SmartPtr<IWriteHelperNode>(m_step));
}

void CApplyZemTasksActivity::RemoveTasks(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist list,
                                         std::wstring const& userSid, std::wstring const& userName)
{
    SmartPtr<TaskManager> const tasks(CActivityHelper::GetService(provider, typeid(TaskManager)));
    std::vector<xml::pnode> const nodes = Nodes(std::move(list));
    if (nodes.empty())
        return;
    if (nodes.size() == 1) {
        std::wstring const id = AttributeText(nodes.front(), L"id");
        m_step->Add(Entry(CreateSessionActionInfo(id, userName, userSid, L"remove", -1)));
        tasks->RemoveTask(std::wstring(), id);
    } else {
        TaskManager::TaskIdList ids;
        for (xml::pnode const& node : nodes) {
            ids.push_back(AttributeText(node, L"id"));
            m_step->Add(Entry(CreateSessionActionInfo(ids.back(), userName, userSid, L"remove", -1)));
        }
        tasks->RemoveTasks(std::wstring(), ids);
    }
    m_actions->Add(SmartPtr<IWriteHelperNode>(m_step));
}

void CApplyZemTasksActivity::CancelTasks(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist list,
                                         std::wstring const& userSid, std::wstring const& userName)
{
    SmartPtr<TaskManager> const tasks(CActivityHelper::GetService(provider, typeid(TaskManager)));
    std::vector<xml::pnode> const nodes = Nodes(std::move(list));
    if (nodes.empty())
        return;
    std::wstring const reason = CancelReason(userName);
    if (nodes.size() == 1) {
        std::wstring const id = AttributeText(nodes.front(), L"id");
        m_step->Add(Entry(CreateSessionActionInfo(id, userName, userSid, L"cancel", -1)));
        tasks->CancelTask(userSid, id, reason);
    } else {
        TaskManager::TaskIdList ids;
        for (xml::pnode const& node : nodes) {
            ids.push_back(AttributeText(node, L"id"));
            m_step->Add(Entry(CreateSessionActionInfo(ids.back(), userName, userSid, L"cancel", -1)));
        }
        tasks->CancelTasks(userSid, ids, reason);
    }
    m_actions->Add(SmartPtr<IWriteHelperNode>(m_step));
}

void CApplyZemTasksActivity::CancelTaskItems(SmartPtr<qe::IServiceProvider> const& provider, xml::pnodelist list,
                                             std::wstring const& userSid, std::wstring const& userName)
{
    SmartPtr<TaskManager> const tasks(CActivityHelper::GetService(provider, typeid(TaskManager)));
    std::vector<xml::pnode> const nodes = Nodes(std::move(list));
    if (nodes.empty())
        return;
    std::wstring const reason = CancelReason(userName);
    auto const taskIdOf = [](xml::pnode const& item) {
        xml::pnode const task = item.get_parent().valid() ? item.get_parent().get_parent() : xml::pnode();
        if (!task.valid())
            qe::Guard::ThrowNullArgumentException(L"Task", QE_THROW_PLACE("VelixServer::CApplyZemTasksActivity::CancelTaskItems"));
        return AttributeText(task, L"id");
    };
    // The entries show how many of the task's items this request cancels.
    if (nodes.size() == 1) {
        std::wstring const taskId = taskIdOf(nodes.front());
        std::wstring const objectId = AttributeText(nodes.front(), L"objectId");
        m_step->Add(Entry(CreateSessionActionInfo(taskId, userName, userSid, L"cancelTaskItems", 1)));
        tasks->CancelTaskItem(userSid, taskId, objectId, reason);
    } else {
        TaskManager::ItemIdList items;
        // Ordinal order of the ids: std::wstring's own.
        std::map<std::wstring, std::int32_t> counts;
        for (xml::pnode const& node : nodes) {
            std::wstring const taskId = taskIdOf(node);
            items.emplace_back(taskId, AttributeText(node, L"objectId"));
            ++counts[taskId];
        }
        for (auto const& [taskId, count] : counts)
            m_step->Add(Entry(CreateSessionActionInfo(taskId, userName, userSid, L"cancelTaskItems", count)));
        tasks->CancelTaskItems(userSid, items, reason);
    }
    m_actions->Add(SmartPtr<IWriteHelperNode>(m_step));
}

TaskManager::CTaskInfo CApplyZemTasksActivity::ReadTaskInfo(xml::pnode const& node)
{
    TaskManager::CTaskInfo task;
    task.id = AttributeText(node, L"id");
    task.name = AttributeText(node, L"name");
    task.category = AttributeText(node, L"category");
    task.description = AttributeText(node, L"description");
    task.command = node.get_checked_node(L"Invoke").get_xml_text();
    for (xml::pnode const& element : Nodes(node >> xml::nodelist(L"TaskItems/TaskItem"))) {
        TaskManager::CItemInfo item;
        item.objectId = AttributeText(element, L"objectId");
        item.name = AttributeText(element, L"name");
        task.items.push_back(std::move(item));
    }
    if (task.items.empty())
        qe::Guard::ThrowArgumentException(task.name, LoadResourceString(msg::TaskWithoutItems),
                                          QE_THROW_PLACE("VelixServer::CApplyZemTasksActivity::ReadTaskInfo"));
    return task;
}

qe::AuthIdentity CApplyZemTasksActivity::ReadExecutionContext(SmartPtr<qe::IServiceProvider> const& provider,
                                                              xml::pnode const& node)
{
    std::wstring user;
    std::wstring domain;
    qe::SecureBuf<wchar_t> password;
    xml::pnode const context = node.get_node(L"ExecutionContext");
    if (!context.valid())
        return qe::AuthIdentity(user, domain, password);

    xml::pnode const account = context.get_checked_node(L"Account");
    std::wstring const userText = AttributeText(account, L"user");
    std::wstring const passwordText = AttributeText(account, L"password");
    SmartPtr<Tiberan::ICertificateService> const certificates(
        CActivityHelper::GetService(provider, typeid(Tiberan::ICertificateService)));
    if (!userText.empty()) {
        std::vector<unsigned char> const plain = certificates->Decrypt(qe::base64::Decode(as_string(userText)));
        ParseUserName(as_wstring(plain), user, domain);
    }
    if (!passwordText.empty()) {
        Tiberan::CSecretBuffer secret;
        certificates->DecryptSecret(qe::base64::Decode(as_string(passwordText)), secret);
        // UTF-16 text: an odd count would lose its last byte without a word.
        if (secret.m_used % 2 != 0 || secret.m_used > Tiberan::CSecretBuffer::kSize)
            qe::Guard::ThrowArgumentException(L"password", L"The decrypted password is not UTF-16 text.",
                                              QE_THROW_PLACE(kReadExecutionContext));
        using Unit = qe::SecureBuf<wchar_t>::unit_type;
        Unit units[Tiberan::CSecretBuffer::kSize / sizeof(Unit)];
        std::size_t const count = secret.m_used / sizeof(Unit);
        std::memcpy(units, secret.m_data, secret.m_used);
        // Takes the units and wipes them.
        password = qe::SecureBuf<wchar_t>(units, count);
    }
    return qe::AuthIdentity(user, domain, password);
}

void CApplyZemTasksActivity::ParseUserName(std::wstring const& full, std::wstring& user, std::wstring& domain)
{
    std::size_t const at = full.rfind(L'@');
    if (at != std::wstring::npos) {
        std::size_t const dot = full.find(L'.', at);
        if (dot == std::wstring::npos)
            qe::Guard::ThrowArgumentException(full, LoadResourceString(msg::TaskAccountDomainMissing),
                                              QE_THROW_PLACE("VelixServer::CApplyZemTasksActivity::ParseUserName"));
        user = full.substr(0, at);
        domain = full.substr(at + 1, dot - at - 1);
        return;
    }
    std::size_t const slash = full.find(L'\\');
    if (slash != std::wstring::npos) {
        domain = full.substr(0, slash);
        user = full.substr(slash + 1);
        return;
    }
    user = full;
    domain.clear();
}

std::wstring CApplyZemTasksActivity::GetCategoryDisplay(std::wstring const& category)
{
    return category == L"install" ? LoadResourceString(msg::TaskCategoryInstall) : category;
}

std::wstring CApplyZemTasksActivity::GetActionCommandDisplay(std::wstring const& action)
{
    if (action == L"add")
        return LoadResourceString(msg::TaskActionAdd);
    if (action == L"remove")
        return LoadResourceString(msg::TaskActionRemove);
    if (action == L"cancel")
        return LoadResourceString(msg::TaskActionCancel);
    if (action == L"cancelTaskItems")
        return LoadResourceString(msg::TaskActionCancelItems);
    return action;
}

namespace {

// Category, name, the command's display name and version, and the count;
// the first failure marks the entry failed with what was added so far.
void AddTaskParameters(CSessionActionWriter& writer, TaskManager::CTaskInfo const& task, std::int32_t count)
{
    writer.AddParameter(CApplyZemTasksActivity::GetCategoryDisplay(task.category));
    writer.AddParameter(task.name);
    CCommandInfo const command(task.command);
    writer.AddParameter(GetCommandDisplayName(command));
    writer.AddParameter(GetCommandVersionText(command));
    writer.AddParameter(std::to_wstring(count < 0 ? static_cast<std::int64_t>(task.items.size()) : count));
}

template <class F>
void Journaled(CSessionActionWriter& writer, F const& fill)
{
    try {
        fill();
    } catch (EGeneric const& e) {
        writer.SetError(e);
    } catch (std::exception const& e) {
        writer.SetError(AsFrameworkError(e));
    }
}

} // namespace

SmartPtr<CSessionActionWriter> CApplyZemTasksActivity::CreateSessionActionInfo(std::wstring const& taskId,
                                                                               std::wstring const& userName,
                                                                               std::wstring const& userSid,
                                                                               std::wstring const& action,
                                                                               std::int32_t count) const
{
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(512, 513, 512, 513));
    Journaled(*writer, [&] {
        writer->AddParameter(userName);
        writer->AddParameter(userSid);
        writer->AddParameter(GetActionCommandDisplay(action));
        writer->AddParameter(taskId);
        // The task as it is before the change.
        AddTaskParameters(*writer, m_tasks->GetTask(taskId), count);
    });
    return writer;
}

SmartPtr<CSessionActionWriter> CApplyZemTasksActivity::CreateSessionActionInfo(TaskManager::CTaskInfo const& task,
                                                                               std::wstring const& userName,
                                                                               std::wstring const& userSid,
                                                                               std::wstring const& action) const
{
    SmartPtr<CSessionActionWriter> const writer(new CSessionActionWriter(512, 513, 512, 513));
    Journaled(*writer, [&] {
        writer->AddParameter(userName);
        writer->AddParameter(userSid);
        writer->AddParameter(GetActionCommandDisplay(action));
        writer->AddParameter(task.id);
        AddTaskParameters(*writer, task, -1);
    });
    return writer;
}

// ---- a refused change

wchar_t const* const CApplyZemTasksErrorActivity::m_name = L"ApplyZemTaskErrorActivity";

SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksErrorActivity::m_dpSessionId =
    RegisterApplyTasksProperty(L"SessionId");
SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksErrorActivity::m_dpException =
    RegisterApplyTasksProperty(L"Exception");
SmartPtr<Velix::CDependencyProperty> const CApplyZemTasksErrorActivity::m_dpSessionActionInfo =
    RegisterApplyTasksProperty(L"SessionActionInfo");

CApplyZemTasksErrorActivity::CApplyZemTasksErrorActivity() : Velix::CActivity(1)
{
    RegisterProperty(m_dpSessionId);
    RegisterProperty(m_dpException);
    RegisterProperty(m_dpSessionActionInfo);
}

Velix::CActivity::EStatus CApplyZemTasksErrorActivity::Execute(SmartPtr<Velix::CActivityExecutionContext> context)
{
    SmartPtr<qe::IServiceProvider> const provider(context);
    _value_t const pending = GetValue(m_dpException);
    auto const held =
        pending.has_value() ? value_cast<SmartPtr<qe::CExceptionHolder>>(pending) : SmartPtr<qe::CExceptionHolder>();
    if (!held)
        qe::Guard::ThrowNullArgumentException(L"Exception",
                                              QE_THROW_PLACE("VelixServer::CApplyZemTasksErrorActivity::Execute"));
    SmartPtr<ITrackingService::CSessionActionInfo> const record(new ITrackingService::CSessionActionInfo);
    SmartPtr<IRixService> const model(CActivityHelper::GetService(provider, typeid(IRixService)));
    std::wstring const sessionId = static_cast<std::wstring>(GetValue(m_dpSessionId));
    SmartPtr<CSession> const session(model->GetRix()->Select(Rix::MakeObjectKey(L"Session", L"Logic", sessionId)));
    record->time = _time_t::time();
    record->eventCode = 513;
    record->messageTemplate = 513;
    record->result = 1;
    record->parameters.push_back(session->GetUserName());
    record->parameters.push_back(velix::messaging::GetMessageExceptionDescription(held->GetException()));
    SetValue(m_dpSessionActionInfo, _value_t(record));
    return Closed;
}

} // namespace VelixServer
