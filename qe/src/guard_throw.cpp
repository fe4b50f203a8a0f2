// The throw functions of the framework.

#include <initializer_list>
#include <memory>

#include "ko/structured_exception.h"
#include "platform/com.h"
#include "platform/threads.h"
#include "qe/guard.h"

namespace qe {
namespace {

using NV = Guard::NV;
using Values = std::initializer_list<NV const*>;

// A name already present keeps its place and takes the caller's value.
void Apply(EGeneric& e, Values values)
{
    // The list holds pointers to the caller's own values, which saves copying each pair into the
    // list; they stay valid because the throw function that owns the references has not returned
    // yet. Values are applied from left to right, so if v1 and v3 are both named "Id" with 1 and
    // 7, the exception ends up with 7. An empty list changes nothing.
    for (NV const* v : values)
        e[v->first] = v->second;
}

// E is deduced from the argument, so each caller must pass an object of the exact class it wants
// thrown. Passing a reference to a base would cut the object down to that base, and handlers for
// the narrower class would no longer match.
template <class E>
[[noreturn]] void Raise(E e, Values values)
{
    // The values are applied after the constructor has stored its own, so a caller's pair named
    // "Description" or even "TypeName" replaces what the constructor put there. RaiseKind differs
    // in this for the kind.
    Apply(e, values);
    // The thrown object is made from the parameter with E as its type, so it does not depend on
    // the caller's list, whose pointers end with the throw function.
    throw e;
}

// The utility library's exceptions take their kind last, so that it wins.
template <class E>
[[noreturn]] void RaiseKind(E e, char const* kind, Values values)
{
    Apply(e, values);
    // Set after the caller's values: a pair named "TypeName" with "Mine" is first applied and then
    // overwritten with the framework's kind. Doing this before Apply would let the caller's string
    // through.
    e[Guard::Param_TypeName] = _value_t(std::string(kind));
    throw e;
}

using G = Guard;
using S = std::wstring;

} // namespace

// The second argument decides between the two forms: a string is taken as the description, a
// name-value pair as the first extra value.
void Guard::ThrowAbortOperationException(S const& name, S const& description, NV const& v1, NV const& v2,
                                         NV const& v3)
{
    Raise(CAbortOperationException(name, description), {&v1, &v2, &v3});
}
// Builds the exception without a description, so Description is present only if one of the three
// values carries that name.
void Guard::ThrowAbortOperationException(S const& name, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CAbortOperationException(name), {&v1, &v2, &v3});
}

// The empty list makes Raise throw the exception just as the constructor left it.
void Guard::ThrowArgumentException(S const& name, S const& description)
{
    Raise(CArgumentException(name, description), {});
}
// With a pair named "Id", the thrown object holds TypeName, Text, ArgumentName, Description and
// Id. The forms with two and three values add further pairs in the same way.
void Guard::ThrowArgumentException(S const& name, S const& description, NV const& v1)
{
    Raise(CArgumentException(name, description), {&v1});
}
void Guard::ThrowArgumentException(S const& name, S const& description, NV const& v1, NV const& v2)
{
    Raise(CArgumentException(name, description), {&v1, &v2});
}
void Guard::ThrowArgumentException(S const& name, S const& description, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CArgumentException(name, description), {&v1, &v2, &v3});
}
// The forms from here on leave Description out instead of storing an empty one.
void Guard::ThrowArgumentException(S const& name) { Raise(CArgumentException(name), {}); }
void Guard::ThrowArgumentException(S const& name, NV const& v1) { Raise(CArgumentException(name), {&v1}); }
void Guard::ThrowArgumentException(S const& name, NV const& v1, NV const& v2)
{
    Raise(CArgumentException(name), {&v1, &v2});
}
void Guard::ThrowArgumentException(S const& name, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CArgumentException(name), {&v1, &v2, &v3});
}

