/*
 * Checks the parts that need no running instance. Properties are registered on their own and then
 * tried against an object that has or lacks them, schema nodes are filled and read back, and
 * locators are asked for names they hold and names they do not. Names are compared exactly, down
 * to case and trailing spaces.
 */
#include "toys.h"

namespace drumlet_test {
namespace {

TEST(DependencyObject, RegistrationValuesAndNames)
{
    // Two registrations under one name give two separate properties, each with its own metadata;
    // without a default the value is 0.
    auto const a = CDependencyProperty::Register(L"Value", new CValuePropertyMetadata(7), true);
    auto const b = CDependencyProperty::Register(L"Value", new CValuePropertyMetadata, false);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->GetName(), L"Value");
    EXPECT_TRUE(a->GetFlag());
    EXPECT_EQ(SmartPtr<CValuePropertyMetadata>(a->GetMetadata())->GetValue(), 7);
    EXPECT_EQ(SmartPtr<CValuePropertyMetadata>(b->GetMetadata())->GetValue(), 0);

    CRecord object;
    EXPECT_FALSE(object.GetValue(InProperty()).has_value());
    object.SetValue(InProperty(), L"x");
    EXPECT_EQ(object.GetValue(InProperty()).as_wstring(), L"x");
    // The same handle comes back as the one the class uses, while "in" finds nothing, since the
    // lookup heeds case.
    EXPECT_EQ(object.GetPropertyByName(L"In").get(), InProperty().get());
    EXPECT_FALSE(object.GetPropertyByName(L"in"));
    EXPECT_FALSE(object.GetPropertyByName(L"Missing"));

    // One name once per object; a handle the object never registered is refused.
    EXPECT_THROW(object.RegisterProperty(CDependencyProperty::Register(L"In", nullptr, false)),
                 qe::Guard::CArgumentException);
    // The property exists but was not registered on this object, so both writing and reading
    // through it raise.
    EXPECT_THROW(object.SetValue(a, 1), qe::Guard::CArgumentException);
    EXPECT_THROW(object.GetValue(a), qe::Guard::CArgumentException);

    // Outside an instance an activity is on its own.
    EXPECT_FALSE(object.GetCoreRuntime());
    EXPECT_FALSE(object.GetContainer());
    EXPECT_EQ(object.GetStatus(), CActivity::Initialized);
}

TEST(Schema, NodesKeepWhatTheyAreGiven)
{
    SmartPtr<CSchemaNode> node(new CSchemaNode(L"Record"));
    node->AddAttribute({L"Kind", _value_t(L"k")});
    // The name is stored as a narrow string and still read back wide by GetNameAttribute.
    node->AddAttribute(L"Name", _value_t(std::string("narrow")));
    node->AddLink(CSchemaNode::CLink(L"src", L"Out", L"In"));
    node->AddChildNode(Node(L"Record"));
    EXPECT_EQ(node->GetNameAttribute(), L"narrow");
    ASSERT_EQ(node->GetAttributes().size(), 2u);
    EXPECT_EQ(node->GetAttributes()[0].first, L"Kind");
    EXPECT_EQ(node->GetLinks()[0].GetSourceName(), L"src");
    EXPECT_EQ(node->GetChildNodes().size(), 1u);
    EXPECT_EQ(Node(L"Record")->GetNameAttribute(), L"");

    CIfElseBranchNode branch(CIfElseBranchActivity::m_name);
    EXPECT_FALSE(branch.HasCondition());
    // The trailing space must survive, as names are not trimmed.
    branch.SetConditionName(L"IsYes ");
    EXPECT_TRUE(branch.HasCondition());
    EXPECT_EQ(branch.GetConditionName(), L"IsYes ");
}

TEST(Locators, FirstNameWinsAndNamesKeepTheirOrder)
{
    CVelixRuntime runtime(L"locators");
    auto const activities = runtime.GetActivityFactoryLocatorService();
    EXPECT_TRUE(activities->GetNames().empty());
    SmartPtr<IActivityFactory> first(new CActivityFactory<CRecord>);
    EXPECT_TRUE(activities->Add(L"B", first));
    EXPECT_TRUE(activities->Add(L"A ", SmartPtr<IActivityFactory>(new CActivityFactory<CWait>)));
    // A second Add under a taken name returns false and leaves the first factory in place.
    EXPECT_FALSE(activities->Add(L"B", SmartPtr<IActivityFactory>(new CActivityFactory<CWait>)));
    EXPECT_EQ(activities->Find(L"B").get(), first.get());
    // "A " with its space was added, so "A" without it is not found.
    EXPECT_FALSE(activities->Find(L"A"));
    EXPECT_EQ(activities->GetNames(), (std::vector<std::wstring>{L"B", L"A "}));
    // A new object on every call.
    EXPECT_NE(first->Create().get(), first->Create().get());
    EXPECT_TRUE(runtime.GetConditionFactoryLocatorService()->GetNames().empty());
    EXPECT_TRUE(runtime.GetInstanceSchemaLocatorService()->GetNames().empty());
    // The runtime's own names are not registered.
    EXPECT_FALSE(activities->Find(CIfElseActivity::m_name));
}

} // namespace
} // namespace drumlet_test
