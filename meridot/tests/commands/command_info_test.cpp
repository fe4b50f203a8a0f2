// The command document of an agent's install-type task as a value: which
// elements each command reads, what lands in the parameters, and the journal
// texts made from it.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "caught.h"
#include "ko/exceptions.h"
#include "ko/xml_exception.h"
#include "meridot/command_info.h"
#include "meridot/message_ids.h"
#include "meridot_test_support.h"
#include "qe/guard.h"

namespace {

using meridot_test::Caught;
using meridot_test::LoadText;
using meridot_test::Named;
using VelixServer::CCommandInfo;
namespace msg = VelixServer::msg;

struct CommandCase {
    char const* name;
    std::wstring xml;
    std::wstring command;
    std::uint32_t version, build;
    std::vector<CCommandInfo::CPatch> patches;
    std::vector<std::wstring> components;
    std::vector<std::pair<std::wstring, std::wstring>> parameters;
    std::wstring versionText;
    std::wstring displayName;
};

std::wstring Patch(unsigned build, unsigned version)
{
    return L"<Patch><Build>" + std::to_wstring(build) + L"</Build><Version>" + std::to_wstring(version) +
           L"</Version></Patch>";
}

constexpr std::uint32_t Halves(std::uint32_t high, std::uint32_t low) { return high << 16 | low; }

class CommandInfoTable : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandInfoTable, ReadsTheCommandsOwnElementsAndKeepsTheRestAsParameters)
{
    CommandCase const& c = GetParam();
    CCommandInfo const info(c.xml);
    EXPECT_EQ(c.command, info.m_command);
    EXPECT_EQ(c.version, info.m_version);
    EXPECT_EQ(c.build, info.m_build);
    EXPECT_EQ(c.patches, info.m_patches);
    EXPECT_EQ(c.components, info.m_components);
    EXPECT_EQ(c.parameters, (std::vector<std::pair<std::wstring, std::wstring>>(info.m_parameters.begin(),
                                                                                 info.m_parameters.end())));
    // The journal texts take a copy; the object stays as it was.
    CCommandInfo const copy = info;
    EXPECT_EQ(c.versionText, VelixServer::GetCommandVersionText(copy));
    EXPECT_EQ(c.displayName, VelixServer::GetCommandDisplayName(copy));
}

std::vector<CommandCase> CommandCases()
{
    return {
        {"InstallWithEverything",
         L"<Invoke command='install'><Install><VERSION>" + std::to_wstring(Halves(5, 1)) + L"</VERSION><Build>" +
             std::to_wstring(Halves(10, 100)) +
             L"</Build><Components><Component><Name>Firewall</Name></Component><Component><Name>Console</Name>"
             L"</Component></Components><PatchList>" +
             Patch(7, 8) + L"</PatchList><RebootTimeout>30</RebootTimeout><rebootTimeout>99</rebootTimeout>"
                           L"</Install></Invoke>",
         L"install", Halves(5, 1), Halves(10, 100), {{7, 8}}, {L"Console", L"Firewall", L"Console"},
         {{L"reboottimeout", L"30"}}, L"5.1.10.100", LoadText(msg::CommandInstall)},
        {"InstallWithEmptyComponents", L"<Invoke command='install'><Install><Components/></Install></Invoke>",
         L"install", 0, 0, {}, {L"Console"}, {}, L"0.0.0.0", LoadText(msg::CommandInstall)},
        // An update has no components: the element is a parameter.
        {"UpdateLeavesComponentsToParameters",
         L"<Invoke command='update'><Update><Version>65537</Version><Components>x</Components><PatchList>" +
             Patch(1, 2) + L"</PatchList><PatchList>" + Patch(3, 4) + Patch(5, 6) + L"</PatchList></Update></Invoke>",
         L"update", 65537, 0, {{3, 4}, {5, 6}}, {}, {{L"components", L"x"}}, L"1.1.0.0", LoadText(msg::CommandUpdate)},
        // Only the patch list counts for a patch install; its text lists
        // each patch as version then build.
        {"InstallPatchReadsOnlyThePatchList",
         L"<Invoke command='installPatch'><InstallPatch><Version>9</Version><PatchList>" +
             Patch(Halves(3, 4), Halves(1, 2)) + Patch(Halves(10, 100), Halves(5, 1)) +
             L"</PatchList></InstallPatch><Install><Build>1</Build></Install></Invoke>",
         L"installPatch", 0, 0, {{Halves(3, 4), Halves(1, 2)}, {Halves(10, 100), Halves(5, 1)}}, {},
         {{L"version", L"9"}}, L"1.2.3.4; 5.1.10.100; ", LoadText(msg::CommandInstallPatch)},
        {"InstallPatchWithoutPatches", L"<Invoke command='installPatch'><InstallPatch/></Invoke>", L"installPatch", 0,
         0, {}, {}, {}, L"", LoadText(msg::CommandInstallPatch)},
        // Any other command reads every second-level element as a parameter.
        {"UninstallTakesEverythingAsParameters",
         L"<Invoke command='uninstall'><Uninstall><Version>5</Version><Force>yes</Force></Uninstall>"
         L"<Other><Force>no</Force></Other></Invoke>",
         L"uninstall", 0, 0, {}, {}, {{L"force", L"yes"}, {L"version", L"5"}}, L"-", LoadText(msg::CommandUninstall)},
        {"UninstallAllPatches", L"<Invoke command='uninstallAllPatches'/>", L"uninstallAllPatches", 0, 0, {}, {}, {},
         L"-", LoadText(msg::CommandUninstallAllPatches)},
        {"Repair", L"<Invoke command='repair'/>", L"repair", 0, 0, {}, {}, {}, L"-", LoadText(msg::CommandRepair)},
        // Command names compare exactly: "Install" is not "install".
        {"CapitalInstallIsAnotherCommand",
         L"<Invoke command='Install'><Install><Version>5</Version></Install></Invoke>", L"Install", 0, 0, {}, {},
         {{L"version", L"5"}}, L"-", L"Install"},
    };
}

INSTANTIATE_TEST_SUITE_P(Documents, CommandInfoTable, ::testing::ValuesIn(CommandCases()),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(CommandInfoFailures, EachBrokenDocumentRaisesItsOwnFailure)
{
    EGeneric const notXml = Caught([] { CCommandInfo info(L"<Invoke command='install'>"); });
    EXPECT_EQ(L"InvalidOperationException", Named(notXml, "TypeName"));
    EXPECT_EQ(L"VelixServer::CCommandInfo::ReadCommand", Named(notXml, qe::Guard::Param_InvalidOperationName));
    EXPECT_EQ(L"VelixServer::CCommandInfo::ReadCommand", Named(notXml, "SourceFunction"));
    EXPECT_EQ(LoadText(msg::CommandDocumentNotValid), Named(notXml, qe::Guard::Param_Description));

    struct Broken {
        wchar_t const* xml;
    };
    for (Broken const& b : {Broken{L"<Invoke><Install/></Invoke>"},
                            Broken{L"<Invoke command='install'><Install><PatchList><Patch><Build>1</Build></Patch>"
                                   L"</PatchList></Install></Invoke>"},
                            Broken{L"<Invoke command='update'><Update><PatchList><Patch><Version>1</Version></Patch>"
                                   L"</PatchList></Update></Invoke>"}}) {
        SCOPED_TRACE(testing::Message() << b.xml);
        try {
            CCommandInfo info(b.xml);
            ADD_FAILURE() << "nothing raised";
        } catch (EXmlException const&) {
        }
    }
}

} // namespace
