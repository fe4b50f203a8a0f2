// A staging server module for the host's tests: the nine exports, each
// recording its call, and a sink on the host's transport.
//
// Environment switches:
//   HALCYRA_TEST_START_CODE        Start returns this number (default 0)
//   HALCYRA_TEST_TRANSPORT_THROWS  SetServerTransport throws when set
// Built once more with HALCYRA_TEST_WITHOUT_STOP, which leaves Stop out.
//
// The sink answers by the packet's text:
//   "who"    the caller token's user and the user the thread impersonates
//            during the call ("none" when it runs as itself)
//   "groups" the caller token's groups, in the token's order
//   "later"  postponed; the module's own thread completes it with "late answer"
//   "fail"   postponed; the module's own thread fails it with 1234
//   "hold"   postponed and never answered
//   other    the packet itself

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/access_token.h"
#include "platform/handles.h"
#include "platform/local_memory.h"
#include "platform/native_objects.h"
#include "platform/sid_string.h"
#include "platform/wait.h"
#include "servicehost/zemp_net_transport.h"
#include "test_record.h"

namespace {

using host_test::Record;

// Turns each wide character into one char with no encoding step, which suits the ASCII text of the
// SID strings that pass through here.
std::string Narrow(std::wstring const& text)
{
    return std::string(text.begin(), text.end());
}

// Gives "none" both when the token cannot be queried and when its SID cannot be turned into text,
// so the answer to "who" has a word in this place either way.
std::string UserOf(HANDLE token)
{
    BYTE buffer[256];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        return "none";
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        return "none";
    }
    std::string result = Narrow(text);
    // The conversion allocated the text, and it must go back through LocalFree once it has been
    // copied.
    LocalFree(text);
    return result;
}

std::string GroupsOf(HANDLE token)
{
    DWORD size = 0;
    // The first call passes no buffer and just learns the size; the second one fills a buffer of
    // that size.
    GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
    std::vector<BYTE> buffer(size == 0 ? 1 : size);
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
        return "none";
    }
    auto const* groups = reinterpret_cast<TOKEN_GROUPS const*>(buffer.data());
    std::string result;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(groups->Groups[i].Sid, &text)) {
            // The blank goes in front of each SID but the first, so S-1-1-0 and S-1-5-11 give
            // "S-1-1-0 S-1-5-11". A SID that cannot be converted is left out.
            result += (result.empty() ? "" : " ") + Narrow(text);
            LocalFree(text);
        }
    }
    return result;
}

std::string ImpersonatedUser()
{
    HANDLE token = nullptr;
    // TRUE has the access check made as the process and not as the impersonated user. A thread
    // that does not impersonate has no token to open, and that gives the "none" the tests expect
    // after the caller's SID.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return "none";
    }
    std::string user = UserOf(token);
    CloseHandle(token);
    return user;
}

// OnPacket queues the keys of postponed packets under m_mutex, and one worker thread takes them
// out and answers through the transport. Attach starts that thread and Detach ends it, so the two
// must come in this order.
class StagingSink final : public IZempNetSink {
public:
    void Attach(IZempNetTransport* transport)
    {
        m_transport = transport;
        m_worker = std::thread([this] { Work(); });
    }

    void Detach()
    {
        // The transport is null when Attach did not run, as after a Start that returned an error
        // code; Stop may still be called then, and there is no worker to join.
        if (m_transport == nullptr) {
            return;
        }
        m_transport->Unadvise();
        {
            std::lock_guard lock(m_mutex);
            // Set under the mutex that guards the worker's wait condition; otherwise the wake
            // could fall between the worker's check and its sleep, and the join below would hang.
            m_stop = true;
        }
        m_wake.notify_all();
        m_worker.join();
        // Cleared after the join, because the worker reads the pointer without the lock. It also
        // makes a second Detach return at once.
        m_transport = nullptr;
    }

    DWORD OnPacket(BYTE const* data, DWORD size, std::uint64_t key, HANDLE callerToken,
                   std::vector<BYTE>& answer) override
    {
        std::string const text(reinterpret_cast<char const*>(data), size);
        // Cut to 32 characters to keep a record line short; "OnPacket hold" is the line a test
        // waits for before it sends the stop.
        Record("OnPacket " + text.substr(0, 32));
        if (text == "groups") {
            std::string const groups = GroupsOf(callerToken);
            answer.assign(groups.begin(), groups.end());
            return ZEMP_NET_ANSWERED;
        }
        if (text == "who") {
            std::string const who = UserOf(callerToken) + " " + ImpersonatedUser();
            answer.assign(who.begin(), who.end());
            return ZEMP_NET_ANSWERED;
        }
        if (text == "later" || text == "fail") {
            {
                std::lock_guard lock(m_mutex);
                // The key is what ties the late answer to its request, so it is kept with the flag
                // that chooses between Fail and Complete.
                m_later.push_back({key, text == "fail"});
            }
            m_wake.notify_all();
            return ZEMP_NET_POSTPONED;
        }
        if (text == "hold") {
            return ZEMP_NET_POSTPONED;
        }
        answer.assign(data, data + size);
        return ZEMP_NET_ANSWERED;
    }

