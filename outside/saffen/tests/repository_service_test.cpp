// The software repository below a fresh machine root: package folders and
// the index on disk (the index read back by xmllint), the share recorded
// through the access-folder service, the change event, refused names and
// many threads changing one repository.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host_helpers.h"
#include "ko/exceptions.h"
#include "platform/errors.h"
#include "platform/host_path.h"
#include "platform/registry.h"
#include "platform/scoped_machine_root.h"
#include "platform/utf16.h"
#include "qe/locator.h"
#include "saffen/repository_service.h"
#include "tiberan/access_folder_service.h"

#include "../src/repository_index.h"

namespace {

using saffen_test::Host;
using saffen_test::ReadBytes;
using saffen_test::Shell;
using VelixServer::IRepositoryService;
using VelixServer::RepositoryService;

// Windows-style path; tests pass it through Host() whenever they touch the file system directly,
// while the service gets it unchanged.
std::wstring const kRepository = L"C:\\Program Files\\Velix\\Repository";

// One shell word, whatever the text holds.
std::string ShellQuoted(std::string const& text)
{
    // Inside single quotes a POSIX shell takes every character literally, so only the quote itself
    // needs work: it closes the string, adds an escaped quote and opens a new one. For example,
    // a'b becomes 'a'\''b'.
    std::string out = "'";
    for (char const c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// gtest builds a new fixture for each test, so each one starts with its own machine root, an empty
// repository and an update count of zero.
class Repository : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Host(L"C:\\Temp\\Attachments"));
        // Constructing the service is already enough to record the share, which the share test
        // relies on: it reads the registry without making any change first.
        m_service = SmartPtr<RepositoryService>(new RepositoryService(m_locator, m_access, kRepository));
        // Subscribed before any test body runs, so m_updates counts from the first change made
        // through m_service.
        m_service->GetUpdateEvent().Add(std::make_pair(this, &Repository::OnUpdate));
    }

    // An attachment file as the apply activity leaves it.
    std::wstring Attachment(std::wstring const& name, std::string const& content)
    {
        std::wstring const path = L"C:\\Temp\\Attachments\\" + name;
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and closed before the path is handed on. Calling this again with the same name
        // replaces the earlier attachment.
        std::ofstream(Host(path), std::ios::binary) << content;
        return path;
    }

    // The names directly in the repository directory, sorted.
    std::vector<std::string> TopLevel() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(Host(kRepository)))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives no particular order, so sorting is what lets callers compare
        // against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string Index() const { return Host(kRepository + L"\\repository.xml"); }

    std::string XPath(std::string const& expression) const
    {
        // Both the expression and the path hold characters special to the shell, such as brackets,
        // quotes and the space in "Program Files", so both are quoted. Standard error is merged
        // into the result, so a missing or malformed index shows up as text in the failed
        // comparison.
        std::string out =
            Shell("xmllint --nonet --xpath " + ShellQuoted(expression) + " " + ShellQuoted(Index()) + " 2>&1");
        // The trailing newline is removed so that results compare equal to plain strings such as
        // "2".
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

public:
    // Public because test bodies are classes derived from the fixture, and C++ does not let them
    // form &Repository::OnUpdate from a protected member.
    void OnUpdate() { ++m_updates; }

protected:
    // Members are destroyed in reverse order, so the machine root declared first outlives the
    // fixture's hold on the service, whose files and registry entries lie below it.
    platform::ScopedMachineRoot m_root;
    SmartPtr<qe::IServiceLocator> m_locator{new qe::CServiceLocator};
    SmartPtr<Tiberan::CAccessFolderService> m_access{new Tiberan::CAccessFolderService};
    SmartPtr<RepositoryService> m_service;
    // Atomic because the handler may be reached from several threads at once when they change the
    // repository together.
    std::atomic<int> m_updates{0};
};

