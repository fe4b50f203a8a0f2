#pragma once
// Task bodies over the messaging layer's streams: the read adapter is the
// body of a task that is sent (the encoded message), the write adapter the
// body of a task that is received (a CSP demultiplexer as a rule). Each keeps
// the count of bytes that went through it; both can only be set back to the
// start. A task joins received frames only into the write adapter.

#include <cstdint>

#include "ko/smart_ptr.h"
#include "quornel/data_streams.h"
#include "quornel/zemp_stream.h"

class CQuornelReadStream : public IZempStream {
public:
    // A null stream raises the argument error "spStream".
    explicit CQuornelReadStream(SmartPtr<velix::data::IReadStream> const& spStream);

    // A null buffer or a count of 0 reads nothing.
    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override;
    std::uint32_t Write(std::uint8_t const* buffer, std::uint32_t count) override;
    std::uint64_t GetSize() override;
    std::uint64_t GetPos() override { return m_position; }
    void SetPos(std::uint64_t position) override;
    bool IsWriteable() override { return false; }
    bool IsValid() override { return true; }
    std::uint8_t* GetBuffer() override { return nullptr; }
    void Dispose() override;

    SmartPtr<velix::data::IReadStream> const& GetStream() const { return m_spStream; }

private:
    SmartPtr<velix::data::IReadStream> m_spStream;
    std::uint64_t m_position = 0;
};

class CQuornelWriteStream : public IZempStream {
public:
    explicit CQuornelWriteStream(SmartPtr<velix::data::IWriteStream> const& spStream);

    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override;
    // A null buffer or a count of 0 writes nothing.
    std::uint32_t Write(std::uint8_t const* buffer, std::uint32_t count) override;
    std::uint64_t GetSize() override;
    std::uint64_t GetPos() override { return m_position; }
    void SetPos(std::uint64_t position) override;
    bool IsWriteable() override { return true; }
    bool IsValid() override { return true; }
    std::uint8_t* GetBuffer() override { return nullptr; }
    void Dispose() override;

    SmartPtr<velix::data::IWriteStream> const& GetStream() const { return m_spStream; }

private:
    SmartPtr<velix::data::IWriteStream> m_spStream;
    std::uint64_t m_position = 0;
};