    void OnStop() override { Record("OnStop"); }

private:
    struct Later {
        std::uint64_t key;
        bool fail;
    };

    void Work()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_later.empty(); });
            // The wait ends on a stop or on work, so an empty queue here means a stop. Entries
            // queued before the stop are therefore still answered before the thread ends.
            if (m_later.empty()) {
                return;
            }
            Later const later = m_later.front();
            m_later.pop_front();
            // The lock is released around the transport call, so OnPacket can queue further keys
            // meanwhile and a slow call does not hold it up.
            lock.unlock();
            if (later.fail) {
                m_transport->Fail(later.key, 1234);
            } else {
                static char const kAnswer[] = "late answer";
                // The size leaves out the terminating zero: the array has 12 bytes and 11 are
                // sent.
                m_transport->Complete(later.key, reinterpret_cast<BYTE const*>(kAnswer), sizeof kAnswer - 1);
            }
            lock.lock();
        }
    }

    IZempNetTransport* m_transport = nullptr;
    std::thread m_worker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Later> m_later;
    bool m_stop = false;
};

StagingSink g_sink;
// Set by a successful Start and cleared by Stop; SetServerTransport leaves the transport alone
// while it is false.
bool g_started = false;

std::string States()
{
    return " Halcyra=" + std::to_string(host_test::ServiceState(L"Halcyra")) +
           " W3SVC=" + std::to_string(host_test::ServiceState(L"W3SVC"));
}

// The server's shutdown event as a report plug-in of the module sees it.
std::string ShutdownEvent()
{
    UNICODE_STRING name{};
    RtlInitUnicodeString(&name, L"\\VtSrvShutdown_Event");
    OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &name, 0, nullptr, nullptr};
    HANDLE event = nullptr;
    if (!NT_SUCCESS(ZwOpenEvent(&event, SYNCHRONIZE, &attributes))) {
        return " ShutdownEvent=missing";
    }
    // A timeout of zero makes this a look at the event's state, without blocking the caller.
    bool const set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
    CloseHandle(event);
    return set ? " ShutdownEvent=set" : " ShutdownEvent=clear";
}

} // namespace

extern "C" wchar_t const* GetServiceName()
{
    Record("GetServiceName");
    return L"Halcyra";
}

extern "C" wchar_t const* GetDisplayName()
{
    Record("GetDisplayName");
    return L"Staging server module";
}

extern "C" wchar_t const* GetDescription()
{
    Record("GetDescription");
    return L"Staging server module";
}

extern "C" int RegisterService()
{
    Record("RegisterService");
    return 0;
}

extern "C" int UnRegisterService()
{
    Record("UnRegisterService");
    return 0;
}

extern "C" void ServiceControlHandler(int control)
{
    Record("ServiceControlHandler " + std::to_string(control));
}

extern "C" int Start()
{
    Record("Start" + States());
    Record("Start" + ShutdownEvent());
    std::string const code = host_test::Switch("HALCYRA_TEST_START_CODE");
    // An unset switch and "0" both mean success. With "14" the function returns 14 before
    // g_started is set.
    if (!code.empty() && code != "0") {
        return std::stoi(code);
    }
    g_started = true;
    return 0;
}

extern "C" void SetServerTransport(IZempNetTransport* transport)
{
    Record("SetServerTransport");
    if (!host_test::Switch("HALCYRA_TEST_TRANSPORT_THROWS").empty()) {
        // Thrown before the sink is advised or attached, so the Stop that follows finds nothing to
        // detach.
        throw std::runtime_error("the staging module refuses the transport");
    }
    if (!g_started) {
        return;
    }
    ZempNetSettings const settings = transport->GetSettings();
    Record("Settings RequestThreads=" + std::to_string(settings.RequestThreads) +
           " MaxBodyBytes=" + std::to_string(settings.MaxBodyBytes) +
           " PollHoldMs=" + std::to_string(settings.PollHoldMs) +
           " MultiEvent=" + std::to_string(settings.MultiEvent ? 1 : 0) +
           " AnonymousUser=" + Narrow(settings.AnonymousUser));
    transport->SetMaxMessageSize(65536);
    DWORD const first = transport->Advise(&g_sink);
    // The same sink is advised a second time on purpose, to record the result of the repeated
    // call: the test expects 0 and then 85.
    DWORD const second = transport->Advise(&g_sink);
    Record("Advise " + std::to_string(first) + " again " + std::to_string(second) + " max " +
           std::to_string(transport->GetMaxMessageSize()));
    // The worker starts after Advise. A "later" packet that arrives in between waits in the queue,
    // and the worker finds it when it first checks its condition.
    g_sink.Attach(transport);
}

#ifndef HALCYRA_TEST_WITHOUT_STOP
extern "C" void Stop()
{
    Record("Stop" + States());
    Record("Stop" + ShutdownEvent());
    // Joins the worker, so no call from this module's own thread reaches the transport after Stop
    // returns.
    g_sink.Detach();
    g_started = false;
}
#endif
