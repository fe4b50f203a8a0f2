// The kept alert batches and their retry.

#include "ua_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

#include "dorvel/connection_manager.h"
#include "log_file_store.h"
#include "log_work.h"
#include "platform/catch_all.h"
#include "platform/system_folders.h"
#include "platform/host_path.h"
#include "platform/safe_child_path.h"
#include "platform/utf16.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/locator.h"
#include "qe/throw_place.h"
#include "dorvel/object_creator.h"
#include "dorvel/stores.h"
#include "ko/time.h"
#include "saffen/tracking_service.h"
#include "stored_file.h"
#include "ua_kept_file.h"
#include "tiberan/event_log_reader.h"

namespace VelixServer::detail {

namespace {

// Both pauses are in milliseconds and are read once, by the constructor of an intake. A later
// change reaches the intakes made after it, not one that already runs.
std::atomic<long long> g_firstPause{1000};
std::atomic<long long> g_longestPause{60000};
// Unlike the pauses, the bounds on the refused copies are read afresh each time BoundRefused runs,
// so a change counts from the next refusal on. The byte bound starts at 512 << 20 = 536870912
// bytes.
std::atomic<std::size_t> g_refusedCopies{1000};
std::atomic<std::uint64_t> g_refusedBytes{std::uint64_t{512} << 20};
// One bound at a time: two refusals at once would count each other's copies
// and delete more than they must.
std::mutex g_refusedLock;

// An alert batch is a file of some kilobytes; this leaves room for the
// largest an agent sends without letting one exhaust the server's memory.
constexpr std::size_t kMaxBatchBytes = 256u << 20;
// The closing blank belongs to the mark: what follows it is the first field. Both marks have the
// same length, so the parser can skip either one by the same count.
constexpr char kMagic[] = "VelixUaIntake 1 ";
// The second form carries the batch's origin after its id.
constexpr char kMagic2[] = "VelixUaIntake 2 ";
// Start takes up the files whose names end in this, so Copy has to name its files with it.
constexpr wchar_t kSuffix[] = L".uaspool";

// What every intake of the process shares: the copies some intake owns (a
// second intake on the same folder must not take them up), and the batch ids
// being loaded, so that two loads of one id never run at once and the second
// finds the first one's rows.
std::mutex g_lock;
// Waits on g_lock for an id to leave g_loading.
std::condition_variable g_changed;
// Full host paths, spelled as the copy's file name is. Own and Disown have to be given the same
// spelling or the entry is not found.
std::set<std::string> g_owned;
std::set<std::wstring> g_loading;

// Holds one batch id for as long as the object lives. Loads of other ids run beside it; a second
// load of the same id blocks in the constructor until the first is done, whether that one
// succeeded or threw.
class CBatchIdLock {
public:
    explicit CBatchIdLock(std::wstring id) : m_id(std::move(id))
    {
        std::unique_lock<std::mutex> lock(g_lock);
        g_changed.wait(lock, [this] { return g_loading.count(m_id) == 0; });
        g_loading.insert(m_id);
    }
    ~CBatchIdLock()
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_loading.erase(m_id);
        // Every waiter has to wake, because they may wait for different ids: a single wake-up
        // could reach one whose id is still busy and leave the right one asleep.
        g_changed.notify_all();
    }
    CBatchIdLock(CBatchIdLock const&) = delete;
    CBatchIdLock& operator=(CBatchIdLock const&) = delete;

private:
    std::wstring const m_id;
};

// Claims a copy for one intake. False means that the path is already owned, and then the caller
// must leave the file alone.
bool Own(std::string const& kept)
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_owned.insert(kept).second;
}
// Gives up the claim but not the file, so a later Start may take the copy up again. A path that is
// not owned, the empty one of an unkept batch too, changes nothing.
void Disown(std::string const& kept)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_owned.erase(kept);
}

// Two lower-case digits a byte, high half first: 0x4A becomes "4a". FromHex accepts no upper case,
// so the digits here must stay lower case.
std::string Hex(std::vector<std::uint8_t> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t const b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The reverse of Hex. Empty text is valid and gives no bytes; an odd length or a foreign character
// fails. After a failure at a bad digit, bytes holds what was decoded before it and must not be
// used.
bool FromHex(std::string const& text, std::vector<std::uint8_t>& bytes)
{
    auto const digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Each blank separates, so two in a row give an empty part between them and "a  b" becomes "a",
// "", "b". The result has at least one part, even for an empty line. The parsers check the number
// of parts, so a stray blank makes them reject the head.
std::vector<std::string> UaIntakeSplit(std::string const& line)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    for (;;) {
        std::size_t const blank = line.find(' ', at);
        out.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos)
            return out;
        at = blank + 1;
    }
}

