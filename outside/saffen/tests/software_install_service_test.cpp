// The software-install service answers for scripted computers and writes
// down each start, without the account's password.

#include <cwchar>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine_root.h"
#include "platform/scoped_machine_root.h"
#include "qe/guard.h"
#include "qe/locator.h"
#include "qe/secure_buf.h"
#include "saffen/software_install_service.h"

namespace {

using namespace VelixServer;
using Target = ISoftwareInstallService::CInstallTarget;

class SoftwareInstallTest : public ::testing::Test {
protected:
    SoftwareInstallTest()
        : m_service(new CSoftwareInstallService(SmartPtr<qe::IServiceLocator>(new qe::CServiceLocator())))
    {
        std::filesystem::create_directories(Folder());
    }

    static std::string Folder() { return platform::MachineRoot() + "/InstallTargets"; }

    static void Script(std::string const& text, bool append = false)
    {
        std::ofstream(Folder() + "/script", append ? std::ios::app : std::ios::trunc) << text;
    }

    static std::string Started()
    {
        std::ifstream in(Folder() + "/started");
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static qe::AuthIdentity Account()
    {
        std::wstring password = L"task-secret-17";
        return qe::AuthIdentity(L"installer", L"CORP", qe::SecureBuf<wchar_t, 0>(password));
    }

    // The first run's calls up to the start, as the remote install makes them.
    ISoftwareInstallService::HInstallation Open(Target const& target)
    {
        m_service->BeginTarget(target);
        return m_service->OpenInstallation(target, Account());
    }

    platform::ScopedMachineRoot m_root;
    SmartPtr<CSoftwareInstallService> m_service;
};

TEST_F(SoftwareInstallTest, TheScriptSaysWhichComputersAreReadyAndOpen)
{
    Script("# computers of the test\n"
           "ready\tWS1.corp.test\n"
           "ready\tws2.corp.test\n"
           "refuse\tWS2.CORP.TEST\n"
           "refuse\tws3.corp.test\n"
           "ready ws4.corp.test\n"
           "ready\tws5.corp.test\textra\n");
    struct Case {
        wchar_t const* name;
        bool ready;
        bool opens;
    } const cases[] = {
        {L"ws1.corp.test", true, true},
        {L"WS1.Corp.Test", true, true},
        {L"ws2.corp.test", true, false},
        // Refused without being ready: neither.
        {L"ws3.corp.test", false, false},
        // Lines of another form count for nothing.
        {L"ws4.corp.test", false, false},
        {L"ws5.corp.test", false, false},
        {L"unknown.corp.test", false, false},
        {L"ws1.corp", false, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + std::wcslen(c.name)));
        Target const target{c.name, 0x50001, 0xC80003};
        EXPECT_EQ(m_service->IsTargetReady(target), c.ready);
        EXPECT_EQ(Open(target) != 0, c.opens);
    }
    EXPECT_THROW(m_service->IsTargetReady(Target{}), qe::Guard::CArgumentException);
}

TEST_F(SoftwareInstallTest, AStartIsWrittenDownWithoutThePassword)
{
    Script("ready\tws1.corp.test\n");
    Target const target{L"WS1.corp.test", 0x50001, 0xC80003};
    auto const handle = Open(target);
    ASSERT_NE(handle, 0u);
    std::wstring const folder = m_service->GetInstallFolderName(handle);
    EXPECT_FALSE(folder.empty());
    m_service->PrepareInstallation(target, Account());
    m_service->SetInstallPath(L"C:\\Server\\Install\\" + folder, target);
    // A line break in a value cannot add a line of its own.
    m_service->SetInstallParameters({{L"parentserver", L"S-1-5-21-1-2-3-1000"},
                                     {L"installsource", L"\\\\srv\\Share\\agent\\5.1.200.3\\"},
                                     {L"parentserverdns", L"srv.corp.test\nend"}},
                                    {L"Console", L"Firewall"}, {L"P1\\", L"P2\\"}, target);
    m_service->StartInstallation(L"{task-1}", target, Account(), handle);

    std::string const expected = "task\t{task-1}\n"
                                 "target\tWS1.corp.test\t327681\t13107203\n"
                                 "account\tCORP\\installer\n"
                                 "handle\t" + std::to_string(handle) + "\n"
                                 "path\tC:\\Server\\Install\\" + std::string(folder.begin(), folder.end()) + "\n"
                                 "parameter\tinstallsource\t\\\\srv\\Share\\agent\\5.1.200.3\\\n"
                                 "parameter\tparentserver\tS-1-5-21-1-2-3-1000\n"
                                 "parameter\tparentserverdns\tsrv.corp.test end\n"
                                 "component\tConsole\n"
                                 "component\tFirewall\n"
                                 "patch\tP1\\\n"
                                 "patch\tP2\\\n"
                                 "end\n";
    std::string const started = Started();
    EXPECT_EQ(started, expected);
    EXPECT_EQ(started.find("task-secret"), std::string::npos);
}

TEST_F(SoftwareInstallTest, AStartNeedsItsOwnOpenedAndPreparedInstallation)
{
    Script("ready\tws1.corp.test\nready\tws2.corp.test\n");
    Target const one{L"ws1.corp.test", 1, 1};
    Target const two{L"ws2.corp.test", 1, 1};
    auto const first = Open(one);
    auto const second = Open(two);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);
    EXPECT_THROW(m_service->GetInstallFolderName(0), qe::Guard::CArgumentException);

