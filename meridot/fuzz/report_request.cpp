// Arbitrary report requests and agents' report replies. A console's
// "BuildReport" body with its attached request document goes through the
// request reading (no data source is loaded); an agent's reply body with
// its attachment through the merge of a clients report. Both arrive as
// real envelopes. Only the EGeneric family is caught inside the
// activities; each ends with its exception or with its result, a library
// name is always one plain file name, and a result file is always one the
// reply brought.
//
// Input: a byte choosing the path (even: the request, odd: a reply), then
// the body (a byte a character) up to a NUL, then the content of the
// attachment ("req" of the request, "r" of the reply).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "../tests/support/server_info_fake.h"
#include "drumlet/execution_context.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/operation_context.h"
#include "meridot/report_activities.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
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
#include "rixserver/task_context.h"
#include "rixserver/zem_service.h"
#include "saffen/merge_service.h"
#include "saffen/rix_service.h"
#include "saffen/settings.h"

#include "fuzz_services.h"

namespace {

namespace report_request_messaging = velix::messaging;
using ReportRequestRecord = VelixServer::CSendMessage2ClientsActivity::COperationContext;
using VelixServer::CBuildReportActivity;
using VelixServer::CBuildReportCompleteActivity;

// Account prefix to which a relative id is added: 1000 gives the server and 1 the agent. The
// agent's key is built from it in the model, in the sender address and in the reply record, so the
// three must keep the same id.
std::wstring const kReportRequestDomain = L"S-1-5-21-40-50-62-";
// The Windows spelling of the world's "in" folder, where the demultiplexer puts received
// attachments. The trailing backslash matters to the prefix test in ReportRequestReply: without it
// "C:\inside\x" would pass as well.
wchar_t const kReportRequestInFolder[] = L"C:\\in\\";
// Joins a message to the task context in the model: the constructor inserts the context under this
// id and Arrive stamps the same id on each message.
wchar_t const kReportRequestTask[] = L"fuzz-report-task";

// Aborts instead of throwing, so that no handler on the way out, such as the EGeneric one in the
// entry point, can swallow a broken rule.
[[noreturn]] void ReportRequestFinding(char const* what)
{
    std::fprintf(stderr, "report_request: %s\n", what);
    std::abort();
}

// Serves fixed settings, so that a run depends on the input and not on the host. What is not
// overridden here comes from the fake.
class ReportRequestServerInfo : public meridot_test::CServerInfoFake {
public:
    ReportRequestServerInfo()
    {
        // Parsing here needs the XML parser factory, so an object of this class may be made only
        // after the world's constructor has registered it.
        xml::pdocument document;
        document.put_xml_text(
            L"<ServerConfiguration><Properties><DirectoryService><Name>dc1.alpha.test</Name>"
            L"<DomainDN>DC=alpha,DC=test</DomainDN><Port>389</Port><LocalPort>389</LocalPort>"
            L"<UseSSLConnection>false</UseSSLConnection><PollTime>60</PollTime><FederationPollTime>60"
            L"</FederationPollTime><GlobalCatalogSync>5</GlobalCatalogSync><SchemaMasterCheckPeriod>3"
            L"</SchemaMasterCheckPeriod></DirectoryService></Properties></ServerConfiguration>");
        m_directory.ReadSettings(document);
    }
    std::wstring GetTempDirectory() override { return L"C:\\tmp\\"; }
    ULONG GetReportBalanceParameter() override { return 4; }
    // Hands out a reference to the member, so it is valid only as long as the service object
    // lives.
    Halcyra::setting::CDirectoryServiceSetting& GetDirectoryServiceSetting() override { return m_directory; }

private:
    Halcyra::setting::CDirectoryServiceSetting m_directory;
};

struct ReportRequestWorld {
    // Declared first and so destroyed last: the folders under it outlive the runtime, the context
    // and the manager, which may still hold files there.
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;
    SmartPtr<velix::network::ICommunicationManager> manager;
    std::string in, out, tmp;

