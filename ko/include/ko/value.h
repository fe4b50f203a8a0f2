#pragma once
// _value_t: the variant value every component passes around. A value is one
// shared pointer to a data object (_value_t_data) that decides the element
// type and whether the value owns, refers to, or lists its content. Copies
// share the data; the first write makes it private (copy-on-write).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/time.h"
#include "platform/bstr.h"
#include "platform/types.h"

class _value_t;

// The eleven element types, in the order of every typed group of operations.
#define KO_VALUE_ELEMENT_TYPES(X)                                                                                \
    X(_time_t)                                                                                                   \
    X(SmartPtr<SmartPtrObj const>)                                                                               \
    X(SmartPtr<SmartPtrObj>)                                                                                     \
    X(_bstr_t)                                                                                                   \
    X(std::wstring)                                                                                              \
    X(std::string)                                                                                               \
    X(double)                                                                                                    \
    X(bool)                                                                                                      \
    X(long long)                                                                                                 \
    X(ULONG)                                                                                                     \
    X(int)

class _value_t_data {
public:
    _value_t_data() noexcept : m_refs(0) {}
    _value_t_data(_value_t_data const&) = delete;
    _value_t_data& operator=(_value_t_data const&) = delete;
    virtual ~_value_t_data();

    virtual std::type_info const& type() const = 0;
    virtual _value_t_data* clone() const = 0;
    virtual _value_t_data* make_container() const = 0;
    virtual bool equal(_value_t_data const& other) const = 0;
    virtual bool less(_value_t_data const& other) const = 0;
    virtual std::size_t size() const;
    virtual bool container() const;
    virtual bool is_object() const;

#define KO_DECLARE_GET(T) virtual T get(T const*) const;
    KO_VALUE_ELEMENT_TYPES(KO_DECLARE_GET)
#undef KO_DECLARE_GET
    // A read-only view of one element (of the value itself at index 0).
    virtual _value_t_data const* get(std::size_t index) const;
    // A writable view of one element.
    virtual _value_t_data* get(std::size_t index);

#define KO_DECLARE_PUSH(T) virtual void push_back(T const& value);
    KO_VALUE_ELEMENT_TYPES(KO_DECLARE_PUSH)
#undef KO_DECLARE_PUSH
    virtual void push_back(_value_t const& value);

    virtual int vartype() const = 0;

#define KO_DECLARE_PUT(T) virtual void put(T const& value);
    KO_VALUE_ELEMENT_TYPES(KO_DECLARE_PUT)
#undef KO_DECLARE_PUT

#define KO_DECLARE_GETP(T) virtual T const* getp(T const*) const;
    KO_VALUE_ELEMENT_TYPES(KO_DECLARE_GETP)
#undef KO_DECLARE_GETP

    std::uint32_t add_ref() const noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint32_t release() const noexcept
    {
        std::uint32_t const n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0)
            delete this;
        return n;
    }
    std::uint32_t ref_count() const noexcept { return m_refs.load(std::memory_order_acquire); }

private:
    mutable std::atomic<std::uint32_t> m_refs;
};

inline void smart_ptr_add_ref(_value_t_data const* p) noexcept { p->add_ref(); }
inline void smart_ptr_release(_value_t_data const* p) noexcept { p->release(); }

class _value_t {
public:
    _value_t() noexcept = default;
    _value_t(int const& value);
    _value_t(ULONG const& value);
    _value_t(long long const& value);
    _value_t(bool const& value);
    _value_t(double const& value);
    _value_t(std::string const& value);
    _value_t(char const* value);
    _value_t(std::wstring const& value);
    _value_t(wchar_t const* value);
    _value_t(_bstr_t const& value);
    _value_t(_time_t const& value);
    _value_t(std::vector<_bstr_t> const& values);
    _value_t(std::vector<std::wstring> const& values);
    _value_t(std::list<std::wstring> const& values);
    _value_t(SmartPtrObj* object);
    _value_t(SmartPtrObj const* object);
    _value_t(std::vector<SmartPtr<SmartPtrObj>> const& objects);
    _value_t(std::list<SmartPtr<SmartPtrObj>> const& objects);
    _value_t(std::vector<SmartPtr<SmartPtrObj const>> const& objects);
    _value_t(SmartPtr<SmartPtrObj const> const& object);
    template <class X>
        requires(!std::is_const_v<X>)
    _value_t(SmartPtr<X> const& object) : _value_t(static_cast<SmartPtrObj*>(object.get()))
    {
    }
    template <class X>
        requires(std::is_const_v<X>)
    _value_t(SmartPtr<X> const& object) : _value_t(static_cast<SmartPtrObj const*>(object.get()))
    {
    }
    // Adopts a data object (which gets its first owner here).
    explicit _value_t(_value_t_data* data) noexcept : m_data(data) {}

    _value_t& operator=(int const& value);
    _value_t& operator=(bool const& value);
    _value_t& operator=(std::string const& value);
    _value_t& operator=(char const* value);
    _value_t& operator=(std::wstring const& value);
    _value_t& operator=(wchar_t const* value);
    _value_t& operator=(SmartPtrObj* object);
    _value_t& operator=(SmartPtrObj const* object);
    _value_t& operator=(std::vector<SmartPtr<SmartPtrObj const>> const& objects);

    // Typed reads: the held data converted by the conversion rules; nothing parses.
    operator int() const;
    operator ULONG() const;
    operator long long() const;
    operator bool() const;
    operator double() const;
    operator std::string() const;
    operator std::wstring() const;
    operator _bstr_t() const;
    operator _time_t() const;
    operator std::list<SmartPtr<SmartPtrObj>>() const;
    operator std::list<std::wstring>() const;
    operator std::vector<SmartPtr<SmartPtrObj const>>() const;
    operator std::vector<std::wstring>() const;

    // Conversions chosen by the held type's VARIANT code; these parse and format.
    std::string as_string() const;
    std::wstring as_wstring() const;
    _bstr_t as_bstr() const;
    int as_int() const;
    ULONG as_ulong() const;
    _time_t as_time() const;
    bool as_bool() const;
    double as_double() const;
    long long as_int64() const;

    std::size_t size() const;
    bool has_value() const;
    std::type_info const& type() const;
    bool is_object() const;
    int vartype() const;
    bool container() const;

    void push_back(_value_t const& value);
    // A read-only view of one element, valid while this value's data lives unchanged.
    _value_t operator[](std::size_t index) const;

    // Equality and order of the held data (an empty value equals only an empty one
    // and sorts first).
    bool operator==(_value_t const& other) const;
    bool operator!=(_value_t const& other) const { return !(*this == other); }
    bool operator<(_value_t const& other) const;

    _value_t_data const* data() const noexcept { return m_data.get(); }

private:
    template <class X>
    _value_t& assign(X const& value);
    void make_private();

    SmartPtr<_value_t_data> m_data;
};

namespace ko::detail {
SmartPtr<SmartPtrObj> value_object(_value_t const& value);
SmartPtr<SmartPtrObj const> value_const_object(_value_t const& value);
} // namespace ko::detail

// Reads an object back from a value as the class X (a SmartPtr of X is given
// as T); an object of another class raises EBadCastException. A SmartPtr of a
// constant X reads the value's object as constant, so it serves a value that
// holds a constant object as well as one that does not.
template <class T>
T value_cast(_value_t const& value)
{
    if constexpr (std::is_const_v<typename T::element_type>)
        return T(ko::detail::value_const_object(value));
    else
        return T(ko::detail::value_object(value));
}