// Accepts plain digits up to and including limit, with no sign or blank; 20 digits are enough for
// the largest 64-bit number. The limit must be at least 9, as the subtraction below is unsigned.
// On false, value may hold a part of the number.
bool UaIntakeDecimal(std::string const& text, unsigned long long limit, unsigned long long& value)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = 0;
    for (char const c : text) {
        // Tested before the multiplication, so value cannot overflow. With the limit 4294967295
        // and value 429496729, a digit 5 gives 4294967290 / 10 = 429496729 and passes; a digit 6
        // gives 429496728 and fails.
        if (value > (limit - static_cast<unsigned>(c - '0')) / 10)
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

bool UaIntakeWideFromHex(std::string const& text, std::wstring& out)
{
    std::vector<std::uint8_t> bytes;
    if (!FromHex(text, bytes))
        return false;
    // An empty vector may have a null data pointer, so empty text is settled here without the
    // conversion.
    out = bytes.empty() ? std::wstring() : platform::FromUtf16LeBytes(bytes.data(), bytes.size());
    return true;
}

// The blank separates the field from the one before. The "x" keeps an empty text visible as the
// part "x", while "A" becomes " x4100".
std::string UaIntakeField(std::wstring const& text) { return " x" + Hex(platform::ToUtf16LeBytes(text)); }

// Reads the origin from the parts of a head line: criticality, id, number of fields, then the
// fields themselves. The number must match exactly, so a line cut short is rejected: with two
// parameters the writer counts 7 + 2 = 9 fields, and the line has 3 + 9 = 12 parts. The origin is
// written after the last check and is untouched on false.
bool UaIntakeParseOrigin(std::vector<std::string> const& parts, TUaBatchOrigin& origin)
{
    unsigned long long count = 0;
    if (parts.size() < 3 || !UaIntakeDecimal(parts[2], kMaxUaKeptFields, count) || count < kUaKeptFixedFields ||
        parts.size() != 3 + count)
        return false;
    std::vector<std::wstring> fields;
    for (std::size_t i = 3; i < parts.size(); ++i) {
        std::wstring field;
        if (parts[i].empty() || parts[i][0] != 'x' || !UaIntakeWideFromHex(parts[i].substr(1), field))
            return false;
        fields.push_back(std::move(field));
    }
    unsigned long long event = 0, message = 0;
    if ((fields[3] != L"0" && fields[3] != L"1") ||
        !UaIntakeDecimal(std::string(fields[5].begin(), fields[5].end()), 0xFFFFFFFFull, event) ||
        !UaIntakeDecimal(std::string(fields[6].begin(), fields[6].end()), 0xFFFFFFFFull, message))
        return false;
    // The conversion to narrow text above keeps just the low byte of a character, so U+0135 would
    // pass there as the digit 5 (0x35). The wide characters are therefore checked themselves.
    for (std::size_t i : {std::size_t{5}, std::size_t{6}})
        for (wchar_t const c : fields[i])
            if (c < L'0' || c > L'9')
                return false;
    origin.clientClass = fields[0];
    origin.clientType = fields[1];
    origin.clientSid = fields[2];
    origin.journal = fields[3] == L"1";
    origin.sessionId = fields[4];
    origin.eventCode = static_cast<std::uint32_t>(event);
    origin.messageTemplate = static_cast<std::uint32_t>(message);
    // What follows the fixed fields is the parameter list, in its order and possibly empty.
    origin.parameters.assign(fields.begin() + kUaKeptFixedFields, fields.end());
    return true;
}

// Host paths and texts of the library for traces: bytes as they are.
std::wstring UaIntakeWide(std::string const& text) { return std::wstring(text.begin(), text.end()); }

// The folder's entry of a renamed or deleted file reaches the disk with it.
DWORD UaIntakeSyncFolder(std::string const& folder)
{
    // O_DIRECTORY makes the open fail when the path names something other than a folder.
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return ERROR_PATH_NOT_FOUND;
    int const rc = ::fsync(fd);
    ::close(fd);
    return rc == 0 ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_WRITE_FAULT);
}

// A refused copy's name begins with the time of its refusal, 20 decimal
// digits of nanoseconds since 1970 and a "-", each later than the one
// before (called under g_refusedLock): the bound deletes in that order.
std::string UaRefusalStamp()
{
    static unsigned long long last = 0;
    auto const now = static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The clock may be set back or give the same time twice; the stamp still grows. With last =
    // 500 and a clock at 480, the next stamp is 501. This holds within one run of the process,
    // since last starts at 0.
    last = std::max(now, last + 1);
    char text[32];
    // Zeros fill the stamp to 20 digits, the width that UaRefusalTime expects before the "-".
    std::snprintf(text, sizeof text, "%020llu", last);
    return text;
}

