// A console's "GetServiceInfo" body through the three steps of the request:
// the question read for the agent it names (and copied, headers dropped, for
// that agent), the journal record of who asked about which agent, and the
// agent's answer handed back unread. The model holds this server, one of
// its agents, a child server, a console's session and the agent's own.
//
// The question passes exactly when the same XML reader finds
// /GetServiceInfo/Agent with "class", "type" and "CSID" and a console asks:
// then the agent's key is those three. The copy is always made and carries
// the body as it came. The journal record is always written, 300 or 301 for
// a refused question, with the session's user first and, when the body
// names an object of the model that has a host, its host, CSID, type and
// class after the requester's four fields. An exception answer becomes the
// request's failure; any other answer goes back with the body it brought.
//
// Input: the first byte's bit 0 makes the agent's own session ask, bit 1
// makes the answer an exception message; the rest is the body of the
// question and of the answer, a byte a character.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "meridot/service_info_activities.h"
#include "quornel/endpoint_address.h"
#include "quornel/message.h"
#include "quornel/message_headers.h"
#include "quornel/messaging_factories.h"
#include "rix/object_key.h"
#include "rix/rix.h"
#include "rixserver/console.h"
#include "rixserver/halcyra.h"
#include "rixserver/session.h"
#include "rixserver/zem_service.h"
#include "saffen/tracking_service.h"

#include "fuzz_runtime.h"

namespace service_info_fuzz {

using VelixServer::CGetServiceInfoActivity;
using VelixServer::CGetServiceInfoCompleteActivity;
using VelixServer::CGetServiceInfoTrackingActivity;
using velix::messaging::IMessage;
using Record = VelixServer::ITrackingService::CSessionActionInfo;

std::wstring const kDomain = L"S-1-5-21-80-81-82-";
std::wstring const kConsoleSession = L"{5E0C0000-0000-4000-8000-00000000C001}";
std::wstring const kAgentSession = L"{5E0C0000-0000-4000-8000-00000000A001}";

[[noreturn]] void Finding(char const* what)
{
    std::fprintf(stderr, "service_info: %s\n", what);
    std::abort();
}

struct World {
    SmartPtr<Rix::IRix> rix = Rix::CreateRix(nullptr);
    meridot_fuzz::CActivityRuntime runtime{rix};
    SmartPtr<Velix::CActivityExecutionContext> context;

    World()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        context = runtime.Start<CGetServiceInfoActivity>();

        Rix::CObjectKey const self = Rix::MakeObjectKey(L"Server", L"Vantorel", kDomain + L"1000");
        Rix::CObjectKey const agent = Rix::MakeObjectKey(L"Service", L"Vantorel", kDomain + L"1101");
        Insert(new VelixServer::CHalcyra(Rix::g_NullKey, self))->SetHostName(L"srv.alpha.test");
        Insert(new VelixServer::CHalcyra(self, Rix::MakeObjectKey(L"Server", L"Vantorel", kDomain + L"2000")))
            ->SetHostName(L"child.alpha.test");
        Insert(new VelixServer::CZemService(self, agent, false))->SetHostName(L"pc1.alpha.test");

