#include "drumlet/dependency_property.h"

namespace Velix {

CDependencyProperty::CDependencyProperty(std::wstring name, CPropertyMetadata* metadata, bool flag)
    : m_name(std::move(name)), m_metadata(metadata), m_flag(flag)
{
}

SmartPtr<CDependencyProperty> CDependencyProperty::Register(std::wstring const& name, CPropertyMetadata* metadata,
                                                            bool flag)
{
    return SmartPtr<CDependencyProperty>(new CDependencyProperty(name, metadata, flag));
}

} // namespace Velix
