// The profile calls: each call reads the whole file into lines, and a write
// puts all lines back under an exclusive lock on the file, so writers of
// other processes and threads take turns key by key.

#include "platform/private_profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "host_names.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_management.h"
#include "platform/last_error.h"

using namespace platform::file;

namespace {

// Decode picks one of these by the mark at the start of the file; a file without a mark counts as
// Ansi.
enum class Encoding { Ansi, Utf8, Utf16 };

// The lines are held without their ends. The encoding is kept so that Change writes the file back
// in the form it was read in.
struct Profile {
    Encoding encoding = Encoding::Ansi;
    std::vector<std::wstring> lines;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The result is a view into the caller's text. Only spaces and tabs go, as IsBlank decides.
std::wstring_view Trim(std::wstring_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// What one line is to the reader.
struct Line {
    // Other covers blank lines and comments, which lookups pass over but a rewrite of the file
    // keeps.
    enum Kind { Other, Section, Key } kind = Other;
    std::wstring_view name;
    std::wstring_view value;
    // Tells "key" from "key=": both have an empty value, but only the second counts as found by
    // GetPrivateProfileStringW.
    bool hasValue = false;
};

// Name and value are views into text, so the string must outlive the returned Line and must not be
// changed while it is in use.
Line Classify(std::wstring const& text)
{
    Line line;
    std::wstring_view const t = Trim(text);
    // A semicolon opens a comment only at the start of a line; in "a=1 ; x" the value is "1 ; x".
    if (t.empty() || t.front() == L';')
        return line;
    if (t.front() == L'[') {
        line.kind = Line::Section;
        std::wstring_view name = t.substr(1);
        // Text after the bracket is ignored, so "[ a ] x" names "a". Without a closing bracket the
        // rest of the line is the name.
        std::size_t const close = name.find(L']');
        if (close != std::wstring_view::npos)
            name = name.substr(0, close);
        line.name = Trim(name);
        return line;
    }
    line.kind = Line::Key;
    // The first equals sign splits the line: "a = b=c" gives the name "a" and the value "b=c".
    std::size_t const eq = t.find(L'=');
    if (eq == std::wstring_view::npos) {
        line.name = t;
        return line;
    }
    line.name = Trim(t.substr(0, eq));
    line.value = Trim(t.substr(eq + 1));
    line.hasValue = true;
    return line;
}

std::wstring Decode(std::string const& bytes, Encoding& encoding)
{
    std::wstring text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        encoding = Encoding::Utf16;
        // The loop starts after the two-byte mark and takes whole units, so an odd last byte is
        // dropped.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            char32_t unit = static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
            if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
                char32_t const low =
                    static_cast<unsigned char>(bytes[i + 2]) | (static_cast<unsigned char>(bytes[i + 3]) << 8);
                if (low >= 0xDC00 && low < 0xE000) {
                    // Joins a surrogate pair into one code point: 0xD83D and 0xDE00 give 0x10000 +
                    // (0x3D << 10) + 0x200 = 0x1F600. The extra step then passes over the second
                    // half. A surrogate without its partner is kept as it is.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            text.push_back(static_cast<wchar_t>(unit));
        }
        return text;
    }
    std::size_t skip = 0;
    UINT page = CP_ACP;
    // The mark is skipped, as it would otherwise become part of the first line and keep a leading
    // "[" from being recognized.
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding = Encoding::Utf8;
        skip = 3;
        page = CP_UTF8;
    } else {
        encoding = Encoding::Ansi;
    }
    int const length = static_cast<int>(bytes.size() - skip);
    // An empty text must not reach MultiByteToWideChar, which treats a length of zero as an error.
    if (length == 0)
        return text;
    // The first call only counts the characters, and the second fills the string resized to that
    // count.
    int const n = MultiByteToWideChar(page, 0, bytes.data() + skip, length, nullptr, 0);
    if (n <= 0)
        return text;
    text.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(page, 0, bytes.data() + skip, length, text.data(), n);
    return text;
}

// The reverse of Decode. It puts the mark back for the two marked encodings, without which the
// next read would take the file for Ansi.
std::string Encode(std::wstring const& text, Encoding encoding)
{
    std::string bytes;
    if (encoding == Encoding::Utf16) {
        bytes = "\xFF\xFE";
        auto put = [&bytes](char32_t unit) {
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
        };
        for (wchar_t c : text) {
            auto const code = static_cast<char32_t>(c);
            // Splits what Decode joined: 0x1F600 less 0x10000 is 0xF600, whose upper bits give
            // 0xD83D and whose lower ten give 0xDE00.
            if (code >= 0x10000 && code <= 0x10FFFF) {
                put(0xD800 + ((code - 0x10000) >> 10));
                put(0xDC00 + ((code - 0x10000) & 0x3FF));
            } else {
                // A value beyond the Unicode range has no UTF-16 form and is written as the
                // replacement character.
                put(code > 0x10FFFF ? 0xFFFD : code);
            }
        }
        return bytes;
    }
    UINT page = CP_ACP;
    if (encoding == Encoding::Utf8) {
        bytes = "\xEF\xBB\xBF";
        page = CP_UTF8;
    }
    if (text.empty())
        return bytes;
    int const length = static_cast<int>(text.size());
    int const n = WideCharToMultiByte(page, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return bytes;
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(page, 0, text.data(), length, narrow.data(), n, nullptr, nullptr);
    return bytes + narrow;
}

// A carriage return, a line feed or the two together end a line, and one file may mix them.
void SplitLines(std::wstring const& text, std::vector<std::wstring>& lines)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'\r' && text[i] != L'\n')
            continue;
        lines.emplace_back(text, start, i - start);
        // Without this step a CR LF pair would produce an extra empty line.
        if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
            ++i;
        start = i + 1;
    }
    // A last line without an end is kept, while a text that ends in a line break gives no empty
    // line after it. Repeated rewrites therefore do not make the file grow.
    if (start < text.size())
        lines.emplace_back(text, start);
}