    ReportRequestWorld()
    {
        // Both registrations come before anything that parses: the server info service reads XML
        // in its constructor, and the decoder has to rebuild the sender's address.
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        in = root.Path() + "/c/in";
        out = root.Path() + "/c/out";
        tmp = root.Path() + "/c/tmp";
        for (std::string const& folder : {in, out, tmp})
            std::filesystem::create_directories(folder);

        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new ReportRequestServerInfo));
        runtime->AddService(typeid(VelixServer::IMergeService),
                            SmartPtr<qe::IService>(new VelixServer::CMergeServiceCore(L"C:\\templates")));
        // Kept in a member as well as behind the service, because the destructor has to dispose of
        // it itself once the runtime has stopped.
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                             L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        // The activity's name is the link here: the schema's root node refers to the factory by
        // it, and CreateInstance below finds the schema as "report". Both are registered before
        // the runtime starts.
        runtime->GetActivityFactoryLocatorService()->Add(
            CBuildReportActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CBuildReportActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"report");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CBuildReportActivity::m_name)));
        runtime->GetInstanceSchemaLocatorService()->Add(L"report", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activities run on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"report", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        // One context serves both paths: CBuildReportCompleteActivity is executed in it too,
        // although it was made around a CBuildReportActivity.
        context = SmartPtr<Velix::CActivityExecutionContext>(new Velix::CActivityExecutionContext(
            instance, SmartPtr<Velix::CActivity>(new CBuildReportActivity)));

        // The smallest model both paths can work on: a server without a parent, one agent below it
        // with a host name, and the task context the messages refer to.
        Rix::CObjectKey const parent = Rix::MakeObjectKey(L"Server", L"Vantorel", kReportRequestDomain + L"1000");
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, parent));
        Insert(new VelixServer::CZemService(parent, Rix::MakeObjectKey(L"Service", L"Vantorel", kReportRequestDomain + L"1"),
                                            false))
            ->SetHostName(L"pc1.alpha.test");
        Insert(new VelixServer::CBuildReportTaskContext(
            Rix::g_NullKey, Rix::MakeObjectKey(L"TaskContext", L"TaskContext", kReportRequestTask), L"BuildReport",
            SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
    }

    ~ReportRequestWorld()
    {
        // The context holds the instance, so it is let go before the runtime stops. The manager
        // goes last, since a service of the runtime wraps it.
        context = nullptr;
        runtime->StopRuntime();
        manager->Dispose();
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        // Takes ownership of the raw pointer before anything can throw. The typed pointer is
        // returned so that the caller can go on setting properties on the object already in the
        // model.
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }

    // Sends the message through the encoder and back through the decoder, so that the activities
    // get a decoded message with its attachment received into a file. Throws from the EGeneric
    // family when the codec refuses it. Both paths carry the agent as sender.
    SmartPtr<report_request_messaging::IMessage> Arrive(std::wstring const& action, std::wstring const& body,
                                                        std::wstring const& name, std::string const& content)
    {
        SmartPtr<report_request_messaging::IMessage> const sent = report_request_messaging::CreateMessage(3, action, body);
        sent->GetHeaders()->GetWellKnownHeaders().SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Service", L"Vantorel", L"agent", kReportRequestDomain + L"1")));
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the next line opens the file. Truncating keeps the tail of a longer earlier input
        // out of a shorter one.
        std::ofstream(out + "/a0", std::ios::binary | std::ios::trunc) << content;
        sent->GetAttachments().Add(name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\out\\a0")));
        SmartPtr<velix::data::IReadStream> const encoded(
            velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent));
        std::string bytes;
        char buffer[1 << 14];
        // A read of zero bytes ends the envelope, and a short read does not. With full reads,
        // 40000 bytes come as 16384, 16384 and 7232, then 0.
        for (std::uint64_t got; (got = encoded->Read(buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
        SmartPtr<velix::data::ICSPDemultiplexer> const demux =
            velix::data::CreateCSPDemultiplexer(nullptr, kReportRequestInFolder);
        demux->Write(bytes.data(), bytes.size());
        SmartPtr<report_request_messaging::IMessage> const arrived = velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
        // Set on the decoded message and not on the sent one, so the task id is there whatever the
        // body did to the envelope.
        arrived->GetHeaders()->GetWellKnownHeaders().SetTaskID(kReportRequestTask);
        return arrived;
    }

    void Sweep()
    {
        // Without this, files would pile up from input to input. The "out" folder is left alone,
        // since its single file is overwritten by the next Arrive.
        for (std::string const& folder : {in, tmp})
            for (auto const& entry : std::filesystem::directory_iterator(folder))
                std::filesystem::remove_all(entry.path());
    }
};

// True only for a non-null exception holder; an unset property, a value that is no object and a
// null pointer all count as no failure. The order of the tests matters, as the cast is reached
// only with an object.
bool ReportRequestHeld(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property)
{
    _value_t const value = activity.GetValue(property);
    return value.has_value() && value.is_object() && value_cast<SmartPtr<qe::CExceptionHolder>>(value).get() != nullptr;
}

// Runs the request step alone and checks that it ended in exactly one usable way: a held
// exception, a server report with a library name, or a clients report with a message to send.
void ReportRequestBody(ReportRequestWorld& world, std::wstring const& body, std::string const& document)
{
    SmartPtr<CBuildReportActivity> const build(new CBuildReportActivity);
    build->SetValue(CBuildReportActivity::m_dpMessage, _value_t(world.Arrive(L"BuildReport", body, L"req", document)));
    if (build->Execute(world.context) != Velix::CActivity::Closed)
        ReportRequestFinding("the request reading did not close");
    // Refusing a malformed request is a proper outcome, so the results are examined only when no
    // exception is held.
    if (ReportRequestHeld(*build, CBuildReportActivity::m_dpException))
        return;
    // Three states count here: unset is a finding, true means a server report and false a clients
    // report.
    _value_t const server = build->GetValue(CBuildReportActivity::m_dpServerReportType);
    if (!server.has_value())
        ReportRequestFinding("neither a failure nor a kind of report");
    if (server.as_bool()) {
        std::wstring const dll = build->GetValue(CBuildReportActivity::m_dpReportDll).as_wstring();
        // The length test comes first because it keeps size() - 4 from wrapping on a short name.
        // It also asks for a character before the extension: "a.dll" has 5 and passes, ".dll" has
        // 4 and does not. The comparison is case-sensitive, and "a..dll" is rejected for its two
        // dots.
        if (dll.size() < 5 || dll.substr(dll.size() - 4) != L".dll" || dll.find_first_of(L"\\/:") != std::wstring::npos ||
            dll.find(L"..") != std::wstring::npos)
            ReportRequestFinding("a library name that is no plain file name");
    } else if (!build->GetValue(CBuildReportActivity::m_dpServiceMessage).has_value()) {
        ReportRequestFinding("a clients report without its message");
    }
}

// Skips the sending: it builds by hand the record a finished exchange with the one agent would
// leave, and gives it to the completion step.
void ReportRequestReply(ReportRequestWorld& world, std::wstring const& body, std::string const& content)
{
    SmartPtr<ReportRequestRecord> const record(
        new ReportRequestRecord(Rix::MakeObjectKey(L"Service", L"Vantorel", kReportRequestDomain + L"1")));
    // The reply and the completed mark are both set before Execute, so that the completion finds a
    // finished operation with an answer in it.
    record->SetReply(world.Arrive(L"BuildReport.Response", body, L"r", content));
    record->SetCompleted();
    SmartPtr<CBuildReportCompleteActivity> const complete(new CBuildReportCompleteActivity);
    complete->SetValue(CBuildReportCompleteActivity::m_dpResults,
                       _value_t(std::list<SmartPtr<SmartPtrObj>>{SmartPtr<SmartPtrObj>(record)}));
    complete->SetValue(CBuildReportCompleteActivity::m_dpFormatSetting, _value_t(std::wstring(L"<FormatSettings/>")));
    if (complete->Execute(world.context) != Velix::CActivity::Closed)
        ReportRequestFinding("the completion did not close");
    bool const failed = ReportRequestHeld(*complete, CBuildReportCompleteActivity::m_dpException);
    // Equality is the error here, as exactly one of the two must hold: true and true is a failure
    // that still names a file, false and false is an end with no outcome at all.
    if (failed == complete->GetValue(CBuildReportCompleteActivity::m_dpFileName).has_value())
        ReportRequestFinding(failed ? "a failure and a merged file" : "neither a merged file nor a failure");
    // Checked before the return below, because the journal entry is due after a failure as well as
    // after a success.
    if (!complete->GetValue(CBuildReportCompleteActivity::m_dpSessionActionInfo).has_value())
        ReportRequestFinding("no journal entry");
    _value_t const temp = complete->GetValue(CBuildReportCompleteActivity::m_dpTempFiles);
    if (failed || !temp.has_value())
        return;
    std::list<std::wstring> const files = static_cast<std::list<std::wstring>>(temp);
    bool first = true;
    for (std::wstring const& file : files) {
        // The order of the list is part of the rule: the first entry must lie in the temporary
        // folder and each later one in the receiving folder, as in "C:\tmp\x", "C:\in\y".
        // Searching backwards from position 0 can match only at the start, which makes it a prefix
        // test.
        if (file.rfind(first ? L"C:\\tmp\\" : kReportRequestInFolder, 0) != 0)
            ReportRequestFinding("a temporary file outside its folder");
        first = false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Built on the first call and shared by all later ones, so changes an input makes to the model
    // stay for the next; only the files are swept.
    static ReportRequestWorld world;
    if (size == 0)
        return 0;
    bool const reply = (data[0] & 1) != 0;
    std::size_t i = 1;
    std::wstring body;
    // The bytes are unsigned, so each becomes a character from 1 to 255 without sign extension or
    // any decoding.
    for (; i < size && data[i] != 0; ++i)
        body += static_cast<wchar_t>(data[i]);
    std::string content;
    // Bytes 01 41 42 00 43 44 stop the loop at i = 3: the body is "AB" and the content the 6 - 3 -
    // 1 = 2 bytes "CD". With no NUL, or with one at the very end, the content is empty, but the
    // attachment is still sent.
    if (i < size)
        content.assign(reinterpret_cast<char const*>(data) + i + 1, size - i - 1);
    // Only the EGeneric family is caught; another exception leaves the function and ends the
    // process, which is how it gets reported.
    try {
        if (reply)
            ReportRequestReply(world, body, content);
        else
            ReportRequestBody(world, body, content);
    } catch (EGeneric const&) {
        // Outside the guarded parts: a message the codec refused, or the
        // request step before the guard.
    }
    // Stands after the handler so that it also runs for a refused input. By then the messages and
    // activities local to the two functions are released, and with them their hold on the received
    // files.
    world.Sweep();
    return 0;
}
