#pragma once
// Multicast callbacks: handlers (free functions, or an object and one of its
// member functions) are called in the order they were added.

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ko/lock.h"
#include "ko/smart_ptr.h"
#include "qe/dummy_lock.h"
#include "qe/guard.h"

namespace qe {

template <class Signature>
class CDelegate;

template <class R, class... Args>
class CDelegate<R(Args...)> {
public:
    struct IDelayInvoker : virtual SmartPtrObj {
        virtual R Invoke() = 0;
    };

    struct IDelegateHandler : virtual SmartPtrObj {
        virtual R Invoke(Args... args) = 0;
        virtual SmartPtr<IDelayInvoker> CreateDelayInvoker(Args... args) = 0;
        virtual bool Equals(IDelegateHandler* other) = 0;
    };

    // Gets the first say on additions, removals and clearing.
    struct IHook {
        // True when the hook took the handler; the delegate then does not store it.
        virtual bool OnAdd(SmartPtr<IDelegateHandler> const& handler) = 0;
        // True when the hook handled the removal.
        virtual bool OnRemove(SmartPtr<IDelegateHandler> const& handler) = 0;
        virtual void OnClear() = 0;

    protected:
        ~IHook() = default;
    };

    template <class F>
    class CDelayInvoker : public IDelayInvoker {
    public:
        CDelayInvoker(F callable, Args... args) : m_callable(std::move(callable)), m_args(std::move(args)...) {}
        R Invoke() override
        {
            return std::apply([this](auto&... a) -> R { return Call(m_callable, a...); }, m_args);
        }

    private:
        F m_callable;
        std::tuple<std::decay_t<Args>...> m_args;
    };

    template <class F>
    class CDelegateHandler : public IDelegateHandler {
    public:
        explicit CDelegateHandler(F callable) : m_callable(std::move(callable)) {}
        R Invoke(Args... args) override { return Call(m_callable, std::forward<Args>(args)...); }
        SmartPtr<IDelayInvoker> CreateDelayInvoker(Args... args) override
        {
            return SmartPtr<IDelayInvoker>(new CDelayInvoker<F>(m_callable, std::forward<Args>(args)...));
        }
        bool Equals(IDelegateHandler* other) override
        {
            auto* same = dynamic_cast<CDelegateHandler<F>*>(other);
            return same && Same(m_callable, same->m_callable);
        }

    private:
        F m_callable;
    };

    explicit CDelegate(ILock* lock = nullptr, IHook* hook = nullptr) : m_lock(lock), m_hook(hook) {}
    // A copy shares the source's lock and hook, so it must not outlive their
    // owner, and starts with the source's handlers.
    CDelegate(CDelegate const& other) : m_lock(other.m_lock), m_hook(other.m_hook)
    {
        std::vector<SmartPtr<IDelegateHandler>> handlers;
        other.GetHandlers(handlers);
        TLock lock(Lock());
        m_handlers.swap(handlers);
    }
    // The other's handlers in place of this one's; this delegate keeps its own
    // lock and hook. The list is read under the other's lock and replaced under
    // this one's, never both at once, so two delegates may be assigned to each
    // other from two threads.
    CDelegate& operator=(CDelegate const& other)
    {
        if (this != &other) {
            // Before the guard, so the old handlers go after the lock is released.
            std::vector<SmartPtr<IDelegateHandler>> handlers;
            other.GetHandlers(handlers);
            TLock lock(Lock());
            m_handlers.swap(handlers);
        }
        return *this;
    }
    ~CDelegate() { Clear(); }

    template <class F>
    void Add(F callable)
    {
        TLock lock(Lock());
        SmartPtr<IDelegateHandler> const handler(new CDelegateHandler<F>(std::move(callable)));
        if (m_hook && m_hook->OnAdd(handler))
            return;
        m_handlers.push_back(handler);
    }

    template <class F>
    bool Remove(F callable)
    {
        TLock lock(Lock());
        SmartPtr<IDelegateHandler> const probe(new CDelegateHandler<F>(std::move(callable)));
        if (m_hook && m_hook->OnRemove(probe))
            return true;
        for (auto it = m_handlers.rbegin(); it != m_handlers.rend(); ++it) {
            if ((*it)->Equals(probe.get())) {
                m_handlers.erase(std::next(it).base());
                return true;
            }
        }
        return false;
    }

    void Clear()
    {
        TLock lock(Lock());
        if (m_hook)
            m_hook->OnClear();
        m_handlers.clear();
    }

    bool IsEmpty() const
    {
        TLock lock(Lock());
        return m_handlers.empty();
    }

    void GetHandlers(std::vector<SmartPtr<IDelegateHandler>>& out) const
    {
        TLock lock(Lock());
        out = m_handlers;
    }

    // Every handler in order; the last one's result. Raises when there is none.
    R Invoke(Args... args)
    {
        std::vector<SmartPtr<IDelegateHandler>> handlers;
        {
            TLock lock(Lock());
            if (m_handlers.empty())
                Guard::ThrowEmptyDelegateException();
            handlers = m_handlers;
        }
        for (std::size_t i = 0; i + 1 < handlers.size(); ++i)
            handlers[i]->Invoke(args...);
        return handlers.back()->Invoke(std::forward<Args>(args)...);
    }

private:
    template <class... A>
    static R Call(R (*function)(Args...), A&&... args)
    {
        return function(std::forward<A>(args)...);
    }
    template <class Object, class Member, class... A>
    static R Call(std::pair<Object*, Member> const& bound, A&&... args)
    {
        return (bound.first->*bound.second)(std::forward<A>(args)...);
    }
    template <class Object, class Member, class... A>
    static R Call(std::pair<SmartPtr<Object>, Member> const& bound, A&&... args)
    {
        return (bound.first.get()->*bound.second)(std::forward<A>(args)...);
    }

    static bool Same(R (*a)(Args...), R (*b)(Args...)) { return a == b; }
    template <class Object, class Member>
    static bool Same(std::pair<Object*, Member> const& a, std::pair<Object*, Member> const& b)
    {
        return a.first == b.first && a.second == b.second;
    }
    template <class Object, class Member>
    static bool Same(std::pair<SmartPtr<Object>, Member> const& a, std::pair<SmartPtr<Object>, Member> const& b)
    {
        return a.first.get() == b.first.get() && a.second == b.second;
    }

    ILock& Lock() const { return m_lock ? *m_lock : m_dummy; }

    std::vector<SmartPtr<IDelegateHandler>> m_handlers;
    ILock* m_lock;
    IHook* m_hook;
    mutable CDummyLockObject m_dummy;
};

} // namespace qe
