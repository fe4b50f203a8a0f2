/*
 * Checks qe::CSid through its public calls: it is built from text, a raw SID, a well-known number,
 * an account name or an XML node, then asked for its text, names, order and held pointer. Failures
 * go through ThrownBy, which returns the raised EGeneric so that its kind, code, argument name and
 * source function can be compared. Lookups of accounts and domains run in the SidAccounts fixture,
 * which holds a platform::ScopedMachineRoot; the other cases need none. A SID from LocalSid
 * belongs to the test, which must free it or give it up through Attach.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ko/exceptions.h"
#include "ko/xml.h"
#include "ko/xml_parser.h"
#include "platform/account_store.h"
#include "platform/computer_name.h"
#include "platform/errors.h"
#include "platform/local_memory.h"
#include "platform/scoped_machine_root.h"
#include "platform/sid.h"
#include "platform/sid_string.h"
#include "qe/sid.h"
#include "raised_errors.h"

namespace {

using qe::CSid;
using qe_test::Function;
using qe_test::Kind;
using qe_test::WideValue;

// A failure when it raises nothing.
EGeneric ThrownBy(std::function<void()> const& raise)
{
    // Other exception types pass through to GoogleTest. The return copies the EGeneric part alone,
    // so later checks read its named values and cannot ask for a derived type.
    try {
        raise();
    } catch (EGeneric const& e) {
        return e;
    }
    // A fatal assertion would not compile in a function that returns a value, so the failure is
    // recorded and the caller's checks go on with a default EGeneric.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

int Code(EGeneric const& e) { return static_cast<int>(e.get_value("Code")); }

// A LocalAlloc'd copy of the SID of the text, as the system would hand one out.
void* LocalSid(wchar_t const* text)
{
    // The caller owns the result and releases it with LocalFree. A failed conversion is recorded
    // and the test goes on.
    PSID sid = nullptr;
    EXPECT_TRUE(ConvertStringSidToSidW(text, &sid));
    return sid;
}

std::wstring ComputerName()
{
    // GetComputerNameW takes the capacity in size and gives back the length without the
    // terminator, so the string built from both has no trailing NUL.
    wchar_t name[64];
    DWORD size = 64;
    GetComputerNameW(name, &size);
    return std::wstring(name, size);
}

TEST(Sid, EmptyTextGivesAnEmptySid)
{
    // The braces matter: with std::wstring() in their place this would declare a function.
    CSid const empty(std::wstring{});
    EXPECT_FALSE(empty.IsValidSid());
    EXPECT_EQ(empty.toString(), L"");
    EXPECT_EQ(empty.toAnsiString(), "");
    EXPECT_EQ(empty.GetSid(), nullptr);
    // Copying has to cope with a null SID, and the copy stays empty as well.
    CSid const copy(empty);
    EXPECT_EQ(copy.GetSid(), nullptr);
    EXPECT_EQ(CSid(std::string{}).GetSid(), nullptr);
    EXPECT_EQ(CSid().GetSid(), nullptr);
}

TEST(Sid, ConversionsBothWays)
{
    CSid const fromWide(L"S-1-5-21-1-2-3-1000");
    EXPECT_TRUE(fromWide.IsValidSid());
    EXPECT_EQ(fromWide.toString(), L"S-1-5-21-1-2-3-1000");
    EXPECT_EQ(static_cast<std::wstring>(fromWide), L"S-1-5-21-1-2-3-1000");
    EXPECT_EQ(static_cast<std::string>(fromWide), "S-1-5-21-1-2-3-1000");
    EXPECT_EQ(CSid(std::string("S-1-5-32-544")).toString(), L"S-1-5-32-544");
    EXPECT_EQ(CSid("S-1-1-0").toString(), L"S-1-1-0");
    // SY is the SDDL alias of the local system account. The text constructor takes aliases too,
    // and toString gives the numeric form.
    EXPECT_EQ(CSid(std::wstring(L"SY")).toString(), L"S-1-5-18");

    // From a SID of the caller's: a copy, the caller keeps its own.
    void* const own = LocalSid(L"S-1-5-32-545");
    CSid const copied(own);
    EXPECT_NE(copied.GetSid(), own);
    EXPECT_EQ(copied.toString(), L"S-1-5-32-545");
    // The conversion gives the held pointer itself, valid no longer than the CSid that holds it.
    EXPECT_EQ(static_cast<void*>(copied), copied.GetSid());
    LocalFree(own);
}

TEST(Sid, RejectedTextsAndPointersRaise)
{
    EGeneric const bad = ThrownBy([] { CSid sid(L"S-1-5-x"); });
    EXPECT_EQ(Kind(bad), "SystemException");
    EXPECT_EQ(Code(bad), static_cast<int>(ERROR_INVALID_SID));
    EXPECT_EQ(Function(bad), "qe::CSid::CreateFromString");

    // A null pointer is refused, whereas an empty text gives an empty CSid. The cast selects the
    // raw-pointer constructor.
    EGeneric const null = ThrownBy([] { CSid sid(static_cast<void*>(nullptr)); });
    EXPECT_EQ(Kind(null), "NullArgumentException");
    EXPECT_EQ(WideValue(null, "ArgumentName"), L"pSid");
    EXPECT_EQ(Function(null), "qe::CSid::CSid");

    // The pointer is not null, so the refusal has to come from the check of the SID's content, and
    // it names another function than the null case.
    std::vector<BYTE> malformed = {7, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    EGeneric const invalid = ThrownBy([&] { CSid sid(static_cast<void*>(malformed.data())); });
    EXPECT_EQ(Kind(invalid), "SystemException");
    EXPECT_EQ(Code(invalid), static_cast<int>(ERROR_INVALID_SID));
    EXPECT_EQ(Function(invalid), "qe::CSid::CreateFromSid");
}

TEST(Sid, TheOnlyWellKnownKindIsAuthenticatedUsers)
{
    // ULONG{11} fixes the argument's type, so the constructor for well-known numbers is chosen.
    // Its neighbour 12 raises.
    EXPECT_TRUE(CSid(ULONG{11}) == CSid(L"S-1-5-11"));
    EGeneric const e = ThrownBy([] { CSid sid(ULONG{12}); });
    EXPECT_EQ(Kind(e), "ArgumentException");
    EXPECT_EQ(WideValue(e, "ArgumentName"), L"wellKnownSid");
    EXPECT_EQ(Function(e), "qe::CSid::CSid");
}

TEST(Sid, LocalSystem)
{
    CSid const system = CSid::CreateLocalSystemSid();
    EXPECT_EQ(system.toString(), L"S-1-5-18");
    EXPECT_TRUE(system == CSid(L"S-1-5-18"));
    EXPECT_FALSE(system != CSid(L"S-1-5-18"));
    EXPECT_TRUE(system != CSid(L"S-1-5-19"));
}

TEST(Sid, EqualityNeedsBothSides)
{
    // An empty left side is the object's own state and raises NullPointerException; an empty right
    // side is the argument and raises NullArgumentException. Two empty sides are therefore no way
    // to ask whether a CSid is empty.
    CSid const empty;
    CSid const system(L"S-1-5-18");
    EGeneric const left = ThrownBy([&] { (void)(empty == system); });
    EXPECT_EQ(Kind(left), "NullPointerException");
    EXPECT_EQ(WideValue(left, "PointerName"), L"m_pSid");
    EXPECT_EQ(Function(left), "qe::CSid::operator ==");
    EGeneric const right = ThrownBy([&] { (void)(system == empty); });
    EXPECT_EQ(Kind(right), "NullArgumentException");
    EXPECT_EQ(WideValue(right, "ArgumentName"), L"ptrSid");

    std::vector<BYTE> malformed = {1, 16, 0, 0, 0, 0, 0, 5};
    // The right side may be a raw pointer, and its SID is validated before the comparison.
    EGeneric const bad = ThrownBy([&] { (void)(system == static_cast<void*>(malformed.data())); });
    EXPECT_EQ(Kind(bad), "SystemException");
    EXPECT_EQ(Code(bad), static_cast<int>(ERROR_INVALID_SID));
}

TEST(Sid, OrderIsThatOfTheTexts)
{
    // The order is by character, not by number: S-1-5-100 comes before S-1-5-18 because 0 is below
    // 8, and the SID ending in 1000 before the one ending in 999. A text that begins another comes
    // first.
    std::vector<std::wstring> const ordered = {L"S-1-1-0",        L"S-1-5-100",           L"S-1-5-18",
                                               L"S-1-5-21",       L"S-1-5-21-1",          L"S-1-5-21-1-2-3-1000",
                                               L"S-1-5-21-1-2-3-999", L"S-1-5-32-544"};
    // The 64 pairs include each SID against itself, so the loop also shows that nothing is less
    // than itself and that no pair is less both ways.
    for (std::size_t i = 0; i < ordered.size(); ++i)
        for (std::size_t j = 0; j < ordered.size(); ++j)
            EXPECT_EQ(CSid(ordered[i]) < CSid(ordered[j]), i < j) << i << " " << j;
    // Unlike ==, the order accepts empty sides: the empty text sorts first, and two empty ones are
    // not less than each other.
    EXPECT_TRUE(CSid() < CSid(L"S-1-1-0"));
    EXPECT_FALSE(CSid() < CSid());
}

TEST(Sid, AssignmentCopiesFirst)
{
    CSid target(L"S-1-5-18");
    CSid const other(L"S-1-5-32-544");
    target = other;
    EXPECT_EQ(target.toString(), L"S-1-5-32-544");
    // Equal text at different addresses shows that the SID was duplicated, not shared.
    EXPECT_NE(target.GetSid(), other.GetSid());

    // Assigning an empty CSid empties the target and raises nothing.
    CSid const empty;
    EXPECT_NO_THROW(target = empty);
    EXPECT_EQ(target.GetSid(), nullptr);
    EXPECT_EQ(target.toString(), L"");

    CSid self(L"S-1-5-19");
    CSid& alias = self;
    // Releasing the held SID before copying it would read freed memory here.
    self = alias;
    EXPECT_EQ(self.toString(), L"S-1-5-19");

    // Moving hands over the pointer and leaves the source empty. The move assignment below then
    // fills a target that was emptied above.
    CSid moved(std::move(self));
    EXPECT_EQ(moved.toString(), L"S-1-5-19");
    EXPECT_EQ(self.GetSid(), nullptr);
    target = std::move(moved);
    EXPECT_EQ(target.toString(), L"S-1-5-19");
}

TEST(Sid, AttachTakesOwnership)
{
    CSid sid(L"S-1-5-18");
    void* const own = LocalSid(L"S-1-5-20");
    // Attach keeps the very pointer it is given, so own must not be freed by the test afterwards.
    sid.Attach(own);
    EXPECT_EQ(sid.GetSid(), own);
    EXPECT_EQ(sid.toString(), L"S-1-5-20");
    sid.Attach(own); // the same SID again stays held

    EGeneric const null = ThrownBy([&] { sid.Attach(nullptr); });
    EXPECT_EQ(WideValue(null, "ArgumentName"), L"pSid");
    EXPECT_EQ(Function(null), "qe::CSid::Attach");

    // A non-null block without a valid SID. When Attach refuses it, the SID held before stays in
    // place and the block still belongs to the test, which frees it.
    void* const bad = LocalAlloc(LPTR, 12);
    static_cast<BYTE*>(bad)[0] = 9;
    EGeneric const invalid = ThrownBy([&] { sid.Attach(bad); });
    EXPECT_EQ(Code(invalid), static_cast<int>(ERROR_INVALID_SID));
    EXPECT_EQ(sid.GetSid(), own);
    LocalFree(bad);
}

// GoogleTest builds a new fixture for each TEST_F, so the root exists before the test body starts
// and goes after it ends.
class SidAccounts : public ::testing::Test {
protected:
    platform::ScopedMachineRoot root;
};

TEST_F(SidAccounts, NamesOfWellKnownAndLocalAccounts)
{
    std::wstring account;
    std::wstring domain;
    CSid::CreateLocalSystemSid().GetNames(account, domain);
    EXPECT_EQ(account, L"SYSTEM");
    EXPECT_EQ(domain, L"NT AUTHORITY");

    std::vector<BYTE> rootSid = platform::UserSid(0);
    CSid const rootUser(static_cast<void*>(rootSid.data()));
    rootUser.GetNames(account, domain);
    EXPECT_EQ(account, L"root");
    // A local account's domain is the name of the computer.
    EXPECT_EQ(domain, ComputerName());

    CSid const byName = CSid::CreateSidFromAccountName(L"root");
    // Both forms of a name resolve: the bare one and the one with its domain in front.
    EXPECT_TRUE(byName == rootUser);
    EXPECT_TRUE(CSid::CreateSidFromAccountName(L"BUILTIN\\Administrators") == CSid(L"S-1-5-32-544"));

    EGeneric const unknown = ThrownBy([] { CSid::CreateSidFromAccountName(L"no-such-account"); });
    EXPECT_EQ(Code(unknown), static_cast<int>(ERROR_NONE_MAPPED));
    EXPECT_EQ(Function(unknown), "qe::CSid::CreateSidFromAccountName");

    // The SID is well formed, so building it succeeds; GetNames raises because no account has it.
    EGeneric const unmapped = ThrownBy([&] { CSid(L"S-1-5-21-9-9-9-9").GetNames(account, domain); });
    EXPECT_EQ(Code(unmapped), static_cast<int>(ERROR_NONE_MAPPED));
    EXPECT_EQ(Function(unmapped), "qe::CSid::GetNames");
}

TEST_F(SidAccounts, ComputerAccountsAndTheirDomain)
{
    std::wstring const computer = ComputerName();
    // Without a domain the local account's domain has no controller.
    std::vector<BYTE> rootSid = platform::UserSid(0);
    // This has to run before JoinDomain below, which gives the machine a domain.
    EGeneric const local = ThrownBy([&] { CSid(static_cast<void*>(rootSid.data())).GetFqdn(); });
    EXPECT_EQ(Kind(local), "NotImplementedException");
    EXPECT_EQ(WideValue(local, "NotImplementedItemName"), L"GetFqdn");
    EXPECT_EQ(Function(local), "qe::CSid::GetFqdn");

    // Fatal, because the lookup of the computer account below needs the domain.
    ASSERT_EQ(platform::JoinDomain(L"CONTOSO", L"contoso.example"), ERROR_SUCCESS);
    // Computer accounts end in a dollar sign. GetAccountName(true) keeps it and false drops it;
    // GetFqdn joins the bare name to the DNS domain, so BOX$ would become BOX.contoso.example.
    CSid const machine = CSid::CreateSidFromAccountName(computer + L"$");
    EXPECT_EQ(machine.GetAccountName(true), computer + L"$");
    EXPECT_EQ(machine.GetAccountName(false), computer);
    EXPECT_EQ(machine.GetFqdn(), computer + L".contoso.example");
}

TEST(SidXml, SavedAsTextAndRebuiltByTheFactory)
{
    CSid const sid(L"S-1-5-21-1-2-3-1000");
    xml::pdocument doc;
    xml::pnode root = doc << xml::element(L"root");
    xml::pnode node = root << xml::element(L"Sid");
    sid.xml_save_state(node);
    EXPECT_EQ(node.get_value().as_wstring(), L"S-1-5-21-1-2-3-1000");
    EXPECT_EQ(sid.GetTypeName(), "class qe::CSid");

    // The type name picks the class to build, so it has to be the text that GetTypeName returns.
    SmartPtr<xml::xmlobject> const rebuilt = XmlParser::XmlParserFactory("class qe::CSid", node);
    auto const* back = dynamic_cast<CSid const*>(rebuilt.get());
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(*back == sid);

    // As an object value: the node names its type and the factory reads it back.
    xml::xml_register_factory(&XmlParser::XmlParserFactory);
    xml::pnode valueNode = root << xml::element(L"Value");
    valueNode.put_value(_value_t(SmartPtr<CSid>(new CSid(sid))));
    _value_t const read = valueNode.get_value();
    SmartPtr<CSid> const fromValue = value_cast<SmartPtr<CSid>>(read);
    ASSERT_NE(fromValue.get(), nullptr);
    EXPECT_TRUE(*fromValue == sid);
    // Unregistered again so that later tests do not run with this factory.
    xml::xml_register_factory(nullptr);

    // An empty CSid writes an empty text and reads back empty.
    xml::pnode emptyNode = root << xml::element(L"Empty");
    CSid().xml_save_state(emptyNode);
    EXPECT_EQ(CSid(emptyNode).GetSid(), nullptr);
}

} // namespace
