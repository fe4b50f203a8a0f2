// Arbitrary command documents through the fan-out of a console's command, on
// a real object model with a Windows and a Linux agent: the request is
// encoded to envelope bytes and decoded again, so an attachment arrives as a
// file. Only the EGeneric family may come out of the guarded part, the
// activity always ends, and what it leaves must hold together: no agent list
// in the agents' message, no Linux agent for a command Linux agents do not
// take, no target that the document did not name.
//
// Input: the body text (a byte a character), then after a NUL the content
// of the attachment "a". Without a NUL the request has no attachment.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>

#include "../tests/support/server_info_fake.h"
#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/command_activities.h"
#include "platform/format.h"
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
#include "rixserver/halcyra.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

#include "fuzz_services.h"

namespace {

using meridot_fuzz::CFormattingTrace;
using meridot_fuzz::CStore;

using VelixServer::CInvokeCommandActivity;
namespace messaging = velix::messaging;

std::wstring const kWindows = L"S-1-5-21-40-50-60-1";
std::wstring const kLinux = L"S-1-5-21-40-50-60-3";

class CServerInfo : public meridot_test::CServerInfoFake {
public:
    ULONG GetInvokeBalanceParameter() override { return 4; }
};

struct World {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;
    SmartPtr<velix::network::ICommunicationManager> manager;
    std::string in, out;

    World()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        in = root.Path() + "/c/in";
        out = root.Path() + "/c/out";
        std::filesystem::create_directories(in);
        std::filesystem::create_directories(out);

        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new CFormattingTrace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new CStore(rix)));
        runtime->AddService(typeid(Halcyra::IServerInfoService), SmartPtr<qe::IService>(new CServerInfo));
        manager = velix::network::CreateCommunicationManager(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator),
                                                             L"", velix::network::CCommunicationTimeout());
        runtime->AddService(typeid(velix::network::ICommunicationManagerService),
                            SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        runtime->GetActivityFactoryLocatorService()->Add(
            CInvokeCommandActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CInvokeCommandActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"invoke");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CInvokeCommandActivity::m_name)));
        runtime->GetInstanceSchemaLocatorService()->Add(L"invoke", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activity runs on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"invoke", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        context = SmartPtr<Velix::CActivityExecutionContext>(
            new Velix::CActivityExecutionContext(instance, SmartPtr<Velix::CActivity>(new CInvokeCommandActivity)));

        Rix::CObjectKey const parent = Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-40-50-60-1000");
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, parent));
        Insert(new VelixServer::CZemService(parent, Rix::MakeObjectKey(L"Service", L"Vantorel", kWindows), false));
        Insert(new VelixServer::CZemService(parent, Rix::MakeObjectKey(L"Service", L"Vantorel", kLinux), true));
    }

    ~World()
    {
        context = nullptr;
        runtime->StopRuntime();
        manager->Dispose();
    }

    template <class T>
    void Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
    }

    SmartPtr<messaging::IMessage> Arrive(std::wstring const& body, std::string const* attachment)
    {
        SmartPtr<messaging::IMessage> const sent = messaging::CreateMessage(3, L"InvokeCommand", body);
        auto& known = sent->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(L"{C0000000-0000-4000-8000-000000000001}");
        known.SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Console", L"TamselAdministration", L"console", L"{CONSOLE}")));
        if (attachment) {
            std::ofstream(out + "/a", std::ios::binary | std::ios::trunc) << *attachment;
            sent->GetAttachments().Add(
                L"a", SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(L"C:\\out\\a")));
        }
        SmartPtr<velix::data::IReadStream> const encoded(
            velix::data::CreateMessageEncoder(nullptr, nullptr)->Execute(sent));
        std::string bytes;
        char buffer[1 << 14];
        for (std::uint64_t n; (n = encoded->Read(buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        SmartPtr<velix::data::ICSPDemultiplexer> const demux =
            velix::data::CreateCSPDemultiplexer(nullptr, L"C:\\in\\");
        demux->Write(bytes.data(), bytes.size());
        return velix::data::CreateMessageDecoder(nullptr)->Execute(demux);
    }

    void Sweep()
    {
        for (auto const& entry : std::filesystem::directory_iterator(in))
            std::filesystem::remove_all(entry.path());
    }
};

[[noreturn]] void Finding(char const* what)
{
    std::fprintf(stderr, "invoke_command_body: %s\n", what);
    std::abort();
}

void Run(World& world, std::wstring const& body, std::string const* attachment)
{
    SmartPtr<messaging::IMessage> const request = world.Arrive(body, attachment);
    SmartPtr<CInvokeCommandActivity> const fanOut(new CInvokeCommandActivity);
    fanOut->SetValue(CInvokeCommandActivity::m_dpMessage, _value_t(request));
    if (fanOut->Execute(world.context) != Velix::CActivity::Closed)
        Finding("the fan-out did not close");
    if (fanOut->GetValue(CInvokeCommandActivity::m_dpInvokeBalanceParameter).as_ulong() != 4)
        Finding("the bound was not set");
    _value_t const failure = fanOut->GetValue(CInvokeCommandActivity::m_dpException);
    auto const message =
        value_cast<SmartPtr<messaging::IMessage>>(fanOut->GetValue(CInvokeCommandActivity::m_dpServiceMessage));
    if (failure.has_value()) {
        if (message)
            Finding("a message and a failure");
        return;
    }
    if (!message)
        Finding("neither a message nor a failure");
    xml::pdocument sent;
    if (!sent.put_xml_text(message->GetBody()) || sent.exist_node(L"/InvokeCommand/Invoke/Agents"))
        Finding("the agents' message is no document or still names the agents");
    std::wstring const command = fanOut->GetValue(CInvokeCommandActivity::m_dpCommandId).as_wstring();
    _value_t const targets = fanOut->GetValue(CInvokeCommandActivity::m_dpServicesList);
    xml::pdocument named;
    named.put_xml_text(body);
    std::wstring ids;
    xml::pnodelist agents = named >> xml::nodelist(L"//InvokeCommand/Invoke/Agents/Agent/@CSID");
    for (xml::pnode agent = agents.nextnode(); agent.valid(); agent = agents.nextnode())
        ids += L"|" + agent.get_text().wstr() + L"|";
    for (SmartPtr<SmartPtrObj> const& entry : static_cast<std::list<SmartPtr<SmartPtrObj>>>(targets)) {
        std::wstring const id = value_cast<SmartPtr<Rix::CObjectKey>>(_value_t(entry))->GetInstanceID();
        if (id == kLinux && !CInvokeCommandActivity::IsLinuxCommand(command))
            Finding("a Linux agent got a command it does not take");
        if (ids.find(L"|" + id + L"|") == std::wstring::npos)
            Finding("a target the document did not name");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static World world;
    std::wstring body;
    std::size_t i = 0;
    for (; i < size && data[i] != 0; ++i)
        body += static_cast<wchar_t>(data[i]);
    std::string attachment;
    bool const attached = i < size;
    if (attached)
        attachment.assign(reinterpret_cast<char const*>(data) + i + 1, size - i - 1);
    try {
        Run(world, body, attached ? &attachment : nullptr);
    } catch (EGeneric const&) {
        // Outside the guarded part: a request the codec refused.
    }
    world.Sweep();
    return 0;
}
