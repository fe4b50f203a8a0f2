// Settings, initialisation, admission, teardown and the watcher of the web
// service; the library's own entries through the platform loader.

#include <gtest/gtest.h>

#include <future>

#include "peltro_fixture.h"
#include "platform/module.h"
#include "platform/services.h"
#include "settings.h"

namespace peltro_tests {
namespace {

TEST_F(PeltroTest, SettingsTakeTheirDefaultsUnlessAUsableDwordIsStored)
{
    struct Value {
        DWORD type;
        Bytes data;
    };
    auto dword = [](DWORD v) { return Value{REG_DWORD, Bytes{BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}}; };
    struct Case {
        char const* name;
        std::optional<Value> value; // for all three values; none: no key at all
        DWORD threads, timeout, size;
    };
    Case const cases[] = {
        {"no key", std::nullopt, 10, 300000, 15000},
        {"set", dword(7), 7, 7, 7},
        {"zero", dword(0), 10, 300000, 15000},
        {"REG_SZ", Value{REG_SZ, {'5', 0, 0, 0}}, 10, 300000, 15000},
        {"REG_QWORD", Value{11, {5, 0, 0, 0, 0, 0, 0, 0}}, 10, 300000, 15000},
        {"short DWORD", Value{REG_DWORD, {5, 0}}, 10, 300000, 15000},
        {"large", dword(0xFFFFFFFF), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, peltro::kSettingsKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, peltro::kSettingsKey);
        if (c.value) {
            for (wchar_t const* name : {L"ISAPIThreadsPool", L"ISAPIQueueTimeout", L"ISAPIQueueSize"}) {
                ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, peltro::kSettingsKey, name, c.value->type,
                                          c.value->data.data(), static_cast<DWORD>(c.value->data.size())),
                          ERROR_SUCCESS);
            }
        }
        peltro::Settings const s = peltro::ReadSettings();
        EXPECT_EQ(s.ISAPIThreadsPool, c.threads);
        EXPECT_EQ(s.ISAPIQueueTimeout, c.timeout);
        EXPECT_EQ(s.ISAPIQueueSize, c.size);
    }
    // Values one by one: each is read on its own.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, peltro::kSettingsKey);
    SetDword(L"ISAPIQueueSize", 3);
    peltro::CExtension& extension = Started();
    peltro::Settings const s = extension.CurrentSettings();
    EXPECT_EQ(s.ISAPIThreadsPool, 10u);
    EXPECT_EQ(s.ISAPIQueueTimeout, 300000u);
    EXPECT_EQ(s.ISAPIQueueSize, 3u);
}

TEST_F(PeltroTest, AFailedFirstInitialisationIsFinal)
{
    peltro::CExtension& extension = MakeExtension();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HSE_VERSION_INFO version{};
        EXPECT_FALSE(extension.GetExtensionVersion(&version));
        // The version is filled every time.
        EXPECT_EQ(version.dwExtensionVersion, 0x00010000u);
        EXPECT_EQ(std::memcmp(version.lpszExtensionDesc, "ZEMP ISAPI Extension", 21), 0);
        // The gate can be found now, but the first result stands.
        RegisterProgId();
        EXPECT_TRUE(extension.TerminateExtension(0));
    }
    HSE_VERSION_INFO version{};
    EXPECT_FALSE(extension.GetExtensionVersion(&version));
    EXPECT_EQ(StatusLine(Post(ToBytes("A"))), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(m_sink.CallCount(), 0u);
}