// Nothing here tests the argument; the caller has found it out of range already and passes the
// limits as text, for instance L"1..10", which is stored unchanged under Range.
void Guard::ThrowArgumentOutOfRangeException(S const& name, S const& range)
{
    Raise(CArgumentOutOfRangeException(name, range), {});
}
void Guard::ThrowArgumentOutOfRangeException(S const& name, S const& range, NV const& v1)
{
    Raise(CArgumentOutOfRangeException(name, range), {&v1});
}
void Guard::ThrowArgumentOutOfRangeException(S const& name, S const& range, NV const& v1, NV const& v2)
{
    Raise(CArgumentOutOfRangeException(name, range), {&v1, &v2});
}
void Guard::ThrowArgumentOutOfRangeException(S const& name, S const& range, NV const& v1, NV const& v2,
                                             NV const& v3)
{
    Raise(CArgumentOutOfRangeException(name, range), {&v1, &v2, &v3});
}

// Goes through two taggings, first by the CArgumentException base and then by the class itself.
// The caller's values come after both, so a pair named "Text" would replace the null argument
// message.
void Guard::ThrowNullArgumentException(S const& name, S const& description)
{
    Raise(CNullArgumentException(name, description), {});
}
void Guard::ThrowNullArgumentException(S const& name, S const& description, NV const& v1)
{
    Raise(CNullArgumentException(name, description), {&v1});
}
void Guard::ThrowNullArgumentException(S const& name, S const& description, NV const& v1, NV const& v2)
{
    Raise(CNullArgumentException(name, description), {&v1, &v2});
}
void Guard::ThrowNullArgumentException(S const& name, S const& description, NV const& v1, NV const& v2,
                                       NV const& v3)
{
    Raise(CNullArgumentException(name, description), {&v1, &v2, &v3});
}
// Only the argument's name is known here, which the base constructor stores under ArgumentName
// before the narrower kind is set.
void Guard::ThrowNullArgumentException(S const& name) { Raise(CNullArgumentException(name), {}); }
void Guard::ThrowNullArgumentException(S const& name, NV const& v1) { Raise(CNullArgumentException(name), {&v1}); }
void Guard::ThrowNullArgumentException(S const& name, NV const& v1, NV const& v2)
{
    Raise(CNullArgumentException(name), {&v1, &v2});
}
void Guard::ThrowNullArgumentException(S const& name, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CNullArgumentException(name), {&v1, &v2, &v3});
}

// There is no form without a range, so each index exception thrown from here carries both
// IndexName and Range, even if the string given is empty.
void Guard::ThrowIndexOutOfRangeException(S const& name, S const& range)
{
    Raise(CIndexOutOfRangeException(name, range), {});
}
void Guard::ThrowIndexOutOfRangeException(S const& name, S const& range, NV const& v1)
{
    Raise(CIndexOutOfRangeException(name, range), {&v1});
}
void Guard::ThrowIndexOutOfRangeException(S const& name, S const& range, NV const& v1, NV const& v2)
{
    Raise(CIndexOutOfRangeException(name, range), {&v1, &v2});
}
void Guard::ThrowIndexOutOfRangeException(S const& name, S const& range, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CIndexOutOfRangeException(name, range), {&v1, &v2, &v3});
}

// Three strings are read by position as pointer name, description and argument. All are wide
// strings, so swapping two of them compiles and merely files the text under the wrong name.
void Guard::ThrowNullPointerException(S const& name, S const& description, S const& argument)
{
    Raise(CNullPointerException(name, description, argument), {});
}
void Guard::ThrowNullPointerException(S const& name, S const& description, S const& argument, NV const& v1)
{
    Raise(CNullPointerException(name, description, argument), {&v1});
}
void Guard::ThrowNullPointerException(S const& name, S const& description, S const& argument, NV const& v1,
                                      NV const& v2)
{
    Raise(CNullPointerException(name, description, argument), {&v1, &v2});
}
void Guard::ThrowNullPointerException(S const& name, S const& description, S const& argument, NV const& v1,
                                      NV const& v2, NV const& v3)
{
    Raise(CNullPointerException(name, description, argument), {&v1, &v2, &v3});
}
// With two strings the second is the description; an argument cannot be given without one, except
// as a pair named "Argument".
void Guard::ThrowNullPointerException(S const& name, S const& description)
{
    Raise(CNullPointerException(name, description), {});
}
void Guard::ThrowNullPointerException(S const& name, S const& description, NV const& v1)
{
    Raise(CNullPointerException(name, description), {&v1});
}
void Guard::ThrowNullPointerException(S const& name, S const& description, NV const& v1, NV const& v2)
{
    Raise(CNullPointerException(name, description), {&v1, &v2});
}
void Guard::ThrowNullPointerException(S const& name, S const& description, NV const& v1, NV const& v2,
                                      NV const& v3)
{
    Raise(CNullPointerException(name, description), {&v1, &v2, &v3});
}
// The shortest forms store PointerName alone beside the kind and message.
void Guard::ThrowNullPointerException(S const& name) { Raise(CNullPointerException(name), {}); }
void Guard::ThrowNullPointerException(S const& name, NV const& v1) { Raise(CNullPointerException(name), {&v1}); }
void Guard::ThrowNullPointerException(S const& name, NV const& v1, NV const& v2)
{
    Raise(CNullPointerException(name), {&v1, &v2});
}
void Guard::ThrowNullPointerException(S const& name, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CNullPointerException(name), {&v1, &v2, &v3});
}

