// The readers of the package's outside bytes: tarball member names and the
// product description.

#include <gtest/gtest.h>

#include <string>

#include "pendrel/manifest.h"
#include "pendrel/member_path.h"

namespace {

TEST(MemberPath, KeepsPlainRelativeNamesAndRefusesEverythingThatCouldLeaveTheFolder)
{
    struct Case {
        char const* name;
        wchar_t const* relative; // null: refused
    } const cases[] = {
        {"core/c1/module.dll", L"core\\c1\\module.dll"},
        {"./core/x.ini", L"core\\x.ini"},
        {"core/", L"core"},
        {"\xd0\xb4\xd0\xb0/x", L"\u0434\u0430\\x"},
        {"../evil", nullptr},
        {"core/../../evil", nullptr},
        {"/etc/passwd", nullptr},
        {"core//x", nullptr},
        {"core/./x", nullptr},
        {"core\\..\\x", nullptr},
        {"C:/x", nullptr},
        {"core/NUL.txt", nullptr},
        {"core/com1", nullptr},
        {"core/x.", nullptr},
        {"core/a\x01", nullptr},
        {"core/\xff\xfe", nullptr},
        {"", nullptr},
        {"./", nullptr},
    };
    for (Case const& c : cases) {
        std::optional<Pendrel::MemberPath> const path = Pendrel::CheckMemberPath(c.name);
        if (!c.relative) {
            EXPECT_FALSE(path.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(path.has_value()) << c.name;
        EXPECT_EQ(path->relative, c.relative) << c.name;
    }
    EXPECT_TRUE(Pendrel::CheckMemberPath("core/")->folder);
    EXPECT_FALSE(Pendrel::CheckMemberPath(std::string(1025, 'a')).has_value());
}

std::string Description(std::string const& attributes, std::string const& body)
{
    return "<?xml version=\"1.0\"?>\n<product code=\"{6D1C0A52-0F0B-4C55-9E07-4A1D5C3E7B10}\" "
           "upgradeCode=\"{B74F2F11-6BDC-4B70-B8DC-9A4D15B69CFB}\" name=\"Vantorel\" version=\"1.0\" " +
           attributes + ">" + body + "</product>";
}

std::string const kGoodFolders = "installDir=\"C:\\P\\V\" localCache=\"C:\\D\\S\"";
std::string const kHash(64, 'a');

TEST(Manifest, ReadsComponentsAndFiles)
{
    std::wstring error;
    std::optional<Pendrel::ProductManifest> const manifest = Pendrel::ReadManifest(
        Description(kGoodFolders, "<component number=\"3\" section=\"local\" flagKey=\"ERASER\" "
                                  "tarball=\"payload\\local_3.tar.gz\"><file path=\"local/c3/a.dll\" sha256=\"" +
                                      kHash + "\"/></component>"),
        &error);
    ASSERT_TRUE(manifest.has_value()) << std::string(error.begin(), error.end());
    EXPECT_EQ(manifest->installDir, L"C:\\P\\V");
    ASSERT_EQ(manifest->components.size(), 1u);
    Pendrel::ManifestComponent const& component = manifest->components.front();
    EXPECT_EQ(component.number, 3u);
    EXPECT_EQ(component.flagKey, L"ERASER");
    EXPECT_EQ(component.tarball, L"payload\\local_3.tar.gz");
    ASSERT_EQ(component.files.size(), 1u);
    EXPECT_EQ(component.files.front().relative, L"local\\c3\\a.dll");
    EXPECT_EQ(manifest->Find(3), &component);
    EXPECT_EQ(manifest->Find(4), nullptr);
}

// The programs of the client folder itself, by plain name, found again
// without regard to case.
TEST(Manifest, ReadsTheClientFoldersModules)
{
    std::wstring error;
    std::optional<Pendrel::ProductManifest> const manifest = Pendrel::ReadManifest(
        Description(kGoodFolders, "<module name=\"Tovrin.exe\" sha256=\"" + kHash + "\"/>"), &error);
    ASSERT_TRUE(manifest.has_value()) << std::string(error.begin(), error.end());
    ASSERT_NE(manifest->FindModule(L"tovrin.EXE"), nullptr);
    EXPECT_EQ(manifest->FindModule(L"tovrin.EXE")->sha256, kHash);
    EXPECT_EQ(manifest->FindModule(L"Pendrel.dll"), nullptr);
    auto const module = [](std::string const& name, std::string const& hash) {
        return "<module name=\"" + name + "\" sha256=\"" + hash + "\"/>";
    };
    for (std::string const& body : {module("x64/Tovrin.exe", kHash), module("..", kHash), module("", kHash),
                                    module("Tovrin.exe", "abc"), module("A.dll", kHash) + module("a.DLL", kHash)}) {
        EXPECT_FALSE(Pendrel::ReadManifest(Description(kGoodFolders, body), &error).has_value()) << body;
    }
}

TEST(Manifest, RefusesWhatItCannotTrust)
{
    auto const file = [](std::string const& path, std::string const& hash) {
        return "<file path=\"" + path + "\" sha256=\"" + hash + "\"/>";
    };
    auto const component = [](std::string const& number, std::string const& tarball, std::string const& files) {
        return "<component number=\"" + number + "\" section=\"core\" tarball=\"" + tarball + "\">" + files +
               "</component>";
    };
    std::string const good = component("1", "payload\\core.tar.gz", file("core/a", kHash));
    std::string const cases[] = {
        "not xml",
        "<?xml version=\"1.0\"?><!DOCTYPE product [<!ENTITY e \"x\">]>" + Description(kGoodFolders, good).substr(21),
        Description("installDir=\"C:\\P\\..\\..\" localCache=\"C:\\D\"", good),
        Description("installDir=\"\\\\server\\share\" localCache=\"C:\\D\"", good),
        Description(kGoodFolders, component("0", "payload\\core.tar.gz", file("core/a", kHash))),
        Description(kGoodFolders, component("22", "payload\\core.tar.gz", file("core/a", kHash))),
        Description(kGoodFolders, good + good),
        Description(kGoodFolders, component("1", "..\\core.tar.gz", file("core/a", kHash))),
        Description(kGoodFolders, component("1", "payload\\core.tar.gz", file("../a", kHash))),
        Description(kGoodFolders, component("1", "payload\\core.tar.gz", file("/a", kHash))),
        Description(kGoodFolders, component("1", "payload\\core.tar.gz", file("core/a", "ABC"))),
        Description(kGoodFolders, component("1", "payload\\core.tar.gz", file("core/a", kHash) + file("CORE/A", kHash))),
        Description(kGoodFolders, "<other/>"),
    };
    for (std::string const& text : cases) {
        std::wstring error;
        EXPECT_FALSE(Pendrel::ReadManifest(text, &error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

} // namespace
