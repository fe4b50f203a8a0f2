#pragma once
// The one life cycle of every long-lived object of the messaging runtime:
// created, opened once, closed once. CCommunicationObject<T> implements it for
// an interface T derived from ICommunicationObject; a concrete class derives
// from CCommunicationObject<ITheInterface> and adds its work in the hooks.
//
// The object owns one recursive lock, which every transition holds from start
// to end (hooks and event handlers included) and which the five event
// delegates lock as well; concrete classes guard their own members with it.
// Hooks and handlers therefore run on the caller's thread with the lock held:
// they may call back into the object, but must not wait for another thread
// that needs it.
//
// The wrong-state error names the instance's member in the Windows
// compiler's spelling, "velix::network::CCommunicationObject<struct
// velix::network::IFoo>::Open": the interface's printable name comes from
// ko/type_name.h, so an interface registers its "struct ..." name there.

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "ko/critical_section.h"
#include "ko/lock.h"
#include "ko/smart_ptr.h"
#include "qe/delegate.h"
#include "qe/guard.h"
#include "qe/throw_place.h"

namespace velix::network {

struct ICommunicationObject : virtual SmartPtrObj {
    // Handlers receive the object itself.
    using Event = qe::CDelegate<void(SmartPtr<ICommunicationObject>)>;

    static constexpr std::int32_t Created = 1;
    static constexpr std::int32_t Opening = 2;
    static constexpr std::int32_t Opened = 3;
    static constexpr std::int32_t Closing = 4;
    static constexpr std::int32_t Closed = 5;

    virtual Event& GetClosedEvent() = 0;
    virtual Event& GetClosingEvent() = 0;
    virtual Event& GetOpenedEvent() = 0;
    virtual Event& GetOpeningEvent() = 0;
    // Only in Created; raises the invalid-operation error in every other state.
    virtual void Open() = 0;
    // Only in Opened; nothing in Closed; raises in Created, Opening, Closing.
    virtual void Close() = 0;
    // As Close, with the strict hook in place of the plain one.
    virtual void CloseStrict() = 0;
    // Closes an Opened object; anything else is left as it is, without error.
    virtual void CloseIfOpened() = 0;
    // Closed whatever the state was; only the Closed hook runs.
    virtual void MarkClosed() = 0;
    virtual std::int32_t GetState() = 0;
};

namespace detail {

// "velix::network::CCommunicationObject<" + the interface's printable name + ">::" + member.
std::string CommunicationObjectFunction(std::type_info const& iface, char const* member);

} // namespace detail

template <class T>
class CCommunicationObject : public T {
    static_assert(std::is_base_of_v<ICommunicationObject, T>, "T must be a communication object interface");

public:
    using Event = ICommunicationObject::Event;

    CCommunicationObject()
        : m_closed(&m_lock), m_closeStrict(&m_lock), m_closing(&m_lock), m_opened(&m_lock), m_opening(&m_lock),
          m_state(ICommunicationObject::Created)
    {
    }
    CCommunicationObject(CCommunicationObject const&) = delete;
    CCommunicationObject& operator=(CCommunicationObject const&) = delete;
    // Never closes: owners close or dispose their objects before letting go.
    ~CCommunicationObject() override = default;

    Event& GetClosedEvent() override { return m_closed; }
    Event& GetClosingEvent() override { return m_closing; }
    Event& GetOpenedEvent() override { return m_opened; }
    Event& GetOpeningEvent() override { return m_opening; }

    void Open() override
    {
        TLock lock(m_lock);
        if (GetState() != ICommunicationObject::Created)
            ThrowWrongState("Open");
        // A hook that raises leaves the object in Opening; nothing is undone.
        SetState(ICommunicationObject::Opening);
        OnOpening();
        OnOpen();
        SetState(ICommunicationObject::Opened);
        OnOpened();
    }

    void Close() override { CloseWith(&CCommunicationObject::OnClose, "Close"); }
    void CloseStrict() override { CloseWith(&CCommunicationObject::OnCloseStrict, "CloseStrict"); }

    void CloseIfOpened() override
    {
        TLock lock(m_lock);
        if (GetState() == ICommunicationObject::Opened)
            RunClose(&CCommunicationObject::OnCloseIfOpened);
    }

    // Takes no lock of its own: the manager calls it from a transport thread,
    // and a session that needs the lock takes it around this call.
    void MarkClosed() override
    {
        SetState(ICommunicationObject::Closed);
        OnClosed();
    }

    std::int32_t GetState() override
    {
        TLock lock(m_lock);
        return m_state.load(std::memory_order_acquire);
    }

    // The CloseStrict event, reachable only here; it fires while OnCloseStrict keeps its default.
    virtual Event& GetCloseStrictEvent() { return m_closeStrict; }

protected:
    virtual void OnClosed() { Fire(m_closed); }
    virtual void OnCloseStrict() { Fire(m_closeStrict); }
    virtual void OnClose() {}
    virtual void OnClosing() { Fire(m_closing); }
    virtual void OnCloseIfOpened() {}
    virtual void OnOpened() { Fire(m_opened); }
    virtual void OnOpen() {}
    virtual void OnOpening() { Fire(m_opening); }

    // The object's lock, for the concrete class's own members as well.
    TCriticalSection& GetLock() { return m_lock; }

private:
    using Hook = void (CCommunicationObject::*)();

    void CloseWith(Hook hook, char const* member)
    {
        TLock lock(m_lock);
        std::int32_t const state = GetState();
        if (state == ICommunicationObject::Closed)
            return;
        if (state != ICommunicationObject::Opened)
            ThrowWrongState(member);
        RunClose(hook);
    }

    void RunClose(Hook hook)
    {
        SetState(ICommunicationObject::Closing);
        OnClosing();
        (this->*hook)();
        SetState(ICommunicationObject::Closed);
        OnClosed();
    }

    void SetState(std::int32_t state) { m_state.store(state, std::memory_order_release); }

    // An event without handlers is not invoked, so the delegate's
    // empty-delegate error never leaves a transition.
    void Fire(Event& event)
    {
        TLock lock(m_lock);
        if (event.IsEmpty())
            return;
        ICommunicationObject* const self = static_cast<T*>(this);
        event.Invoke(SmartPtr<ICommunicationObject>(self));
    }

    // The same operation name for Open, Close and CloseStrict: callers match on it.
    [[noreturn]] void ThrowWrongState(char const* member)
    {
        qe::Guard::ThrowInvalidOperationException(
            L"ICommunicationObject::Open", qe::SourceFileValue(__FILE__), qe::SourceLineValue(__LINE__),
            named_value("SourceFunction", detail::CommunicationObjectFunction(typeid(T), member)));
    }

    TCriticalSection m_lock;
    Event m_closed;
    Event m_closeStrict;
    Event m_closing;
    Event m_opened;
    Event m_opening;
    // Atomic because MarkClosed may write it from a thread without the lock.
    std::atomic<std::int32_t> m_state;
};

} // namespace velix::network
