#pragma once
// The client side of the tests that post requests to a running server
// module (servicehost) over HTTPS.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "outside_tools.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/envelope_namespace.h"
#include "quornel/message_codec.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"

namespace halcyra_test {

// Message bodies as a client's runtime encodes and decodes them, and a
// request posted to a running server with curl, framed by the packet tool
// that knows the wire layout on its own.
class CClientCodec {
public:
    CClientCodec()
    {
        m_previousFactory = xml::xml_current_factory();
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        m_manager = velix::network::CreateCommunicationManager(m_locator, L"", velix::network::CCommunicationTimeout());
    }
    ~CClientCodec()
    {
        m_manager = nullptr;
        velix::network::DeregisterEndpointAddressXmlFactory();
        xml::xml_register_factory(m_previousFactory);
    }
    CClientCodec(CClientCodec const&) = delete;
    CClientCodec& operator=(CClientCodec const&) = delete;

    // Several agents' threads share one codec: the runtime's factories are
    // registered once per process.
    std::string Encode(SmartPtr<velix::messaging::IMessage> const& message)
    {
        std::lock_guard<std::mutex> const lock(m_lock);
        SmartPtr<velix::data::IReadStream> const stream(m_manager->GetEnvironment()->GetMessageEncoder()->Execute(message));
        std::string bytes;
        char buffer[65536];
        for (std::uint64_t got; (got = stream->Read(reinterpret_cast<BYTE*>(buffer), sizeof buffer)) != 0;) {
            bytes.append(buffer, got);
        }
        return bytes;
    }

    SmartPtr<velix::messaging::IMessage> Decode(std::string const& bytes)
    {
        std::lock_guard<std::mutex> const lock(m_lock);
        auto const environment = m_manager->GetEnvironment();
        auto const demultiplexer = environment->GetCSPMultiplexerFactories()->CreateDemultiplexer();
        demultiplexer->Write(reinterpret_cast<BYTE const*>(bytes.data()), bytes.size());
        return environment->GetMessageDecoder()->Execute(demultiplexer);
    }

    // What an agent sends: on its packet session, from its computer (name
    // and SID), the body and the files attached (each attachment's name and
    // the file's path).
    struct CAgentRequest {
        qe::CGuid session;
        std::wstring computer = L"HOST1";
        std::wstring sid = L"agent-1";
        std::wstring body;
        std::vector<std::pair<std::wstring, std::wstring>> files;
        // A console sends as class "Console" of its kind, with its id as
        // "sid", and names no source.
        std::wstring senderClass = L"Service";
        std::wstring senderType = L"Vantorel";
        // The task the request belongs to ("TaskID"), as a console names
        // its long requests (a report); none when empty.
        std::wstring taskId;
    };

    // An agent's request to the server module's port.
    std::string Request(std::wstring const& action, CAgentRequest const& request)
    {
        using namespace velix::network;
        SmartPtr<velix::messaging::IMessage> const message = velix::messaging::CreateMessage(0, action, request.body);
        for (auto const& [name, path] : request.files)
            message->GetAttachments().Add(name, SmartPtr<velix::data::IReadStream>(velix::data::CreateFileReadStream(path)));
        auto& known = message->GetHeaders()->GetWellKnownHeaders();
        CEndpointAddress const own(CEndpointComponent(request.senderClass, request.senderType, request.computer, request.sid),
                                   CEndpointPort(L"ZemClient", 443, L""), L"");
        known.SetFrom(own);
        // As the agent's operation shell does: it names itself the source.
        if (request.senderClass == L"Service")
            message->GetHeaders()->Add(velix::messaging::HeaderKey(L"Source", velix::messaging::EnvelopeNamespace),
                                       _value_t(SmartPtr<CEndpointAddress>(new CEndpointAddress(own))));
        known.SetTo(CEndpointAddress(CEndpointComponent(L"Server", L"Vantorel", L"SRV1", L""),
                                     CEndpointPort(L"Halcyra", 443, L""), L""));
        known.SetMessageID(qe::CGuid().toString());
        known.SetSessionID(request.session.toString());
        if (!request.taskId.empty())
            known.SetTaskID(request.taskId);
        return Encode(message);
    }

    // Posts an agent's request of the action to the URL; the decoded reply,
    // or null with what failed in failure. Files go to name + extensions.
    SmartPtr<velix::messaging::IMessage> Post(std::string const& url, std::wstring const& action, std::string const& name,
                                              std::string& failure)
    {
        return Post(url, action, name, failure, CAgentRequest());
    }

    // curlOptions go before the URL (e.g. Kerberos credentials and the
    // name the front's service principal is asked for).
    SmartPtr<velix::messaging::IMessage> Post(std::string const& url, std::wstring const& action, std::string const& name,
                                              std::string& failure, CAgentRequest const& request,
                                              std::string const& curlOptions = "")
    {
        quornel_test::WriteFile(name + ".body", Request(action, request));
        if (!Packets("request 16 " + std::string(request.session) + " " + std::string(qe::CGuid()) + " " + name +
                         ".body " + name + ".packet",
                     failure)) {
            return nullptr;
        }
        int status = 0;
        std::string const code =
            quornel_test::Run("curl -k --http1.1 -s -S --max-time 20 --data-binary @" + name + ".packet -o " + name +
                                  ".answer -w '%{http_code}' " + curlOptions + " " + url + " 2>&1",
                              status);
        if (code != "200") {
            failure = "HTTP answer: " + code;
            return nullptr;
        }
        if (!Packets("answer " + name + ".answer " + name + ".reply", failure)) {
            return nullptr;
        }
        return Decode(quornel_test::ReadFile(name + ".reply"));
    }

private:
    static bool Packets(std::string const& arguments, std::string& failure)
    {
        int status = 0;
        std::string const output = quornel_test::Run(
            quornel_test::Python() + " " + quornel_test::Quoted(VELIX_KWB_SERVER_CLIENT) + " " + arguments + " 2>&1",
            status);
        if (status != 0) {
            failure = output;
        }
        return status == 0;
    }

    std::mutex m_lock;
    xml::factory_callback m_previousFactory = nullptr;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> m_manager;
};

} // namespace halcyra_test
