#pragma once
// Where the counters of started providers live, for readers in any process,
// and the hooks that let tests make provider calls fail.
//
// Each started provider is one POSIX shared-memory object named
//   /velix-perf-<machine>-<pid>-<n>
// with <machine> the 16 hexadecimal digits of the machine root's key (every
// machine root has its own names), <pid> the provider's process in decimal and
// <n> the provider's number within the process. It is removed when the
// provider stops or its process ends; names left by a process that died are
// removed by the next provider started under the same root.
//
// Layout (little-endian, offsets in bytes):
//   0   char[8]  magic "VxPerf1\0"
//   8   GUID     the provider's GUID
//   24  u32      process id
//   28  u32      header size (64)
//   32  u64      end of the records in use, from the start of the object;
//                written after the record it takes in
//   40  u32      change count, bumped with every record taken in or removed
//   44           reserved up to 64
//   64  records, each starting at a multiple of 8:
//        0  u32  kind: 1 a counter set (its template follows), 2 an instance
//                (its PERF_COUNTERSET_INSTANCE block follows); bit 31 is set
//                once the record is removed
//        4  u32  bytes that follow this 16-byte head; the next record starts
//                after them, at the next multiple of 8
//        8  u64  reserved
// A counter set's template is its PERF_COUNTERSET_INFO and PERF_COUNTER_INFO
// entries as registered. An instance's counters lie at their offsets after its
// PERF_COUNTERSET_INSTANCE; 32-bit counters are written with atomic stores.

#include <string>
#include <vector>

#include "platform/types.h"

namespace platform::perf {

// The provider's shared-memory name ("/velix-perf-..."), or "" for a handle
// that is not a started provider of this process.
std::string ProviderMemoryName(HANDLE provider);
// The names of every provider this process has started and not stopped.
std::vector<std::string> ProcessProviderMemoryNames();

enum class PerfCall {
    StartProvider,
    SetCounterSetInfo,
    CreateInstance,
    DeleteInstance,
    StopProvider,
    SetULongCounterValue,
    IncrementULongCounterValue,
    DecrementULongCounterValue,
};

// For tests: the nth call of the function from now (1 is the next) fails with
// the status and does nothing else (PerfCreateInstance gives null with the
// status as the last error). Several failures may wait at once.
void FailPerfCall(PerfCall call, unsigned nth, ULONG status);
void ClearPerfCallFailures();
// How often the function was called in this process, failed calls included.
unsigned PerfCallCount(PerfCall call);

} // namespace platform::perf
