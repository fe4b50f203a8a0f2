// The framework client transport's receive side: a joined task with arbitrary
// header fields and body bytes handed over as the packet transport would,
// and a failure report for it. Input: a flags byte (1: also report a
// failure; 2: the failed packet is an error task; 4: a port is open for
// server requests), the type and command ids (16 bits each), the error code
// (32 bits), all little-endian, then the body (a CSP container as a rule).
// Errors the transport raises are what the packet transport catches; nothing
// else may escape, and nothing may crash or leak.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <stdlib.h>

#include "ko/exceptions.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "platform/catch_all.h"
#include "qe/locator.h"
#include "qe/type_info.h"
#include "quornel/communication_manager.h"
#include "quornel/communication_manager_impl.h"
#include "quornel/endpoint_address.h"
#include "quornel/kwb_client_transport.h"
#include "quornel/reply_channel.h"
#include "quornel/zemp_task.h"

namespace {

struct Runtime {
    Runtime()
    {
        xml::xml_register_factory(&XmlParser::XmlParserFactory);
        velix::network::RegisterEndpointAddressXmlFactory();
        // Item files of containers that never complete land in a folder of the run's own.
        char folder[] = "/tmp/velix_kwb_fuzz_XXXXXX";
        if (::mkdtemp(folder) != nullptr)
            work = folder;
        manager = velix::network::CreateCommunicationManager(locator, std::wstring(work.begin(), work.end()) + L"/",
                                                             velix::network::CCommunicationTimeout());
        locator->Add(qe::TypeInfo(typeid(velix::network::ICommunicationManagerService)),
                     SmartPtr<qe::IService>(velix::network::CreateCommunicationManagerService(manager)));
        manager->Open();
        transport = SmartPtr<zemclienttransport::CKWBClientTransport>(new zemclienttransport::CKWBClientTransport(
            L"Console", L"fuzz.invalid", velix::network::Logon(), L"/Peltro/Peltro.dll", locator));
    }
    // The locator and the manager hold each other until disposed.
    ~Runtime()
    {
        transport = nullptr;
        manager->Close();
        locator->Dispose();
        manager = nullptr;
        if (!work.empty())
            std::filesystem::remove_all(work);
    }
    std::string work;
    SmartPtr<qe::IServiceLocator> locator{new qe::CServiceLocator};
    SmartPtr<velix::network::ICommunicationManager> manager;
    SmartPtr<zemclienttransport::CKWBClientTransport> transport;
};

std::uint16_t U16(std::uint8_t const* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Runtime runtime;
    if (size < 9)
        return 0;
    std::uint8_t const flags = data[0];
    std::uint16_t const type = U16(data + 1);
    std::uint16_t const command = U16(data + 3);
    std::uint32_t error = 0;
    std::memcpy(&error, data + 5, 4);
    velix::network::CEndpointPort const port(L"Halcyra", 443, L"");
    SmartPtr<velix::network::IReplyChannelListener> listener;
    if (flags & 4) {
        listener = runtime.transport->GetListener()->OpenPort(port);
        listener->Open();
    }
    qe::CGuid const session;
    qe::CGuid const task;
    try {
        SmartPtr<IZempStream> const stream = runtime.transport->CreateReceiveStream();
        for (std::size_t at = 9; at < size;) {
            std::uint32_t const chunk = static_cast<std::uint32_t>(size - at < 4096 ? size - at : 4096);
            stream->Write(data + at, chunk);
            at += chunk;
        }
        SmartPtr<CZempTask> const received(new CZempTask(stream, 2));
        received->SetTaskId(task);
        received->SetSessionId(session);
        received->SetType(type);
        received->SetCommandId(command);
        runtime.transport->ProcessReceiveTask(nullptr, SmartPtr<IZempTask>(received));
    } catch (EGeneric const&) {
    }
    if (flags & 1) {
        SmartPtr<CZempTask> const failed(new CZempTask(nullptr, 2));
        failed->SetTaskId(task);
        failed->SetSessionId(session);
        failed->SetType(type);
        failed->SetCommandId(command);
        if (flags & 2)
            failed->SetErrorTask();
        try {
            runtime.transport->ProcessTaskError(SmartPtr<IZempAbstractPacket>(failed), error);
        } catch (EGeneric const&) {
        }
    }
    if (flags & 4)
        runtime.transport->GetListener()->ClosePort(port);
    return 0;
}
