// Sessions, searches and objects of the directory layer against the test
// program's slapd (ldap_directory_env.h).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <sstream>
#include <map>
#include <set>
#include <string>

#include "ldap_directory_env.h"
#include "ldaphelper/exceptions.h"
#include "ldaphelper/globals.h"
#include "ldaphelper/ldap_session.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"

#include <signal.h>

#include <thread>

namespace {

using ldap_test::Env;
using ldap_test::LdapTraceRecorder;

constexpr ULONG kNoTimeout = 0xFFFFFFFF;

std::shared_ptr<LdapHelper::LdapSession> ldap_open_as(wchar_t const* user, wchar_t const* password, bool simple,
                                                      bool ssl = false)
{
    return std::make_shared<LdapHelper::LdapSession>(Env().Server389(), ssl, user, password, kNoTimeout, simple);
}

std::wstring const kAlicePasswordW = ldap_test::Widen(ldap_test::kAlicePassword);

TEST(LdapSession, BindsEachWayAndRefusesWrongCredentials)
{
    {
        struct {
            wchar_t const* user;
            wchar_t const* password;
            bool simple;
            wchar_t const* shown_user;
            wchar_t const* shown_password;
        } const cases[] = {
            {nullptr, nullptr, false, L"<NULL>", L"<NULL>"},
            {L"", kAlicePasswordW.c_str(), false, L"<NULL>", L"<present>"}, // own logon though a password is given
            {L"DOM\\alice", kAlicePasswordW.c_str(), false, L"DOM\\alice", L"<present>"},
            {L"alice@dom.example", kAlicePasswordW.c_str(), false, L"alice@dom.example", L"<present>"},
            {L"DOM\\alice", kAlicePasswordW.c_str(), true, L"DOM\\alice", L"<present>"},
            {nullptr, nullptr, true, L"<NULL>", L"<NULL>"},
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.shown_user);
            LdapTraceRecorder traces;
            {
                auto const opened = ldap_open_as(c.user, c.password, c.simple);
                EXPECT_EQ(opened->root_dn(), ldap_test::kDomainW);
                EXPECT_EQ(opened->is_simple_bind(), c.simple);
            }
            EXPECT_TRUE(traces.Has(std::wstring(L"Try open session to 'dc1.dom.example:389'; User: ") + c.shown_user +
                                   L" Password: " + c.shown_password + L")"));
            EXPECT_TRUE(traces.Has(L"Close session with 'dc1.dom.example:389'"));
            for (std::wstring const& line : traces.Lines())
                EXPECT_EQ(line.find(kAlicePasswordW), std::wstring::npos) << ldap_test::Narrow(line);
        }
    }
    {
        // Wrong passwords, and names split at the backslash only.
        // The account keeps what follows the backslash, at sign included.
        for (wchar_t const* user : {L"DOM\\alice", L"alice@dom.example", L"DOM\\alice@dom.example"}) {
            SCOPED_TRACE(ldap_test::Narrow(user));
            LdapTraceRecorder traces;
            EXPECT_THROW(ldap_open_as(user, L"wrong", false), LdapHelper::invalid_credentials_exception);
            EXPECT_TRUE(traces.HasPrefix(L"ldap_bind_s: 00000031 "));
            // A constructor that throws leaves no session to close.
            for (std::wstring const& line : traces.Lines())
                EXPECT_NE(line.rfind(L"Close session", 0), 0u);
        }
        EXPECT_THROW(ldap_open_as(L"DOM\\alice@dom.example", kAlicePasswordW.c_str(), false),
                     LdapHelper::access_denied_exception);

        // A second, independent session to the same server as another user.
        auto const own = ldap_open_as(nullptr, nullptr, false);
        LdapTraceRecorder traces;
        LdapHelper::session_ptr const as_alice = own->connect_as(L"DOM\\alice", kAlicePasswordW.c_str());
        EXPECT_EQ(as_alice->root_dn(), ldap_test::kDomainW);
        EXPECT_FALSE(as_alice->is_simple_bind());
        EXPECT_EQ(as_alice->server_info().name, ldap_test::kHost);
        EXPECT_TRUE(traces.Has(L"Try open session to 'dc1.dom.example:389'; User: DOM\\alice Password: <present>)"));
        EXPECT_THROW(own->connect_as(L"DOM\\alice", L"wrong"), LdapHelper::invalid_credentials_exception);
    }
}

