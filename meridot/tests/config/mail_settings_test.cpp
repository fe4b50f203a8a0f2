// A server's stored mail settings, read for this server and for another, in
// their plain and encrypted credential forms. The encrypted forms are sealed
// by this machine's real crypto service, so decryption is real. Every case
// also runs through the server's property walk with a recording trace: no
// credential, plain or stored, may reach a trace, an exception text or the
// Properties document.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ko/strings.h"
#include "ko/xml.h"
#include "ko/xml_exception.h"
#include "meridot/activity_helper.h"
#include "meridot/config/mail_password_mask.h"
#include "meridot/config/parse_configuration_helper.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "platform/account_store.h"
#include "platform/errors.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/base64.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/nt_system_service.h"
#include "qe/trace_service.h"
#include "rixserver/halcyra.h"
#include "tiberan/gost_crypto_service.h"
#include "trace_lines.h"

namespace {

using namespace meridot_test;
using VelixServer::CActivityHelper;
using VelixServer::CHalcyra;
using VelixServer::CParseConfigurationHelper;
using Settings = CHalcyra::CMailSettings;

std::wstring const kLogin = L"mailer@alpha.test";
// A character outside ASCII that the ANSI page still holds.
std::wstring const kPassword = L"Pa55-\u00e9-w0rd";

std::wstring Base64(std::vector<unsigned char> const& bytes) { return as_wstring(qe::base64::Encode(bytes)); }

std::vector<unsigned char> Masked(std::wstring const& password)
{
    std::vector<unsigned char> bytes = platform::ToUtf16LeBytes(password);
    for (unsigned char& b : bytes)
        b ^= VelixServer::kMailPasswordMask;
    return bytes;
}

void ReplaceIn(std::wstring& text, std::wstring const& what, std::wstring const& with)
{
    for (std::size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

std::string PlainText(qe::SecureBuf<char> const& buffer)
{
    qe::SecurePlainText<char> const plain = buffer.GetPlainText();
    return std::string(plain.Data(), plain.Length());
}

std::wstring PlainText(qe::SecureBuf<wchar_t> const& buffer)
{
    qe::SecurePlainText<wchar_t> const plain = buffer.GetPlainText();
    return std::wstring(plain.Data(), plain.Length());
}

std::wstring const kMailHead = L"from=\"vantorel@alpha.test\" mailServer=\"smtp.alpha.test\" port=\"25\"";
std::wstring const kRule =
    L"<UAMailFilter><Rules><Rule name=\"R1\" subject=\"Alert\" attach=\"true\" sourceName=\"Vantorel\" "
    L"category=\"3\" eventID=\"4\"><AddressList><Address>a@alpha.test</Address><Address>b@alpha.test</Address>"
    L"</AddressList></Rule></Rules></UAMailFilter>";

std::wstring Mail(std::wstring const& attributes, std::wstring const& rules = kRule)
{
    return L"<MailSettings " + attributes + L">" + rules + L"</MailSettings>";
}

std::wstring RuleWith(std::wstring const& category, std::wstring const& eventId,
                      std::wstring const& source = L"Vantorel")
{
    return L"<UAMailFilter><Rules><Rule name=\"R\" subject=\"S\" attach=\"false\" sourceName=\"" + source +
           L"\" category=\"" + category + L"\" eventID=\"" + eventId + L"\"/></Rules></UAMailFilter>";
}

struct ExpectedFailure {
    enum Kind { Invalid, System, Xml } kind;
    // The text resource of an invalid operation, the code of a system error.
    unsigned id = 0;
};

struct MailCase {
    char const* what;
    std::wstring text;
    bool self = true;
    // The crypto service is there to be found.
    bool crypto = false;
    // What the server's settings said before; none when not set.
    std::optional<bool> currentAuthenticate;
    std::optional<ExpectedFailure> failure;
    bool authenticate = false;
    std::wstring login;
    std::wstring password;
};

class MailSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"ALPHA", L"alpha.test"));
        m_provider = Provider(false);
        m_selfKey = CActivityHelper::GetSelfServerKey(m_provider);

