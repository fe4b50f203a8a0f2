// velix-session's options, run as the program itself: a password comes from
// a file only its owner can read or from standard input, never from the
// command line, and only for a named account; a console request's own.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct VelixSessionRun {
    int status = -1;
    std::string err;
};

std::string VelixSessionSlurp(std::string const& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class VelixSessionPassword : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/velix_session_XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string File(std::string const& name, std::string const& text, mode_t mode)
    {
        std::string const path = m_dir + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Runs the program with the arguments and standard input; the machine
    // root it names does not exist, so a run that got past its password
    // stops at the root's check.
    VelixSessionRun Run(std::string const& args, std::string const& input = "", std::string const& verb = "open",
                        std::string const& keytab = "")
    {
        std::string const in = File("stdin", input, 0600);
        std::string const err = m_dir + "/stderr";
        std::string const command = "VELIX_ROOT='" + m_dir + "/no-root' KRB5_CLIENT_KTNAME='" +
                                    (keytab.empty() ? "FILE:" + m_dir + "/no-keytab" : keytab) +
                                    "' " VELIX_SESSION_PROGRAM " " + verb +
                                    " --server s " + args + " <'" + in + "' >/dev/null 2>'" + err + "'";
        int const raw = std::system(command.c_str());
        VelixSessionRun run;
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        run.err = VelixSessionSlurp(err);
        return run;
    }
    std::string m_dir;
};

TEST_F(VelixSessionPassword, FromAFileOnlyItsOwnerReadsOrStandardInputAndOnlyForAnAccount)
{
    std::string const readable = File("readable", "secret\n", 0644);
    std::string const writable = File("writable", "secret\n", 0620);
    std::string const own = File("own", "secret\nsecond line\n", 0600);
    std::string const notUtf8 = File("latin1", "pa\xDF" "wort\n", 0600);
    std::string const empty = File("empty", "\nsecret\n", 0600);
    std::string const nothing = File("nothing", "", 0600);
    std::string const passed = "no-root is no prepared machine root";
    struct Case {
        std::string args;
        std::string input;
        int status;
        std::string said; // in standard error
    } const cases[] = {
        {"--user alice --password-file " + readable, "", 1,
         "the password file " + readable + " may be read or written by others (mode 0644); refused"},
        {"--user alice --password-file " + writable, "", 1, "the password file " + writable},
        {"--user alice --password-file " + m_dir + "/missing", "", 1,
         "cannot read the password file " + m_dir + "/missing"},
        {"--user alice --password-file " + m_dir, "", 1, "the password file " + m_dir + " is no regular file"},
        {"--user alice --password-file " + notUtf8, "", 1, "cannot read a password from " + notUtf8},
        {"--user alice --password-file " + own, "", 1, passed},
        {"--user alice --password-stdin", "secret\n", 1, passed},
        // No password would log on with this process's own credentials.
        {"--user alice --password-file " + empty, "", 1,
         "the password file " + empty + " holds no password (its first line is empty); refused"},
        {"--user alice --password-file " + nothing, "", 1, "the password file " + nothing + " holds no password"},
        {"--user alice --password-stdin", "\nsecret\n", 1, "standard input gives no password"},
        {"--user alice --password-stdin", "\r\n", 1, "standard input gives no password"},
        {"--user alice --password-stdin", "", 1, "standard input gives no password"},
        {"--password-stdin", "secret\n", 2, "a password needs --user"},
        {"--password-file " + own, "", 2, "a password needs --user"},
        {"--user alice --password-stdin --password-file " + own, "", 2, "exclude each other"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        VelixSessionRun const run = Run(c.args, c.input);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // The password is never echoed.
        EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
    }
}

// Without a password the client keytab may stand in for one: it is held to
// the password file's rule, whichever way the keytab is named.
TEST_F(VelixSessionPassword, AClientKeytabOthersCanReadIsRefusedAsAPasswordFileIs)
{
    std::string const readable = File("readable.keytab", "keys", 0644);
    std::string const writable = File("writable.keytab", "keys", 0602);
    std::string const own = File("own.keytab", "keys", 0600);
    std::string const passed = "no-root is no prepared machine root";
    struct Case {
        std::string args;
        std::string keytab;
        std::string said;
    } const cases[] = {
        {"--user alice", "FILE:" + readable,
         "the client keytab " + readable + " may be read or written by others (mode 0644); refused"},
        {"", readable, "the client keytab " + readable + " may be read or written by others"},
        {"--user alice", "FILE:" + writable, "the client keytab " + writable + " may be read or written by others"},
        {"--user alice", "FILE:" + own, passed},
        {"--user alice", "FILE:" + m_dir + "/missing.keytab", passed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args + " " + c.keytab);
        VelixSessionRun const run = Run(c.args, "", "open", c.keytab);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    // With a password the keytab is not read.
    std::string const password = File("password", "secret\n", 0600);
    VelixSessionRun const run = Run("--user alice --password-file " + password, "", "open", "FILE:" + readable);
    EXPECT_NE(run.err.find(passed), std::string::npos) << run.err;
}

// A console request needs its action and body; an attachment is NAME=FILE;
// the request's options are refused for a plain open. One that passes them
// stops at the machine root's check, as an open does. An option the command
// does not know is named, with or without a value after it, below the usage
// as well, where a terminal leaves it in sight.
TEST_F(VelixSessionPassword, RequestNeedsItsActionBodyAndNamedAttachments)
{
    std::string const body = File("body.xml", "<ApplyZemTasks/>", 0600);
    struct Case {
        std::string verb;
        std::string args;
        int status;
        std::string said;
    } const cases[] = {
        {"request", "--body " + body, 2, "request needs --action and --body"},
        {"request", "--action ApplyZemTasks", 2, "request needs --action and --body"},
        {"request", "--action A --body " + body + " --attach tasks", 2, "--attach needs NAME=FILE"},
        {"request", "--action A --body " + body + " --attach =" + body, 2, "--attach needs NAME=FILE"},
        {"request", "--action A --body " + body + " --attach tasks=", 2, "--attach needs NAME=FILE"},
        {"open", "--action A", 2, "unknown option --action"},
        {"open", "--save " + m_dir, 2, "unknown option --save"},
        {"request", "--action A --body " + body + " --bogus", 2, "unknown option --bogus"},
        {"request", "--action A --body " + body + " --save", 2, "missing value of --save"},
        {"request", "--action A --body " + body + " --attach tasks=" + body, 1, "no-root is no prepared machine root"},
        {"request", "--action A --body " + body + " --save " + m_dir + "/saved", 1,
         "no-root is no prepared machine root"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.verb + " " + c.args);
        VelixSessionRun const run = Run(c.args, "", c.verb);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        if (c.status == 2) {
            EXPECT_NE(run.err.find("usage: velix-session"), std::string::npos) << run.err;
            std::string const last = "velix-session: " + c.said + "\n";
            EXPECT_EQ(run.err.size() >= last.size() ? run.err.substr(run.err.size() - last.size()) : run.err, last);
        }
    }
}

} // namespace
