// The XML writer and SAX reading on large files:
//   1. a document of 1 GiB written with qe::CXmlWriter, with the peak resident
//      memory of the process before and after: streaming keeps it flat;
//   2. a document of 256 MiB read through the SAX reader and
//      qe::CSAXContextHandler (with a reader that counts its events) against
//      a bare libxml2 SAX2 push parse of the same file in the same run, with
//      the same chunk size and the same options. Each figure is the best of
//      three runs; the ratio (ours / bare libxml2) has a goal of at most 1.5.

#include <libxml/parser.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "ko/smart_ptr.h"
#include "platform/msxml.h"
#include "platform/scoped_machine_root.h"
#include "qe/sax_context_handler.h"
#include "qe/xml_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The kernel's figure is a high-water mark for the whole process, in KiB on Linux: it never falls
// when memory is freed. A later reading can therefore only show growth since an earlier one.
long PeakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Writes items until the file holds at least the given number of bytes.
void WriteDocument(std::wstring const& name, std::filesystem::path const& file, std::uintmax_t bytes)
{
    std::wstring const text(80, L'x');
    SmartPtr<qe::CXmlWriter> writer(new qe::CXmlWriter(name));
    writer->StartElement(L"export", qe::CSaxAttributes().Add(L"xmlns:p", L"urn:velix:bench"));
    ULONG n = 0;
    // About 140 bytes an item; the size is looked at every 64 Ki items.
    for (bool more = true; more;) {
        // Asking for the size only once per batch keeps that call out of the per-item cost; the
        // file may pass the limit by up to one batch. n runs on across batches, so the ids do not
        // start again at 0.
        for (int i = 0; i < 65536; ++i, ++n) {
            writer->StartElement(L"item", qe::CSaxAttributes().Add(L"id", n).Add(L"flag", (n & 1) != 0));
            writer->WriteElement(L"p:name", qe::CSaxValue(text.c_str()), qe::CSaxAttributes::noAttributes);
            writer->EndElement(L"item");
        }
        more = std::filesystem::file_size(file) < bytes;
    }
    writer->EndElement(L"export");
}

// Totals filled by both parsers for comparison. One item of the generated document adds 2 to ends
// (item and p:name) and 80 to characters.
struct Counts {
    std::uint64_t starts = 0, ends = 0, characters = 0;
};

class CountingReader : public qe::ISAXReader {
public:
    Counts counts;
    HRESULT OnStartElement(wchar_t const*, int, wchar_t const*, int, wchar_t const*, int,
                           MSXML2_VELIX::ISAXAttributes*, IUnknown*, std::wstring const& path) override
    {
        // The path length is added in, so this total is not comparable with the one BareStart
        // keeps; main compares only ends and characters.
        counts.starts += 1 + path.size();
        return S_OK;
    }
    HRESULT OnEndElement(wchar_t const*, int, wchar_t const*, int, wchar_t const*, int, IUnknown*,
                         std::wstring const&) override
    {
        ++counts.ends;
        return S_OK;
    }
    HRESULT OnCharacters(wchar_t const*, int length, IUnknown*, std::wstring const&) override
    {
        // Counted in wchar_t units, while BareCharacters counts UTF-8 bytes. The two totals agree
        // because the generated text is plain ASCII.
        counts.characters += static_cast<std::uint64_t>(length);
        return S_OK;
    }
};

void BareStart(void* ctx, xmlChar const*, xmlChar const*, xmlChar const*, int, xmlChar const**, int, int,
               xmlChar const**)
{
    ++static_cast<Counts*>(ctx)->starts;
}
void BareEnd(void* ctx, xmlChar const*, xmlChar const*, xmlChar const*) { ++static_cast<Counts*>(ctx)->ends; }
void BareCharacters(void* ctx, xmlChar const*, int length)
{
    static_cast<Counts*>(ctx)->characters += static_cast<std::uint64_t>(length);
}

