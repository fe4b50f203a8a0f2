#include <string>

#include <gtest/gtest.h>

#include "quornel/endpoint_component.h"

namespace {

using velix::network::CEndpointComponent;

TEST(EndpointComponent, KeepsItsFourTextsApart)
{
    CEndpointComponent component(L"Server", L"Halcyra", L"HOST1", L"S-1-5-21-1");
    EXPECT_EQ(component.GetClass(), L"Server");
    EXPECT_EQ(component.GetType(), L"Halcyra");
    EXPECT_EQ(component.GetName(), L"HOST1");
    EXPECT_EQ(component.GetID(), L"S-1-5-21-1");

    CEndpointComponent const copy(component);
    component.SetClass(L"c");
    component.SetType(L"t");
    component.SetName(L"n");
    component.SetID(L"i");
    EXPECT_EQ(component.GetClass() + component.GetType() + component.GetName() + component.GetID(), L"ctni");
    EXPECT_EQ(copy.GetClass(), L"Server");
    EXPECT_EQ(copy.GetID(), L"S-1-5-21-1");
}

TEST(EndpointComponent, IsEmptyOnlyWithAllFourEmpty)
{
    EXPECT_TRUE(CEndpointComponent().IsEmpty());
    EXPECT_TRUE(CEndpointComponent(L"", L"", L"", L"").IsEmpty());
    using Setter = void (CEndpointComponent::*)(std::wstring const&);
    for (Setter set : {&CEndpointComponent::SetClass, &CEndpointComponent::SetType, &CEndpointComponent::SetName,
                       &CEndpointComponent::SetID}) {
        CEndpointComponent component;
        (component.*set)(L"x");
        EXPECT_FALSE(component.IsEmpty());
        (component.*set)(L"");
        EXPECT_TRUE(component.IsEmpty());
    }
}

} // namespace
