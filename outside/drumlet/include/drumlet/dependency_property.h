#pragma once
// Dependency properties: named handles that objects register and keep values
// under. A handle is made once per property, as a rule when a library loads,
// and compared by identity: two registrations of one name are two properties.

#include <cstdint>
#include <string>

#include "ko/smart_ptr.h"

namespace Velix {

// What a property carries besides its name; the runtime reads nothing of it.
class CPropertyMetadata : public virtual SmartPtrObj {
public:
    ~CPropertyMetadata() override = default;
};

// Metadata with one number, kept as given (0 when none is given).
class CValuePropertyMetadata : public CPropertyMetadata {
public:
    CValuePropertyMetadata() = default;
    explicit CValuePropertyMetadata(std::int32_t value) : m_value(value) {}
    std::int32_t GetValue() const { return m_value; }

private:
    std::int32_t m_value = 0;
};

class CDependencyProperty : public virtual SmartPtrObj {
public:
    // A new handle on every call. The property owns the metadata it is given
    // (callers pass a new object; null is kept as null).
    static SmartPtr<CDependencyProperty> Register(std::wstring const& name, CPropertyMetadata* metadata, bool flag);

    std::wstring const& GetName() const { return m_name; }
    bool GetFlag() const { return m_flag; }
    SmartPtr<CPropertyMetadata> GetMetadata() const { return m_metadata; }

private:
    CDependencyProperty(std::wstring name, CPropertyMetadata* metadata, bool flag);

    std::wstring const m_name;
    SmartPtr<CPropertyMetadata> const m_metadata;
    bool const m_flag;
};

} // namespace Velix
