#include "qe/sorted_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include <emmintrin.h>

#include "ko/exceptions.h"
#include "ko/file.h"
#include "platform/access_rights.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/last_error.h"
#include "qe/guard.h"
#include "qe/memory_mapped_file.h"
#include "qe/throw_place.h"

namespace qe {

namespace {

// Views of some pages each: mapping a view costs about as much as reading
// hundreds of KiB from it, so one page per view would spend most of the sort
// on the mappings. The merge holds one view per run file.
constexpr unsigned long long kInputPages = 16;
constexpr unsigned long long kRunPages = 8;

// Lines per block of a run sorted on its own: a block's text (neighbouring
// lines of the input, close in memory) stays in the cache while it is sorted.
constexpr std::size_t kBlockLines = 2048;

// A tournament over numbered sources that names the one whose line comes
// first, with one comparison per level when that source moves on (a heap
// takes two). before(a, b) tells whether source a's line comes first; a
// source with no line left, and every number past the last source, comes
// after all others.
class LoserTree {
public:
    template <typename Before>
    LoserTree(std::size_t count, Before const& before)
    {
        while (m_leaves < count)
            m_leaves *= 2;
        m_tree.assign(m_leaves, 0);
        std::vector<std::size_t> winners(2 * m_leaves);
        for (std::size_t i = 0; i < m_leaves; ++i)
            winners[m_leaves + i] = i;
        for (std::size_t node = m_leaves - 1; node >= 1; --node) {
            std::size_t const a = winners[2 * node];
            std::size_t const b = winners[2 * node + 1];
            bool const aFirst = before(a, b);
            winners[node] = aFirst ? a : b;
            m_tree[node] = aFirst ? b : a;
        }
        m_tree[0] = winners[1];
    }

    std::size_t Winner() const { return m_tree[0]; }

    // After the winner's source moved on to its next line or ran out.
    template <typename Before>
    void Replay(Before const& before)
    {
        std::size_t winner = m_tree[0];
        for (std::size_t node = (m_leaves + winner) / 2; node >= 1; node /= 2) {
            if (before(m_tree[node], winner))
                std::swap(m_tree[node], winner);
        }
        m_tree[0] = winner;
    }

private:
    std::size_t m_leaves = 1;
    std::vector<std::size_t> m_tree; // [0] the winner, the others the losers of their node
};

// Packs wide code units (each at most 0xFFFF) into UTF-16LE bytes, eight at
// a time: a loop of single units costs more than the rest of the writing.
void PackUnits(unsigned char* to, wchar_t const* from, std::size_t count)
{
    std::size_t i = 0;
    // The signed pack saturates at 0x7FFF: the units are shifted into its
    // range and back.
    __m128i const bias32 = _mm_set1_epi32(0x8000);
    __m128i const bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
    for (; i + 8 <= count; i += 8) {
        __m128i const low = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(from + i)), bias32);
        __m128i const high = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<__m128i const*>(from + i + 4)), bias32);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 2 * i), _mm_xor_si128(_mm_packs_epi32(low, high), bias16));
    }
    for (; i < count; ++i) {
        auto const unit = static_cast<std::uint16_t>(from[i]);
        to[2 * i] = static_cast<unsigned char>(unit);
        to[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
    }
}

} // namespace

// Lines as UTF-16LE with an LF each, gathered into large writes: one write
// per line costs several times the whole sort.
class LineWriter {
public:
    // The buffer is the sort's, shared by its writers one after another.
    LineWriter(TFile& file, std::vector<unsigned char>& buffer) : m_file(file), m_buffer(buffer)
    {
        m_buffer.resize(kCapacity);
    }

    void Write(std::wstring const& line)
    {
        wchar_t const* units = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            if (m_used + 2 > kCapacity)
                Flush();
            std::size_t const n = std::min(left, (kCapacity - m_used) / 2);
            PackUnits(m_buffer.data() + m_used, units, n);
            m_used += 2 * n;
            units += n;
            left -= n;
        }
        if (m_used + 2 > kCapacity)
            Flush();
        m_buffer[m_used++] = 0x0A;
        m_buffer[m_used++] = 0;
    }

    void WriteBytes(unsigned char const* bytes, std::size_t count)
    {
        Flush();
        WriteAll(bytes, count);
    }

    void Flush()
    {
        WriteAll(m_buffer.data(), m_used);
        m_used = 0;
    }

