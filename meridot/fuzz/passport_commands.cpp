// Arbitrary bodies and attachments of the seven software-passport commands,
// each through its activity, over an in-process passport service that keeps
// two stored passports with their files. The request arrives as a real
// envelope, so its attachments are files the receiving side wrote. Only the
// EGeneric family is caught inside the activities; each closes with either
// a reply or its exception; the service is only ever given files the
// request brought, the service's own files or paths in the temporary
// folder, and no file appears outside the arrival and temporary folders.
//
// Input: a byte choosing the command, a byte of result codes for the
// service, then the body (a byte a character) up to a NUL, then the
// content of the attachment "a".

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
#include "meridot/passport_activities.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/collections.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/throw_place.h"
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
#include "saffen/rix_service.h"
#include "saffen/sw_passport_service.h"
#include "tiberan/file_system_service.h"

#include "fuzz_services.h"

namespace {

namespace passport_messaging = velix::messaging;
using namespace VelixServer;

// Turns each input into one passport request, passes it through the real message encoder and
// decoder, and runs one activity on the result. LLVMFuzzerTestOneInput cuts up the bytes,
// PassportFuzzWorld::Arrive builds the message and PassportFuzzRun judges the outcome, while
// PassportFuzzService checks paths and ids from inside the activity's calls. The world is built
// once and kept for the whole process, so the result code is set before each run and CheckAndSweep
// empties the arrival and temporary folders after it. A broken rule ends the process through
// PassportFuzzFinding.
wchar_t const kPassportFuzzIn[] = L"C:\\in\\";
wchar_t const kPassportFuzzTmp[] = L"C:\\tmp\\";
wchar_t const kPassportFuzzStore[] = L"C:\\store\\";

// Aborts instead of throwing, because the service calls this from within an activity, where a
// catch block could swallow an exception and hide the finding.
[[noreturn]] void PassportFuzzFinding(char const* what)
{
    std::fprintf(stderr, "passport_commands: %s\n", what);
    std::abort();
}

// Compares text at position 0 only, and case counts. The folder constants end in a backslash, so
// "C:\in\a" matches "C:\in\" but "C:\inner\a" does not.
bool PassportFuzzBelow(std::wstring const& path, wchar_t const* folder) { return path.rfind(folder, 0) == 0; }

class PassportFuzzServerInfo : public meridot_test::CServerInfoFake {
public:
    // Must name the same folder that PassportFuzzService::Synchronize accepts; with another value,
    // a path built from this directory would count as a finding.
    std::wstring GetTempDirectory() override { return kPassportFuzzTmp; }
};

// Walks its own copy of the records. It starts before the first one, so MoveNext has to return
// true before GetCurrent is called.
class PassportFuzzEnumerator : public qe::IEnumerator<PassportRecord> {
public:
    explicit PassportFuzzEnumerator(std::vector<PassportRecord> records) : m_records(std::move(records)) {}
    void Reset() override { m_next = 0; }
    // The index moves on even when the answer is false. With two records the calls give true,
    // true, false and leave m_next at 1, 2 and 3.
    bool MoveNext() override { return m_next++ < m_records.size(); }
    // m_next is one past the current record. Before the first MoveNext the subtraction wraps to
    // the largest size_t, and after the last record it gives the size; at() throws in both cases.
    PassportRecord GetCurrent() override { return m_records.at(m_next - 1); }

private:
    std::vector<PassportRecord> m_records;
    std::size_t m_next = 0;
};

// Two passports of one agent; codes from the input; every path it is given
// is checked.
class PassportFuzzService : public ISWPassportService {
public:
    // The result that UploadSes, DeletePassport and SetMasterPassport hand back, 0 to 5, set from
    // the input before each run. Synchronize and SavePassport return 0 whatever it holds.
    std::int32_t code = 0;
    // Filled once by the world's constructor. DeletePassport leaves it alone, so each input meets
    // the same two passports.
    std::vector<PassportRecord> records;

    static void Given(std::wstring const& path)
    {
        if (!PassportFuzzBelow(path, kPassportFuzzIn))
            PassportFuzzFinding("a file the request did not bring");
    }
    // Refuses separators, a colon and the exact name "..". An id such as "a..b" passes, and so
    // does an empty one.
    static void CheckId(std::wstring const& id)
    {
        if (id.find_first_of(L"\\/:") != std::wstring::npos || id == L"..")
            PassportFuzzFinding("an id that is no plain name reached the service");
    }