TEST_F(Repository, AddsAndRemovesPackagesWithTheirFoldersAndIndex)
{
    // Two 16-bit halves packed into one number: 1 * 65536 + 2 = 65538, and for the build 3 * 65536
    // + 4 = 196612. Folder names carry these packed values in decimal, not the separate halves.
    std::uint32_t const version = (1u << 16) | 2;
    std::uint32_t const build = (3u << 16) | 4;
    EXPECT_EQ(m_service->GetShareName(), L"ZemRepository");
    // Paths are relative to the repository and are worked out from the numbers alone; no package
    // has been added yet. A type that is neither Install nor Patch throws.
    EXPECT_EQ(m_service->GetPackagePath(IRepositoryService::Install, version, build), L"install\\65538.196612");
    EXPECT_EQ(m_service->GetPatchPath(7, 8), L"patch\\7.8");
    EXPECT_THROW(m_service->GetPackagePath(3, 1, 1), EGeneric);

    std::wstring const setup = Attachment(L"setup.msi", "MSI bytes");
    std::wstring const cab = Attachment(L"data1.cab", "CAB bytes");
    m_service->AddSoftware(L"session-1", IRepositoryService::Install, version, build, {setup, cab});
    m_service->AddSoftware(L"session-1", IRepositoryService::Patch, 7, 8, {Attachment(L"fix.msp", "MSP")});
    // One event per package, not per file: the first add copied two files but counts once.
    EXPECT_EQ(m_updates.load(), 2);

    std::string const folder = Host(kRepository + L"\\install\\65538.196612");
    EXPECT_EQ(ReadBytes(folder + "/setup.msi"), "MSI bytes");
    EXPECT_EQ(ReadBytes(folder + "/data1.cab"), "CAB bytes");
    EXPECT_EQ(ReadBytes(Host(kRepository + L"\\patch\\7.8\\fix.msp")), "MSP");
    EXPECT_TRUE(std::filesystem::exists(Host(setup))) << "the files are copied, not taken";

    IRepositoryService::SoftwareList list = m_service->GetSoftwareList();
    ASSERT_EQ(list.size(), 2u);
    auto const& install = list.at({IRepositoryService::Install, version, build});
    // The package takes its name from the first file in the list, so the order {setup, cab}
    // matters here.
    EXPECT_EQ(install.name, L"setup.msi");
    EXPECT_EQ(install.path, L"install\\65538.196612");
    EXPECT_TRUE(install.buildDate.valid());
    EXPECT_FALSE(install.patchInfo);
    EXPECT_TRUE(m_service->PreparePackage({IRepositoryService::Install, version, build}, version, build));
    // An unknown package is answered with false, not with an exception as in RemoveSoftware.
    EXPECT_FALSE(m_service->PreparePackage({IRepositoryService::Install, 9, 9}, 9, 9));

    // The index as another reader sees it.
    EXPECT_EQ(XPath("count(/Repository/Software)"), "2");
    // The index stores the type as a number: 2 for Install and 1 for Patch.
    EXPECT_EQ(XPath("string(/Repository/Software[@type='2']/@name)"), "setup.msi");
    EXPECT_EQ(XPath("concat(/Repository/Software[@type='1']/@version, '.', /Repository/Software[@type='1']/@build)"),
              "7.8");

    // A second service over the same folder reads what the first wrote.
    SmartPtr<RepositoryService> reopened(new RepositoryService(m_locator, m_access, kRepository + L"\\"));
    // This service was given the path with a trailing backslash, which must lead to the same
    // folder and index.
    EXPECT_EQ(reopened->GetSoftwareList().size(), 2u);

    m_service->RemoveSoftware(L"session-1", IRepositoryService::Install, version, build);
    EXPECT_EQ(m_updates.load(), 3);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(m_service->GetSoftwareList().size(), 1u);
    EXPECT_EQ(XPath("count(/Repository/Software)"), "1");

    // Refused: removing what is not there, adding what is; nothing changes
    // and no event is raised.
    EXPECT_THROW(m_service->RemoveSoftware(L"s", IRepositoryService::Install, version, build), EGeneric);
    // The Attachment call overwrites the source fix.msp with "x", so the later check that the
    // repository still holds "MSP" shows the refused add did not touch the stored copy.
    EXPECT_THROW(m_service->AddSoftware(L"s", IRepositoryService::Patch, 7, 8, {Attachment(L"fix.msp", "x")}),
                 EGeneric);
    EXPECT_THROW(m_service->AddSoftware(L"s", 5, 1, 1, {Attachment(L"a.msi", "x")}), EGeneric);
    EXPECT_THROW(m_service->AddSoftware(L"s", IRepositoryService::Install, 1, 1, {}), EGeneric);
    EXPECT_THROW(m_service->AddSoftware(L"s", IRepositoryService::Install, 1, 1, {L"C:\\Temp\\Attachments\\none"}),
                 EGeneric);
    EXPECT_FALSE(std::filesystem::exists(Host(kRepository + L"\\install\\1.1"))) << "a failed copy is undone";
    // The exact list also catches leftovers, such as a temporary file or folder that a refused
    // change failed to remove.
    EXPECT_EQ(TopLevel(), (std::vector<std::string>{"install", "patch", "repository.xml"}));
    EXPECT_EQ(ReadBytes(Host(kRepository + L"\\patch\\7.8\\fix.msp")), "MSP");
    // Two adds and one removal; the five refused calls add nothing.
    EXPECT_EQ(m_updates.load(), 3);
}

