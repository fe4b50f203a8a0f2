// The controls of the layer's requests as they go on the wire, read back by
// OpenSSL's ASN.1 parser from what a relay between the client and slapd saw.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap_directory_env.h"
#include "ldaphelper/ldap_session.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "platform/security_descriptor.h"
#include "platform/utf16.h"

namespace {

using ldap_test::Env;

std::string wire_url_encode(std::string const& path)
{
    std::string out;
    char hex[4];
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

int wire_unix_socket(std::string const& path, bool listening)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int const done = listening ? ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address)
                               : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (done != 0 || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Relays one client at a time to slapd's local socket and keeps what the
// clients sent. Stopped and joined by its destructor.
class LdapWireTap {
public:
    explicit LdapWireTap(std::string const& target) : m_target(target)
    {
        char pattern[] = "/tmp/ldw.XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_listen = wire_unix_socket(m_folder + "/s", true);
        EXPECT_GE(m_listen, 0);
        EXPECT_EQ(::pipe(m_wake), 0);
        m_thread = std::thread([this] { Run(); });
    }
    ~LdapWireTap()
    {
        char const stop = 1;
        EXPECT_EQ(::write(m_wake[1], &stop, 1), 1);
        m_thread.join();
        ::close(m_listen);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        ::unlink((m_folder + "/s").c_str());
        ::rmdir(m_folder.c_str());
    }
    std::string Url() const { return "ldapi://" + wire_url_encode(m_folder + "/s"); }
    std::string Sent()
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_sent;
    }

private:
    void Run()
    {
        int client = -1;
        int server = -1;
        for (;;) {
            pollfd fds[3] = {{m_wake[0], POLLIN, 0}, {client < 0 ? m_listen : client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, server < 0 ? 2 : 3, -1) < 0)
                break;
            if (fds[0].revents)
                break;
            if (client < 0) {
                if (fds[1].revents & POLLIN) {
                    client = ::accept(m_listen, nullptr, nullptr);
                    server = wire_unix_socket(m_target, false);
                }
                continue;
            }
            char buffer[65536];
            bool closed = false;
            if (fds[1].revents) {
                ssize_t const n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) {
                    closed = true;
                } else {
                    std::lock_guard<std::mutex> hold(m_mutex);
                    m_sent.append(buffer, static_cast<std::size_t>(n));
                    closed = ::send(server, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
                }
            }
            if (!closed && fds[2].revents) {
                ssize_t const n = ::read(server, buffer, sizeof buffer);
                closed = n <= 0 || ::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
            }
            if (closed) {
                ::close(client);
                ::close(server);
                client = server = -1;
            }
        }
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }

    std::string m_target;
    std::string m_folder;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    std::string m_sent;
    std::thread m_thread;
};

// The LDAP messages of a stream, each a whole BER element.
std::vector<std::string> wire_messages(std::string const& bytes)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        std::size_t length = static_cast<unsigned char>(bytes[at + 1]);
        std::size_t header = 2;
        if (length & 0x80) {
            std::size_t const count = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < count && at + 2 + i < bytes.size(); ++i)
                length = (length << 8) | static_cast<unsigned char>(bytes[at + 2 + i]);
            header += count;
        }
        if (at + header + length > bytes.size())
            break;
        out.push_back(bytes.substr(at, header + length));
        at += header + length;
    }
    return out;
}

std::string wire_unhex(std::string const& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string wire_hex(std::string const& bytes)
{
    std::string out;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        out += digits;
    }
    return out;
}

// One control as the parser read it: "oid critical value-hex".
struct WireControl {
    std::string oid;
    bool critical = false;
    std::string value; // upper-case hexadecimal digits
    bool operator==(WireControl const& o) const
    {
        return oid == o.oid && critical == o.critical && value == o.value;
    }
};

std::ostream& operator<<(std::ostream& out, WireControl const& c)
{
    return out << c.oid << (c.critical ? " critical " : " ") << c.value;
}

// The controls of each request of one kind (its application tag: 3 search,
// 6 modify, 8 add, 10 delete), in order, as openssl asn1parse reads the
// message.
std::vector<std::vector<WireControl>> wire_request_controls(std::string const& sent, int operation)
{
    std::string const wanted = "appl [ " + std::to_string(operation) + " ]";
    std::vector<std::vector<WireControl>> requests;
    int index = 0;
    for (std::string const& message : wire_messages(sent)) {
        std::string const file = "/tmp/ldw-msg-" + std::to_string(::getpid()) + "-" + std::to_string(index++);
        std::ofstream(file, std::ios::binary) << message;
        int status = 0;
        std::string const parsed =
            yarrick_test::RunCommand("openssl asn1parse -inform DER -in " + yarrick_test::Quote(file), status);
        ::unlink(file.c_str());
        EXPECT_EQ(status, 0) << parsed;
        std::istringstream lines(parsed);
        std::string line;
        std::regex const shape(R"(d=(\d+)\s+hl=\d+\s+l=\s*\d+\s+(prim|cons):\s+(.*?)\s*(?::(.*))?$)");
        bool search = false;
        bool in_controls = false;
        std::vector<WireControl> controls;
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_search(line, m, shape))
                continue;
            int const depth = std::stoi(m[1]);
            std::string const type = m[3];
            std::string const content = m[4];
            if (depth == 1 && type == wanted)
                search = true;
            if (depth == 1)
                in_controls = type == "cont [ 0 ]";
            if (!in_controls)
                continue;
            if (depth == 2 && type == "SEQUENCE")
                controls.emplace_back();
            if (depth == 3 && !controls.empty()) {
                // The parser shows printable octets as text, others in hexadecimal.
                bool const hex = type.find("[HEX DUMP]") != std::string::npos;
                std::string const bytes = hex ? wire_unhex(content) : content;
                if (type.rfind("OCTET STRING", 0) == 0 && controls.back().oid.empty())
                    controls.back().oid = bytes;
                else if (type.rfind("OCTET STRING", 0) == 0)
                    controls.back().value = wire_hex(bytes);
                else if (type == "BOOLEAN")
                    controls.back().critical = content != "0";
            }
        }
        if (search)
            requests.push_back(controls);
    }
    return requests;
}

