// The nine exports the service host binds, the module's trace service and
// the holder of the one server object.

#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "halcyra.h"
#include "message_ids.h"
#include "platform/catch_all.h"
#include "qe/messages.h"
#include "qe/vt_trace_service.h"

struct IZempNetTransport;

namespace Halcyra {

SmartPtr<qe::ITraceService> ModuleTraceService()
{
    static SmartPtr<qe::ITraceService> const service(new qe::CVtTraceService(L"Halcyra"));
    return service;
}

namespace {

// The module's own handle, stored when the module is loaded.
HINSTANCE g_hModule = nullptr;

// Stands for the module's DllMain: runs once when the module is loaded.
__attribute__((constructor)) void OnModuleLoad() { g_hModule = qe::ModuleOfAddress(&g_hModule); }

std::mutex g_holderLock;
SmartPtr<CHalcyra> g_server;

SmartPtr<CHalcyra> Server()
{
    std::lock_guard<std::mutex> lock(g_holderLock);
    return g_server;
}

std::wstring const& DisplayText()
{
    static std::wstring const text = FormatResourceString(msg::DisplayName, L"Vantorel");
    return text;
}

} // namespace

} // namespace Halcyra

#define HALCYRA_EXPORT extern "C" __attribute__((visibility("default")))

HALCYRA_EXPORT wchar_t const* GetServiceName() { return L"Halcyra"; }

HALCYRA_EXPORT wchar_t const* GetDisplayName()
{
    static std::wstring const text = Halcyra::DisplayText();
    return text.c_str();
}

HALCYRA_EXPORT wchar_t const* GetDescription()
{
    static std::wstring const text = Halcyra::DisplayText();
    return text.c_str();
}

HALCYRA_EXPORT int RegisterService() { return 0; }

HALCYRA_EXPORT int UnRegisterService() { return 0; }

HALCYRA_EXPORT void ServiceControlHandler(int /*control*/) {}

HALCYRA_EXPORT int Start()
{
    using namespace Halcyra;
    qe::CTraceObject const trace(ModuleTraceService());
    trace.WriteTrace(qe::ITraceService::Information, "[Halcyra::Start] Server version: %d.%d.%d.%d \n", kVersionMajor,
                     kVersionMinor, kVersionBuild, kVersionRevision);
    SmartPtr<CHalcyra> server;
    try {
        server = SmartPtr<CHalcyra>(new CHalcyra);
    } catch (std::exception const& e) {
        trace.WriteTraceEx("[Halcyra::Start] ", e);
    } VELIX_CATCH_ALL {
    }
    {
        std::lock_guard<std::mutex> lock(g_holderLock);
        g_server = server;
    }
    if (!server) {
        trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::Start] Failed to create the server object\n");
        return 14;
    }
    try {
        server->Start();
        trace.WriteTrace(qe::ITraceService::Information, "[Halcyra::Start] Start server success\n");
        return 0;
    } catch (std::exception const& e) {
        trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::Start] Start server failed\n%s", e.what());
    } VELIX_CATCH_ALL {
        trace.WriteTrace(qe::ITraceService::Exception, "[Halcyra::Start] Start server failed, unknown exception\n");
    }
    // The object stays, so that Stop stops what was started.
    return 13;
}

HALCYRA_EXPORT void SetServerTransport(IZempNetTransport* transport)
{
    if (SmartPtr<Halcyra::CHalcyra> const server = Halcyra::Server()) {
        server->SetServerTransport(transport);
    }
}

HALCYRA_EXPORT void Stop()
{
    SmartPtr<Halcyra::CHalcyra> server;
    {
        std::lock_guard<std::mutex> lock(Halcyra::g_holderLock);
        server = Halcyra::g_server;
    }
    if (!server) {
        return;
    }
    server->Stop();
    std::lock_guard<std::mutex> lock(Halcyra::g_holderLock);
    Halcyra::g_server = nullptr;
}

#undef HALCYRA_EXPORT