TEST_F(Repository, SharesItsFolderThroughTheAccessFolderService)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Tiberan::CAccessFolderService::SharesKey, 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    std::vector<BYTE> data(4096);
    // Holds the buffer's capacity going in and the number of bytes stored coming out, so only the
    // value itself is decoded below.
    DWORD size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, L"ZemRepository", nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_MULTI_SZ);
    std::wstring const lines = platform::FromUtf16LeBytes(data.data(), size);
    // Strings in a REG_MULTI_SZ value each end in a null. Searching for that null too makes the
    // path match to its end, so a longer path that merely begins with kRepository would not pass.
    EXPECT_NE(lines.find(std::wstring(L"Path=") + kRepository + L'\0'), std::wstring::npos);
}

TEST_F(Repository, RefusesFileNamesThatWouldLeaveThePackageFolder)
{
    std::wstring const good = Attachment(L"setup.msi", "x");
    // Each entry breaks one Windows naming rule: the parent folder, a reserved device name, a
    // colon, an empty name, a trailing dot, a wildcard, and a second name that differs from
    // setup.msi only in case.
    std::wstring const bad[] = {
        L"C:\\Temp\\Attachments\\..",     L"C:\\Temp\\Attachments\\CON", L"C:\\Temp\\Attachments\\a:b",
        L"C:\\Temp\\Attachments\\",       L"C:\\Temp\\Attachments\\x.",  L"C:\\Temp\\Attachments\\a*b",
        L"C:\\Temp\\Attachments\\SETUP.msi",
    };
    for (std::wstring const& file : bad) {
        // The acceptable file comes first, so one bad name must refuse the whole package, with no
        // folder left holding just setup.msi.
        EXPECT_THROW(m_service->AddSoftware(L"s", IRepositoryService::Install, 1, 1, {good, file}), EGeneric)
            << platform::ToUtf16(file).size();
    }
    EXPECT_TRUE(m_service->GetSoftwareList().empty());
    EXPECT_EQ(m_updates.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(Host(kRepository + L"\\install\\1.1")));
    // The two type folders exist without any successful add, but no repository.xml does, since no
    // change was ever saved.
    EXPECT_EQ(TopLevel(), (std::vector<std::string>{"install", "patch"}));
}

TEST_F(Repository, AnInvalidIndexIsSetAsideAndTheRepositoryStartsEmpty)
{
    m_service->AddSoftware(L"s", IRepositoryService::Install, 1, 1, {Attachment(L"a.msi", "x")});
    // The root element is never closed, so the index is not well-formed. The package folder
    // install\1.1 stays on disk.
    std::ofstream(Index(), std::ios::binary | std::ios::trunc) << "<Repository version='1'><Software/>";
    SmartPtr<RepositoryService> reopened(new RepositoryService(m_locator, m_access, kRepository));
    EXPECT_TRUE(reopened->GetSoftwareList().empty());
    // The rejected index is kept byte for byte beside the new one.
    EXPECT_EQ(ReadBytes(Index() + ".bad"), "<Repository version='1'><Software/>");
    // The folder an earlier index listed is taken over by a new add.
    reopened->AddSoftware(L"s", IRepositoryService::Install, 1, 1, {Attachment(L"b.msi", "y")});
    // With an empty list, 1.1 does not count as a duplicate even though its folder exists. The old
    // contents are replaced, not merged, so a.msi must be gone.
    EXPECT_FALSE(std::filesystem::exists(Host(kRepository + L"\\install\\1.1\\a.msi")));
    EXPECT_EQ(reopened->GetSoftwareList().size(), 1u);
}