// The strings have the same positions as for a null pointer, but the first one goes under
// InvalidOperationName. The argument is meant to be read with the description and is added last by
// the constructor chain.
void Guard::ThrowInvalidOperationException(S const& name, S const& description, S const& argument)
{
    Raise(CInvalidOperationException(name, description, argument), {});
}
void Guard::ThrowInvalidOperationException(S const& name, S const& description, S const& argument, NV const& v1)
{
    Raise(CInvalidOperationException(name, description, argument), {&v1});
}
void Guard::ThrowInvalidOperationException(S const& name, S const& description, S const& argument, NV const& v1,
                                           NV const& v2)
{
    Raise(CInvalidOperationException(name, description, argument), {&v1, &v2});
}
void Guard::ThrowInvalidOperationException(S const& name, S const& description, S const& argument, NV const& v1,
                                           NV const& v2, NV const& v3)
{
    Raise(CInvalidOperationException(name, description, argument), {&v1, &v2, &v3});
}
// When the description is empty, Description is still stored; the forms that start with the name
// alone are the ones that leave it out.
void Guard::ThrowInvalidOperationException(S const& name, S const& description)
{
    Raise(CInvalidOperationException(name, description), {});
}
void Guard::ThrowInvalidOperationException(S const& name, S const& description, NV const& v1)
{
    Raise(CInvalidOperationException(name, description), {&v1});
}
void Guard::ThrowInvalidOperationException(S const& name, S const& description, NV const& v1, NV const& v2)
{
    Raise(CInvalidOperationException(name, description), {&v1, &v2});
}
void Guard::ThrowInvalidOperationException(S const& name, S const& description, NV const& v1, NV const& v2,
                                           NV const& v3)
{
    Raise(CInvalidOperationException(name, description), {&v1, &v2, &v3});
}
// A call with only a name, such as L"Open", gives TypeName, Text and InvalidOperationName. Details
// of the place of the failure can be added through the forms that take pairs.
void Guard::ThrowInvalidOperationException(S const& name) { Raise(CInvalidOperationException(name), {}); }
void Guard::ThrowInvalidOperationException(S const& name, NV const& v1)
{
    Raise(CInvalidOperationException(name), {&v1});
}
void Guard::ThrowInvalidOperationException(S const& name, NV const& v1, NV const& v2)
{
    Raise(CInvalidOperationException(name), {&v1, &v2});
}
void Guard::ThrowInvalidOperationException(S const& name, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CInvalidOperationException(name), {&v1, &v2, &v3});
}

// The service's name is required in both forms, and the description is a separate string after it,
// so passing only one string always sets ServiceName.
void Guard::ThrowServiceNotFoundException(S const& name, S const& description, NV const& v1, NV const& v2,
                                          NV const& v3)
{
    Raise(CServiceNotFoundException(name, description), {&v1, &v2, &v3});
}
void Guard::ThrowServiceNotFoundException(S const& name, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CServiceNotFoundException(name), {&v1, &v2, &v3});
}