    std::int32_t UploadSes(std::wstring const&, std::wstring const&, std::wstring const&, _time_t,
                           std::wstring const&, std::wstring const& file) override
    {
        Given(file);
        return code;
    }
    std::int32_t DeletePassport(std::wstring const& id) override
    {
        CheckId(id);
        return code;
    }
    std::int32_t SetMasterPassport(std::wstring const& id, std::wstring const&, std::wstring const&,
                                   std::wstring const&, _time_t, std::wstring const& file) override
    {
        CheckId(id);
        Given(file);
        return code;
    }
    SmartPtr<qe::IEnumerator<PassportRecord>> GetPassports(SmartPtr<Dorvel::TRequest>) override
    {
        return SmartPtr<qe::IEnumerator<PassportRecord>>(new PassportFuzzEnumerator(records));
    }
    // An exact match on uniqueId: "p1" and "p2" are found, while "p3" passes CheckId and ends in
    // the argument exception.
    PassportRecord GetPassport(std::wstring const& id) override
    {
        CheckId(id);
        for (PassportRecord const& record : records)
            if (record.uniqueId == id)
                return record;
        qe::Guard::ThrowArgumentException(L"uniqueId", L"No passport has the id", QE_THROW_PLACE("fuzz"));
    }
    std::int32_t Synchronize(std::wstring const& path) override
    {
        if (!PassportFuzzBelow(path, kPassportFuzzTmp))
            PassportFuzzFinding("a synchronisation file outside the temporary folder");
        // Leaves a real file behind, so that a caller opening the path after the 0 result finds
        // one. The path is a Windows one and has to be mapped to the host's file system before
        // std::ofstream can use it.
        std::ofstream(platform::HostPathFromWindows(path)) << "<SoftwarePassportSynchronization/>";
        return 0;
    }
    std::int32_t SavePassport(std::wstring const&, std::wstring const&, std::wstring const&, _time_t,
                              std::wstring const&, std::wstring const&) override
    {
        return 0;
    }
};

// Member order matters: root is declared first, so it is destroyed last, after the runtime, the
// manager and the service that work on files below it.
struct PassportFuzzWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<velix::network::ICommunicationManager> manager;
    SmartPtr<PassportFuzzService> passports{new PassportFuzzService};
    // The host folder that stands for drive C:, so drive + "/out/a" and "C:\out\a" are the same
    // file.
    std::string drive;

