// The servicehost program run as it is run in production, as a child process,
// with a staging server module and a relay web extension of the tests' own,
// driven over HTTPS by curl and openssl.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "platform/account_store.h"
#include "platform/cert_store.h"
#include "platform/com_guid.h"
#include "platform/errors.h"
#include "platform/httpapi.h"
#include "platform/key_container.h"
#include "platform/machine_root.h"
#include "platform/registry.h"
#include "platform/utf16.h"
#include "servicehost/zem_gate_object.h"

namespace {

using host_test::HostProcess;
using host_test::Shell;

// curl's view of one POST: the body, a newline, the status.
std::string Post(std::string const& url, std::string const& body)
{
    // The body stands in single quotes for the shell, so it must not hold one itself. Errors of
    // curl are folded into the result, so a failed request shows up in the compared text; the time
    // limit keeps a request without an answer from hanging the test. A packet "who" may come back
    // as "S-1-5-17 none", a newline and "200".
    return Shell("curl -k --http1.1 -s -S --max-time 20 -w '\\n%{http_code}' --data-binary '" + body + "' " + url +
                 " 2>&1");
}

std::string Subject(std::string const& port)
{
    // The empty input ends s_client after the handshake. When no certificate is served the result
    // is an empty string, which the binding test relies on. Each call opens a new connection and
    // so sees the certificate in use at that moment.
    return Shell("openssl s_client -connect 127.0.0.1:" + port +
                 " </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null");
}

std::string PortOf(std::string const& url)
{
    auto const colon = url.rfind(':');
    auto const slash = url.find('/', colon);
    return url.substr(colon + 1, slash - colon - 1);
}

// The recorded lines that are calls of the modules, without the transport's
// and the sink's own lines, which the cases look at one by one.
std::vector<std::string> Calls(std::vector<std::string> const& record)
{
    std::vector<std::string> calls;
    for (std::string const& line : record) {
        // A search with rfind from position 0 matches a prefix only. Start and Stop record two
        // lines each: the one with the service states stays, and the one with the shutdown event
        // is dropped here.
        if (line.rfind("OnPacket", 0) == 0 || line.rfind("Settings", 0) == 0 || line.rfind("Advise", 0) == 0 ||
            line == "OnStop" || line.find(" ShutdownEvent=") != std::string::npos) {
            continue;
        }
        calls.push_back(line);
    }
    return calls;
}

TEST(ServiceHost, BadCommandLinesAreToldAndEndWithTwo)
{
    // The arguments of one start and a piece of the message its error output must contain.
    struct Case {
        std::vector<std::string> args;
        char const* told;
    };
    std::vector<Case> const cases = {
        {{"--bogus"}, "unknown argument \"--bogus\""},
        {{"--listen", "127.0.0.1"}, "is not ADDR:PORT"},
        {{"--listen", "127.0.0.1:70000"}, "out of range"},
        {{"--set", "NoSuchSetting=1"}, "unknown setting \"NoSuchSetting\""},
        {{"--set", "RequestThreads=many"}, "RequestThreads: \"many\" is no unsigned"},
        {{"--set", "RequestThreads=0"}, "RequestThreads: at least 1"},
        {{"--set", "MultiEvent=maybe"}, "neither on nor off"},
        {{"--set", "ReadAheadBytes=100000"}, "ReadAheadBytes: at most 49152"},
        {{"--set", "noequals"}, "is not NAME=VALUE"},
        {{"--root"}, "--root needs a value"},
        {{"--caller-group"}, "--caller-group needs a value"},
        // A front that authenticates nobody serves this machine alone.
        {{"--listen", "0.0.0.0:0"}, "--listen 0.0.0.0: without --keytab the front authenticates nobody"},
        {{"--listen", "10.1.2.3:0"}, "give --keytab FILE to serve callers of other machines"},
        {{"--listen", "[::2]:0"}, "--listen ::2: without --keytab"},
        {{"--listen", "localhost:0"}, "--listen localhost: without --keytab"},
        {{"--keytab"}, "--keytab needs a value"},
        {{"--keytab", ""}, "--keytab: an empty file name"},
        {{"--service-principal", "HTTP/h"}, "it needs --keytab FILE"},
        {{"--keytab", "k", "--service-principal", "host/h"}, "\"host/h\" is not HTTP/HOST or HTTP/HOST@REALM"},
        {{"--keytab", "k", "--service-principal", "HTTP/"}, "is not HTTP/HOST"},
        {{"--keytab", "k", "--service-principal", "HTTP/h@"}, "is not HTTP/HOST"},
        {{"--keytab", "k", "--service-principal", "HTTP/h@R@S"}, "is not HTTP/HOST"},
        {{"--keytab", "k", "--service-principal", "HTTP/a/b"}, "is not HTTP/HOST"},
        {{"--keytab", "k", "--service-principal", "HTTP/h w"}, "is not HTTP/HOST"},
        {{"--set", "AnonymousAccess=sometimes"}, "AnonymousAccess: \"sometimes\" is neither on nor off"},
    };
    // All at once: each is a process of its own.
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (Case const& c : cases) {
        hosts.push_back(std::make_unique<HostProcess>());
        hosts.back()->Start(c.args, false);
    }
    // The results are read in a second loop, in the order of the starts, so hosts[i] belongs to
    // cases[i].
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        HostProcess& host = *hosts[i];
        // The trace names the first two arguments, so a failure in the loop tells which command
        // line it came from.
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(host.Wait(), 2);
        EXPECT_NE(host.Errors().find(c.told), std::string::npos) << host.Errors();
        // The usage text is expected besides the message that names the mistake.
        EXPECT_NE(host.Errors().find("usage: servicehost"), std::string::npos);
    }
    HostProcess host;
    // A certificate without its key is refused, though each of the two options is valid by itself.
    host.Start({"--cert", "c.pem"}, false);
    EXPECT_EQ(host.Wait(), 2);
    EXPECT_NE(host.Errors().find("both or neither"), std::string::npos) << host.Errors();
    // An account the machine does not know is a bad setting too.
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Start({"--set", "AnonymousUser=nobody-here"});
    EXPECT_EQ(host.Wait(), 2);
    EXPECT_NE(host.Errors().find("AnonymousUser: no account \"nobody-here\""), std::string::npos) << host.Errors();
    // The module records its very first call, so an empty record shows that the account was
    // checked before any export was called.
    EXPECT_TRUE(host.Record().empty());
    host.Start({"--caller-group", "no-such-group"});
    EXPECT_EQ(host.Wait(), 2);
    EXPECT_NE(host.Errors().find("--caller-group: no account \"no-such-group\""), std::string::npos) << host.Errors();
    EXPECT_TRUE(host.Record().empty());
}