// Reads back the stamp of UaRefusalStamp. The name needs 20 digits and the "-" at index 20, so at
// least 21 characters. The number goes through a local value because UaIntakeDecimal writes to its
// output before it may fail; time changes only on success.
bool UaRefusalTime(std::string const& name, unsigned long long& time)
{
    if (name.size() < 21 || name[20] != '-')
        return false;
    unsigned long long value = 0;
    return UaIntakeDecimal(name.substr(0, 20), ~0ull, value) && ((time = value), true);
}

} // namespace

// Builds the head line that ParseUaKeptFile reads back, newline included. The texts are written in
// hex, so a blank or newline inside one cannot split a field or end the line early. More
// parameters than the parser admits give no head at all, so that no copy is written that could not
// be read again.
std::optional<std::string> UaKeptFileHead(std::wstring const& uaId, ULONG criticality, TUaBatchOrigin const& origin)
{
    if (origin.parameters.size() > kMaxUaKeptFields - kUaKeptFixedFields)
        return std::nullopt;
    // The order is part of the file format: UaIntakeParseOrigin picks these fields by index, 0 to
    // 6. A field moved or inserted here makes the copies already on disk read wrongly.
    std::vector<std::wstring> fields{origin.clientClass, origin.clientType, origin.clientSid,
                                     origin.journal ? L"1" : L"0", origin.sessionId,
                                     std::to_wstring(origin.eventCode), std::to_wstring(origin.messageTemplate)};
    fields.insert(fields.end(), origin.parameters.begin(), origin.parameters.end());
    std::string head = kMagic2 + std::to_string(criticality) + " " + Hex(platform::ToUtf16LeBytes(uaId)) + " " +
                       std::to_string(fields.size());
    for (std::wstring const& field : fields)
        head += UaIntakeField(field);
    return head + "\n";
}

// Takes a kept file apart into its head line and the batch's own bytes. Both forms are accepted;
// the first has just the criticality and the id, and leaves kept.origin as the caller passed it.
// On false, kept is unchanged.
bool ParseUaKeptFile(std::vector<unsigned char> const& bytes, TUaKeptFile& kept)
{
    std::size_t const magic = sizeof kMagic - 1;
    static_assert(sizeof kMagic == sizeof kMagic2);
    // The first newline ends the head, so newlines in the batch itself do no harm.
    auto const end = std::find(bytes.begin(), bytes.end(), '\n');
    // The length is checked before the marks are compared, as std::equal would otherwise read past
    // the end of a short file.
    if (end == bytes.end() || static_cast<std::size_t>(end - bytes.begin()) < magic)
        return false;
    bool const first = std::equal(kMagic, kMagic + magic, bytes.begin());
    if (!first && !std::equal(kMagic2, kMagic2 + magic, bytes.begin()))
        return false;
    std::string const line(bytes.begin() + static_cast<std::ptrdiff_t>(magic), end);
    std::vector<std::string> const parts = UaIntakeSplit(line);
    unsigned long long criticality = 0;
    if (parts.size() < 2 || parts[0].size() > 10 || !UaIntakeDecimal(parts[0], 0xFFFFFFFFull, criticality))
        return false;
    std::vector<std::uint8_t> id;
    if (!FromHex(parts[1], id))
        return false;
    // The first form must end after the id. The second hands all parts on, and the origin's parser
    // checks their number.
    if (first ? parts.size() != 2 : !UaIntakeParseOrigin(parts, kept.origin))
        return false;
    kept.criticality = static_cast<ULONG>(criticality);
    kept.uaId = id.empty() ? std::wstring() : platform::FromUtf16LeBytes(id.data(), id.size());
    kept.log.assign(end + 1, bytes.end());
    return true;
}

// The first pause is stored before the longest reads it back, so the longest is never set below
// it. Zero for both gives 1 ms for both, which keeps the retry from spinning without a pause.
void SetUaRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    g_firstPause.store(std::max<long long>(first.count(), 1));
    g_longestPause.store(std::max<long long>(longest.count(), g_firstPause.load()));
}

// At least one copy is allowed, because BoundRefused spares the copy just moved in any case. A
// byte bound of 0 is accepted and makes it delete the older copies.
void SetUaRefusedBounds(std::size_t copies, std::uint64_t bytes)
{
    g_refusedCopies.store(std::max<std::size_t>(copies, 1));
    g_refusedBytes.store(bytes);
}

CUaIntake::CUaIntake(qe::CTraceObject trace, SmartPtr<qe::IServiceLocator> locator)
    : m_trace(std::move(trace)),
      m_locator(std::move(locator)),
      m_first(g_firstPause.load()),
      m_longest(g_longestPause.load())
{
}

// End has to run before the members go: destroying a std::thread that is still joinable ends the
// process. An exception must not leave a destructor, so it stops here.
CUaIntake::~CUaIntake()
{
    try {
        End();
    } VELIX_CATCH_EVERYTHING {
    }
}

std::wstring CUaIntake::SpoolFolder()
{
    return platform::SystemFolderPath(platform::SystemFolder::ProgramData) + L"\\Velix\\Saffen\\UaIntake";
}

