// Agents' bodies about an install command through the two readers that end
// its item: the request "InstallCommandResult" (its task, its result and the
// agent's exception) and the direct answer "InstallCommand.Response" (or an
// exception message in its place). The task service holds task "{T1}" with
// the sending agent's item (its SID in lower case) and task "{T2}" without
// it; any other id is unknown.
//
// A result ends the agent's own item once at most, and only when the body
// names "{T1}" (as the same XML reader reads it): it succeeds exactly when
// "result" is "true", with the end's journal record (519, 526 for an
// uninstall); a failure either carries the agent's exception with record
// 520, or ends the item with the reader's own error and leaves no record.
// A result that ends no item is refused with an exception. An answer ends
// in exactly one call on the item: finished for "completed" (an uninstall
// waits for the agent's session, which is not open here: an error),
// reopened with context "1" for "postponed", an error otherwise.
//
// Input: the first byte's bit 0 picks the answer over the result, bits 1-2
// the task's command (install, update, uninstall, uninstallAllPatches), bit
// 3 makes the answer an exception message; the rest is the body, a byte a
// character.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../tests/support/server_info_fake.h"
#include "../tests/support/task_recorder.h"
#include "../tests/support/tracking_recorder.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/install_complete_activity.h"
#include "meridot/install_result_activity.h"
#include "meridot/operation_context.h"
#include "qe/exception_holder.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/tracking_service.h"
#include "saffen/zem_task.h"

#include "fuzz_runtime.h"

namespace install_results_fuzz {

using VelixServer::CInstallCommandCompleteActivity;
using VelixServer::CInstallCommandResultActivity;
using VelixServer::ITaskManagerService;
using Record = VelixServer::ITrackingService::CSessionActionInfo;

std::wstring const kAgent = L"S-1-5-21-70-71-72-1101";
std::wstring const kOwnTask = L"{T1}";
wchar_t const* const kCommands[] = {L"install", L"update", L"uninstall", L"uninstallAllPatches"};

[[noreturn]] void Finding(char const* what)
{
    std::fprintf(stderr, "install_results: %s\n", what);
    std::abort();
}

// The two tasks, and every end of an item the activities report.
class CTasks : public meridot_test::CTaskRecorder, public VelixServer::ITaskNotifyService {
public:
    std::wstring command;
    std::vector<std::wstring> ends;

    CTaskInfo GetTask(std::wstring const& taskId) override
    {
        if (taskId != kOwnTask && taskId != L"{T2}")
            throw EGeneric(named_value("Text", std::string("no such task")));
        CTaskInfo task;
        task.id = taskId;
        task.command = L"<Invoke command=\"" + command + L"\"/>";
        CItemInfo other;
        other.objectId = L"S-1-5-21-70-71-72-1102";
        task.items.push_back(other);
        if (taskId == kOwnTask) {
            CItemInfo own;
            own.objectId = L"s-1-5-21-70-71-72-1101";
            task.items.push_back(own);
        }
        return task;
    }

    void AddItemHistory(std::wstring const&, std::wstring const&,
                        std::deque<ITaskManagerService::CItemHistory> const&) override
    {
        Finding("history added");
    }
    void ItemSucceeded(std::wstring const& taskId, std::wstring const& objectId) override
    {
        ends.push_back(L"succeeded " + taskId + L" " + objectId);
    }
    void ItemFailed(std::wstring const& taskId, std::wstring const& objectId, EGeneric const&) override
    {
        ends.push_back(L"failed " + taskId + L" " + objectId);
    }
};

// The item an answer is for: the calls it gets, in order.
class CItem : public Halcyra::IZemTaskContext {
public:
    explicit CItem(std::wstring command) : m_command(std::move(command)) {}
    std::vector<std::wstring> calls;

    std::wstring GetTaskId() override { return kOwnTask; }
    std::wstring GetObjectId() override { return kAgent; }
    std::wstring GetCommand() override { return L"<Invoke command=\"" + m_command + L"\"/>"; }
    std::wstring GetContext() override { return {}; }
    void Finish() override { calls.push_back(L"finish"); }
    void SetNotReady() override { calls.push_back(L"not ready"); }
    void SetContext(std::wstring const& context) override { calls.push_back(L"context " + context); }
    void SetError(EGeneric&) override { calls.push_back(L"error"); }
    void AddHistory(std::deque<ITaskManagerService::CItemHistory> const&) override { Finding("history added"); }

private:
    std::wstring const m_command;
};

struct World {
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    meridot_fuzz::CActivityRuntime runtime{rix};
    SmartPtr<CTasks> tasks{new CTasks};
    SmartPtr<Velix::CActivityExecutionContext> context;

    World()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        SmartPtr<meridot_test::CServerInfoFake> const server(new meridot_test::CServerInfoFake);
        server->SetSelfSessionId(meridot_test::kOwnSession);
        runtime.Add(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(server));
        runtime.Add(typeid(ITaskManagerService), SmartPtr<qe::IService>(tasks));
        runtime.Add(typeid(VelixServer::ITaskNotifyService), SmartPtr<qe::IService>(tasks));
        runtime.Add(typeid(VelixServer::ITrackingService), SmartPtr<qe::IService>(new meridot_test::CTrackingRecorder));
        runtime.AddCommunicationManager();
        context = runtime.Start<CInstallCommandResultActivity>();

        Rix::CObjectKey const parent = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-70-71-72-1000");
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, parent));
        Insert(new VelixServer::CZemService(parent, Rix::MakeObjectKey(L"Service", L"Vantorel", kAgent), false))
            ->SetHostName(L"pc1.alpha.test");
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }
};

