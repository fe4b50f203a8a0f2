/*
 * Pins down what the Guard throw functions produce: the exact C++ class, the names and order of
 * the values, the kind in "TypeName" and the message text. Catch runs a throwing callable and
 * keeps the dynamic class beside a plain copy of the values, and Names reduces that copy to its
 * ordered names for comparison. Two orders matter throughout. Framework kinds put "TypeName"
 * first, where a caller's trailing value may replace it, while the utility library's kinds set it
 * after the trailing values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "ko/structured_exception.h"
#include "platform/com.h"
#include "platform/exception_pointers.h"
#include "platform/module.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "qe/messages.h"
#include "qe/throw_place.h"
#include "qe/type_info.h"
#include "raised_errors.h"

namespace {

using qe::Guard;
using NV = Guard::NV;
using qe_test::Kind;
using qe_test::Message;
using qe_test::WideValue;

// The three trailing values most cases pass, in the order kPlace lists their names.
NV const kFile{"SourceFile", std::string("guard_test.cpp")};
NV const kLine{"SourceLine", 42};
NV const kFunction{"SourceFunction", std::string("qe::Test::Run")};

// What a throw left: the class it was thrown as and its values in order.
struct Caught {
    // Null means nothing was thrown. A type_info lives as long as the program, so the pointer
    // outlasts the exception.
    std::type_info const* type = nullptr;
    EGeneric values;
};

Caught Catch(std::function<void()> const& raise)
{
    try {
        raise();
    } catch (EGeneric const& e) {
        // typeid reads the dynamic class through the reference, whereas copying into an EGeneric
        // keeps just the values. That is why the class is stored separately.
        return {&typeid(e), e};
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// Keeps order and repeats, so comparing the list also catches a value that was appended twice
// instead of replaced.
std::vector<std::string> Names(EGeneric const& e)
{
    std::vector<std::string> names;
    for (auto const& v : e.values())
        names.push_back(v.first);
    return names;
}

using Names_ = std::vector<std::string>;
Names_ const kPlace = {"SourceFile", "SourceLine", "SourceFunction"};
// Takes its list by value, so it can append the place names and return it without touching the
// caller's.
Names_ With(Names_ names)
{
    names.insert(names.end(), kPlace.begin(), kPlace.end());
    return names;
}

struct ThrowCase {
    char const* what;
    std::function<void()> raise;
    // A reference, since a type_info cannot be copied.
    std::type_info const& type;
    char const* kind;
    unsigned message; // 0: no "Text" from the table
    Names_ names;
};

TEST(Guard, EachFrameworkThrowCarriesItsValuesInOrder)
{
    // The lambdas in the table capture these strings by reference, so they must be declared before
    // it and outlive the loop.
    std::wstring const n = L"name";
    std::wstring const d = L"description";
    std::wstring const a = L"argument";
    // The common pattern is "TypeName", "Text", the kind's own values, then the caller's. An
    // argument left out leaves no entry: the name-only form has no "Description" at all, not an
    // empty one. For the null argument, the type of the second parameter, text or named value,
    // selects the overload.
    ThrowCase const cases[] = {
        {"abort", [&] { Guard::ThrowAbortOperationException(n, d, kFile, kLine, kFunction); },
         typeid(Guard::CAbortOperationException), "AbortOperationException", 2209,
         With({"TypeName", "Text", "AbortOperationName", "Description"})},
        {"argument", [&] { Guard::ThrowArgumentException(n, d, kFile, kLine, kFunction); },
         typeid(Guard::CArgumentException), "ArgumentException", 2201,
         With({"TypeName", "Text", "ArgumentName", "Description"})},
        {"argument, name only", [&] { Guard::ThrowArgumentException(n); }, typeid(Guard::CArgumentException),
         "ArgumentException", 2201, {"TypeName", "Text", "ArgumentName"}},
        {"null argument", [&] { Guard::ThrowNullArgumentException(n, kFile, kLine, kFunction); },
         typeid(Guard::CNullArgumentException), "NullArgumentException", 2202,
         With({"TypeName", "Text", "ArgumentName"})},
        {"null argument with description", [&] { Guard::ThrowNullArgumentException(n, d, kFile); },
         typeid(Guard::CNullArgumentException), "NullArgumentException", 2202,
         {"TypeName", "Text", "ArgumentName", "Description", "SourceFile"}},
        {"index", [&] { Guard::ThrowIndexOutOfRangeException(n, L"0 to 3", kFile, kLine, kFunction); },
         typeid(Guard::CIndexOutOfRangeException), "IndexOutOfRangeException", 2204,
         With({"TypeName", "Text", "IndexName", "Range"})},
        {"null pointer", [&] { Guard::ThrowNullPointerException(n, d, a, kFile, kLine, kFunction); },
         typeid(Guard::CNullPointerException), "NullPointerException", 2205,
         With({"TypeName", "Text", "PointerName", "Description", "Argument"})},
        {"invalid operation", [&] { Guard::ThrowInvalidOperationException(n, d, kFile, kLine, kFunction); },
         typeid(Guard::CInvalidOperationException), "InvalidOperationException", 2207,
         With({"TypeName", "Text", "InvalidOperationName", "Description"})},
        {"service not found", [&] { Guard::ThrowServiceNotFoundException(n, kFile, kLine, kFunction); },
         typeid(Guard::CServiceNotFoundException), "ServiceNotFoundException", 2208,
         With({"TypeName", "Text", "ServiceName"})},
        {"busy", [&] { Guard::ThrowServiceBusyException(d, kFile, kLine, kFunction); },
         typeid(Guard::CServiceBusyException), "ServiceBusyException", 2211,
         With({"TypeName", "Text", "Description"})},
        {"stop pending", [&] { Guard::ThrowServiceStopPendingException(kFile, kLine, kFunction); },
         typeid(Guard::CServiceStopPendingException), "ServiceStopPendingException", 2212,
         With({"TypeName", "Text"})},
        {"unauthorized", [&] { Guard::ThrowUnauthorizedAccessException(d, kFile, kLine, kFunction); },
         typeid(Guard::CUnauthorizedAccessException), "UnauthorizedAccessException", 2217,
         With({"TypeName", "Text", "Description"})},
        {"privilege", [&] { Guard::ThrowPrivilegeNotHeldException(kFile, kLine, kFunction); },
         typeid(Guard::CPrivilegeNotHeldException), "PrivilegeNotHeldException", 2213, With({"TypeName", "Text"})},
        {"certificate", [&] { Guard::ThrowIncorrectCertificateException(kFile, kLine, kFunction); },
         typeid(Guard::CIncorrectCertificateException), "IncorrectCertificateException", 2214,
         With({"TypeName", "Text"})},
        {"connection lost", [&] { Guard::ThrowDBConnectionLostException(kFile, kLine, kFunction); },
         typeid(Guard::CDBConnectionLostException), "DBConnectionLostException", 2210, With({"TypeName", "Text"})},
        {"connection lost with error",
         [&] { Guard::ThrowDBConnectionLostException(10054, L"reset", kFile, kLine, kFunction); },
         typeid(Guard::CDBConnectionLostException), "DBConnectionLostException", 0,
         With({"TypeName", "Text", "DbError", "DbErrorText"})},
        {"transport", [&] { Guard::ThrowTransportException(12029, kFile, kLine, kFunction); },
         typeid(Guard::CTransportException), "TransportException", 0,
         With({"TypeName", "Text", "Param_NetworkError"})},
        {"empty delegate", [&] { Guard::ThrowEmptyDelegateException(); }, typeid(Guard::CEmptyDelegateException),
         "EmptyDelegateException", 0, {"TypeName"}},
    };
    for (auto const& c : cases) {
        Caught const caught = Catch(c.raise);
        // Asserted, because the next line dereferences the pointer.
        ASSERT_TRUE(caught.type) << c.what;
        EXPECT_EQ(c.type, *caught.type) << c.what;
        EXPECT_EQ(c.names, Names(caught.values)) << c.what;
        EXPECT_EQ(c.kind, Kind(caught.values)) << c.what;
        // Zero covers two cases: the kinds that compose a longer text, checked in a test of their
        // own further down, and the empty delegate, which carries no "Text" at all.
        if (c.message) {
            EXPECT_EQ(Message(c.message), WideValue(caught.values, "Text")) << c.what;
        }
    }
}

TEST(Guard, ArgumentOutOfRange)
{
    try {
        // The macro supplies all three place values in one argument position: the current file
        // plus the line and function given here, as the checks below show.
        Guard::ThrowArgumentOutOfRangeException(L"count", L"1 to 10", QE_THROW_PLACE_AT(97, "qe::Test::Check"));
        FAIL();
    } catch (Guard::CArgumentException const& e) {
        // Caught as the base class by reference, the object must still be of the derived class.
        EXPECT_EQ(typeid(Guard::CArgumentOutOfRangeException), typeid(e));
        EXPECT_EQ(With({"TypeName", "Text", "ArgumentName", "Range"}), Names(e));
        EXPECT_EQ("ArgumentOutOfRangeException", Kind(e));
        EXPECT_EQ(L"The argument is outside the allowed range.", WideValue(e, "Text"));
        EXPECT_EQ(L"count", WideValue(e, "ArgumentName"));
        EXPECT_EQ(L"1 to 10", WideValue(e, "Range"));
        EXPECT_EQ(std::string(__FILE__), e.get_value("SourceFile").as_string());
        EXPECT_EQ(97, e.get_value("SourceLine").as_int());
        EXPECT_EQ("qe::Test::Check", e.get_value("SourceFunction").as_string());
    }
    // Caught by any of its bases as well.
    EXPECT_THROW(Guard::ThrowArgumentOutOfRangeException(L"count", L""), Guard::CVelixBaseException);
    EXPECT_THROW(Guard::ThrowNullArgumentException(L"p"), Guard::CArgumentException);
    EXPECT_THROW(Guard::ThrowNullArgumentException(L"p"), std::exception);
    // The result of std::type_info::name differs between compilers, so the text expected from
    // GetName is spelled out, including the leading "class ".
    EXPECT_STREQ("class qe::Guard::CArgumentOutOfRangeException",
                 qe::TypeInfo(typeid(Guard::CArgumentOutOfRangeException)).GetName());
}

TEST(Guard, TrailingValuesReplaceByName)
{
    // Trailing values are stored by name. "Text" and "TypeName" already exist, so they keep their
    // positions, take the new values, and the list grows no longer.
    Caught c = Catch([] { Guard::ThrowArgumentException(L"a", NV{"Text", std::wstring(L"mine")}, NV{"TypeName", "Mine"}); });
    EXPECT_EQ(Names_({"TypeName", "Text", "ArgumentName"}), Names(c.values));
    EXPECT_EQ(L"mine", WideValue(c.values, "Text"));
    EXPECT_EQ("Mine", Kind(c.values));

    // The utility library's throws set their kind last: it always wins.
    c = Catch([] { Guard::ThrowSystemException(5, NV{"TypeName", "Mine"}); });
    EXPECT_EQ(Names_({"Code", "Text", "TypeName"}), Names(c.values));
    EXPECT_EQ("SystemException", Kind(c.values));
    c = Catch([] { Guard::ThrowException(NV{"TypeName", "Mine"}); });
    EXPECT_EQ(Names_({"TypeName"}), Names(c.values));
    EXPECT_EQ("VelixException", Kind(c.values));
}

TEST(Guard, UtilityLibraryThrows)
{
    Caught c = Catch([] { Guard::ThrowSystemException(5); });
    EXPECT_EQ(typeid(ESystemException), *c.type);
    EXPECT_EQ(Names_({"Code", "Text", "TypeName"}), Names(c.values));
    EXPECT_EQ(5, c.values.get_value("Code").as_int());
    // The text belongs to system error code 5; the caller passes just the number.
    EXPECT_EQ(L"Access is denied.", WideValue(c.values, "Text"));
    EXPECT_EQ("SystemException", Kind(c.values));

    // The caller's values land between the exception's own and the kind, which closes the list.
    c = Catch([] { Guard::ThrowSystemException(2, kFile, kLine, kFunction, NV{"Extra", 1}, NV{"More", 2}); });
    EXPECT_EQ(Names_({"Code", "Text", "SourceFile", "SourceLine", "SourceFunction", "Extra", "More", "TypeName"}),
              Names(c.values));

    c = Catch([] { Guard::ThrowRuntimeException(3); });
    EXPECT_EQ(typeid(ERuntimeException), *c.type);
    // Unlike a system exception, this one has no "Text".
    EXPECT_EQ(Names_({"Code", "TypeName"}), Names(c.values));
    c = Catch([] { Guard::ThrowRuntimeException(3, kFile, kLine, kFunction); });
    EXPECT_EQ(Names_({"Code", "SourceFile", "SourceLine", "SourceFunction", "TypeName"}), Names(c.values));
    EXPECT_EQ("RuntimeException", Kind(c.values));

    c = Catch([] { Guard::ThrowComException(_com_error(E_FAIL), kFile, kLine, kFunction); });
    EXPECT_EQ(typeid(EComException), *c.type);
    EXPECT_EQ("ComException", Kind(c.values));
    // For the COM exception just the last name is checked, which leaves the values before it open.
    EXPECT_EQ("TypeName", c.values.values().back().first);

    c = Catch([] { Guard::ThrowBadCastException(typeid(int), typeid(double), kFile); });
    EXPECT_EQ(typeid(EBadCastException), *c.type);
    EXPECT_EQ(Names_({"Text", "From", "To", "SourceFile", "TypeName"}), Names(c.values));
    EXPECT_EQ("BadCastException", Kind(c.values));

    c = Catch([] { Guard::ThrowNotImplementedException(L"Feature", kFile, kLine, kFunction); });
    // There is no class of its own for this kind; it can be told apart by its "TypeName" alone.
    EXPECT_EQ(typeid(EGeneric), *c.type);
    EXPECT_EQ(Names_({"NotImplementedItemName", "SourceFile", "SourceLine", "SourceFunction", "TypeName"}),
              Names(c.values));
    EXPECT_EQ(L"Feature", WideValue(c.values, "NotImplementedItemName"));
    EXPECT_EQ("NotImplementedException", Kind(c.values));

    c = Catch([] { Guard::ThrowException(); });
    EXPECT_EQ(typeid(EGeneric), *c.type);
    EXPECT_EQ(Names_({"TypeName"}), Names(c.values));
    EXPECT_EQ("VelixException", Kind(c.values));
    c = Catch([] { Guard::ThrowException(kFile, kLine, kFunction, NV{"A", 1}, NV{"B", 2}, NV{"C", 3}); });
    EXPECT_EQ(Names_({"SourceFile", "SourceLine", "SourceFunction", "A", "B", "C", "TypeName"}), Names(c.values));
}

TEST(Guard, StructuredExceptionOfEachForm)
{
    // Must be alive for every throw in this test, so it is declared first.
    platform::ScopedMachineRoot const root; // the exception writes its crash dump below it
    // Describes an access violation: the first parameter says the access was a write, the second
    // that it went to address 0x10. The expected "Text" below is built from both.
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000005;
    record.ExceptionAddress = reinterpret_cast<void*>(0x401000);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0x10;
    // The context record is null, so the throw has to manage with the exception record alone.
    EXCEPTION_POINTERS pointers{&record, nullptr};
    Names_ const fault = {"Text", "Code", "Address", "Parameter0", "Parameter1", "MiniDump"};

    // The position in this array equals the number of place values passed, and the loop relies on
    // that.
    std::function<void()> const forms[] = {
        [&] { Guard::ThrowStructuredException(0xC0000005, &pointers); },
        [&] { Guard::ThrowStructuredException(0xC0000005, &pointers, kFile); },
        [&] { Guard::ThrowStructuredException(0xC0000005, &pointers, kFile, kLine); },
        [&] { Guard::ThrowStructuredException(0xC0000005, &pointers, kFile, kLine, kFunction); },
    };
    for (std::size_t k = 0; k < std::size(forms); ++k) {
        Caught const c = Catch(forms[k]);
        ASSERT_TRUE(c.type) << k;
        EXPECT_EQ(typeid(EStructuredException), *c.type) << k;
        Names_ expected = fault;
        // For k = 2 this adds "SourceFile" and "SourceLine", so the full list ends with those two
        // and "TypeName".
        expected.insert(expected.end(), kPlace.begin(), kPlace.begin() + static_cast<std::ptrdiff_t>(k));
        expected.push_back("TypeName");
        EXPECT_EQ(expected, Names(c.values)) << k;
        EXPECT_EQ("StructuredException", Kind(c.values));
        EXPECT_EQ("Access Violation (write to 0x10)", c.values.get_value("Text").as_string());
        // The code does not fit a positive int; it is stored as the same 32 bits, which read as
        // -1073741819.
        EXPECT_EQ(static_cast<int>(0xC0000005), c.values.get_value("Code").as_int());
    }

    // The kind is set last: a caller's "TypeName" keeps its place but not its value.
    Caught const c = Catch([] { Guard::ThrowStructuredException(0xE0000001, nullptr, NV{"TypeName", "Mine"}, kLine); });
    // "TypeName" stands before "SourceLine" because the caller passed them in that order. With
    // null pointers and this code there is no "Text" and no parameter entry, but the address and
    // the dump are still recorded.
    EXPECT_EQ(Names_({"Code", "Address", "MiniDump", "TypeName", "SourceLine"}), Names(c.values));
    EXPECT_EQ("StructuredException", Kind(c.values));
    EXPECT_THROW(Guard::ThrowStructuredException(0xE0000001, nullptr), EGeneric);
}

TEST(Guard, TextsOfTheConnectionAndTransportKinds)
{
    Caught c = Catch([] { Guard::ThrowDBConnectionLostException(10054, L"reset", kFile, kLine, kFunction); });
    // The number and the text go into the message and are also kept as separate values, so a
    // reader need not parse them out.
    EXPECT_EQ(L"The connection to the database was lost (error 10054: reset).", WideValue(c.values, "Text"));
    EXPECT_EQ(10054u, c.values.get_value("DbError").as_ulong());
    EXPECT_EQ(L"reset", WideValue(c.values, "DbErrorText"));

    c = Catch([] { Guard::ThrowTransportException(12002, kFile, kLine, kFunction); });
    // The library's text keeps the blank its line break became.
    EXPECT_EQ(Message(2216) + L" The operation timed out .", WideValue(c.values, "Text"));
    // The value is converted to an unsigned long before comparing, to match the type of the
    // literal.
    EXPECT_EQ(12002u, static_cast<ULONG>(c.values.get_value("Param_NetworkError")));

    c = Catch([] { Guard::ThrowTransportException(12003, kFile, kLine, kFunction); });
    // With nothing to append, the message must also end without the joining blank.
    EXPECT_EQ(Message(2216), WideValue(c.values, "Text")); // no text for that code
}

TEST(Guard, CreateException)
{
    Guard::CNullArgumentException const original(L"p", L"why");
    // CreateException hands over a new object that the caller owns, hence the unique_ptr.
    std::unique_ptr<EGeneric> const copy(Guard::CreateException(original));
    EGeneric const& made = *copy;
    // The values are copied but the class is not: the result is a plain EGeneric even though a
    // derived class went in.
    EXPECT_EQ(typeid(EGeneric), typeid(made));
    EXPECT_EQ(Names(original), Names(*copy));
    EXPECT_EQ(WideValue(original, "Text"), WideValue(*copy, "Text"));

    // Through a std::exception the text is all that is kept, even of an EGeneric.
    std::exception const& plain = original;
    std::unique_ptr<EGeneric> const described(Guard::CreateException(plain));
    EXPECT_EQ(Names_({"Description"}), Names(*described));
    EXPECT_EQ(std::string(original.what()), static_cast<std::string>(described->get_value("Description")));

    std::runtime_error const other("disk on fire");
    std::unique_ptr<EGeneric> const fromStd(Guard::CreateException(other));
    EXPECT_EQ("disk on fire", static_cast<std::string>(fromStd->get_value("Description")));
}

TEST(Guard, ExportedNames)
{
    // These texts are what readers look values up by, so they are compared literally. The
    // constant's name is no guide: Param_AllowableRange is "Range".
    EXPECT_STREQ("Param_NetworkError", Guard::Param_NetworkError);
    EXPECT_STREQ("Range", Guard::Param_AllowableRange);
    EXPECT_STREQ("Text", Guard::Param_ExceptionText);
    EXPECT_STREQ("NotImplementedItemName", Guard::Param_NotImplementedItemName);
    EXPECT_STREQ("DBConnectionLostException", Guard::TypeName_DBConnectionLostException);
    EXPECT_STREQ("VelixException", Guard::TypeName_VelixException);
}

} // namespace

TEST(Guard, ThrowPlacesNameFilesRelativeToTheSourceTree)
{
    // What peers see of a throw place is the file below the source tree, never
    // the folder it was built in: thrown here, and thrown inside the library.
    Caught const here = Catch([] { Guard::ThrowNullArgumentException(L"p", QE_THROW_PLACE("qe::Test::Run")); });
    EXPECT_EQ("qe/tests/guard_test.cpp", here.values.get_value("SourceFile").as_string());
    // The malformed text makes the CGuid constructor throw, so the recorded place is the library's
    // source file and not this one.
    Caught const inside = Catch([] { qe::CGuid const guid(std::wstring(L"not a guid")); });
    EXPECT_EQ("qe/src/guid.cpp", inside.values.get_value("SourceFile").as_string());
}