void wire_map(std::wstring const& name, std::string const& url)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\DirectoryEndpoints", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<std::uint8_t> data = platform::ToUtf16LeBytes(ldap_test::Widen(url));
    data.push_back(0);
    data.push_back(0);
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
}

TEST(LdapWire, ControlsOfEachSearchInTheirOrder)
{
    std::string const ldapi = Env().Server().Ldapi();
    std::string socket_path;
    for (std::size_t i = std::string("ldapi://").size(); i < ldapi.size(); ++i) {
        if (ldapi[i] == '%') {
            socket_path.push_back(static_cast<char>(std::stoi(ldapi.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            socket_path.push_back(ldapi[i]);
        }
    }
    std::string sent;
    std::string writes;
    {
        LdapWireTap tap(socket_path);
        wire_map(L"tap.dom.example:389", tap.Url());
        LdapHelper::CGcServerInfo server = Env().Server389();
        server.name = L"tap.dom.example";
        {
            auto const opened =
                std::make_shared<LdapHelper::LdapSession>(server, false, nullptr, nullptr, 0xFFFFFFFF, false);
            LdapHelper::search_root const root(L"OU=Sync,DC=dom,DC=example", LdapHelper::subtree,
                                               LdapHelper::filter());
            opened->search(root, {}, false);
            opened->search(root, {L"cn"}, true);
            LdapHelper::cookie data;
            opened->dirsync_search(root, {L"cn"}, data);
        }
        sent = tap.Sent();
        // Writes, as the administrator: an add, a descriptor written with its
        // flags, a tree delete.
        std::ifstream in(Env().Server().Value("ADMIN_PW_FILE"));
        std::string password;
        std::getline(in, password);
        {
            auto const admin = std::make_shared<LdapHelper::LdapSession>(
                server, false, ldap_test::Widen(Env().Server().Value("ADMIN_DN")).c_str(),
                ldap_test::Widen(password).c_str(), 0xFFFFFFFF, true);
            wchar_t const dn[] = L"CN=Wire,OU=Work,DC=dom,DC=example";
            admin->remove_object(dn);
            auto const made = admin->add_object(dn, L"dunmarrowVTUEI");
            made->put(L"cn", L"Wire");
            made->commit();
            std::vector<BYTE> const sd = platform::SecurityDescriptorFromSddl(L"O:BAG:SYD:(A;;0x5;;;WD)");
            made->set_sd(LdapHelper::security_descriptor(sd.begin(), sd.end()), 4);
            made->commit();
            admin->remove_object(dn);
        }
        writes = tap.Sent();
    }
    auto const requests = wire_request_controls(sent, 3);
    ASSERT_EQ(requests.size(), 4u);
    WireControl const scope{"1.2.840.113556.1.4.1339", false, ""};
    WireControl const sd_flags{"1.2.840.113556.1.4.801", true, "3003020107"};
    WireControl const deleted{"1.2.840.113556.1.4.417", true, ""};
    WireControl const dirsync{"1.2.840.113556.1.4.841", true, "300A02010002031000000400"};
    // The root entry, read when the session opens.
    EXPECT_EQ(requests[0], (std::vector<WireControl>{scope, sd_flags}));
    // Paged searches: ours first, the client's paging control after them.
    ASSERT_EQ(requests[1].size(), 3u);
    EXPECT_EQ(requests[1][0], scope);
    EXPECT_EQ(requests[1][1], sd_flags);
    EXPECT_EQ(requests[1][2].oid, "1.2.840.113556.1.4.319");
    ASSERT_EQ(requests[2].size(), 3u);
    EXPECT_EQ(requests[2][0], scope);
    EXPECT_EQ(requests[2][1], deleted);
    EXPECT_EQ(requests[2][2].oid, "1.2.840.113556.1.4.319");
    // A first synchronisation sends an empty cookie.
    EXPECT_EQ(requests[3], (std::vector<WireControl>{scope, sd_flags, dirsync}));

    WireControl const tree_delete{"1.2.840.113556.1.4.805", true, ""};
    EXPECT_EQ(wire_request_controls(writes, 8), (std::vector<std::vector<WireControl>>{{}}));
    EXPECT_EQ(wire_request_controls(writes, 6),
              (std::vector<std::vector<WireControl>>{{{"1.2.840.113556.1.4.801", true, "3003020104"}}}));
    EXPECT_EQ(wire_request_controls(writes, 10), (std::vector<std::vector<WireControl>>{{tree_delete}, {tree_delete}}));
}

} // namespace