        m_sealedLogin = Base64(m_crypto->Encrypt(platform::ToUtf16LeBytes(kLogin)));
        m_sealedPassword = Base64(m_crypto->EncryptPassword(kPassword.c_str(), kPassword.size()));
        m_maskedPassword = Base64(Masked(kPassword));
        m_secrets = {kLogin, kPassword, m_sealedLogin, m_sealedPassword, m_maskedPassword};
    }

    // A provider with a fresh trace, and with the crypto service or without it.
    SmartPtr<qe::IServiceProvider> Provider(bool crypto)
    {
        m_trace = SmartPtr<CTraceLines>(new CTraceLines());
        SmartPtr<qe::IServiceLocator> const locator(new qe::CServiceLocator());
        locator->Add(typeid(qe::INtSystemService), m_system);
        locator->Add(typeid(qe::ITraceService), SmartPtr<qe::IService>(m_trace));
        if (crypto)
            locator->Add(typeid(Tiberan::IGostCryptoService), SmartPtr<qe::IService>(m_crypto));
        return SmartPtr<qe::IServiceProvider>(new CLocatorProvider(locator));
    }

    // The stored forms in place of their placeholders.
    std::wstring Stored(std::wstring text) const
    {
        ReplaceIn(text, L"{login}", kLogin);
        ReplaceIn(text, L"{password}", m_maskedPassword);
        ReplaceIn(text, L"{sealedLogin}", m_sealedLogin);
        ReplaceIn(text, L"{sealedPassword}", m_sealedPassword);
        return text;
    }

    SmartPtr<CHalcyra> Server(bool self) const
    {
        return SmartPtr<CHalcyra>(new CHalcyra(
            Rix::g_NullKey, self ? m_selfKey : Rix::MakeObjectKey(L"Server", L"Vantorel", L"S-1-5-21-9-9-9-1000")));
    }

    void ExpectNoSecret(std::wstring const& text, char const* where, char const* what) const
    {
        for (std::wstring const& secret : m_secrets)
            EXPECT_EQ(std::wstring::npos, text.find(secret)) << what << ": a credential reached " << where;
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<CTraceLines> m_trace{new CTraceLines()};
    SmartPtr<qe::IService> m_system{
        new qe::CNtSystemService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator()))};
    SmartPtr<qe::IServiceProvider> m_provider;
    SmartPtr<Tiberan::IGostCryptoService> m_crypto{new Tiberan::CGostCryptoService()};
    Rix::CObjectKey m_selfKey = Rix::g_NullKey;
    std::wstring m_sealedLogin, m_sealedPassword, m_maskedPassword;
    std::vector<std::wstring> m_secrets;
};