// Here the first string is the description, not a name as in the functions above; this kind has no
// value for the service that is busy.
void Guard::ThrowServiceBusyException(S const& description, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CServiceBusyException(description), {&v1, &v2, &v3});
}
// Uses the constructor without arguments, so the exception has its kind and message and whatever
// the three pairs add.
void Guard::ThrowServiceBusyException(NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CServiceBusyException(), {&v1, &v2, &v3});
}

// The description comes first here as well, and is stored after the kind and message, before the
// caller's pairs.
void Guard::ThrowServiceStopPendingException(S const& description, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CServiceStopPendingException(description), {&v1, &v2, &v3});
}
void Guard::ThrowServiceStopPendingException(NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CServiceStopPendingException(), {&v1, &v2, &v3});
}

// A lone string is again the description. To say which resource was refused, a caller has to put
// it there or in one of the pairs.
void Guard::ThrowUnauthorizedAccessException(S const& description, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CUnauthorizedAccessException(description), {&v1, &v2, &v3});
}
void Guard::ThrowUnauthorizedAccessException(NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CUnauthorizedAccessException(), {&v1, &v2, &v3});
}

// No string can be given for this kind; a caller that wants to explain itself passes a pair named
// "Description", which Apply stores under the same name the other kinds use.
void Guard::ThrowPrivilegeNotHeldException(NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CPrivilegeNotHeldException(), {&v1, &v2, &v3});
}

void Guard::ThrowIncorrectCertificateException(NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CIncorrectCertificateException(), {&v1, &v2, &v3});
}

// Without an error code the plain message is used and DbError is not set by the constructor.
void Guard::ThrowDBConnectionLostException(NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CDBConnectionLostException(), {&v1, &v2, &v3});
}
// The message is formatted inside the constructor, before the pairs are applied. A pair named
// "DbError" therefore changes the stored number but not the one already written into Text.
void Guard::ThrowDBConnectionLostException(ULONG errorCode, S const& errorText, NV const& v1, NV const& v2,
                                           NV const& v3)
{
    Raise(CDBConnectionLostException(errorCode, errorText), {&v1, &v2, &v3});
}

// The lookup of the network text happens while the argument to Raise is built, so the library is
// loaded and released again before the throw.
void Guard::ThrowTransportException(ULONG networkError, NV const& v1, NV const& v2, NV const& v3)
{
    Raise(CTransportException(networkError), {&v1, &v2, &v3});
}

// Takes no values from the caller, so there is nothing to apply and the object is thrown directly.
void Guard::ThrowEmptyDelegateException() { throw CEmptyDelegateException(); }

// The constructors take up to two of the caller's values; the rest are set by
// name, and the kind comes last.
void Guard::ThrowSystemException(int code) { RaiseKind(ESystemException(code), TypeName_SystemException, {}); }
// v1 goes through the constructor and the list is empty; the kind is still set afterwards, so a
// "TypeName" pair in v1 does not survive.
void Guard::ThrowSystemException(int code, NV const& v1)
{
    RaiseKind(ESystemException(code, v1), TypeName_SystemException, {});
}
void Guard::ThrowSystemException(int code, NV const& v1, NV const& v2)
{
    RaiseKind(ESystemException(code, v1, v2), TypeName_SystemException, {});
}
// v3 is the first value that no longer fits the constructor. Because Apply runs afterwards, v3
// replaces v1 or v2 if it has the same name.
void Guard::ThrowSystemException(int code, NV const& v1, NV const& v2, NV const& v3)
{
    RaiseKind(ESystemException(code, v1, v2), TypeName_SystemException, {&v3});
}
void Guard::ThrowSystemException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4)
{
    RaiseKind(ESystemException(code, v1, v2), TypeName_SystemException, {&v3, &v4});
}
// Five values are split as two for the constructor and three for the list; a longer form would
// extend the list and leave the constructor call alone.
void Guard::ThrowSystemException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4, NV const& v5)
{
    RaiseKind(ESystemException(code, v1, v2), TypeName_SystemException, {&v3, &v4, &v5});
}