// The callers' token: the AnonymousUser account with the standard groups,
// and the groups named on the command line (a SID text or a name) after them.
TEST(ServiceHost, CallersHoldTheGroupsNamedForThem)
{
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    // One group is given as a SID and the other as a name, to cover both forms; "Administrators"
    // must come out as S-1-5-32-544.
    host.Start({"--set", "AnonymousUser=S-1-5-21-7-8-9-1001", "--caller-group", "S-1-5-21-7-8-9-515",
                "--caller-group", "Administrators"});
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    // The second word is "none" although the relay impersonates the caller around its call to the
    // gate: that impersonation does not carry over to the thread that runs the sink.
    EXPECT_EQ(Post(url, "who"), "S-1-5-21-7-8-9-1001 none\n200");
    // The two named groups are expected in command line order, followed by the well-known groups
    // Everyone, Authenticated Users and Users.
    EXPECT_EQ(Post(url, "groups"), "S-1-5-21-7-8-9-515 S-1-5-32-544 S-1-1-0 S-1-5-11 S-1-5-32-545\n200");
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
}

// A private realm of scripts/krb5-kdc with its service key for localhost,
// the user bob and the computer WKS7, removed when the test ends.
class HostRealm {
public:
    // A constructor cannot use the ASSERT macros, so a failed setup is kept as text in m_failure
    // and the test asserts that it is empty.
    HostRealm()
    {
        char name[] = "/tmp/servicehost-kdc-XXXXXX";
        // The call replaces the X characters in place, which is why the name is a writable array
        // and not a literal.
        m_dir = mkdtemp(name);
        std::string const out = Shell(std::string(VELIX_KRB5_KDC) + " start " + m_dir + " --realm VELIX.TEST" +
                                      " --service localhost --user bob --computer WKS7 --owner " +
                                      std::to_string(getpid()) + " 2>&1");
        // The start command leaves its settings as NAME=VALUE lines. The split is at the first
        // equals sign, so "A=b=c" is kept as A with the value "b=c"; a line without one is
        // skipped.
        std::ifstream env(m_dir + "/env");
        for (std::string line; std::getline(env, line);) {
            auto const eq = line.find('=');
            if (eq != std::string::npos) {
                m_values[line.substr(0, eq)] = line.substr(eq + 1);
            }
        }
        // No settings at all means the realm did not come up, and the script's output then serves
        // as the reason.
        if (m_values.empty()) {
            m_failure = out;
        }
    }
    // Runs after a failed start as well, so what the script had already set up is removed too.
    ~HostRealm() { Shell(std::string(VELIX_KRB5_KDC) + " remove " + m_dir + " 2>&1"); }
    // The object owns the directory and the realm in it; a copy would remove both a second time.
    HostRealm(HostRealm const&) = delete;
    HostRealm& operator=(HostRealm const&) = delete;

    std::string const& Failure() const { return m_failure; }
    std::string Dir() const { return m_dir; }
    // A name that is not in the settings gives an empty string, not an error.
    std::string Value(std::string const& name) const
    {
        auto const it = m_values.find(name);
        return it == m_values.end() ? std::string() : it->second;
    }
    // A shell command run with the realm's settings and a cache of its own.
    std::string Run(std::string const& command) const
    {
        // The braces let the redirection cover each part of a compound command. The ticket cache
        // lies in the realm's own directory and is shared by all runs, so a kinit decides who the
        // later curl calls are.
        return Shell("export KRB5_CONFIG=" + Value("KRB5_CONFIG") + " KRB5CCNAME=FILE:" + m_dir +
                     "/client-ccache; { " + command + "; } 2>&1");
    }
    bool KinitUser(std::string const& user) const
    {
        // The output of kinit is thrown away, so the exit status is all that the shell prints, and
        // success reads exactly "0" and a newline.
        return Run("echo '" + Value("PASSWORD_" + user) + "' | kinit " + user + " >/dev/null 2>&1; echo $?") ==
               "0\n";
    }
    bool KinitComputer(std::string const& name) const
    {
        // A computer logs on with its keytab instead of a password. Its account name ends in a
        // dollar sign, and the single quotes keep the shell from expanding it.
        return Run("kinit -k -t " + m_dir + "/computer-" + name + ".keytab '" + name + "$' >/dev/null 2>&1; echo $?") ==
               "0\n";
    }

private:
    std::string m_dir;
    std::string m_failure;
    // The names and values of the env file, filled once in the constructor.
    std::map<std::string, std::string> m_values;
};

