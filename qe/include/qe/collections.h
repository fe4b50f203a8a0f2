#pragma once
// Read-only or modifiable random-access sequences over a vector, and their
// enumerators. Every misuse raises through qe::Guard with the place values
// peers rely on: the member's qualified name as the Windows compiler writes
// it and a fixed line.

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/type_name.h"
#include "qe/guard.h"
#include "qe/string_holder.h"
#include "qe/throw_place.h"

namespace qe {

namespace detail {

// "T" of the template arguments, as the compiler spells it.
template <class T>
std::string spelled()
{
    return ko::printable_type_name(typeid(T));
}

inline std::string close(std::string text)
{
    text += text.empty() || text.back() != '>' ? ">" : " >";
    return text;
}

template <class T>
std::string adapter_args()
{
    std::string const t = spelled<T>();
    return t + "," + t + " const &," + t + ",unsigned __int64";
}

template <class T>
std::string container_adapter_name(char const* member)
{
    std::string const t = spelled<T>();
    std::string const vector = close("class std::vector<" + t + "," + close("class std::allocator<" + t));
    return close("qe::CContainerAdapter<" + vector + "," + adapter_args<T>()) + "::" + member;
}

template <class T>
std::string vector_adapter_name()
{
    return close("qe::CValueVectorAdapter<" + adapter_args<T>());
}

template <class T>
std::string enumerator_name(char const* member)
{
    return close("qe::CVectorEnumerator<class " + vector_adapter_name<T>()) + "::" + member;
}

} // namespace detail

#define QE_COLLECTION_PLACE(line, function)                                                                     \
    ::qe::SourceFileValue(__FILE__), ::qe::SourceLineValue(line), ::qe::named_value_of_function(function)

inline named_value named_value_of_function(std::string const& function) { return {"SourceFunction", function}; }

template <class T>
struct IEnumerator : virtual SmartPtrObj {
    virtual void Reset() = 0;
    virtual bool MoveNext() = 0;
    virtual T GetCurrent() = 0;
};

template <class T>
struct IEnumerable {
    virtual SmartPtr<IEnumerator<T>> GetEnumerator() = 0;

protected:
    ~IEnumerable() = default;
};

template <class T, class TRef = T const&, class TVal = T>
struct ICollection : IEnumerable<T>, virtual SmartPtrObj {
    virtual void Add(TRef item) = 0;
    virtual void Remove(TRef item) = 0;
    virtual void Clear() = 0;
    virtual bool Contains(TRef item) const = 0;
    virtual unsigned long long GetCount() const = 0;
    virtual bool IsReadOnly() const = 0;
};

template <class T, class TRef = T const&, class TVal = T, class TIdx = unsigned long long>
struct IRandomSequence : ICollection<T, TRef, TVal> {
    virtual TIdx IndexOf(TRef item) const = 0;
    virtual TVal GetAt(TIdx index) const = 0;
    virtual void Insert(TIdx index, TRef item) = 0;
    virtual void RemoveAt(TIdx index) = 0;
};

template <class Container, class T, class TRef = T const&, class TVal = T, class TIdx = unsigned long long>
class CContainerAdapter : private CStringHolder {
public:
    CContainerAdapter(Container* items, bool unique, bool readOnly)
        : m_items(items), m_unique(unique), m_readOnly(readOnly)
    {
    }

    std::uint64_t Version() const { return m_version; }

    void Add(TRef item)
    {
        if (m_readOnly)
            Guard::ThrowInvalidOperationException(L"Add()", GetReadOnlyError(),
                                                  QE_COLLECTION_PLACE(241, detail::container_adapter_name<T>("Add")));
        if (m_unique && Find(item) != m_items->end())
            Guard::ThrowArgumentException(L"item", GetItemNonUniqueError(),
                                          QE_COLLECTION_PLACE(252, detail::container_adapter_name<T>("Add")));
        m_items->push_back(item);
        ++m_version;
    }

