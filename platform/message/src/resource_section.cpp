#include "resource_section.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/codepage.h"

namespace platform::resources {
namespace {

template <class T>
bool ReadAt(unsigned char const* image, std::size_t size, std::uint64_t offset, T& out)
{
    if (offset > size || size - offset < sizeof(T))
        return false;
    std::memcpy(&out, image + offset, sizeof(T));
    return true;
}

bool HexNumber(std::string_view text, std::size_t maxDigits, DWORD& value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    value = 0;
    for (char const c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return false;
        value = value * 16 + digit;
    }
    return true;
}

bool Unescape(std::string_view text, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i >= text.size())
            return false;
        switch (text[i]) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            return false;
        }
    }
    return true;
}

bool Widen(std::string const& text, std::wstring& out)
{
    out.clear();
    if (text.empty())
        return true;
    int const length = static_cast<int>(text.size());
    int const n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (n <= 0)
        return false;
    out.assign(static_cast<std::size_t>(n), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), n) == n;
}

} // namespace

std::optional<std::string_view> FindSection(unsigned char const* image, std::size_t size)
{
    Elf64_Ehdr header{};
    if (!image || !ReadAt(image, size, 0, header))
        return std::nullopt;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return std::nullopt;
    auto const sectionHeader = [&](std::uint64_t index, Elf64_Shdr& out) {
        return ReadAt(image, size, header.e_shoff + index * sizeof(Elf64_Shdr), out);
    };
    if (header.e_shoff > size || (size - header.e_shoff) / sizeof(Elf64_Shdr) < header.e_shnum)
        return std::nullopt;
    Elf64_Shdr names{};
    if (!sectionHeader(header.e_shstrndx, names) || names.sh_type == SHT_NOBITS || names.sh_offset > size ||
        size - names.sh_offset < names.sh_size)
        return std::nullopt;
    std::string_view const nameTable(reinterpret_cast<char const*>(image + names.sh_offset), names.sh_size);
    for (std::uint64_t k = 0; k < header.e_shnum; ++k) {
        Elf64_Shdr section{};
        if (!sectionHeader(k, section) || section.sh_name >= nameTable.size())
            continue;
        std::string_view name = nameTable.substr(section.sh_name);
        name = name.substr(0, name.find('\0'));
        if (name != kSectionName)
            continue;
        if (section.sh_type == SHT_NOBITS || section.sh_size > kMaxSectionSize || section.sh_offset > size ||
            size - section.sh_offset < section.sh_size)
            return std::nullopt;
        return std::string_view(reinterpret_cast<char const*>(image + section.sh_offset), section.sh_size);
    }
    return std::nullopt;
}

namespace {

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Pairs of hex digits, nothing else.
bool HexBytes(std::string_view text, std::string& bytes)
{
    if (text.size() % 2)
        return false;
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int const high = HexDigit(text[i]);
        int const low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

} // namespace

std::optional<Tables> ParseSection(std::string_view section)
{
    if (std::size_t const nul = section.find('\0'); nul != std::string_view::npos) {
        // Only padding may follow the terminator.
        if (section.find_first_not_of('\0', nul) != std::string_view::npos)
            return std::nullopt;
        section = section.substr(0, nul);
    }
    Tables tables;
    std::map<WORD, std::map<DWORD, std::wstring>>* table = nullptr;
    std::map<DWORD, std::string>* binaries = nullptr;
    WORD language = 0;
    bool first = true;
    std::string narrow;
    std::wstring wide;
    while (!section.empty()) {
        std::size_t const end = section.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt; // every line ends with LF
        std::string_view const line = section.substr(0, end);
        section.remove_prefix(end + 1);
        if (first) {
            if (line != "VELIXRSRC 1")
                return std::nullopt;
            first = false;
            continue;
        }
        std::size_t const blank = line.find(' ');
        if (blank == std::string_view::npos)
            return std::nullopt;
        std::string_view const head = line.substr(0, blank);
        std::string_view const rest = line.substr(blank + 1);
        if (head == "MESSAGES" || head == "STRINGS") {
            DWORD id = 0;
            if (rest.size() != 4 || !HexNumber(rest, 4, id))
                return std::nullopt;
            language = static_cast<WORD>(id);
            table = head == "MESSAGES" ? &tables.messages : &tables.strings;
            (*table)[language];
            binaries = nullptr;
            continue;
        }
        if (head == "RESOURCES") {
            if (rest.empty() || rest.size() > 64 ||
                rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string_view::npos)
                return std::nullopt;
            binaries = &tables.binaries[std::string(rest)];
            table = nullptr;
            continue;
        }
        if (binaries) {
            DWORD id = 0;
            std::string bytes;
            if (!HexNumber(head, 8, id) || !HexBytes(rest, bytes) || !binaries->emplace(id, std::move(bytes)).second)
                return std::nullopt;
            continue;
        }
        DWORD id = 0;
        if (!table || !HexNumber(head, 8, id) || !Unescape(rest, narrow) || !Widen(narrow, wide))
            return std::nullopt;
        if (!(*table)[language].emplace(id, wide).second)
            return std::nullopt; // an id twice in one table
    }
    if (first)
        return std::nullopt;
    return tables;
}

std::optional<Tables> ReadFileTables(std::string const& hostPath)
{
    int const fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return std::nullopt;
    }
    auto const size = static_cast<std::size_t>(st.st_size);
    void* const image = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (image == MAP_FAILED)
        return std::nullopt;
    std::optional<Tables> tables;
    if (auto const section = FindSection(static_cast<unsigned char const*>(image), size))
        tables = ParseSection(*section);
    ::munmap(image, size);
    return tables;
}

} // namespace platform::resources
