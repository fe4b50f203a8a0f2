/*
 * Builds one UAEvent message from an agent's alert data and sends a clone of it to each console in
 * the object model that the caller did not exclude. DispatchUaNotice creates the message first, so
 * a failure there reaches the caller before anything is sent. Each console then gets its own
 * session lookup, channel and asynchronous request. The channel travels as the request's state,
 * which is how OnNoticeAnswered finds it again to end the request and close it.
 */
#include "ua_notice_dispatch_service.h"

#include <algorithm>
#include <string>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "ko/xml.h"
#include "platform/catch_all.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "quornel/async_operation.h"
#include "quornel/channel_factory.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_port.h"
#include "quornel/message.h"
#include "quornel/messaging_factories.h"
#include "quornel/request_channel.h"
#include "quornel/session.h"
#include "rix/rix.h"
#include "saffen/rix_service.h"

namespace Halcyra {

namespace {

// Looks a service up by its type and raises the null-argument error, with the given name, when the
// locator has none. The constructor's initializers can therefore call through the result without a
// test of their own.
template <class Service>
SmartPtr<Service> Required(SmartPtr<qe::IServiceLocator> const& locator, wchar_t const* name)
{
    if (!locator)
        qe::Guard::ThrowNullArgumentException(L"locator");
    SmartPtr<Service> service(locator->Get(qe::TypeInfo(typeid(Service))));
    if (!service)
        qe::Guard::ThrowNullArgumentException(name);
    return service;
}

void Attribute(xml::pnode& node, wchar_t const* name, std::wstring const& value)
{
    node << xml::attribute(name) << value;
}

// Element texts are written as plain numbers: the notice carries no typed
// values, and so no data-type attribute or namespace.
xml::pnode AppendNumberElement(xml::pnode& parent, wchar_t const* name, std::wstring const& text)
{
    // The element is parsed in a document of its own and its root is then appended to the parent.
    // Name and text go in unescaped, so they must hold no markup; BuildNotice passes only digits
    // as text. The returned node is the appended one, so the caller can still add attributes to
    // it.
    xml::pdocument made;
    made.put_xml_text(L"<" + std::wstring(name) + L">" + text + L"</" + std::wstring(name) + L">");
    return parent.append(made.get_root());
}

// The root UAEvent holds Agent and UA, and UA holds UACounts and Es. The count attribute is the
// caller's number and is not derived from the size of events, so the two may differ.
xml::pdocument BuildNotice(Rix::CObjectKey const& agent, std::wstring const& uaId, std::uint32_t count,
                           VelixServer::CZemObject::CUaCounters const* counters, std::uint32_t uaMarker,
                           std::vector<IUaNoticeDispatchService::UaInfoItem> const& events)
{
    xml::pdocument document;
    if (!document.put_xml_text(L"<UAEvent/>"))
        qe::Guard::ThrowNullArgumentException(L"document");
    xml::pnode root = document.get_root();
    xml::pnode agentNode = root << xml::element(L"Agent");
    Attribute(agentNode, L"class", Rix::GetClassValue(agent));
    Attribute(agentNode, L"type", Rix::GetTypeValue(agent));
    Attribute(agentNode, L"CSID", agent.GetInstanceID());

    xml::pnode ua = root << xml::element(L"UA");
    Attribute(ua, L"uaMarker", std::to_wstring(uaMarker));
    Attribute(ua, L"count", std::to_wstring(count));
    Attribute(ua, L"uaid", uaId);

    xml::pnode countsNode = ua << xml::element(L"UACounts");
    // An agent whose counters were never reported has none to give: its
    // notice carries an empty list rather than failing.
    if (counters) {
        for (auto const& [threatLevel, number] : counters->m_counts) {
            // A number of 4 stored under threat level 2 becomes a Count element with the text 4
            // and threatLevel "2".
            xml::pnode item = AppendNumberElement(countsNode, L"Count", std::to_wstring(number));
            Attribute(item, L"threatLevel", std::to_wstring(static_cast<std::int32_t>(threatLevel)));
        }
    }

    xml::pnode list = ua << xml::element(L"Es");
    std::int32_t position = 0;
    for (IUaNoticeDispatchService::UaInfoItem const& event : events) {
        xml::pnode item = list << xml::element(L"E");
        // Raised before use, so the positions start at 1 and follow the order of the vector.
        Attribute(item, L"i", std::to_wstring(++position));
        Attribute(item, L"o", std::to_wstring(event.o));
        Attribute(item, L"id", std::to_wstring(event.id));
        Attribute(item, L"s", event.s);
        Attribute(item, L"c", std::to_wstring(event.c));
        Attribute(item, L"tl", std::to_wstring(event.tl));
    }
    return document;
}

// The console's own session; a console without one raises the manager's
// argument error "sessionID" and gets nothing.
SmartPtr<velix::network::ISession> ConsoleSession(velix::network::ICommunicationManager& manager,
                                                  qe::CGuid const& guid)
{
    // A null session becomes an exception here, so the loop in DispatchUaNotice can use the result
    // unchecked and treat a console without a session like any other failed send.
    SmartPtr<velix::network::ISession> session = manager.GetSession(guid);
    if (!session)
        qe::Guard::ThrowArgumentException(L"sessionID");
    return session;
}

// On a messaging thread: the reply is of no interest, the channel is closed.
void OnNoticeAnswered(SmartPtr<velix::IAsyncHandle> handle)
{
    // Nothing may escape into the messaging thread that runs this callback, hence the outer
    // handler around everything, Close included.
    try {
        // The state is the channel that DispatchUaNotice passed as the last argument of
        // BeginRequest.
        SmartPtr<velix::network::IRequestChannel> const channel(handle->GetAsyncState());
        if (!channel)
            return;
        try {
            // Has its own handler so that a request that ended in an error still gets its channel
            // closed below.
            channel->EndRequest(handle);
        } VELIX_CATCH_ALL {
        }
        channel->Close();
    } VELIX_CATCH_ALL {
    }
}

} // namespace

// The locator is copied into m_locator and not moved, because the two initializers after it still
// read the parameter.
CUaNoticeDispatchServiceCore::CUaNoticeDispatchServiceCore(SmartPtr<qe::IServiceLocator> locator)
    : m_trace(locator, nullptr),
      m_locator(locator),
      m_rix(Required<VelixServer::IRixService>(locator, L"IRixService")->GetRix()),
      m_manager(Required<velix::network::ICommunicationManagerService>(locator, L"ICommunicationManagerService")
                    ->GetCommunicationManager())
{
}

CUaNoticeDispatchServiceCore::~CUaNoticeDispatchServiceCore() = default;

void CUaNoticeDispatchServiceCore::DispatchUaNotice(Rix::CObjectKey const& agent, std::wstring const& uaId,
                                                    std::uint32_t count,
                                                    SmartPtr<VelixServer::CZemObject::CUaCounters const> const& counters,
                                                    std::uint32_t uaMarker, std::vector<UaInfoItem> const& events,
                                                    std::list<std::wstring> const& excludedSessions)
{
    SmartPtr<velix::messaging::IMessage> notice;
    {
        // Declared first in the block, so it is destroyed last, after the factories and the
        // temporary document.
        ko::CoInitializeEx const com;
        SmartPtr<velix::messaging::IMessagingFactories> const factories =
            m_manager->GetEnvironment()->GetMessagingFactories();
        // The counters are passed as a plain pointer that may be null; the caller's smart pointer
        // keeps them alive for the whole call.
        notice = factories->CreateMessage(factories->GetMessageDefaultVersion(), L"UAEvent",
                                          BuildNotice(agent, uaId, count, counters.get(), uaMarker, events));
    }

    // With no console in the model the loop does not run and the call ends quietly.
    Rix::ObjectList const consoles = m_rix->Select(Rix::MakeObjectType(L"Console", L"TamselMonitoring"));
    for (SmartPtr<Rix::CRixObject> const& console : consoles) {
        std::wstring const sessionId = console->GetKey().GetInstanceID();
        // Session ids are compared as exact text: an excluded id that differs only in letter case
        // does not match, and that console still gets the notice.
        if (std::find(excludedSessions.begin(), excludedSessions.end(), sessionId) != excludedSessions.end())
            continue;
        try {
            // The id is parsed inside the try as well, so an EGeneric raised for a malformed one
            // costs only this console its notice.
            SmartPtr<velix::network::ISession> const session = ConsoleSession(*m_manager, qe::CGuid(sessionId));
            SmartPtr<velix::network::IRequestChannelFactory> const factory = session->GetRequestChannelFactory();
            if (!factory)
                qe::Guard::ThrowNullPointerException(L"factory");
            SmartPtr<velix::network::IRequestChannel> const channel =
                factory->CreateChannel(velix::network::CEndpointPort(L"ZemClient", 443, L""));
            channel->Open();
            velix::messaging::HeaderFilter headers;
            velix::messaging::IMessage::AttachmentFilter attachments;
            velix::AsyncCallback callback;
            callback.Add(&OnNoticeAnswered);
            // Each request gets its own clone, so the one notice serves the whole loop. Passing
            // the channel as state hands it to OnNoticeAnswered after this iteration's own pointer
            // is gone; without it the callback would find no channel to close.
            channel->BeginRequest(notice->Clone(headers, attachments), callback, SmartPtr<SmartPtrObj>(channel));
        } catch (EGeneric const&) {
            // One console's failure is that console's alone.
        }
    }
}

} // namespace Halcyra
