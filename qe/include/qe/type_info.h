#pragma once
// A comparable, copyable handle of a type: the key under which services are
// registered and held exceptions identified.

#include <typeinfo>

namespace qe {

class TypeInfo {
public:
    TypeInfo(std::type_info const& type) noexcept : m_type(&type) {}
    // Refers to a private placeholder type that no other code can name.
    TypeInfo() noexcept;
    TypeInfo(TypeInfo const&) noexcept = default;
    TypeInfo& operator=(TypeInfo const&) noexcept = default;

    std::type_info const& Get() const noexcept { return *m_type; }
    // The readable type name, as the system prints it.
    char const* GetName() const;
    // The decorated name: the same text for one type in every module.
    char const* GetRawName() const noexcept { return m_type->name(); }
    bool Before(TypeInfo const& other) const noexcept { return m_type->before(*other.m_type); }

private:
    std::type_info const* m_type;
};

} // namespace qe
