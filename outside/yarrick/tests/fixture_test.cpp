// scripts/slapd-fixture itself: it starts a server that answers on its local
// socket, as an unprivileged account, listening and answering anonymous
// clients as it was told, and stop removes everything it made.

#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "slapd_server.h"

using namespace yarrick_test;

namespace {

// The real uid of a running process.
long ProcessUid(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0)
            return std::stol(line.substr(4));
    return -1;
}

// A killed slapd whose parent has gone may stay a zombie until init reaps it.
bool Alive(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    std::size_t const close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string Field(std::string const& output, std::string const& key)
{
    std::size_t const at = output.find(key + "=");
    if (at == std::string::npos)
        return {};
    return output.substr(at + key.size() + 1, output.find('\n', at) - at - key.size() - 1);
}

// Starts, checks and stops a fixture through the given command prefix (empty,
// or one that runs the script as another account) and script.
void StartAndStop(std::string const& as, std::string const& script, std::string const& root, long expectUid)
{
    std::string const ldif = root + ".ldif";
    std::ofstream(ldif) << "dn: dc=fix\nobjectClass: domainDNS\ndc: fix\n";
    ::chmod(ldif.c_str(), 0644);
    int status = 0;
    std::string const out = RunCommand(as + Quote(script) + " start " + Quote(root) +
                                           " --domain dc=fix --seed domain=" + Quote(ldif) + " 2>&1",
                                       status);
    ::unlink(ldif.c_str());
    ASSERT_EQ(status, 0) << out;
    int const pid = std::stoi(Field(out, "PID"));
    EXPECT_EQ(ProcessUid(pid), expectUid);
    EXPECT_EQ(Field(out, "ROOT"), root);
    EXPECT_LT(Field(out, "LDAPI").size(), 200u);

    // The seed is there, read by another client over the socket.
    std::string const found =
        RunCommand("ldapsearch -LLL -x -H " + Quote(Field(out, "LDAPI")) + " -D " + Quote(Field(out, "ADMIN_DN")) +
                       " -y " + Quote(Field(out, "ADMIN_PW_FILE")) + " -b dc=fix -s base dn 2>&1",
                   status);
    EXPECT_EQ(status, 0) << found;
    EXPECT_NE(found.find("dn: dc=fix"), std::string::npos) << found;
    // seed adds to the running server.
    std::string const more = root + ".more.ldif";
    std::ofstream(more) << "dn: ou=Added,dc=fix\nobjectClass: organizationalUnit\nou: Added\n";
    ::chmod(more.c_str(), 0644);
    std::string const seeded =
        RunCommand(as + Quote(script) + " seed " + Quote(root) + " domain " + Quote(more) + " 2>&1", status);
    ::unlink(more.c_str());
    EXPECT_EQ(status, 0) << seeded;
    std::string const added =
        RunCommand("ldapsearch -LLL -x -H " + Quote(Field(out, "LDAPI")) + " -D " + Quote(Field(out, "ADMIN_DN")) +
                       " -y " + Quote(Field(out, "ADMIN_PW_FILE")) + " -b ou=Added,dc=fix -s base dn 2>&1",
                   status);
    EXPECT_NE(added.find("dn: ou=Added,dc=fix"), std::string::npos) << added;
    // A started folder is not started twice.
    RunCommand(as + Quote(script) + " start " + Quote(root) + " 2>&1", status);
    EXPECT_NE(status, 0);

    RunCommand(as + Quote(script) + " stop " + Quote(root) + " 2>&1", status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Alive(pid));
    struct stat st {};
    EXPECT_NE(::stat(root.c_str(), &st), 0);
}

std::string FreshName()
{
    char pattern[] = "/tmp/yrkf.XXXXXX";
    if (!::mkdtemp(pattern))
        return {};
    ::rmdir(pattern);
    return pattern;
}

} // namespace

TEST(SlapdFixture, StartsAsThisAccountOrAsNobodyUnderRoot)
{
    passwd const* nobody = ::getpwnam("nobody");
    long const expect = ::getuid() == 0 && nobody ? static_cast<long>(nobody->pw_uid) : static_cast<long>(::getuid());
    StartAndStop("", VELIX_SLAPD_FIXTURE, FreshName(), expect);
}