TEST_F(MailSettings, CredentialFormsServersAndRefusals)
{
    std::wstring const plainCredentials = L" authenticate=\"true\" user=\"{login}\" password=\"{password}\"";
    std::wstring const sealedCredentials =
        L" authenticate=\"true\" user=\"{sealedLogin}\" password=\"{sealedPassword}\" ec=\"ck\"";
    std::wstring const longPassword(256, L'\u0416');
    std::vector<unsigned char> const odd = {0x11, 0x22, 0x33, 0x44, 0x55};

    std::vector<MailCase> const cases = {
        {"plain credentials of this server",
         Mail(kMailHead + plainCredentials),
         true,
         false,
         {},
         {},
         true,
         kLogin,
         kPassword},
        {"encrypted credentials of this server",
         Mail(kMailHead + sealedCredentials),
         true,
         true,
         {},
         {},
         true,
         kLogin,
         kPassword},
        {"another marker reads the plain forms",
         Mail(kMailHead + plainCredentials + L" ec=\"CK\""),
         true,
         false,
         {},
         {},
         true,
         kLogin,
         kPassword},
        // Without the crypto service to be found: it is not looked up.
        {"encrypted credentials of another server", Mail(kMailHead + sealedCredentials), false, false, {}, {}, true},
        {"plain credentials of another server", Mail(kMailHead + plainCredentials), false, false, {}, {}, true},
        {"credentials without authentication are not read",
         Mail(kMailHead + L" authenticate=\"false\" user=\"{login}\" password=\"{password}\" ec=\"ck\""),
         true,
         false,
         {},
         {},
         false},
        {"no switch takes the current one", Mail(kMailHead), true, false, true, {}, true},
        {"no switch and no current settings", Mail(kMailHead), true, false, {}, {}, false},
        {"no port",
         Mail(L"from=\"a@alpha.test\" mailServer=\"smtp\""),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 65}},
        {"no sender",
         Mail(L"mailServer=\"smtp\" port=\"25\""),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 65}},
        {"authentication without password",
         Mail(kMailHead + L" authenticate=\"true\" user=\"{login}\""),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 65}},
        {"authentication without password, another server",
         Mail(kMailHead + L" authenticate=\"true\" user=\"{login}\""),
         false,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 65}},
        {"empty source name",
         Mail(kMailHead, RuleWith(L"", L"1", L"")),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 215}},
        {"category zero",
         Mail(kMailHead, RuleWith(L"0", L"1")),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 216}},
        {"event id zero",
         Mail(kMailHead, RuleWith(L"", L"4, 0")),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 217}},
        {"a rule without its attach attribute",
         Mail(kMailHead,
              L"<UAMailFilter><Rules><Rule name=\"R\" subject=\"S\" sourceName=\"X\" category=\"\" "
              L"eventID=\"\"/></Rules></UAMailFilter>"),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Xml, 0}},
        {"a password of 256 characters",
         Mail(kMailHead + L" authenticate=\"true\" user=\"{login}\" password=\"" + Base64(Masked(longPassword)) +
              L"\""),
         true,
         false,
         {},
         {},
         true,
         kLogin,
         longPassword},
        {"a password of 257 characters",
         Mail(kMailHead + L" authenticate=\"true\" user=\"{login}\" password=\"" + Base64(Masked(longPassword + L"x")) +
              L"\""),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::System, 122}},
        {"a password of an odd length",
         Mail(kMailHead + L" authenticate=\"true\" user=\"{login}\" password=\"" + Base64(odd) + L"\""),
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::System, 13}},
        {"not XML",
         L"<MailSettings " + kMailHead + L" user=\"{login}\"",
         true,
         false,
         {},
         ExpectedFailure{ExpectedFailure::Invalid, 11}},
    };

    for (MailCase const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const text = Stored(c.text);
        SmartPtr<qe::IServiceProvider> const provider = Provider(c.crypto);
        SmartPtr<CHalcyra> const server = Server(c.self);
        SmartPtr<Settings> const before(new Settings());
        before->m_authenticate = c.currentAuthenticate.value_or(false);
        if (c.currentAuthenticate)
            server->SetMailSettings(before);

        // Straight, for what is raised.
        xml::pdocument out;
        xml::pnode parent = out << xml::element(L"Properties");
        if (c.failure) {
            try {
                CParseConfigurationHelper::ParseMailSettings(text, parent, server, provider);
                ADD_FAILURE() << "no error";
            } catch (qe::Guard::CInvalidOperationException const& e) {
                EXPECT_EQ(ExpectedFailure::Invalid, c.failure->kind);
                EXPECT_EQ(LoadText(c.failure->id), e.get_value("Description").as_wstring());
                ExpectNoSecret(as_wstring(e.what()), "an exception text", c.what);
            } catch (ESystemException const& e) {
                EXPECT_EQ(ExpectedFailure::System, c.failure->kind);
                EXPECT_EQ(static_cast<int>(c.failure->id), e.get_value("Code").as_int());
                ExpectNoSecret(as_wstring(e.what()), "an exception text", c.what);
            } catch (EXmlException const& e) {
                EXPECT_EQ(ExpectedFailure::Xml, c.failure->kind);
                ExpectNoSecret(as_wstring(e.what()), "an exception text", c.what);
            }
            EXPECT_FALSE(parent.children().item(0).valid()) << "an element of failed settings";
        }

        // Through the property walk: a failure keeps the settings the server had.
        CParseConfigurationHelper helper;
        std::wstring const properties =
            helper.ParseProperties(server, provider, {{L"MailSettings", _value_t(text)}}, false);
        ExpectNoSecret(properties, "the Properties document", c.what);
        for (auto const& [category, line] : m_trace->Lines())
            ExpectNoSecret(line, "a trace", c.what);
        std::vector<std::pair<int, std::wstring>> const lines = m_trace->Lines();
        SmartPtr<Settings const> const settings = server->GetMailSettings();
        if (c.failure) {
            ASSERT_EQ(2u, lines.size());
            EXPECT_EQ(L"[VelixServer::CParseConfigurationHelper::ParseProperties]  Exception for object id = " +
                          server->GetKey().GetInstanceID() + L", param MailSettings",
                      lines[0].second);
            EXPECT_EQ(c.currentAuthenticate ? before.get() : nullptr, settings.get());
            xml::pdocument const document(properties.c_str());
            EXPECT_FALSE(document.get_node(L"Properties/MailSettings").valid());
        } else {
            EXPECT_TRUE(lines.empty());
            ASSERT_TRUE(settings);
            EXPECT_EQ("smtp.alpha.test", settings->m_mailServer);
            EXPECT_EQ(25, settings->m_port);
            EXPECT_EQ("vantorel@alpha.test", settings->m_from);
            EXPECT_EQ(c.authenticate, settings->m_authenticate);
            EXPECT_EQ(as_string(c.login), PlainText(settings->m_login));
            EXPECT_EQ(as_string(c.password), PlainText(settings->m_password));
            // The copy keeps everything but the credentials.
            xml::pdocument const document(properties.c_str());
            xml::pnode const copy = document.get_node(L"Properties/MailSettings");
            ASSERT_TRUE(copy.valid());
            for (wchar_t const* gone : {L"user", L"password", L"ec"})
                EXPECT_FALSE(copy.exist_attribute(gone)) << as_string(gone);
            EXPECT_EQ(L"smtp.alpha.test", copy.get_attribute(L"mailServer").get_text().wstr());
            EXPECT_TRUE(copy.get_node(L"UAMailFilter/Rules/Rule").valid());
        }
    }
}

