#pragma once
// Catching every exception without keeping a thread from ending.
//
// TerminateThread ends a thread of ours by making its waits throw
// platform::ThreadTermination, which the thread's entry catches. A handler
// that takes it and does not throw it on keeps the thread running against its
// caller's will, until its next wait throws it again or the grace period ends
// the process. So where our code would write catch (...), it writes
//
//     try {
//         ...
//     } VELIX_CATCH_ALL {
//         ...every other exception...
//     }
//
// which throws a termination on untouched and catches the rest. The extra
// clause is matched while the handler is searched for: it costs nothing until
// it is taken.
//
// A handler that undoes something and throws on (catch (...) { undo(); throw; })
// stays a plain catch (...): everything passes already, and the undoing is due
// when a thread ends too.
//
// VELIX_CATCH_EVERYTHING takes a termination as well. It is only for code that
// must throw nothing:
//  - destructors, noexcept functions and the exception handlers the platform
//    calls, where throwing on would end the process. The termination is not
//    lost: the thread is still asked to end, and its next wait throws it again
//    once the code is done;
//  - a signal handler, whose waits do not throw for a termination at all
//    (platform::ThreadAlertsDeferred);
//  - looking at a stored exception (std::rethrow_exception to learn what it
//    is): it is not this thread's to pass on.
//
// Neither passes the unwinding of pthread_exit (ExitThread, or the termination
// of a thread that CreateThread did not make): a handler that keeps it ends the
// process. Nothing of ours ends its threads that way.
//
// scripts/check-catch-all refuses any other catch (...) outside the tests.

#include "platform/thread_termination.h"

#define VELIX_CATCH_ALL                                                                                           \
    catch (::platform::ThreadTermination const&)                                                                  \
    {                                                                                                             \
        throw;                                                                                                    \
    }                                                                                                             \
    catch (...)

#define VELIX_CATCH_EVERYTHING catch (...)
