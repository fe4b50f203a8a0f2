#pragma once
// Runs a check in a forked child, optionally as another user, and hands its
// result back as the exit status: 0 for success, else the number of the step
// that failed.

#include <functional>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crypt_tests {

inline constexpr uid_t kNobody = 65534;

// -1 when the child could not be made or ended without an exit status; 100
// when it could not become the user.
inline int InChild(std::function<int()> const& check, uid_t uid = static_cast<uid_t>(-1))
{
    pid_t const pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int code = 0;
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            code = 100;
        else
            code = check();
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace crypt_tests
