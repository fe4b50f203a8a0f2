#pragma once
// The gate through which the web extension hands request packets to the
// server and takes the answers back. Answer buffers come from CoTaskMemAlloc
// and belong to the caller from the return on.

#include <cstdint>

#include "platform/com.h"
#include "platform/types.h"

// {0FA0FDA9-C5D2-431E-8E15-DC4A117A4D23}
inline constexpr IID IID_IZEMTransportSink{0x0FA0FDA9, 0xC5D2, 0x431E,
                                           {0x8E, 0x15, 0xDC, 0x4A, 0x11, 0x7A, 0x4D, 0x23}};

// What the gate returns besides 0 and error codes.
inline constexpr DWORD ZEM_GATE_POSTPONED = 0xFFFFFFFFu; // InterchangePacket: answer through WaitLastEvent
inline constexpr DWORD ZEM_GATE_STOPPED = 0xFFFFFFFFu;   // WaitLastEvent: the waiting thread ends

struct IZEMTransportSink : IUnknown {
    // One request packet from a thread that impersonates the HTTP caller
    // (none: ERROR_NO_TOKEN). 0: the answer is in the out values; postponed:
    // it comes from WaitLastEvent under the same u64UserData; else an error.
    virtual DWORD InterchangePacket(BYTE const* request, DWORD requestSize, BYTE** pFromServerBuf,
                                    DWORD* uFromServerSize, std::uint64_t u64UserData) = 0;
    // Blocks until a postponed answer is ready: 0 with the answer, an error
    // code for the request without a buffer, or ZEM_GATE_STOPPED.
    virtual DWORD WaitLastEvent(BYTE** pFromServerBuf, DWORD* uFromServerSize, std::uint64_t* u64UserData) = 0;
    virtual DWORD StopWaitLastProcessing() = 0;
    virtual DWORD StartWaitLastProcessing() = 0;

protected:
    ~IZEMTransportSink() = default;
};
