#pragma once
// A reference-counted COM object answering QueryInterface for IUnknown and
// the interfaces it lists: ComObject<Self, Interfaces...> with the IIDs given
// by the derived class as Iids() in the same order.

#include <atomic>
#include <initializer_list>

#include "platform/com.h"

namespace platform::msxml_detail {

// The reference an interface pointer holds, released at the end of scope.
template <class I>
class ComRef {
public:
    ComRef() noexcept = default;
    explicit ComRef(I* p, bool addRef) noexcept : m_p(p)
    {
        if (m_p && addRef)
            m_p->AddRef();
    }
    ComRef(ComRef const&) = delete;
    ComRef& operator=(ComRef const&) = delete;
    ~ComRef() { Reset(); }
    void Reset(I* p = nullptr, bool addRef = true) noexcept
    {
        if (p && addRef)
            p->AddRef();
        if (m_p)
            m_p->Release();
        m_p = p;
    }
    I* get() const noexcept { return m_p; }
    I* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    void** out() noexcept
    {
        Reset();
        return reinterpret_cast<void**>(&m_p);
    }

private:
    I* m_p = nullptr;
};

// The counting of an object that may be reached through several interfaces.
class RefCounted {
public:
    ULONG AddRefImpl() noexcept { return ++m_refs; }
    ULONG ReleaseImpl() noexcept
    {
        ULONG const n = --m_refs;
        if (n == 0)
            delete this;
        return n;
    }

protected:
    RefCounted() = default;
    virtual ~RefCounted() = default;

private:
    std::atomic<ULONG> m_refs{1};
};

// A new DOM document (one reference), or null when there is no memory.
IUnknown* CreateDomDocument();

} // namespace platform::msxml_detail

// The three IUnknown operations of a class deriving from RefCounted; the
// class has a method Find(REFIID) giving the interface pointer or null.
#define PLATFORM_MSXML_UNKNOWN                                                                                      \
    HRESULT QueryInterface(REFIID iid, void** object) override                                                    \
    {                                                                                                             \
        if (!object)                                                                                              \
            return E_POINTER;                                                                                     \
        *object = Find(iid);                                                                                      \
        if (!*object)                                                                                             \
            return E_NOINTERFACE;                                                                                 \
        AddRefImpl();                                                                                             \
        return S_OK;                                                                                              \
    }                                                                                                             \
    ULONG AddRef() override { return AddRefImpl(); }                                                              \
    ULONG Release() override { return ReleaseImpl(); }
