#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine_internal.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/file_management.h"
#include "platform/msi.h"
#include "platform/registry.h"

namespace Pendrel {

namespace {

// Tests make an operation fail ("fail:N": once step N is journalled, before
// its change) or stop dead ("crash:N": before step N, nothing rolled back).
constexpr char kFaultVariable[] = "VELIX_PENDREL_FAULT";

std::string Utf8(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

std::wstring FromUtf8(std::string const& bytes)
{
    if (bytes.empty())
        return {};
    int const n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return text;
}

// A field on one line: its UTF-8 bytes with tab, line breaks, "%" and other
// controls as "%XX".
std::string Escape(std::string const& bytes)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char const c : bytes) {
        if (c < 0x20 || c == '%' || c == 0x7F) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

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

std::string Unescape(std::string const& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '%' && i + 2 < field.size()) {
            int const high = HexDigit(field[i + 1]);
            int const low = HexDigit(field[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::string HexBytes(std::vector<std::uint8_t> const& data)
{
    static char const digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t const b : data) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::vector<std::uint8_t> BytesOfHex(std::string const& text)
{
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        int const high = HexDigit(text[i]);
        int const low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            break;
        data.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return data;
}

std::vector<std::vector<std::wstring>> ReadEntries(std::string const& host)
{
    std::vector<std::vector<std::wstring>> entries;
    int const fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return entries;
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t const end = text.find('\n', start);
        // A line without its break was cut by the crash: its change was
        // never begun.
        if (end == std::string::npos)
            break;
        std::string const line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::wstring> fields;
        std::size_t from = 0;
        while (true) {
            std::size_t const tab = line.find('\t', from);
            fields.push_back(FromUtf8(Unescape(line.substr(from, tab == std::string::npos ? tab : tab - from))));
            if (tab == std::string::npos)
                break;
            from = tab + 1;
        }
        entries.push_back(std::move(fields));
    }
    return entries;
}

void RemoveHostFile(std::string const& host)
{
    if (!host.empty())
        ::unlink(host.c_str());
}

void Undo(std::vector<std::wstring> const& entry)
{
    std::wstring const& kind = entry[0];
    if (kind == L"file" && entry.size() >= 2) {
        RemoveHostFile(HostPath(entry[1]));
    } else if (kind == L"moved" && entry.size() >= 3) {
        std::string const original = HostPath(entry[1]);
        std::string const backup = HostPath(entry[2]);
        struct stat st{};
        if (!original.empty() && !backup.empty() && ::lstat(backup.c_str(), &st) == 0) {
            // The undo must not depend on who holds the file: plain renames.
            std::filesystem::create_directories(std::filesystem::path(original).parent_path());
            ::rename(backup.c_str(), original.c_str());
        }
    } else if (kind == L"dir" && entry.size() >= 2) {
        std::string const host = HostPath(entry[1]);
        if (!host.empty())
            ::rmdir(host.c_str());
    } else if (kind == L"rmdir" && entry.size() >= 2) {
        std::string const host = HostPath(entry[1]);
        if (!host.empty())
            ::mkdir(host.c_str(), 0755);
    } else if (kind == L"reg" && entry.size() >= 6) {
        RegistryValueState state;
        state.present = entry[3] == L"1";
        state.type = static_cast<DWORD>(std::wcstoul(entry[4].c_str(), nullptr, 10));
        state.data = BytesOfHex(Utf8(entry[5]));
        WriteRegistryValue(entry[1], entry[2], state);
    } else if (kind == L"product" && entry.size() >= 3) {
        if (entry[2] == L"1" && entry.size() >= 8) {
            platform::InstalledProduct product;
            product.productCode = entry[1];
            product.upgradeCode = entry[3];
            product.version = entry[4];
            product.name = entry[5];
            product.installLocation = entry[6];
            product.state = static_cast<INSTALLSTATE>(std::wcstol(entry[7].c_str(), nullptr, 10));
            platform::RecordInstalledProduct(product);
        } else {
            platform::RemoveInstalledProduct(entry[1].c_str());
        }
    }
}

} // namespace

RegistryValueState ReadRegistryValue(std::wstring const& key, std::wstring const& name)
{
    RegistryValueState state;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return state;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(handle, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        state.data.resize(size);
        if (RegQueryValueExW(handle, name.c_str(), nullptr, &type, state.data.data(), &size) == ERROR_SUCCESS) {
            state.present = true;
            state.type = type;
            state.data.resize(size);
        } else {
            state.data.clear();
        }
    }
    RegCloseKey(handle);
    return state;
}

void WriteRegistryValue(std::wstring const& key, std::wstring const& name, RegistryValueState const& state)
{
    HKEY handle = nullptr;
    if (!state.present) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS)
            return;
        RegDeleteValueW(handle, name.c_str());
        RegCloseKey(handle);
        return;
    }
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                                     nullptr);
    if (status != ERROR_SUCCESS)
        throw EngineError(1603, L"Registry key " + key + L": error " + std::to_wstring(status));
    status = RegSetValueExW(handle, name.c_str(), 0, state.type, state.data.data(),
                            static_cast<DWORD>(state.data.size()));
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS)
        throw EngineError(1603, L"Registry value " + name + L": error " + std::to_wstring(status));
}

