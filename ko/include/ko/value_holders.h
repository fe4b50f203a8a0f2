/*
 * Implements the value operations once per kind of holder, with macros producing one override per
 * element type. Typed reads and writes go through convert_value(), so the holders share one
 * conversion rule. The three single-value holders take their logic from a common base that reaches
 * the storage through cref() and wref(), while the list keeps its own run of elements. Indexed
 * get() creates views that point into the owner's storage; in checked builds the owner's
 * storage_guard and the view's view_check detect a view used too late.
 */
#pragma once
// The concrete data objects behind _value_t: for every element type T an
// owning holder, a writable and a read-only referring holder, and a list.
// Only values and their data know these; other code goes through _value_t.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "ko/value_convert.h"

#ifndef KO_VALUE_CHECKS
#ifdef NDEBUG
// The setting changes the members of the guard and view classes, and so the layout of the holders.
// All code linked together must be built with the same value.
#define KO_VALUE_CHECKS 0
#else
#define KO_VALUE_CHECKS 1
#endif
#endif

namespace ko::detail {

// Stops the process: a view was used after its storage moved or died.
[[noreturn]] void stale_view();

// Referring holders point into storage they do not own. In checked builds the
// storage hands out a guard whose epoch changes when it moves or dies, and
// every use of a stale view stops the process with a clear message instead of
// reading freed memory.
class storage_guard {
public:
#if KO_VALUE_CHECKS
    // Held by shared pointer from both the guard and its views, so a view can still read the epoch
    // after the storage and its guard are gone.
    struct state {
        std::atomic<std::uint64_t> epoch{0};
    };
    using handle = std::shared_ptr<state>;

    handle share() const
    {
        // Created on the first request, so storage that is never viewed costs no extra allocation.
        if (!m_state)
            m_state = std::make_shared<state>();
        return m_state;
    }
    void invalidate() noexcept
    {
        // Without a state no handle was ever given out, so there is no view to warn.
        if (m_state)
            m_state->epoch.fetch_add(1, std::memory_order_release);
    }
    // The death of the storage counts as a move: views that remain see a changed epoch.
    ~storage_guard() { invalidate(); }

private:
    mutable handle m_state;
#else
    // Unchecked builds keep the same interface with empty bodies, so the holders need no
    // conditional code of their own.
    struct handle {};
    handle share() const { return {}; }
    void invalidate() noexcept {}
#endif
};

class view_check {
public:
    view_check() = default;
#if KO_VALUE_CHECKS
    // m_state must stay declared before m_epoch: members are initialized in declaration order, and
    // the epoch is read through the pointer just moved into m_state. The handle must not be null.
    explicit view_check(storage_guard::handle h) : m_state(std::move(h)), m_epoch(m_state->epoch.load()) {}
    void verify() const
    {
        // A view made at epoch 0 fails once the storage has moved and the epoch is 1; a view made
        // after that move records 1 and passes.
        if (m_state && m_state->epoch.load(std::memory_order_acquire) != m_epoch)
            stale_view();
    }
    // A view made from a view gets the owner's state through this, so one invalidation reaches
    // both.
    storage_guard::handle handle() const { return m_state; }

private:
    storage_guard::handle m_state;
    std::uint64_t m_epoch = 0;
#else
    explicit view_check(storage_guard::handle) {}
    void verify() const {}
    storage_guard::handle handle() const { return {}; }
#endif
};

template <class T>
constexpr bool is_object_type =
    std::is_same_v<T, SmartPtr<SmartPtrObj>> || std::is_same_v<T, SmartPtr<SmartPtrObj const>>;

template <class T>
bool element_equal(T const& a, T const& b)
{
    // Objects compare by identity: two distinct objects with the same content are not equal.
    if constexpr (is_object_type<T>)
        return a.get() == b.get();
    else
        return a == b; // IEEE for double; null and empty COM strings are equal
}

template <class T>
bool element_less(T const& a, T const& b)
{
    // std::less gives a total order even for pointers to unrelated objects, which the built-in
    // operator does not promise.
    if constexpr (is_object_type<T>)
        return std::less<void const*>()(a.get(), b.get());
    else
        return a < b; // strings compare as unsigned code units
}

} // namespace ko::detail

template <class T>
class _value_t_data_t;
template <class T>
class _value_t_pdata_t;
template <class T>
class _value_t_pcdata_t;
template <class T>
class _value_t_cont_t;

