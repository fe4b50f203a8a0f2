// The server object's handlers of the runtime's instance events and of the
// repository and task-manager events, and two start-up steps: the load of the
// object model from storage and the server's language in its directory record.
//
// The handlers read the runtime, the main locator and the task manager
// without the server lock: Start sets them before any handler is hooked and
// nothing changes them afterwards, and a handler must not wait behind a
// start-up that holds the lock through its retries.

#include "platform/scoped_identity.h"
#include "server_events.h"

#include <string>
#include <utility>
#include <vector>

#include "halcyra.h"
#include "ko/strings.h"
#include "meridot/activity_helper.h"
#include "meridot/task_activities.h"
#include "platform/catch_all.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/iso8601_time.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rixserver/task_context.h"
#include "saffen/yarrick_service.h"
#include "yarrick/yarrick.h"

namespace Halcyra {

namespace {

using TaskManager = VelixServer::ITaskManagerService;

// The words of the task event; the numbers are the task manager's.
class CTaskHelper {
public:
    // The consoles' task list and this notice name statuses alike.
    static void AddStatus(xml::pnode node, std::uint32_t status)
    {
        node << xml::attribute(L"status") << VelixServer::GetStatusName(status);
    }

    static std::wstring FormatLevel(std::uint32_t level)
    {
        static wchar_t const* const words[] = {L"info", L"warning", L"error", L"critical"};
        if (level >= sizeof words / sizeof words[0]) {
            qe::Guard::ThrowArgumentException(
                L"Message Level", L"Unknows message level",
                QE_THROW_PLACE("Halcyra::CHalcyra::OnUpdateTasks::CTaskHelper::FormatLevel"));
        }
        return words[level];
    }

    // The zero time is "not yet": an empty text.
    static std::wstring FormatTime(_time_t const& time)
    {
        if (static_cast<long long>(time) == 0) {
            return std::wstring();
        }
        return qe::SystemTime2Iso8601Time(time.systemtime());
    }

    static void AddTimes(xml::pnode node, _time_t const& running, _time_t const& ending)
    {
        node << xml::attribute(L"dateRunning") << FormatTime(running);
        node << xml::attribute(L"dateEnding") << FormatTime(ending);
    }

    // "Canceled" with its canceller, or "Failed" with the failure's element
    // when the text is a document; other statuses add nothing here.
    static void AddOutcome(xml::pnode node, std::uint32_t status, std::wstring const& canceledBy,
                           std::wstring const& failure)
    {
        if (status == TaskManager::Canceled) {
            node << xml::element(L"Canceled") << xml::attribute(L"owner") << canceledBy;
        } else if (status == TaskManager::Failed) {
            xml::pnode failed = node << xml::element(L"Failed");
            if (!failure.empty()) {
                // An agent's text that is not a document leaves "Failed" empty.
                xml::pdocument error;
                if (error.put_xml_text(failure)) {
                    xml::pnode const root = error.get_root();
                    if (root.valid()) {
                        failed.append(root);
                    }
                }
            }
        }
    }

    static void AddItem(xml::pnode items, TaskManager::CItemInfo const& item, std::uint32_t repeatSeconds)
    {
        xml::pnode node = items << xml::element(L"TaskItem");
        node << xml::attribute(L"objectId") << item.objectId;
        AddStatus(node, item.status);
        AddTimes(node, item.dateRunning, item.dateEnding);
        node << xml::attribute(L"timeMarker") << std::to_wstring(item.timeMarker);
        AddOutcome(node, item.status, item.canceledBy, item.failure);
        if (item.status == TaskManager::Idle) {
            xml::pnode idle = node << xml::element(L"Info") << xml::element(L"Idle");
            idle << xml::attribute(L"subStatus") << L"notReady";
            idle << xml::attribute(L"lastActivity") << FormatTime(item.lastActivity);
            idle << xml::attribute(L"repeatPeriod") << std::to_wstring(repeatSeconds);
        }
        xml::pnode history = node << xml::element(L"History");
        for (TaskManager::CItemHistory const& entry : item.history) {
            xml::pnode record = history << xml::element(L"Record");
            record << xml::element(L"Date") << entry.dateText;
            record << xml::element(L"Level") << FormatLevel(entry.level);
            record << xml::element(L"Message") << entry.description;
        }
    }

