#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "qe/auth_identity.h"
#include "qe/secure_buf.h"
#include "raised_errors.h"

namespace {

using WideBuf = qe::SecureBuf<wchar_t, 0>;
using NarrowBuf = qe::SecureBuf<char, 0>;
using qe_test::Raise;
using qe_test::Raised;

template <class T>
std::basic_string<T> Repeat(std::size_t count)
{
    std::basic_string<T> text;
    for (std::size_t i = 0; i < count; ++i)
        text.push_back(static_cast<T>('a' + i % 26));
    return text;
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
    ASSERT_EQ(plain.Units(), characters);
    for (std::size_t i = 0; i < characters; ++i) {
        ASSERT_EQ(plain.Data()[i], expected[i]) << i;
        ASSERT_EQ(static_cast<char32_t>(plain.UnitData()[i]), static_cast<char32_t>(expected[i])) << i;
    }
    EXPECT_EQ(plain.Data()[characters], 0);
    EXPECT_EQ(plain.UnitData()[characters], 0);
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
    std::u16string const units(plain.UnitData(), plain.Units());
    EXPECT_EQ(units, u"a\U0001F600b");
    // The wide characters are those the secret was made of, for the calls that take wchar_t.
    EXPECT_EQ(std::wstring(plain.Data(), plain.Length()), L"a\U0001F600b");
    EXPECT_EQ(plain.Data()[plain.Length()], L'\0');

    char16_t units16[] = u"xy";
    WideBuf const fromUnits(units16, 2);
    EXPECT_EQ(units16[0], u'\0');
    EXPECT_EQ(std::u16string(fromUnits.GetPlainText().UnitData()), u"xy");
    EXPECT_EQ(std::wstring(fromUnits.GetPlainText().Data()), L"xy");

    // Lone surrogates come back as they went in; a pair of units is one character.
    std::wstring lone = L"x";
    lone += static_cast<wchar_t>(0xD800);
    lone += L"y";
    lone += static_cast<wchar_t>(0xDFFF);
    std::wstring const loneCopy = lone;
    WideBuf const fromLone(lone);
    EXPECT_EQ(std::wstring(fromLone.GetPlainText().Data(), fromLone.GetPlainText().Length()), loneCopy);
    char16_t pair[] = {u'a', 0xD83D, 0xDE00, 0};
    WideBuf const fromPair(pair, 3);
    EXPECT_EQ(std::wstring(fromPair.GetPlainText().Data()), L"a\U0001F600");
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
        EXPECT_EQ(std::memcmp(plain.UnitData(), zeros.data(), 1044), 0);
        EXPECT_EQ(plain.Length(), 0u);
        EXPECT_EQ(plain.Data()[0], L'\0');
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
        EXPECT_EQ(std::wstring(b->GetPlainText().Data()), L"copied");
    }
}

// Opens the secret into storage that outlives the view, so that what the view
// leaves behind can be read: all of it zero, both copies of the text with it.
template <class T, class Check>
void OpenInStorage(qe::SecureBuf<T, 0> const& buf, Check&& check)
{
    using View = qe::SecurePlainText<T>;
    alignas(View) unsigned char storage[sizeof(View)];
    std::memset(storage, 0xA5, sizeof storage);
    try {
        auto* const view = new (storage) View(buf.GetPlainText());
        check(*view);
        view->~View();
    } catch (ESystemException const&) {
        // A view that could not be opened is wiped before the error leaves.
    }
    for (std::size_t i = 0; i < sizeof storage; ++i)
        ASSERT_EQ(storage[i], 0) << i;
}

TEST(SecureBuf, WipesTheViewWhenItGoes)
{
    std::wstring text = L"wipe me \U0001F600";
    WideBuf const wide(text);
    bool opened = false;
    OpenInStorage(wide, [&](qe::SecurePlainText<wchar_t> const& view) {
        EXPECT_EQ(std::u16string(view.UnitData()), u"wipe me \U0001F600");
        EXPECT_EQ(std::wstring(view.Data()), L"wipe me \U0001F600");
        opened = true;
    });
    EXPECT_TRUE(opened);

    std::string login = "narrow login";
    NarrowBuf const narrow(login);
    opened = false;
    OpenInStorage(narrow, [&](qe::SecurePlainText<char> const& view) {
        EXPECT_EQ(std::string(view.Data()), "narrow login");
        opened = true;
    });
    EXPECT_TRUE(opened);

    // Too long to open, and a block this process never protected.
    std::wstring tooLong = Repeat<wchar_t>(520);
    OpenInStorage(WideBuf(tooLong), [](auto const&) { ADD_FAILURE() << "opened"; });
    qe::AuthIdentity foreign;
    std::vector<unsigned char> record(16, 0); // empty user and domain names
    record.push_back(16);
    record.resize(record.size() + 7, 0);
    record.resize(record.size() + 16, 0x5C); // a block of ciphertext from nowhere
    record.push_back(4);
    record.resize(record.size() + 7, 0);
    foreign.Deserialize(record);
    ASSERT_EQ(foreign.SecuredPassword().ProtectedBlob().size(), 16u);
    OpenInStorage(foreign.SecuredPassword(), [](auto const&) { ADD_FAILURE() << "opened"; });
}

} // namespace
