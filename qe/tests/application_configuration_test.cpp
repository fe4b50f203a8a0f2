#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ko/exceptions.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"
#include "qe/application_configuration.h"

namespace {

class ApplicationConfiguration : public testing::Test {
protected:
    void SetUp() override
    {
        std::string const file = platform::HostPathFromWindows(kFile);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        std::ofstream(file, std::ios::binary) << R"(<?xml version="1.0" encoding="utf-8"?>
<configuration xmlns:dt="urn:schemas-microsoft-com:datatypes">
  <appSettings>
    <Timeout dt:dt="int">45</Timeout>
    <Limit dt:dt="ui4">4000000000</Limit>
    <Verbose dt:dt="boolean">1</Verbose>
    <Server dt:dt="string">db01</Server>
    <Plain>text</Plain>
  </appSettings>
  <other><Timeout dt:dt="int">5</Timeout></other>
  <broken><Extra dt:dt="int">1</Extra><Timeout dt:dt="int">abc</Timeout></broken>
</configuration>
)";
    }

    static constexpr wchar_t kFile[] = L"C:\\Program Files\\App\\app.config";
    platform::ScopedMachineRoot m_root;
};

TEST_F(ApplicationConfiguration, ReadsTypedVariablesFromTheNode)
{
    SmartPtr<qe::CApplicationConfiguration> config(new qe::CApplicationConfiguration);
    ASSERT_TRUE(config->ReadConfiguration(kFile, L"configuration/appSettings")) << config->GetLastReadError();
    EXPECT_EQ(config->GetLastReadError(), "");
    EXPECT_EQ(config->GetVariable("Timeout", 30), 45);
    EXPECT_EQ(config->GetVariable("Limit", ULONG{0}), 4000000000u);
    EXPECT_TRUE(config->GetVariable("Verbose", false));
    EXPECT_EQ(config->GetVariable("Server", L"none"), L"db01");
    EXPECT_EQ(config->GetVariable("Plain", std::wstring()), L"text");
    _value_t raw;
    EXPECT_TRUE(config->ReadVariable("Timeout", raw));
    EXPECT_TRUE(raw == _value_t(45));

    // Missing names give the default and leave the caller's variable alone;
    // names compare with case.
    EXPECT_EQ(config->GetVariable("Missing", 30), 30);
    EXPECT_EQ(config->GetVariable("Missing", L"fallback"), L"fallback");
    EXPECT_EQ(config->GetVariable("timeout", 30), 30);
    int kept = 7;
    EXPECT_FALSE(config->ReadVariable("timeout", kept));
    EXPECT_EQ(kept, 7);

    // A value that does not convert raises, and the lock is free afterwards.
    EXPECT_THROW(config->GetVariable("Server", 0), EBadCastException);
    int fromThread = 0;
    std::thread([&] { fromThread = config->GetVariable("Timeout", 0); }).join();
    EXPECT_EQ(fromThread, 45);

    // A later node adds to the variables and replaces names it has too.
    ASSERT_TRUE(config->ReadConfiguration(kFile, L"configuration/other"));
    EXPECT_EQ(config->GetVariable("Timeout", 30), 5);
    EXPECT_EQ(config->GetVariable("Server", L""), L"db01");
}

TEST_F(ApplicationConfiguration, MissingFileFailsMissingNodeDoesNot)
{
    qe::CApplicationConfiguration config;
    EXPECT_FALSE(config.ReadConfiguration(L"C:\\nowhere\\app.config", L"configuration"));
    EXPECT_NE(config.GetLastReadError(), "");
    EXPECT_TRUE(config.ReadConfiguration(kFile, L"configuration/nothing"));
    EXPECT_EQ(config.GetLastReadError(), "");
    EXPECT_EQ(config.GetVariable("Timeout", 30), 30);
}

TEST_F(ApplicationConfiguration, ANodeThatCannotBeReadIsReportedAndChangesNothing)
{
    qe::CApplicationConfiguration config;
    ASSERT_TRUE(config.ReadConfiguration(kFile, L"configuration/other"));
    EXPECT_FALSE(config.ReadConfiguration(kFile, L"configuration/broken"));
    EXPECT_NE(config.GetLastReadError().find("abc"), std::string::npos) << config.GetLastReadError();
    EXPECT_EQ(config.GetVariable("Timeout", 30), 5);
    EXPECT_EQ(config.GetVariable("Extra", 0), 0);
    // So does a selection that is no valid expression.
    EXPECT_FALSE(config.ReadConfiguration(kFile, L"configuration/["));
    EXPECT_EQ(config.GetVariable("Timeout", 30), 5);
}

TEST_F(ApplicationConfiguration, CopiesAreIndependent)
{
    qe::CApplicationConfiguration config;
    ASSERT_TRUE(config.ReadConfiguration(kFile, L"configuration/appSettings"));
    qe::CApplicationConfiguration copy(config);
    ASSERT_TRUE(copy.ReadConfiguration(kFile, L"configuration/other"));
    EXPECT_EQ(copy.GetVariable("Timeout", 0), 5);
    EXPECT_EQ(config.GetVariable("Timeout", 0), 45);
    qe::CApplicationConfiguration moved(std::move(copy));
    EXPECT_EQ(moved.GetVariable("Timeout", 0), 5);
    qe::CApplicationConfiguration assigned;
    assigned = config;
    EXPECT_EQ(assigned.GetVariable("Server", L""), L"db01");
    EXPECT_EQ(assigned.RefCount(), 0u);
}

} // namespace