    // Not prepared, no path, no parameters.
    EXPECT_THROW(m_service->StartInstallation(L"t", one, Account(), first), qe::Guard::CInvalidOperationException);
    m_service->PrepareInstallation(one, Account());
    m_service->SetInstallPath(L"C:\\I", one);
    EXPECT_THROW(m_service->StartInstallation(L"t", one, Account(), first), qe::Guard::CInvalidOperationException);
    m_service->SetInstallParameters({}, {}, {}, one);
    // Another computer's handle, and one never given.
    EXPECT_THROW(m_service->StartInstallation(L"t", one, Account(), second), qe::Guard::CInvalidOperationException);
    EXPECT_THROW(m_service->StartInstallation(L"t", one, Account(), 0), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(Started(), "");

    // A new first run forgets the handle and what was given.
    m_service->BeginTarget(one);
    EXPECT_THROW(m_service->StartInstallation(L"t", one, Account(), first), qe::Guard::CInvalidOperationException);
    auto const again = m_service->OpenInstallation(one, Account());
    EXPECT_THROW(m_service->StartInstallation(L"t", one, Account(), again), qe::Guard::CInvalidOperationException);
    EXPECT_EQ(Started(), "");
}

TEST_F(SoftwareInstallTest, StatusesComeInScriptOrderThenNoNews)
{
    Script("ready\tws1.corp.test\n"
           "status\tws1.corp.test\t1\t0\t\n"
           "record\tws1.corp.test\t7\t0\t2026-12-28 10:00:00\tCopying files\n"
           "record\tws1.corp.test\t-8\t1\t2026-12-28 10:01:00\tDisk nearly full\n"
           "record\tws1.corp.test\tx1\t0\t2026-12-28 10:02:00\tnot a code\n"
           "status\tws2.corp.test\t1\t1\tother computer\n"
           "status\tWS1.CORP.TEST\t1\t1\tSetup ended with 1603\n");
    Target const target{L"ws1.corp.test", 1, 1};
    Open(target);

    auto const first = m_service->GetInstallStatus(target);
    EXPECT_TRUE(first.news);
    EXPECT_FALSE(first.failed);
    EXPECT_EQ(first.errorText, L"");
    ASSERT_EQ(first.records.size(), 2u);
    EXPECT_EQ(first.records[0].code, 7);
    EXPECT_EQ(first.records[0].text, L"Copying files");
    EXPECT_EQ(first.records[0].date, L"2026-12-28 10:00:00");
    EXPECT_FALSE(first.records[0].error);
    EXPECT_EQ(first.records[1].code, -8);
    EXPECT_TRUE(first.records[1].error);

    auto const second = m_service->GetInstallStatus(target);
    EXPECT_TRUE(second.news);
    EXPECT_TRUE(second.failed);
    EXPECT_EQ(second.errorText, L"Setup ended with 1603");
    EXPECT_TRUE(second.records.empty());

    auto const none = m_service->GetInstallStatus(target);
    EXPECT_FALSE(none.news);
    EXPECT_FALSE(none.failed);
    EXPECT_TRUE(none.records.empty());

    // A status added between runs comes next; a new first run starts over.
    Script("status\tws1.corp.test\t1\t0\tlater\n", true);
    EXPECT_EQ(m_service->GetInstallStatus(target).errorText, L"later");
    m_service->BeginTarget(target);
    EXPECT_EQ(m_service->GetInstallStatus(target).records.size(), 2u);
}

} // namespace
