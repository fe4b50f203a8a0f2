// The services behind gateway accounts and gateway files: the local account
// store with its ordered rights, and the trusted-environment key derivation
// and signature, checked against Python's hashlib and hmac.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/value.h"
#include "platform/errors.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/secure_buf.h"
#include "tiberan/te_crypt_service.h"
#include "tiberan/users_service.h"

namespace gateway_services_test {

using Bytes = std::vector<unsigned char>;

qe::SecureBuf<wchar_t> Secret(std::wstring text)
{
    return qe::SecureBuf<wchar_t>(text);
}

int RefusalCode(std::function<void()> const& call)
{
    try {
        call();
    } catch (ESystemException const& e) {
        return static_cast<int>(e.get_value("Code"));
    }
    return 0;
}

std::string Hex(Bytes const& bytes)
{
    std::string out;
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

std::string HexOf(std::wstring const& text)
{
    std::vector<std::uint8_t> const bytes = platform::ToUtf16LeBytes(text);
    return Hex(Bytes(bytes.begin(), bytes.end()));
}

std::string RunPython(std::string const& script)
{
    std::string const command = "python3 -c '" + script + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(TeCrypt, KeyAndSignatureAreThoseOfPythonsPbkdf2AndHmac)
{
    Tiberan::TeCryptService crypt;
    Tiberan::CTeCryptParameters const parameters = crypt.GetParameters(0);
    ASSERT_EQ(Bytes(std::begin(Tiberan::kGatewaySalt), std::end(Tiberan::kGatewaySalt)), parameters.salt);
    struct Case {
        std::wstring name, password, data;
    } const cases[] = {
        {L"gw-account", L"Secret-1", L"[Vantorel8]Name=QQA="},
        {L"\u00e9quipe", L"p\u00e4ss\U0001F512", L""},
        {L"x", L"a b\tc", L"line\nwith\u00fcmlaut\U0001F600"},
    };
    for (Case const& c : cases) {
        qe::SecureBuf<char> const key = crypt.DeriveKey(c.name, Secret(c.password), parameters);
        Bytes const signature = crypt.Sign(c.data, key);
        std::string const expected = RunPython(
            "import hashlib,hmac;"
            "k=hashlib.pbkdf2_hmac(\"sha256\",bytes.fromhex(\"" + HexOf(c.password) + "\"),bytes.fromhex(\"" +
            Hex(parameters.salt) + HexOf(c.name) + "\")," + std::to_string(parameters.iterations) + ",32);"
            "print(hmac.new(k,bytes.fromhex(\"" + HexOf(c.data) + "\"),hashlib.sha256).hexdigest())");
        EXPECT_EQ(expected, Hex(signature));
        EXPECT_TRUE(crypt.Verify(c.data, key, signature));
        Bytes altered = signature;
        altered[5] ^= 1;
        EXPECT_FALSE(crypt.Verify(c.data, key, altered));
        EXPECT_FALSE(crypt.Verify(c.data + L" ", key, signature));
        EXPECT_FALSE(crypt.Verify(c.data, key, Bytes(signature.begin(), signature.end() - 1)));
        // Another account name gives another key.
        EXPECT_FALSE(crypt.Verify(c.data, crypt.DeriveKey(c.name + L"2", Secret(c.password), parameters), signature));
    }
}

TEST(TeCrypt, RefusesUnknownParameterSetsAndEmptyKeys)
{
    Tiberan::TeCryptService crypt;
    EXPECT_THROW(crypt.GetParameters(1), EGeneric);
    EXPECT_THROW(crypt.DeriveKey(L"a", Secret(L"p"), Tiberan::CTeCryptParameters{}), EGeneric);
    EXPECT_NE(0, RefusalCode([&] { crypt.Sign(L"data", qe::SecureBuf<char>()); }));
}

class UsersStore : public ::testing::Test {
protected:
    platform::ScopedMachineRoot m_root;
    // Without a directory server the accounts are local only.
    Tiberan::CUsersService m_users{L"", 389, 636, L""};
};

TEST_F(UsersStore, AccountsKeepRightsInOrderAndGoWithTheirRights)
{
    m_users.CreateUser(L"GwAccount", Secret(L"Pass-word1"), 0x10201);
    EXPECT_TRUE(m_users.IsUserExists(L"gwaccount"));
    EXPECT_EQ(static_cast<int>(Tiberan::kUserExists),
              RefusalCode([&] { m_users.CreateUser(L"gwACCOUNT", Secret(L"other"), 0x10201); }));
    EXPECT_TRUE(m_users.CheckPassword(L"GwAccount", Secret(L"Pass-word1")));
    EXPECT_FALSE(m_users.CheckPassword(L"GwAccount", Secret(L"pass-word1")));

    std::vector<std::wstring> const deny{L"SeDenyInteractiveLogonRight", L"SeDenyBatchLogonRight",
                                         L"SeDenyServiceLogonRight", L"SeDenyRemoteInteractiveLogonRight"};
    m_users.AddAccountRights(L"GwAccount", {deny[0], deny[1]});
    m_users.AddAccountRights(L"GwAccount", {deny[1], deny[2], deny[3]});
    EXPECT_EQ(deny, m_users.EnumerateAccountRights(L"GwAccount"));
    m_users.RemoveAccountRights(L"GwAccount", {deny[1], L"SeNotHeld"});
    EXPECT_EQ((std::vector<std::wstring>{deny[0], deny[2], deny[3]}), m_users.EnumerateAccountRights(L"GwAccount"));

    m_users.DeleteUser(L"gwaccount");
    EXPECT_FALSE(m_users.IsUserExists(L"GwAccount"));
    EXPECT_FALSE(m_users.CheckPassword(L"GwAccount", Secret(L"Pass-word1")));
    EXPECT_EQ(static_cast<int>(Tiberan::kUserNotFound), RefusalCode([&] { m_users.DeleteUser(L"GwAccount"); }));
    EXPECT_EQ(static_cast<int>(ERROR_NONE_MAPPED), RefusalCode([&] { m_users.EnumerateAccountRights(L"GwAccount"); }));
    EXPECT_EQ(static_cast<int>(ERROR_NONE_MAPPED), RefusalCode([&] { m_users.AddAccountRights(L"GwAccount", deny); }));
    // The name is free again.
    m_users.CreateUser(L"GwAccount", Secret(L"again"), 0x10201);
    EXPECT_TRUE(m_users.EnumerateAccountRights(L"GwAccount").empty());
}

TEST_F(UsersStore, RefusesNamesThatAreNoPlainAccountNames)
{
    for (std::wstring const name : {L"", L"a\\b", L"..\\x", L"a/b", L"name@domain", L"x*", L"tab\tname",
                                    L"twenty-one-characters", L"dot."}) {
        EXPECT_EQ(static_cast<int>(ERROR_INVALID_PARAMETER),
                  RefusalCode([&] { m_users.CreateUser(name, Secret(L"pw"), 0x10201); }))
            << name.size();
        EXPECT_FALSE(m_users.IsUserExists(name));
    }
    EXPECT_EQ(static_cast<int>(ERROR_INVALID_PARAMETER),
              RefusalCode([&] { m_users.CreateUser(L"nopassword", qe::SecureBuf<wchar_t>(), 0x10201); }));
}

} // namespace gateway_services_test
