#include "host_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/utf16.h"

namespace servicehost {

namespace {

std::string Lower(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

DWORD ParseDword(std::string const& name, std::string const& value)
{
    if (value.empty() || value[0] == '-' || value[0] == '+' || value[0] == ' ') {
        throw std::invalid_argument(name + ": \"" + value + "\" is no unsigned number");
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long const number = std::strtoull(value.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || number > 0xFFFFFFFFull) {
        throw std::invalid_argument(name + ": \"" + value + "\" is no unsigned 32-bit number");
    }
    return static_cast<DWORD>(number);
}

bool ParseFlag(std::string const& name, std::string const& value)
{
    std::string const v = Lower(value);
    if (v == "1" || v == "on" || v == "true" || v == "yes") {
        return true;
    }
    if (v == "0" || v == "off" || v == "false" || v == "no") {
        return false;
    }
    throw std::invalid_argument(name + ": \"" + value + "\" is neither on nor off");
}

// Account names are ASCII; other bytes would need a code page we do not guess.
std::wstring Widen(std::string const& name, std::string const& value)
{
    std::wstring wide;
    for (unsigned char c : value) {
        if (c >= 0x80 || c < 0x20) {
            throw std::invalid_argument(name + ": only printable ASCII is taken");
        }
        wide.push_back(static_cast<wchar_t>(c));
    }
    if (wide.empty()) {
        throw std::invalid_argument(name + ": an empty account name");
    }
    return wide;
}

// The DWORD settings by name, for the registry and the command line alike.
struct DwordSetting {
    char const* name;
    wchar_t const* valueName;
    DWORD ZempNetSettings::*member;
    DWORD minimum;
};

DwordSetting const kDwordSettings[] = {
    {"RequestThreads", L"RequestThreads", &ZempNetSettings::RequestThreads, 1},
    {"MaxConnections", L"MaxConnections", &ZempNetSettings::MaxConnections, 1},
    {"MaxBodyBytes", L"MaxBodyBytes", &ZempNetSettings::MaxBodyBytes, 0},
    {"ReadAheadBytes", L"ReadAheadBytes", &ZempNetSettings::ReadAheadBytes, 0},
    {"PollHoldMs", L"PollHoldMs", &ZempNetSettings::PollHoldMs, 0},
    {"QuickAnswerMs", L"QuickAnswerMs", &ZempNetSettings::QuickAnswerMs, 0},
    {"LostSessionMs", L"LostSessionMs", &ZempNetSettings::LostSessionMs, 0},
    {"SecurityLevel", L"SecurityLevel", &ZempNetSettings::SecurityLevel, 0},
};

// The largest read-ahead a request block carries; more would only cost memory.
constexpr DWORD kMaxReadAhead = 48u * 1024u;
// OpenSSL knows levels 0 to 5.
constexpr DWORD kMaxSecurityLevel = 5;

void CheckRange(ZempNetSettings const& settings)
{
    if (settings.ReadAheadBytes > kMaxReadAhead) {
        throw std::invalid_argument("ReadAheadBytes: at most " + std::to_string(kMaxReadAhead));
    }
    if (settings.SecurityLevel > kMaxSecurityLevel) {
        throw std::invalid_argument("SecurityLevel: at most " + std::to_string(kMaxSecurityLevel));
    }
}

// "HTTP/host" or "HTTP/host@REALM", parts without blanks or controls.
void ParseServicePrincipal(std::string const& name)
{
    std::string const service = "HTTP/";
    bool plain = name.size() > service.size() && name.compare(0, service.size(), service) == 0;
    if (plain) {
        auto const at = name.find('@');
        std::string const host = name.substr(service.size(), at == std::string::npos ? at : at - service.size());
        std::string const realm = at == std::string::npos ? "REALM" : name.substr(at + 1);
        plain = !host.empty() && host.find('/') == std::string::npos && !realm.empty() &&
                realm.find_first_of("@/") == std::string::npos;
    }
    for (unsigned char c : name) {
        plain = plain && c > 0x20 && c < 0x7F && c != '\\';
    }
    if (!plain) {
        throw std::invalid_argument("--service-principal: \"" + name + "\" is not HTTP/HOST or HTTP/HOST@REALM");
    }
}

void ParseListen(std::string const& text, HostOptions& options)
{
    auto const colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        throw std::invalid_argument("--listen: \"" + text + "\" is not ADDR:PORT");
    }
    std::string address = text.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    DWORD const port = ParseDword("--listen", text.substr(colon + 1));
    if (port > 65535) {
        throw std::invalid_argument("--listen: port " + std::to_string(port) + " out of range");
    }
    options.address = address;
    options.port = static_cast<std::uint16_t>(port);
}

} // namespace

void AssignSetting(ZempNetSettings& settings, std::string const& name, std::string const& value)
{
    for (auto const& s : kDwordSettings) {
        if (strcasecmp(s.name, name.c_str()) == 0) {
            DWORD const number = ParseDword(s.name, value);
            if (number < s.minimum) {
                throw std::invalid_argument(std::string(s.name) + ": at least " + std::to_string(s.minimum));
            }
            settings.*s.member = number;
            CheckRange(settings);
            return;
        }
    }
    if (strcasecmp(name.c_str(), "MultiEvent") == 0) {
        settings.MultiEvent = ParseFlag("MultiEvent", value);
        return;
    }
    if (strcasecmp(name.c_str(), "AnonymousUser") == 0) {
        settings.AnonymousUser = Widen("AnonymousUser", value);
        return;
    }
    throw std::invalid_argument("--set: unknown setting \"" + name + "\"");
}

void AssignHostSetting(HostOptions& options, std::string const& name, std::string const& value)
{
    if (strcasecmp(name.c_str(), "AnonymousAccess") == 0) {
        options.anonymousAccess = ParseFlag("AnonymousAccess", value);
        return;
    }
    AssignSetting(options.settings, name, value);
}

bool IsLoopbackAddress(std::string const& address)
{
    unsigned char bytes[16] = {};
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        return bytes[0] == 127;
    }
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) {
        return false;
    }
    static unsigned char const loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static unsigned char const mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(bytes, bytes + 16, loopback) ||
           (std::equal(bytes, bytes + 12, mapped) && bytes[12] == 127);
}

