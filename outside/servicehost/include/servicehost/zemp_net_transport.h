#pragma once
// The host's transport as the server module sees it: the module advises one
// sink, receives every request packet through it and hands postponed answers
// back through Complete and Fail, from whatever thread it likes.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

// What OnPacket returns besides an error code.
inline constexpr DWORD ZEMP_NET_ANSWERED = 0;           // the answer is filled
inline constexpr DWORD ZEMP_NET_POSTPONED = 0xFFFFFFFFu; // Complete or Fail follows under the key

// The host's settings, as read at start; a copy is handed out.
struct ZempNetSettings {
    DWORD RequestThreads = 32;
    DWORD MaxConnections = 16384;
    DWORD MaxBodyBytes = 16u * 1024u * 1024u;
    DWORD ReadAheadBytes = 49152;
    DWORD PollHoldMs = 180000;
    DWORD QuickAnswerMs = 1000;
    DWORD LostSessionMs = 300000;
    bool MultiEvent = true;
    std::wstring AnonymousUser = L"IUSR";
    DWORD SecurityLevel = 1;
};

struct IZempNetSink {
    // One request packet. The bytes and the caller's token (an impersonation
    // token of the HTTP caller) are valid during the call only. Returns
    // ZEMP_NET_ANSWERED with the answer filled, ZEMP_NET_POSTPONED when the
    // answer comes later under key, or an error code for the caller.
    virtual DWORD OnPacket(BYTE const* data, DWORD size, std::uint64_t key, HANDLE callerToken,
                           std::vector<BYTE>& answer) = 0;
    // Every key postponed so far is void: no Complete or Fail reaches anyone.
    virtual void OnStop() = 0;

protected:
    ~IZempNetSink() = default;
};

struct IZempNetTransport {
    // The one sink; a second one gets ERROR_ALREADY_ASSIGNED (85).
    virtual DWORD Advise(IZempNetSink* sink) = 0;
    // Detaches the sink and returns when no call into it runs any more (calls
    // made on the calling thread itself excepted); later packets are answered
    // ERROR_REQUEST_ABORTED (1235).
    virtual DWORD Unadvise() = 0;
    // The answer to a postponed packet; the bytes are copied.
    virtual DWORD Complete(std::uint64_t key, BYTE const* data, DWORD size) = 0;
    // A postponed packet fails with code (neither 0 nor 0xFFFFFFFF).
    virtual DWORD Fail(std::uint64_t key, DWORD code) = 0;
    virtual ZempNetSettings GetSettings() = 0;
    virtual void SetMaxMessageSize(DWORD bytes) = 0;
    virtual DWORD GetMaxMessageSize() = 0;

protected:
    ~IZempNetTransport() = default;
};