// What the three single-value kinds share; Holder supplies cref() and wref().
template <class T, class Holder>
class _value_t_single : public _value_t_data {
public:
    // The element type, not the holder class, so a view reports the same type as the value it
    // refers to.
    std::type_info const& type() const override { return typeid(T); }
    // The copy is always an owning holder, also when this is a view, so it no longer depends on
    // the viewed storage. It starts with no references; the caller must give it its first owner.
    _value_t_data* clone() const override { return new _value_t_data_t<T>(self().cref()); }
    // Copies the element into a new list of one; later writes to either side do not reach the
    // other.
    _value_t_data* make_container() const override { return new _value_t_cont_t<T>(1, &self().cref()); }
    bool equal(_value_t_data const& other) const override
    {
        // A list with exactly one element passes this test and can equal a single value.
        if (other.size() != 1)
            return false;
        // The left side's type decides the conversion. Int 1 equals bool true, because bool
        // converts to int, while bool true compared with int 1 raises EBadCastException.
        return ko::detail::element_equal(self().cref(), other.get(static_cast<T const*>(nullptr)));
    }
    bool less(_value_t_data const& other) const override
    {
        // There is no size test here: a list on the right is represented by its first element, and
        // an empty one raises std::out_of_range.
        return ko::detail::element_less(self().cref(), other.get(static_cast<T const*>(nullptr)));
    }
    bool is_object() const override { return ko::detail::is_object_type<T>; }
    int vartype() const override { return ko::value_vartype<T>(); }

#define KO_SINGLE_GET(U)                                                                                         \
    U get(U const*) const override { return ko::convert_value<U>(self().cref()); }
    // Each override is one conversion from T to the requested type; pairs the rule refuses raise
    // only when that getter is called.
    KO_VALUE_ELEMENT_TYPES(KO_SINGLE_GET)
#undef KO_SINGLE_GET

    _value_t_data const* get(std::size_t index) const override
    {
        check_index(index);
        // The new view refers to the element itself, not to this holder. A view of a view
        // therefore stays usable after the middle one is deleted, as long as the owner's storage
        // stays in place.
        return new _value_t_pcdata_t<T>(&self().cref(), self().guard_handle());
    }
    _value_t_data* get(std::size_t index) override
    {
        // A null target marks a read-only holder, and the call is left to the base class before
        // the index is looked at.
        T* const target = self().wref();
        if (!target)
            return _value_t_data::get(index);
        check_index(index);
        return new _value_t_pdata_t<T>(target, self().guard_handle());
    }

#define KO_SINGLE_PUT(U)                                                                                         \
    void put(U const& value) override                                                                            \
    {                                                                                                            \
        T* const target = self().wref();                                                                         \
        if (!target)                                                                                             \
            return _value_t_data::put(value);                                                                    \
        *target = ko::convert_value<T>(value);                                                                   \
    }
    // The conversion finishes before the assignment, so a refused type leaves the old value in
    // place. Writing through a writable view changes the owner's element directly and does not
    // move it, so other views stay valid and see the new value.
    KO_VALUE_ELEMENT_TYPES(KO_SINGLE_PUT)
#undef KO_SINGLE_PUT

#define KO_SINGLE_GETP(U)                                                                                        \
    U const* getp(U const* selector) const override                                                              \
    {                                                                                                            \
        if constexpr (std::is_same_v<U, T>)                                                                      \
            return &self().cref();                                                                               \
        else                                                                                                     \
            return _value_t_data::getp(selector);                                                                \
    }
    KO_VALUE_ELEMENT_TYPES(KO_SINGLE_GETP)
#undef KO_SINGLE_GETP

private:
    // The cast is valid only because each holder passes itself as Holder; a class naming another
    // holder there would be read as the wrong type.
    Holder const& self() const { return static_cast<Holder const&>(*this); }
    Holder& self() { return static_cast<Holder&>(*this); }
    static void check_index(std::size_t index)
    {
        if (index != 0)
            throw std::out_of_range("out of range");
    }
};

template <class T>
class _value_t_data_t final : public _value_t_single<T, _value_t_data_t<T>> {
public:
    explicit _value_t_data_t(T const& value) : m_value(value) {}

    T const& cref() const { return m_value; }
    T* wref() { return &m_value; }
    // The guard belongs to this holder, so views of the value go stale when the holder is
    // destroyed.
    ko::detail::storage_guard::handle guard_handle() const { return m_guard.share(); }

private:
    T m_value;
    ko::detail::storage_guard m_guard;
};

template <class T>
class _value_t_pdata_t final : public _value_t_single<T, _value_t_pdata_t<T>> {
public:
    _value_t_pdata_t(T* target, ko::detail::storage_guard::handle guard) : m_target(target), m_check(guard) {}

    T const& cref() const
    {
        // Checked before the pointer is followed, since afterwards the freed memory would already
        // have been read.
        m_check.verify();
        return *m_target;
    }
    T* wref()
    {
        m_check.verify();
        return m_target;
    }
    ko::detail::storage_guard::handle guard_handle() const { return m_check.handle(); }

private:
    // Not owned and not reference counted: whoever keeps this view must keep the owner's storage
    // alive and unmoved.
    T* m_target;
    ko::detail::view_check m_check;
};

