#pragma once
// Archiving one client's log: a reader that walks the qualifying records key
// window by key window, and the deleter it hands out when it is closed, which
// removes exactly the key ranges that were read, one range per transaction.

#include <cstdint>
#include <utility>
#include <vector>

#include "dorvel/record.h"
#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "platform/types.h"

namespace Dorvel {

// The caller's question whether the work is to stop. It belongs to the
// calling services; only its first operation is ever called.
class IAbortProbe {
public:
    virtual bool IsAborted() = 0;

protected:
    IAbortProbe() = default;
    IAbortProbe(IAbortProbe const&) = default;
    IAbortProbe& operator=(IAbortProbe const&) = default;
    ~IAbortProbe() = default;
};

// The smallest and the largest key read in one window.
using TKeyRange = std::pair<std::int64_t, std::int64_t>;
using TKeyRanges = std::vector<TKeyRange>;

// Removes one key range of a client's archived records in a transaction of
// its own; AbortOperationException, with nothing changed, when the probe asks
// to stop. The number is passed by callers and not used.
class ILogRecordDeleter : public virtual SmartPtrObj {
public:
    virtual void Delete(ULONG clientId, ULONG logType, _time_t time, TKeyRange const& range, std::int32_t number,
                        IAbortProbe* probe) = 0;
};

// Deletes every key range an archive reading covered, in reading order.
class IArchiveLogDeleter : public virtual SmartPtrObj {
public:
    virtual void Delete(std::int32_t number, IAbortProbe* probe) = 0;
};

class ILogRecSetArch : public virtual SmartPtrObj {
public:
    // True when some record of the client and log type lies at or below
    // both bounds.
    virtual bool Open(ULONG clientId, ULONG logType, std::int64_t keyBound, _time_t timeBound) = 0;
    // The deleter of what was read; the reader is closed and may be opened again.
    virtual SmartPtr<IArchiveLogDeleter> Close() = 0;
    // The next record; AbortOperationException when the probe asks to stop
    // at the end of a window.
    virtual bool GetCurrent(CRecord& record, IAbortProbe* probe) = 0;
};

} // namespace Dorvel
