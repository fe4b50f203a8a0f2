// Arbitrary bodies of a console's "ConfirmUAEvents" request through the
// confirmation, its refusal's journal entry and its journal items, on a real
// object model holding the session and two agents and an in-process
// confirmation service over alerts kept in memory. Both activities always
// close and always leave their entry; a confirmation that holds no failure
// is a success entry; the confirming user is always the session's; only the
// EGeneric family leaves the journal items.
//
// Input: the body text, a byte a character.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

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
#include "meridot/journal_items.h"
#include "meridot/session_action_writer.h"
#include "meridot/ua_log_activities.h"
#include "platform/scoped_machine_root.h"
#include "qe/exception_holder.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/rix.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/tracking_service.h"
#include "saffen/ua_confirm_service.h"

#include "fuzz_services.h"

namespace {

using VelixServer::CConfirmUAEventsActivity;
using VelixServer::CConfirmUAEventsErrorActivity;
using VelixServer::IUaConfirmService;
namespace messaging = velix::messaging;

// The id keys the session in the object model and goes into the request's header and the
// activity's session property; all three must match for the user to be found.
wchar_t const kConfirmFuzzSession[] = L"{C0000000-0000-4000-8000-000000000081}";
// Set on the session and put nowhere in the request, so a confirmation under another name cannot
// have taken its user from the session.
wchar_t const kConfirmFuzzUser[] = L"ALPHA\\operator";

[[noreturn]] void ConfirmFinding(char const* what)
{
    std::fprintf(stderr, "confirm_ua_events: %s\n", what);
    std::abort();
}

// Alerts 1 to 20 of two agents at levels 0 to 12, confirmed by the user the
// call names; every call checks that user.
class CMemoryConfirmations : public IUaConfirmService {
public:
    // Refills the alerts before each input, so that confirmations made by one do not carry over to
    // the next. Odd ids belong to the first agent and even ids to the second, and the level is the
    // id modulo 13: alert 15 is the first agent's at level 2, alert 13 is at level 0.
    void Reset()
    {
        std::lock_guard const lock(m_lock);
        m_alerts.clear();
        for (std::int64_t id = 1; id <= 20; ++id)
            m_alerts[id] = {{L"Service", L"Vantorel", id % 2 != 0 ? L"S-1-5-21-7-1" : L"S-1-5-21-7-2"},
                            static_cast<std::uint32_t>(id % 13), false};
    }
    void ConfirmAgents(CAgentKeys const& agents, std::wstring const& userName, std::wstring const&, _time_t const&,
                       CThreatLevels const& threatLevels) override
    {
        Check(userName);
        std::lock_guard const lock(m_lock);
        // An empty agent list confirms nothing, while an empty level list admits all levels. An
        // agent named twice changes nothing more, since the flag is just set again.
        for (auto& [id, alert] : m_alerts)
            for (CAgentKey const& agent : agents)
                if (agent == alert.agent && Chosen(alert.level, threatLevels))
                    alert.confirmed = true;
    }
    void ConfirmEvents(CEventIds const& eventIds, std::wstring const& userName, std::wstring const&,
                       _time_t const&) override
    {
        Check(userName);
        std::lock_guard const lock(m_lock);
        for (std::int64_t const id : eventIds) {
            // Looked up with find, because operator[] would add an alert for an unknown id. Ids
            // such as 0, -1 or 21 are passed over without an error.
            auto const found = m_alerts.find(id);
            if (found != m_alerts.end())
                found->second.confirmed = true;
        }
    }
    void ConfirmAll(std::wstring const& userName, std::wstring const&, _time_t const&,
                    CThreatLevels const& threatLevels) override
    {
        Check(userName);
        std::lock_guard const lock(m_lock);
        for (auto& [id, alert] : m_alerts)
            if (Chosen(alert.level, threatLevels))
                alert.confirmed = true;
    }
    CAgentsUnconfirmedCounts GetUnconfirmedCounts() override
    {
        std::lock_guard const lock(m_lock);
        CAgentsUnconfirmedCounts counts;
        // Missing entries start at zero when first counted, so an agent whose alerts are all
        // confirmed does not appear in the result at all.
        for (auto const& [id, alert] : m_alerts)
            if (!alert.confirmed)
                ++counts[alert.agent][alert.level];
        return counts;
    }
    CUnconfirmedCounts GetUnconfirmedCounts(CAgentKey const& agent) override
    {
        // Calls the other overload before taking any lock: that one locks the mutex itself, and
        // std::mutex must not be locked twice by one thread.
        CAgentsUnconfirmedCounts const all = GetUnconfirmedCounts();
        auto const found = all.find(agent);
        return found == all.end() ? CUnconfirmedCounts() : found->second;
    }

private:
    struct CAlert {
        CAgentKey agent;
        std::uint32_t level = 0;
        bool confirmed = false;
    };
    // Called before the lock is taken and before an alert changes, so a wrong user stops the run
    // with the alerts untouched.
    static void Check(std::wstring const& userName)
    {
        if (userName != kConfirmFuzzUser)
            ConfirmFinding("a confirmation not as the session's user");
    }
    static bool Chosen(std::uint32_t level, CThreatLevels const& levels)
    {
        // No levels given means no filter on level.
        if (levels.empty())
            return true;
        for (std::int32_t const chosen : levels)
            if (static_cast<std::int64_t>(chosen) == static_cast<std::int64_t>(level))
                return true;
        return false;
    }

