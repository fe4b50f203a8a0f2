/*
 * Checks how CreateRix binds to the trace service of the locator it is given: none registered is
 * accepted, a proper one is held until the store goes, and a registration of another type ends in
 * a bad cast.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "ko/exceptions.h"
#include "ko/type_name.h"
#include "qe/locator.h"
#include "qe/trace_service.h"
#include "rix/rix.h"

namespace {

// Implements the interface with empty bodies; only its reference count matters here.
struct Silent final : qe::ITraceService {
    void WriteTrace(_trc_category, wchar_t const*, std::va_list) override {}
    void WriteTrace(_trc_category, wchar_t const*, ...) override {}
    void WriteTrace(_trc_category, char const*, std::va_list) override {}
    void WriteTrace(_trc_category, char const*, ...) override {}
    void Dump(_trc_category, wchar_t const*, void const*, ULONG) override {}
};

struct NotTrace final : qe::IService {};

qe::TypeInfo const kTrace(typeid(qe::ITraceService));

TEST(RixTraceBinding, TakesTheLocatorsTraceServiceOrNone)
{
    SmartPtr<qe::IServiceLocator> const empty(new qe::CServiceLocator);
    EXPECT_TRUE(Rix::CreateRix(empty));

    SmartPtr<qe::IServiceLocator> const traced(new qe::CServiceLocator);
    SmartPtr<Silent> const trace(new Silent);
    traced->Add(kTrace, SmartPtr<qe::IService>(trace));
    {
        SmartPtr<Rix::IRix> const rix = Rix::CreateRix(traced);
        traced->RemoveAll();
        // RemoveAll dropped the locator's reference, so the two left are the local pointer's and
        // the store's.
        EXPECT_EQ(trace->RefCount(), 2u); // the store holds it
    }
    EXPECT_EQ(trace->RefCount(), 1u);

    // A registration under the trace key that is not a trace service.
    SmartPtr<qe::IServiceLocator> const wrong(new qe::CServiceLocator);
    wrong->Add(kTrace, SmartPtr<qe::IService>(new NotTrace));
    try {
        Rix::CreateRix(wrong);
        FAIL() << "no bad cast";
    } catch (EBadCastException const& e) {
        // From names the interface the pointer was held as, RealType the object's dynamic type.
        EXPECT_EQ(e.get_value("From").as_string(), "struct qe::IService");
        EXPECT_EQ(e.get_value("To").as_string(), "struct qe::ITraceService");
        EXPECT_EQ(e.get_value("RealType").as_string(), ko::printable_type_name(typeid(NotTrace)));
    }
}

} // namespace
