// Feeds arbitrary answer bytes to the HTTP transport's receive path, through
// a request that ends at once with them: the first byte picks the request's
// error (0 or an HTTP status), the rest is the answer. Exactly one report
// must come back: the answer as a frame whose image is those bytes, or the
// sent frame marked as an error with the request's error.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quornel/http_client_transport.h"

namespace {

using namespace zemclienttransport;

// Stands in for a network request: the answer and error are set before the send, and nothing here
// waits or runs on another thread.
struct EndingRequest final : IWinHttpAsyncRequest {
    std::vector<BYTE> response;
    std::vector<BYTE> body;
    std::uint32_t error = 0;
    std::uint32_t Create(std::vector<BYTE> const&, ClientTimeouts const&, HINTERNET) override { return 0; }
    void Reset() override {}
    std::uint32_t Start(CompletionDelegate const& completion) override
    {
        // The completion runs inside Start, so the transport handles the answer before Start
        // returns. The local copy lives through the call whatever becomes of the caller's
        // delegate.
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

// Hands out whatever request the current input put in next, ignoring the connection arguments, so
// next must be set before each Send.
struct OneRequestFactory final : IWinHttpRequestFactory {
    SmartPtr<EndingRequest> next;
    SmartPtr<IWinHttpAsyncRequest> CreateWinHttpAsyncRequest(std::uint32_t, velix::network::Logon const&,
                                                             std::wstring const&, std::wstring const&,
                                                             std::wstring const&, std::wstring const&, std::uint16_t,
                                                             bool, SmartPtr<qe::ITraceService> const&) override
    {
        return SmartPtr<IWinHttpAsyncRequest>(next);
    }
    void WaitAllRequests() override {}
};

// Both frame callbacks raise the same count, so a frame reported as received and as failed gives 2
// and trips the check for exactly one.
struct Counter final : IZempReceiver {
    int reports = 0;
    SmartPtr<IZempFrame> received;
    SmartPtr<IZempFrame> failed;
    std::uint32_t code = 0;
    void OnFrameReceiveError(SmartPtr<IZempFrame> const& frame, std::uint32_t error) override
    {
        ++reports;
        failed = frame;
        code = error;
    }
    void OnFrameReceived(SmartPtr<IZempFrame> const& frame) override
    {
        ++reports;
        received = frame;
    }
    void OnSessionStrictClose(GUID const&) override {}
};

// A well-formed frame to send: a 74-byte header and 8 body bytes, 82 in all. The last header
// field, the 8-byte offset at 66, ends at 74, just where the body starts. Bytes not set below keep
// the filler 0x21.
std::vector<BYTE> SentImage()
{
    std::vector<BYTE> image(74 + 8, 0x21);
    std::memcpy(image.data(), "ZEMP", 4);
    std::uint16_t const version = 2, size = 74;
    std::memcpy(image.data() + 4, &version, 2);
    std::memcpy(image.data() + 6, &size, 2);
    std::uint64_t const full = 8;
    std::uint32_t const frame = 8;
    std::uint64_t const offset = 0;
    std::memcpy(image.data() + 54, &full, 8);
    std::memcpy(image.data() + 62, &frame, 4);
    std::memcpy(image.data() + 66, &offset, 8);
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The extra reference is never released, so the factory outlives every SmartPtr made from the
    // raw pointer. The transport below is held the same way and serves all inputs.
    static OneRequestFactory* const factory = [] {
        auto* f = new OneRequestFactory;
        f->AddRef();
        return f;
    }();
    static CHttpClientTransport* const transport = [] {
        auto* t = new CHttpClientTransport(SmartPtr<IWinHttpRequestFactory>(factory), L"fuzz", L"server",
                                           velix::network::Logon(L"agent", {}, L""), L"/", L"POST", nullptr, true,
                                           SmartPtr<qe::ITraceService>());
        t->AddRef();
        return t;
    }();
    static Counter counter;
    static bool const opened = [] {
        transport->Open(&counter);
        return true;
    }();
    (void)opened;
    // Assigning in place keeps the address that Open was given once, and drops the previous
    // input's frames and count.
    counter = Counter();
    factory->next = SmartPtr<EndingRequest>(new EndingRequest);
    // A first byte of 127 gives error 0, 128 gives 500. With size 1 the answer is empty, which
    // must come back as a failure even when the error is 0.
    factory->next->error = data[0] < 128 ? 0 : 500;
    factory->next->response.assign(data + 1, data + size);
    SmartPtr<IZempFrame> const sent(new CZempFrame(SentImage(), 2));
    transport->Send(sent, {}, {}, 443);
    if (counter.reports != 1)
        __builtin_trap();
    if (counter.received) {
        // The image is the answer, but for the frame size, which the frame
        // sets to its body's real length.
        std::vector<BYTE> image = counter.received->GetBuffer();
        std::vector<BYTE> answer = factory->next->response;
        // A 100-byte answer must report a body of 26. The minimum of 74 also keeps the two memsets
        // below within both buffers.
        if (factory->next->error != 0 || image.size() != answer.size() || image.size() < 74 ||
            counter.received->GetBodyFrameSize() != image.size() - 74)
            __builtin_trap();
        // Blanks the four size bytes in both copies, so every other byte must match exactly.
        std::memset(image.data() + 62, 0, 4);
        std::memset(answer.data() + 62, 0, 4);
        if (image != answer)
            __builtin_trap();
    } else if (!counter.failed || !counter.failed->IsErrorTask() || counter.code != factory->next->error) {
        __builtin_trap();
    }
    // Released only now, because the checks above still read the request's answer and error.
    factory->next = SmartPtr<EndingRequest>();
    return 0;
}
