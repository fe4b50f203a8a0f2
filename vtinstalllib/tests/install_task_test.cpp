// The task classes and their XML; what the XML says is checked with xmllint.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/com.h"
#include "platform/errors.h"
#include "platform/utf16.h"
#include "test_support.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/install_task.h"
#include "vtinstalllib/response_file.h"

using namespace vtinst_test;

namespace {

std::wstring const kId = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

std::string Utf8(std::wstring const& text)
{
    std::string out;
    for (wchar_t const wc : text) {
        auto const c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// xmllint's answer to an XPath expression over the text.
std::string XPath(std::wstring const& xml, std::string const& expression)
{
    char path[] = "/tmp/vtinst-task-XXXXXX";
    int const fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string const utf8 = Utf8(xml);
    EXPECT_EQ(::write(fd, utf8.data(), utf8.size()), static_cast<ssize_t>(utf8.size()));
    ::close(fd);
    std::string const command = "xmllint --xpath '" + expression + "' " + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ::pclose(pipe);
    ::unlink(path);
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

using InstallTaskXml = WorkFolder;

TEST_F(InstallTaskXml, EveryClassWritesWhatXmllintReadsAndReadsItBack)
{
    struct Case {
        char const* what;
        std::shared_ptr<CCommonInstallTask> task;
        // attribute -> value xmllint must find on /task
        std::vector<std::pair<std::string, std::string>> attributes;
        std::string patchChildren;
    };
    Case const cases[] = {
        {"install", std::make_shared<CInstallTask>(kId, L"", 30), {{"type", "1"}, {"timeout", "30"}, {"source", ""}}, "0"},
        {"repair", std::make_shared<CRepairTask>(kId, 720), {{"type", "2"}, {"timeout", "720"}}, "0"},
        {"uninstall", std::make_shared<CUninstallTask>(kId, 0), {{"type", "3"}}, "0"},
        {"upgrade",
         std::make_shared<CUpgradeTask>(kId, L"D:\\src & <new>", 5, std::list<std::wstring>{L"E:\\a", L"F:\\b\\"}, 7),
         {{"type", "4"}, {"options", "7"}, {"source", "D:\\src & <new>"}, {"locale", "ru-RU"}},
         "1"},
        {"manage", std::make_shared<CManageTask>(kId, 12, true, 9, false),
         {{"type", "5"}, {"is_install", "1"}, {"force", "0"}, {"component", "12"}},
         "0"},
        {"patches", std::make_shared<CApplyRemovePatchesTask>(kId, 100, std::list<std::wstring>{L"p1", L"p2"}, 720),
         {{"type", "100"}},
         "2"},
        {"is installed", std::make_shared<CIsInstalledTask>(kId, 3), {{"type", "103"}, {"component", "3"}}, "0"},
        {"list patches", std::make_shared<CGetListPatchesTask>(kId), {{"type", "104"}, {"interactive", "0"}}, "0"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring const xml = c.task->SerializeToXml();
        EXPECT_EQ(xml.rfind(L"<?xml version=\"1.0\"?>", 0), 0u);
        EXPECT_EQ(XPath(xml, "string(/task/@id)"), Utf8(kId));
        for (auto const& [name, value] : c.attributes)
            EXPECT_EQ(XPath(xml, "string(/task/@" + name + ")"), value) << name;
        EXPECT_EQ(XPath(xml, "count(/task/patch)"), c.patchChildren);

        InstallTaskPtr back = CreateInstallTask(kId, c.task->GetType());
        back->InitFromXml(xml);
        EXPECT_EQ(back->GetType(), c.task->GetType());
        EXPECT_EQ(back->GetTimeout(), c.task->GetTimeout());
        // A patch list read back keeps its "*" marks, so only the others
        // write the very same text again.
        if (back->GetType() != kTaskTypeApplyRemovePatches) {
            EXPECT_EQ(back->SerializeToXml(), xml) << "a task read back writes the same text";
        }
    }
}

TEST_F(InstallTaskXml, UpgradeFoldersAndPatchListsKeepTheirForms)
{
    CUpgradeTask upgrade(kId, L"", 0, {L"E:\\a", L"F:\\b\\"}, 0);
    std::wstring const xml = upgrade.SerializeToXml();
    EXPECT_EQ(XPath(xml, "string(/task/patch)"), "E:\\a\\*F:\\b\\*");
    CUpgradeTask read(kId, L"", 0, {}, 0);
    read.InitFromXml(xml);
    EXPECT_EQ(read.GetPatchFolders(), (std::list<std::wstring>{L"E:\\a\\", L"F:\\b\\"}));

    struct Split {
        wchar_t const* text;
        std::list<std::wstring> folders;
    } const splits[] = {
        {L"x*y", {L"x\\"}},
        {L"**a\\**", {L"a\\"}},
        {L"", {}},
        {L"noStar", {}},
    };
    for (Split const& s : splits)
        EXPECT_EQ(SplitPatchFolders(s.text), s.folders) << Utf8(s.text);
    EXPECT_EQ(JoinPatchFolders({L"", L"C:"}), L"*C:\\*") << "an empty folder stays empty";

    CUpgradeTask none(kId, L"", 0, {}, 0);
    EXPECT_EQ(XPath(none.SerializeToXml(), "count(/task/patch)"), "0");

    CApplyRemovePatchesTask patches(kId, 6, {L"p1", L"p2"}, 720);
    std::wstring const patchXml = patches.SerializeToXml();
    EXPECT_EQ(XPath(patchXml, "string(/task/patch[1]/@path)"), "p1*");
    EXPECT_EQ(XPath(patchXml, "string(/task/patch[2]/@path)"), "p2*");
    auto loaded = CreateInstallTask(kId, 6);
    loaded->InitFromXml(patchXml);
    EXPECT_EQ(loaded->GetSource(), L"p1*p2*");
    EXPECT_EQ(static_cast<CApplyRemovePatchesTask&>(*loaded).GetPatches(), (std::list<std::wstring>{L"p1*", L"p2*"}));
}

TEST_F(InstallTaskXml, ReadsFlagsAndNumbersAsTheAgentDoes)
{
    struct Case {
        wchar_t const* attributes;
        bool interactive;
        bool install;
        bool force;
        int component;
        int timeout;
    } const cases[] = {
        {L"interactive=\"1\" is_install=\"1\" force=\"1\" component=\"7\" timeout=\"  -12x\"", true, true, true, 7, -12},
        {L"interactive=\"2\" is_install=\"true\" force=\"01\" component=\"+3\" timeout=\"abc\"", false, false, false, 3, 0},
        {L"interactive=\"yes\" is_install=\"1 \" force=\"\" component=\"\" timeout=\"\"", false, false, false, 0, 0},
        {L"interactive=\"\" is_install=\"0\" force=\"1\"", false, false, true, 0, 0},
    };
    for (Case const& c : cases) {
        std::wstring const xml = std::wstring(L"<task id=\"") + kId + L"\" type=\"5\" " + c.attributes + L"/>";
        SCOPED_TRACE(Utf8(xml));
        CManageTask task(kId, 0, false, 4, false);
        task.InitFromXml(xml);
        EXPECT_EQ(task.IsInteractive(), c.interactive);
        EXPECT_EQ(task.IsInstall(), c.install);
        EXPECT_EQ(task.IsForce(), c.force);
        EXPECT_EQ(task.GetComponent(), c.component);
        EXPECT_EQ(task.GetTimeout(), c.timeout);
    }
}

TEST_F(InstallTaskXml, RefusesTextsThatAreNoTaskOrAnotherType)
{
    auto repair = CreateInstallTask(kId, kTaskTypeRepair);
    std::wstring const install = CInstallTask(kId, L"", 0).SerializeToXml();
    try {
        repair->InitFromXml(install);
        FAIL() << "an install text loaded into a repair task";
    } catch (VtBase::CVtError const& e) {
        EXPECT_EQ(e.GetCode(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(e.Value(L"Function"), L"CCommonInstallTask::InitFromXml");
    }
    EXPECT_EQ(repair->GetType(), kTaskTypeRepair);
    EXPECT_EQ(repair->GetId(), kId) << "nothing of the refused text was taken";

    for (wchar_t const* text : {L"", L"not xml", L"<task", L"<!DOCTYPE t [<!ENTITY e \"x\">]><task type=\"2\"/>"}) {
        SCOPED_TRACE(Utf8(text));
        try {
            repair->InitFromXml(text);
            ADD_FAILURE() << "no error";
        } catch (_com_error const& e) {
            EXPECT_EQ(e.Error(), E_POINTER);
        }
    }
}

TEST_F(InstallTaskXml, AnInstallTaskTakesItsLocaleFromTheResponseFileOfItsSource)
{
    {
        std::unique_ptr<VtInstall::IResponseFile> file(CreateResponseFile());
        file->SetAutoSave(false);
        file->SetWellKnownValue(18, L"en-US");
        file->Save(At(L"VtInst.rsp").c_str());
    }
    for (wchar_t const* source : {L"C:\\work", L"C:\\work\\"}) {
        CInstallTask task(kId, source, 0);
        EXPECT_EQ(task.GetLocale(), L"en-US") << Utf8(source);
        EXPECT_EQ(task.GetSource(), source);
    }
    EXPECT_EQ(CInstallTask(kId, L"", 0).GetLocale(), L"") << "no source, no response file";
    EXPECT_ANY_THROW(CInstallTask(kId, L"C:\\nowhere", 0)) << "a missing response file is the file's error";
}

TEST(InstallTaskClasses, FactoryTypesAndTheirAnswers)
{
    platform::ScopedMachineRoot root;
    struct Case {
        int type;
        int built;
        bool persistent;
        bool trackable;
        bool concurrent;
        int timeout;
        bool keepsId;
    } const cases[] = {
        {1, 1, true, true, false, 0, true},       {2, 2, true, true, false, 720, true},
        {3, 3, true, true, true, 0, true},        {4, 4, true, true, false, 0, true},
        {5, 5, true, false, false, 0, true},      {6, 6, true, true, false, 720, true},
        {100, 100, true, true, false, 720, true}, {103, 103, false, false, false, 0, true},
        {104, 104, false, false, true, 0, true},  {7, 0, false, true, false, 0, false},
        {0, 0, false, true, false, 0, false},     {-1, 0, false, true, false, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.type);
        InstallTaskPtr const task = CreateInstallTask(kId, c.type);
        EXPECT_EQ(task->GetType(), c.built);
        EXPECT_EQ(task->IsPersistent(), c.persistent);
        EXPECT_EQ(task->IsTrackable(), c.trackable);
        EXPECT_EQ(task->CanRunConcurrently(), c.concurrent);
        EXPECT_EQ(task->GetTimeout(), c.timeout);
        EXPECT_EQ(task->GetId(), c.keepsId ? kId : L"");
    }
    CCommonInstallTask uninstallLike(kId, 3, 0);
    EXPECT_TRUE(uninstallLike.CanRunConcurrently()) << "the type decides, not the class";

    // "always" persistent classes ignore the flag; the others follow it.
    CInstallTask install(kId, L"", 0);
    install.SetPersistent(false);
    EXPECT_TRUE(install.IsPersistent());
    CRepairTask repair(kId, 0);
    repair.SetPersistent(false);
    EXPECT_FALSE(repair.IsPersistent());

    EXPECT_EQ(install.GetRunningEventName(), L"Global\\InstallTaskIsRunningEvent_" + kId);
    EXPECT_EQ(install.GetTaskMapName(), L"Global\\InstallTaskMap_" + kId);
    EXPECT_EQ(install.GetResultMapName(), L"Global\\InstallTaskResultMap_" + kId);
}

TEST(InstallTaskClasses, TaskIds)
{
    struct Case {
        wchar_t const* id;
        bool valid;
    } const cases[] = {
        {L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", true},
        {L"{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", true},
        {L"", false},
        {L"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
        {L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}x", false},
        {L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG}", false},
        {L"{0F1E2D3C\\4B5A-6978-8796-A5B4C3D2E1F0}", false},
        {L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\\", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(IsValidTaskId(c.id), c.valid) << Utf8(c.id);
}

TEST(InstallTaskResults, ResultDocumentsAndRecords)
{
    // 6 May 2024 07:08:09 UTC as a FILETIME.
    std::uint64_t const when = (1714979289ull + 11644473600ull) * 10000000ull + 1234567ull;
    EXPECT_EQ(FormatResultTime(when), L"2024-05-06T07:08:09.000Z");
    CTaskXMLResult result(when);
    result.Root().SetAttribute(L"code", L"1067");
    result.Root().SetAttribute(L"description", L"a \"quoted\" <text>");
    result.Root().SetAttribute(L"op", L"1");
    result.Root().AppendChild(L"patch").SetAttribute(L"path", L"C:\\p1*");
    std::wstring const xml = result.Xml();
    EXPECT_EQ(XPath(xml, "string(/install_result/@time)"), "2024-05-06T07:08:09.000Z");
    EXPECT_EQ(XPath(xml, "string(/install_result/@description)"), "a \"quoted\" <text>");

    CInstallTaskResult const record(xml);
    EXPECT_EQ(record.code, 1067);
    EXPECT_EQ(record.op, 1);
    EXPECT_EQ(record.description, L"a \"quoted\" <text>");
    EXPECT_EQ(record.xml, xml);
    CPatchInstallTaskResult const patches(xml);
    ASSERT_EQ(patches.patches.size(), 1u);
    EXPECT_EQ(patches.patches.front().path, L"C:\\p1*");

    EXPECT_THROW(CInstallTaskResult(L""), _com_error) << "a refused task's empty text holds no result";
    CInstallTaskResult const unread;
    EXPECT_EQ(unread.code, 0);
    EXPECT_EQ(unread.op, -1);
}

} // namespace