HostOptions ParseCommandLine(std::vector<std::string> const& args)
{
    HostOptions options;
    auto valueOf = [&](std::size_t& i) -> std::string const& {
        if (i + 1 >= args.size()) {
            throw std::invalid_argument(args[i] + " needs a value");
        }
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string const& arg = args[i];
        if (arg == "--root") {
            options.root = valueOf(i);
        } else if (arg == "--listen") {
            ParseListen(valueOf(i), options);
        } else if (arg == "--port-file") {
            options.portFile = valueOf(i);
        } else if (arg == "--service") {
            options.service = true;
        } else if (arg == "--running-service") {
            options.runningServices.push_back(valueOf(i));
        } else if (arg == "--caller-group") {
            options.callerGroups.push_back(valueOf(i));
        } else if (arg == "--cert") {
            options.certificateFile = valueOf(i);
        } else if (arg == "--key") {
            options.keyFile = valueOf(i);
        } else if (arg == "--keytab") {
            options.keytabFile = valueOf(i);
            if (options.keytabFile.empty()) {
                throw std::invalid_argument("--keytab: an empty file name");
            }
        } else if (arg == "--service-principal") {
            options.servicePrincipal = valueOf(i);
            ParseServicePrincipal(options.servicePrincipal);
        } else if (arg == "--set") {
            std::string const& assignment = valueOf(i);
            auto const equals = assignment.find('=');
            if (equals == std::string::npos || equals == 0) {
                throw std::invalid_argument("--set: \"" + assignment + "\" is not NAME=VALUE");
            }
            // Checked now, so that a bad one is told before anything starts.
            HostOptions probe;
            AssignHostSetting(probe, assignment.substr(0, equals), assignment.substr(equals + 1));
            options.assignments.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
        } else {
            throw std::invalid_argument("unknown argument \"" + arg + "\"");
        }
    }
    if (options.certificateFile.empty() != options.keyFile.empty()) {
        throw std::invalid_argument("--cert and --key name the certificate and its key (PEM files): both or neither");
    }
    if (!options.servicePrincipal.empty() && options.keytabFile.empty()) {
        throw std::invalid_argument("--service-principal names a key of the keytab: it needs --keytab FILE");
    }
    // Without a keytab nobody is authenticated and every caller holds the
    // anonymous callers' groups, the administrators' often: only this
    // machine may reach such a front.
    if (options.keytabFile.empty() && !IsLoopbackAddress(options.address)) {
        throw std::invalid_argument("--listen " + options.address +
                                    ": without --keytab the front authenticates nobody and listens on loopback "
                                    "only; give --keytab FILE to serve callers of other machines");
    }
    return options;
}

void ApplySettings(HostOptions& options)
{
    ZempNetSettings& settings = options.settings;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        auto readDword = [key](wchar_t const* name, DWORD& target, DWORD minimum) {
            DWORD type = 0;
            DWORD value = 0;
            DWORD size = sizeof value;
            if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof value && value >= minimum) {
                target = value;
            }
        };
        for (auto const& s : kDwordSettings) {
            readDword(s.valueName, settings.*s.member, s.minimum);
        }
        DWORD multi = settings.MultiEvent ? 1 : 0;
        readDword(L"MultiEvent", multi, 0);
        settings.MultiEvent = multi != 0;
        DWORD anonymous = options.anonymousAccess ? 1 : 0;
        readDword(L"AnonymousAccess", anonymous, 0);
        options.anonymousAccess = anonymous != 0;

        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(key, L"AnonymousUser", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            type == REG_SZ && size >= 2 * sizeof(char16_t)) {
            std::u16string text(size / sizeof(char16_t), u'\0');
            if (RegQueryValueExW(key, L"AnonymousUser", nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                                 &size) == ERROR_SUCCESS) {
                text.resize(size / sizeof(char16_t));
                while (!text.empty() && text.back() == u'\0') {
                    text.pop_back();
                }
                if (!text.empty()) {
                    settings.AnonymousUser = platform::FromUtf16(text);
                }
            }
        }
        RegCloseKey(key);
        // A registry value out of range keeps its default rather than stopping the host.
        ZempNetSettings const defaults;
        if (settings.ReadAheadBytes > kMaxReadAhead) {
            settings.ReadAheadBytes = defaults.ReadAheadBytes;
        }
        if (settings.SecurityLevel > kMaxSecurityLevel) {
            settings.SecurityLevel = defaults.SecurityLevel;
        }
    }
    for (auto const& [name, value] : options.assignments) {
        AssignHostSetting(options, name, value);
    }
}

} // namespace servicehost