    void Insert(TIdx index, TRef item)
    {
        if (m_readOnly)
            Guard::ThrowInvalidOperationException(L"Insert()", GetReadOnlyError(),
                                                  QE_COLLECTION_PLACE(264, detail::container_adapter_name<T>("Insert")));
        if (m_unique && Find(item) != m_items->end())
            Guard::ThrowArgumentException(L"item", GetItemNonUniqueError(),
                                          QE_COLLECTION_PLACE(275, detail::container_adapter_name<T>("Insert")));
        if (index >= m_items->size())
            m_items->push_back(item);
        else
            m_items->insert(m_items->begin() + static_cast<std::ptrdiff_t>(index), item);
        ++m_version;
    }

    void Remove(TRef item)
    {
        if (m_readOnly)
            Guard::ThrowInvalidOperationException(L"Remove", GetReadOnlyError(),
                                                  QE_COLLECTION_PLACE(300, detail::container_adapter_name<T>("Remove")));
        auto const it = Find(item);
        if (it == m_items->end())
            Guard::ThrowArgumentException(L"item", GetItemNotFoundError(),
                                          QE_COLLECTION_PLACE(308, detail::container_adapter_name<T>("Remove")));
        m_items->erase(it);
        ++m_version;
    }

    void RemoveAt(TIdx index)
    {
        if (m_readOnly)
            Guard::ThrowInvalidOperationException(
                L"RemoveAt()", GetReadOnlyError(), QE_COLLECTION_PLACE(319, detail::container_adapter_name<T>("RemoveAt")));
        if (index >= m_items->size())
            Guard::ThrowArgumentOutOfRangeException(
                L"cursor", L"", QE_COLLECTION_PLACE(325, detail::container_adapter_name<T>("RemoveAt")));
        m_items->erase(m_items->begin() + static_cast<std::ptrdiff_t>(index));
        ++m_version;
    }

    void Clear()
    {
        if (m_readOnly)
            Guard::ThrowInvalidOperationException(L"Clear()", GetReadOnlyError(),
                                                  QE_COLLECTION_PLACE(342, detail::container_adapter_name<T>("Clear")));
        m_items->clear();
        ++m_version;
    }

    bool Contains(TRef item) const { return Find(item) != m_items->end(); }
    unsigned long long GetCount() const { return m_items->size(); }
    bool IsReadOnly() const { return m_readOnly; }

    TIdx IndexOf(TRef item) const
    {
        auto const it = Find(item);
        if (it == m_items->end())
            Guard::ThrowArgumentException(L"item", GetItemNotFoundError(),
                                          QE_COLLECTION_PLACE(369, detail::container_adapter_name<T>("IndexOf")));
        return static_cast<TIdx>(it - m_items->begin());
    }

protected:
    typename Container::const_iterator Find(TRef item) const
    {
        for (auto it = m_items->begin(); it != m_items->end(); ++it) {
            if (*it == item)
                return it;
        }
        return m_items->end();
    }

    Container* m_items;

private:
    std::uint64_t m_version = 0;
    bool m_unique;
    bool m_readOnly;
};

template <class T, class TRef = T const&, class TVal = T, class TIdx = unsigned long long>
class CValueVectorAdapter : public CContainerAdapter<std::vector<T>, T, TRef, TVal, TIdx> {
    using Base = CContainerAdapter<std::vector<T>, T, TRef, TVal, TIdx>;

public:
    using Item = T;
    using Base::Base;

    TVal GetAt(TIdx index) const
    {
        if (index >= this->m_items->size())
            Guard::ThrowArgumentOutOfRangeException(
                L"cursor", L"", QE_COLLECTION_PLACE(419, detail::vector_adapter_name<T>() + "::GetAt"));
        return (*this->m_items)[static_cast<std::size_t>(index)];
    }
};

template <class Adapter>
class CVectorEnumerator : public IEnumerator<typename Adapter::Item> {
    using T = typename Adapter::Item;
    static constexpr unsigned long long npos = ~0ull;

public:
    explicit CVectorEnumerator(Adapter const* adapter) : m_adapter(adapter), m_version(adapter->Version()) { Reset(); }

    void Reset() override
    {
        m_cursor = npos;
        if (m_adapter->Version() != m_version)
            Guard::ThrowInvalidOperationException(L"Reset()", QE_COLLECTION_PLACE(50, detail::enumerator_name<T>("Reset")));
    }

