#pragma once
// The byte stream of a ZEMP task body, and the factory of the fresh streams
// that received tasks are joined into.

#include <cstdint>

#include "ko/smart_ptr.h"
#include "qe/service.h"

struct IZempStream : virtual SmartPtrObj, virtual qe::IDisposable {
    // 0 at the end.
    virtual std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) = 0;
    virtual std::uint32_t Write(std::uint8_t const* buffer, std::uint32_t count) = 0;
    virtual std::uint64_t GetSize() = 0;
    // Bytes read or written so far.
    virtual std::uint64_t GetPos() = 0;
    virtual void SetPos(std::uint64_t position) = 0;
    virtual bool IsWriteable() = 0;
    virtual bool IsValid() = 0;
    // The content, or null.
    virtual std::uint8_t* GetBuffer() = 0;
};

struct IStreamFactory {
    virtual ~IStreamFactory() = default;
    // A fresh writable stream.
    virtual SmartPtr<IZempStream> CreateReceiveStream() = 0;
};
