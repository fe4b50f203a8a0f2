#pragma once
// The body streams of the packet server: bytes kept in memory, and moved to
// an item file in the temporary folder once they pass the spool threshold,
// so that many large requests being joined at once do not pile up in memory.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quornel/zemp_stream.h"

namespace velix::network::server {

class CZempSpoolStream final : public IZempStream {
public:
    // A threshold of 0 never spools. The bytes, when given, are the content
    // at position 0.
    explicit CZempSpoolStream(std::uint64_t spoolThreshold = 0, std::vector<std::uint8_t> content = {});
    ~CZempSpoolStream() override;

    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override;
    // Short (0) once the item file cannot take the bytes.
    std::uint32_t Write(std::uint8_t const* buffer, std::uint32_t count) override;
    std::uint64_t GetSize() override { return m_size; }
    std::uint64_t GetPos() override { return m_pos; }
    void SetPos(std::uint64_t position) override;
    bool IsWriteable() override { return !m_disposed; }
    bool IsValid() override { return !m_disposed && !m_failed; }
    // The content while it is in memory, else null.
    std::uint8_t* GetBuffer() override;
    // Frees the bytes and removes the item file.
    void Dispose() override;

    bool IsSpooled() const { return m_file != nullptr; }
    // The whole content; empty after a failed read of the item file.
    std::vector<std::uint8_t> TakeContent();

private:
    bool Spool();
    void Close();

    std::uint64_t const m_threshold;
    std::vector<std::uint8_t> m_memory;
    std::FILE* m_file = nullptr;
    std::wstring m_path;
    std::uint64_t m_size = 0;
    std::uint64_t m_pos = 0;
    bool m_disposed = false;
    bool m_failed = false;
};

// Fresh spooling streams for received parts.
class CZempSpoolStreamFactory final : public IStreamFactory {
public:
    explicit CZempSpoolStreamFactory(std::uint64_t spoolThreshold = 0) : m_threshold(spoolThreshold) {}
    SmartPtr<IZempStream> CreateReceiveStream() override;

private:
    std::uint64_t const m_threshold;
};

} // namespace velix::network::server
