#pragma once
// The framework's exceptions and the functions that raise them. Every
// exception is an EGeneric whose state is its ordered named values: the kind
// ("TypeName"), for most kinds a message text ("Text") from the framework's
// string table, the constructor's arguments, then what the caller adds (as a
// rule the place of the throw, see throw_place.h). The values travel to
// clients as they stand, so names, kinds and their order are fixed.
//
// Other modules catch the classes by type and test kinds by "TypeName"; they
// raise them only through the Throw functions.

#include <exception>
#include <string>
#include <typeinfo>

#include "ko/exceptions.h"
#include "platform/types.h"

class _com_error;
struct EXCEPTION_POINTERS;

namespace qe {

class Guard {
public:
    using NV = named_value;

    // The names of the named values.
    static char const* const Param_TypeName;             // "TypeName"
    static char const* const Param_ExceptionText;        // "Text"
    static char const* const Param_ArgumentName;         // "ArgumentName"
    static char const* const Param_Description;          // "Description"
    static char const* const Param_AllowableRange;       // "Range"
    static char const* const Param_IndexName;            // "IndexName"
    static char const* const Param_PointerName;          // "PointerName"
    static char const* const Param_Argument;             // "Argument"
    static char const* const Param_InvalidOperationName; // "InvalidOperationName"
    static char const* const Param_ServiceName;          // "ServiceName"
    static char const* const Param_AbortOperationName;   // "AbortOperationName"
    static char const* const Param_NotImplementedItemName;
    static char const* const Param_DbError;              // "DbError"
    static char const* const Param_DbErrorText;          // "DbErrorText"
    static char const* const Param_NetworkError;         // "Param_NetworkError"

    // The kind names stored under "TypeName".
    static char const* const TypeName_VelixException;
    static char const* const TypeName_SystemException;
    static char const* const TypeName_RuntimeException;
    static char const* const TypeName_ComException;
    static char const* const TypeName_StructuredException;
    static char const* const TypeName_BadCastException;
    static char const* const TypeName_NotImplementedException;
    static char const* const TypeName_ArgumentException;
    static char const* const TypeName_NullArgumentException;
    static char const* const TypeName_ArgumentOutOfRangeException;
    static char const* const TypeName_IndexOutOfRangeException;
    static char const* const TypeName_NullPointerException;
    static char const* const TypeName_InvalidOperationException;
    static char const* const TypeName_ServiceNotFoundException;
    static char const* const TypeName_AbortOperationException;
    static char const* const TypeName_EmptyDelegateException;
    static char const* const TypeName_DBConnectionLostException;
    static char const* const TypeName_ServiceBusyException;
    static char const* const TypeName_ServiceStopPendingException;
    static char const* const TypeName_PrivilegeNotHeldException;
    static char const* const TypeName_IncorrectCertificateException;
    static char const* const TypeName_TransportException;
    static char const* const TypeName_UnauthorizedAccessException;

    class CVelixBaseException : public EGeneric {
    public:
        CVelixBaseException() = default;
        CVelixBaseException(CVelixBaseException const& other) = default;
        CVelixBaseException& operator=(CVelixBaseException const& other) = default;
        ~CVelixBaseException() override;
    };

    class CArgumentException : public CVelixBaseException {
    public:
        CArgumentException(std::wstring const& argumentName, std::wstring const& description);
        explicit CArgumentException(std::wstring const& argumentName);
    };

    class CNullArgumentException : public CArgumentException {
    public:
        CNullArgumentException(std::wstring const& argumentName, std::wstring const& description);
        explicit CNullArgumentException(std::wstring const& argumentName);
    };

    class CArgumentOutOfRangeException : public CArgumentException {
    public:
        CArgumentOutOfRangeException(std::wstring const& argumentName, std::wstring const& range);
    };

    class CIndexOutOfRangeException : public CVelixBaseException {
    public:
        CIndexOutOfRangeException(std::wstring const& indexName, std::wstring const& range);
    };

    class CNullPointerException : public CVelixBaseException {
    public:
        CNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                              std::wstring const& argument);
        CNullPointerException(std::wstring const& pointerName, std::wstring const& description);
        explicit CNullPointerException(std::wstring const& pointerName);
    };

    class CInvalidOperationException : public CVelixBaseException {
    public:
        CInvalidOperationException(std::wstring const& operationName, std::wstring const& description,
                                   std::wstring const& argument);
        CInvalidOperationException(std::wstring const& operationName, std::wstring const& description);
        explicit CInvalidOperationException(std::wstring const& operationName);
    };

    class CServiceNotFoundException : public CVelixBaseException {
    public:
        CServiceNotFoundException(std::wstring const& serviceName, std::wstring const& description);
        explicit CServiceNotFoundException(std::wstring const& serviceName);
    };

