#pragma once
// What the extension's tests share: a fresh machine root, the real gate over
// the host's transport behind a scripted server sink, the real HTTPS front
// with the extension under test, and the clients that drive it (curl and
// Python's ssl, over loopback).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extension.h"
#include "packet.h"
#include "platform/access_token.h"
#include "platform/com.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/local_memory.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid_string.h"
#include "platform/task_memory.h"
#include "platform/utf16.h"
#include "servicehost/host_transport.h"
#include "servicehost/zem_gate_object.h"
#include "w3svc/https_front.h"

namespace peltro_tests {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

inline constexpr wchar_t kCallerSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1001";

inline std::string Shell(std::string const& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string Slurp(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline Bytes ToBytes(std::string const& text) { return Bytes(text.begin(), text.end()); }

// A reply's first line, e.g. "HTTP/1.1 200 OK".
inline std::string StatusLine(std::string const& reply) { return reply.substr(0, reply.find("\r\n")); }

// A packet of the server's protocol: a 74-byte header with the type at
// offset 48, then the body; the other header bytes are filled with fill.
inline Bytes MakePacket(std::uint16_t type, std::string const& body, BYTE fill = 0x5A)
{
    Bytes packet(peltro::kPacketHeaderSize, fill);
    packet[peltro::kPacketTypeOffset] = static_cast<BYTE>(type & 0xFF);
    packet[peltro::kPacketTypeOffset + 1] = static_cast<BYTE>(type >> 8);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

inline std::uint16_t TypeOf(std::string const& bytes)
{
    return static_cast<std::uint16_t>(static_cast<BYTE>(bytes[peltro::kPacketTypeOffset]) |
                                      (static_cast<BYTE>(bytes[peltro::kPacketTypeOffset + 1]) << 8));
}

// A buffer in task memory, as the gate hands answers over.
inline peltro::PacketBuffer TaskCopy(Bytes const& bytes)
{
    auto* data = static_cast<BYTE*>(CoTaskMemAlloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(data, bytes.data(), bytes.size());
    return peltro::PacketBuffer(data, static_cast<DWORD>(bytes.size()));
}

// The user SID text of a token, or "" when it cannot be read.
inline std::wstring UserOf(HANDLE token)
{
    BYTE buffer[256];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
        return L"";
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text))
        return L"";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

inline HANDLE MakeCallerToken()
{
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(kCallerSid, &sid));
    HANDLE const token = platform::CreateAccountToken(sid);
    LocalFree(sid);
    return token;
}

// Waits for a condition another thread brings about (never a fixed time:
// the limit only keeps a broken test from hanging).
template <class Pred>
bool WaitUntil(Pred pred)
{
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The server side: every packet goes to the test's script; each call is
// recorded with the caller's user.
class ScriptedSink : public IZempNetSink {
public:
    struct Call {
        Bytes packet;
        std::uint64_t key = 0;
        std::wstring user;
    };
    using Script = std::function<DWORD(Call const& call, std::size_t index, Bytes& answer)>;

    DWORD OnPacket(BYTE const* data, DWORD size, std::uint64_t key, HANDLE callerToken, Bytes& answer) override
    {
        Call call;
        call.packet.assign(data, data + size);
        call.key = key;
        call.user = UserOf(callerToken);
        std::size_t index;
        Script script;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            index = m_calls.size();
            m_calls.push_back(call);
            script = m_script;
        }
        m_changed.notify_all();
        return script ? script(call, index, answer) : ERROR_INVALID_DATA;
    }
    void OnStop() override { ++stops; }

    void SetScript(Script script)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_script = std::move(script);
    }
    bool WaitCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_calls.size() >= count; });
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    std::size_t CallCount()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls.size();
    }

    std::atomic<int> stops{0};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    Script m_script;
};

// What the extension asked of the front, per request: the custom errors
// (status and sub-error), the header texts and the session ends.
struct SupportRecord {
    std::vector<std::pair<std::string, USHORT>> errors;
    std::vector<std::string> headers;
    int dones = 0;
};

class Recorder {
public:
    static Recorder& Get()
    {
        static Recorder recorder;
        return recorder;
    }
    std::atomic<peltro::CExtension*> extension{nullptr};
    std::atomic<BOOL (*)(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD)> support{nullptr};
    std::atomic<int> pendingReturns{0}; // requests the extension has queued

    void Note(HCONN conn, DWORD code, LPVOID buffer)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        SupportRecord& r = m_records[conn];
        if (code == HSE_REQ_SEND_CUSTOM_ERROR) {
            auto* info = static_cast<HSE_CUSTOM_ERROR_INFO*>(buffer);
            r.errors.emplace_back(info->pszStatus, info->uHttpSubError);
        } else if (code == HSE_REQ_SEND_RESPONSE_HEADER_EX) {
            auto* info = static_cast<HSE_SEND_HEADER_EX_INFO*>(buffer);
            r.headers.emplace_back(info->pszHeader, info->cchHeader);
        } else if (code == HSE_REQ_DONE_WITH_SESSION) {
            ++r.dones;
        }
        m_changed.notify_all();
    }
    // The records once the requests have ended their sessions this many
    // times in all (or after 20 s): the client has its answer a moment
    // before the extension tells the front that the session is done.
    std::vector<SupportRecord> RecordsOnceEnded(int dones)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] {
            int ended = 0;
            for (auto const& [conn, r] : m_records)
                ended += r.dones;
            return ended >= dones;
        });
        std::vector<SupportRecord> all;
        for (auto const& [conn, r] : m_records)
            all.push_back(r);
        return all;
    }
    std::vector<SupportRecord> Records() { return RecordsOnceEnded(0); }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_records.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<HCONN, SupportRecord> m_records;
};