Journal::Journal(std::wstring path) : m_path(std::move(path)), m_backups(m_path + L".bak") {}

Journal::~Journal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Journal::Recover(std::wstring const& path)
{
    std::string const host = HostPath(path);
    struct stat st{};
    if (host.empty() || ::lstat(host.c_str(), &st) != 0)
        return false;
    // The operation that keeps the journal holds a lock on it while it runs
    // (an uninstall may run beside another task): only a journal nobody
    // holds is a crash's.
    int const fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    std::vector<std::vector<std::wstring>> const entries = ReadEntries(host);
    bool committed = false;
    for (auto const& entry : entries)
        if (!entry.empty() && entry[0] == L"commit")
            committed = true;
    if (!committed) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (!it->empty())
                Undo(*it);
    }
    std::error_code error;
    std::filesystem::remove_all(HostPath(path + L".bak"), error);
    ::unlink(host.c_str());
    ::close(fd);
    return true;
}

void Journal::Begin()
{
    std::string const host = HostPath(m_path);
    if (host.empty())
        throw EngineError(1603, L"No journal can be kept at " + m_path);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), error);
    // Made whole and locked under a name of its own, then linked into place:
    // nobody ever sees the journal unlocked before it holds its first line.
    std::string const fresh = host + ".new" + std::to_string(::getpid());
    ::unlink(fresh.c_str());
    m_fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (m_fd < 0)
        throw EngineError(1603, L"The journal " + m_path + L" cannot be made: errno " + std::to_wstring(errno));
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(fresh.c_str());
        throw EngineError(1603, L"The journal " + m_path + L" cannot be locked");
    }
    try {
        Append({L"begin"});
    } catch (...) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(fresh.c_str());
        throw;
    }
    bool const placed = ::link(fresh.c_str(), host.c_str()) == 0;
    ::unlink(fresh.c_str());
    if (!placed) {
        ::close(m_fd);
        m_fd = -1;
        throw EngineError(1603, L"Another operation holds the journal " + m_path);
    }
    m_active = true;
}

void Journal::Append(std::vector<std::wstring> const& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i)
            line += '\t';
        line += Escape(Utf8(fields[i]));
    }
    line += '\n';
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t const n = ::write(m_fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw EngineError(1603, L"The journal cannot be written");
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(m_fd) != 0)
        throw EngineError(1603, L"The journal cannot be flushed");
}

void Journal::Step()
{
    ++m_steps;
    char const* const fault = std::getenv(kFaultVariable);
    if (!fault)
        return;
    std::string const text(fault);
    std::size_t const colon = text.find(':');
    if (colon == std::string::npos)
        return;
    int const step = std::atoi(text.c_str() + colon + 1);
    if (step != m_steps)
        return;
    if (text.compare(0, colon, "crash") == 0) {
        ::close(m_fd);
        m_fd = -1;
        m_active = false;
        throw SimulatedCrash();
    }
}

namespace {

void FailIfAsked(int steps)
{
    char const* const fault = std::getenv(kFaultVariable);
    if (!fault)
        return;
    std::string const text(fault);
    if (text.rfind("fail:", 0) == 0 && std::atoi(text.c_str() + 5) == steps)
        throw EngineError(1603, L"Injected fault at step " + std::to_wstring(steps));
}

} // namespace

void Journal::NewFile(std::wstring const& path)
{
    Step();
    Append({L"file", path});
    FailIfAsked(m_steps);
}

std::wstring Journal::MoveAside(std::wstring const& path)
{
    Step();
    std::error_code error;
    std::filesystem::create_directories(HostPath(m_backups), error);
    std::wstring const backup = m_backups + L"\\" + std::to_wstring(++m_backupCount);
    Append({L"moved", path, backup});
    FailIfAsked(m_steps);
    return backup;
}

void Journal::NewFolder(std::wstring const& path)
{
    Step();
    Append({L"dir", path});
    FailIfAsked(m_steps);
}

void Journal::RemovedFolder(std::wstring const& path)
{
    Step();
    Append({L"rmdir", path});
    FailIfAsked(m_steps);
}

void Journal::RegistryValue(std::wstring const& key, std::wstring const& name)
{
    RegistryValueState const state = ReadRegistryValue(key, name);
    Step();
    Append({L"reg", key, name, state.present ? L"1" : L"0", std::to_wstring(state.type), FromUtf8(HexBytes(state.data))});
    FailIfAsked(m_steps);
}

void Journal::ProductRecord(std::wstring const& productCode)
{
    std::optional<platform::InstalledProduct> const product = platform::FindInstalledProduct(productCode.c_str());
    Step();
    if (product)
        Append({L"product", productCode, L"1", product->upgradeCode, product->version, product->name,
                product->installLocation, std::to_wstring(product->state)});
    else
        Append({L"product", productCode, L"0"});
    FailIfAsked(m_steps);
}

void Journal::Commit()
{
    Step();
    Append({L"commit"});
    ::close(m_fd);
    m_fd = -1;
    m_active = false;
    std::error_code error;
    std::filesystem::remove_all(HostPath(m_backups), error);
    ::unlink(HostPath(m_path).c_str());
}

void Journal::Rollback()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_active)
        return;
    m_active = false;
    Recover(m_path);
}

} // namespace Pendrel
