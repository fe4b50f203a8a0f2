#include <gtest/gtest.h>

#include "../src/undecorate.h"

using platform::dbghelp::StripSignature;
using platform::dbghelp::UndecorateSymbolName;

TEST(Undecorate, QualifiedNamesWithoutSignatures)
{
    struct Case {
        char const* mangled;
        char const* shown;
    } const cases[] = {
        {"_ZN2ns5Klass6MethodEi", "ns::Klass::Method"},
        {"_ZNK2ns5Klass6MethodEv", "ns::Klass::Method"},
        {"_Z1fIiEvT_", "f<int>"},
        {"_ZN2ns1fIiEESt6vectorIT_SaIS2_EEv", "ns::f<int>"},
        {"_ZN12_GLOBAL__N_11hEv", "(anonymous namespace)::h"},
        {"_ZN2ns5KlassclEv", "ns::Klass::operator()"},
        {"_ZN2ns5KlassltERKS0_", "ns::Klass::operator<"},
        {"_ZN2ns5KlasslsEi", "ns::Klass::operator<<"},
        {"_ZN2ns5KlassIiEgtEi", "ns::Klass<int>::operator>"},
        {"_ZN2ns5KlassptEv", "ns::Klass::operator->"},
        {"_ZN2ns5KlassIiEltIcEEbT_", "ns::Klass<int>::operator< <char>"},
        {"_ZN2ns5KlassnwEm", "ns::Klass::operator new"},
        {"_ZN2ns5KlassdaEPv", "ns::Klass::operator delete[]"},
        {"_ZN2ns5KlasscviEv", "ns::Klass::operator int"},
        {"_ZN2ns5KlassD2Ev", "ns::Klass::~Klass"},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back"},
        {"_ZZN2ns1fEiENKUlvE_clEv", "ns::f::{lambda()#1}::operator()"},
        {"_ZN2ns5Klass6MethodB5cxx11Ev", "ns::Klass::Method"},
        {"_ZN2ns1fEi.cold", "ns::f"},
        {"_ZN2ns1fEPFviE", "ns::f"},
        {"_ZZN2ns1fEvE7counter", "ns::f::counter"},
        {"_ZTVN2ns5KlassE", "vtable for ns::Klass"},
        {"main", "main"},
        {"_Znot_mangled", "_Znot_mangled"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(UndecorateSymbolName(c.mangled), c.shown) << c.mangled;
    EXPECT_EQ(UndecorateSymbolName(nullptr), "");
}

TEST(Undecorate, StripsDemangledText)
{
    EXPECT_EQ(StripSignature("ns::K::m() const::{lambda(int)#2}::operator()(int) const"), "ns::K::m::{lambda(int)#2}::operator()");
    EXPECT_EQ(StripSignature("unsigned long ns::size<char>(char const*)"), "ns::size<char>");
    EXPECT_EQ(StripSignature("plain"), "plain");
}
