// The operations the factory makes: their request bodies and configuration
// files against golden files (checked by xmllint too), the times of install
// notifications, and the install-notification entry against the scripted
// ZEMP server, which logs every body it receives.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ko/exceptions.h"
#include "ko/strings.h"
#include "platform/account_store.h"
#include "platform/com.h"
#include "platform/file_management.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "platform/winhttp_connect_map.h"
#include "quornel/endpoint_address.h"
#include "quornel/messaging_factories.h"
#include "quornel/stream_factories.h"
#include "quornel_shell/install_command_notify.h"
#include "quornel_shell/op_factory.h"
#include "quornel_shell/penlark_operations.h"
#include "quornel_shell/service_operations.h"

#include "quornel_texts.h"
#include "zemp_test_server.h"

namespace {

using quornel_test::Narrow;
using velix::messaging::IMessage;

std::string const kData = VELIX_SHELL_TEST_DATA;
wchar_t const kSid[] = L"S-1-5-21-1004336348-1177238915-682003330-1104";

std::string ReadBytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Golden(std::string const& name) { return ReadBytes(kData + "/" + name); }

// The body as UTF-8, with CR LF kept, for comparing with a golden file.
std::string Utf8(std::wstring const& text) { return as_string(text.c_str(), 65001); }

void ExpectWellFormed(std::string const& path)
{
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << path;
}

// The value of "key" in a JSON line of the server's log, unescaped.
std::string JsonText(std::string const& line, std::string const& key)
{
    std::string const marker = "\"" + key + "\": \"";
    std::size_t i = line.find(marker);
    if (i == std::string::npos)
        return {};
    std::string out;
    for (i += marker.size(); i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\') {
            out += line[i];
            continue;
        }
        char const c = line[++i];
        switch (c) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned long const code = std::strtoul(line.substr(i + 1, 4).c_str(), nullptr, 16);
            out += as_string(std::wstring(1, static_cast<wchar_t>(code)).c_str(), 65001);
            i += 4;
            break;
        }
        default:
            out += c;
        }
    }
    return out;
}