TEST_F(Repository, AFailingHandlerDoesNotUndoTheChangeAndAnEmptyEventIsNoError)
{
    struct Thrower {
        void Throw() { throw EGeneric(named_value("Text", std::string("handler failed"))); }
    } thrower;
    // Drops the fixture's own handler, so the add below raises an event nobody listens to and
    // m_updates stays 0.
    m_service->GetUpdateEvent().Clear();
    m_service->AddSoftware(L"s", IRepositoryService::Install, 1, 1, {Attachment(L"a.msi", "x")});
    m_service->GetUpdateEvent().Add(std::make_pair(&thrower, &Thrower::Throw));
    // Added after the throwing handler, so a count of 1 shows that the exception neither reaches
    // the caller nor stops later handlers. The cast is needed because "this" has the derived test
    // class's type here.
    m_service->GetUpdateEvent().Add(std::make_pair(static_cast<Repository*>(this), &Repository::OnUpdate));
    m_service->RemoveSoftware(L"s", IRepositoryService::Install, 1, 1);
    EXPECT_TRUE(m_service->GetSoftwareList().empty());
    EXPECT_EQ(m_updates.load(), 1);
}

TEST_F(Repository, ManyThreadsAddAndRemoveOnOneRepository)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 6;
    std::vector<std::wstring> files;
    for (int t = 0; t < kThreads; ++t)
        files.push_back(Attachment(L"p" + std::to_wstring(t) + L".msi", "package"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            auto const version = static_cast<std::uint32_t>(t);
            for (int i = 0; i < kRounds; ++i) {
                // Version is the thread and build is the round, so no two threads share an install
                // package and any refusal of one is a real failure.
                auto const build = static_cast<std::uint32_t>(i);
                try {
                    m_service->AddSoftware(L"s", IRepositoryService::Install, version, build, {files[t]});
                    // Every thread also tries one package all of them want:
                    // exactly one add of it may succeed.
                    if (i == 0) {
                        try {
                            // Seven of the eight attempts are refused. The inner catch absorbs
                            // that, so it neither counts as a failure nor skips the rest of the
                            // round.
                            m_service->AddSoftware(L"s", IRepositoryService::Patch, 100, 100, {files[t]});
                        } catch (EGeneric const&) {
                        }
                    }
                    // Rounds 1, 3 and 5 remove what they just added; rounds 0, 2 and 4 leave
                    // theirs in place.
                    if (i % 2 == 1)
                        m_service->RemoveSoftware(L"s", IRepositoryService::Install, version, build);
                    (void)m_service->GetSoftwareList();
                } catch (EGeneric const&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);

    // Three installs per thread stay, and the shared patch once.
    std::size_t const expected = kThreads * kRounds / 2 + 1;
    // 8 * 6 / 2 + 1 = 25 packages. The same number is checked in memory, in the file and through a
    // freshly opened service, so an index write lost between threads would show.
    EXPECT_EQ(m_service->GetSoftwareList().size(), expected);
    // 48 install adds, 24 removals and the one successful patch add make 73 events.
    EXPECT_EQ(m_updates.load(), kThreads * kRounds + kThreads * kRounds / 2 + 1);
    EXPECT_EQ(XPath("count(/Repository/Software)"), std::to_string(expected));
    SmartPtr<RepositoryService> reopened(new RepositoryService(m_locator, m_access, kRepository));
    EXPECT_EQ(reopened->GetSoftwareList().size(), expected);
}

TEST(RepositoryIndex, ReadsWholeValidIndexesOnlyAndKeepsWhatItWrites)
{
    // Valid on its own, so the doubled entry below is refused only because the same type, version
    // and build appear twice.
    std::string const entry = R"(<Software type="2" version="1" build="2" name="a" buildDate="0" description=""/>)";
    auto const index = [](std::string const& body) { return "<Repository version=\"1\">" + body + "</Repository>"; };
    // Numbers are read strictly: 4294967296 is one more than 32 bits can hold, and a sign or
    // leading space is refused too. Missing or extra attributes, stray text, unknown elements,
    // another version or root name, and any DOCTYPE also reject the whole index.
    std::string const refused[] = {
        "",
        "<Repository version=\"1\">",
        "<Repository version=\"2\"/>",
        "<Other version=\"1\"/>",
        "<!DOCTYPE Repository [<!ENTITY e \"x\">]><Repository version=\"1\"/>",
        index(entry + entry),
        index(R"(<Software type="3" version="1" build="2" name="a" buildDate="0" description=""/>)"),
        index(R"(<Software type="2" version="4294967296" build="2" name="a" buildDate="0" description=""/>)"),
        index(R"(<Software type="2" version="-1" build="2" name="a" buildDate="0" description=""/>)"),
        index(R"(<Software type="2" version=" 1" build="2" name="a" buildDate="0" description=""/>)"),
        index(R"(<Software type="2" version="1" build="2" name="a" buildDate="x" description=""/>)"),
        index(R"(<Software type="2" version="1" build="2" name="a" description=""/>)"),
        index(R"(<Software type="2" version="1" build="2" name="a" buildDate="0" description="" extra=""/>)"),
        index(R"(<Software type="2" version="1" build="2" name="a" buildDate="0" description="">text</Software>)"),
        index("<Unknown/>"),
        index("text"),
    };
    for (std::string const& text : refused) {
        IRepositoryService::SoftwareList list;
        EXPECT_FALSE(VelixServer::detail::ReadRepositoryIndex(text.data(), text.size(), list)) << text;
        // A refused index must leave no partial result, even where the first of its entries was
        // good.
        EXPECT_TRUE(list.empty());
    }

    IRepositoryService::SoftwareList list;
    IRepositoryService::CSoftwareInfo info;
    // Covers a non-ASCII letter, a character beyond 16 bits, and markup characters that must be
    // escaped when written.
    info.name = L"setup \u00e4 \U0001F600 & <x>";
    info.buildDate = -5;
    // XML 1.0 allows neither control character 1 nor a lone surrogate. The surrogate is appended
    // by cast because C++ refuses it as a universal character name in a literal.
    info.description = std::wstring(L"bad \x01 char ") + static_cast<wchar_t>(0xD800);
    info.patchInfo = std::make_unique<IRepositoryService::CPatchInfo>();
    info.patchInfo->severity = L"High";
    // The empty last component must survive, so a reader may not drop blank entries.
    info.patchInfo->components = {L"AV", L"FW", L""};
    // The build is the largest 32-bit value, the upper edge of what the reader accepts. info is
    // passed as an lvalue and stays usable for the comparisons below.
    list.emplace(IRepositoryService::CSoftwareId{IRepositoryService::Patch, 7, 0xFFFFFFFFu}, info);
    std::string const written = VelixServer::detail::WriteRepositoryIndex(list);
    IRepositoryService::SoftwareList read;
    ASSERT_TRUE(VelixServer::detail::ReadRepositoryIndex(written.data(), written.size(), read)) << written;
    ASSERT_EQ(read.size(), 1u);
    auto const& back = read.begin()->second;
    EXPECT_EQ(read.begin()->first.build, 0xFFFFFFFFu);
    EXPECT_EQ(back.name, info.name);
    EXPECT_EQ(static_cast<long long>(back.buildDate), -5);
    // Characters XML cannot carry come back as U+FFFD.
    EXPECT_EQ(back.description, L"bad \uFFFD char \uFFFD");
    // info.path was never set, so this value is derived from the type, version and build.
    EXPECT_EQ(back.path, L"patch\\7.4294967295");
    ASSERT_TRUE(back.patchInfo);
    EXPECT_EQ(back.patchInfo->components, info.patchInfo->components);
}

} // namespace