// With a keytab, callers run as the accounts of their principals, with the
// groups the domain gives them; a principal without an account, and a
// caller without credentials, are answered 401, and the log names the
// principal.
TEST(ServiceHost, AuthenticatedCallersRunAsTheirAccounts)
{
    // Declared before the host, so it is destroyed after it and the realm outlives the process
    // that uses its keytab.
    HostRealm const realm;
    ASSERT_TRUE(realm.Failure().empty()) << realm.Failure();
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    // The platform calls below run in the test's own process. They must write into the host's
    // machine root, so the variable is set and the root loaded again before the domain is joined.
    setenv("VELIX_ROOT", host.Root().c_str(), 1);
    platform::ReloadMachineRoot();
    ASSERT_EQ(platform::JoinDomain(L"ALPHA", L"alpha.test"), ERROR_SUCCESS);
    std::u16string const realmName = u"VELIX.TEST";
    // The size is in bytes and includes the terminator: ten characters and the zero make 22. The
    // text is char16_t because registry strings are 16 bits wide, while wchar_t is wider on this
    // platform.
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velix\\Platform\\Domain", L"Realm", REG_SZ,
                              realmName.c_str(), static_cast<DWORD>((realmName.size() + 1) * 2)),
              ERROR_SUCCESS);
    // Bob gets the relative identifier 1105 and one extra group. The answers below expect the
    // domain's SID followed by these numbers.
    ASSERT_EQ(platform::AddDomainAccount({L"bob", 1105, {L"S-1-5-32-544"}}), ERROR_SUCCESS);
    ASSERT_EQ(platform::AddDomainAccount({L"WKS7$", 1106, {}}), ERROR_SUCCESS);
    // The domain's SID is read back from the store, not written down here, and the expected
    // answers are built from it.
    std::wstring const domainSid = platform::SidToString(platform::CurrentDomain()->sid.data());
    std::string const d(domainSid.begin(), domainSid.end());

    // Other machines may reach an authenticating front: it listens on every address.
    host.Start({"--listen", "0.0.0.0:0", "--keytab", realm.Dir() + "/http.keytab", "--service-principal",
                "HTTP/localhost"});
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    // The URL names localhost and not the address, because curl asks for a ticket for the host in
    // the URL and the service principal is HTTP/localhost.
    std::string const local = "https://localhost:" + PortOf(url) + "/Peltro/Peltro.dll";
    // With --negotiate and an empty user, curl takes the identity from the ticket cache, so the
    // same call acts for whoever ran kinit last.
    auto const post = [&](std::string const& body) {
        return realm.Run("curl -k --http1.1 -s -S --max-time 20 --negotiate -u : -w '\\n%{http_code}' --data-binary '" +
                         body + "' " + local);
    };
    std::string const anonymous =
        Shell("curl -k --http1.1 -s -S -i --max-time 20 --data-binary who " + local + " 2>&1 | head -n 1; curl -k "
              "--http1.1 -s -S -i --max-time 20 --data-binary who " + local + " 2>&1 | grep -ci '^WWW-Authenticate: Negotiate'");
    // Without credentials the request must end at the front with a 401.
    EXPECT_NE(anonymous.find(" 401"), std::string::npos) << anonymous;

    ASSERT_TRUE(realm.KinitUser("bob"));
    EXPECT_EQ(post("who"), d + "-1105 none\n200");
    // Group 513, Domain Users, is expected although the account was added without it; S-1-5-32-544
    // is the group given to bob above.
    EXPECT_EQ(post("groups"), d + "-513 S-1-5-32-544 S-1-1-0 S-1-5-11 S-1-5-32-545\n200");
    ASSERT_TRUE(realm.KinitComputer("WKS7"));
    EXPECT_EQ(post("who"), d + "-1106 none\n200");
    // A computer account gets 515, Domain Computers, in the place where a user has 513. It was
    // added with no groups, so S-1-5-32-544 is missing here.
    EXPECT_EQ(post("groups"), d + "-515 S-1-1-0 S-1-5-11 S-1-5-32-545\n200");
    // alice has a principal of the realm and no account of the domain.
    ASSERT_EQ(realm.Run("echo '" + realm.Value("PASSWORD") + "' | kinit alice >/dev/null 2>&1; echo $?"), "0\n");
    std::string const refused = post("who");
    // The status is the last thing curl writes, so the final three characters are compared
    // whatever the body holds.
    EXPECT_EQ(refused.substr(refused.size() - 3), "401") << refused;
    EXPECT_TRUE(host_test::WaitForText(host.ErrorFile(), "the principal \"alice@VELIX.TEST\" has no account here"))
        << host.Errors();
    // A principal's name is the caller's text: its control bytes reach the
    // log escaped, in the front's trace as in the host's own line.
    std::string const evil = "\"$(printf 'ev\\033[31mil')\"";
    // The principal is added straight to the realm's database, as the realm was started without
    // it. The shell's printf turns the octal 033 into the escape byte, hexadecimal 1b, which the
    // log must show as the four characters \x1b.
    realm.Run("KRB5_KDC_PROFILE=" + realm.Value("KRB5_KDC_PROFILE") + " /usr/sbin/kadmin.local -r VELIX.TEST -q "
              "\"addprinc -pw " + realm.Value("PASSWORD") + " $(printf 'ev\\033[31mil')\"");
    ASSERT_EQ(realm.Run("echo '" + realm.Value("PASSWORD") + "' | kinit " + evil + " >/dev/null 2>&1; echo $?"), "0\n");
    std::string const evilRefused = post("who");
    EXPECT_EQ(evilRefused.substr(evilRefused.size() - 3), "401") << evilRefused;
    EXPECT_TRUE(host_test::WaitForText(host.ErrorFile(), ": ev\\x1b[31mil@VELIX.TEST has no account")) << host.Errors();
    EXPECT_TRUE(host_test::WaitForText(host.ErrorFile(), "the principal \"ev\\x1b[31mil@VELIX.TEST\" has no account here"))
        << host.Errors();
    // The whole error output is searched, so a raw escape byte in some other line would be found
    // too.
    EXPECT_EQ(host.Errors().find('\x1b'), std::string::npos) << host.Errors();
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();

    // A keytab others may read is refused at the start, naming the file.
    std::string const open = realm.Dir() + "/open.keytab";
    // The copy holds the same keys as the keytab that worked above; the difference is the mode,
    // 644, which lets others read it.
    Shell("cp " + realm.Dir() + "/http.keytab " + open + " && chmod 644 " + open);
    host.Start({"--keytab", open});
    // The exit code is 1 and not the 2 of a bad command line: the option itself is well formed,
    // and the start fails on the file.
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.Errors().find("(keytab " + open + ")"), std::string::npos) << host.Errors();
}