    class CAbortOperationException : public CVelixBaseException {
    public:
        CAbortOperationException(std::wstring const& operationName, std::wstring const& description);
        explicit CAbortOperationException(std::wstring const& operationName);
    };

    class CDBConnectionLostException : public CVelixBaseException {
    public:
        CDBConnectionLostException();
        CDBConnectionLostException(ULONG errorCode, std::wstring const& errorText);
    };

    class CServiceBusyException : public CVelixBaseException {
    public:
        CServiceBusyException();
        explicit CServiceBusyException(std::wstring const& description);
    };

    class CServiceStopPendingException : public CVelixBaseException {
    public:
        CServiceStopPendingException();
        explicit CServiceStopPendingException(std::wstring const& description);
    };

    class CPrivilegeNotHeldException : public CVelixBaseException {
    public:
        CPrivilegeNotHeldException();
    };

    class CIncorrectCertificateException : public CVelixBaseException {
    public:
        CIncorrectCertificateException();
    };

    class CTransportException : public CVelixBaseException {
    public:
        // "Text" is message 2216, followed by the system HTTP library's text
        // for the code when it has one.
        explicit CTransportException(ULONG networkError);
    };

    class CUnauthorizedAccessException : public CVelixBaseException {
    public:
        CUnauthorizedAccessException();
        explicit CUnauthorizedAccessException(std::wstring const& description);
    };

    class CEmptyDelegateException : public CVelixBaseException {
    public:
        CEmptyDelegateException();
    };