        Rix::CObjectKey const console = Rix::MakeObjectKey(L"Console", L"TamselAdministration", kConsoleSession);
        Insert(new VelixServer::CTamsel(Rix::g_NullKey, console))->SetConsoleId(L"{CONSOLE}");
        SmartPtr<VelixServer::CSession> const asking =
            Insert(new VelixServer::CSession(console, Rix::MakeObjectKey(L"Session", L"Logic", kConsoleSession)));
        asking->SetUserName(L"ALPHA\\admin");
        asking->SetUserSid(kDomain + L"500");
        Insert(new VelixServer::CSession(agent, Rix::MakeObjectKey(L"Session", L"Logic", kAgentSession)))
            ->SetUserSid(kDomain + L"1101");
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

struct Named {
    std::wstring classValue, type, csid;
};

// The agent the body names, as the same XML reader finds it.
std::optional<Named> NamedAgent(std::wstring const& body)
{
    ko::CoInitializeEx const com;
    xml::pdocument document;
    if (!document.put_xml_text(body) || !document.get_root().valid())
        return std::nullopt;
    xml::pnode const agent = document >> xml::node(L"/GetServiceInfo/Agent");
    if (!agent.valid())
        return std::nullopt;
    Named named;
    for (auto [name, value] : {std::pair{L"class", &named.classValue}, std::pair{L"type", &named.type},
                               std::pair{L"CSID", &named.csid}}) {
        xml::pnode const attribute = agent.get_attribute(name);
        if (!attribute.valid())
            return std::nullopt;
        *value = attribute.get_text().wstr();
    }
    return named;
}

// The session a message names; none when it has no such header.
std::optional<std::wstring> SessionOf(IMessage const& message)
{
    try {
        return message.GetHeaders()->GetWellKnownHeaders().GetSessionID();
    } catch (EGeneric const&) {
        return std::nullopt;
    }
}

template <class T>
SmartPtr<T> ObjectOf(Velix::CActivity& activity, SmartPtr<Velix::CDependencyProperty> const& property)
{
    _value_t const value = activity.GetValue(property);
    return value.has_value() && value.is_object() ? value_cast<SmartPtr<T>>(value) : SmartPtr<T>();
}

void Run(World& world, bool agentAsks, bool exceptionAnswer, std::wstring const& body)
{
    std::wstring const session = agentAsks ? kAgentSession : kConsoleSession;
    SmartPtr<IMessage> const request = velix::messaging::CreateMessage(3, L"GetServiceInfo", body);
    auto& known = request->GetHeaders()->GetWellKnownHeaders();
    known.SetSessionID(session);
    known.SetFrom(velix::network::CEndpointAddress(
        agentAsks ? velix::network::CEndpointComponent(L"Service", L"Vantorel", L"agent", kDomain + L"1101")
                  : velix::network::CEndpointComponent(L"Console", L"TamselAdministration", L"console", L"{CONSOLE}")));

    SmartPtr<CGetServiceInfoActivity> const ask(new CGetServiceInfoActivity);
    ask->SetValue(CGetServiceInfoActivity::m_dpMessage, _value_t(request));
    if (ask->Execute(world.context) != Velix::CActivity::Closed)
        Finding("the question did not close");
    SmartPtr<qe::CExceptionHolder> const refused =
        ObjectOf<qe::CExceptionHolder>(*ask, CGetServiceInfoActivity::m_dpException);
    SmartPtr<IMessage> const copy = ObjectOf<IMessage>(*ask, CGetServiceInfoActivity::m_dpServiceMessage);
    if (!copy || copy->GetBody() != body || SessionOf(*copy))
        Finding("the agent's copy is not the question without its headers");
    std::optional<Named> const named = NamedAgent(body);
    if (!refused != (named && !agentAsks))
        Finding(refused ? "a readable question from a console was refused"
                        : "an unreadable question, or an agent's, passed");
    if (!refused) {
        SmartPtr<Rix::CObjectKey> const key = ObjectOf<Rix::CObjectKey>(*ask, CGetServiceInfoActivity::m_dpServiceKey);
        if (!key || *key != Rix::MakeObjectKey(named->classValue, named->type, named->csid))
            Finding("the question goes to another agent than it names");
    }

    SmartPtr<CGetServiceInfoTrackingActivity> const journal(new CGetServiceInfoTrackingActivity);
    journal->SetValue(CGetServiceInfoTrackingActivity::m_dpMessage, _value_t(request));
    if (refused)
        journal->SetValue(CGetServiceInfoTrackingActivity::m_dpException, _value_t(refused));
    if (journal->Execute(world.context) != Velix::CActivity::Closed)
        Finding("the journal step did not close");
    SmartPtr<Record> const record = ObjectOf<Record>(*journal, CGetServiceInfoTrackingActivity::m_dpSessionActionInfo);
    if (!record || record->eventCode != (refused ? 301u : 300u))
        Finding("no journal record, or one of the other outcome");
    std::vector<std::wstring> const parameters(record->parameters.begin(), record->parameters.end());
    if (parameters.size() < 4 || parameters[1] != kDomain + (agentAsks ? L"1101" : L"500"))
        Finding("the journal record does not name the asking session's user");
    if (named) {
        SmartPtr<Rix::CRixObject> const object =
            world.rix->TrySelect(Rix::MakeObjectKey(named->classValue, named->type, named->csid));
        if (auto const* found = dynamic_cast<VelixServer::CZemObject const*>(object.get())) {
            std::wstring const type = named->type;
            if (parameters.size() < 8 || parameters[4] != found->GetHostName() || parameters[5] != named->csid ||
                parameters[6] != type || parameters[7] != named->classValue)
                Finding("the journal record does not name the agent the body names");
        }
    }

    SmartPtr<IMessage> const answer =
        velix::messaging::CreateMessage(3, exceptionAnswer ? L"Exception" : L"GetServiceInfo.Response", body);
    SmartPtr<CGetServiceInfoCompleteActivity> const complete(new CGetServiceInfoCompleteActivity);
    complete->SetValue(CGetServiceInfoCompleteActivity::m_dpMessage, _value_t(answer));
    if (complete->Execute(world.context) != Velix::CActivity::Closed)
        Finding("the answer did not close");
    bool const failed = ObjectOf<qe::CExceptionHolder>(*complete, CGetServiceInfoCompleteActivity::m_dpException).get();
    SmartPtr<IMessage> const relayed =
        ObjectOf<IMessage>(*complete, CGetServiceInfoCompleteActivity::m_dpResponseMessage);
    if (failed != exceptionAnswer || (relayed.get() != nullptr) == exceptionAnswer)
        Finding("an answer taken for what it is not");
    if (relayed && relayed->GetBody() != body)
        Finding("the answer handed back is not the agent's");
}

} // namespace service_info_fuzz

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static service_info_fuzz::World world;
    if (size == 0)
        return 0;
    service_info_fuzz::Run(world, (data[0] & 1) != 0, (data[0] & 2) != 0, std::wstring(data + 1, data + size));
    return 0;
}
