#pragma once
// The base interfaces of every service that a locator holds.

#include "ko/smart_ptr.h"

namespace qe {

struct IDisposable : virtual SmartPtrObj {
    virtual void Dispose() = 0;
};

// A service with no shutdown work keeps the empty Dispose.
struct IService : virtual IDisposable, virtual SmartPtrObj {
    void Dispose() override {}
};

// Empty bases: no copies and no assignment, no assignment, or both allowed.
class noncopyable {
protected:
    noncopyable() = default;
    ~noncopyable() = default;

public:
    noncopyable(noncopyable const&) = delete;
    noncopyable& operator=(noncopyable const&) = delete;
};

class nonassignment {
protected:
    nonassignment() = default;
    ~nonassignment() = default;
    nonassignment(nonassignment const&) = default;

public:
    nonassignment& operator=(nonassignment const&) = delete;
};

class noncopyablepublic {
public:
    noncopyablepublic() = default;
};

} // namespace qe