// Lies beside the intake folder because Refuse moves copies by rename, which works only within one
// file system.
std::wstring CUaIntake::RefusedFolder()
{
    return platform::SystemFolderPath(platform::SystemFolder::ProgramData) + L"\\Velix\\Saffen\\UaRefused";
}

// Takes up the copies on disk and then starts the retry thread. A second Start without an End
// between returns at once. m_endLock is held throughout, so an End that comes meanwhile waits and
// finds the thread to join; m_lock is held just briefly, so other calls are not blocked while
// files are read.
void CUaIntake::Start()
{
    std::lock_guard<std::mutex> serial(m_endLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_started)
            return;
        m_started = true;
        m_ending = false;
    }
    // What an earlier run kept. A copy that cannot be read stays where it
    // is, for someone to look at; it is never loaded half.
    std::string const folder = platform::HostPathFromWindows(SpoolFolder());
    std::error_code error;
    std::vector<TUaBatch> found;
    // With the error code given, a folder that does not exist yet yields an empty loop instead of
    // an exception.
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        std::string const name = entry.path().filename().string();
        if (name.rfind(".tmp-", 0) == 0) {
            // A copy never finished, so never answered: its sender still
            // has the batch.
            m_trace.WriteTrace(qe::ITraceService::Warning,
                               "[VelixServer::CVelixUaLogService::Start] An unfinished copy is deleted: %s\n",
                               name.c_str());
            std::filesystem::remove(entry.path(), error);
            continue;
        }
        std::string const suffix(std::begin(kSuffix), std::end(kSuffix) - 1);
        // Something must stand before the suffix; a file named just by the suffix is passed over.
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::vector<unsigned char> bytes;
        TUaKeptFile kept;
        // The limit is for head and batch together, so it is larger than the one Copy sets for the
        // batch alone. Store reads the copy with the same limit.
        if (ReadHostFile(entry.path().string(), kMaxBatchBytes + 4096, bytes) != ERROR_SUCCESS ||
            !ParseUaKeptFile(bytes, kept)) {
            m_trace.WriteTrace(qe::ITraceService::Error,
                               "[VelixServer::CVelixUaLogService::Start] A kept alert batch cannot be read: %s\n",
                               name.c_str());
            continue;
        }
        if (!Own(entry.path().string()))
            continue; // an intake of this process has it
        m_trace.WriteTrace(L"[VelixServer::CVelixUaLogService::Start] The alert batch %s kept by an earlier run is "
                           L"taken up\n",
                           kept.uaId.c_str());
        // The batch has no source file any more. Store reads from the copy whenever there is one,
        // so the empty file name is not used.
        found.push_back(TUaBatch{kept.uaId, kept.criticality, L"", entry.path().string(), kept.origin});
    }
    std::lock_guard<std::mutex> lock(m_lock);
    for (TUaBatch& batch : found)
        m_waiting.push_back(std::move(batch));
    m_stored = !m_waiting.empty(); // try them at once
    m_thread = std::thread([this] { Retry(); });
}

// Stops the retry and gives up the waiting copies, leaving their files in place. m_ending stays
// set until the next Start, so a Hold or ReleaseHeld that comes later disowns its copy instead of
// queueing it. A second End finds no thread and an empty list. The batches of KeepDurably are not
// touched; Abandon gives those up.
void CUaIntake::End()
{
    std::lock_guard<std::mutex> serial(m_endLock);
    std::thread thread;
    std::deque<TUaBatch> waiting;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ending = true;
        m_started = false;
        // The thread is taken out under the lock but joined after it is released: Retry needs
        // m_lock to see m_ending, and a join under the lock would wait for ever.
        thread.swap(m_thread);
        m_changed.notify_all();
    }
    if (thread.joinable())
        thread.join();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Emptied after the join, when Retry can no longer be working on the first entry.
        waiting.swap(m_waiting);
    }
    // Still kept on disk; a later start takes them up again.
    for (TUaBatch const& batch : waiting)
        Disown(batch.kept);
}

// End, and then the same for the batches that are acknowledged but whose load has not begun. Their
// files stay in the intake folder as well.
void CUaIntake::Abandon()
{
    End();
    std::map<std::pair<std::wstring, std::wstring>, std::deque<TUaBatch>> held;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        held.swap(m_held);
    }
    for (auto const& [key, batches] : held)
        for (TUaBatch const& batch : batches)
            Disown(batch.kept);
}

