#pragma once
// Keys of the object model: a class value, a type value within the class and
// an instance identifier. Keys order by their composite text (instance
// identifier, type value, class value) compared as UTF-16 units.
//
// Equality and order disagree on purpose: two keys whose composite texts are
// the same ("a"+"bc"+"X" and "ab"+"c"+"X") are unequal, yet neither orders
// before the other, so every ordered container of keys, the store included,
// holds them as one key. Keys come from stored data, so callers that build
// instance identifiers must keep them distinct on their own (a GUID text does).

#include <list>
#include <string>

#include "ko/smart_ptr.h"

namespace Rix {

class CObjectClass {
public:
    explicit CObjectClass(std::wstring const& classValue) : m_class(classValue) {}
    std::wstring GetClassValue() const { return m_class; }
    operator std::wstring() const { return m_class; }
    bool operator==(CObjectClass const& other) const { return m_class == other.m_class; }

private:
    std::wstring m_class;
};

class CEmptyObjectClass : public CObjectClass {
public:
    static std::wstring const EmptyObjectClass; // "Empty"
    CEmptyObjectClass() : CObjectClass(EmptyObjectClass) {}
};

// Exported value types that nothing in the store reads.
class CKey {
public:
    CKey() = default;
    CKey(wchar_t const* name) : m_name(name ? name : L"") {}
    CKey(std::wstring const& name) : m_name(name) {}
    operator std::wstring() const { return m_name; }
    operator std::wstring() { return m_name; }

private:
    std::wstring m_name;
};

class CAttribute {
public:
    CAttribute() = default;
    CAttribute(wchar_t const* name) : m_name(name ? name : L"") {}
    CAttribute(std::wstring const& name) : m_name(name) {}
    operator std::wstring() const { return m_name; }
    operator std::wstring() { return m_name; }

private:
    std::wstring m_name;
};

class CObjectType {
public:
    CObjectType(CObjectClass const& objectClass, std::wstring const& typeValue)
        : m_class(objectClass), m_type(typeValue)
    {
    }
    explicit CObjectType(CObjectClass const& objectClass) : m_class(objectClass) {}

    CObjectClass GetObjectClass() const { return m_class; }
    operator CObjectClass() const { return m_class; }
    std::wstring GetTypeValue() const { return m_type; }
    operator std::wstring() const { return m_type; }

    bool operator==(CObjectType const& other) const { return m_type == other.m_type && m_class == other.m_class; }
    // The class alone; the type value is not looked at.
    bool operator==(CObjectClass const& objectClass) const { return m_class == objectClass; }

private:
    CObjectClass m_class;
    std::wstring m_type;
};

class CObjectKey : public virtual SmartPtrObj {
public:
    CObjectKey(CObjectType const& type, std::wstring const& instanceId);
    CObjectKey(CObjectKey const& other);
    CObjectKey(CObjectKey&& other) noexcept;
    // The fields only: each key keeps its own reference count.
    CObjectKey& operator=(CObjectKey const& other);
    CObjectKey& operator=(CObjectKey&& other) noexcept;
    ~CObjectKey() override = default;

    CObjectType GetObjectType() const { return m_type; }
    operator CObjectType() const { return m_type; }
    operator CObjectClass() const { return m_type.GetObjectClass(); }
    std::wstring GetInstanceID() const { return m_instance; }
    operator std::wstring() const { return m_instance; }
    std::wstring toString() const { return m_composite; }

    bool operator==(CObjectKey const& other) const { return m_type == other.m_type && m_instance == other.m_instance; }
    bool operator!=(CObjectKey const& other) const { return !(*this == other); }
    bool operator==(CObjectType const& type) const { return m_type == type; }
    bool operator==(CObjectClass const& objectClass) const { return m_type == objectClass; }
    bool operator<(CObjectKey const& other) const;

private:
    CObjectType m_type;
    std::wstring m_instance;
    std::wstring m_composite;
};

extern CObjectKey const g_NullKey;

CObjectClass MakeObjectClass(std::wstring const& classValue);
CObjectType MakeObjectType(std::wstring const& classValue, std::wstring const& typeValue);
CObjectKey MakeObjectKey(std::wstring const& classValue, std::wstring const& typeValue, std::wstring const& instanceId);
SmartPtr<CObjectKey> MakePObjectKey(std::wstring const& classValue, std::wstring const& typeValue,
                                    std::wstring const& instanceId);
SmartPtr<CObjectKey> MakePObjectKey(CObjectKey const& key);
std::wstring GetClassValue(CObjectKey const& key);
std::wstring GetClassValue(CObjectType const& type);
std::wstring GetTypeValue(CObjectKey const& key);

} // namespace Rix
