#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "file_contents.h"
#include "ko/strings.h"
#include "platform/account_store.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/sid.h"
#include "tiberan/penlark_service.h"

namespace {

using Tiberan::CPenlarkService;
using tiberan_test::ReadText;

std::wstring const kAgent = L"S-1-5-21-1000-2000-3000-1105";
std::wstring const kOther = L"S-1-5-21-1000-2000-3000-1106";

CPenlarkService::CLogonInfo Logon()
{
    std::wstring password = L"FirewallSecret!";
    return {L"localhost", L"CORP", L"fwadmin", qe::SecureBuf<wchar_t>(password)};
}

class Penlark : public ::testing::Test {
protected:
    std::string StateHostPath() { return platform::HostPathFromWindows(m_service->StatePath()); }

    platform::ScopedMachineRoot m_root;
    SmartPtr<CPenlarkService> m_service{new CPenlarkService(Logon(), L"C:\\Program Files\\Penlark\\API")};
};

TEST_F(Penlark, ComputersAreRecordedJournaledAndKeptInOneValidFile)
{
    m_service->AddComputer(L"s-1-5-21-1000-2000-3000-1105", L"server1.corp");
    m_service->AddComputer(kOther, L"server2.corp");
    EXPECT_EQ(m_service->GetComputerName(kAgent), L"server1.corp");
    m_service->RemoveComputer(kOther);
    m_service->RemoveComputer(L"S-1-5-21-9-9-9-9"); // unknown to the product: fine
    EXPECT_EQ(m_service->GetComputerName(kOther), L"");
    EXPECT_THROW(m_service->RemoveComputer(L"not a sid"), qe::Guard::CArgumentException);
    EXPECT_THROW(m_service->AddComputer(L"S-1-x", L"h"), qe::Guard::CArgumentException);

    std::vector<CPenlarkService::CCall> const journal = m_service->ReadJournal();
    std::vector<std::wstring> operations;
    for (auto const& call : journal)
        operations.push_back(call.m_operation + L" " + call.m_sid + L" " + call.m_host);
    EXPECT_EQ(operations, (std::vector<std::wstring>{
                              L"AddComputer " + kAgent + L" server1.corp",
                              L"AddComputer " + kOther + L" server2.corp",
                              L"GetComputerName " + kAgent + L" ",
                              L"RemoveComputer " + kOther + L" ",
                              L"RemoveComputer S-1-5-21-9-9-9-9 ",
                              L"GetComputerName " + kOther + L" ",
                          }));

    std::string const state = ReadText(StateHostPath());
    EXPECT_EQ(state.find("FirewallSecret"), std::string::npos);
    EXPECT_EQ(std::system(("xmllint --noout '" + StateHostPath() + "'").c_str()), 0);

    std::wstring const configuration = m_service->GetConfiguration({kAgent, kOther, L"junk"});
    EXPECT_NE(configuration.find(L"<PenlarkConfiguration>"), std::wstring::npos);
    EXPECT_NE(configuration.find(L"sid=\"" + kAgent + L"\" host=\"server1.corp\""), std::wstring::npos);
    EXPECT_EQ(configuration.find(kOther), std::wstring::npos);
    EXPECT_NE(m_service->GetConfiguration({}).find(L"PenlarkConfiguration"), std::wstring::npos);
}

TEST_F(Penlark, TheChangeFlagIsResetWhenReadAndTheModeStays)
{
    EXPECT_FALSE(m_service->IsConfigurationChanged());
    EXPECT_FALSE(m_service->IsUserSyncAllowed());
    CPenlarkService product(Logon(), L"C:\\Program Files\\Penlark\\API");
    product.SetUserSyncAllowed(true);
    EXPECT_TRUE(m_service->IsConfigurationChanged());
    EXPECT_FALSE(m_service->IsConfigurationChanged());
    EXPECT_TRUE(m_service->IsUserSyncAllowed());
    EXPECT_TRUE(m_service->IsUserSyncAllowed());
    product.SetUserSyncAllowed(true);
    EXPECT_FALSE(m_service->IsConfigurationChanged());
}

TEST_F(Penlark, InjectedFailuresRaiseAndAreJournaled)
{
    m_service->InjectFailure(kAgent, true);
    EXPECT_THROW(m_service->AddComputer(kAgent, L"s"), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(m_service->RemoveComputer(kAgent), qe::Guard::CInvalidOperationException);
    m_service->AddComputer(kOther, L"s2");
    std::vector<CPenlarkService::CCall> const journal = m_service->ReadJournal();
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_TRUE(journal[0].m_failed);
    EXPECT_TRUE(journal[1].m_failed);
    EXPECT_FALSE(journal[2].m_failed);
    EXPECT_EQ(m_service->GetComputerName(kAgent), L"");
    m_service->InjectFailure(kAgent, false);
    m_service->AddComputer(kAgent, L"s");
    EXPECT_EQ(m_service->GetComputerName(kAgent), L"s");
}

TEST_F(Penlark, WithoutARecordedHostTheAccountNameIsTaken)
{
    std::vector<BYTE> const user = platform::UserSid(::getuid());
    qe::CSid const sid(const_cast<BYTE*>(user.data()));
    EXPECT_EQ(m_service->GetComputerName(sid.toString()), sid.GetAccountName(false));
    EXPECT_FALSE(sid.GetAccountName(false).empty());
}

TEST_F(Penlark, CallsFromManyThreadsAndServicesAreAllKept)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            CPenlarkService own(Logon(), L"C:\\Program Files\\Penlark\\API");
            for (int i = 0; i < 10; ++i) {
                std::wstring const sid = L"S-1-5-21-1-2-3-" + std::to_wstring(t * 100 + i);
                (i % 2 ? own : *m_service).AddComputer(sid, L"h" + std::to_wstring(t));
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::vector<std::wstring> ids;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            ids.push_back(L"S-1-5-21-1-2-3-" + std::to_wstring(t * 100 + i));
    std::wstring const configuration = m_service->GetConfiguration(ids);
    std::size_t count = 0;
    for (std::size_t at = configuration.find(L"<Computer"); at != std::wstring::npos;
         at = configuration.find(L"<Computer", at + 1))
        ++count;
    EXPECT_EQ(count, 40u);
}

// What the management server sets in the product: its configuration, removed
// items, the account mode and an administrator whose password only its hash
// keeps, all read back by another service of the same folder.
TEST_F(Penlark, ConfigurationItemsModeAndAdministratorAreKept)
{
    std::wstring const configuration = L"<Nodes><Rule id=\"r1\">allow &amp; log</Rule></Nodes>";
    m_service->UpdateConfiguration(configuration);
    m_service->RemoveItem(L"r1");
    m_service->RemoveItem(L"{item-2}");
    EXPECT_THROW(m_service->RemoveItem(L""), qe::Guard::CArgumentException);
    m_service->AllowUserSync(true);
    std::wstring secret = L"Adm1n-\u00e9\U0001F511";
    m_service->CreateAdministrator(L"fwroot", qe::SecureBuf<wchar_t>(secret));
    std::wstring empty;
    EXPECT_THROW(m_service->CreateAdministrator(L"", qe::SecureBuf<wchar_t>(empty)), qe::Guard::CArgumentException);

    CPenlarkService product(Logon(), L"C:\\Program Files\\Penlark\\API");
    EXPECT_EQ(product.ReadConfiguration(), configuration);
    EXPECT_EQ(product.ReadRemovedItems(), (std::vector<std::wstring>{L"r1", L"{item-2}"}));
    EXPECT_TRUE(product.IsUserSyncAllowed());
    EXPECT_FALSE(product.IsConfigurationChanged()) << "the server's own switch is no change made in the product";
    EXPECT_EQ(product.ReadAdministrator(), L"fwroot");
    std::wstring right = L"Adm1n-\u00e9\U0001F511", wrong = L"Adm1n-\u00e9";
    EXPECT_TRUE(product.CheckAdministratorPassword(qe::SecureBuf<wchar_t>(right)));
    EXPECT_FALSE(product.CheckAdministratorPassword(qe::SecureBuf<wchar_t>(wrong)));

    std::vector<std::wstring> calls;
    for (auto const& call : product.ReadJournal())
        calls.push_back(call.m_operation + L" " + call.m_argument);
    EXPECT_EQ(calls, (std::vector<std::wstring>{L"UpdateConfiguration ", L"RemoveItem r1", L"RemoveItem {item-2}",
                                                 L"AllowUserSync 1", L"CreateAdministrator fwroot",
                                                 L"IsUserSyncAllowed ", L"IsConfigurationChanged "}));
    std::string const state = ReadText(StateHostPath());
    EXPECT_EQ(state.find("Adm1n"), std::string::npos);
    EXPECT_EQ(std::system(("xmllint --noout '" + StateHostPath() + "'").c_str()), 0);

    // A new configuration starts the list of removed items again.
    m_service->UpdateConfiguration(L"<Nodes/>");
    EXPECT_TRUE(product.ReadRemovedItems().empty());
    m_service->AllowUserSync(false);
    EXPECT_FALSE(product.IsUserSyncAllowed());
}

} // namespace

namespace {

// A move changes the computer's managing host; a removal by name takes the
// computers whose account has that name, whatever its case, and an unknown
// name is no error.
TEST_F(Penlark, MovesAndRemovalsByNameReachTheRecordedComputers)
{
    std::vector<BYTE> const user = platform::UserSid(::getuid());
    std::wstring const named = qe::CSid(const_cast<BYTE*>(user.data())).toString();
    std::wstring const name = qe::CSid(named).GetAccountName(false);
    ASSERT_FALSE(name.empty());
    m_service->AddComputer(kAgent, L"server1.corp");
    m_service->AddComputer(named, L"server1.corp");

    m_service->MoveComputer(kAgent, L"S-1-5-21-1000-2000-3000-1000", L"server2.corp");
    EXPECT_EQ(m_service->GetComputerName(kAgent), L"server2.corp");
    m_service->InjectFailure(kAgent, true);
    EXPECT_THROW(m_service->MoveComputer(kAgent, L"", L"server3.corp"), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(m_service->GetComputerName(kAgent), L"server2.corp");
    EXPECT_THROW(m_service->MoveComputer(L"no sid", L"", L"h"), qe::Guard::CArgumentException);

    m_service->RemoveComputerByName(L"no-such-computer");
    std::wstring upper = name;
    for (wchar_t& c : upper)
        c = static_cast<wchar_t>(std::towupper(c));
    m_service->RemoveComputerByName(upper);
    std::wstring const left = m_service->GetConfiguration({kAgent, named});
    EXPECT_NE(left.find(kAgent), std::wstring::npos);
    EXPECT_EQ(left.find(named), std::wstring::npos);
}

TEST_F(Penlark, LogTemplatesAreTheProductsWholeDocumentOrAnEmptyOne)
{
    // Nothing given yet: an empty templates document in the product's namespace.
    std::wstring const empty = m_service->GetLogTemplates();
    EXPECT_EQ(std::wstring(L"<LogTemplates xmlns=\"") + CPenlarkService::LogTemplatesNamespace + L"\"/>", empty);

    // The stored file's characters come back, without the declaration that
    // named its encoding.
    std::wstring const document = L"<Templates><T id=\"1\">\u00fcber \u2013 caf\u00e9</T></Templates>";
    m_service->SetLogTemplates(L"<?xml version=\"1.0\" encoding=\"utf-8\"?>" + document);
    EXPECT_EQ(document, m_service->GetLogTemplates());
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><Templates><T id=\"1\">\xc3\xbc" "ber \xe2\x80\x93 caf\xc3\xa9</T></Templates>",
              ReadText(platform::HostPathFromWindows(m_service->LogTemplatesPath())));

    for (wchar_t const* broken : {L"<Templates>", L"", L"text only"}) {
        m_service->SetLogTemplates(broken);
        EXPECT_THROW(m_service->GetLogTemplates(), qe::Guard::CInvalidOperationException) << as_string(broken);
    }
}

} // namespace