// Writes head and batch as one new file and makes it last through a power loss before it reports
// success. On success the copy is owned and batch.kept names it. On failure rc says why and
// batch.kept is empty, which the other methods read as "no copy".
TUaBatch CUaIntake::Copy(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                         TUaBatchOrigin const& origin, DWORD& rc)
{
    TUaBatch batch{uaId, criticality, file, {}, origin};
    std::wstring const folder = SpoolFolder();
    // A fresh GUID names the file, so two batches with the same id get separate copies.
    std::optional<std::wstring> const path = platform::SafeChildPath(folder, qe::CGuid().toString() + kSuffix);
    std::vector<unsigned char> bytes;
    std::string const hostFolder = platform::HostPathFromWindows(folder);
    std::optional<std::string> const head = UaKeptFileHead(uaId, criticality, origin);
    // The head and the path are checked first, so that neither is used below when it holds
    // nothing.
    rc = !head ? DWORD(ERROR_INVALID_PARAMETER) : path ? MakeHostFolder(hostFolder, 0700) : DWORD(ERROR_INVALID_NAME);
    if (rc == ERROR_SUCCESS)
        rc = ReadHostFile(platform::HostPathFromWindows(file), kMaxBatchBytes, bytes);
    if (rc != ERROR_SUCCESS)
        return batch;
    // The head goes in front in memory, so that a single replacement writes the whole file.
    bytes.insert(bytes.begin(), head->begin(), head->end());
    std::string const host = platform::HostPathFromWindows(*path);
    rc = ReplaceHostFile(host, bytes.data(), bytes.size(), 0600);
    // The copy's own bytes are synced by the replacement; its name is on the
    // disk only once the folder is, and a folder made just now only once its
    // parent is.
    if (rc == ERROR_SUCCESS)
        rc = UaIntakeSyncFolder(hostFolder);
    if (rc == ERROR_SUCCESS) {
        // Cuts off the last part to get the parent: "/a/b" gives "/a".
        std::size_t const slash = hostFolder.rfind('/');
        if (slash != std::string::npos && slash != 0)
            rc = UaIntakeSyncFolder(hostFolder.substr(0, slash));
    }
    // Without this, a batch reported as not kept could still be taken up by a later Start.
    if (rc != ERROR_SUCCESS) {
        ::unlink(host.c_str());
        return batch;
    }
    Own(host);
    batch.kept = host;
    return batch;
}

// The lenient way to keep a batch: a failure is at most traced, and the batch comes back without a
// copy. It can still be loaded from its own file, but Hold cannot save it if the database is lost.
TUaBatch CUaIntake::Keep(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                         TLogSender const& sender)
{
    DWORD rc = ERROR_SUCCESS;
    TUaBatchOrigin origin;
    origin.clientClass = sender.clientClass;
    origin.clientType = sender.clientType;
    origin.clientSid = sender.clientSid;
    TUaBatch const batch = Copy(uaId, file, criticality, origin, rc);
    // A missing or unreadable file fails its load anyway; anything else is
    // worth a line, since this batch will not survive a lost database.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND)
        m_trace.WriteTrace(qe::ITraceService::Error,
                           L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The alert batch %s cannot be kept "
                           L"(error %lu)\n",
                           uaId.c_str(), static_cast<unsigned long>(rc));
    return batch;
}

// The strict way to keep a batch: it returns only once the copy is on disk, and throws otherwise.
// The batch then rests in m_held, out of Retry's reach, until TakeHeld hands it out.
void CUaIntake::KeepDurably(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                            TUaBatchOrigin const& origin)
{
    DWORD rc = ERROR_SUCCESS;
    TUaBatch batch = Copy(uaId, file, criticality, origin, rc);
    if (rc != ERROR_SUCCESS) {
        m_trace.WriteTrace(qe::ITraceService::Error,
                           L"[VelixServer::CVelixUaLogService::KeepUALog] The alert batch %s cannot be kept "
                           L"(error %lu) and is refused\n",
                           uaId.c_str(), static_cast<unsigned long>(rc));
        qe::Guard::ThrowInvalidOperationException(
            L"the alert batch cannot be kept (error " + std::to_wstring(rc) + L")",
            QE_THROW_PLACE("VelixServer::CVelixUaLogService::KeepUALog"));
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // The same id and file may be kept more than once; each copy gets its own place in the queue.
    m_held[{uaId, file}].push_back(std::move(batch));
}

// Hands the oldest batch held under this id and file to the caller, who now has to see it through:
// its copy stays owned and no list names it any more. Nothing held gives no batch.
std::optional<TUaBatch> CUaIntake::TakeHeld(std::wstring const& uaId, std::wstring const& file)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto const found = m_held.find({uaId, file});
    if (found == m_held.end())
        return std::nullopt;
    TUaBatch batch = std::move(found->second.front());
    found->second.pop_front();
    // An emptied queue is removed, so one that is found has a first entry and front() above is
    // valid.
    if (found->second.empty())
        m_held.erase(found);
    return batch;
}

// False means that nothing was held under this key and nothing was done.
bool CUaIntake::RefuseHeld(std::wstring const& uaId, std::wstring const& file, std::wstring const& why)
{
    std::optional<TUaBatch> const held = TakeHeld(uaId, file);
    if (!held)
        return false;
    Refuse(*held, why);
    return true;
}

