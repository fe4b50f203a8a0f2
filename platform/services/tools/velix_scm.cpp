// velix-scm: the service control manager's daemon of one machine root
// (VELIX_ROOT, else the default root).
//
//   velix-scm serve      runs it in the foreground until a shutdown, SIGTERM or SIGINT
//   velix-scm start      runs it in the background, returning once it listens
//                        (its messages go to scm/velix-scm.log in the root)
//   velix-scm shutdown   stops the running daemon in the shutdown order
//
// Exit codes: 0 done, 1 failure (no daemon to shut down, one runs already), 2 usage.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/machine_root.h"
#include "platform/service_manager.h"

namespace {

int Serve(int readyFd)
{
    // The services it runs find this same machine root.
    ::setenv("VELIX_ROOT", platform::MachineRoot().c_str(), 1);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        platform::ServiceManager manager;
        if (readyFd >= 0) {
            char const ready = 1;
            [[maybe_unused]] ssize_t const written = ::write(readyFd, &ready, 1);
            ::close(readyFd);
        }
        // SIGUSR1 only ends this thread once the daemon has ended.
        std::thread watcher([&manager, &signals] {
            int received = 0;
            sigwait(&signals, &received);
            if (received != SIGUSR1) {
                manager.Stop();
            }
        });
        manager.Run();
        pthread_kill(watcher.native_handle(), SIGUSR1);
        watcher.join();
    } catch (std::exception const& e) {
        std::fprintf(stderr, "velix-scm: %s\n", e.what());
        return 1;
    }
    return 0;
}

int Start(char const* self)
{
    int ready[2];
    if (::pipe(ready) != 0) {
        std::perror("velix-scm: pipe");
        return 1;
    }
    pid_t const child = ::fork();
    if (child < 0) {
        std::perror("velix-scm: fork");
        return 1;
    }
    if (child == 0) {
        ::close(ready[0]);
        ::setsid();
        // Nothing of the caller's is held open: what the daemon has to say
        // goes to a log beside its socket.
        int const null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::close(null);
        }
        std::string const folder = platform::MachineRoot() + "/scm";
        ::mkdir(folder.c_str(), 0700);
        int const log = ::open((folder + "/velix-scm.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log >= 0) {
            ::dup2(log, 2);
            ::close(log);
        }
        std::string const fd = std::to_string(ready[1]);
        ::execl(self, self, "serve", "--ready-fd", fd.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(ready[0], &byte, 1);
    } while (got < 0 && errno == EINTR);
    ::close(ready[0]);
    if (got == 1) {
        return 0;
    }
    // The child could not listen: it has said why and ended.
    int status = 0;
    ::waitpid(child, &status, 0);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "serve") == 0) {
        return Serve(-1);
    }
    if (argc == 4 && std::strcmp(argv[1], "serve") == 0 && std::strcmp(argv[2], "--ready-fd") == 0) {
        return Serve(std::atoi(argv[3]));
    }
    if (argc == 2 && std::strcmp(argv[1], "start") == 0) {
        return Start("/proc/self/exe");
    }
    if (argc == 2 && std::strcmp(argv[1], "shutdown") == 0) {
        if (!platform::ShutdownServiceManager()) {
            std::fprintf(stderr, "velix-scm: no daemon runs for %s\n", platform::MachineRootSetting().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: velix-scm serve | start | shutdown\n");
    return 2;
}
