// The passport root: no schema runs it, and run all the same it holds a
// "not implemented" failure instead of ending its instance with one.

#include <gtest/gtest.h>

#include <string>

#include "drumlet/factories.h"
#include "ko/value.h"
#include "meridot/passport_activities.h"
#include "meridot_test_support.h"
#include "qe/exception_holder.h"
#include "drumlet/execution_context.h"
#include "drumlet/runtime.h"
#include "toys.h"

namespace {

using namespace Velix;
using drumlet_test::Node;

class PassportRoot : public drumlet_test::RuntimeFixture {};

} // namespace

TEST_F(PassportRoot, HoldsNotImplementedAndEndsNormally)
{
    runtime->GetActivityFactoryLocatorService()->Add(
        VelixServer::CPassportRootActivity::m_name,
        SmartPtr<IActivityFactory>(new CActivityFactory<VelixServer::CPassportRootActivity>));
    AddSchema(L"root", Node(VelixServer::CPassportRootActivity::m_name, L"passport"));
    // An instance that never starts: the activity runs on this thread.
    SmartPtr<CVelixInstance> const instance =
        runtime->CreateInstance(EExecutionPriority::Normal, L"root", {}, CVelixRuntime::CreateNewInstanceID());
    SmartPtr<VelixServer::CPassportRootActivity> const root(new VelixServer::CPassportRootActivity);
    _value_t const before = root->GetValue(VelixServer::CPassportRootActivity::m_dpException);
    EXPECT_FALSE(before.has_value() && value_cast<SmartPtr<qe::CExceptionHolder>>(before));

    SmartPtr<CActivityExecutionContext> const context(
        new CActivityExecutionContext(instance, SmartPtr<CActivity>(root)));
    EXPECT_EQ(CActivity::Closed, root->Execute(context));
    SmartPtr<qe::CExceptionHolder> const held =
        value_cast<SmartPtr<qe::CExceptionHolder>>(root->GetValue(VelixServer::CPassportRootActivity::m_dpException));
    ASSERT_TRUE(held);
    EXPECT_EQ("NotImplementedException", held->GetException().get_value("TypeName").as_string());
    // Traced as a handled failure, in the exception category.
    EXPECT_EQ(1u, trace->Find(L"%s exception").size());
}
