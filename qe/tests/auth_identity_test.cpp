#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "platform/module.h"
#include "qe/auth_identity.h"
#include "qe/guard.h"
#include "qe/messages.h"
#include "secure_text.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qe_test::Open;
using qe_test::WideBuf;

WideBuf Password(std::wstring text) { return WideBuf(text); }

void Put64(Bytes& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

std::string RaisedBy(qe::AuthIdentity& identity, Bytes const& in)
{
    try {
        identity.Deserialize(in);
    } catch (qe::Guard::CInvalidOperationException const& e) {
        std::wstring const text = qe::LoadModuleString(GetModuleHandleW(L"qe.dll"), 2243);
        EXPECT_EQ(e.get_value("InvalidOperationName").as_wstring(), text);
        return e.get_value("SourceFunction").as_string();
    }
    return "";
}

TEST(AuthIdentity, ADefaultIdentityIs32ZeroBytes)
{
    Bytes out(5, 0xEE);
    qe::AuthIdentity().Serialize(out);
    EXPECT_EQ(out, Bytes(32, 0));
    qe::AuthIdentity back(L"x", L"y", Password(L"z"));
    back.Deserialize(out);
    EXPECT_EQ(back.UserName(), L"");
    EXPECT_EQ(back.DomainName(), L"");
    EXPECT_EQ(back.SecuredPassword().PlainSize(), 0u);
    EXPECT_TRUE(back.SecuredPassword().ProtectedBlob().empty());
    back = qe::AuthIdentity(L"x", L"y", Password(L"z"));
    back.Deserialize({});
    EXPECT_EQ(back.UserName(), L"");
    EXPECT_TRUE(back.SecuredPassword().IsEmpty());
}

TEST(AuthIdentity, SerialisedForm)
{
    qe::AuthIdentity const identity(L"ab", L"D\U0001F600", Password(L"secret7"));
    Bytes out;
    identity.Serialize(out);

    Bytes expected;
    Put64(expected, 2);
    expected.insert(expected.end(), {'a', 0, 'b', 0});
    Put64(expected, 3);
    expected.insert(expected.end(), {'D', 0, 0x3D, 0xD8, 0x00, 0xDE});
    Put64(expected, 16);
    Bytes const& blob = identity.SecuredPassword().ProtectedBlob();
    expected.insert(expected.end(), blob.begin(), blob.end());
    Put64(expected, 14);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.size(), 32u + 2 * (2 + 3) + 16);

    qe::AuthIdentity back;
    back.Deserialize(out);
    EXPECT_EQ(back.UserName(), L"ab");
    EXPECT_EQ(back.DomainName(), L"D\U0001F600");
    EXPECT_EQ(back.SecuredPassword().ProtectedBlob(), blob);
    EXPECT_EQ(Open(back.SecuredPassword()), u"secret7");

    // Bytes after the record do not matter.
    out.insert(out.end(), {1, 2, 3});
    back.Deserialize(out);
    EXPECT_EQ(Open(back.SecuredPassword()), u"secret7");
}

TEST(AuthIdentity, ARecordCutAnywhereIsRefused)
{
    Bytes full;
    qe::AuthIdentity(L"user", L"dom", Password(L"pw")).Serialize(full);
    for (std::size_t size = 1; size < full.size(); ++size) {
        // An exactly sized copy, so reading past its end is caught.
        Bytes const cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        qe::AuthIdentity identity(L"old", L"old", Password(L"old"));
        EXPECT_EQ(RaisedBy(identity, cut), "qe::AuthIdentity::CheckUnreadCount") << size;
        EXPECT_EQ(identity.UserName(), size >= 16 ? L"user" : L"") << size;
        EXPECT_EQ(identity.DomainName(), size >= 30 ? L"dom" : L"") << size;
        EXPECT_TRUE(identity.SecuredPassword().IsEmpty()) << size;
    }
}

TEST(AuthIdentity, APasswordBlockThatDoesNotFitItsSizeIsRefused)
{
    auto record = [](std::uint64_t blobLength, std::uint64_t plainLength) {
        Bytes out;
        Put64(out, 0);
        Put64(out, 0);
        Put64(out, blobLength);
        out.insert(out.end(), static_cast<std::size_t>(blobLength), 0x11);
        Put64(out, plainLength);
        return out;
    };
    struct Case {
        std::uint64_t blob;
        std::uint64_t plain;
    } const bad[] = {
        {15, 12}, {17, 14}, {16, 0}, {0, 2}, {16, 15}, {16, 20}, {32, 2}, {16, 1000},
    };
    for (Case const& c : bad) {
        qe::AuthIdentity identity;
        EXPECT_EQ(RaisedBy(identity, record(c.blob, c.plain)), "qe::AuthIdentity::Deserialize")
            << c.blob << " " << c.plain;
        EXPECT_TRUE(identity.SecuredPassword().IsEmpty());
    }
    // A length beyond anything the record holds, and one that doubles past the top.
    for (std::uint64_t huge : {~std::uint64_t{0}, std::uint64_t{1} << 63, std::uint64_t{1} << 62}) {
        Bytes out;
        Put64(out, huge);
        out.resize(40, 0);
        qe::AuthIdentity identity;
        EXPECT_EQ(RaisedBy(identity, out), "qe::AuthIdentity::CheckUnreadCount") << huge;
    }
    // A block of this process of the right shape but damaged opens to nothing.
    Bytes good;
    qe::AuthIdentity(L"", L"", Password(L"pw")).Serialize(good);
    good[30] ^= 1;
    qe::AuthIdentity damaged;
    damaged.Deserialize(good);
    try {
        damaged.SecuredPassword().GetPlainText();
        ADD_FAILURE() << "a damaged block opened";
    } catch (ESystemException const& e) {
        EXPECT_EQ(e.get_value("Code").as_int(), 13);
        EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qe::ThrowSysException");
    }
}

TEST(AuthIdentity, CopiesAndMovesKeepThePassword)
{
    qe::AuthIdentity original(L"u", L"d", Password(L"p"));
    qe::AuthIdentity copy(original);
    qe::AuthIdentity moved(std::move(copy));
    qe::AuthIdentity assigned;
    assigned = moved;
    EXPECT_EQ(assigned.UserName(), L"u");
    EXPECT_EQ(Open(moved.SecuredPassword()), u"p");
    EXPECT_EQ(Open(assigned.SecuredPassword()), u"p");
    EXPECT_EQ(Open(original.SecuredPassword()), u"p");
}

} // namespace
