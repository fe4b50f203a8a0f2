// Arbitrary "ApplyZemRepository" bodies with two attachments through the
// applying activity, over the real repository service in a folder of the
// machine root. Only the EGeneric family is caught inside the activity; it
// closes with either a reply or its exception; no file appears outside the arrival, temporary and repository
// folders, and the repository folder holds nothing but its kinds' folders,
// their packages and its index.
//
// Input: the body (a byte a character) up to a NUL, then the content of the
// attachments "setup.msi" and "data.cab" (the same bytes).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "drumlet/execution_context.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/repository_activities.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_timeout.h"
#include "quornel/csp_container.h"
#include "quornel/message.h"
#include "quornel/message_codec.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "saffen/repository_service.h"
#include "saffen/rix_service.h"
#include "tiberan/access_folder_service.h"
#include "tiberan/file_system_service.h"

#include "fuzz_services.h"

namespace {

namespace repository_messaging = velix::messaging;
using VelixServer::CApplyZemRepositoryActivity;

wchar_t const kRepositoryFuzzSession[] = L"5e551000-0000-4000-8000-000000000084";

[[noreturn]] void RepositoryFuzzFinding(char const* what)
{
    std::fprintf(stderr, "repository_requests: %s\n", what);
    std::abort();
}

struct RepositoryFuzzWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator};
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<velix::network::ICommunicationManager> manager;
    std::string drive;

    RepositoryFuzzWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        drive = root.Path() + "/c";
        for (char const* folder : {"in", "out", "tmp", "repo"})
            std::filesystem::create_directories(drive + "/" + folder);
        SmartPtr<qe::IService> const trace(new meridot_fuzz::CFormattingTrace);
        locator->Add(typeid(qe::ITraceService), trace);

        SmartPtr<Rix::CRixObject> session(new VelixServer::CSession(
            Rix::MakeObjectKey(L"Console", L"TamselAdministration", L"c1"),
            Rix::MakeObjectKey(L"Session", L"Logic", kRepositoryFuzzSession)));
        rix->Insert(session);

        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), trace);
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
        runtime->AddService(typeid(VelixServer::IRepositoryService),
                            SmartPtr<qe::IService>(new VelixServer::RepositoryService(
                                locator, SmartPtr<Tiberan::IAccessFolderService>(new Tiberan::CAccessFolderService),
                                L"C:\\repo")));
        runtime->AddService(typeid(Tiberan::IFileSystemService),
                            SmartPtr<qe::IService>(new Tiberan::CFileSystemService));
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                             L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"apply");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CApplyZemRepositoryActivity::m_name)));
        runtime->GetActivityFactoryLocatorService()->Add(
            CApplyZemRepositoryActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CApplyZemRepositoryActivity>));
        runtime->GetInstanceSchemaLocatorService()->Add(L"apply", schema);
        runtime->StartRuntime();
    }

    ~RepositoryFuzzWorld()
    {
        runtime->StopRuntime();
        manager->Dispose();
    }

    SmartPtr<repository_messaging::IMessage> Arrive(std::wstring const& body, std::string const& content)
    {
        SmartPtr<repository_messaging::IMessage> const sent =
            repository_messaging::CreateMessage(3, L"ApplyZemRepository", body);
        sent->GetHeaders()->GetWellKnownHeaders().SetSessionID(kRepositoryFuzzSession);
        std::ofstream(drive + "/out/a", std::ios::binary | std::ios::trunc) << content;
        for (wchar_t const* name : {L"setup.msi", L"data.cab"})
            sent->GetAttachments().Add(
                name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\out\\a")));
        SmartPtr<velix::data::IReadStream> const encoded(
            velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent));
        std::string bytes;
        char buffer[1 << 14];
        for (std::uint64_t got; (got = encoded->Read(buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
        SmartPtr<velix::data::ICSPDemultiplexer> const demux = velix::data::CreateCSPDemultiplexer(nullptr, L"C:\\in\\");
        demux->Write(bytes.data(), bytes.size());
        return velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
    }

    void CheckAndSweep()
    {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(drive)) {
            std::string const relative = entry.path().string().substr(drive.size() + 1);
            std::string const top = relative.substr(0, relative.find('/'));
            if (top != "in" && top != "out" && top != "tmp" && top != "repo")
                RepositoryFuzzFinding("a file outside the arrival, temporary and repository folders");
            if (top == "repo" && relative.find('/') != std::string::npos) {
                std::string const below = relative.substr(5);
                std::string const kind = below.substr(0, below.find('/'));
                if (kind != "install" && kind != "patch" && kind != "repository.xml")
                    RepositoryFuzzFinding("the repository holds a file of its own choosing");
            }
        }
        for (char const* folder : {"in", "tmp"})
            for (auto const& entry : std::filesystem::directory_iterator(drive + "/" + folder))
                std::filesystem::remove_all(entry.path());
    }
};

void RepositoryFuzzRun(RepositoryFuzzWorld& world, SmartPtr<repository_messaging::IMessage> const& request)
{
    SmartPtr<CApplyZemRepositoryActivity> const activity(new CApplyZemRepositoryActivity);
    activity->SetValue(CApplyZemRepositoryActivity::m_dpInMessage, _value_t(request));
    SmartPtr<Velix::CVelixInstance> const instance = world.runtime->CreateInstance(
        Velix::EExecutionPriority::Normal, L"apply", {}, Velix::CVelixRuntime::CreateNewInstanceID());
    SmartPtr<Velix::CActivityExecutionContext> const context(
        new Velix::CActivityExecutionContext(instance, SmartPtr<Velix::CActivity>(activity)));
    if (activity->Execute(context) != Velix::CActivity::Closed)
        RepositoryFuzzFinding("the activity did not close");
    _value_t const failure = activity->GetValue(CApplyZemRepositoryActivity::m_dpException);
    bool const failed = failure.has_value() && value_cast<SmartPtr<qe::CExceptionHolder>>(failure).get() != nullptr;
    _value_t const reply = activity->GetValue(CApplyZemRepositoryActivity::m_dpOutMessage);
    bool const answered =
        reply.has_value() && value_cast<SmartPtr<repository_messaging::IMessage>>(reply).get() != nullptr;
    if (failed == answered)
        RepositoryFuzzFinding(failed ? "a failure and a reply" : "neither a reply nor a failure");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static RepositoryFuzzWorld world;
    std::size_t i = 0;
    std::wstring body;
    for (; i < size && data[i] != 0; ++i)
        body += static_cast<wchar_t>(data[i]);
    std::string content = "package";
    if (i < size)
        content.assign(reinterpret_cast<char const*>(data) + i + 1, size - i - 1);
    try {
        RepositoryFuzzRun(world, world.Arrive(body, content));
    } catch (EGeneric const&) {
        // Outside the activity: a body the codec refused.
    }
    world.CheckAndSweep();
    return 0;
}