TEST_F(PeltroTest, OnlyTheLastTerminateTearsDownButTheFirstRefusesRequests)
{
    peltro::CExtension& extension = Started();
    m_sink.SetScript([](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        answer = call.packet;
        return ZEMP_NET_ANSWERED;
    });
    HSE_VERSION_INFO version{};
    EXPECT_TRUE(extension.GetExtensionVersion(&version));
    EXPECT_EQ(version.dwExtensionVersion, 0x00010000u);
    EXPECT_EQ(StatusLine(Post(ToBytes("A1"))), "HTTP/1.1 200 OK");

    EXPECT_TRUE(extension.TerminateExtension(0));
    // Still up (the gate's long poll runs), but no request gets in.
    EXPECT_EQ(StatusLine(Post(ToBytes("A2"))), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(m_sink.CallCount(), 1u);
    EXPECT_EQ(m_sink.stops.load(), 0);
    EXPECT_TRUE(extension.TerminateExtension(0));
    EXPECT_EQ(m_sink.stops.load(), 1); // the long poll was stopped
    EXPECT_TRUE(extension.TerminateExtension(0));
}

TEST_F(PeltroTest, ATeardownRightAfterTheStartEndsTheLongPoll)
{
    // The long poll's thread may not have started the waiting side yet when
    // the teardown stops it; it must not start it again and wait for ever.
    RegisterProgId();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        peltro::CExtension extension;
        HSE_VERSION_INFO version{};
        ASSERT_TRUE(extension.GetExtensionVersion(&version));
        EXPECT_TRUE(extension.TerminateExtension(0));
    }
}

TEST_F(PeltroTest, UnloadAnswersEveryOpenRequestOnce)
{
    peltro::CExtension& extension = Started();
    m_sink.SetScript([](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        if (call.packet.at(0) == 'P')
            return ZEMP_NET_POSTPONED;
        answer = MakePacket(peltro::kPacketNeedTime, "");
        return ZEMP_NET_ANSWERED;
    });
    auto longPoll = std::async(std::launch::async, [&] { return Post(ToBytes("P")); });
    auto needTime = std::async(std::launch::async, [&] { return Post(ToBytes("N")); });
    ASSERT_TRUE(m_sink.WaitCalls(2));
    ASSERT_TRUE(WaitUntil([&] { return extension.Queue()->WaitingCount() == 1; }));
    EXPECT_EQ(extension.OpenRequests(), 2u);

    EXPECT_TRUE(extension.TerminateExtension(0));
    EXPECT_EQ(StatusLine(longPoll.get()), "HTTP/1.1 500 ISAPI unload");
    EXPECT_EQ(StatusLine(needTime.get()), "HTTP/1.1 500 ISAPI unload");
    EXPECT_EQ(extension.OpenRequests(), 0u);
    auto const records = Recorder::Get().RecordsOnceEnded(2);
    ASSERT_EQ(records.size(), 2u);
    for (auto const& r : records) {
        ASSERT_EQ(r.errors.size(), 1u);
        EXPECT_EQ(r.errors[0], std::make_pair(std::string("500 ISAPI unload"), USHORT(0)));
        EXPECT_EQ(r.dones, 1);
    }
    // The server's late answer reaches nobody.
    std::uint64_t const key = m_sink.Calls()[0].packet.at(0) == 'P' ? m_sink.Calls()[0].key : m_sink.Calls()[1].key;
    BYTE const late[] = {'L'};
    EXPECT_NE(m_transport->Complete(key, late, 1), ERROR_SUCCESS);
}

