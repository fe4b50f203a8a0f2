#include "platform/account_store.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <random>

#include "accounts.h"
#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "sid_value.h"

namespace platform::security {

std::wstring WideFromUtf8(std::string const& text)
{
    if (text.empty())
        return {};
    int const n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Utf8FromWide(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

std::wstring WideFromAnsi(char const* text)
{
    int const n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
    wide.resize(static_cast<std::size_t>(n) - 1);
    return wide;
}

std::string AnsiFromWide(std::wstring const& text)
{
    if (text.empty())
        return {};
    int const n =
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

namespace {

wchar_t Fold(wchar_t c)
{
    if (c >= L'a' && c <= L'z')
        return static_cast<wchar_t>(c - L'a' + L'A');
    if (c < 0x80)
        return c;
    return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

} // namespace

bool SameName(std::wstring const& a, std::wstring const& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

// ----- the host's user and group databases -----

namespace {

// The enumerating calls share one cursor per process.
std::mutex& EnumerationLock()
{
    static std::mutex lock;
    return lock;
}

template <class Record, class Call>
bool ReentrantLookup(Call call, Record& record, std::vector<char>& buffer)
{
    buffer.resize(1024);
    for (;;) {
        Record* result = nullptr;
        int const err = call(&record, buffer.data(), buffer.size(), &result);
        if (err == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return err == 0 && result != nullptr;
    }
}

} // namespace

std::optional<HostAccount> HostUserById(uid_t uid)
{
    passwd record{};
    std::vector<char> buffer;
    auto const call = [uid](passwd* r, char* b, std::size_t n, passwd** out) { return getpwuid_r(uid, r, b, n, out); };
    if (!ReentrantLookup(call, record, buffer))
        return std::nullopt;
    return HostAccount{record.pw_uid, WideFromUtf8(record.pw_name)};
}

std::optional<HostAccount> HostGroupById(gid_t gid)
{
    group record{};
    std::vector<char> buffer;
    auto const call = [gid](group* r, char* b, std::size_t n, group** out) { return getgrgid_r(gid, r, b, n, out); };
    if (!ReentrantLookup(call, record, buffer))
        return std::nullopt;
    return HostAccount{record.gr_gid, WideFromUtf8(record.gr_name)};
}

std::optional<HostAccount> HostUserByName(std::wstring const& name)
{
    if (name.empty())
        return std::nullopt;
    std::string const narrow = Utf8FromWide(name);
    passwd record{};
    std::vector<char> buffer;
    auto const call = [&narrow](passwd* r, char* b, std::size_t n, passwd** out) {
        return getpwnam_r(narrow.c_str(), r, b, n, out);
    };
    if (ReentrantLookup(call, record, buffer))
        return HostAccount{record.pw_uid, WideFromUtf8(record.pw_name)};
    std::lock_guard lock(EnumerationLock());
    std::optional<HostAccount> found;
    setpwent();
    while (passwd const* entry = getpwent()) {
        std::wstring const candidate = WideFromUtf8(entry->pw_name);
        if (SameName(candidate, name)) {
            found = HostAccount{entry->pw_uid, candidate};
            break;
        }
    }
    endpwent();
    return found;
}

std::optional<HostAccount> HostGroupByName(std::wstring const& name)
{
    if (name.empty())
        return std::nullopt;
    std::string const narrow = Utf8FromWide(name);
    group record{};
    std::vector<char> buffer;
    auto const call = [&narrow](group* r, char* b, std::size_t n, group** out) {
        return getgrnam_r(narrow.c_str(), r, b, n, out);
    };
    if (ReentrantLookup(call, record, buffer))
        return HostAccount{record.gr_gid, WideFromUtf8(record.gr_name)};
    std::lock_guard lock(EnumerationLock());
    std::optional<HostAccount> found;
    setgrent();
    while (group const* entry = getgrent()) {
        std::wstring const candidate = WideFromUtf8(entry->gr_name);
        if (SameName(candidate, name)) {
            found = HostAccount{entry->gr_gid, candidate};
            break;
        }
    }
    endgrent();
    return found;
}

} // namespace platform::security

namespace platform {

using namespace platform::security;

// ----- the machine's account domain -----

namespace {

SidValue RandomMachineSid()
{
    std::random_device device;
    SidValue value;
    value.authority = 5;
    value.subs = {SECURITY_NT_NON_UNIQUE, device(), device(), device()};
    return value;
}

bool IsAccountDomainSid(std::optional<SidValue> const& value)
{
    return value && value->authority == 5 && value->subs.size() == 4 && value->subs[0] == SECURITY_NT_NON_UNIQUE;
}

std::optional<SidValue> ReadSidFile(std::string const& path)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    std::optional<SidValue> value = ParseSidText(WideFromUtf8(line));
    if (!IsAccountDomainSid(value))
        return std::nullopt;
    return value;
}

// Made once per machine root. A new SID is written to a file of its own and
// linked into place, so that of processes racing to make it, one wins and
// every other reads the winner's.
SidValue LoadOrCreateMachineSid()
{
    std::string const folder = MachineRoot() + "/security";
    std::string const path = folder + "/machine_sid";
    if (std::optional<SidValue> existing = ReadSidFile(path))
        return *existing;
    ::mkdir(folder.c_str(), 0755);
    SidValue const fresh = RandomMachineSid();
    std::string const temporary = path + "." + std::to_string(::getpid()) + "." + std::to_string(fresh.subs[3]);
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << Utf8FromWide(SidText(fresh)) << '\n';
    }
    bool const linked = ::link(temporary.c_str(), path.c_str()) == 0;
    ::unlink(temporary.c_str());
    if (linked)
        return fresh;
    if (std::optional<SidValue> winner = ReadSidFile(path))
        return *winner;
    // A root that cannot keep the SID still gets one for this process.
    return fresh;
}

struct MachineSidCache {
    std::mutex lock;
    std::uint64_t generation = 0;
    bool valid = false;
    SidValue sid;
};

MachineSidCache& TheMachineSidCache()
{
    static MachineSidCache* const cache = new MachineSidCache;
    return *cache;
}

} // namespace

std::vector<BYTE> MachineDomainSid() { return SidBytes(security::MachineSidValue()); }

std::vector<BYTE> UserSid(uid_t uid)
{
    if (uid > 0x7FFFFFFFu - kUserRidBase)
        return {};
    SidValue value = security::MachineSidValue();
    value.subs.push_back(kUserRidBase + static_cast<DWORD>(uid));
    return SidBytes(value);
}

std::vector<BYTE> GroupSid(gid_t gid)
{
    if (gid > 0x7FFFFFFFu)
        return {};
    SidValue value = security::MachineSidValue();
    value.subs.push_back(kGroupRidBase + static_cast<DWORD>(gid));
    return SidBytes(value);
}

std::optional<uid_t> UidFromSid(PSID sid)
{
    std::optional<SidValue> const value = ReadSid(sid);
    if (!value || !InDomain(*value, security::MachineSidValue()))
        return std::nullopt;
    DWORD const rid = value->subs.back();
    if (rid < kUserRidBase || rid >= kGroupRidBase)
        return std::nullopt;
    return static_cast<uid_t>(rid - kUserRidBase);
}

std::optional<gid_t> GidFromSid(PSID sid)
{
    std::optional<SidValue> const value = ReadSid(sid);
    if (!value || !InDomain(*value, security::MachineSidValue()))
        return std::nullopt;
    DWORD const rid = value->subs.back();
    if (rid < kGroupRidBase)
        return std::nullopt;
    return static_cast<gid_t>(rid - kGroupRidBase);
}

// ----- domain membership -----

namespace {

constexpr wchar_t kDomainKey[] = L"SOFTWARE\\Velix\\Platform\\Domain";

std::optional<std::wstring> ReadText(HKEY key, wchar_t const* name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    std::vector<BYTE> data(size);
    if (size && RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring text = FromUtf16LeBytes(data.data(), size);
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

std::optional<DWORD> ReadDword(HKEY key, wchar_t const* name)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

std::uint64_t Fnv1a(std::wstring const& text, std::uint64_t seed)
{
    std::uint64_t hash = seed;
    for (char16_t unit : ToUtf16(text)) {
        for (int shift : {0, 8}) {
            hash ^= static_cast<std::uint8_t>(unit >> shift);
            hash *= 0x100000001b3ull;
        }
    }
    return hash;
}

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

std::wstring Upper(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    return text;
}

} // namespace

std::optional<DomainMembership> CurrentDomain()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDomainKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DomainMembership domain;
    std::optional<std::wstring> const flat = ReadText(key, L"Name");
    if (!flat || flat->empty()) {
        RegCloseKey(key);
        return std::nullopt;
    }
    domain.flatName = *flat;
    domain.dnsName = ReadText(key, L"DnsName").value_or(L"");
    if (domain.dnsName.empty())
        domain.dnsName = Lower(domain.flatName);
    std::optional<SidValue> sid;
    if (std::optional<std::wstring> const text = ReadText(key, L"Sid"))
        sid = ParseSidText(*text);
    if (!IsAccountDomainSid(sid)) {
        // Every member of the same domain derives the same SID from its DNS name.
        std::wstring const folded = Lower(domain.dnsName);
        std::uint64_t const a = Fnv1a(folded, 0xcbf29ce484222325ull);
        std::uint64_t const b = Fnv1a(folded, 0x84222325cbf29ce4ull);
        sid = SidValue{5, {SECURITY_NT_NON_UNIQUE, static_cast<DWORD>(a), static_cast<DWORD>(a >> 32),
                           static_cast<DWORD>(b)}};
    }
    domain.sid = SidBytes(*sid);
    domain.controller = ReadText(key, L"DomainController").value_or(L"");
    if (domain.controller.empty())
        domain.controller = L"dc." + domain.dnsName;
    domain.globalCatalog = ReadText(key, L"GlobalCatalog").value_or(L"");
    if (domain.globalCatalog.empty())
        domain.globalCatalog = domain.controller;
    domain.controllerAddress = ReadText(key, L"DomainControllerAddress").value_or(L"");
    if (domain.controllerAddress.empty())
        domain.controllerAddress = L"127.0.0.1";
    domain.computerRid = ReadDword(key, L"ComputerRid").value_or(1000);
    domain.realm = ReadText(key, L"Realm").value_or(L"");
    if (domain.realm.empty())
        domain.realm = Upper(domain.dnsName);
    RegCloseKey(key);
    return domain;
}

LONG JoinDomain(std::wstring const& flatName, std::wstring const& dnsName)
{
    for (auto const& [name, value] : {std::pair{L"Name", &flatName}, std::pair{L"DnsName", &dnsName}}) {
        std::vector<std::uint8_t> bytes = ToUtf16LeBytes(*value);
        bytes.push_back(0);
        bytes.push_back(0);
        LONG const status = RegSetKeyValueW(HKEY_LOCAL_MACHINE, kDomainKey, name, REG_SZ, bytes.data(),
                                            static_cast<DWORD>(bytes.size()));
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

LONG LeaveDomain()
{
    LONG const status = RegDeleteTreeW(HKEY_LOCAL_MACHINE, kDomainKey);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

} // namespace platform

namespace platform::security {

SidValue MachineSidValue()
{
    MachineSidCache& cache = TheMachineSidCache();
    std::lock_guard lock(cache.lock);
    MachineRoot(); // reads the root when it changed, which moves the generation on
    std::uint64_t const generation = MachineRootGeneration();
    if (!cache.valid || cache.generation != generation) {
        cache.sid = LoadOrCreateMachineSid();
        cache.generation = generation;
        cache.valid = true;
    }
    return cache.sid;
}

} // namespace platform::security
