// Arbitrary task lists through the activity that applies a console's task
// changes, on the real task manager (passes never run) over a database
// connection of this program that takes every write and keeps nothing: the
// service's own records are what the activity reads back. Accounts are
// sealed into the real encrypted-data store; no certificate service is
// registered, so an account with encrypted text fails its step.
//
// Only the EGeneric family may leave the activity, its journal value is
// always set, and no identity is left stored for a task the service does
// not hold.
//
// Input: the content of the attached task list.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "../tests/support/server_info_fake.h"
#include "dorvel/connection_manager.h"
#include "dorvel/object_creator.h"
#include "dorvel/task_manager.h"
#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/strings.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/task_activities.h"
#include "platform/codepage.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_codec.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/rix_service.h"
#include "saffen/storage_encrypted_data_service.h"
#include "saffen/task_manager_service.h"
#include "saffen/zem_task.h"
#include "tiberan/gost_crypto_service.h"

#include "fuzz_database.h"
#include "fuzz_services.h"

namespace task_documents_fuzz {

using meridot_fuzz::CFormattingTrace;
using meridot_fuzz::CStore;
using VelixServer::CApplyZemTasksActivity;
namespace messaging = velix::messaging;

// The same id goes into the stored session object, the message header set in Arrive and the
// activity's session property set in RunOne. If one of the three changed alone, the request and
// its session would no longer match.
std::wstring const kSession = L"{7A5C0000-0000-4000-8000-00000000F001}";

// Ends the process by abort and not by an exception, because RunOne catches EGeneric and a thrown
// finding could be swallowed there.
[[noreturn]] void Finding(char const* what)
{
    std::fprintf(stderr, "task_documents: %s\n", what);
    std::abort();
}

// Writes have empty bodies and reads answer as a database without rows would, so a task written
// through here can't be read back from here.
class CKeepNothing : public Dorvel::ITaskManager {
public:
    void AddTask(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&, _time_t,
                 std::int32_t, std::wstring const&, std::wstring const&) override
    {
    }
    void AddTaskItem(std::wstring const&, std::wstring const&, std::wstring const&) override {}
    void DeleteTask(std::wstring const&) override {}
    void DeleteTaskItem(std::wstring const&, std::wstring const&) override {}
    void SetTaskStatus(std::wstring const&, std::wstring const&, _time_t, std::int32_t, std::wstring const&) override {}
    void SetTaskItemStatus(std::wstring const&, std::wstring const&, std::wstring const&, _time_t, std::int32_t,
                           std::wstring const&) override
    {
    }
    void AddNotification(std::wstring const&, std::wstring const&, _time_t, std::wstring const&, std::int32_t,
                         std::int32_t, std::int32_t, std::wstring const&) override
    {
    }
    // The answer is empty even after SetTaskItemContext was called for the same item; there is no
    // round trip through this class.
    std::wstring GetTaskItemContext(std::wstring const&, std::wstring const&) override { return {}; }
    void SetTaskItemContext(std::wstring const&, std::wstring const&, std::wstring const&) override {}
    CTaskInfoMap GetTaskList(SmartPtr<Dorvel::TRequest>, bool) override { return {}; }
};

// Only the task manager's table: it takes every write and keeps nothing.
class CCreator : public meridot_fuzz::CNoTables {
public:
    // A new object for each call is harmless because CKeepNothing has no fields, so two of them
    // can't disagree.
    SmartPtr<Dorvel::ITaskManager> GetTaskManager() override { return SmartPtr<Dorvel::ITaskManager>(new CKeepNothing); }
};

// The task service can look an executor up, but no pass is started in this program. Reaching
// Execute therefore means that a task item ran outside a pass asked for by hand, which aborts.
class CNoExecutor : public Halcyra::IZemTaskExecutorService {
public:
    void Execute(SmartPtr<Halcyra::IZemTaskContext>, std::uint32_t) override { Finding("an item was run"); }
};

// Members are built in the order declared and destroyed in reverse. The machine root comes first,
// so it stands before the storage service is made and goes after the other members have let go of
// their objects.
struct World {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<qe::IServiceLocator> taskLocator{new qe::CServiceLocator()};
    // One store object serves the task service, the activity and the checks in Stored and Sweep. A
    // second instance registered in one of the locators could split what is written from what is
    // checked.
    SmartPtr<VelixServer::CStorageEncryptedDataService> storage{new VelixServer::CStorageEncryptedDataService()};
    SmartPtr<VelixServer::CTaskManagerService> tasks;
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;
    SmartPtr<velix::network::ICommunicationManager> manager;
    // Host paths of the folders that Arrive names as C:\in and C:\out; both spellings must go on
    // meaning the same place.
    std::string in, out;

