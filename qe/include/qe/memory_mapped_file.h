#pragma once
// Read-only views of files and a line-by-line reader over them.
//
// A view always begins at a multiple of the allocation granularity (64 KiB),
// which is the unit called a page here; the system's 4 KiB memory page plays
// no part. Every class opens its file without sharing, for as long as it
// holds it, and none of them locks anything: an instance belongs to one
// thread at a time.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ko/file.h"
#include "ko/handle.h"

namespace qe {

class MemoryMappedFile {
public:
    // A map size of 0: up to the end of the file.
    static constexpr unsigned long long wholeFile = 0;

    MemoryMappedFile() = default;
    // Open with the arguments.
    MemoryMappedFile(std::wstring const& path, unsigned long long mapSize);
    MemoryMappedFile(MemoryMappedFile const&) = delete;
    MemoryMappedFile& operator=(MemoryMappedFile const&) = delete;
    virtual ~MemoryMappedFile();

    // Closes what was open, opens the existing file for reading without
    // sharing and maps its first mapSize bytes. A file that cannot be opened
    // raises the system exception of the file wrapper, one that cannot be
    // mapped (an empty file) the framework's system exception. Handles got
    // before a failure stay held until Close.
    void Open(std::wstring const& path, unsigned long long mapSize);
    void Close();
    // Maps size bytes (wholeFile: to the end; clipped at the end) at offset,
    // which must be a multiple of GetOsPageSize (else the system exception).
    // False, with no view, when the offset is at or beyond the end; without an
    // open file the invalid-operation exception (message 2242).
    bool Remap(unsigned long long offset, unsigned long long size);

    unsigned char const* GetData() const { return static_cast<unsigned char const*>(m_view); }
    unsigned long long FileSize() const { return m_fileSize; }
    // The bytes of the current view, not rounded up to pages; 0 without one.
    unsigned long long MappedSize() const { return m_mappedSize; }
    // Whether a view is mapped.
    bool IsOpened() const { return m_view != nullptr; }

    static unsigned long long GetOsPageSize();

private:
    void Unmap();

    unsigned long long m_fileSize = 0;
    unsigned long long m_mappedSize = 0;
    THandle m_mapping;
    TFile m_file;
    void const* m_view = nullptr;
};

// A view of a fixed number of pages that slides over the file by whole views.
class PagedMappedFile {
public:
    // Opens the file and maps its first view (the whole file when shorter).
    PagedMappedFile(std::wstring const& path, unsigned long long pages);

    unsigned long long ViewSize() const { return m_pages * MemoryMappedFile::GetOsPageSize(); }
    unsigned long long Offset() const { return m_offset; }
    // One view forwards or backwards. False, with no view, past either end;
    // backwards from the first view the offset wraps below zero, and the next
    // RemapNext maps the first view again.
    bool RemapNext();
    bool RemapPrevious();

    unsigned char const* GetData() const { return m_file.GetData(); }
    unsigned long long FileSize() const { return m_file.FileSize(); }
    bool IsValid() const { return m_file.IsOpened(); }
    unsigned long long MappedBytes() const { return m_file.MappedSize(); }
    unsigned long long MappedPages() const;

private:
    MemoryMappedFile m_file;
    unsigned long long m_offset = 0;
    unsigned long long const m_pages;
};

// The lines of a file of UTF-16LE code units: the units before each LF, the
// LF not included. A CR before the LF stays in the line, a byte-order mark is
// the first unit of the first line, U+0000 and lone surrogates are kept (each
// wchar_t of a line holds one code unit). Text after the last LF, and an odd
// last byte, are no line. A line may be longer than a view: it is carried
// over as many views as it takes and delivered once, whole.
class MappedFileEnumerator {
public:
    // Opens nothing yet.
    MappedFileEnumerator(std::wstring const& path, unsigned long long pagesPerView);

    // Releases the file held so far and opens it again, before its first
    // line. An empty file gives no line; a file that cannot be opened raises
    // the system exception.
    void Reset();
    // Moves to the next line; false at the end of the file, and always before
    // the first Reset. After the end the file has no view, and a further call
    // raises the invalid-operation exception (message 2241).
    bool Next();
    // Valid after Next returned true, until the next Next or Reset.
    std::wstring const& Current() const { return m_lines[m_position]; }
    // Moves the current line out (Current is then empty): for a reader that
    // keeps every line, one copy fewer.
    std::wstring TakeCurrent() { return std::move(m_lines[m_position]); }
    // The code units of the current line times 2.
    unsigned long long CurrentLengthBytes() const { return 2ull * m_lines[m_position].size(); }

private:
    bool ParseRawData();

    std::unique_ptr<PagedMappedFile> m_paged;
    // The complete lines of the current view are the first m_count entries;
    // the strings are kept between views so that their storage is reused.
    std::vector<std::wstring> m_lines;
    std::size_t m_count = 0;
    // The unfinished last line of the views read so far.
    std::wstring m_partial;
    std::wstring const m_path;
    unsigned long long const m_pages;
    std::size_t m_position = 0;
    bool m_beforeFirst = false;
};

} // namespace qe