// Appends from the current position to the end of the file. On false, errno still holds the
// reason, which both callers turn into a Win32 code.
bool ReadAllFrom(int fd, std::string& bytes)
{
    char chunk[8192];
    for (;;) {
        ssize_t const got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

std::wstring FullName(wchar_t const* fileName)
{
    std::wstring name(fileName);
    // A bare "app.ini" is looked for as "C:\Windows\app.ini", whereas ".\app.ini" contains a
    // separator and stays as given.
    if (name.find_first_of(L"\\/:") == std::wstring::npos)
        name = L"C:\\Windows\\" + name;
    return name;
}

// Reads the file; false with the last error set when it cannot be read (a
// missing file is ERROR_FILE_NOT_FOUND).
bool Load(wchar_t const* fileName, Profile& profile)
{
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string host;
    if (!HostPathOf(FullName(fileName).c_str(), host))
        return false;
    int const fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(CodeFromErrno(errno, host));
        return false;
    }
    std::string bytes;
    // The shared lock waits for a writer in Change to finish. Change empties the file before
    // filling it, so a reader without the lock could see it empty or half written.
    bool ok = ::flock(fd, LOCK_SH) == 0 && ReadAllFrom(fd, bytes);
    // Saved at once, because close may overwrite errno.
    int const err = errno;
    ::close(fd);
    if (!ok) {
        SetLastError(CodeFromErrno(err, host));
        return false;
    }
    SplitLines(Decode(bytes, profile.encoding), profile.lines);
    return true;
}

// The index of the first section line of that name, or npos.
std::size_t FindSection(std::vector<std::wstring> const& lines, std::wstring_view name)
{
    // Of several sections with the same name only the first is found, so keys in the later ones
    // are out of reach of lookups.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        Line const line = Classify(lines[i]);
        if (line.kind == Line::Section && EqualNoCase(line.name, name))
            return i;
    }
    return std::wstring::npos;
}

// One past the last line of the section opened at line 'header'.
std::size_t SectionEnd(std::vector<std::wstring> const& lines, std::size_t header)
{
    // The range takes in comments and blank lines before the next header. For the last section the
    // result is lines.size().
    std::size_t i = header + 1;
    while (i < lines.size() && Classify(lines[i]).kind != Line::Section)
        ++i;
    return i;
}

// The header must be a real index: callers test for npos first, since npos + 1 would wrap to 0. Of
// duplicate keys the first wins.
std::size_t FindKey(std::vector<std::wstring> const& lines, std::size_t header, std::wstring_view key)
{
    std::size_t const end = SectionEnd(lines, header);
    for (std::size_t i = header + 1; i < end; ++i) {
        Line const line = Classify(lines[i]);
        if (line.kind == Line::Key && EqualNoCase(line.name, key))
            return i;
    }
    return std::wstring::npos;
}

