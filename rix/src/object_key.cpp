#include "rix/object_key.h"

#include "platform/utf16.h"

namespace Rix {

// Built in this one unit, the class text first: the null key is made from it.
std::wstring const CEmptyObjectClass::EmptyObjectClass = L"Empty";
CObjectKey const g_NullKey(CObjectType(CEmptyObjectClass()), L"F01F1A5B-51FB-4aa3-991D-EA32D9CB564E");

CObjectKey::CObjectKey(CObjectType const& type, std::wstring const& instanceId)
    : m_type(type), m_instance(instanceId), m_composite(instanceId + type.GetTypeValue() + type.GetObjectClass().GetClassValue())
{
}

CObjectKey::CObjectKey(CObjectKey const& other)
    : SmartPtrObj(), m_type(other.m_type), m_instance(other.m_instance), m_composite(other.m_composite)
{
}

CObjectKey::CObjectKey(CObjectKey&& other) noexcept
    : SmartPtrObj(), m_type(std::move(other.m_type)), m_instance(std::move(other.m_instance)),
      m_composite(std::move(other.m_composite))
{
}

CObjectKey& CObjectKey::operator=(CObjectKey const& other)
{
    m_type = other.m_type;
    m_instance = other.m_instance;
    m_composite = other.m_composite;
    return *this;
}

CObjectKey& CObjectKey::operator=(CObjectKey&& other) noexcept
{
    m_type = std::move(other.m_type);
    m_instance = std::move(other.m_instance);
    m_composite = std::move(other.m_composite);
    return *this;
}

bool CObjectKey::operator<(CObjectKey const& other) const
{
    return platform::CompareUtf16Units(m_composite, other.m_composite) < 0;
}

CObjectClass MakeObjectClass(std::wstring const& classValue) { return CObjectClass(classValue); }

CObjectType MakeObjectType(std::wstring const& classValue, std::wstring const& typeValue)
{
    return CObjectType(CObjectClass(classValue), typeValue);
}

CObjectKey MakeObjectKey(std::wstring const& classValue, std::wstring const& typeValue, std::wstring const& instanceId)
{
    return CObjectKey(MakeObjectType(classValue, typeValue), instanceId);
}

SmartPtr<CObjectKey> MakePObjectKey(std::wstring const& classValue, std::wstring const& typeValue,
                                    std::wstring const& instanceId)
{
    return SmartPtr<CObjectKey>(new CObjectKey(MakeObjectKey(classValue, typeValue, instanceId)));
}

SmartPtr<CObjectKey> MakePObjectKey(CObjectKey const& key) { return SmartPtr<CObjectKey>(new CObjectKey(key)); }

std::wstring GetClassValue(CObjectKey const& key) { return key.GetObjectType().GetObjectClass().GetClassValue(); }
std::wstring GetClassValue(CObjectType const& type) { return type.GetObjectClass().GetClassValue(); }
std::wstring GetTypeValue(CObjectKey const& key) { return key.GetObjectType().GetTypeValue(); }

} // namespace Rix
