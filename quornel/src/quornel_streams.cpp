#include "quornel/quornel_streams.h"

#include "ko/exceptions.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "quornel/message_ids.h"

CQuornelReadStream::CQuornelReadStream(SmartPtr<velix::data::IReadStream> const& spStream) : m_spStream(spStream)
{
    if (!m_spStream)
        qe::Guard::ThrowArgumentException(L"spStream", QE_THROW_PLACE("CQuornelReadStream::CQuornelReadStream"));
}

std::uint32_t CQuornelReadStream::Read(std::uint8_t* buffer, std::uint32_t count)
{
    if (buffer == nullptr || count == 0)
        return 0;
    std::uint32_t const read = static_cast<std::uint32_t>(m_spStream->Read(buffer, count));
    m_position += read;
    return read;
}

std::uint32_t CQuornelReadStream::Write(std::uint8_t const*, std::uint32_t)
{
    qe::Guard::ThrowInvalidOperationException(L"Write", LoadResourceString(velix::msg::ReadStreamNotWritable),
                                              QE_THROW_PLACE("CQuornelReadStream::Write"));
}

std::uint64_t CQuornelReadStream::GetSize()
{
    return m_spStream->GetSize();
}

void CQuornelReadStream::SetPos(std::uint64_t position)
{
    if (position != 0)
        qe::Guard::ThrowInvalidOperationException(L"SetPos", LoadResourceString(velix::msg::ReadStreamRewindOnly),
                                                  QE_THROW_PLACE("CQuornelReadStream::SetPos"));
    m_spStream->Reset();
    m_position = 0;
}

void CQuornelReadStream::Dispose()
{
    m_spStream->Dispose();
}

CQuornelWriteStream::CQuornelWriteStream(SmartPtr<velix::data::IWriteStream> const& spStream) : m_spStream(spStream)
{
}

std::uint32_t CQuornelWriteStream::Read(std::uint8_t*, std::uint32_t)
{
    qe::Guard::ThrowInvalidOperationException(L"Read", LoadResourceString(velix::msg::WriteStreamNotReadable),
                                              QE_THROW_PLACE("CQuornelWriteStream::Read"));
}

std::uint32_t CQuornelWriteStream::Write(std::uint8_t const* buffer, std::uint32_t count)
{
    if (buffer == nullptr || count == 0)
        return 0;
    std::uint32_t const written = static_cast<std::uint32_t>(m_spStream->Write(buffer, count));
    m_position += written;
    return written;
}

std::uint64_t CQuornelWriteStream::GetSize()
{
    return m_spStream->GetSize();
}

void CQuornelWriteStream::SetPos(std::uint64_t position)
{
    if (position != 0)
        qe::Guard::ThrowInvalidOperationException(L"SetPos", LoadResourceString(velix::msg::WriteStreamRewindOnly),
                                                  QE_THROW_PLACE("CQuornelWriteStream::SetPos"));
    m_spStream->Reset();
    m_position = 0;
}

void CQuornelWriteStream::Dispose()
{
    m_spStream->Dispose();
}