// There are no caller values that could clash with the kind, so it is handed to the constructor as
// its one pair and RaiseKind is not needed.
void Guard::ThrowRuntimeException(int code)
{
    throw ERuntimeException(code, NV(Param_TypeName, std::string(TypeName_RuntimeException)));
}
void Guard::ThrowRuntimeException(int code, NV const& v1)
{
    RaiseKind(ERuntimeException(code, v1), TypeName_RuntimeException, {});
}
void Guard::ThrowRuntimeException(int code, NV const& v1, NV const& v2)
{
    RaiseKind(ERuntimeException(code, v1, v2), TypeName_RuntimeException, {});
}
// Split in the same way as for system errors: two values to the constructor, the rest by name,
// then the kind.
void Guard::ThrowRuntimeException(int code, NV const& v1, NV const& v2, NV const& v3)
{
    RaiseKind(ERuntimeException(code, v1, v2), TypeName_RuntimeException, {&v3});
}
void Guard::ThrowRuntimeException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4)
{
    RaiseKind(ERuntimeException(code, v1, v2), TypeName_RuntimeException, {&v3, &v4});
}
void Guard::ThrowRuntimeException(int code, NV const& v1, NV const& v2, NV const& v3, NV const& v4, NV const& v5)
{
    RaiseKind(ERuntimeException(code, v1, v2), TypeName_RuntimeException, {&v3, &v4, &v5});
}

// The constructor is given the COM error alone, so in the longer forms all of the caller's values
// go through Apply, including the first two. A pair with a name the constructor has used replaces
// that value.
void Guard::ThrowComException(_com_error const& error)
{
    RaiseKind(EComException(error), TypeName_ComException, {});
}
void Guard::ThrowComException(_com_error const& error, NV const& v1)
{
    RaiseKind(EComException(error), TypeName_ComException, {&v1});
}
void Guard::ThrowComException(_com_error const& error, NV const& v1, NV const& v2)
{
    RaiseKind(EComException(error), TypeName_ComException, {&v1, &v2});
}
void Guard::ThrowComException(_com_error const& error, NV const& v1, NV const& v2, NV const& v3)
{
    RaiseKind(EComException(error), TypeName_ComException, {&v1, &v2, &v3});
}
void Guard::ThrowComException(_com_error const& error, NV const& v1, NV const& v2, NV const& v3, NV const& v4)
{
    RaiseKind(EComException(error), TypeName_ComException, {&v1, &v2, &v3, &v4});
}

// The thread id is taken here, so the call has to be made on the thread where the structured
// exception occurred; from another thread the exception would carry the wrong id. The caller must
// also keep the record behind pointers valid at least until the constructor has finished.
void Guard::ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers)
{
    RaiseKind(EStructuredException(code, pointers, GetCurrentThreadId()), TypeName_StructuredException, {});
}
void Guard::ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers, NV const& v1)
{
    RaiseKind(EStructuredException(code, pointers, GetCurrentThreadId()), TypeName_StructuredException, {&v1});
}
void Guard::ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers, NV const& v1, NV const& v2)
{
    RaiseKind(EStructuredException(code, pointers, GetCurrentThreadId()), TypeName_StructuredException,
              {&v1, &v2});
}
// The constructor has no part in the extra values; the thread id and exception record are taken
// first, and the three pairs are set by name afterwards.
void Guard::ThrowStructuredException(unsigned int code, EXCEPTION_POINTERS* pointers, NV const& v1, NV const& v2,
                                     NV const& v3)
{
    RaiseKind(EStructuredException(code, pointers, GetCurrentThreadId()), TypeName_StructuredException,
              {&v1, &v2, &v3});
}

// The order is source type, then target type. Both are type_info references, so swapped arguments
// compile and report the cast the wrong way round.
void Guard::ThrowBadCastException(std::type_info const& from, std::type_info const& to)
{
    RaiseKind(EBadCastException(from, to), TypeName_BadCastException, {});
}
void Guard::ThrowBadCastException(std::type_info const& from, std::type_info const& to, NV const& v1)
{
    RaiseKind(EBadCastException(from, to), TypeName_BadCastException, {&v1});
}
void Guard::ThrowBadCastException(std::type_info const& from, std::type_info const& to, NV const& v1, NV const& v2)
{
    RaiseKind(EBadCastException(from, to), TypeName_BadCastException, {&v1, &v2});
}
void Guard::ThrowBadCastException(std::type_info const& from, std::type_info const& to, NV const& v1, NV const& v2,
                                  NV const& v3)
{
    RaiseKind(EBadCastException(from, to), TypeName_BadCastException, {&v1, &v2, &v3});
}

