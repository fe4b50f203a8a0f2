#pragma once
// An in-memory task body stream for the ZEMP tests and fuzz targets: it
// counts its disposals and can be told to take fewer bytes than it is given,
// to refuse writing or to report itself invalid.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quornel/zemp_stream.h"

namespace quornel_test {

class CTestZempStream : public IZempStream {
public:
    explicit CTestZempStream(std::string content = {}, bool writeable = true)
        : m_content(std::move(content)), m_writeable(writeable)
    {
    }

    std::uint32_t Read(std::uint8_t* buffer, std::uint32_t count) override
    {
        std::size_t const n = std::min<std::size_t>(count, m_content.size() - m_pos);
        std::memcpy(buffer, m_content.data() + m_pos, n);
        m_pos += n;
        return static_cast<std::uint32_t>(n);
    }
    std::uint32_t Write(std::uint8_t const* buffer, std::uint32_t count) override
    {
        std::uint32_t const n = std::min(count, m_writeLimit);
        m_content.append(reinterpret_cast<char const*>(buffer), n);
        m_pos = m_content.size();
        ++m_writes;
        return n;
    }
    std::uint64_t GetSize() override { return m_content.size(); }
    std::uint64_t GetPos() override { return m_pos; }
    void SetPos(std::uint64_t position) override { m_pos = std::min<std::size_t>(position, m_content.size()); }
    bool IsWriteable() override { return m_writeable; }
    bool IsValid() override { return m_valid; }
    std::uint8_t* GetBuffer() override
    {
        return m_content.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(m_content.data());
    }
    void Dispose() override { ++m_disposed; }

    std::string m_content;
    std::size_t m_pos = 0;
    bool m_writeable;
    bool m_valid = true;
    std::uint32_t m_writeLimit = 0xFFFFFFFF;
    int m_disposed = 0;
    int m_writes = 0;
};

// Hands out fresh test streams and keeps them for the test to look at.
class CTestStreamFactory : public IStreamFactory {
public:
    SmartPtr<IZempStream> CreateReceiveStream() override
    {
        SmartPtr<CTestZempStream> stream(new CTestZempStream);
        m_streams.push_back(stream);
        return stream;
    }
    std::vector<SmartPtr<CTestZempStream>> m_streams;
};

// The bytes the independent frame builder makes: (i * 7 + seed) mod 251.
inline std::string PatternBody(std::size_t size, unsigned seed = 0)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7 + seed) % 251);
    return out;
}

} // namespace quornel_test