// Each way the start can fail: the exit code and the calls the module saw.
TEST(ServiceHost, FailedStartsEndWithTheirCodesAndStopTheModule)
{
    // One way to fail: the module to install, a switch as NAME=VALUE or null for none, the exit
    // code, the recorded calls in order, and extra arguments, empty by default.
    struct Case {
        char const* name;
        char const* module;
        char const* variable;
        int exitCode;
        std::vector<std::string> calls;
        std::vector<std::string> args = {};
    };
    // A port some other listener holds.
    int const taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the address is zero, so the system picks a free one, and getsockname below tells
    // which it was.
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::string const takenPort = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::vector<std::string> const names = {"GetServiceName", "GetDisplayName", "GetDescription"};
    // Puts the three name calls in front of a case's own calls, since they come first whenever the
    // module has been loaded with its exports complete.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = names;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // The W3SVC numbers are service states: 0 not defined, 4 running, 1 stopped. A start code of
    // 512 must end as 1, because an exit status keeps eight bits and 512 would read as 0, a
    // success. TerminateExtension is expected just where GetExtensionVersion succeeded, and Stop
    // follows each Start, even a failed one. A missing export is found before the first call, so
    // that case records nothing.
    std::vector<Case> const cases = {
        {"an export missing", STAGING_MODULE_WITHOUT_STOP, nullptr, 127, {}},
        {"Start fails", STAGING_MODULE, "HALCYRA_TEST_START_CODE=14", 14,
         with({"Start Halcyra=0 W3SVC=0", "Stop Halcyra=0 W3SVC=0"})},
        {"Start fails beyond an exit status", STAGING_MODULE, "HALCYRA_TEST_START_CODE=512", 1,
         with({"Start Halcyra=0 W3SVC=0", "Stop Halcyra=0 W3SVC=0"})},
        {"the transport refused", STAGING_MODULE, "HALCYRA_TEST_TRANSPORT_THROWS=1", 13,
         with({"Start Halcyra=0 W3SVC=0", "SetServerTransport", "Stop Halcyra=0 W3SVC=0"})},
        {"the extension refuses", STAGING_MODULE, "RELAY_TEST_REFUSE=1", 1,
         with({"Start Halcyra=0 W3SVC=0", "SetServerTransport", "GetExtensionVersion", "Stop Halcyra=0 W3SVC=1"})},
        {"the port is taken", STAGING_MODULE, nullptr, 1,
         with({"Start Halcyra=0 W3SVC=0", "SetServerTransport", "GetExtensionVersion", "TerminateExtension 2 W3SVC=4",
               "WaitLastEvent -1", "TerminateExtension end", "Stop Halcyra=0 W3SVC=1"}),
         {"--listen", takenPort}},
        // The extension's waiting thread first runs after the stop.
        {"the port is taken before the waiter runs", STAGING_MODULE, "RELAY_TEST_LATE_WAITER=1", 1,
         with({"Start Halcyra=0 W3SVC=0", "SetServerTransport", "GetExtensionVersion", "TerminateExtension 2 W3SVC=4",
               "WaitLastEvent -1", "TerminateExtension end", "Stop Halcyra=0 W3SVC=1"}),
         {"--listen", takenPort}},
    };
    // All at once: each is a process of its own.
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (Case const& c : cases) {
        hosts.push_back(std::make_unique<HostProcess>());
        HostProcess& host = *hosts.back();
        host.Install("Halcyra.dll", c.module);
        // The relay is installed in each case, also where the start fails before it is reached;
        // its absence from the expected calls then means something.
        host.Install("Peltro.dll", RELAY_EXTENSION);
        if (c.variable != nullptr) {
            std::string const v = c.variable;
            // Splits at the first equals sign: "RELAY_TEST_REFUSE=1" sets RELAY_TEST_REFUSE to "1"
            // for this host alone.
            host.SetEnv(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
        }
        host.Start(c.args);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case const& c = cases[i];
        HostProcess& host = *hosts[i];
        SCOPED_TRACE(c.name);
        // A failed start must not announce a URL.
        EXPECT_EQ(host.ReadUrl(), "");
        EXPECT_EQ(host.Wait(), c.exitCode) << host.Errors();
        // The whole list is compared, so a call too many, one missing or one out of order fails
        // the case.
        EXPECT_EQ(Calls(host.Record()), c.calls) << host.Errors();
    }
    // Held open until each host has ended; closed earlier, the port could be free when a host
    // tries to listen on it.
    close(taken);
}

// Nothing is installed here. The code differs from the 127 of a module that is there but lacks an
// export.
TEST(ServiceHost, WithoutTheModuleTheHostEndsWith126)
{
    HostProcess host;
    host.Start();
    EXPECT_EQ(host.Wait(), 126);
    EXPECT_NE(host.Errors().find("Halcyra.dll cannot be loaded"), std::string::npos) << host.Errors();
}

// The whole life: the URL and port file, requests relayed through the gate to
// the module's sink as the configured account, a postponed answer, a failed
// one, and the stop with a request still postponed.
TEST(ServiceHost, RelaysThroughTheGateAndStopsInOrder)
{
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    host.Start({"--port-file", (host.Dir() / "port").string()});
    std::string const url = host.ReadUrl();
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url << host.Errors();
    // The path has 18 characters: seven for the directory and eleven for the file name with its
    // slash.
    EXPECT_EQ(url.substr(url.size() - 18), "/Peltro/Peltro.dll");
    // The port file holds the number and a newline, and must agree with the announced URL.
    EXPECT_EQ(host_test::Slurp(host.Dir() / "port"), PortOf(url) + "\n");

    // The default account is IUSR; the thread runs as itself inside the sink.
    EXPECT_EQ(Post(url, "who"), "S-1-5-17 none\n200");
    EXPECT_EQ(Post(url, "plain bytes"), "plain bytes\n200");
    // This answer takes the long way: the sink postpones, its worker completes the key, and the
    // relay's waiting thread writes the response.
    EXPECT_EQ(Post(url, "later"), "late answer\n200");
    // The sink's worker fails this key with 1234, which the relay turns into a 500. The body of
    // that error is not fixed here, so the newline and the status are compared.
    std::string const failed = Post(url, "fail");
    EXPECT_EQ(failed.substr(failed.size() - 4), "\n500") << failed;

    // Runs on a thread of its own, because the call does not return before the host is told to
    // stop.
    auto held = std::async(std::launch::async, [&] { return Post(url, "hold"); });
    // The signal must wait until the sink has the packet; sent earlier, it could stop the host
    // before the request was postponed.
    ASSERT_TRUE(host_test::WaitForText(host.RecordFile(), "OnPacket hold"));
    host.Signal(SIGTERM);
    // The sink leaves this request unanswered. The relay's TerminateExtension answers whatever is
    // still in its pending set with a 500, so curl gets a response and not a broken connection.
    std::string const unloaded = held.get();
    EXPECT_EQ(unloaded.substr(unloaded.size() - 4), "\n500") << unloaded;
    EXPECT_EQ(host.Wait(), 0) << host.Errors();

    // Read after the host has ended, so the record is complete.
    std::vector<std::string> const record = host.Record();
    // No setting was given on the command line or in the registry, so this line shows the
    // defaults.
    EXPECT_NE(std::find(record.begin(), record.end(),
                        "Settings RequestThreads=32 MaxBodyBytes=16777216 PollHoldMs=180000 MultiEvent=1 "
                        "AnonymousUser=IUSR"),
              record.end());
    // The second Advise of the same sink returns 85 instead of 0, and the message size set just
    // before reads back as 65536.
    EXPECT_NE(std::find(record.begin(), record.end(), "Advise 0 again 85 max 65536"), record.end());
    // The extension goes first, while the web service still runs; its waiter
    // gets the stop, the sink hears of it, then the module stops with the web
    // service stopped.
    EXPECT_EQ(Calls(record), (std::vector<std::string>{"GetServiceName", "GetDisplayName", "GetDescription",
                                                       "Start Halcyra=0 W3SVC=0", "SetServerTransport",
                                                       "GetExtensionVersion", "TerminateExtension 2 W3SVC=4",
                                                       "WaitLastEvent -1", "TerminateExtension end",
                                                       "Stop Halcyra=0 W3SVC=1"}))
        << host.Errors();
    // The sink hears of the stop (on the terminating thread, while the waiter
    // wakes on its own) before the extension's terminate ends.
    auto const at = [&](std::string const& line) { return std::find(record.begin(), record.end(), line); };
    // A line that is missing gives end(), which compares greater than each line found. This check
    // alone would pass without an OnStop line; the next one fails then.
    EXPECT_LT(at("TerminateExtension 2 W3SVC=4"), at("OnStop"));
    EXPECT_LT(at("OnStop"), at("TerminateExtension end"));
    // The server's report plug-ins write only while the shutdown event is
    // there and clear: so while it runs, and no longer once the stop began.
    EXPECT_NE(at("Start ShutdownEvent=clear"), record.end()) << host.Errors();
    // Start saw the event clear and Stop sees it set, so it must have been set before the module's
    // Stop was called.
    EXPECT_NE(at("Stop ShutdownEvent=set"), record.end()) << host.Errors();
}

// Callers at once, answered directly and later: each gets its own answer.
TEST(ServiceHost, CallersAtOnceGetTheirOwnAnswers)
{
    // Half of the requests are answered within OnPacket and half by the sink's worker, so both
    // ways back through the relay run at the same time.
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    host.Start();
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 16; ++i) {
        // Even numbers ask for the late answer and odd ones send a text of their own, such as
        // "caller 3", which must come back to the same caller.
        std::string const body = i % 2 == 0 ? "later" : "caller " + std::to_string(i);
        // The URL and the body are captured by value, since the body is gone at the end of this
        // pass while the request still runs.
        answers.push_back(std::async(std::launch::async, [url, body] { return Post(url, body); }));
    }
    for (int i = 0; i < 16; ++i) {
        // Each get waits for its request, and the index ties the answer to the body sent, whatever
        // the order of arrival.
        EXPECT_EQ(answers[i].get(), (i % 2 == 0 ? std::string("late answer") : "caller " + std::to_string(i)) + "\n200");
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
}

TEST(ServiceHost, SettingsComeFromTheRegistryAndTheCommandLineWins)
{
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    // Points the registry calls of this process at the host's machine root, so that the values
    // written below are the ones the host reads.
    setenv("VELIX_ROOT", host.Root().c_str(), 1);
    platform::ReloadMachineRoot();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Halcyra\\Parameters", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // An ASSERT inside the lambda leaves the lambda and not the test; it still marks the test as
    // failed.
    auto setDword = [key](wchar_t const* name, DWORD value) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE const*>(&value), sizeof value),
                  ERROR_SUCCESS);
    };
    // Overridden by the 5 on the command line below. The other values have no counterpart there
    // and must reach the module as written.
    setDword(L"RequestThreads", 7);
    setDword(L"PollHoldMs", 5000);
    setDword(L"MultiEvent", 0);
    std::u16string const account = u"SYSTEM";
    // The size counts bytes with the terminator: "SYSTEM" has six characters, so 14.
    ASSERT_EQ(RegSetValueExW(key, L"AnonymousUser", 0, REG_SZ, reinterpret_cast<BYTE const*>(account.c_str()),
                             static_cast<DWORD>((account.size() + 1) * 2)),
              ERROR_SUCCESS);
    // Of the wrong type: the default holds.
    ASSERT_EQ(RegSetValueExW(key, L"MaxBodyBytes", 0, REG_SZ, reinterpret_cast<BYTE const*>(u"1"), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // The name is in lower case on purpose: the setting must be found regardless of case, and its
    // 5 must win over the 7 in the registry.
    host.Start({"--set", "requestthreads=5"});
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    // S-1-5-18 is the SID of SYSTEM, so the account from the registry is the one that callers run
    // as.
    EXPECT_EQ(Post(url, "who"), "S-1-5-18 none\n200");
    // SIGINT must end the host as cleanly as the SIGTERM used in the other tests.
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
    std::vector<std::string> const record = host.Record();
    // One line shows each source: 5 threads from the command line, the hold time, the event switch
    // and the account from the registry, and the default body limit, since its value had the wrong
    // type.
    EXPECT_NE(std::find(record.begin(), record.end(),
                        "Settings RequestThreads=5 MaxBodyBytes=16777216 PollHoldMs=5000 MultiEvent=0 "
                        "AnonymousUser=SYSTEM"),
              record.end());

    // The gate's class as /RegServer leaves it: this program as its local server.
    wchar_t clsid[64] = {};
    // The text of a GUID with its braces takes 38 characters and a terminator, so 64 are enough.
    StringFromGUID2(servicehost::CLSID_ZemGate, clsid, 64);
    std::wstring const server = L"CLSID\\" + std::wstring(clsid) + L"\\LocalServer32";
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, server.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    char16_t text[1024] = {};
    // Keeps one character back, 2046 of 2048 bytes, so the zeroed buffer ends in a terminator even
    // if the stored value has none.
    DWORD size = sizeof text - sizeof(char16_t);
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_SZ);
    // The value is 16-bit text and is widened before the search; the path in front of the
    // program's name depends on the build, so just the name is looked for.
    EXPECT_NE(platform::FromUtf16(text).find(L"servicehost"), std::wstring::npos);
}

