/*
 * Checks the exception family around EGeneric: how named values become the text of what(), how
 * they are looked up, replaced and reordered, and which values the system, COM, bad-cast,
 * not-implemented and runtime variants fill in. The tests build an exception directly, or catch
 * one raised by a throwing helper, and read it back by name through get_value or by position
 * through values(). Order matters, since what() prints the values in the order they are held. The
 * Windows last error and the installed COM error handler are state that lives outside the
 * exception objects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "ko/exceptions.h"
#include "platform/com.h"
#include "platform/last_error.h"

namespace {

TEST(Exceptions, WhatText)
{
    EXPECT_STREQ(EGeneric({"Text", "plain"}).what(), "plain");
    // The text is narrow, so a wide U+00E9 has to come out as the single byte E9.
    EXPECT_STREQ(EGeneric({"Text", L"wide \u00E9"}).what(), "wide \xE9");
    // Only the exact spelling "Text" drops its name when it stands alone; lower-case "text" prints
    // as an ordinary pair, although lookups by name ignore case.
    EXPECT_STREQ(EGeneric({"text", "x"}).what(), "text: x");
    EXPECT_STREQ(EGeneric({"Text", "Access denied"}, {"Code", 5}).what(), "Text: Access denied\nCode: 5 (0x5)");
    // 32-bit integers also print as hex of their bits, so -1 gives 0xffffffff. The long long, bool
    // and double values below get no hex part.
    EXPECT_STREQ(EGeneric({"U", ULONG{4294967295u}}, {"I", -1}).what(),
                 "U: 4294967295 (0xffffffff)\nI: -1 (0xffffffff)");
    EXPECT_STREQ(EGeneric({"Big", 5LL}, {"Flag", true}, {"Real", 2.5}).what(), "Big: 5\nFlag: true\nReal: 2.5");
    EXPECT_STREQ(EGeneric().what(), "");
    EXPECT_STREQ(EGeneric({"Text", _value_t()}).what(), "");
}

TEST(Exceptions, NamedValues)
{
    EGeneric e({"Code", 5}, {"A", 1}, {"A", 2});
    // Finds "Code" regardless of case and overwrites it in place: position and first spelling
    // stay, only the value becomes 7.
    e.put_value("code", 7);
    EXPECT_EQ(e.values()[0].first, "Code");
    EXPECT_EQ(static_cast<int>(e.get_value("CODE")), 7);
    EXPECT_EQ(static_cast<int>(e.get_value("A")), 1); // the first of a repeated name
    EXPECT_FALSE(e.get_value("missing").has_value());
    // Indexing a missing name appends an empty value, whereas the get_value call above added
    // nothing.
    e["Missing"];
    EXPECT_EQ(std::string(e.what()), "Code: 7 (0x7)\nA: 1 (0x1)\nA: 2 (0x2)\nMissing: ");
    e.put_value("New", "v");
    EXPECT_EQ(e.values().back().first, "New");

    // The order here is Code, A, A, Missing, New. Moving Code swaps it with the last entry, so New
    // comes to the front; shifting the others down would have put A there.
    e.move_to_end("code");
    EXPECT_EQ(e.values().back().first, "Code");
    EXPECT_EQ(e.values().front().first, "New");
    auto const before = e.values().size();
    e.move_to_end("Code"); // already last
    e.move_to_end("nothing");
    EXPECT_EQ(e.values().back().first, "Code");
    EXPECT_EQ(e.values().size(), before);
}

TEST(Exceptions, WhatTextsStayApart)
{
    // Two texts used together each keep their own content.
    EGeneric a({"Text", "first"});
    EGeneric b({"Text", "second"});
    char const* ta = a.what();
    char const* tb = b.what();
    EXPECT_STREQ(ta, "first");
    EXPECT_STREQ(tb, "second");
    std::string fromThread;
    // Another thread asks for the same text, and the join makes it complete before it is compared.
    // The pointer ta must survive this call.
    std::thread([&] { fromThread = a.what(); }).join();
    EXPECT_EQ(fromThread, "first");
    EXPECT_STREQ(ta, "first"); // still valid: the exception did not change
    a.put_value("Text", "changed");
    EXPECT_STREQ(a.what(), "changed");
}

TEST(Exceptions, CopiesShareValuesButNotChanges)
{
    EGeneric a({"Text", "x"});
    EGeneric b = a;
    b.put_value("Extra", 1);
    EXPECT_EQ(a.values().size(), 1u);
    EXPECT_EQ(b.values().size(), 2u);
    try {
        try {
            throw b;
        } catch (EGeneric& caught) {
            // The rethrow passes on the same exception object, so a value added through the
            // non-const reference reaches the outer handler.
            caught.put_value("Added", 2);
            throw;
        }
    } catch (EGeneric const& again) {
        EXPECT_EQ(static_cast<int>(again.get_value("Added")), 2);
    }
}

TEST(Exceptions, SystemException)
{
    // Code and Text are filled in first and the caller's pairs follow, which puts File at index 2.
    ESystemException e(5, {"File", "a.txt"});
    ASSERT_EQ(e.values().size(), 3u);
    EXPECT_EQ(e.values()[0].first, "Code");
    EXPECT_EQ(static_cast<std::wstring>(e.get_value("Text")), L"Access is denied.");
    EXPECT_EQ(e.values()[2].first, "File");
    // A code the system has no message for still gets a Text value, an empty one; the COM variant
    // below leaves Text out instead.
    EXPECT_EQ(static_cast<std::wstring>(ESystemException(4242).get_value("Text")), L"");

    // The throwing helper takes its code from the last error, so no other system call may come
    // between.
    SetLastError(2);
    try {
        ThrowSystemException();
        FAIL();
    } catch (ESystemException const& s) {
        EXPECT_EQ(static_cast<int>(s.get_value("Code")), 2);
    }
    try {
        ThrowTimeoutException();
        FAIL();
    } catch (ESystemException const& s) {
        // The timeout helper brings its own code, 258, which is WAIT_TIMEOUT, and not the 2 set
        // above.
        EXPECT_EQ(static_cast<int>(s.get_value("Code")), 258);
    }
}

TEST(Exceptions, ComException)
{
    EComException plain(E_FAIL, nullptr);
    // E_FAIL is 0x80004005; read as a signed 32-bit number that is 2147500037 - 4294967296 =
    // -2147467259.
    EXPECT_EQ(static_cast<int>(plain.get_value("Code")), -2147467259);
    EXPECT_EQ(static_cast<std::string>(plain.get_value("HRESULT")), "80004005");
    EXPECT_EQ(static_cast<std::wstring>(plain.get_value("Text")), L"Unspecified error ");
    EXPECT_FALSE(plain.get_value("Description").has_value());
    EXPECT_FALSE(EComException(static_cast<HRESULT>(0xE6210001u), nullptr).get_value("Text").has_value());

    IErrorInfo* info = platform::CreateErrorInfoObject(L"broken", L"Maker");
    // Must come before the raise, which otherwise would not end in an EComException.
    install_com_error_handler();
    try {
        _com_raise_error(E_INVALIDARG, info); // the handler takes and releases the information
        FAIL();
    } catch (EComException const& c) {
        EXPECT_EQ(static_cast<std::string>(c.get_value("HRESULT")), "80070057");
        EXPECT_EQ(static_cast<std::wstring>(c.get_value("Text")), L"The parameter is incorrect. ");
        EXPECT_EQ(c.get_value("Description").type(), typeid(_bstr_t));
        EXPECT_EQ(static_cast<std::wstring>(c.get_value("Description")), L"broken");
        EXPECT_EQ(static_cast<std::wstring>(c.get_value("Source")), L"Maker");
    }
    // Takes the handler out again so that later tests in this process do not run with it.
    _set_com_error_handler(nullptr);

    _com_error error(E_POINTER, platform::CreateErrorInfoObject(L"d", L"s"));
    EComException fromError(error);
    EXPECT_EQ(static_cast<std::wstring>(fromError.get_value("Source")), L"s");
}

TEST(Exceptions, BadCastAndOthers)
{
    EBadCastException bad(typeid(int), typeid(std::string));
    EXPECT_STREQ(bad.what(),
                 "Text: Bad cast\nFrom: int\n"
                 "To: class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >");
    EBadCastException three(typeid(SmartPtrObj), typeid(int), typeid(double));
    // RealType follows Text, From and To, hence index 3.
    EXPECT_EQ(three.values()[3].first, "RealType");
    EXPECT_EQ(static_cast<std::string>(three.get_value("RealType")), "double");

    ENotImplemented ni("Foo::Bar", "foo.cpp", 12);
    EXPECT_STREQ(ni.what(), "Text: Not implemented\nSourceFile: foo.cpp\nSourceLine: 12 (0xc)\nFunction: Foo::Bar");
    ERuntimeException rt(3, {"Where", "here"});
    EXPECT_STREQ(rt.what(), "Code: 3 (0x3)\nWhere: here");
    // An interrupt must pass through handlers that catch EGeneric, so it may not derive from it.
    static_assert(!std::is_base_of_v<EGeneric, EThreadInterrupt>);
}

} // namespace
