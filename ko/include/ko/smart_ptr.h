#pragma once
// Reference-counted objects shared across the system's components. An object
// starts with no owner; the first SmartPtr takes it to 1 and the last one to
// let go deletes it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

class SmartPtrObj {
public:
    SmartPtrObj() noexcept : m_refs(0) {}
    // The count is never part of an object's value.
    SmartPtrObj(SmartPtrObj const&) noexcept : m_refs(0) {}
    SmartPtrObj& operator=(SmartPtrObj const&) noexcept { return *this; }
    virtual ~SmartPtrObj() = default;

    // The dynamic type's printable name and the address of this part,
    // for example "class qe::CServiceLocator {0xab12c0}".
    virtual std::string ToString() const;

    std::uint32_t AddRef() const noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Drops one reference; the last one deletes the object.
    std::uint32_t ReleaseRef() const noexcept
    {
        std::uint32_t const n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0)
            delete this;
        return n;
    }
    std::uint32_t RefCount() const noexcept { return m_refs.load(std::memory_order_relaxed); }

private:
    mutable std::atomic<std::uint32_t> m_refs;
};

// How a SmartPtr reaches the count of what it holds. Classes with a count of
// their own (the value data) add overloads of these two.
inline void smart_ptr_add_ref(SmartPtrObj const* p) noexcept { p->AddRef(); }
inline void smart_ptr_release(SmartPtrObj const* p) noexcept { p->ReleaseRef(); }

namespace ko::detail {
// Raises EBadCastException(from, to, real); kept out of line so that this
// header need not know the exception classes.
[[noreturn]] void throw_smart_ptr_cast(std::type_info const& from, std::type_info const& to,
                                       std::type_info const& real);
} // namespace ko::detail

template <class T>
class SmartPtr {
public:
    using element_type = T;

    SmartPtr() noexcept : m_p(nullptr) {}
    SmartPtr(std::nullptr_t) noexcept : m_p(nullptr) {}
    // Taking ownership of a raw pointer is always spelt out.
    template <class U>
    explicit SmartPtr(U* p) noexcept : m_p(p)
    {
        Acquire(m_p.load(std::memory_order_relaxed));
    }
    SmartPtr(SmartPtr const& other) noexcept : m_p(other.get()) { Acquire(m_p.load(std::memory_order_relaxed)); }
    template <class U>
        requires std::is_convertible_v<U*, T*>
    SmartPtr(SmartPtr<U> const& other) noexcept : m_p(other.get())
    {
        Acquire(m_p.load(std::memory_order_relaxed));
    }
    // Any other conversion is a checked dynamic cast: a null source gives
    // null, an object that is not a T raises EBadCastException naming U, T and
    // the object's own type.
    template <class U>
        requires(!std::is_convertible_v<U*, T*> && requires(U* u) { dynamic_cast<T*>(u); })
    explicit SmartPtr(SmartPtr<U> const& other) : m_p(Checked(other.get()))
    {
        Acquire(m_p.load(std::memory_order_relaxed));
    }
    SmartPtr(SmartPtr&& other) noexcept : m_p(other.m_p.exchange(nullptr)) {}
    ~SmartPtr() { Release(); }

    SmartPtr& operator=(SmartPtr const& other) noexcept { return Reset(other.get()); }
    template <class U>
        requires std::is_convertible_v<U*, T*>
    SmartPtr& operator=(SmartPtr<U> const& other) noexcept
    {
        return Reset(other.get());
    }
    SmartPtr& operator=(SmartPtr&& other) noexcept
    {
        if (this != &other)
            Drop(m_p.exchange(other.m_p.exchange(nullptr)));
        return *this;
    }
    SmartPtr& operator=(std::nullptr_t) noexcept
    {
        Release();
        return *this;
    }

    // Lets go of the object: the stored pointer becomes null in one exchange first.
    void Release() noexcept { Drop(m_p.exchange(nullptr)); }

    T* get() const noexcept { return m_p.load(std::memory_order_relaxed); }
    T* operator->() const noexcept { return get(); }
    T& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return get() != nullptr; }
    bool operator!() const noexcept { return get() == nullptr; }

    template <class U>
    bool operator==(SmartPtr<U> const& other) const noexcept
    {
        return get() == other.get();
    }
    bool operator==(std::nullptr_t) const noexcept { return get() == nullptr; }
    template <class U>
    bool operator<(SmartPtr<U> const& other) const noexcept
    {
        return std::less<void const*>()(get(), other.get());
    }

private:
    template <class U>
    static T* Checked(U* p)
    {
        if (!p)
            return nullptr;
        T* const cast = dynamic_cast<T*>(p);
        if (!cast)
            ko::detail::throw_smart_ptr_cast(typeid(U), typeid(T), typeid(*p));
        return cast;
    }
    static void Acquire(T* p) noexcept
    {
        if (p)
            smart_ptr_add_ref(p);
    }
    static void Drop(T* p) noexcept
    {
        if (p)
            smart_ptr_release(p);
    }
    SmartPtr& Reset(T* p) noexcept
    {
        // The new reference is taken before the old one goes, so self-assignment is safe.
        Acquire(p);
        Drop(m_p.exchange(p));
        return *this;
    }

    std::atomic<T*> m_p;
};

// A SmartPtr to the same object seen as T, or null when it is not a T (the
// explicit conversion raises instead).
template <class T, class U>
SmartPtr<T> smart_cast(SmartPtr<U> const& p) noexcept
{
    return SmartPtr<T>(dynamic_cast<T*>(p.get()));
}
