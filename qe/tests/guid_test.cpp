/*
 * Tests the GUID class through its text, binary, random and XML forms. One helper turns a guard
 * exception into plain values, so that its kind, name and source function can be compared
 * together. The accepted text is the hyphenated form without braces; it is stored in lower case,
 * and the RPC run time's own conversion serves as an independent check of it. The XML test
 * replaces the process-wide object factory and puts the former one back at its end.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_object.h"
#include "ko/xml_parser.h"
#include "qe/guard.h"
#include "qe/guid.h"
#include "platform/rpc_uuid.h"

namespace {

using qe::CGuid;

// What a caught guard exception said, copied out so that it outlives the exception object.
struct GuardError {
    std::string kind;
    std::wstring name;
    std::string function;
};

// Turns the two guard exceptions into values; exceptions of other types pass through to the test.
// A call that raises nothing gives an empty kind, so a comparison with an expected kind fails.
template <class F>
GuardError GuardErrorOf(F&& f)
{
    try {
        f();
    } catch (qe::Guard::CInvalidOperationException const& e) {
        return {"InvalidOperation", e.get_value("InvalidOperationName").as_wstring(),
                e.get_value("SourceFunction").as_string()};
    } catch (qe::Guard::CArgumentException const& e) {
        return {"Argument", e.get_value("ArgumentName").as_wstring(), e.get_value("SourceFunction").as_string()};
    }
    return {};
}

TEST(CGuid, TextForms)
{
    struct Case {
        wchar_t const* text;
        wchar_t const* stored; // null: refused
    } const cases[] = {
        {L"A1B2C3D4-0000-0000-0000-00000000000F", L"a1b2c3d4-0000-0000-0000-00000000000f"},
        {L"a1b2c3d4-0000-0000-0000-00000000000f", L"a1b2c3d4-0000-0000-0000-00000000000f"},
        {L"00000000-0000-0000-0000-000000000000", L"00000000-0000-0000-0000-000000000000"},
        {L"{a1b2c3d4-0000-0000-0000-00000000000f}", nullptr},
        {L"a1b2c3d4-0000-0000-0000-00000000000", nullptr},
        {L"a1b2c3d4000000000000000000000000000f", nullptr},
        {L"not a guid", nullptr},
    };
    // An accepted text must survive both text conversions and a trip through the narrow form. For
    // a refused one, IsValid and the constructor must agree.
    for (Case const& c : cases) {
        EXPECT_EQ(CGuid::IsValid(c.text), c.stored != nullptr) << c.text;
        if (c.stored) {
            CGuid const g{std::wstring(c.text)};
            EXPECT_EQ(g.toString(), c.stored);
            EXPECT_EQ(static_cast<std::wstring>(g), c.stored);
            EXPECT_EQ(g, CGuid(std::wstring(c.stored)));
            EXPECT_EQ(CGuid(std::string(g.toAnsiString())), g);
        } else {
            GuardError const r = GuardErrorOf([&] { CGuid{std::wstring(c.text)}; });
            EXPECT_EQ(r.kind, "InvalidOperation") << c.text;
            EXPECT_EQ(r.name, L"UuidFromStringW");
            EXPECT_EQ(r.function, "qe::CGuid::CreateFromString");
        }
    }
    // An empty text is an argument error for the constructors, merely invalid for IsValid.
    EXPECT_FALSE(CGuid::IsValid(L""));
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // list would hold three different closure types and no common element type could be deduced.
    for (auto make : {+[] { CGuid{std::wstring()}; }, +[] { CGuid{std::string()}; },
                      +[] { CGuid::Create(std::wstring()); }}) {
        GuardError const r = GuardErrorOf(make);
        EXPECT_EQ(r.kind, "Argument");
        EXPECT_EQ(r.name, L"guid");
        EXPECT_EQ(r.function, "qe::CGuid::CreateFromString");
    }
}

TEST(CGuid, BinaryValues)
{
    CGuid const zero(GUID_NULL);
    EXPECT_EQ(zero.toString(), L"00000000-0000-0000-0000-000000000000");
    // The first three fields are numbers and print with the highest digit first, so 0x0102 reads
    // 0102. The eight bytes after them print in memory order, split into 0506 and 0708090a0b0c.
    GUID const g{0xA1B2C3D4, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};
    CGuid const made(g);
    EXPECT_EQ(made.toString(), L"a1b2c3d4-0102-0304-0506-0708090a0b0c");
    EXPECT_EQ(made.GetGuid(), g);
    EXPECT_EQ(static_cast<GUID>(*CGuid::Create(made.toString())), g);
    EXPECT_EQ(CGuid::Create(g)->toString(), made.toString());
    EXPECT_EQ(CGuid::Create(std::string("A1B2C3D4-0102-0304-0506-0708090A0B0C"))->GetGuid(), g);

    CGuid copy(made);
    EXPECT_EQ(copy, made);
    CGuid other;
    // Without this difference the check after the assignment would prove nothing.
    EXPECT_NE(other, made);
    other = made;
    EXPECT_EQ(other.GetGuid(), g);
}

// The text is the RPC run time's for every byte value in every place.
TEST(CGuid, TextIsTheRunTimesText)
{
    std::vector<GUID> guids = {GUID_NULL, GUID{0xFFFFFFFFu, 0xFFFF, 0xFFFF, {255, 255, 255, 255, 255, 255, 255, 255}},
                               GUID{0x01234567u, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}}};
    for (int b = 0; b < 256; ++b) {
        auto const v = static_cast<std::uint8_t>(b);
        // The multiplications repeat a byte: for v = 0xAB the first field is 0xABABABAB, the
        // second 0xABAB, and the third holds the complement, 0x5454.
        guids.push_back(GUID{0x01010101u * v, static_cast<std::uint16_t>(0x0101 * v),
                             static_cast<std::uint16_t>(0x0101 * (255 - v)), {v, 0, v, 1, v, 2, v, v}});
    }
    for (int i = 0; i < 16; ++i)
        guids.push_back(CGuid::Generate()->GetGuid());
    for (GUID const& g : guids) {
        RPC_WSTR text = nullptr;
        ASSERT_EQ(UuidToStringW(&g, &text), RPC_S_OK);
        // The run time allocated the buffer and must get it back through RpcStringFreeW, so the
        // text is copied out first. The assertion above keeps a null pointer from being copied.
        std::wstring const expected(text);
        RpcStringFreeW(&text);
        EXPECT_EQ(CGuid(g).toString(), expected);
        EXPECT_EQ(CGuid(g).GetGuid(), g);
    }
}

TEST(CGuid, NewGuidsAreRandomAndNeverNull)
{
    // In spite of its name, CreateNullGuid must give random values: two calls differ from each
    // other and from GUID_NULL.
    SmartPtr<CGuid> const a = CGuid::CreateNullGuid();
    SmartPtr<CGuid> const b = CGuid::CreateNullGuid();
    SmartPtr<CGuid> const c = CGuid::Generate();
    CGuid const d;
    CGuid const zero(GUID_NULL);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*a, zero);
    EXPECT_NE(*b, zero);
    EXPECT_NE(*c, d);
    for (CGuid const* g : {static_cast<CGuid const*>(a.get()), static_cast<CGuid const*>(b.get()), static_cast<CGuid const*>(c.get()), &d}) {
        EXPECT_EQ(g->toString().size(), 36u);
        // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen. It is the version digit, and
        // 4 marks a random GUID.
        EXPECT_EQ(g->toString()[14], L'4');
    }
}

TEST(CGuid, OrdersByTextNotBytes)
{
    // The first field lies in memory with its low byte first: 1 is 01 00 00 00 and 0x100 is 00 01
    // 00 00. Comparing bytes would put big first, while comparing text puts one first. The two
    // memcmp assertions establish this premise.
    CGuid const one(std::wstring(L"00000001-0000-0000-0000-000000000000"));
    CGuid const big(std::wstring(L"00000100-0000-0000-0000-000000000000"));
    GUID const a = one.GetGuid();
    GUID const b = big.GetGuid();
    unsigned char const first[4] = {1, 0, 0, 0};
    unsigned char const second[4] = {0, 1, 0, 0};
    ASSERT_EQ(std::memcmp(&a, first, 4), 0);
    ASSERT_EQ(std::memcmp(&b, second, 4), 0);
    EXPECT_TRUE(one < big);
    EXPECT_FALSE(big < one);
}

TEST(CGuid, GoesIntoXmlAndComesBack)
{
    // The factory is shared by the whole process, so the former one is kept for restoring.
    xml::factory_callback const previous = xml::xml_current_factory();
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    SmartPtr<CGuid> const g = CGuid::Generate();
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"root");

    // Its own state, rebuilt by the registered factory.
    xml::pnode state = root << xml::element(L"state");
    g->xml_save_state(state);
    EXPECT_EQ(std::wstring(static_cast<wchar_t const*>(state.get_text())), g->toString());
    // The name passed here must be the one GetTypeName reports, which is checked below.
    SmartPtr<CGuid> const fromState = smart_cast<CGuid>(XmlParser::XmlParserFactory("class qe::CGuid", state));
    ASSERT_TRUE(fromState);
    EXPECT_EQ(*fromState, *g);
    EXPECT_EQ(g->GetTypeName(), "class qe::CGuid");

    // As a typed value of a node.
    xml::pnode value = root << xml::element(L"value");
    value.put_value(_value_t(g));
    SmartPtr<CGuid> const back = value_cast<SmartPtr<CGuid>>(value.get_value());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *g);
    xml::xml_register_factory(previous);
}

} // namespace