FILETIME LocalTime(std::uint64_t value)
{
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

// Sets TZ for the test's time, and puts it back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(char const* zone)
    {
        if (char const* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", m_old.c_str(), 1);
        ::tzset();
    }

private:
    std::string m_old;
};

class ShellOperations : public ::testing::Test {
protected:
    void SetUp() override { velix::network::RegisterEndpointAddressXmlFactory(); }
    void TearDown() override { velix::network::DeregisterEndpointAddressXmlFactory(); }

    platform::ScopedMachineRoot m_root;
    SmartPtr<qox::IOpFactory> m_factory{
        new qox::COpFactory(L"server.test", SmartPtr<velix::network::ICommunicationManager>())};
};

TEST_F(ShellOperations, ServiceOperationsWriteTheirConfigurationAndNameItThrice)
{
    struct Case {
        char const* golden;
        std::shared_ptr<qox::IOperation> operation;
    } const cases[] = {
        {"create_service.vtcfg", m_factory->MakeCreateService(kSid, L"{parent-id}", 8, 4294967295u, nullptr)},
        {"update_service.vtcfg", m_factory->MakeUpdateService(kSid, 9, 1, L"agent")},
        {"remove_service.vtcfg", m_factory->MakeRemoveService(kSid, nullptr)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.golden);
        auto* const operation = dynamic_cast<qox::CServiceOperation*>(c.operation.get());
        ASSERT_NE(operation, nullptr);
        EXPECT_EQ(operation->GetServer(), L"server.test");
        SmartPtr<IMessage> const message = operation->CreateMessage();
        std::wstring const file = operation->GetConfigurationFile();
        std::wstring const folder = qox::GetUserSystemDir();
        ASSERT_EQ(file.rfind(folder, 0), 0u);
        std::wstring const guid = file.substr(folder.size(), file.size() - folder.size() - 6);
        EXPECT_EQ(file.substr(file.size() - 6), L".vtcfg");
        ASSERT_EQ(guid.size(), 36u);
        EXPECT_EQ(guid, strlower(guid));

        std::string const host = platform::HostPathFromWindows(file);
        EXPECT_EQ(ReadBytes(host), Golden(c.golden));
        ExpectWellFormed(host);

        EXPECT_EQ(message->GetHeaders()->GetWellKnownHeaders().GetAction(), L"ApplyZemConfiguration");
        EXPECT_EQ(message->GetBody(), L"<ApplyZemConfiguration xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
                                      L"<Reference dt:dt=\"string\">" +
                                          guid + L"</Reference></ApplyZemConfiguration>");
        ASSERT_EQ(message->GetAttachments().GetCount(), 1u);
        EXPECT_EQ(message->GetAttachments().GetAt(0).GetName(), guid);
        operation->DestroyMessage(message);
    }
}

TEST_F(ShellOperations, PenlarkBodiesDifferOnlyInTheItemOperation)
{
    struct Case {
        char const* golden;
        std::shared_ptr<qox::IOperation> operation;
    } const cases[] = {
        {"add_pk_computer.xml", m_factory->MakeAddPKComputer(kSid, nullptr)},
        {"remove_pk_computer.xml", m_factory->MakeRemovePKComputer(kSid, L"agent")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.golden);
        auto* const operation = dynamic_cast<qox::COperation*>(c.operation.get());
        ASSERT_NE(operation, nullptr);
        SmartPtr<IMessage> const message = operation->CreateMessage();
        EXPECT_EQ(message->GetHeaders()->GetWellKnownHeaders().GetAction(), L"ApplyPenlark");
        EXPECT_EQ(message->GetAttachments().GetCount(), 0u);
        EXPECT_EQ(Utf8(message->GetBody()), Golden(c.golden));
        ExpectWellFormed(kData + "/" + c.golden);
    }
}

TEST_F(ShellOperations, AnEmptyComputerSidWritesTheDomainComputerAccount)
{
    ASSERT_EQ(ERROR_SUCCESS, platform::JoinDomain(L"CONTOSO", L"contoso.example"));
    std::shared_ptr<qox::IOperation> const made = m_factory->MakeAddPKComputer(L"", nullptr);
    auto* const operation = dynamic_cast<qox::COperation*>(made.get());
    ASSERT_NE(operation, nullptr);
    std::wstring const sid = operation->GetComputerSid();
    ASSERT_EQ(sid.rfind(L"S-1-5-21-", 0), 0u);
    std::string body = Golden("add_pk_computer.xml");
    body.replace(body.find(Narrow(kSid)), Narrow(kSid).size(), Narrow(sid));
    EXPECT_EQ(Utf8(operation->CreateMessage()->GetBody()), body);
}

// The tests that check the times start the correction afresh.
std::uint64_t const kBase = 0x0300000000000000ull; // 2286-01-09T23:30:11.378Z

TEST_F(ShellOperations, NotificationTimesAreUtcAndStrictlyIncreasingAcrossCalls)
{
    ScopedTimeZone const zone("XYZ-3");
    qox::CInstallCommandNotify::SetLastTime(0);
    std::uint64_t const ms = 10000;
    std::uint64_t const hours3 = 3ull * 3600 * 1000 * ms;
    std::list<qox::InstallNotification> const notifications = {
        {1, LocalTime(kBase + hours3), 0, 0, L"prepare"},
        {2, LocalTime(kBase + hours3), 1, 5, L"the same local time"},
        {2, LocalTime(kBase + hours3 - 500 * ms), 2, 0xE6000002u, L"before the last"},
        {3, LocalTime(kBase + hours3 + 10 * ms), 3, 4294967295u, L"after the last"},
    };
    std::shared_ptr<qox::IOperation> const made =
        m_factory->MakeInstallCommandNotify(kSid, L"{6F1C2B4E-0D9A-4C1E-8A51-3B2D7E9F0A11}", notifications, nullptr);
    auto* const operation = dynamic_cast<qox::CInstallCommandNotify*>(made.get());
    ASSERT_NE(operation, nullptr);
    SmartPtr<IMessage> const message = operation->CreateMessage();
    EXPECT_EQ(message->GetHeaders()->GetWellKnownHeaders().GetAction(), L"InstallCommandNotify");
    EXPECT_EQ(Utf8(message->GetBody()), Golden("install_command_notify.xml"));
    ExpectWellFormed(kData + "/install_command_notify.xml");

    // The correction carries over to the next call, and to a bare step.
    EXPECT_EQ(qox::CInstallCommandNotify::FormatDate(LocalTime(kBase + hours3)), L"2286-01-09T23:30:11.389Z");
    std::uint64_t const last = qox::CInstallCommandNotify::CorrectTime(kBase + 30 * ms, ms);
    EXPECT_EQ(last, kBase + 30 * ms);
    EXPECT_EQ(qox::CInstallCommandNotify::CorrectTime(kBase + 30 * ms + ms - 1, ms), last + ms);
    EXPECT_EQ(qox::CInstallCommandNotify::CorrectTime(kBase + 40 * ms, ms), kBase + 40 * ms);

    // An empty list sends the root with its context alone.
    std::shared_ptr<qox::IOperation> const empty =
        m_factory->MakeInstallCommandNotify(kSid, L"ctx", std::list<qox::InstallNotification>(), nullptr);
    EXPECT_EQ(dynamic_cast<qox::COperation*>(empty.get())->CreateMessage()->GetBody(),
              L"<InstallCommandNotify xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" context=\"ctx\"/>");
}

// In a process of its own: 0 when two equal times came out 1 ms apart and
// the correction was traced once.
int TraceOfEqualTimes()
{
    platform::ScopedMachineRoot root;
    std::wstring const key = L"SYSTEM\\CurrentControlSet\\Services\\VtTrace\\Trace";
    std::vector<std::uint8_t> path = platform::ToUtf16LeBytes(L"C:\\traces");
    path.insert(path.end(), {0, 0});
    std::uint8_t const mask[] = {6, 0, 0, 0};
    std::uint8_t const params[] = {1, 0, 0, 0};
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TracePath", REG_SZ, path.data(), static_cast<DWORD>(path.size()));
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\QuornelShell").c_str(), L"EnableMask", REG_DWORD, mask, 4);
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, (key + L"\\QuornelShell").c_str(), L"ParamsMask", REG_DWORD, params, 4);
    qox::CInstallCommandNotify::SetLastTime(0);
    FILETIME const same = LocalTime(kBase);
    std::list<qox::InstallNotification> const notifications = {{1, same, 0, 0, L"a"}, {2, same, 0, 0, L"b"}};
    SmartPtr<qox::IOpFactory> factory(
        new qox::COpFactory(L"server.test", SmartPtr<velix::network::ICommunicationManager>()));
    std::shared_ptr<qox::IOperation> const made = factory->MakeInstallCommandNotify(kSid, L"ctx", notifications, nullptr);
    std::wstring const body = dynamic_cast<qox::COperation*>(made.get())->CreateMessage()->GetBody();
    std::string const trace = ReadBytes(root.Path() + "/c/traces/QuornelShell.log");
    std::string const warning = "Time is equal to previous time. Force add some ms!";
    std::size_t const first = trace.find(warning);
    if (first == std::string::npos || trace.find(warning, first + 1) != std::string::npos) {
        std::fputs(trace.c_str(), stderr);
        return 1;
    }
    // The same local time in any zone: the two texts are 1 ms apart.
    std::size_t const at = body.find(L"<DateGenerated dt:dt=\"string\">");
    std::size_t const next = body.find(L"<DateGenerated dt:dt=\"string\">", at + 1);
    if (at == std::wstring::npos || next == std::wstring::npos)
        return 2;
    std::wstring const a = body.substr(at + 30, 24);
    std::wstring const b = body.substr(next + 30, 24);
    return a.substr(0, 20) == b.substr(0, 20) && std::stoi(b.substr(20, 3)) == std::stoi(a.substr(20, 3)) + 1 ? 0 : 3;
}

