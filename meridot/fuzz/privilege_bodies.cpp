// Arbitrary request bodies and attachment files through the privilege check
// and the routing to child servers, on the real workflow runtime and a real
// object model: the request is encoded to envelope bytes and decoded again,
// so the attachment arrives as a file, as the check reads it. Only the
// EGeneric family may come out; a child server named by the routing must be
// a direct child of this server, and its copy must keep the body and the
// attachments.
//
// Input: an action byte (the action, and which server the climb to the next
// server on the way down starts from), a rights byte (the console session's
// mask), the body text (a byte a character; the climb also starts once from
// the server it names as its id), then after a NUL the content of the
// attachment "a". Without a NUL the request has no attachment.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "drumlet/execution_context.h"
#include "drumlet/factories.h"
#include "drumlet/runtime.h"
#include "drumlet/schema.h"
#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/activity_helper.h"
#include "meridot/check_privileges_activity.h"
#include "meridot/is_subordinate_request_activity.h"
#include "platform/account_store.h"
#include "platform/format.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "quornel/csp_container.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_codec.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "rix/rix.h"
#include "rixserver/ad_object.h"
#include "rixserver/console.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_policy.h"
#include "rixserver/zem_service.h"
#include "saffen/rix_service.h"

#include "fuzz_services.h"

namespace {

using meridot_fuzz::CFormattingTrace;
using meridot_fuzz::CStore;

using VelixServer::CCheckPrivilegesActivity;
using VelixServer::CIsSubordinateRequestActivity;
namespace messaging = velix::messaging;

std::wstring const kPrivilegeBodiesDomain = L"S-1-5-21-77-88-99-";
std::wstring const kConsoleSession = L"{C0000000-0000-4000-8000-000000000001}";
std::wstring const kPrivilegeBodiesConsoleId = L"{CONSOLE-1}";

wchar_t const* const kActions[] = {
    L"InvokeCommand",       L"ApplyZemPolicies", L"SetServersProperties", L"SoftwarePassport",
    L"FederationCommand",   L"GetEventLog",      L"CollectEventLog",      L"GetZemConfiguration",
    L"GetUADescription",    L"GetServiceInfo",   L"ServerPropertiesChanged",
};
constexpr unsigned kActionCount = sizeof kActions / sizeof kActions[0];

// The rights byte, a bit each: the rights these actions ask for, the
// passport rights in pairs.
ULONG const kRights[8] = {0x1, 0x4, 0x8, 0x20, 0x40, 0x1000, 0x100 | 0x400, 0x200 | 0x800};

Rix::CObjectKey PrivilegeBodiesServer(std::wstring const& rid) { return Rix::MakeObjectKey(L"Server", L"Vantorel", kPrivilegeBodiesDomain + rid); }
Rix::CObjectKey PrivilegeBodiesAgent(std::wstring const& rid) { return Rix::MakeObjectKey(L"Service", L"Vantorel", kPrivilegeBodiesDomain + rid); }

// This server under its parent 1001; 2002 below it and 3003 below 2002;
// agents 1 of this server, 3 of 2002, 2 and 5 of 3003, 0 of none; 5005 and
// 6006 each other's parent. The group policies of 2002 hold
// "SelfProtectMode" 1 at revisions 5 and 7, those of the unit "abc-def" at 5.
// A console with its session; an agent's session and this server's own with
// its parent.
struct PrivilegeBodiesWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;
    Rix::CObjectKey self = Rix::g_NullKey;
    SmartPtr<VelixServer::CSession> console;
    std::string in, out;

    PrivilegeBodiesWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        in = root.Path() + "/c/in";
        out = root.Path() + "/c/out";
        std::filesystem::create_directories(in);
        std::filesystem::create_directories(out);
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            std::abort();

        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new CFormattingTrace));
        runtime->AddService(typeid(qe::INtSystemService),
                            SmartPtr<qe::IService>(new qe::CNtSystemService(
                                SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new CStore(rix)));
        runtime->GetActivityFactoryLocatorService()->Add(
            CCheckPrivilegesActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CCheckPrivilegesActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"check");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CCheckPrivilegesActivity::m_name)));
        runtime->GetInstanceSchemaLocatorService()->Add(L"check", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activities run on this thread,
        // in its context, so that whatever they throw reaches this program.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"check", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        context = SmartPtr<Velix::CActivityExecutionContext>(
            new Velix::CActivityExecutionContext(instance, SmartPtr<Velix::CActivity>(new CCheckPrivilegesActivity)));
        self = VelixServer::CActivityHelper::GetSelfServerKey(SmartPtr<qe::IServiceProvider>(runtime));
        Build();
    }

    ~PrivilegeBodiesWorld()
    {
        context = nullptr;
        runtime->StopRuntime();
    }

    template <class T>
    SmartPtr<T> Insert(T* object)
    {
        SmartPtr<T> const held(object);
        SmartPtr<Rix::CRixObject> node(held);
        rix->Insert(node);
        return held;
    }

    static SmartPtr<VelixServer::CZemPolicyContainer> Policies(std::initializer_list<ULONG> revisions)
    {
        SmartPtr<VelixServer::CZemPolicyContainer> const container(new VelixServer::CZemPolicyContainer);
        for (ULONG revision : revisions) {
            SmartPtr<VelixServer::CZemPolicy> const policy(new VelixServer::CZemPolicy);
            policy->m_revision = revision;
            policy->m_content =
                L"<Policies><Policy uniqueName=\"SelfProtectMode\" value=\"1\" type=\"dword\"/></Policies>";
            container->Add(policy);
        }
        return container;
    }

    void Build()
    {
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, PrivilegeBodiesServer(L"1001")));
        Insert(new VelixServer::CHalcyra(PrivilegeBodiesServer(L"1001"), self));
        Insert(new VelixServer::CHalcyra(self, PrivilegeBodiesServer(L"2002")))->SetPolicyContainer(Policies({5, 7}));
        Insert(new VelixServer::CHalcyra(PrivilegeBodiesServer(L"2002"), PrivilegeBodiesServer(L"3003")));
        Insert(new VelixServer::CHalcyra(PrivilegeBodiesServer(L"6006"), PrivilegeBodiesServer(L"5005")));
        Insert(new VelixServer::CHalcyra(PrivilegeBodiesServer(L"5005"), PrivilegeBodiesServer(L"6006")));
        Insert(new VelixServer::CAdOrganizationUnit(Rix::g_NullKey, L"abc-def"))->SetPolicyContainer(Policies({5}));
        for (auto const& [rid, parent] : std::initializer_list<std::pair<wchar_t const*, Rix::CObjectKey>>{
                 {L"1", self}, {L"3", PrivilegeBodiesServer(L"2002")}, {L"2", PrivilegeBodiesServer(L"3003")}, {L"5", PrivilegeBodiesServer(L"3003")},
                 {L"0", Rix::g_NullKey}})
            Insert(new VelixServer::CZemService(parent, PrivilegeBodiesAgent(rid), false));

        Rix::CObjectKey const consoleKey = Rix::MakeObjectKey(L"Console", L"TamselAdministration", kConsoleSession);
        Insert(new VelixServer::CTamsel(Rix::g_NullKey, consoleKey))->SetConsoleId(kPrivilegeBodiesConsoleId);
        console =
            Insert(new VelixServer::CSession(consoleKey, Rix::MakeObjectKey(L"Session", L"Logic", kConsoleSession)));
        console->SetUserSid(kPrivilegeBodiesDomain + L"1107");
        Insert(new VelixServer::CSession(self, Rix::MakeObjectKey(L"Session", L"Logic",
                                                                  L"{B0000000-0000-4000-8000-000000000001}")))
            ->SetAccessMask(0x1065);
    }

    // The request from the console as it arrives: through the envelope codec,
    // the attachment sent from a file and received into one.
    SmartPtr<messaging::IMessage> Arrive(std::wstring const& action, std::wstring const& body,
                                         std::string const* attachment)
    {
        SmartPtr<messaging::IMessage> const sent = messaging::CreateMessage(3, action, body);
        auto& known = sent->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(kConsoleSession);
        known.SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Console", L"TamselAdministration", L"console", kPrivilegeBodiesConsoleId)));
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

    // Received attachments stay for whoever holds their streams.
    void Sweep()
    {
        for (auto const& entry : std::filesystem::directory_iterator(in))
            std::filesystem::remove_all(entry.path());
    }
};

[[noreturn]] void PrivilegeBodiesFinding(char const* what)
{
    std::fprintf(stderr, "privilege_bodies: %s\n", what);
    std::abort();
}

