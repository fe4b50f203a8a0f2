// The repository activities' own rules outside a workflow: the version text
// of the journal, and a moved attachment that never replaces a file.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ko/exceptions.h"
#include "meridot/repository_activities.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/scoped_machine_root.h"

namespace {

using VelixServer::CApplyZemRepositoryActivity;

std::string Content(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TEST(RepositoryHelpers, VersionTextIsTheFourHalvesInOrder)
{
    struct Case {
        std::uint32_t version, build;
        wchar_t const* text;
    } const cases[] = {
        {65538, 196612, L"1.2.3.4"},
        {0, 0, L"0.0.0.0"},
        {0xFFFFFFFFu, 0x0001FFFFu, L"65535.65535.1.65535"},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.text, CApplyZemRepositoryActivity::VersionText(c.version, c.build));
}

TEST(RepositoryHelpers, AMoveNeverReplacesAFileAndMovesOtherwise)
{
    platform::ScopedMachineRoot const root;
    std::filesystem::create_directories(platform::HostPathFromWindows(L"C:\\in"));
    std::string const source = platform::HostPathFromWindows(L"C:\\in\\arrived");
    std::string const taken = platform::HostPathFromWindows(L"C:\\in\\setup.msi");
    std::ofstream(source, std::ios::binary) << "new";
    std::ofstream(taken, std::ios::binary) << "old";

    try {
        CApplyZemRepositoryActivity::MoveWithoutReplacing(L"C:\\in\\arrived", L"C:\\in\\setup.msi", "test");
        ADD_FAILURE() << "an existing file was replaced";
    } catch (EGeneric const& e) {
        EXPECT_EQ(static_cast<int>(ERROR_ALREADY_EXISTS), e.get_value("Code").as_int());
    }
    EXPECT_EQ("old", Content(taken));
    EXPECT_EQ("new", Content(source));

    CApplyZemRepositoryActivity::MoveWithoutReplacing(L"C:\\in\\arrived", L"C:\\in\\data.cab", "test");
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ("new", Content(platform::HostPathFromWindows(L"C:\\in\\data.cab")));
}
