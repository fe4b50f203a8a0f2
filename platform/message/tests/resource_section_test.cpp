// Message tables read from a library's own resource section, when the library
// is loaded as a data file: the product's "VtError.dll" as the build makes it,
// and small library files written here with a section of their own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/binary_resource.h"
#include "platform/errors.h"
#include "platform/last_error.h"
#include "platform/library_folder.h"
#include "platform/local_memory.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/resource_errors.h"
#include "platform/string_resource.h"

namespace {

std::wstring SectionMessage(HMODULE module, DWORD id, DWORD language)
{
    wchar_t* text = nullptr;
    DWORD const n =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       module, id, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (n == 0 || !text)
        return L"<error " + std::to_wstring(GetLastError()) + L">";
    std::wstring out(text, n);
    LocalFree(text);
    return out;
}

TEST(ResourceSection, TheProductLibraryHasItsMessagesInThreeLanguagesUnderAnyLetterCase)
{
    struct Case {
        wchar_t const* name;
        DWORD language;
        wchar_t const* text;
    } const cases[] = {
        {L"VtError.dll", 1033, L"An internal error occurred in the product.\r\n"},
        {L"VTERROR.DLL", 1049, L"В продукте произошла внутренняя ошибка.\r\n"},
        {L"vterror.dll", 3082, L"Se ha producido un error interno en el producto.\r\n"},
        {L"vTeRrOr", 1033, L"An internal error occurred in the product.\r\n"},
        // A language the library lacks is refused; the caller asks again with 0.
        {L"VtError.dll", 1031, L"<error 1815>"},
        {L"VtError.dll", 0, L"An internal error occurred in the product.\r\n"},
    };
    for (Case const& c : cases) {
        HMODULE const module = LoadLibraryExW(c.name, nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(nullptr, module) << c.name;
        EXPECT_EQ(c.text, SectionMessage(module, 0xE6000002u, c.language)) << c.name << L" " << c.language;
        EXPECT_EQ(L"<error 317>", SectionMessage(module, 0xE6219999u, c.language == 1031 ? 1033 : c.language));
        EXPECT_TRUE(FreeLibrary(module));
    }
}

TEST(ResourceSection, EveryLanguageOfTheProductLibraryHasEveryEnglishMessage)
{
    DWORD const ids[] = {0xE6000002, 0xE6000003, 0xE6000007, 0xA6000008, 0xE6010007, 0xE6060003, 0xE6060004, 0xE6060005,
                         0xE6060006, 0xE6060007, 0xE6060008, 0xE6060009, 0xE606000A, 0xE606000B, 0xE606000C,
                         0xE606000D, 0xE606000E, 0xE6060010, 0xE6060011, 0xE6060012, 0xE6060013, 0xE6060014,
                         0xE6060015, 0xE6060016, 0xE6060017, 0xE6060018, 0xE6060019, 0xE6090004, 0xE6210001,
                         0xE6210002, 0xE6280003, 0xE6280004};
    HMODULE const module = LoadLibraryExW(L"VtError.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    for (DWORD const id : ids) {
        std::wstring const english = SectionMessage(module, id, 1033);
        ASSERT_EQ(english.find(L"<error"), std::wstring::npos) << std::hex << id;
        for (DWORD const language : {1049u, 3082u}) {
            std::wstring const text = SectionMessage(module, id, language);
            EXPECT_EQ(text.find(L"<error"), std::wstring::npos) << std::hex << id << " " << std::dec << language;
            // The same inserts, so a caller's arguments fit every language.
            for (wchar_t const* insert : {L"%1", L"%2", L"%3", L"%4"})
                EXPECT_EQ(english.find(insert) == std::wstring::npos, text.find(insert) == std::wstring::npos)
                    << std::hex << id << " " << std::dec << language;
            EXPECT_TRUE(text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0);
        }
    }
    EXPECT_TRUE(FreeLibrary(module));
}

// A 64-bit ELF file with a section name table and, unless the name is empty,
// one more section of that name holding the bytes.
std::string ElfWithSection(std::string const& name, std::string const& bytes)
{
    std::string names("\0.shstrtab\0", 11);
    names += name;
    names += '\0';
    std::size_t const namesAt = 64;
    std::size_t const bytesAt = namesAt + names.size();
    std::size_t headersAt = (bytesAt + bytes.size() + 7) & ~std::size_t(7);
    std::string image(headersAt + 3 * 64, '\0');
    auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
        for (std::size_t k = 0; k < width; ++k)
            image[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    std::memcpy(image.data(), "\x7f" "ELF\x02\x01\x01", 7);
    put(16, 3, 2);          // a shared object
    put(18, 62, 2);         // x86-64
    put(20, 1, 4);          // version
    put(40, headersAt, 8);  // section headers
    put(52, 64, 2);         // header size
    put(58, 64, 2);         // section header size
    put(60, name.empty() ? 2 : 3, 2);
    put(62, 1, 2); // the name table's index
    image.replace(namesAt, names.size(), names);
    image.replace(bytesAt, bytes.size(), bytes);
    auto section = [&](std::size_t index, std::uint32_t nameAt, std::uint32_t type, std::size_t at, std::size_t size) {
        std::size_t const h = headersAt + index * 64;
        put(h, nameAt, 4);
        put(h + 4, type, 4);
        put(h + 24, at, 8);
        put(h + 32, size, 8);
    };
    section(1, 1, 3, namesAt, names.size());
    if (!name.empty())
        section(2, 11, 1, bytesAt, bytes.size());
    return image;
}

class ResourceSectionFile : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = std::filesystem::temp_directory_path() / ("velix-rsrc-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // The library's Windows-style path, for LoadLibraryExW.
    std::wstring Write(std::string const& file, std::string const& image)
    {
        std::filesystem::path const path = m_folder / file;
        std::ofstream(path, std::ios::binary) << image;
        return path.wstring();
    }

    std::filesystem::path m_folder;
};

TEST_F(ResourceSectionFile, AWellFormedSectionGivesItsTablesAndADamagedOneNone)
{
    std::string const good = "VELIXRSRC 1\nMESSAGES 0409\n00000064 One \\\\ two\\tthree\\r\\n\n"
                             "STRINGS 0409\n7 Seven\n";
    struct Case {
        char const* what;
        std::string image;
        wchar_t const* message; // of id 0x64 in 1033
    } const cases[] = {
        {"well formed", ElfWithSection(".velix_rsrc", good), L"One \\ two\tthree\r\n"},
        {"with the compiler's terminator", ElfWithSection(".velix_rsrc", good + std::string(5, '\0')),
         L"One \\ two\tthree\r\n"},
        {"other name", ElfWithSection(".velix_rsrcx", good), L"<error 1813>"},
        {"no section", ElfWithSection("", good), L"<error 1813>"},
        {"no header line", ElfWithSection(".velix_rsrc", good.substr(12)), L"<error 1813>"},
        {"last line open", ElfWithSection(".velix_rsrc", good.substr(0, good.size() - 1)), L"<error 1813>"},
        {"text before a table", ElfWithSection(".velix_rsrc", "VELIXRSRC 1\n64 x\n"), L"<error 1813>"},
        {"unknown escape", ElfWithSection(".velix_rsrc", "VELIXRSRC 1\nMESSAGES 0409\n64 a\\q\n"), L"<error 1813>"},
        {"an id twice", ElfWithSection(".velix_rsrc", "VELIXRSRC 1\nMESSAGES 0409\n64 a\n64 b\n"), L"<error 1813>"},
        {"bytes after the terminator", ElfWithSection(".velix_rsrc", good + std::string("\0x", 2)), L"<error 1813>"},
        {"malformed UTF-8", ElfWithSection(".velix_rsrc", "VELIXRSRC 1\nMESSAGES 0409\n64 \xC3\n"), L"<error 1813>"},
        {"cut short", ElfWithSection(".velix_rsrc", good).substr(0, 100), L"<error 1813>"},
        {"no ELF", good, L"<error 1813>"},
    };
    int n = 0;
    for (Case const& c : cases) {
        std::wstring const path = Write("libCase" + std::to_string(n++) + ".so", c.image);
        HMODULE const module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(nullptr, module) << c.what;
        EXPECT_EQ(c.message, SectionMessage(module, 0x64, 1033)) << c.what;
        EXPECT_TRUE(FreeLibrary(module));
    }
    // The string table of the same section, for LoadString.
    std::wstring const path = Write("libStrings.so", cases[0].image);
    HMODULE const module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    wchar_t buffer[32] = {};
    EXPECT_EQ(5, LoadStringW(module, 7, buffer, 32));
    EXPECT_STREQ(L"Seven", buffer);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ResourceSectionFile, AReplacedFileIsReadAgain)
{
    std::wstring const path =
        Write("libSwap.so", ElfWithSection(".velix_rsrc", "VELIXRSRC 1\nMESSAGES 0409\n64 Before\n"));
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(L"Before", SectionMessage(module, 0x64, 1033));
    EXPECT_TRUE(FreeLibrary(module));
    // A different size makes it another version, whatever the clock says.
    Write("libSwap.so", ElfWithSection(".velix_rsrc", "VELIXRSRC 1\nMESSAGES 0409\n64 After it\n"));
    module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(L"After it", SectionMessage(module, 0x64, 1033));
    EXPECT_TRUE(FreeLibrary(module));
}

} // namespace

namespace {

class BinaryResources : public ResourceSectionFile {};

TEST_F(BinaryResources, AreFoundByTypeAndIdAndADamagedTableGivesNone)
{
    std::string const section = "VELIXRSRC 1\nMESSAGES 0409\n00000064 text\n"
                                "RESOURCES BINARY\n65 00FF7a41\n66 \nRESOURCES VERSION\n1 BD04EFFE\n";
    HMODULE const module =
        LoadLibraryExW(Write("bin.so", ElfWithSection(".velix_rsrc", section)).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    HRSRC const found = FindResourceW(module, MAKEINTRESOURCEW(0x65), L"BINARY");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(SizeofResource(module, found), 4u);
    auto const* bytes = static_cast<unsigned char const*>(LockResource(LoadResource(module, found)));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(bytes), 4), std::string("\x00\xFFzA", 4));
    HRSRC const empty = FindResourceW(module, MAKEINTRESOURCEW(0x66), L"BINARY");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SizeofResource(module, empty), 0u);

    struct Case {
        wchar_t const* name;
        wchar_t const* type;
        DWORD error;
    } const missing[] = {
        {MAKEINTRESOURCEW(0x67), L"BINARY", ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEW(0x65), L"OTHER", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {L"NAMED", L"BINARY", ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (auto const& c : missing) {
        EXPECT_EQ(FindResourceW(module, c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    DWORD handle = 7;
    EXPECT_EQ(GetFileVersionInfoSizeW(Write("bin.so", ElfWithSection(".velix_rsrc", section)).c_str(), &handle), 0u)
        << "version information shorter than its record";
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
    FreeLibrary(module);

    for (char const* damaged : {"VELIXRSRC 1\nRESOURCES binary\n1 00\n", "VELIXRSRC 1\nRESOURCES BINARY\n1 0\n",
                                "VELIXRSRC 1\nRESOURCES BINARY\n1 zz\n", "VELIXRSRC 1\nRESOURCES BINARY\n1 00\n1 01\n",
                                "VELIXRSRC 1\nRESOURCES \n"}) {
        HMODULE const bad = LoadLibraryExW(Write("bad.so", ElfWithSection(".velix_rsrc", damaged)).c_str(), nullptr,
                                           LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(FindResourceW(bad, MAKEINTRESOURCEW(1), L"BINARY"), nullptr) << damaged;
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND) << damaged;
        FreeLibrary(bad);
    }
    EXPECT_EQ(GetFileVersionInfoSizeW(Write("plain.txt", "just text\n").c_str(), &handle), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND) << "a file that is no module";
}

} // namespace