TEST(SlapdFixture, StartsForAnUnprivilegedUser)
{
    passwd const* nobody = ::getpwnam("nobody");
    if (::getuid() != 0 || !nobody || ::access("/usr/sbin/runuser", X_OK) != 0)
        GTEST_SKIP() << "running as a user already (covered by the other test), or no way to switch to one";
    // The user may not reach this checkout (below /root, say): it runs a copy
    // of the fixture with the schema where its own checkout keeps it.
    struct Copy {
        std::string path = FreshName();
        ~Copy()
        {
            int status = 0;
            RunCommand("rm -rf " + Quote(path), status);
        }
    } const scoped;
    std::string const& copy = scoped.path;
    std::string const source = std::string(VELIX_SLAPD_FIXTURE);
    std::string const checkout = source.substr(0, source.rfind("/scripts/"));
    int status = 0;
    std::string const copied =
        RunCommand("mkdir -p " + Quote(copy + "/scripts") + " " + Quote(copy + "/outside/yarrick") + " && cp " +
                       Quote(source) + " " + Quote(copy + "/scripts/") + " && cp -r " +
                       Quote(checkout + "/outside/yarrick/schema") + " " + Quote(copy + "/outside/yarrick/") +
                       " && chmod -R a+rX " + Quote(copy) + " 2>&1",
                   status);
    ASSERT_EQ(status, 0) << copied;
    StartAndStop("runuser -u nobody -- ", copy + "/scripts/slapd-fixture", FreshName(),
                 static_cast<long>(nobody->pw_uid));
}

TEST(SlapdFixture, RefusesASocketPathTooLong)
{
    std::string const root = "/tmp/" + std::string(110, 'x');
    int status = 0;
    std::string const out = RunCommand(VELIX_SLAPD_FIXTURE " start " + Quote(root) + " --domain dc=fix 2>&1", status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("too long"), std::string::npos) << out;
    ::rmdir(root.c_str());
}

namespace {

// The command line of a running process, its arguments joined by blanks.
std::string CommandLine(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

struct ListenCase {
    char const* options;
    bool tcp;
    bool anonymousReads;
};

} // namespace

// What it listens on and whom it answers, kept when it is started again.
TEST(SlapdFixture, ListensAndAnswersAsItWasStarted)
{
    ListenCase const cases[] = {
        {"", true, true},
        {" --local", false, true},
        {" --no-anonymous", true, false},
        {" --local --no-anonymous", false, false},
    };
    for (ListenCase const& c : cases) {
        SCOPED_TRACE(c.options);
        std::string const root = FreshName();
        std::string const ldif = root + ".ldif";
        std::ofstream(ldif) << "dn: dc=fix\nobjectClass: domainDNS\ndc: fix\n";
        int status = 0;
        std::string out = RunCommand(VELIX_SLAPD_FIXTURE " start " + Quote(root) + " --domain dc=fix --seed domain=" +
                                         Quote(ldif) + c.options + " 2>&1",
                                     status);
        ::unlink(ldif.c_str());
        ASSERT_EQ(status, 0) << out;
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "first start" : "started again");
            int const pid = std::stoi(Field(out, "PID"));
            EXPECT_EQ(!Field(out, "LDAP").empty(), c.tcp) << out;
            EXPECT_EQ(CommandLine(pid).find("ldap://") != std::string::npos, c.tcp) << CommandLine(pid);
            std::string const ldapi = Quote(Field(out, "LDAPI"));
            std::string const anonymous =
                RunCommand("ldapsearch -LLL -x -H " + ldapi + " -b dc=fix -s base dn 2>&1", status);
            EXPECT_EQ(status == 0 && anonymous.find("dn: dc=fix") != std::string::npos, c.anonymousReads)
                << anonymous;
            // The administrator reads whatever the rule for others.
            std::string const admin = RunCommand("ldapsearch -LLL -x -H " + ldapi + " -D " +
                                                     Quote(Field(out, "ADMIN_DN")) + " -y " +
                                                     Quote(Field(out, "ADMIN_PW_FILE")) + " -b dc=fix -s base dn 2>&1",
                                                 status);
            EXPECT_EQ(status, 0) << admin;
            if (start == 1)
                break;
            ::kill(pid, SIGKILL);
            while (Alive(pid))
                ::sched_yield();
            out = RunCommand(VELIX_SLAPD_FIXTURE " start " + Quote(root) + " 2>&1", status);
            ASSERT_EQ(status, 0) << out;
        }
        RunCommand(VELIX_SLAPD_FIXTURE " stop " + Quote(root) + " 2>&1", status);
        EXPECT_EQ(status, 0);
    }
}

// Under root slapd runs as nobody: a folder nobody may not pass through is
// named before anything starts.
TEST(SlapdFixture, NamesTheFolderItsAccountCannotPassThrough)
{
    if (::getuid() != 0 || !::getpwnam("nobody"))
        GTEST_SKIP() << "slapd runs as this account, which reaches its own folders";
    std::string const closed = FreshName();
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    std::string const root = closed + "/ldap";
    int status = 0;
    std::string const out = RunCommand(VELIX_SLAPD_FIXTURE " start " + Quote(root) + " --domain dc=fix 2>&1", status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("nobody"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot pass through " + closed + " "), std::string::npos) << out;
    EXPECT_EQ(::access((root + "/slapd.conf").c_str(), F_OK), -1);
    RunCommand("rm -rf " + Quote(closed), status);
}