TEST_F(PeltroTest, TheWebServiceStoppingTearsDownOnce)
{
    platform::DefineService(L"W3SVC");
    ASSERT_TRUE(platform::SetServiceState(L"W3SVC", SERVICE_RUNNING));
    peltro::Options options;
    options.watchPeriodMs = 5;
    peltro::CExtension& extension = Started(options);
    m_sink.SetScript([](ScriptedSink::Call const&, std::size_t, Bytes&) -> DWORD { return ZEMP_NET_POSTPONED; });
    auto client = std::async(std::launch::async, [&] { return Post(ToBytes("P")); });
    ASSERT_TRUE(m_sink.WaitCalls(1));
    ASSERT_TRUE(platform::SetServiceState(L"W3SVC", SERVICE_STOP_PENDING));
    EXPECT_EQ(StatusLine(client.get()), "HTTP/1.1 500 ISAPI unload");
    EXPECT_EQ(m_sink.stops.load(), 1);
    // The host's own call afterwards finds nothing to do.
    EXPECT_TRUE(extension.TerminateExtension(0));
    EXPECT_EQ(StatusLine(Post(ToBytes("A"))), "HTTP/1.1 500 Internal Server Error");
    auto const records = Recorder::Get().RecordsOnceEnded(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].errors.size(), 1u);
    EXPECT_EQ(records[0].dones, 1);
    EXPECT_EQ(m_sink.stops.load(), 1);
    // The front's threads are done with the extension before it goes: the
    // last answer reached the client after the call returned, which orders
    // nothing between the two threads.
    m_front->Stop();
    m_extension.reset(); // joins the watcher that tore down
    platform::ResetServices();
}

// A sink that holds its caller until the test lets go.
struct Latch {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void Wait()
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            open = true;
        }
        changed.notify_all();
    }
};