double BareParse(std::string const& file, Counts& counts)
{
    auto const start = Clock::now();
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    // libxml2 calls the namespace-aware callbacks only when this mark is set. Without it the SAX1
    // callbacks would be looked for, which are null here, and the element counts would stay 0.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &BareStart;
    sax.endElementNs = &BareEnd;
    sax.characters = &BareCharacters;
    std::FILE* const f = std::fopen(file.c_str(), "rb");
    std::vector<char> buffer(1 << 16);
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
    // The first 4 bytes go in at creation so that libxml2 can detect the encoding. The options are
    // then set before the first xmlParseChunk.
    xmlParserCtxtPtr const ctxt = xmlCreatePushParserCtxt(&sax, &counts, buffer.data(), 4, file.c_str());
    xmlCtxtUseOptions(ctxt, XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // The first round skips the 4 bytes already handed over, so a full buffer gives 65532 bytes,
    // then 65536 from offset 0. A short read marks the end. If the file length is a multiple of
    // the buffer size, a last round with 0 bytes still ends the parse.
    for (std::size_t offset = 4;; offset = 0) {
        bool const last = got < buffer.size();
        xmlParseChunk(ctxt, buffer.data() + offset, static_cast<int>(got - offset), last ? 1 : 0);
        if (last)
            break;
        got = std::fread(buffer.data(), 1, buffer.size(), f);
    }
    // Only meaningful after the terminating chunk, which is what reveals elements left open.
    if (!ctxt->wellFormed)
        std::fprintf(stderr, "bare libxml2: not well-formed\n");
    xmlFreeParserCtxt(ctxt);
    std::fclose(f);
    return Seconds(start);
}

double OurParse(std::wstring const& name, Counts& counts)
{
    SmartPtr<CountingReader> counter(new CountingReader);
    qe::CSAXContextHandler handler{SmartPtr<qe::ISAXReader>(counter.get())};
    MSXML2_VELIX::ISAXXMLReader* const reader = platform::CreateSAXXMLReader();
    reader->putContentHandler(&handler);
    auto const start = Clock::now();
    HRESULT const hr = reader->parseURL(name.c_str());
    double const seconds = Seconds(start);
    if (hr != S_OK)
        std::fprintf(stderr, "SAX reader: 0x%08X\n", static_cast<unsigned>(hr));
    // The reader was given the address of a local handler, so it is released while that handler
    // still exists.
    reader->Release();
    // Overwrites the caller's totals, whereas BareParse adds to them.
    counts = counter->counts;
    return seconds;
}

} // namespace

int main()
{
    platform::ScopedMachineRoot root;
    std::filesystem::path const folder = std::filesystem::path(root.Path()) / "c";
    std::filesystem::create_directories(folder);

    {
        std::filesystem::path const file = folder / "big.xml";
        long const before = PeakRssKiB();
        auto const start = Clock::now();
        // The large write comes before any parsing, so the peak read after it owes nothing to the
        // parsers.
        WriteDocument(L"C:\\big.xml", file, std::uintmax_t{1} << 30);
        double const seconds = Seconds(start);
        double const mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
        std::printf("write: %.0f MiB in %.2f s (%.0f MiB/s); peak resident memory %.1f MiB before, %.1f MiB after\n",
                    mib, seconds, mib / seconds, before / 1024.0, PeakRssKiB() / 1024.0);
        std::filesystem::remove(file);
    }

    std::filesystem::path const file = folder / "read.xml";
    WriteDocument(L"C:\\read.xml", file, std::uintmax_t{256} << 20);
    double const mib = static_cast<double>(std::filesystem::file_size(file)) / (1 << 20);
    double bare = 1e9, ours = 1e9;
    Counts bareCounts, ourCounts;
    for (int run = 0; run < 3; ++run) {
        // Needed each round: without it the bare totals would add up over three runs and no longer
        // match ours.
        bareCounts = Counts();
        bare = std::min(bare, BareParse(file.string(), bareCounts));
        ours = std::min(ours, OurParse(L"C:\\read.xml", ourCounts));
    }
    // Checks the last round's totals; a mismatch is reported but leaves the exit code at 0.
    if (bareCounts.ends != ourCounts.ends || bareCounts.characters != ourCounts.characters)
        std::fprintf(stderr, "the two parses saw different documents\n");
    std::printf("read %.0f MiB: bare libxml2 SAX2 %.3f s, CSAXContextHandler %.3f s; ratio %.2f (goal <= 1.5)\n", mib,
                bare, ours, ours / bare);
    std::filesystem::remove(file);
    return 0;
}
