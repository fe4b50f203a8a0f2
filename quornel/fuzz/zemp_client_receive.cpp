// Feeds arbitrary answer bytes to the packet transport's receive path: a
// task of 2,500 bytes in frames of 1 KiB is pushed, and every HTTP request
// it makes ends at once with the next answer of the input (through the HTTP
// transport's end of receive); once they run out, requests fail. Input: the
// session and task ids (16 bytes each), then the answers as in the other
// ZEMP targets. An answer handed to the owner must be whole: its body as
// long as its header's full size.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "../tests/zemp_test_stream.h"
#include "platform/catch_all.h"
#include "quornel/zemp_client_transport.h"
#include "zemp_fuzz_input.h"

namespace {

using namespace zemclienttransport;

struct ZempClientReceiveEndingRequest final : IWinHttpAsyncRequest {
    std::vector<BYTE> response;
    std::vector<BYTE> body;
    std::uint32_t error = 0;
    std::uint32_t Create(std::vector<BYTE> const&, ClientTimeouts const&, HINTERNET) override { return 0; }
    void Reset() override {}
    std::uint32_t Start(CompletionDelegate const& completion) override
    {
        CompletionDelegate copy(completion);
        copy.Invoke(SmartPtr<IWinHttpAsyncRequest>(this));
        return 0;
    }
    void SetRequest(GUID const&, std::vector<BYTE> const& sent) override { body = sent; }
    std::vector<BYTE> GetResponse() override { return response; }
    std::vector<BYTE> GetRequestBody() override { return body; }
    std::uint32_t GetError() override { return error; }
    FILETIME GetResetTime() override { return {}; }
    GUID GetSessionId() override { return GUID_NULL; }
};

// Each request answers with the next scripted answer, then with a failure.
struct ScriptedFactory final : IWinHttpRequestFactory {
    std::mutex lock;
    std::deque<std::vector<std::uint8_t>> answers;
    SmartPtr<IWinHttpAsyncRequest> CreateWinHttpAsyncRequest(std::uint32_t, velix::network::Logon const&,
                                                             std::wstring const&, std::wstring const&,
                                                             std::wstring const&, std::wstring const&, std::uint16_t,
                                                             bool, SmartPtr<qe::ITraceService> const&) override
    {
        SmartPtr<ZempClientReceiveEndingRequest> request(new ZempClientReceiveEndingRequest);
        std::lock_guard guard(lock);
        if (answers.empty()) {
            request->error = 12002;
        } else {
            request->response = std::move(answers.front());
            answers.pop_front();
        }
        return SmartPtr<IWinHttpAsyncRequest>(request);
    }
    void WaitAllRequests() override {}
};

struct Owner final : IZempListener {
    SmartPtr<IZempStream> CreateReceiveStream() override
    {
        return SmartPtr<IZempStream>(new quornel_test::CTestZempStream);
    }
    void ProcessReceiveTask(SmartPtr<IZempTask> const&, SmartPtr<IZempTask> const& received) override
    {
        if (received->GetType() == ZEMP_PACKET_MULTIEVENT || received->GetType() == ZEMP_PACKET_MULTIRESPONSE)
            return;
        SmartPtr<IZempStream> const stream = received->GetStream();
        if (stream && stream->GetSize() != received->GetBodyFullSize())
            __builtin_trap();
    }
    void ProcessTaskError(SmartPtr<IZempAbstractPacket> const&, std::uint32_t) override {}
    void OnTaskComplete(qe::CGuid const&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 32)
        return 0;
    static ScriptedFactory* const factory = [] {
        auto* f = new ScriptedFactory;
        f->AddRef();
        return f;
    }();
    static Owner owner;
    GUID session;
    GUID task;
    std::memcpy(&session, data, 16);
    std::memcpy(&task, data + 16, 16);
    {
        std::lock_guard guard(factory->lock);
        factory->answers.clear();
        for (auto& answer : zemp_fuzz::Frames(data + 32, size - 32))
            factory->answers.push_back(std::move(answer));
    }
    CZempClientTransport transport(&owner, SmartPtr<IWinHttpRequestFactory>(factory), {}, {}, 100,
                                   [] { return std::uint64_t{1000}; });
    ZempTransportSettings settings;
    settings.server = L"server";
    settings.logon = velix::network::Logon(L"agent", {}, L"");
    settings.m_MaxTotalThreads = 1;
    settings.m_MinIdleThreads = 1;
    transport.Open(&settings);
    ClientTimeouts timeouts;
    timeouts.transmissionBlockSize = 1;
    transport.SetSessionOptions(session, timeouts, {}, 443);
    try {
        transport.Push(session, task,
                       SmartPtr<IZempStream>(new quornel_test::CTestZempStream(quornel_test::PatternBody(2500))),
                       ZEMP_COMMAND_MESSAGE, ZEMP_DATA_MESSAGE);
    } VELIX_CATCH_ALL {
        // A task the ids make invalid is refused; nothing else to look at.
        transport.Close();
        return 0;
    }
    transport.WaitForIdle(5000);
    transport.Close();
    return 0;
}