TEST_F(PeltroTest, AdmissionTimesOutWhenEverySlotIsTaken)
{
    SetDword(L"ISAPIQueueSize", 1);
    SetDword(L"ISAPIQueueTimeout", 50);
    Latch latch;
    peltro::CExtension& extension = Started();
    m_sink.SetScript([&](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        if (call.packet.at(0) == 'B')
            latch.Wait();
        answer = call.packet;
        return ZEMP_NET_ANSWERED;
    });
    auto held = std::async(std::launch::async, [&] { return Post(ToBytes("B")); });
    ASSERT_TRUE(m_sink.WaitCalls(1));
    EXPECT_EQ(StatusLine(Post(ToBytes("A"))), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(m_sink.CallCount(), 1u);
    latch.Open();
    EXPECT_EQ(StatusLine(held.get()), "HTTP/1.1 200 OK");
    // The slot came back.
    EXPECT_EQ(StatusLine(Post(ToBytes("A"))), "HTTP/1.1 200 OK");
    EXPECT_EQ(extension.OpenRequests(), 0u);
}

TEST_F(PeltroTest, RequestsWaitingForASlotAreRefusedAtTeardown)
{
    SetDword(L"ISAPIQueueSize", 1);
    Latch latch;
    peltro::CExtension& extension = Started();
    m_sink.SetScript([&](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        latch.Wait();
        answer = call.packet;
        return ZEMP_NET_ANSWERED;
    });
    auto held = std::async(std::launch::async, [&] { return Post(ToBytes("B")); });
    ASSERT_TRUE(m_sink.WaitCalls(1));
    auto waiting = std::async(std::launch::async, [&] { return Post(ToBytes("W")); });
    ASSERT_TRUE(WaitUntil([&] { return extension.AdmissionWaiters() == 1; }));
    auto teardown = std::async(std::launch::async, [&] { return extension.TerminateExtension(0); });
    // Refused at once, not after the admission time-out of five minutes.
    EXPECT_EQ(StatusLine(waiting.get()), "HTTP/1.1 500 Internal Server Error");
    // The held request was open: the unload answers it, and its late answer
    // from the server goes nowhere.
    EXPECT_EQ(StatusLine(held.get()), "HTTP/1.1 500 ISAPI unload");
    latch.Open();
    EXPECT_TRUE(teardown.get());
    auto const records = Recorder::Get().RecordsOnceEnded(1);
    int errors = 0, dones = 0;
    for (auto const& r : records) {
        errors += static_cast<int>(r.errors.size());
        dones += r.dones;
        EXPECT_TRUE(r.headers.empty());
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(m_sink.CallCount(), 1u);
}

TEST_F(PeltroTest, ReadsTheBodyWholeOrEndsTheRequestWithoutAReply)
{
    // The front hands over whole bodies only; the short reads of a server
    // that streams them come from a request block made here.
    peltro::CExtension& extension = Started();
    m_sink.SetScript([](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        answer = call.packet;
        return ZEMP_NET_ANSWERED;
    });
    struct Block : EXTENSION_CONTROL_BLOCK {
        std::string rest;       // what ReadClient delivers, in pieces
        std::size_t piece = 0;  // bytes per ReadClient; 0: none at all
        int reads = 0;
        int dones = 0;
        std::string written;
        std::mutex lock;
        std::condition_variable changed;
    };
    static std::map<HCONN, Block*> blocks;
    static std::mutex blocksLock;
    static auto findStatic = [](HCONN c) {
        std::lock_guard<std::mutex> guard(blocksLock);
        return blocks.at(c);
    };
    struct Case {
        char const* name;
        std::string available;
        std::string rest;
        std::size_t piece;
        bool gateCalled;
        int reads;
    };
    Case const cases[] = {
        {"no body", "", "", 0, true, 0},
        {"all available", "0123456789", "", 0, true, 0},
        {"read in pieces", "0123", std::string(5000, 'r'), 1500, true, 4},
        {"client gone", "0123", std::string(100, 'r'), 0, false, 1},
    };
    std::size_t calls = 0;
    int n = 0;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto block = std::make_unique<Block>();
        std::memset(static_cast<EXTENSION_CONTROL_BLOCK*>(block.get()), 0, sizeof(EXTENSION_CONTROL_BLOCK));
        block->cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
        block->ConnID = reinterpret_cast<HCONN>(static_cast<std::uintptr_t>(0x1000 + ++n));
        block->cbTotalBytes = static_cast<DWORD>(c.available.size() + c.rest.size());
        block->cbAvailable = static_cast<DWORD>(c.available.size());
        block->lpbData = reinterpret_cast<LPBYTE>(const_cast<char*>(c.available.data()));
        block->lpszContentType = const_cast<char*>("");
        block->rest = c.rest;
        block->piece = c.piece;
        {
            std::lock_guard<std::mutex> guard(blocksLock);
            blocks[block->ConnID] = block.get();
        }
        block->ReadClient = [](HCONN conn, LPVOID buffer, LPDWORD size) -> BOOL {
            Block* b = findStatic(conn);
            std::lock_guard<std::mutex> guard(b->lock);
            ++b->reads;
            std::size_t const n = std::min<std::size_t>({*size, b->piece, b->rest.size()});
            std::memcpy(buffer, b->rest.data(), n);
            b->rest.erase(0, n);
            *size = static_cast<DWORD>(n);
            return TRUE;
        };
        block->WriteClient = [](HCONN conn, LPVOID buffer, LPDWORD size, DWORD) -> BOOL {
            Block* b = findStatic(conn);
            std::lock_guard<std::mutex> guard(b->lock);
            b->written.append(static_cast<char const*>(buffer), *size);
            return TRUE;
        };
        block->ServerSupportFunction = [](HCONN conn, DWORD code, LPVOID buffer, LPDWORD, LPDWORD) -> BOOL {
            Block* b = findStatic(conn);
            if (code == HSE_REQ_GET_IMPERSONATION_TOKEN) {
                static HANDLE const token = MakeCallerToken();
                *static_cast<HANDLE*>(buffer) = token;
                return TRUE;
            }
            if (code == HSE_REQ_DONE_WITH_SESSION) {
                // Under the lock: the test lets the block go once it sees this.
                std::lock_guard<std::mutex> guard(b->lock);
                ++b->dones;
                b->changed.notify_all();
            }
            return TRUE;
        };
        std::string const body = c.available + c.rest;
        ASSERT_EQ(extension.HttpExtensionProc(block.get()), HSE_STATUS_PENDING);
        {
            std::unique_lock<std::mutex> guard(block->lock);
            ASSERT_TRUE(block->changed.wait_for(guard, std::chrono::seconds(30), [&] { return block->dones == 1; }));
            EXPECT_EQ(block->reads, c.reads);
            EXPECT_EQ(block->written, c.gateCalled ? body : "");
        }
        if (c.gateCalled)
            ++calls;
        ASSERT_EQ(m_sink.CallCount(), calls);
        if (c.gateCalled) {
            EXPECT_EQ(m_sink.Calls().back().packet, ToBytes(body));
        }
        {
            std::lock_guard<std::mutex> guard(blocksLock);
            blocks.erase(block->ConnID);
        }
    }
    EXPECT_EQ(extension.OpenRequests(), 0u);
}

TEST_F(PeltroTest, TheLibraryLoadsByItsWindowsNameAndServesThroughItsEntries)
{
    RegisterProgId();
    HMODULE const module = LoadLibraryW(L"Peltro.dll");
    ASSERT_NE(module, nullptr);
    auto const version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(GetProcAddress(module, "GetExtensionVersion"));
    auto const proc = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(GetProcAddress(module, "HttpExtensionProc"));
    auto const terminate = reinterpret_cast<PFN_TERMINATEEXTENSION>(GetProcAddress(module, "TerminateExtension"));
    ASSERT_TRUE(version && proc && terminate);
    HSE_VERSION_INFO info{};
    ASSERT_TRUE(version(&info));
    EXPECT_STREQ(info.lpszExtensionDesc, "ZEMP ISAPI Extension");
    m_sink.SetScript([](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        answer = call.packet;
        return ZEMP_NET_ANSWERED;
    });
    w3svc::FrontSettings settings;
    settings.certificateFile = (s_dir / "cert.pem").string();
    settings.keyFile = (s_dir / "key.pem").string();
    settings.anonymousAccess = true;
    settings.connectionToken = [](std::string const&) { return MakeCallerToken(); };
    m_front.emplace(settings, w3svc::ExtensionEntry{proc});
    m_front->Start();
    std::string const reply = Post(ToBytes("through the entries"));
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("\r\n\r\nthrough the entries"), std::string::npos);
    EXPECT_TRUE(terminate(0));
    EXPECT_EQ(StatusLine(Post(ToBytes("late"))), "HTTP/1.1 500 Internal Server Error");
    FreeLibrary(module);
}

} // namespace
} // namespace peltro_tests

