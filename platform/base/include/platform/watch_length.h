#pragma once
// How long a thread that has just worked watches for more work before it
// sleeps. Waking a sleeping thread costs many times what a short watch does
// when work comes in quick succession, and a watch that sees nothing only
// burns its time. So: the whole watch while watches find something; once
// kMissesBeforeShrinking watches in a row saw nothing, each further one
// halves the next, down to the shortest (one late piece of work among quick
// ones does not shorten the watch); and every kProbe-th short watch is a
// whole one again, to see whether the work came back to its quick pace.
// Where the process has few processors to run on, a watching thread takes
// one of them from the threads whose work it waits for, and the watches cost
// more than the wake-ups they save: there, no watch is kept (Next gives 0).
// Not locked: one thread at a time uses it.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace platform {

class WatchLength {
public:
    static constexpr std::chrono::microseconds kWhole{200};
    static constexpr std::chrono::microseconds kShortest{10};
    static constexpr unsigned kMissesBeforeShrinking = 3;
    static constexpr unsigned kProbe = 8;
    // Processors to run on at which watches begin to pay.
    static constexpr unsigned kFewestProcessors = 5;

    WatchLength() : WatchLength(ProcessorsToRunOn()) {}
    explicit WatchLength(unsigned processors) : m_watches(processors >= kFewestProcessors) {}

    // The processors this process may run on (its affinity), at least 1.
    static unsigned ProcessorsToRunOn()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0)
            return std::max(1u, std::thread::hardware_concurrency());
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }

    // The next watch's length; 0: go to sleep at once.
    std::chrono::microseconds Next()
    {
        if (!m_watches)
            return std::chrono::microseconds{0};
        if (m_length < kWhole && ++m_short % kProbe == 0)
            return kWhole;
        return m_length;
    }
    // What the watch just ended saw.
    void Saw(bool found)
    {
        if (found) {
            m_length = kWhole;
            m_short = 0;
            m_misses = 0;
        } else if (++m_misses >= kMissesBeforeShrinking) {
            m_length = std::max(kShortest, m_length / 2);
        }
    }

private:
    bool m_watches;
    std::chrono::microseconds m_length = kWhole;
    unsigned m_short = 0;
    unsigned m_misses = 0;
};

// One turn of a watch's loop: tells the processor that the thread spins.
inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace platform