// Moves a held batch to the waiting list, where Retry loads it from its copy. False means that
// none was held.
bool CUaIntake::ReleaseHeld(std::wstring const& uaId, std::wstring const& file)
{
    std::optional<TUaBatch> const held = TakeHeld(uaId, file);
    if (!held)
        return false;
    m_trace.WriteTrace(qe::ITraceService::Warning,
                       L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The load of the kept alert batch %s never "
                       L"started; it is loaded from its copy %s\n",
                       held->uaId.c_str(), UaIntakeWide(held->kept).c_str());
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_ending) {
        Disown(held->kept); // stays on disk for the next start
        return true;
    }
    m_waiting.push_back(*held);
    // Not a lost database: no reason to pause before the first attempt.
    m_stored = true;
    m_changed.notify_all();
    return true;
}

// An acknowledged batch is never deleted unstored: retried as after a lost
// database, or kept on disk when the intake is ending.
void CUaIntake::Discard(TUaBatch const& batch) { Hold(batch); }

// Loads one batch into the database and decides nothing about its copy: a return means stored, an
// exception tells Load or Retry whether to wait or to refuse. It runs without m_lock, as it can
// take long.
void CUaIntake::Store(TUaBatch const& batch)
{
    SmartPtr<Dorvel::IDBConnectionManagerService> const pool = m_locator->Get<Dorvel::IDBConnectionManagerService>();
    // No pool yet (a server started while its database is away) is a lost
    // database to the batch: it waits for one.
    if (!pool)
        qe::Guard::ThrowDBConnectionLostException(0, L"the database connection pool is not registered",
                                                  QE_THROW_PLACE("VelixServer::CVelixUaLogService::LoadUALogToDB"));
    std::unique_ptr<Tiberan::CXmlEventLogReader> reader;
    // The copy is preferred to the source file, which may be gone by the time of a retry.
    if (batch.kept.empty()) {
        reader = std::make_unique<Tiberan::CXmlEventLogReader>(batch.file);
    } else {
        std::vector<unsigned char> bytes;
        TUaKeptFile kept;
        DWORD const rc = ReadHostFile(batch.kept, kMaxBatchBytes + 4096, bytes);
        // A damaged copy is not reported as a lost connection, so Load refuses it instead of
        // retrying it for ever.
        if (rc != ERROR_SUCCESS || !ParseUaKeptFile(bytes, kept))
            qe::Guard::ThrowInvalidOperationException(L"the kept alert batch cannot be read",
                                                      QE_THROW_PLACE("VelixServer::CVelixUaLogService::LoadUALogToDB"));
        reader = std::make_unique<Tiberan::CXmlEventLogReader>(Tiberan::CXmlEventLogReader::FromBytes(std::move(kept.log)));
    }
    TLogFileLoad load{true, batch.uaId, batch.criticality};
    load.senderClass = batch.origin.clientClass;
    load.senderType = batch.origin.clientType;
    load.senderSid = batch.origin.clientSid;
    TUaBatchOrigin const& origin = batch.origin;
    // The origin is captured by reference; it belongs to the caller's batch, which outlives both
    // calls of StoreLogFile below.
    if (origin.journal)
        load.alsoStore = [&origin](Dorvel::IDBObjectCreator& creator) {
            creator.GetSessionAction()->AddSessionAction(
                static_cast<std::int32_t>(origin.eventCode), static_cast<std::int32_t>(origin.messageTemplate),
                _time_t::time(), SessionActionParameters(origin.parameters), 0, origin.sessionId);
        };
    // Taken before the first attempt and held to the end of the method, so the second attempt
    // without the record is covered too.
    CBatchIdLock const held(batch.uaId);
    TLogFileStored stored;
    try {
        stored = StoreLogFile(*pool, *reader, load);
    } catch (EGeneric const& e) {
        // The journal record never costs the batch: a session the journal
        // does not know fails the record's statement ("no client session",
        // the journal procedures' own words), and the database library
        // reports that as a lost connection. Stored without the record, the
        // batch says so. Any other failure, a database lost and back by now
        // too, is the batch's own: it is retried whole, record and all,
        // never stored without it.
        std::wstring const why = FailureWhy(e);
        // Without a journal record the message cannot stem from one, so the failure is passed on
        // whatever it says.
        if (!load.alsoStore || why.find(L"no client session") == std::wstring::npos)
            throw;
        load.alsoStore = nullptr;
        stored = StoreLogFile(*pool, *reader, load);
        m_trace.WriteTrace(qe::ITraceService::Error,
                           L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The journal record of the alert batch "
                           L"%s cannot be written: %s\n",
                           batch.uaId.c_str(), why.c_str());
    }
    if (stored.replacedCharacters != 0)
        m_trace.WriteTrace(qe::ITraceService::Warning,
                           L"[VelixServer::CVelixUaLogService::LoadUALogToDB] %lu characters of the alert batch %s "
                           L"could not be stored and read U+FFFD\n",
                           static_cast<unsigned long>(stored.replacedCharacters), batch.uaId.c_str());
}

