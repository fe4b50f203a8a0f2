#pragma once
// The commands the bridge has answered "postponed" and not yet reported to
// the server, kept in a small file so that neither the bridge's nor the
// agent's restart loses one.
//
// The file (UTF-8): the line "velix-agent pending 1", then one line per
// command, ten fields separated by tabs:
//   id  stage  command  type  timeout  source  patches  code  time  text
// stage is "accepted" (not yet handed to the agent), "handed" (stored and
// announced), "ended" (the outcome is known, the result not yet accepted)
// or "reported" (the result was accepted, the event log and alert not yet
// sent). patches are the folders joined by '*', which no server folder
// holds. code, time and text are the outcome, empty before "ended". Any
// field's '%', tab, line feed, carriage return and other control characters
// are written as %XX (the byte in hex).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velix_bridge/bridge_wire.h"
#include "velix_bridge/install_command.h"

namespace VelixBridge {

enum class PendingStage { Accepted, Handed, Ended, Reported };

struct PendingCommand {
    InstallOrder order;
    PendingStage stage = PendingStage::Accepted;
    TaskOutcome outcome; // from Ended on
};

inline constexpr char kJournalFirstLine[] = "velix-agent pending 1";
inline constexpr wchar_t kJournalFileName[] = L"velix-agent.pending";
// Bounds the reader keeps to: far above what one computer's server queues.
inline constexpr std::size_t kMaxJournalBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxJournalEntries = 1024;

std::string JournalText(std::vector<PendingCommand> const& entries);
// The entries of a journal's bytes; nothing, with the reason, for bytes that
// are no journal: another first line, a line that does not end, a field
// that is missing, badly escaped or out of range, an order the command
// reader would have refused (no task id, a folder outside the server's
// share), an id twice, or more than the bounds.
std::optional<std::vector<PendingCommand>> ReadJournalText(std::string const& bytes, std::string& reason);

// The journal file in a folder of the machine root (a Windows folder).
class CPendingJournal {
public:
    explicit CPendingJournal(std::wstring const& folder);

    // The kept entries; none when there is no file. A file that is no
    // journal is renamed aside ("<name>.bad") and what happened is put in
    // note: the commands it held are lost, the bridge goes on.
    std::vector<PendingCommand> Load(std::string& note) const;
    // Replaces the file as a whole (a temporary file, flushed to the disk,
    // then renamed over it), so that a stop at any moment leaves the old
    // journal or the new one. Raises std::runtime_error when it cannot.
    void Save(std::vector<PendingCommand> const& entries) const;

    std::string const& HostPath() const { return m_path; }

private:
    std::string m_path;
};

} // namespace VelixBridge
