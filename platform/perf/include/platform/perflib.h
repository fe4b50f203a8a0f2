#pragma once
// The performance-counter provider functions of AdvAPI32 (counter sets of
// version 2), exported by the built-in "AdvAPI32.dll".
//
// A provider registers the templates of its counter sets and creates instances
// of them; each instance is a block of counter data that other processes read.
// Here a started provider is one POSIX shared-memory object (perf_memory.h
// gives its name and layout), and the instance blocks the calls hand out lie
// in it. The structures below are in the layout Windows publishes.
//
// Offered: single-instance counter sets (PERF_COUNTERSET_SINGLE_INSTANCE),
// counters of 4 or 8 bytes at offsets that are multiples of 4, and the 32-bit
// value calls. Other instance types are refused with ERROR_NOT_SUPPORTED. A
// control callback is accepted and never called.
//
// Failures are status codes (for PerfCreateInstance: null with the last
// error): ERROR_INVALID_PARAMETER for a missing argument or a malformed
// template, ERROR_INVALID_HANDLE for a provider that was not started here or
// was stopped, ERROR_ALREADY_EXISTS for a counter set registered twice or a
// second instance of a single-instance set, ERROR_NOT_FOUND for a counter set
// that is not registered or a counter id its set does not have, and
// ERROR_INVALID_PARAMETER for an instance the provider does not hold.

#include "platform/com.h"
#include "platform/types.h"

using PERFLIBREQUEST = ULONG (*)(ULONG requestCode, void* buffer, ULONG bufferSize);

struct PERF_COUNTERSET_INFO {
    GUID CounterSetGuid;
    GUID ProviderGuid;
    ULONG NumCounters;
    ULONG InstanceType;
};
static_assert(sizeof(PERF_COUNTERSET_INFO) == 40);

// One per counter, right after the counter set's PERF_COUNTERSET_INFO.
struct PERF_COUNTER_INFO {
    ULONG CounterId;
    ULONG Type;
    ULONGLONG Attrib;
    ULONG Size;
    ULONG DetailLevel;
    LONG Scale;
    // Of the counter's value from the end of the instance's PERF_COUNTERSET_INSTANCE.
    ULONG Offset;
};
static_assert(sizeof(PERF_COUNTER_INFO) == 32);

// The head of an instance block: the counter data follows it, then the
// instance name (UTF-16LE with its terminator) at InstanceNameOffset from the
// start of the block; dwSize is the whole block.
struct PERF_COUNTERSET_INSTANCE {
    GUID CounterSetGuid;
    ULONG dwSize;
    ULONG InstanceId;
    ULONG InstanceNameOffset;
    ULONG InstanceNameSize;
};
static_assert(sizeof(PERF_COUNTERSET_INSTANCE) == 32);

inline constexpr ULONG PERF_COUNTERSET_SINGLE_INSTANCE = 0;
inline constexpr ULONG PERF_COUNTERSET_MULTI_INSTANCES = 2;
inline constexpr ULONG PERF_COUNTERSET_SINGLE_AGGREGATE = 4;
inline constexpr ULONG PERF_COUNTERSET_MULTI_AGGREGATE = 6;

// A 32-bit number shown as it is.
inline constexpr ULONG PERF_COUNTER_RAWCOUNT = 0x00010000;
// A 64-bit number shown as it is.
inline constexpr ULONG PERF_COUNTER_LARGE_RAWCOUNT = 0x00010100;

inline constexpr ULONG PERF_DETAIL_NOVICE = 100;
inline constexpr ULONG PERF_DETAIL_ADVANCED = 200;
inline constexpr ULONG PERF_DETAIL_EXPERT = 300;
inline constexpr ULONG PERF_DETAIL_WIZARD = 400;

ULONG PerfStartProvider(GUID* providerGuid, PERFLIBREQUEST controlCallback, HANDLE* provider);
// The template is the PERF_COUNTERSET_INFO and its PERF_COUNTER_INFO entries;
// its size must hold them all. It is copied.
ULONG PerfSetCounterSetInfo(HANDLE provider, PERF_COUNTERSET_INFO* counterSetInfo, ULONG templateSize);
// A new block with all counters 0.
PERF_COUNTERSET_INSTANCE* PerfCreateInstance(HANDLE provider, GUID const* counterSetGuid, wchar_t const* name,
                                             ULONG id);
ULONG PerfDeleteInstance(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance);
// Deletes what the provider still holds; its blocks are gone for every reader.
ULONG PerfStopProvider(HANDLE provider);

// The 32-bit counter of the instance: set, or changed atomically (wrapping
// modulo 2^32). A counter that is not 4 bytes wide gives ERROR_INVALID_PARAMETER.
ULONG PerfSetULongCounterValue(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId, ULONG value);
ULONG PerfIncrementULongCounterValue(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId,
                                     ULONG value);
ULONG PerfDecrementULongCounterValue(HANDLE provider, PERF_COUNTERSET_INSTANCE* instance, ULONG counterId,
                                     ULONG value);