// Called once Store has returned without an exception, so the rows are in the database before the
// copy goes.
void CUaIntake::Drop(TUaBatch const& batch)
{
    if (batch.kept.empty())
        return;
    m_trace.WriteTrace(L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The alert batch %s is stored; its copy %s "
                       L"is deleted\n",
                       batch.uaId.c_str(), UaIntakeWide(batch.kept).c_str());
    ::unlink(batch.kept.c_str());
    // Comes after the deletion: if the path were free while the file still existed, an intake
    // starting just then could take up a batch that is already stored.
    Disown(batch.kept);
}

// Ends the attempts on a batch that fails for a reason of its own. Its copy goes to the refused
// folder, where Start does not look, so it is not tried again. A batch without a copy leaves just
// a trace line.
void CUaIntake::Refuse(TUaBatch const& batch, std::wstring const& why)
{
    if (batch.kept.empty()) {
        m_trace.WriteTrace(qe::ITraceService::Error,
                           L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The alert batch %s cannot be stored: "
                           L"%s\n",
                           batch.uaId.c_str(), why.c_str());
        return;
    }
    std::string const folder = platform::HostPathFromWindows(RefusedFolder());
    // Leaves the file name alone: "/a/b/c.uaspool" gives "c.uaspool".
    std::string const name = batch.kept.substr(batch.kept.rfind('/') + 1);
    // The move and the bound are one step: the bound counts every copy
    // moved before it and none moved after.
    std::lock_guard<std::mutex> serial(g_refusedLock);
    std::string const target = folder + "/" + UaRefusalStamp() + "-" + name;
    bool moved = MakeHostFolder(folder, 0700) == ERROR_SUCCESS && ::rename(batch.kept.c_str(), target.c_str()) == 0;
    if (moved)
        moved = UaIntakeSyncFolder(folder) == ERROR_SUCCESS;
    m_trace.WriteTrace(qe::ITraceService::Error,
                       L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The alert batch %s cannot be stored (%s); "
                       L"its copy %s\n",
                       batch.uaId.c_str(), why.c_str(),
                       (moved ? L"is moved to " + UaIntakeWide(target)
                              : L"stays in the intake folder as " + UaIntakeWide(batch.kept))
                           .c_str());
    // A copy that stays is taken up again at the next start.
    Disown(batch.kept);
    if (moved)
        BoundRefused(folder, target);
}

// Deletes the oldest refused copies until both bounds hold. The caller holds g_refusedLock. The
// copy just moved, named by kept, is spared even if it exceeds the byte bound by itself.
void CUaIntake::BoundRefused(std::string const& folder, std::string const& kept)
{
    struct TCopy {
        unsigned long long refused = 0; // ns since 1970
        std::string path;
        std::uint64_t bytes = 0;
    };
    std::size_t const maxCopies = g_refusedCopies.load();
    std::uint64_t const maxBytes = g_refusedBytes.load();
    std::vector<TCopy> copies;
    std::uint64_t total = 0;
    std::error_code error;
    // An error in the middle of the listing ends the loop, and the bounds are applied to the
    // copies seen until then.
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        struct stat status {};
        // lstat does not follow links, so links and subfolders are neither counted nor deleted.
        if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        TCopy copy;
        copy.path = it->path().string();
        copy.bytes = static_cast<std::uint64_t>(status.st_size);
        // The time of its refusal is in its name; a copy named otherwise
        // (put there by hand) counts by its time of change.
        std::string const name = it->path().filename().string();
        if (!UaRefusalTime(name, copy.refused))
            copy.refused = static_cast<unsigned long long>(status.st_mtim.tv_sec) * 1000000000ull +
                           static_cast<unsigned long long>(status.st_mtim.tv_nsec);
        total += copy.bytes;
        copies.push_back(std::move(copy));
    }
    std::size_t count = copies.size();
    if (count <= maxCopies && total <= maxBytes)
        return;
    // Oldest first; the path decides between equal times, so the order is definite.
    std::sort(copies.begin(), copies.end(), [](TCopy const& a, TCopy const& b) {
        return a.refused != b.refused ? a.refused < b.refused : a.path < b.path;
    });
    for (TCopy const& copy : copies) {
        // Checked before each deletion, so no more go than needed. With a bound of 100 bytes and
        // copies of 40, 30 and 50, the total is 120; deleting the oldest leaves 80 and the loop
        // ends.
        if (count <= maxCopies && total <= maxBytes)
            break;
        if (copy.path == kept)
            continue;
        // A copy that cannot be deleted still counts, so the next older ones go in its place.
        if (::unlink(copy.path.c_str()) != 0)
            continue;
        --count;
        total -= copy.bytes;
        m_trace.WriteTrace(qe::ITraceService::Warning,
                           L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The refused alert batch copy %s "
                           L"(%llu bytes) is deleted: the refused copies are held to %llu copies and %llu bytes\n",
                           UaIntakeWide(copy.path).c_str(), static_cast<unsigned long long>(copy.bytes),
                           static_cast<unsigned long long>(maxCopies), static_cast<unsigned long long>(maxBytes));
    }
    // The result is not needed: a deleted copy that came back after a crash would be counted again
    // at the next refusal.
    UaIntakeSyncFolder(folder);
}

