#include <cstdint>
#include <limits>

#include "ko/exceptions.h"
#include "platform/crt_file.h"
#include "platform/last_error.h"
#include "qe/async_delete_file_service.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "qe/perf.h"
#include "qe/scoped_file.h"
#include "qe/throw_place.h"
#include "streams.h"

namespace velix::data {

namespace {

// Counter 5 of the common set: the files the streams hold open.
constexpr ULONG kCommonCounters = 0;
constexpr ULONG kOpenFiles = 5;

void CheckFileCount(std::uint64_t count, char const* function)
{
    if (count > 0xFFFFFFFF)
        qe::Guard::ThrowArgumentException(L"BuffSize", LoadResourceString(velix::msg::StreamSizeTooLarge),
                                          QE_THROW_PLACE(function));
}

} // namespace

// ----- CFileStreamLib

CFileStreamLib::CFileStreamLib(std::wstring const& path, bool write) : m_write(write), m_path(path)
{
    // Written files hold what peers sent: no other account may read them.
    m_file = write ? qe::OpenPrivateFile(m_path) : _wfopen(m_path.c_str(), L"rb");
    if (!m_file)
        qe::Guard::ThrowSystemException(static_cast<int>(GetLastError()),
                                        QE_THROW_PLACE("velix::data::CFileStreamLib::CFileStreamLib"));
    // What is written reaches the file at once.
    if (write)
        std::setvbuf(m_file, nullptr, _IONBF, 0);
}

CFileStreamLib::~CFileStreamLib()
{
    if (m_file)
        std::fclose(m_file);
}

std::uint64_t CFileStreamLib::Read(void* buffer, std::uint64_t count)
{
    CheckFileCount(count, "velix::data::CFileStreamLib::Read");
    if (!buffer || count == 0)
        return 0;
    return std::fread(buffer, 1, static_cast<std::size_t>(count), m_file);
}

std::uint64_t CFileStreamLib::Write(void const* buffer, std::uint64_t count)
{
    CheckFileCount(count, "velix::data::CFileStreamLib::Write");
    if (!m_write || !buffer || count == 0)
        return 0;
    m_size = -1;
    return std::fwrite(buffer, 1, static_cast<std::size_t>(count), m_file);
}

std::uint64_t CFileStreamLib::GetSize()
{
    if (m_write || m_size == -1) {
        std::int64_t const position = _ftelli64(m_file);
        _fseeki64(m_file, 0, SEEK_END);
        m_size = _ftelli64(m_file);
        _fseeki64(m_file, position, SEEK_SET);
    }
    return static_cast<std::uint64_t>(m_size);
}

std::uint64_t CFileStreamLib::Seek(std::uint64_t position)
{
    if (position <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        _fseeki64(m_file, static_cast<std::int64_t>(position), SEEK_SET) == 0)
        return position;
    return static_cast<std::uint64_t>(_ftelli64(m_file));
}

// ----- CFileStream

CFileStream::CFileStream(std::wstring const& path, bool write) : m_path(path), m_write(write) {}

CFileStream::~CFileStream()
{
    if (m_deleteService)
        m_deleteService->PushFileForDelete(m_path);
    try {
        Close();
    } catch (EGeneric const&) {
        // Only the count of open files could fail here, after the file is
        // closed; a destructor cannot report it.
    }
}

void CFileStream::BindFileStream(bool write)
{
    if (m_file)
        return;
    // A file that cannot be opened raises the system error of the open.
    auto file = std::make_unique<CFileStreamLib>(m_path, write);
    // Counted before it is kept, so a file that is not counted is not kept open.
    qe::perf::IncCounterValue(kCommonCounters, kOpenFiles, 1);
    m_file = std::move(file);
}

std::uint64_t CFileStream::GetSize()
{
    BindFileStream(m_write);
    return m_file->GetSize();
}

void CFileStream::Reset()
{
    if (m_file)
        m_file->Seek(0);
}

std::uint64_t CFileStream::Read(void* buffer, std::uint64_t count)
{
    BindFileStream(false);
    std::uint64_t const got = m_file->Read(buffer, count);
    if (got < count)
        Close();
    return got;
}

SmartPtr<IReadStream> CFileStream::Clone()
{
    return SmartPtr<IReadStream>(static_cast<IFileReadStream*>(new CFileStream(m_path, m_write)));
}

std::uint64_t CFileStream::Write(void const* buffer, std::uint64_t count)
{
    BindFileStream(true);
    return m_file->Write(buffer, count);
}

std::wstring CFileStream::GetFileName() { return m_path; }

void CFileStream::Close()
{
    if (!m_file)
        return;
    m_file.reset();
    qe::perf::DecCounterValue(kCommonCounters, kOpenFiles, 1);
}

void CFileStream::SetAsyncDeleteFileService(SmartPtr<qe::IAsyncDeleteFileService> const& service)
{
    m_deleteService = service;
}

SmartPtr<IReadStream> CFileStream::GetReadStream()
{
    Close();
    // Reopening to write would empty the file that is now to be read.
    m_write = false;
    return SmartPtr<IReadStream>(static_cast<IFileReadStream*>(this));
}

void CFileStream::Dispose() { Close(); }

} // namespace velix::data
