#pragma once
// The commands the bridge has answered "postponed" and not yet reported to
// the server, kept in a small file so that neither the bridge's nor the
// agent's restart loses one.
//
// The file (UTF-8): the line "velix-agent pending 2", then one line per
// command, eleven fields separated by tabs:
//   id  stage  command  type  timeout  source  patches  code  time  text  refusals
// stage is "accepted" (not yet handed to the agent), "handed" (stored and
// announced), "ended" (the outcome is known, the result not yet accepted),
// "reported" (the result was accepted or given up, the event log and alert
// not yet sent) or "logged" (the event log was sent, the alert not yet).
// patches are the folders joined by '*', which no server folder holds.
// code, time and text are the outcome, empty before "ended". refusals is
// how often the server refused the result, on "ended" only. Any field's '%',
// tab, line feed, carriage return and other control characters are written
// as %XX (the byte in hex). A journal of the first form ("velix-agent
// pending 1": ten fields, no refusals and no "logged") is still read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/install_command.h"

namespace VelixBridge {

enum class PendingStage { Accepted, Handed, Ended, Reported, Logged };

struct PendingCommand {
    InstallOrder order;
    PendingStage stage = PendingStage::Accepted;
    TaskOutcome outcome; // from Ended on
    std::uint32_t refusals = 0; // on Ended
};

inline constexpr char kJournalFirstLine[] = "velix-agent pending 2";
inline constexpr char kJournalFirstLineV1[] = "velix-agent pending 1";
inline constexpr wchar_t kJournalFileName[] = L"velix-agent.pending";
// Bounds the reader and the writer keep to: far above what one computer's
// server queues.
inline constexpr std::size_t kMaxJournalBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxJournalEntries = 1024;
// How often the server may refuse one result before it is given up.
inline constexpr std::uint32_t kMaxResultRefusals = 10;
// The room an outcome's text takes in the journal at most (escaped): what an
// accepted command keeps free for its end, so that every later stage fits.
inline constexpr std::size_t kMaxJournalOutcomeText = 2048;

std::string JournalText(std::vector<PendingCommand> const& entries);
// The entries of a journal's bytes; nothing, with the reason, for bytes that
// are no journal: another first line, a line that does not end, a field
// that is missing, badly escaped or out of range, an order the command
// reader would have refused (no task id, a folder outside the server's
// share), an id twice, or more than the bounds.
std::optional<std::vector<PendingCommand>> ReadJournalText(std::string const& bytes, std::string& reason);
// Whether the entries, whose journal text takes textSize bytes, stay within
// the bounds with each one yet to end taking an outcome text of
// kMaxJournalOutcomeText; else false with the reason.
bool JournalHasRoom(std::vector<PendingCommand> const& entries, std::size_t textSize, std::string& reason);
// The text cut to what the journal keeps of an outcome (whole characters).
std::wstring JournalOutcomeText(std::wstring const& text);

// The journal file in a folder of the machine root (a Windows folder).
class CPendingJournal {
public:
    explicit CPendingJournal(std::wstring const& folder);

    // The kept entries; none when there is no file. A file that cannot be
    // read or is no journal is left as it is: nothing, with the reason in
    // note. Its commands may still await their results, so it is neither
    // moved nor replaced.
    std::optional<std::vector<PendingCommand>> Load(std::string& note) const;
    // Replaces the file as a whole (a temporary file, flushed to the disk,
    // then renamed over it), so that a stop at any moment leaves the old
    // journal or the new one. Raises std::runtime_error when it cannot, for
    // entries beyond the reader's bounds and, with keepRoom, for entries
    // that leave no room for their outcomes (JournalHasRoom).
    void Save(std::vector<PendingCommand> const& entries, bool keepRoom = false) const;

    std::string const& HostPath() const { return m_path; }

private:
    std::string m_path;
};

} // namespace VelixBridge