    std::mutex m_lock;
    std::map<std::int64_t, CAlert> m_alerts;
};

// The machine root is declared first, so it is in place before the model and the runtime are made
// and goes away after them.
struct ConfirmWorld {
    platform::ScopedMachineRoot root;
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    SmartPtr<CMemoryConfirmations> confirmations{new CMemoryConfirmations};
    SmartPtr<Velix::CVelixRuntime> runtime;
    SmartPtr<Velix::CActivityExecutionContext> context;

    ConfirmWorld()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        runtime = SmartPtr<Velix::CVelixRuntime>(new Velix::CVelixRuntime(L"fuzz"));
        runtime->AddService(typeid(qe::ITraceService), SmartPtr<qe::IService>(new meridot_fuzz::CFormattingTrace));
        runtime->AddService(typeid(VelixServer::IRixService), SmartPtr<qe::IService>(new meridot_fuzz::CStore(rix)));
        // A second owner is made from the raw pointer, which relies on the reference count living
        // in the object itself. Both pointers reach the same alerts, so Reset acts on what the
        // service confirms.
        runtime->AddService(typeid(IUaConfirmService), SmartPtr<qe::IService>(confirmations.get()));
        // The factory is registered under the name that the schema's root node carries, and the
        // schema under the name CreateInstance asks for. Services, factory and schema are all in
        // place before the runtime starts.
        runtime->GetActivityFactoryLocatorService()->Add(
            CConfirmUAEventsActivity::m_name,
            SmartPtr<Velix::IActivityFactory>(new Velix::CActivityFactory<CConfirmUAEventsActivity>));
        SmartPtr<Velix::CSchema> schema(new Velix::CSchema);
        schema->SetName(L"confirm");
        schema->SetRootNode(SmartPtr<Velix::CSchemaNode>(new Velix::CSchemaNode(CConfirmUAEventsActivity::m_name)));
        runtime->GetInstanceSchemaLocatorService()->Add(L"confirm", schema);
        runtime->StartRuntime();
        // An instance that never starts: the activities run on this thread.
        SmartPtr<Velix::CVelixInstance> const instance = runtime->CreateInstance(
            Velix::EExecutionPriority::Normal, L"confirm", {}, Velix::CVelixRuntime::CreateNewInstanceID());
        // Made with an activity of its own just to have a context. The activities that Run creates
        // are executed with this one, which is reused for all inputs.
        context = SmartPtr<Velix::CActivityExecutionContext>(
            new Velix::CActivityExecutionContext(instance, SmartPtr<Velix::CActivity>(new CConfirmUAEventsActivity)));

        // Its parent key is the console's, the same "{CONSOLE}" that Request gives as the sender.
        SmartPtr<VelixServer::CSession> const session(
            new VelixServer::CSession(Rix::MakeObjectKey(L"Console", L"TamselConfiguration", L"{CONSOLE}"),
                                      Rix::MakeObjectKey(L"Session", L"Logic", kConfirmFuzzSession)));
        session->SetUserName(kConfirmFuzzUser);
        session->SetUserSid(L"S-1-5-21-1-22-33-2001");
        Insert(SmartPtr<Rix::CRixObject>(session));
        // These ids must equal the ones Reset gives the alerts, so that agents in the model and
        // agents with alerts are the same two.
        for (wchar_t const* sid : {L"S-1-5-21-7-1", L"S-1-5-21-7-2"}) {
            SmartPtr<VelixServer::CZemService> const agent(new VelixServer::CZemService(
                Rix::g_NullKey, Rix::MakeObjectKey(L"Service", L"Vantorel", sid), false));
            agent->SetHostName(std::wstring(sid) + L".alpha.test");
            Insert(SmartPtr<Rix::CRixObject>(agent));
        }
    }

    // The context holds an instance of the runtime, so it is released before the runtime is
    // stopped. Left to the members' own destruction, it would go only after this body had run.
    ~ConfirmWorld()
    {
        context = nullptr;
        runtime->StopRuntime();
    }

    void Insert(SmartPtr<Rix::CRixObject> object) { rix->Insert(object); }