TEST(ServiceHost, ServiceModeReportsItsStatesAndForwardsTheStop)
{
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    // No relay is installed, so the host must start and serve its URL without a web extension.
    host.Start({"--service"});
    ASSERT_FALSE(host.ReadUrl().empty()) << host.Errors();
    // The signal must reach the module as control 1, the stop control, before its Stop runs. The
    // expected states are those of a service: Halcyra is 2, start pending, during Start and 3,
    // stop pending, during Stop, where the other tests see 0 because no service is defined.
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
    // No extension installed: none is called, the module stops all the same.
    EXPECT_EQ(Calls(host.Record()),
              (std::vector<std::string>{"GetServiceName", "GetDisplayName", "GetDescription", "RegisterService",
                                        "Start Halcyra=2 W3SVC=0", "SetServerTransport", "ServiceControlHandler 1",
                                        "Stop Halcyra=3 W3SVC=1"}));
}

// Without a configured pair: one made for this computer below the machine
// root, its key for the owner only, kept for the next start.
TEST(ServiceHost, WithoutACertificateOneIsMadeOnceBelowTheRoot)
{
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    // The root and the address are given here and no certificate is, so the host has to make one.
    std::vector<std::string> const args{"--root", host.Root().string(), "--listen", "127.0.0.1:0"};
    std::string made;
    // Two starts on the same root: the first makes the pair, and the second must find and keep it.
    for (int start = 0; start < 2; ++start) {
        host.Start(args, false);
        std::string const url = host.ReadUrl();
        ASSERT_FALSE(url.empty()) << host.Errors();
        std::string const subject = Subject(PortOf(url));
        // The name is that of the computer, which the test does not know, so it checks just that
        // there is one.
        EXPECT_NE(subject.find("subject=CN = "), std::string::npos) << subject;
        EXPECT_EQ(Post(url, "made"), "made\n200");
        host.Signal(SIGTERM);
        EXPECT_EQ(host.Wait(), 0) << host.Errors();
        std::string const certificate = host_test::Slurp(host.Root() / "servicehost" / "server.crt");
        if (start == 0) {
            made = certificate;
        }
        // Compares a certificate with itself in the first round; in the second it shows that the
        // file did not change by a single byte.
        EXPECT_EQ(certificate, made);
    }
    EXPECT_NE(made.find("BEGIN CERTIFICATE"), std::string::npos);
    auto const keyMode = std::filesystem::status(host.Root() / "servicehost" / "server.key").permissions();
    // Read and write for the owner and nothing for the group or others, mode 600.
    EXPECT_EQ(keyMode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(ServiceHost, OpensslSeesTheCertificateAndSighupReplacesIt)
{
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Start();
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    std::string const port = PortOf(url);
    // The certificate of this start carries the name "first", which tells it apart from the one
    // made next.
    EXPECT_NE(Subject(port).find("CN = first"), std::string::npos) << Subject(port);

    // The new pair is written before the signal, because the signal is what makes the host read
    // the files again.
    host_test::MakeCertificate(host.Dir(), "second");
    host.Signal(SIGHUP);
    // The signal is handled at some later moment, so the test waits for the log line before it
    // connects again.
    ASSERT_TRUE(host_test::WaitForText(host.ErrorFile(), "certificate loaded again")) << host.Errors();
    EXPECT_NE(Subject(port).find("CN = second"), std::string::npos) << Subject(port);

    // A pair that cannot be read keeps the one in use.
    std::filesystem::remove(host.Dir() / "key.pem");
    host.Signal(SIGHUP);
    ASSERT_TRUE(host_test::WaitForText(host.ErrorFile(), "the certificate stays as it was")) << host.Errors();
    // The last pair that could be loaded is still served, and the failed reload did not end the
    // host.
    EXPECT_NE(Subject(port).find("CN = second"), std::string::npos) << Subject(port);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
}

} // namespace

namespace {

// A key made in a machine key container, a certificate for it by openssl in
// the local machine's "MY" store with the container as KEY_PROV_INFO; its hash.
std::vector<BYTE> InstallCertificate(HostProcess const& host, wchar_t const* container, std::string const& cn)
{
    // The checks are EXPECT and not ASSERT because the function returns a value.
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, container, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                     CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags carry the key length: 2048 shifted by 16 is 0x08000000.
    EXPECT_TRUE(CryptGenKey(prov, AT_KEYEXCHANGE, 2048u << 16, &key));
    CryptDestroyKey(key);
    // This closes the handles only. The key itself stays in its container, where openssl reads it
    // next and the host later.
    CryptReleaseContext(prov, 0);
    std::string const der = (host.Dir() / (cn + ".der")).string();
    // The container's file is passed as a DER private key, so the certificate is signed with the
    // same key that the host will find through the container's name.
    Shell("openssl req -x509 -new -keyform DER -key '" + platform::KeyContainerPath(container, true) + "' -subj /CN=" +
          cn + " -days 2 -outform DER -out '" + der + "' 2>&1");
    std::string const bytes = host_test::Slurp(der);
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                  CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
    PCCERT_CONTEXT added = nullptr;
    EXPECT_TRUE(CertAddEncodedCertificateToStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                 reinterpret_cast<BYTE const*>(bytes.data()),
                                                 static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_ALWAYS, &added));
    // Links the certificate to its key by container name, provider and key kind. These must match
    // the values the key was made with above, or the key would not be found from the certificate.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<wchar_t*>(container);
    info.pwszProvName = const_cast<wchar_t*>(MS_ENH_RSA_AES_PROV_W);
    info.dwProvType = PROV_RSA_AES;
    info.dwFlags = CRYPT_MACHINE_KEYSET;
    info.dwKeySpec = AT_KEYEXCHANGE;
    EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    // A SHA-1 hash has 20 bytes. It is what a binding uses to name the certificate in the store.
    std::vector<BYTE> hash(20);
    DWORD size = 20;
    EXPECT_TRUE(CertGetCertificateContextProperty(added, CERT_SHA1_HASH_PROP_ID, hash.data(), &size));
    CertFreeCertificateContext(added);
    CertCloseStore(my, 0);
    return hash;
}

// Binds the certificate with this hash to the endpoint, or removes the binding when the hash is
// null. Returns the result of the configuration call, 0 on success.
ULONG Bind(char const* address, std::string const& port, std::vector<BYTE>* hash)
{
    SOCKADDR_IN endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    inet_pton(AF_INET, address, &endpoint.sin_addr);
    HTTP_SERVICE_CONFIG_SSL_SET set{};
    set.KeyDesc.pIpPort = reinterpret_cast<SOCKADDR*>(&endpoint);
    if (hash) {
        // The set points into the caller's vector and at the local endpoint, so both must live
        // until the configuration call returns.
        set.ParamDesc.SslHashLength = static_cast<ULONG>(hash->size());
        set.ParamDesc.pSslHash = hash->data();
        set.ParamDesc.pSslCertStoreName = const_cast<wchar_t*>(L"MY");
    }
    // The configuration calls must stand between this and the matching terminate with the same
    // flag.
    HttpInitialize(HTTPAPI_VERSION_1, HTTP_INITIALIZE_CONFIG, nullptr);
    // For a removal the endpoint alone identifies the record, and the certificate fields stay
    // empty.
    ULONG const result = hash ? HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr)
                              : HttpDeleteServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set,
                                                               nullptr);
    HttpTerminate(HTTP_INITIALIZE_CONFIG, nullptr);
    return result;
}

} // namespace