    // The framework throws: the exception of the kind, then each trailing
    // value set by name (a name already there keeps its place and takes the
    // new value), thrown as its own class.
    [[noreturn]] static void ThrowAbortOperationException(std::wstring const& operationName,
                                                          std::wstring const& description, NV const& v1,
                                                          NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowAbortOperationException(std::wstring const& operationName, NV const& v1,
                                                          NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName, std::wstring const& description);
    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName, std::wstring const& description,
                                                    NV const& v1);
    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName, std::wstring const& description,
                                                    NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName, std::wstring const& description,
                                                    NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName);
    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName, NV const& v1);
    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowArgumentException(std::wstring const& argumentName, NV const& v1, NV const& v2,
                                                    NV const& v3);

    [[noreturn]] static void ThrowArgumentOutOfRangeException(std::wstring const& argumentName,
                                                              std::wstring const& range);
    [[noreturn]] static void ThrowArgumentOutOfRangeException(std::wstring const& argumentName,
                                                              std::wstring const& range, NV const& v1);
    [[noreturn]] static void ThrowArgumentOutOfRangeException(std::wstring const& argumentName,
                                                              std::wstring const& range, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowArgumentOutOfRangeException(std::wstring const& argumentName,
                                                              std::wstring const& range, NV const& v1, NV const& v2,
                                                              NV const& v3);

    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName,
                                                        std::wstring const& description);
    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName,
                                                        std::wstring const& description, NV const& v1);
    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName,
                                                        std::wstring const& description, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName,
                                                        std::wstring const& description, NV const& v1, NV const& v2,
                                                        NV const& v3);
    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName);
    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName, NV const& v1);
    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName, NV const& v1,
                                                        NV const& v2);
    [[noreturn]] static void ThrowNullArgumentException(std::wstring const& argumentName, NV const& v1,
                                                        NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowIndexOutOfRangeException(std::wstring const& indexName, std::wstring const& range);
    [[noreturn]] static void ThrowIndexOutOfRangeException(std::wstring const& indexName, std::wstring const& range,
                                                           NV const& v1);
    [[noreturn]] static void ThrowIndexOutOfRangeException(std::wstring const& indexName, std::wstring const& range,
                                                           NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowIndexOutOfRangeException(std::wstring const& indexName, std::wstring const& range,
                                                           NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                       std::wstring const& argument);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                       std::wstring const& argument, NV const& v1);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                       std::wstring const& argument, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                       std::wstring const& argument, NV const& v1, NV const& v2,
                                                       NV const& v3);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName,
                                                       std::wstring const& description);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                       NV const& v1);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                       NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                       NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, NV const& v1);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowNullPointerException(std::wstring const& pointerName, NV const& v1, NV const& v2,
                                                       NV const& v3);

    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description,
                                                            std::wstring const& argument);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description,
                                                            std::wstring const& argument, NV const& v1);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description,
                                                            std::wstring const& argument, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description,
                                                            std::wstring const& argument, NV const& v1, NV const& v2,
                                                            NV const& v3);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description, NV const& v1);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description, NV const& v1,
                                                            NV const& v2);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName,
                                                            std::wstring const& description, NV const& v1,
                                                            NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName, NV const& v1);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName, NV const& v1,
                                                            NV const& v2);
    [[noreturn]] static void ThrowInvalidOperationException(std::wstring const& operationName, NV const& v1,
                                                            NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowServiceNotFoundException(std::wstring const& serviceName,
                                                           std::wstring const& description, NV const& v1,
                                                           NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowServiceNotFoundException(std::wstring const& serviceName, NV const& v1,
                                                           NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowServiceBusyException(std::wstring const& description, NV const& v1, NV const& v2,
                                                       NV const& v3);
    [[noreturn]] static void ThrowServiceBusyException(NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowServiceStopPendingException(std::wstring const& description, NV const& v1,
                                                              NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowServiceStopPendingException(NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowUnauthorizedAccessException(std::wstring const& description, NV const& v1,
                                                              NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowUnauthorizedAccessException(NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowPrivilegeNotHeldException(NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowIncorrectCertificateException(NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowDBConnectionLostException(NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowDBConnectionLostException(ULONG errorCode, std::wstring const& errorText,
                                                            NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowTransportException(ULONG networkError, NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowEmptyDelegateException();

    // The utility library's exceptions, tagged with their kind. The kind is
    // set last, so a caller's "TypeName" never replaces it.
    [[noreturn]] static void ThrowSystemException(int code);
    [[noreturn]] static void ThrowSystemException(int code, NV const& v1);
    [[noreturn]] static void ThrowSystemException(int code, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowSystemException(int code, NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowSystemException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4);
    [[noreturn]] static void ThrowSystemException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4,
                                                  NV const& v5);

    [[noreturn]] static void ThrowRuntimeException(int code);
    [[noreturn]] static void ThrowRuntimeException(int code, NV const& v1);
    [[noreturn]] static void ThrowRuntimeException(int code, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowRuntimeException(int code, NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowRuntimeException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4);
    [[noreturn]] static void ThrowRuntimeException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4,
                                                   NV const& v5);

    [[noreturn]] static void ThrowComException(_com_error const& error);
    [[noreturn]] static void ThrowComException(_com_error const& error, NV const& v1);
    [[noreturn]] static void ThrowComException(_com_error const& error, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowComException(_com_error const& error, NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowComException(_com_error const& error, NV const& v1, NV const& v2, NV const& v3,
                                               NV const& v4);

    // The fault's exception for the calling thread (its crash dump included).
    [[noreturn]] static void ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers);
    [[noreturn]] static void ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers,
                                                      NV const& v1);
    [[noreturn]] static void ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers,
                                                      NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers,
                                                      NV const& v1, NV const& v2, NV const& v3);

    [[noreturn]] static void ThrowBadCastException(std::type_info const& from, std::type_info const& to);
    [[noreturn]] static void ThrowBadCastException(std::type_info const& from, std::type_info const& to,
                                                   NV const& v1);
    [[noreturn]] static void ThrowBadCastException(std::type_info const& from, std::type_info const& to,
                                                   NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowBadCastException(std::type_info const& from, std::type_info const& to,
                                                   NV const& v1, NV const& v2, NV const& v3);

    // A plain EGeneric: "NotImplementedItemName", the values, then the kind.
    [[noreturn]] static void ThrowNotImplementedException(std::wstring const& itemName);
    [[noreturn]] static void ThrowNotImplementedException(std::wstring const& itemName, NV const& v1);
    [[noreturn]] static void ThrowNotImplementedException(std::wstring const& itemName, NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowNotImplementedException(std::wstring const& itemName, NV const& v1, NV const& v2,
                                                          NV const& v3);

    // A plain EGeneric with the caller's values and the kind "VelixException".
    [[noreturn]] static void ThrowException();
    [[noreturn]] static void ThrowException(NV const& v1);
    [[noreturn]] static void ThrowException(NV const& v1, NV const& v2);
    [[noreturn]] static void ThrowException(NV const& v1, NV const& v2, NV const& v3);
    [[noreturn]] static void ThrowException(NV const& v1, NV const& v2, NV const& v3, NV const& v4);
    [[noreturn]] static void ThrowException(NV const& v1, NV const& v2, NV const& v3, NV const& v4, NV const& v5);
    [[noreturn]] static void ThrowException(NV const& v1, NV const& v2, NV const& v3, NV const& v4, NV const& v5,
                                            NV const& v6);

    // A heap copy of the exception's named values, always of class EGeneric;
    // the caller deletes it.
    static EGeneric* CreateException(EGeneric const& exception);
    // A heap EGeneric holding only "Description" = what() (narrow). An
    // EGeneric passed this way keeps only its text: callers that have an
    // EGeneric pass it as one.
    static EGeneric* CreateException(std::exception const& exception);
};

} // namespace qe
