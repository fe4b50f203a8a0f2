// Body streams that move to an item file past their threshold.

#include "zemp_spool_stream.h"

#include <algorithm>
#include <cstring>

#include "platform/crt_file.h"
#include "platform/file_management.h"
#include "platform/file_paths.h"
#include "platform/max_path.h"
#include "qe/guid.h"
#include "qe/scoped_file.h"

namespace velix::network::server {

CZempSpoolStream::CZempSpoolStream(std::uint64_t spoolThreshold, std::vector<std::uint8_t> content)
    : m_threshold(spoolThreshold), m_memory(std::move(content)), m_size(m_memory.size())
{
}

CZempSpoolStream::~CZempSpoolStream() { Close(); }

void CZempSpoolStream::Close()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
        DeleteFileW(m_path.c_str());
    }
}

bool CZempSpoolStream::Spool()
{
    wchar_t folder[MAX_PATH + 1] = {};
    DWORD const length = GetTempPathW(MAX_PATH, folder);
    if (length == 0 || length > MAX_PATH)
        return false;
    m_path = std::wstring(folder, length) + L"zemp-" + qe::CGuid().toString() + L".tmp";
    m_file = qe::OpenPrivateFile(m_path);
    if (!m_file)
        return false;
    if (!m_memory.empty() && std::fwrite(m_memory.data(), 1, m_memory.size(), m_file) != m_memory.size()) {
        Close();
        return false;
    }
    std::vector<std::uint8_t>().swap(m_memory);
    return true;
}

std::uint32_t CZempSpoolStream::Write(std::uint8_t const* buffer, std::uint32_t count)
{
    if (m_disposed || m_failed || count == 0)
        return 0;
    if (!m_file && m_threshold != 0 && m_pos + count > m_threshold && !Spool()) {
        m_failed = true;
        return 0;
    }
    if (m_file) {
        if (_fseeki64(m_file, static_cast<std::int64_t>(m_pos), SEEK_SET) != 0 ||
            std::fwrite(buffer, 1, count, m_file) != count) {
            m_failed = true;
            return 0;
        }
    } else {
        if (m_memory.size() < m_pos + count)
            m_memory.resize(static_cast<std::size_t>(m_pos + count));
        std::memcpy(m_memory.data() + m_pos, buffer, count);
    }
    m_pos += count;
    m_size = std::max(m_size, m_pos);
    return count;
}

std::uint32_t CZempSpoolStream::Read(std::uint8_t* buffer, std::uint32_t count)
{
    if (m_disposed || m_failed || m_pos >= m_size)
        return 0;
    std::uint32_t const n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, m_size - m_pos));
    if (m_file) {
        if (_fseeki64(m_file, static_cast<std::int64_t>(m_pos), SEEK_SET) != 0 || std::fread(buffer, 1, n, m_file) != n) {
            m_failed = true;
            return 0;
        }
    } else {
        std::memcpy(buffer, m_memory.data() + m_pos, n);
    }
    m_pos += n;
    return n;
}

void CZempSpoolStream::SetPos(std::uint64_t position) { m_pos = std::min(position, m_size); }

std::uint8_t* CZempSpoolStream::GetBuffer() { return m_file || m_memory.empty() ? nullptr : m_memory.data(); }

void CZempSpoolStream::Dispose()
{
    m_disposed = true;
    Close();
    std::vector<std::uint8_t>().swap(m_memory);
}

std::vector<std::uint8_t> CZempSpoolStream::TakeContent()
{
    std::vector<std::uint8_t> out;
    if (m_disposed || m_failed)
        return out;
    if (!m_file) {
        out.swap(m_memory);
        m_memory.clear();
        m_size = m_pos = 0;
        return out;
    }
    out.resize(static_cast<std::size_t>(m_size));
    if (_fseeki64(m_file, 0, SEEK_SET) != 0 || std::fread(out.data(), 1, out.size(), m_file) != out.size()) {
        m_failed = true;
        return {};
    }
    return out;
}

SmartPtr<IZempStream> CZempSpoolStreamFactory::CreateReceiveStream()
{
    return SmartPtr<IZempStream>(new CZempSpoolStream(m_threshold));
}

} // namespace velix::network::server