DWORD CopyValue(std::wstring_view value, wchar_t* buffer, DWORD size)
{
    if (!buffer || size == 0)
        return 0;
    // The size includes the closing zero, so a value of four characters needs a size of 5. With a
    // size of 4, three are copied, 3 is returned and the last error is ERROR_MORE_DATA.
    if (value.size() < size) {
        value.copy(buffer, value.size());
        buffer[value.size()] = L'\0';
        return static_cast<DWORD>(value.size());
    }
    value.copy(buffer, size - 1);
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_MORE_DATA);
    return size - 1;
}

// Items each ended by a zero, the whole by a second one.
DWORD CopyList(std::vector<std::wstring> const& items, wchar_t* buffer, DWORD size)
{
    if (!buffer || size == 0)
        return 0;
    std::wstring text;
    for (auto const& item : items) {
        text += item;
        text.push_back(L'\0');
    }
    // The items "a" and "bc" make five characters with their zeros and need a size of 6. The
    // result is 5, as the final zero is not counted.
    if (text.size() + 1 <= size) {
        text.copy(buffer, text.size());
        buffer[text.size()] = L'\0';
        // An empty list still gets two zeros when there is room, so a caller that looks for the
        // double zero finds it.
        if (text.empty() && size >= 2)
            buffer[1] = L'\0';
        return static_cast<DWORD>(text.size());
    }
    // A buffer of one character has no room for the double zero, and size - 2 below would wrap
    // around.
    if (size < 2) {
        buffer[0] = L'\0';
        return 0;
    }
    // The cut may fall inside an item; the two zeros written after it still close both that item
    // and the list.
    text.copy(buffer, size - 2);
    buffer[size - 2] = L'\0';
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_MORE_DATA);
    return size - 2;
}

std::wstring_view Unquoted(std::wstring_view value)
{
    // Only one matching pair is removed. The size test keeps a single quote character from serving
    // as both its own start and end.
    if (value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// Changes the file under an exclusive lock: edit gets the lines and says
// whether it changed them.
template <class Edit>
BOOL Change(wchar_t const* fileName, Edit const& edit)
{
    if (!fileName || !*fileName)
        return Fail(ERROR_INVALID_PARAMETER);
    std::string host;
    std::wstring const name = FullName(fileName);
    if (!HostPathOf(name.c_str(), host))
        return FALSE;
    // A read-only file or a folder cannot be opened for writing, whoever runs.
    DWORD const attributes = GetFileAttributesW(name.c_str());
    // An attribute query that failed returns INVALID_FILE_ATTRIBUTES, which has these bits set as
    // well, so it must be ruled out first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)))
        return Fail(ERROR_ACCESS_DENIED);
    // Taken before the open below, which creates a missing file and would make the answer useless.
    bool const existed = attributes != INVALID_FILE_ATTRIBUTES;
    int const fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return Fail(CodeFromErrno(errno, host));
    // Closes the descriptor on each return path below, which also releases the lock.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string bytes;
    // The lock comes before the read, so reading, editing and writing form one step. A read ahead
    // of the lock could miss another writer's key and then write it away.
    if (::flock(fd, LOCK_EX) != 0 || !ReadAllFrom(fd, bytes))
        return Fail(CodeFromErrno(errno, host));
    Profile profile;
    SplitLines(Decode(bytes, profile.encoding), profile.lines);
    // An edit that changes nothing counts as success, so deleting a key that is not there returns
    // TRUE and leaves the contents alone.
    if (!edit(profile.lines)) {
        // Nothing to change leaves no new empty file behind.
        if (!existed && bytes.empty())
            ::unlink(host.c_str());
        return TRUE;
    }
    std::wstring text;
    // Each line gets CR LF, whatever end it had when it was read.
    for (auto const& line : profile.lines) {
        text += line;
        text += L"\r\n";
    }
    std::string const out = Encode(text, profile.encoding);
    // Emptied first, as a shorter text would otherwise leave the tail of the old one behind it.
    if (::ftruncate(fd, 0) != 0)
        return Fail(CodeFromErrno(errno, host));
    std::size_t done = 0;
    while (done < out.size()) {
        // The offset is given explicitly because reading left the file position at the old end. A
        // short write goes on from the count done so far.
        ssize_t const put = ::pwrite(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return Fail(errno == ENOSPC ? ERROR_DISK_FULL : CodeFromErrno(errno, host));
        }
        done += static_cast<std::size_t>(put);
    }
    return TRUE;
}

// Takes the header line and all that follows up to the next header, comments included.
void RemoveSection(std::vector<std::wstring>& lines, std::size_t header)
{
    std::size_t const end = SectionEnd(lines, header);
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header), lines.begin() + static_cast<std::ptrdiff_t>(end));
}

