#pragma once
// What the waits of a thread throw once TerminateThread asked it to end
// (platform/thread_control.h). Apart, so that a catch-all can name it without
// the thread-control header (platform/catch_all.h).

#include "platform/types.h"

namespace platform {

// Thrown by the waits of a thread that TerminateThread asked to end. It is no
// std::exception on purpose: do not swallow it. A catch-all on the way must
// rethrow it (VELIX_CATCH_ALL); one that does not makes the next wait throw it
// again, and a thread that outlives the grace period ends the process. It is
// not thrown again while the stack unwinds.
class ThreadTermination {
public:
    explicit ThreadTermination(DWORD exitCode) noexcept : m_exitCode(exitCode) {}
    DWORD ExitCode() const noexcept { return m_exitCode; }

private:
    DWORD m_exitCode;
};

} // namespace platform