template <class T>
class _value_t_pcdata_t final : public _value_t_single<T, _value_t_pcdata_t<T>> {
public:
    _value_t_pcdata_t(T const* target, ko::detail::storage_guard::handle guard) : m_target(target), m_check(guard)
    {
    }

    T const& cref() const
    {
        m_check.verify();
        return *m_target;
    }
    // The null result is what the shared base tests in put() and in the writable get().
    T* wref() { return nullptr; } // read only: writes are refused
    ko::detail::storage_guard::handle guard_handle() const { return m_check.handle(); }

private:
    T const* m_target;
    ko::detail::view_check m_check;
};

namespace ko::detail {

// The element run of a bool list: one byte per element and a zero byte after
// the last, so a pointer to the first reads them all.
class bool_run {
public:
    // Even an empty run allocates its closing zero byte, so data() is never null.
    bool_run() : m_data(new bool[1]{false}) {}
    // With n 0 the loop does not run, so values may then be null.
    bool_run(std::size_t n, bool const* values) : m_data(new bool[n + 1]), m_size(n), m_capacity(n)
    {
        for (std::size_t i = 0; i < n; ++i)
            m_data[i] = values[i];
        m_data[n] = false;
    }
    bool_run(bool_run const& other) : bool_run(other.m_size, other.m_data.get()) {}
    bool_run& operator=(bool_run const&) = delete;

    std::size_t size() const { return m_size; }
    bool* data() { return m_data.get(); }
    bool const* data() const { return m_data.get(); }
    bool& operator[](std::size_t i) { return m_data[i]; }
    bool const& operator[](std::size_t i) const { return m_data[i]; }
    void push_back(bool value)
    {
        if (m_size == m_capacity) {
            // Capacity counts elements without the closing byte. An empty run grows to 4 and then
            // 8, allocating 5 and 9 bytes; a run built from 3 values grows to 6 on the next
            // append.
            std::size_t const capacity = m_capacity ? m_capacity * 2 : 4;
            std::unique_ptr<bool[]> grown(new bool[capacity + 1]);
            for (std::size_t i = 0; i < m_size; ++i)
                grown[i] = m_data[i];
            // The old block is freed here, so pointers to its elements dangle; the list's append()
            // notices the new address and invalidates its views.
            m_data = std::move(grown);
            m_capacity = capacity;
        }
        m_data[m_size++] = value;
        // Always within the block, because each allocation has one byte more than the capacity.
        m_data[m_size] = false;
    }

private:
    std::unique_ptr<bool[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// std::vector<bool> packs its elements into bits and cannot give the bool pointers and references
// that views and getp() need.
template <class T>
using element_run = std::conditional_t<std::is_same_v<T, bool>, bool_run, std::vector<T>>;

} // namespace ko::detail

template <class T>
class _value_t_cont_t final : public _value_t_data {
public:
    _value_t_cont_t() = default;
    _value_t_cont_t(std::size_t n, T const* values) : m_items(make_run(n, values)) {}
    // A list of the range's elements.
    template <class Range>
    _value_t_cont_t(std::in_place_t, Range const& values)
    {
        // The explicit construction lets the range hold another type, as long as T can be built
        // from it.
        for (auto const& v : values)
            append(T(v));
    }

    std::type_info const& type() const override { return typeid(T); }
    // The copy has its own elements and its own guard, so changing it never makes views of this
    // list stale.
    _value_t_data* clone() const override { return new _value_t_cont_t(m_items.size(), first_or_null()); }
    _value_t_data* make_container() const override { return clone(); }

    bool equal(_value_t_data const& other) const override
    {
        // Comparing sizes first keeps the loop from reading past the end of the other run.
        if (other.size() != size())
            return false;
        T const* theirs = other_elements(other);
        for (std::size_t i = 0; i < size(); ++i) {
            if (!ko::detail::element_equal(m_items[i], theirs[i]))
                return false;
        }
        return true;
    }
    bool less(_value_t_data const& other) const override
    {
        T const* theirs = other_elements(other);
        std::size_t const theirSize = other.size();
        // Lexicographic order, with a list sorting before any longer list it begins: [1, 2] is
        // less than [1, 2, 3], since i reaches 2 and 2 < 3. Equal lists end at the first test with
        // false. Both ends are tested before an element is read, so an empty list on either side
        // is never dereferenced.
        for (std::size_t i = 0;; ++i) {
            if (i == size())
                return i < theirSize;
            if (i == theirSize)
                return false;
            if (ko::detail::element_less(m_items[i], theirs[i]))
                return true;
            if (ko::detail::element_less(theirs[i], m_items[i]))
                return false;
        }
    }
    std::size_t size() const override { return m_items.size(); }
    bool container() const override { return true; }
    bool is_object() const override { return ko::detail::is_object_type<T>; }
    int vartype() const override { return ko::value_vartype<T>(); }

#define KO_CONT_GET(U)                                                                                           \
    U get(U const*) const override { return ko::convert_value<U>(first()); }
    // A list read as a single value gives its first element; an empty list raises
    // std::out_of_range rather than giving a default.
    KO_VALUE_ELEMENT_TYPES(KO_CONT_GET)
#undef KO_CONT_GET