TEST(ShellTrace, AnEqualTimeIsTracedOnceAsCorrected)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(TraceOfEqualTimes()), testing::ExitedWithCode(0), "");
}

TEST_F(ShellOperations, TheEntryTurnsEveryFailureIntoItsResultAndText)
{
    struct Case {
        std::int32_t phase;
        std::int32_t level;
        char const* text; // part of the error text
    } const cases[] = {
        {4, 0, "Unknows notification phase"},
        {0, -1, "Unknows message level"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        std::wstring error = L"left from before";
        std::list<qox::InstallNotification> const notifications = {
            {c.phase, LocalTime(kBase + 0x10000000000ull), c.level, 0, L"x"}};
        EXPECT_EQ(qox::SendInstallCommandNotify(L"server.test", kSid, L"ctx", notifications, error), 0x80004005u);
        EXPECT_NE(Narrow(error).find(c.text), std::string::npos) << Narrow(error);
    }
}

TEST_F(ShellOperations, AThreadOfTheOtherApartmentGetsNoNotificationOut)
{
    ASSERT_GE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), 0);
    std::wstring error;
    std::uint32_t const result = qox::SendInstallCommandNotify(L"server.test", kSid, L"ctx", {}, error);
    CoUninitialize();
    EXPECT_EQ(result, 0x80004005u);
    EXPECT_EQ(error, L"unknown exception");
}

