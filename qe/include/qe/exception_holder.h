#pragma once
// A caught exception kept beyond its handler: the run-time type it had and a
// copy of its named values (as a plain EGeneric). Kinds are told apart by the
// value "TypeName", never by class, so an exception rebuilt from a reply
// answers as the one it was made from.

#include "ko/exceptions.h"
#include "ko/smart_ptr.h"
#include "qe/type_info.h"

namespace qe {

class CExceptionHolder : public virtual SmartPtrObj {
public:
    explicit CExceptionHolder(EGeneric const& exception);
    // Moving copies, as a caught exception is shared by whoever holds it.
    CExceptionHolder(CExceptionHolder const& other);
    CExceptionHolder(CExceptionHolder&& other);
    CExceptionHolder& operator=(CExceptionHolder const& other);
    CExceptionHolder& operator=(CExceptionHolder&& other);
    ~CExceptionHolder() override;

    // The held copy: to read its values, change them, or throw it again.
    EGeneric& GetException();
    EGeneric const& GetException() const;
    TypeInfo GetTypeInfo() const;

    bool IsAbortOperationException() const;
    bool IsArgumentException() const;
    bool IsArgumentOutOfRangeException() const;
    bool IsBadCastException() const;
    bool IsComException() const;
    bool IsDBConnectionLostException() const;
    bool IsEmptyDelegateException() const;
    bool IsIndexOutOfRangeException() const;
    bool IsInvalidOperationException() const;
    bool IsNotImplementedException() const;
    bool IsNullArgumentException() const;
    bool IsNullPointerException() const;
    bool IsRuntimeException() const;
    bool IsServiceBusyException() const;
    bool IsServiceNotFoundException() const;
    bool IsStructuredException() const;
    bool IsSystemException() const;
    // A network failure: the exception carries a "Param_NetworkError" value
    // (a transport failure), whatever its kind and code.
    bool IsNetworkException() const;

private:
    bool IsTypeException(char const* kind) const;

    TypeInfo m_type;
    EGeneric m_exception;
};

} // namespace qe