    static void AddTask(xml::pnode tasks, TaskManager::CTaskInfo const& task, std::uint32_t repeatSeconds)
    {
        xml::pnode node = tasks << xml::element(L"Task");
        node << xml::attribute(L"id") << task.id;
        AddStatus(node, task.status);
        AddTimes(node, task.dateRunning, task.dateEnding);
        node << xml::attribute(L"owner") << task.owner;
        node << xml::attribute(L"timeMarker") << std::to_wstring(task.timeMarker);
        AddOutcome(node, task.status, task.canceledBy, task.failure);
        if (!task.items.empty()) {
            xml::pnode items = node << xml::element(L"TaskItems");
            for (TaskManager::CItemInfo const& item : task.items) {
                AddItem(items, item, repeatSeconds);
            }
        }
    }
};

SmartPtr<velix::messaging::IMessagingFactories> MessagingFactories(SmartPtr<qe::IServiceLocator> const& locator)
{
    SmartPtr<velix::network::ICommunicationManagerService> const service(
        locator->Get(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService))));
    return service->GetCommunicationManager()->GetEnvironment()->GetMessagingFactories();
}

// The notice workflow for the monitoring consoles, under a context of its own.
Velix::TPropertyMap ConsoleNotice(SmartPtr<velix::messaging::IMessage> const& message)
{
    Velix::TPropertyMap properties;
    properties[L"ObjectClass"] = _value_t(std::wstring(L"Console"));
    properties[L"ObjectType"] = _value_t(std::wstring(L"TamselMonitoring"));
    properties[L"Message"] = _value_t(message);
    return properties;
}

void StartNotice(SmartPtr<Velix::CVelixRuntime> const& runtime, SmartPtr<qe::IServiceLocator> const& locator,
                 std::wstring const& command, Velix::TPropertyMap const& properties)
{
    SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CTaskContext(
        Rix::g_NullKey, VelixServer::CTaskContext::MakeInternalCommandKey(), command, locator));
    VelixServer::StartInternalCommand(runtime, context, L"ZemRepositoryChanged", properties);
}

} // namespace

xml::pdocument BuildRepositoryChangedDocument()
{
    xml::pdocument document;
    document << xml::element(L"ZemRepositoryChanged");
    return document;
}

xml::pdocument BuildTaskEventDocument(std::list<TaskManager::CTaskInfo> const& tasks, std::uint32_t repeatPeriod)
{
    xml::pdocument document;
    xml::pnode list = document << xml::element(L"ZemTaskEvent") << xml::element(L"Tasks");
    for (TaskManager::CTaskInfo const& task : tasks) {
        CTaskHelper::AddTask(list, task, repeatPeriod / 1000u);
    }
    return document;
}

// ---- the runtime's instance events --------------------------------------------

void CHalcyra::OnInstanceCompleted(SmartPtr<Velix::CVelixRuntime> /*runtime*/,
                                   Velix::CInstanceCompletedEventArgs& args)
{
    Velix::TPropertyMap const& outputs = args.GetOutputProperties();
    auto const exception = outputs.find(L"Exception");
    if (exception == outputs.end() || !exception->second.has_value() || !exception->second.is_object()) {
        return;
    }
    SmartPtr<qe::CExceptionHolder> const holder = value_cast<SmartPtr<qe::CExceptionHolder>>(exception->second);
    if (holder && holder->IsDBConnectionLostException()) {
        HandleDbError();
    }
}

void CHalcyra::OnInstanceTerminated(SmartPtr<Velix::CVelixRuntime> /*runtime*/,
                                    Velix::CInstanceTerminatedEventArgs& /*args*/)
{
}

// ---- notices to the monitoring consoles ------------------------------------------

void CHalcyra::OnUpdateRepository()
{
    WriteTrace(qe::ITraceService::Information, "Halcyra::CHalcyra::OnUpdateRepository");
    try {
        SmartPtr<qe::IServiceLocator> const locator(m_mainLocator);
        SmartPtr<velix::messaging::IMessagingFactories> const factories = MessagingFactories(locator);
        ko::CoInitializeEx com;
        SmartPtr<velix::messaging::IMessage> const message = factories->CreateMessage(
            factories->GetMessageDefaultVersion(), L"ZemRepositoryChanged", BuildRepositoryChangedDocument());
        Velix::TPropertyMap properties = ConsoleNotice(message);
        properties[L"BlackListSessions"] = _value_t(std::list<std::wstring>());
        StartNotice(m_runtime, locator, L"ZemRepositoryChanged", properties);
    } catch (EGeneric const& e) {
        WriteTrace(qe::ITraceService::Exception, "Halcyra::CHalcyra::OnUpdateRepository exception: %s\n", e.what());
    }
}

