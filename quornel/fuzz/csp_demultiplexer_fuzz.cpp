// Writes arbitrary bytes into a demultiplexer in pieces the input chooses,
// then walks and reads every completed item. The first byte gives how many
// piece sizes follow (its low 4 bits); the pieces cycle through those sizes,
// a size of 0 taking the rest. File items go to a temporary folder that is
// emptied after every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "ko/exceptions.h"
#include "platform/machine_root.h"
#include "quornel/csp_container.h"

namespace {

namespace data = velix::data;

std::string g_root;

void RemoveRoot() { std::filesystem::remove_all(g_root); }

bool Prepare()
{
    char folder[] = "/tmp/csp-demux-fuzz-XXXXXX";
    if (!::mkdtemp(folder))
        std::abort();
    g_root = folder;
    ::setenv("VELIX_ROOT", folder, 1);
    platform::ReloadMachineRoot();
    std::filesystem::create_directories(g_root + "/c/fuzz");
    std::atexit(RemoveRoot);
    return true;
}

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Reads a stream to its end (the first read that gives fewer than asked).
void Drain(SmartPtr<data::IReadStream> const& stream, std::uint64_t size)
{
    if (!stream)
        return;
    stream->Reset();
    std::uint8_t buffer[4096];
    std::uint64_t total = 0;
    for (;;) {
        std::uint64_t const n = stream->Read(buffer, sizeof buffer);
        total += n;
        if (n < sizeof buffer)
            break;
    }
    Check(total == size);
}

void Run(std::uint8_t const* bytes, std::size_t size)
{
    if (size == 0)
        return;
    std::size_t const k = std::min<std::size_t>(bytes[0] & 15, size - 1);
    std::vector<std::size_t> const pieces(bytes + 1, bytes + 1 + k);
    std::uint8_t const* payload = bytes + 1 + k;
    std::size_t left = size - 1 - k;

    SmartPtr<data::ICSPDemultiplexer> const demux = data::CreateCSPDemultiplexer(nullptr, L"C:\\fuzz");
    bool failed = false;
    std::uint64_t written = 0;
    for (std::size_t i = 0; left > 0 && !failed; ++i) {
        std::size_t const piece = pieces.empty() || pieces[i % pieces.size()] == 0
                                      ? left
                                      : std::min<std::size_t>(pieces[i % pieces.size()], left);
        try {
            Check(demux->Write(payload, piece) == piece);
            written += piece;
        } catch (EGeneric const&) {
            failed = true;
        }
        payload += piece;
        left -= piece;
    }
    if (!failed)
        Check(demux->GetSize() == written);

    unsigned long long index = 0;
    SmartPtr<qe::IEnumerator<SmartPtr<data::CItemDemultiplexer>>> const items = demux->GetEnumerator();
    while (items->MoveNext()) {
        SmartPtr<data::CItemDemultiplexer> const item = items->GetCurrent();
        Check(item.get() == demux->GetItem(index++).get());
        Check(demux->GetItem(item->GetName()).get() != nullptr);
        if (SmartPtr<data::IReadStream> const d = item->GetData())
            Drain(d, d->GetSize());
        if (SmartPtr<data::IReadStream> const o = item->GetOptions())
            Drain(o, o->GetSize());
    }
    Check(index == demux->GetCount());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* bytes, std::size_t size)
{
    static bool const prepared = Prepare();
    (void)prepared;
    Run(bytes, size);
    // The completed items' files belong to their streams, which are gone now.
    for (auto const& entry : std::filesystem::directory_iterator(g_root + "/c/fuzz"))
        std::filesystem::remove(entry.path());
    return 0;
}