    bool MoveNext() override
    {
        if (m_adapter->Version() != m_version) {
            m_cursor = npos;
            Guard::ThrowInvalidOperationException(L"MoveNext()",
                                                  QE_COLLECTION_PLACE(62, detail::enumerator_name<T>("MoveNext")));
        }
        unsigned long long const n = m_adapter->GetCount();
        if (m_cursor != npos && m_cursor >= n)
            return false;
        ++m_cursor; // npos + 1 wraps to 0
        return m_cursor < n;
    }

    T GetCurrent() override
    {
        if (m_adapter->Version() != m_version) {
            m_cursor = npos;
            Guard::ThrowInvalidOperationException(L"GetCurrent()",
                                                  QE_COLLECTION_PLACE(81, detail::enumerator_name<T>("GetCurrent")));
        }
        if (m_cursor == npos || m_cursor >= m_adapter->GetCount()) {
            m_cursor = npos;
            Guard::ThrowArgumentOutOfRangeException(
                L"m_nCursor", L"", QE_COLLECTION_PLACE(87, detail::enumerator_name<T>("GetCurrent")));
        }
        return m_adapter->GetAt(m_cursor);
    }

private:
    Adapter const* m_adapter;
    std::uint64_t m_version;
    unsigned long long m_cursor = npos;
};

template <class Adapter>
class CRandomSequenceBase
    : public IRandomSequence<typename Adapter::Item, typename Adapter::Item const&, typename Adapter::Item> {
    using T = typename Adapter::Item;

public:
    explicit CRandomSequenceBase(Adapter adapter) : m_adapter(adapter) {}

    SmartPtr<IEnumerator<T>> GetEnumerator() override
    {
        return SmartPtr<IEnumerator<T>>(new CVectorEnumerator<Adapter>(&m_adapter));
    }
    void Add(T const& item) override { m_adapter.Add(item); }
    void Remove(T const& item) override { m_adapter.Remove(item); }
    void Clear() override { m_adapter.Clear(); }
    bool Contains(T const& item) const override { return m_adapter.Contains(item); }
    unsigned long long GetCount() const override { return m_adapter.GetCount(); }
    bool IsReadOnly() const override { return m_adapter.IsReadOnly(); }
    unsigned long long IndexOf(T const& item) const override { return m_adapter.IndexOf(item); }
    T GetAt(unsigned long long index) const override { return m_adapter.GetAt(index); }
    void Insert(unsigned long long index, T const& item) override { m_adapter.Insert(index, item); }
    void RemoveAt(unsigned long long index) override { m_adapter.RemoveAt(index); }

protected:
    Adapter m_adapter;
};

template <class Adapter>
class CReadOnlyRandomSequenceBase : public CRandomSequenceBase<Adapter> {
public:
    using CRandomSequenceBase<Adapter>::CRandomSequenceBase;
};

// A read-only snapshot that owns its items.
template <class T>
class CReadOnlyVectorCollection : public CReadOnlyRandomSequenceBase<CValueVectorAdapter<T>> {
    using Base = CReadOnlyRandomSequenceBase<CValueVectorAdapter<T>>;

public:
    explicit CReadOnlyVectorCollection(std::vector<T> items)
        : Base(CValueVectorAdapter<T>(nullptr, false, true)), m_items(std::move(items))
    {
        this->m_adapter = CValueVectorAdapter<T>(&m_items, false, true);
    }
    CReadOnlyVectorCollection(CReadOnlyVectorCollection const&) = delete;
    CReadOnlyVectorCollection& operator=(CReadOnlyVectorCollection const&) = delete;

private:
    std::vector<T> m_items;
};

// A modifiable sequence that owns its items.
template <class T>
class CVectorCollection : public CRandomSequenceBase<CValueVectorAdapter<T>> {
    using Base = CRandomSequenceBase<CValueVectorAdapter<T>>;

public:
    explicit CVectorCollection(bool unique = false) : Base(CValueVectorAdapter<T>(nullptr, unique, false))
    {
        this->m_adapter = CValueVectorAdapter<T>(&m_items, unique, false);
    }
    CVectorCollection(CVectorCollection const&) = delete;
    CVectorCollection& operator=(CVectorCollection const&) = delete;

private:
    std::vector<T> m_items;
};

} // namespace qe