    World()
    {
        // The XML registrations run before a service is built or a message is encoded, so no XML
        // work can come ahead of them.
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        in = root.Path() + "/c/in";
        out = root.Path() + "/c/out";
        std::filesystem::create_directories(in);
        std::filesystem::create_directories(out);

        // A request for the database pool ends at CCreator and from there at CKeepNothing. The
        // locator is filled before the task service is constructed with it.
        taskLocator->Add(typeid(Dorvel::IDBConnectionManagerService),
                         SmartPtr<qe::IService>(
                             new meridot_fuzz::CFuzzPool(SmartPtr<meridot_fuzz::CNoTables>(new CCreator))));
        taskLocator->Add(typeid(Halcyra::IZemTaskExecutorService), SmartPtr<qe::IService>(new CNoExecutor));
        taskLocator->Add(typeid(VelixServer::IStorageEncryptedDataService), SmartPtr<qe::IService>(storage));
        VelixServer::CTaskManagerService::CScheduling scheduling;
        // A constant clock makes an input take the same path whenever it is replayed; with the
        // real time, a task's times could change from future to past between two runs.
        scheduling.clock = [] { return _time_t(1772359200LL); };
        scheduling.manualPasses = true;
        tasks = SmartPtr<VelixServer::CTaskManagerService>(
            new VelixServer::CTaskManagerService(taskLocator, 4, 60, 600, scheduling));
        // Started before it is registered with the runtime, so the activity meets a task service
        // that is already running.
        tasks->Start();

        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new CFormattingTrace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new CStore(rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService),
                            SmartPtr<qe::IService>(new meridot_test::CServerInfoFake));
        runtime->AddService(typeid(VelixServer::ITaskManagerService), SmartPtr<qe::IService>(tasks));
        runtime->AddService(typeid(VelixServer::IStorageEncryptedDataService), SmartPtr<qe::IService>(storage));
        runtime->AddService(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(new Tiberan::CGostCryptoService));
        // Kept as a member besides being wrapped in a service below, because the destructor has to
        // dispose of it.
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                             L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        runtime->GetActivityFactoryLocatorService()->Add(
            CApplyZemTasksActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CApplyZemTasksActivity>));
        // The schema's root node carries the same m_name under which the factory was added, and
        // CreateInstance finds the schema by the name "apply". These pairs must stay equal, and
        // the schema is registered before the runtime starts.
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"apply");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CApplyZemTasksActivity::m_name)));
        runtime->GetInstanceSchemaLocatorService()->Add(L"apply", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activity runs on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"apply", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        // The activity object given here only completes the context. RunOne executes a new
        // activity in this context for each input, so property values don't carry over from one
        // input to the next.
        context = SmartPtr<Velix::CActivityExecutionContext>(
            new Velix::CActivityExecutionContext(instance, SmartPtr<Velix::CActivity>(new CApplyZemTasksActivity)));

        // The first key repeats the class, type and id that Arrive puts into the sender's address,
        // so the message comes from the console to which the session belongs.
        SmartPtr<VelixServer::CSession> const session(new VelixServer::CSession(
            Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"{CONSOLE}"),
            Rix::MakeObjectKey(L"Session", L"Logic", kSession)));
        session->SetUserName(L"ALPHA\\admin");
        session->SetUserSid(L"S-1-5-21-71-72-73-500");
        SmartPtr<Rix::CRixObject> node(session);
        rix->Insert(node);
    }

    ~World()
    {
        // The context holds an instance of the runtime, so it is released before the runtime
        // stops. The communication manager and the task service go last, since the runtime's
        // services refer to them until then.
        context = nullptr;
        runtime->StopRuntime();
        manager->Dispose();
        tasks->Dispose();
    }

    // Sends the input through the real encoder, demultiplexer and decoder, so the activity gets a
    // message in its received form. An EGeneric from one of these steps goes to RunOne, which
    // drops the input.
    SmartPtr<messaging::IMessage> Arrive(std::string const& attachment)
    {
        // The Reference text, the attachment's name and the file's name are all "a". The body is
        // fixed and the input varies the attachment's content alone.
        SmartPtr<messaging::IMessage> const sent = messaging::CreateMessage(
            3, L"ApplyZemTasks", L"<ApplyZemTasks><Reference>a</Reference></ApplyZemTasks>");
        auto& known = sent->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(kSession);
        known.SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Console", L"TamselAdministration", L"console", L"{CONSOLE}")));
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before it is opened for reading. Truncation matters for a short input: 3 bytes after 10
        // must leave a file of 3.
        std::ofstream(out + "/a", std::ios::binary | std::ios::trunc) << attachment;
        sent->GetAttachments().Add(L"a",
                                   SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\out\\a")));
        SmartPtr<velix::data::IReadStream> const encoded(
            velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent));
        std::string bytes;
        // Reads go on until one returns 0, and just the n bytes delivered are appended, so short
        // reads do no harm. With full reads, 40000 bytes arrive as 16384, 16384 and 7232.
        char buffer[1 << 14];
        for (std::uint64_t n; (n = encoded->Read(buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        // The receiving side has a folder of its own, apart from the file being sent. Sweep
        // empties this folder, while the sent file is overwritten by the next input.
        SmartPtr<velix::data::ICSPDemultiplexer> const demux =
            velix::data::CreateCSPDemultiplexer(nullptr, L"C:\\in\\");
        demux->Write(bytes.data(), bytes.size());
        return velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
    }

    // Back to no tasks and no identities for the next input.
    void Sweep(std::list<std::wstring> const& ids)
    {
        // The ids are gathered first and removed in one call afterwards, so the task list isn't
        // changed while it is being walked.
        VelixServer::ITaskManagerService::TaskIdList held;
        for (auto const& task : tasks->GetTasks())
            held.push_back(task.id);
        if (!held.empty())
            tasks->RemoveTasks(L"", held);
        // The ids come straight from the input, so one may repeat or may never have been stored.
        // Just the argument exception is absorbed; another kind of failure leaves Sweep.
        for (std::wstring const& id : ids) {
            try {
                storage->Remove(id);
            } catch (qe::Guard::CArgumentException const&) {
                // A name the store can never hold (1 to 63 UTF-16 units): nothing to forget.
            }
        }
        // Deletes the entries but keeps the folder itself, because it is created once, in the
        // constructor.
        for (auto const& entry : std::filesystem::directory_iterator(in))
            std::filesystem::remove_all(entry.path());
    }
};

// Turns the exception from GetTask into an answer. Whatever reason an EGeneric has, it counts as
// "not held"; other exception types pass through.
bool Holds(World& world, std::wstring const& id)
{
    try {
        world.tasks->GetTask(id);
        return true;
    } catch (EGeneric const&) {
        return false;
    }
}

// Works as Holds does, on the store: an identity that fails to load with an EGeneric counts as not
// stored.
bool Stored(World& world, std::wstring const& id)
{
    try {
        world.storage->Load(id);
        return true;
    } catch (EGeneric const&) {
        return false;
    }
}

void RunOne(std::uint8_t const* data, std::size_t size)
{
    // Built by the first input and shared by the later ones, which is why both returns of this
    // function come after a Sweep.
    static World world;
    std::string const attachment(reinterpret_cast<char const*>(data), size);
    SmartPtr<messaging::IMessage> request;
    try {
        // An input that the message codec refuses is no finding. The activity hasn't run, so there
        // are no ids to forget, but files may already have arrived and still need sweeping.
        request = world.Arrive(attachment);
    } catch (EGeneric const&) {
        world.Sweep({});
        return;
    }

    // The ids an identity could have been stored under.
    std::list<std::wstring> ids;
    {
        // Parses the list independently of the activity and before it runs. Text that is not XML
        // leaves ids empty, and the identity check below then has nothing to look at.
        xml::pdocument document;
        if (document.put_xml_text(as_wstring(attachment, static_cast<int>(CP_UTF8)))) {
            // Takes the id of each added task at whatever depth its Tasks element lies. A list
            // with an "add" of id t1 and a "delete" of id t2 gives t1 alone.
            xml::pnodelist nodes = document >> xml::nodelist(L"//Tasks/Task[@action=\"add\"]/@id");
            for (xml::pnode node = nodes.nextnode(); node.valid(); node = nodes.nextnode())
                ids.push_back(node.get_text().wstr());
        }
    }

    SmartPtr<CApplyZemTasksActivity> const activity(new CApplyZemTasksActivity);
    activity->SetValue(CApplyZemTasksActivity::m_dpSessionId, _value_t(kSession));
    activity->SetValue(CApplyZemTasksActivity::m_dpInMessage, _value_t(request));
    try {
        // Exceptions outside the EGeneric family are not caught here or in the entry point, so
        // they end the process and show up as findings.
        if (activity->Execute(world.context) != Velix::CActivity::Closed)
            Finding("the activity did not close");
    } catch (EGeneric const&) {
        // The framework's own errors may reach the runtime.
    }
    // A list, possibly empty.
    if (!activity->GetValue(CApplyZemTasksActivity::m_dpSessionActionInfo).container())
        Finding("no journal value");
    // Must come before the Sweep, which erases both sides of the comparison. An id that is stored
    // but not held aborts, as when a step seals the account and the task is then not added; stored
    // and held passes, and so does not stored.
    for (std::wstring const& id : ids)
        if (Stored(world, id) && !Holds(world, id))
            Finding("an identity stored for a task the service does not hold");
    world.Sweep(ids);
}

} // namespace task_documents_fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    task_documents_fuzz::RunOne(data, size);
    return 0;
}
