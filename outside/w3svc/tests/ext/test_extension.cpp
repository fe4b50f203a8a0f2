// An extension for the front's tests. The query string picks what it does:
//   echo     answers the body with a framed 200, some of the block's fields
//            and the block's address
//   pend     returns pending; a thread of its own answers like echo later
//   odd      a head whose header text has unusual spacing, byte for byte
//   nolen    a reply without a length: the connection cannot carry another
//   error    a custom error page
//   fail     returns HSE_STATUS_ERROR without a reply
//   token    answers 200 with the connection's token handle as X-Token
//   hold     returns pending and keeps the block until the test answers it
//            (W3svcTestWaitHeld, W3svcTestAnswerHeld)
#include "platform/isapi.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_mutex;
std::condition_variable g_wake;
std::deque<EXTENSION_CONTROL_BLOCK*> g_pending;
bool g_stop = false;
std::thread g_worker;
EXTENSION_CONTROL_BLOCK* g_held = nullptr;
std::condition_variable g_heldChanged;

std::string ReadBody(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::string body(reinterpret_cast<char const*>(ecb->lpbData), ecb->cbAvailable);
    while (body.size() < ecb->cbTotalBytes)
    {
        char chunk[7000];
        DWORD size = sizeof chunk;
        if (!ecb->ReadClient(ecb->ConnID, chunk, &size) || size == 0)
            break;
        body.append(chunk, size);
    }
    return body;
}

void SendHeader(EXTENSION_CONTROL_BLOCK* ecb, char const* status, std::string const& header, BOOL keep = 1)
{
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = status;
    info.cchStatus = static_cast<DWORD>(std::strlen(status));
    info.pszHeader = header.c_str();
    info.cchHeader = static_cast<DWORD>(header.size());
    info.fKeepConn = keep;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr);
}

void Write(EXTENSION_CONTROL_BLOCK* ecb, std::string const& data)
{
    DWORD size = static_cast<DWORD>(data.size());
    ecb->WriteClient(ecb->ConnID, const_cast<char*>(data.data()), &size, HSE_IO_SYNC);
}

void Done(EXTENSION_CONTROL_BLOCK* ecb)
{
    DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
}

void Echo(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::string const body = ReadBody(ecb);
    char fields[256];
    std::snprintf(fields, sizeof fields,
                  "X-Total: %u\r\nX-Available: %u\r\nX-Version: %08X\r\nX-Content-Type: [%s]\r\nX-Method: %s\r\n"
                  "X-Block: %p\r\n",
                  ecb->cbTotalBytes, ecb->cbAvailable, ecb->dwVersion, ecb->lpszContentType, ecb->lpszMethod,
                  static_cast<void*>(ecb));
    SendHeader(ecb, "200 OK",
               "Content-Length: " + std::to_string(body.size()) + "\r\nContent-type: application/octet-stream\r\n" +
                   fields + "\r\n");
    Write(ecb, body);
}

void WorkerLoop()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    for (;;)
    {
        g_wake.wait(lock, [] { return g_stop || !g_pending.empty(); });
        if (g_pending.empty())
            return;
        auto* ecb = g_pending.front();
        g_pending.pop_front();
        lock.unlock();
        Echo(ecb);
        Done(ecb);
        lock.lock();
    }
}

} // namespace

extern "C" BOOL GetExtensionVersion(HSE_VERSION_INFO* version)
{
    version->dwExtensionVersion = 0x00010000;
    std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "w3svc test extension");
    std::lock_guard<std::mutex> lock(g_mutex);
    g_stop = false;
    if (!g_worker.joinable())
        g_worker = std::thread(WorkerLoop);
    return 1;
}

extern "C" DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb)
{
    std::string const what = ecb->lpszQueryString;
    if (what == "echo")
    {
        Echo(ecb);
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
    if (what == "pend")
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pending.push_back(ecb);
        g_wake.notify_one();
        return HSE_STATUS_PENDING;
    }
    if (what == "token")
    {
        HANDLE token = nullptr;
        std::string header = "Content-Length: 0\r\n";
        if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_IMPERSONATION_TOKEN, &token, nullptr, nullptr))
        {
            char text[64];
            std::snprintf(text, sizeof text, "X-Token: %p\r\n", token);
            header += text;
        }
        SendHeader(ecb, "200 OK", header + "\r\n");
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
    if (what == "hold")
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held = ecb;
        g_heldChanged.notify_all();
        return HSE_STATUS_PENDING;
    }
    if (what == "odd")
    {
        SendHeader(ecb, "201 Made  Here", "X-Odd:  a\tb \r\nContent-Length: 2\r\nx-lower: Q\r\n\r\n");
        Write(ecb, "ok");
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
    if (what == "nolen")
    {
        SendHeader(ecb, "200 OK", "Content-type: text/plain\r\n\r\n");
        Write(ecb, "unframed");
        return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    }
    if (what == "error")
    {
        HSE_CUSTOM_ERROR_INFO info{};
        info.pszStatus = const_cast<char*>("500 Server Error");
        info.uHttpSubError = 0x4005;
        info.fAsync = 0;
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_CUSTOM_ERROR, &info, nullptr, nullptr);
        Done(ecb);
        return HSE_STATUS_PENDING;
    }
    return HSE_STATUS_ERROR;
}

extern "C" BOOL TerminateExtension(DWORD)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop = true;
        g_wake.notify_all();
    }
    if (g_worker.joinable())
        g_worker.join();
    return 1;
}

// Waits for a held request, up to a minute (its client is a Python program
// that may be slow to start on a loaded machine); its block's address, or null.
extern "C" void* W3svcTestWaitHeld()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_heldChanged.wait_for(lock, std::chrono::seconds(60), [] { return g_held != nullptr; });
    return g_held;
}

// Answers the held request through the block as it was handed over: 1 for
// each of header, write and session end that the host accepted, as bits.
extern "C" int W3svcTestAnswerHeld()
{
    EXTENSION_CONTROL_BLOCK* ecb;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ecb = g_held;
        g_held = nullptr;
    }
    if (!ecb)
        return -1;
    HSE_SEND_HEADER_EX_INFO info{};
    info.pszStatus = "200 OK";
    info.pszHeader = "Content-Length: 4\r\n\r\n";
    info.cchHeader = static_cast<DWORD>(std::strlen(info.pszHeader));
    info.fKeepConn = 1;
    int result = 0;
    if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr, nullptr))
        result |= 1;
    DWORD size = 4;
    if (ecb->WriteClient(ecb->ConnID, const_cast<char*>("late"), &size, HSE_IO_SYNC))
        result |= 2;
    DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    if (ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr))
        result |= 4;
    return result;
}
