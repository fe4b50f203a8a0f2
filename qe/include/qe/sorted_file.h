#pragma once
// Sorting a file of UTF-16LE lines (as qe::MappedFileEnumerator reads them)
// with a bounded amount of memory.

#include <functional>
#include <string>
#include <vector>

class TFile;

namespace qe {

class LineWriter;

class SortedFile {
public:
    // True when the first line must come before the second; a strict weak
    // ordering. It sees the lines without their LF.
    using Comparison = std::function<bool(std::wstring const&, std::wstring const&)>;

    // Most run files one merge reads at once; more runs are merged in passes.
    static constexpr std::size_t MaxFanIn = 32;

    // Sorts the file before returning. The lines are cut into runs of at most
    // runLimit bytes of line text (a longer line alone makes its own run),
    // each sorted stably and written beside the input as the input's path,
    // "buf" and a number from 1 (an existing file of that name is left alone
    // and the next free number taken). The runs are merged into a new file
    // beside the input, equal lines in input order, followed by what lies
    // beyond the input's last LF; that file then replaces the input and the
    // run files are deleted. On any failure the input is left as it was, the
    // files made so far are deleted and the error is raised.
    SortedFile(std::wstring const& path, Comparison comparison, unsigned long long runLimit);

private:
    void InitialSort();
    void MoveToFile(std::vector<std::wstring>& run);
    void Merge();
    void CleanTemporaryFiles();

    // A new run file, created exclusively under the next free name.
    std::wstring CreateRunFile(TFile& file);
    // Merges the run files, in their order, into the writer.
    void MergeGroup(std::vector<std::wstring> const& runs, LineWriter& out);

    std::wstring m_path;
    unsigned long long m_runLimit;
    // The run files that exist now, in the order of their lines.
    std::vector<std::wstring> m_tempFiles;
    Comparison m_comparison;
    unsigned long long m_runCount = 0;
    // Bytes of the input up to and including its last LF.
    unsigned long long m_lineBytes = 0;
    // The last number given to a run file name.
    unsigned long long m_lastNumber = 0;
    // What the writers gather, while the sort runs.
    std::vector<unsigned char> m_buffer;
};

} // namespace qe
