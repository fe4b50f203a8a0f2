#pragma once
// An object that keeps values under the dependency properties it registered.
// A property may be linked to a property of another object for the life of a
// workflow instance: reads then yield the source's value and writes store into
// it. Every operation is safe from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "drumlet/dependency_property.h"
#include "ko/smart_ptr.h"
#include "ko/value.h"

namespace Velix {

class CDependencyObject : public virtual SmartPtrObj {
public:
    CDependencyObject() = default;
    CDependencyObject(CDependencyObject const&) = delete;
    CDependencyObject& operator=(CDependencyObject const&) = delete;
    ~CDependencyObject() override;

    // Each property name once per object: a null property or a second property
    // of a registered name raises the argument error "property".
    void RegisterProperty(SmartPtr<CDependencyProperty> const& property);
    // A property this object did not register raises the argument error "property".
    void SetValue(SmartPtr<CDependencyProperty> const& property, _value_t const& value);
    // Empty until set (or until the linked source is set).
    _value_t GetValue(SmartPtr<CDependencyProperty> const& property) const;
    // The registered property of that name (exact), or null.
    SmartPtr<CDependencyProperty> GetPropertyByName(std::wstring const& name) const;
    // The registered properties in the order of registration.
    std::vector<SmartPtr<CDependencyProperty>> GetProperties() const;

    // The runtime's side of links. Candidates are the sources one name may
    // stand for; a read or write goes to the one that started last (the first
    // when none has started). The runtime refuses cycles before it links and
    // keeps the sources alive while the link stands.
    struct LinkSource {
        CDependencyObject* object;
        SmartPtr<CDependencyProperty> property;
    };
    void LinkProperty(SmartPtr<CDependencyProperty> const& property, std::vector<LinkSource> sources);
    // Ends every link of this object, keeping the value it read last as the
    // object's own; the sources may go after this.
    void FreezeLinks();
    std::vector<LinkSource> GetLinkSources(SmartPtr<CDependencyProperty> const& property) const;

protected:
    // The order in which the object started in its instance; 0 when it has
    // not. Links choose among candidates by it.
    virtual std::uint64_t GetStartOrder() const { return 0; }

private:
    struct Slot {
        SmartPtr<CDependencyProperty> property;
        _value_t value;
        std::vector<LinkSource> sources;
    };
    Slot* Find(CDependencyProperty const* property);
    Slot const* Find(CDependencyProperty const* property) const;
    static LinkSource const& Choose(std::vector<LinkSource> const& sources);

    mutable std::mutex m_lock;
    std::vector<Slot> m_slots;
};

} // namespace Velix
