// A relay web extension for the host's tests: it hands each request body to
// the gate while impersonating the connection's caller, as the product's web
// extension does, and writes the answer back; postponed answers come from a
// thread of its own that waits on the gate. Records its calls like the
// staging module.
//
// Environment switches: RELAY_TEST_REFUSE makes GetExtensionVersion fail;
// RELAY_TEST_LATE_WAITER holds the waiting thread back until the extension
// is being terminated, the order a loaded machine may give.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/access_token.h"
#include "platform/com.h"
#include "platform/handles.h"
#include "platform/isapi.h"
#include "platform/prog_id.h"
#include "platform/task_memory.h"
#include "servicehost/zem_gate.h"
#include "test_record.h"

namespace {

using host_test::Record;

IZEMTransportSink* g_gate = nullptr;
std::thread g_waiter;
std::mutex g_mutex;
std::set<EXTENSION_CONTROL_BLOCK*> g_pending;
std::mutex g_stopMutex;
std::condition_variable g_stopSeen;
bool g_stopped = false;

void Answer(EXTENSION_CONTROL_BLOCK* ecb, BYTE const* data, DWORD size)
{
    std::string const header = "Content-Length: " + std::to_string(size) + "\r\nContent-type: text/plain\r\n\r\n";
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.cchStatus = 6;
    info.pszHeader = header.c_str();
    info.cchHeader = static_cast<DWORD>(header.size());
    info.fKeepConn = TRUE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
    DWORD written = size;
    ecb->WriteClient(ecb->ConnID, const_cast<BYTE*>(data), &written, HSE_IO_SYNC);
}

void Error(EXTENSION_CONTROL_BLOCK* ecb, char const* status, DWORD code)
{
    HSE_CUSTOM_ERROR_INFO info{};
    info.pszStatus = const_cast<char*>(status);
    info.uHttpSubError = static_cast<USHORT>(code & 0xFFFF);
    info.fAsync = FALSE;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_CUSTOM_ERROR, &info, nullptr, nullptr);
}

void Done(EXTENSION_CONTROL_BLOCK* ecb)
{
    DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
}

// The request still waiting for its answer, taken out of the set; null when
// it was answered already.
EXTENSION_CONTROL_BLOCK* TakePending(std::uint64_t key)
{
    std::lock_guard lock(g_mutex);
    auto const it = g_pending.find(reinterpret_cast<EXTENSION_CONTROL_BLOCK*>(key));
    if (it == g_pending.end()) {
        return nullptr;
    }
    EXTENSION_CONTROL_BLOCK* const ecb = *it;
    g_pending.erase(it);
    return ecb;
}

void WaitLoop()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!host_test::Switch("RELAY_TEST_LATE_WAITER").empty()) {
        std::unique_lock lock(g_stopMutex);
        g_stopSeen.wait(lock, [] { return g_stopped; });
    }
    for (;;) {
        BYTE* answer = nullptr;
        DWORD size = 0;
        std::uint64_t key = 0;
        DWORD const result = g_gate->WaitLastEvent(&answer, &size, &key);
        if (result == ZEM_GATE_STOPPED) {
            Record("WaitLastEvent -1");
            break;
        }
        EXTENSION_CONTROL_BLOCK* const ecb = TakePending(key);
        if (ecb != nullptr) {
            if (result == 0) {
                Answer(ecb, answer, size);
            } else {
                Error(ecb, "500 Server Error", result);
            }
            Done(ecb);
        }
        if (answer != nullptr) {
            CoTaskMemFree(answer);
        }
    }
    CoUninitialize();
}

} // namespace

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* version)
{
    Record("GetExtensionVersion");
    version->dwExtensionVersion = 0x00010000;
    std::strcpy(version->lpszExtensionDesc, "relay test extension");
    if (!host_test::Switch("RELAY_TEST_REFUSE").empty()) {
        return FALSE;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CLSID clsid{};
    HRESULT result = CLSIDFromProgID(L"HalcyraGate.ZemGate", &clsid);
    if (SUCCEEDED(result)) {
        result = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IZEMTransportSink,
                                  reinterpret_cast<void**>(&g_gate));
    }
    // Started here, before the waiting thread exists: started by that
    // thread, it could come after a termination's stop and undo it, and the
    // thread would then wait for ever.
    if (SUCCEEDED(result)) {
        g_gate->StartWaitLastProcessing();
    }
    CoUninitialize();
    if (FAILED(result)) {
        Record("gate " + std::to_string(static_cast<unsigned>(result)));
        return FALSE;
    }
    g_waiter = std::thread(WaitLoop);
    return TRUE;
}

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::string body(reinterpret_cast<char const*>(ecb->lpbData), ecb->cbAvailable);
    while (body.size() < ecb->cbTotalBytes) {
        char chunk[4096];
        DWORD size = sizeof chunk;
        if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size == 0) {
            return HSE_STATUS_ERROR;
        }
        body.append(chunk, size);
    }
    HANDLE token = nullptr;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_IMPERSONATION_TOKEN, &token, nullptr, nullptr) ||
        !ImpersonateLoggedOnUser(token)) {
        return HSE_STATUS_ERROR;
    }
    {
        // Known before the call: the answer may come back before it returns.
        std::lock_guard lock(g_mutex);
        g_pending.insert(ecb);
    }
    BYTE* answer = nullptr;
    DWORD answerSize = 0;
    DWORD const result =
        g_gate->InterchangePacket(reinterpret_cast<BYTE const*>(body.data()), static_cast<DWORD>(body.size()),
                                  &answer, &answerSize, reinterpret_cast<std::uint64_t>(ecb));
    RevertToSelf();
    if (result == ZEM_GATE_POSTPONED) {
        if (answer != nullptr) {
            CoTaskMemFree(answer);
        }
        return HSE_STATUS_PENDING;
    }
    if (TakePending(reinterpret_cast<std::uint64_t>(ecb)) == nullptr) {
        // Answered meanwhile through the waiting thread.
        if (answer != nullptr) {
            CoTaskMemFree(answer);
        }
        return HSE_STATUS_PENDING;
    }
    if (result == 0) {
        Answer(ecb, answer, answerSize);
    } else {
        Error(ecb, "500 Server Error", result);
    }
    if (answer != nullptr) {
        CoTaskMemFree(answer);
    }
    Done(ecb);
    return HSE_STATUS_PENDING;
}

extern "C" BOOL TerminateExtension(DWORD flags)
{
    Record("TerminateExtension " + std::to_string(flags) +
           " W3SVC=" + std::to_string(host_test::ServiceState(L"W3SVC")));
    if (g_gate == nullptr) {
        return TRUE;
    }
    // From this thread, not the waiting one: the waiter gets the stop.
    g_gate->StopWaitLastProcessing();
    {
        std::lock_guard lock(g_stopMutex);
        g_stopped = true;
    }
    g_stopSeen.notify_all();
    if (g_waiter.joinable()) {
        g_waiter.join();
    }
    std::set<EXTENSION_CONTROL_BLOCK*> left;
    {
        std::lock_guard lock(g_mutex);
        left.swap(g_pending);
    }
    for (EXTENSION_CONTROL_BLOCK* ecb : left) {
        Error(ecb, "500 ISAPI unload", 0);
        Done(ecb);
    }
    g_gate->Release();
    g_gate = nullptr;
    Record("TerminateExtension end");
    return TRUE;
}
