#include <algorithm>
#include <cstring>

#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "streams.h"

namespace velix::data {

namespace {

constexpr std::uint64_t kLargestCount = 0xFFFFFFFF;

void CheckCount(std::uint64_t count, char const* function)
{
    if (count > kLargestCount)
        qe::Guard::ThrowArgumentException(L"BuffSize", LoadResourceString(velix::msg::StreamSizeTooLarge),
                                          QE_THROW_PLACE(function));
}

} // namespace

// ----- CMemStreamLib

CMemStreamLib::CMemStreamLib(void const* data, std::uint64_t size)
{
    Write(data, size);
    Seek(0);
}

std::uint64_t CMemStreamLib::Read(void* buffer, std::uint64_t count)
{
    CheckCount(count, "velix::data::CMemStreamLib::Read");
    if (!buffer || count == 0 || m_bytes.empty())
        return 0;
    std::uint64_t const n = std::min<std::uint64_t>(count, m_bytes.size() - m_position);
    std::memcpy(buffer, m_bytes.data() + m_position, static_cast<std::size_t>(n));
    m_position += n;
    return n;
}

std::uint64_t CMemStreamLib::Write(void const* buffer, std::uint64_t count)
{
    char const* const function = "velix::data::CMemStreamLib::Write";
    CheckCount(count, function);
    if (!buffer || count == 0)
        return 0;
    std::uint64_t const after = m_bytes.size() - m_position;
    if (after > kLargestCount)
        qe::Guard::ThrowArgumentException(L"size", LoadResourceString(velix::msg::StreamSizeTooLarge), QE_THROW_PLACE(function));
    if (after < count)
        m_bytes.resize(static_cast<std::size_t>(m_position + count));
    std::memcpy(m_bytes.data() + m_position, buffer, static_cast<std::size_t>(count));
    m_position += count;
    return count;
}

std::uint64_t CMemStreamLib::Seek(std::uint64_t position)
{
    m_position = std::min<std::uint64_t>(position, m_bytes.size());
    return m_position;
}

// ----- CMemoryStream

CMemoryStream::CMemoryStream(void const* data, std::uint64_t size) : m_bytes(data, size) {}

std::uint64_t CMemoryStream::GetSize() { return m_bytes.GetSize(); }

void CMemoryStream::Reset() { m_bytes.Seek(0); }

std::uint64_t CMemoryStream::Read(void* buffer, std::uint64_t count) { return m_bytes.Read(buffer, count); }

SmartPtr<IReadStream> CMemoryStream::Clone()
{
    std::vector<std::uint8_t> const& bytes = m_bytes.Bytes();
    return SmartPtr<IReadStream>(static_cast<IMemoryReadStream*>(new CMemoryStream(bytes.data(), bytes.size())));
}

std::uint64_t CMemoryStream::Write(void const* buffer, std::uint64_t count) { return m_bytes.Write(buffer, count); }

std::uint8_t const* CMemoryStream::GetBuffer() { return m_bytes.Bytes().empty() ? nullptr : m_bytes.Bytes().data(); }

// ----- CStringStream

namespace {

CMemStreamLib Utf16Bytes(std::wstring const& text) { return CMemStreamLib(platform::ToUtf16LeBytes(text)); }

} // namespace

// The text is read back from the bytes when first asked for: most streams
// made from a text are only read as bytes.
CStringStream::CStringStream(std::wstring const& text) : m_bytes(Utf16Bytes(text)), m_changed(true) {}

std::uint64_t CStringStream::GetSize() { return m_bytes.GetSize(); }

void CStringStream::Reset() { m_bytes.Seek(0); }

std::uint64_t CStringStream::Read(void* buffer, std::uint64_t count) { return m_bytes.Read(buffer, count); }

SmartPtr<IReadStream> CStringStream::Clone()
{
    // The same bytes; the text follows from them when asked for.
    std::vector<std::uint8_t> bytes = m_bytes.Bytes();
    return SmartPtr<IReadStream>(static_cast<IStringReadStream*>(new CStringStream(std::move(bytes))));
}

std::uint64_t CStringStream::Write(void const* buffer, std::uint64_t count)
{
    m_changed = true;
    return m_bytes.Write(buffer, count);
}

CStringStream::CStringStream(std::vector<std::uint8_t>&& bytes) : m_bytes(std::move(bytes)), m_changed(true) {}

std::wstring const& CStringStream::GetString()
{
    if (m_changed) {
        std::vector<std::uint8_t> const& bytes = m_bytes.Bytes();
        m_text = platform::FromUtf16LeBytes(bytes.data(), bytes.size());
        m_changed = false;
    }
    return m_text;
}

std::vector<std::uint8_t> CStringStream::TakeBytes() { return m_bytes.TakeBytes(); }

} // namespace velix::data