    // The folders come before the files, since std::ofstream creates no directories, and the
    // services, activity factory and schema are all registered before StartRuntime.
    PassportFuzzWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        drive = root.Path() + "/c";
        for (char const* folder : {"in", "out", "tmp", "store"})
            std::filesystem::create_directories(drive + "/" + folder);
        // The stored passports: one signed, and one whose signature is gone.
        std::ofstream(drive + "/store/p1.xml")
            << "<SoftwarePassport><UniqueId>p1</UniqueId><DateGenerated>2024-3-5T14:07:09.000</DateGenerated>"
               "<SID>S-1</SID><Computer><Name>a</Name></Computer><Software><SI><N>x</N><P>C:\\</P><CS>1</CS>"
               "</SI></Software></SoftwarePassport>";
        std::ofstream(drive + "/store/s1.xml") << "<Signature/>";
        std::ofstream(drive + "/store/p2.xml") << "not xml";
        // Record 1 points to s1.xml, which exists. Record 2 points to gone.xml, which is not
        // created, and its passport file is not XML, so it covers the failing reads.
        for (int i = 1; i <= 2; ++i) {
            PassportRecord record;
            record.csid = L"S-1-5-21-1-2-3-1001";
            record.agentClass = L"Service";
            record.agentType = L"Vantorel";
            record.uniqueId = L"p" + std::to_wstring(i);
            record.passportType = i;
            record.dateGenerated = _time_t(1700000000LL);
            record.passportFile = kPassportFuzzStore + record.uniqueId + L".xml";
            // The explicit std::wstring is needed: the other two operands are plain character
            // pointers, which cannot be added.
            record.signature.signatureFile = std::wstring(kPassportFuzzStore) + (i == 1 ? L"s1.xml" : L"gone.xml");
            passports->records.push_back(record);
        }

        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        runtime->AddService(typeid(IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new PassportFuzzServerInfo));
        runtime->AddService(typeid(ISWPassportService), SmartPtr<qe::IService>(passports));
        runtime->AddService(typeid(Tiberan::IFileSystemService),
                            SmartPtr<qe::IService>(new Tiberan::CFileSystemService));
        // The manager gets an empty locator of its own, not the runtime's services.
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                             L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        // CreateInstance needs a schema by name, and this one serves all seven commands. Its root
        // node names the upload activity, but Context's instance is not started, so the node does
        // not decide which activity runs.
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"passport");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CUploadSesActivity::m_name)));
        runtime->GetActivityFactoryLocatorService()->Add(
            CUploadSesActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CUploadSesActivity>));
        runtime->GetInstanceSchemaLocatorService()->Add(L"passport", schema);
        runtime->StartRuntime();
    }

    ~PassportFuzzWorld()
    {
        // The runtime stops first because it holds a service built on the manager.
        runtime->StopRuntime();
        manager->Dispose();
    }

    SmartPtr<Velix::CActivityExecutionContext> Context(SmartPtr<Velix::CActivity> const& activity)
    {
        // An instance that never starts: the activity runs on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"passport", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        return SmartPtr<Velix::CActivityExecutionContext>(new Velix::CActivityExecutionContext(instance, activity));
    }

    // The request as the receiving side gives it, its attachment "a" a file
    // below the arrival folder.
    SmartPtr<passport_messaging::IMessage> Arrive(std::wstring const& body, std::string const& content)
    {
        SmartPtr<passport_messaging::IMessage> const sent =
            passport_messaging::CreateMessage(3, L"SoftwarePassport", body);
        // Binary mode keeps the input's bytes as they are, and truncation drops the previous run's
        // content. The temporary stream closes at the end of this statement, so the data is on
        // disk before the read stream below opens the file.
        std::ofstream(drive + "/out/a", std::ios::binary | std::ios::trunc) << content;
        sent->GetAttachments().Add(
            L"a", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\out\\a")));
        SmartPtr<velix::data::IReadStream> const encoded(
            velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent));
        std::string bytes;
        char buffer[1 << 14];
        // Reads until a call returns 0. An envelope of 40000 bytes arrives as at most 16384 at a
        // time, so one full read is not the end.
        for (std::uint64_t got; (got = encoded->Read(buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
        SmartPtr<velix::data::ICSPDemultiplexer> const demux =
            velix::data::CreateCSPDemultiplexer(nullptr, kPassportFuzzIn);
        // The whole envelope goes in with one write, before the decoder runs. An EGeneric thrown
        // from here or from the decoder reaches the catch in LLVMFuzzerTestOneInput, and no
        // activity runs.
        demux->Write(bytes.data(), bytes.size());
        return velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
    }

    // Only the arrival, temporary and store folders hold files.
    void CheckAndSweep()
    {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(drive)) {
            // The extra 1 skips the slash after the drive folder: an entry "in/x" gives the top
            // name "in". An entry directly in the drive has no slash, so its whole name is
            // compared, and a stray "new.txt" is a finding.
            std::string const relative = entry.path().string().substr(drive.size() + 1);
            std::string const top = relative.substr(0, relative.find('/'));
            if (top != "in" && top != "out" && top != "tmp" && top != "store")
                PassportFuzzFinding("a file outside the arrival and temporary folders");
        }
        // Only these two are emptied. The records point into "store", so its files must stay, and
        // "out/a" is overwritten by the next Arrive.
        for (char const* folder : {"in", "tmp"})
            for (auto const& entry : std::filesystem::directory_iterator(drive + "/" + folder))
                std::filesystem::remove_all(entry.path());
    }
};

// A template because the three property keys are read as static members of the activity type A.
template <class A>
void PassportFuzzRun(PassportFuzzWorld& world, SmartPtr<passport_messaging::IMessage> const& request)
{
    SmartPtr<A> const activity(new A);
    activity->SetValue(A::m_dpMessage, _value_t(request));
    if (activity->Execute(world.Context(SmartPtr<Velix::CActivity>(activity))) != Velix::CActivity::Closed)
        PassportFuzzFinding("the activity did not close");
    _value_t const failure = activity->GetValue(A::m_dpException);
    // Two ways to have no failure: the property was not set, or it holds a null pointer. The reply
    // below is tested the same way.
    bool const failed = failure.has_value() && value_cast<SmartPtr<qe::CExceptionHolder>>(failure).get() != nullptr;
    _value_t const reply = activity->GetValue(A::m_dpOutMessage);
    bool const answered =
        reply.has_value() && value_cast<SmartPtr<passport_messaging::IMessage>>(reply).get() != nullptr;
    // Equal flags mean both or neither, so this one test demands exactly one outcome.
    if (failed == answered)
        PassportFuzzFinding(failed ? "a failure and a reply" : "neither a reply nor a failure");
    if (answered) {
        // The reply is encoded as it would go out: its attachments open.
        SmartPtr<velix::data::IReadStream> const encoded(velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(
            value_cast<SmartPtr<passport_messaging::IMessage>>(reply)));
        char buffer[1 << 14];
        // The empty body is intended: reading to the end makes the encoder produce the whole
        // reply, and the bytes are dropped. This has to happen before CheckAndSweep, which would
        // remove any attachment lying in the temporary folder.
        while (encoded->Read(buffer, sizeof buffer) > 0) {
        }
    }
}

// The order must match the switch in LLVMFuzzerTestOneInput, and the count must match its modulus
// of 7, since the same number picks the name and the activity.
wchar_t const* const kPassportFuzzCommands[] = {L"UploadSES",         L"GetSoftwareEnvironmentData",
                                                 L"GetPassportsMeta",  L"GetDifference",
                                                 L"SetMasterPassport", L"DeletePassports",
                                                 L"Synchronize"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static PassportFuzzWorld world;
    if (size < 2)
        return 0;
    // A first byte of 9 gives 2, which is GetPassportsMeta.
    unsigned const command = data[0] % 7;
    world.passports->code = data[1] % 6;
    std::size_t i = 2;
    std::wstring parameters;
    // For the bytes 2, 0, "hi", NUL, "xy" the parameters are "hi" and the attachment is "xy". Each
    // byte becomes one character of the same value, so 0xE9 is U+00E9.
    for (; i < size && data[i] != 0; ++i)
        parameters += static_cast<wchar_t>(data[i]);
    std::string content;
    // Without a NUL, i equals size, and size - i - 1 would wrap to a huge length. The attachment
    // then stays empty, as it does when the NUL is the last byte.
    if (i < size)
        content.assign(reinterpret_cast<char const*>(data) + i + 1, size - i - 1);
    // A body that starts with "<" stands as it is; other text becomes the
    // parameters of the chosen command.
    std::wstring const body = !parameters.empty() && parameters[0] == L'<'
                                  ? parameters
                                  : L"<SoftwarePassport><Command>" + std::wstring(kPassportFuzzCommands[command]) +
                                        L"</Command><Parameters>" + parameters + L"</Parameters></SoftwarePassport>";
    try {
        SmartPtr<passport_messaging::IMessage> const request = world.Arrive(body, content);
        // The command byte decides, not the body: a body that starts with "<" may name another
        // command, or none, and still goes to this activity.
        switch (command) {
        case 0:
            PassportFuzzRun<CUploadSesActivity>(world, request);
            break;
        case 1:
            PassportFuzzRun<CGetSoftwareEnvironmentDataActivity>(world, request);
            break;
        case 2:
            PassportFuzzRun<CGetPassportsMetaActivity>(world, request);
            break;
        case 3:
            PassportFuzzRun<CGetDifferenceActivity>(world, request);
            break;
        case 4:
            PassportFuzzRun<CSetMasterPassportActivity>(world, request);
            break;
        case 5:
            PassportFuzzRun<CDeletePassportsActivity>(world, request);
            break;
        default:
            PassportFuzzRun<CSynchronizePassportsActivity>(world, request);
            break;
        }
    } catch (EGeneric const&) {
        // Outside the activity: a body the codec refused.
    }
    // Placed after the catch, so the folders are checked and emptied for refused requests too.
    world.CheckAndSweep();
    return 0;
}
