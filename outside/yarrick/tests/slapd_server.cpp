/*
 * Runs a private slapd by shelling out to a fixture script and the OpenLDAP command-line tools.
 * The constructor makes a temporary folder, starts a server in it and stores the script's
 * KEY=value output in m_values; URLs, ports, the process id and the administrator's credentials
 * are later read from that map. Kill ends the process but leaves the folder, so Restart can start
 * the server on it again and parse the new output over the old, which replaces the process id.
 */
#include "slapd_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace yarrick_test {

// A single quote cannot be escaped inside single quotes, so each one closes the text, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(std::string const& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

std::string RunCommand(std::string const& command, int& status)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen failed: " + command);
    char buffer[4096];
    for (;;) {
        std::size_t const n = std::fread(buffer, 1, sizeof buffer, p);
        out.append(buffer, n);
        if (n > 0)
            continue;
        // A signal (libFuzzer's timer, say) cuts a read short; the rest of
        // the output is still in the pipe.
        if (std::ferror(p) && errno == EINTR) {
            // The error flag stays set until it is cleared; with a stale EINTR in errno, a later
            // end of output would look like another interrupted read.
            std::clearerr(p);
            continue;
        }
        break;
    }
    int const rc = ::pclose(p);
    // An exit code exists only after a normal exit. Death by a signal becomes -1, which callers
    // treat as a failure because it is not 0.
    status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

SlapdServer::SlapdServer(std::string const& domainSuffix, std::map<std::string, std::string> const& seeds,
                         std::string const& tlsCert, std::string const& tlsKey,
                         std::vector<std::string> const& options)
{
    char pattern[] = "/tmp/yrk.XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    std::string command = std::string(VELIX_SLAPD_FIXTURE) + " start " + Quote(m_root) + " --domain " +
                          Quote(domainSuffix);
    for (auto const& [db, file] : seeds)
        command += " --seed " + Quote(db + "=" + file);
    if (!tlsCert.empty())
        command += " --tls " + Quote(tlsCert) + " " + Quote(tlsKey);
    for (std::string const& option : options)
        command += " " + Quote(option);
    int status = 0;
    std::string const output = RunCommand(command + " 2>&1", status);
    if (status != 0) {
        // The destructor does not run when a constructor throws, so the folder is removed here.
        // The script's message is already held in output.
        RunCommand("rm -rf " + Quote(m_root), status);
        throw std::runtime_error("slapd-fixture start failed: " + output);
    }
    Parse(output);
}

SlapdServer::~SlapdServer()
{
    int status = 0;
    RunCommand(std::string(VELIX_SLAPD_FIXTURE) + " stop " + Quote(m_root), status);
}

void SlapdServer::Parse(std::string const& output)
{
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits, so a value may hold more of them: ADMIN_DN=cn=admin,dc=test
        // gives the key ADMIN_DN and the value cn=admin,dc=test.
        std::size_t const eq = line.find('=');
        if (eq != std::string::npos)
            m_values[line.substr(0, eq)] = line.substr(eq + 1);
    }
}

std::string SlapdServer::Value(std::string const& key) const
{
    auto it = m_values.find(key);
    return it == m_values.end() ? std::string() : it->second;
}

int SlapdServer::Port(std::string const& key) const
{
    std::string const url = Value(key);
    return std::stoi(url.substr(url.rfind(':') + 1));
}

void SlapdServer::Modify(std::string const& ldif)
{
    std::string const file = m_root + ".modify.ldif";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before ldapmodify opens it.
    std::ofstream(file) << ldif;
    int status = 0;
    std::string const out = RunCommand("ldapmodify -x -H " + Quote(Ldapi()) + " -D " + Quote(Value("ADMIN_DN")) +
                                           " -y " + Quote(Value("ADMIN_PW_FILE")) + " -f " + Quote(file) + " 2>&1",
                                       status);
    ::unlink(file.c_str());
    if (status != 0)
        throw std::runtime_error("ldapmodify failed: " + out);
}

std::string SlapdServer::Search(std::string const& base, std::string const& filter, std::string const& attrs,
                                std::string const& scope)
{
    int status = 0;
    // Standard error is not merged, so the result is LDIF only, and unwrapped lines keep a long
    // value on one line. attrs is unquoted, so it may name several attributes.
    std::string out = RunCommand("ldapsearch -LLL -o ldif-wrap=no -x -H " + Quote(Ldapi()) + " -D " +
                                     Quote(Value("ADMIN_DN")) + " -y " + Quote(Value("ADMIN_PW_FILE")) + " -s " +
                                     scope + " -b " + Quote(base) + " " + Quote(filter) + " " + attrs,
                                 status);
    if (status != 0)
        throw std::runtime_error("ldapsearch failed");
    return out;
}

void SlapdServer::Kill()
{
    pid_t const pid = Pid();
    ::kill(pid, SIGKILL);
    // slapd is not our child (the script started it); wait until the pid is gone.
    while (::kill(pid, 0) == 0) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        // A zombie waits for its parent (init) only.
        std::size_t const close = text.rfind(')');
        // The state letter stands two characters after the last ')', as in "123 (slapd) Z 1".
        // Signal 0 still succeeds on a zombie, so without this test the loop would go on until the
        // parent reaps it.
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
            break;
        ::sched_yield();
    }
}

void SlapdServer::Restart()
{
    int status = 0;
    std::string const output = RunCommand(std::string(VELIX_SLAPD_FIXTURE) + " start " + Quote(m_root), status);
    if (status != 0)
        throw std::runtime_error("slapd-fixture restart failed: " + output);
    Parse(output);
}

} // namespace yarrick_test