void Run(PrivilegeBodiesWorld& world, unsigned selector, ULONG mask, std::wstring const& body, std::string const* attachment)
{
    world.console->SetAccessMask(mask);
    std::wstring const action = kActions[selector % kActionCount];
    SmartPtr<messaging::IMessage> const message = world.Arrive(action, body, attachment);

    SmartPtr<CCheckPrivilegesActivity> const check(new CCheckPrivilegesActivity);
    check->SetValue(CCheckPrivilegesActivity::m_dpAction, _value_t(action));
    check->SetValue(CCheckPrivilegesActivity::m_dpSessionId, _value_t(kConsoleSession));
    check->SetValue(CCheckPrivilegesActivity::m_dpMessage, _value_t(message));
    if (check->Execute(world.context) != Velix::CActivity::Closed)
        PrivilegeBodiesFinding("the check did not close");

    // The routing runs whatever the check found, to reach it with every body.
    SmartPtr<CIsSubordinateRequestActivity> const route(new CIsSubordinateRequestActivity);
    route->SetValue(CIsSubordinateRequestActivity::m_dpMessage, _value_t(message));
    if (route->Execute(world.context) != Velix::CActivity::Closed)
        PrivilegeBodiesFinding("the routing did not close");
    _value_t const refused = route->GetValue(CIsSubordinateRequestActivity::m_dpException);
    auto const child =
        value_cast<SmartPtr<Rix::CObjectKey>>(route->GetValue(CIsSubordinateRequestActivity::m_dpChildServerKey));
    if (child) {
        if (refused.has_value())
            PrivilegeBodiesFinding("a child server and a refusal");
        SmartPtr<VelixServer::CHalcyra> const server(world.rix->Select(*child));
        if (!(server->GetParentKey() == world.self))
            PrivilegeBodiesFinding("the next server is no direct child of this one");
    }
    auto const copy = value_cast<SmartPtr<messaging::IMessage>>(
        route->GetValue(CIsSubordinateRequestActivity::m_dpChildServerMessage));
    if (!copy || copy->GetBody() != message->GetBody() ||
        copy->GetAttachments().GetCount() != message->GetAttachments().GetCount())
        PrivilegeBodiesFinding("the child copy lost the body or an attachment");
}

void Climb(PrivilegeBodiesWorld& world, unsigned selector, std::wstring const& body)
{
    Rix::CObjectKey const starts[] = {PrivilegeBodiesServer(L"3003"), PrivilegeBodiesServer(L"2002"), world.self, PrivilegeBodiesServer(L"1001"),
                                      PrivilegeBodiesServer(L"5005"), PrivilegeBodiesServer(L"9999"), Rix::g_NullKey};
    for (Rix::CObjectKey const& target :
         {starts[(selector / kActionCount) % (sizeof starts / sizeof starts[0])],
          Rix::MakeObjectKey(L"Server", L"Vantorel", body)}) {
        try {
            SmartPtr<Rix::CObjectKey> const next =
                CIsSubordinateRequestActivity::GetNextChainServer(world.rix, world.self, target);
            SmartPtr<VelixServer::CHalcyra> const server(world.rix->Select(*next));
            if (!(server->GetParentKey() == world.self))
                PrivilegeBodiesFinding("the next server is no direct child of this one");
        } catch (EGeneric const&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static PrivilegeBodiesWorld world;
    if (size < 2)
        return 0;
    unsigned const selector = data[0];
    ULONG mask = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (data[1] & (1u << bit))
            mask |= kRights[bit];
    std::wstring body;
    std::size_t i = 2;
    for (; i < size && data[i] != 0; ++i)
        body += static_cast<wchar_t>(data[i]);
    std::string attachment;
    bool const attached = i < size;
    if (attached)
        attachment.assign(reinterpret_cast<char const*>(data) + i + 1, size - i - 1);

    try {
        Run(world, selector, mask, body, attached ? &attachment : nullptr);
    } catch (EGeneric const&) {
    } catch (std::exception const& e) {
        PrivilegeBodiesFinding(e.what());
    }
    try {
        Climb(world, selector, body);
    } catch (EGeneric const&) {
    } catch (std::exception const& e) {
        PrivilegeBodiesFinding(e.what());
    }
    world.Sweep();
    return 0;
}