inline BOOL RecordingSupport(HCONN conn, DWORD code, LPVOID buffer, LPDWORD size, LPDWORD type)
{
    if (buffer)
        Recorder::Get().Note(conn, code, buffer);
    return Recorder::Get().support.load()(conn, code, buffer, size, type);
}

// The front's entry: the extension under test, with its support calls seen
// on the way to the front.
inline DWORD RecordingEntry(EXTENSION_CONTROL_BLOCK* ecb)
{
    Recorder::Get().support = ecb->ServerSupportFunction;
    ecb->ServerSupportFunction = &RecordingSupport;
    DWORD const status = Recorder::Get().extension.load()->HttpExtensionProc(ecb);
    if (status == HSE_STATUS_PENDING)
        ++Recorder::Get().pendingReturns;
    return status;
}

// The machine root, the gate registered under its ProgID, the sink behind
// the transport, and a front; the extension is made by each test (its
// settings come from the registry first).
class PeltroTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/peltro-test-XXXXXX";
        s_dir = mkdtemp(pattern);
        Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=server -days 2 "
              "-keyout " +
              (s_dir / "key.pem").string() + " -out " + (s_dir / "cert.pem").string() + " 2>/dev/null");
    }
    static void TearDownTestSuite() { fs::remove_all(s_dir); }

    void SetUp() override
    {
        m_root.emplace();
        m_transport.emplace();
        ASSERT_EQ(m_transport->Advise(&m_sink), ERROR_SUCCESS);
        m_gate = new servicehost::CZemGate(*m_transport);
        ASSERT_EQ(CoRegisterClassObject(servicehost::CLSID_ZemGate, static_cast<IClassFactory*>(m_gate),
                                        CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie),
                  S_OK);
        Recorder::Get().Clear();
        Recorder::Get().pendingReturns = 0;
    }

    void TearDown() override
    {
        if (m_extension) {
            // As the host does: the extension goes first, then the front.
            m_extension->TerminateExtension(HSE_TERM_MUST_UNLOAD);
        }
        if (m_front)
            m_front->Stop();
        m_front.reset();
        m_extension.reset();
        Recorder::Get().extension = nullptr;
        CoRevokeClassObject(m_cookie);
        m_gate->Release();
        m_transport->Unadvise();
        m_transport.reset();
        m_root.reset();
    }

    void RegisterProgId()
    {
        Bytes text = platform::ToUtf16LeBytes(L"{6E1C1A42-3B1F-4C55-9A0B-5D2E7F1C9A10}");
        text.push_back(0);
        text.push_back(0);
        ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, L"HalcyraGate.ZemGate\\CLSID", nullptr, REG_SZ, text.data(),
                                  static_cast<DWORD>(text.size())),
                  ERROR_SUCCESS);
    }

    void SetDword(wchar_t const* name, DWORD value)
    {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, peltro::kSettingsKey, name, REG_DWORD, &value, sizeof value),
                  ERROR_SUCCESS);
    }

    // Makes the extension (not yet initialised) and the front that calls it.
    peltro::CExtension& MakeExtension(peltro::Options options = {})
    {
        if (options.repeatPeriodMs == 1000)
            options.repeatPeriodMs = peltro::RepeatQueue::kPassesOnCall; // the tests run the passes
        if (!options.ticks)
            options.ticks = [this] { return m_now.load(); };
        m_extension = std::make_unique<peltro::CExtension>(options);
        Recorder::Get().extension = m_extension.get();
        w3svc::FrontSettings settings;
        settings.certificateFile = (s_dir / "cert.pem").string();
        settings.keyFile = (s_dir / "key.pem").string();
        settings.requestThreads = 16;
        settings.anonymousAccess = true;
        if (m_callerTokens)
            settings.connectionToken = [](std::string const&) { return MakeCallerToken(); };
        m_front.emplace(settings, w3svc::ExtensionEntry{&RecordingEntry});
        m_front->Start();
        return *m_extension;
    }

    // Makes and initialises the extension with the gate registered.
    peltro::CExtension& Started(peltro::Options options = {})
    {
        RegisterProgId();
        peltro::CExtension& extension = MakeExtension(std::move(options));
        HSE_VERSION_INFO version{};
        EXPECT_TRUE(extension.GetExtensionVersion(&version));
        return extension;
    }

    std::string Port() const { return std::to_string(m_front->Port()); }

    // One POST through Python's ssl on a raw socket: the reply's bytes as
    // they came (status line, head and body).
    std::string Post(Bytes const& body, std::string const& contentType = "-")
    {
        static std::atomic<int> serial{0};
        fs::path const file = s_dir / ("body" + std::to_string(++serial));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<char const*>(body.data()),
                                                    static_cast<std::streamsize>(body.size()));
        std::string const out =
            Shell("/usr/bin/python3 " PELTRO_CLIENT " post " + Port() + " '" + contentType + "' " + file.string());
        fs::remove(file);
        return out;
    }

    static inline fs::path s_dir;
    std::optional<platform::ScopedMachineRoot> m_root;
    ScriptedSink m_sink;
    std::optional<servicehost::CZempNetTransport> m_transport;
    servicehost::CZemGate* m_gate = nullptr;
    DWORD m_cookie = 0;
    std::unique_ptr<peltro::CExtension> m_extension;
    std::optional<w3svc::CHttpsFront> m_front;
    std::atomic<ULONGLONG> m_now{5000000};
    bool m_callerTokens = true; // the front makes a token for each connection
};

} // namespace peltro_tests
