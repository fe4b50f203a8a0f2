#include "velix_bridge/pending_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "ko/strings.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/utf8_encode.h"
#include "vtinstalllib/install_task.h"

namespace VelixBridge {

namespace {

constexpr std::size_t kFieldsV1 = 10;
constexpr std::size_t kFields = 11;

char const* StageName(PendingStage stage)
{
    switch (stage) {
    case PendingStage::Accepted: return "accepted";
    case PendingStage::Handed: return "handed";
    case PendingStage::Ended: return "ended";
    case PendingStage::Reported: return "reported";
    case PendingStage::Logged: return "logged";
    }
    return "accepted";
}

// The first form of the journal knows no "logged".
std::optional<PendingStage> StageOf(std::string const& name, bool firstForm)
{
    for (PendingStage const stage : {PendingStage::Accepted, PendingStage::Handed, PendingStage::Ended,
                                     PendingStage::Reported, PendingStage::Logged}) {
        if (firstForm && stage == PendingStage::Logged)
            continue;
        if (name == StageName(stage))
            return stage;
    }
    return std::nullopt;
}

std::string Escape(std::wstring const& text)
{
    std::string const bytes = platform::Utf8Of(text);
    std::string out;
    out.reserve(bytes.size());
    // Plain runs go whole: a journal may be megabytes, written at each step.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c == 0x7F || c == '%') {
            out.append(bytes, plain, i - plain);
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
            plain = i + 1;
        }
    }
    out.append(bytes, plain, std::string::npos);
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<std::wstring> Unescape(std::string const& field)
{
    std::string bytes;
    bytes.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        unsigned char const c = static_cast<unsigned char>(field[i]);
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
        if (c != '%') {
            bytes += static_cast<char>(c);
            continue;
        }
        if (i + 2 >= field.size())
            return std::nullopt;
        int const high = HexDigit(field[i + 1]);
        int const low = HexDigit(field[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return as_wstring(bytes, CP_UTF8);
}

// Decimal digits up to limit; empty is no number.
std::optional<std::uint64_t> Decimal(std::string const& text, std::uint64_t limit)
{
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t const digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<std::string> Split(std::string const& line, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t const end = line.find(separator, start);
        parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::string JoinPatches(std::list<std::wstring> const& folders)
{
    std::string out;
    for (std::wstring const& folder : folders) {
        if (!out.empty())
            out += '*';
        out += Escape(folder);
    }
    return out;
}

bool HasEnded(PendingStage stage)
{
    return stage == PendingStage::Ended || stage == PendingStage::Reported || stage == PendingStage::Logged;
}

// One line's entry; nothing with the reason when it is no entry.
std::optional<PendingCommand> ReadEntry(std::string const& line, bool firstForm, std::string& reason)
{
    std::vector<std::string> const fields = Split(line, '\t');
    if (fields.size() != (firstForm ? kFieldsV1 : kFields)) {
        reason = "an entry of " + std::to_string(fields.size()) + " fields";
        return std::nullopt;
    }
    PendingCommand entry;
    InstallOrder& order = entry.order;
    std::optional<std::wstring> id = Unescape(fields[0]);
    if (!id || !IsValidTaskId(*id)) {
        reason = "an entry whose id is no task id";
        return std::nullopt;
    }
    order.id = *id;
    std::optional<PendingStage> const stage = StageOf(fields[1], firstForm);
    std::optional<std::wstring> const command = Unescape(fields[2]);
    // Not a conditional of two optionals: g++ -O2 then takes the checked
    // value for one that may be uninitialised.
    std::optional<int> type;
    if (command)
        type = TaskTypeOfCommand(*command);
    std::optional<std::uint64_t> const number = Decimal(fields[3], 1000);
    std::optional<std::uint64_t> const timeout = Decimal(fields[4], 0x7FFFFFFF);
    std::optional<std::wstring> const source = Unescape(fields[5]);
    if (!stage || !type || !number || static_cast<int>(*number) != *type || !timeout || !source) {
        reason = "an entry with a bad stage, command, type, time-out or source";
        return std::nullopt;
    }
    entry.stage = *stage;
    order.command = *command;
    order.type = *type;
    order.timeout = static_cast<int>(*timeout);
    order.source = *source;
    // The folders meet the checks the command's reader made.
    if (order.type == kTaskUpgrade ? !IsServerFolder(order.source) : !order.source.empty()) {
        reason = "an entry whose folder is no folder of the server's share";
        return std::nullopt;
    }
    if (!fields[6].empty()) {
        std::vector<std::string> const patches = Split(fields[6], '*');
        if (patches.size() > kMaxPatchFolders) {
            reason = "an entry with too many patches";
            return std::nullopt;
        }
        for (std::string const& patch : patches) {
            std::optional<std::wstring> const folder = Unescape(patch);
            if (!folder || !IsServerFolder(*folder)) {
                reason = "an entry whose patch folder is no folder of the server's share";
                return std::nullopt;
            }
            order.patches.push_back(*folder);
        }
    }
    if (order.type == kTaskApplyPatches && order.patches.empty()) {
        reason = "a patch installation without patches";
        return std::nullopt;
    }
    entry.outcome.id = order.id;
    entry.outcome.command = order.command;
    entry.outcome.type = order.type;
    if (!firstForm) {
        std::string const& refusals = fields[10];
        if (entry.stage == PendingStage::Ended) {
            std::optional<std::uint64_t> const count = Decimal(refusals, kMaxResultRefusals);
            if (!count) {
                reason = "an entry with a bad count of refusals";
                return std::nullopt;
            }
            entry.refusals = static_cast<std::uint32_t>(*count);
        } else if (!refusals.empty()) {
            reason = "refusals on an entry whose result is not awaited";
            return std::nullopt;
        }
    }
    if (!HasEnded(entry.stage)) {
        if (!fields[7].empty() || !fields[8].empty() || !fields[9].empty()) {
            reason = "an outcome on an entry that has not ended";
            return std::nullopt;
        }
        return entry;
    }
    std::optional<std::uint64_t> const code = Decimal(fields[7], 0xFFFFFFFFu);
    std::optional<std::uint64_t> const time = Decimal(fields[8], 0x7FFFFFFFFFFFull);
    std::optional<std::wstring> const text = Unescape(fields[9]);
    if (!code || !time || !text) {
        reason = "an entry with a bad outcome";
        return std::nullopt;
    }
    entry.outcome.code = static_cast<std::uint32_t>(*code);
    entry.outcome.time = static_cast<long long>(*time);
    entry.outcome.text = *text;
    return entry;
}

[[noreturn]] void SaveFailed(std::string const& what, std::string const& path)
{
    throw std::runtime_error("the pending commands cannot be kept: " + what + " " + path + ": " +
                             std::strerror(errno));
}

} // namespace

std::string JournalText(std::vector<PendingCommand> const& entries)
{
    std::string text = std::string(kJournalFirstLine) + "\n";
    for (PendingCommand const& entry : entries) {
        InstallOrder const& order = entry.order;
        bool const ended = HasEnded(entry.stage);
        text += Escape(order.id) + '\t' + StageName(entry.stage) + '\t' + Escape(order.command) + '\t' +
                std::to_string(order.type) + '\t' + std::to_string(order.timeout) + '\t' + Escape(order.source) +
                '\t' + JoinPatches(order.patches) + '\t' +
                (ended ? std::to_string(entry.outcome.code) + '\t' + std::to_string(entry.outcome.time) + '\t' +
                             Escape(entry.outcome.text)
                       : std::string("\t\t")) +
                '\t' + (entry.stage == PendingStage::Ended ? std::to_string(entry.refusals) : std::string()) + '\n';
    }
    return text;
}

std::optional<std::vector<PendingCommand>> ReadJournalText(std::string const& bytes, std::string& reason)
{
    reason.clear();
    if (bytes.size() > kMaxJournalBytes) {
        reason = "the journal is too long";
        return std::nullopt;
    }
    std::string const first = std::string(kJournalFirstLine) + "\n";
    std::string const firstV1 = std::string(kJournalFirstLineV1) + "\n";
    bool const firstForm = bytes.compare(0, firstV1.size(), firstV1) == 0;
    if (!firstForm && bytes.compare(0, first.size(), first) != 0) {
        reason = "the journal does not start with its first line";
        return std::nullopt;
    }
    std::vector<PendingCommand> entries;
    std::set<std::wstring> ids;
    std::size_t at = (firstForm ? firstV1 : first).size();
    while (at < bytes.size()) {
        std::size_t const end = bytes.find('\n', at);
        if (end == std::string::npos) {
            reason = "the journal's last line does not end";
            return std::nullopt;
        }
        if (entries.size() == kMaxJournalEntries) {
            reason = "the journal holds too many entries";
            return std::nullopt;
        }
        std::optional<PendingCommand> entry = ReadEntry(bytes.substr(at, end - at), firstForm, reason);
        if (!entry)
            return std::nullopt;
        // Ids differ in letter case only where the agent's would not.
        std::wstring folded = entry->order.id;
        for (wchar_t& c : folded)
            c = static_cast<wchar_t>(towupper(c));
        if (!ids.insert(folded).second) {
            reason = "an id twice in the journal";
            return std::nullopt;
        }
        entries.push_back(std::move(*entry));
        at = end + 1;
    }
    return entries;
}

bool JournalHasRoom(std::vector<PendingCommand> const& entries, std::size_t textSize, std::string& reason)
{
    reason.clear();
    if (entries.size() > kMaxJournalEntries) {
        reason = "the journal holds its most commands (" + std::to_string(kMaxJournalEntries) + ")";
        return false;
    }
    // Each entry may still change its stage and its count of refusals; one
    // that has not ended may still take an outcome.
    constexpr std::size_t kStageRoom = 16;
    constexpr std::size_t kOutcomeRoom = kMaxJournalOutcomeText + 48;
    std::size_t needed = textSize;
    for (PendingCommand const& entry : entries)
        needed += kStageRoom + (HasEnded(entry.stage) ? 0 : kOutcomeRoom);
    if (needed > kMaxJournalBytes) {
        reason = "the journal has no room left for another command (" + std::to_string(kMaxJournalBytes) +
                 " bytes)";
        return false;
    }
    return true;
}

std::wstring JournalOutcomeText(std::wstring const& text)
{
    // A character takes up to 4 bytes escaped; cut from a safe count, then
    // back to the bound's exact fit.
    std::wstring cut = text.substr(0, std::min(text.size(), kMaxJournalOutcomeText));
    while (!cut.empty() && Escape(cut).size() > kMaxJournalOutcomeText) {
        std::size_t const over = Escape(cut).size() - kMaxJournalOutcomeText;
        cut.resize(cut.size() - std::min(cut.size(), (over + 3) / 4));
    }
    return cut;
}

CPendingJournal::CPendingJournal(std::wstring const& folder)
    : m_path(platform::HostPathFromWindows(folder + L"\\" + kJournalFileName))
{
}

std::optional<std::vector<PendingCommand>> CPendingJournal::Load(std::string& note) const
{
    note.clear();
    int const fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        return std::vector<PendingCommand>();
    auto const unread = [&](std::string const& why) {
        note = "the journal " + m_path + " cannot be read (" + why + "); it is kept as it is";
        return std::nullopt;
    };
    if (fd < 0)
        return unread(std::strerror(errno));
    // One byte past the bound is enough to see the file is too long.
    std::string bytes(kMaxJournalBytes + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t const n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int const error = errno;
            ::close(fd);
            return unread(std::strerror(error));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    std::string reason;
    std::optional<std::vector<PendingCommand>> entries = ReadJournalText(bytes, reason);
    if (!entries)
        return unread(reason);
    return entries;
}

void CPendingJournal::Save(std::vector<PendingCommand> const& entries, bool keepRoom) const
{
    std::string const text = JournalText(entries);
    std::string full;
    if (keepRoom && !JournalHasRoom(entries, text.size(), full))
        throw std::runtime_error("the pending commands cannot be kept: " + full);
    // Never a file the reader would refuse.
    if (entries.size() > kMaxJournalEntries || text.size() > kMaxJournalBytes)
        throw std::runtime_error("the pending commands cannot be kept: the journal " + m_path +
                                 " would pass its bounds (" + std::to_string(kMaxJournalEntries) + " commands, " +
                                 std::to_string(kMaxJournalBytes) + " bytes)");
    std::string const temporary = m_path + ".new";
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        SaveFailed("cannot create", temporary);
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t const n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int const error = errno;
            ::close(fd);
            errno = error;
            SaveFailed("cannot write", temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int const error = errno;
        ::close(fd);
        errno = error;
        SaveFailed("cannot flush", temporary);
    }
    ::close(fd);
    if (std::rename(temporary.c_str(), m_path.c_str()) != 0)
        SaveFailed("cannot rename", temporary);
    // The rename itself reaches the disk with the folder's entry.
    std::string const folder = m_path.substr(0, m_path.find_last_of('/') + 1);
    int const dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace VelixBridge