namespace peltro_tests {
namespace {

TEST_F(PeltroTest, RequestsTheTeardownDropsUnrunEndTheirSessions)
{
    SetDword(L"ISAPIThreadsPool", 1);
    Latch latch;
    peltro::CExtension& extension = Started();
    m_sink.SetScript([&latch](ScriptedSink::Call const& call, std::size_t, Bytes& answer) -> DWORD {
        latch.Wait();
        answer = call.packet;
        return ZEMP_NET_ANSWERED;
    });
    auto held = std::async(std::launch::async, [&] { return Post(ToBytes("B")); });
    ASSERT_TRUE(m_sink.WaitCalls(1));
    // Queued behind the held one on the pool's only thread.
    auto queued = std::async(std::launch::async, [&] { return Post(ToBytes("Q")); });
    ASSERT_TRUE(WaitUntil([&] { return Recorder::Get().pendingReturns.load() == 2; }));
    auto teardown = std::async(std::launch::async, [&] { return extension.TerminateExtension(0); });
    // The dropped request's connection ends at once instead of hanging on.
    EXPECT_EQ(queued.get(), "");
    EXPECT_EQ(StatusLine(held.get()), "HTTP/1.1 500 ISAPI unload");
    latch.Open();
    EXPECT_TRUE(teardown.get());
    EXPECT_EQ(m_sink.CallCount(), 1u);
    int dones = 0;
    for (auto const& r : Recorder::Get().RecordsOnceEnded(2))
        dones += r.dones;
    EXPECT_EQ(dones, 2);
}

} // namespace
} // namespace peltro_tests
