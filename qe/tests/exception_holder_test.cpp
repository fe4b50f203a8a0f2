/*
 * Checks how a CExceptionHolder classifies the exception it holds: by the exact text of the
 * "TypeName" value, or for network failures by the presence of "Param_NetworkError", and not by
 * the C++ class. HolderOf runs a throwing callable and wraps what it catches. Answers then asks a
 * holder all the tests in kKindTests, so one comparison shows both the kind that matched and that
 * no other did. Later tests change, copy, move and rethrow the held exception to see which parts
 * of its identity survive.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ko/smart_ptr.h"
#include "ko/value.h"
#include "qe/exception_holder.h"
#include "qe/guard.h"

namespace {

using qe::CExceptionHolder;
using qe::Guard;

using Test = bool (CExceptionHolder::*)() const;

struct KindTest {
    char const* kind;
    Test test;
};

// Answers reports in the order of this table. A kind without a row, such as "TransportException",
// gives an empty list, and IsNetworkException is left out because it looks at a different value.
KindTest const kKindTests[] = {
    {"AbortOperationException", &CExceptionHolder::IsAbortOperationException},
    {"ArgumentException", &CExceptionHolder::IsArgumentException},
    {"ArgumentOutOfRangeException", &CExceptionHolder::IsArgumentOutOfRangeException},
    {"BadCastException", &CExceptionHolder::IsBadCastException},
    {"ComException", &CExceptionHolder::IsComException},
    {"DBConnectionLostException", &CExceptionHolder::IsDBConnectionLostException},
    {"EmptyDelegateException", &CExceptionHolder::IsEmptyDelegateException},
    {"IndexOutOfRangeException", &CExceptionHolder::IsIndexOutOfRangeException},
    {"InvalidOperationException", &CExceptionHolder::IsInvalidOperationException},
    {"NotImplementedException", &CExceptionHolder::IsNotImplementedException},
    {"NullArgumentException", &CExceptionHolder::IsNullArgumentException},
    {"NullPointerException", &CExceptionHolder::IsNullPointerException},
    {"RuntimeException", &CExceptionHolder::IsRuntimeException},
    {"ServiceBusyException", &CExceptionHolder::IsServiceBusyException},
    {"ServiceNotFoundException", &CExceptionHolder::IsServiceNotFoundException},
    {"StructuredException", &CExceptionHolder::IsStructuredException},
    {"SystemException", &CExceptionHolder::IsSystemException},
};

// The kinds the holder answers true for.
std::vector<std::string> Answers(CExceptionHolder const& holder)
{
    std::vector<std::string> kinds;
    for (auto const& t : kKindTests) {
        if ((holder.*t.test)())
            kinds.push_back(t.kind);
    }
    return kinds;
}

template <class F>
SmartPtr<CExceptionHolder> HolderOf(F raise)
{
    // The holder is built inside the handler, while the exception still exists and its dynamic
    // class can still be read through the reference.
    try {
        raise();
    } catch (EGeneric const& e) {
        return SmartPtr<CExceptionHolder>(new CExceptionHolder(e));
    }
    // ADD_FAILURE rather than FAIL, since FAIL returns without a value and cannot be used in a
    // function that returns one.
    ADD_FAILURE() << "nothing was thrown";
    return nullptr;
}

named_value const kHolderLine{"SourceLine", 1};

TEST(ExceptionHolder, EachKindAnswersOnlyItsOwnTest)
{
    for (auto const& t : kKindTests) {
        // A plain EGeneric with nothing but the name leaves the text as the sole thing the tests
        // can go by.
        CExceptionHolder const holder(EGeneric({"TypeName", std::string(t.kind)}));
        EXPECT_EQ(std::vector<std::string>{t.kind}, Answers(holder));
        EXPECT_FALSE(holder.IsNetworkException());
    }
}

TEST(ExceptionHolder, KindsComeFromTheTypeNameNotTheClass)
{
    // This class derives from CArgumentException, yet IsArgumentException must stay false because
    // the whole text is compared.
    auto const range = HolderOf([] { Guard::ThrowArgumentOutOfRangeException(L"count", L"1 to 10"); });
    EXPECT_EQ(typeid(Guard::CArgumentOutOfRangeException), range->GetTypeInfo().Get());
    EXPECT_EQ(std::vector<std::string>{"ArgumentOutOfRangeException"}, Answers(*range));

    auto const null = HolderOf([] { Guard::ThrowNullArgumentException(L"p"); });
    EXPECT_TRUE(null->IsNullArgumentException());
    EXPECT_FALSE(null->IsArgumentException());

    // The reverse case: the name alone is enough for the kind, while the type info still reports
    // the plain class.
    CExceptionHolder const rebuilt(EGeneric({"TypeName", std::string("ArgumentException")}));
    EXPECT_TRUE(rebuilt.IsArgumentException());
    EXPECT_EQ(typeid(EGeneric), rebuilt.GetTypeInfo().Get());

    // No name, an empty value, different case and a trailing blank all match nothing.
    EXPECT_TRUE(Answers(CExceptionHolder(EGeneric({"Text", std::string("no kind")}))).empty());
    EXPECT_TRUE(Answers(CExceptionHolder(EGeneric({"TypeName", _value_t()}))).empty());
    EXPECT_TRUE(Answers(CExceptionHolder(EGeneric({"TypeName", std::string("argumentexception")}))).empty());
    EXPECT_TRUE(Answers(CExceptionHolder(EGeneric({"TypeName", std::string("ArgumentException ")}))).empty());
}

TEST(ExceptionHolder, SystemAndNetworkFailures)
{
    // The Guard call adds "TypeName" to the ESystemException. The same class constructed directly
    // has none, so it answers no test.
    auto const system = HolderOf([] { Guard::ThrowSystemException(5); });
    EXPECT_TRUE(system->IsSystemException());
    EXPECT_EQ(typeid(ESystemException), system->GetTypeInfo().Get());
    EXPECT_TRUE(Answers(CExceptionHolder(ESystemException(5))).empty()); // raised without a kind

    auto const transport =
        HolderOf([] { Guard::ThrowTransportException(12002, kHolderLine, kHolderLine, kHolderLine); });
    EXPECT_TRUE(transport->IsNetworkException());
    EXPECT_TRUE(Answers(*transport).empty());

    CExceptionHolder const zero(EGeneric({"Param_NetworkError", 0}));
    EXPECT_TRUE(zero.IsNetworkException()); // present counts, whatever the code
}

TEST(ExceptionHolder, ChangesThroughTheHeldException)
{
    // The holder is not const because the name is changed in place; the answers must follow, so
    // they cannot be fixed at construction.
    CExceptionHolder holder(EGeneric({"TypeName", std::string("ServiceBusyException")}));
    EXPECT_TRUE(holder.IsServiceBusyException());
    holder.GetException().put_value("TypeName", std::string("ServiceNotFoundException"));
    EXPECT_FALSE(holder.IsServiceBusyException());
    EXPECT_TRUE(holder.IsServiceNotFoundException());

    // A kind that is no text is compared by its printed form.
    holder.GetException().put_value("TypeName", _value_t(12));
    EXPECT_TRUE(Answers(holder).empty());
}

TEST(ExceptionHolder, CopiesAndRethrows)
{
    auto const original = HolderOf([] { Guard::ThrowInvalidOperationException(L"op", L"why", kHolderLine); });
    SmartPtr<CExceptionHolder> const copy(new CExceptionHolder(*original));
    // Had the count been copied along with the exception, it would read more than 1 here.
    EXPECT_EQ(1u, copy->RefCount()); // a copy has its own count
    EXPECT_EQ(original->GetException().values().size(), copy->GetException().values().size());
    EXPECT_EQ(original->GetTypeInfo().Get(), copy->GetTypeInfo().Get());

    CExceptionHolder assigned(EGeneric{});
    assigned = std::move(*copy);
    EXPECT_TRUE(assigned.IsInvalidOperationException());
    EXPECT_TRUE(copy->IsInvalidOperationException()); // moving copies
    EXPECT_EQ(typeid(Guard::CInvalidOperationException), assigned.GetTypeInfo().Get());

    // Held in a value, as an activity keeps it, and thrown again as EGeneric.
    _value_t const property(original);
    auto const back = value_cast<SmartPtr<CExceptionHolder>>(property);
    try {
        // A throw expression uses the static type of its operand, so the class first raised is
        // lost here. The derived handler has to stand first, or the EGeneric one would take both
        // cases.
        throw back->GetException();
    } catch (Guard::CVelixBaseException const&) {
        FAIL() << "the held copy is a plain EGeneric";
    } catch (EGeneric const& e) {
        EXPECT_EQ("InvalidOperationException", e.get_value("TypeName").as_string());
    }
    // The first 26 characters are exactly "class qe::CExceptionHolder"; the text after them is
    // left open.
    EXPECT_EQ("class qe::CExceptionHolder", original->ToString().substr(0, 26));
}

} // namespace
