#pragma once
// What the gate tests share: a sink that answers by the first byte of each
// packet, and threads that impersonate an account as the web extension's
// pool threads impersonate the HTTP caller.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/access_token.h"
#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/last_error.h"
#include "platform/local_memory.h"
#include "platform/sid.h"
#include "platform/sid_string.h"
#include "servicehost/host_transport.h"

namespace gate_tests {

using Bytes = std::vector<BYTE>;

inline Bytes ToBytes(std::string const& text) { return Bytes(text.begin(), text.end()); }

// The SID text of a token's user, or "" when it cannot be read.
inline std::wstring UserOf(HANDLE token)
{
    BYTE buffer[256];
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        return L"";
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        return L"";
    }
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// The user the calling thread impersonates, or "" when it runs as itself.
inline std::wstring ImpersonatedUser()
{
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return L"";
    }
    std::wstring user = UserOf(token);
    CloseHandle(token);
    return user;
}

// Impersonates a token of the account for the scope.
class Impersonating {
public:
    explicit Impersonating(wchar_t const* sidText)
    {
        PSID sid = nullptr;
        EXPECT_TRUE(ConvertStringSidToSidW(sidText, &sid));
        HANDLE const token = platform::CreateAccountToken(sid);
        LocalFree(sid);
        EXPECT_NE(token, nullptr);
        EXPECT_TRUE(ImpersonateLoggedOnUser(token));
        CloseHandle(token);
    }
    ~Impersonating() { RevertToSelf(); }
    Impersonating(Impersonating const&) = delete;
    Impersonating& operator=(Impersonating const&) = delete;
};

// Answers by the packet's first byte:
//   'A' the packet itself;  'P' postponed;  'E' error 1234;  'T' throws;
//   'C' completes the key in the packet's second byte and answers "done";
//   'U' unadvises from inside the call and answers "gone".
// Records, per call, the caller token's user and whether the thread
// impersonated anyone during the call.
class TestSink : public IZempNetSink {
public:
    explicit TestSink(servicehost::CZempNetTransport& transport) : m_transport(transport) {}

    DWORD OnPacket(BYTE const* data, DWORD size, std::uint64_t key, HANDLE callerToken, Bytes& answer) override
    {
        if (!advised) {
            ++callsOutside;
        }
        ++calls;
        {
            std::lock_guard guard(m_lock);
            callerUsers.push_back(UserOf(callerToken));
            impersonatedDuringCall.push_back(ImpersonatedUser());
            keys.push_back(key);
        }
        char const mode = size == 0 ? 'A' : static_cast<char>(data[0]);
        switch (mode) {
        case 'A':
            answer.assign(data, data + size);
            return ZEMP_NET_ANSWERED;
        case 'P':
            return ZEMP_NET_POSTPONED;
        case 'E':
            return 1234;
        case 'T':
            throw std::runtime_error("the module failed");
        case 'C':
            EXPECT_EQ(m_transport.Complete(size > 1 ? data[1] : 0, data, size), ERROR_SUCCESS);
            answer = ToBytes("done");
            return ZEMP_NET_ANSWERED;
        case 'U':
            EXPECT_EQ(m_transport.Unadvise(), ERROR_SUCCESS);
            answer = ToBytes("gone");
            return ZEMP_NET_ANSWERED;
        default:
            return ERROR_INVALID_DATA;
        }
    }
    void OnStop() override { ++stops; }

    // Set by the test around Advise/Unadvise: a call while clear came too late.
    std::atomic<bool> advised{true};
    std::atomic<int> callsOutside{0};
    std::atomic<int> calls{0};
    std::atomic<int> stops{0};
    std::mutex m_lock;
    std::vector<std::wstring> callerUsers;
    std::vector<std::wstring> impersonatedDuringCall;
    std::vector<std::uint64_t> keys;

private:
    servicehost::CZempNetTransport& m_transport;
};

} // namespace gate_tests
