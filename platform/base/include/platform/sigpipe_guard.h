#pragma once
// A write to a connection the peer has closed raises SIGPIPE, which would end
// the process. Client libraries that write on their own sockets (libldap)
// cannot be asked for MSG_NOSIGNAL: for the time of one call the signal is
// blocked in this thread, and one the call caused is taken back before the
// mask is restored, so the process's own handling stays as it was. Guards may
// nest.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace platform {

class SigpipeGuard {
public:
    SigpipeGuard() noexcept
    {
        sigset_t pipe = Pipe();
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
    }
    ~SigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe = Pipe();
            timespec const none{0, 0};
            while (sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeGuard(SigpipeGuard const&) = delete;
    SigpipeGuard& operator=(SigpipeGuard const&) = delete;

private:
    static sigset_t Pipe() noexcept
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        return pipe;
    }

    sigset_t m_old;
    bool m_wasPending = false;
};

} // namespace platform
