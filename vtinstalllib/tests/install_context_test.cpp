#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "vtbase/vt_error.h"
#include "vtinstalllib/inst_error.h"
#include "vtinstalllib/install_context.h"
#include "vtinstalllib/install_task.h"

using namespace vtinst_test;

namespace vtinst_context_test {

// The place of a virtual operation in the table, from the pointer to member
// as the Itanium C++ ABI spells it (one more than the byte offset in the
// table).
template <typename F>
std::size_t Slot(F function)
{
    struct Pointer {
        std::uintptr_t offsetPlusOne;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(F) == sizeof(Pointer));
    Pointer p{};
    std::memcpy(&p, &function, sizeof p);
    EXPECT_EQ(p.offsetPlusOne & 1u, 1u) << "not virtual";
    return (p.offsetPlusOne - 1) / sizeof(void*);
}

void* const* Table(CInstallContext const& context) { return *reinterpret_cast<void* const* const*>(&context); }

class Recorder : public IMsgWriter {
public:
    void Msg(CMsgData message) override { texts.push_back(message.text); }
    std::vector<std::wstring> texts;
};

std::vector<std::wstring> const kComponentSections = {L"core", L"console", L"local", L"pc", L"disk", L"Common",
                                                      L"pk", L"Brisque", L"softpspt", L"te", L"antivirus", L"sandbox"};

void ExpectEveryAction(CInstallContext& context, std::wstring const& word)
{
    std::shared_ptr<VtInstall::IResponseFile> const file = context.GetResponseFile();
    for (std::wstring const& section : kComponentSections)
        EXPECT_EQ(file->GetValue(section, L"Action"), word) << section;
}

class Contexts : public WorkFolder {};

TEST_F(Contexts, TheLibraryFindsTheOperationsInTheirPlaces)
{
    // The destructor takes the first place (two entries in this ABI); the
    // twenty operations follow in their order.
    struct Case {
        char const* name;
        std::size_t slot;
    };
    Case const cases[] = {
        {"GetErrorWriter", Slot(&CInstallContext::GetErrorWriter)},
        {"SetErrorWriter", Slot(&CInstallContext::SetErrorWriter)},
        {"GetUserData", Slot(&CInstallContext::GetUserData)},
        {"SetUserData", Slot(&CInstallContext::SetUserData)},
        {"GetLocale", Slot(&CInstallContext::GetLocale)},
        {"SetLocale", Slot(&CInstallContext::SetLocale)},
        {"GetSource", Slot(&CInstallContext::GetSource)},
        {"SetSource", Slot(&CInstallContext::SetSource)},
        {"GetFailedFolder", Slot(&CInstallContext::GetFailedFolder)},
        {"GetSourceRoot", Slot(&CInstallContext::GetSourceRoot)},
        {"SetSourceRoot", Slot(&CInstallContext::SetSourceRoot)},
        {"GetResponseFile", Slot(&CInstallContext::GetResponseFile)},
        {"IsSilent", Slot(&CInstallContext::IsSilent)},
        {"SetSilent", Slot(&CInstallContext::SetSilent)},
        {"GetPatches", Slot(&CInstallContext::GetPatches)},
        {"SetTask", Slot(&CInstallContext::SetTask)},
        {"GetTask", Slot(&CInstallContext::GetTask)},
        {"GetMessages", Slot(&CInstallContext::GetMessages)},
        {"AddMessage", Slot(&CInstallContext::AddMessage)},
    };
    std::size_t expected = 2;
    for (Case const& c : cases)
        EXPECT_EQ(c.slot, expected++) << c.name;

    // No context kind replaces an operation: only the destructors differ.
    CInstallContext const base;
    CApiInstallContext const api(L"en-US", 2);
    CUpgradeInstallContext const upgrade(L"en-US", L"C:\\a", L"C:\\b");
    for (std::size_t slot = 2; slot < 21; ++slot) {
        EXPECT_EQ(Table(api)[slot], Table(base)[slot]) << slot;
        EXPECT_EQ(Table(upgrade)[slot], Table(base)[slot]) << slot;
    }
    EXPECT_NE(Table(upgrade)[1], Table(base)[1]);
}

TEST_F(Contexts, SourceComesFromTheResponseFileUntilTheMemberHoldsIt)
{
    CBaseContext context(L"en-US");
    EXPECT_EQ(context.GetLocale(), L"en-US");
    EXPECT_FALSE(context.IsSilent());
    std::shared_ptr<VtInstall::IResponseFile> const file = context.GetResponseFile();
    EXPECT_EQ(context.GetResponseFile(), file) << "one response file";
    EXPECT_EQ(context.GetSource(), L"");
    EXPECT_EQ(context.GetSourceRoot(), L"");
    file->SetWellKnownValue(2, L"C:\\dist");
    file->SetWellKnownValue(3, L"\\\\fs\\dist");
    EXPECT_EQ(context.GetSource(), L"C:\\dist") << "an empty member looks again";
    EXPECT_EQ(context.GetSourceRoot(), L"\\\\fs\\dist");
    file->SetWellKnownValue(2, L"C:\\other");
    EXPECT_EQ(context.GetSource(), L"C:\\dist") << "then it stays";

    context.SetSource(L"D:\\copy");
    context.SetSourceRoot(L"E:\\root");
    EXPECT_EQ(file->GetWellKnownValue(2), L"D:\\copy");
    EXPECT_EQ(file->GetWellKnownValue(3), L"E:\\root");
    EXPECT_EQ(context.GetSourceRoot(), L"E:\\root");

    struct Case {
        wchar_t const* source;
        std::wstring failed;
    };
    Case const cases[] = {{L"C:\\d", L"C:\\d\\failed"}, {L"C:\\d\\", L"C:\\d\\failed"}, {L"", L"\\failed"}};
    for (Case const& c : cases) {
        CBaseContext fresh(L"en-US");
        fresh.SetSource(c.source);
        EXPECT_EQ(fresh.GetFailedFolder(), c.failed) << c.source;
    }
}

TEST_F(Contexts, WritersUserDataTaskAndMessages)
{
    CSilentContext context(L"ru-RU");
    EXPECT_TRUE(context.IsSilent());
    IMsgWriter* const own = context.GetErrorWriter();
    ASSERT_NE(own, nullptr);
    own->Msg(CErrorMsg(L"dropped", 5, 0));
    Recorder recorder;
    context.SetErrorWriter(&recorder);
    context.GetErrorWriter()->Msg(CInfoMsg(L"kept", 0));
    EXPECT_EQ(recorder.texts, std::vector<std::wstring>{L"kept"});
    context.SetErrorWriter(nullptr);
    EXPECT_EQ(context.GetErrorWriter(), own);

    int data = 0;
    EXPECT_EQ(context.GetUserData(), nullptr);
    context.SetUserData(&data);
    EXPECT_EQ(context.GetUserData(), &data);

    EXPECT_EQ(context.GetTask(), nullptr);
    auto const task = std::make_shared<CRepairTask>(L"{00000000-0000-0000-0000-000000000001}", 0);
    std::weak_ptr<CCommonInstallTask> watch = task;
    {
        auto owned = std::make_unique<CApiInstallContext>(L"ru-RU", 2);
        owned->SetTask(task);
        EXPECT_EQ(owned->GetTask(), task);
    }
    EXPECT_EQ(task.use_count(), 1) << "the context let go of the task";

    std::list<ContextMessage>* const messages = context.GetMessages();
    ASSERT_NE(messages, nullptr);
    EXPECT_TRUE(messages->empty());
    context.AddMessage(ContextMessage{1, L"first"});
    context.AddMessage(ContextMessage{2, L"second"});
    ASSERT_EQ(context.GetMessages(), messages);
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ(messages->front().text, L"first");
    EXPECT_EQ(messages->back().number, 2);
}

TEST_F(Contexts, EachKindHasItsOwnComponentsAndFolders)
{
    struct Case {
        std::uint32_t operation;
        std::wstring word;
    };
    Case const cases[] = {{2, L"repair"}, {3, L"uninstall"}, {5, L"none"}, {103, L"none"}, {104, L"none"}, {6, L"none"}};
    for (Case const& c : cases) {
        CApiInstallContext context(L"en-US", c.operation);
        EXPECT_TRUE(context.IsSilent()) << c.operation;
        EXPECT_EQ(context.GetSource(), L"") << c.operation;
        ExpectEveryAction(context, c.word);
    }

    CUpgradeInstallContext upgrade(L"en-US", L"C:\\new\\dist", L"\\\\fs\\share\\dist");
    EXPECT_EQ(upgrade.GetSource(), L"C:\\new\\dist");
    EXPECT_EQ(upgrade.GetSourceRoot(), L"\\\\fs\\share\\dist");
    EXPECT_TRUE(upgrade.IsSilent());
    ExpectEveryAction(upgrade, L"upgrade");
    upgrade.GetResponseFile()->SetPatches({L"C:\\p1", L"C:\\p2\\"});
    EXPECT_EQ(upgrade.GetPatches(), (std::list<std::wstring>{L"C:\\p1\\", L"C:\\p2\\"}));
}

TEST_F(Contexts, AnInstallIsDescribedByItsResponseFile)
{
    std::string const described = "[Common]\r\nSource=\\\\fs\\dist\r\nlocale=en-US\r\n[core]\r\nAction=install\r\n";
    WriteHostFile(At(L"VtInst.rsp"), described);
    Recorder recorder;
    CSrvInstallContext context(L"en-US", L"C:\\work", &recorder);
    EXPECT_EQ(context.GetErrorWriter(), &recorder);
    EXPECT_TRUE(context.IsSilent());
    EXPECT_EQ(context.GetSource(), L"\\\\fs\\dist");
    EXPECT_EQ(context.GetSourceRoot(), L"\\\\fs\\dist");
    EXPECT_EQ(context.GetResponseFile()->GetValue(L"core", L"Action"), L"install");

    // The install job copies the distributive and moves Source; the file on
    // disk keeps what it said, since the context never saves by itself.
    context.SetSource(L"C:\\local\\copy");
    EXPECT_EQ(context.GetSource(), L"C:\\local\\copy");
    EXPECT_EQ(context.GetSourceRoot(), L"\\\\fs\\dist");
    EXPECT_EQ(ReadHostFile(At(L"VtInst.rsp")), described);

    // Without a Source there is nothing to install from.
    CreateDirectoryW(At(L"nosource").c_str(), nullptr);
    WriteHostFile(At(L"nosource\\VtInst.rsp"), "[Common]\r\nlocale=en-US\r\n");
    try {
        CSrvInstallContext const refused(L"en-US", At(L"nosource\\"), &recorder);
        FAIL() << "made";
    } catch (VtBase::CVtError const& error) {
        EXPECT_EQ(error.Code(), 87u);
    }
    // Without the file at all: the response file's own error.
    try {
        CSrvInstallContext const refused(L"en-US", At(L"nowhere"), &recorder);
        FAIL() << "made";
    } catch (CVtInstError const& error) {
        EXPECT_EQ(error.Code(), 2u);
    }
    EXPECT_TRUE(recorder.texts.empty());
}

} // namespace vtinst_context_test