    _value_t_data const* get(std::size_t index) const override
    {
        check_index(index);
        return new _value_t_pcdata_t<T>(&m_items[index], m_guard.share());
    }
    _value_t_data* get(std::size_t index) override
    {
        // Checked first, because forming the address of a missing element would already be
        // invalid.
        check_index(index);
        return new _value_t_pdata_t<T>(&m_items[index], m_guard.share());
    }

#define KO_CONT_PUSH(U)                                                                                          \
    void push_back(U const& value) override                                                                      \
    {                                                                                                            \
        if constexpr (std::is_same_v<U, T>)                                                                      \
            append(value);                                                                                       \
        else                                                                                                     \
            _value_t_data::push_back(value);                                                                     \
    }
    // The typed form does not convert: an int pushed onto a long long list goes to the base class,
    // although the same int wrapped in a _value_t is converted and appended.
    KO_VALUE_ELEMENT_TYPES(KO_CONT_PUSH)
#undef KO_CONT_PUSH

    void push_back(_value_t const& value) override
    {
        // An empty value has no data object to ask for a type, so void stands as the source type
        // in the exception.
        if (!value.data())
            throw EBadCastException(typeid(void), typeid(T));
        // Lists of objects take only their exact element type.
        if constexpr (ko::detail::is_object_type<T>) {
            // Without this test the getter below would quietly turn a mutable object pointer into
            // a constant one.
            if (value.data()->type() != typeid(T))
                throw EBadCastException(value.data()->type(), typeid(T));
        }
        // If the pushed value is itself a list, only its first element is appended, because the
        // typed getter reads just that one.
        append(value.data()->get(static_cast<T const*>(nullptr)));
    }

#define KO_CONT_PUT(U)                                                                                           \
    void put(U const& value) override { first() = ko::convert_value<T>(value); }
    // Assigning a plain value overwrites the first element and leaves the rest and the size alone;
    // an empty list does not grow but raises std::out_of_range.
    KO_VALUE_ELEMENT_TYPES(KO_CONT_PUT)
#undef KO_CONT_PUT

#define KO_CONT_GETP(U)                                                                                          \
    U const* getp(U const* selector) const override                                                              \
    {                                                                                                            \
        if constexpr (std::is_same_v<U, T>)                                                                      \
            return std::is_same_v<T, bool> ? m_items.data() : first_or_null();                                   \
        else                                                                                                     \
            return _value_t_data::getp(selector);                                                                \
    }
    KO_VALUE_ELEMENT_TYPES(KO_CONT_GETP)
#undef KO_CONT_GETP

private:
    static ko::detail::element_run<T> make_run(std::size_t n, T const* values)
    {
        // The result initializes m_items directly, which bool_run needs since it has no
        // assignment.
        if constexpr (std::is_same_v<T, bool>)
            return ko::detail::bool_run(n, values);
        else
            return std::vector<T>(values, values + n);
    }
    // Avoids indexing an empty run. A null pointer with count 0 is still a valid empty range for
    // make_run(), so cloning an empty list works.
    T const* first_or_null() const { return m_items.size() ? &m_items[0] : nullptr; }
    T const& first() const
    {
        check_index(0);
        return m_items[0];
    }
    T& first()
    {
        check_index(0);
        return m_items[0];
    }
    // Indexes are checked: a view past the end would read memory that is not there.
    void check_index(std::size_t index) const
    {
        if (index >= m_items.size())
            throw std::out_of_range("out of range");
    }
    T const* other_elements(_value_t_data const& other) const
    {
        return other.getp(static_cast<T const*>(nullptr));
    }
    void append(T const& value)
    {
        // The address of the first element shows whether the append moved the run. An append that
        // fits the capacity keeps it, and existing views stay valid. An empty list has no element
        // views to invalidate, because get() refuses each index.
        void const* before = m_items.size() ? &m_items[0] : nullptr;
        m_items.push_back(value);
        if (before && before != &m_items[0])
            m_guard.invalidate(); // views taken before this append now dangle
    }

    ko::detail::element_run<T> m_items;
    // Declared after m_items and so destroyed first: views are marked stale before the elements
    // are freed.
    ko::detail::storage_guard m_guard;
};