TEST(ServiceHost, NewConnectionsServeTheCertificateBoundToTheEndpoint)
{
    HostProcess host;
    host.Install("Halcyra.dll", STAGING_MODULE);
    host.Install("Peltro.dll", RELAY_EXTENSION);
    // The store, the key containers and the bindings are written by this process, so it must use
    // the host's machine root before the first certificate is installed.
    setenv("VELIX_ROOT", host.Root().c_str(), 1);
    platform::ReloadMachineRoot();
    // One certificate for the wildcard address and one for the listened address, under different
    // names, so the subject tells which binding was used.
    std::vector<BYTE> any = InstallCertificate(host, L"bound-any:1", "bound-any");
    std::vector<BYTE> exact = InstallCertificate(host, L"bound-exact:1", "bound-exact");
    host.Start();
    std::string const url = host.ReadUrl();
    ASSERT_FALSE(url.empty()) << host.Errors();
    std::string const port = PortOf(url);
    // Nothing is bound yet, so the host's own pair is served.
    EXPECT_NE(Subject(port).find("CN = first"), std::string::npos) << Subject(port);

    // Every address first, then the listened address, which wins; unbound, the pair again.
    ASSERT_EQ(Bind("0.0.0.0", port, &any), 0u);
    // The host is not restarted or signalled: a new connection must pick up the binding by itself.
    EXPECT_NE(Subject(port).find("CN = bound-any"), std::string::npos) << Subject(port);
    // A whole request runs over the bound certificate too, which needs its private key and not
    // just the certificate.
    EXPECT_EQ(Post(url, "bound"), "bound\n200");
    // Both bindings exist now, and the one for the exact address must win over the wildcard.
    ASSERT_EQ(Bind("127.0.0.1", port, &exact), 0u);
    EXPECT_NE(Subject(port).find("CN = bound-exact"), std::string::npos) << Subject(port);
    ASSERT_EQ(Bind("127.0.0.1", port, nullptr), 0u);
    ASSERT_EQ(Bind("0.0.0.0", port, nullptr), 0u);
    EXPECT_NE(Subject(port).find("CN = first"), std::string::npos) << Subject(port);

    // A binding whose certificate or key cannot be loaded serves nothing, and
    // the log names the binding and what is missing; unbound, the pair again.
    std::vector<BYTE> keyless = InstallCertificate(host, L"bound-keyless:1", "bound-keyless");
    // Removes the key's file and leaves the certificate in the store, so the lookup by hash
    // succeeds and loading the key fails.
    std::filesystem::remove(platform::KeyContainerPath(L"bound-keyless:1", true));
    std::string missingHash;
    // Twenty times "5A" is the text form of the 20 bytes of 0x5A used as the hash below, 40 digits
    // as the log prints them.
    for (int i = 0; i < 20; ++i) {
        missingHash += "5A";
    }
    // A hash to bind and the piece of the log that must name what could not be loaded.
    struct Case {
        char const* name;
        std::vector<BYTE> hash;
        std::string logged;
    };
    Case const cases[] = {
        {"not in the store", std::vector<BYTE>(20, 0x5A),
         "the certificate bound to 0.0.0.0:" + port + " (MY:" + missingHash +
             ") cannot be loaded: HKLM\\SOFTWARE\\Microsoft\\SystemCertificates\\MY\\Certificates\\" +
             missingHash + " holds no certificate"},
        {"no key", keyless,
         "cannot be loaded: its key container bound-keyless:1 (" + platform::KeyContainerPath(L"bound-keyless:1", true) +
             ") holds no key"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Bind takes a vector it may change, and the cases are constant, so each round works on a
        // copy.
        std::vector<BYTE> hash = c.hash;
        ASSERT_EQ(Bind("0.0.0.0", port, &hash), 0u);
        // An empty subject means that no certificate came back: the host must not fall back to its
        // own pair while a broken binding is in place.
        EXPECT_EQ(Subject(port), "");
        EXPECT_TRUE(host_test::WaitForText(host.ErrorFile(), c.logged)) << host.Errors();
        // Removing the binding brings the pair back without a restart and leaves the endpoint
        // unbound for the next case.
        ASSERT_EQ(Bind("0.0.0.0", port, nullptr), 0u);
        EXPECT_NE(Subject(port).find("CN = first"), std::string::npos) << Subject(port);
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Errors();
}