TEST(LdapSession, SslPortNoReferralsAndNoPlainConnection)
{
    {
        LdapTraceRecorder traces;
        {
            auto const opened = ldap_open_as(L"DOM\\alice", kAlicePasswordW.c_str(), true, true);
            EXPECT_TRUE(opened->is_ssl());
            EXPECT_EQ(opened->root_dn(), ldap_test::kDomainW);
            // Referrals would take the bind's credentials to whatever server
            // they name: never chased.
            ULONG chase = 0xFF;
            opened->get_option(LDAP_OPT_REFERRALS, L"LDAP_OPT_REFERRALS", &chase);
            EXPECT_EQ(chase, 0u);
        }
        EXPECT_TRUE(traces.Has(L"Try open session to 'dc1.dom.example:636'; User: DOM\\alice Password: <present>)"));
        EXPECT_TRUE(traces.Has(L"Close session with 'dc1.dom.example:636'"));
    }
    {
        // Without SSL the connection must be encrypted: a plain port is refused.
        LdapHelper::CGcServerInfo server = Env().Server389();
        server.port = ldap_test::kPlainPort;
        LdapTraceRecorder traces;
        try {
            std::make_shared<LdapHelper::LdapSession>(server, false, L"DOM\\alice", kAlicePasswordW.c_str(), 5, true);
            ADD_FAILURE() << "an unencrypted session was opened";
        } catch (LdapHelper::CExceptionHandler const& e) {
            EXPECT_NE(std::string(e.what()).find(", Code: 13,"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("Server: 'dc1.dom.example:3890' User: 'DOM\\alice'"), std::string::npos)
                << e.what();
        }
    }
}

TEST(LdapSession, SearchTimeoutSetting)
{
    auto write = [](DWORD type, std::vector<BYTE> const& bytes) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Dunmarrow\\Vantorel 5\\LdapHelper", 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"SearchTimeout", 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
        RegCloseKey(key);
    };
    platform::ScopedMachineRoot const machine;
    EXPECT_EQ(LdapHelper::read_search_timeout(), 60u);
    write(REG_DWORD, {5, 0, 0, 0});
    EXPECT_EQ(LdapHelper::read_search_timeout(), 5u);
    write(REG_QWORD, {5, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(LdapHelper::read_search_timeout(), 60u);
}

TEST(LdapSession, DomainControllerOfThisComputer)
{
    platform::ScopedMachineRoot const machine;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (auto const& [name, value] : {std::pair<wchar_t const*, std::wstring>{L"Name", L"DOM"},
                                      {L"DnsName", L"dom.example"},
                                      {L"DomainController", ldap_test::kHost}}) {
        std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(value);
        data.insert(data.end(), {0, 0});
        RegSetValueExW(key, name, 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    }
    RegCloseKey(key);
    LdapHelper::CGcServerInfo const found = LdapHelper::get_ADDC_server(nullptr, true);
    EXPECT_EQ(found.name, ldap_test::kHost);
    EXPECT_EQ(found.port, 389u);
    EXPECT_EQ(found.ssl_port, 636u);
    try {
        LdapHelper::get_ADDC_server(L"other.example", false);
        ADD_FAILURE() << "an unknown domain has a controller";
    } catch (LdapHelper::CExceptionHandler const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("DsGetDcName error: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(", Code: 1355,"), std::string::npos) << e.what();
    }
}

std::wstring ldap_lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::string ldap_base64_decode(std::string const& text)
{
    static std::string const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        std::size_t const at = alphabet.find(c);
        if (at == std::string::npos)
            break;
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Every attribute of the seed's identifier entries, by DN (in lower case:
// slapd gives the attribute types of a DN in its own spelling).
std::map<std::wstring, std::map<std::wstring, std::set<std::string>>> ldap_parse_ldif(std::string const& text)
{
    std::map<std::wstring, std::map<std::wstring, std::set<std::string>>> entries;
    std::istringstream in(text);
    std::string line;
    std::wstring dn;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        std::size_t const colon = line.find(':');
        std::string const name = line.substr(0, colon);
        bool const binary = line.size() > colon + 1 && line[colon + 1] == ':';
        std::string value = line.substr(colon + (binary ? 3 : 2));
        if (binary)
            value = ldap_base64_decode(value);
        if (name == "dn")
            dn = ldap_lower(ldap_test::Widen(value));
        else
            entries[dn][ldap_test::Widen(name)].insert(value);
    }
    return entries;
}

TEST(LdapSearch, PagesOfTheWholeSeedReadBackEntryForEntry)
{
    auto const opened = Env().Open();
    LdapTraceRecorder traces;
    LdapHelper::filter by_category(LdapHelper::and_op);
    by_category.add(L"objectCategory", L"dunmarrowVTUEI");
    // More entries than one page, and than the page size as a total limit.
    LdapHelper::object_list const found = opened->search(
        LdapHelper::search_root(L"OU=Uei,DC=dom,DC=example", LdapHelper::subtree, by_category), {}, false);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(ldap_test::kUeiCount));
    EXPECT_TRUE(traces.Has(L"---> LdapSession::fast_search(root[24] = OU=Uei,DC=dom,DC=example, scope = 2, "
                           L"filter = (objectCategory=dunmarrowVTUEI))"));
    EXPECT_TRUE(traces.Has(L"LdapSession::fast_search return 1200 objects"));

    auto const expected = ldap_parse_ldif(Env().UeiLdif());
    std::set<std::wstring> seen;
    for (auto const& object : found) {
        auto const entry = expected.find(ldap_lower(object->dn()));
        ASSERT_NE(entry, expected.end()) << ldap_test::Narrow(object->dn());
        seen.insert(ldap_lower(object->dn()));
        EXPECT_FALSE(object->is_new());
        EXPECT_FALSE(object->is_modified());
        for (auto const& [name, values] : entry->second) {
            LdapHelper::attr_value const read = object->get(name.c_str());
            std::set<std::string> got;
            for (std::string_view v : read.values())
                got.emplace(v);
            EXPECT_EQ(got, values) << ldap_test::Narrow(object->dn()) << " " << ldap_test::Narrow(name);
        }
    }
    EXPECT_EQ(seen.size(), expected.size());
}

TEST(LdapSearch, RootsPagesLimitsAndSchemaGuids)
{
    {
        auto const opened = Env().Open();
        EXPECT_TRUE(opened
                        ->search(LdapHelper::search_root(L"OU=Nowhere,DC=dom,DC=example", LdapHelper::subtree,
                                                         LdapHelper::filter()),
                                 {L"cn"}, false)
                        .empty());
        EXPECT_FALSE(opened->open_object(L"CN=Nobody,DC=dom,DC=example", {L"cn"}, false));
        // Null: the root entry; empty: the naming context's own entry.
        auto const root_entry = opened->open_object(nullptr, {L"defaultNamingContext"}, false);
        ASSERT_TRUE(root_entry);
        EXPECT_EQ(root_entry->get(L"defaultNamingContext").as_text(), ldap_test::kDomainW);
        auto const domain_entry = opened->open_object(L"", {L"dc"}, false);
        ASSERT_TRUE(domain_entry);
        EXPECT_EQ(domain_entry->get(L"dc").as_text(), L"dom");
        // Scope 7 is sent as base.
        EXPECT_EQ(opened->search(LdapHelper::search_root(L"", 7, LdapHelper::filter()), {L"dc"}, false).size(), 1u);
    }
    {
        // Pages driven by the caller.
        auto const opened = Env().Open();
        LdapHelper::page_handle handle = opened->paged_search(
            LdapHelper::search_root(L"OU=Uei,DC=dom,DC=example", LdapHelper::one_level, LdapHelper::filter()), {L"cn"},
            0);
        LdapHelper::object_list out;
        int pages = 0;
        while (opened->next_page(handle, 400, out))
            ++pages;
        EXPECT_EQ(pages, 3);
        EXPECT_EQ(out.size(), static_cast<std::size_t>(ldap_test::kUeiCount));
    }
    {
        // Bound users get 500 entries of an unpaged search (the fixture's limits).
        auto const opened = ldap_open_as(nullptr, nullptr, false);
        EXPECT_THROW(opened->search_core(LdapHelper::search_root(L"OU=Uei,DC=dom,DC=example", LdapHelper::subtree,
                                                                 LdapHelper::filter()),
                                         {L"cn"}, false, nullptr, nullptr),
                     LdapHelper::size_limit_exception);
    }
    {
        // Schema GUIDs by display name.
        auto const opened = Env().Open();
        LdapHelper::guid_map const guids = opened->get_schema_guids({L"dunmarrowVTUEIId", L"noSuchAttributeHere"});
        ASSERT_EQ(guids.size(), 1u);
        ASSERT_EQ(guids.count(L"dunmarrowVTUEIId"), 1u);
        GUID const found = guids.at(L"dunmarrowVTUEIId");
        EXPECT_NE(found, GUID_NULL);
        // The same bytes as ldapsearch reads from the schema entry.
        int status = 0;
        std::string const out = Env().Search(
            "-b 'CN=Schema,CN=Configuration,DC=dom,DC=example' '(lDAPDisplayName=dunmarrowVTUEIId)' schemaIDGUID", status);
        ASSERT_EQ(status, 0) << out;
        std::size_t const at = out.find("schemaIDGUID:: ");
        ASSERT_NE(at, std::string::npos) << out;
        std::string const bytes = ldap_base64_decode(out.substr(at + 15, out.find('\n', at) - at - 15));
        ASSERT_EQ(bytes.size(), sizeof(GUID));
        EXPECT_EQ(std::memcmp(bytes.data(), &found, sizeof(GUID)), 0);
    }
}

TEST(LdapFilterOnTheServer, EscapedValuesFindExactlyTheirEntry)
{
    auto const opened = Env().Open();
    struct {
        std::wstring text; // as the report has it
        bool binary;       // the text's bytes through binary_filter_text
        char const* cn;    // the one entry it must find
    } const cases[] = {
        {L"a*b", false, "F0"},          {L"aXYb", false, "F1"}, {L"(x)", false, "F2"},
        {L"back\\slash", false, "F3"},  {L"Ёлка", false, "F4"}, {L"eq=u&al|s!~", false, "F5"},
        {std::wstring(L"nul\0byte", 8), true, "F7"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cn);
        std::wstring value;
        if (c.binary) {
            std::string const bytes = ldap_test::Narrow(c.text);
            value = LdapHelper::binary_filter_text(bytes.size(), bytes.data());
        } else {
            value = LdapHelper::escape_filter_text(c.text.c_str());
        }
        LdapHelper::filter made(LdapHelper::and_op);
        made.add(L"description", LdapHelper::filter_value(value.c_str(), false));
        std::wstring const text = made.text();

        // A reader we did not write takes the same text.
        int status = 0;
        std::string const out =
            Env().Search("-b 'OU=Filters,DC=dom,DC=example' " + yarrick_test::Quote(LdapHelper::wide_to_utf8(text)) + " cn",
                         status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(out, "dn: cn=" + std::string(c.cn) + ",ou=Filters,dc=dom,dc=example\ncn: " + c.cn + "\n\n");

        LdapHelper::object_list const found = opened->search(
            LdapHelper::search_root(L"OU=Filters,DC=dom,DC=example", LdapHelper::subtree, made), {L"cn"}, false);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(ldap_test::Narrow(found.front()->get(L"cn").as_text()), c.cn);
    }
}

TEST(LdapDirSync, SecondPassReturnsOnlyTheChange)
{
    auto const opened = Env().Open();
    LdapHelper::search_root const root(L"OU=Sync,DC=dom,DC=example", LdapHelper::subtree, LdapHelper::filter());
    LdapHelper::cookie data;
    LdapTraceRecorder traces;
    LdapHelper::object_list const first = opened->dirsync_search(root, {L"description"}, data);
    EXPECT_GE(first.size(), 3u);
    ASSERT_FALSE(data.empty());
    EXPECT_TRUE(traces.HasPrefix(L"Found SERVER_DIRSYNC size:"));

    Env().Server().Modify("dn: CN=S2,OU=Sync,DC=dom,DC=example\nchangetype: modify\nreplace: description\n"
                          "description: after\n");
    LdapHelper::cookie const before = data;
    LdapHelper::object_list const second = opened->dirsync_search(root, {L"description"}, data);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(ldap_lower(second.front()->dn()), L"cn=s2,ou=sync,dc=dom,dc=example");
    EXPECT_EQ(second.front()->get(L"description").as_text(), L"after");
    EXPECT_FALSE(data.empty());
    EXPECT_TRUE(opened->dirsync_search(root, {L"description"}, data).empty());
}

// Stops slapd while it lives, so that a request waits for an answer.
class LdapServerPause {
public:
    LdapServerPause() : m_pid(Env().Server().Pid())
    {
        EXPECT_GT(m_pid, 0);
        if (m_pid > 0)
            ::kill(m_pid, SIGSTOP);
    }
    ~LdapServerPause()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
    }

private:
    pid_t m_pid;
};

TEST(LdapSession, CancelFromAnotherThreadEndsAWaitingSearch)
{
    auto const opened = std::static_pointer_cast<LdapHelper::LdapSession>(Env().Open());
    bool failed = false;
    {
        LdapServerPause const paused;
        std::thread searching([&] {
            try {
                opened->search(LdapHelper::search_root(L"OU=Uei,DC=dom,DC=example", LdapHelper::subtree,
                                                       LdapHelper::filter()),
                               {L"cn"}, false);
            } catch (std::exception const&) {
                failed = true;
            }
        });
        opened->cancel();
        searching.join();
    }
    EXPECT_TRUE(failed);
}

} // namespace