// What the same XML reader finds in the body: the root's attribute, when the
// body parses and has that root.
std::optional<std::wstring> RootAttribute(std::wstring const& body, wchar_t const* root, wchar_t const* name)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(body))
        return std::nullopt;
    xml::pnode const node = document >> xml::node((std::wstring(L"/") + root).c_str());
    if (!node.valid())
        return std::nullopt;
    xml::pnode const attribute = node.get_attribute(name);
    if (!attribute.valid())
        return std::nullopt;
    return attribute.get_text().wstr();
}

bool Holds(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property)
{
    _value_t const value = activity.GetValue(property);
    return value.has_value() && value.is_object() && value_cast<SmartPtr<SmartPtrObj>>(value);
}

void RunResult(World& world, std::wstring const& command, std::wstring const& body)
{
    world.tasks->ends.clear();
    SmartPtr<CInstallCommandResultActivity> const activity(new CInstallCommandResultActivity);
    activity->SetValue(CInstallCommandResultActivity::m_dpMessage,
                       _value_t(velix::messaging::CreateMessage(3, L"InstallCommandResult", body)));
    activity->SetValue(CInstallCommandResultActivity::m_dpServiceKey,
                       _value_t(Rix::MakePObjectKey(L"Service", L"Vantorel", kAgent)));
    if (activity->Execute(world.context) != Velix::CActivity::Closed)
        Finding("the result did not close");

    std::vector<std::wstring> const& ends = world.tasks->ends;
    bool const failure = Holds(*activity, CInstallCommandResultActivity::m_dpException);
    _value_t const held = activity->GetValue(CInstallCommandResultActivity::m_dpSessionActionInfo);
    SmartPtr<Record> const record =
        held.has_value() && held.is_object() ? value_cast<SmartPtr<Record>>(held) : SmartPtr<Record>();
    std::optional<std::wstring> const task = RootAttribute(body, L"InstallCommandResult", L"context");
    std::optional<std::wstring> const result = RootAttribute(body, L"InstallCommandResult", L"result");
    bool const own = task && *task == kOwnTask && result;
    if (ends.size() > 1)
        Finding("an item ended more than once");
    if (ends.empty() != !own)
        Finding(own ? "the agent's own item did not end" : "an item ended for a result that names none");
    if (ends.empty()) {
        if (!failure || record)
            Finding("a refused result without its exception, or with a journal record");
        return;
    }
    bool const succeeded = ends.front() == L"succeeded " + kOwnTask + L" " + kAgent;
    if (!succeeded && ends.front() != L"failed " + kOwnTask + L" " + kAgent)
        Finding("an end that is not of the agent's own item");
    if (succeeded != (*result == L"true"))
        Finding("the item's end is not what \"result\" says");
    bool const uninstall = command == L"uninstall" || command == L"uninstallAllPatches";
    if (succeeded) {
        if (failure || !record || record->eventCode != (uninstall ? 526u : 519u) || record->result != 0)
            Finding("a success without its journal record, or with an exception");
    } else if (record) {
        if (!failure || record->eventCode != 520 || record->result != 1 || record->parameters.size() != 5)
            Finding("a failure's journal record without the agent's exception");
    } else if (failure) {
        Finding("an item failed by the reader's error still holds an exception");
    }
    if (record && (record->parameters.front() != L"pc1.alpha.test" || *std::next(record->parameters.begin()) != kAgent))
        Finding("a journal record that does not name the agent");
    if (record && static_cast<std::wstring>(activity->GetValue(CInstallCommandResultActivity::m_dpClientSessionId)) !=
                      meridot_test::kOwnSession)
        Finding("a journal record not for the server's own session");
}

void RunAnswer(World& world, std::wstring const& command, bool exception, std::wstring const& body)
{
    SmartPtr<CItem> const item(new CItem(command));
    SmartPtr<VelixServer::CSendMessage2ClientsActivity::COperationContext> const sent(
        new VelixServer::CSendMessage2ClientsActivity::COperationContext(
            Rix::MakeObjectKey(L"Service", L"Vantorel", kAgent)));
    sent->SetReply(velix::messaging::CreateMessage(3, exception ? L"Exception" : L"InstallCommand.Response", body));
    sent->SetCompleted();
    std::list<SmartPtr<SmartPtrObj>> results{SmartPtr<SmartPtrObj>(sent)};
    SmartPtr<CInstallCommandCompleteActivity> const activity(new CInstallCommandCompleteActivity);
    activity->SetValue(CInstallCommandCompleteActivity::m_dpContext,
                       _value_t(SmartPtr<Halcyra::IZemTaskContext>(item)));
    activity->SetValue(CInstallCommandCompleteActivity::m_dpResults, _value_t(results));
    if (activity->Execute(world.context) != Velix::CActivity::Closed)
        Finding("the answer did not close");

    if (item->calls.size() != 1)
        Finding("an answer that did not end in one call on its item");
    std::optional<std::wstring> const answer = RootAttribute(body, L"InstallCommand.Response", L"result");
    std::wstring expected = L"error";
    if (!exception && answer && *answer == L"completed" && command != L"uninstall")
        expected = L"finish";
    else if (!exception && answer && *answer == L"postponed")
        expected = L"context 1";
    if (item->calls.front() != expected)
        Finding("the item's end is not what the answer says");
}

} // namespace install_results_fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace install_results_fuzz;
    static World world;
    if (size == 0)
        return 0;
    std::wstring const command = kCommands[(data[0] >> 1) & 3];
    std::wstring const body(data + 1, data + size);
    world.tasks->command = command;
    if (data[0] & 1)
        RunAnswer(world, command, (data[0] & 8) != 0, body);
    else
        RunResult(world, command, body);
    return 0;
}
