#pragma once
// The calling thread acts under an identity for the life of the scope.
//
// The directory store refuses a write from a thread that acts for no one, so
// that every write says whose it is: a console's change runs under the
// console user's token, and the server's own writes (an agent's version, its
// locale, the federation copies, the start's maintenance) run inside one of
// these, as the process's own account.

namespace platform {

class ScopedServiceIdentity {
public:
    // The process's own identity (ImpersonateSelf), unless the thread already
    // acts for someone: that identity stays, and the end of the scope leaves
    // it in force.
    ScopedServiceIdentity();
    ~ScopedServiceIdentity();
    ScopedServiceIdentity(ScopedServiceIdentity const&) = delete;
    ScopedServiceIdentity& operator=(ScopedServiceIdentity const&) = delete;

private:
    bool m_reverts = false;
};

} // namespace platform
