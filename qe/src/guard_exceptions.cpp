// The framework's exception classes and the names of their values.

#include "ko/type_name.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/ui_language.h"
#include "qe/guard.h"
#include "qe/message_ids.h"
#include "qe/messages.h"

namespace qe {

// These are the names under which the constructors below store their values with put_value; a
// reader has to use the same name to get a value back. Each pointer is set from a string literal,
// which is constant initialization, so the names are ready before any start-up code runs and other
// static objects may use them. "Range" serves both the argument and the index exception, so a
// reader has to look at TypeName to know which limit it holds.
char const* const Guard::Param_TypeName = "TypeName";
char const* const Guard::Param_ExceptionText = "Text";
char const* const Guard::Param_ArgumentName = "ArgumentName";
char const* const Guard::Param_Description = "Description";
char const* const Guard::Param_AllowableRange = "Range";
char const* const Guard::Param_IndexName = "IndexName";
char const* const Guard::Param_PointerName = "PointerName";
char const* const Guard::Param_Argument = "Argument";
char const* const Guard::Param_InvalidOperationName = "InvalidOperationName";
char const* const Guard::Param_ServiceName = "ServiceName";
char const* const Guard::Param_AbortOperationName = "AbortOperationName";
char const* const Guard::Param_NotImplementedItemName = "NotImplementedItemName";
char const* const Guard::Param_DbError = "DbError";
char const* const Guard::Param_DbErrorText = "DbErrorText";
char const* const Guard::Param_NetworkError = "Param_NetworkError";

// These strings are stored under TypeName and tell a reader the kind without the C++ type.
// SystemException, RuntimeException, ComException, StructuredException and BadCastException are
// put on the utility library's own exception classes, while VelixException and
// NotImplementedException go on a plain EGeneric, so for those kinds the string is the framework's
// only mark. Changing one changes what any code comparing TypeName sees.
char const* const Guard::TypeName_VelixException = "VelixException";
char const* const Guard::TypeName_SystemException = "SystemException";
char const* const Guard::TypeName_RuntimeException = "RuntimeException";
char const* const Guard::TypeName_ComException = "ComException";
char const* const Guard::TypeName_StructuredException = "StructuredException";
char const* const Guard::TypeName_BadCastException = "BadCastException";
char const* const Guard::TypeName_NotImplementedException = "NotImplementedException";
char const* const Guard::TypeName_ArgumentException = "ArgumentException";
char const* const Guard::TypeName_NullArgumentException = "NullArgumentException";
char const* const Guard::TypeName_ArgumentOutOfRangeException = "ArgumentOutOfRangeException";
char const* const Guard::TypeName_IndexOutOfRangeException = "IndexOutOfRangeException";
char const* const Guard::TypeName_NullPointerException = "NullPointerException";
char const* const Guard::TypeName_InvalidOperationException = "InvalidOperationException";
char const* const Guard::TypeName_ServiceNotFoundException = "ServiceNotFoundException";
char const* const Guard::TypeName_AbortOperationException = "AbortOperationException";
char const* const Guard::TypeName_EmptyDelegateException = "EmptyDelegateException";
char const* const Guard::TypeName_DBConnectionLostException = "DBConnectionLostException";
char const* const Guard::TypeName_ServiceBusyException = "ServiceBusyException";
char const* const Guard::TypeName_ServiceStopPendingException = "ServiceStopPendingException";
char const* const Guard::TypeName_PrivilegeNotHeldException = "PrivilegeNotHeldException";
char const* const Guard::TypeName_IncorrectCertificateException = "IncorrectCertificateException";
char const* const Guard::TypeName_TransportException = "TransportException";
char const* const Guard::TypeName_UnauthorizedAccessException = "UnauthorizedAccessException";

namespace {

// The printable names of the classes, as the system spells them.
ko::type_name_registration<Guard::CVelixBaseException> const n0("class qe::Guard::CVelixBaseException");
// Each registration ties a template argument to the spelling of that same class, with the leading
// "class " that the Microsoft compiler's type_info::name gives. The two must agree, since nothing
// here checks the string against the type. The objects exist for their constructors, which run
// during static initialization, so a name may not be registered yet when another unit's static
// objects are built.
ko::type_name_registration<Guard::CArgumentException> const n1("class qe::Guard::CArgumentException");
ko::type_name_registration<Guard::CNullArgumentException> const n2("class qe::Guard::CNullArgumentException");
ko::type_name_registration<Guard::CArgumentOutOfRangeException> const
    n3("class qe::Guard::CArgumentOutOfRangeException");
ko::type_name_registration<Guard::CIndexOutOfRangeException> const n4("class qe::Guard::CIndexOutOfRangeException");
ko::type_name_registration<Guard::CNullPointerException> const n5("class qe::Guard::CNullPointerException");
ko::type_name_registration<Guard::CInvalidOperationException> const
    n6("class qe::Guard::CInvalidOperationException");
ko::type_name_registration<Guard::CServiceNotFoundException> const n7("class qe::Guard::CServiceNotFoundException");
ko::type_name_registration<Guard::CAbortOperationException> const n8("class qe::Guard::CAbortOperationException");
ko::type_name_registration<Guard::CDBConnectionLostException> const
    n9("class qe::Guard::CDBConnectionLostException");
ko::type_name_registration<Guard::CServiceBusyException> const n10("class qe::Guard::CServiceBusyException");
ko::type_name_registration<Guard::CServiceStopPendingException> const
    n11("class qe::Guard::CServiceStopPendingException");
ko::type_name_registration<Guard::CPrivilegeNotHeldException> const
    n12("class qe::Guard::CPrivilegeNotHeldException");
ko::type_name_registration<Guard::CIncorrectCertificateException> const
    n13("class qe::Guard::CIncorrectCertificateException");
ko::type_name_registration<Guard::CTransportException> const n14("class qe::Guard::CTransportException");
ko::type_name_registration<Guard::CUnauthorizedAccessException> const
    n15("class qe::Guard::CUnauthorizedAccessException");
ko::type_name_registration<Guard::CEmptyDelegateException> const n16("class qe::Guard::CEmptyDelegateException");

// The kind and, where it has one, the message of a framework exception.
void Tag(EGeneric& e, char const* kind, unsigned int message)
{
    // The literal is wrapped in std::string so that the kind is stored as a narrow string, the
    // same form RaiseKind uses. The kind must not be null, because std::string cannot be built
    // from a null pointer; the callers pass the TypeName constants.
    e.put_value(Guard::Param_TypeName, std::string(kind));
    // The text is loaded while the exception is being built and stored as a value, so a handler
    // sees the wording chosen at that moment, even if it reads it much later.
    e.put_value(Guard::Param_ExceptionText, LoadResourceString(message));
}

// The text the system's HTTP library has for a network error code, without
// its line breaks; empty when it has none.
std::wstring NetworkErrorText(ULONG networkError)
{
    // The library is mapped only as data, which is enough to reach its message table and runs none
    // of its code. This and the later calls may change the thread's last error, so a caller that
    // still needs that code must have saved it before.
    HMODULE const winhttp = LoadLibraryExW(L"WinHttp.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Failing to load the library counts as having no text, so building the transport exception
    // goes on with its general message alone.
    if (!winhttp)
        return {};
    wchar_t* buffer = nullptr;
    // With the allocate flag the function writes the address of a block of its own into the
    // pointer it is given, hence the cast of buffer's address; the size 0 is then a minimum and
    // not a limit. The lookup covers this module's table and not the system's, so a plain Win32
    // code such as 5 is not searched for among the system messages.
    DWORD const length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                            FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                        winhttp, networkError, MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
                                        reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    // A length of 0 means that the lookup failed and no block was handed over, so there is nothing
    // to copy or free. Otherwise the length leaves out the terminating null, and exactly that many
    // characters are copied.
    if (length > 0) {
        text.assign(buffer, length);
        // The block came from the system's local heap, so it goes back through LocalFree and not
        // delete; text already has its own copy.
        LocalFree(buffer);
    }
    FreeLibrary(winhttp);
    return text;
}

} // namespace

// Defaulted here and not in the class, so the destructor's code is generated in this unit instead
// of in each one that includes the header.
Guard::CVelixBaseException::~CVelixBaseException() = default;

// Leaves four values: TypeName, Text, ArgumentName and Description. An empty description is still
// stored, so a caller with nothing to say should use the shorter constructor, which leaves the
// name out altogether.
Guard::CArgumentException::CArgumentException(std::wstring const& argumentName, std::wstring const& description)
{
    Tag(*this, TypeName_ArgumentException, msg::ArgumentError);
    put_value(Param_ArgumentName, argumentName);
    put_value(Param_Description, description);
}

Guard::CArgumentException::CArgumentException(std::wstring const& argumentName)
{
    Tag(*this, TypeName_ArgumentException, msg::ArgumentError);
    put_value(Param_ArgumentName, argumentName);
}

// The base constructor runs first and tags the object as an ArgumentException. The body then tags
// it again under the same two names, so the narrower kind and message have to come second;
// ArgumentName and Description stay as the base stored them.
Guard::CNullArgumentException::CNullArgumentException(std::wstring const& argumentName,
                                                      std::wstring const& description)
    : CArgumentException(argumentName, description)
{
    Tag(*this, TypeName_NullArgumentException, msg::NullArgument);
}

Guard::CNullArgumentException::CNullArgumentException(std::wstring const& argumentName)
    : CArgumentException(argumentName)
{
    Tag(*this, TypeName_NullArgumentException, msg::NullArgument);
}

// Uses the base constructor without a description, so the object holds ArgumentName and Range but
// no Description. The range is text for the reader and is not compared with anything.
Guard::CArgumentOutOfRangeException::CArgumentOutOfRangeException(std::wstring const& argumentName,
                                                                  std::wstring const& range)
    : CArgumentException(argumentName)
{
    Tag(*this, TypeName_ArgumentOutOfRangeException, msg::ArgumentOutOfRange);
    put_value(Param_AllowableRange, range);
}

// Stores the name under IndexName and not ArgumentName, so code that looks for an argument's name
// will not find one here.
Guard::CIndexOutOfRangeException::CIndexOutOfRangeException(std::wstring const& indexName, std::wstring const& range)
{
    Tag(*this, TypeName_IndexOutOfRangeException, msg::IndexOutOfRange);
    put_value(Param_IndexName, indexName);
    put_value(Param_AllowableRange, range);
}

// The three constructors form a chain: this one calls the two-string form, which calls the
// one-string form. Bodies run from the innermost outwards, so the values are put in the order
// TypeName, Text, PointerName, Description, Argument, and the tagging happens once.
Guard::CNullPointerException::CNullPointerException(std::wstring const& pointerName, std::wstring const& description,
                                                    std::wstring const& argument)
    : CNullPointerException(pointerName, description)
{
    put_value(Param_Argument, argument);
}

Guard::CNullPointerException::CNullPointerException(std::wstring const& pointerName, std::wstring const& description)
    : CNullPointerException(pointerName)
{
    put_value(Param_Description, description);
}

Guard::CNullPointerException::CNullPointerException(std::wstring const& pointerName)
{
    Tag(*this, TypeName_NullPointerException, msg::NullPointer);
    put_value(Param_PointerName, pointerName);
}

// Chained in the same way as the null pointer constructors: the one-string form tags the object
// and stores the name, and each longer form adds one value after it.
Guard::CInvalidOperationException::CInvalidOperationException(std::wstring const& operationName,
                                                              std::wstring const& description,
                                                              std::wstring const& argument)
    : CInvalidOperationException(operationName, description)
{
    put_value(Param_Argument, argument);
}

Guard::CInvalidOperationException::CInvalidOperationException(std::wstring const& operationName,
                                                              std::wstring const& description)
    : CInvalidOperationException(operationName)
{
    put_value(Param_Description, description);
}

Guard::CInvalidOperationException::CInvalidOperationException(std::wstring const& operationName)
{
    Tag(*this, TypeName_InvalidOperationException, msg::InvalidOperation);
    put_value(Param_InvalidOperationName, operationName);
}

// Adds its description after the shorter constructor has done the tagging, so both forms share one
// kind and one message.
Guard::CServiceNotFoundException::CServiceNotFoundException(std::wstring const& serviceName,
                                                            std::wstring const& description)
    : CServiceNotFoundException(serviceName)
{
    put_value(Param_Description, description);
}

Guard::CServiceNotFoundException::CServiceNotFoundException(std::wstring const& serviceName)
{
    Tag(*this, TypeName_ServiceNotFoundException, msg::ServiceNotFound);
    put_value(Param_ServiceName, serviceName);
}

// The operation is stored under AbortOperationName, a different name from the one an invalid
// operation uses.
Guard::CAbortOperationException::CAbortOperationException(std::wstring const& operationName,
                                                          std::wstring const& description)
    : CAbortOperationException(operationName)
{
    put_value(Param_Description, description);
}

Guard::CAbortOperationException::CAbortOperationException(std::wstring const& operationName)
{
    Tag(*this, TypeName_AbortOperationException, msg::OperationAborted);
    put_value(Param_AbortOperationName, operationName);
}

// Stores no error code or error text, so a reader has to allow for DbError and DbErrorText being
// absent from this kind.
Guard::CDBConnectionLostException::CDBConnectionLostException()
{
    Tag(*this, TypeName_DBConnectionLostException, msg::DbConnectionLost);
}

// Does not go through Tag, because the message is built from the error instead of being loaded as
// it stands. The arguments go in as code and then text, and the placeholders of the message
// resource have to follow that order.
Guard::CDBConnectionLostException::CDBConnectionLostException(ULONG errorCode, std::wstring const& errorText)
{
    put_value(Param_TypeName, std::string(TypeName_DBConnectionLostException));
    put_value(Param_ExceptionText, FormatResourceMessage(msg::DbConnectionLostWithError, errorCode, errorText.c_str()));
    // The code and its text are also stored on their own, so a handler can test the number without
    // taking the message apart.
    put_value(Param_DbError, errorCode);
    put_value(Param_DbErrorText, errorText);
}

Guard::CServiceBusyException::CServiceBusyException()
{
    Tag(*this, TypeName_ServiceBusyException, msg::ServiceBusy);
}

Guard::CServiceBusyException::CServiceBusyException(std::wstring const& description) : CServiceBusyException()
{
    put_value(Param_Description, description);
}

Guard::CServiceStopPendingException::CServiceStopPendingException()
{
    Tag(*this, TypeName_ServiceStopPendingException, msg::ServiceStopPending);
}

Guard::CServiceStopPendingException::CServiceStopPendingException(std::wstring const& description)
    : CServiceStopPendingException()
{
    put_value(Param_Description, description);
}

Guard::CPrivilegeNotHeldException::CPrivilegeNotHeldException()
{
    Tag(*this, TypeName_PrivilegeNotHeldException, msg::PrivilegeNotHeld);
}

Guard::CIncorrectCertificateException::CIncorrectCertificateException()
{
    Tag(*this, TypeName_IncorrectCertificateException, msg::IncorrectCertificate);
}

// The code's own text is added after the general message. If the resource said "Sending failed."
// and the library said "The operation timed out", Text would be "Sending failed. The operation
// timed out." With no library text the general message is stored unchanged.
Guard::CTransportException::CTransportException(ULONG networkError)
{
    std::wstring text = LoadResourceString(msg::TransportFailure);
    std::wstring const network = NetworkErrorText(networkError);
    if (!network.empty())
        text += L" " + network + L".";
    put_value(Param_TypeName, std::string(TypeName_TransportException));
    put_value(Param_ExceptionText, text);
    // The number is stored whether or not a text was found, so an unknown code can still be seen
    // by the handler.
    put_value(Param_NetworkError, networkError);
}

Guard::CUnauthorizedAccessException::CUnauthorizedAccessException()
{
    Tag(*this, TypeName_UnauthorizedAccessException, msg::UnauthorizedAccess);
}

Guard::CUnauthorizedAccessException::CUnauthorizedAccessException(std::wstring const& description)
    : CUnauthorizedAccessException()
{
    put_value(Param_Description, description);
}

// Only the kind is set; this class has no message resource, so a reader must not count on Text
// being there.
Guard::CEmptyDelegateException::CEmptyDelegateException()
{
    put_value(Param_TypeName, std::string(TypeName_EmptyDelegateException));
}

} // namespace qe