private:
    static constexpr std::size_t kCapacity = 1 << 20;

    void WriteAll(unsigned char const* bytes, std::size_t count)
    {
        while (count > 0) {
            DWORD const written = m_file.WriteFile(bytes, static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)));
            if (written == 0)
                Guard::ThrowSystemException(static_cast<int>(ERROR_WRITE_FAULT),
                                            QE_THROW_PLACE("qe::SortedFile::Merge"));
            bytes += written;
            count -= written;
        }
    }

    TFile& m_file;
    std::vector<unsigned char>& m_buffer;
    std::size_t m_used = 0;
};

SortedFile::SortedFile(std::wstring const& path, Comparison comparison, unsigned long long runLimit)
    : m_path(path), m_runLimit(runLimit), m_comparison(std::move(comparison))
{
    try {
        InitialSort();
        Merge();
    } catch (...) {
        // The input is only ever replaced whole, so it is intact here and the
        // run files are no longer needed to restore it.
        CleanTemporaryFiles();
        m_buffer = {};
        throw;
    }
    CleanTemporaryFiles();
    m_buffer = {};
}

void SortedFile::InitialSort()
{
    MappedFileEnumerator lines(m_path, kInputPages);
    lines.Reset();
    std::vector<std::wstring> run;
    unsigned long long bytes = 0;
    while (lines.Next()) {
        unsigned long long const length = lines.CurrentLengthBytes();
        m_lineBytes += length + 2;
        if (bytes + length > m_runLimit && !run.empty()) {
            MoveToFile(run);
            bytes = 0;
        }
        run.push_back(lines.TakeCurrent());
        bytes += length;
    }
    if (!run.empty())
        MoveToFile(run);
}

std::wstring SortedFile::CreateRunFile(TFile& file)
{
    for (;;) {
        std::wstring name = m_path + L"buf" + std::to_wstring(++m_lastNumber);
        // Never over an existing file: it may be somebody's own.
        HANDLE const handle =
            ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file.Attach(handle);
            m_tempFiles.push_back(name);
            return name;
        }
        DWORD const error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            ThrowSystemException();
    }
}

void SortedFile::MoveToFile(std::vector<std::wstring>& run)
{
    ++m_runCount;
    // Blocks of neighbouring lines are sorted each on its own and then merged
    // straight into the file: the lines' text lies all over the heap, and
    // one merge that asks for each line's text ahead of time waits for
    // memory far less than a sort over the whole run would.
    auto const ordered = [this](std::wstring const& a, std::wstring const& b) { return m_comparison(a, b); };
    struct Block {
        std::wstring const* next;
        std::wstring const* end;
    };
    std::vector<Block> blocks;
    for (std::size_t from = 0; from < run.size(); from += kBlockLines) {
        auto const first = run.begin() + static_cast<std::ptrdiff_t>(from);
        auto const last = run.begin() + static_cast<std::ptrdiff_t>(std::min(run.size(), from + kBlockLines));
        std::stable_sort(first, last, ordered);
        blocks.push_back({&*first, &*first + (last - first)});
    }
    TFile file;
    CreateRunFile(file);
    LineWriter out(file, m_buffer);
    constexpr std::ptrdiff_t ahead = 2;
    // Between equal lines the earlier block wins, as the merge of runs does.
    auto const before = [&](std::size_t a, std::size_t b) {
        if (a >= blocks.size() || blocks[a].next == blocks[a].end)
            return false;
        if (b >= blocks.size() || blocks[b].next == blocks[b].end)
            return true;
        return a < b ? !m_comparison(*blocks[b].next, *blocks[a].next) : m_comparison(*blocks[a].next, *blocks[b].next);
    };
    LoserTree tree(blocks.size(), before);
    for (std::size_t top; (top = tree.Winner()) < blocks.size() && blocks[top].next != blocks[top].end;) {
        Block& block = blocks[top];
        out.Write(*block.next);
        // A block's lines are read in order, its strings a few ahead of
        // their text.
        if (++block.next != block.end) {
            if (block.end - block.next > 4 * ahead)
                __builtin_prefetch(block.next + 4 * ahead);
            if (block.end - block.next > ahead)
                __builtin_prefetch(block.next[ahead].data());
        }
        tree.Replay(before);
    }
    out.Flush();
    file.Close();
    run.clear();
}

