// Arbitrary agents' answers to a console's command, with the result files
// they attach, through the end of the command: the answer bodies read for
// their reboot flag and data, the result file and the software passport it
// names read and stored, the merge of all answers. The answer arrives as a
// real envelope, so its attachments are files the receiving side wrote.
// Only the EGeneric family is caught inside the activity; it ends either
// with its exception or with the response; what reaches the passport store
// is a file of the answer's own, never a path made from its text.
//
// Input: a byte choosing the command (0: "Lock", 1: a component command,
// 2: a component command asking for the software passport), then the answer
// body (a byte a character) up to a NUL, then the content of its attachment
// "r" up to a NUL, then that of its attachment "p". A second agent always
// answers well, a third with an exception.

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
#include "meridot/command_activities.h"
#include "meridot/operation_context.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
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
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/merge_service.h"
#include "saffen/rix_service.h"
#include "saffen/sw_passport_service.h"

#include "fuzz_services.h"

namespace {

namespace answers_messaging = velix::messaging;
using InvokeAnswersRecord = VelixServer::CSendMessage2ClientsActivity::COperationContext;
using VelixServer::CInvokeCommandCompleteActivity;

std::wstring const kInvokeAnswersDomain = L"S-1-5-21-40-50-61-";
wchar_t const kInvokeAnswersInFolder[] = L"C:\\in\\";

[[noreturn]] void InvokeAnswersFinding(char const* what)
{
    std::fprintf(stderr, "invoke_command_answers: %s\n", what);
    std::abort();
}

Rix::CObjectKey InvokeAnswersAgent(std::wstring const& rid)
{
    return Rix::MakeObjectKey(L"Service", L"Vantorel", kInvokeAnswersDomain + rid);
}

class InvokeAnswersServerInfo : public meridot_test::CServerInfoFake {
public:
    std::wstring GetTempDirectory() override { return L"C:\\tmp"; }
};

// Takes every passport; what it was given is checked after the run.
class InvokeAnswersPassports : public VelixServer::ISWPassportService {
public:
    std::vector<std::wstring> files;

    std::int32_t UploadSes(std::wstring const&, std::wstring const&, std::wstring const&, _time_t, std::wstring const&,
                           std::wstring const&) override
    {
        meridot_test::NotInTheTest("UploadSes");
    }
    std::int32_t DeletePassport(std::wstring const&) override { meridot_test::NotInTheTest("DeletePassport"); }
    std::int32_t SetMasterPassport(std::wstring const&, std::wstring const&, std::wstring const&, std::wstring const&,
                                   _time_t, std::wstring const&) override
    {
        meridot_test::NotInTheTest("SetMasterPassport");
    }
    SmartPtr<qe::IEnumerator<VelixServer::PassportRecord>> GetPassports(SmartPtr<Dorvel::TRequest>) override
    {
        meridot_test::NotInTheTest("GetPassports");
    }
    VelixServer::PassportRecord GetPassport(std::wstring const&) override
    {
        meridot_test::NotInTheTest("GetPassport");
    }
    std::int32_t Synchronize(std::wstring const&) override { meridot_test::NotInTheTest("Synchronize"); }
    std::int32_t SavePassport(std::wstring const&, std::wstring const&, std::wstring const&, _time_t,
                              std::wstring const&, std::wstring const& file) override
    {
        files.push_back(file);
        return 0;
    }
};

struct InvokeAnswersWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;
    SmartPtr<velix::network::ICommunicationManager> manager;
    SmartPtr<InvokeAnswersPassports> passports{new InvokeAnswersPassports};
    std::string in, out, tmp;

    InvokeAnswersWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        in = root.Path() + "/c/in";
        out = root.Path() + "/c/out";
        tmp = root.Path() + "/c/tmp";
        for (std::string const& folder : {in, out, tmp, root.Path() + "/c/templates"})
            std::filesystem::create_directories(folder);

        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new InvokeAnswersServerInfo));
        runtime->AddService(typeid(VelixServer::ISWPassportService), SmartPtr<qe::IService>(passports));
        runtime->AddService(typeid(VelixServer::IMergeService),
                            SmartPtr<qe::IService>(new VelixServer::CMergeServiceCore(L"C:\\templates")));
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                             L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        runtime->GetActivityFactoryLocatorService()->Add(
            CInvokeCommandCompleteActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CInvokeCommandCompleteActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"complete");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CInvokeCommandCompleteActivity::m_name)));
        runtime->GetInstanceSchemaLocatorService()->Add(L"complete", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activity runs on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"complete", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        context = SmartPtr<Velix::CActivityExecutionContext>(new Velix::CActivityExecutionContext(
            instance, SmartPtr<Velix::CActivity>(new CInvokeCommandCompleteActivity)));

        Rix::CObjectKey const parent = Rix::MakeObjectKey(L"Server", L"Vantorel", kInvokeAnswersDomain + L"1000");
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, parent));
        for (wchar_t const* rid : {L"1", L"2", L"3"})
            Insert(new VelixServer::CZemService(parent, InvokeAnswersAgent(rid), false))
                ->SetHostName(std::wstring(L"pc") + rid + L".alpha.test");
    }

    ~InvokeAnswersWorld()
    {
        context = nullptr;
        runtime->StopRuntime();
        manager->Dispose();
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }

    // The message as the receiving side gives it: encoded, and decoded with
    // its attachments written to files below the in folder.
    SmartPtr<answers_messaging::IMessage> Arrive(std::wstring const& action, std::wstring const& body,
                                                 std::wstring const& from,
                                                 std::vector<std::pair<std::wstring, std::string>> const& attachments)
    {
        SmartPtr<answers_messaging::IMessage> const sent = answers_messaging::CreateMessage(3, action, body);
        sent->GetHeaders()->GetWellKnownHeaders().SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Service", L"Vantorel", L"agent", from)));
        int n = 0;
        for (auto const& [name, content] : attachments) {
            std::string const file = "a" + std::to_string(n++);
            std::ofstream(out + "/" + file, std::ios::binary | std::ios::trunc) << content;
            sent->GetAttachments().Add(name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(
                                                 L"C:\\out\\" + std::wstring(file.begin(), file.end()))));
        }
        SmartPtr<velix::data::IReadStream> const encoded(
            velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent));
        std::string bytes;
        char buffer[1 << 14];
        for (std::uint64_t got; (got = encoded->Read(buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
        SmartPtr<velix::data::ICSPDemultiplexer> const demux =
            velix::data::CreateCSPDemultiplexer(nullptr, kInvokeAnswersInFolder);
        demux->Write(bytes.data(), bytes.size());
        return velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
    }

    void Sweep()
    {
        for (std::string const& folder : {in, tmp})
            for (auto const& entry : std::filesystem::directory_iterator(folder))
                std::filesystem::remove_all(entry.path());
    }
};

SmartPtr<InvokeAnswersRecord> InvokeAnswersReplied(std::wstring const& rid,
                                                   SmartPtr<answers_messaging::IMessage> const& reply)
{
    SmartPtr<InvokeAnswersRecord> const record(new InvokeAnswersRecord(InvokeAnswersAgent(rid)));
    record->SetReply(reply);
    record->SetCompleted();
    return record;
}

SmartPtr<answers_messaging::IMessage> InvokeAnswersRefusal()
{
    try {
        qe::Guard::ThrowInvalidOperationException(L"Scan", L"not now", QE_THROW_PLACE("fuzz"));
    } catch (EGeneric const& e) {
        return answers_messaging::CreateExceptionMessage(0, e);
    }
    return {};
}

void InvokeAnswersRun(InvokeAnswersWorld& world, unsigned kind, std::wstring const& body, std::string const& result,
                      std::string const& passport)
{
    std::wstring const command = kind == 0 ? L"Lock" : L"InvokeComponentCommand";
    std::wstring const ses =
        kind == 2 ? L"<ServerProcess type=\"SoftwarePassport\"><GetSES/></ServerProcess>" : L"";
    std::wstring const inner =
        kind == 0 ? L"" : L"<InvokeComponentCommand><Reference>cmd</Reference></InvokeComponentCommand>" + ses;
    std::wstring const request = L"<InvokeCommand><Invoke command=\"" + command + L"\"" +
                                 (kind == 2 ? L" serverProcess=\"true\"" : L"") + L">" + inner +
                                 L"</Invoke></InvokeCommand>";
    SmartPtr<answers_messaging::IMessage> const console =
        answers_messaging::CreateMessage(3, L"InvokeCommand", request);

    std::wstring const good =
        kind == 0 ? L"<Lock rebootRequired=\"false\"/>"
                  : L"<InvokeCommand.Response rebootRequired=\"true\"><InvokeComponentCommand><Reference>out"
                    L"</Reference></InvokeComponentCommand></InvokeCommand.Response>";
    std::list<SmartPtr<SmartPtrObj>> results;
    results.push_back(SmartPtr<SmartPtrObj>(InvokeAnswersReplied(
        L"1", world.Arrive(L"InvokeCommand.Response", body, kInvokeAnswersDomain + L"1",
                           {{L"r", result}, {L"p", passport}}))));
    results.push_back(SmartPtr<SmartPtrObj>(InvokeAnswersReplied(
        L"2", world.Arrive(L"InvokeCommand.Response", good, kInvokeAnswersDomain + L"2",
                           {{L"out", "<ComponentAnswer value=\"42\"/>"}}))));
    results.push_back(SmartPtr<SmartPtrObj>(InvokeAnswersReplied(L"3", InvokeAnswersRefusal())));

    world.passports->files.clear();
    SmartPtr<CInvokeCommandCompleteActivity> const complete(new CInvokeCommandCompleteActivity);
    complete->SetValue(CInvokeCommandCompleteActivity::m_dpInMessage, _value_t(console));
    complete->SetValue(CInvokeCommandCompleteActivity::m_dpResults, _value_t(results));
    complete->SetValue(CInvokeCommandCompleteActivity::m_dpAction, _value_t(std::wstring(L"InvokeCommand")));
    complete->SetValue(CInvokeCommandCompleteActivity::m_dpCommandId, _value_t(command));
    if (complete->Execute(world.context) != Velix::CActivity::Closed)
        InvokeAnswersFinding("the activity did not close");

    bool const failed = complete->GetValue(CInvokeCommandCompleteActivity::m_dpException).has_value();
    _value_t const response = complete->GetValue(CInvokeCommandCompleteActivity::m_dpMessage);
    bool const answered =
        response.has_value() && value_cast<SmartPtr<answers_messaging::IMessage>>(response).get() != nullptr;
    if (failed == answered)
        InvokeAnswersFinding(failed ? "a failure and a response" : "neither a response nor a failure");
    // For a look at what seeds reach: INVOKE_COMMAND_ANSWERS_SHOW=1.
    if (std::getenv("INVOKE_COMMAND_ANSWERS_SHOW")) {
        std::fprintf(stderr, "invoke_command_answers: %s, %zu passports\n", failed ? "failed" : "answered",
                     world.passports->files.size());
        if (answered)
            std::fprintf(stderr, "%ls\n", value_cast<SmartPtr<answers_messaging::IMessage>>(response)->GetBody().c_str());
    }
    if (!complete->GetValue(CInvokeCommandCompleteActivity::m_dpSessionActionInfo).has_value())
        InvokeAnswersFinding("no journal entry");
    for (std::wstring const& file : world.passports->files)
        if (file.rfind(kInvokeAnswersInFolder, 0) != 0)
            InvokeAnswersFinding("a passport file that the answer did not bring");
    if (kind != 2 && !world.passports->files.empty())
        InvokeAnswersFinding("a passport stored for a command that asked for none");
    if (kind == 1 && answered) {
        _value_t const temp = complete->GetValue(CInvokeCommandCompleteActivity::m_dpTempFiles);
        std::vector<std::wstring> const files =
            temp.has_value() ? static_cast<std::vector<std::wstring>>(temp) : std::vector<std::wstring>();
        if (files.size() != 1 || files[0].rfind(L"C:\\tmp\\", 0) != 0)
            InvokeAnswersFinding("the merged file is not the one temporary file");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static InvokeAnswersWorld world;
    if (size == 0)
        return 0;
    unsigned const kind = data[0] % 3;
    std::size_t i = 1;
    std::wstring body;
    for (; i < size && data[i] != 0; ++i)
        body += static_cast<wchar_t>(data[i]);
    std::string result;
    for (++i; i < size && data[i] != 0; ++i)
        result += static_cast<char>(data[i]);
    std::string passport;
    if (i < size)
        passport.assign(reinterpret_cast<char const*>(data) + i + 1, size - i - 1);
    try {
        InvokeAnswersRun(world, kind, body, result, passport);
    } catch (EGeneric const&) {
        // Outside the guarded part: an answer the codec refused.
    }
    world.Sweep();
    return 0;
}