// Where a new key of the section goes: after its last key.
std::size_t InsertPoint(std::vector<std::wstring> const& lines, std::size_t header)
{
    std::size_t const end = SectionEnd(lines, header);
    std::size_t at = header + 1;
    // For "[a]", "x=1", a blank line and "[b]", a new key goes in at index 2, ahead of the blank
    // line. A section without keys takes it right below the header.
    for (std::size_t i = header + 1; i < end; ++i)
        if (Classify(lines[i]).kind == Line::Key)
            at = i + 1;
    return at;
}

} // namespace

// Works in three ways: a null appName lists the sections, a null keyName lists the keys of one
// section, and otherwise one value is looked up.
DWORD GetPrivateProfileStringW(wchar_t const* appName, wchar_t const* keyName, wchar_t const* defaultValue,
                               wchar_t* returnedString, DWORD size, wchar_t const* fileName)
{
    if (!returnedString || size == 0)
        return 0;
    // Only trailing blanks of the default go.
    std::wstring_view fallback = defaultValue ? std::wstring_view(defaultValue) : std::wstring_view();
    while (!fallback.empty() && IsBlank(fallback.back()))
        fallback.remove_suffix(1);
    Profile profile;
    // A failed load does not end the call. The caller gets an empty list or the default, and the
    // last error set by Load tells why.
    bool const loaded = Load(fileName, profile);
    if (!appName) {
        if (!loaded)
            return CopyList({}, returnedString, size);
        std::vector<std::wstring> names;
        for (auto const& text : profile.lines) {
            Line const line = Classify(text);
            if (line.kind == Line::Section)
                names.emplace_back(line.name);
        }
        return CopyList(names, returnedString, size);
    }
    if (!loaded)
        return CopyValue(fallback, returnedString, size);
    std::size_t const header = FindSection(profile.lines, appName);
    if (!keyName) {
        std::vector<std::wstring> names;
        if (header != std::wstring::npos) {
            std::size_t const end = SectionEnd(profile.lines, header);
            for (std::size_t i = header + 1; i < end; ++i) {
                Line const line = Classify(profile.lines[i]);
                if (line.kind == Line::Key)
                    names.emplace_back(line.name);
            }
        }
        return CopyList(names, returnedString, size);
    }
    if (header != std::wstring::npos) {
        std::size_t const at = FindKey(profile.lines, header, keyName);
        if (at != std::wstring::npos) {
            Line const line = Classify(profile.lines[at]);
            // A key without an equals sign is treated as missing and gives the default, while
            // "key=" gives an empty string.
            if (line.hasValue)
                return CopyValue(Unquoted(line.value), returnedString, size);
        }
    }
    // Set before the copy, so that CopyValue can still replace it with ERROR_MORE_DATA when the
    // default does not fit.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return CopyValue(fallback, returnedString, size);
}

UINT GetPrivateProfileIntW(wchar_t const* appName, wchar_t const* keyName, INT defaultValue,
                           wchar_t const* fileName)
{
    if (!appName || !keyName)
        return static_cast<UINT>(defaultValue);
    std::vector<wchar_t> buffer(1024);
    // A control character stands in as the default, so that a missing key can be told from one
    // that is present. A present but empty value gives 0, not defaultValue.
    wchar_t const marker[] = {L'\x1', L'\0'};
    DWORD const n = GetPrivateProfileStringW(appName, keyName, marker, buffer.data(),
                                             static_cast<DWORD>(buffer.size()), fileName);
    std::wstring_view text(buffer.data(), n);
    if (text == std::wstring_view(marker))
        return static_cast<UINT>(defaultValue);
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == L'-' || text.front() == L'+')) {
        negative = text.front() == L'-';
        text.remove_prefix(1);
    }
    UINT value = 0;
    // Reading stops at the first character that is no digit: "12abc" gives 12 and "0x10" gives 0.
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            break;
        // Too large a number wraps modulo 2 to the power of 32, so "4294967297" gives 1.
        value = value * 10 + static_cast<UINT>(c - L'0');
    }
    // "-5" gives 4294967291, which a caller converting to INT sees as -5.
    return negative ? 0u - value : value;
}

