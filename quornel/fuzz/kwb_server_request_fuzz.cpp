// Feeds arbitrary bytes as the body of a request a client posted: the server's
// KWB bridge decodes it, sets the caller's headers, routes it by its "vq:To"
// port and answers it, with an exception where no port is open and through
// an accepted reply channel where one is.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/com.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/endpoint_address.h"
#include "quornel/messaging_factories.h"
#include "quornel/reply_channel.h"
#include "quornel/server/kwb_server.h"

namespace {

namespace server = velix::network::server;

// The one answer, kept.
class CReply final : public server::IZempReply {
public:
    bool Reply(std::vector<BYTE> body, std::uint16_t) override { return Take(body.size()); }
    bool Reply(std::vector<BYTE> body, std::uint16_t, server::ZempReplyDone done) override
    {
        if (!Take(body.size()))
            return false;
        done(0);
        return true;
    }
    bool Fail(DWORD) override { return Take(0); }
    bool Answered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered;
    }

private:
    bool Take(std::size_t)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_answered)
            return false;
        m_answered = true;
        return true;
    }
    std::mutex m_mutex;
    bool m_answered = false;
};

// No client polls here: the bridge's own work is what is fuzzed.
class CPort final : public velix::network::IKWBPacketPort {
public:
    bool TerminateSession(qe::CGuid const&) override { return false; }
    bool HasSession(qe::CGuid const&) override { return false; }
    DWORD QueueEvent(qe::CGuid const&, std::vector<BYTE>, server::ZempEventCompletion, std::uint64_t) override
    {
        return 0x80004005u;
    }
    void Dispose() override {}
};

struct CRuntime {
    std::string folder;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> manager;
    SmartPtr<velix::network::IKWBService> kwb;
    server::IZempServerSink* sink = nullptr;
    SmartPtr<velix::network::IReplyChannelListener> listener;
};

CRuntime& Runtime()
{
    static CRuntime* runtime = [] {
        auto* r = new CRuntime;
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        char pattern[] = "/tmp/kwb_server_request_fuzz.XXXXXX";
        if (!::mkdtemp(pattern))
            __builtin_trap();
        r->folder = pattern;
        r->manager = velix::network::CreateCommunicationManager(
            r->locator, std::wstring(r->folder.begin(), r->folder.end()) + L"/", velix::network::CCommunicationTimeout());
        r->locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                        SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(r->manager)));
        r->kwb = velix::network::CreateServerKWBService(
            [r](server::IZempServerSink* sink) {
                r->sink = sink;
                return std::unique_ptr<velix::network::IKWBPacketPort>(new CPort);
            },
            r->locator);
        r->listener = r->kwb->GetListener()->OpenPort(velix::network::CEndpointPort(L"Vantorel", 0, L""));
        r->listener->Open();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(Runtime().folder, ignored);
        });
        return r;
    }();
    return *runtime;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    CRuntime& runtime = Runtime();
    SmartPtr<CReply> const reply(new CReply);
    qe::CGuid const session;
    runtime.sink->OnRequest(session, server::CZempCaller(nullptr, L"S-1-5-21-1-2-3-1001"),
                            15, std::vector<BYTE>(data, data + size),
                            SmartPtr<server::IZempReply>(reply));
    if (!reply->Answered()) {
        // Routed to the open port: accepted and answered as a handler would.
        try {
            auto const context = runtime.listener->AcceptChannel()->ReceiveRequest();
            context->Reply(velix::messaging::CreateMessage(0, L"Fuzz.Response", L""));
        } catch (EGeneric const&) {
        } catch (_com_error const&) {
        }
    }
    // What a handler could not answer goes with its session.
    runtime.sink->OnSessionEnded(session);
    std::error_code ignored;
    for (auto const& entry : std::filesystem::directory_iterator(runtime.folder, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
