#pragma once
// The alert batches an agent has been told were received, kept until the
// database holds them. Each batch is copied into a spool folder of the
// service's own, and synced with the folder, before its sender is answered;
// the copy is deleted only once the batch is stored (or found stored
// already), with a trace that names it. A load that fails for a reason a
// retry cannot mend moves the copy into the folder of refused batches,
// again with a trace. A load that meets a lost database leaves the copy, and
// a thread of the intake loads it again, with a growing pause, until the
// database takes it. A later run takes up the copies an earlier one left.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <map>
#include <optional>
#include <utility>

#include "ko/smart_ptr.h"
#include "platform/types.h"
#include "qe/trace_service.h"
#include "saffen/log_services.h"

namespace qe {
struct IServiceLocator;
}

namespace VelixServer::detail {

// The pause before the first retry after a lost database, and the longest
// one; each failed retry doubles it. Taken by intakes made later.
void SetUaRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest);

// The bound of the folder of refused batches: at most this many copies and
// bytes, the oldest refusals deleted first, each with a trace. The copy just
// refused always stays. By default 1000 copies and 512 MiB.
void SetUaRefusedBounds(std::size_t copies, std::uint64_t bytes);

struct TUaBatch {
    std::wstring uaId;
    ULONG criticality = 0;
    std::wstring file;  // the caller's file, Windows form
    std::string kept;   // the spool copy (host path); empty when it could not be made
    TUaBatchOrigin origin;
};

class CUaIntake {
public:
    CUaIntake(qe::CTraceObject trace, SmartPtr<qe::IServiceLocator> locator);
    // Ends as End does.
    ~CUaIntake();
    CUaIntake(CUaIntake const&) = delete;
    CUaIntake& operator=(CUaIntake const&) = delete;

    // "C:\ProgramData\Velix\Saffen\UaIntake".
    static std::wstring SpoolFolder();
    // "C:\ProgramData\Velix\Saffen\UaRefused": the copies of batches that
    // could not be stored for a reason of their own, for someone to look at.
    static std::wstring RefusedFolder();

    // Takes up what the spool holds that no intake of this process owns and
    // starts the retry thread. Idempotent.
    void Start();
    // Ends the retry thread (an attempt under way finishes first); what is
    // kept stays in the spool for the next start. Idempotent.
    void End();

    // Copies the caller's file into the spool, with the sender it is loaded
    // for (its records must be the sender's). A batch that cannot be copied
    // is traced and loaded from the caller's file alone.
    TUaBatch Keep(std::wstring const& uaId, std::wstring const& file, ULONG criticality, TLogSender const& sender);
    // Copies the caller's file into the spool, synced with the folder, and
    // holds the batch for the load of this id and file; raises when the
    // copy cannot be made durable.
    void KeepDurably(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                     TUaBatchOrigin const& origin);
    // The batch KeepDurably holds for this id and file, taken from the
    // held ones; none when it holds none.
    std::optional<TUaBatch> TakeHeld(std::wstring const& uaId, std::wstring const& file);
    // A kept batch whose load could not be started: retried like one that
    // met a lost database.
    void Discard(TUaBatch const& batch);
    // The batch KeepDurably holds for this id and file, when its intake
    // failed before it started the load: refused at once, with the failure.
    // False when none is held (its load has started).
    bool RefuseHeld(std::wstring const& uaId, std::wstring const& file, std::wstring const& why);
    // The request that kept the batch has ended: a batch still held (its
    // load never started) is retried now, as after a lost database. False
    // when none is held.
    bool ReleaseHeld(std::wstring const& uaId, std::wstring const& file);
    // Stores the batch (a worker's job). A lost database hands the batch to
    // the retry and raises the lost-connection failure; any other failure
    // drops the copy and is raised.
    void Load(TUaBatch const& batch);

    // Batches waiting for a retry.
    std::size_t Waiting() const;

    // What a killed process does: the retry thread ends and every copy this
    // intake holds is left in the spool, untouched, for the next start.
    void Abandon();

private:
    // The load itself; the batch's id is held against concurrent loads of
    // the same id in this process.
    void Store(TUaBatch const& batch);
    // After the batch is stored: the copy is deleted, with a trace.
    void Drop(TUaBatch const& batch);
    // After a failure a retry cannot mend: the copy is moved aside, with a
    // trace.
    void Refuse(TUaBatch const& batch, std::wstring const& why);
    void Hold(TUaBatch const& batch);
    // Deletes the oldest refused copies beyond the bound, never "kept".
    void BoundRefused(std::string const& folder, std::string const& kept);
    TUaBatch Copy(std::wstring const& uaId, std::wstring const& file, ULONG criticality,
                  TUaBatchOrigin const& origin, DWORD& rc);
    void Retry();

    qe::CTraceObject const m_trace;
    SmartPtr<qe::IServiceLocator> const m_locator;
    std::chrono::milliseconds const m_first;
    std::chrono::milliseconds const m_longest;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<TUaBatch> m_waiting;
    // Kept durably, their loads not yet started: by (id, file).
    std::map<std::pair<std::wstring, std::wstring>, std::deque<TUaBatch>> m_held;
    bool m_stored = false; // a load succeeded since the last retry: the database is back
    bool m_ending = false;
    bool m_started = false;
    std::thread m_thread;
    std::mutex m_endLock; // serialises Start and End
};

} // namespace VelixServer::detail