TEST_F(MailSettings, RulesPortAndAnEmptyText)
{
    std::wstring const text =
        L"<Mail from=\"x@alpha.test\" mailServer=\"m\" port=\"70000\"><UAMailFilter><Rules>"
        L"<Rule name=\"First\" subject=\"S\u00e9\" attach=\"1\" sourceName=\"Src\" category=\" 12x\" "
        L"eventID=\"  5,7,5  \"><AddressList><Address>one@alpha.test</Address></AddressList></Rule>"
        L"<Rule name=\"Second\" subject=\"\" attach=\"false\" sourceName=\"Other\" category=\"\" eventID=\"\"/>"
        L"</Rules></UAMailFilter></Mail>";
    xml::pdocument out;
    xml::pnode parent = out << xml::element(L"Properties");
    SmartPtr<Settings> const settings =
        CParseConfigurationHelper::ParseMailSettings(text, parent, Server(false), m_provider);
    ASSERT_TRUE(settings);
    EXPECT_EQ(70000 & 0xFFFF, settings->m_port);
    ASSERT_EQ(2u, settings->m_rules.size());
    Settings::CMailRule const& first = settings->m_rules.front();
    EXPECT_EQ(L"First", first.m_name);
    EXPECT_EQ(as_string(L"S\u00e9"), first.m_subject);
    EXPECT_TRUE(first.m_attach);
    EXPECT_EQ(L"Src", first.m_sourceName);
    EXPECT_EQ(std::optional<ULONG>(12), first.m_category);
    EXPECT_EQ((std::set<ULONG>{5, 7}), first.m_eventIds);
    EXPECT_EQ((std::list<std::string>{"one@alpha.test"}), first.m_addresses);
    Settings::CMailRule const& second = settings->m_rules.back();
    EXPECT_FALSE(second.m_category.has_value());
    EXPECT_TRUE(second.m_eventIds.empty());
    EXPECT_TRUE(second.m_addresses.empty());
    EXPECT_EQ(L"Mail", parent.children().item(0).get_name().wstr());

    // An empty text is no settings: nothing is appended, and the walk clears the server's.
    EXPECT_FALSE(CParseConfigurationHelper::ParseMailSettings(L"", parent, Server(false), m_provider));
    EXPECT_EQ(1, parent.children().length());
    SmartPtr<CHalcyra> const server = Server(false);
    server->SetMailSettings(settings);
    CParseConfigurationHelper helper;
    EXPECT_EQ(std::wstring::npos,
              helper.ParseProperties(server, m_provider, {{L"MailSettings", _value_t(std::wstring())}}, false)
                  .find(L"Mail"));
    EXPECT_FALSE(server->GetMailSettings());
}

TEST_F(MailSettings, StoredFormsReadOnTheirOwn)
{
    // The plain login is the text itself; each encrypted form needs the service.
    EXPECT_EQ(kLogin, PlainText(CParseConfigurationHelper::ParseMailLogin(kLogin, nullptr)));
    EXPECT_EQ(kLogin, PlainText(CParseConfigurationHelper::ParseMailLogin(m_sealedLogin, m_crypto)));
    EXPECT_EQ(kPassword, PlainText(CParseConfigurationHelper::ParseMailPassword(m_maskedPassword, nullptr)));
    EXPECT_EQ(kPassword, PlainText(CParseConfigurationHelper::ParseMailPassword(m_sealedPassword, m_crypto)));
    EXPECT_TRUE(CParseConfigurationHelper::ParseMailPassword(L"", nullptr).IsEmpty());
    // A masked text is not a sealed one.
    EXPECT_THROW(CParseConfigurationHelper::ParseMailPassword(m_maskedPassword, m_crypto), EGeneric);
}

} // namespace
