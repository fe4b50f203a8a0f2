#include "drumlet/dependency_object.h"

#include "qe/guard.h"

namespace Velix {

namespace {
[[noreturn]] void ThrowNotRegistered(CDependencyProperty const* property)
{
    qe::Guard::ThrowArgumentException(L"property", property ? L"The property \"" + property->GetName() +
                                                                  L"\" is not registered on the object"
                                                            : std::wstring(L"No property given"));
}
} // namespace

CDependencyObject::~CDependencyObject() = default;

CDependencyObject::Slot* CDependencyObject::Find(CDependencyProperty const* property)
{
    for (auto& slot : m_slots)
        if (slot.property.get() == property)
            return &slot;
    return nullptr;
}

CDependencyObject::Slot const* CDependencyObject::Find(CDependencyProperty const* property) const
{
    return const_cast<CDependencyObject*>(this)->Find(property);
}

void CDependencyObject::RegisterProperty(SmartPtr<CDependencyProperty> const& property)
{
    if (!property)
        qe::Guard::ThrowArgumentException(L"property", L"No property given");
    std::lock_guard lock(m_lock);
    for (auto const& slot : m_slots)
        if (slot.property->GetName() == property->GetName())
            qe::Guard::ThrowArgumentException(L"property", L"A property named \"" + property->GetName() +
                                                               L"\" is already registered on the object");
    m_slots.push_back(Slot{property, _value_t(), {}});
}

CDependencyObject::LinkSource const& CDependencyObject::Choose(std::vector<LinkSource> const& sources)
{
    LinkSource const* best = &sources.front();
    std::uint64_t bestOrder = best->object->GetStartOrder();
    for (auto const& source : sources) {
        std::uint64_t const order = source.object->GetStartOrder();
        if (order > bestOrder) {
            best = &source;
            bestOrder = order;
        }
    }
    return *best;
}

void CDependencyObject::SetValue(SmartPtr<CDependencyProperty> const& property, _value_t const& value)
{
    CDependencyObject* object = this;
    SmartPtr<CDependencyProperty> current = property;
    // Links are followed one object at a time, never holding two locks; the
    // runtime refused cycles when it linked.
    for (;;) {
        std::unique_lock lock(object->m_lock);
        Slot* const slot = object->Find(current.get());
        if (!slot)
            ThrowNotRegistered(current.get());
        if (slot->sources.empty()) {
            slot->value = value;
            return;
        }
        LinkSource const next = Choose(slot->sources);
        lock.unlock();
        object = next.object;
        current = next.property;
    }
}

_value_t CDependencyObject::GetValue(SmartPtr<CDependencyProperty> const& property) const
{
    CDependencyObject const* object = this;
    SmartPtr<CDependencyProperty> current = property;
    for (;;) {
        std::unique_lock lock(object->m_lock);
        Slot const* const slot = object->Find(current.get());
        if (!slot)
            ThrowNotRegistered(current.get());
        if (slot->sources.empty())
            return slot->value;
        LinkSource const next = Choose(slot->sources);
        lock.unlock();
        object = next.object;
        current = next.property;
    }
}

SmartPtr<CDependencyProperty> CDependencyObject::GetPropertyByName(std::wstring const& name) const
{
    std::lock_guard lock(m_lock);
    for (auto const& slot : m_slots)
        if (slot.property->GetName() == name)
            return slot.property;
    return SmartPtr<CDependencyProperty>();
}

std::vector<SmartPtr<CDependencyProperty>> CDependencyObject::GetProperties() const
{
    std::lock_guard lock(m_lock);
    std::vector<SmartPtr<CDependencyProperty>> properties;
    for (auto const& slot : m_slots)
        properties.push_back(slot.property);
    return properties;
}

void CDependencyObject::LinkProperty(SmartPtr<CDependencyProperty> const& property, std::vector<LinkSource> sources)
{
    if (sources.empty())
        qe::Guard::ThrowArgumentException(L"sources", L"A link needs a source");
    std::lock_guard lock(m_lock);
    Slot* const slot = Find(property.get());
    if (!slot)
        ThrowNotRegistered(property.get());
    slot->sources = std::move(sources);
}

std::vector<CDependencyObject::LinkSource> CDependencyObject::GetLinkSources(
    SmartPtr<CDependencyProperty> const& property) const
{
    std::lock_guard lock(m_lock);
    Slot const* const slot = Find(property.get());
    return slot ? slot->sources : std::vector<LinkSource>();
}

void CDependencyObject::FreezeLinks()
{
    // The linked properties under the lock; their values then without it,
    // since reading one follows its link into other objects. Most objects
    // link nothing, and every activity of an ending instance comes here.
    std::vector<SmartPtr<CDependencyProperty>> linked;
    {
        std::lock_guard lock(m_lock);
        for (auto const& slot : m_slots)
            if (!slot.sources.empty())
                linked.push_back(slot.property);
    }
    if (linked.empty())
        return;
    std::vector<std::pair<SmartPtr<CDependencyProperty>, _value_t>> values;
    for (auto const& property : linked)
        values.emplace_back(property, GetValue(property));
    std::lock_guard lock(m_lock);
    for (auto& [property, value] : values) {
        Slot* const slot = Find(property.get());
        slot->sources.clear();
        slot->value = value;
    }
}

} // namespace Velix