DWORD GetPrivateProfileSectionW(wchar_t const* appName, wchar_t* returnedString, DWORD size,
                                wchar_t const* fileName)
{
    if (!returnedString || size == 0)
        return 0;
    std::vector<std::wstring> items;
    Profile profile;
    // A null name, a file that cannot be loaded and an unknown section all end in an empty list.
    if (appName && Load(fileName, profile)) {
        std::size_t const header = FindSection(profile.lines, appName);
        if (header != std::wstring::npos) {
            std::size_t const end = SectionEnd(profile.lines, header);
            for (std::size_t i = header + 1; i < end; ++i) {
                Line const line = Classify(profile.lines[i]);
                if (line.kind != Line::Key)
                    continue;
                // The item is rebuilt from its parts, so "a = 1" is returned as "a=1". Quotes
                // around a value stay here, unlike in GetPrivateProfileStringW.
                std::wstring item(line.name);
                if (line.hasValue) {
                    item.push_back(L'=');
                    item.append(line.value);
                }
                items.push_back(std::move(item));
            }
        }
    }
    return CopyList(items, returnedString, size);
}

DWORD GetPrivateProfileSectionNamesW(wchar_t* returnBuffer, DWORD size, wchar_t const* fileName)
{
    // The null section name selects the listing of sections, which uses neither the key nor the
    // default.
    return GetPrivateProfileStringW(nullptr, nullptr, nullptr, returnBuffer, size, fileName);
}

BOOL WritePrivateProfileStringW(wchar_t const* appName, wchar_t const* keyName, wchar_t const* value,
                                wchar_t const* fileName)
{
    // With all three null there is nothing to write, and since no lines are cached between calls
    // there is nothing to flush either.
    if (!appName)
        return !keyName && !value ? TRUE : Fail(ERROR_INVALID_PARAMETER);
    return Change(fileName, [&](std::vector<std::wstring>& lines) {
        std::size_t const header = FindSection(lines, appName);
        // A null key removes the whole section, whatever value holds.
        if (!keyName) {
            if (header == std::wstring::npos)
                return false;
            RemoveSection(lines, header);
            return true;
        }
        if (header == std::wstring::npos) {
            if (!value)
                return false;
            // A new section goes to the end of the file, with its first key right below it.
            lines.push_back(L"[" + std::wstring(appName) + L"]");
            lines.push_back(std::wstring(keyName) + L"=" + value);
            return true;
        }
        std::size_t const at = FindKey(lines, header, keyName);
        if (!value) {
            if (at == std::wstring::npos)
                return false;
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
            return true;
        }
        if (at != std::wstring::npos) {
            // Keeps the key as the file spells it, since the match ignored case. The blanks around
            // the name and the old value go.
            std::wstring const name(Classify(lines[at]).name);
            lines[at] = name + L"=" + value;
            return true;
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(InsertPoint(lines, header)),
                     std::wstring(keyName) + L"=" + value);
        return true;
    });
}

BOOL WritePrivateProfileSectionW(wchar_t const* appName, wchar_t const* list, wchar_t const* fileName)
{
    if (!appName)
        return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::wstring> items;
    // Each step passes an item and its zero, and an empty item ends the list: "a=1", "b=2" and a
    // further zero give two items. A null list gives none.
    for (wchar_t const* p = list; p && *p; p += std::wstring_view(p).size() + 1)
        items.emplace_back(p);
    return Change(fileName, [&](std::vector<std::wstring>& lines) {
        std::size_t header = FindSection(lines, appName);
        // A null list removes the section with its header, whereas an empty one keeps the header
        // and clears what is below it.
        if (!list) {
            if (header == std::wstring::npos)
                return false;
            RemoveSection(lines, header);
            return true;
        }
        if (header == std::wstring::npos) {
            lines.push_back(L"[" + std::wstring(appName) + L"]");
            header = lines.size() - 1;
        } else {
            std::size_t const end = SectionEnd(lines, header);
            // Comments and blank lines of the section go with the old keys; only the header line
            // stays as it was.
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header + 1),
                        lines.begin() + static_cast<std::ptrdiff_t>(end));
        }
        // In both branches header is now the index of the section's line. For a new section that
        // is the last line, so the items go to the end of the file.
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header + 1), items.begin(), items.end());
        return true;
    });
}
