#include "qe/exception_holder.h"

#include <cstring>
#include <typeinfo>

#include "ko/type_name.h"
#include "qe/guard.h"

namespace qe {
namespace {
ko::type_name_registration<CExceptionHolder> const holderName("class qe::CExceptionHolder");
} // namespace

CExceptionHolder::CExceptionHolder(EGeneric const& exception) : m_type(typeid(exception)), m_exception(exception) {}

CExceptionHolder::CExceptionHolder(CExceptionHolder const& other)
    : SmartPtrObj(other), m_type(other.m_type), m_exception(other.m_exception)
{
}

CExceptionHolder::CExceptionHolder(CExceptionHolder&& other) : CExceptionHolder(static_cast<CExceptionHolder const&>(other))
{
}

CExceptionHolder& CExceptionHolder::operator=(CExceptionHolder const& other)
{
    SmartPtrObj::operator=(other);
    m_type = other.m_type;
    m_exception = other.m_exception;
    return *this;
}

CExceptionHolder& CExceptionHolder::operator=(CExceptionHolder&& other)
{
    return *this = static_cast<CExceptionHolder const&>(other);
}

CExceptionHolder::~CExceptionHolder() = default;

EGeneric& CExceptionHolder::GetException() { return m_exception; }
EGeneric const& CExceptionHolder::GetException() const { return m_exception; }
TypeInfo CExceptionHolder::GetTypeInfo() const { return m_type; }

bool CExceptionHolder::IsTypeException(char const* kind) const
{
    _value_t const value = m_exception.get_value(Guard::Param_TypeName);
    if (!value.has_value() || value.size() == 0)
        return false;
    std::string const name = value.as_string();
    return name.size() == std::strlen(kind) && name == kind;
}

bool CExceptionHolder::IsAbortOperationException() const
{
    return IsTypeException(Guard::TypeName_AbortOperationException);
}
bool CExceptionHolder::IsArgumentException() const { return IsTypeException(Guard::TypeName_ArgumentException); }
bool CExceptionHolder::IsArgumentOutOfRangeException() const
{
    return IsTypeException(Guard::TypeName_ArgumentOutOfRangeException);
}
bool CExceptionHolder::IsBadCastException() const { return IsTypeException(Guard::TypeName_BadCastException); }
bool CExceptionHolder::IsComException() const { return IsTypeException(Guard::TypeName_ComException); }
bool CExceptionHolder::IsDBConnectionLostException() const
{
    return IsTypeException(Guard::TypeName_DBConnectionLostException);
}
bool CExceptionHolder::IsEmptyDelegateException() const
{
    return IsTypeException(Guard::TypeName_EmptyDelegateException);
}
bool CExceptionHolder::IsIndexOutOfRangeException() const
{
    return IsTypeException(Guard::TypeName_IndexOutOfRangeException);
}
bool CExceptionHolder::IsInvalidOperationException() const
{
    return IsTypeException(Guard::TypeName_InvalidOperationException);
}
bool CExceptionHolder::IsNotImplementedException() const
{
    return IsTypeException(Guard::TypeName_NotImplementedException);
}
bool CExceptionHolder::IsNullArgumentException() const
{
    return IsTypeException(Guard::TypeName_NullArgumentException);
}
bool CExceptionHolder::IsNullPointerException() const { return IsTypeException(Guard::TypeName_NullPointerException); }
bool CExceptionHolder::IsRuntimeException() const { return IsTypeException(Guard::TypeName_RuntimeException); }
bool CExceptionHolder::IsServiceBusyException() const { return IsTypeException(Guard::TypeName_ServiceBusyException); }
bool CExceptionHolder::IsServiceNotFoundException() const
{
    return IsTypeException(Guard::TypeName_ServiceNotFoundException);
}
bool CExceptionHolder::IsStructuredException() const
{
    return IsTypeException(Guard::TypeName_StructuredException);
}
bool CExceptionHolder::IsSystemException() const { return IsTypeException(Guard::TypeName_SystemException); }

bool CExceptionHolder::IsNetworkException() const
{
    return m_exception.get_value(Guard::Param_NetworkError).has_value();
}

} // namespace qe
