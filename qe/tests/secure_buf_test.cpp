#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "qe/secure_buf.h"

namespace {

using WideBuf = qe::SecureBuf<wchar_t, 0>;
using NarrowBuf = qe::SecureBuf<char, 0>;

template <class T>
std::basic_string<T> Repeat(std::size_t count)
{
    std::basic_string<T> text;
    for (std::size_t i = 0; i < count; ++i)
        text.push_back(static_cast<T>('a' + i % 26));
    return text;
}

// The error code and the raising function of a system error, or -1.
struct Raised {
    int code = -1;
    std::string function;
};

template <class F>
Raised Raise(F&& f)
{
    try {
        f();
    } catch (ESystemException const& e) {
        return {e.get_value("Code").as_int(), e.get_value("SourceFunction").as_string()};
    }
    return {};
}

TEST(SecureBuf, BlockSizes)
{
    struct Case {
        std::size_t characters;
        std::size_t wideBlob;
        std::size_t narrowBlob;
    } const cases[] = {
        {0, 0, 0},     {1, 16, 16},   {7, 16, 16},   {8, 32, 16},    {13, 32, 16},
        {14, 32, 16},  {15, 32, 32},  {30, 64, 32},  {519, 1040, 528}, {520, 1056, 528},
        {526, 1056, 528}, {527, 1056, 544},
    };
    for (Case const& c : cases) {
        std::wstring wide = Repeat<wchar_t>(c.characters);
        WideBuf const w(wide);
        EXPECT_EQ(w.ProtectedBlob().size(), c.wideBlob) << c.characters;
        EXPECT_EQ(w.PlainSize(), 2 * c.characters);
        std::string narrow = Repeat<char>(c.characters);
        NarrowBuf const n(narrow);
        EXPECT_EQ(n.ProtectedBlob().size(), c.narrowBlob) << c.characters;
        EXPECT_EQ(n.PlainSize(), c.characters);
    }
    // In bytes: 14 give 16, 15 give 32, 30 give 32.
    EXPECT_EQ(qe::detail::SecureBlobSize(14), 16u);
    EXPECT_EQ(qe::detail::SecureBlobSize(15), 32u);
    EXPECT_EQ(qe::detail::SecureBlobSize(30), 32u);
}

template <class T>
void CheckOpens(std::size_t characters, bool opens)
{
    std::basic_string<T> text = Repeat<T>(characters);
    std::basic_string<T> const expected = text;
    qe::SecureBuf<T, 0> const buf(text);
    if (!opens) {
        Raised const r = Raise([&] { buf.GetPlainText(); });
        EXPECT_EQ(r.code, 122) << characters;
        EXPECT_EQ(r.function, "qe::ThrowSysExceptionCode");
        return;
    }
    auto const plain = buf.GetPlainText();
    ASSERT_EQ(plain.Length(), characters);
    for (std::size_t i = 0; i < characters; ++i)
        ASSERT_EQ(static_cast<char32_t>(plain.Data()[i]), static_cast<char32_t>(expected[i])) << i;
    EXPECT_EQ(plain.Data()[characters], 0);
}

TEST(SecureBuf, ViewLimits)
{
    CheckOpens<wchar_t>(519, true);
    CheckOpens<wchar_t>(520, false);
    CheckOpens<char>(526, true);
    CheckOpens<char>(527, false);
}

TEST(SecureBuf, ZeroesItsSource)
{
    wchar_t text[] = L"secret!";
    WideBuf const fromText(text, 7);
    for (wchar_t const c : text)
        EXPECT_EQ(c, L'\0');
    EXPECT_EQ(fromText.ProtectedBlob().size(), 16u);

    std::string login = "user@example.org";
    std::string const copy = login;
    char const* const storage = login.data();
    NarrowBuf const fromString(login);
    EXPECT_TRUE(login.empty());
    for (std::size_t i = 0; i < copy.size(); ++i)
        EXPECT_EQ(storage[i], '\0');
    EXPECT_EQ(std::string(fromString.GetPlainText().Data()), copy);

    // The block holds no plain text.
    std::wstring password = L"Password1";
    WideBuf const buf(password);
    std::vector<unsigned char> const& blob = buf.ProtectedBlob();
    std::vector<unsigned char> const plain = {'P', 0, 'a', 0, 's', 0, 's', 0};
    EXPECT_EQ(std::search(blob.begin(), blob.end(), plain.begin(), plain.end()), blob.end());
}

TEST(SecureBuf, KeepsWideTextAsUtf16)
{
    std::wstring text = L"a\U0001F600b";
    WideBuf const buf(text);
    EXPECT_EQ(buf.PlainSize(), 8u);
    auto const plain = buf.GetPlainText();
    std::u16string const units(plain.Data(), plain.Length());
    EXPECT_EQ(units, u"a\U0001F600b");

    char16_t units16[] = u"xy";
    WideBuf const fromUnits(units16, 2);
    EXPECT_EQ(units16[0], u'\0');
    EXPECT_EQ(std::u16string(fromUnits.GetPlainText().Data()), u"xy");
}

TEST(SecureBuf, EmptyBuffersOpenToNothing)
{
    wchar_t text[] = L"abc";
    for (WideBuf const& buf : {WideBuf(), WideBuf(text, 0)}) {
        EXPECT_TRUE(buf.ProtectedBlob().empty());
        EXPECT_EQ(buf.PlainSize(), 0u);
        auto const plain = buf.GetPlainText();
        EXPECT_EQ(plain.Size(), 0u);
        std::vector<char16_t> const zeros(522, u'\0');
        EXPECT_EQ(std::memcmp(plain.Data(), zeros.data(), 1044), 0);
    }
    EXPECT_EQ(std::wstring(text), L"abc"); // a count of 0 takes nothing
}

TEST(SecureBuf, CopiesOpenLikeTheOriginal)
{
    std::wstring text = L"copied";
    WideBuf const original(text);
    WideBuf copy(original);
    WideBuf assigned;
    assigned = original;
    WideBuf moved(std::move(copy));
    for (WideBuf const* b : {&original, static_cast<WideBuf const*>(&assigned), static_cast<WideBuf const*>(&moved)}) {
        EXPECT_EQ(b->ProtectedBlob(), original.ProtectedBlob());
        EXPECT_EQ(std::u16string(b->GetPlainText().Data()), u"copied");
    }
}

TEST(SecureBuf, WipesTheViewWhenItGoes)
{
    std::wstring text = L"wipe me";
    WideBuf const buf(text);
    using View = qe::SecurePlainText<wchar_t>;
    alignas(View) unsigned char storage[sizeof(View)];
    auto* const view = new (storage) View(buf.GetPlainText());
    ASSERT_EQ(std::u16string(view->Data()), u"wipe me");
    view->~View();
    for (std::size_t i = 0; i < View::kBufferBytes; ++i)
        ASSERT_EQ(storage[i], 0) << i;
}

} // namespace
