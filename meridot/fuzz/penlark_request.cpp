// Arbitrary bodies of a console's "ApplyPenlark" request through the
// activity that applies it and the one that journals a refused one, on a
// real object model holding this server's own object and the real firewall
// product service. Both activities must always end; the apply either holds a
// failure or sets both computer lists, never neither; the refusal's entry
// always has its seven parameters.
//
// Input: the body text, a byte a character.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "meridot/config/apply_penlark_activity.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/halcyra.h"
#include "saffen/tracking_service.h"
#include "tiberan/penlark_service.h"

#include "fuzz_services.h"

namespace {

using VelixServer::CApplyPenlarkActivity;
using VelixServer::CApplyPenlarkErrorActivity;
namespace messaging = velix::messaging;

// Aborting is how a broken rule becomes visible: the fuzzer takes the abort as a crash and keeps
// the input that caused it. An exception could be caught on the way out and hide the finding.
// Since the function never returns, callers may go on as if the checked condition held.
[[noreturn]] void PenlarkRequestFinding(char const* what)
{
    std::fprintf(stderr, "penlark_request: %s\n", what);
    std::abort();
}

// One world serves every input of the process. Members are destroyed in reverse order, so root,
// declared first, outlives the object model, the runtime and the context that were built on top of
// it.
struct PenlarkRequestWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;

    // The order matters: the domain is joined before the computer's SID is asked for, and
    // services, factory and schema are in place before the runtime starts and an instance is
    // created from them.
    PenlarkRequestWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        if (platform::JoinDomain(L"ALPHA", L"alpha.test") != ERROR_SUCCESS)
            PenlarkRequestFinding("no domain to join");
        // This one object is both the runtime's system service and the source of the SID in the
        // server's key below, so the activities and the object model agree on which computer this
        // is.
        SmartPtr<qe::INtSystemService> const system(
            new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())));
        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
        runtime->AddService(typeid(qe::INtSystemService), SmartPtr<qe::IService>(system));
        runtime->AddService(typeid(Tiberan::IPenlarkService),
                            SmartPtr<qe::IService>(new Tiberan::CPenlarkService(Tiberan::IPenlarkService::CLogonInfo{},
                                                                                L"C:\\Penlark\\API")));
        // The factory is filed under the same m_name that the schema's root node carries; the two
        // must stay equal for the node to lead to this activity.
        runtime->GetActivityFactoryLocatorService()->Add(
            CApplyPenlarkActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CApplyPenlarkActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"penlark");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CApplyPenlarkActivity::m_name)));
        // CreateInstance below asks for the schema by this name, so a change here has to be made
        // there too.
        runtime->GetInstanceSchemaLocatorService()->Add(L"penlark", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activities run on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"penlark", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        context = SmartPtr<Velix::CActivityExecutionContext>(
            new Velix::CActivityExecutionContext(instance, SmartPtr<Velix::CActivity>(new CApplyPenlarkActivity)));

        // The key is built from this computer's own domain SID, which makes the inserted object
        // the server's own rather than some other server's.
        SmartPtr<VelixServer::CHalcyra> const self(new VelixServer::CHalcyra(
            Rix::g_NullKey, Rix::MakeObjectKey(L"Server", L"Vantorel", system->GetDomainComputerSID()->toString())));
        self->SetHostName(L"srv.alpha.test");
        SmartPtr<Rix::CRixObject> node(self);
        rix->Insert(node);
    }

    // The context holds the instance, which belongs to the runtime, so it is let go before the
    // runtime is stopped.
    ~PenlarkRequestWorld()
    {
        context = nullptr;
        runtime->StopRuntime();
    }

    // Only the body varies. Session and sender are constants, so a finding can be repeated from
    // the input bytes alone.
    static SmartPtr<messaging::IMessage> Request(std::wstring const& body)
    {
        SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(3, L"ApplyPenlark", body);
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(L"{C0000000-0000-4000-8000-000000000002}");
        known.SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Console", L"TamselConfiguration", L"console", L"{CONSOLE}")));
        return message;
    }
};

// The text is read only from a value that is set, so an unset property and an empty string look
// the same to the caller.
std::wstring TextOf(_value_t const& value) { return value.has_value() ? value.as_wstring() : std::wstring(); }

void Run(PenlarkRequestWorld& world, std::wstring const& body)
{
    SmartPtr<messaging::IMessage> const request = PenlarkRequestWorld::Request(body);

    // Each input gets new activities, so a property set by an earlier body can't be mistaken for a
    // result of this one.
    SmartPtr<CApplyPenlarkActivity> const apply(new CApplyPenlarkActivity);
    apply->SetValue(CApplyPenlarkActivity::m_dpMessage, _value_t(request));
    if (apply->Execute(world.context) != Velix::CActivity::Closed)
        PenlarkRequestFinding("the apply did not close");
    bool const failed = apply->GetValue(CApplyPenlarkActivity::m_dpException).has_value();
    // Both texts must be non-empty. An apply that set just one list counts as not listed, and
    // without a failure it is reported below.
    bool const listed = !TextOf(apply->GetValue(CApplyPenlarkActivity::m_dpAddList)).empty() &&
                        !TextOf(apply->GetValue(CApplyPenlarkActivity::m_dpRemoveList)).empty();
    // Equality catches two cases at once: true and true is a failure that still set both lists,
    // false and false is an apply that ended with neither outcome.
    if (failed == listed)
        PenlarkRequestFinding("the apply must either fail or list its computers");

    // The refusal runs for every body, also after an apply that succeeded. It gets a made
    // exception instead of the apply's own, so the journal path is reached whatever the apply
    // thought of the body.
    SmartPtr<CApplyPenlarkErrorActivity> const refusal(new CApplyPenlarkErrorActivity);
    refusal->SetValue(CApplyPenlarkErrorActivity::m_dpMessage, _value_t(request));
    refusal->SetValue(CApplyPenlarkErrorActivity::m_dpException,
                      _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(EGeneric()))));
    if (refusal->Execute(world.context) != Velix::CActivity::Closed)
        PenlarkRequestFinding("the refusal's entry did not close");
    auto const entry = value_cast<SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>>(
        refusal->GetValue(CApplyPenlarkErrorActivity::m_dpSessionActionInfo));
    // The null test comes first because the later tests read through the pointer.
    if (!entry || entry->eventCode != 517 || entry->messageTemplate != 883 || entry->parameters.size() != 7)
        PenlarkRequestFinding("the refusal's entry is not whole");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Built on the first input and then kept, as joining a domain and starting a runtime for each
    // input would be slow.
    static PenlarkRequestWorld world;
    std::wstring body;
    // Bytes are unsigned, so 0xE9 becomes U+00E9 and no character lies above U+00FF. A zero byte
    // stays in the body, because the string carries its own length.
    for (std::size_t i = 0; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    Run(world, body);
    return 0;
}
