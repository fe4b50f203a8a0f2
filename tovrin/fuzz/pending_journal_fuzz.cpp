// The bridge's pending journal through its reader (the input's bytes as the
// file's). A journal read is written back to the same text and read again
// to the same entries; every order read meets the command reader's checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "velix_bridge/install_command.h"
#include "velix_bridge/pending_journal.h"
#include "vtinstalllib/install_task.h"

namespace {

[[noreturn]] void PendingJournalFinding(char const* what)
{
    std::fputs("pending journal: ", stderr);
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const bytes(reinterpret_cast<char const*>(data), size);
    std::string reason;
    std::optional<std::vector<VelixBridge::PendingCommand>> const entries = VelixBridge::ReadJournalText(bytes, reason);
    if (!entries) {
        if (reason.empty())
            PendingJournalFinding("a refusal without its reason");
        return 0;
    }
    if (entries->size() > VelixBridge::kMaxJournalEntries)
        PendingJournalFinding("more entries than the bound");
    for (VelixBridge::PendingCommand const& entry : *entries) {
        VelixBridge::InstallOrder const& order = entry.order;
        if (!IsValidTaskId(order.id))
            PendingJournalFinding("an id that is no task id");
        if (VelixBridge::TaskTypeOfCommand(order.command) != order.type)
            PendingJournalFinding("a type that is not the command's");
        if (order.timeout < 0)
            PendingJournalFinding("a negative time-out");
        if (entry.refusals > VelixBridge::kMaxResultRefusals ||
            (entry.refusals != 0 && entry.stage != VelixBridge::PendingStage::Ended))
            PendingJournalFinding("refusals out of their bound or off an awaited result");
        if (order.type == VelixBridge::kTaskUpgrade && !VelixBridge::IsServerFolder(order.source))
            PendingJournalFinding("an update folder outside the share");
        for (std::wstring const& folder : order.patches) {
            if (!VelixBridge::IsServerFolder(folder))
                PendingJournalFinding("a patch folder outside the share");
        }
    }
    std::string const written = VelixBridge::JournalText(*entries);
    std::optional<std::vector<VelixBridge::PendingCommand>> const again =
        VelixBridge::ReadJournalText(written, reason);
    if (!again || again->size() != entries->size())
        PendingJournalFinding("a journal written back that does not read");
    if (VelixBridge::JournalText(*again) != written)
        PendingJournalFinding("a journal that reads back otherwise");
    return 0;
}
