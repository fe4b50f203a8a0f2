#include "qe/memory_mapped_file.h"

#include <cstring>

#include <emmintrin.h>

#include "platform/access_rights.h"
#include "platform/catch_all.h"
#include "platform/file.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/system_info.h"
#include "qe/guard.h"
#include "qe/message_ids.h"
#include "qe/messages.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

// Appends count UTF-16LE code units, one per wchar_t.
// Widens UTF-16LE code units into wide characters, eight at a time: a loop
// of single units costs more than finding the lines.
void WidenUnits(wchar_t* to, unsigned char const* bytes, std::size_t count)
{
    std::size_t i = 0;
    __m128i const zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        __m128i const units = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi16(units, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 4), _mm_unpackhi_epi16(units, zero));
    }
    for (; i < count; ++i)
        to[i] = static_cast<wchar_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

void AppendUnits(std::wstring& out, unsigned char const* bytes, std::size_t count)
{
    std::size_t const old = out.size();
    out.resize(old + count);
    WidenUnits(out.data() + old, bytes, count);
}

// The index of the first LF unit at or after from, or count when there is none.
// A search for the byte 0x0A is much faster than a loop over units; a hit at an
// odd offset, or with a high byte, is part of another unit.
std::size_t FindLineFeed(unsigned char const* bytes, std::size_t from, std::size_t count)
{
    unsigned char const* p = bytes + 2 * from;
    unsigned char const* const end = bytes + 2 * count;
    while (p < end) {
        auto const* hit = static_cast<unsigned char const*>(std::memchr(p, 0x0A, static_cast<std::size_t>(end - p)));
        if (!hit)
            return count;
        std::size_t const offset = static_cast<std::size_t>(hit - bytes);
        if (offset % 2 == 0 && hit[1] == 0)
            return offset / 2;
        p = hit + 1;
    }
    return count;
}

} // namespace

MemoryMappedFile::MemoryMappedFile(std::wstring const& path, unsigned long long mapSize) { Open(path, mapSize); }

MemoryMappedFile::~MemoryMappedFile()
{
    try {
        Close();
    } VELIX_CATCH_EVERYTHING {
    }
}

unsigned long long MemoryMappedFile::GetOsPageSize()
{
    // Asked for at every step of a view; the system's answer never changes.
    static unsigned long long const granularity = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<unsigned long long>(info.dwAllocationGranularity);
    }();
    return granularity;
}

void MemoryMappedFile::Open(std::wstring const& path, unsigned long long mapSize)
{
    Close();
    m_file.CreateFileW(path.c_str(), GENERIC_READ, 0, OPEN_EXISTING);
    m_fileSize = m_file.GetFileSize();
    HANDLE const mapping = CreateFileMappingW(m_file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!mapping)
        Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE("qe::MemoryMappedFile::Open"));
    m_mapping.Attach(mapping);
    if (!Remap(0, mapSize))
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::MappedViewMissing),
                                              QE_THROW_PLACE("qe::MemoryMappedFile::Open"));
}

void MemoryMappedFile::Unmap()
{
    if (m_view) {
        UnmapViewOfFile(m_view);
        m_view = nullptr;
    }
    m_mappedSize = 0;
}

void MemoryMappedFile::Close()
{
    Unmap();
    if (m_mapping.IsValidHandle())
        m_mapping.Close();
    if (m_file.IsValidHandle())
        m_file.Close();
    m_fileSize = 0;
}

bool MemoryMappedFile::Remap(unsigned long long offset, unsigned long long size)
{
    if (!m_file.IsValidHandle())
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::MappedFileNotOpen),
                                              QE_THROW_PLACE("qe::MemoryMappedFile::Remap"));
    Unmap();
    if (offset >= m_fileSize)
        return false;
    if (size == wholeFile || size > m_fileSize - offset)
        size = m_fileSize - offset;
    void* const view = MapViewOfFile(m_mapping, FILE_MAP_READ, static_cast<DWORD>(offset >> 32),
                                     static_cast<DWORD>(offset), static_cast<SIZE_T>(size));
    if (!view)
        Guard::ThrowSystemException(static_cast<int>(GetLastError()), QE_THROW_PLACE("qe::MemoryMappedFile::Remap"));
    m_view = view;
    m_mappedSize = size;
    return true;
}

PagedMappedFile::PagedMappedFile(std::wstring const& path, unsigned long long pages) : m_pages(pages)
{
    m_file.Open(path, ViewSize());
}

bool PagedMappedFile::RemapNext()
{
    m_offset += ViewSize();
    return m_file.Remap(m_offset, ViewSize());
}

bool PagedMappedFile::RemapPrevious()
{
    m_offset -= ViewSize();
    return m_file.Remap(m_offset, ViewSize());
}

unsigned long long PagedMappedFile::MappedPages() const
{
    unsigned long long const page = MemoryMappedFile::GetOsPageSize();
    return (m_file.MappedSize() + page - 1) / page;
}

MappedFileEnumerator::MappedFileEnumerator(std::wstring const& path, unsigned long long pagesPerView)
    : m_path(path), m_pages(pagesPerView)
{
}

void MappedFileEnumerator::Reset()
{
    m_beforeFirst = true;
    // The old view holds the file without sharing: let it go before opening
    // the file again, so that an enumeration can start over.
    m_paged.reset();
    m_count = 0;
    m_position = 0;
    m_partial.clear();
    unsigned long long size = 0;
    {
        TFile file(m_path.c_str(), GENERIC_READ, 0, OPEN_EXISTING);
        size = file.GetFileSize();
    }
    if (size == 0)
        return;
    m_paged = std::make_unique<PagedMappedFile>(m_path, m_pages);
    ParseRawData();
}

bool MappedFileEnumerator::ParseRawData()
{
    m_count = 0;
    m_position = 0;
    if (!m_paged->IsValid())
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::MappedViewMissing),
                                              QE_THROW_PLACE("qe::MappedFileEnumerator::ParseRawData"));
    unsigned char const* const bytes = m_paged->GetData();
    // An odd last byte of the file is no code unit.
    std::size_t const units = static_cast<std::size_t>(m_paged->MappedBytes() / 2);
    std::size_t from = 0;
    for (std::size_t lf; (lf = FindLineFeed(bytes, from, units)) < units; from = lf + 1) {
        if (m_count == m_lines.size())
            m_lines.emplace_back();
        std::wstring& line = m_lines[m_count++];
        if (m_count == 1 && !m_partial.empty()) {
            line.swap(m_partial);
            m_partial.clear();
        } else {
            line.clear();
        }
        AppendUnits(line, bytes + 2 * from, lf - from);
    }
    // What follows the last LF waits for the next view; a view without any LF
    // adds all of itself to the waiting line, however long that grows.
    if (m_count > 0)
        m_partial.clear();
    AppendUnits(m_partial, bytes + 2 * from, units - from);
    return m_count > 0;
}

bool MappedFileEnumerator::Next()
{
    if (!m_paged)
        return false;
    if (!m_paged->IsValid())
        Guard::ThrowInvalidOperationException(LoadResourceString(msg::MappedViewMissing),
                                              QE_THROW_PLACE("qe::MappedFileEnumerator::Next"));
    if (m_beforeFirst) {
        m_beforeFirst = false;
        if (m_count > 0)
            return true;
    } else if (++m_position < m_count) {
        return true;
    }
    while (m_paged->RemapNext()) {
        if (ParseRawData())
            return true;
    }
    return false;
}

} // namespace qe