void SortedFile::MergeGroup(std::vector<std::wstring> const& runs, LineWriter& out)
{
    std::vector<std::unique_ptr<MappedFileEnumerator>> sources;
    sources.reserve(runs.size());
    for (std::wstring const& name : runs) {
        sources.push_back(std::make_unique<MappedFileEnumerator>(name, kRunPages));
        sources.back()->Reset();
    }
    // Between equal lines the earlier run wins, which keeps the whole sort
    // stable.
    std::vector<char> live(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        live[i] = sources[i]->Next();
    auto const before = [&](std::size_t a, std::size_t b) {
        if (a >= sources.size() || !live[a])
            return false;
        if (b >= sources.size() || !live[b])
            return true;
        std::wstring const& lineA = sources[a]->Current();
        std::wstring const& lineB = sources[b]->Current();
        return a < b ? !m_comparison(lineB, lineA) : m_comparison(lineA, lineB);
    };
    LoserTree tree(sources.size(), before);
    for (std::size_t top; (top = tree.Winner()) < sources.size() && live[top];) {
        out.Write(sources[top]->Current());
        live[top] = sources[top]->Next();
        tree.Replay(before);
    }
}

void SortedFile::Merge()
{
    // No line at all: nothing moves, the input stays as it is.
    if (m_tempFiles.empty())
        return;
    // Bounded fan-in: groups of runs become longer runs until one merge can
    // take them all. Neighbouring runs are merged so that input order holds.
    std::vector<std::wstring> runs = m_tempFiles;
    while (runs.size() > MaxFanIn) {
        std::vector<std::wstring> merged;
        for (std::size_t i = 0; i < runs.size(); i += MaxFanIn) {
            std::vector<std::wstring> const group(runs.begin() + static_cast<std::ptrdiff_t>(i),
                                                  runs.begin() +
                                                      static_cast<std::ptrdiff_t>(std::min(i + MaxFanIn, runs.size())));
            if (group.size() == 1) {
                merged.push_back(group.front());
                continue;
            }
            TFile file;
            merged.push_back(CreateRunFile(file));
            LineWriter out(file, m_buffer);
            MergeGroup(group, out);
            out.Flush();
            file.Close();
            for (std::wstring const& name : group) {
                DeleteFileW(name.c_str());
                m_tempFiles.erase(std::find(m_tempFiles.begin(), m_tempFiles.end(), name));
            }
        }
        runs.swap(merged);
    }

    // The sorted file is made beside the input and replaces it only when it
    // is complete, so that a failure on the way leaves the input whole.
    TFile file;
    std::wstring const sorted = CreateRunFile(file);
    LineWriter out(file, m_buffer);
    MergeGroup(runs, out);
    out.Flush();
    // What the lines do not cover (a last line without LF, an odd byte) stays at the end.
    {
        TFile input(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
        LARGE_INTEGER offset{};
        offset.QuadPart = static_cast<long long>(m_lineBytes);
        if (!SetFilePointerEx(input, offset, nullptr, FILE_BEGIN))
            ThrowSystemException();
        std::vector<unsigned char> buffer(1 << 20);
        for (DWORD got; (got = input.ReadFile(buffer.data(), static_cast<DWORD>(buffer.size()))) > 0;)
            out.WriteBytes(buffer.data(), got);
    }
    file.Close();
    if (!MoveFileExW(sorted.c_str(), m_path.c_str(), MOVEFILE_REPLACE_EXISTING))
        ThrowSystemException();
    m_tempFiles.erase(std::find(m_tempFiles.begin(), m_tempFiles.end(), sorted));
}

void SortedFile::CleanTemporaryFiles()
{
    for (std::wstring const& name : m_tempFiles)
        DeleteFileW(name.c_str());
    m_tempFiles.clear();
}

} // namespace qe