// Puts a batch on the waiting list after a lost connection. Its copy is owned already and stays
// so, unless the intake is ending.
void CUaIntake::Hold(TUaBatch const& batch)
{
    if (batch.kept.empty()) {
        m_trace.WriteTrace(qe::ITraceService::Error,
                           L"[VelixServer::CVelixUaLogService::LoadUALogToDB] The alert batch %s was not kept and "
                           L"is lost with the database connection\n",
                           batch.uaId.c_str());
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_ending) {
        Disown(batch.kept); // stays on disk for the next start
        return;
    }
    m_waiting.push_back(batch);
    m_changed.notify_all();
}

// Makes the first attempt in the caller's thread and passes each failure on after settling the
// batch: a lost connection queues it, a terminated thread leaves it on disk, anything else refuses
// it. The two special cases must stand before the general handlers, which could otherwise take
// them for a refusal.
void CUaIntake::Load(TUaBatch const& batch)
{
    try {
        Store(batch);
    } catch (qe::Guard::CDBConnectionLostException const&) {
        Hold(batch);
        throw;
    } catch (platform::ThreadTermination const&) {
        // The load did not fail: the batch stays on disk for the next start.
        Disown(batch.kept);
        throw;
    } catch (EGeneric const& e) {
        Refuse(batch, FailureWhy(e));
        throw;
    } catch (std::exception const& e) {
        Refuse(batch, UaIntakeWide(e.what()));
        throw;
    } catch (...) {
        Refuse(batch, L"an unknown error");
        throw;
    }
    Drop(batch);
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_waiting.empty()) {
        // This load proves that the database answers, so Retry need not sit out the rest of its
        // pause.
        m_stored = true;
        m_changed.notify_all();
    }
}

// Counts the batch that Retry is working on as well, since that one leaves the list after its
// attempt. Batches held by KeepDurably are not counted.
std::size_t CUaIntake::Waiting() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_waiting.size();
}

// The body of the retry thread. It holds m_lock except while a batch is stored and settled. The
// pause doubles with each lost connection: with the default settings 1000, 2000, 4000 and so on to
// 32000 ms, then 60000 instead of 64000. A batch stored or refused sets it back to the first.
void CUaIntake::Retry()
{
    std::chrono::milliseconds pause = m_first;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (m_waiting.empty()) {
            pause = m_first;
            // With nothing to do the thread sleeps without a time limit; Hold, ReleaseHeld and End
            // wake it.
            m_changed.wait(lock, [this] { return m_ending || !m_waiting.empty(); });
        }
        if (m_ending)
            return;
        // A load that went through since says the database is back.
        m_changed.wait_for(lock, pause, [this] { return m_ending || m_stored; });
        if (m_ending)
            return;
        // Cleared before the attempts, not after, so that a load succeeding meanwhile still cuts
        // the next pause short.
        m_stored = false;
        while (!m_waiting.empty() && !m_ending) {
            // The batch is copied and stays at the front of the list while the lock is released.
            // If the database is lost it is thus still in its place, and End finds it there to
            // disown.
            TUaBatch const batch = m_waiting.front();
            // Released so that Load, Hold and End need not wait for the database.
            lock.unlock();
            bool lost = false;
            try {
                Store(batch);
                Drop(batch);
            } catch (qe::Guard::CDBConnectionLostException const&) {
                lost = true;
                m_trace.WriteTrace(L"[VelixServer::CVelixUaLogService::Retry] The alert batch %s waits for the "
                                   L"database\n",
                                   batch.uaId.c_str());
            } catch (EGeneric const& e) {
                Refuse(batch, FailureWhy(e));
            } catch (std::exception const& e) {
                Refuse(batch, UaIntakeWide(e.what()));
            }
            lock.lock();
            if (lost) {
                pause = std::min(pause * 2, m_longest);
                // The batches behind it would meet the same lost database, so the round ends here
                // and they keep their order.
                break;
            }
            // Done with it either way; an End meanwhile left the list alone.
            if (!m_waiting.empty() && m_waiting.front().kept == batch.kept)
                m_waiting.pop_front();
            pause = m_first;
        }
    }
}

} // namespace VelixServer::detail