TEST_F(ShellOperations, CryptoKeyWithoutAKeptKeyRaises)
{
    std::shared_ptr<qox::IOperation> const made = m_factory->MakeCreateService(kSid, L"p", 1, 0, nullptr);
    auto* const operation = dynamic_cast<qox::CCreateService*>(made.get());
    ASSERT_NE(operation, nullptr);
    try {
        operation->CryptoKey();
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ(e.get_value("TypeName").as_string(), "InvalidOperationException");
        EXPECT_NE(e.get_value("InvalidOperationName").as_string().find("2905"), std::string::npos);
        EXPECT_EQ(e.get_value("SourceFunction").as_string(), "qox::CCreateService::CryptoKey");
    }
}

TEST_F(ShellOperations, AServiceRequestThatNeverLeavesTakesItsFileAlong)
{
    // Nothing listens there: the session cannot open, the request is never
    // sent and never handed to the deletion service.
    platform::WinHttpMapConnect(L"server.test:443", L"127.0.0.1:1");
    std::shared_ptr<qox::IOperation> const made = m_factory->MakeUpdateService(kSid, 1, 2, nullptr);
    auto* const operation = dynamic_cast<qox::CServiceOperation*>(made.get());
    ASSERT_NE(operation, nullptr);
    EXPECT_THROW(operation->ExecOperation(), EGeneric);
    platform::WinHttpClearConnectMap();
    std::wstring const file = operation->GetConfigurationFile();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A server of its own, refusing the notifications, instead of the shared one.
TEST_F(ShellOperations, ARefusedNotificationGivesTheServersText)
{
    quornel_test::ZempServer refusing{std::string("{\"envelopes\": \"") + VELIX_ENVELOPE_CODE_DIR +
                                      "\", \"refuse\": [\"InstallCommandNotify\"]}"};
    ASSERT_FALSE(velix_test::CertificateFolder().empty());
    ASSERT_NE(refusing.Port(), 0);
    platform::WinHttpMapConnect(L"server.test:443", L"127.0.0.1:" + std::to_wstring(refusing.Port()));
    std::list<qox::InstallNotification> const notifications = {
        {1, LocalTime(kBase + 0x30000000000ull), 0, 0, L"prepare"}};
    std::wstring error;
    EXPECT_EQ(qox::SendInstallCommandNotify(L"server.test", kSid, L"task-8", notifications, error), 0x80004005u);
    platform::WinHttpClearConnectMap();
    EXPECT_NE(Narrow(error).find("The peer does not serve this action."), std::string::npos) << Narrow(error);
    std::vector<std::string> actions;
    for (std::string const& line : refusing.Lines("exchange"))
        actions.push_back(JsonText(line, "action"));
    EXPECT_EQ(actions, (std::vector<std::string>{"OpenSession", "InstallCommandNotify", "CloseSession"}));
}

class ShellOperationsAgainstServer : public ShellOperations {
protected:
    void SetUp() override
    {
        ShellOperations::SetUp();
        ASSERT_FALSE(velix_test::CertificateFolder().empty());
        ASSERT_NE(m_server.Port(), 0);
        platform::WinHttpMapConnect(L"server.test:443", L"127.0.0.1:" + std::to_wstring(m_server.Port()));
    }
    void TearDown() override
    {
        platform::WinHttpClearConnectMap();
        ShellOperations::TearDown();
    }
    std::vector<std::string> Exchanges() const { return m_server.Lines("exchange"); }

    quornel_test::ZempServer m_server{std::string("{\"envelopes\": \"") + VELIX_ENVELOPE_CODE_DIR + "\"}"};
};

TEST_F(ShellOperationsAgainstServer, TheEntrySendsTheNotificationsInOneRequest)
{
    ScopedTimeZone const zone("XYZ-3");
    qox::CInstallCommandNotify::SetLastTime(0);
    std::uint64_t const at = kBase + 0x20000000000ull;
    std::list<qox::InstallNotification> const notifications = {
        {2, LocalTime(at), 0, 0, L"Copying files: 100% of C:\\%1\\x"},
        {3, LocalTime(at), 2, 1603, L"Fatal error during installation."},
    };
    std::wstring error = L"left from before";
    EXPECT_EQ(qox::SendInstallCommandNotify(L"server.test", kSid, L"task-7", notifications, error), 0u);
    EXPECT_EQ(error, L"");
    std::vector<std::string> const exchanges = Exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(JsonText(exchanges[0], "action"), "OpenSession");
    EXPECT_EQ(JsonText(exchanges[1], "action"), "InstallCommandNotify");
    EXPECT_EQ(JsonText(exchanges[2], "action"), "CloseSession");
    EXPECT_EQ(JsonText(exchanges[1], "body"), Golden("install_command_notify_sent.xml"));
    ExpectWellFormed(kData + "/install_command_notify_sent.xml");
}

TEST_F(ShellOperationsAgainstServer, AFailedServiceRequestLeavesNoFileAndKeepsTheActiveKey)
{
    // The scripted server answers "ApplyZemConfiguration" with an exception.
    std::shared_ptr<qox::IOperation> const made = m_factory->MakeCreateService(kSid, L"p", 8, 8, nullptr);
    auto* const operation = dynamic_cast<qox::CCreateService*>(made.get());
    ASSERT_NE(operation, nullptr);
    try {
        operation->ExecOperation();
        ADD_FAILURE() << "no error";
    } catch (EGeneric const& e) {
        EXPECT_EQ(e.get_value("InvalidOperationName").as_string(), "ApplyZemConfiguration");
    }
    std::wstring const file = operation->GetConfigurationFile();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
    qox::CCreateService::ServerCryptoKey const& key = operation->CryptoKey();
    EXPECT_EQ(key.id, L"key-1");
    EXPECT_EQ(key.publicCryptoKey, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(key.publicSignatureKey, (std::vector<std::uint8_t>{7, 8, 9}));

    std::vector<std::string> const exchanges = Exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    // The session asked for the server's keys with an empty known key.
    EXPECT_NE(JsonText(exchanges[0], "body").find("<KnownCryptoKey"), std::string::npos) << exchanges[0];
    EXPECT_EQ(JsonText(exchanges[1], "action"), "ApplyZemConfiguration");
}

} // namespace