    static SmartPtr<messaging::IMessage> Request(std::wstring const& body)
    {
        SmartPtr<messaging::IMessage> const message = messaging::CreateMessage(3, L"ConfirmUAEvents", body);
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        known.SetSessionID(kConfirmFuzzSession);
        known.SetFrom(velix::network::CEndpointAddress(
            velix::network::CEndpointComponent(L"Console", L"TamselConfiguration", L"console", L"{CONSOLE}")));
        return message;
    }
};

using ConfirmEntry = SmartPtr<VelixServer::ITrackingService::CSessionActionInfo>;

// Tells an activity that set no entry from one that set a null pointer. Past this call the entry
// can be used without another test.
ConfirmEntry ConfirmEntryOf(_value_t const& value)
{
    if (!value.has_value())
        ConfirmFinding("no journal entry");
    ConfirmEntry const entry = value_cast<ConfirmEntry>(value);
    if (!entry)
        ConfirmFinding("an empty journal entry");
    return entry;
}

// Takes one body through three steps: the confirmation, the refusal's entry for the same request,
// and the parser of journal items alone. The last two run whether or not the confirmation
// succeeded.
void Run(ConfirmWorld& world, std::wstring const& body)
{
    world.confirmations->Reset();
    SmartPtr<messaging::IMessage> const request = ConfirmWorld::Request(body);

    SmartPtr<CConfirmUAEventsActivity> const confirm(new CConfirmUAEventsActivity);
    confirm->SetValue(CConfirmUAEventsActivity::m_dpMessage, _value_t(request));
    confirm->SetValue(CConfirmUAEventsActivity::m_dpSessionId, _value_t(std::wstring(kConfirmFuzzSession)));
    if (confirm->Execute(world.context) != Velix::CActivity::Closed)
        ConfirmFinding("the confirmation did not close");
    // A failed confirmation still closes and reports its failure through this property, not by
    // throwing, so the property decides which entry is expected.
    bool const failed = confirm->GetValue(CConfirmUAEventsActivity::m_dpException).has_value();
    ConfirmEntry const entry = ConfirmEntryOf(confirm->GetValue(CConfirmUAEventsActivity::m_dpSessionActionInfo));
    // Code and template go in pairs: 38 with 838 for success, 39 with 839 for failure. A body that
    // fails but leaves 38, or a mixed pair such as 39 with 838, is a finding.
    if (entry->eventCode != (failed ? 39u : 38u) || entry->messageTemplate != (failed ? 839u : 838u))
        ConfirmFinding("the entry does not say what the confirmation did");
    // Emptiness is tested first, since front() on an empty vector is undefined.
    if (entry->parameters.empty() || entry->parameters.front() != kConfirmFuzzUser)
        ConfirmFinding("the entry does not name the session's user first");

    SmartPtr<CConfirmUAEventsErrorActivity> const refusal(new CConfirmUAEventsErrorActivity);
    refusal->SetValue(CConfirmUAEventsErrorActivity::m_dpMessage, _value_t(request));
    // A plain framework exception stands in for the failure, so this entry must be the 39 and 839
    // pair even when the confirmation above succeeded.
    refusal->SetValue(CConfirmUAEventsErrorActivity::m_dpException,
                      _value_t(SmartPtr<qe::CExceptionHolder>(new qe::CExceptionHolder(EGeneric()))));
    if (refusal->Execute(world.context) != Velix::CActivity::Closed)
        ConfirmFinding("the refusal's entry did not close");
    ConfirmEntry const refused = ConfirmEntryOf(refusal->GetValue(CConfirmUAEventsErrorActivity::m_dpSessionActionInfo));
    // The entry must hold eight parameters whatever the body contained, so a body that cannot be
    // read may not shorten the list.
    if (refused->eventCode != 39u || refused->messageTemplate != 839u || refused->parameters.size() != 8)
        ConfirmFinding("the refusal's entry is not whole");

    // The journal items alone: anything but the framework's errors escapes
    // to the runtime.
    xml::pdocument document;
    // A body that is not well-formed XML ends here, because the parser of journal items takes a
    // document. The two activities above have already been given such a body as text.
    if (document.put_xml_text(body)) {
        SmartPtr<VelixServer::CSessionActionWriter> const writer(
            new VelixServer::CSessionActionWriter(38, 39, 838, 839));
        // Just the framework's family is caught. Any other exception leaves the fuzzer's entry
        // point and ends the process, which is how it gets reported.
        try {
            VelixServer::ParseConfirmUAEventsRequest(world.rix, SmartPtr<VelixServer::IWriteHelperNode>(writer),
                                                     document);
        } catch (EGeneric const&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    // Built once, because starting a runtime for each input would be slow. The alerts are the part
    // that Run puts back.
    static ConfirmWorld world;
    // All bytes belong to the text, with none set aside as a selector, so an empty input is still
    // run, as an empty body.
    std::wstring body;
    for (std::size_t i = 0; i < size; ++i)
        body += static_cast<wchar_t>(data[i]);
    Run(world, body);
    return 0;
}