void CHalcyra::OnUpdateTasks(std::list<TaskManager::CTaskInfo> const& tasks)
{
    WriteTrace(qe::ITraceService::Information, "Halcyra::CHalcyra::OnUpdateTasks");
    try {
        SmartPtr<qe::IServiceLocator> const locator(m_mainLocator);
        SmartPtr<velix::messaging::IMessagingFactories> const factories = MessagingFactories(locator);
        ko::CoInitializeEx com;
        std::uint32_t const period = m_taskManager->GetRepeatPeriod();
        xml::pdocument const body = BuildTaskEventDocument(tasks, period);
        SmartPtr<velix::messaging::IMessage> const message =
            factories->CreateMessage(factories->GetMessageDefaultVersion(), L"ZemTaskEvent", body);
        StartNotice(m_runtime, locator, L"ZemTaskEvent", ConsoleNotice(message));
    } catch (EGeneric const& e) {
        WriteTrace(qe::ITraceService::Exception, "Halcyra::CHalcyra::OnUpdateTasks exception: %s\n", e.what());
    }
}

// ---- start-up steps ----------------------------------------------------------------

void CHalcyra::LoadRixFromStorage()
{
    WriteTrace(qe::ITraceService::Information,
               "[Halcyra::CHalcyra::LoadRixFromStorage] Starts to download the configuration");
    try {
        SmartPtr<qe::IServiceLocator> const locator(m_mainLocator);
        SmartPtr<VelixServer::CTaskContext> const context(new VelixServer::CLoadZemConfigurationContext(
            Rix::g_NullKey, VelixServer::CTaskContext::MakeInternalCommandKey(),
            L"ZEM\\InternalCommand\\LoadConfiguration", locator));
        VelixServer::StartInternalCommand(m_runtime, context, L"LoadConfiguration", Velix::TPropertyMap());
    } catch (EGeneric const& e) {
        WriteTrace(qe::ITraceService::Exception, "LoadRixFromStorage exception: %s\n", e.what());
    }
}

void CHalcyra::SaveLocale2Lds()
{
    qe::CTraceScope const scope(GetTraceService(), L"[Halcyra::CHalcyra::SaveLocale2Lds] ");
    try {
        std::lock_guard<std::mutex> const lock(m_localeLock);
        if (!m_localeSaved) {
            SaveLocaleImpl();
            m_localeSaved = true;
        }
    } catch (std::exception const& e) {
        WriteTraceEx("[Halcyra::CHalcyra::SaveLocale2Lds] Error: ", e);
    } VELIX_CATCH_ALL {
        WriteTrace(qe::ITraceService::Information, "[Halcyra::CHalcyra::SaveLocale2Lds] Unknown error");
    }
}

void CHalcyra::SaveLocaleImpl()
{
    qe::CTraceScope const scope(GetTraceService(), L"[Halcyra::CHalcyra::SaveLocaleImpl] ");
    SmartPtr<qe::IServiceProvider> const provider(m_runtime);
    Rix::CObjectKey const self = VelixServer::CActivityHelper::GetSelfServerKey(provider);
    Yarrick2::CServerId const id(self.GetInstanceID());

    // The list the server object sets for its thread; English when it
    // cannot be built.
    DWORD length = 0;
    GetPreferredUILanguages(nullptr, &length);
    std::vector<wchar_t> languages(length);
    if (length == 0 || GetPreferredUILanguages(languages.data(), &length) != ERROR_SUCCESS) {
        languages.assign({L'e', L'n', L'-', L'u', L's', L'\0', L'\0'});
    }
    std::wstring const first(languages.data());

    SmartPtr<VelixServer::IYarrickService> const service(
        VelixServer::CActivityHelper::GetService(provider, qe::TypeInfo(typeid(VelixServer::IYarrickService))));
    platform::ScopedServiceIdentity const identity;
    service->GetStore()->SetServerProperty(id, {{L"ZemLocale", _value_t(first)}});
}

} // namespace Halcyra