namespace {
// The inner braces build a single name-value pair for the constructor. No message is loaded here,
// so Text is present only if a caller supplies it.
EGeneric NotImplemented(std::wstring const& itemName) { return EGeneric({G::Param_NotImplementedItemName, itemName}); }
} // namespace

// What is thrown is a plain EGeneric, so a handler has to catch that type and tell this case by
// TypeName. The item's name is under NotImplementedItemName.
void Guard::ThrowNotImplementedException(S const& itemName)
{
    RaiseKind(NotImplemented(itemName), TypeName_NotImplementedException, {});
}
// Applied after construction, so a pair named "NotImplementedItemName" would replace itemName,
// while one named "TypeName" is overwritten by the kind.
void Guard::ThrowNotImplementedException(S const& itemName, NV const& v1)
{
    RaiseKind(NotImplemented(itemName), TypeName_NotImplementedException, {&v1});
}
void Guard::ThrowNotImplementedException(S const& itemName, NV const& v1, NV const& v2)
{
    RaiseKind(NotImplemented(itemName), TypeName_NotImplementedException, {&v1, &v2});
}
void Guard::ThrowNotImplementedException(S const& itemName, NV const& v1, NV const& v2, NV const& v3)
{
    RaiseKind(NotImplemented(itemName), TypeName_NotImplementedException, {&v1, &v2, &v3});
}

// The caller's values go into the constructor as given; the kind is then set
// by name, so a caller's "TypeName" takes it rather than standing beside it.
void Guard::ThrowException() { RaiseKind(EGeneric(), TypeName_VelixException, {}); }
// The thrown type is EGeneric and not CVelixBaseException; a handler written for the latter does
// not see it, and the kind is only in TypeName.
void Guard::ThrowException(NV const& v1) { RaiseKind(EGeneric(v1), TypeName_VelixException, {}); }
void Guard::ThrowException(NV const& v1, NV const& v2) { RaiseKind(EGeneric(v1, v2), TypeName_VelixException, {}); }
void Guard::ThrowException(NV const& v1, NV const& v2, NV const& v3)
{
    RaiseKind(EGeneric(v1, v2, v3), TypeName_VelixException, {});
}
void Guard::ThrowException(NV const& v1, NV const& v2, NV const& v3, NV const& v4)
{
    RaiseKind(EGeneric(v1, v2, v3, v4), TypeName_VelixException, {});
}
void Guard::ThrowException(NV const& v1, NV const& v2, NV const& v3, NV const& v4, NV const& v5)
{
    RaiseKind(EGeneric(v1, v2, v3, v4, v5), TypeName_VelixException, {});
}
// Six is the largest number of values offered here. All six go through the constructor, so none of
// them is set by name and only the kind follows.
void Guard::ThrowException(NV const& v1, NV const& v2, NV const& v3, NV const& v4, NV const& v5, NV const& v6)
{
    RaiseKind(EGeneric(v1, v2, v3, v4, v5, v6), TypeName_VelixException, {});
}

// The copy is made as an EGeneric whatever the argument's real class is, so the narrower C++ type
// is lost. The object is on the heap and nothing here releases it; that falls to the caller.
EGeneric* Guard::CreateException(EGeneric const& exception) { return new EGeneric(exception); }

EGeneric* Guard::CreateException(std::exception const& exception)
{
    EGeneric local;
    // The text from what() is copied into a string of its own, so the result does not depend on
    // the original exception staying alive. It is a narrow string, unlike the wide descriptions
    // given to the throw functions, and no TypeName is put.
    local.put_value(Param_Description, std::string(exception.what()));
    // An EGeneric argument selects the overload above, so this makes the heap copy and does not
    // call itself again.
    return CreateException(local);
}

} // namespace qe
